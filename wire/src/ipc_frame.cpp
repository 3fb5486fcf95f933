// The IPC frame format: size checks, header encoding and the stream decoder.
#include "driftwire/wire/ipc_frame.hpp"

#include <cstring>
#include <limits>

namespace driftwire::ipc {
namespace {

class FrameCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "driftwire.ipc_frame"; }
  // Values that match no enumerator, such as 0, fall through the switch to the generic text.
  std::string message(int ev) const override {
    switch (static_cast<FrameErrc>(ev)) {
      case FrameErrc::kInvalidInput:
        return "invalid input";
      case FrameErrc::kWriteZero:
        return "write zero";
      case FrameErrc::kFrameTooLarge:
        return "frame too large";
      case FrameErrc::kTruncatedFrame:
        return "stream ended inside a frame";
    }
    return "unknown frame error";
  }
};

// Shifts rather than a memory copy make the result independent of the host's byte order, so that
// read_frame_length can reverse it. 300 (0x12C) is stored as 2C 01 00 00.
void store_le32(std::uint8_t* out, std::uint32_t v) noexcept {
  out[0] = static_cast<std::uint8_t>(v);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v >> 16);
  out[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace

// Error categories compare by address, so every FrameErrc code has to refer to this single
// instance.
const std::error_category& frame_category() noexcept {
  static const FrameCategory category;
  return category;
}

// Found by argument-dependent lookup when a FrameErrc converts to std::error_code; this is what
// lets FrameError be built from a bare enumerator.
std::error_code make_error_code(FrameErrc e) noexcept {
  return {static_cast<int>(e), frame_category()};
}

Result<FrameHeader, FrameError> frame_header(std::size_t body_size) {
  // The wider check goes first because it selects the message: where size_t has 64 bits,
  // 5000000000 gives "exceeds u32", while 4194305 gives the MAX_FRAME_BYTES text.
  if (body_size > std::numeric_limits<std::uint32_t>::max())
    return Unexpected{FrameError{FrameErrc::kInvalidInput, "frame exceeds u32"}};
  if (body_size > kMaxFrameBytes) {
    return Unexpected{FrameError{FrameErrc::kInvalidInput, "frame " + std::to_string(body_size) +
                                                               " bytes exceeds MAX_FRAME_BYTES=" +
                                                               std::to_string(kMaxFrameBytes)}};
  }
  FrameHeader h;
  store_le32(h.data(), static_cast<std::uint32_t>(body_size));
  return h;
}

Result<Ok, FrameError> append_frame(std::string& out, std::string_view body) {
  auto header = frame_header(body.size());
  if (!header) return Unexpected{std::move(header).error()};
  out.append(reinterpret_cast<const char*>(header->data()), header->size());
  out.append(body);
  return Ok{};
}

namespace detail {

FrameError error_from(std::error_code ec) { return {ec, ec.message()}; }

FrameError write_zero() { return {FrameErrc::kWriteZero, "write zero"}; }

// Both counts include the 4-byte header: 6 bytes held of a frame with a 10-byte body read as "6 of
// 14 bytes".
FrameError truncated(std::size_t have, std::size_t want) {
  return {FrameErrc::kTruncatedFrame, "stream ended inside a frame (" + std::to_string(have) +
                                          " of " + std::to_string(want) + " bytes)"};
}

}  // namespace detail

std::span<std::uint8_t> FrameDecoder::prepare(std::size_t min_bytes) {
  // With nothing held, the cursors can go back to the front without moving any bytes.
  if (begin_ == end_) begin_ = end_ = 0;
  if (buf_.size() - end_ < min_bytes) {
    // Move the partial frame to the front before growing, so the buffer stays
    // about one read plus one frame long.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // The move may already have freed enough room. With 65536 bytes of buffer, 5536 of them held
    // at the end, and 65536 requested, the held bytes move to the front and the buffer grows to
    // 71072.
    if (buf_.size() - end_ < min_bytes) buf_.resize(end_ + min_bytes);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

// Until the whole header has arrived the body length is unknown, so only the header's own size is
// reported.
std::size_t FrameDecoder::partial_frame_size() const noexcept {
  if (end_ - begin_ < kFrameHeaderBytes) return kFrameHeaderBytes;
  return kFrameHeaderBytes + read_frame_length(std::span<const std::uint8_t, kFrameHeaderBytes>(
                                 buf_.data() + begin_, kFrameHeaderBytes));
}

Result<std::optional<std::string_view>, FrameError> FrameDecoder::next() {
  const std::size_t have = end_ - begin_;
  if (have < kFrameHeaderBytes) return std::optional<std::string_view>{};
  const std::uint32_t n = read_frame_length(
      std::span<const std::uint8_t, kFrameHeaderBytes>(buf_.data() + begin_, kFrameHeaderBytes));
  // Checked before the body is awaited, so an excessive length never causes buffering. `begin_`
  // stays where it is, which makes later calls return the same error.
  if (n > max_body_) {
    return Unexpected{FrameError{FrameErrc::kFrameTooLarge,
                                 "frame length " + std::to_string(n) + " exceeds the limit of " +
                                     std::to_string(max_body_) + " bytes"}};
  }
  // `have` is at least 4 here, so the subtraction cannot wrap. A zero-length body passes and comes
  // out as an empty view, distinct from nullopt.
  if (have - kFrameHeaderBytes < n) return std::optional<std::string_view>{};
  const char* body = reinterpret_cast<const char*>(buf_.data() + begin_ + kFrameHeaderBytes);
  // Only the cursor moves; the body's bytes stay in place until prepare(), which keeps the
  // returned view valid.
  begin_ += kFrameHeaderBytes + n;
  return std::optional<std::string_view>{std::string_view(body, n)};
}

}  // namespace driftwire::ipc
