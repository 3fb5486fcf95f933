#include "channel/dedupe_window.hpp"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

namespace driftwire {
namespace {

using namespace std::chrono_literals;
using Clock = DedupeWindow::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1'800'000'000s;

TEST(DedupeWindow, SecondCopyWithinTheWindowIsSeen) {
  DedupeWindow w(300s);
  EXPECT_FALSE(w.seen_or_insert(0x4200, kStart));
  EXPECT_TRUE(w.seen_or_insert(0x4200, kStart));
  EXPECT_FALSE(w.seen_or_insert(0x4300, kStart));
  EXPECT_TRUE(w.seen_or_insert(0x4200, kStart + 300s));  // the window's last moment
  EXPECT_TRUE(w.seen_or_insert(0x4300, kStart + 300s));
  // Differing only in the low byte, where the table keeps its time stamp: the
  // same 56-bit identity.
  EXPECT_TRUE(w.seen_or_insert(0x427f, kStart + 300s));
  // Zero is a valid identity, though an empty slot is zero.
  EXPECT_FALSE(w.seen_or_insert(0, kStart));
  EXPECT_TRUE(w.seen_or_insert(0, kStart));
}

TEST(DedupeWindow, ForgottenAfterTheWindowAndAnEighth) {  // 300 s + 37.5 s
  DedupeWindow w(300s);
  EXPECT_FALSE(w.seen_or_insert(7, kStart));
  EXPECT_FALSE(w.seen_or_insert(7, kStart + 337'501ms));  // remembered anew
  EXPECT_TRUE(w.seen_or_insert(7, kStart + 600s));
  // A jump far ahead forgets everything at once; a clock that goes back
  // forgets nothing.
  EXPECT_FALSE(w.seen_or_insert(7, kStart + 100h));
  EXPECT_TRUE(w.seen_or_insert(7, kStart));
  EXPECT_EQ(w.size(), 1u);
}

// Against a plain map under random traffic: each identity must be reported
// while younger than the window and forgotten once older than window +
// window/8. The table runs up to 70% full, where runs of neighbours are
// long enough for the removal that shifts entries back to matter; it grows
// past its first size and shrinks again.
TEST(DedupeWindow, AgreesWithAMapUnderGrowthAndExpiry) {
  const auto window = 8s;
  const auto slack = window / DedupeWindow::kBucketsPerWindow;
  DedupeWindow w(window);
  std::unordered_map<std::uint64_t, Clock::time_point> first_seen;
  std::mt19937_64 rng(25);
  Clock::time_point now = kStart;
  std::size_t checked = 0;
  for (int step = 0; step < 200'000; ++step) {
    // Busy for the first half, then a trickle: the table must shrink.
    now += step < 100'000 ? 100us : 5ms;
    std::uint64_t id = (rng() % 40'000 + 1) * 0x9e3779b97f4a7c15;  // a pool of 40,000, spread
    const auto it = first_seen.find(id);
    const bool seen = w.seen_or_insert(id, now);
    if (it != first_seen.end() && now - it->second <= window) {
      ASSERT_TRUE(seen) << step;
      ++checked;
    } else if (it == first_seen.end() || now - it->second > window + slack) {
      ASSERT_FALSE(seen) << step;
      first_seen[id] = now;
    } else if (!seen) {
      first_seen[id] = now;  // forgotten in the slack: either answer is right
    }
  }
  EXPECT_GT(checked, 10'000u);
  EXPECT_LT(w.memory_bytes(), 64u * 1024);  // shrunk back after the busy half
}

// Measured, not timed: every remembered identity costs at most 32 bytes of
// table once past the table's smallest size, as it grows and as entries age.
TEST(DedupeWindow, AtMost32BytesPerRememberedIdentity) {
  DedupeWindow w(300s);
  std::mt19937_64 rng(7);
  Clock::time_point now = kStart;
  double worst = 0;
  // 2,000 events a second for two windows.
  for (int i = 0; i < 2'000 * 600; ++i) {
    now += 500us;
    w.seen_or_insert(rng(), now);
    if (w.size() >= 5'000 && i % 997 == 0)
      worst = std::max(worst, static_cast<double>(w.memory_bytes()) / w.size());
  }
  EXPECT_LE(worst, 32.0);
  EXPECT_LE(w.size(), 2'000u * (300 + 300 / 8 + 1));
  RecordProperty("worst_bytes_per_identity", std::to_string(worst));
}

}  // namespace
}  // namespace driftwire
