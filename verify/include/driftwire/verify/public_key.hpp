// An account's public signing key, parsed once into the crypto libraries' own
// forms so that every later check starts at the curve arithmetic: secp256k1
// through libsecp256k1, P-256 through OpenSSL. A key is immutable once built;
// copies share the parsed form and may verify on several threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "driftwire/core/result.hpp"
#include "driftwire/verify/sha256.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace driftwire::verify {

enum class Curve : std::uint8_t { kSecp256k1, kP256 };

// "secp256k1", "p256".
std::string_view curve_label(Curve curve) noexcept;

// Why a key could not be read.
inline constexpr std::string_view kKeyNotMultibase = "not base58btc multibase";
inline constexpr std::string_view kKeyUnknownCodec = "unknown key type";
inline constexpr std::string_view kKeyBadLength = "wrong key length";
inline constexpr std::string_view kKeyNotOnCurve = "not a point on the curve";

class PublicKey {
 public:
  // A SEC1 point: 33 bytes (0x02 or 0x03 and x) or 65 bytes (0x04, x and y).
  static Result<PublicKey, std::string_view> from_sec1(Curve curve,
                                                       std::span<const std::uint8_t> point);

  // The Multikey form: "z", then base58btc of the multicodec varint
  // (secp256k1-pub 0xe7 0x01, p256-pub 0x80 0x24) and the 33-byte compressed
  // point.
  static Result<PublicKey, std::string_view> from_multikey(std::string_view multibase);

  // The legacy form of EcdsaSecp256k1VerificationKey2019 and
  // EcdsaSecp256r1VerificationKey2019: "z", then base58btc of the SEC1 point
  // with no prefix, compressed or not; the curve comes from the method's type.
  static Result<PublicKey, std::string_view> from_legacy_multibase(Curve curve,
                                                                   std::string_view multibase);

  PublicKey(const PublicKey& other) noexcept;
  PublicKey(PublicKey&& other) noexcept;
  PublicKey& operator=(PublicKey other) noexcept;
  ~PublicKey();

  Curve curve() const noexcept { return curve_; }

  // The key as a compressed SEC1 point (0x02 or 0x03, then x): what the
  // Multikey form carries, and what tells two keys apart.
  std::array<std::uint8_t, 33> compressed_point() const noexcept;

  // True when `signature` is an ECDSA signature by this key over `digest`: 64
  // bytes r and s, big-endian, with s in the lower half of the group order. A
  // high-S signature (the other form of the same signature) is refused on both
  // curves.
  bool verify(const Sha256Digest& digest, std::span<const std::uint8_t> signature) const noexcept;

 private:
  PublicKey() = default;

  Curve curve_ = Curve::kSecp256k1;
  std::array<unsigned char, 64> secp256k1_{};  // libsecp256k1's parsed point
  evp_pkey_st* p256_ = nullptr;                // reference counted by OpenSSL
};

}  // namespace driftwire::verify
