// The broadcast channel: a ring of shared events under one mutex, a position
// per receiver, and a one-slot signal per waiting receiver. The ring holds
// the events from `head` to `tail`; sends move both, reads never do.
#include "channel/event_channel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

namespace driftwire {

namespace net = boost::asio;

namespace detail {

// A waiting receiver's wake-up: the sender puts one token in, the receiver's
// coroutine takes it out. The channel posts the completion to the receiver's
// executor, so no receiver ever runs on the sender's thread.
struct ReceiverWait {
  explicit ReceiverWait(net::any_io_executor ex) : signal(std::move(ex), 1) {}
  net::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  bool registered = false;  // in ChannelState::waiters; guarded by ChannelState::mu
};

struct ChannelState {
  ChannelState(std::size_t capacity, std::size_t max_bytes)
      : slots(capacity), mask(capacity - 1), max_bytes(max_bytes) {}

  std::mutex mu;
  std::vector<PublishedEventPtr> slots;  // event with sequence s sits at s & mask
  const std::uint64_t mask;
  const std::size_t max_bytes;
  std::uint64_t head = 0;  // sequence of the oldest event held
  std::uint64_t tail = 0;  // sequence of the next event sent
  std::size_t bytes = 0;   // held_bytes() of the events from head to tail
  std::vector<std::shared_ptr<ReceiverWait>> waiters;
  std::size_t senders = 1;
  bool closed = false;
  std::atomic<std::size_t> receivers{0};  // written under mu; read without it by send
};

}  // namespace detail

namespace {

using WaitList = std::vector<std::shared_ptr<detail::ReceiverWait>>;

void wake(WaitList& list) {
  for (auto& w : list) w->signal.try_send(boost::system::error_code{});
  list.clear();
}

}  // namespace

// ---- EventReceiver ----

EventReceiver::EventReceiver(std::shared_ptr<detail::ChannelState> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

EventReceiver::EventReceiver(EventReceiver&& other) noexcept
    : state_(std::move(other.state_)), wait_(std::move(other.wait_)), next_(other.next_) {}

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    wait_ = std::move(other.wait_);
    next_ = other.next_;
  }
  return *this;
}

EventReceiver::~EventReceiver() { release(); }

void EventReceiver::release() noexcept {
  if (!state_) return;
  std::vector<PublishedEventPtr> held;
  {
    std::lock_guard lock(state_->mu);
    if (wait_ && wait_->registered) {
      auto& w = state_->waiters;
      w.erase(std::find(w.begin(), w.end(), wait_));
      wait_->registered = false;
    }
    const std::size_t left = state_->receivers.load(std::memory_order_relaxed) - 1;
    state_->receivers.store(left, std::memory_order_relaxed);
    // Nobody can read the held events any more: free them now rather than
    // when the next subscriber's traffic overwrites them.
    if (left == 0) {
      held.resize(state_->slots.size());
      held.swap(state_->slots);
      state_->head = state_->tail;
      state_->bytes = 0;
    }
  }
  state_.reset();
  wait_.reset();
}

std::optional<Received> EventReceiver::lag_locked(const detail::ChannelState& s) {
  if (next_ >= s.head) return std::nullopt;
  const std::uint64_t missed = s.head - next_;
  next_ = s.head;
  return Received{Received::Kind::kLagged, nullptr, missed, 0};
}

Received EventReceiver::poll(bool register_wait) {
  std::lock_guard lock(state_->mu);
  return poll_locked(register_wait);
}

Received EventReceiver::poll_locked(bool register_wait) {
  detail::ChannelState& s = *state_;
  if (next_ < s.tail) {
    if (auto lag = lag_locked(s)) return *lag;
    const std::uint64_t at = next_++;
    return {Received::Kind::kEvent, s.slots[at & s.mask], 0, at + 1};
  }
  if (s.closed) return {Received::Kind::kClosed, nullptr, 0};
  if (register_wait && !wait_->registered) {
    s.waiters.push_back(wait_);
    wait_->registered = true;
  }
  return {};
}

Received EventReceiver::try_recv() { return poll(false); }

Received EventReceiver::try_take_lag() {
  std::lock_guard lock(state_->mu);
  return lag_locked(*state_).value_or(Received{});
}

void EventReceiver::try_recv_many(std::vector<Received>& out, std::size_t max) {
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < max; ++i) {
    Received r = poll_locked(false);
    if (r.kind == Received::Kind::kEmpty) return;
    const bool closed = r.kind == Received::Kind::kClosed;
    out.push_back(std::move(r));
    if (closed) return;
  }
}

