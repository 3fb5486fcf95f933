// The broadcast channel: a ring of shared events under one mutex, a position
// per receiver, and a one-slot signal per waiting receiver.
#include "event_channel.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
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
  explicit ChannelState(std::size_t capacity) : slots(capacity), mask(capacity - 1) {}

  std::mutex mu;
  std::vector<SharedEvent> slots;  // event with sequence s sits at s & mask
  const std::uint64_t mask;
  std::uint64_t tail = 0;  // sequence of the next event sent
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

// ---- PublishedEvent ----

const PublishedEvent::Frame& PublishedEvent::frame() const {
  std::call_once(once_, [this] { build_frame(); });
  return frame_;
}

std::string_view PublishedEvent::json() const {
  std::string_view bytes = frame().bytes;
  return bytes.empty() ? bytes : bytes.substr(ipc::kFrameHeaderBytes);
}

void PublishedEvent::build_frame() const noexcept {
  try {
    std::string out;
    std::size_t guess = 128;
    if (event_.commit && event_.commit->record) guess += 128 + event_.commit->record->size();
    out.reserve(ipc::kFrameHeaderBytes + guess);
    out.append(ipc::kFrameHeaderBytes, '\0');
    append_event_json(out, event_);
    auto header = ipc::frame_header(out.size() - ipc::kFrameHeaderBytes);
    if (!header) {
      frame_.size_error = std::move(header).error();
      return;  // the oversized text is not kept
    }
    std::memcpy(out.data(), header->data(), header->size());
    frame_.bytes = std::move(out);
  } catch (const std::exception& e) {
    frame_.serialize_error = e.what();
  }
}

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
  std::vector<SharedEvent> held;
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
    }
  }
  state_.reset();
  wait_.reset();
}

std::optional<Received> EventReceiver::lag_locked(const detail::ChannelState& s) {
  const std::uint64_t held = s.mask + 1;
  const std::uint64_t oldest = s.tail > held ? s.tail - held : 0;
  if (next_ >= oldest) return std::nullopt;
  const std::uint64_t missed = oldest - next_;
  next_ = oldest;
  return Received{Received::Kind::kLagged, nullptr, missed};
}

Received EventReceiver::poll(bool register_wait) {
  detail::ChannelState& s = *state_;
  std::lock_guard lock(s.mu);
  if (next_ < s.tail) {
    if (auto lag = lag_locked(s)) return *lag;
    return {Received::Kind::kEvent, s.slots[next_++ & s.mask], 0};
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

void EventSender::send(Event event) const {
  detail::ChannelState& s = *state_;
  if (s.receivers.load(std::memory_order_relaxed) == 0) return;
  auto item = std::make_shared<const PublishedEvent>(std::move(event));
  SharedEvent overwritten;  // released after the lock, so its memory is freed outside it
  // Reused between sends on this thread so that waking allocates nothing.
  thread_local WaitList woken;
  {
    std::lock_guard lock(s.mu);
    if (s.receivers.load(std::memory_order_relaxed) == 0) return;
    overwritten = std::exchange(s.slots[s.tail & s.mask], std::move(item));
    ++s.tail;
    if (!s.waiters.empty()) {
      woken.swap(s.waiters);
      for (auto& w : woken) w->registered = false;
    }
  }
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

EventSender make_event_channel(std::size_t capacity) {
  if (capacity > (std::size_t{1} << 40))
    throw std::length_error("event channel capacity too large");
  return EventSender(
      std::make_shared<detail::ChannelState>(std::bit_ceil(std::max<std::size_t>(capacity, 1))));
}

}  // namespace driftwire
