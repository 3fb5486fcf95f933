/*
 * Decodes a little-endian base-128 integer: ac 02 gives 0x2c + (2 << 7) = 300 and the position
 * after it.
 */
#include "driftwire/core/varint.hpp"

namespace driftwire {

Result<Varint, std::string_view> read_varint(std::span<const std::uint8_t> in,
                                             std::size_t pos) noexcept {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i, ++pos) {
    if (pos >= in.size()) return Unexpected{kVarintShortInput};
    const std::uint8_t byte = in[pos];
    value |= std::uint64_t{byte & 0x7fu} << (7 * i);  // i == 9: high bits fall off
    if ((byte & 0x80) == 0) return Varint{value, pos + 1};
  }
  // Reached when the tenth byte still has its continuation bit set.
  return Unexpected{kVarintTooLong};
}

}  // namespace driftwire