net::awaitable<Received> EventReceiver::recv() {
  if (!wait_) wait_ = std::make_shared<detail::ReceiverWait>(co_await net::this_coro::executor);
  for (;;) {
    Received r = poll(true);
    if (r.kind != Received::Kind::kEmpty) co_return r;
    // A send between poll() and here leaves its token in the signal, so the
    // wait below cannot miss it.
    co_await wait_->signal.async_receive(net::use_awaitable);
  }
}

net::awaitable<void> EventReceiver::wait_ready() {
  if (!wait_) wait_ = std::make_shared<detail::ReceiverWait>(co_await net::this_coro::executor);
  {
    std::lock_guard lock(state_->mu);
    detail::ChannelState& s = *state_;
    if (next_ < s.tail || s.closed) co_return;
    if (!wait_->registered) {
      s.waiters.push_back(wait_);
      wait_->registered = true;
    }
  }
  co_await wait_->signal.async_receive(net::use_awaitable);
}

void EventReceiver::interrupt() {
  if (wait_) wait_->signal.try_send(boost::system::error_code{});
}

// ---- EventSender ----

EventSender::EventSender(std::shared_ptr<detail::ChannelState> state) noexcept
    : state_(std::move(state)) {}

EventSender::EventSender(const EventSender& other) noexcept : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
}

EventSender::EventSender(EventSender&& other) noexcept : state_(std::move(other.state_)) {}

EventSender& EventSender::operator=(EventSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

EventSender::~EventSender() {
  if (!state_) return;
  WaitList woken;
  {
    std::lock_guard lock(state_->mu);
    if (--state_->senders > 0) return;
    state_->closed = true;
    woken.swap(state_->waiters);
    for (auto& w : woken) w->registered = false;
  }
  wake(woken);
}

void EventSender::send(Event event, std::optional<EventId> id) const {
  if (state_->receivers.load(std::memory_order_relaxed) == 0) return;
  thread_local std::vector<PublishedEventPtr> items;
  items.push_back(PublishedEvent::make(event, id));
  publish(items);
}

void EventSender::send_all(std::vector<PublishedEventPtr>& events) const {
  if (state_->receivers.load(std::memory_order_relaxed) != 0) {
    publish(events);
  } else {
    events.clear();
  }
}

// Stores `items` under one lock and wakes the waiting receivers once; leaves
// `items` empty. The vectors are reused between sends on this thread, so
// that a send allocates nothing beyond the events themselves.
void EventSender::publish(std::vector<PublishedEventPtr>& items) const {
  detail::ChannelState& s = *state_;
  thread_local WaitList woken;
  // Events that leave the ring, released after the lock so that their memory
  // is freed outside it.
  thread_local std::vector<PublishedEventPtr> evicted;
  {
    std::lock_guard lock(s.mu);
    if (s.receivers.load(std::memory_order_relaxed) != 0) {
      for (PublishedEventPtr& item : items) {
        const std::size_t cost = item->held_bytes();
        while (s.tail - s.head > s.mask || (s.head < s.tail && s.bytes + cost > s.max_bytes)) {
          PublishedEventPtr& oldest = s.slots[s.head++ & s.mask];
          s.bytes -= oldest->held_bytes();
          evicted.push_back(std::move(oldest));
        }
        s.bytes += cost;
        s.slots[s.tail++ & s.mask] = std::move(item);
      }
      if (!s.waiters.empty()) {
        woken.swap(s.waiters);
        for (auto& w : woken) w->registered = false;
      }
    }
  }
  items.clear();
  evicted.clear();
  wake(woken);
}

EventReceiver EventSender::subscribe() const {
  std::lock_guard lock(state_->mu);
  const std::size_t n = state_->receivers.load(std::memory_order_relaxed);
  state_->receivers.store(n + 1, std::memory_order_relaxed);
  return EventReceiver(state_, state_->tail);
}

std::size_t EventSender::capacity() const noexcept { return state_->mask + 1; }

std::size_t EventSender::receiver_count() const noexcept {
  return state_->receivers.load(std::memory_order_relaxed);
}

std::size_t EventSender::held_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

EventSender make_event_channel(std::size_t capacity, std::size_t max_bytes) {
  if (capacity > (std::size_t{1} << 40))
    throw std::length_error("event channel capacity too large");
  return EventSender(std::make_shared<detail::ChannelState>(
      std::bit_ceil(std::max<std::size_t>(capacity, 1)), max_bytes));
}

}  // namespace driftwire
