// What a subscriber's writer puts on the socket: events gathered into one
// write of text frames, and the control frames that go out ahead of them.
// No I/O here: the session writes what these hold.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "channel/published_event.hpp"
#include "driftwire/wire/ws_frame.hpp"

namespace driftwire {

// The data frames of one gathered write: each event's header and its shared
// JSON bytes, which the held events keep alive until the write is done.
class WriteBatch {
 public:
  // One gathered write carries at most this much; the bound keeps a stalled
  // subscriber's held events small.
  static constexpr std::size_t kMaxEvents = 256;
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  WriteBatch();

  void clear();
  // Adds one text frame holding `json`. `event` keeps `json` alive until the
  // write is done; without one the caller does. Call only while !full().
  void add(PublishedEventPtr event, std::string_view json);
  bool full() const { return count_ == kMaxEvents || bytes_ >= kMaxBytes; }
  bool empty() const { return count_ == 0; }
  // How many more events the batch takes, as far as their count goes.
  std::size_t room() const { return kMaxEvents - count_; }
  // Headers and JSON in wire order, for one gathered write (which may
  // advance them as it goes).
  std::span<iovec> pieces() { return pieces_; }
  std::span<const iovec> pieces() const { return pieces_; }

 private:
  std::vector<PublishedEventPtr> events_;
  std::vector<std::array<std::uint8_t, ws::kMaxHeaderBytes>> headers_;
  std::vector<iovec> pieces_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
};

// The control frames waiting for the writer, in the order they go out.
struct ControlFrames {
  std::optional<std::string> pong;  // the payload of the latest ping
  bool ping = false;
  std::optional<std::string> close;  // the close frame's payload; nothing may follow it

  bool empty() const { return !pong && !ping && !close; }

  // The frames, ready to write; leaves this empty.
  std::string take();
};

}  // namespace driftwire
