/*
 * Checks how PublicKey reads keys from text and from raw points, and which signatures it accepts.
 * Parsing yields a key or a reason, and the tests compare both, building bad texts from bytes with
 * the helpers of test_keys.hpp. Signatures are made by libsecp256k1 and OpenSSL, so verify is
 * tested against signers other than itself.
 */
#include "driftwire/verify/public_key.hpp"

#include <gtest/gtest.h>
#include <secp256k1.h>

#include "test_keys.hpp"

namespace driftwire::verify {
namespace {

// The cryptography and DID specifications' own examples.
TEST(PublicKey, DocumentedEncodingsOfOneKeyAgree) {
  const auto legacy = PublicKey::from_legacy_multibase(
      Curve::kSecp256k1,
      "zQYEBzXeuTM9UR3rfvNag6L3RNAs5pQZyYPsomTsgQhsxLdEgCrPTLgFna8yqCnxPpNT7DBk6Ym3dgPKNu86vt9GR");
  const auto multikey =
      PublicKey::from_multikey("zQ3shXjHeiBuRCKmM36cuYnm7YEMzhGnCmCyW92sRJ9pribSF");
  ASSERT_TRUE(legacy) << legacy.error();
  ASSERT_TRUE(multikey) << multikey.error();
  // The two texts differ in form and length, so the keys are compared by their compressed points.
  EXPECT_EQ(legacy->compressed_point(), multikey->compressed_point());
  EXPECT_EQ(test::multikey_text(*legacy), "zQ3shXjHeiBuRCKmM36cuYnm7YEMzhGnCmCyW92sRJ9pribSF");

  const auto p256 = PublicKey::from_multikey("zDnaembgSGUhZULN2Caob4HLJPaxBh92N7rtH21TErzqf8HQo");
  ASSERT_TRUE(p256) << p256.error();
  EXPECT_EQ(p256->curve(), Curve::kP256);
  EXPECT_EQ(test::multikey_text(*p256), "zDnaembgSGUhZULN2Caob4HLJPaxBh92N7rtH21TErzqf8HQo");
  const auto k256 = PublicKey::from_multikey("zQ3shqwJEJyMBsBXCWyCBpUBMqxcon9oHB7mCvx4sSpMdLJwc");
  ASSERT_TRUE(k256) << k256.error();
  EXPECT_EQ(k256->curve(), Curve::kSecp256k1);
}

TEST(PublicKey, TextsThatHoldNoKeyAreRefusedWithTheirReason) {
  const std::string k256 = "zQ3shXjHeiBuRCKmM36cuYnm7YEMzhGnCmCyW92sRJ9pribSF";
  std::vector<std::uint8_t> off_curve = {0xe7, 0x01, 0x02};
  // Two codec bytes and a 33-byte point make 35, so codec and length are right and only the point
  // itself can be refused.
  off_curve.resize(35, 0xff);  // x beyond the field: no point
  std::vector<std::uint8_t> short_key = {0xe7, 0x01, 0x02, 0x01};
  // These 34 bytes have the wrong length as well, so the expected reason shows that the codec is
  // judged first.
  std::vector<std::uint8_t> ed25519 = {0xed, 0x01};
  ed25519.resize(34, 0x01);
  const std::pair<std::string, std::string_view> cases[] = {
      {"", kKeyNotMultibase},
      {k256.substr(1), kKeyNotMultibase},  // no "z"
      {std::string("m").append(k256, 1), kKeyNotMultibase},
      {"z0OIl", kKeyNotMultibase},                    // outside base58btc's alphabet
      {k256 + k256 + k256 + k256, kKeyNotMultibase},  // too long for any key
      {test::z_base58(ed25519), kKeyUnknownCodec},
      {test::z_base58(short_key), kKeyBadLength},
      {test::z_base58(off_curve), kKeyNotOnCurve},
  };
  for (const auto& [text, reason] : cases) {
    const auto key = PublicKey::from_multikey(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), reason) << text;
  }
  // A legacy point of the wrong length or kind.
  const std::uint8_t hybrid[65] = {0x06};
  // 65 bytes is the length of an uncompressed point, so here the leading byte alone causes the
  // refusal; 64 bytes fit no form.
  EXPECT_EQ(PublicKey::from_sec1(Curve::kP256, hybrid).error(), kKeyBadLength);
  EXPECT_EQ(PublicKey::from_sec1(Curve::kSecp256k1, std::span(hybrid, 64)).error(), kKeyBadLength);
}

// Signing with each curve's own library, checking with ours.
TEST(PublicKey, VerifiesLowSSignaturesOnly) {
  Sha256Digest digest;
  digest.fill(0x5a);
  Sha256Digest other = digest;
  other[0] ^= 1;

  // secp256k1: libsecp256k1 signs (low-S).
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::uint8_t secret[32];
  // A secret must be non-zero and below the group order, which this one is.
  std::fill(std::begin(secret), std::end(secret), 0x11);
  secp256k1_pubkey pub;
  ASSERT_TRUE(secp256k1_ec_pubkey_create(ctx, &pub, secret));
  std::uint8_t point[65];
  // Passed in as the room in `point` and set by the call to the length written.
  std::size_t len = sizeof point;
  secp256k1_ec_pubkey_serialize(ctx, point, &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_ecdsa_signature raw;
  ASSERT_TRUE(secp256k1_ecdsa_sign(ctx, &raw, digest.data(), secret, nullptr, nullptr));
  test::Signature k1_sig;
  secp256k1_ecdsa_signature_serialize_compact(ctx, k1_sig.data(), &raw);
  // The point and the signature are plain bytes by now, so nothing below needs the context.
  secp256k1_context_destroy(ctx);
  const PublicKey k1 = *PublicKey::from_sec1(Curve::kSecp256k1, point);

  const test::P256KeyPair pair;
  const test::Signature p256_sig = pair.sign(digest);
  const PublicKey p256 = *PublicKey::from_sec1(Curve::kP256, pair.point());

  for (const auto& [key, sig] : {std::pair{&k1, k1_sig}, std::pair{&p256, p256_sig}}) {
    SCOPED_TRACE(curve_label(key->curve()));
    EXPECT_TRUE(key->verify(digest, sig));
    EXPECT_FALSE(key->verify(other, sig));
    // n - s satisfies plain ECDSA just as s does, so only the low-S rule can refuse it. With an
    // order of 13, s = 4 has the twin 9, which is above half the order.
    EXPECT_FALSE(key->verify(digest, test::high_s(sig, key->curve())));
    // One byte short: a signature must be exactly 64 bytes, r and then s.
    EXPECT_FALSE(key->verify(digest, std::span(sig).first(63)));
    // The copy shares the parsed key and outlives the original.
    const PublicKey copy = *key;
    EXPECT_TRUE(copy.verify(digest, sig));
    EXPECT_EQ(copy.compressed_point(), key->compressed_point());
  }
  // Both signatures cover the same digest, so the refusal comes from the key and curve, not from
  // the message.
  EXPECT_FALSE(k1.verify(digest, p256_sig));
  EXPECT_FALSE(p256.verify(digest, k1_sig));
}

}  // namespace
}  // namespace driftwire::verify
