/*
 * Builds small DID documents as JSON text and checks which key `atproto_key_from_did_document`
 * picks from them, or which reason it gives for refusing. Keys are compared as compressed points,
 * so that different encodings of one key count as equal.
 */
#include "driftwire/verify/did_document.hpp"

#include <gtest/gtest.h>

#include "test_keys.hpp"

namespace driftwire::verify {
namespace {

constexpr std::string_view kDid = "did:plc:ewvi7nxzyoun6zhxrhs64oiz";
// The same key as `kMultikeyK256` in the older form, without a codec prefix; the first test
// expects both to give one compressed point.
constexpr std::string_view kLegacyK256 =
    "zQYEBzXeuTM9UR3rfvNag6L3RNAs5pQZyYPsomTsgQhsxLdEgCrPTLgFna8yqCnxPpNT7DBk6Ym3dgPKNu86vt9GR";
constexpr std::string_view kMultikeyK256 = "zQ3shXjHeiBuRCKmM36cuYnm7YEMzhGnCmCyW92sRJ9pribSF";
constexpr std::string_view kMultikeyP256 = "zDnaembgSGUhZULN2Caob4HLJPaxBh92N7rtH21TErzqf8HQo";

// Nothing is escaped, so the arguments must not contain quotes or backslashes.
std::string method(std::string_view id, std::string_view type, std::string_view key) {
  std::string out = R"({"id":")";
  out.append(id).append(R"(","type":")").append(type).append(R"(","controller":")");
  out.append(kDid).append(R"(","publicKeyMultibase":")").append(key).append(R"("})");
  return out;
}

// `id` can differ from `kDid` to make a document about another DID; the methods' controller stays
// `kDid` regardless.
std::string document(const std::vector<std::string>& methods, std::string_view id = kDid) {
  std::string out = R"({"id":")";
  out.append(id).append(R"(","verificationMethod":[)");
  for (std::size_t i = 0; i < methods.size(); ++i) out.append(i ? "," : "").append(methods[i]);
  return out + "]}";
}

TEST(AtprotoKey, FoundByIdInEitherFormAndReadByType) {
  const std::string full_id = std::string(kDid) + "#atproto";
  const auto multikey = PublicKey::from_multikey(kMultikeyK256)->compressed_point();
  const auto p256 = PublicKey::from_multikey(kMultikeyP256)->compressed_point();
  struct Case {
    const char* what;
    std::string doc;
    std::array<std::uint8_t, 33> key;
  };
  // The order of methods matters in the last two cases: an id that merely begins with the full
  // `#atproto` id is passed over, and a matching method with an unreadable key gives way to the
  // next one, whose P-256 key wins over the later secp256k1 key.
  const Case cases[] = {
      {"Multikey", document({method(full_id, "Multikey", kMultikeyK256)}), multikey},
      {"legacy secp256k1, short id",
       document({method("#atproto", "EcdsaSecp256k1VerificationKey2019", kLegacyK256)}), multikey},
      {"Multikey P-256", document({method("#atproto", "Multikey", kMultikeyP256)}), p256},
      {"other methods first",
       document({method(full_id + "_label", "Multikey", kMultikeyP256),
                 method("#atproto", "Multikey", kMultikeyK256)}),
       multikey},
      {"the first readable #atproto method",
       document({method("#atproto", "Multikey", "zBroken"),
                 method(full_id, "Multikey", kMultikeyP256),
                 method(full_id, "Multikey", kMultikeyK256)}),
       p256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = atproto_key_from_did_document(c.doc, kDid);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->compressed_point(), c.key);
  }
}

TEST(AtprotoKey, DocumentsWithoutAUsableKeyAreRefusedWithTheirReason) {
  // Two key errors come through from the key readers. A raw point starts with 02, 03 or 04, none
  // of which opens a known codec, so it fails as Multikey. In "zzz" the first z is the prefix and
  // the rest is 57 * 58 + 57 = 3363, the two bytes 0d 23, too short for a point.
  const std::pair<std::string, std::string_view> cases[] = {
      {"[1,2]", kDocNotJson},
      {"{", kDocNotJson},
      {document({method("#atproto", "Multikey", kMultikeyK256)}, "did:plc:other"), kDocOtherDid},
      {R"({"id":"did:plc:ewvi7nxzyoun6zhxrhs64oiz"})", kDocNoKey},
      {document({method("#atproto_label", "Multikey", kMultikeyK256)}), kDocNoKey},
      {document({method("did:plc:other#atproto", "Multikey", kMultikeyK256)}), kDocNoKey},
      {document({method("#atproto", "Ed25519VerificationKey2020", kMultikeyK256)}),
       kDocUnknownType},
      {document({method("#atproto", "Multikey", kLegacyK256)}), kKeyUnknownCodec},
      {document({method("#atproto", "EcdsaSecp256k1VerificationKey2019", "zzz")}), kKeyBadLength},
  };
  for (const auto& [doc, reason] : cases) {
    const auto key = atproto_key_from_did_document(doc, kDid);
    ASSERT_FALSE(key) << doc;
    EXPECT_EQ(key.error(), reason) << doc;
  }
}

}  // namespace
}  // namespace driftwire::verify
