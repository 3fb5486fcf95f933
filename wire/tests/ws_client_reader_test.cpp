/*
 * Tests the reader that handles what WebSocket clients send, using frames built byte by byte.
 * Input goes in through prepare(), a copy into the room it returns, and commit(); next() is then
 * called until it answers kNeedMore. A broken rule comes out as an item of kind kFail, with the
 * reason as its payload and the close code to go with it, so one loop covers valid and invalid
 * streams alike.
 */
#include "driftwire/wire/ws_client_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace driftwire::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One client frame: `first` is the FIN/RSV/opcode byte; masked unless told.
Bytes client_frame(std::uint8_t first, std::string_view payload, bool masked = true) {
  Bytes out{first};
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // The top bit of the second byte says whether a mask key follows; the other seven bits hold the
  // length or one of the markers 126 and 127.
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(mask_bit | 126);
    // Extended lengths go high byte first. A masked payload of 300 bytes, 0x012c, gives 0xfe 0x01
    // 0x2c after the first byte.
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * i)));
  }
  const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) {
    // The key travels in the clear between the length and the payload, and key byte i & 3 is
    // applied to payload byte i.
    for (std::uint8_t m : mask) out.push_back(m);
  }
  for (std::size_t i = 0; i < payload.size(); ++i)
    out.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? mask[i & 3] : 0));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One input stream and what the reader should make of it. Payload and code are compared for the
// last item only, the kinds for all of them.
struct ReadCase {
  const char* name;
  Bytes input;
  std::vector<ClientItem::Kind> kinds;  // what next() yields, in order, until kNeedMore
  // For kFail this is the reason text, for kClose the close reason without its two code bytes.
  std::string last_payload;
  // Stays 0 for messages, pings and pongs, and for a close frame that carries no code.
  std::uint16_t last_code = 0;
};

