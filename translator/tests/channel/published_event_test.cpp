#include "channel/published_event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace driftwire {
namespace {

Event commit_event(std::string did, std::string collection) {
  Event e;
  e.did = std::move(did);
  e.time_us = 1700000000000001;
  e.kind = EventKind::kCommit;
  e.commit = Commit{.rev = "3l3qo2vutsw2b",
                    .operation = Operation::kCreate,
                    .collection = std::move(collection),
                    .rkey = "r",
                    .cid = "bafyreib",
                    .record = R"({"text":"hi"})"};
  return e;
}

// Outputs filter and route by the DID and collection an event carries; the
// JSON holds them escaped, and for texts that escaping changes, or that are
// too long for the event's compact fields, they must still read back as sent.
TEST(PublishedEvent, FactsReadBackAsTheEventHasThem) {
  const std::string long_text(70000, 'x');
  std::string long_did = "did:plc:";
  long_did += long_text;
  std::string long_collection = long_text;
  long_collection += '"';
  struct Case {
    const char* name;
    std::string did;
    std::string collection;
  } cases[] = {
      {"plain", "did:plc:abc", "app.bsky.feed.post"},
      {"escaped did", "did:plc:a\"b\\c\n", "app.bsky.feed.post"},
      {"escaped collection", "did:plc:abc", "app.\x01odd\"x"},
      {"long did", long_did, "app.bsky.feed.post"},
      {"long escaped collection", "did:plc:a\"b", long_collection},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Event e = commit_event(c.did, c.collection);
    const PublishedEventPtr p = PublishedEvent::make(e, EventId{77, 3, 0}, 12);
    EXPECT_EQ(p->json(), to_json(e));
    EXPECT_EQ(p->did(), c.did);
    EXPECT_EQ(p->collection(), c.collection);
    EXPECT_EQ(p->kind(), EventKind::kCommit);
    EXPECT_EQ(p->time_us(), e.time_us);
    EXPECT_EQ(p->id(), (EventId{77, 3, 0}));
    EXPECT_EQ(p->log_position(), 12u);
    // The event and its JSON; the texts again only where the JSON has them
    // escaped.
    EXPECT_GE(p->held_bytes(), sizeof(PublishedEvent) + p->json().size());
    EXPECT_LE(p->held_bytes(),
              sizeof(PublishedEvent) + p->json().size() + c.did.size() + c.collection.size() + 8);
  }
}

TEST(PublishedEvent, OtherKindsHaveNoCollectionAndMayHaveNoId) {
  Event e;
  e.did = "did:plc:abc";
  e.time_us = 5;
  e.kind = EventKind::kIdentity;
  e.identity.emplace();
  e.identity->did = e.did;
  e.identity->handle = "a.example";
  const PublishedEventPtr p = PublishedEvent::make(e);
  EXPECT_EQ(p->json(), to_json(e));
  EXPECT_EQ(p->did(), "did:plc:abc");
  EXPECT_EQ(p->collection(), "");
  EXPECT_EQ(p->kind(), EventKind::kIdentity);
  EXPECT_FALSE(p->id());
  EXPECT_EQ(p->log_position(), 0u);
  EXPECT_EQ(p->held_bytes(), sizeof(PublishedEvent) + p->json().size());
}

// Copies share the one event; the last holder to let go frees it (ASan
// sees a leak or a double free otherwise).
TEST(PublishedEvent, PointerCountsItsHolders) {
  PublishedEventPtr a = PublishedEvent::make(commit_event("did:plc:a", "c.d"));
  PublishedEventPtr b = a;
  PublishedEventPtr c = std::move(b);
  EXPECT_FALSE(b);
  EXPECT_EQ(a, c);
  a.reset();
  EXPECT_EQ(c->did(), "did:plc:a");
  c = PublishedEventPtr();
  EXPECT_EQ(c, nullptr);
}

}  // namespace
}  // namespace driftwire
