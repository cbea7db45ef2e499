// Replacement global allocation functions that count calls and forward to
// malloc. Deallocation is not counted: a page request is judged by how often
// it asks the heap for memory, and every allocation has its matching free.
#include "allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// The constructor is constexpr, so the counter is ready before any dynamic initialisation runs and
// allocations made by static constructors are kept in the total.
std::atomic<std::uint64_t> allocation_count{0};

void* allocate(std::size_t size) {
  // Counted before malloc runs, so a failed attempt counts too. Relaxed order is enough: the total
  // must lose no increment, but no other data is published through it.
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which here would turn into bad_alloc, while operator new must give
  // a non-null pointer even for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  std::size_t align = static_cast<std::size_t>(alignment);
  // Size 20 with alignment 16 gives 35 / 16 * 16 = 32. Size 0 rounds to 0, so one whole alignment
  // unit is requested instead.
  std::size_t rounded = (size + align - 1) / align * align;  // aligned_alloc wants a multiple
  if (void* p = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return p;
  throw std::bad_alloc();
}

}  // namespace

std::uint64_t tessel::bench::allocations_so_far() { return allocation_count.load(std::memory_order_relaxed); }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // The exception must not leave a noexcept function, which would end the process; the caller gets
  // null instead.
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }

// Memory from malloc and from aligned_alloc is both released by free, so every form below can
// ignore its size and alignment.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
