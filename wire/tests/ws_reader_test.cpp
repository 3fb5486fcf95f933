/*
 * Runs MessageReader over streams of encoded frames and compares what comes out, written as short
 * strings, with a table. read_all() acts as a socket loop: it appends a chunk, calls next() until
 * more bytes are needed, and drops what was consumed. Each stream is replayed with several chunk
 * sizes, because the result must not depend on where the bytes were split. Two further tests call
 * next() directly to show that limits apply as soon as a header is there.
 */
#include "driftwire/wire/ws_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_bytes.hpp"

namespace driftwire::ws {
namespace {

using test::bytes_of;
using test::ByteVec;
using test::cat;

ByteVec frame(Opcode op, bool fin, const ByteVec& payload, std::optional<MaskKey> mask = {}) {
  std::array<std::uint8_t, kMaxHeaderBytes> header{};
  const std::size_t n = encode_frame_header(header, op, fin, payload.size(), mask);
  ByteVec out(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(n));
  // Masking works in place, so it is done on a copy and the caller's payload stays readable.
  ByteVec body = payload;
  if (mask) apply_mask(body, *mask);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

ByteVec binary(std::string_view s) { return frame(Opcode::kBinary, true, bytes_of(s)); }

std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Feeds `stream` to a reader `chunk` bytes at a time through a buffer that
// drops consumed bytes, the way a socket reader does, and lists what comes
// out: "binary:abc", "ping:x", "close:1000:bye", and last "error:..." if any.
std::vector<std::string> read_all(const ByteVec& stream, std::size_t chunk, Sender from,
                                  ReaderLimits limits) {
  MessageReader reader(from, limits);
  std::vector<std::string> out;
  // Holds only bytes not yet consumed, so the reader finds the start of a frame at its front on
  // each call.
  ByteVec buffer;
  for (std::size_t fed = 0; fed < stream.size();) {
    const std::size_t n = std::min(chunk, stream.size() - fed);
    buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                  stream.begin() + static_cast<std::ptrdiff_t>(fed + n));
    fed += n;
    // One chunk may complete several items, so next() is called until it asks for more.
    for (;;) {
      auto item = reader.next(buffer);
      if (!item) {
        out.push_back("error:" + std::string(item.error()));
        // An error ends the run: the rest of the stream is not fed, and the error is the last
        // entry.
        return out;
      }
      // Copied before the erase below, which shifts the bytes that the payload may point into.
      const std::string payload = text_of(item->payload);
      // Done for kNeedMore as well: fragments of an unfinished message are consumed without an
      // item of their own, and leaving them in the buffer would feed them twice.
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(item->consumed));
      switch (item->kind) {
        case Item::Kind::kNeedMore:
          // `needed` counts from the first unconsumed byte, so it is compared after the erase. A
          // value no larger than what is there would have a caller wait for bytes it already
          // holds.
          EXPECT_GT(item->needed, buffer.size()) << "asked for bytes it already has";
          break;
        case Item::Kind::kBinary:
          out.push_back("binary:" + payload);
          break;
        case Item::Kind::kText:
          out.push_back("text:" + payload);
          break;
        case Item::Kind::kPing:
          out.push_back("ping:" + payload);
          break;
        case Item::Kind::kPong:
          out.push_back("pong:" + payload);
          break;
        case Item::Kind::kClose:
          out.push_back("close:" + (item->close.code ? std::to_string(*item->close.code) : "none") +
                        ":" + std::string(item->close.reason));
          break;
      }
      if (item->kind == Item::Kind::kNeedMore) break;
    }
  }
  return out;
}

struct StreamCase {
  const char* name;
  ByteVec stream;
  // Strings in the form read_all() produces, in order; a refused stream ends with its error.
  std::vector<std::string> items;
  // Most streams come from a server and are unmasked; the row with masked frames sets the client
  // side instead.
  Sender from = Sender::kServer;
};

// Small limits keep the cases short: frames up to 20 bytes, messages up to 50.
constexpr ReaderLimits kSmall{20, 50};
const MaskKey kKey = {1, 2, 3, 4};
// A payload of exactly the frame limit, so two of these leave room for 10 more bytes in a message.
const ByteVec k20(20, 'x');

// The limits are tested at both sides: 20 + 20 + 10 = 50 bytes pass and 20 + 20 + 11 = 51 are
// refused, as is a single frame of 21. A ping between fragments comes out before the message
// around it, because that message is complete only at its last fragment. Several refused streams
// start with a good message, which must still be delivered before the error.
const StreamCase kStreams[] = {
    {"one binary message", binary("abc"), {"binary:abc"}},
    {"an empty message", binary(""), {"binary:"}},
    {"back to back", cat({binary("a"), binary("bc")}), {"binary:a", "binary:bc"}},
    {"text", frame(Opcode::kText, true, bytes_of("h\xc3\xa9llo")), {"text:h\xc3\xa9llo"}},
    {"fragments with a ping between them",
     cat({frame(Opcode::kBinary, false, bytes_of("ab")), frame(Opcode::kPing, true, bytes_of("p")),
          frame(Opcode::kContinuation, false, bytes_of("cd")),
          frame(Opcode::kContinuation, true, bytes_of("ef")), binary("g")}),
     {"ping:p", "binary:abcdef", "binary:g"}},
    {"a character split between text fragments",
     cat({frame(Opcode::kText, false, bytes_of("h\xc3")),
          frame(Opcode::kContinuation, true, bytes_of("\xa9"))}),
     {"text:h\xc3\xa9"}},
    {"empty fragments",
     cat({frame(Opcode::kBinary, false, {}), frame(Opcode::kContinuation, true, {})}),
     {"binary:"}},
    {"pong, close with a reason",
     cat({frame(Opcode::kPong, true, {}),
          frame(Opcode::kClose, true, cat({{0x03, 0xe8}, bytes_of("bye")}))}),
     {"pong:", "close:1000:bye"}},
    {"close without a code", frame(Opcode::kClose, true, {}), {"close:none:"}},
    {"frames of exactly the limit making a message of exactly the limit",
     cat({frame(Opcode::kBinary, false, k20), frame(Opcode::kContinuation, false, k20),
          frame(Opcode::kContinuation, true, ByteVec(10, 'y'))}),
     {"binary:" + std::string(40, 'x') + std::string(10, 'y')}},
    {"masked frames read by a server",
     cat({frame(Opcode::kBinary, true, bytes_of("abc"), kKey),
          frame(Opcode::kPing, true, bytes_of("q"), kKey)}),
     {"binary:abc", "ping:q"},
     Sender::kClient},

    {"a frame over the limit",
     frame(Opcode::kBinary, true, ByteVec(21, 'x')),
     {"error:" + std::string(kFrameTooBig)}},
    {"fragments over the message limit",
     cat({binary("a"), frame(Opcode::kBinary, false, k20), frame(Opcode::kContinuation, false, k20),
          frame(Opcode::kContinuation, true, ByteVec(11, 'y'))}),
     {"binary:a", "error:" + std::string(kMessageTooBig)}},
    {"a continuation without a message",
     cat({binary("a"), frame(Opcode::kContinuation, true, bytes_of("b"))}),
     {"binary:a", "error:" + std::string(kStrayContinuation)}},
    {"a new message inside a fragmented one",
     cat({frame(Opcode::kBinary, false, bytes_of("a")), binary("b")}),
     {"error:" + std::string(kMissingContinuation)}},
    {"text that is not UTF-8",
     frame(Opcode::kText, true, bytes_of("\xc3\x28")),
     {"error:" + std::string(kBadText)}},
    {"a masked frame from the server",
     cat({binary("a"), frame(Opcode::kBinary, true, bytes_of("b"), kKey)}),
     {"binary:a", "error:" + std::string(kMaskedFromServer)}},
    {"a close code that must not be sent",
     frame(Opcode::kClose, true, {0x03, 0xed}),
     {"error:" + std::string(kBadCloseCode)}},
    {"a fragmented ping",
     frame(Opcode::kPing, false, {}),
     {"error:" + std::string(kFragmentedControl)}},
    {"a reserved opcode", ByteVec{0x83, 0x00}, {"error:" + std::string(kReservedOpcode)}},
};

TEST(MessageReader, StreamsReadWholeAndInPieces) {
  for (const auto& c : kStreams) {
    // Single bytes split headers, payloads and characters everywhere, while the last size hands
    // over the whole stream at once. Refused streams give the same list too, although in small
    // chunks the error may come before the payload has arrived.
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(read_all(c.stream, chunk, c.from, kSmall), c.items);
    }
  }
}

