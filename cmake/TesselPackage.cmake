# Installing the server (`cmake --install`) and packaging it for Debian
# (`make package`, CPack). Everything tessel needs to run as a service is
# installed as the "server" component; libkx keeps its own component.
include(GNUInstallDirs)

install(TARGETS tessel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/rolling-restart
  DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME tessel-rolling-restart COMPONENT server)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/instance-check
  DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME tessel-instance-check COMPONENT server)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/tls-hook
  DESTINATION ${CMAKE_INSTALL_SBINDIR} RENAME tessel-tls-hook COMPONENT server)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/hash-bundle
  DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME tessel-hash-bundle COMPONENT server)
# The site this binary was built with: its bundle (pkg/) holds the key table of
# the routes compiled into this binary, so both are installed, and upgraded,
# together. The packaged settings serve it.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/site/ DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel/site COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel/nginx RENAME tessel.conf COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx-tls.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel/nginx RENAME tessel-tls.conf COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx-hosts.conf
  DESTINATION ${CMAKE_INSTALL_DATADIR}/tessel/nginx RENAME tessel-hosts.conf COMPONENT server)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/deploy/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT server)

set(TESSEL_MAINTAINER "tessel developers <tessel-maintainers@example.net>")

# The manual pages, the changelog, the settings file and the unit carry the
# package version or installed paths, which depend on the prefix given at
# install time (/usr puts settings in /etc and the unit in /lib/systemd/system),
# so they are written when installing.
install(CODE "
  set(TESSEL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(TESSEL_STAGING_DIR \"${CMAKE_BINARY_DIR}/install-staging\")
  set(TESSEL_PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(TESSEL_MAINTAINER \"${TESSEL_MAINTAINER}\")
  set(TESSEL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(TESSEL_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(TESSEL_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(TESSEL_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
  set(TESSEL_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")
  set(TESSEL_WITH_CHECK $<TARGET_EXISTS:tessel-check>)
" COMPONENT server)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TesselInstallConfigured.cmake COMPONENT server)

# What the package ships, and so all that `make package` builds: evaluated at
# the end of the top directory, when every program the package installs is
# defined. Their packaged copies are stripped as Debian strips them (CPack's
# own strip leaves the compiler's notes), and linked to resolve every symbol
# at start-up, so the relocations can be made read-only.
add_custom_target(tessel_packaged)
function(tessel_packaged_programs)
  foreach(program tessel tessel-check)
    if(TARGET ${program})
      add_dependencies(tessel_packaged ${program})
      target_link_options(${program} PRIVATE LINKER:-z,relro,-z,now)
      install(CODE "
        foreach(dir ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_SBINDIR})
          set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dir}/${program}\")
          if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"\${file}\")
            execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
              --strip-unneeded \"\${file}\" COMMAND_ERROR_IS_FATAL ANY)
          endif()
        endforeach()" COMPONENT server)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL tessel_packaged_programs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessel)
# The version is the project version until CPack runs; there
# cmake/TesselCPackProject.cmake sets the one git gives (cmake/TesselVersion.cmake).
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/TesselCPackProject.cmake)
set(CPACK_TESSEL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_TESSEL_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TesselVersion.cmake)
set(CPACK_TESSEL_PROJECT_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "fast, small server for a personal web site")
set(CPACK_PACKAGE_DESCRIPTION "tessel renders the pages of a personal web site on the server and serves
its client bundle and static files over HTTP/1.x, behind nginx as the
reverse proxy that takes the public ports and TLS.

It runs as a systemd template unit, one instance per listening address.
The package carries the site the server was built with, the nginx files
for plain HTTP and for HTTPS, and a rolling-restart script.")
set(CPACK_PACKAGE_CONTACT "${TESSEL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the server: libkx is a development library with its own install rule.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tessel;server;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser for the system user; the shared libraries are added by dpkg-shlibdeps.
# procps for /bin/kill, the unit's reload; util-linux (essential) has setpriv and unshare.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "nginx | nginx-light, curl")
# The ACME client the HTTPS guide and tessel-tls-hook are written for.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "certbot")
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
