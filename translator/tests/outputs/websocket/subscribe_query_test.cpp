/*
 * Checks how the query string of a subscribe request becomes filters, a cursor and a hello flag,
 * and what body a refused query gets. List parameters gather their values over repeats, in the
 * order given. Refusals are compared as whole JSON bodies made by refusal_body, so any change to
 * an error code or message has to be made here too. The last test calls percent_decode on its own.
 */
#include "outputs/websocket/subscribe_query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace driftwire {
namespace {

using Strings = std::vector<std::string>;

// Parameters that are not known are skipped even when their name or value is badly encoded, and so
// are empty pairs, as the row starting with unknown=%zz shows. The same kind of bad encoding in
// wantedDids refuses the query.
TEST(SubscribeQuery, AcceptedQueries) {
  const struct {
    const char* query;
    Strings collections;
    Strings dids;
    std::uint64_t max_size;
    // Optional, so that a query without a cursor differs from one that gives a number. A negative
    // cursor is passed on as it is, whereas a negative size turns into 0; an empty "cursor=" is
    // refused.
    std::optional<std::int64_t> cursor;
    bool hello;
  } cases[] = {
      {"", {}, {}, 0, std::nullopt, false},
      {"wantedCollections=app.bsky.feed.post&wantedCollections=app.bsky.graph.*",
       {"app.bsky.feed.post", "app.bsky.graph.*"},
       {},
       0,
       std::nullopt,
       false},
      {"wantedDids=did%3Aplc%3Aabc&x=1&wantedDids=did:web:a.b",
       {},
       {"did:plc:abc", "did:web:a.b"},
       0,
       std::nullopt,
       false},
      {"maxMessageSizeBytes=1000&cursor=1700000000000000&requireHello=true",
       {},
       {},
       1000,
       1700000000000000,
       true},
      {"maxMessageSizeBytes=-5", {}, {}, 0, std::nullopt, false},
      {"maxMessageSizeBytes=5&maxMessageSizeBytes=7", {}, {}, 7, std::nullopt, false},  // last wins
      {"cursor=-1&compress=false&requireHello=0", {}, {}, 0, -1, false},
      {"unknown=%zz&%zz=1&&=&wantedCollections=a.b.c", {"a.b.c"}, {}, 0, std::nullopt, false},
      {"wanted%43ollections=a.b.c", {"a.b.c"}, {}, 0, std::nullopt, false},  // keys decode too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = parse_subscribe_query(c.query);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->filters.wanted_collections, c.collections);
    EXPECT_EQ(got->filters.wanted_dids, c.dids);
    EXPECT_EQ(got->filters.max_message_size_bytes, c.max_size);
    EXPECT_EQ(got->cursor, c.cursor);
    EXPECT_EQ(got->require_hello, c.hello);
  }
}

// Joins n copies of the pair with '&', so repeat("a=1", 3) gives "a=1&a=1&a=1". The copies are
// identical, which shows that repeated values count towards the limits: 101 equal collections are
// refused.
std::string repeat(const std::string& pair, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? "&" : "") + pair;
  return out;
}

// The value number in a message starts at 1 and counts within one parameter. In the second row
// a.b.c is value 1 and passes, while a.b.%2A%2A decodes to a.b.** and is reported as value 2.
TEST(SubscribeQuery, RefusalsNameTheParameter) {
  const struct {
    std::string query;
    // The cursor row needs the longer raw string delimiter j because its message contains a
    // closing parenthesis followed by a quote, which would end a plain raw string early.
    const char* body;
  } cases[] = {
      {"wantedCollections=app.bsky",
       R"({"error":"InvalidParameter","message":"wantedCollections: value 1 is neither a collection NSID nor an NSID prefix ending in .*"})"},
      {"wantedCollections=a.b.c&wantedCollections=a.b.%2A%2A",
       R"({"error":"InvalidParameter","message":"wantedCollections: value 2 is neither a collection NSID nor an NSID prefix ending in .*"})"},
      {"wantedCollections=",
       R"({"error":"InvalidParameter","message":"wantedCollections: value 1 is neither a collection NSID nor an NSID prefix ending in .*"})"},
      {repeat("wantedCollections=a.b.c", 101),
       R"({"error":"TooManyValues","message":"wantedCollections: at most 100 values"})"},
      {"wantedDids=did:plc:",
       R"({"error":"InvalidParameter","message":"wantedDids: value 1 is not a valid DID"})"},
      {"wantedDids=did%3Aplc%3Ax%2",
       R"({"error":"InvalidParameter","message":"wantedDids: malformed percent-encoding"})"},
      {repeat("wantedDids=did:plc:a", 10001),
       R"({"error":"TooManyValues","message":"wantedDids: at most 10000 values"})"},
      {"maxMessageSizeBytes=1k",
       R"({"error":"InvalidParameter","message":"maxMessageSizeBytes: not an integer"})"},
      {"maxMessageSizeBytes=99999999999999999999",
       R"({"error":"InvalidParameter","message":"maxMessageSizeBytes: not an integer"})"},
      {"cursor=",
       R"j({"error":"InvalidParameter","message":"cursor: not an integer (microseconds since the Unix epoch)"})j"},
      {"requireHello=yes",
       R"({"error":"InvalidParameter","message":"requireHello: expected true or false"})"},
      {"compress=true",
       R"({"error":"CompressionNotSupported","message":"compress: compressed streams are not supported; connect without compress=true to receive plain JSON text messages"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 80));
    auto got = parse_subscribe_query(c.query);
    // Stops the test if the query was accepted, since there would be no error to build a body
    // from.
    ASSERT_FALSE(got);
    EXPECT_EQ(refusal_body(got.error()), c.body);
  }
  // Exactly at the limits is fine.
  EXPECT_TRUE(parse_subscribe_query(repeat("wantedCollections=a.b.c", 100)));
  // Both limits are inclusive; one value more, 101 collections or 10001 DIDs, is refused in the
  // table above.
  EXPECT_TRUE(parse_subscribe_query(repeat("wantedDids=did:plc:a", 10000)));
}

TEST(SubscribeQuery, PercentDecoding) {
  std::string out;
  // Hex digits may be in either case, and a plus sign stands for a space, as in form encoding.
  EXPECT_TRUE(percent_decode("a%2Fb%2fc+d", out));
  EXPECT_EQ(out, "a/b/c d");
  // Covers a lone percent sign, a sequence cut short after one digit, and a character that is not
  // a hex digit. Only the return value is checked, so what out holds after a failure is left open.
  for (const char* bad : {"%", "%2", "%g0", "a%0"}) EXPECT_FALSE(percent_decode(bad, out)) << bad;
}

}  // namespace
}  // namespace driftwire