TEST(ClientReader, MessagesControlFramesAndViolations) {
  using K = ClientItem::Kind;
  // More than 65535 bytes, so this message uses the 64-bit length form.
  const std::string big(70000, 'b');
  // In the first byte 0x80 is FIN and the low four bits are the opcode: 0x81 is a whole text, 0x01
  // the first fragment of one, 0x80 a last continuation. Close codes are two bytes, high byte
  // first, so 0x03 0xe8 is 1000. The literal with "bye" is written in two parts because the hex
  // escape would otherwise swallow the letters b and e.
  const ReadCase cases[] = {
      {"text", client_frame(0x81, "{}"), {K::kText}, "{}"},
      {"long text", client_frame(0x81, big), {K::kText}, big},
      {"fragments with a ping between",
       cat({client_frame(0x01, "ab"), client_frame(0x89, "p"), client_frame(0x80, "cd")}),
       {K::kPing, K::kText},
       "abcd"},
      {"pong", client_frame(0x8a, "x"), {K::kPong}, "x"},
      {"close with code",
       client_frame(0x88, std::string("\x03\xe8"
                                      "bye",
                                      5)),
       {K::kClose},
       "bye",
       1000},
      {"close without code", client_frame(0x88, ""), {K::kClose}, "", 0},
      {"nothing after close",
       cat({client_frame(0x88, ""), client_frame(0x81, "x")}),
       {K::kClose},
       ""},
      {"binary", client_frame(0x82, "x"), {K::kFail}, std::string(kReasonBinary), 1008},
      {"unmasked", client_frame(0x81, "x", false), {K::kFail}, std::string(kReasonUnmasked), 1002},
      {"rsv1 (deflate)",
       client_frame(0xc1, "x"),
       {K::kFail},
       std::string(kReasonReservedBits),
       1002},
      {"opcode 3", client_frame(0x83, "x"), {K::kFail}, std::string(kReasonBadOpcode), 1002},
      {"opcode 11", client_frame(0x8b, "x"), {K::kFail}, std::string(kReasonBadOpcode), 1002},
      {"fragmented ping",
       client_frame(0x09, "x"),
       {K::kFail},
       std::string(kReasonBadControl),
       1002},
      {"long ping",
       client_frame(0x89, std::string(126, 'p')),
       {K::kFail},
       std::string(kReasonBadControl),
       1002},
      {"lone continuation",
       client_frame(0x80, "x"),
       {K::kFail},
       std::string(kReasonBadContinuation),
       1002},
      {"text inside text",
       cat({client_frame(0x01, "a"), client_frame(0x81, "b")}),
       {K::kFail},
       std::string(kReasonInterleaved),
       1002},
      {"close with one byte",
       client_frame(0x88, "\x03"),
       {K::kFail},
       std::string(kReasonBadClose),
       1002},
      {"close code 1005",
       client_frame(0x88, std::string("\x03\xed", 2)),
       {K::kFail},
       std::string(kReasonBadClose),
       1002},
      {"close code 4999", client_frame(0x88, std::string("\x13\x87", 2)), {K::kClose}, "", 4999},
      {"close code 5000",
       client_frame(0x88, std::string("\x13\x88", 2)),
       {K::kFail},
       std::string(kReasonBadClose),
       1002},
      {"close code 65535",
       client_frame(0x88, std::string("\xff\xff", 2)),
       {K::kFail},
       std::string(kReasonBadClose),
       1002},
      {"too large in one frame",
       client_frame(0x81, std::string(101, 'x')),
       {K::kFail},
       std::string(kReasonMessageTooLarge),
       1008},
      {"text not UTF-8",
       client_frame(0x81, "\xc3\x28"),
       {K::kFail},
       std::string(kReasonBadUtf8),
       1007},
      {"a character split between fragments",
       cat({client_frame(0x01, "h\xc3"), client_frame(0x80, "\xa9")}),
       {K::kText},
       "h\xc3\xa9"},
      {"too large across fragments",
       cat({client_frame(0x01, std::string(60, 'x')), client_frame(0x80, std::string(41, 'x'))}),
       {K::kFail},
       std::string(kReasonMessageTooLarge),
       1008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is inclusive: the long text passes at exactly 70000 bytes, while 101 bytes in one
    // frame and 60 + 41 = 101 across two both exceed 100.
    ClientReader reader(c.name == std::string("long text") ? 70000 : 100);
    auto room = reader.prepare(c.input.size());
    std::copy(c.input.begin(), c.input.end(), room.begin());
    reader.commit(c.input.size());
    std::vector<K> kinds;
    std::string last_payload;
    std::uint16_t last_code = 0;
    // The loop relies on kNeedMore following a close or a failure, even with input left over, as
    // in the case with a text frame after the close.
    for (ClientItem item = reader.next(); item.kind != K::kNeedMore; item = reader.next()) {
      kinds.push_back(item.kind);
      last_payload = item.payload;  // copied: the view ends with the next call
      last_code = item.code;
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(last_payload, c.last_payload);
    EXPECT_EQ(last_code, c.last_code);
  }
}

TEST(ClientReader, ByteByByteGivesTheSameMessages) {
  // Four frames but three items, since the unfinished "x" yields nothing until "y" completes it.
  // The 300 bytes need a 16-bit length, so that header of 2 + 2 + 4 bytes is split at each
  // possible place.
  const Bytes input = cat({client_frame(0x81, std::string(300, 'a')), client_frame(0x89, "p"),
                           client_frame(0x01, "x"), client_frame(0x80, "y")});
  ClientReader reader(1000);
  std::vector<std::string> got;
  for (std::uint8_t byte : input) {
    reader.prepare(1)[0] = byte;
    reader.commit(1);
    // Drained after each single byte, so next() is mostly asked while a header or payload is still
    // incomplete, and it must not lose its place.
    for (ClientItem item = reader.next(); item.kind != ClientItem::Kind::kNeedMore;
         item = reader.next())
      got.emplace_back(item.payload);
  }
  EXPECT_EQ(got, (std::vector<std::string>{std::string(300, 'a'), "p", "xy"}));
}

}  // namespace
}  // namespace driftwire::ws
