// The seam between the connection and the application: one request's answer
// as a handler gives it to the response writer (http/response_writer.hpp).
// Its bytes go straight into the worker's output buffer (after any answers
// already queued there); a body that is a file is handed back for the
// connection to stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tessel {

struct Exchange {
  std::string& out;
  std::string_view date;  // the worker's cached Date text
  // In: the request allows another after it. A handler clears it when the
  // connection must close once this answer is out.
  bool keep_alive = true;
  std::optional<FileBody> file;  // streamed after the bytes in `out`
  // Set by a handler that gives up before writing anything of its answer;
  // `failure` then says why, for standard error. The connection closes after
  // the answers in front of it.
  bool abandoned = false;
  std::string failure;

  void abandon(std::string reason) {
    abandoned = true;
    failure = std::move(reason);
  }
};

// A handler answers one request; it never throws.
using Handler = std::function<void(const Request& request, Exchange& exchange)>;

}  // namespace tessel
