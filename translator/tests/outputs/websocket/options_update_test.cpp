/*
 * Checks how an options_update JSON message is turned into subscriber filters, and which reason
 * comes back when it is refused. Accepted messages are compared field by field, refused ones by
 * the exact reason constant. Lists too long to write out are built by many_dids, which tests the
 * limit on wantedDids from both sides.
 */
#include "outputs/websocket/options_update.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace driftwire {
namespace {

using Strings = std::vector<std::string>;

// The order of members and unknown extra members do not matter. An absent, null or empty list
// gives an empty filter, and an absent or null size gives 0.
TEST(OptionsUpdate, ReadsTheFilters) {
  const struct {
    const char* text;
    Strings collections;
    Strings dids;
    // A negative size becomes 0 and a whole number written as 2048.0 is taken, while 1.5 is
    // refused further down. The largest unsigned 64-bit value must come back exactly, which a
    // conversion through double would not manage.
    std::uint64_t max_size;
  } cases[] = {
      {R"({"type":"options_update","payload":{}})", {}, {}, 0},
      {R"({"type":"options_update","payload":{"wantedCollections":["app.bsky.feed.post","app.bsky.graph.*"],"wantedDids":["did:plc:a"],"maxMessageSizeBytes":500}})",
       {"app.bsky.feed.post", "app.bsky.graph.*"},
       {"did:plc:a"},
       500},
      // null is what clients in several languages write for an unset list
      {R"({"payload":{"wantedCollections":null,"wantedDids":[],"maxMessageSizeBytes":null},"type":"options_update","extra":1})",
       {},
       {},
       0},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":-3}})", {}, {}, 0},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":2048.0}})", {}, {}, 2048},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":18446744073709551615}})",
       {},
       {},
       18446744073709551615u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_options_update(c.text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->wanted_collections, c.collections);
    EXPECT_EQ(got->wanted_dids, c.dids);
    EXPECT_EQ(got->max_message_size_bytes, c.max_size);
  }
}

// Builds a message with n different DIDs; for n = 2 the list is "did:plc:0","did:plc:1". The comma
// goes before each entry but the first, so the JSON stays valid for any n, including 0.
std::string many_dids(std::size_t n) {
  std::string out = R"({"type":"options_update","payload":{"wantedDids":[)";
  for (std::size_t i = 0; i < n; ++i)
    out += (i ? ",\"did:plc:" : "\"did:plc:") + std::to_string(i) + "\"";
  return out + "]}}";
}

// The rows go from the outside in: JSON syntax, top-level object, type, payload, then single
// fields. The message with type 7 has no payload either and still reports the unknown type, so the
// type is checked first.
TEST(OptionsUpdate, RefusalsGiveAFixedReason) {
  const struct {
    // An owning string, because many_dids returns a temporary that a string_view here would
    // outlive.
    std::string text;
    std::string_view reason;
  } cases[] = {
      {"", kReasonNotJson},
      {"{\"type\":\"options_update\",", kReasonNotJson},
      {"{\"type\":\"options_update\",\"payload\":{}} x", kReasonNotJson},
      {"[1]", kReasonNotObject},
      {R"({"payload":{}})", kReasonUnknownType},
      {R"({"type":"subscribe","payload":{}})", kReasonUnknownType},
      {R"({"type":7})", kReasonUnknownType},
      {R"({"type":"options_update"})", kReasonBadPayload},
      {R"({"type":"options_update","payload":[]})", kReasonBadPayload},
      {R"({"type":"options_update","payload":{"wantedCollections":"app.bsky.feed.post"}})",
       kReasonBadCollections},
      {R"({"type":"options_update","payload":{"wantedCollections":["app.bsky"]}})",
       kReasonBadCollections},
      {R"({"type":"options_update","payload":{"wantedCollections":[1]}})", kReasonBadCollections},
      {R"({"type":"options_update","payload":{"wantedDids":["did:plc:"]}})", kReasonBadDids},
      {many_dids(10001), kReasonBadDids},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":"10"}})", kReasonBadMaxSize},
      {R"({"type":"options_update","payload":{"maxMessageSizeBytes":1.5}})", kReasonBadMaxSize},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so that a failure in the row with 10001 DIDs does not flood the output.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto got = parse_options_update(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.reason);
  }
  // The limit is inclusive: 10000 DIDs pass, while the table above has 10001 refused.
  EXPECT_TRUE(parse_options_update(many_dids(10000)));
  // Strings must be valid UTF-8.
  EXPECT_FALSE(parse_options_update("{\"type\":\"options_update\",\"payload\":{},\"x\":\"\xff\"}"));
}

}  // namespace
}  // namespace driftwire
