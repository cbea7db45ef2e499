// A scratch site on disk for the fuzz targets that open files: created once
// per process, removed at exit.
#pragma once

#include <sys/types.h>

#include <string>

namespace tessel::fuzz {

// The site root: pkg/tessel.js, pkg/tessel.css, pkg/sub/deep.txt,
// website.css, favicon.ico, a larger file big.bin, and beside the root (not
// under it) outside/secret.txt and a sibling directory whose name extends
// the root's.
const std::string& site_root();

// Whether the file is one of the regular files below `directory`.
bool holds_file(const std::string& directory, dev_t device, ino_t inode);

}  // namespace tessel::fuzz
