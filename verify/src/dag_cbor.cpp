/*
 * Turns CBOR values into their one canonical DAG-CBOR encoding and derives the CID of encoded
 * bytes. append_canonical walks a value recursively, while the smaller append functions write a
 * head and its payload at the end of a buffer the caller owns. Nothing clears that buffer, and a
 * walk that returns false leaves in it what was written so far, so the output counts only after
 * true.
 */
#include "driftwire/verify/dag_cbor.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "driftwire/core/cbor.hpp"
#include "driftwire/verify/sha256.hpp"

namespace driftwire::verify {
namespace {

bool append_value(ByteBuffer& out, const CborValue& v, std::size_t depth);

bool append_map(ByteBuffer& out, const CborValue& map, std::size_t depth) {
  // Canonical order needs the pairs sorted; maps here (commits, records) are
  // small, so the indices are sorted in a small buffer where they fit.
  const std::size_t n = map.map_size();
  std::array<std::uint32_t, 32> small;
  std::vector<std::uint32_t> large;
  std::uint32_t* order = small.data();
  if (n > small.size()) {
    large.resize(n);
    order = large.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    // DAG-CBOR allows text keys only. Testing them all before the sort also means the comparison
    // can call text() on each one.
    if (!map.map_key(i).is_text()) return false;
    order[i] = static_cast<std::uint32_t>(i);
  }
  std::sort(order, order + n, [&](std::uint32_t a, std::uint32_t b) {
    return canonical_key_less(map.map_key(a).text(), map.map_key(b).text());
  });
  append_cbor_head(out, 5, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view key = map.map_key(order[i]).text();
    // Sorting puts equal keys side by side, so looking at one neighbour finds every duplicate.
    if (i > 0 && key == map.map_key(order[i - 1]).text()) return false;
    append_cbor_text(out, key);
    if (!append_value(out, map.map_value(order[i]), depth + 1)) return false;
  }
  return true;
}

bool append_value(ByteBuffer& out, const CborValue& v, std::size_t depth) {
  // The outermost value has depth 1, so a value at exactly kCborMaxDepth is still written and one
  // level more fails. This bounds the recursion.
  if (depth > kCborMaxDepth) return false;
  switch (v.type()) {
    case CborType::kUnsigned:
      append_cbor_head(out, 0, v.integer_argument());
      return true;
    case CborType::kNegative:
      // CBOR stores a negative integer n as -1 - n: for -500 the head carries 499.
      append_cbor_head(out, 1, v.integer_argument());
      return true;
    case CborType::kBytes:
      append_cbor_bytes(out, v.bytes());
      return true;
    case CborType::kText:
      append_cbor_text(out, v.text());
      return true;
    case CborType::kFloat: {
      // Floats keep the full 64-bit form whatever their value, high byte first: 1.5 becomes fb 3f
      // f8 and six zero bytes.
      out.push_back(0xfb);
      const auto bits = std::bit_cast<std::uint64_t>(v.float_value());
      for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
      return true;
    }
    case CborType::kBool:
      out.push_back(v.bool_value() ? 0xf5 : 0xf4);
      return true;
    case CborType::kNull:
      append_cbor_null(out);
      return true;
    case CborType::kTag:
      // Links are the one tag accepted. Their bytes are copied as they stand, without being parsed
      // as a CID.
      if (v.tag_number() != 42 || !v.tag_content().is_bytes()) return false;
      append_cbor_head(out, 6, 42);
      append_cbor_bytes(out, v.tag_content().bytes());
      return true;
    case CborType::kArray:
      append_cbor_head(out, 4, v.array_items().size());
      for (const CborValue& item : v.array_items())
        if (!append_value(out, item, depth + 1)) return false;
      return true;
    case CborType::kMap:
      return append_map(out, v, depth);
  }
  return false;
}

}  // namespace

void append_cbor_head(ByteBuffer& out, std::uint8_t major, std::uint64_t argument) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (argument < 24) {
    out.push_back(static_cast<std::uint8_t>(m | argument));
    return;
  }
  std::uint8_t head[9];
  // Canonical form wants the shortest width that holds the argument.
  const std::size_t n = argument <= 0xff         ? 1
                        : argument <= 0xffff     ? 2
                        : argument <= 0xffffffff ? 4
                                                 : 8;
  // countr_zero maps the widths 1, 2, 4 and 8 to 0 to 3, giving the codes 24 to 27. A text of 500
  // bytes gets the head 79 01 f4.
  head[0] = static_cast<std::uint8_t>(m | (24 + std::countr_zero(n)));
  for (std::size_t i = 0; i < n; ++i) head[n - i] = static_cast<std::uint8_t>(argument >> (8 * i));
  out.insert(out.end(), head, head + 1 + n);
}

void append_cbor_text(ByteBuffer& out, std::string_view text) {
  append_cbor_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void append_cbor_bytes(ByteBuffer& out, std::span<const std::uint8_t> bytes) {
  append_cbor_head(out, 2, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_cbor_null(ByteBuffer& out) { out.push_back(0xf6); }

void append_cid_link(ByteBuffer& out, const Cid& cid) {
  std::uint8_t buf[1 + kMaxCidBytes];
  // The zero byte goes before the binary CID and counts towards the byte string's length.
  buf[0] = 0x00;
  const std::size_t n = 1 + write_cid_binary(cid, buf + 1);
  append_cbor_head(out, 6, 42);
  append_cbor_bytes(out, {buf, n});
}

bool canonical_key_less(std::string_view a, std::string_view b) noexcept {
  // Length decides first, so "b" comes before "aa".
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // byte by byte, as unsigned bytes
}

bool append_canonical(ByteBuffer& out, const CborValue& value) {
  return append_value(out, value, 1);
}

// The bytes are hashed as given, with no check that they are canonical, so the caller passes one
// complete encoding.
Cid dag_cbor_cid(std::span<const std::uint8_t> encoded) noexcept {
  Cid cid;
  cid.version = 1;
  cid.codec = 0x71;
  cid.hash_code = 0x12;
  cid.digest_size = 32;
  const Sha256Digest digest = sha256(encoded);
  std::memcpy(cid.digest.data(), digest.data(), digest.size());
  return cid;
}

}  // namespace driftwire::verify
