/*
 * Runs the reconnect loop on a thread of its own. UpstreamThread owns an io_context and the thread
 * that drives it; run spawns run_upstream there and suspends the caller's coroutine until the
 * result is back. Within the loop each round loads the cursor, runs one connection, reports its
 * end and waits out the backoff. Only a cursor error or a failed gate makes it return.
 */
#include "upstream/upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <thread>

#include "base/backoff.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "shell/supervisor.hpp"
#include "upstream/reconnect_policy.hpp"

namespace driftwire {

namespace net = boost::asio;
using ConnectionResult = Result<Ok, Error>;

namespace {

// Makes a wait hand back its error code as a value instead of throwing it; the waits below ignore
// that value.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
// Longer than any process will run; keeps waits within what the clock holds.
constexpr std::uint64_t kMaxWaitMs = std::uint64_t{100} * 365 * 24 * 3600 * 1000;

}  // namespace

// The CursorFile outlives the single connections and is passed to each of them, so loading and the
// connection's use of it share one object on this thread.
net::awaitable<TaskResult> run_upstream(UpstreamSettings settings, EventSender events,
                                        CursorGate& gate) {
  const WantedCollections wanted(settings.wanted_collections.begin(),
                                 settings.wanted_collections.end());
  std::uint64_t backoff_ms = settings.reconnect_min_delay_ms;
  net::steady_timer timer(co_await net::this_coro::executor);
  CursorFile cursor_file(settings.cursor_path.native());

  for (;;) {
    metrics::upstream_connected().set(0);
    auto cursor = cursor_file.load();
    if (!cursor) co_return Unexpected{std::move(cursor).error()};
    if (!cursor->known) {
      // Unreadable before this process ever read it: connecting without the
      // cursor would skip what the file may name, so read it again shortly.
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(kNoThrow);
      // Retries without touching backoff_ms, since no connection was attempted.
      continue;
    }

    const std::string url = connect_url(settings.upstream_url, cursor->cursor);
    const std::string starting = cursor_debug(cursor->cursor);
    DW_LOG(log::Level::kInfo, log::kTargetUpstream, "connecting to upstream",
           {{"url", log::Str{url}}, {"starting_cursor", log::Text{starting}}});

    const ConnectionResult result =
        co_await run_connection(url, settings, wanted, events, gate, cursor_file);
    metrics::upstream_connected().set(0);
    // Looked at before the connection's own result, because a failed gate must end the task
    // however the connection ended.
    if (auto failed = gate.failure()) co_return Unexpected{std::move(*failed)};
    const bool clean = result.has_value();
    if (clean) {
      DW_LOG(log::Level::kWarn, log::kTargetUpstream,
             "upstream loop ended cleanly (stream closed)");
    } else {
      DW_LOG(log::Level::kError, log::kTargetUpstream, "upstream loop exited with error",
             {{"err", log::Text{result.error().message}}});
    }
    metrics::upstream_reconnects(clean ? metrics::ReconnectCause::kCleanEof
                                       : metrics::ReconnectCause::kError)
        .add();
    DW_LOG(log::Level::kInfo, log::kTargetUpstream, "reconnecting after backoff",
           {{"backoff_ms", std::uint64_t{backoff_ms}}});

    // Waits of any length, in steps the clock can represent.
    for (std::uint64_t left = backoff_ms; left > 0;) {
      // The cap is 3,153,600,000,000 ms, about 3.15e18 ns, which fits a signed 64-bit nanosecond
      // count (up to about 9.22e18). A backoff of 5000 takes one step, and 0 skips the loop.
      const std::uint64_t step = std::min<std::uint64_t>(left, kMaxWaitMs);
      timer.expires_after(std::chrono::milliseconds(static_cast<std::int64_t>(step)));
      co_await timer.async_wait(kNoThrow);
      left -= step;
    }
    // Computed after the wait, so the first reconnect waits exactly reconnect_min_delay_ms.
    backoff_ms = next_backoff_ms(backoff_ms, clean, settings.reconnect_min_delay_ms,
                                 settings.reconnect_max_delay_ms);
  }
}

struct UpstreamThread::Loop {
  net::io_context ioc{1};
  // Keeps the io_context from running out of work before run has spawned its task, or after that
  // task has returned.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  // Must stay the last member: the thread starts as soon as it is constructed and uses ioc, which
  // has to exist by then.
  std::thread thread{[this] { drive(ioc); }};
};

UpstreamThread::UpstreamThread() : loop_(std::make_unique<Loop>()) {}

UpstreamThread::~UpstreamThread() { stop(); }

// Ends the loop without waiting for its task: a suspended run_upstream is not resumed. Can be
// called again, as the destructor does, because a joined thread is no longer joinable. Must not be
// called on the loop's own thread, which cannot join itself.
void UpstreamThread::stop() {
  loop_->ioc.stop();
  if (loop_->thread.joinable()) loop_->thread.join();
}

namespace {

// co_spawn hands over results that can be default-constructed; a TaskResult
// cannot, so it travels through `out`.
net::awaitable<void> store_result(net::awaitable<TaskResult> task, std::optional<TaskResult>& out) {
  // Writes on the loop's thread into a variable of the waiting coroutine; it is read only after
  // this coroutine has completed, so no lock is needed.
  out.emplace(co_await std::move(task));
}

}  // namespace

// The caller resumes on its own executor, not on the loop's thread. Meanwhile gate is used on the
// loop's thread, by reference, so it must outlive the task.
net::awaitable<TaskResult> UpstreamThread::run(UpstreamSettings settings, EventSender events,
                                               CursorGate& gate) {
  std::optional<TaskResult> result;
  co_await net::co_spawn(
      loop_->ioc, store_result(run_upstream(std::move(settings), std::move(events), gate), result),
      net::use_awaitable);
  // An exception from the task is rethrown by the co_await above, so result holds a value whenever
  // this line is reached.
  co_return std::move(*result);
}

}  // namespace driftwire
