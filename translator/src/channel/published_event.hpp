// An event as it is published to every output: the event, where it comes
// from, and its serialised frame (compact JSON behind the IPC length header),
// built once by the sender and shared read-only by all receivers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "driftwire/core/event.hpp"
#include "driftwire/wire/ipc_frame.hpp"

namespace driftwire {

// A firehose frame's seq, as the cursor file keeps it and a relay resumes from.
using Cursor = std::int64_t;

// Where an event comes from: its frame's seq and its position among the
// events that frame decoded to (before any filtering). The relay sending the
// frame again yields the same id, so outputs can recognise repeats.
struct EventId {
  std::int64_t seq = 0;
  std::uint32_t index = 0;

  friend auto operator<=>(const EventId&, const EventId&) = default;
};

// One event as sent into the channel, immutable and shared by all receivers.
class PublishedEvent {
 public:
  // The compact JSON with room for the IPC length header in front, in one
  // buffer: the IPC server writes header and JSON in one piece, and other
  // outputs take the JSON alone and apply limits of their own.
  struct Frame {
    std::string bytes;                           // header + JSON; empty when serialisation failed
    std::optional<std::string> serialize_error;  // the JSON could not be produced
    std::optional<ipc::FrameError> size_error;   // the JSON is too large for an IPC frame

    std::string_view json() const noexcept {
      return bytes.empty() ? std::string_view{}
                           : std::string_view(bytes).substr(ipc::kFrameHeaderBytes);
    }
    // The whole IPC frame; empty when there is none (either error above).
    std::string_view ipc_frame() const noexcept {
      return size_error ? std::string_view{} : std::string_view(bytes);
    }
  };

  // Builds the frame. Doing it on the sending thread keeps every allocation
  // of an event on one thread (cross-thread frees contend in malloc) and
  // needs no synchronisation between the receivers that read it. `id` is
  // absent for events of a frame without a seq.
  explicit PublishedEvent(Event event, std::optional<EventId> id = std::nullopt);
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  const Event& event() const noexcept { return event_; }
  const std::optional<EventId>& id() const noexcept { return id_; }
  const Frame& frame() const noexcept { return frame_; }

  // The JSON text inside frame() (empty when serialisation failed).
  std::string_view json() const noexcept { return frame_.json(); }

  // What holding this event costs: the event, its texts and its frame. The
  // channel's byte budget counts this.
  std::size_t held_bytes() const noexcept { return held_bytes_; }

  // True for exactly one caller over the event's life, so that the IPC server
  // reports an event it cannot send once, however many subscribers reach it.
  bool claim_ipc_drop_report() const noexcept {
    return !ipc_drop_reported_.test_and_set(std::memory_order_relaxed);
  }

  // The event's position in the event log (1, 2, 3, ... in emission order);
  // 0 when the log does not hold it. Set on the producer's path, before the
  // event is sent, so that a replay can join the log and the live stream.
  std::uint64_t log_position() const noexcept { return log_position_; }
  void set_log_position(std::uint64_t position) noexcept { log_position_ = position; }

 private:
  Event event_;
  std::optional<EventId> id_;
  Frame frame_;
  std::size_t held_bytes_ = 0;
  std::uint64_t log_position_ = 0;
  mutable std::atomic_flag ipc_drop_reported_;
};

// How every output holds a published event: shared, read-only.
using PublishedEventPtr = std::shared_ptr<const PublishedEvent>;

// An event as its producer holds it before it goes into the channel: outputs
// on the producer's path may still note things in it.
using ProducedEvent = std::shared_ptr<PublishedEvent>;

}  // namespace driftwire
