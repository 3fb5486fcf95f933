#include "outputs/ipc/oversize_reports.hpp"

#include <gtest/gtest.h>

namespace driftwire {
namespace {

// Each event is reported by the first subscriber to reach it, whatever order
// several of them are met in (a subscriber that lagged past one event may
// meet a later one first); an event sent again has a new number and is
// reported again.
TEST(OversizeReports, EachEventOnceByWhoeverReachesItFirst) {
  OversizeReports reports;
  EXPECT_TRUE(reports.first_to_reach(7));  // a subscriber that skipped 5 by lag
  EXPECT_TRUE(reports.first_to_reach(5));  // the one that did not
  EXPECT_FALSE(reports.first_to_reach(7));
  EXPECT_FALSE(reports.first_to_reach(5));
  EXPECT_TRUE(reports.first_to_reach(9));  // 5 sent again
  EXPECT_FALSE(reports.first_to_reach(9));
}

}  // namespace
}  // namespace driftwire
