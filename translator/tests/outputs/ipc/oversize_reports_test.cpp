#include "outputs/ipc/oversize_reports.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace driftwire {
namespace {

PublishedEventPtr make_event(std::int64_t n) {
  Event e;
  e.did = "did:plc:big";
  e.time_us = n;
  e.kind = EventKind::kIdentity;
  e.identity = Identity{n, "did:plc:big", "2024-01-01T00:00:00Z", std::nullopt};
  return std::make_shared<const PublishedEvent>(std::move(e), EventId{n, 0});
}

// Each event is reported by the first subscriber to reach it, whatever order
// several of them are met in; an event sent again (the relay repeating a
// frame) is a new event and is reported again, even at a freed one's address.
TEST(OversizeReports, EachEventOnceByWhoeverReachesItFirst) {
  OversizeReports reports;
  PublishedEventPtr a = make_event(1), b = make_event(2);
  EXPECT_TRUE(reports.first_to_reach(a));
  EXPECT_TRUE(reports.first_to_reach(b));
  EXPECT_FALSE(reports.first_to_reach(a));  // a subscriber behind the first
  EXPECT_FALSE(reports.first_to_reach(b));

  const PublishedEvent* freed = a.get();
  a.reset();
  for (int i = 0; i < 8; ++i) {
    PublishedEventPtr again = make_event(1);
    SCOPED_TRACE(again.get() == freed ? "at the freed event's address" : "elsewhere");
    EXPECT_TRUE(reports.first_to_reach(again));
    EXPECT_FALSE(reports.first_to_reach(again));
  }
  EXPECT_FALSE(reports.first_to_reach(b));
}

}  // namespace
}  // namespace driftwire
