/*
 * Runs recorded firehose messages through the verifier: untouched they must pass, and after one
 * deliberate change they must fail with the expected result. Changes are made on a `Frame`, which
 * is written back to bytes, decoded by `Decoded` and verified with the key found under the DID
 * that the body names. Tree mode checks blocks, tree and operations, while full mode adds the
 * signature and needs the key. Other tests sign commits again with a P-256 key, repeat the
 * signature step alone and reuse the verifier's archive for translation.
 */
#include "driftwire/verify/frame_verifier.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "driftwire/core/decode.hpp"
#include "driftwire/verify/did_document.hpp"
#include "frame_editor.hpp"
#include "test_keys.hpp"
#include "verify_captures.hpp"

namespace driftwire::verify {
namespace {

using test::ByteVec;
using test::Frame;
using test::Value;

// A message decoded as the service decodes it, once.
struct Decoded {
  // The documents stay beside `message`, which reaches the body through a pointer, so all of them
  // live as long as this object.
  CborDocument header;
  CborDocument body;
  DecodedMessage message;
  bool ok = false;

  explicit Decoded(Bytes bytes) {
    auto m = decode_message(bytes, header, body);
    ok = m.has_value();
    // On failure `message` keeps its default state, so callers test `ok` before they follow
    // `message.body`.
    if (ok) message = *m;
  }
};

using Keys = std::map<std::string, PublicKey, std::less<>>;

// Verifies one message the service's way: decoded once, the signer's key
// looked up by the DID the body names.
VerifyResult verify_message(FrameVerifier& verifier, Bytes message, VerifyMode mode,
                            const Keys& keys) {
  const Decoded d(message);
  EXPECT_TRUE(d.ok);
  const std::string_view did = signing_did(d.message.frame_type, *d.message.body);
  // The map's transparent comparison lets a string_view be looked up without making a string.
  const auto key = keys.find(did);
  // An unknown signer is passed on as a null key, which in full mode ends as kUnverifiable if
  // everything else holds.
  return verifier.verify(d.message.frame_type, *d.message.body, mode,
                         key == keys.end() ? nullptr : &key->second);
}

// The small capture and its keys, read once.
const std::vector<ByteVec>& capture() {
  // A function-local static: read at the first call, then shared by the tests, which work on their
  // own `Frame` copies.
  static const std::vector<ByteVec> messages = test::capture_messages("verify.bin");
  return messages;
}
const Keys& capture_keys() {
  static const Keys keys = test::signing_keys("verify.dids.json");
  return keys;
}

// The first #commit of the capture that `wanted` accepts.
Frame first_commit(const std::function<bool(Frame&)>& wanted) {
  for (const ByteVec& m : capture()) {
    Frame f = Frame::read(m);
    // The type is tested first because the predicates read members such as `ops`, which they
    // expect to find.
    if (f.header.at("t").as_text() == "#commit" && wanted(f)) return f;
  }
  // ADD_FAILURE does not leave the function, so a frame still has to be returned; the test goes on
  // but is already marked as failed.
  ADD_FAILURE() << "no such commit in the capture";
  return Frame::read(capture().front());
}

class VerifyCapture : public ::testing::Test {
 protected:
  VerifyResult verify(Bytes message, VerifyMode mode, const Keys& keys = capture_keys()) {
    return verify_message(verifier_, message, mode, keys);
  }

