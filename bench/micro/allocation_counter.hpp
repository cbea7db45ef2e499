// Counts the heap allocations of this process: the benchmark binary replaces
// the global operator new, so every allocation made through it is seen here.
#pragma once

#include <cstdint>

namespace tessel::bench {

// Allocations made so far through operator new (any form).
std::uint64_t allocations_so_far();

}  // namespace tessel::bench
