// Small helpers for writing byte-level fixtures in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace driftwire::test {

using ByteVec = std::vector<std::uint8_t>;

// Concatenates byte sequences: cat({0x01, 0x71}, digest, {0xa0}).
inline ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline ByteVec repeat(std::uint8_t byte, std::size_t n) { return ByteVec(n, byte); }

inline ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// 0x00, 0x01, ... : a recognisable 32-byte digest.
inline ByteVec digest32(std::uint8_t first = 0) {
  ByteVec d(32);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(first + i);
  return d;
}

// Binary CIDv1, DAG-CBOR, SHA-256 over digest32(first).
inline ByteVec cid_v1_bytes(std::uint8_t first = 0) {
  return cat({{0x01, 0x71, 0x12, 0x20}, digest32(first)});
}

// An unsigned LEB128 varint in its shortest form.
inline ByteVec leb128(std::uint64_t v) {
  ByteVec out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
  out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// A CBOR head: major type and argument, in the shortest form.
inline ByteVec cbor_head(std::uint8_t major, std::uint64_t n) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) return {static_cast<std::uint8_t>(m | n)};
  int size = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffff ? 4 : 8;
  ByteVec out = {static_cast<std::uint8_t>(m | (size == 1   ? 24
                                                : size == 2 ? 25
                                                : size == 4 ? 26
                                                            : 27))};
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  return out;
}
inline ByteVec cbor_text(std::string_view s) { return cat({cbor_head(3, s.size()), bytes_of(s)}); }
inline ByteVec cbor_bytes(const ByteVec& b) { return cat({cbor_head(2, b.size()), b}); }
inline ByteVec cbor_map(std::size_t pairs) { return cbor_head(5, pairs); }
inline ByteVec cbor_array(std::size_t items) { return cbor_head(4, items); }
// Tag 42 around 0x00 and the binary CID, as DAG-CBOR writes links.
inline ByteVec cbor_link(const ByteVec& cid) {
  return cat({{0xd8, 0x2a}, cbor_bytes(cat({{0x00}, cid}))});
}

}  // namespace driftwire::test
