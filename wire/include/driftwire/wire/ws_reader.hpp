// The receiving side of a WebSocket connection (RFC 6455), for either end:
// turns the bytes read from the socket into whole messages and control
// frames, enforcing the protocol's framing rules for frames from the other
// end and the reader's limits. No I/O: the caller reads into a buffer, hands
// its unread bytes to next() and drops what it consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "driftwire/core/result.hpp"
#include "driftwire/wire/ws_frame.hpp"

namespace driftwire::ws {

// What a reader lets through besides the protocol's rules. Each is checked on
// a frame's header, before its payload is awaited.
struct ReaderLimits {
  std::uint64_t max_frame_payload = std::uint64_t{16} << 20;
  std::uint64_t max_message = std::uint64_t{64} << 20;
  // False: a binary message is refused at its first frame (an end that speaks
  // only text).
  bool binary = true;
};

inline constexpr std::string_view kFrameTooBig = "WebSocket frame exceeded the size limit";
inline constexpr std::string_view kMessageTooBig = "WebSocket message exceeded the size limit";
inline constexpr std::string_view kStrayContinuation =
    "WebSocket continuation frame outside a fragmented message";
inline constexpr std::string_view kMissingContinuation =
    "WebSocket data frame inside a fragmented message";
inline constexpr std::string_view kBadText = "WebSocket text message is not UTF-8";
inline constexpr std::string_view kBinaryRefused = "WebSocket binary message refused";

// What next() found at the start of its input.
struct Item {
  enum class Kind : std::uint8_t { kNeedMore, kBinary, kText, kPing, kPong, kClose };
  Kind kind = Kind::kNeedMore;
  // The whole message, or the control frame's payload (unmasked). Points into
  // the input, or into the reader for a message that came in fragments; valid
  // until the next call and as long as the input bytes are left in place.
  std::span<const std::uint8_t> payload;
  // Bytes at the start of the input that are used up, also for kNeedMore
  // (fragments already taken into the reader).
  std::size_t consumed = 0;
  // kNeedMore: how many bytes the input must hold, after the consumed ones,
  // before the next call can get further (at most a header and a frame's
  // largest payload).
  std::uint64_t needed = 0;
  CloseReason close;  // kClose: the peer's status code and reason
};

class MessageReader {
 public:
  explicit MessageReader(Sender from, ReaderLimits limits = {}) : from_(from), limits_(limits) {}

  // Reads from the start of `in` (the bytes received and not yet consumed)
  // until it has a whole message, a control frame, or needs more bytes.
  // Masked payloads are unmasked in place. Control frames between the
  // fragments of a message come out as soon as they are complete. An error
  // is a protocol violation or an exceeded limit: the connection is then
  // unusable and the reader must not be called again.
  Result<Item, std::string_view> next(std::span<std::uint8_t> in);

  // No fragmented message has started and not ended.
  bool between_messages() const noexcept { return !in_message_; }

 private:
  Sender from_;
  ReaderLimits limits_;
  bool in_message_ = false;  // a fragmented message has started
  Opcode message_opcode_ = Opcode::kBinary;
  std::vector<std::uint8_t> partial_;  // the fragments received so far
};

}  // namespace driftwire::ws
