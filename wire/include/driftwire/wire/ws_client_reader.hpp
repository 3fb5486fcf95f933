// A server's reading of what a WebSocket client sends: the message reader in
// the server's role, with this server's policy on top. Binary messages are
// refused (its clients speak only text), and every violation comes out as the
// close code and fixed reason to send the client. Owns its receive buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "driftwire/wire/ws_frame.hpp"
#include "driftwire/wire/ws_reader.hpp"

namespace driftwire::ws {

struct ClientItem {
  enum class Kind : std::uint8_t {
    kNeedMore,  // read more bytes, then call next() again
    kText,      // `payload`: one whole text message, valid UTF-8
    kPing,      // `payload`: to be sent back in a pong
    kPong,
    kClose,  // the client closes; `code` (0: none given) and `payload` (the reason)
    kFail,   // close the connection with `code` and the fixed text `payload`
  };
  Kind kind = Kind::kNeedMore;
  std::string_view payload;
  std::uint16_t code = 0;
};

// Fixed reasons of kFail.
inline constexpr std::string_view kReasonMessageTooLarge = "message too large";
inline constexpr std::string_view kReasonBinary = "binary messages are not accepted";
inline constexpr std::string_view kReasonUnmasked = "client frames must be masked";
inline constexpr std::string_view kReasonReservedBits =
    "reserved bits set (no extension was agreed)";
inline constexpr std::string_view kReasonBadOpcode = "unknown opcode";
inline constexpr std::string_view kReasonBadControl = "control frame fragmented or too long";
inline constexpr std::string_view kReasonBadContinuation = "continuation frame without a message";
inline constexpr std::string_view kReasonInterleaved = "new message inside a fragmented message";
inline constexpr std::string_view kReasonBadClose = "malformed close frame";
inline constexpr std::string_view kReasonBadLength = "malformed frame length";
inline constexpr std::string_view kReasonBadUtf8 = "text message is not valid UTF-8";

class ClientReader {
 public:
  // Text messages longer than `max_message_bytes` fail with 1008.
  explicit ClientReader(std::size_t max_message_bytes);

  // Room for at least `min_bytes` more received bytes; commit() what arrived.
  // Invalidates every view an earlier next() returned. After kClose or kFail
  // the bytes received are dropped.
  std::span<std::uint8_t> prepare(std::size_t min_bytes = 4096);
  void commit(std::size_t n) noexcept { end_ += n; }

  // The next item from the bytes held. Views stay valid until the next call
  // of next() or prepare(). After kClose or kFail nothing more is read.
  ClientItem next();

 private:
  ClientItem fail(std::uint16_t code, std::string_view reason);

  MessageReader reader_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;  // after kClose or kFail
};

}  // namespace driftwire::ws
