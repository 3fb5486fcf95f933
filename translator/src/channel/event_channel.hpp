// The bounded broadcast channel that carries events from the upstream task to
// every IPC subscriber. A send never waits and never fails; each receiver has
// its own position and is told how many events it missed when the events it
// had not read left the channel (more than the capacity sent since, or more
// than the byte budget held). Events are shared read-only between receivers
// (published_event.hpp).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/published_event.hpp"
#include "driftwire/core/event.hpp"

namespace driftwire {

// What a receive yields.
struct Received {
  enum class Kind : std::uint8_t {
    kEvent,   // `event` is the next event in send order
    kLagged,  // `missed` events were overwritten before this receiver read them
    kClosed,  // every sender is gone and nothing is left to read
    kEmpty,   // try_recv only: nothing to read right now
  };
  Kind kind = Kind::kEmpty;
  PublishedEventPtr event;
  std::uint64_t missed = 0;
  // kEvent: the event's place in send order (1, 2, 3, ...), the same for
  // every receiver, so that receivers can agree on which of them met an
  // event first.
  std::uint64_t number = 0;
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

  // kLagged when events this receiver had not read have left the channel
  // (skipping, as a receive would, to the oldest event held); kEmpty
  // otherwise, taking no event. Lets a subscriber stuck in a long write see
  // its loss while it happens.
  Received try_take_lag();

  // Appends to `out` what up to `max` calls of try_recv would yield, under
  // one lock; stops early when nothing is there (kEmpty is not appended) or
  // the channel is closed.
  void try_recv_many(std::vector<Received>& out, std::size_t max);

  // Like try_recv, but waits while nothing is there; never yields kEmpty.
  // The wake-up is posted to the awaiting coroutine's own executor.
  boost::asio::awaitable<Received> recv();

  // Waits, taking nothing, until something may be there to take (an event,
  // a lag report, the close) or interrupt() is called; may return early with
  // nothing there. For a reader that also waits for other work of its own:
  // it interrupts the wait instead of racing a second wait against it.
  boost::asio::awaitable<void> wait_ready();

  // Ends the wait_ready() under way early, or else the next one (before the
  // first wait there is none to end). Call it from the executor of the
  // coroutine that waits.
  void interrupt();

 private:
  friend class EventSender;
  EventReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next);
  Received poll(bool register_wait);
  // The lag report when next_ has been overwritten; call with the lock held.
  std::optional<Received> lag_locked(const detail::ChannelState& s);
  Received poll_locked(bool register_wait);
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

  // Stores the event for every current receiver, and wakes the receivers that
  // wait. The oldest events leave first when the ring is full or the event
  // would take the held bytes above the budget; the newest event is always
  // held, even one larger than the whole budget. Never waits for a receiver.
  // With no receiver the event is dropped silently.
  void send(Event event, std::optional<EventId> id = std::nullopt) const;

  // Sends every event of `events` in order, as send() does, and wakes each
  // waiting receiver once for all of them. Leaves `events` empty.
  void send_all(std::vector<PublishedEventPtr>& events) const;

  // A receiver that sees only events sent after this call.
  EventReceiver subscribe() const;

  std::size_t capacity() const noexcept;
  std::size_t receiver_count() const noexcept;
  // The held_bytes() of the events the channel holds now.
  std::size_t held_bytes() const;

 private:
  friend EventSender make_event_channel(std::size_t capacity, std::size_t max_bytes);
  explicit EventSender(std::shared_ptr<detail::ChannelState> state) noexcept;
  void publish(std::vector<PublishedEventPtr>& items) const;

  std::shared_ptr<detail::ChannelState> state_;
};

// A new channel holding up to `capacity` events, rounded up to a power of two
// (0 counts as 1), and events of up to `max_bytes` by their held_bytes()
// (no byte limit by default), with no receiver. Throws std::length_error or
// std::bad_alloc when that much storage cannot be reserved.
EventSender make_event_channel(std::size_t capacity,
                               std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace driftwire
