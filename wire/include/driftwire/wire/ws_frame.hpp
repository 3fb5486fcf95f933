// RFC 6455 framing: reading and writing a WebSocket frame header, masking a
// payload, and the close frame's payload. Pure functions over bytes, for both
// ends of a connection: a client reads unmasked frames and masks what it
// sends; a server reads masked frames and sends unmasked ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driftwire/core/result.hpp"

namespace driftwire::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

constexpr bool is_control(Opcode op) noexcept { return (static_cast<unsigned>(op) & 0x8) != 0; }

using MaskKey = std::array<std::uint8_t, 4>;

inline constexpr std::size_t kMaxHeaderBytes = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

// Which end wrote the frames being read: a server's frames must be unmasked,
// a client's masked.
enum class Sender : std::uint8_t { kServer, kClient };

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::kBinary;
  std::optional<MaskKey> mask;
  std::uint64_t payload_size = 0;
  std::size_t header_size = 0;  // bytes of the header on the wire (2 to 14)
};

// Reasons a header is refused; each is a protocol error that ends the connection.
inline constexpr std::string_view kReservedBits = "WebSocket frame has reserved bits set";
inline constexpr std::string_view kReservedOpcode = "WebSocket frame has a reserved opcode";
inline constexpr std::string_view kFragmentedControl = "WebSocket control frame is fragmented";
inline constexpr std::string_view kControlTooLong =
    "WebSocket control frame is longer than 125 bytes";
inline constexpr std::string_view kBadLength = "WebSocket frame length is not minimally encoded";
inline constexpr std::string_view kMaskedFromServer = "WebSocket frame from the server is masked";
inline constexpr std::string_view kUnmaskedFromClient =
    "WebSocket frame from the client is unmasked";

// Reads the frame header at the start of `in`, written by `from`. Returns no
// header while `in` is too short to hold all of it, and an error when the
// header breaks a rule that holds for any frame without extensions: RSV bits
// set, a reserved opcode, a fragmented or over-long control frame, a length
// not in its shortest form or with the top bit set, masking by the wrong end.
// The payload is not looked at; the header may announce any length.
Result<std::optional<FrameHeader>, std::string_view> parse_frame_header(
    std::span<const std::uint8_t> in, Sender from) noexcept;

// Writes the header of one frame into `out` and returns its size. A `mask`
// (a client's frames) sets the mask bit and carries the key; the payload is
// then to be masked with apply_mask by the caller.
std::size_t encode_frame_header(std::span<std::uint8_t, kMaxHeaderBytes> out, Opcode opcode,
                                bool fin, std::uint64_t payload_size,
                                const std::optional<MaskKey>& mask) noexcept;

// XORs `payload` with `key` in place (masking and unmasking are the same
// operation). `offset` is the position of payload[0] within the frame's
// payload, for payloads handled in pieces.
void apply_mask(std::span<std::uint8_t> payload, const MaskKey& key,
                std::uint64_t offset = 0) noexcept;

// Close status codes this project sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;
// The highest status code RFC 6455 defines (4000-4999 for private use).
inline constexpr std::uint16_t kMaxCloseCode = 4999;

// A close reason after its 2-byte code fits in a control frame.
inline constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

// Appends one whole final, unmasked frame (as a server sends it) to `out`.
void append_unmasked_frame(std::string& out, Opcode opcode, std::string_view payload);

// The payload of a close frame: `code` in network order, then `reason` cut to
// kMaxCloseReason bytes.
std::string close_payload(std::uint16_t code, std::string_view reason);

// A close frame's payload: no status code (an empty payload), or a code and a
// UTF-8 reason of up to 123 bytes.
struct CloseReason {
  std::optional<std::uint16_t> code;
  std::string_view reason;  // points into the payload that was parsed
};

inline constexpr std::string_view kBadClosePayload = "WebSocket close frame has a 1-byte payload";
inline constexpr std::string_view kBadCloseCode =
    "WebSocket close frame has an invalid status code";
inline constexpr std::string_view kBadCloseReason = "WebSocket close frame reason is not UTF-8";

// True for the status codes a peer may send: 1000-1003, 1007-1013 and
// 3000 and up (1004-1006, 1014-2999 and those below 1000 are reserved or
// must never be sent).
bool is_valid_close_code(std::uint16_t code) noexcept;

// Reads and checks a close frame's payload.
Result<CloseReason, std::string_view> parse_close_payload(
    std::span<const std::uint8_t> payload) noexcept;

}  // namespace driftwire::ws
