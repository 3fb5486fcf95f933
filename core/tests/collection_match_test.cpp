/*
 * Checks collection_matches and collection_prefix: an entry ending in .* matches whatever starts
 * with the text before its star, and any other entry matches only the identical name.
 */
#include "driftwire/core/collection_match.hpp"

#include <gtest/gtest.h>

namespace driftwire {
namespace {

TEST(CollectionMatches, ExactNamesAndPrefixes) {
  const struct {
    std::string_view entry;
    std::string_view collection;
    bool matches;
  } cases[] = {
      {"app.bsky.feed.post", "app.bsky.feed.post", true},
      {"app.bsky.feed.post", "app.bsky.feed.postgate", false},
      {"app.bsky.feed.post", "app.bsky.feed", false},
      {"app.bsky.graph.*", "app.bsky.graph.follow", true},
      {"app.bsky.graph.*", "app.bsky.graph.list.item", true},
      {"app.bsky.graph.*", "app.bsky.graph", false},  // the prefix keeps its dot
      {"app.bsky.graph.*", "app.bsky.graphs.x", false},
      {"app.bsky.graph.*", "app.bsky.graph.*", true},
      {"app.bsky.graph*", "app.bsky.graph.follow", false},  // no dot: a name, not a prefix
      {"app.bsky.graph*", "app.bsky.graph*", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collection_matches(c.entry, c.collection), c.matches)
        << c.entry << " / " << c.collection;
  }
  // The dot stays in the prefix, which keeps app.bsky.graph.* from matching app.bsky.graphs.x;
  // nullopt marks an entry that is compared as a whole name.
  EXPECT_EQ(collection_prefix("app.bsky.graph.*"), "app.bsky.graph.");
  EXPECT_EQ(collection_prefix("app.bsky.graph"), std::nullopt);
}

}  // namespace
}  // namespace driftwire
