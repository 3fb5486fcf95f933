#include "upstream/read_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

namespace driftwire {
namespace {

// Appends `n` bytes continuing the counting pattern that `next` tracks.
void fill(ReadBuffer& b, std::size_t n, std::size_t min_read, std::size_t needed,
          std::uint8_t& next) {
  auto room = b.prepare(min_read, needed);
  ASSERT_GE(room.size(), std::min(n, min_read));
  ASSERT_LE(n, room.size());
  for (std::size_t i = 0; i < n; ++i) room[i] = next++;
  b.commit(n);
}

bool counts_up_from(std::span<const std::uint8_t> data, std::uint8_t first) {
  for (std::uint8_t b : data)
    if (b != first++) return false;
  return true;
}

TEST(ReadBuffer, UnreadBytesSurviveCompactionGrowthAndShrinking) {
  ReadBuffer b(64);
  std::uint8_t next = 0;
  fill(b, 60, 16, 0, next);
  b.consume(50);  // 10 left near the end: the next read needs the room at the front
  fill(b, 40, 16, 0, next);
  EXPECT_EQ(b.capacity(), 64u);
  ASSERT_EQ(b.data().size(), 50u);
  EXPECT_TRUE(counts_up_from(b.data(), 50));

  // A frame larger than the buffer: it grows to hold it whole, plus room to read.
  fill(b, 100, 16, 200, next);
  EXPECT_GE(b.capacity(), 200u);
  EXPECT_TRUE(counts_up_from(b.data(), 50));

  // Once the large frame is consumed, the buffer goes back to its base size.
  b.consume(b.data().size() - 3);
  fill(b, 5, 16, 0, next);
  EXPECT_EQ(b.capacity(), 64u);
  ASSERT_EQ(b.data().size(), 8u);
  EXPECT_TRUE(counts_up_from(b.data(), static_cast<std::uint8_t>(next - 8)));
}

}  // namespace
}  // namespace driftwire
