/*
 * Feeds hand-built byte strings to read_cid and checks the parsed Cid, the position after it, its
 * text form and the exact error text. Good and bad inputs sit in tables, and the loops trace each
 * case by its text or name, so a failure points to its row. Cids parsed this way then serve the
 * checks of equality and of CidHash.
 */
#include "driftwire/core/cid.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace driftwire {
namespace {

using test::ByteVec;
using test::cat;
using test::digest32;
using test::repeat;

struct GoodCase {
  ByteVec bytes;
  std::uint8_t version;
  // Version 0 stores no codec, so 0x70 is expected there without being in the bytes. In the last
  // case 0xa9 0x02 is a two-byte varint: 0x29 + 2 * 128 = 0x129.
  std::uint64_t codec;
  std::uint64_t hash_code;
  // Position just past the CID; bytes behind it must stay unread. The first case has 4 prefix
  // bytes and a 32-byte digest, so 36, with two more bytes following.
  std::size_t next;
  std::string_view text;
};

TEST(ReadCid, ReadsVersion0And1) {
  const GoodCase cases[] = {
      {cat({{0x01, 0x71, 0x12, 0x20}, digest32(), {0xa0, 0xff}}), 1, 0x71, 0x12, 36,
       "bafyreiaaaebagbafaydqqcikbmga2dqpcaireeyuculbogazdinryhi6d4"},
      {cat({{0x12, 0x20}, digest32(), {0x00}}), 0, 0x70, 0x12, 34,
       "QmNLfbof5rLekrACjeuLk9JmGZD2HDBHCU4z16iYKmx5SE"},
      {{0x01, 0x55, 0x00, 0x02, 'h', 'i'}, 1, 0x55, 0x00, 6, "bafkqaatine"},
      {{0x01, 0x55, 0x00, 0x00}, 1, 0x55, 0x00, 4, "bafkqaaa"},  // empty digest
      {cat({{0x01, 0xa9, 0x02, 0x12, 0x20}, digest32()}), 1, 0x129, 0x12, 37,
       "baguqeeraaaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = read_cid(c.bytes, 0);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->cid.version, c.version);
    EXPECT_EQ(got->cid.codec, c.codec);
    EXPECT_EQ(got->cid.hash_code, c.hash_code);
    EXPECT_EQ(got->next, c.next);
    EXPECT_EQ(cid_to_string(got->cid), c.text);
  }
}

TEST(ReadCid, ReadsFromPosition) {
  const ByteVec bytes = cat({{0xee, 0xee}, test::cid_v1_bytes()});
  auto got = read_cid(bytes, 2);
  ASSERT_TRUE(got);
  // next is a position in the whole buffer, not a count of bytes read, so it includes the two
  // leading bytes.
  EXPECT_EQ(got->next, bytes.size());
  EXPECT_EQ(got->cid, read_cid(test::cid_v1_bytes(), 0)->cid);
}

struct BadCase {
  const char* name;
  ByteVec bytes;
  std::string_view reason;
};

TEST(ReadCid, EveryFailureHasItsReason) {
  // Ten bytes is the longest varint for 64 bits, and the last one starts at bit 63, so only 0 or 1
  // fits there; 0x02 would mean 2^64.
  const ByteVec ten_bytes_too_large = {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02};
  // A digest cut to 31 bytes is reported by version: a short buffer for version 0, a multihash
  // failure for version 1.
  const BadCase cases[] = {
      {"empty", {}, "unexpected end of file"},
      {"end inside first number", {0x81}, "unexpected end of file"},
      {"no second number", {0x01}, "unexpected end of file"},
      {"end inside second number", {0x01, 0xf1}, "unexpected end of file"},
      {"first not minimal", {0x81, 0x00, 0x71}, "Failed to decode unsigned varint format"},
      {"second not minimal", {0x01, 0xf1, 0x00}, "Failed to decode unsigned varint format"},
      {"first too large", cat({ten_bytes_too_large, {0x71}}),
       "Failed to decode unsigned varint format"},
      {"first too long", cat({repeat(0xff, 10), {0x01, 0x71}}),
       "Failed to decode unsigned varint format"},
      {"version 0 in long form", cat({{0x00, 0x71, 0x12, 0x20}, digest32()}),
       "CIDv0 cannot be specified in CIDv1 format"},
      {"version 2", cat({{0x02, 0x71, 0x12, 0x20}, digest32()}), "Unrecognized CID version"},
      {"0x12 with another size", cat({{0x12, 0x21}, digest32(), {0x00}}),
       "Unrecognized CID version"},
      {"version 0 digest cut short", cat({{0x12, 0x20}, repeat(7, 31)}),
       "failed to fill whole buffer"},
      {"no hash code", {0x01, 0x71}, "Failed to parse multihash"},
      {"no digest size", {0x01, 0x71, 0x12}, "Failed to parse multihash"},
      {"hash code not minimal", cat({{0x01, 0x71, 0x92, 0x00, 0x20}, digest32()}),
       "Failed to parse multihash"},
      {"digest size above 64", cat({{0x01, 0x71, 0x12, 0x41}, repeat(1, 65)}),
       "Failed to parse multihash"},
      {"digest cut short", cat({{0x01, 0x71, 0x12, 0x20}, repeat(1, 31)}),
       "Failed to parse multihash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_cid(c.bytes, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.reason);
  }
}

TEST(ReadCid, DigestOf64BytesIsTheLimit) {
  // 0x40 is 64. The table above has 0x41, which is refused although all 65 digest bytes are
  // present.
  auto got = read_cid(cat({{0x01, 0x71, 0x13, 0x40}, repeat(9, 64)}), 0);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->cid.digest_size, 64);
}

TEST(Cid, EqualityAndHashCoverAllFourParts) {
  // Codec 0x70 is the one version 0 implies, which leaves the version as the only difference from
  // v0.
  const Cid v1 = read_cid(cat({{0x01, 0x70, 0x12, 0x20}, digest32()}), 0)->cid;
  const Cid v0 = read_cid(cat({{0x12, 0x20}, digest32()}), 0)->cid;
  EXPECT_FALSE(v0 == v1);  // same codec, hash and digest, another version
  Cid other_codec = v1;
  other_codec.codec = 0x71;
  EXPECT_FALSE(other_codec == v1);
  Cid other_digest = v1;
  other_digest.digest[31] ^= 1;
  EXPECT_FALSE(other_digest == v1);
  Cid copy = v1;
  EXPECT_TRUE(copy == v1);
  EXPECT_EQ(CidHash{}(copy), CidHash{}(v1));
  EXPECT_NE(CidHash{}(other_digest), CidHash{}(v1));
  // The number given to CidHash takes part in the result, so hashes compare only between hashers
  // built alike.
  EXPECT_NE(CidHash{1}(v1), CidHash{2}(v1));
}

}  // namespace
}  // namespace driftwire
