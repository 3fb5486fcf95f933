/*
 * Checks PartialTree against a builder that makes the same trees straight from their definition.
 * The builder sorts keys into layers with layer_of, writes nodes with encode_node and keeps them
 * in Blocks, whose map the tree reads. A key set has one tree only, so comparing root CIDs
 * compares whole trees, which is how the random test judges its puts and removes. The other tests
 * leave nodes out of the map or write them wrongly on purpose, and look at the error a lookup
 * gives. A tree needs reset with a map and a root before use.
 */
#include "driftwire/verify/merkle_search_tree.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <map>
#include <random>
#include <string>

namespace driftwire::verify {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// The layer of a key as the repository format defines it, computed here apart
// from the library.
int layer_of(std::string_view key) {
  std::uint8_t digest[32];
  SHA256(reinterpret_cast<const std::uint8_t*>(key.data()), key.size(), digest);
  int zeros = 0;
  // A zero byte adds 8 and the count runs on into the next byte; the first non-zero byte ends it.
  // Two zero bits make one layer, rounded down: a digest starting 00 1f counts 8 + 3 = 11 zeros,
  // which is layer 5.
  for (std::uint8_t b : digest) {
    zeros += std::countl_zero(b);
    if (b != 0) break;
  }
  return zeros / 2;
}

TEST(KeyLayer, WorkedExamplesOfTheRepositoryFormat) {
  const std::pair<std::string_view, int> cases[] = {
      {"2653ae71", 0},
      {"blue", 1},
      {"app.bsky.feed.post/454397e440ec", 4},
      {"app.bsky.feed.post/9adeb165882c", 8},
  };
  for (const auto& [key, layer] : cases) {
    EXPECT_EQ(key_layer(key), layer) << key;
    // The reference is held to the same examples, because the expected trees below are only as
    // right as layer_of.
    EXPECT_EQ(layer_of(key), layer) << key;
  }
}

Cid value_cid(std::string_view seed) {
  // No block is stored for a value, so the trees link to CIDs their block map does not hold. Equal
  // seeds give equal CIDs, which lets a test work out a value again from its key.
  ByteVec bytes(seed.begin(), seed.end());
  return dag_cbor_cid(bytes);
}

// One key of a node, with `right` linking the subtree of keys between this one and the next. An
// unset `right` is written as null, not left out.
struct NodeEntry {
  std::string key;
  Cid value;
  std::optional<Cid> right;
  std::size_t prefix = SIZE_MAX;  // the shared length written, when not the true one
};

// A node in canonical DAG-CBOR, written here from the format's description.
ByteVec encode_node(const std::vector<NodeEntry>& entries, const std::optional<Cid>& left) {
  // A map of two pairs, "e" for the entries and "l" for the left link. The pairs must keep this
  // order, as must k, p, t, v within an entry, because the CID depends on every byte.
  ByteVec out{0xa2, 0x61, 'e'};
  append_cbor_head(out, 4, entries.size());
  std::string previous;
  for (const NodeEntry& e : entries) {
    std::size_t p = 0;
    while (p < previous.size() && p < e.key.size() && previous[p] == e.key[p]) ++p;
    // The suffix is cut at the true shared length even when `prefix` overrides the number written,
    // so an override changes that number alone. For "app/a1" after "app/a0", p is 5 and the suffix
    // is "1".
    const std::size_t cut = p;
    if (e.prefix != SIZE_MAX) p = e.prefix;
    out.insert(out.end(), {0xa4, 0x61, 'k'});
    append_cbor_bytes(
        out, {reinterpret_cast<const std::uint8_t*>(e.key.data()) + cut, e.key.size() - cut});
    out.insert(out.end(), {0x61, 'p'});
    append_cbor_head(out, 0, p);
    out.insert(out.end(), {0x61, 't'});
    e.right ? append_cid_link(out, *e.right) : append_cbor_null(out);
    out.insert(out.end(), {0x61, 'v'});
    append_cid_link(out, e.value);
    previous = e.key;
  }
  out.insert(out.end(), {0x61, 'l'});
  left ? append_cid_link(out, *left) : append_cbor_null(out);
  return out;
}

// Blocks held for a BlockMap that views them.
struct Blocks {
  // A deque leaves its elements in place when it grows at the end, so the views in `map` stay
  // valid as more blocks are added.
  std::deque<ByteVec> storage;
  BlockMap map;

