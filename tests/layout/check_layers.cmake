# Checks that every link between telvaro targets points down the layer table.
#
#   cmake -DLAYERS=<layers.txt> -DSOURCE_DIR=<source> -DGENERATOR=<generator>
#         -DSCRATCH_DIR=<folder> [-DMAKE_PROGRAM=...] [-DC_COMPILER=...]
#         [-DCXX_COMPILER=...] -P check_layers.cmake
#     configures <source> afresh in <folder> (tests and benchmarks off, so only
#     the product's targets are in the graph), has CMake write its target graph
#     with --graphviz and checks it.
#
#   cmake -DLAYERS=<layers.txt> -DDOT_FILE=<graph.dot> -P check_layers.cmake
#     checks an existing graphviz file instead (used for the fixtures).
#
# Rule: for every edge A -> B where both are telvaro targets (telvaro or
# telvaro_*), rank(A) > rank(B). Targets from elsewhere (Boost::headers,
# SQLiteCpp, ...) are ignored. A telvaro target in the graph without a rank is
# an error as well. Fails with FATAL_ERROR listing every offence.

cmake_minimum_required(VERSION 3.25)

if(NOT LAYERS OR NOT EXISTS "${LAYERS}")
  message(FATAL_ERROR "layering: -DLAYERS=<layer table> is missing or does not exist: '${LAYERS}'")
endif()

# Reads <file> into <out> as a list of lines. Semicolons and square brackets
# are replaced first (";" -> ",", "[" -> "<", "]" -> ">"): both carry meaning
# in CMake lists and graphviz uses them on every node line.
function(read_lines file out)
  file(READ "${file}" text)
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(is_project_target name out)
  if(name MATCHES "^telvaro(_.*)?$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# --- layer table ----------------------------------------------------------
# "<level> <target>" or "6.<two digits> <target>"; rank = level * 100 + sub.
read_lines("${LAYERS}" table_lines)
set(ranked "")
set(n 0)
foreach(line IN LISTS table_lines)
  math(EXPR n "${n} + 1")
  string(REGEX REPLACE "#.*$" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9]+)(\\.([0-9][0-9]))?[ \t]+([A-Za-z0-9_]+)$")
    message(FATAL_ERROR "layering: ${LAYERS}:${n}: expected '<level> <target>' or '<level>.<two digits> <target>', got '${line}'")
  endif()
  set(level "${CMAKE_MATCH_1}")
  set(sub "${CMAKE_MATCH_3}")
  set(target "${CMAKE_MATCH_4}")
  if(target IN_LIST ranked)
    message(FATAL_ERROR "layering: ${LAYERS}:${n}: ${target} is listed twice")
  endif()
  is_project_target("${target}" project)
  if(NOT project)
    message(FATAL_ERROR "layering: ${LAYERS}:${n}: ${target} is not a telvaro target")
  endif()
  if(sub STREQUAL "")
    set(sub 0)
    set(shown "${level}")
  else()
    set(shown "${level}.${sub}")
  endif()
  math(EXPR rank "${level} * 100 + ${sub}")
  list(APPEND ranked "${target}")
  set("rank_${target}" "${rank}")
  set("shown_${target}" "${shown}")
endforeach()
if(ranked STREQUAL "")
  message(FATAL_ERROR "layering: ${LAYERS} ranks no target")
endif()

