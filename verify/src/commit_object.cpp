/*
 * Turns a decoded CBOR map into a typed commit, and separately rebuilds the bytes its signature
 * covers. The two functions share no state: the reader checks field types, while the digest takes
 * a map with text keys whether or not it is a valid commit. The digest gathers pointers to the
 * fields, sorts them, encodes them into the caller's buffer and hashes that.
 */
#include "driftwire/verify/commit_object.hpp"

#include <algorithm>
#include <array>

#include "driftwire/core/cbor.hpp"

namespace driftwire::verify {

std::optional<CommitObject> read_commit_object(const CborValue& value) noexcept {
  if (!value.is_map()) return std::nullopt;
  const CborValue* did = value.find("did");
  const CborValue* rev = value.find("rev");
  const CborValue* version = value.find("version");
  const CborValue* data = value.find("data");
  const CborValue* sig = value.find("sig");
  const CborValue* prev = value.find("prev");
  // The length of `sig` is not checked here; an empty byte string passes.
  if (did == nullptr || !did->is_text() || rev == nullptr || !rev->is_text() ||
      version == nullptr || version->type() != CborType::kUnsigned ||
      version->integer_argument() != 3 || data == nullptr || sig == nullptr || !sig->is_bytes())
    return std::nullopt;
  if (prev != nullptr && !prev->is_null() && !cid_from_value(*prev)) return std::nullopt;
  const std::optional<Cid> root = cid_from_value(*data);
  if (!root) return std::nullopt;
  return CommitObject{did->text(), rev->text(), *root, sig->bytes()};
}

std::optional<Sha256Digest> unsigned_commit_digest(const CborValue& commit, ByteBuffer& scratch) {
  if (!commit.is_map()) return std::nullopt;
  struct Field {
    std::string_view key;
    const CborValue* value;
  };
  // A commit has six fields; a few more are tolerated, beyond that it is no
  // commit this code signs.
  std::array<Field, 16> fields;
  std::size_t n = 0;
  bool has_prev = false;
  const CborValue null_value{};
  for (std::size_t i = 0; i < commit.map_size(); ++i) {
    const CborValue& key = commit.map_key(i);
    if (!key.is_text()) return std::nullopt;
    if (key.text() == "sig") continue;
    // At most 15 fields besides `sig` pass, even when `prev` is among them, so the append after
    // the loop stays in bounds.
    if (n + 1 == fields.size()) return std::nullopt;  // room kept for `prev`
    has_prev = has_prev || key.text() == "prev";
    fields[n++] = Field{key.text(), &commit.map_value(i)};
  }
  if (!has_prev) fields[n++] = Field{"prev", &null_value};
  // A commit lacking `prev` ends up as did, rev, data, prev, version: n is 5 and the map head
  // 0xa5.
  std::sort(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(n),
            [](const Field& a, const Field& b) { return canonical_key_less(a.key, b.key); });
  scratch.clear();
  append_cbor_head(scratch, 5, n);
  for (std::size_t i = 0; i < n; ++i) {
    // Sorting has made equal keys neighbours, so comparing with the previous one finds every
    // repeat.
    if (i > 0 && fields[i].key == fields[i - 1].key) return std::nullopt;
    append_cbor_text(scratch, fields[i].key);
    if (!append_canonical(scratch, *fields[i].value)) return std::nullopt;
  }
  return sha256(scratch);
}

}  // namespace driftwire::verify
