// The signed commit object at the top of a repository: reading it, and the
// digest its signature covers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "driftwire/core/cid.hpp"
#include "driftwire/verify/dag_cbor.hpp"
#include "driftwire/verify/sha256.hpp"

namespace driftwire {
class CborValue;
}

namespace driftwire::verify {

// Views into the decoded commit block.
struct CommitObject {
  std::string_view did;
  std::string_view rev;
  Cid data;  // the root of the repository's tree
  std::span<const std::uint8_t> sig;
};

// The commit held by `value`: a map whose `did` and `rev` are text, `version` is
// 3, `data` a CID link, `sig` a byte string and `prev`, when present, null or a
// CID link. Nothing for anything else.
std::optional<CommitObject> read_commit_object(const CborValue& value) noexcept;

// The SHA-256 that the commit's signature signs: of the commit without `sig`
// (every other field kept, `prev` written as null when the commit lacks it) in
// canonical DAG-CBOR. `scratch` holds the encoding. Nothing when the commit has
// no canonical form (see append_canonical).
std::optional<Sha256Digest> unsigned_commit_digest(const CborValue& commit, ByteBuffer& scratch);

}  // namespace driftwire::verify
