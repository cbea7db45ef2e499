// The seam between the connection and the application: one request's answer
// as a handler writes it. Response bytes go straight into the worker's output
// buffer (after any answers already queued there); a body that is a file is
// handed back for the connection to stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/shared_fd.hpp"
#include "http/request.hpp"

namespace tessel {

// The byte range [offset, offset + length) of an open file.
struct FileBody {
  SharedFd file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool in_page_cache = false;  // known to be, so the connection need not look
};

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
