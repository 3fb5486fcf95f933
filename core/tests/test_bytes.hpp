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

}  // namespace driftwire::test
