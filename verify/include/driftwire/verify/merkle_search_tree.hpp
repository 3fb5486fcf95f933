// The repository's Merkle Search Tree as far as one commit's archive holds it:
// looking keys up, putting and removing keys so that the tree keeps the one
// shape its key set defines, and the CID of the root that results.
//
// Keys are record paths ("collection/rkey") compared byte by byte. A key's
// layer is the number of leading zero bits of its SHA-256, halved. A node holds
// the keys of one layer in order, with links to subtrees one layer lower before,
// between and after them: {e: [{k, p, t, v}...], l}, `k` the key's bytes after
// the `p` bytes it shares with the previous key of the node, `v` the record's
// CID, `t` the subtree after the key and `l` the one before the first (null when
// there is none), in canonical DAG-CBOR. The root is the node of the highest
// layer; an empty node may only stand between two layers (or be the whole empty
// tree).
//
// Nodes are read from the archive when an operation first needs them and checked
// then: their bytes must be the canonical encoding, their keys in order, inside
// the range their parent gives them and of the node's layer. A node that is
// needed and not in the archive fails with kMissingNode; one that breaks a rule
// with kBadNode. Nodes never needed are never read: their CIDs stand for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driftwire/core/car.hpp"
#include "driftwire/core/cid.hpp"
#include "driftwire/core/result.hpp"
#include "driftwire/verify/dag_cbor.hpp"

namespace driftwire::verify {

enum class TreeError : std::uint8_t { kMissingNode, kBadNode };

// Leading zero bits of the key's SHA-256, divided by two and rounded down.
int key_layer(std::string_view key) noexcept;

// The CID of the empty tree: one node with no entries and no subtree.
Cid empty_tree_cid() noexcept;

class PartialTree {
 public:
  // Starts over with the tree whose root node has CID `root`, its nodes read
  // from `blocks` (which must outlive the calls until the next reset).
  void reset(const BlockMap& blocks, const Cid& root);

  // The CID stored under `key`, or nothing when the tree does not hold it.
  Result<std::optional<Cid>, TreeError> get(std::string_view key);

  // Stores `value` under `key`, adding the key or replacing its value. `key`,
  // like every key given here, is the caller's text, not the tree's.
  Result<Ok, TreeError> put(std::string_view key, const Cid& value);

  // Removes `key`; a key the tree does not hold leaves it as it is.
  Result<Ok, TreeError> remove(std::string_view key);

  // The CID of the root node as the tree now stands. Every node changed since
  // the last call is encoded (and kept until the next reset, see for_each_written).
  Cid root_cid();

  // Calls `visit(cid, bytes)` for every node encoded by root_cid() since the
  // last reset.
  template <class Visit>
  void for_each_written(Visit&& visit) const {
    for (const Written& w : written_)
      visit(w.cid, std::span<const std::uint8_t>(written_bytes_).subspan(w.offset, w.size));
  }

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // A key in keys_.
  struct KeyRef {
    std::uint32_t offset = kNone;  // kNone: no key (an open end of a range)
    std::uint32_t size = 0;
  };
  struct Entry {
    KeyRef key;
    Cid value;
    std::uint32_t right = kNone;  // the subtree after this key
  };
  struct Node {
    Cid cid;  // as read, or as last encoded; stale while dirty
    std::vector<Entry> entries;
    std::uint32_t left = kNone;  // the subtree before the first key
    int layer = -1;              // -1: not yet known (the root before it is read)
    bool loaded = false;
    bool dirty = false;
    KeyRef low, high;  // an unread node's keys lie strictly between these
  };
  struct Written {
    Cid cid;
    std::size_t offset;
    std::size_t size;
  };
  struct Split {
    std::uint32_t left;
    std::uint32_t right;
  };

  std::string_view key(KeyRef k) const noexcept { return {keys_.data() + k.offset, k.size}; }
  KeyRef store_key(std::string_view k);
  std::uint32_t new_node(int layer);
  // The link before entry `i` of node `n` (its left link for i == 0).
  std::uint32_t& link_before(std::uint32_t n, std::size_t i) noexcept;
  // The position of the first entry of `n` whose key is not below `k`.
  std::size_t lower_bound(std::uint32_t n, std::string_view k) const noexcept;
  bool is_empty(std::uint32_t n) const noexcept {
    return nodes_[n].entries.empty() && nodes_[n].left == kNone;
  }

  Result<Ok, TreeError> load(std::uint32_t n);
  Result<Ok, TreeError> parse_node(std::uint32_t n, std::span<const std::uint8_t> block);
  // Below `n` (read already), `wanted` (the caller's text, never keys_, which
  // reading nodes may move) is stored as `stored`.
  Result<Ok, TreeError> insert(std::uint32_t n, std::string_view wanted, KeyRef stored, int layer,
                               const Cid& value);
  Result<Split, TreeError> split(std::uint32_t n, std::string_view k);
  Result<bool, TreeError> remove_from(std::uint32_t n, std::string_view k);
  Result<std::uint32_t, TreeError> merge(std::uint32_t a, std::uint32_t b);
  std::uint32_t wrap(std::uint32_t n, int from_layer, int to_layer);
  void encode(std::uint32_t n, ByteBuffer& out) const;
  void write(std::uint32_t n);

  const BlockMap* blocks_ = nullptr;
  std::uint32_t root_ = kNone;
  std::vector<Node> nodes_;  // reused: only the first used_ are live
  std::uint32_t used_ = 0;
  std::string keys_;
  ByteBuffer written_bytes_;
  std::vector<Written> written_;
};

}  // namespace driftwire::verify
