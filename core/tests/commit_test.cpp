/*
 * Runs translate_commit on commit bodies assembled byte by byte and compares the events, as JSON,
 * or the error it returns. The helpers nest: op makes one operation map, ops wraps several in an
 * array, and body puts that array beside a small archive of records that the operations refer to
 * by CID. translate then decodes the bytes and hands the root to translate_commit. The failure
 * table also fixes the order of the checks, since several of its bodies have more than one thing
 * wrong and expect a particular message.
 */
#include "driftwire/core/commit.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "driftwire/core/cid.hpp"
#include "test_bytes.hpp"

namespace driftwire {
namespace {

using test::ByteVec;
using test::cat;
using test::cbor_array;
using test::cbor_bytes;
using test::cbor_link;
using test::cbor_map;
using test::cbor_text;

// These constants are built at run time in the order they are declared, so the CIDs and records
// have to stay above kCar, which copies them.
const ByteVec kCid1 = test::cid_v1_bytes(1);
const ByteVec kCid2 = test::cid_v1_bytes(2);
const ByteVec kCidAbsent = test::cid_v1_bytes(3);
const std::string kCid1Text = "bafyreiabaibqibiga4eascqlbqgq4dyqcejbgfavcylrqgi2dmob2hq7ea";

// {"text": "one"} under kCid1, {"text": "two"} under kCid2, and a record with a
// trailing byte under kBadRecordCid; nothing under kCidAbsent.
const ByteVec kRecord1 = cat({cbor_map(1), cbor_text("text"), cbor_text("one")});
const ByteVec kRecord2 = cat({cbor_map(1), cbor_text("text"), cbor_text("two")});
const ByteVec kBadRecordCid = test::cid_v1_bytes(4);

// The length in front covers the CID and the block together but not itself. The block has no
// length of its own: it is what remains after the CID. A 36-byte CID with a two-byte block gives
// 38.
ByteVec section(const ByteVec& cid, const ByteVec& block) {
  return cat({test::leb128(cid.size() + block.size()), cid, block});
}

// The archive opens with a header of length 1 whose content is 0xa0, an empty CBOR map. In the
// last section the block is again an empty map, followed by one byte that belongs to no value.
const ByteVec kCar = cat({{0x01, 0xa0},
                          section(kCid1, kRecord1),
                          section(kCid2, kRecord2),
                          section(kBadRecordCid, {0xa0, 0x00})});

// One operation map with the entries given (nullopt leaves an entry out).
ByteVec op(std::optional<ByteVec> action, std::optional<ByteVec> path, std::optional<ByteVec> cid) {
  // A CBOR map states its number of pairs before the first one, so the entries are gathered and
  // counted here and the map head is put in front at the end.
  std::size_t n = 0;
  ByteVec entries;
  for (const auto& [key, value] :
       {std::pair{"action", action}, std::pair{"path", path}, std::pair{"cid", cid}}) {
    // Left out is not the same as null: nullopt drops the key, while ByteVec{0xf6} keeps the key
    // with a CBOR null as its value.
    if (!value) continue;
    ++n;
    entries = cat({entries, cbor_text(key), *value});
  }
  return cat({cbor_map(n), entries});
}
// Shorthand for a text action and path. Cases that need a wrong kind or a missing entry use the
// overload above with ready-made CBOR.
ByteVec op(std::string_view action, std::string_view path, std::optional<ByteVec> cid) {
  return op(cbor_text(action), cbor_text(path), std::move(cid));
}

ByteVec ops(std::initializer_list<ByteVec> list) {
  ByteVec out = cbor_array(list.size());
  for (const auto& o : list) out = cat({out, o});
  return out;
}

// A commit body: repo, rev, blocks and ops, then any extra pairs given.
ByteVec body(const ByteVec& ops_value, const ByteVec& car = kCar, std::size_t extra_pairs = 0,
             const ByteVec& extra = {}) {
  // The map head is computed from extra_pairs, so extra must hold exactly that many key and value
  // pairs or the body no longer decodes. Passing {} as car gives an empty blocks string, not the
  // default archive.
  return cat({cbor_map(4 + extra_pairs), cbor_text("ops"), ops_value, cbor_text("rev"),
              cbor_text("3l3qo2vutsw2b"), cbor_text("repo"), cbor_text("did:plc:abc"),
              cbor_text("blocks"), cbor_bytes(car), extra});
}

Result<std::vector<Event>, DecodeError> translate(const ByteVec& cbor) {
  // The document is local and the input is often a temporary, yet callers read the events
  // afterwards, so events must not point into either one.
  CborDocument doc;
  auto end = decode_cbor(cbor, 0, doc);
  // The message is built only when the check fails, which is the only time there is an error to
  // describe.
  EXPECT_TRUE(end) << describe(end.error());
  return translate_commit(doc.root(), 1700000000000000);
}

// One line per event, so a single comparison covers the content, the number and the order of the
// events.
std::string joined_json(const std::vector<Event>& events) {
  std::string out;
  for (const auto& e : events) out += to_json(e) + "\n";
  return out;
}

TEST(TranslateCommit, OneEventPerOperationInOrder) {
  // The path is split at its first slash, so app.bsky.feed.like/a/b gives the rkey a/b. The first
  // and last operations name the same CID, and both must get the record: a block may serve more
  // than one operation.
  auto got = translate(body(ops({op("create", "app.bsky.feed.post/3k1", cbor_link(kCid1)),
                                 op("update", "app.bsky.actor.profile/self", cbor_link(kCid2)),
                                 op("delete", "app.bsky.feed.like/a/b", cbor_link(kCid1)),
                                 op("create", "x.y/1", cbor_link(kCid1))})));
  ASSERT_TRUE(got) << got.error().message;
  const std::string head = R"({"did":"did:plc:abc","time_us":1700000000000000,"kind":"commit",)";
  EXPECT_EQ(
      joined_json(*got),
      head +
          R"("commit":{"rev":"3l3qo2vutsw2b","operation":"create","collection":"app.bsky.feed.post","rkey":"3k1","cid":")" +
          kCid1Text + R"(","record":{"text":"one"}}})" + "\n" + head +
          R"("commit":{"rev":"3l3qo2vutsw2b","operation":"update","collection":"app.bsky.actor.profile","rkey":"self","cid":"bafyreiacamcakbqhbaequcymbuha6earcijrifiwc4mbsgq3dqor4hzaee","record":{"text":"two"}}})" +
          "\n" + head +
          R"("commit":{"rev":"3l3qo2vutsw2b","operation":"delete","collection":"app.bsky.feed.like","rkey":"a/b"}})" +
          "\n" + head +
          R"("commit":{"rev":"3l3qo2vutsw2b","operation":"create","collection":"x.y","rkey":"1","cid":")" +
          kCid1Text + R"(","record":{"text":"one"}}})" + "\n");
}

