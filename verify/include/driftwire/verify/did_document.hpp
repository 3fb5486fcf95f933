// The signing key of an account, read from its DID document (JSON).
#pragma once

#include <string_view>

#include "driftwire/core/result.hpp"
#include "driftwire/verify/public_key.hpp"

namespace driftwire::verify {

// Why a document gave no key (besides the key errors of public_key.hpp).
inline constexpr std::string_view kDocNotJson = "not a JSON object";
inline constexpr std::string_view kDocOtherDid = "document of another DID";
inline constexpr std::string_view kDocNoKey = "no #atproto verification method";
inline constexpr std::string_view kDocUnknownType = "unknown verification method type";

// The key of the first verification method whose `id` is "#atproto" or
// "<did>#atproto" and whose key can be read, in the document `json` of `did`
// (whose `id`, when present, must be `did`). `type` "Multikey" takes the
// Multikey form; "EcdsaSecp256k1VerificationKey2019" and
// "EcdsaSecp256r1VerificationKey2019" the legacy form on their curve. When no
// matching method has a readable key, the error of the first one (or kDocNoKey
// when none matches).
Result<PublicKey, std::string_view> atproto_key_from_did_document(std::string_view json,
                                                                  std::string_view did);

}  // namespace driftwire::verify
