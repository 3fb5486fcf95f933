// The IPC frame format that carries events to local subscribers: a 4-byte
// little-endian body length, then the body (one event's compact JSON).
// Writers and readers here are generic over the stream so that the library
// stays free of OS I/O; callers supply a socket, a file descriptor or a fake.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "driftwire/core/result.hpp"

namespace driftwire::ipc {

// Largest body that may be written or read; a body of exactly this size is allowed.
inline constexpr std::uint32_t kMaxFrameBytes = 4194304;
inline constexpr std::size_t kFrameHeaderBytes = 4;

enum class FrameErrc {
  kInvalidInput = 1,  // a body too large to frame
  kWriteZero,         // the stream accepted no bytes
  kFrameTooLarge,     // a received length above the reader's limit
  kTruncatedFrame,    // the stream ended inside a frame
};

const std::error_category& frame_category() noexcept;
std::error_code make_error_code(FrameErrc e) noexcept;

// An I/O error: `code` to branch on, `message` the text to show or log.
struct FrameError {
  std::error_code code;
  std::string message;
};

using FrameHeader = std::array<std::uint8_t, kFrameHeaderBytes>;

// The header for a body of `body_size` bytes, or the size error the writer
// reports for it: "frame exceeds u32" or
// "frame {N} bytes exceeds MAX_FRAME_BYTES=4194304".
Result<FrameHeader, FrameError> frame_header(std::size_t body_size);

// Appends header and body to `out` as one frame; `out` is unchanged on error.
Result<Ok, FrameError> append_frame(std::string& out, std::string_view body);

// The length stored in a header.
constexpr std::uint32_t read_frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> h) {
  return std::uint32_t{h[0]} | std::uint32_t{h[1]} << 8 | std::uint32_t{h[2]} << 16 |
         std::uint32_t{h[3]} << 24;
}

namespace detail {
FrameError error_from(std::error_code ec);
FrameError write_zero();
FrameError truncated(std::size_t have, std::size_t want);
}  // namespace detail

// Writes all of `bytes`, repeating partial writes. A stream is any object with
//   std::size_t write_some(std::span<const std::uint8_t>, std::error_code&)
// A write that accepts zero bytes fails with "write zero"; an interrupted write
// is retried; any other error is returned as it is.
template <class Stream>
Result<Ok, FrameError> write_all(Stream& stream, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::error_code ec;
    const std::size_t n = stream.write_some(bytes, ec);
    if (ec) {
      if (ec == std::errc::interrupted) continue;
      return Unexpected{detail::error_from(ec)};
    }
    if (n == 0) return Unexpected{detail::write_zero()};
    bytes = bytes.subspan(n < bytes.size() ? n : bytes.size());
  }
  return Ok{};
}

// Writes one frame: the size checks come first, so after a size error nothing
// has been written and the stream is still at a frame boundary. After an I/O
// error part of the frame may be on the stream; write no further frame to it.
template <class Stream>
Result<Ok, FrameError> write_frame(Stream& stream, std::span<const std::uint8_t> body) {
  auto header = frame_header(body.size());
  if (!header) return Unexpected{std::move(header).error()};
  if (auto r = write_all(stream, *header); !r) return r;
  return write_all(stream, body);
}

template <class Stream>
Result<Ok, FrameError> write_frame(Stream& stream, std::string_view body) {
  return write_frame(stream, std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// Splits a received byte stream into frame bodies, without I/O: read into
// prepare(), commit() what arrived, then take frames with next().
class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint32_t max_body = kMaxFrameBytes) : max_body_(max_body) {}

  // Room for at least `min_bytes` more bytes. Invalidates views from next().
  std::span<std::uint8_t> prepare(std::size_t min_bytes = 65536);
  void commit(std::size_t n) noexcept { end_ += n; }

  // The next complete body held, or nullopt when more bytes are needed. A
  // length above the limit is an error (and stays one: the stream is lost).
  // The view stays valid until the next prepare().
  Result<std::optional<std::string_view>, FrameError> next();

  // True when no partial frame is held, so an end of stream here is clean.
  bool at_boundary() const noexcept { return begin_ == end_; }
  std::size_t buffered() const noexcept { return end_ - begin_; }
  // Size of the frame being assembled (header included), as far as known.
  std::size_t partial_frame_size() const noexcept;

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint32_t max_body_;
};

// Reads frame bodies from a stream. A stream is any object with
//   std::size_t read_some(std::span<std::uint8_t>, std::error_code&)
// returning 0 without an error at the end of the stream.
template <class Stream>
class FrameReader {
 public:
  explicit FrameReader(Stream& stream, std::uint32_t max_body = kMaxFrameBytes)
      : stream_(stream), decoder_(max_body) {}

  // The next body (valid until the next call); nullopt when the stream ended
  // cleanly at a frame boundary; an error for a read error, a length above the
  // limit, or an end of stream inside a frame.
  Result<std::optional<std::string_view>, FrameError> next() {
    for (;;) {
      auto frame = decoder_.next();
      if (!frame || *frame) return frame;
      std::span<std::uint8_t> room = decoder_.prepare();
      std::error_code ec;
      const std::size_t n = stream_.read_some(room, ec);
      if (ec) {
        if (ec == std::errc::interrupted) continue;
        return Unexpected{detail::error_from(ec)};
      }
      if (n == 0) {
        if (decoder_.at_boundary()) return std::optional<std::string_view>{};
        return Unexpected{detail::truncated(decoder_.buffered(), decoder_.partial_frame_size())};
      }
      decoder_.commit(n);
    }
  }

 private:
  Stream& stream_;
  FrameDecoder decoder_;
};

}  // namespace driftwire::ipc

template <>
struct std::is_error_code_enum<driftwire::ipc::FrameErrc> : std::true_type {};
