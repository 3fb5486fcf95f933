/*
 * Checks the frame-level functions against literal bytes: parsing and encoding headers, masking,
 * reading close payloads and building whole unmasked frames. One table of valid headers serves the
 * parser, the encoder and the test of incomplete input. parse_frame_header() has three outcomes
 * that the tests keep apart: an error, a success without a header when more bytes are needed, and
 * a header.
 */
#include "driftwire/wire/ws_frame.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace driftwire::ws {
namespace {

using test::bytes_of;
using test::ByteVec;
using test::cat;

constexpr MaskKey kRfcKey = {0x37, 0xfa, 0x21, 0x3d};

// The encoder fills a buffer big enough for the longest header and returns the length it used; the
// rest is cut off so that results compare directly with the table.
ByteVec encode(Opcode op, bool fin, std::uint64_t size, std::optional<MaskKey> mask) {
  std::array<std::uint8_t, kMaxHeaderBytes> out{};
  const std::size_t n = encode_frame_header(out, op, fin, size, mask);
  return ByteVec(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
}

// The examples of RFC 6455 section 5.7, and the length boundaries.
struct GoodHeader {
  const char* name;
  ByteVec bytes;
  // The direction decides the masking rule: a client has to mask its frames, a server must not.
  Sender from;
  Opcode opcode;
  bool fin;
  // Only announced by the header. The rows hold no payload bytes, which is what makes a size of
  // 2^63 - 1 testable.
  std::uint64_t size;
  std::optional<MaskKey> mask;
};

// Second bytes 0x7e and 0x7f mark a 16-bit and a 64-bit length, high byte first, so 0x7e 0x01 0x00
// is 256. The sizes 126, 65535 and 65536 lie where the form changes, and 2^63 - 1 is the largest
// size because the top bit must be zero.
const GoodHeader kGoodHeaders[] = {
    {"unmasked text", {0x81, 0x05}, Sender::kServer, Opcode::kText, true, 5, {}},
    {"masked text",
     {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d},
     Sender::kClient,
     Opcode::kText,
     true,
     5,
     kRfcKey},
    {"first fragment", {0x01, 0x03}, Sender::kServer, Opcode::kText, false, 3, {}},
    {"last fragment", {0x80, 0x02}, Sender::kServer, Opcode::kContinuation, true, 2, {}},
    {"ping", {0x89, 0x05}, Sender::kServer, Opcode::kPing, true, 5, {}},
    {"masked pong",
     {0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d},
     Sender::kClient,
     Opcode::kPong,
     true,
     5,
     kRfcKey},
    {"close of 125", {0x88, 0x7d}, Sender::kServer, Opcode::kClose, true, 125, {}},
    {"256 bytes", {0x82, 0x7e, 0x01, 0x00}, Sender::kServer, Opcode::kBinary, true, 256, {}},
    {"126 bytes", {0x82, 0x7e, 0x00, 0x7e}, Sender::kServer, Opcode::kBinary, true, 126, {}},
    {"65535 bytes", {0x82, 0x7e, 0xff, 0xff}, Sender::kServer, Opcode::kBinary, true, 65535, {}},
    {"64 KiB",
     {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0},
     Sender::kServer,
     Opcode::kBinary,
     true,
     65536,
     {}},
    {"2^63 - 1",
     {0x82, 0x7f, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
     Sender::kServer,
     Opcode::kBinary,
     true,
     0x7fffffffffffffff,
     {}},
};

TEST(FrameHeader, ParsesAndEncodesTheSameBytes) {
  for (const auto& c : kGoodHeaders) {
    SCOPED_TRACE(c.name);
    auto got = parse_frame_header(c.bytes, c.from);
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->opcode, c.opcode);
    EXPECT_EQ((*got)->fin, c.fin);
    EXPECT_EQ((*got)->payload_size, c.size);
    EXPECT_EQ((*got)->mask, c.mask);
    // Each row is a header and nothing else, so the parser must report the row's full length.
    EXPECT_EQ((*got)->header_size, c.bytes.size());
    // Comparing bytes both ways works because a size has just one valid form, the shortest; the
    // parser refuses the longer ones.
    EXPECT_EQ(encode(c.opcode, c.fin, c.size, c.mask), c.bytes);
  }
}

TEST(FrameHeader, EveryStrictPrefixNeedsMore) {
  for (const auto& c : kGoodHeaders) {
    // Starts at 0, so an empty buffer also counts as incomplete and not as an error.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      auto got = parse_frame_header(std::span(c.bytes).first(n), c.from);
      ASSERT_TRUE(got) << c.name << ", " << n << " bytes: " << got.error();
      EXPECT_FALSE(*got) << c.name << ", " << n << " bytes";
    }
  }
}

struct BadHeader {
  ByteVec bytes;
  Sender from;
  std::string_view error;
};

TEST(FrameHeader, RefusesBrokenRules) {
  // 0xc2, 0xa2 and 0x92 set one reserved bit each on a binary frame, and 0x09 and 0x08 are a ping
  // and a close without FIN. Among the kBadLength rows, the first writes 125 in the 16-bit form,
  // the second 65535 in the 64-bit form, and the third sets the top bit of the size.
  const BadHeader cases[] = {
      {{0xc2, 0x00}, Sender::kServer, kReservedBits},  // RSV1: no extension was negotiated
      {{0xa2, 0x00}, Sender::kServer, kReservedBits},
      {{0x92, 0x00}, Sender::kServer, kReservedBits},
      {{0x83, 0x00}, Sender::kServer, kReservedOpcode},
      {{0x87, 0x00}, Sender::kServer, kReservedOpcode},
      {{0x8b, 0x00}, Sender::kServer, kReservedOpcode},
      {{0x8f, 0x00}, Sender::kServer, kReservedOpcode},
      {{0x09, 0x00}, Sender::kServer, kFragmentedControl},
      {{0x08, 0x00}, Sender::kServer, kFragmentedControl},
      {{0x89, 0x7e, 0x00, 0x7e}, Sender::kServer, kControlTooLong},
      {{0x8a, 0x7e, 0x00, 0x7e}, Sender::kServer, kControlTooLong},
      {{0x82, 0x7e, 0x00, 0x7d}, Sender::kServer, kBadLength},
      {{0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, Sender::kServer, kBadLength},
      {{0x82, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 0}, Sender::kServer, kBadLength},
      {{0x82, 0x80, 1, 2, 3, 4}, Sender::kServer, kMaskedFromServer},
      {{0x82, 0x00}, Sender::kClient, kUnmaskedFromClient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto got = parse_frame_header(c.bytes, c.from);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(Mask, RfcExampleAndPiecewiseMasking) {
  ByteVec hello = bytes_of("Hello");
  apply_mask(hello, kRfcKey);
  // The key repeats every four bytes: 'H' gives 0x48 ^ 0x37 = 0x7f, and the fifth letter uses 0x37
  // again, 0x6f ^ 0x37 = 0x58.
  EXPECT_EQ(hello, (ByteVec{0x7f, 0x9f, 0x4d, 0x51, 0x58}));

  ByteVec whole(1000), pieces(1000);
  for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = pieces[i] = static_cast<uint8_t>(i);
  apply_mask(whole, kRfcKey);
  for (std::size_t at = 0; at < pieces.size();) {
    // Seven is not a multiple of four, so pieces start at different key bytes. The second one
    // starts at offset 7 and needs key byte 3, which is why the offset is passed along.
    const std::size_t n = std::min<std::size_t>(7, pieces.size() - at);
    apply_mask(std::span(pieces).subspan(at, n), kRfcKey, at);
    at += n;
  }
  EXPECT_EQ(whole, pieces);
  apply_mask(whole, kRfcKey);  // masking twice gives the original back
  // The bytes were filled modulo 256, so the last one is 999 - 768 = 231.
  EXPECT_EQ(whole[999], static_cast<std::uint8_t>(999));
}

TEST(ClosePayload, CodesAndReasons) {
  struct Case {
    ByteVec payload;
    // Empty when the payload is empty: a close without a code is valid and is not given a made-up
    // one.
    std::optional<std::uint16_t> code;
    std::string_view reason;
    std::string_view error;  // empty: accepted
  };
  // The code is the first two bytes, high byte first: 0x03 0xe8 is 3 * 256 + 232 = 1000. A single
  // byte cannot hold a code and is refused. The rows 2999, 3000 and 4999 mark the edges of the
  // upper range, and the reason after the code has to be valid UTF-8.
  const Case cases[] = {
      {{}, {}, "", ""},
      {{0x03, 0xe8}, 1000, "", ""},
      {cat({{0x03, 0xe9}, bytes_of("bye")}), 1001, "bye", ""},
      {{0x03, 0xf3}, 1011, "", ""},
      {{0x03, 0xf5}, 1013, "", ""},
      {{0x0b, 0xb8}, 3000, "", ""},
      {{0x13, 0x87}, 4999, "", ""},
      {cat({{0x03, 0xe8}, bytes_of("\xc3\xa9t\xc3\xa9")}), 1000, "\xc3\xa9t\xc3\xa9", ""},
      {{0x03}, {}, "", kBadClosePayload},
      {{0x03, 0xe7}, {}, "", kBadCloseCode},  // 999
      {{0x03, 0xec}, {}, "", kBadCloseCode},  // 1004
      {{0x03, 0xed}, {}, "", kBadCloseCode},  // 1005: never sent on the wire
      {{0x03, 0xee}, {}, "", kBadCloseCode},  // 1006: never sent on the wire
      {{0x03, 0xf6}, {}, "", kBadCloseCode},  // 1014
      {{0x0b, 0xb7}, {}, "", kBadCloseCode},  // 2999
      {{0x03, 0xe8, 0xff}, {}, "", kBadCloseReason},
      {{0x03, 0xe8, 0xed, 0xa0, 0x80}, {}, "", kBadCloseReason},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    auto got = parse_close_payload(c.payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->reason, c.reason);
  }
}

TEST(UnmaskedFrame, ShortestLengthAndCloseReasonCut) {
  const struct {
    std::size_t size;
    ByteVec header;
  } cases[] = {
      {0, {0x81, 0}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0, 126}},
      {65535, {0x81, 126, 0xff, 0xff}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    std::string frame;
    append_unmasked_frame(frame, Opcode::kText, std::string(c.size, 'x'));
    // Compares the header alone; the total size checked next shows that the body follows it
    // without extra bytes.
    EXPECT_EQ(ByteVec(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.header.size())),
              c.header)
        << c.size;
    EXPECT_EQ(frame.size(), c.header.size() + c.size);
  }
  const std::string close = close_payload(kClosePolicyViolation, std::string(200, 'r'));
  // A control frame carries at most 125 bytes, so after the two code bytes only 123 of the 200
  // reason bytes fit.
  EXPECT_EQ(close.size(), kMaxControlPayload);
  // 0x03f0 is 1008, the code for a policy violation.
  EXPECT_EQ(close.substr(0, 2), "\x03\xf0");
}

}  // namespace
}  // namespace driftwire::ws
