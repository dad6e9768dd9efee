# The Debian packages, one per install component: dovetun-tunnels (component tunnels: the
# headless runner, its man page and the systemd user unit) and, where the window is built,
# dovetun-client (component client: the window and its desktop files), which depends on
# dovetun-tunnels of the same version. Both install under /usr, with the dependencies that
# dpkg-shlibdeps finds for their own programs. `cpack -G DEB` in the build folder makes them
# (scripts/package.sh runs it).
#
# A cross build (a toolchain file of cmake/cross/) sets DOVETUN_DEB_ARCHITECTURE to the
# target's Debian architecture; dpkg-shlibdeps then needs DEB_HOST_ARCH set to the same in
# cpack's environment, which scripts/package.sh does.
include(GNUInstallDirs)

set(packages tunnels)
if(TARGET dovetun-client)
  list(APPEND packages client)
endif()

# Debian's own documents of each package: the copyright file and the changelog, gzipped
# without a time stamp or name inside so that the packages build the same every time.
set(debianDocs ${CMAKE_BINARY_DIR}/debian-docs)
execute_process(COMMAND date -u -R -d "${DOVETUN_RELEASE_DATE} 12:00"
  OUTPUT_VARIABLE DOVETUN_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${debianDocs}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -f ${debianDocs}/changelog COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${debianDocs}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dovetun-tunnels COMPONENT tunnels)
if(TARGET dovetun-client)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${debianDocs}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/dovetun-client COMPONENT client)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${packages})
set(CPACK_PACKAGE_NAME dovetun-client)
set(CPACK_DEBIAN_PACKAGE_SOURCE dovetun-client)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${DOVETUN_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${DOVETUN_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(DOVETUN_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DOVETUN_DEB_ARCHITECTURE})
endif()

set(CPACK_DEBIAN_TUNNELS_PACKAGE_NAME dovetun-tunnels)
# Up to 1.0.0 the one package dovetun-client held dovetun-tunnels, its man page and its unit;
# the package that now holds them takes them over (Debian policy 7.6.1).
set(splitVersion 1.1.0~)
set(CPACK_DEBIAN_TUNNELS_PACKAGE_BREAKS "dovetun-client (<< ${splitVersion})")
set(CPACK_DEBIAN_TUNNELS_PACKAGE_REPLACES "dovetun-client (<< ${splitVersion})")
set(CPACK_DEBIAN_TUNNELS_DESCRIPTION
    "run reverse-tunnel configurations without a desktop
dovetun-tunnels lists, edits and runs the tunnel configurations of Dovetun
Client from the command line, for home servers, single-board computers and
machines reached over SSH. Each running configuration publishes a service
of this machine (a web server, a game server, an SSH daemon) through a relay
server, under a public name or port on the server's side; only outgoing
connections are made.

A systemd user unit runs the configurations flagged for auto-connect. The
package needs no graphical libraries.")

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME dovetun-client)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "dovetun-tunnels (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "publish local services through a reverse-tunnel relay server
Dovetun Client keeps a list of tunnel configurations in a small GTK window.
Each running configuration publishes a service of this machine (a web
server, a game server, an SSH daemon) through a relay server, under a
public name or port on the server's side. The client only makes outgoing
connections.

The same configurations run without a window with dovetun-tunnels, from
the package of that name.")
include(CPack)
