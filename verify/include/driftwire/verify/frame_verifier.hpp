// Checking a #commit or #sync frame against what it claims, with nothing but the
// frame and (for the signature) the account's key:
// 1. every block of its archive has the CID of its bytes (CIDv1, SHA-256,
//    DAG-CBOR or raw);
// 2. the archive's root is the body's `commit` and is a commit object of the
//    body's `repo` (#sync: `did`) and `rev`, version 3;
// 3. (#commit) every operation is proven by the tree the commit names (a create
//    or update finds its `cid` at its path, a delete finds nothing), and undoing
//    them all gives the tree before the commit: the body's `prevData`, or the
//    empty tree for an account's first commit (no `since`). A later commit
//    without `prevData` cannot be undone: it is kNoPrevData once the rest holds;
// 4. (full mode) the commit's signature, by the account's key.
// A frame is decoded once: the verifier reads the body the caller decoded, and
// the archive it indexes serves the translation into events afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "driftwire/core/car.hpp"
#include "driftwire/core/cbor.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/verify/commit_object.hpp"
#include "driftwire/verify/dag_cbor.hpp"
#include "driftwire/verify/merkle_search_tree.hpp"
#include "driftwire/verify/public_key.hpp"
#include "driftwire/verify/sha256.hpp"

namespace driftwire::verify {

enum class VerifyMode : std::uint8_t {
  kTree,  // blocks, commit object and tree: no key needed
  kFull,  // and the signature
};

enum class VerifyResult : std::uint8_t {
  kOk,
  kBadBlock,      // a block does not have the CID of its bytes
  kBadSignature,  // the commit's signature does not verify with the key
  kBadTree,       // an operation is not proven, the undone tree is not the one before, or a
                  // node needed for either is missing or invalid
  kMalformed,     // the body, its operations, its archive or its commit object are not what
                  // a #commit or #sync holds, or the commit is not the body's
  kNoPrevData,    // all checks hold, but the commit has no `prevData` to undo it to
  kUnverifiable,  // full mode without the account's key
};
inline constexpr std::size_t kVerifyResultCount =
    static_cast<std::size_t>(VerifyResult::kUnverifiable) + 1;

// "ok", "bad_block", "bad_signature", "bad_tree", "malformed", "no_prev_data",
// "unverifiable".
std::string_view verify_result_label(VerifyResult result) noexcept;

// The account whose key signed the frame's commit: the `repo` of a #commit
// body, the `did` of a #sync body; empty for any other frame or when the body
// has none. Known as soon as the body is decoded, so that the key can be looked
// up (or resolved) before the frame is checked.
std::string_view signing_did(FrameType type, const CborValue& body) noexcept;

// What the signature step needs of a checked frame, small enough to keep with
// the frame while its key is fetched.
struct FrameCheck {
  VerifyResult result = VerifyResult::kOk;  // of every check but the signature
  Sha256Digest unsigned_digest{};           // full mode, when result is kOk or kNoPrevData
  std::array<std::uint8_t, 64> signature{};
  bool signature_well_formed = false;  // `sig` was 64 bytes
};

// The signature step: `check.result` when the frame already failed; otherwise
// kUnverifiable without a key, kBadSignature when the signature does not verify
// with `key`, else `check.result` (kOk or kNoPrevData). `check` must come from a
// full-mode check. May be called again with another key (one that rotated).
VerifyResult check_signature(const FrameCheck& check, const PublicKey* key) noexcept;

// Verifies frames one at a time, reusing its memory from frame to frame. One per
// thread; holds nothing of a frame beyond the next call.
class FrameVerifier {
 public:
  // Checks 1 to 3 of a decoded #commit or #sync `body` (type kCommit or kSync;
  // other types have nothing to check and give kOk), and in full mode prepares
  // the signature step.
  FrameCheck check(FrameType type, const CborValue& body, VerifyMode mode);

  // check, then in full mode check_signature with `key` (the key of
  // signing_did(type, body), or null when it cannot be had).
  VerifyResult verify(FrameType type, const CborValue& body, VerifyMode mode, const PublicKey* key);

  // The archive of the #commit body last checked, indexed (for translate_message,
  // which then does not read it again); null when the last frame was no #commit
  // or its archive could not be read. Its blocks point into the body's bytes.
  const BlockMap* archive() const noexcept { return archive_ready_ ? &blocks_ : nullptr; }

 private:
  enum class Action : std::uint8_t { kCreate, kUpdate, kDelete };
  struct Op {
    Action action;
    std::string_view path;
    Cid cid;   // create, update
    Cid prev;  // update, delete, when the tree is undone
  };

  VerifyResult check_commit(const CborValue& body, VerifyMode mode, FrameCheck& out);
  VerifyResult check_sync(const CborValue& body, VerifyMode mode, FrameCheck& out);
  // Checks 1 and 2 on `archive`: its root, the body's `commit` when the body
  // names one, is a commit of `did` at `rev`, whose tree root goes to data_.
  VerifyResult check_archive(Bytes archive, std::string_view did, std::string_view rev,
                             const std::optional<Cid>& named_root, VerifyMode mode,
                             FrameCheck& out);
  bool read_ops(const CborValue& ops, bool undo);
  VerifyResult check_tree(const Cid& data, const std::optional<Cid>& before);

  BlockMap blocks_;
  bool archive_ready_ = false;
  CborDocument header_doc_;
  CborDocument commit_doc_;
  Cid data_;  // the tree root of the commit last read
  std::vector<Op> ops_;
  PartialTree tree_;
  ByteBuffer scratch_;
};

}  // namespace driftwire::verify
