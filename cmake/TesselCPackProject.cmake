# Read by CPack before it packages (CPACK_PROJECT_CONFIG_FILE): the package
# version from git at this moment, so every package of a later commit upgrades
# the one before without configuring again.
include("${CPACK_TESSEL_VERSION_SCRIPT}")
tessel_package_version("${CPACK_TESSEL_SOURCE_DIR}" "${CPACK_TESSEL_PROJECT_VERSION}" tessel_version)
# The Debian revision goes into the version field with the upstream version.
string(REGEX REPLACE "-([^-]+)$" "" CPACK_PACKAGE_VERSION "${tessel_version}")
string(REGEX MATCH "[^-]+$" CPACK_DEBIAN_PACKAGE_RELEASE "${tessel_version}")
