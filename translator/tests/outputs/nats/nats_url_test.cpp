/*
 * Checks the parsing of a comma-separated list of NATS servers and the masking of credentials
 * inside URLs. An accepted list comes back as separate trimmed URLs with one tls flag for the
 * whole list, and a refused one as an error text. Since such a text may quote the input, the
 * refusal table plants a marker password and searches each error for it. The last test calls
 * redact_urls directly on single URLs, lists and free text.
 */
#include "outputs/nats/nats_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace driftwire::nats {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// URLs come back as written apart from the surrounding blanks and tabs: a missing port stays
// missing, and an IPv6 host keeps its brackets.
TEST(NatsServerList, AcceptedLists) {
  const struct {
    std::string_view text;
    std::vector<std::string> urls;
    bool tls;
  } cases[] = {
      {"nats://127.0.0.1:4222", {"nats://127.0.0.1:4222"}, false},
      {"nats://localhost", {"nats://localhost"}, false},
      {"tls://nats.example.org:4443", {"tls://nats.example.org:4443"}, true},
      {"nats://[::1]:4222", {"nats://[::1]:4222"}, false},
      {"nats://[::1]", {"nats://[::1]"}, false},
      {" nats://a:1 ,nats://b:2,\tnats://c:65535 ",
       {"nats://a:1", "nats://b:2", "nats://c:65535"},
       false},
      {"tls://a:1,tls://b:2", {"tls://a:1", "tls://b:2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = parse_server_list(c.text);
    // Has to stop the test on failure, because the lines below dereference a result that would
    // then hold only an error.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->urls, c.urls);
    // One flag is enough for the whole list because a list that mixes both schemes is refused.
    EXPECT_EQ(got->tls, c.tls);
  }
}

// A trailing or doubled comma counts as an empty entry and refuses the whole list. Ports must be
// plain digits from 1 to 65535, so 0, 65536 and +1 all fail.
TEST(NatsServerList, RefusedListsNeverShowTheSecret) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"", "empty NATS server URL"},
      {"nats://a:1,", "empty NATS server URL"},
      {"nats://a:1,,nats://b:2", "empty NATS server URL"},
      {"127.0.0.1:4222", "does not start with nats:// or tls://"},
      {"ws://a:1", "does not start with nats:// or tls://"},
      {"NATS://a:1", "does not start with nats:// or tls://"},
      {"nats://", "is not of the form"},
      {"nats://:4222", "is not of the form"},
      {"nats://a:0", "is not of the form"},
      {"nats://a:65536", "is not of the form"},
      {"nats://a:+1", "is not of the form"},
      {"nats://a:x", "is not of the form"},
      {"nats://a:1/path", "is not of the form"},
      {"nats://a b:1", "is not of the form"},
      {"nats://[::1", "is not of the form"},
      {"nats://[]:1", "is not of the form"},
      {"nats://[::1]x", "is not of the form"},
      {"nats://a:1,tls://b:2", "mix nats:// and tls://"},
      {"nats://s3cret@a:1", "\"nats://***@a:1\" carries a user or password"},
      {"tls://me:s3cret@a:1", "\"tls://***:***@a:1\" carries a user or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto got = parse_server_list(c.text);
    ASSERT_FALSE(got);
    // Matches only part of the message, so the text around the listed fragment may change without
    // breaking the table.
    EXPECT_THAT(got.error(), HasSubstr(c.error));
    EXPECT_THAT(got.error(), Not(HasSubstr("s3cret")));
  }
}

// A lone token becomes one *** and a user with a password becomes two, so the masked text still
// shows which form was used.
TEST(NatsRedaction, UserAndPasswordOfEveryUrl) {
  const struct {
    std::string_view text;
    std::string_view redacted;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://tok@h:1", "nats://***@h:1"},
      {"nats://u:p@h:1", "nats://***:***@h:1"},
      {"nats://u:p@x@h:1", "nats://***:***@h:1"},
      {"nats://u:p@h:1,tls://v:q@k:2", "nats://***:***@h:1,tls://***:***@k:2"},
      {"connect to nats://u:p@h:1 failed", "connect to nats://***:***@h:1 failed"},
      {"nats://h:1/a@b", "nats://h:1/a@b"},  // an '@' after the authority is no user
      {"no url here @ all", "no url here @ all"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_urls(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace driftwire::nats
