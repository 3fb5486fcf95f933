// A tiny CBOR writer for building frame fixtures in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "test_bytes.hpp"

namespace driftwire::test::cbor {

// Writes the initial byte and argument in the shortest form: 300 with major 0 gives 19 01 2c.
inline ByteVec head(std::uint8_t major, std::uint64_t arg) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) return {static_cast<std::uint8_t>(m | arg)};
  // n picks the width: 1, 2, 3 and 4 stand for 1, 2, 4 and 8 bytes, announced as 24 to 27 in the
  // low bits.
  int n = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffff ? 3 : 4;
  ByteVec out{static_cast<std::uint8_t>(m | (23 + n))};
  for (int i = (1 << (n - 1)) - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
  return out;
}

inline ByteVec uint(std::uint64_t v) { return head(0, v); }
// The integer -1 - arg.
inline ByteVec neg(std::uint64_t arg) { return head(1, arg); }
inline ByteVec bytes(const ByteVec& b) { return cat({head(2, b.size()), b}); }
inline ByteVec text(std::string_view s) { return cat({head(3, s.size()), bytes_of(s)}); }
inline ByteVec boolean(bool b) { return {static_cast<std::uint8_t>(b ? 0xf5 : 0xf4)}; }
inline ByteVec null() { return {0xf6}; }

// Items arrive already encoded, so they are joined as they are; only their count goes in the head.
inline ByteVec array(std::initializer_list<ByteVec> items) {
  ByteVec out = head(4, items.size());
  for (const auto& i : items) out.insert(out.end(), i.begin(), i.end());
  return out;
}

// Keys and values alternate: map({text("a"), uint(1), text("b"), uint(2)}).
inline ByteVec map(std::initializer_list<ByteVec> keys_and_values) {
  // The head counts pairs, so four items give 2; the list must have an even length.
  ByteVec out = head(5, keys_and_values.size() / 2);
  for (const auto& i : keys_and_values) out.insert(out.end(), i.begin(), i.end());
  return out;
}

}  // namespace driftwire::test::cbor
