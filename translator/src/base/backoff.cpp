/*
 * Doubles a retry wait up to a cap, or resets it after a clean end.
 */
#include "base/backoff.hpp"

#include <limits>

namespace driftwire {

std::uint64_t next_backoff_ms(std::uint64_t backoff_ms, bool clean_end, std::uint64_t min_ms,
                              std::uint64_t max_ms) noexcept {
  if (clean_end) return min_ms;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing before multiplying keeps the product from wrapping round to a tiny wait.
  const std::uint64_t doubled = backoff_ms > kMax / 2 ? kMax : backoff_ms * 2;
  return doubled < max_ms ? doubled : max_ms;
}

}  // namespace driftwire
