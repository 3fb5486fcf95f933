/*
 * Splits a buffer of received bytes into WebSocket messages and control frames, or says how many
 * bytes are still needed. The caller drops the consumed bytes after a call and passes the rest
 * again with whatever has arrived since. Unfragmented payloads come back as views into the
 * caller's buffer, fragmented messages as a view of partial_, so a payload has to be used before
 * either changes.
 */
#include "driftwire/wire/ws_reader.hpp"

#include <string_view>

#include "driftwire/core/utf8.hpp"

namespace driftwire::ws {
namespace {

// A fragmented message's buffer above this size is given back once the
// message is over, so that one huge message does not pin its memory.
constexpr std::size_t kKeptAssemblyBytes = std::size_t{1} << 20;

// Bytes the header at the start of `in` takes once complete, as far as the
// bytes already there tell.
std::uint64_t header_bytes(std::span<const std::uint8_t> in) noexcept {
  if (in.size() < 2) return 2;
  const std::uint8_t len7 = in[1] & 0x7f;
  const std::uint64_t mask = (in[1] & 0x80) != 0 ? 4 : 0;
  // A masked frame with a 16-bit length gives 2 + 4 + 2 = 8.
  return 2 + mask + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
}

bool is_utf8(std::span<const std::uint8_t> bytes) noexcept {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<Item, std::string_view> MessageReader::next(std::span<std::uint8_t> in) {
  // Freed on entry, not when the message ends, because the item returned last may still view
  // partial_.
  if (!in_message_ && partial_.capacity() > kKeptAssemblyBytes) partial_ = {};
  std::size_t pos = 0;
  for (;;) {
    const std::span<std::uint8_t> rest = in.subspan(pos);
    auto parsed = parse_frame_header(rest, from_);
    if (!parsed) return Unexpected{parsed.error()};
    // pos may be above zero here: fragments taken in this call are already in partial_ and must
    // not be passed again.
    if (!*parsed) return Item{Item::Kind::kNeedMore, {}, pos, header_bytes(rest), {}};
    const FrameHeader& h = **parsed;

    // Limits and sequence are checked on the header, before any payload is awaited.
    if (h.payload_size > limits_.max_frame_payload) return Unexpected{kFrameTooBig};
    if (h.opcode == Opcode::kContinuation) {
      if (!in_message_) return Unexpected{kStrayContinuation};
      // The subtraction cannot wrap, since the checks on earlier fragments keep partial_ within
      // max_message.
      if (h.payload_size > limits_.max_message - partial_.size()) return Unexpected{kMessageTooBig};
    } else if (!is_control(h.opcode)) {
      if (in_message_) return Unexpected{kMissingContinuation};
      if (h.opcode == Opcode::kBinary && !limits_.binary) return Unexpected{kBinaryRefused};
      if (h.payload_size > limits_.max_message) return Unexpected{kMessageTooBig};
    }
    const std::uint64_t frame_size = h.header_size + h.payload_size;
    // Must come before the unmasking, which works in place: a second pass over the same bytes
    // would mask them again.
    if (rest.size() < frame_size) return Item{Item::Kind::kNeedMore, {}, pos, frame_size, {}};

    const std::span<std::uint8_t> payload =
        rest.subspan(h.header_size, static_cast<std::size_t>(h.payload_size));
    if (h.mask) apply_mask(payload, *h.mask);
    pos += static_cast<std::size_t>(frame_size);

    // Control frames return without touching partial_ or in_message_, so they may arrive between
    // fragments.
    switch (h.opcode) {
      case Opcode::kPing:
        return Item{Item::Kind::kPing, payload, pos, 0, {}};
      case Opcode::kPong:
        return Item{Item::Kind::kPong, payload, pos, 0, {}};
      case Opcode::kClose: {
        auto close = parse_close_payload(payload);
        if (!close) return Unexpected{close.error()};
        return Item{Item::Kind::kClose, payload, pos, 0, *close};
      }
      default:
        break;
    }

    std::span<const std::uint8_t> message = payload;
    Opcode opcode = h.opcode;
    if (h.opcode == Opcode::kContinuation || !h.fin) {
      if (h.opcode != Opcode::kContinuation) {
        in_message_ = true;
        message_opcode_ = h.opcode;
        partial_.clear();
      }
      partial_.insert(partial_.end(), payload.begin(), payload.end());
      if (!h.fin) continue;
      in_message_ = false;
      message = partial_;
      opcode = message_opcode_;
    }
    if (opcode == Opcode::kText) {
      // Checked on the joined message, because a character may be split between fragments.
      if (!is_utf8(message)) return Unexpected{kBadText};
      return Item{Item::Kind::kText, message, pos, 0, {}};
    }
    return Item{Item::Kind::kBinary, message, pos, 0, {}};
  }
}

}  // namespace driftwire::ws