  Cid add(ByteVec block) {
    // The CID has to be taken before the move empties `block`. The map entry is then made from the
    // stored copy, as the parameter is gone once this returns.
    const Cid cid = dag_cbor_cid(block);
    storage.push_back(std::move(block));
    map.insert_or_assign(cid, storage.back());
    return cid;
  }
};

using KeyValues = std::map<std::string, Cid>;

// The one tree of `kv` (keys of layer `layer` and below), built straight from
// its definition: this layer's keys in one node, what lies between them in
// subtrees one layer down.
std::optional<Cid> build(const std::vector<std::pair<std::string, Cid>>& kv, int layer,
                         Blocks& blocks) {
  // No keys means no node, and the parent writes a null link. Keys that all lie below this layer
  // still give a node here, with no entries and only a left link, so that each step down is
  // exactly one layer. `kv` must be sorted and hold no key above `layer`.
  if (kv.empty()) return std::nullopt;
  std::vector<NodeEntry> entries;
  std::optional<Cid> left;
  std::vector<std::pair<std::string, Cid>> gap;
  // Turns the keys gathered since the last entry into a subtree and hangs it on that entry's
  // right, or on the node's left if there is no entry yet. With a and d of layer 0 around C of
  // layer 1, {a} becomes the left link and {d} the right of C.
  const auto close_gap = [&] {
    std::optional<Cid> sub = layer > 0 ? build(gap, layer - 1, blocks) : std::nullopt;
    (entries.empty() ? left : entries.back().right) = sub;
    gap.clear();
  };
  for (const auto& item : kv) {
    if (layer_of(item.first) == layer) {
      // This must come before the push_back, or the keys before this one would hang on its own
      // right side.
      close_gap();
      entries.push_back({item.first, item.second, std::nullopt});
    } else {
      gap.push_back(item);
    }
  }
  // The keys after the last entry have no later key to close their gap.
  close_gap();
  return blocks.add(encode_node(entries, left));
}

Cid build_tree(const KeyValues& kv, Blocks& blocks) {
  int top = 0;
  // The root sits at the highest layer any key has, so the root of a non-empty tree has at least
  // one entry of its own.
  for (const auto& [k, v] : kv) top = std::max(top, layer_of(k));
  const std::vector<std::pair<std::string, Cid>> sorted(kv.begin(), kv.end());
  if (auto root = build(sorted, top, blocks)) return *root;
  // Only an empty key set gets here: its root is a real node with no entries and a null left link.
  return blocks.add(encode_node({}, std::nullopt));
}

TEST(PartialTree, EmptyTreeCidIsTheEmptyNode) {
  Blocks blocks;
  EXPECT_EQ(build_tree({}, blocks), empty_tree_cid());
}

// Random key sets, changed by puts and removes in random order: the tree always
// ends as the one tree of its final key set, byte for byte, and finds every key.
TEST(PartialTree, ChangesGiveTheTreeOfTheNewKeySet) {
  std::mt19937 rng(20240601);
  const auto random_key = [&] {
    static constexpr char kChars[] = "234567abcdefghijklmnopqrstuvwxyz";
    std::string k = rng() % 2 ? "app.bsky.feed.post/" : "app.bsky.feed.like/";
    // The alphabet has 32 letters and a closing NUL, which the remainder of 32 keeps out of the
    // keys.
    for (int i = 0; i < 13; ++i) k += kChars[rng() % 32];
    return k;
  };
  int top_layer = 0;
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    KeyValues before;
    // The first 100 trials hold 0 to 11 keys, so that empty and tiny trees come up often; later
    // ones hold up to 399.
    const std::size_t size = rng() % (trial < 100 ? 12 : 400);
    while (before.size() < size) {
      const std::string k = random_key();
      before.emplace(k, value_cid(k));
    }
    // Removes, puts of new keys and new values for old ones, shuffled.
    std::vector<std::pair<std::string, std::optional<Cid>>> changes;
    for (const auto& [k, v] : before) {
      // About one key in eight is removed, one in eight gets a new value and the rest stay.
      const unsigned roll = rng() % 8;
      if (roll == 0) changes.emplace_back(k, std::nullopt);
      if (roll == 1) changes.emplace_back(k, value_cid(k + "'"));
    }
    for (std::size_t i = rng() % (size / 4 + 3); i > 0; --i) {
      const std::string k = random_key();
      changes.emplace_back(k, value_cid(k));
    }
    std::shuffle(changes.begin(), changes.end(), rng);
    KeyValues after = before;
    // Applied in the same order as to the tree below, so a key that came up twice would still end
    // the same in both.
    for (const auto& [k, v] : changes) v ? void(after[k] = *v) : void(after.erase(k));
    for (const auto& [k, v] : after) top_layer = std::max(top_layer, layer_of(k));

    Blocks blocks;
    const Cid root = build_tree(before, blocks);
    // The new tree gets blocks of its own, so that a node left over from the old tree is not found
    // in them later.
    Blocks expected;
    const Cid want = build_tree(after, expected);

    PartialTree tree;
    tree.reset(blocks.map, root);
    EXPECT_EQ(tree.root_cid(), root);
    for (const auto& [k, v] : changes) ASSERT_TRUE(v ? tree.put(k, *v) : tree.remove(k));
    ASSERT_EQ(tree.root_cid(), want);
    // The result has two levels: an error if a node could not be read, and inside it an empty
    // optional if the key is absent. An absent key becomes a default CID here and fails the
    // comparison.
    for (const auto& [k, v] : after) ASSERT_EQ(tree.get(k)->value_or(Cid{}), v) << k;
    for (const auto& [k, v] : changes) {
      if (!after.contains(k)) {
        EXPECT_FALSE(*tree.get(k)) << k;
      }
    }
    // The nodes written are the new tree's own.
    tree.for_each_written([&](const Cid& cid, std::span<const std::uint8_t> bytes) {
      const Bytes* block = expected.map.find(cid);
      // A failed ASSERT leaves only this lambda, so the remaining nodes are still visited.
      ASSERT_NE(block, nullptr);
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), block->begin(), block->end()));
    });
  }
  EXPECT_GE(top_layer, 3);  // trees several layers deep were among them
}

