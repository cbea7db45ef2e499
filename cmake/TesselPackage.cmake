# Installing the server (`cmake --install`) and packaging it for Debian
# (`make package`, CPack). Everything tessel needs to run as a service is
# installed as the "server" component; libkx keeps its own component.
include(GNUInstallDirs)

install(TARGETS tessel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/rolling-restart
  DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME tessel-rolling-restart COMPONENT server)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/hash-bundle
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tessel-hash-bundle COMPONENT server)
# The example site: what the installed settings serve until they name another.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/site/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel/site COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel/nginx RENAME tessel.conf COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)

# The settings file and the unit name installed paths, and where they go
# depends on the prefix given at install time (/usr puts settings in /etc and
# the unit in /lib/systemd/system), so they are written when installing.
install(CODE "
  set(TESSEL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(TESSEL_STAGING_DIR \"${CMAKE_BINARY_DIR}/install-staging\")
  set(TESSEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TESSEL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(TESSEL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
" COMPONENT server)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TesselInstallConfigured.cmake COMPONENT server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fast, small server for a personal web site")
set(CPACK_PACKAGE_DESCRIPTION "Renders the pages of a personal web site on the server and serves its client bundle and static files over HTTP/1.x, behind a reverse proxy. Runs as a systemd template unit, one instance per listening address.")
set(CPACK_PACKAGE_CONTACT "tessel developers <tessel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the server: libkx is a development library with its own install rule.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tessel;server;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the system user; the shared libraries are added by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nginx | nginx-light, curl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles
  ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
  ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
  ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# --- Restarts: tessel-check and the instance socket unit -------------------
# tessel-check lies beside tessel, where both find the hash file. The socket
# unit goes where the service unit goes for this prefix (as in
# TesselInstallConfigured.cmake); it names no installed path.
install(TARGETS tessel-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(tessel_unit_dir /lib/systemd/system)
  else()
    set(tessel_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  endif()
  file(INSTALL DESTINATION \"\${tessel_unit_dir}\" TYPE FILE FILES \"${CMAKE_SOURCE_DIR}/deploy/tessel@.socket\")
" COMPONENT server)
