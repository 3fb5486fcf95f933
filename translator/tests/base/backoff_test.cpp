/*
 * Checks the reconnect wait as a pure function: the previous wait and the last outcome go in, the
 * next wait comes out. A small loop replays a list of outcomes, and a separate test covers
 * doubling near the top of the 64-bit range.
 */
#include "base/backoff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace driftwire {
namespace {

constexpr std::uint64_t kU64Max = UINT64_MAX;

// The waits the loop makes for a sequence of connection outcomes (true: clean end).
std::vector<std::uint64_t> waits(std::vector<bool> outcomes, std::uint64_t min_ms,
                                 std::uint64_t max_ms) {
  std::vector<std::uint64_t> out;
  std::uint64_t backoff = min_ms;
  for (const bool clean : outcomes) {
    // Recorded before the outcome is applied, so outcome i shows up in wait i+1 and the last
    // outcome in none. With a minimum of 5000 and a maximum of 1000, {E, C, E} gives 5000, then
    // 1000 (capped), then 5000 (reset to the minimum).
    out.push_back(backoff);
    backoff = next_backoff_ms(backoff, clean, min_ms, max_ms);
  }
  return out;
}

TEST(Backoff, WaitSequences) {
  const bool E = false, C = true;
  const struct {
    const char* name;
    std::vector<bool> outcomes;
    std::uint64_t min_ms, max_ms;
    std::vector<std::uint64_t> waits;
  } cases[] = {
      {"errors double up to the maximum",
       {E, E, E, E, E, E, E, E},
       500,
       30000,
       {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
      {"a clean end resets the wait after the next connection",
       {E, E, C, E},
       500,
       30000,
       {500, 1000, 2000, 500}},
      {"clean ends keep the minimum", {C, C, C}, 500, 30000, {500, 500, 500}},
      {"a zero minimum never grows", {E, E, E}, 0, 30000, {0, 0, 0}},
      {"a minimum above the maximum", {E, E, E}, 5000, 1000, {5000, 1000, 1000}},
      {"a clean end after a minimum above the maximum", {E, C, E}, 5000, 1000, {5000, 1000, 5000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waits(c.outcomes, c.min_ms, c.max_ms), c.waits);
  }
}

TEST(Backoff, DoublingSaturates) {
  // Doubling 2^63 would wrap to 0; two lines down, 2^63 - 1 doubles to 2^64 - 2 and still fits.
  EXPECT_EQ(next_backoff_ms(std::uint64_t{1} << 63, false, 0, kU64Max), kU64Max);
  EXPECT_EQ(next_backoff_ms(kU64Max, false, 0, kU64Max), kU64Max);
  EXPECT_EQ(next_backoff_ms((std::uint64_t{1} << 63) - 1, false, 0, kU64Max), kU64Max - 1);
  EXPECT_EQ(next_backoff_ms(kU64Max, true, 7, kU64Max), 7u);
}

}  // namespace
}  // namespace driftwire
