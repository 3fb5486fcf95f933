// Keeps the event log within its bounds: events older than the retention
// period go, and the oldest go while the live data files pass max_bytes. Runs
// on a thread of its own, away from the event path, and keeps the log's
// gauges current.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "outputs/event_log/event_log.hpp"

namespace driftwire {

// One pass of both rules at wall-clock time `now_us`. The error text is the
// engine's.
Result<Ok, std::string> apply_retention(EventLog& log, std::int64_t now_us);

class EventLogRetention {
 public:
  // Applies the rules every `interval`, from the start.
  EventLogRetention(std::shared_ptr<EventLog> log, std::chrono::milliseconds interval);
  ~EventLogRetention();  // stops the thread

 private:
  std::jthread thread_;
};

}  // namespace driftwire
