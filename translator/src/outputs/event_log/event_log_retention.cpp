#include "outputs/event_log/event_log_retention.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"

namespace driftwire {

namespace net = boost::asio;

namespace {

// Deleting down to this share of max_bytes leaves room for a while, rather
// than deleting a few events on every pass.
constexpr double kSizeTarget = 0.9;

void update_gauges(const EventLog& log) {
  metrics::event_log_bytes().set(static_cast<std::int64_t>(log.live_bytes()));
  metrics::event_log_oldest_time_us().set(log.oldest_time_us().value_or(0));
}

}  // namespace

Result<Ok, std::string> apply_retention(EventLog& log, std::int64_t now_us) {
  // By age: every event before the first whose greatest time so far reaches
  // the cutoff.
  const std::int64_t cutoff = now_us - log.settings().retention.count();
  event_log::Position end = log.first_reaching(cutoff);

  // By size: whole data files, oldest first, until the rest fit. Deleting at
  // file edges frees exactly what was counted, without rewriting anything.
  const std::uint64_t max_bytes = log.settings().max_bytes;
  std::optional<event_log::Position> size_last;
  if (log.live_bytes() > max_bytes) {
    const std::vector<EventLog::DataFile> files = log.data_files();
    std::uint64_t bytes = 0;
    for (const EventLog::DataFile& f : files) bytes += f.bytes;
    const auto target = static_cast<std::uint64_t>(kSizeTarget * static_cast<double>(max_bytes));
    for (const EventLog::DataFile& f : files) {
      if (bytes <= target) break;
      bytes -= f.bytes;
      size_last = f.last;
    }
    if (size_last) end = std::max(end, *size_last + 1);
  }

  if (auto deleted = log.delete_before(end); !deleted) return deleted;
  // Files the engine keeps in its first level cannot be dropped whole: when
  // the limit needs their space, a compaction leaves their events out.
  if (size_last && log.live_bytes() > max_bytes) return log.reclaim_through(*size_last);
  return Ok{};
}

namespace {

net::awaitable<void> retention_loop(std::shared_ptr<EventLog> log,
                                    std::chrono::milliseconds interval) {
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    if (auto applied = apply_retention(*log, wall_clock_us()); !applied)
      DW_LOG(log::Level::kWarn, log::kTargetEventLog, "event log retention failed",
             {{"err", log::Text{applied.error()}}});
    update_gauges(*log);
    timer.expires_after(interval);
    co_await timer.async_wait(kNoThrow);
  }
}

}  // namespace

void start_event_log_retention(std::shared_ptr<EventLog> log, std::chrono::milliseconds interval,
                               boost::asio::any_io_executor blocking) {
  net::co_spawn(blocking, retention_loop(std::move(log), interval), net::detached);
}

}  // namespace driftwire
