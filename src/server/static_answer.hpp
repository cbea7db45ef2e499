// Writes the answer of a static service: status, its header lines,
// Content-Length, the common headers, then a small body in place or the file
// range handed to the connection to stream. HEAD gets the head alone.
#pragma once

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "server/static_response.hpp"

namespace tessel {

void write_static_answer(const Request& request, StaticResponse response, Exchange& exchange);

}  // namespace tessel
