// Indexing the CAR v1 archive that a commit carries: its blocks by CID.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "driftwire/core/cid.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

// A hash map from CID to block bytes. The blocks are views: into the map's own
// copy of the archive when read_car made it, into the caller's archive when
// read_car_into did (the archive must then outlive the map's use). Move-only, so
// that views never point into another map's copy.
class BlockMap {
 public:
  BlockMap() = default;
  BlockMap(BlockMap&&) noexcept = default;
  BlockMap& operator=(BlockMap&&) noexcept = default;
  BlockMap(const BlockMap&) = delete;
  BlockMap& operator=(const BlockMap&) = delete;

  // Room for `n` blocks without growing.
  void reserve(std::size_t n);

  // Forgets every block. Keeps the memory for the next archive unless it holds
  // room for more than `max_kept` blocks, so that one huge archive does not pin
  // memory for good.
  void clear(std::size_t max_kept = 4096) noexcept;

  // Stores `block` under `cid`, replacing the block of an equal CID (and
  // counting the replacement when the two blocks differ).
  void insert_or_assign(const Cid& cid, Bytes block);

  // The block stored under `cid`, or nullptr.
  const Bytes* find(const Cid& cid) const noexcept;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // Calls `visit(cid, block)` for every block held, in the order first stored.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const Entry& e : entries_) visit(e.cid, e.block);
  }

  // How many insertions replaced a block with different bytes: an archive that
  // repeats a CID over two different blocks holds at least one block that is
  // not what its CID names, and the map keeps only the later one.
  std::size_t conflicting_duplicates() const noexcept { return conflicts_; }

 private:
  struct Entry {
    Cid cid;
    Bytes block;
    std::uint32_t slot;  // where it sits in slots_, so that clear() touches only these
  };
  void rehash(std::size_t slot_count);

  friend Result<BlockMap, DecodeError> read_car(Bytes archive);

  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;   // open addressing: 0 empty, else entry index + 1
  std::vector<std::uint8_t> archive_;  // the copy read_car indexes
  std::size_t conflicts_ = 0;
  // Per process and unknown outside it: archives cannot be made of CIDs that
  // all land in one slot (the CIDs are not checked against the blocks).
  CidHash hash_{hash_seed()};
  static std::uint64_t hash_seed() noexcept;
};

// Indexes a CAR v1 archive: skips the header without decoding it, then reads
// every section (length varint, CID, block) until the end of `archive`. A later
// section with the same CID replaces an earlier one; blocks may be empty. Blocks
// are not checked against their CIDs. Fails with a CarBlock error on the first
// malformed length, a section running past the archive or a CID that cannot be
// read inside its section. The map holds one copy of the archive's bytes.
Result<BlockMap, DecodeError> read_car(Bytes archive);

// The same into `map` (cleared first) without copying: its blocks point into
// `archive`. For a caller that reuses one map from frame to frame and drops its
// views before the archive goes.
Result<Ok, DecodeError> read_car_into(Bytes archive, BlockMap& map);

}  // namespace driftwire
