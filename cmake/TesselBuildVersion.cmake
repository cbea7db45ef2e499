# Run by the build (cmake -P) before tessel-check is linked: writes OUTPUT, a
# source file holding the package version a package made now would carry
# (cmake/TesselVersion.cmake) and the commit, so that the program names the
# build it is. The file is rewritten only when its text changes, so a build
# without a new commit compiles and links nothing more.
#
#   cmake -DSOURCE_DIR=... -DPROJECT_VERSION=... -DOUTPUT=... -P TesselBuildVersion.cmake
include("${CMAKE_CURRENT_LIST_DIR}/TesselVersion.cmake")
tessel_package_version("${SOURCE_DIR}" "${PROJECT_VERSION}" version)

set(commit "unknown")
find_program(TESSEL_GIT git)
if(TESSEL_GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${TESSEL_GIT}" -C "${SOURCE_DIR}" rev-parse --verify HEAD
    RESULT_VARIABLE failed OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
    # Tracked files changed or files added since the commit: the build is not
    # the commit's. --no-optional-locks: a build never takes git's index lock.
    execute_process(COMMAND "${TESSEL_GIT}" --no-optional-locks -C "${SOURCE_DIR}" status --porcelain
      RESULT_VARIABLE failed OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      set(commit "${commit} with uncommitted changes")
    endif()
  endif()
endif()

if(NOT DEFINED OUTPUT)
  message(FATAL_ERROR "TesselBuildVersion.cmake: OUTPUT is not set")
endif()

set(text "// Written by cmake/TesselBuildVersion.cmake at build time.
#include \"main/build_version.hpp\"

namespace tessel {

const std::string_view build_package_version = \"${version}\";
const std::string_view build_commit = \"${commit}\";

}  // namespace tessel
")
set(existing "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" existing)
endif()
if(NOT existing STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
