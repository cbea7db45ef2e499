/*
 * Moves the written bytes to a larger block, which invalidates earlier views and reserved
 * pointers.
 */
#include "render/markup_writer.hpp"

#include <algorithm>

namespace tessel::render {

void MarkupWriter::grow(std::size_t more) {
  // With 4096 bytes full, 5000 more give max(8192, 9096, 4096) = 9096.
  std::size_t capacity = std::max({capacity_ * 2, size_ + more, std::size_t{4096}});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

}  // namespace tessel::render
