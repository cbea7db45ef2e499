# Run by `cmake --install` (and by CPack): writes the files that carry the
# paths of this installation or the package version (the settings file, the
# systemd unit, the manual pages, the changelog) and installs them.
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
set(TESSEL_UNIT_DIR "${unit_dir}")
set(TESSEL_INSTALL_BINARY "${prefix}/${TESSEL_BINDIR}/tessel")
set(TESSEL_CHECK_BINARY "${prefix}/${TESSEL_BINDIR}/tessel-check")
set(TESSEL_PACKAGED_SITE "${prefix}/${TESSEL_DATADIR}/tessel/site")
set(TESSEL_PACKAGED_HASH_FILE "${prefix}/${TESSEL_DATADIR}/tessel/bundle.hashes")
# What the settings serve. The package's script copies its site and hash file
# into a release directory of their own, /var/lib/tessel/releases/VERSION,
# and points /var/lib/tessel/current at it once tessel-check accepts it: an
# upgrade that is refused leaves the running instances with their own site.
# Other prefixes serve the installed copy.
if(prefix STREQUAL "/usr")
  set(TESSEL_SERVED_SITE "/var/lib/tessel/current/site")
  set(TESSEL_SERVED_HASH_FILE "/var/lib/tessel/current/bundle.hashes")
else()
  set(TESSEL_SERVED_SITE "${TESSEL_PACKAGED_SITE}")
  set(TESSEL_SERVED_HASH_FILE "${TESSEL_PACKAGED_HASH_FILE}")
endif()
set(TESSEL_NGINX_DIR "${prefix}/${TESSEL_DATADIR}/tessel/nginx")
set(TESSEL_DOC_DIR "${prefix}/${TESSEL_DOCDIR}")

include("${CMAKE_CURRENT_LIST_DIR}/TesselVersion.cmake")
tessel_package_version("${TESSEL_SOURCE_DIR}" "${TESSEL_PROJECT_VERSION}" TESSEL_PACKAGE_VERSION TESSEL_PACKAGE_DATE)
string(REGEX MATCH "[0-9]+ [A-Z][a-z]+ [0-9]+" TESSEL_MANUAL_DATE "${TESSEL_PACKAGE_DATE}")
if(TESSEL_PACKAGE_VERSION MATCHES "\\.g([0-9a-f]+)\\.dirty")
  set(TESSEL_CHANGE "Snapshot of commit ${CMAKE_MATCH_1} with uncommitted changes.")
elseif(TESSEL_PACKAGE_VERSION MATCHES "\\.g([0-9a-f]+)-")
  set(TESSEL_CHANGE "Snapshot of commit ${CMAKE_MATCH_1}.")
else()
  set(TESSEL_CHANGE "Built from a source tree without git history.")
endif()

# A staging directory per destination, so that installs into different
# places at the same time (CPack and a test, say) do not share files.
string(MD5 destination "$ENV{DESTDIR}|${prefix}")
set(staging "${TESSEL_STAGING_DIR}/${destination}")
configure_file("${TESSEL_SOURCE_DIR}/deploy/tessel.toml.in" "${staging}/tessel.toml" @ONLY)
configure_file("${TESSEL_SOURCE_DIR}/deploy/tessel@.service.in" "${staging}/tessel@.service" @ONLY)
file(INSTALL DESTINATION "${config_dir}" TYPE FILE FILES "${staging}/tessel.toml")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staging}/tessel@.service")
# The version names the release directory the package's script makes.
file(WRITE "${staging}/version" "${TESSEL_PACKAGE_VERSION}\n")
file(INSTALL DESTINATION "${prefix}/${TESSEL_DATADIR}/tessel" TYPE FILE FILES "${staging}/version")

# Hashed copies of the installed bundle and their hash file, as
# tessel-hash-bundle makes them: the names the packaged settings serve.
execute_process(COMMAND bash "${TESSEL_SOURCE_DIR}/scripts/hash-bundle"
    "$ENV{DESTDIR}${TESSEL_PACKAGED_SITE}/pkg" "$ENV{DESTDIR}${TESSEL_PACKAGED_HASH_FILE}"
  OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "hash-bundle ${TESSEL_PACKAGED_SITE}/pkg: ${failed}")
endif()

# Manual pages and the changelog, compressed as Debian keeps them (gzip -9n:
# no name, no time stamp, so the same input gives the same bytes).
function(tessel_install_gzipped source name destination)
  configure_file("${source}" "${staging}/${name}" @ONLY)
  execute_process(COMMAND gzip -9n -c "${staging}/${name}" OUTPUT_FILE "${staging}/${name}.gz"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${staging}/${name}: ${failed}")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${staging}/${name}.gz")
endfunction()

# The tables the manual pages share with the docs are written from the docs
# (installed beside them), so that each is kept in one place.
include("${CMAKE_CURRENT_LIST_DIR}/TesselManTables.cmake")
tessel_man_table_entries(TESSEL_SETTINGS_ENTRIES "${TESSEL_SOURCE_DIR}/README.md" "## Settings"
  "<key>" "<Meaning>.\nEnvironment: <environment>; default: <default>.")
tessel_man_table_entries(TESSEL_EXIT_ENTRIES "${TESSEL_SOURCE_DIR}/docs/operating.md" "## Exit statuses"
  "\\fB<status>\\fR" "<When>.\nStandard error: <standard error>.")
tessel_man_table_entries(TESSEL_CHECK_EXIT_ENTRIES "${TESSEL_SOURCE_DIR}/docs/operating.md"
  "`tessel-check`, built beside tessel" "\\fB<status>\\fR" "<When>.\nOutput: <output>.")

set(man "${prefix}/${TESSEL_MANDIR}")
tessel_install_gzipped("${TESSEL_SOURCE_DIR}/deploy/man/tessel.1.in" tessel.1 "${man}/man1")
tessel_install_gzipped("${TESSEL_SOURCE_DIR}/deploy/man/tessel-hash-bundle.1.in" tessel-hash-bundle.1 "${man}/man1")
tessel_install_gzipped("${TESSEL_SOURCE_DIR}/deploy/man/tessel-rolling-restart.8.in" tessel-rolling-restart.8 "${man}/man8")
tessel_install_gzipped("${TESSEL_SOURCE_DIR}/deploy/man/tessel-instance-check.8.in" tessel-instance-check.8 "${man}/man8")
tessel_install_gzipped("${TESSEL_SOURCE_DIR}/deploy/man/tessel-tls-hook.8.in" tessel-tls-hook.8 "${man}/man8")
if(TESSEL_WITH_CHECK)
  tessel_install_gzipped("${TESSEL_SOURCE_DIR}/deploy/man/tessel-check.1.in" tessel-check.1 "${man}/man1")
endif()
tessel_install_gzipped("${TESSEL_SOURCE_DIR}/deploy/debian/changelog.in" changelog.Debian "${TESSEL_DOC_DIR}")
