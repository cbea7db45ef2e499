// The key-table tool's part of the site's key table
// (website/client/app/key_table.hpp, which tessel-check shares): the table as
// WebAssembly text, for web/build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "website/client/app/key_table.hpp"

namespace tessel::dev {

using site::BODY_ATTRIBUTE;
using site::BODY_MARKER;
using site::collect_route_keys;
using site::encode_key_table;
using site::HEAD_ATTRIBUTE;
using site::key_table_address;
using site::module_holds_key_table;
using site::RouteKeys;

// A WebAssembly text data segment holding `table` at key_table_address.
std::string key_table_wat(const std::vector<uint8_t>& table);

}  // namespace tessel::dev