  // Reused for message after message within a test, so results must not depend on what was
  // verified before.
  FrameVerifier verifier_;
};

TEST(FrameVerifier, EveryCommitAndSyncOfTheCapturesVerifies) {
  for (const auto& [frames, dids] : {std::pair{"verify.bin", "verify.dids.json"},
                                     std::pair{"verify-bulk.bin", "verify-bulk.dids.json"}}) {
    SCOPED_TRACE(frames);
    const Keys keys = test::signing_keys(dids);
    FrameVerifier verifier;
    std::size_t checked = 0;
    std::size_t index = 0;
    for (const ByteVec& bytes : test::capture_messages(frames)) {
      SCOPED_TRACE(index++);
      const Decoded d(bytes);
      ASSERT_TRUE(d.ok);
      const FrameType type = d.message.frame_type;
      // Other message types are passed over before the key lookup, so their DIDs need no key in
      // the file.
      if (type != FrameType::kCommit && type != FrameType::kSync) continue;
      const std::string_view did = signing_did(type, *d.message.body);
      const auto key = keys.find(did);
      ASSERT_NE(key, keys.end()) << did;
      const auto& body = *d.message.body;
      // Tree mode must give "ok" with a null key: it never comes to the signature.
      ASSERT_EQ(verify_result_label(verifier.verify(type, body, VerifyMode::kTree, nullptr)), "ok");
      ASSERT_EQ(verify_result_label(verifier.verify(type, body, VerifyMode::kFull, &key->second)),
                "ok");
      ++checked;
    }
    // Guards against an empty pass: a capture that was cut short or held other message types would
    // otherwise succeed without checking much.
    EXPECT_GT(checked, 250u);
  }
}

// A commit that creates one post, after the account's first commit.
bool creates_a_post(Frame& f) {
  // With exactly one operation, `items[0]` is the whole change, so a case can alter or remove it
  // and know the expected result. The size is tested before the index is used.
  Value& ops = f.body.at("ops");
  return f.body.find("prevData") != nullptr && ops.items.size() == 1 &&
         ops.items[0].at("action").as_text() == "create" &&
         ops.items[0].at("path").as_text().starts_with("app.bsky.feed.post/");
}

bool is_later_commit(Frame& f) {
  return f.body.find("prevData") != nullptr && !f.body.at("ops").items.empty();
}

Cid first_record_cid(Frame& f) { return f.body.at("ops").items[0].at("cid").as_cid(); }

// The record block of the commit's first operation.
ByteVec& first_record(Frame& f) { return *f.car.find(first_record_cid(f)); }

// The post record of the first operation with its text changed.
ByteVec edited_post(Frame& f) {
  // Returns new bytes and leaves the archive alone. The caller decides whether they go under the
  // old CID, which breaks the block's hash, or under their own through `add`.
  Value record = Value::decode(first_record(f));
  record.set("text", Value::text("not what was signed"));
  return record.encode();
}

// The two results differ just where the signature is the sole thing wrong, as tree mode does not
// look at it.
struct Tampering {
  const char* what;
  std::function<bool(Frame&)> frame;  // which commit of the capture
  std::function<void(Frame&)> change;
  VerifyResult tree;
  VerifyResult full;
};

// Each case leaves a frame that the decoder still accepts. A block that no longer matches its CID
// gives kBadBlock, operations or prevData that disagree with the tree give kBadTree, and a body
// that contradicts its own commit object gives kMalformed.
const Tampering kTampering[] = {
    {"a byte of a record changed, its CID kept", creates_a_post,
     [](Frame& f) { first_record(f) = edited_post(f); }, VerifyResult::kBadBlock,
     VerifyResult::kBadBlock},
    {"the signature of another commit", creates_a_post,
     [](Frame& f) {
       Value commit = f.commit();
       // The predicate accepts anything, so this takes the signature of the capture's first
       // commit; the case needs that to be a different commit from the one being changed.
       commit.set("sig", first_commit([](Frame&) { return true; }).commit().at("sig"));
       // Gives the commit a fresh CID and moves the root and the body's link to it. Hashes and
       // tree then hold, which leaves the signature as the one fault.
       f.set_commit(commit);
     },
     VerifyResult::kOk, VerifyResult::kBadSignature},
    {"an operation's cid names another record", creates_a_post,
     [](Frame& f) {
       // The other record is added under its true CID, so the block check passes and the mismatch
       // shows up in the tree, which still holds the old record for this path.
       const Cid other = f.car.add(edited_post(f));
       f.body.at("ops").items[0].set("cid", Value::link(other));
     },
     VerifyResult::kBadTree, VerifyResult::kBadTree},
    {"prevData changed", is_later_commit,
     [](Frame& f) { f.body.set("prevData", Value::link(f.car.root)); }, VerifyResult::kBadTree,
     VerifyResult::kBadTree},
    {"an operation the tree does not hold", creates_a_post,
     [](Frame& f) {
       // A copy with its own path: its record block exists in the archive, so nothing but the
       // missing tree entry can give it away.
       Value op = f.body.at("ops").items[0];
       op.set("path", Value::text("app.bsky.feed.post/3zzzzzzzzzzzz"));
       f.body.at("ops").items.push_back(op);
     },
     VerifyResult::kBadTree, VerifyResult::kBadTree},
    {"an operation left out", creates_a_post, [](Frame& f) { f.body.at("ops").items.clear(); },
     VerifyResult::kBadTree, VerifyResult::kBadTree},
    {"prevData left out (an older relay)", creates_a_post,
     [](Frame& f) { f.body.erase("prevData"); }, VerifyResult::kNoPrevData,
     VerifyResult::kNoPrevData},
    {"a later commit posing as an account's first", creates_a_post,
     [](Frame& f) {
       f.body.erase("prevData");
       // The member stays but becomes null. Removing prevData alone would give kNoPrevData, as two
       // cases above; with `since` null as well the frame claims to have no predecessor, which its
       // tree disproves.
       f.body.at("since") = Value{};
     },
     VerifyResult::kBadTree, VerifyResult::kBadTree},
    {"the commit of another account", creates_a_post,
     [](Frame& f) { f.body.set("repo", Value::text("did:plc:c3almycloytto524ej7q3dsu")); },
     VerifyResult::kMalformed, VerifyResult::kMalformed},
    {"the commit of another revision", creates_a_post,
     [](Frame& f) { f.body.set("rev", Value::text("3n4r765ea6s2y")); }, VerifyResult::kMalformed,
     VerifyResult::kMalformed},
    {"an archive rooted elsewhere than the body's commit", creates_a_post,
     [](Frame& f) { f.car.root = first_record_cid(f); }, VerifyResult::kMalformed,
     VerifyResult::kMalformed},
};

TEST_F(VerifyCapture, TamperedCommitsAreRejectedWithTheirReason) {
  for (const Tampering& t : kTampering) {
    SCOPED_TRACE(t.what);
    Frame frame = first_commit(t.frame);
    {
      // The untouched frame comes back byte for byte and verifies.
      Frame copy = frame;
      // Written from a copy, since `write` stores the archive into the body. This run proves that
      // the later rejection comes from the change and not from the editor.
      const ByteVec same = copy.write();
      ASSERT_EQ(verify(same, VerifyMode::kFull), VerifyResult::kOk);
    }
    t.change(frame);
    const ByteVec message = frame.write();
    // Only verification can tell: the decoder takes the frame as it is.
    ASSERT_TRUE(decode_frame(message, 0)) << debug_string(decode_frame(message, 0).error());
    // Comparing labels makes a failure print the names of the results.
    EXPECT_EQ(verify_result_label(verify(message, VerifyMode::kTree)), verify_result_label(t.tree));
    EXPECT_EQ(verify_result_label(verify(message, VerifyMode::kFull)), verify_result_label(t.full));
  }
}

// A tree node that no proof reads but undoing the operations needs (a subtree
// that merges with its neighbour when a created key goes): without it the
// proofs still hold, which the same frame without `prevData` shows, but the
// commit cannot be undone.
TEST_F(VerifyCapture, ANodeNeededOnlyToUndoTheCommitIsMissed) {
  std::size_t found = 0;
  for (const ByteVec& m : capture()) {
    Frame frame = Frame::read(m);
    if (frame.header.at("t").as_text() != "#commit" || !is_later_commit(frame)) continue;
    // The root node of the tree, left out below because a proof starts from it, so it can never be
    // needed for undoing alone.
    const Cid data = frame.commit().at("data").as_cid();
    for (const auto& [cid, block] : frame.car.blocks) {
      if (cid == data || Value::decode(block).find("e") == nullptr) continue;  // tree nodes only
      // Erasing from a copy keeps the loop valid: `cid` and `block` refer into the blocks of
      // `frame`.
      Frame without = frame;
      without.car.erase(cid);
      const ByteVec message = without.write();
      // The first filter: dropping this node must break the check, otherwise nothing needed it.
      if (verify(message, VerifyMode::kTree) != VerifyResult::kBadTree) continue;
      without.body.erase("prevData");
      // The second filter: without prevData there is nothing to undo, so kNoPrevData means that
      // the proofs hold without the node. If a proof had needed it, the result would still be
      // kBadTree.
      if (verify(without.write(), VerifyMode::kTree) != VerifyResult::kNoPrevData) continue;
      ASSERT_TRUE(decode_frame(message, 0));
      EXPECT_EQ(verify(message, VerifyMode::kFull), VerifyResult::kBadTree);
      ++found;
    }
  }
  // At least one such node has to turn up, or the loop would have passed without testing anything.
  EXPECT_GT(found, 0u);
}

// Every account's key as its directory serves it (legacy, uncompressed), and
// the same key as Multikey and as a compressed legacy point.
TEST_F(VerifyCapture, EveryFormOfTheAccountsKeysVerifiesTheirCommits) {
  const auto documents = test::did_documents("verify.dids.json");
  using Form = std::function<std::string(const std::string& did, const std::string& served)>;
  // Each form takes the document as served and gives one for the same key in another encoding; the
  // two converted forms first read the served key and then write it anew.
  const std::pair<const char*, Form> forms[] = {
      {"legacy, as served", [](const auto&, const auto& served) { return served; }},
      {"Multikey",
       [](const auto& did, const auto& served) {
         const PublicKey key = *atproto_key_from_did_document(served, did);
         return test::did_document(did, did + "#atproto", "Multikey", test::multikey_text(key));
       }},
      {"legacy, compressed point",
       [](const auto& did, const auto& served) {
         // The point is returned by value, so it outlives the temporary key it came from.
         const auto point = atproto_key_from_did_document(served, did)->compressed_point();
         return test::did_document(did, "#atproto", "EcdsaSecp256k1VerificationKey2019",
                                   test::z_base58(point));
       }},
  };
  for (const auto& [what, form] : forms) {
    SCOPED_TRACE(what);
    Keys keys;
    // All keys are parsed again for each form, so that a verified commit shows this form to give
    // the right key and not just a readable one.
    for (const auto& [did, served] : documents) {
      auto key = atproto_key_from_did_document(form(did, served), did);
      ASSERT_TRUE(key) << key.error();
      keys.emplace(did, *key);
    }
    for (const ByteVec& m : capture()) {
      const VerifyResult r = verify(m, VerifyMode::kFull, keys);
      ASSERT_EQ(verify_result_label(r), "ok");
    }
  }
}

// A commit signed again, by an OpenSSL-made P-256 key.
struct Resigned {
  ByteVec message;
  Keys p256_keys;  // the signer's DID with the new key
  Sha256Digest digest;
  test::Signature sig;
};

// Takes a recorded commit, replaces its signature and rebuilds the frame around it. `high_s`
// chooses the n - s twin of the signature.
Resigned resign_with_p256(const test::P256KeyPair& pair, bool high_s) {
  Frame frame = first_commit(creates_a_post);
  Value commit = frame.commit();
  CborDocument doc;
  // These bytes still carry the old `sig`. The digest taken from them must not depend on it, or
  // the new signature would fail once it is set.
  const ByteVec unsigned_block = commit.encode();
  EXPECT_TRUE(decode_cbor(unsigned_block, 0, doc));
  ByteBuffer scratch;
  test::Signature sig = pair.sign(*unsigned_commit_digest(doc.root(), scratch));
  if (high_s) sig = test::high_s(sig, Curve::kP256);
  commit.set("sig", Value::byte_string(sig));
  // The new signature changes the commit's bytes and with them its CID, so root and body link have
  // to move before the frame is written.
  frame.set_commit(commit);
  Resigned out{frame.write(), {}, *unsigned_commit_digest(doc.root(), scratch), sig};
  const std::string did(frame.body.at("repo").as_text());
  const PublicKey key = *PublicKey::from_sec1(Curve::kP256, pair.point());
  EXPECT_EQ(key.curve(), Curve::kP256);
  // The DID keeps its name but now has the new key, so that the lookup by the body's `repo` finds
  // it.
  out.p256_keys.emplace(did, key);
  return out;
}

TEST_F(VerifyCapture, AP256KeySignsACommitInEveryForm) {
  const test::P256KeyPair pair;
  const Resigned resigned = resign_with_p256(pair, false);
  const auto& [did, key] = *resigned.p256_keys.begin();
  const std::string documents[] = {
      test::did_document(did, "#atproto", "EcdsaSecp256r1VerificationKey2019",
                         test::z_base58(pair.point())),
      test::did_document(did, did + "#atproto", "Multikey", test::multikey_text(key)),
  };
  EXPECT_EQ(verify(resigned.message, VerifyMode::kFull, resigned.p256_keys), VerifyResult::kOk);
  for (const std::string& doc : documents) {
    SCOPED_TRACE(doc);
    auto parsed = atproto_key_from_did_document(doc, did);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->compressed_point(), key.compressed_point());
    // The key read from the document is used here, not the one made from the raw point, so parsing
    // and verifying are tested as one path.
    EXPECT_EQ(verify(resigned.message, VerifyMode::kFull, Keys{{did, *parsed}}), VerifyResult::kOk);
  }
  // The account's own secp256k1 key did not sign it.
  EXPECT_EQ(verify(resigned.message, VerifyMode::kFull), VerifyResult::kBadSignature);
}

// n - s verifies as plain ECDSA but is refused: by libsecp256k1 itself on
// secp256k1, by an explicit check before OpenSSL on P-256.
TEST_F(VerifyCapture, HighSSignaturesAreRefusedOnBothCurves) {
  const test::P256KeyPair pair;
  const Resigned p256 = resign_with_p256(pair, true);
  // Shows that the altered signature is still correct mathematically, so the refusal below is due
  // to its form alone.
  EXPECT_TRUE(pair.plain_verify(p256.digest, p256.sig));
  EXPECT_EQ(verify(p256.message, VerifyMode::kFull, p256.p256_keys), VerifyResult::kBadSignature);

  Frame frame = first_commit(creates_a_post);
  Value commit = frame.commit();
  test::Signature sig;
  // Moves the recorded signature into the fixed-size type that `high_s` takes; the bytes must not
  // be longer than that type.
  std::copy(commit.at("sig").bytes.begin(), commit.at("sig").bytes.end(), sig.begin());
  commit.set("sig", Value::byte_string(test::high_s(sig, Curve::kSecp256k1)));
  frame.set_commit(commit);
  const ByteVec k1 = frame.write();
  // The tree passes after the swap, which leaves the signature as the sole reason for the failure
  // in full mode.
  EXPECT_EQ(verify(k1, VerifyMode::kTree), VerifyResult::kOk);
  EXPECT_EQ(verify(k1, VerifyMode::kFull), VerifyResult::kBadSignature);
}

// Full mode without the key still checks everything else first; the signature
// step can be taken again on the same check, as with a key fetched afresh
// after a rotation.
TEST_F(VerifyCapture, TheSignatureStepTakesWhateverKeyIsAtHand) {
  Frame frame = first_commit(creates_a_post);
  const ByteVec good = frame.write();
  // prevData should name the previous tree's root; the CID of this very commit is a well-formed
  // link that cannot match. `good` was written before, so it is unaffected.
  frame.body.set("prevData", Value::link(frame.car.root));
  const ByteVec bad = frame.write();
  EXPECT_EQ(verify(good, VerifyMode::kFull, Keys{}), VerifyResult::kUnverifiable);
  // The tree fault is reported even though the key is missing too: the result would be
  // kUnverifiable if the key were looked at first.
  EXPECT_EQ(verify(bad, VerifyMode::kFull, Keys{}), VerifyResult::kBadTree);

  const Decoded d(good);
  // One check serves the three signature attempts below, so a failed attempt must not use it up or
  // change it. `d` has to stay alive meanwhile, as the body was read from it.
  const FrameCheck check =
      verifier_.check(d.message.frame_type, *d.message.body, VerifyMode::kFull);
  const std::string_view did = signing_did(d.message.frame_type, *d.message.body);
  const PublicKey& own = capture_keys().find(did)->second;
  // Any account but the signer will do, so the capture needs keys for at least two; with one,
  // find_if would return the end.
  const PublicKey& other =
      std::find_if(capture_keys().begin(), capture_keys().end(), [&](const auto& k) {
        return k.first != did;
      })->second;
  EXPECT_EQ(check_signature(check, nullptr), VerifyResult::kUnverifiable);
  EXPECT_EQ(check_signature(check, &other), VerifyResult::kBadSignature);
  EXPECT_EQ(check_signature(check, &own), VerifyResult::kOk);
}

// The archive the verifier indexed serves the translation: the same events as
// decoding the frame from scratch.
TEST_F(VerifyCapture, TranslatingWithTheVerifiedArchiveGivesTheSameEvents) {
  for (const ByteVec& m : capture()) {
    const Decoded d(m);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(verifier_.verify(d.message.frame_type, *d.message.body, VerifyMode::kTree, nullptr),
              VerifyResult::kOk);
    // After another message type the archive must be null and not the one left from an earlier
    // commit, as the same verifier is used throughout the loop.
    EXPECT_EQ(verifier_.archive() != nullptr, d.message.frame_type == FrameType::kCommit);
    // Both translations get the same second argument, 7, so that it cannot cause a difference
    // between the events.
    const auto reused = translate_message(d.message, 7, verifier_.archive());
    const auto fresh = decode_frame(m, 7);
    ASSERT_TRUE(reused && fresh);
    // Equal counts are asserted first because the loop indexes both lists by the size of `fresh`.
    ASSERT_EQ(reused->events.size(), fresh->events.size());
    for (std::size_t i = 0; i < fresh->events.size(); ++i)
      EXPECT_EQ(to_json(reused->events[i]), to_json(fresh->events[i]));
  }
}

}  // namespace
}  // namespace driftwire::verify
