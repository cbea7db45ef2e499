// The one writer of answers on the wire. Handlers give a Response (status,
// fields, body); this writes the status line, the fields, Content-Length or
// the chunked coding (RFC 9112 §6, §7.1), Connection, Date, the blank line
// and the body's framing into the exchange's output, the head in one piece
// and without printf-style formatting. A file body is handed back to the
// exchange for the connection to stream after the head.
#pragma once

#include <string>
#include <string_view>

#include "http/exchange.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tessel {

// HEAD gets the head alone. A body in pieces on HTTP/1.0, which has no
// chunked coding, ends the connection after it (exchange.keep_alive is
// cleared).
void write_response(const Request& request, Response&& response, Exchange& exchange);

// The answer to a request that could not be read: no body, and the
// connection closes after it.
void write_refusal(unsigned status, std::string& out, std::string_view date);

// The interim answer to "Expect: 100-continue" (RFC 9110 §10.1.1).
void write_continue(std::string& out);

}  // namespace tessel
