// The build this program is: written into a source file at build time by
// cmake/TesselBuildVersion.cmake, and linked into tessel-check only.
#pragma once

#include <string_view>

namespace tessel {

// The Debian package version a package of this build carries, as
// cmake/TesselVersion.cmake makes it ("0.1.0+git292.g21a5679abcde-1").
extern const std::string_view build_package_version;

// The commit's full hash, followed by " with uncommitted changes" when the
// tree differed from it; "unknown" outside a git checkout.
extern const std::string_view build_commit;

}  // namespace tessel
