// What the JetStream publisher tells the rest of the service, from its own
// thread to any other: how far JetStream holds the events sent into the
// channel, and whether it takes more. The cursor gate reads held_seq(); the
// upstream waits while admits() says no, so that the channel never drops an
// event before JetStream has it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace driftwire {

class JetStreamProgress {
 public:
  explicit JetStreamProgress(std::size_t window) : window_(window) {}
  JetStreamProgress(const JetStreamProgress&) = delete;
  JetStreamProgress& operator=(const JetStreamProgress&) = delete;

  // Events the publisher holds at most (waiting or unacknowledged).
  std::size_t window() const noexcept { return window_; }

  // Events handled (stored, repeats of stored ones, or never storable),
  // counted from the first event sent into the channel after the
  // publisher's receiver was created.
  std::uint64_t handled() const {
    std::lock_guard lock(mu_);
    return handled_;
  }

  // The highest frame seq whose events, and every earlier frame's, JetStream
  // holds; none before the first.
  std::optional<std::int64_t> held_seq() const {
    std::lock_guard lock(mu_);
    return held_seq_;
  }

  // True when an upstream that has sent `emitted` events into the channel
  // (counted like handled()) may send more: NATS is connected, the stream is
  // ready, and fewer than window() events are unhandled.
  bool admits(std::uint64_t emitted) const {
    std::lock_guard lock(mu_);
    return admits_locked(emitted);
  }

  // Waits until admits(emitted) or `timeout` has passed; returns admits(emitted).
  bool wait_admits(std::uint64_t emitted, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return admits_locked(emitted); });
  }

  // The publisher's side.
  void set_handled(std::uint64_t handled, std::optional<std::int64_t> held_seq) {
    {
      std::lock_guard lock(mu_);
      handled_ = handled;
      held_seq_ = held_seq;
    }
    changed_.notify_all();
  }
  void set_available(bool available) {
    {
      std::lock_guard lock(mu_);
      available_ = available;
    }
    changed_.notify_all();
  }

 private:
  bool admits_locked(std::uint64_t emitted) const {
    return available_ && emitted - handled_ < window_;
  }

  const std::size_t window_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::uint64_t handled_ = 0;
  std::optional<std::int64_t> held_seq_;
  bool available_ = false;
};

}  // namespace driftwire
