// The broadcast channel's size: its keys of [translator], and the limits a
// channel can be built within.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.hpp"

namespace driftwire {

struct ChannelSettings {
  std::size_t broadcast_buffer = 10000;  // events; rounded up to a power of two
  // What the channel's events may hold in all (their texts and JSON); the
  // oldest leave first when a new event would pass it.
  std::uint64_t broadcast_buffer_bytes = std::uint64_t{256} << 20;
};

// The largest broadcast_buffer accepted: 2^26 events. The channel reserves and
// zeroes its slots at start (16 bytes each, 1 GiB here); much more and start-up
// would risk being killed for memory instead of refusing cleanly.
inline constexpr std::uint64_t kMaxBroadcastBuffer = std::uint64_t{1} << 26;

// Rejects a broadcast_buffer that cannot form a channel (0, or above
// kMaxBroadcastBuffer), or a broadcast_buffer_bytes of 0 (which could be
// mistaken for "no limit"), with an error meant for standard error.
Result<Ok, Error> check_broadcast_buffer(std::uint64_t capacity, std::uint64_t max_bytes);

}  // namespace driftwire
