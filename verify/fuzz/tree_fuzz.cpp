// libFuzzer entry point for the tree walker and the undoing of operations. The
// input is a list of operations, one a line ("+key" puts a value under key,
// "-key" removes it, "?key" looks it up), an empty line, then a CAR archive:
// the tree is the one its root names (the root commit's `data` when the root is
// a commit), or the empty tree when there is no archive. Whatever the input,
// changes that succeed must give a tree that holds what it was told; undoing
// them must give the first tree back (when every block is what its CID names);
// and from the empty tree, the result must be the tree that putting the final
// keys in order gives (the shape depends on the keys alone).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "driftwire/core/car.hpp"
#include "driftwire/core/cbor.hpp"
#include "driftwire/core/varint.hpp"
#include "driftwire/verify/commit_object.hpp"
#include "driftwire/verify/merkle_search_tree.hpp"

namespace {

using namespace driftwire;
using namespace driftwire::verify;

// The tree root of an archive: its first root, or the tree of the commit there.
std::optional<Cid> tree_root(Bytes car, const BlockMap& blocks) {
  const Varint header = *read_varint(car, 0);
  const std::size_t end = header.next + static_cast<std::size_t>(header.value);
  CborDocument doc;
  if (!decode_cbor(car.first(end), header.next, doc)) return std::nullopt;
  const CborValue* roots = doc.root().find("roots");
  if (roots == nullptr || !roots->is_array() || roots->array_items().empty()) return std::nullopt;
  std::optional<Cid> root = cid_from_value(roots->array_items().front());
  if (!root) return std::nullopt;
  const Bytes* block = blocks.find(*root);
  if (block != nullptr && decode_cbor(*block, 0, doc)) {
    if (const auto commit = read_commit_object(doc.root())) return commit->data;
  }
  return root;
}

struct Change {
  std::string_view key;
  std::optional<Cid> was;
  std::optional<Cid> now;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find("\n\n");
  if (split == std::string_view::npos) return 0;
  const std::string_view ops = input.substr(0, split);
  const Bytes car(data + split + 2, size - split - 2);

  static constexpr std::uint8_t kEmptyNode[] = {0xa2, 0x61, 'e', 0x80, 0x61, 'l', 0xf6};
  BlockMap blocks;
  std::optional<Cid> root;
  const bool from_empty = car.empty();
  if (from_empty) {
    root = empty_tree_cid();
    blocks.insert_or_assign(*root, kEmptyNode);
  } else {
    if (!read_car_into(car, blocks)) return 0;
    root = tree_root(car, blocks);
    if (!root) return 0;
  }
  // Undoing can only give back the first tree when its blocks are what their
  // CIDs name (checking that is the frame verifier's job, not the tree's).
  bool blocks_match = blocks.conflicting_duplicates() == 0;
  blocks.for_each([&](const Cid& cid, Bytes block) {
    blocks_match = blocks_match && cid == dag_cbor_cid(block);
  });

  PartialTree tree;
  tree.reset(blocks, *root);
  std::vector<Change> changes;
  for (std::size_t pos = 0; pos < ops.size();) {
    const std::size_t eol = std::min(ops.find('\n', pos), ops.size());
    const std::string_view line = ops.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() < 2) continue;
    const std::string_view key = line.substr(1);
    const auto was = tree.get(key);
    if (!was) return 0;
    if (line[0] == '+') {
      const Cid value =
          dag_cbor_cid({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
      if (!tree.put(key, value)) return 0;
      changes.push_back({key, *was, value});
    } else if (line[0] == '-') {
      if (!tree.remove(key)) return 0;
      changes.push_back({key, *was, std::nullopt});
    }
  }
  if (changes.empty()) return 0;
  const Cid after = tree.root_cid();

  // The new tree, read back from its written nodes and the archive.
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<Cid> written_cids;
  tree.for_each_written([&](const Cid& cid, std::span<const std::uint8_t> bytes) {
    written.emplace_back(bytes.begin(), bytes.end());
    written_cids.push_back(cid);
  });
  BlockMap both;
  if (from_empty) {
    both.insert_or_assign(*root, kEmptyNode);
  } else if (!read_car_into(car, both)) {
    std::abort();
  }
  for (std::size_t i = 0; i < written.size(); ++i)
    both.insert_or_assign(written_cids[i], written[i]);
  PartialTree again;
  again.reset(both, after);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool last = true;  // only the last change of a key tells what it holds
    for (std::size_t j = i + 1; j < changes.size(); ++j)
      last = last && changes[j].key != changes[i].key;
    if (!last) continue;
    const auto now = again.get(changes[i].key);
    if (now && *now != changes[i].now) std::abort();
  }
  if (from_empty) {
    // The same keys put in order into an empty tree.
    std::map<std::string_view, Cid> final_keys;
    for (const Change& c : changes) {
      if (c.now) {
        final_keys[c.key] = *c.now;
      } else {
        final_keys.erase(c.key);
      }
    }
    PartialTree fresh;
    fresh.reset(blocks, *root);
    for (const auto& [key, value] : final_keys)
      if (!fresh.put(key, value)) std::abort();
    if (!(fresh.root_cid() == after)) std::abort();
  }
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    const auto undone = c->was ? again.put(c->key, *c->was) : again.remove(c->key);
    if (!undone) return 0;
  }
  if (blocks_match && !(again.root_cid() == *root)) std::abort();
  return 0;
}
