#include "shell/descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace driftwire {
namespace {

TEST(DescriptorLimit, SoftLimitRisesToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_cur > 64) {  // start from a low soft limit, as many systems do
    rlimit low = before;
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  auto got = raise_descriptor_limit();
  ASSERT_TRUE(got) << got.error();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(got->after, before.rlim_max);
  EXPECT_LE(got->before, got->after);
}

TEST(DescriptorLimit, ConnectionsLeaveTheServiceItsShare) {
  struct Case {
    std::uint64_t limit;
    bool event_log;
    std::uint64_t connections;
    int log_files;
  };
  const Case cases[] = {
      {512, false, 448, 128},     // the reserve of 64
      {512, true, 320, 128},      // and a quarter of the limit for the log's files
      {65536, true, 64960, 512},  // the log's files at most 512
      {24, false, 12, 20},        // a tiny limit: half of it still serves
      {100, true, 50, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(connection_budget(c.limit, c.event_log), c.connections);
    EXPECT_EQ(event_log_open_files(c.limit), c.log_files);
  }
}

}  // namespace
}  // namespace driftwire
