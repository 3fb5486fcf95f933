/*
 * Keeps the unconsumed bytes between begin_ and end_ of one array: commit moves the end, consume
 * the beginning, and prepare chooses between shrinking, growing, compacting and leaving the data
 * in place.
 */
#include "upstream/read_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace driftwire {

ReadBuffer::ReadBuffer(std::size_t capacity)
    : base_capacity_(capacity),
      capacity_(capacity),
      storage_(new std::uint8_t[capacity]) {}  // left uninitialised: reads fill it

void ReadBuffer::consume(std::size_t n) noexcept {
  begin_ += n;
  // An empty buffer restarts at the front, which saves a later move.
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<std::uint8_t> ReadBuffer::prepare(std::size_t min_read, std::size_t needed) {
  const std::size_t size = end_ - begin_;
  // With 2000 bytes held, needed 10000 and min_read 4096 this gives 14096, room for the whole
  // frame plus one more read.
  const std::size_t required = std::max(needed, size) + min_read;
  if (required <= base_capacity_ && capacity_ > base_capacity_) {
    reallocate(base_capacity_);  // a large frame is over
  } else if (required > capacity_) {
    reallocate(required);
  } else if (capacity_ - end_ < min_read || capacity_ - begin_ < needed) {
    // The two ranges may overlap, hence memmove.
    std::memmove(storage_.get(), storage_.get() + begin_, size);
    begin_ = 0;
    end_ = size;
  }
  return {storage_.get() + end_, capacity_ - end_};
}

void ReadBuffer::reallocate(std::size_t capacity) {
  std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[capacity]);
  const std::size_t size = end_ - begin_;
  std::memcpy(fresh.get(), storage_.get() + begin_, size);
  storage_ = std::move(fresh);
  capacity_ = capacity;
  begin_ = 0;
  end_ = size;
}

}  // namespace driftwire
