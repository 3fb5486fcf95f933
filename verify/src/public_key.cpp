/*
 * Reads secp256k1 and P-256 public keys from SEC1 points or multibase text, writes them back as
 * compressed points and verifies 64-byte r‖s signatures over a SHA-256 digest. Both text readers
 * decode base58btc and end in `from_sec1`, which checks the point's shape and then that it lies on
 * the curve. `curve_` decides which storage later calls read: libsecp256k1's parsed bytes in
 * `secp256k1_`, or a reference-counted OpenSSL handle in `p256_`. Signatures with s in the upper
 * half of the order are refused on both curves.
 */
#include "driftwire/verify/public_key.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <secp256k1.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "driftwire/core/multibase.hpp"

namespace driftwire::verify {
namespace {

// Parsed keys go in and out of `secp256k1_` by memcpy, so a library whose struct had another size
// has to stop the build.
static_assert(sizeof(secp256k1_pubkey) == 64);

// Half the order n of P-256's group, big-endian: a signature's s above it is
// the high form, n - s the low one.
constexpr std::uint8_t kP256HalfOrder[32] = {
    0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xde, 0x73, 0x7d, 0x56, 0xd3, 0x8b, 0xcf, 0x42, 0x79, 0xdc, 0xe5, 0x61, 0x7e, 0x31, 0x92, 0xa8};

// The prefix must fit the length, which also keeps out the hybrid forms 06 and 07 that
// libsecp256k1 would parse. Size is tested first, so an empty span is never indexed.
bool sec1_shape_ok(std::span<const std::uint8_t> point) noexcept {
  if (point.size() == 33) return point[0] == 0x02 || point[0] == 0x03;
  if (point.size() == 65) return point[0] == 0x04;
  return false;
}

// One unsigned big-endian integer of `bytes` as a DER INTEGER: leading zeros
// dropped, a zero byte put back when the top bit is set.
std::size_t append_der_integer(std::uint8_t* out, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t start = 0;
  while (start + 1 < bytes.size() && bytes[start] == 0) ++start;
  // DER integers are signed, so a set top bit would read as negative. 00 00 80 gives start 2, a
  // pad byte and length 2: 02 02 00 80.
  const bool pad = (bytes[start] & 0x80) != 0;
  const std::size_t len = bytes.size() - start + (pad ? 1 : 0);
  std::size_t n = 0;
  out[n++] = 0x02;
  out[n++] = static_cast<std::uint8_t>(len);
  if (pad) out[n++] = 0x00;
  std::memcpy(out + n, bytes.data() + start, bytes.size() - start);
  return n + bytes.size() - start;
}

// r‖s as the DER SEQUENCE that OpenSSL verifies: at most 2 + 2 * 35 bytes.
std::size_t der_signature(std::uint8_t* out, std::span<const std::uint8_t> rs) noexcept {
  // The header's two bytes are filled in last, once the length is known. It is at most 70, which
  // fits DER's one-byte form (below 128).
  std::size_t n = 2;
  n += append_der_integer(out + n, rs.first(32));
  n += append_der_integer(out + n, rs.subspan(32));
  out[0] = 0x30;
  out[1] = static_cast<std::uint8_t>(n - 2);
  return n;
}

bool verify_p256(evp_pkey_st* key, const Sha256Digest& digest,
                 std::span<const std::uint8_t> signature) noexcept {
  // Big-endian numbers of equal length order like their bytes, so this tests half < s; s equal to
  // the half passes. It relies on `verify` having checked for 64 bytes.
  if (std::lexicographical_compare(kP256HalfOrder, kP256HalfOrder + 32, signature.begin() + 32,
                                   signature.end()))
    return false;  // high-S: OpenSSL would accept it
  std::uint8_t der[72];
  const std::size_t der_len = der_signature(der, signature);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  if (ctx == nullptr) return false;
  // OpenSSL returns 0 for a wrong signature and may return a negative number on an error, which
  // would count as true without the comparison to 1.
  const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, der_len, digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// A multibase text "z..." decoded into `out`; its length, or nothing.
std::optional<std::size_t> decode_z_base58(std::string_view multibase,
                                           std::span<std::uint8_t> out) noexcept {
  // The prefix has to go before decoding: 'z' is itself a base58 digit and would change the
  // number.
  if (multibase.empty() || multibase[0] != 'z') return std::nullopt;
  return decode_base58btc(multibase.substr(1), out);
}

}  // namespace

std::string_view curve_label(Curve curve) noexcept {
  return curve == Curve::kSecp256k1 ? "secp256k1" : "p256";
}

Result<PublicKey, std::string_view> PublicKey::from_sec1(Curve curve,
                                                         std::span<const std::uint8_t> point) {
  if (!sec1_shape_ok(point)) return Unexpected{kKeyBadLength};
  PublicKey key;
  key.curve_ = curve;
  if (curve == Curve::kSecp256k1) {
    secp256k1_pubkey parsed;
    // Parsing solves or checks the curve equation, so success means the point is on the curve. The
    // static context is enough for parsing and verifying, neither of which needs signing tables.
    if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &parsed, point.data(), point.size()) !=
        1)
      return Unexpected{kKeyNotOnCurve};
    std::memcpy(key.secp256k1_.data(), parsed.data, sizeof parsed.data);
    return key;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr) return Unexpected{kKeyNotOnCurve};
  char group[] = "prime256v1";
  // These entries hold pointers, so `group` and `point` must outlive EVP_PKEY_fromdata, which only
  // reads them; hence the const_cast. Size 0 makes OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* parsed = nullptr;
  const bool built = EVP_PKEY_fromdata_init(ctx) == 1 &&
                     EVP_PKEY_fromdata(ctx, &parsed, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!built) return Unexpected{kKeyNotOnCurve};
  key.p256_ = parsed;  // owned by `key` from here on
  // From here a failed return needs no explicit free, as the destructor of `key` drops the handle.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, parsed, nullptr);
  const bool on_curve = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!on_curve) return Unexpected{kKeyNotOnCurve};
  return key;
}

