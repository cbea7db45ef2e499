// The answer of a static service as the response writer takes it: status,
// its header lines, and a small body in place, none (304) or the file range
// for the connection to stream.
#pragma once

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "server/static_response.hpp"

namespace tessel {

void write_static_answer(const Request& request, StaticResponse response, Exchange& exchange);

}  // namespace tessel
