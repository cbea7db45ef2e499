/*
 * Reads the kind-to-hash map from the hash file, recognises the two shapes of bundle file name and
 * deletes hashed copies that are out of date. Both name tests accept the same list of kinds.
 * Removal builds each name from the old map and passes it through the stricter test before it
 * touches the disk.
 */
#include "bundle_names.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tessel::dev {

namespace {

constexpr std::size_t hash_digits = 16;  // as scripts/hash-bundle cuts them

// The result is a view into `text`, so the caller's string must outlive it.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool bundle_kind(std::string_view kind) {
  for (std::string_view known : bundle_kinds)
    if (kind == known) return true;
  return false;
}

}  // namespace

BundleHashes read_bundle_hashes(const std::string& hash_file) {
  BundleHashes hashes;
  std::ifstream in(hash_file);
  for (std::string line; std::getline(in, line);) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view kind = trimmed(std::string_view(line).substr(0, colon));
    std::string_view hash = trimmed(std::string_view(line).substr(colon + 1));
    // Both views point into `line`, which the next getline overwrites, hence the copies. A kind
    // listed twice keeps its last hash.
    if (!kind.empty() && !hash.empty()) hashes[std::string(kind)] = std::string(hash);
  }
  return hashes;
}

bool bundle_file_name(std::string_view name, std::string_view output_name) {
  // The + 1 demands something after the dot: for the output name "app", "app." (4 characters) is
  // refused here.
  if (!name.starts_with(output_name) || name.size() <= output_name.size() + 1) return false;
  std::string_view rest = name.substr(output_name.size());
  return rest.starts_with('.') && bundle_kind(rest.substr(1));
}

bool hashed_copy_name(std::string_view name, std::string_view output_name) {
  if (!name.starts_with(output_name)) return false;
  std::string_view rest = name.substr(output_name.size());
  // The dots sit at 0 and 17, the digits at 1 to 16, the kind from 18. The size test comes first
  // to keep both indexes in range.
  if (rest.size() < 1 + hash_digits + 1 || rest[0] != '.' || rest[1 + hash_digits] != '.') return false;
  for (char c : rest.substr(1, hash_digits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return bundle_kind(rest.substr(2 + hash_digits));
}

void remove_hashed_copies(const std::string& pkg_dir, std::string_view output_name, const BundleHashes& old,
                          const BundleHashes& kept) {
  for (const auto& [kind, hash] : old) {
    if (auto same = kept.find(kind); same != kept.end() && same->second == hash) continue;
    std::string name = std::string(output_name) + "." + hash + "." + kind;
    // Only what the copier makes: the hash file is not trusted to name a path.
    if (!hashed_copy_name(name, output_name)) continue;
    std::error_code ec;
    // A copy that is already gone gives false without an error, and is not reported.
    if (!std::filesystem::remove(pkg_dir + "/" + name, ec) && ec) {
      std::fprintf(stderr, "tessel_dev: cannot remove %s/%s: %s\n", pkg_dir.c_str(), name.c_str(),
                   ec.message().c_str());
    }
  }
}

}  // namespace tessel::dev
