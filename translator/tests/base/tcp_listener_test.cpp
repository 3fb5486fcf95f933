/*
 * Runs a table of bind strings through parse_bind_address and checks either the host and port it
 * yields or the exact error message.
 */
#include "base/tcp_listener.hpp"

#include <gtest/gtest.h>

namespace driftwire {
namespace {

TEST(ParseBindAddress, Forms) {
  struct Case {
    const char* bind;
    const char* host;  // nullptr: error expected
    unsigned port;
    const char* error;
  };
  // A missing colon or an empty host gives the address error; once a host is split off, a port
  // that is empty, not a number, negative or past 65535 gives the port error. Port 0 is valid, and
  // the brackets of an IPv6 host are dropped.
  const Case cases[] = {
      {"127.0.0.1:9001", "127.0.0.1", 9001, nullptr},
      {"[::1]:80", "::1", 80, nullptr},
      {"localhost:0", "localhost", 0, nullptr},
      {"", nullptr, 0, "invalid socket address"},
      {"127.0.0.1", nullptr, 0, "invalid socket address"},
      {":9001", nullptr, 0, "invalid socket address"},
      {"127.0.0.1:http", nullptr, 0, "invalid port value"},
      {"127.0.0.1:", nullptr, 0, "invalid port value"},
      {"127.0.0.1:65536", nullptr, 0, "invalid port value"},
      {"127.0.0.1:-1", nullptr, 0, "invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    auto got = parse_bind_address(c.bind);
    if (c.host) {
      // ASSERT ends the test here, so got-> below is not reached on an error.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->host, c.host);
      EXPECT_EQ(got->port, c.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

}  // namespace
}  // namespace driftwire
