// OpenSSL 3's one-shot SHA256() and EVP digests look the algorithm up in the
// provider tables on every call, which costs several times the hash of a short
// block (tree keys, tree nodes and records are tens to hundreds of bytes). The
// low-level functions hash directly (with the CPU's SHA instructions); they are
// deprecated in 3.0 but present throughout 3.x.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "driftwire/verify/sha256.hpp"

#include <openssl/sha.h>

namespace driftwire::verify {

Sha256Digest sha256(std::span<const std::uint8_t> bytes) noexcept {
  Sha256Digest out;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

}  // namespace driftwire::verify
