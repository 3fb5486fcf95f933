#include "outputs/websocket/subscriber_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace driftwire {
namespace {

Event commit(std::string did, std::string collection) {
  Event e;
  e.did = std::move(did);
  e.kind = EventKind::kCommit;
  e.commit = Commit{"rev", Operation::kCreate, std::move(collection), "rk", "cid", "{}"};
  return e;
}

Event identity(std::string did) {
  Event e;
  e.did = did;
  e.kind = EventKind::kIdentity;
  e.identity = Identity{1, std::move(did), "", std::nullopt};
  return e;
}

Event account(std::string did) {
  Event e;
  e.did = did;
  e.kind = EventKind::kAccount;
  e.account = Account{1, std::move(did), "", true, std::nullopt};
  return e;
}

TEST(SubscriberFilter, CollectionsExactAndByPrefix) {
  const SubscriberFilter f(
      FilterSettings{{"app.bsky.feed.post", "app.bsky.graph.*", "app.bsky.graph.block.*", "com.a.*",
                      "com.*", "com.ab.x"},
                     {},
                     0});
  const struct {
    const char* collection;
    bool kept;
  } cases[] = {
      {"app.bsky.feed.post", true},
      {"app.bsky.feed.like", false},
      {"app.bsky.feed.posts", false},
      {"app.bsky.graph.follow", true},
      {"app.bsky.graph.block.x", true},
      {"app.bsky.graph", false},     // the prefix wants something after the dot
      {"app.bsky.graphs.x", false},  // segment boundaries count
      {"com.a.b", true},
      {"com.ab.y", true},  // covered by com.* although com.a.* sorts in between
      {"comx.a.b", false},
      {"a.b.c", false},
      {"zzz.b.c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    EXPECT_EQ(f.wants(commit("did:plc:a", c.collection)), c.kept);
  }
  // Identity and account events pass whatever the collection filter says.
  EXPECT_TRUE(f.wants(identity("did:plc:a")));
  EXPECT_TRUE(f.wants(account("did:plc:a")));
}

TEST(SubscriberFilter, DidsApplyToEveryKind) {
  const SubscriberFilter f(FilterSettings{{"app.bsky.feed.post"}, {"did:plc:a", "did:web:b.c"}, 0});
  EXPECT_TRUE(f.wants(commit("did:plc:a", "app.bsky.feed.post")));
  EXPECT_FALSE(f.wants(commit("did:plc:a", "app.bsky.feed.like")));
  EXPECT_FALSE(f.wants(commit("did:plc:x", "app.bsky.feed.post")));
  EXPECT_TRUE(f.wants(identity("did:web:b.c")));
  EXPECT_FALSE(f.wants(identity("did:plc:x")));
  EXPECT_TRUE(f.wants(account("did:plc:a")));
  EXPECT_FALSE(f.wants(account("did:plc:ab")));
}

TEST(SubscriberFilter, EmptySettingsKeepEverythingAndSizeLimit) {
  const SubscriberFilter all;
  EXPECT_TRUE(all.wants(commit("did:plc:a", "x.y.z")));
  EXPECT_TRUE(all.fits(SIZE_MAX));
  const SubscriberFilter small(FilterSettings{{}, {}, 100});
  EXPECT_TRUE(small.fits(100));
  EXPECT_FALSE(small.fits(101));
}

}  // namespace
}  // namespace driftwire
