/*
 * Checks commit and sync frames against the block archive they carry. Each block is hashed, the
 * root block is decoded as a commit object and compared with the frame, and for a commit the
 * operations are proven in the tree and then undone to reach the previous root. The signature is a
 * separate step: check collects the digest and signature in full mode, and check_signature tests
 * them with a key. Blocks, decoded documents, operations and tree are members reused by each
 * check, so one verifier cannot run two checks at once.
 */
#include "driftwire/verify/frame_verifier.hpp"

#include <algorithm>
#include <cstring>

#include "driftwire/core/varint.hpp"

namespace driftwire::verify {
namespace {

const CborValue* text_entry(const CborValue& map, std::string_view key) noexcept {
  const CborValue* v = map.find(key);
  return v != nullptr && v->is_text() ? v : nullptr;
}

// An optional CID link: absent or null gives nothing, a link its CID; false for
// anything else.
bool optional_link(const CborValue* v, std::optional<Cid>& out) noexcept {
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  out = cid_from_value(*v);
  return out.has_value();
}

// A block holds what its CID names: version 1, SHA-256 of the block, DAG-CBOR or raw.
bool block_matches(const Cid& cid, Bytes block) noexcept {
  // The digest size is fixed before the comparison, so memcmp covers exactly the bytes the CID
  // claims.
  if (cid.version != 1 || cid.hash_code != 0x12 || cid.digest_size != 32 ||
      (cid.codec != 0x71 && cid.codec != 0x55))
    return false;
  const Sha256Digest digest = sha256(block);
  return std::memcmp(digest.data(), cid.digest.data(), digest.size()) == 0;
}

// A record path: "collection/rkey", neither part empty.
bool is_record_path(std::string_view path) noexcept {
  const std::size_t slash = path.find('/');
  // Both sides need at least one byte: "a/b" passes, while "/b" and "a/" fail.
  return slash != std::string_view::npos && slash > 0 && slash + 1 < path.size();
}

}  // namespace

std::string_view verify_result_label(VerifyResult result) noexcept {
  switch (result) {
    case VerifyResult::kOk:
      return "ok";
    case VerifyResult::kBadBlock:
      return "bad_block";
    case VerifyResult::kBadSignature:
      return "bad_signature";
    case VerifyResult::kBadTree:
      return "bad_tree";
    case VerifyResult::kMalformed:
      return "malformed";
    case VerifyResult::kNoPrevData:
      return "no_prev_data";
    case VerifyResult::kUnverifiable:
      return "unverifiable";
  }
  return "malformed";
}

// The two frame types keep the DID under different keys. Other types, and a DID that is not text,
// give an empty view.
std::string_view signing_did(FrameType type, const CborValue& body) noexcept {
  const CborValue* did = type == FrameType::kCommit ? text_entry(body, "repo")
                         : type == FrameType::kSync ? text_entry(body, "did")
                                                    : nullptr;
  return did != nullptr ? did->text() : std::string_view();
}

VerifyResult check_signature(const FrameCheck& check, const PublicKey* key) noexcept {
  // An earlier failure outranks the signature. kNoPrevData goes on, as it says only that the
  // operations could not be undone, and it is returned again if the signature holds.
  if (check.result != VerifyResult::kOk && check.result != VerifyResult::kNoPrevData)
    return check.result;
  // This comes before the test of the signature's form, so without a key even a signature of the
  // wrong length gives kUnverifiable.
  if (key == nullptr) return VerifyResult::kUnverifiable;
  // The signature bytes are filled in only when well formed, so the flag must be tested before
  // verify reads them.
  if (!check.signature_well_formed || !key->verify(check.unsigned_digest, check.signature))
    return VerifyResult::kBadSignature;
  return check.result;
}

FrameCheck FrameVerifier::check(FrameType type, const CborValue& body, VerifyMode mode) {
  // Cleared first, so that a frame failing early does not leave the previous frame's archive
  // marked as ready.
  archive_ready_ = false;
  FrameCheck out;
  if (type == FrameType::kCommit) {
    out.result = check_commit(body, mode, out);
  } else if (type == FrameType::kSync) {
    out.result = check_sync(body, mode, out);
  }
  return out;
}

VerifyResult FrameVerifier::verify(FrameType type, const CborValue& body, VerifyMode mode,
                                   const PublicKey* key) {
  const FrameCheck checked = check(type, body, mode);
  // Tree mode collects no digest or signature, so there is nothing for check_signature to test.
  if (mode == VerifyMode::kTree || (type != FrameType::kCommit && type != FrameType::kSync))
    return checked.result;
  return check_signature(checked, key);
}

VerifyResult FrameVerifier::check_sync(const CborValue& body, VerifyMode mode, FrameCheck& out) {
  const CborValue* did = text_entry(body, "did");
  const CborValue* rev = text_entry(body, "rev");
  const CborValue* blocks = body.find("blocks");
  if (did == nullptr || rev == nullptr || blocks == nullptr || !blocks->is_bytes())
    return VerifyResult::kMalformed;
  // A sync frame is not asked for a commit link, so the archive's own root is accepted as it is.
  const VerifyResult archive =
      check_archive(blocks->bytes(), did->text(), rev->text(), std::nullopt, mode, out);
  archive_ready_ = false;  // a #sync has no records to translate
  return archive;
}

VerifyResult FrameVerifier::check_commit(const CborValue& body, VerifyMode mode, FrameCheck& out) {
  if (!body.is_map()) return VerifyResult::kMalformed;
  const CborValue* repo = text_entry(body, "repo");
  const CborValue* rev = text_entry(body, "rev");
  const CborValue* blocks = body.find("blocks");
  const CborValue* ops = body.find("ops");
  const CborValue* since = body.find("since");
  std::optional<Cid> commit;
  std::optional<Cid> prev_data;
  // optional_link accepts an absent link, hence the extra test that `commit` was really given;
  // `prevData` may be missing. The test must follow the call that fills it.
  if (repo == nullptr || rev == nullptr || blocks == nullptr || !blocks->is_bytes() ||
      ops == nullptr || !ops->is_array() || !optional_link(body.find("commit"), commit) ||
      !commit || !optional_link(body.find("prevData"), prev_data) ||
      (since != nullptr && !since->is_null() && !since->is_text()))
    return VerifyResult::kMalformed;
  // The tree before the commit: `prevData`, or the empty tree before an
  // account's first commit. Other commits without it cannot be undone.
  const bool first_commit = since == nullptr || since->is_null();
  std::optional<Cid> before = prev_data;
  if (!before && first_commit) before = empty_tree_cid();
  // Whether the tree can be undone has to be known here, because only then must updates and
  // deletes carry `prev`.
  if (!read_ops(*ops, before.has_value())) return VerifyResult::kMalformed;

  const VerifyResult archive =
      check_archive(blocks->bytes(), repo->text(), rev->text(), commit, mode, out);
  if (archive != VerifyResult::kOk) return archive;
  // This relies on both steps before it: read_ops filled ops_, and check_archive set data_ to the
  // commit's tree root.
  const VerifyResult tree = check_tree(data_, before);
  if (tree != VerifyResult::kOk) return tree;
  // Without a tree to go back to, the operations were proven only in the new tree, and the result
  // says so.
  return before ? VerifyResult::kOk : VerifyResult::kNoPrevData;
}

bool FrameVerifier::read_ops(const CborValue& ops, bool undo) {
  ops_.clear();
  for (const CborValue& item : ops.array_items()) {
    if (!item.is_map()) return false;
    const CborValue* action = text_entry(item, "action");
    const CborValue* path = text_entry(item, "path");
    std::optional<Cid> cid;
    std::optional<Cid> prev;
    if (action == nullptr || path == nullptr || !is_record_path(path->text()) ||
        !optional_link(item.find("cid"), cid) || !optional_link(item.find("prev"), prev))
      return false;
    Op op{};
    op.path = path->text();
    if (action->text() == "create") {
      op.action = Action::kCreate;
    } else if (action->text() == "update") {
      op.action = Action::kUpdate;
    } else if (action->text() == "delete") {
      op.action = Action::kDelete;
    } else {
      return false;
    }
    if (op.action != Action::kDelete) {
      // Creates and updates must name the record they leave behind. A delete may carry a
      // well-formed `cid`, which is ignored.
      if (!cid) return false;
      op.cid = *cid;
    }
    // In a create, or when nothing will be undone, `prev` is not stored, though it must still be a
    // link, null or absent.
    if (op.action != Action::kCreate && undo) {
      if (!prev) return false;  // nothing to put back
      op.prev = *prev;
    }
    ops_.push_back(op);
  }
  return true;
}

VerifyResult FrameVerifier::check_archive(Bytes archive, std::string_view did, std::string_view rev,
                                          const std::optional<Cid>& named_root, VerifyMode mode,
                                          FrameCheck& out) {
  if (!read_car_into(archive, blocks_)) return VerifyResult::kMalformed;
  // This says that the blocks were read, not that the frame passed: it stays set when a later
  // check of a commit fails.
  archive_ready_ = true;

  // With any conflicting duplicate the flag starts as false, and the && below then skips all
  // hashing.
  bool blocks_ok = blocks_.conflicting_duplicates() == 0;
  blocks_.for_each(
      [&](const Cid& cid, Bytes block) { blocks_ok = blocks_ok && block_matches(cid, block); });
  if (!blocks_ok) return VerifyResult::kBadBlock;

  // The archive's root, from its header {version, roots}: read_car_into has
  // checked the header's length already.
  const Varint header = *read_varint(archive, 0);
  // The header's length does not include the varint itself: a one-byte varint holding 58 gives
  // next 1 and header_end 59.
  const std::size_t header_end = header.next + static_cast<std::size_t>(header.value);
  const auto end = decode_cbor(archive.first(header_end), header.next, header_doc_);
  // The value must fill the header exactly; bytes left over make it malformed.
  if (!end || *end != header_end) return VerifyResult::kMalformed;
  const CborValue* roots = header_doc_.root().find("roots");
  if (roots == nullptr || !roots->is_array() || roots->array_items().empty())
    return VerifyResult::kMalformed;
  // Only the first root counts; any others are ignored.
  const std::optional<Cid> root = cid_from_value(roots->array_items().front());
  if (!root || (named_root && !(*root == *named_root))) return VerifyResult::kMalformed;

  const Bytes* block = blocks_.find(*root);
  if (block == nullptr) return VerifyResult::kMalformed;
  const auto commit_end = decode_cbor(*block, 0, commit_doc_);
  if (!commit_end || *commit_end != block->size()) return VerifyResult::kMalformed;
  const std::optional<CommitObject> commit = read_commit_object(commit_doc_.root());
  // The signature covers the commit object, not the frame around it, so the frame's DID and
  // revision must agree with the object.
  if (!commit || commit->did != did || commit->rev != rev) return VerifyResult::kMalformed;
  data_ = commit->data;

  if (mode == VerifyMode::kFull) {
    const auto digest = unsigned_commit_digest(commit_doc_.root(), scratch_);
    if (!digest) return VerifyResult::kMalformed;
    out.unsigned_digest = *digest;
    // A wrong length does not fail here. It is recorded, and check_signature turns it into
    // kBadSignature once a key is at hand.
    out.signature_well_formed = commit->sig.size() == out.signature.size();
    if (out.signature_well_formed)
      std::copy(commit->sig.begin(), commit->sig.end(), out.signature.begin());
  }
  return VerifyResult::kOk;
}

VerifyResult FrameVerifier::check_tree(const Cid& data, const std::optional<Cid>& before) {
  // This only sets the root. Nodes are read from blocks_ as operations reach them, so blocks_ must
  // stay unchanged while the tree is in use.
  tree_.reset(blocks_, data);
  // Every operation as the commit left it.
  for (const Op& op : ops_) {
    // There are two levels: an outer error means a needed node is missing or invalid, while an
    // empty inner value shows that the key is absent, which is what a delete has to prove.
    const auto found = tree_.get(op.path);
    if (!found) return VerifyResult::kBadTree;
    const bool proven = op.action == Action::kDelete ? !found->has_value()
                                                     : found->has_value() && **found == op.cid;
    if (!proven) return VerifyResult::kBadTree;
  }
  if (!before) return VerifyResult::kOk;
  // Undone, last first: created keys go, updated and deleted ones get their
  // previous record back.
  for (auto op = ops_.rbegin(); op != ops_.rend(); ++op) {
    // One put serves both other actions: it overwrites an updated record and inserts a deleted one
    // again.
    const auto undone =
        op->action == Action::kCreate ? tree_.remove(op->path) : tree_.put(op->path, op->prev);
    if (!undone) return VerifyResult::kBadTree;
  }
  // root_cid encodes and hashes the changed nodes anew. The tree's shape follows from its keys and
  // values alone, so an equal root means the listed operations account for the whole difference; a
  // change left out of the list would give another CID.
  return tree_.root_cid() == *before ? VerifyResult::kOk : VerifyResult::kBadTree;
}

}  // namespace driftwire::verify
