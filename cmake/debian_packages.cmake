# The Debian packages built from this tree by `cpack` (scripts/package-debian runs it):
#   varnwick-relay  the relay as a system service: program, unit, options file, maintainer scripts
#   varnwick        the desktop program with its launcher entry and icons
# Their files are install components (relay, desktop); what only a package needs is installed
# with EXCLUDE_FROM_ALL, so a plain `cmake --install` never writes to /etc or /lib.
include(GNUInstallDirs)

set(VARNWICK_PACKAGE_MAINTAINER "Varnwick developers <packages@varnwick.invalid>" CACHE STRING
    "Maintainer field of the Debian packages: a name and a mail address")
set(VARNWICK_DEBIAN_RELEASE 1 CACHE STRING "Debian revision of the packages (the part after the dash)")

set(debian_sources ${PROJECT_SOURCE_DIR}/cmake/debian)
set(relay_deploy ${PROJECT_SOURCE_DIR}/relay-server/deploy)
set(debian_files ${PROJECT_BINARY_DIR}/debian-files)
set(VARNWICK_DEBIAN_VERSION ${PROJECT_VERSION}-${VARNWICK_DEBIAN_RELEASE})
string(TIMESTAMP VARNWICK_DEBIAN_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time stamp). The
# relay's page is made from its --help, so it names the options of the program it ships with.
find_program(VARNWICK_HELP2MAN help2man)
find_program(VARNWICK_GZIP gzip)
set(generated)
foreach(package varnwick-relay varnwick)
  set(VARNWICK_DEBIAN_PACKAGE ${package})
  configure_file(${debian_sources}/changelog.in ${debian_files}/${package}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${debian_files}/${package}/changelog.Debian.gz
    COMMAND ${VARNWICK_GZIP} -9nkf ${debian_files}/${package}/changelog.Debian
    DEPENDS ${debian_files}/${package}/changelog.Debian
    VERBATIM)
  list(APPEND generated ${debian_files}/${package}/changelog.Debian.gz)
endforeach()
add_custom_command(OUTPUT ${debian_files}/varnwick-relay.1.gz
  COMMAND ${VARNWICK_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
          --name=relay\ for\ shared\ Android\ devices --output=${debian_files}/varnwick-relay.1
          $<TARGET_FILE:varnwick-relay>
  COMMAND ${VARNWICK_GZIP} -9nf ${debian_files}/varnwick-relay.1
  DEPENDS varnwick-relay
  VERBATIM)
add_custom_command(OUTPUT ${debian_files}/varnwick.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/app/linux/varnwick.1 ${debian_files}/varnwick.1
  COMMAND ${VARNWICK_GZIP} -9nf ${debian_files}/varnwick.1
  DEPENDS ${PROJECT_SOURCE_DIR}/app/linux/varnwick.1
  VERBATIM)
# Part of every build: the desktop component's install (and its test) takes the manual page too.
add_custom_target(varnwick_debian_files ALL DEPENDS ${generated} ${debian_files}/varnwick-relay.1.gz
                  ${debian_files}/varnwick.1.gz)

function(varnwick_package_files component)
  cmake_parse_arguments(FILES "" "DESTINATION" "FILES" ${ARGN})
  install(FILES ${FILES_FILES} DESTINATION ${FILES_DESTINATION} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

# varnwick-relay. The unit goes where Debian 12 keeps the units of packages.
varnwick_package_files(relay DESTINATION /lib/systemd/system FILES ${relay_deploy}/varnwick-relay.service)
varnwick_package_files(relay DESTINATION /etc/varnwick-relay FILES ${relay_deploy}/options)
varnwick_package_files(relay DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES ${debian_files}/varnwick-relay.1.gz)
varnwick_package_files(relay DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnwick-relay
  FILES ${PROJECT_SOURCE_DIR}/relay-server/README.md ${debian_sources}/copyright
        ${debian_files}/varnwick-relay/changelog.Debian.gz)
varnwick_package_files(relay DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnwick-relay/examples
  FILES ${relay_deploy}/haproxy.cfg)

# varnwick
varnwick_package_files(desktop DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 FILES ${debian_files}/varnwick.1.gz)
varnwick_package_files(desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/varnwick
  FILES ${debian_sources}/copyright ${debian_files}/varnwick/changelog.Debian.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL relay desktop)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VARNWICK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VARNWICK_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VARNWICK_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps names the library packages the programs link against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME varnwick-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_SECTION net)
# adduser makes its user, openssl its first self-signed certificate, procps has the kill of reload.
set(CPACK_DEBIAN_RELAY_PACKAGE_DEPENDS "adduser, openssl, procps")
# A synopsis line, then the long description in lines of at most 80 characters.
set(CPACK_DEBIAN_RELAY_DESCRIPTION "relay for shared Android devices (Varnwick)
The relay that Varnwick clients meet at: a sharing machine registers its
Android devices over WebSocket and gets a remote port for each; a connecting
machine names that port with the same access token, and the relay joins the
two, passing ADB traffic unchanged. This package runs it as a hardened systemd
service under its own system user, with its options in
/etc/varnwick-relay/options. An HAProxy configuration for several relays is
among the examples.")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    ${relay_deploy}/debian/postinst ${relay_deploy}/debian/prerm ${relay_deploy}/debian/postrm
    ${relay_deploy}/debian/conffiles)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME varnwick)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS adb)
set(CPACK_DEBIAN_DESKTOP_DESCRIPTION "share Android devices and connect to remote ones through a relay
Varnwick Client carries Android Debug Bridge connections between two machines
through a WebSocket relay. The sharing machine offers the devices of its local
ADB server; the connecting machine reaches one of them through a local port,
as if it were attached there. One window with a control page drives both
roles.")

include(CPack)