# --- graph ----------------------------------------------------------------
if(NOT DOT_FILE)
  foreach(var SOURCE_DIR GENERATOR SCRATCH_DIR)
    if(NOT ${var})
      message(FATAL_ERROR "layering: -D${var}=... is required unless -DDOT_FILE=... is given")
    endif()
  endforeach()
  # A fresh build tree every time, so nothing cached from an earlier run (or
  # from the real build tree) can hide a change to the CMakeLists.
  file(REMOVE_RECURSE "${SCRATCH_DIR}")
  file(MAKE_DIRECTORY "${SCRATCH_DIR}")
  # One graph file with every target is enough; skip the per-target files.
  file(WRITE "${SCRATCH_DIR}/CMakeGraphVizOptions.cmake"
    "set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
  set(DOT_FILE "${SCRATCH_DIR}/deps.dot")
  set(extra "")
  if(MAKE_PROGRAM)
    list(APPEND extra "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
  endif()
  if(C_COMPILER)
    list(APPEND extra "-DCMAKE_C_COMPILER=${C_COMPILER}")
  endif()
  if(CXX_COMPILER)
    list(APPEND extra "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}")
  endif()
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${SCRATCH_DIR}" -G "${GENERATOR}"
      -DTELVARO_BUILD_TESTS=OFF -DTELVARO_BUILD_BENCH=OFF ${extra}
      "--graphviz=${DOT_FILE}"
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE log
    ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "layering: configuring ${SOURCE_DIR} in ${SCRATCH_DIR} failed (${rc}):\n${log}")
  endif()
endif()
if(NOT EXISTS "${DOT_FILE}")
  message(FATAL_ERROR "layering: graph file ${DOT_FILE} does not exist")
endif()

# Node lines:  "node3" [ label = "telvaro_cache", shape = octagon ];
# Edge lines:  "node3" -> "node5" [ style = dotted ] // a -> b
# (brackets already turned into < >; quotes around ids are optional).
set(id "\"?([A-Za-z0-9_]+)\"?")
read_lines("${DOT_FILE}" dot_lines)
set(ids "")
set(edges "")
foreach(line IN LISTS dot_lines)
  string(REGEX REPLACE "//.*$" "" line "${line}")
  if(line MATCHES "^[ \t]*${id}[ \t]*->[ \t]*${id}")
    list(APPEND edges "${CMAKE_MATCH_1}>${CMAKE_MATCH_2}")
  elseif(line MATCHES "^[ \t]*${id}[ \t]*<[^>]*label[ \t]*=[ \t]*\"([^\"]*)\"")
    list(APPEND ids "${CMAKE_MATCH_1}")
    set("label_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
  endif()
endforeach()

set(unranked "")
set(present "")
foreach(node IN LISTS ids)
  set(name "${label_${node}}")
  is_project_target("${name}" project)
  if(NOT project)
    continue()
  endif()
  list(APPEND present "${name}")
  if(NOT name IN_LIST ranked AND NOT name IN_LIST unranked)
    list(APPEND unranked "${name}")
  endif()
endforeach()
if(present STREQUAL "")
  # Guards against a graph this script no longer understands passing unseen.
  message(FATAL_ERROR "layering: no telvaro target found in ${DOT_FILE}; has the graphviz format changed?")
endif()

set(checked "")
set(bad 0)
foreach(edge IN LISTS edges)
  string(REPLACE ">" ";" ends "${edge}")
  list(GET ends 0 from_id)
  list(GET ends 1 to_id)
  foreach(end IN ITEMS from_id to_id)
    if(NOT DEFINED "label_${${end}}")
      message(FATAL_ERROR "layering: ${DOT_FILE}: edge ${from_id} -> ${to_id} names node ${${end}}, which has no node line")
    endif()
  endforeach()
  set(from "${label_${from_id}}")
  set(to "${label_${to_id}}")
  is_project_target("${from}" from_project)
  is_project_target("${to}" to_project)
  if(NOT from_project OR NOT to_project)
    continue()
  endif()
  if("${from}>${to}" IN_LIST checked)
    continue()
  endif()
  list(APPEND checked "${from}>${to}")
  if(from IN_LIST unranked OR to IN_LIST unranked)
    continue()  # reported with the unranked targets below
  endif()
  if(NOT "${rank_${from}}" GREATER "${rank_${to}}")
    message("${from} (level ${shown_${from}}) -> ${to} (level ${shown_${to}}): not allowed")
    math(EXPR bad "${bad} + 1")
  endif()
endforeach()
list(LENGTH checked edge_count)
if(edge_count EQUAL 0)
  # Same guard for the edges: a check of nothing must not pass.
  message(FATAL_ERROR "layering: no edge between telvaro targets found in ${DOT_FILE}; has the graphviz format changed?")
endif()

foreach(name IN LISTS unranked)
  message("${name}: not ranked: place new library ${name} in the layer table (${LAYERS})")
endforeach()
list(LENGTH unranked unranked_count)

set(absent "")
foreach(name IN LISTS ranked)
  if(NOT name IN_LIST present)
    list(APPEND absent "${name}")
  endif()
endforeach()
if(absent)
  list(JOIN absent ", " absent)
  message(STATUS "layering: in the table but not built: ${absent}")
endif()

if(bad GREATER 0 OR unranked_count GREATER 0)
  message("graph checked: ${DOT_FILE}")
  # Kept short: CMake wraps long error messages, which would split the line.
  message(FATAL_ERROR "layering check failed: ${bad} of ${edge_count} edges not allowed, "
    "${unranked_count} unranked")
endif()
message(STATUS "layering: ${edge_count} edges between telvaro targets checked, all point down the layer table")
