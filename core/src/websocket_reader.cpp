/*
 * Turns the bytes a client sends into complete messages, control frames or one final failure. The
 * caller fills the space from prepare, then calls next until it returns an empty item, which means
 * either that more bytes are needed or that the reader is done. Unread bytes lie between begin_
 * and end_ in buf_; fragments gather in message_ while in_message_ is set.
 */
#include "driftwire/core/websocket_reader.hpp"

#include <algorithm>

namespace driftwire::ws {

std::span<std::uint8_t> ClientReader::prepare(std::size_t min_bytes) {
  if (done_) begin_ = end_ = 0;  // nothing more is read: drop what came after
  // Unread bytes move to the front only when there are none to copy or when the tail is too short.
  if (begin_ > 0 && (begin_ == end_ || buf_.size() - end_ < min_bytes)) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  // With 100 bytes, 90 used and 20 wanted, the buffer grows to 190.
  if (buf_.size() - end_ < min_bytes) buf_.resize(end_ + std::max(min_bytes, buf_.size()));
  return std::span<std::uint8_t>(buf_).subspan(end_);
}

ClientItem ClientReader::fail(std::uint16_t code, std::string_view reason) {
  done_ = true;
  return {ClientItem::Kind::kFail, reason, code};
}

namespace {

// The fixed reason a client is told for a frame header the codec refuses.
std::string_view refusal_reason(std::string_view codec_error) {
  if (codec_error == kReservedBits) return kReasonReservedBits;
  if (codec_error == kReservedOpcode) return kReasonBadOpcode;
  if (codec_error == kFragmentedControl || codec_error == kControlTooLong) return kReasonBadControl;
  if (codec_error == kUnmaskedFromClient) return kReasonUnmasked;
  return kReasonBadLength;
}

}  // namespace

ClientItem ClientReader::next() {
  using Kind = ClientItem::Kind;
  while (!done_) {
    const std::span<std::uint8_t> held =
        std::span<std::uint8_t>(buf_).subspan(begin_, end_ - begin_);
    auto parsed = parse_frame_header(held, Sender::kClient);
    if (!parsed) return fail(kCloseProtocolError, refusal_reason(parsed.error()));
    if (!*parsed) return {};
    const FrameHeader& h = **parsed;
    const Opcode op = h.opcode;
    // Control frames may arrive between fragments, so they skip these checks and leave message_
    // alone.
    if (!is_control(op)) {
      if (op == Opcode::kContinuation && !in_message_)
        return fail(kCloseProtocolError, kReasonBadContinuation);
      if (op != Opcode::kContinuation && in_message_)
        return fail(kCloseProtocolError, kReasonInterleaved);
      // Refused at the header, before its payload arrives.
      if (op == Opcode::kBinary) return fail(kClosePolicyViolation, kReasonBinary);
      if (op == Opcode::kText) message_.clear();
      // Subtracting avoids overflow from a huge declared size; this same check keeps message_
      // within max_message_, so the difference does not wrap.
      if (h.payload_size > max_message_ - message_.size())
        return fail(kClosePolicyViolation, kReasonMessageTooLarge);
    }
    // begin_ has not moved, so the next call parses this header again.
    if (held.size() - h.header_size < h.payload_size) return {};  // wait for the payload

    const auto payload = held.subspan(h.header_size, static_cast<std::size_t>(h.payload_size));
    // Unmasking happens in place and must happen once per frame, so begin_ moves past the frame
    // right after.
    apply_mask(payload, *h.mask);
    begin_ += h.header_size + payload.size();
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    switch (op) {
      case Opcode::kPing:
        return {Kind::kPing, text, 0};
      case Opcode::kPong:
        return {Kind::kPong, text, 0};
      case Opcode::kClose: {
        done_ = true;
        auto close = parse_close_payload(payload);
        // Codes from 5000 up are not defined for anyone to send.
        if (!close || close->code.value_or(kCloseNormal) > kMaxCloseCode)
          return fail(kCloseProtocolError, kReasonBadClose);
        // A close without a code is range-checked as kCloseNormal but reported as 0.
        return {Kind::kClose, close->reason, close->code.value_or(0)};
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
