#include "outputs/event_log/event_log_retention.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"

namespace driftwire {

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

EventLogRetention::EventLogRetention(std::shared_ptr<EventLog> log,
                                     std::chrono::milliseconds interval)
    : thread_([log = std::move(log), interval](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any tick;
        while (!stop.stop_requested()) {
          if (auto applied = apply_retention(*log, wall_clock_us()); !applied)
            DW_LOG(log::Level::kWarn, log::kTargetEventLog, "event log retention failed",
                   {{"err", log::Text{applied.error()}}});
          update_gauges(*log);
          std::unique_lock lock(mu);
          tick.wait_for(lock, stop, interval, [] { return false; });
        }
      }) {}

EventLogRetention::~EventLogRetention() = default;

}  // namespace driftwire
