/*
 * Finds an account's atproto signing key in the JSON text of its DID document. The document's id
 * is held against the expected DID, then the matching verification methods are tried in order
 * until one yields a key. Failures come back as text labels.
 */
#include "driftwire/verify/did_document.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <optional>

namespace driftwire::verify {
namespace {

namespace json = boost::json;

// An absent member and one that is not a string both give an empty view. The view points into the
// parsed document and must not outlive it.
std::string_view text_member(const json::object& object, std::string_view name) noexcept {
  const json::value* v = object.if_contains(name);
  const json::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

bool is_atproto_method_id(std::string_view id, std::string_view did) noexcept {
  constexpr std::string_view kFragment = "#atproto";
  if (id == kFragment) return true;
  // The exact length leaves no room for other text between the DID and the fragment: an 11-byte
  // DID needs an id of 19 bytes.
  return id.size() == did.size() + kFragment.size() && id.starts_with(did) &&
         id.ends_with(kFragment);
}

Result<PublicKey, std::string_view> key_of_method(const json::object& method) {
  const std::string_view type = text_member(method, "type");
  const std::string_view multibase = text_member(method, "publicKeyMultibase");
  // A Multikey value has to tell its own curve; the two older types name the curve in the type.
  if (type == "Multikey") return PublicKey::from_multikey(multibase);
  if (type == "EcdsaSecp256k1VerificationKey2019")
    return PublicKey::from_legacy_multibase(Curve::kSecp256k1, multibase);
  if (type == "EcdsaSecp256r1VerificationKey2019")
    return PublicKey::from_legacy_multibase(Curve::kP256, multibase);
  return Unexpected{kDocUnknownType};
}

}  // namespace

Result<PublicKey, std::string_view> atproto_key_from_did_document(std::string_view text,
                                                                  std::string_view did) {
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  const json::object* root = ec ? nullptr : doc.if_object();
  if (root == nullptr) return Unexpected{kDocNotJson};
  // A document without an id passes, but an id that is not a string reads as empty and so differs
  // from any real DID.
  if (root->contains("id") && text_member(*root, "id") != did) return Unexpected{kDocOtherDid};
  const json::value* methods = root->if_contains("verificationMethod");
  const json::array* list = methods != nullptr ? methods->if_array() : nullptr;
  if (list == nullptr) return Unexpected{kDocNoKey};

  std::optional<std::string_view> first_error;
  for (const json::value& item : *list) {
    const json::object* method = item.if_object();
    if (method == nullptr || !is_atproto_method_id(text_member(*method, "id"), did)) continue;
    auto key = key_of_method(*method);
    if (key) return key;
    // Later methods still get their turn after a failure. kDocNoKey remains for a list in which no
    // entry matched.
    if (!first_error) first_error = key.error();
  }
  return Unexpected{first_error.value_or(kDocNoKey)};
}

}  // namespace driftwire::verify
