/*
 * Pins the exact JSON text of commit, account and identity events by comparing whole strings, so
 * member order, omitted members and number formatting all count. Three builders fill an Event with
 * fixed values and leave only the varying parts to the caller; the tests hand the result to
 * to_json or append_event_json.
 */
#include "driftwire/core/event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace driftwire {
namespace {

// The record is text that is already JSON: the expected output holds it as a nested object, not as
// a quoted string. An absent cid or record drops its member entirely instead of writing null.
Event commit_event(Operation op, std::optional<std::string> cid,
                   std::optional<std::string> record) {
  Event e;
  e.did = "did:plc:a";
  e.time_us = 1700000000000000;
  e.kind = EventKind::kCommit;
  e.commit = Commit{"3k2a", op, "app.bsky.feed.post", "3k2b/x", std::move(cid), std::move(record)};
  return e;
}

Event account_event(std::optional<std::string> status) {
  Event e;
  e.did = "did:plc:a";
  e.time_us = -1;
  e.kind = EventKind::kAccount;
  // The largest int64 must come out digit for digit; a detour through double would round
  // 9223372036854775807 up by one. The empty time is still written, since only an absent optional
  // leaves its member out.
  e.account =
      Account{std::numeric_limits<std::int64_t>::max(), "did:plc:a", "", false, std::move(status)};
  return e;
}

Event identity_event(std::optional<std::string> handle) {
  Event e;
  e.did = "did:plc:a";
  // The smallest int64 has no positive counterpart, so formatting it by negating first would
  // overflow.
  e.time_us = std::numeric_limits<std::int64_t>::min();
  e.kind = EventKind::kIdentity;
  e.identity = Identity{0, "did:plc:a", "2024-01-01T00:00:00Z", std::move(handle)};
  return e;
}

TEST(EventJson, MemberOrderAndOmittedMembers) {
  struct Case {
    Event event;
    const char* json;
  };
  const Case cases[] = {
      {commit_event(Operation::kCreate, "bafyx", R"({"$type":"p","text":"hi"})"),
       R"({"did":"did:plc:a","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3k2a","operation":"create","collection":"app.bsky.feed.post","rkey":"3k2b/x","cid":"bafyx","record":{"$type":"p","text":"hi"}}})"},
      {commit_event(Operation::kUpdate, "bafyx", "{}"),
       R"({"did":"did:plc:a","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3k2a","operation":"update","collection":"app.bsky.feed.post","rkey":"3k2b/x","cid":"bafyx","record":{}}})"},
      {commit_event(Operation::kDelete, std::nullopt, std::nullopt),
       R"({"did":"did:plc:a","time_us":1700000000000000,"kind":"commit","commit":{"rev":"3k2a","operation":"delete","collection":"app.bsky.feed.post","rkey":"3k2b/x"}})"},
      {account_event(std::nullopt),
       R"({"did":"did:plc:a","time_us":-1,"kind":"account","account":{"seq":9223372036854775807,"did":"did:plc:a","time":"","active":false}})"},
      {account_event("deleted"),
       R"({"did":"did:plc:a","time_us":-1,"kind":"account","account":{"seq":9223372036854775807,"did":"did:plc:a","time":"","active":false,"status":"deleted"}})"},
      {identity_event(std::nullopt),
       R"({"did":"did:plc:a","time_us":-9223372036854775808,"kind":"identity","identity":{"seq":0,"did":"did:plc:a","time":"2024-01-01T00:00:00Z"}})"},
      {identity_event("a.test"),
       R"({"did":"did:plc:a","time_us":-9223372036854775808,"kind":"identity","identity":{"seq":0,"did":"did:plc:a","time":"2024-01-01T00:00:00Z","handle":"a.test"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.event), c.json);
}

TEST(EventJson, EscapesOnlyQuoteBackslashAndControls) {
  static constexpr char kRaw[] = "q\"b\\s/\x01\b\f\n\r\t\x1f\x7f é€😀\0";
  // The length is given because the text ends in a zero byte of its own; subtracting one drops
  // just the literal's terminator.
  Event e = identity_event(std::string(kRaw, sizeof kRaw - 1));
  const std::string json = to_json(e);
  // Raw literals do not process escapes, so the 0x7f byte, which must pass through unescaped, sits
  // in an ordinary literal between them.
  EXPECT_NE(json.find(R"("handle":"q\"b\\s/\u0001\b\f\n\r\t\u001f)"
                      "\x7f"
                      R"( é€😀\u0000"})"),
            std::string::npos)
      << json;
}

TEST(EventJson, AppendsToExistingBuffer) {
  std::string out = "prefix";
  append_event_json(out, identity_event(std::nullopt));
  EXPECT_EQ(out, "prefix" + to_json(identity_event(std::nullopt)));
}

}  // namespace
}  // namespace driftwire
