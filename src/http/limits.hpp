// Every built-in limit and time-out of the HTTP service, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessel::limits {

using namespace std::chrono_literals;

inline constexpr std::size_t most_workers = 512;
inline constexpr std::size_t unknown_cpu_workers = 2;
inline constexpr std::size_t blocking_threads_total = 512;
inline constexpr int listen_backlog = 1024;
inline constexpr std::uint32_t connections_per_worker = 25600;
inline constexpr int events_per_wait = 256;
inline constexpr auto accept_pause = 500ms;
inline constexpr auto accept_pause_wait_cap = 510ms;
inline constexpr auto keep_alive_timeout = 5s;
inline constexpr auto request_timeout = 5s;
inline constexpr auto disconnect_timeout = 1s;
inline constexpr std::size_t largest_request_head = 131072;
inline constexpr std::size_t most_header_fields = 96;
inline constexpr auto date_refresh = 500ms;
inline constexpr auto graceful_shutdown_limit = 30s;
inline constexpr auto delay_before_stop = 300ms;

// Our own choices, not part of the protocol contract.
inline constexpr std::size_t file_chunk_size = 65536;
inline constexpr std::size_t file_chunks_per_write = 4;  // at most 256 KiB buffered per stream
// Cached bodies up to one read batch go out with the bytes in front of them
// in one call through the worker's pipe, the body as page-cache pages, when
// the socket's sends of it leave no short segment mid-answer (else they are
// copied); larger ones go by sendfile after their head. Uncached bodies are read.
// Smaller bodies are copied with their head: a read and one write cost less
// than the pipe's three calls.
inline constexpr std::uint64_t smallest_spliced_body = 16384;
inline constexpr std::uint64_t spliced_body_limit = file_chunk_size * file_chunks_per_write;
// Only to a connection whose segments are at least this large (loopback): on
// a 1500-byte link each segment spans page-cache pages, and handling them
// costs more than the copy saved (measured through a veth pair).
inline constexpr int smallest_spliced_segment = 32768;
// Holds a full output queue and the largest spliced body, in page slots.
inline constexpr std::size_t spliced_pipe_size = 512 * 1024;
inline constexpr std::size_t largest_sendfile = 0x7ffff000;  // the most one sendfile call moves on Linux
inline constexpr std::size_t cached_open_files = 32;         // per worker, for static answers
inline constexpr std::uint64_t unread_body_limit = 1 << 20;  // larger unread bodies end the connection
inline constexpr auto timer_tick = 100ms;                    // resolution of connection time-outs
inline constexpr std::size_t output_reserve = 16384;  // a worker's shared output buffer, grown on demand
inline constexpr auto body_stall_timeout = 5s;     // a request body being skipped that makes no progress
inline constexpr auto output_stall_timeout = 60s;  // answers the peer does not read
// Input is not parsed further while this much output waits to be sent, so a
// client that pipelines without reading holds about one answer, not all of them.
inline constexpr std::size_t pending_output_limit = 65536;

// A worker's open-file cache is swept this often: files deleted or replaced
// since they were opened are closed, and so are those unused for the idle limit.
inline constexpr auto open_file_sweep_interval = 1s;
inline constexpr auto open_file_idle_limit = 60s;

}  // namespace tessel::limits
