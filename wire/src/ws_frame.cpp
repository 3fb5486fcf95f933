/*
 * Encodes and decodes WebSocket frame headers and close payloads, and masks payload bytes. Nothing
 * is kept between calls: when a header is incomplete, parse_frame_header returns an empty optional
 * and the caller tries again from the frame's first byte with more input. Encoding leaves the
 * payload alone, so a sender that passes a key must also call apply_mask. Errors are fixed string
 * constants that callers can compare.
 */
#include "driftwire/wire/ws_frame.hpp"

#include <cstring>

#include "driftwire/core/utf8.hpp"

namespace driftwire::ws {
namespace {

// Must pass before the value is cast to Opcode; 0x3 to 0x7 and 0xB to 0xF are refused.
bool is_known_opcode(unsigned op) noexcept {
  switch (op) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::optional<FrameHeader>, std::string_view> parse_frame_header(
    std::span<const std::uint8_t> in, Sender from) noexcept {
  using Parsed = std::optional<FrameHeader>;
  if (in.size() < 2) return Parsed{};
  const std::uint8_t b0 = in[0];
  const std::uint8_t b1 = in[1];
  if ((b0 & 0x70) != 0) return Unexpected{kReservedBits};
  if (!is_known_opcode(b0 & 0x0f)) return Unexpected{kReservedOpcode};
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = static_cast<Opcode>(b0 & 0x0f);
  const bool masked = (b1 & 0x80) != 0;
  // The second byte already shows whether the frame is masked, so the wrong end is refused before
  // the rest of the header arrives.
  if (masked && from == Sender::kServer) return Unexpected{kMaskedFromServer};
  if (!masked && from == Sender::kClient) return Unexpected{kUnmaskedFromClient};

  const std::uint8_t len7 = b1 & 0x7f;
  std::size_t pos = 2;
  if (len7 < 126) {
    h.payload_size = len7;
  } else {
    // A 7-bit value of 126 announces a 2-byte length and 127 an 8-byte one. The 2-byte form is
    // accepted from 126, the 8-byte form from 65536.
    const std::size_t n = len7 == 126 ? 2 : 8;
    if (in.size() < pos + n) return Parsed{};
    std::uint64_t v = 0;
    // Most significant byte first: 01 00 gives 256.
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[pos + i];
    pos += n;
    // The shortest form is required, and a 64-bit length has its top bit clear.
    if (len7 == 126 ? v < 126 : (v <= 0xffff || (v >> 63) != 0)) return Unexpected{kBadLength};
    h.payload_size = v;
  }
  // Tested before the key is awaited, so a bad control frame is refused even when its key has not
  // arrived.
  if (is_control(h.opcode)) {
    if (!h.fin) return Unexpected{kFragmentedControl};
    if (h.payload_size > kMaxControlPayload) return Unexpected{kControlTooLong};
  }
  if (masked) {
    if (in.size() < pos + 4) return Parsed{};
    MaskKey key;
    std::memcpy(key.data(), in.data() + pos, key.size());
    h.mask = key;
    pos += 4;
  }
  // 2, 4 or 10 bytes, plus 4 with a key, which gives the maximum of 14. The payload starts at this
  // offset.
  h.header_size = pos;
  return Parsed{h};
}

std::size_t encode_frame_header(std::span<std::uint8_t, kMaxHeaderBytes> out, Opcode opcode,
                                bool fin, std::uint64_t payload_size,
                                const std::optional<MaskKey>& mask) noexcept {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0x00) | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  std::size_t pos = 2;
  if (payload_size < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | payload_size);
  } else if (payload_size <= 0xffff) {
    // The marker 126 is followed by the length in network order: 300 is written as 126, 01, 2C.
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(payload_size >> 8);
    out[3] = static_cast<std::uint8_t>(payload_size);
    pos = 4;
  } else {
    out[1] = mask_bit | 127;
    // The first shift is 56, so the highest byte goes out first.
    for (int i = 0; i < 8; ++i)
      out[2 + i] = static_cast<std::uint8_t>(payload_size >> (56 - 8 * i));
    pos = 10;
  }
  if (mask) {
    std::memcpy(out.data() + pos, mask->data(), mask->size());
    pos += 4;
  }
  return pos;
}

void append_unmasked_frame(std::string& out, Opcode opcode, std::string_view payload) {
  std::array<std::uint8_t, kMaxHeaderBytes> header;
  // Only the first `n` bytes of the array are written, and only those are appended.
  const std::size_t n = encode_frame_header(header, opcode, true, payload.size(), std::nullopt);
  out.append(reinterpret_cast<const char*>(header.data()), n);
  out.append(payload);
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  // High byte first: 1000 (0x03E8) becomes 03 E8.
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xff);
  out.append(reason.substr(0, kMaxCloseReason));
  return out;
}

void apply_mask(std::span<std::uint8_t> payload, const MaskKey& key,
                std::uint64_t offset) noexcept {
  // The key repeats every 4 bytes, counted from the start of the frame's payload. A piece at
  // offset 5 starts with key[1]; restarting at key[0] would garble it.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[(offset + i) & 3];
}

bool is_valid_close_code(std::uint16_t code) noexcept {
  if (code >= 3000) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013);
}

Result<CloseReason, std::string_view> parse_close_payload(
    std::span<const std::uint8_t> payload) noexcept {
  // An empty payload is legal and leaves `code` unset, unlike a single byte, which cannot hold a
  // status code.
  if (payload.empty()) return CloseReason{};
  if (payload.size() == 1) return Unexpected{kBadClosePayload};
  const auto code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  if (!is_valid_close_code(code)) return Unexpected{kBadCloseCode};
  // The view points into `payload`, so the result must not outlive those bytes. A payload of
  // exactly 2 bytes gives an empty reason.
  const std::string_view reason(reinterpret_cast<const char*>(payload.data()) + 2,
                                payload.size() - 2);
  if (!is_valid_utf8(reason)) return Unexpected{kBadCloseReason};
  return CloseReason{code, reason};
}

}  // namespace driftwire::ws
