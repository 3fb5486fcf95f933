// Events read back from storage for a replay: their positions in emission
// order, what a subscriber's filter looks at, and their JSON, the texts in
// one buffer owned by the chunk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "driftwire/core/event.hpp"

namespace driftwire {

// An event's place in the stored stream: 1, 2, 3, ... in emission order, as
// PublishedEvent::log_position() carries it; 0 is no place.
using LogPosition = std::uint64_t;

struct LogChunk {
  struct Entry {
    LogPosition position = 0;
    std::int64_t time_us = 0;
    EventKind kind = EventKind::kCommit;
    // Offsets into `text`.
    std::uint32_t did_at = 0, did_bytes = 0;
    std::uint32_t collection_at = 0, collection_bytes = 0;
    std::uint32_t json_at = 0, json_bytes = 0;
  };
  std::vector<Entry> entries;
  std::string text;
  bool damaged = false;  // a stored record could not be read; it was skipped
  bool full = false;     // the read stopped at its limits, not at the end of the log
  LogPosition end = 0;   // the position after the last event read

  std::string_view did(const Entry& e) const { return {text.data() + e.did_at, e.did_bytes}; }
  std::string_view collection(const Entry& e) const {
    return {text.data() + e.collection_at, e.collection_bytes};
  }
  std::string_view json(const Entry& e) const { return {text.data() + e.json_at, e.json_bytes}; }
  void clear() {
    entries.clear();
    text.clear();
    damaged = false;
    full = false;
  }
};

}  // namespace driftwire
