#include "channel/progress_signal.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/no_throw.hpp"

namespace driftwire {

namespace net = boost::asio;

// A timer that never expires by itself: the wake cancels it on the waiter's
// own executor. Shared with the posted wake, which may run after the wait
// has ended for another reason.
struct ProgressSignal::Waiter {
  Waiter(net::any_io_executor executor, std::uint64_t mark)
      : timer(std::move(executor), net::steady_timer::time_point::max()), mark(mark) {}
  net::steady_timer timer;
  const std::uint64_t mark;
};

void ProgressSignal::advance_to(std::uint64_t to) {
  std::uint64_t now = value_.load(std::memory_order_relaxed);
  while (now < to && !value_.compare_exchange_weak(now, to, std::memory_order_seq_cst)) {
  }
  // Sequentially consistent with the waiter's registration: either the
  // waiter sees the new value, or this sees the waiter.
  if (waiting_.load(std::memory_order_seq_cst) != 0) wake_passed(value());
}

void ProgressSignal::bump() {
  value_.fetch_add(1, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst) != 0) wake_passed(value());
}

void ProgressSignal::wake_passed(std::uint64_t value) {
  std::lock_guard lock(mu_);
  const auto passed = [value](const std::shared_ptr<Waiter>& w) { return value > w->mark; };
  for (const std::shared_ptr<Waiter>& w : waiters_) {
    if (!passed(w)) continue;
    wakes_.fetch_add(1, std::memory_order_relaxed);
    net::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
  }
  const auto gone = std::remove_if(waiters_.begin(), waiters_.end(), passed);
  waiting_.fetch_sub(static_cast<std::size_t>(waiters_.end() - gone), std::memory_order_seq_cst);
  waiters_.erase(gone, waiters_.end());
}

net::awaitable<void> ProgressSignal::wait_beyond(std::uint64_t mark) {
  if (value() > mark) co_return;
  auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor, mark);
  {
    std::lock_guard lock(mu_);
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    if (value_.load(std::memory_order_seq_cst) > mark) {
      waiting_.fetch_sub(1, std::memory_order_seq_cst);
      co_return;
    }
    waiters_.push_back(waiter);
  }
  // The posted cancel runs on this executor, so not before the wait below
  // has begun.
  co_await waiter->timer.async_wait(kNoThrow);
  // Ended by a cancellation of the coroutine rather than by a wake: no longer
  // waiting.
  std::lock_guard lock(mu_);
  if (auto it = std::find(waiters_.begin(), waiters_.end(), waiter); it != waiters_.end()) {
    waiters_.erase(it);
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

}  // namespace driftwire
