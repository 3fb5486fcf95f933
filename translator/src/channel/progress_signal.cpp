#include "channel/progress_signal.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/no_throw.hpp"

namespace driftwire {

namespace net = boost::asio;

// A timer that never expires by itself: the wake cancels it on the waiter's
// own executor. Owned by the waiting coroutine, so that it goes with the
// coroutine, on its loop; a wake posted meanwhile finds it gone.
struct ProgressSignal::Waiter {
  Waiter(net::any_io_executor executor, std::uint64_t mark)
      : timer(std::move(executor), net::steady_timer::time_point::max()), mark(mark) {}
  net::steady_timer timer;
  const std::uint64_t mark;
};

// Takes the waiter off the list however the wait ends: woken, cancelled, or
// the coroutine destroyed with its loop.
class ProgressSignal::Enlisted {
 public:
  Enlisted(ProgressSignal& signal, std::shared_ptr<Waiter> waiter)
      : signal_(signal), waiter_(std::move(waiter)) {}
  ~Enlisted() { signal_.forget(waiter_); }
  Enlisted(const Enlisted&) = delete;
  Enlisted& operator=(const Enlisted&) = delete;

 private:
  ProgressSignal& signal_;
  std::shared_ptr<Waiter> waiter_;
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
    net::post(w->timer.get_executor(), [weak = std::weak_ptr<Waiter>(w)] {
      if (const auto waiter = weak.lock()) waiter->timer.cancel();
    });
  }
  const auto gone = std::remove_if(waiters_.begin(), waiters_.end(), passed);
  waiting_.fetch_sub(static_cast<std::size_t>(waiters_.end() - gone), std::memory_order_seq_cst);
  waiters_.erase(gone, waiters_.end());
}

bool ProgressSignal::enlist(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  waiting_.fetch_add(1, std::memory_order_seq_cst);
  if (value_.load(std::memory_order_seq_cst) > waiter->mark) {
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  waiters_.push_back(waiter);
  return true;
}

void ProgressSignal::forget(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  if (auto it = std::find(waiters_.begin(), waiters_.end(), waiter); it != waiters_.end()) {
    waiters_.erase(it);
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

net::awaitable<void> ProgressSignal::wait_beyond(std::uint64_t mark) {
  if (value() > mark) co_return;
  auto waiter = std::make_shared<Waiter>(co_await net::this_coro::executor, mark);
  if (!enlist(waiter)) co_return;
  const Enlisted enlisted(*this, waiter);
  // The posted cancel runs on this executor, so not before the wait below
  // has begun.
  co_await waiter->timer.async_wait(kNoThrow);
}

}  // namespace driftwire
