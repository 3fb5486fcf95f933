// WebSocket (RFC 6455) frames as the server side of a connection sees them:
// the headers it writes (never masked) and the masked frames a client sends.
// Pure byte handling; the sockets are elsewhere.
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
  kPong = 0xa,
};

// Close status codes the server sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
inline constexpr std::uint16_t kClosePolicyViolation = 1008;

// A control frame carries at most this much; a close reason after its
// 2-byte code at most 123 bytes.
inline constexpr std::size_t kMaxControlPayload = 125;
inline constexpr std::size_t kMaxCloseReason = kMaxControlPayload - 2;

inline constexpr std::size_t kMaxServerHeaderBytes = 10;
using ServerHeader = std::array<std::uint8_t, kMaxServerHeaderBytes>;

// Writes the header of one final (FIN), unmasked frame carrying `payload_bytes`
// into `out`; returns how many bytes of `out` it used (2, 4 or 10).
std::size_t write_server_header(ServerHeader& out, Opcode opcode,
                                std::uint64_t payload_bytes) noexcept;

// Appends a whole unmasked frame (header and payload) to `out`.
void append_server_frame(std::string& out, Opcode opcode, std::string_view payload);

// The payload of a close frame: the code in network order, then the reason
// cut to kMaxCloseReason bytes.
std::string close_payload(std::uint16_t code, std::string_view reason);

// A frame header as a client sent it.
struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // the three reserved bits, in the low bits
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t payload_bytes = 0;
  std::size_t header_bytes = 0;  // 2 to 14
};

// Reads the header at the start of `in`: nullopt when `in` holds only part
// of it. Lengths not written in their shortest form and 64-bit lengths with
// the top bit set are errors (fixed texts).
Result<std::optional<FrameHeader>, std::string_view> parse_frame_header(
    std::span<const std::uint8_t> in) noexcept;

// XORs `payload` with the masking key, as from byte `offset` of the frame's
// payload (so a payload can be unmasked in pieces).
void unmask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, 4>& mask,
            std::size_t offset = 0) noexcept;

// True when a received close code may appear on the wire (RFC 6455 7.4).
bool is_valid_close_code(std::uint16_t code) noexcept;

}  // namespace driftwire::ws
