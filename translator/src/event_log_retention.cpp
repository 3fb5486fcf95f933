/*
 * Keeps the event log within its age and size limits by deleting its oldest events, on a thread
 * that runs a pass, refreshes the gauges and sleeps for the interval until it is stopped.
 */
#include "event_log_retention.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "frame_handler.hpp"
#include "logging.hpp"
#include "metrics.hpp"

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

// Works out one end position, the later of what age and size ask for, and deletes the events
// before it in a single call.
Result<Ok, std::string> apply_retention(EventLog& log, std::int64_t now_us) {
  const auto oldest = log.oldest();
  if (!oldest) return Ok{};
  event_log::Position end = *oldest;

  const std::int64_t cutoff = now_us - log.settings().retention.count();
  end = std::max(end, log.first_reaching(cutoff));

  const std::uint64_t bytes = log.live_bytes();
  const std::uint64_t max_bytes = log.settings().max_bytes;
  if (bytes > max_bytes) {
    const auto newest = log.newest().value_or(*oldest);
    // Counts events as if they were equal in size: 1200 bytes in 100 events against a limit of
    // 1000 give a share of (1200 - 900) / 1200 = 0.25, so 26 are dropped.
    const double held = static_cast<double>(newest - *oldest + 1);
    const double share =
        (static_cast<double>(bytes) - kSizeTarget * static_cast<double>(max_bytes)) /
        static_cast<double>(bytes);
    const auto drop = static_cast<event_log::Position>(held * share) + 1;
    end = std::max(end, *oldest + drop);
  }
  if (end == *oldest) return Ok{};
  return log.delete_before(end);
}

EventLogRetention::EventLogRetention(std::shared_ptr<EventLog> log,
                                     std::chrono::milliseconds interval)
    : thread_([log = std::move(log), interval](std::stop_token stop) {
        std::mutex mu;
        std::condition_variable_any tick;
        while (!stop.stop_requested()) {
          // A failure is only logged; the next pass tries again.
          if (auto applied = apply_retention(*log, wall_clock_us()); !applied)
            DW_LOG(log::Level::kWarn, log::kTargetEventLog, "event log retention failed",
                   {{"err", log::Text{applied.error()}}});
          update_gauges(*log);
          std::unique_lock lock(mu);
          // The predicate stays false, so the wait lasts the whole interval unless a stop request
          // ends it.
          tick.wait_for(lock, stop, interval, [] { return false; });
        }
      }) {}

EventLogRetention::~EventLogRetention() = default;

}  // namespace driftwire
