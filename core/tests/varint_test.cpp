/*
 * Checks read_varint for the value it decodes, the position it returns and its two error texts. A
 * table covers whole inputs read from the start; the other tests cover a later start, inputs cut
 * short and an overlong one.
 */
#include "driftwire/core/varint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace driftwire {
namespace {

struct GoodCase {
  std::vector<std::uint8_t> bytes;
  std::uint64_t value;
  // Index just past the last byte used: ff 7f 99 gives 2, leaving 99 unread.
  std::size_t next;
};

const GoodCase kGood[] = {
    {{0x00}, 0, 1},
    {{0x7f}, 127, 1},
    {{0x80, 0x01}, 128, 2},
    {{0x80, 0x00}, 0, 2},  // not minimal, still accepted
    {{0xff, 0x7f, 0x99}, 16383, 2},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 0xffffffffffffffffull, 10},
    // The tenth byte supplies only bit 63; its other bits are dropped.
    {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 0x8000000000000000ull, 10},
};

TEST(ReadVarint, DecodesGoodInputs) {
  for (const auto& c : kGood) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto got = read_varint(c.bytes, 0);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->next, c.next);
  }
}

TEST(ReadVarint, ReadsFromPosition) {
  const std::vector<std::uint8_t> bytes = {0xaa, 0xbb, 0x96, 0x01, 0x00};
  auto got = read_varint(bytes, 2);
  ASSERT_TRUE(got);
  // The lowest seven bits come first: 0x16 + (1 << 7) = 22 + 128 = 150. The next position counts
  // from the start of the buffer.
  EXPECT_EQ(got->value, 150u);
  EXPECT_EQ(got->next, 4u);
  EXPECT_EQ(read_varint(bytes, 5).error(), "failed to fill whole buffer");
  EXPECT_EQ(read_varint(bytes, 99).error(), "failed to fill whole buffer");
}

TEST(ReadVarint, EveryStrictPrefixFails) {
  const std::vector<std::uint8_t> bytes = {0x80, 0x80, 0x80, 0x01};
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto got = read_varint(std::span(bytes).first(n), 0);
    ASSERT_FALSE(got) << n << " bytes";
    EXPECT_EQ(got.error(), "failed to fill whole buffer");
  }
}

TEST(ReadVarint, TenthByteWithContinuationIsTooLong) {
  // Eleven bytes ensure that the length limit, not the end of input, causes the error.
  const std::vector<std::uint8_t> bytes(11, 0x80);
  EXPECT_EQ(read_varint(bytes, 0).error(), "varint too long");
}

}  // namespace
}  // namespace driftwire
