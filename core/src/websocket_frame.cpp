/*
 * Writes and reads WebSocket frame headers, and handles the masking and close codes around them.
 * On the way out, a header is built in a fixed array and followed by the payload, unmasked and in
 * a single final frame. On the way in, the parser takes the bytes gathered so far and gives a
 * header, an error, or an empty optional when more bytes are needed; it keeps no state, so a
 * caller starts again from the frame's first byte.
 */
#include "driftwire/core/websocket_frame.hpp"

namespace driftwire::ws {
namespace {

constexpr std::string_view kNotMinimal = "frame length not in its shortest form";
constexpr std::string_view kLengthTooLarge = "frame length above 2^63";

}  // namespace

std::size_t write_server_header(ServerHeader& out, Opcode opcode,
                                std::uint64_t payload_bytes) noexcept {
  // 0x80 marks the final fragment; byte 1 stays below 0x80 in each form, which leaves the mask bit
  // clear.
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  if (payload_bytes < 126) {
    out[1] = static_cast<std::uint8_t>(payload_bytes);
    return 2;
  }
  if (payload_bytes <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(payload_bytes >> 8);
    out[3] = static_cast<std::uint8_t>(payload_bytes);
    return 4;
  }
  out[1] = 127;
  // Big-endian, like the 16-bit form: 65536 becomes 00 00 00 00 00 01 00 00.
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(payload_bytes >> (56 - 8 * i));
  return 10;
}

void append_server_frame(std::string& out, Opcode opcode, std::string_view payload) {
  ServerHeader h;
  const std::size_t n = write_server_header(h, opcode, payload.size());
  out.append(reinterpret_cast<const char*>(h.data()), n);
  out.append(payload);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  // High byte first: 1000 is 0x03e8 and goes out as 03 e8.
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out.append(reason.substr(0, kMaxCloseReason));
  return out;
}

Result<std::optional<FrameHeader>, std::string_view> parse_frame_header(
    std::span<const std::uint8_t> in) noexcept {
  if (in.size() < 2) return std::optional<FrameHeader>{};
  FrameHeader h;
  h.fin = (in[0] & 0x80) != 0;
  h.rsv = static_cast<std::uint8_t>((in[0] >> 4) & 0x7);
  h.opcode = in[0] & 0x0f;
  h.masked = (in[1] & 0x80) != 0;
  const std::uint8_t len7 = in[1] & 0x7f;
  std::size_t pos = 2;
  if (len7 < 126) {
    h.payload_bytes = len7;
  } else {
    const std::size_t width = len7 == 126 ? 2 : 8;
    if (in.size() < pos + width) return std::optional<FrameHeader>{};
    for (std::size_t i = 0; i < width; ++i) h.payload_bytes = h.payload_bytes << 8 | in[pos + i];
    pos += width;
    if (width == 8 && (h.payload_bytes >> 63) != 0) return Unexpected{kLengthTooLarge};
    // A 16-bit length must be at least 126 and a 64-bit one at least 65536, so each size has a
    // single encoding.
    if (h.payload_bytes < (width == 2 ? 126u : 0x10000u)) return Unexpected{kNotMinimal};
  }
  if (h.masked) {
    if (in.size() < pos + 4) return std::optional<FrameHeader>{};
    for (std::size_t i = 0; i < 4; ++i) h.mask[i] = in[pos + i];
    pos += 4;
  }
  h.header_bytes = pos;
  return std::optional<FrameHeader>{h};
}

void unmask(std::span<std::uint8_t> payload, const std::array<std::uint8_t, 4>& mask,
            std::size_t offset) noexcept {
  // offset is the count of payload bytes already unmasked, so a payload can be handled in pieces:
  // at offset 5 the next key byte is mask[1].
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[(offset + i) & 3];
}

bool is_valid_close_code(std::uint16_t code) noexcept {
  if (code >= 3000 && code <= 4999) return true;  // registered and private use
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;  // 1004-1006 and 1015 are never sent; the rest is reserved
  }
}

}  // namespace driftwire::ws
