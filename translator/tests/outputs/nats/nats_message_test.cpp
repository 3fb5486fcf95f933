#include "outputs/nats/nats_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace driftwire::nats {
namespace {

PublishedEventPtr post_event(std::optional<EventId> id) {
  Event e;
  e.kind = EventKind::kCommit;
  e.commit.emplace();
  e.commit->collection = "app.bsky.feed.post";
  return PublishedEvent::make(e, id);
}

// The header's value, or nullopt when the message has none.
std::optional<std::string> header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || !value) return std::nullopt;
  return std::string(value);
}

TEST(NatsMessage, HeadersAndTheMaxPayloadBoundary) {
  // Messages need the client library started (the publisher's first client
  // call does that).
  ASSERT_EQ(nats_Open(-1), NATS_OK);
  const std::string json(64, 'x');
  // The client sends "NATS/1.0\r\n", "Key: Value\r\n" per header and "\r\n":
  // 12 bytes without headers, 36 with "Nats-Msg-Id: 1234567:0", 69 with
  // "Nats-Expected-Last-Sequence: 42" as well.
  const struct {
    const char* name;
    std::optional<EventId> id;
    std::optional<std::uint64_t> expected;
    std::int64_t max_payload;
    bool built;
  } cases[] = {
      {"no limit", EventId{1234567, 0}, 42, 0, true},
      {"a negative limit is none", EventId{1234567, 0}, 42, -1, true},
      {"id: exactly the limit", EventId{1234567, 0}, std::nullopt, 64 + 36, true},
      {"id: one byte over", EventId{1234567, 0}, std::nullopt, 64 + 35, false},
      {"id and sequence: exactly the limit", EventId{1234567, 0}, 42, 64 + 69, true},
      {"id and sequence: one byte over", EventId{1234567, 0}, 42, 64 + 68, false},
      // After messages with headers: nothing of them is left over.
      {"no id: exactly the limit", std::nullopt, std::nullopt, 64 + 12, true},
      {"no id: one byte over", std::nullopt, std::nullopt, 64 + 11, false},
  };
  MessageBuilder builder("dw");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PublishedEventPtr held = post_event(c.id);
    const PublishedEvent& pe = *held;
    const MsgPtr msg = builder.build(pe, json, c.expected, c.max_payload);
    ASSERT_EQ(msg != nullptr, c.built);
    if (!msg) continue;
    EXPECT_STREQ(natsMsg_GetSubject(msg.get()), "dw.commit.app.bsky.feed.post");
    EXPECT_EQ(std::string(natsMsg_GetData(msg.get()), natsMsg_GetDataLength(msg.get())), json);
    EXPECT_EQ(header(msg.get(), kMsgIdHeader),
              c.id ? std::optional<std::string>("1234567:0") : std::nullopt);
    EXPECT_EQ(header(msg.get(), kExpectedSeqHeader),
              c.expected ? std::optional<std::string>("42") : std::nullopt);
  }
}

TEST(NatsMessage, MsgIdText) {
  EXPECT_EQ(msg_id_text(EventId{7, 3}), "7:3");
  EXPECT_EQ(msg_id_text(std::nullopt), "");
}

}  // namespace
}  // namespace driftwire::nats
