/*
 * Runs the upstream as one endless loop: load the cursor, connect, wait for pending cursor writes,
 * report the end, back off, repeat. The cursor file, its writer, the key directory and the
 * verification live in the coroutine's frame and so carry over from one connection to the next.
 * Only a cursor error or a failed gate ends the loop by returning; a connection error merely leads
 * to the next attempt.
 */
#include "upstream/reconnect_loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "base/backoff.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"
#include "upstream/reconnect_policy.hpp"

namespace driftwire {

namespace net = boost::asio;
using ConnectionResult = Result<Ok, Error>;

namespace {

constexpr auto kMaxWaitMs = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRun).count());

}  // namespace

net::awaitable<TaskResult> run_upstream(UpstreamSettings settings, EventSender events,
                                        CursorGate& gate, net::any_io_executor blocking) {
  const WantedCollections wanted(settings.wanted_collections.begin(),
                                 settings.wanted_collections.end());
  std::uint64_t backoff_ms = settings.reconnect_min_delay_ms;
  net::steady_timer timer(co_await net::this_coro::executor);
  CursorFile cursor_file(settings.cursor_path.native());
  // Declared after cursor_file, which it uses, so it is destroyed first.
  CursorWriter cursor_writer(cursor_file, co_await net::this_coro::executor, std::move(blocking));
  // Keys outlive connections; the frames waiting for them do not.
  std::optional<KeyDirectory> keys;
  // Holds a pointer into keys and must therefore stay declared after it, so that it is destroyed
  // first.
  std::optional<FrameVerification> verification;
  if (settings.verify.mode == VerifyMode::kFull)
    keys.emplace(co_await net::this_coro::executor, settings.verify);
  // kFull gets verification with a key directory, kOff gets neither, and any other mode gets
  // verification with a null directory.
  if (settings.verify.mode != VerifyMode::kOff)
    verification.emplace(settings.verify, keys ? &*keys : nullptr);

  for (;;) {
    metrics::upstream_connected().set(0);
    auto cursor = cursor_file.load();
    if (!cursor) co_return Unexpected{std::move(cursor).error()};
    if (!cursor->known) {
      // Unreadable before this process ever read it: connecting without the
      // cursor would skip what the file may name, so read it again shortly.
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(kNoThrow);
      // Starts over without touching backoff_ms, since no connection was attempted.
      continue;
    }

    const std::string url = connect_url(settings.upstream_url, cursor->cursor);
    const std::string starting = cursor_debug(cursor->cursor);
    DW_LOG(log::Level::kInfo, log::kTargetUpstream, "connecting to upstream",
           {{"url", log::Str{url}}, {"starting_cursor", log::Text{starting}}});

    // Several arguments, among them wanted and cursor_writer, are locals of this coroutine; they
    // stay valid because the loop waits here until the connection is over.
    const ConnectionResult result =
        co_await run_connection(url, settings, wanted, events, gate, cursor_writer,
                                verification ? &*verification : nullptr);
    // Cleared before settling and backing off, so the gauge does not show a connection during
    // those waits.
    metrics::upstream_connected().set(0);
    // The connection's final flush lands before its end is told and before
    // the file is read again, as when the write ran on this thread.
    co_await cursor_writer.settle();
    // Outranks the connection's own result: once the gate has failed, neither a clean end nor an
    // error may lead to a reconnect.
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
      // A backoff of 0 skips this loop; one above kMaxWaitMs takes several steps, and the minimum
      // also keeps the cast to a signed count in range.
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

}  // namespace driftwire
