// The key table of the client bundle: for every route of the site, in branch
// order, the hydration keys its rendered document carries and where. It is
// taken from the server's own rendering, so the bundle's checks follow the
// pages as they are written; a bundle built for other pages holds another
// table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::site {

// Where a key is found, as the bundle numbers places (0 is "none" in the table).
enum KeyPlace : uint8_t { HEAD_ATTRIBUTE = 1, BODY_ATTRIBUTE = 2, BODY_MARKER = 3 };

struct RouteKeys {
  std::string route_path;  // as written in the route tree, e.g. "/*any"
  std::string pattern;     // the path, or the prefix before a splat
  bool splat = false;
  std::string sample_path;      // the path rendered for it
  std::vector<uint8_t> places;  // places[n]: where key 0-0-0-n is, or 0
};

// Where the table sits in the WebAssembly module's memory.
inline constexpr uint32_t key_table_address = 2048;

// Renders every route off-line and reads its keys. False with `error` set
// when a route cannot be expressed in the table or its document has a key the
// bundle could not read.
bool collect_route_keys(std::vector<RouteKeys>& routes, std::string& error);

// The table as the module's memory holds it from key_table_address:
//   "tslkeys1", u32 route count, u32 key limit (highest key + 1),
//   per route: u32 pattern address, u32 pattern length, u32 splat (0 or 1),
//   u32 address of its key-limit place bytes; then the patterns and places.
std::vector<uint8_t> encode_key_table(const std::vector<RouteKeys>& routes);

// Whether a built WebAssembly module carries `table`: a data segment is
// stored verbatim in the binary module.
bool module_holds_key_table(std::string_view module, const std::vector<uint8_t>& table);

// Keys found in a document: head text and body text separately.
bool read_document_keys(const std::string& head, const std::string& body, std::vector<uint8_t>& places,
                        std::string& error);

}  // namespace tessel::site
