// How one event is laid out in the event log: its key (the position in
// emission order) and its value (what replay filters on, then the JSON), so
// that replay never parses JSON. Stored data is read back with every length
// checked: a damaged record is reported, never read past.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel/log_chunk.hpp"
#include "driftwire/core/event.hpp"

namespace driftwire::event_log {

// Positions count from 1; the key is the position in big-endian order, so
// that the engine's byte order is emission order.
using Position = LogPosition;
inline constexpr std::size_t kKeyBytes = 8;
using Key = std::array<char, kKeyBytes>;

Key encode_key(Position position) noexcept;
// The position of an 8-byte key; absent for any other length.
std::optional<Position> decode_key(std::string_view key) noexcept;

// One stored event, its texts viewing the stored value.
struct RecordView {
  std::int64_t time_us = 0;
  // The greatest time_us of this event and every event stored before it.
  // Never decreases along the log, so a cursor is found by binary search
  // even when the wall clock stepped back.
  std::int64_t max_time_us = 0;
  EventKind kind = EventKind::kCommit;
  std::string_view did;
  std::string_view collection;  // empty unless kind is commit
  std::string_view json;
};

// Appends the value of `record` to `out`.
void encode_value(std::string& out, const RecordView& record);

// The record a stored value holds; absent when the value is damaged.
std::optional<RecordView> decode_value(std::string_view value) noexcept;

}  // namespace driftwire::event_log
