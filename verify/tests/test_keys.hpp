// Keys made in the tests: a P-256 key pair from OpenSSL that signs commits, the
// high-S twin of a signature, and the text forms a DID document carries.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driftwire/core/multibase.hpp"
#include "driftwire/verify/public_key.hpp"

namespace driftwire::verify::test {

using Signature = std::array<std::uint8_t, 64>;

// The group order n of each curve, big-endian hex.
inline const char* curve_order_hex(Curve curve) {
  return curve == Curve::kSecp256k1
             ? "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"
             : "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
}

// The same signature with s replaced by n - s: as valid to plain ECDSA, but
// the high form when s was low.
inline Signature high_s(const Signature& sig, Curve curve) {
  BIGNUM* n = nullptr;
  BN_hex2bn(&n, curve_order_hex(curve));
  BIGNUM* s = BN_bin2bn(sig.data() + 32, 32, nullptr);
  BN_sub(s, n, s);
  Signature out = sig;
  BN_bn2binpad(s, out.data() + 32, 32);
  BN_free(s);
  BN_free(n);
  return out;
}

// A P-256 key pair made by OpenSSL, signing digests as atproto wants them:
// r‖s with the low s.
class P256KeyPair {
 public:
  P256KeyPair() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {}

  Signature sign(const Sha256Digest& digest) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    std::uint8_t der[80];
    std::size_t der_len = sizeof der;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_sign(ctx, der, &der_len, digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    const std::uint8_t* p = der;
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
    Signature out{};
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), out.data() + 32, 32);
    ECDSA_SIG_free(parsed);
    Signature high = high_s(out, Curve::kP256);
    // Of s and n - s, the smaller is the low form.
    return std::lexicographical_compare(high.begin() + 32, high.end(), out.begin() + 32, out.end())
               ? high
               : out;
  }

  // Plain ECDSA, as OpenSSL checks it: accepts the high-S form too.
  bool plain_verify(const Sha256Digest& digest, const Signature& sig) const {
    ECDSA_SIG* parsed = ECDSA_SIG_new();
    ECDSA_SIG_set0(parsed, BN_bin2bn(sig.data(), 32, nullptr),
                   BN_bin2bn(sig.data() + 32, 32, nullptr));
    std::uint8_t* der = nullptr;
    const int der_len = i2d_ECDSA_SIG(parsed, &der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
    const bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
                    EVP_PKEY_verify(ctx, der, static_cast<std::size_t>(der_len), digest.data(),
                                    digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(parsed);
    return ok;
  }

  // The public key as an uncompressed SEC1 point.
  std::vector<std::uint8_t> point() const {
    std::vector<std::uint8_t> out(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                    &len);
    out.resize(len);
    return out;
  }

 private:
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_;
};

inline std::string z_base58(std::span<const std::uint8_t> bytes) {
  std::string out = "z";
  append_base58btc(out, bytes);
  return out;
}

// The Multikey text of `key`.
inline std::string multikey_text(const PublicKey& key) {
  std::vector<std::uint8_t> bytes = key.curve() == Curve::kSecp256k1
                                        ? std::vector<std::uint8_t>{0xe7, 0x01}
                                        : std::vector<std::uint8_t>{0x80, 0x24};
  const auto point = key.compressed_point();
  bytes.insert(bytes.end(), point.begin(), point.end());
  return z_base58(bytes);
}

// A DID document with one verification method.
inline std::string did_document(std::string_view did, std::string_view method_id,
                                std::string_view type, std::string_view multibase) {
  std::string out = R"({"id":")";
  out.append(did).append(R"(","verificationMethod":[{"id":")").append(method_id);
  out.append(R"(","type":")").append(type).append(R"(","controller":")").append(did);
  out.append(R"(","publicKeyMultibase":")").append(multibase).append(R"("}]})");
  return out;
}

}  // namespace driftwire::verify::test
