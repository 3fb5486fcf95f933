/*
 * Checks the two channel size settings, the event count first, so that when both are out of range
 * only broadcast_buffer is reported.
 */
#include "channel/channel_settings.hpp"

#include <fmt/format.h>

namespace driftwire {

Result<Ok, Error> check_broadcast_buffer(std::uint64_t capacity, std::uint64_t max_bytes) {
  // Both ends are allowed: 1 and 67108864 pass, 67108865 is refused.
  if (capacity < 1 || capacity > kMaxBroadcastBuffer) {
    return Unexpected{
        Error{"cannot create the event channel",
              {fmt::format("broadcast_buffer is {}, expected a number of events from 1 to {}",
                           capacity, kMaxBroadcastBuffer)}}};
  }
  if (max_bytes == 0) {
    return Unexpected{Error{"cannot create the event channel",
                            {"broadcast_buffer_bytes is 0, expected at least 1"}}};
  }
  return Ok{};
}

}  // namespace driftwire
