// The output buffer that rendering writes into: a growable byte buffer
// appended to with plain copies. A writer is kept per thread and reused, so
// writing a page makes no heap allocation once the buffer has grown to the
// size of a page.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace tessel::render {

class MarkupWriter {
 public:
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }

  // Room for at least `bound` more bytes: returns where the next byte goes,
  // to be written through and then passed to commit.
  char* reserve(std::size_t bound) {
    if (capacity_ - size_ < bound) grow(bound);
    return data_.get() + size_;
  }
  void commit(char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }

  // Copies into reserved room; returns the end of the copy.
  static char* copy(char* to, std::string_view text) {
    copy_bytes(to, text.data(), text.size());
    return to + text.size();
  }

  // Decimal digits of a number into reserved room (at most 20 bytes).
  static char* copy_number(char* to, uint64_t number) {
    if (number < 100) {  // the node numbers of a page
      if (number >= 10) *to++ = static_cast<char>('0' + number / 10);
      *to++ = static_cast<char>('0' + number % 10);
      return to;
    }
    return std::to_chars(to, to + 20, number).ptr;
  }

  void put(std::string_view text) {
    std::size_t n = text.size();
    if (capacity_ - size_ < n) grow(n);
    copy_bytes(data_.get() + size_, text.data(), n);
    size_ += n;
  }

  void put(char c) {
    if (capacity_ == size_) grow(1);
    data_[size_++] = c;
  }

  // The decimal digits of the largest 64-bit number.
  static constexpr std::size_t max_decimal_digits = std::numeric_limits<uint64_t>::digits10 + 1;
  void put_number(uint64_t number) { commit(copy_number(reserve(max_decimal_digits), number)); }

 private:
  void grow(std::size_t more);

  // Most pieces of markup are short: overlapping fixed-size copies cover them
  // without a call into the C library.
  static void copy_16(char* to, const char* from) {
    char block[16];
    std::memcpy(block, from, 16);
    std::memcpy(to, block, 16);
  }

  static void copy_bytes(char* to, const char* from, std::size_t n) {
    if (n <= 16) {
      if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
      } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
      } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
      }
    } else if (n <= 32) {
      copy_16(to, from);
      copy_16(to + n - 16, from + n - 16);
    } else if (n <= 64) {
      copy_16(to, from);
      copy_16(to + 16, from + 16);
      copy_16(to + n - 32, from + n - 32);
      copy_16(to + n - 16, from + n - 16);
    } else {
      std::memcpy(to, from, n);
    }
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Writes into `out` through a temporary writer, for callers off the hot path.
template <class Write>
void write_to_string(std::string& out, Write&& write) {
  MarkupWriter writer;
  write(writer);
  out.append(writer.view());
}

}  // namespace tessel::render
