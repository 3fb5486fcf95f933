// The accept loop the service's listeners share. It accepts only while the
// connections of all listeners together stay within the process's connection
// budget (each holds a slot of it until its socket is gone), so that clients
// can never take the descriptors the service needs for itself; while the
// budget is spent, connections wait in the listen backlog. A failed accept is
// reported at most once a second, with the count of failures left out, and
// never ends the listener unless the listener itself was closed.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "base/error_report.hpp"
#include "base/log_throttle.hpp"
#include "base/logging.hpp"
#include "base/no_throw.hpp"
#include "base/slot_counter.hpp"

namespace driftwire {

namespace accept_detail {

// While the budget is spent: how often to look again.
inline constexpr std::chrono::milliseconds kBudgetPoll{20};
// After a failed accept (out of descriptors, buffers or memory), which lasts
// a while: the waiting connection keeps the listener ready, so retrying at
// once would spin.
inline constexpr std::chrono::milliseconds kFailurePause{100};

inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(kNoThrow);
}

}  // namespace accept_detail

// Accepts on `acceptor` until it is closed. Each connection gets an executor
// from `next_executor()` and is handed to `on_accepted(socket, lease)`, the
// lease holding its slot of `budget` (to be kept as long as the socket).
// `on_failure(ec, suppressed)` reports a failed accept when one is due. When
// the budget is spent, WARN "accepting paused: descriptors kept for the
// service" goes out under `log_target`, at most once a second. Returns the
// error that closed the listener.
template <typename Acceptor, typename NextExecutor, typename OnAccepted, typename OnFailure>
boost::asio::awaitable<TaskResult> accept_loop(Acceptor& acceptor, SlotCounter& budget,
                                               std::string_view log_target,
                                               NextExecutor next_executor, OnAccepted on_accepted,
                                               OnFailure on_failure) {
  namespace net = boost::asio;
  LogThrottle throttle;
  LogThrottle paused_throttle;
  bool paused = false;
  for (;;) {
    SlotCounter::Lease slot = budget.take();
    if (!slot) {
      if (!paused) {
        paused = true;
        if (const auto suppressed = paused_throttle.due(LogThrottle::Clock::now()))
          DW_LOG(log::Level::kWarn, log_target,
                 "accepting paused: descriptors kept for the service",
                 {{"connections", budget.used()}, {"suppressed", *suppressed}});
      }
      co_await accept_detail::pause_for(accept_detail::kBudgetPoll);
      continue;
    }
    paused = false;
    auto [ec, socket] = co_await acceptor.async_accept(next_executor(), kNoThrow);
    if (!ec) {
      on_accepted(std::move(socket), std::move(slot));
      continue;
    }
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec == net::error::operation_aborted) co_return Unexpected{Error{io_error_text(ec), {}}};
    if (const auto suppressed = throttle.due(LogThrottle::Clock::now()))
      on_failure(ec, *suppressed);
    // A peer that gave up before being accepted leaves nothing to wait for.
    if (ec != net::error::connection_aborted)
      co_await accept_detail::pause_for(accept_detail::kFailurePause);
  }
}

}  // namespace driftwire
