// A count that only grows, and coroutines that wait for it to pass a mark
// while another thread moves it: a durable output's writer frees room or
// stores events on a thread of its own, and the upstream or a replaying
// subscriber, on theirs, is woken by a completion posted to its executor
// rather than by checking on a timer.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace driftwire {

class ProgressSignal {
 public:
  explicit ProgressSignal(std::uint64_t value = 0) noexcept : value_(value) {}
  ProgressSignal(const ProgressSignal&) = delete;
  ProgressSignal& operator=(const ProgressSignal&) = delete;

  // Any thread.
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_acquire); }

  // Moves the count to `to` (never back) and wakes the waiters it passes.
  // Any thread; costs one atomic read beyond the store while nobody waits.
  void advance_to(std::uint64_t to);
  // Moves the count on by one, waking every waiter.
  void bump();

  // Completes once value() is beyond `mark`: at once when it is already,
  // else when advance_to() or bump() passes it, through a completion posted
  // to the calling coroutine's executor, which must run one thing at a time
  // (a loop run by one thread, or a strand). Cancelling the coroutine ends
  // the wait early; the caller looks at value() again either way.
  boost::asio::awaitable<void> wait_beyond(std::uint64_t mark);

  // Completions posted so far: what tests count to see that a waiter woke
  // only when the count passed its mark.
  std::uint64_t wakes() const noexcept { return wakes_.load(std::memory_order_relaxed); }

 private:
  struct Waiter;
  class Enlisted;
  void wake_passed(std::uint64_t value);
  // False when the count is beyond the waiter's mark already.
  bool enlist(const std::shared_ptr<Waiter>& waiter);
  void forget(const std::shared_ptr<Waiter>& waiter);

  std::atomic<std::uint64_t> value_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::uint64_t> wakes_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace driftwire