TEST(TranslateCommit, EdgeCasesThatSucceed) {
  // tooBig true stops at once, whatever else is there (or is not).
  auto too_big = translate(cat({cbor_map(1), cbor_text("tooBig"), {0xf5}}));
  // The map has tooBig as its only pair, so success here shows that it is looked at before repo,
  // rev, blocks and ops are required.
  ASSERT_TRUE(too_big);
  EXPECT_TRUE(too_big->empty());
  // tooBig false, or not a boolean, lets the translation go on.
  for (const ByteVec& value : {ByteVec{0xf4}, ByteVec{0x01}}) {
    auto go_on = translate(
        body(ops({op("delete", "a/b", std::nullopt)}), kCar, 1, cat({cbor_text("tooBig"), value})));
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->size(), 1u);
  }
  // No operations: no events, but the archive is still read.
  auto empty = translate(body(cbor_array(0)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A delete carries neither cid nor record, even with a CID that has no block;
  // DAG-CBOR's null cid of real deletes too.
  auto del = translate(
      body(ops({op("delete", "a/b", cbor_link(kCidAbsent)), op("delete", "a/c", ByteVec{0xf6})})));
  ASSERT_TRUE(del);
  ASSERT_EQ(del->size(), 2u);
  EXPECT_FALSE((*del)[0].commit->cid);
  EXPECT_FALSE((*del)[0].commit->record);
  // A CID without the 0x00 prefix is read as well.
  auto bare = translate(body(ops({op("create", "a/b", cat({{0xd8, 0x2a}, cbor_bytes(kCid1)}))})));
  // 0xd8 0x2a is CBOR tag 42, which marks a link. Its byte string here starts directly with the
  // CID.
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ((*bare)[0].commit->record, R"({"text":"one"})");
}

struct BadCase {
  const char* name;
  ByteVec body;
  DecodeErrorKind kind;
  std::string message;  // the message, or for MissingRecord and RecordCbor the CID
};

// One failing operation fails the whole commit: in the last case the first operation is good, but
// the result is an error and not a shorter list of events.
TEST(TranslateCommit, EveryFailureHasItsMessage) {
  const ByteVec good_ops = ops({op("create", "a/b", cbor_link(kCid1))});
  const auto B = DecodeErrorKind::kBadFrame;
  // For a repeated key the first entry decides, even when its value has the wrong kind. Within an
  // operation the path is checked before the action, and the cid before the block is looked up. A
  // missing action and one that is not text both read as the empty action.
  const BadCase cases[] = {
      {"body not a map", cbor_array(0), B, "commit body not a CBOR map"},
      {"no repo",
       cat({cbor_map(3), cbor_text("rev"), cbor_text("r"), cbor_text("blocks"), cbor_bytes(kCar),
            cbor_text("ops"), good_ops}),
       B, "commit.repo missing"},
      {"repo not text",
       cat({cbor_map(2), cbor_text("repo"), {0x01}, cbor_text("rev"), cbor_text("r")}), B,
       "commit.repo missing"},
      {"first repo entry decides",
       cat({cbor_map(5),
            cbor_text("repo"),
            {0x01},
            cbor_text("repo"),
            cbor_text("did:plc:x"),
            cbor_text("rev"),
            cbor_text("r"),
            cbor_text("blocks"),
            cbor_bytes(kCar),
            cbor_text("ops"),
            good_ops}),
       B, "commit.repo missing"},
      {"tooBig true in a later entry does not count",
       cat({cbor_map(3),
            cbor_text("tooBig"),
            {0xf4},
            cbor_text("tooBig"),
            {0xf5},
            cbor_text("repo"),
            {0x01}}),
       B, "commit.repo missing"},
      {"no rev", cat({cbor_map(1), cbor_text("repo"), cbor_text("did:plc:x")}), B,
       "commit.rev missing"},
      {"blocks as text",
       cat({cbor_map(3), cbor_text("repo"), cbor_text("d"), cbor_text("rev"), cbor_text("r"),
            cbor_text("blocks"), cbor_text("car")}),
       B, "commit.blocks missing"},
      {"no ops",
       cat({cbor_map(3), cbor_text("repo"), cbor_text("d"), cbor_text("rev"), cbor_text("r"),
            cbor_text("blocks"), cbor_bytes(kCar)}),
       B, "commit.ops missing or not array"},
      {"ops a map", body(cbor_map(0)), B, "commit.ops missing or not array"},
      {"empty blocks, no ops", body(cbor_array(0), {}), DecodeErrorKind::kCarBlock,
       "car header length varint: failed to fill whole buffer"},
      {"op not a map", body(ops({cbor_array(0)})), B, "commit.ops[] not a CBOR map"},
      {"no path", body(ops({op(cbor_text("create"), std::nullopt, cbor_link(kCid1))})), B,
       "op.path missing"},
      {"path not text", body(ops({op(cbor_text("create"), ByteVec{0x01}, cbor_link(kCid1))})), B,
       "op.path missing"},
      {"path without slash", body(ops({op("create", "app.bsky.feed.post", cbor_link(kCid1))})), B,
       "op.path 'app.bsky.feed.post' missing '/'"},
      {"path starting with its slash", body(ops({op("create", "/abc", cbor_link(kCid1))})), B,
       "op.path '/abc' malformed"},
      {"path ending with its slash", body(ops({op("create", "abc/", cbor_link(kCid1))})), B,
       "op.path 'abc/' malformed"},
      {"bad path before unknown action", body(ops({op("Create", "abc", std::nullopt)})), B,
       "op.path 'abc' missing '/'"},
      {"action in capitals", body(ops({op("Create", "a/b", cbor_link(kCid1))})), B,
       "unknown op action 'Create'"},
      {"no action", body(ops({op(std::nullopt, cbor_text("a/b"), cbor_link(kCid1))})), B,
       "unknown op action ''"},
      {"action not text", body(ops({op(ByteVec{0x01}, cbor_text("a/b"), cbor_link(kCid1))})), B,
       "unknown op action ''"},
      {"create with cid as text", body(ops({op("create", "a/b", cbor_text(kCid1Text))})), B,
       "op.cid missing for action=create"},
      {"update without cid", body(ops({op("update", "a/b", std::nullopt)})), B,
       "op.cid missing for action=update"},
      {"create with another tag",
       body(ops({op("create", "a/b", cat({{0xd8, 0x2b}, cbor_bytes(cat({{0}, kCid1}))}))})), B,
       "op.cid missing for action=create"},
      {"missing cid before missing block", body(ops({op("create", "a/b", ByteVec{0xf6})}), {0x00}),
       B, "op.cid missing for action=create"},
      {"block not in archive", body(ops({op("create", "a/b", cbor_link(kCidAbsent))})),
       DecodeErrorKind::kMissingRecord,
       "bafyreiadaqcqmbyibefawdanbyhraeiscmkbkfqxdamrugy4dupb6ibbei"},
      {"bad record", body(ops({op("create", "a/b", cbor_link(kBadRecordCid))})),
       DecodeErrorKind::kRecordCbor, ""},
      {"second of three fails",
       body(ops({op("create", "a/b", cbor_link(kCid1)), op("create", "a/c", cbor_link(kCidAbsent)),
                 op("create", "a/d", cbor_link(kCid2))})),
       DecodeErrorKind::kMissingRecord, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = translate(c.body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    // These two kinds carry their text in message. The other kinds in the table are identified by
    // cid instead.
    if (c.kind == DecodeErrorKind::kBadFrame || c.kind == DecodeErrorKind::kCarBlock) {
      EXPECT_EQ(got.error().message, c.message);
    } else if (!c.message.empty()) {
      // A row with an empty text checks the kind alone.
      EXPECT_EQ(got.error().cid, c.message);
    }
  }
}

TEST(TranslateCommit, RecordCborNamesTheRecordAndTheCause) {
  auto got = translate(body(ops({op("create", "a/b", cbor_link(kBadRecordCid))})));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cid, cid_to_string(read_cid(kBadRecordCid, 0)->cid));
  // The block is 0xa0 0x00: the map ends after one byte, so the surplus starts at offset 1.
  EXPECT_EQ(got.error().source, "TrailingData { offset: 1 }");
}

}  // namespace
}  // namespace driftwire
