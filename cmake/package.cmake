# Installation layout and the Debian package (cpack -G DEB in the build tree,
# or ./scripts/package.sh):
#   /usr/bin/telvaro                     the program (front-end and point tables embedded)
#   /etc/telvaro/config.yaml             its configuration (a conffile)
#   /lib/systemd/system/telvaro.service  the service, run as the system user "telvaro"
#   /var/lib/telvaro, /var/log/telvaro   database and logs (created by postinst)
# Depends is computed from the program's shared libraries (dpkg-shlibdeps).

set(TELVARO_PKG ${PROJECT_SOURCE_DIR}/packaging/deb)
# The package holds the program only: packing (and installing) needs it
# built, not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS telvaro RUNTIME DESTINATION bin)
install(FILES ${TELVARO_PKG}/config.yaml DESTINATION /etc/telvaro)
install(FILES ${TELVARO_PKG}/telvaro.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/telvaro)
install(DIRECTORY DESTINATION /var/lib/telvaro)
install(DIRECTORY DESTINATION /var/log/telvaro)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvaro)
set(CPACK_PACKAGE_VENDOR telvaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "telvaro maintainers <telvaro@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Simulator of the field devices of a PV plant (Modbus TCP, REST, web console)")
set(CPACK_PACKAGE_DESCRIPTION
    "telvaro simulates grid-tied PV inverters, energy meters and weather stations against a\n simulated clock and serves them over Modbus TCP slaves, a REST API, WebSocket and a web console.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TELVARO_PKG}/conffiles ${TELVARO_PKG}/postinst ${TELVARO_PKG}/prerm ${TELVARO_PKG}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
