// Every limit and time-out of serving, as one value the runtime is given at
// start-up. The member defaults are the built-in values the binary serves
// with (no setting or variable changes them); tests give short time-outs to
// see one run out in milliseconds. The request framing's own limits are in
// http/limits.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessel {

using namespace std::chrono_literals;

// What a connection waits for. It waits on at most one at a time, and each
// has its own time-out: a new time-out is a new value here, its member and
// its case in Timeouts below (a value without its case does not compile),
// and the line of Connection::waiting_for() that says when a connection
// waits on it.
enum class Wait : unsigned char {
  none,        // on nothing the peer does (a file read of our own)
  head,        // a request head to arrive whole (the first one included)
  keep_alive,  // the next request, after every answer is out
  body,        // a request body being skipped after its answer
  output,      // the peer to read what the socket holds
  closing,     // the peer to finish after our end is shut
  count,       // not a wait: how many there are
};
inline constexpr std::size_t wait_kinds = static_cast<std::size_t>(Wait::count);

// What happens when a time-out runs out.
enum class Expiry : unsigned char {
  close,          // close at once
  answer_408,     // answer 408, then close
  begin_closing,  // shut our end and let the peer finish
};

struct Timeout {
  std::chrono::milliseconds after{0};
  bool renewed_by_progress = false;      // bytes moved start the wait again...
  std::chrono::milliseconds at_most{0};  // ...but never past this from its start (0: no bound)
  Expiry expiry = Expiry::close;
};

// Readiness events taken from one epoll wait (an array size, fixed).
inline constexpr int events_per_wait = 256;

// The time-out of each wait, by name.
struct Timeouts {
  // No time-out: nothing the peer does is awaited.
  Timeout none;
  // A head trickled in still ends here.
  Timeout head{.after = 5s, .expiry = Expiry::answer_408};
  Timeout keep_alive{.after = 5s, .expiry = Expiry::begin_closing};
  // A stalled body, and any after 30 s in all.
  Timeout body{.after = 5s, .renewed_by_progress = true, .at_most = 30s, .expiry = Expiry::close};
  Timeout output{.after = 60s, .renewed_by_progress = true, .expiry = Expiry::close};
  Timeout closing{.after = 1s, .expiry = Expiry::close};

  // Every Wait has its case, and no default: -Wswitch names a missing one.
  const Timeout& of(Wait wait) const {
    switch (wait) {
      case Wait::none:
        return none;
      case Wait::head:
        return head;
      case Wait::keep_alive:
        return keep_alive;
      case Wait::body:
        return body;
      case Wait::output:
        return output;
      case Wait::closing:
        return closing;
      case Wait::count:
        break;
    }
    return none;
  }
};

struct ServerLimits {
  Timeouts timeouts;
  std::chrono::milliseconds timer_tick = 100ms;  // resolution of the time-outs
  std::chrono::milliseconds date_refresh = 500ms;
  std::chrono::milliseconds graceful_stop = 30s;  // open connections finishing after SIGTERM
  std::chrono::milliseconds delay_before_stop = 300ms;
  std::chrono::milliseconds accept_pause = 500ms;  // after an accept error such as EMFILE
  std::chrono::milliseconds accept_pause_wait_cap = 510ms;
  // A worker's open-file cache is swept this often: files deleted or replaced
  // since they were opened are closed, and so are those unused for
  // limits::open_file_idle_limit.
  std::chrono::milliseconds open_file_sweep = 1s;

  std::size_t most_workers = 512;
  std::size_t workers_when_unknown = 2;  // when the usable processors cannot be counted
  std::size_t blocking_threads_total = 512;
  int listen_backlog = 1024;
  std::uint32_t connections_per_worker = 25600;

  // A connection's queues.
  std::size_t output_reserve = 16384;  // a worker's shared output buffer, grown on demand
  // Input is not parsed further while this much output waits to be sent, so a
  // client that pipelines without reading holds about one answer, not all of them.
  std::size_t pending_output_limit = 65536;
  // Body bytes read into a connection's queue that a full socket has not
  // taken are kept up to this much; the rest is sent later from the file.
  std::size_t unsent_copied_body = 16384;

  // File bodies.
  std::size_t file_chunk_size = 65536;
  std::size_t file_chunks_per_write = 4;  // at most 256 KiB read per write
  // Cached bodies from this size go by sendfile after their head on a
  // connection with TCP_NODELAY set; those up to one read batch only when its
  // segments are large (below), else they are copied. Should TCP_NODELAY
  // fail, those are copied in behind their head, to go out with it in one
  // write. Uncached bodies are read. Smaller bodies are copied with their
  // head: a read and one write cost less.
  std::uint64_t smallest_sendfile_body = 16384;
  std::uint64_t copied_body_limit = file_chunk_size * file_chunks_per_write;
  // Only to a connection whose segments are at least this large (loopback): on
  // a 1500-byte link each segment spans page-cache pages, and handling them
  // costs more than the copy saved (measured through a veth pair).
  int smallest_sendfile_segment = 32768;

  const Timeout& timeout(Wait wait) const { return timeouts.of(wait); }
};

}  // namespace tessel
