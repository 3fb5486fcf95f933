/*
 * Turns a client's bytes into items for the server and translates each reader error into a close
 * code and reason. Bytes enter through prepare() and commit(), and next() passes the range from
 * `begin_` to `end_` to the MessageReader, then advances `begin_` by what was consumed. A close or
 * a failure sets `done_`, after which next() reads nothing and prepare() discards what is held.
 * Payload views may point into the buffer, so they must be used before the next call.
 */
#include "driftwire/wire/ws_client_reader.hpp"

#include <algorithm>
#include <limits>

namespace driftwire::ws {
namespace {

// One row of the table below. An error added to the reader needs its own row, or the client is
// told of a malformed length.
struct Refusal {
  std::string_view error;  // the reader's or the frame codec's
  std::uint16_t code;
  std::string_view reason;
};

// What a client is told for each error of the reader; anything else is a
// malformed length.
constexpr Refusal kRefusals[] = {
    {kReservedBits, kCloseProtocolError, kReasonReservedBits},
    {kReservedOpcode, kCloseProtocolError, kReasonBadOpcode},
    {kFragmentedControl, kCloseProtocolError, kReasonBadControl},
    {kControlTooLong, kCloseProtocolError, kReasonBadControl},
    {kUnmaskedFromClient, kCloseProtocolError, kReasonUnmasked},
    {kStrayContinuation, kCloseProtocolError, kReasonBadContinuation},
    {kMissingContinuation, kCloseProtocolError, kReasonInterleaved},
    {kBadClosePayload, kCloseProtocolError, kReasonBadClose},
    {kBadCloseCode, kCloseProtocolError, kReasonBadClose},
    {kBadCloseReason, kCloseProtocolError, kReasonBadClose},
    {kBinaryRefused, kClosePolicyViolation, kReasonBinary},
    {kMessageTooBig, kClosePolicyViolation, kReasonMessageTooLarge},
    {kBadText, kCloseInvalidPayload, kReasonBadUtf8},
};

std::string_view text_of(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// A client's message is bounded by its size alone, however many frames carry it.
ClientReader::ClientReader(std::size_t max_message_bytes)
    : reader_(Sender::kClient,
              ReaderLimits{.max_frame_payload = std::numeric_limits<std::uint64_t>::max(),
                           .max_message = max_message_bytes,
                           .binary = false}) {}

std::span<std::uint8_t> ClientReader::prepare(std::size_t min_bytes) {
  if (done_) begin_ = end_ = 0;  // nothing more is read: drop what came after
  // Held bytes move only when the tail is too short; when none are held this merely resets the
  // cursors.
  if (begin_ > 0 && (begin_ == end_ || buf_.size() - end_ < min_bytes)) {
    // The ranges may overlap, which std::copy permits because the destination starts before the
    // source.
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  // Growing by at least the current size keeps repeated growth cheap: 8192 bytes with `end_` at
  // 8000 and 4096 requested become 16192.
  if (buf_.size() - end_ < min_bytes) buf_.resize(end_ + std::max(min_bytes, buf_.size()));
  return std::span<std::uint8_t>(buf_).subspan(end_);
}

ClientItem ClientReader::fail(std::uint16_t code, std::string_view reason) {
  done_ = true;
  return {ClientItem::Kind::kFail, reason, code};
}

ClientItem ClientReader::next() {
  using Kind = ClientItem::Kind;
  // The default item is kNeedMore. Returning early also keeps the MessageReader from being called
  // after an error, which its contract forbids.
  if (done_) return {};
  auto item = reader_.next(std::span<std::uint8_t>(buf_).subspan(begin_, end_ - begin_));
  if (!item) {
    // Errors are matched by their text, so the table has to use the same constants the reader
    // returns.
    const auto* known = std::find_if(std::begin(kRefusals), std::end(kRefusals),
                                     [&](const Refusal& r) { return r.error == item.error(); });
    if (known == std::end(kRefusals)) return fail(kCloseProtocolError, kReasonBadLength);
    return fail(known->code, known->reason);
  }
  // Applies to kNeedMore too, since fragments already taken into the reader must not be presented
  // again.
  begin_ += item->consumed;
  const std::string_view payload = text_of(item->payload);
  switch (item->kind) {
    case Item::Kind::kNeedMore:
    case Item::Kind::kBinary:  // refused at its header: never whole
      return {};
    case Item::Kind::kText:
      return {Kind::kText, payload, 0};
    case Item::Kind::kPing:
      return {Kind::kPing, payload, 0};
    case Item::Kind::kPong:
      return {Kind::kPong, payload, 0};
    case Item::Kind::kClose:
      done_ = true;
      // Codes from 5000 up are not defined for anyone to send.
      if (item->close.code.value_or(kCloseNormal) > kMaxCloseCode)
        return fail(kCloseProtocolError, kReasonBadClose);
      // A close without a status code passes the range check above as 1000 but is reported as 0.
      return {Kind::kClose, item->close.reason, item->close.code.value_or(0)};
  }
  return {};
}

}  // namespace driftwire::ws