TEST(PartialTree, ANodeTheArchiveLacksIsReportedOnlyWhenNeeded) {
  KeyValues kv;
  for (int i = 0; kv.size() < 60; ++i)
    kv.emplace("app.bsky.graph.follow/" + std::to_string(i), Cid{});
  Blocks blocks;
  const Cid root = build_tree(kv, blocks);
  PartialTree tree;
  // Drop every block but the root.
  Blocks only_root;
  only_root.add(ByteVec(blocks.map.find(root)->begin(), blocks.map.find(root)->end()));
  tree.reset(only_root.map, root);
  std::size_t found_in_root = 0;
  std::size_t missing = 0;
  // Every key is in the full tree, so a lookup either ends in the root or needs a dropped subtree.
  // It must then report the missing node, not say that the key is absent.
  for (const auto& [k, v] : kv) {
    const auto got = tree.get(k);
    if (got) {
      ++found_in_root;
      EXPECT_TRUE(got->has_value());
    } else {
      ++missing;
      EXPECT_EQ(got.error(), TreeError::kMissingNode);
    }
  }
  EXPECT_GT(found_in_root, 0u);
  EXPECT_GT(missing, 0u);
  // With no node at all, even the root is missing.
  Blocks none;
  // The same tree is reset on purpose: the root it read before must not answer for the new map.
  tree.reset(none.map, root);
  EXPECT_EQ(tree.get("a").error(), TreeError::kMissingNode);
}

// Keys of each layer, for making nodes by hand.
std::string key_of_layer(int layer, int skip = 0) {
  for (int i = 0;; ++i) {
    std::string k = "app.bsky.feed.post/" + std::to_string(i);
    // `skip` goes down only on a key of the right layer, so skip = 1 gives the second such key.
    if (layer_of(k) == layer && skip-- == 0) return k;
  }
}

