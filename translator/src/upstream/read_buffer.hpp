// The upstream connection's receive buffer: the bytes read and not yet
// consumed, with room behind them for the next large read. Consuming only
// moves an index, so views of consumed bytes stay valid until the next
// prepare(); the unconsumed tail is moved to the front only when the room
// behind it runs short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace driftwire {

class ReadBuffer {
 public:
  // `capacity` is the size kept between large frames.
  explicit ReadBuffer(std::size_t capacity);

  std::span<std::uint8_t> data() noexcept { return {storage_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) noexcept;

  // Room behind the data for the next read: at least `min_read` bytes, and
  // enough for the data to reach `needed` bytes. May move or reallocate the
  // data (invalidating views into it); goes back to the base capacity once a
  // larger frame is consumed.
  std::span<std::uint8_t> prepare(std::size_t min_read, std::size_t needed);
  void commit(std::size_t n) noexcept { end_ += n; }

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  void reallocate(std::size_t capacity);

  std::size_t base_capacity_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace driftwire
