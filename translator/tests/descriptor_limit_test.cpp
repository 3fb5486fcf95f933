/*
 * Lowers the soft limit on open descriptors to 64 where it is higher, calls
 * raise_descriptor_limit() and checks both its report and the limit the system then gives.
 */
#include "descriptor_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace driftwire {
namespace {

TEST(DescriptorLimit, SoftLimitRisesToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_cur > 64) {  // start from a low soft limit, as many systems do
    // Copied from before, so the hard limit stays as it was.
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

}  // namespace
}  // namespace driftwire
