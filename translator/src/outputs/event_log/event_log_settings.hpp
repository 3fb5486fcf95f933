// The event log's settings: the [translator.event_log] table, whose presence
// turns the log on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace driftwire {

// A bounded log of emitted events on local disk, for replay to WebSocket
// subscribers.
struct EventLogSettings {
  std::filesystem::path path = "state/events";  // a directory
  // Events older than this are deleted (retention_hours, which may have a fraction).
  std::chrono::microseconds retention = std::chrono::hours(24);
  // Live data files above this many bytes: the oldest events go first.
  std::uint64_t max_bytes = 10'000'000'000;
};

}  // namespace driftwire
