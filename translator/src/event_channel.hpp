// The bounded broadcast channel that carries events from the upstream task to
// every IPC subscriber. A send never waits and never fails; each receiver has
// its own position and is told how many events it missed when it falls more
// than the capacity behind. Events are shared read-only between receivers, and
// each event's IPC frame is built once, by whichever subscriber reads it first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "driftwire/core/event.hpp"
#include "driftwire/core/ipc_frame.hpp"

namespace driftwire {

// One event as sent into the channel, immutable and shared by all receivers.
class PublishedEvent {
 public:
  struct Frame {
    std::string bytes;                           // 4-byte length + compact JSON; empty on failure
    std::optional<std::string> serialize_error;  // the JSON could not be produced
    std::optional<ipc::FrameError> size_error;   // the JSON is too large for one frame
  };

  explicit PublishedEvent(Event event) : event_(std::move(event)) {}
  PublishedEvent(const PublishedEvent&) = delete;
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  const Event& event() const noexcept { return event_; }

  // The event's frame, serialised on the first call from any thread; later
  // calls return the same bytes. Building it lazily keeps the JSON work off
  // the producer (the upstream task, the pipeline's one serial stage) and
  // skips it for events that every receiver missed.
  const Frame& frame() const;

  // The JSON text inside frame() (empty on failure).
  std::string_view json() const;

 private:
  void build_frame() const noexcept;

  Event event_;
  mutable std::once_flag once_;
  mutable Frame frame_;
};

using SharedEvent = std::shared_ptr<const PublishedEvent>;

// What a receive yields.
struct Received {
  enum class Kind : std::uint8_t {
    kEvent,   // `event` is the next event in send order
    kLagged,  // `missed` events were overwritten before this receiver read them
    kClosed,  // every sender is gone and nothing is left to read
    kEmpty,   // try_recv only: nothing to read right now
  };
  Kind kind = Kind::kEmpty;
  SharedEvent event;
  std::uint64_t missed = 0;
};

namespace detail {
struct ChannelState;
struct ReceiverWait;
}  // namespace detail

// One reader's position in the channel. Owned by one task; not thread-safe by
// itself (the channel it reads from is).
class EventReceiver {
 public:
  EventReceiver(EventReceiver&& other) noexcept;
  EventReceiver& operator=(EventReceiver&& other) noexcept;
  EventReceiver(const EventReceiver&) = delete;
  EventReceiver& operator=(const EventReceiver&) = delete;
  ~EventReceiver();

  // The next event, a lag report or closed; kEmpty when nothing is there yet.
  Received try_recv();

  // kLagged when this receiver has fallen more than the capacity behind
  // (skipping, as a receive would, to the oldest event held); kEmpty
  // otherwise, taking no event. Lets a subscriber stuck in a long write see
  // its loss while it happens.
  Received try_take_lag();

  // Like try_recv, but waits while nothing is there; never yields kEmpty.
  // The wake-up is posted to the awaiting coroutine's own executor.
  boost::asio::awaitable<Received> recv();

 private:
  friend class EventSender;
  EventReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next);
  Received poll(bool register_wait);
  // The lag report when next_ has been overwritten; call with the lock held.
  std::optional<Received> lag_locked(const detail::ChannelState& s);
  void release() noexcept;

  std::shared_ptr<detail::ChannelState> state_;
  std::shared_ptr<detail::ReceiverWait> wait_;  // created on the first wait
  std::uint64_t next_ = 0;
};

// The sending side; cheap to copy. The channel closes when the last sender is gone.
class EventSender {
 public:
  EventSender(const EventSender& other) noexcept;
  EventSender(EventSender&& other) noexcept;
  EventSender& operator=(EventSender other) noexcept;
  ~EventSender();

  // Stores the event for every current receiver, overwriting the oldest when
  // full, and wakes the receivers that wait. Never waits for a receiver.
  // With no receiver the event is dropped silently.
  void send(Event event) const;

  // A receiver that sees only events sent after this call.
  EventReceiver subscribe() const;

  std::size_t capacity() const noexcept;
  std::size_t receiver_count() const noexcept;

 private:
  friend EventSender make_event_channel(std::size_t capacity);
  explicit EventSender(std::shared_ptr<detail::ChannelState> state) noexcept;

  std::shared_ptr<detail::ChannelState> state_;
};

// A new channel holding up to `capacity` events, rounded up to a power of two
// (0 counts as 1), with no receiver. Throws std::length_error or
// std::bad_alloc when that much storage cannot be reserved.
EventSender make_event_channel(std::size_t capacity);

}  // namespace driftwire
