#include "driftwire/core/websocket_reader.hpp"

#include <algorithm>

namespace driftwire::ws {

std::span<std::uint8_t> ClientReader::prepare(std::size_t min_bytes) {
  if (done_) begin_ = end_ = 0;  // nothing more is read: drop what came after
  if (begin_ > 0 && (begin_ == end_ || buf_.size() - end_ < min_bytes)) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < min_bytes) buf_.resize(end_ + std::max(min_bytes, buf_.size()));
  return std::span<std::uint8_t>(buf_).subspan(end_);
}

ClientItem ClientReader::fail(std::uint16_t code, std::string_view reason) {
  done_ = true;
  return {ClientItem::Kind::kFail, reason, code};
}

ClientItem ClientReader::next() {
  using Kind = ClientItem::Kind;
  while (!done_) {
    const std::span<std::uint8_t> held = std::span<std::uint8_t>(buf_).subspan(begin_, end_ - begin_);
    auto parsed = parse_frame_header(held);
    if (!parsed) return fail(kCloseProtocolError, kReasonBadLength);
    if (!*parsed) return {};
    const FrameHeader& h = **parsed;
    if (h.rsv != 0) return fail(kCloseProtocolError, kReasonReservedBits);
    if (!h.masked) return fail(kCloseProtocolError, kReasonUnmasked);
    const auto op = static_cast<Opcode>(h.opcode);
    const bool control = (h.opcode & 0x8) != 0;
    if (control) {
      if (op != Opcode::kClose && op != Opcode::kPing && op != Opcode::kPong)
        return fail(kCloseProtocolError, kReasonBadOpcode);
      if (!h.fin || h.payload_bytes > kMaxControlPayload)
        return fail(kCloseProtocolError, kReasonBadControl);
    } else {
      if (op != Opcode::kContinuation && op != Opcode::kText && op != Opcode::kBinary)
        return fail(kCloseProtocolError, kReasonBadOpcode);
      if (op == Opcode::kContinuation && !in_message_)
        return fail(kCloseProtocolError, kReasonBadContinuation);
      if (op != Opcode::kContinuation && in_message_)
        return fail(kCloseProtocolError, kReasonInterleaved);
      // Refused at the header, before its payload arrives.
      if (op == Opcode::kBinary) return fail(kClosePolicyViolation, kReasonBinary);
      if (op == Opcode::kText) message_.clear();
      if (h.payload_bytes > max_message_ - message_.size())
        return fail(kClosePolicyViolation, kReasonMessageTooLarge);
    }
    if (held.size() - h.header_bytes < h.payload_bytes) return {};  // wait for the payload

    const auto payload = held.subspan(h.header_bytes, static_cast<std::size_t>(h.payload_bytes));
    unmask(payload, h.mask);
    begin_ += h.header_bytes + payload.size();
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    switch (op) {
      case Opcode::kPing:
        return {Kind::kPing, text, 0};
      case Opcode::kPong:
        return {Kind::kPong, text, 0};
      case Opcode::kClose: {
        done_ = true;
        if (text.empty()) return {Kind::kClose, {}, 0};
        if (text.size() == 1) return fail(kCloseProtocolError, kReasonBadClose);
        const auto code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
        if (!is_valid_close_code(code)) return fail(kCloseProtocolError, kReasonBadClose);
        return {Kind::kClose, text.substr(2), code};
      }
      default:
        message_.append(text);
        in_message_ = !h.fin;
        if (h.fin) return {Kind::kText, message_, 0};
        break;  // more fragments to come
    }
  }
  return {};
}

}  // namespace driftwire::ws
