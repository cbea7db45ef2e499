# Run by `cmake --install` (and by CPack): writes the settings file and the
# systemd unit with the paths of this installation and installs them.
# CMAKE_INSTALL_PREFIX is the prefix of this install run; DESTDIR, if set,
# is added by file(INSTALL).

set(prefix "${CMAKE_INSTALL_PREFIX}")
# Where the GNU conventions put settings and system units for this prefix.
if(prefix STREQUAL "/usr")
  set(config_dir "/etc/tessel")
  set(unit_dir "/lib/systemd/system")
elseif(prefix MATCHES "^/opt/")
  set(config_dir "/etc${prefix}/tessel")
  set(unit_dir "${prefix}/lib/systemd/system")
else()
  set(config_dir "${prefix}/etc/tessel")
  set(unit_dir "${prefix}/lib/systemd/system")
endif()

set(TESSEL_CONFIG_DIR "${config_dir}")
set(TESSEL_INSTALL_BINARY "${prefix}/${TESSEL_BINDIR}/tessel")
set(TESSEL_EXAMPLE_SITE "${prefix}/${TESSEL_DATADIR}/tessel/site")
set(TESSEL_DOC_DIR "${prefix}/${TESSEL_DOCDIR}")

# A staging directory per destination, so that installs into different
# places at the same time (CPack and a test, say) do not share files.
string(MD5 destination "$ENV{DESTDIR}|${prefix}")
set(staging "${TESSEL_STAGING_DIR}/${destination}")
configure_file("${TESSEL_SOURCE_DIR}/deploy/tessel.toml.in" "${staging}/tessel.toml" @ONLY)
configure_file("${TESSEL_SOURCE_DIR}/deploy/tessel@.service.in" "${staging}/tessel@.service" @ONLY)
file(INSTALL DESTINATION "${config_dir}" TYPE FILE FILES "${staging}/tessel.toml")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staging}/tessel@.service")
