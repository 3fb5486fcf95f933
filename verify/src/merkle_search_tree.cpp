#include "driftwire/verify/merkle_search_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "driftwire/verify/sha256.hpp"

namespace driftwire::verify {
namespace {

// Links between nodes must be the one CID form the repository allows.
bool is_tree_link(const Cid& cid) noexcept {
  return cid.version == 1 && cid.codec == 0x71 && cid.hash_code == 0x12 && cid.digest_size == 32;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::size_t shared_prefix(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Reads a node's bytes as its canonical DAG-CBOR, piece by piece: every head
// in its shortest form, the map keys in their one order, links as tag 42 around
// 0x00 and exactly one binary CID. Anything else fails, so that only the one
// encoding of a node is read as that node.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::span<const std::uint8_t> in) : in_(in) {}

  bool byte(std::uint8_t b) noexcept {
    if (pos_ >= in_.size() || in_[pos_] != b) return false;
    ++pos_;
    return true;
  }
  // A one-letter map key.
  bool key(char k) noexcept { return byte(0x61) && byte(static_cast<std::uint8_t>(k)); }
  // A head of major type `major` and its argument, in the shortest form.
  bool head(std::uint8_t major, std::uint64_t& arg) noexcept {
    if (pos_ >= in_.size() || (in_[pos_] >> 5) != major) return false;
    const std::uint8_t info = in_[pos_++] & 0x1f;
    if (info < 24) {
      arg = info;
      return true;
    }
    if (info > 27) return false;
    const std::size_t n = std::size_t{1} << (info - 24);
    if (in_.size() - pos_ < n) return false;
    arg = 0;
    for (std::size_t i = 0; i < n; ++i) arg = (arg << 8) | in_[pos_++];
    return arg >= (info == 24 ? 24 : std::uint64_t{1} << (4 * n));
  }
  bool bytes(std::span<const std::uint8_t>& out) noexcept {
    std::uint64_t n = 0;
    if (!head(2, n) || n > in_.size() - pos_) return false;
    out = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }
  // A CID link, or null where `nullable`.
  bool link(std::optional<Cid>& out, bool nullable) noexcept {
    out.reset();
    if (nullable && byte(0xf6)) return true;
    std::span<const std::uint8_t> b;
    if (!byte(0xd8) || !byte(0x2a) || !bytes(b) || b.empty() || b[0] != 0x00) return false;
    const auto cid = read_cid(b, 1);
    if (!cid || cid->next != b.size()) return false;
    out = cid->cid;
    return true;
  }
  bool at_end() const noexcept { return pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

constexpr std::uint8_t kEmptyNode[] = {0xa2, 0x61, 'e', 0x80, 0x61, 'l', 0xf6};

}  // namespace

int key_layer(std::string_view key) noexcept {
  const Sha256Digest digest = sha256(as_bytes(key));
  int zeros = 0;
  for (const std::uint8_t b : digest) {
    zeros += std::countl_zero(b);
    if (b != 0) break;
  }
  return zeros / 2;
}

Cid empty_tree_cid() noexcept { return dag_cbor_cid(kEmptyNode); }

void PartialTree::reset(const BlockMap& blocks, const Cid& root) {
  // One unusually large archive must not pin its memory for good.
  constexpr std::size_t kKeptNodes = 4096;
  constexpr std::size_t kKeptBytes = 256 * 1024;
  if (nodes_.size() > kKeptNodes) nodes_ = {};
  if (keys_.capacity() > kKeptBytes) keys_ = {};
  if (written_bytes_.capacity() > kKeptBytes) written_bytes_ = {};
  blocks_ = &blocks;
  used_ = 0;
  keys_.clear();
  written_.clear();
  written_bytes_.clear();
  root_ = new_node(-1);
  Node& node = nodes_[root_];
  node.cid = root;
  node.loaded = false;
  node.dirty = false;
}

PartialTree::KeyRef PartialTree::store_key(std::string_view k) {
  KeyRef ref{static_cast<std::uint32_t>(keys_.size()), static_cast<std::uint32_t>(k.size())};
  keys_.append(k);
  return ref;
}

std::uint32_t PartialTree::new_node(int layer) {
  if (used_ == nodes_.size()) nodes_.emplace_back();
  Node& node = nodes_[used_];
  node.entries.clear();
  node.left = kNone;
  node.layer = layer;
  node.loaded = true;
  node.dirty = true;
  node.low = KeyRef{};
  node.high = KeyRef{};
  return used_++;
}

std::uint32_t& PartialTree::link_before(std::uint32_t n, std::size_t i) noexcept {
  Node& node = nodes_[n];
  return i == 0 ? node.left : node.entries[i - 1].right;
}

std::size_t PartialTree::lower_bound(std::uint32_t n, std::string_view k) const noexcept {
  const std::vector<Entry>& entries = nodes_[n].entries;
  const auto it = std::partition_point(entries.begin(), entries.end(),
                                       [&](const Entry& e) { return key(e.key) < k; });
  return static_cast<std::size_t>(it - entries.begin());
}

Result<Ok, TreeError> PartialTree::load(std::uint32_t n) {
  if (nodes_[n].loaded) return Ok{};
  const Bytes* block = blocks_->find(nodes_[n].cid);
  if (block == nullptr) return Unexpected{TreeError::kMissingNode};
  return parse_node(n, *block);
}

Result<Ok, TreeError> PartialTree::parse_node(std::uint32_t n,
                                              std::span<const std::uint8_t> block) {
  const Unexpected<TreeError> bad{TreeError::kBadNode};
  CanonicalReader in(block);
  std::uint64_t count = 0;
  if (!in.byte(0xa2) || !in.key('e') || !in.head(4, count) || count > block.size()) return bad;

  // The entries first, their subtrees after: creating a node may move nodes_.
  std::optional<Cid> rights[64];
  std::vector<std::optional<Cid>> more_rights;
  if (count > std::size(rights)) more_rights.resize(count);
  std::optional<Cid>* right = count > std::size(rights) ? more_rights.data() : rights;

  Node& node = nodes_[n];
  node.entries.clear();
  node.entries.reserve(count);
  KeyRef previous;
  for (std::size_t i = 0; i < count; ++i) {
    std::span<const std::uint8_t> suffix;
    std::uint64_t prefix = 0;
    std::optional<Cid> value;
    if (!in.byte(0xa4) || !in.key('k') || !in.bytes(suffix) || !in.key('p') ||
        !in.head(0, prefix) || !in.key('t') || !in.link(right[i], true) || !in.key('v') ||
        !in.link(value, false))
      return bad;
    // `p` is all that the key shares with the previous one, no more, no less.
    if (prefix > previous.size) return bad;
    if (prefix < previous.size && !suffix.empty() &&
        static_cast<char>(suffix[0]) == keys_[previous.offset + prefix])
      return bad;
    // The key is the previous key's first `prefix` bytes and the suffix.
    keys_.reserve(keys_.size() + prefix + suffix.size());
    const KeyRef full{static_cast<std::uint32_t>(keys_.size()),
                      static_cast<std::uint32_t>(prefix + suffix.size())};
    if (prefix > 0) keys_.append(keys_.data() + previous.offset, prefix);
    keys_.append(reinterpret_cast<const char*>(suffix.data()), suffix.size());
    if (full.size == 0 || (i > 0 && !(key(previous) < key(full)))) return bad;
    node.entries.push_back(Entry{full, *value, kNone});
    previous = full;
  }
  std::optional<Cid> left;
  if (!in.key('l') || !in.link(left, true) || !in.at_end()) return bad;
  if (left && !is_tree_link(*left)) return bad;
  for (std::size_t i = 0; i < count; ++i)
    if (right[i] && !is_tree_link(*right[i])) return bad;

  // Where the node stands: the root takes the layer of its keys; any other node
  // sits one layer below its parent and inside the range its parent gives it.
  if (node.layer < 0) {
    if (node.entries.empty()) {
      if (left) return bad;  // an empty root above a subtree
    } else {
      node.layer = key_layer(key(node.entries.front().key));
    }
  } else if (node.entries.empty() && !left) {
    return bad;  // an empty node at the bottom
  }
  for (const Entry& entry : node.entries)
    if (key_layer(key(entry.key)) != node.layer) return bad;
  if (!node.entries.empty()) {
    if (node.low.offset != kNone && !(key(node.low) < key(node.entries.front().key))) return bad;
    if (node.high.offset != kNone && !(key(node.entries.back().key) < key(node.high))) return bad;
  }
  const bool has_links =
      left || std::any_of(right, right + count, [](const auto& c) { return c.has_value(); });
  if (node.layer == 0 && has_links) return bad;

  // Subtrees: unread nodes one layer lower, between their neighbouring keys.
  const int child_layer = node.layer - 1;
  const KeyRef low = node.low;
  const KeyRef high = node.high;
  const auto stub = [&](const Cid& cid, KeyRef lo, KeyRef hi) {
    const std::uint32_t c = new_node(child_layer);
    Node& child = nodes_[c];
    child.cid = cid;
    child.loaded = false;
    child.dirty = false;
    child.low = lo;
    child.high = hi;
    return c;
  };
  if (left) {
    const KeyRef hi = nodes_[n].entries.empty() ? high : nodes_[n].entries.front().key;
    const std::uint32_t c = stub(*left, low, hi);
    nodes_[n].left = c;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!right[i]) continue;
    const std::vector<Entry>& entries = nodes_[n].entries;
    const KeyRef lo = entries[i].key;
    const KeyRef hi = i + 1 < entries.size() ? entries[i + 1].key : high;
    const std::uint32_t c = stub(*right[i], lo, hi);
    nodes_[n].entries[i].right = c;
  }
  nodes_[n].loaded = true;
  nodes_[n].dirty = false;
  return Ok{};
}

Result<std::optional<Cid>, TreeError> PartialTree::get(std::string_view k) {
  std::uint32_t n = root_;
  for (;;) {
    if (auto r = load(n); !r) return Unexpected{r.error()};
    const std::size_t i = lower_bound(n, k);
    const std::vector<Entry>& entries = nodes_[n].entries;
    if (i < entries.size() && key(entries[i].key) == k) return std::optional<Cid>(entries[i].value);
    n = link_before(n, i);
    if (n == kNone) return std::optional<Cid>();
  }
}

Result<Ok, TreeError> PartialTree::put(std::string_view k, const Cid& value) {
  if (auto r = load(root_); !r) return r;
  const int layer = key_layer(k);
  const KeyRef stored = store_key(k);
  if (is_empty(root_)) {
    Node& root = nodes_[root_];
    root.layer = layer;
    root.entries.push_back(Entry{stored, value, kNone});
    root.dirty = true;
    return Ok{};
  }
  const int top = nodes_[root_].layer;
  if (layer <= top) return insert(root_, k, stored, layer, value);

  // A key above the root: the whole tree splits around it, each half lifted
  // by empty nodes to the layer just below the new root.
  const auto halves = split(root_, k);
  if (!halves) return Unexpected{halves.error()};
  const std::uint32_t left = wrap(halves->left, top, layer - 1);
  const std::uint32_t right = wrap(halves->right, top, layer - 1);
  const std::uint32_t r = new_node(layer);
  nodes_[r].left = left;
  nodes_[r].entries.push_back(Entry{stored, value, right});
  root_ = r;
  return Ok{};
}

Result<Ok, TreeError> PartialTree::insert(std::uint32_t n, std::string_view wanted, KeyRef stored,
                                          int layer, const Cid& value) {
  const std::size_t i = lower_bound(n, wanted);
  {
    std::vector<Entry>& entries = nodes_[n].entries;
    if (i < entries.size() && key(entries[i].key) == wanted) {
      entries[i].value = value;
      nodes_[n].dirty = true;
      return Ok{};
    }
  }
  const int node_layer = nodes_[n].layer;
  const std::uint32_t child = link_before(n, i);
  if (layer == node_layer) {
    // The key joins this node; the subtree it falls into splits around it.
    const auto halves = split(child, wanted);
    if (!halves) return Unexpected{halves.error()};
    link_before(n, i) = halves->left;
    std::vector<Entry>& entries = nodes_[n].entries;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i),
                   Entry{stored, value, halves->right});
    nodes_[n].dirty = true;
    return Ok{};
  }
  if (child == kNone) {
    // A new subtree: the key, lifted by empty nodes to the layer below this one.
    std::uint32_t leaf = new_node(layer);
    nodes_[leaf].entries.push_back(Entry{stored, value, kNone});
    const std::uint32_t top = wrap(leaf, layer, node_layer - 1);
    link_before(n, i) = top;
    nodes_[n].dirty = true;
    return Ok{};
  }
  if (auto r = load(child); !r) return r;
  if (auto r = insert(child, wanted, stored, layer, value); !r) return r;
  nodes_[n].dirty = true;
  return Ok{};
}

Result<PartialTree::Split, TreeError> PartialTree::split(std::uint32_t n, std::string_view k) {
  if (n == kNone) return Split{kNone, kNone};
  if (auto r = load(n); !r) return Unexpected{r.error()};
  const std::size_t i = lower_bound(n, k);
  const auto inner = split(link_before(n, i), k);
  if (!inner) return inner;
  // `n` keeps the keys below `k`, a new node takes those above.
  const std::uint32_t r = new_node(nodes_[n].layer);
  Node& low = nodes_[n];
  Node& high = nodes_[r];
  high.entries.assign(low.entries.begin() + static_cast<std::ptrdiff_t>(i), low.entries.end());
  high.left = inner->right;
  low.entries.resize(i);
  link_before(n, i) = inner->left;
  low.dirty = true;
  return Split{is_empty(n) ? kNone : n, is_empty(r) ? kNone : r};
}

std::uint32_t PartialTree::wrap(std::uint32_t n, int from_layer, int to_layer) {
  if (n == kNone) return kNone;
  for (int layer = from_layer + 1; layer <= to_layer; ++layer) {
    const std::uint32_t w = new_node(layer);
    nodes_[w].left = n;
    n = w;
  }
  return n;
}

Result<Ok, TreeError> PartialTree::remove(std::string_view k) {
  if (auto r = load(root_); !r) return r;
  const auto removed = remove_from(root_, k);
  if (!removed) return Unexpected{removed.error()};
  // The root is never an empty node above a subtree: the subtree takes its place.
  while (*removed && nodes_[root_].entries.empty() && nodes_[root_].left != kNone) {
    root_ = nodes_[root_].left;
    if (auto r = load(root_); !r) return r;
  }
  return Ok{};
}

Result<bool, TreeError> PartialTree::remove_from(std::uint32_t n, std::string_view k) {
  const std::size_t i = lower_bound(n, k);
  if (i < nodes_[n].entries.size() && key(nodes_[n].entries[i].key) == k) {
    // The subtrees on both sides of the key become one.
    const auto merged = merge(link_before(n, i), nodes_[n].entries[i].right);
    if (!merged) return Unexpected{merged.error()};
    std::vector<Entry>& entries = nodes_[n].entries;
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    link_before(n, i) = *merged;
    nodes_[n].dirty = true;
    return true;
  }
  const std::uint32_t child = link_before(n, i);
  if (child == kNone) return false;
  if (auto r = load(child); !r) return Unexpected{r.error()};
  const auto removed = remove_from(child, k);
  if (!removed || !*removed) return removed;
  if (is_empty(child)) link_before(n, i) = kNone;
  nodes_[n].dirty = true;
  return true;
}

Result<std::uint32_t, TreeError> PartialTree::merge(std::uint32_t a, std::uint32_t b) {
  if (a == kNone) return b;
  if (b == kNone) return a;
  if (auto r = load(a); !r) return Unexpected{r.error()};
  if (auto r = load(b); !r) return Unexpected{r.error()};
  // `a`'s last subtree and `b`'s first hold neighbouring keys: they merge too.
  const std::uint32_t a_last =
      nodes_[a].entries.empty() ? nodes_[a].left : nodes_[a].entries.back().right;
  const auto middle = merge(a_last, nodes_[b].left);
  if (!middle) return middle;
  Node& into = nodes_[a];
  const Node& from = nodes_[b];
  (into.entries.empty() ? into.left : into.entries.back().right) = *middle;
  into.entries.insert(into.entries.end(), from.entries.begin(), from.entries.end());
  into.dirty = true;
  return a;
}

void PartialTree::encode(std::uint32_t n, ByteBuffer& out) const {
  const Node& node = nodes_[n];
  // Written straight into memory sized for the worst case: a head takes at most
  // 9 bytes, a link 12 and a CID; an entry is a key suffix and four of each.
  constexpr std::size_t kLinkBytes = 12 + kMaxCidBytes;
  std::size_t bound = 16 + kLinkBytes;
  for (const Entry& entry : node.entries) bound += 8 + 4 * 9 + 2 * kLinkBytes + entry.key.size;
  const std::size_t start = out.size();
  out.resize(start + bound);
  std::uint8_t* p = out.data() + start;
  const auto head = [&](std::uint8_t major, std::uint64_t arg) {
    const auto m = static_cast<std::uint8_t>(major << 5);
    if (arg < 24) {
      *p++ = static_cast<std::uint8_t>(m | arg);
      return;
    }
    const int n = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffff ? 4 : 8;
    *p++ = static_cast<std::uint8_t>(m | (24 + std::countr_zero(static_cast<unsigned>(n))));
    for (int i = n - 1; i >= 0; --i) *p++ = static_cast<std::uint8_t>(arg >> (8 * i));
  };
  const auto key_name = [&](char k) {
    *p++ = 0x61;
    *p++ = static_cast<std::uint8_t>(k);
  };
  const auto link = [&](const Cid* cid) {
    if (cid == nullptr) {
      *p++ = 0xf6;
      return;
    }
    std::uint8_t binary[kMaxCidBytes];
    const std::size_t size = write_cid_binary(*cid, binary);
    *p++ = 0xd8;
    *p++ = 0x2a;
    head(2, size + 1);
    *p++ = 0x00;
    std::memcpy(p, binary, size);
    p += size;
  };
  const auto child = [&](std::uint32_t c) { return c == kNone ? nullptr : &nodes_[c].cid; };

  *p++ = 0xa2;
  key_name('e');
  head(4, node.entries.size());
  std::string_view previous;
  for (const Entry& entry : node.entries) {
    const std::string_view k = key(entry.key);
    const std::size_t prefix = shared_prefix(previous, k);
    *p++ = 0xa4;
    key_name('k');
    head(2, k.size() - prefix);
    std::memcpy(p, k.data() + prefix, k.size() - prefix);
    p += k.size() - prefix;
    key_name('p');
    head(0, prefix);
    key_name('t');
    link(child(entry.right));
    key_name('v');
    link(&entry.value);
    previous = k;
  }
  key_name('l');
  link(child(node.left));
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void PartialTree::write(std::uint32_t n) {
  if (!nodes_[n].dirty) return;
  // Children first: a node's bytes hold their CIDs.
  if (nodes_[n].left != kNone) write(nodes_[n].left);
  for (const Entry& entry : nodes_[n].entries)
    if (entry.right != kNone) write(entry.right);
  const std::size_t offset = written_bytes_.size();
  encode(n, written_bytes_);
  const std::size_t size = written_bytes_.size() - offset;
  Node& node = nodes_[n];
  node.cid = dag_cbor_cid(std::span<const std::uint8_t>(written_bytes_).subspan(offset, size));
  node.dirty = false;
  written_.push_back(Written{node.cid, offset, size});
}

Cid PartialTree::root_cid() {
  write(root_);
  return nodes_[root_].cid;
}

}  // namespace driftwire::verify
