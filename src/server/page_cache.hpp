// Whether bytes of an open file are in the page cache, asked without waiting
// for a disk: a body that is can be sent by the kernel straight from there
// without making the worker wait.
#pragma once

#include <cstdint>

namespace tessel {

// Whether the first and the last byte of [offset, offset + length) are in
// the page cache (two reads of one byte each that never wait for the disk).
// False for an empty range and on any failure.
bool range_in_page_cache(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace tessel
