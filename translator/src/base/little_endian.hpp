// Fixed-width unsigned integers in little-endian byte order, as the service's
// own stored formats keep them.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

namespace driftwire {

template <std::unsigned_integral T>
void append_le(std::string& out, T v) {
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out.append(bytes, sizeof(T));
}

// Reads sizeof(T) bytes at `p`.
template <std::unsigned_integral T>
T load_le(const char* p) noexcept {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    v = static_cast<T>((v << 8) | static_cast<std::uint8_t>(p[i]));
  return v;
}

}  // namespace driftwire
