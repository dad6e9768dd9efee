# The Debian package: everything the install rules install, under /usr, with the dependencies
# that dpkg-shlibdeps finds for the programs. `cpack -G DEB` in the build folder makes it
# (scripts/package.sh runs it).
include(GNUInstallDirs)

# Debian's own documents of the package: the copyright file and the changelog, gzipped without
# a time stamp or name inside so that the package builds the same every time.
set(debianDocs ${CMAKE_BINARY_DIR}/debian-docs)
execute_process(COMMAND date -u -R -d "${DOVETUN_RELEASE_DATE} 12:00"
  OUTPUT_VARIABLE DOVETUN_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${debianDocs}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -f ${debianDocs}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${debianDocs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dovetun-client)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dovetun-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DOVETUN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "publish local services through a reverse-tunnel relay server")
set(CPACK_PACKAGE_DESCRIPTION
    "Dovetun Client keeps a list of tunnel configurations in a small GTK window.
Each running configuration publishes a service of this machine (a web
server, a game server, an SSH daemon) through a relay server, under a
public name or port on the server's side. The client only makes outgoing
connections.

The command dovetun-tunnels lists, edits and runs the same configurations
without a window, and a systemd user unit runs the ones flagged for
auto-connect.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${DOVETUN_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
