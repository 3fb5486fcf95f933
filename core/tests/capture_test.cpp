/*
 * Checks how CaptureReader splits a byte buffer into messages, each led by a four-byte
 * little-endian length, and how it reports a buffer cut short. The tests go through walk, which
 * drains a reader and keeps what it saw.
 */
#include "driftwire/core/capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_bytes.hpp"

namespace driftwire {
namespace {

using test::ByteVec;

// Two messages: "ab" and the empty message.
const ByteVec kTwo = {2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0};

struct Walk {
  std::vector<std::string> messages;
  std::vector<std::size_t> offsets;
  bool truncated = false;
  std::string truncation;
};

Walk walk(std::span<const std::uint8_t> data) {
  CaptureReader reader(data);
  CaptureMessage m;
  Walk w;
  while (reader.next(m)) {
    w.messages.emplace_back(m.bytes.begin(), m.bytes.end());
    w.offsets.push_back(m.offset);
  }
  // Asked only after next has returned false, when the reader has reached the end or the cut.
  w.truncated = reader.truncated();
  if (w.truncated) w.truncation = reader.truncation();
  return w;
}

TEST(CaptureReader, WalksMessagesInOrder) {
  const Walk w = walk(kTwo);
  EXPECT_EQ(w.messages, (std::vector<std::string>{"ab", ""}));
  // The second message starts at 6, after 4 length bytes and 2 of payload.
  EXPECT_EQ(w.offsets, (std::vector<std::size_t>{0, 6}));
  EXPECT_FALSE(w.truncated);
  EXPECT_FALSE(walk({}).truncated);
}

TEST(CaptureReader, EveryPrefixEndsCleanlyOnlyAtAMessageBoundary) {
  for (std::size_t n = 0; n <= kTwo.size(); ++n) {
    SCOPED_TRACE(n);
    const Walk w = walk(std::span(kTwo).first(n));
    const bool boundary = n == 0 || n == 6 || n == kTwo.size();
    EXPECT_EQ(w.truncated, !boundary);
    // The second message is empty, yet still needs its 4 length bytes, so 6 to 9 bytes give one
    // message.
    EXPECT_EQ(w.messages.size(), n < 6 ? 0u : n < kTwo.size() ? 1u : 2u);
  }
}

TEST(CaptureReader, DescribesTheCut) {
  // 8 - 6 leaves 2 length bytes; in the 5-byte cut, 5 - 4 leaves 1 payload byte.
  EXPECT_EQ(walk(std::span(kTwo).first(8)).truncation,
            "truncated capture: message 1 at byte 6 has only 2 of the 4 length bytes");
  EXPECT_EQ(walk(std::span(kTwo).first(5)).truncation,
            "truncated capture: message 0 at byte 0 declares 2 bytes but only 1 follow");
  // A length near 2^32 is compared with what is left, never added to a position.
  const ByteVec huge = {0xff, 0xff, 0xff, 0xff, 1};
  EXPECT_EQ(walk(huge).truncation,
            "truncated capture: message 0 at byte 0 declares 4294967295 bytes but only 1 follow");
}

}  // namespace
}  // namespace driftwire