TEST(PartialTree, NodesThatBreakTheFormatAreRefused) {
  const std::string a0 = key_of_layer(0), b0 = key_of_layer(0, 1), c1 = key_of_layer(1);
  // Sorted as strings, since counting order differs: ".../10" comes before ".../9". minmax returns
  // references, so a0 and b0 must be named variables that outlive them.
  const auto [low0, high0] = std::minmax(a0, b0);
  const Cid v = value_cid("v");
  struct Case {
    const char* what;
    std::function<Cid(Blocks&)> make;  // the root
  };
  const Case cases[] = {
      {"keys out of order",
       [&](Blocks& b) {
         return b.add(encode_node({{high0, v, {}}, {low0, v, {}}}, {}));
       }},
      {"a key of another layer in the node",
       [&](Blocks& b) {
         return b.add(encode_node({{low0, v, {}}, {c1, v, {}}}, {}));
       }},
      {"an empty node at the bottom",
       [&](Blocks& b) {
         // An empty range is written as a null link, never as a link to an empty node.
         const Cid empty = b.add(encode_node({}, {}));
         return b.add(encode_node({{c1, v, empty}}, {}));
       }},
      {"an empty root above a subtree",
       [&](Blocks& b) {
         // The tree of low0 alone is the leaf itself, so the node above it is one layer too many.
         const Cid leaf = b.add(encode_node({{low0, v, {}}}, {}));
         return b.add(encode_node({}, leaf));
       }},
      {"a subtree below layer 0",
       [&](Blocks& b) {
         const Cid leaf = b.add(encode_node({{low0, v, {}}}, {}));
         // high0 puts this node at layer 0, where no link may lead further down; the key order
         // itself is right.
         return b.add(encode_node({{high0, v, {}}}, leaf));
       }},
      {"a subtree key outside its range",
       [&](Blocks& b) {
         const bool left_of_c1 = low0 < c1;
         const Cid leaf = b.add(encode_node({{left_of_c1 ? low0 : high0, v, {}}}, {}));
         // Put the leaf on the wrong side of c1.
         return left_of_c1 ? b.add(encode_node({{c1, v, leaf}}, {}))
                           : b.add(encode_node({{c1, v, {}}}, leaf));
       }},
      {"a prefix longer than the previous key",
       [&](Blocks& b) {
         return b.add(encode_node({{low0, v, {}}, {high0, v, {}, low0.size() + 1}}, {}));
       }},
      {"a prefix shorter than the keys share",
       [&](Blocks& b) {
         return b.add(encode_node({{low0, v, {}}, {high0, v, {}, 0}}, {}));
       }},
      {"an entry without its subtree link",
       [&](Blocks& b) {
         // Written by hand because encode_node always writes "t"; this entry is a map of three
         // pairs.
         ByteVec node{0xa2, 0x61, 'e', 0x81, 0xa3, 0x61, 'k'};
         append_cbor_bytes(node, {reinterpret_cast<const std::uint8_t*>(low0.data()), low0.size()});
         node.insert(node.end(), {0x61, 'p', 0x00, 0x61, 'v'});
         append_cid_link(node, v);
         node.insert(node.end(), {0x61, 'l', 0xf6});
         return b.add(node);
       }},
      {"keys of the node map in another order",
       [&](Blocks& b) {
         ByteVec node{0xa2, 0x61, 'l', 0xf6, 0x61, 'e', 0x80};
         return b.add(node);
       }},
      {"a subtree linked by a raw CID",
       [&](Blocks& b) {
         Cid leaf = b.add(encode_node({{low0, v, {}}}, {}));
         // Changed after the block was added, so the block stays in the map under its proper CID
         // and only the link differs.
         leaf.codec = 0x55;
         return b.add(encode_node({{c1, v, {}}}, leaf));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Blocks blocks;
    const Cid root = c.make(blocks);
    PartialTree tree;
    tree.reset(blocks.map, root);
    // Some lookup reaches the bad node (only those that read it can tell).
    bool refused = false;
    // "a" sorts before all the keys and "zzz" after them, so the probes also go down both outer
    // edges of the tree.
    for (const std::string& probe : {std::string("a"), low0, high0, c1, std::string("zzz")}) {
      const auto got = tree.get(probe);
      if (!got) {
        EXPECT_EQ(got.error(), TreeError::kBadNode);
        refused = true;
      }
    }
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace driftwire::verify