// Room for any key text worth reading: longer ones fail as not multibase.
constexpr std::size_t kMaxKeyBytes = 128;

Result<PublicKey, std::string_view> PublicKey::from_multikey(std::string_view multibase) {
  std::uint8_t bytes[kMaxKeyBytes];
  const auto n = decode_z_base58(multibase, bytes);
  if (!n) return Unexpected{kKeyNotMultibase};
  // The codec takes two bytes; a shorter text would leave the comparisons below reading unset
  // bytes.
  if (*n < 2) return Unexpected{kKeyUnknownCodec};
  Curve curve;
  // The prefix is a varint, low seven bits first: e7 01 is 0x67 + (1 << 7) = 0xe7, and 80 24 is
  // 0x24 << 7 = 0x1200.
  if (bytes[0] == 0xe7 && bytes[1] == 0x01) {
    curve = Curve::kSecp256k1;
  } else if (bytes[0] == 0x80 && bytes[1] == 0x24) {
    curve = Curve::kP256;
  } else {
    return Unexpected{kKeyUnknownCodec};
  }
  // Only compressed points pass here, although `from_sec1` would also take 65 bytes.
  if (*n != 2 + 33) return Unexpected{kKeyBadLength};
  return from_sec1(curve, std::span<const std::uint8_t>(bytes + 2, 33));
}

// This form has no codec prefix, so the curve comes from the caller and the decoded bytes are the
// point itself, compressed or not.
Result<PublicKey, std::string_view> PublicKey::from_legacy_multibase(Curve curve,
                                                                     std::string_view multibase) {
  std::uint8_t bytes[kMaxKeyBytes];
  const auto n = decode_z_base58(multibase, bytes);
  if (!n) return Unexpected{kKeyNotMultibase};
  return from_sec1(curve, std::span<const std::uint8_t>(bytes, *n));
}

PublicKey::PublicKey(const PublicKey& other) noexcept
    : curve_(other.curve_), secp256k1_(other.secp256k1_), p256_(other.p256_) {
  // Copies share one OpenSSL key; the extra reference balances the free in each destructor. A
  // secp256k1 key has no handle to count.
  if (p256_ != nullptr) EVP_PKEY_up_ref(p256_);
}

PublicKey::PublicKey(PublicKey&& other) noexcept
    : curve_(other.curve_),
      secp256k1_(other.secp256k1_),
      p256_(std::exchange(other.p256_, nullptr)) {}

// `other` is already a copy or a moved value. After the swap it holds the old handle and releases
// it on return, so self-assignment works too.
PublicKey& PublicKey::operator=(PublicKey other) noexcept {
  curve_ = other.curve_;
  secp256k1_ = other.secp256k1_;
  std::swap(p256_, other.p256_);
  return *this;
}

PublicKey::~PublicKey() { EVP_PKEY_free(p256_); }

// When OpenSSL does not give the point, the result stays 33 zero bytes, which is no valid
// compressed point.
std::array<std::uint8_t, 33> PublicKey::compressed_point() const noexcept {
  std::array<std::uint8_t, 33> out{};
  if (curve_ == Curve::kSecp256k1) {
    secp256k1_pubkey point;
    std::memcpy(point.data, secp256k1_.data(), sizeof point.data);
    std::size_t len = out.size();
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &len, &point,
                                  SECP256K1_EC_COMPRESSED);
    return out;
  }
  // OpenSSL gives the point in the form it was read in.
  std::uint8_t encoded[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(p256_, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded,
                                      &len) != 1)
    return out;
  if (len == out.size()) {
    std::copy(encoded, encoded + len, out.begin());
  } else if (len == sizeof encoded) {
    // An uncompressed point is 04‖x‖y, so byte 64 ends y and its lowest bit is the parity: odd
    // gives 03, even 02.
    out[0] = (encoded[64] & 1) != 0 ? 0x03 : 0x02;
    std::copy(encoded + 1, encoded + 33, out.begin() + 1);
  }
  return out;
}

bool PublicKey::verify(const Sha256Digest& digest,
                       std::span<const std::uint8_t> signature) const noexcept {
  // Must come first: the compact parser takes no length and `verify_p256` slices at byte 32.
  if (signature.size() != 64) return false;
  if (curve_ == Curve::kP256) return verify_p256(p256_, digest, signature);
  secp256k1_ecdsa_signature sig;
  // Parsing fails when r or s is not below the group order.
  if (secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, signature.data()) !=
      1)
    return false;
  secp256k1_pubkey point;
  std::memcpy(point.data, secp256k1_.data(), sizeof point.data);
  // Refuses high-S signatures itself.
  return secp256k1_ecdsa_verify(secp256k1_context_static, &sig, digest.data(), &point) == 1;
}

}  // namespace driftwire::verify
