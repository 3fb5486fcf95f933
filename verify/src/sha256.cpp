#include "driftwire/verify/sha256.hpp"

#include <openssl/sha.h>

namespace driftwire::verify {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) noexcept {
  Sha256Digest out;
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

}  // namespace driftwire::verify
