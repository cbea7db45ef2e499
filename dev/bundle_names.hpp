// The development server's bundle file names. Every build of the bundle gets
// new URLs: scripts/hash-bundle copies OUT.js, OUT.wasm and OUT.css to
// OUT.<hash>.<kind> beside them and writes the hashes to a hash file that
// the server, run with hash-files on, reads for each page. An open page that
// reloads then asks for files it has never seen, so no copy a browser kept
// of an earlier build (tessel's answers carry no Cache-Control) stands in
// for the new one. The watcher removes the copies of earlier builds.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessel::dev {

inline constexpr std::string_view bundle_kinds[] = {"js", "wasm", "css"};

// kind -> hash, as the hash file holds them ("kind: hash" lines); empty when
// the file is missing or unreadable.
using BundleHashes = std::map<std::string, std::string>;
BundleHashes read_bundle_hashes(const std::string& hash_file);

// `name` (a file name, no directory) is one of the bundle's three files:
// OUT.js, OUT.wasm or OUT.css.
bool bundle_file_name(std::string_view name, std::string_view output_name);
// `name` is a copy scripts/hash-bundle makes: OUT.<16 hex digits>.<kind>.
bool hashed_copy_name(std::string_view name, std::string_view output_name);

// Removes from `pkg_dir` the copies `old` names whose hash `kept` does not
// hold for the same kind.
void remove_hashed_copies(const std::string& pkg_dir, std::string_view output_name, const BundleHashes& old,
                          const BundleHashes& kept = {});

}  // namespace tessel::dev
