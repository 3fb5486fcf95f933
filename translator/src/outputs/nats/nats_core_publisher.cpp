/*
 * Publishes channel events over core NATS with two coroutines on one executor. keep_connection()
 * connects, retries with backoff and then sleeps; read_events() takes events while connected and
 * passes each through take() to publish(). They share the connection object and are woken through
 * two latches, which connection_up() and connection_closed() fill.
 */
#include "outputs/nats/nats_core_publisher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <utility>

#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"

namespace driftwire::nats {
namespace {

namespace net = boost::asio;

// Events taken from the channel in one go before publishing them.
constexpr std::size_t kReadBatch = 256;

}  // namespace

CorePublisher::CorePublisher(net::any_io_executor executor, const NatsPublisherSettings& settings,
                             OptionsPtr options, EventReceiver events)
    : executor_(executor),
      delays_{settings.retry_min_delay_ms, settings.retry_max_delay_ms},
      messages_(settings.subject_prefix),
      wake_keeper_(executor, 1),
      wake_reader_(executor, 1),
      conn_(executor, std::move(options), *this),
      receiver_(std::move(events)) {}

void CorePublisher::spawn(const std::function<void(std::exception_ptr)>& ended) {
  // The keeper loops for good, while the reader returns normally once the event channel is closed;
  // an exception from either reaches `ended`.
  net::co_spawn(executor_, keep_connection(), ended);
  net::co_spawn(executor_, read_events(), ended);
}

void CorePublisher::connection_up() {
  wake(wake_reader_);
  // When connect() was called by the keeper itself, this wake-up stays in the latch and costs one
  // extra pass: the connection is open, so the keeper just waits again.
  wake(wake_keeper_);
}

void CorePublisher::connection_closed() {
  // Must come before the wake-up: the keeper connects anew only when open() is false.
  conn_.drop();
  wake(wake_keeper_);
}

net::awaitable<void> CorePublisher::keep_connection() {
  net::steady_timer timer(co_await net::this_coro::executor);
  std::uint64_t backoff_ms = delays_.min_ms;
  for (;;) {
    if (!conn_.open()) {
      if (auto r = conn_.connect(); !r) {
        backoff_ms = co_await wait_after_failure(timer, "NATS connection failed", r.error(),
                                                 backoff_ms, delays_);
        continue;
      }
    }
    // Reached only with an open connection, so the next outage starts again from the shortest
    // wait.
    backoff_ms = delays_.min_ms;
    co_await wake_keeper_.async_receive(kNoThrow);
  }
}

// Events are taken only while connected, so that an absent NATS shows as lag.
net::awaitable<void> CorePublisher::read_events() {
  for (;;) {
    while (!conn_.connected()) co_await wake_reader_.async_receive(kNoThrow);
    // The connection may go away during this wait; the item is still handed on, and the publish
    // status decides how it is counted.
    Received item = co_await receiver_.recv();
    if (!take(std::move(item))) co_return;
    // Counting starts at 1 for the item awaited above, so a round takes at most 256. A lost
    // connection ends the round early and leaves the rest in the channel.
    for (std::size_t n = 1; n < kReadBatch && conn_.connected(); ++n) {
      item = receiver_.try_recv();
      if (item.kind == Received::Kind::kEmpty) break;
      if (!take(std::move(item))) co_return;
    }
  }
}

// False when the channel is closed.
bool CorePublisher::take(Received item) {
  switch (item.kind) {
    case Received::Kind::kEvent:
      publish(*item.event);
      return true;
    case Received::Kind::kLagged:
      // One lag report can stand for many events: missing 12 adds 12 to the counter but logs one
      // line.
      metrics::events_dropped(metrics::DropReason::kNatsLag).add(item.missed);
      DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS publisher lagged", {{"lag", item.missed}});
      return true;
    case Received::Kind::kClosed:
    case Received::Kind::kEmpty:
      break;
  }
  return false;
}

void CorePublisher::publish(const PublishedEvent& pe) {
  const std::string_view json = pe.json();
  const MsgPtr msg = messages_.build(pe, json, std::nullopt, conn_.max_payload());
  if (!msg) {
    PublishReport::oversized(pe, json.size(), conn_.max_payload());
    return;
  }
  const natsStatus s = natsConnection_PublishMsg(conn_.get(), msg.get());
  if (s == NATS_OK) {
    report_.published();
  } else if (s == NATS_MAX_PAYLOAD) {
    // The client can still refuse a message that passed the check in build(); it then counts as
    // dropped for size, not as a publish error.
    PublishReport::oversized(pe, json.size(), conn_.max_payload());
  } else {
    report_.failed(s);
  }
}

}  // namespace driftwire::nats
