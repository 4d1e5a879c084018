# Helpers shared by every module's CMakeLists.txt.

# telvaro_module(NAME <name> [DEPS <targets>...])
# Builds every .cpp of the calling folder (not its subfolders) into the static
# library telvaro_<name>. Headers are included as "<folder>/<file>.h" relative
# to src/.
function(telvaro_module)
  cmake_parse_arguments(M "" "NAME" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(telvaro_${M_NAME} STATIC ${srcs})
  target_include_directories(telvaro_${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(telvaro_${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
endfunction()

# telvaro_test(NAME <name> SOURCES <files>... [DEPS <targets>...])
# A GoogleTest executable whose cases are registered with CTest one by one.
function(telvaro_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TELVARO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# telvaro_embed(NAME <name> DIR <folder> [GZIP])
# telvaro_embed(NAME <name> EACH <glob> SUBDIR <sub> [GZIP])
# Compiles every file under <folder> into the static library telvaro_embed_<name>,
# which defines `std::span<const telvaro::util::EmbeddedFile> telvaro_embed_<name>()`
# (declared by util/embed.h through TELVARO_DECLARE_EMBED). Paths in the table
# are relative to <folder>, with "/" separators. A missing folder yields an
# empty table. With EACH, every folder matching <glob> that holds a folder
# <sub> contributes the files of <sub> under its own name ("<name>/<path in
# sub>"): one tree from several places (each device kind's point tables).
# The table is regenerated when files are added, removed or changed.
# With GZIP, text files of 1 KiB or more also get their gzip bytes (EmbeddedFile::gzip).
function(telvaro_embed)
  cmake_parse_arguments(E "GZIP" "NAME;DIR;EACH;SUBDIR" "" ${ARGN})
  set(gz "")
  if(E_GZIP)
    set(gz --gzip)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${E_NAME}.cpp)
  set(trees "")
  set(files "")
  if(E_EACH)
    file(GLOB parents LIST_DIRECTORIES true CONFIGURE_DEPENDS ${E_EACH})
    list(SORT parents)
    foreach(p IN LISTS parents)
      if(IS_DIRECTORY ${p}/${E_SUBDIR})
        get_filename_component(prefix ${p} NAME)
        list(APPEND trees ${prefix} ${p}/${E_SUBDIR})
        file(GLOB_RECURSE some CONFIGURE_DEPENDS LIST_DIRECTORIES false ${p}/${E_SUBDIR}/*)
        list(APPEND files ${some})
      endif()
    endforeach()
    set(what "${E_EACH}/${E_SUBDIR}")
  else()
    list(APPEND trees . ${E_DIR})
    if(EXISTS ${E_DIR})
      file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${E_DIR}/*)
    endif()
    set(what "${E_DIR}")
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND telvaro_embedgen ${E_NAME} ${out} ${gz} ${trees}
    DEPENDS telvaro_embedgen ${files}
    COMMENT "Embedding ${what}"
    VERBATIM)
  add_library(telvaro_embed_${E_NAME} STATIC ${out})
  target_link_libraries(telvaro_embed_${E_NAME} PUBLIC telvaro_util)
endfunction()
