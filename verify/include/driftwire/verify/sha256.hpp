// SHA-256, the hash behind every content identifier, tree key layer and commit
// signature.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace driftwire::verify {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `bytes` (OpenSSL's, which uses the CPU's SHA
// instructions where it has them).
Sha256Digest sha256(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace driftwire::verify
