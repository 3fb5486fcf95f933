/*
 * Indexes a CAR archive by CID: the header is skipped by its length without being decoded, then
 * each section's CID and block go into a map. The map is a hash table with linear probing, where
 * entries_ keeps insertion order and slots_ holds an entry's index plus one, 0 meaning free.
 * Blocks are views into the archive, so its bytes must outlive their use; read_car stores its own
 * copy in the map for this, while read_car_into leaves it to the caller.
 */
#include "driftwire/core/car.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <random>
#include <string>

#include "driftwire/core/varint.hpp"

namespace driftwire {
namespace {

DecodeError car_error(std::string_view prefix, std::string_view reason) {
  DecodeError e;
  e.kind = DecodeErrorKind::kCarBlock;
  e.message.reserve(prefix.size() + reason.size());
  e.message.append(prefix).append(reason);
  return e;
}

void append_decimal(std::string& out, std::uint64_t v) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// `base + length` in decimal, exact even when the sum does not fit in 64 bits.
void append_sum(std::string& out, std::uint64_t base, std::uint64_t length) {
  const std::uint64_t low = base + length;
  // Unsigned addition wraps, so an overflowed sum is smaller than base. With base 10 and length
  // 2^64 - 1, low is 9 and the text becomes 18446744073709551625.
  if (low >= base) return append_decimal(out, low);
  // The sum is 2^64 + low: add the decimal digits of 2^64 and of `low`.
  std::string a = "18446744073709551616";
  char buf[24];
  std::string b(buf, std::to_chars(buf, buf + sizeof buf, low).ptr);
  std::string sum(a.size() + 1, '0');
  int carry = 0;
  for (std::size_t i = 0; i < sum.size(); ++i) {
    int d = carry;
    if (i < a.size()) d += a[a.size() - 1 - i] - '0';
    if (i < b.size()) d += b[b.size() - 1 - i] - '0';
    sum[sum.size() - 1 - i] = static_cast<char>('0' + d % 10);
    carry = d / 10;
  }
  out.append(sum, sum.find_first_not_of('0'));
}

}  // namespace

std::uint64_t BlockMap::hash_seed() noexcept {
  // Initialised once, even when threads race to the first call, so the seed stays the same for the
  // whole process.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

void BlockMap::reserve(std::size_t n) {
  entries_.reserve(n);
  // Masking needs a power of two, and twice n lets n entries go in without a rehash: n = 9 gives
  // 32 slots.
  if (slots_.size() < 2 * n) rehash(std::bit_ceil(2 * n));
}

void BlockMap::clear(std::size_t max_kept) noexcept {
  archive_.clear();
  conflicts_ = 0;
  if (entries_.capacity() > max_kept) {
    entries_ = {};
    slots_ = {};
    return;
  }
  // Zeroes just the occupied slots, so the cost follows the entries and not the table size. It
  // needs each entry's slot number, hence runs before entries_ is emptied.
  for (const Entry& e : entries_) slots_[e.slot] = 0;
  entries_.clear();
}

// Expects a power of two larger than the number of entries, or the probe would find no free slot.
// Entries are already distinct, so no CIDs are compared.
void BlockMap::rehash(std::size_t slot_count) {
  slots_.assign(slot_count, 0);
  const std::size_t mask = slot_count - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t s = hash_(entries_[i].cid) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = static_cast<std::uint32_t>(i + 1);
    entries_[i].slot = static_cast<std::uint32_t>(s);
  }
}

void BlockMap::insert_or_assign(const Cid& cid, Bytes block) {
  // At least half the slots stay free, which ends every probe: 16 slots take 8 entries, and the
  // ninth doubles them to 32.
  if (2 * (entries_.size() + 1) > slots_.size()) {
    rehash(std::max<std::size_t>(16, 2 * slots_.size()));
  }
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash_(cid) & mask;
  while (slots_[s] != 0) {
    Entry& e = entries_[slots_[s] - 1];
    if (e.cid == cid) {
      // The last block given for a CID wins; a repeat counts as a conflict only when its bytes
      // differ.
      if (e.block.size() != block.size() ||
          !std::equal(block.begin(), block.end(), e.block.begin()))
        ++conflicts_;
      e.block = block;
      return;
    }
    s = (s + 1) & mask;
  }
  entries_.push_back(Entry{cid, block, static_cast<std::uint32_t>(s)});
  slots_[s] = static_cast<std::uint32_t>(entries_.size());
}

// The result points into entries_, so a later insert or clear can invalidate it.
const Bytes* BlockMap::find(const Cid& cid) const noexcept {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash_(cid) & mask;
  while (slots_[s] != 0) {
    const Entry& e = entries_[slots_[s] - 1];
    if (e.cid == cid) return &e.block;
    s = (s + 1) & mask;
  }
  return nullptr;
}

Result<BlockMap, DecodeError> read_car(Bytes archive) {
  std::vector<std::uint8_t> copy(archive.begin(), archive.end());
  BlockMap map;
  if (auto r = read_car_into(copy, map); !r) return Unexpected{std::move(r).error()};
  map.archive_ = std::move(copy);  // moves the storage: the views stay valid
  return map;
}

// On an error the map keeps the sections indexed before it; the next read clears them.
Result<Ok, DecodeError> read_car_into(Bytes archive, BlockMap& map) {
  map.clear();
  const std::size_t total = archive.size();
  auto header = read_varint(archive, 0);
  if (!header) return Unexpected{car_error("car header length varint: ", header.error())};
  if (header->value > total - header->next) {
    return Unexpected{car_error("car header: ", "advance past end")};
  }
  std::size_t pos = header->next + static_cast<std::size_t>(header->value);

  // Sections are rarely shorter than 128 bytes (a 36-byte CID and a record);
  // the map grows if they are.
  map.reserve(total / 128 + 8);
  while (pos < total) {
    auto length = read_varint(archive, pos);
    if (!length) return Unexpected{car_error("block length varint: ", length.error())};
    const std::size_t start = length->next;
    // Compared by subtraction because start + length may exceed 64 bits, which is also why the
    // message uses append_sum.
    if (length->value > total - start) {
      DecodeError e = car_error("block overruns buffer: need ", "");
      append_sum(e.message, start, length->value);
      e.message += ", have ";
      append_decimal(e.message, total);
      return Unexpected{std::move(e)};
    }
    const std::size_t end = start + static_cast<std::size_t>(length->value);
    // The CID must lie inside its section.
    auto cid = read_cid(archive.first(end), start);
    if (!cid) return Unexpected{car_error("cid parse: ", cid.error())};
    // cid->next counts from the start of the archive, as start does. The block is the rest of the
    // section, empty when the CID fills it.
    map.insert_or_assign(cid->cid, archive.subspan(cid->next, end - cid->next));
    pos = end;
  }
  return Ok{};
}

}  // namespace driftwire