TEST(MessageReader, LimitsAreEnforcedOnTheHeaderAlone) {
  // Only the header of a frame one byte over 16 MiB: refused without waiting for its payload.
  ByteVec header = {0x82, 0x7f, 0, 0, 0, 0, 0x01, 0, 0, 0x01};
  // Built without limits, so the defaults apply.
  MessageReader reader(Sender::kServer);
  auto got = reader.next(header);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kFrameTooBig);

  // A frame of exactly 16 MiB is awaited whole.
  header[9] = 0x00;
  // A new reader, so that the refusal above cannot influence this result.
  MessageReader fresh(Sender::kServer);
  auto waiting = fresh.next(header);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->kind, Item::Kind::kNeedMore);
  // The 64-bit length makes the header 2 + 8 = 10 bytes, and `needed` covers header and payload
  // together.
  EXPECT_EQ(waiting->needed, 10 + (std::uint64_t{16} << 20));

  // Four fragments of 16 MiB make a message of exactly 64 MiB; one more byte is refused.
  ByteVec big = {0x02, 0x7f, 0, 0, 0, 0, 0x01, 0, 0, 0};
  // The payload is zeros. It is unmasked, so the reader leaves the buffer as it was and the same
  // one can serve for all four fragments.
  big.resize(big.size() + (std::size_t{16} << 20));
  MessageReader assembler(Sender::kServer);
  for (int i = 0; i < 4; ++i) {
    auto step = assembler.next(big);
    ASSERT_TRUE(step) << step.error();
    // The fragment is taken completely, yet the answer is kNeedMore, because without FIN there is
    // no message to return.
    EXPECT_EQ(step->kind, Item::Kind::kNeedMore);
    EXPECT_EQ(step->consumed, big.size());
    big[0] = 0x00;  // the following fragments are continuations
  }
  // A last continuation that announces one byte but does not bring it, so the refusal has to come
  // from the header.
  ByteVec one_more = {0x80, 0x01};
  // Works on a copy of the reader, so the original keeps its 64 MiB and can still finish the
  // message below.
  auto over = MessageReader(assembler).next(one_more);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kMessageTooBig);
  // An empty last fragment ends the message without adding to it, which shows that exactly 64 MiB
  // is accepted.
  ByteVec end = {0x80, 0x00};
  auto whole = assembler.next(end);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->kind, Item::Kind::kBinary);
  EXPECT_EQ(whole->payload.size(), std::size_t{64} << 20);
}

TEST(MessageReader, BinaryRefusedAtItsHeaderWhenNotAccepted) {
  // The header of a 4 KiB binary frame, its payload not yet received.
  ByteVec header = {0x82, 0x7e, 0x10, 0x00};
  // Only `binary` is set and the other limits keep their defaults. The 4096-byte frame is far
  // below the size limits, so the refusal is due to its opcode.
  auto got = MessageReader(Sender::kServer, ReaderLimits{.binary = false}).next(header);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kBinaryRefused);
  // Text must still pass under the same setting, here even when it arrives one byte at a time.
  EXPECT_EQ(read_all(frame(Opcode::kText, true, bytes_of("t")), 1, Sender::kServer,
                     ReaderLimits{.binary = false}),
            std::vector<std::string>{"text:t"});
}

}  // namespace
}  // namespace driftwire::ws
