// Keeps the event log within its bounds: events older than the retention
// period go, and the oldest go while the live data files pass max_bytes. Runs
// on an executor for blocking work, away from the event path, and keeps the
// log's gauges current.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "outputs/event_log/event_log.hpp"

namespace driftwire {

// One pass of both rules at wall-clock time `now_us`. The error text is the
// engine's.
Result<Ok, std::string> apply_retention(EventLog& log, std::int64_t now_us);

// Applies the rules on `blocking` every `interval`, from now until the
// executor's loop stops.
void start_event_log_retention(std::shared_ptr<EventLog> log, std::chrono::milliseconds interval,
                               boost::asio::any_io_executor blocking);

}  // namespace driftwire
