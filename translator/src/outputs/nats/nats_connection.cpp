/*
 * Runs one client connection at a time and links the client's callbacks to this object through a
 * numbered route. connect() opens the route and drop() closes it; the handlers ignore a report
 * whose number is not the current route_. State changes go to the connected flag and its gauge
 * first, then to the owner. The waits at the end space out a caller's failed attempts.
 */
#include "outputs/nats/nats_connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"

namespace driftwire::nats {

namespace net = boost::asio;

// The route closes while the connection still exists; the members then go in reverse order, the
// connection before the options it was made with.
Connection::~Connection() { close_route(route_); }

Result<Ok, std::string> Connection::connect() {
  // The route has to exist before connecting, since the options carry its number to the callbacks.
  // route_ takes it over only on success; a failed attempt closes it again.
  const std::uint64_t route = open_route(executor_, this);
  natsOptions* o = options_.get();
  route_connection_events(o, route);
  natsConnection* nc = nullptr;
  const natsStatus s = natsConnection_Connect(&nc, o);
  if (s != NATS_OK) {
    close_route(route);
    return Unexpected{error_text(s)};
  }
  conn_.reset(nc);
  route_ = route;
  max_payload_ = natsConnection_GetMaxPayload(nc);
  const std::string url = connected_url();
  DW_LOG(log::Level::kInfo, log::kTargetNats, "NATS connected", {{"url", log::Str{url}}});
  // Comes after max_payload_ and before connection_up(), so an owner acting on the news finds both
  // up to date.
  set_connected(true);
  owner_.connection_up();
  return Ok{};
}

void Connection::drop() {
  // Closed first, so that what the client reports while being destroyed does not come back here.
  // Zeroing route_ makes the handlers pass over a report still carrying the old number.
  close_route(route_);
  route_ = 0;
  conn_.reset();
  set_connected(false);
}

void Connection::on_disconnected(std::uint64_t route) {
  // The second test tells the owner once per loss, even if the disconnect is reported again.
  if (route != route_ || !connected_) return;
  set_connected(false);
  owner_.connection_lost();
  const std::string err = connection_error_text(conn_.get());
  if (err.empty()) {
    DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS connection lost");
  } else {
    DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS connection lost", {{"err", log::Text{err}}});
  }
}

void Connection::on_reconnected(std::uint64_t route) {
  if (route != route_) return;
  // The client may have moved to another server of the list, with a different limit.
  max_payload_ = natsConnection_GetMaxPayload(conn_.get());
  const std::string url = connected_url();
  DW_LOG(log::Level::kInfo, log::kTargetNats, "NATS reconnected", {{"url", log::Str{url}}});
  set_connected(true);
  owner_.connection_up();
}

void Connection::on_closed(std::uint64_t route) {
  if (route != route_) return;
  // Read before connection_closed(), because the owner answers with drop(), which destroys the
  // connection the text comes from.
  const std::string err = connection_error_text(conn_.get());
  DW_LOG(log::Level::kError, log::kTargetNats, "NATS connection closed", {{"err", log::Text{err}}});
  owner_.connection_closed();
}

void Connection::on_async_error(std::uint64_t route, std::string err) {
  if (route != route_) return;
  metrics::nats_publish_errors().add();
  DW_LOG(log::Level::kWarn, log::kTargetNats, "NATS error", {{"err", log::Text{err}}});
}

void Connection::set_connected(bool connected) {
  connected_ = connected;
  metrics::nats_connected().set(connected ? 1 : 0);
}

std::string Connection::connected_url() const {
  char buf[512] = {};
  if (natsConnection_GetConnectedUrl(conn_.get(), buf, sizeof buf) != NATS_OK) return {};
  return redact_urls(buf);
}

net::awaitable<std::uint64_t> wait_after_failure(net::steady_timer& timer, std::string_view what,
                                                 const std::string& err, std::uint64_t backoff_ms,
                                                 RetryDelays delays) {
  DW_LOG(log::Level::kError, log::kTargetNats, what,
         {{"err", log::Text{err}}, {"backoff_ms", backoff_ms}});
  co_await sleep_ms(timer, backoff_ms);
  co_return next_backoff_ms(backoff_ms, false, delays.min_ms, delays.max_ms);
}

net::awaitable<void> sleep_ms(net::steady_timer& timer, std::uint64_t ms) {
  // 2^40 ms is about 35 years and still fits a clock counting nanoseconds in 64 bits. A wait of
  // 2^40 + 5 ms takes two steps, 2^40 and then 5; a wait of 0 never touches the timer.
  constexpr std::uint64_t kMaxStepMs = std::uint64_t{1} << 40;
  for (std::uint64_t left = ms; left > 0;) {
    const std::uint64_t step = std::min(left, kMaxStepMs);
    timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(step)));
    co_await timer.async_wait(kNoThrow);
    left -= step;
  }
}

}  // namespace driftwire::nats
