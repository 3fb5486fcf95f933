// Unsigned LEB128 numbers as the CAR archive format writes them (section and
// header lengths).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driftwire/core/result.hpp"

namespace driftwire {

struct Varint {
  std::uint64_t value = 0;
  std::size_t next = 0;  // position just past the number
};

inline constexpr std::string_view kVarintShortInput = "failed to fill whole buffer";
inline constexpr std::string_view kVarintTooLong = "varint too long";

// Reads one unsigned LEB128 number starting at `pos` of `in`: seven bits per
// byte, least significant group first, a byte with its high bit clear ends it.
// Non-minimal encodings are accepted; at most ten bytes are read and the tenth
// supplies only bit 63. Fails with kVarintShortInput when the input ends first
// and with kVarintTooLong when the tenth byte still has its high bit set.
Result<Varint, std::string_view> read_varint(std::span<const std::uint8_t> in,
                                             std::size_t pos) noexcept;

}  // namespace driftwire
