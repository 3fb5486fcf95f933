/*
 * Checks the conversion of DAG-CBOR records to JSON by tables of hand-written blocks, each paired
 * with its exact JSON or its exact error text. Small builders assemble the bytes, and to_json_text
 * turns either outcome into one string for comparison. Further tests cut a good record at each
 * length, reuse a writer after a failure, and check how decode_record ties an error to a CID.
 */
#include "driftwire/core/record_json.hpp"

#include <gtest/gtest.h>

#include "test_bytes.hpp"

namespace driftwire {
namespace {

using test::ByteVec;
using test::cat;
using test::repeat;

// A text string of fewer than 24 bytes.
ByteVec tstr(std::string_view s) {
  // The top three bits, 0x60, mark a text string and the low five hold its length, so "text"
  // starts with 0x64. From 24 on, those low bits announce separate length bytes, which this does
  // not write.
  return cat({{static_cast<std::uint8_t>(0x60 + s.size())}, test::bytes_of(s)});
}

// A link to CIDv1 DAG-CBOR SHA-256 over digest32(): tag 42, bytes 0x00 + CID.
ByteVec link() { return cat({{0xd8, 0x2a, 0x58, 37, 0x00}, test::cid_v1_bytes()}); }
// The letter b names the encoding, and 58 characters of unpadded base32 follow for the 36 CID
// bytes.
constexpr std::string_view kLinkText =
    "bafyreiaaaebagbafaydqqcikbmga2dqpcaireeyuculbogazdinryhi6d4";

// 0x81 starts a list of exactly one item, so n of them nest n deep and need no closing bytes.
ByteVec nested_lists(std::size_t n, const ByteVec& inner) { return cat({repeat(0x81, n), inner}); }

// On failure the text written so far is dropped and the error's debug form is returned behind
// "error: ", so both tables can compare plain strings.
std::string to_json_text(const ByteVec& block) {
  RecordJsonWriter w;
  std::string out;
  auto r = w.append(out, block);
  return r ? out : "error: " + debug_string(r.error());
}

struct GoodCase {
  const char* name;
  ByteVec cbor;
  std::string json;
};

// Map keys come out sorted by their bytes, whatever their order in the block: "$type" precedes "b"
// because 0x24 is less than 0x62, and a prefix such as "a" precedes "ab". Each nested map is
// sorted on its own, while lists keep their order.
TEST(RecordJson, ConvertsEveryKind) {
  const std::string link_json = "{\"$link\":\"" + std::string(kLinkText) + "\"}";
  // A negative integer is stored as n and means -1 - n, so 0x3a with argument 4 is -5. With
  // argument 2^63 it is -2^63-1, which no longer fits int64 and is written as a quoted string,
  // while unsigned values stay bare numbers up to 2^64-1. NaN and the infinities become null, as
  // JSON has no number for them. The half subnormal is 2^-24.
  const GoodCase cases[] = {
      {"keys in byte order",
       cat({{0xa3}, tstr("text"), tstr("x"), tstr("$type"), tstr("y"), tstr("b"), tstr("z")}),
       R"({"$type":"y","b":"z","text":"x"})"},
      {"prefix first", cat({{0xa3}, tstr("ab"), {1}, tstr("b"), {2}, tstr("a"), {3}}),
       R"({"a":3,"ab":1,"b":2})"},
      {"non-ASCII keys sort after ASCII", cat({{0xa2}, tstr("\xc3\xa9"), {1}, tstr("z"), {2}}),
       "{\"z\":2,\"\xc3\xa9\":1}"},
      {"nested maps sorted at each level",
       cat({{0xa2},
            tstr("b"),
            {0xa2},
            tstr("y"),
            {1},
            tstr("x"),
            {2},
            tstr("a"),
            {0x81, 0xa2},
            tstr("d"),
            {1},
            tstr("c"),
            {2}}),
       R"({"a":[{"c":2,"d":1}],"b":{"x":2,"y":1}})"},
      {"empty map", {0xa0}, "{}"},
      {"empty list", {0x80}, "[]"},
      {"list", {0x83, 0x01, 0xf5, 0xf6}, "[1,true,null]"},
      {"false", {0xf4}, "false"},
      {"three bytes", {0x43, 'a', 'b', 'c'}, R"({"$bytes":"YWJj"})"},
      {"one byte", {0x41, 0xff}, R"({"$bytes":"/w=="})"},
      {"two bytes", {0x42, 0xfb, 0xff}, R"({"$bytes":"+/8="})"},
      {"empty bytes", {0x40}, R"({"$bytes":""})"},
      {"link", link(), link_json},
      {"link with version-0 CID", cat({{0xd8, 0x2a, 0x58, 35, 0x00, 0x12, 0x20}, test::digest32()}),
       R"({"$link":"QmNLfbof5rLekrACjeuLk9JmGZD2HDBHCU4z16iYKmx5SE"})"},
      {"$link key is an ordinary key", cat({{0xa1}, tstr("$link"), tstr("x")}), R"({"$link":"x"})"},
      {"zero", {0x00}, "0"},
      {"2^64-1", {0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "18446744073709551615"},
      {"2^63", {0x1b, 0x80, 0, 0, 0, 0, 0, 0, 0}, "9223372036854775808"},
      {"-1", {0x20}, "-1"},
      {"-2^63", {0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "-9223372036854775808"},
      {"-2^63-1", {0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0}, R"("-9223372036854775809")"},
      {"-2^64",
       {0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       R"("-18446744073709551616")"},
      {"non-minimal heads", {0x82, 0x18, 0x05, 0x3a, 0, 0, 0, 0x04}, "[5,-5]"},
      {"double 1.5", {0xfb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}, "1.5"},
      {"single 1.5", {0xfa, 0x3f, 0xc0, 0, 0}, "1.5"},
      {"half 1.5", {0xf9, 0x3e, 0x00}, "1.5"},
      {"half subnormal", {0xf9, 0x00, 0x01}, "5.960464477539063e-08"},
      {"double 0.1", {0xfb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}, "0.1"},
      {"double -0.0", {0xfb, 0x80, 0, 0, 0, 0, 0, 0, 0}, "-0"},
      {"double NaN", {0xfb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}, "null"},
      {"half NaN", {0xf9, 0x7e, 0x00}, "null"},
      {"single -infinity", {0xfa, 0xff, 0x80, 0, 0}, "null"},
      {"half infinity", {0xf9, 0x7c, 0x00}, "null"},
      {"text escapes controls, keeps UTF-8", tstr("a\"\\\t\x01\x7f\xc3\xa9/"),
       "\"a\\\"\\\\\\t\\u0001\x7f\xc3\xa9/\""},
      {"255 nested lists around a scalar", nested_lists(255, {0x00}),
       std::string(255, '[') + "0" + std::string(255, ']')},
      {"255 nested lists around an empty map", nested_lists(255, {0xa0}),
       std::string(255, '[') + "{}" + std::string(255, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_text(c.cbor), c.json);
  }
}

struct BadCase {
  const char* name;
  ByteVec cbor;
  // The bare debug_string text; the comparison adds the "error: " prefix.
  std::string_view debug;
};

// Offsets name the item at fault, not the byte where reading stopped. A list with too few bytes
// left is reported at its own head: 82 01 gives 0, and 83 01 02 behind a one-letter key gives 3. A
// map whose value is absent also gives 3, the end of the block, where that value would start. Text
// under tag 42 gives 2, just past the two-byte tag.
TEST(RecordJson, EveryFailureNamesItsCondition) {
  // The depth limit concerns what lies inside the 256th container. With 256 lists around a scalar
  // the heads fill offsets 0 to 255, so the scalar at 256 fails; a one-key map inside 255 lists
  // fails at its key, also at 256. An empty map there has nothing inside and converts, as the
  // table of good cases shows.
  const BadCase cases[] = {
      {"empty", {}, "Eof { offset: 0 }"},
      {"trailing byte", {0xa0, 0x00}, "TrailingData { offset: 1 }"},
      {"string cut short", {0x63, 'a'}, "Eof { offset: 0 }"},
      {"head cut short", {0x19, 0x01}, "Eof { offset: 0 }"},
      {"list cut short", {0x82, 0x01}, "Eof { offset: 0 }"},
      {"map without value", cat({{0xa1}, tstr("a")}), "Eof { offset: 3 }"},
      {"map value cut short", cat({{0xa1}, tstr("a"), {0x83, 0x01, 0x02}}), "Eof { offset: 3 }"},
      {"indefinite map", {0xbf, 0xff}, "IndefiniteSize { offset: 0 }"},
      {"indefinite list", {0x9f, 0xff}, "IndefiniteSize { offset: 0 }"},
      {"indefinite text", {0x7f, 0xff}, "IndefiniteSize { offset: 0 }"},
      {"indefinite bytes", {0x5f, 0xff}, "IndefiniteSize { offset: 0 }"},
      {"duplicate key", cat({{0xa2}, tstr("a"), {1}, tstr("a"), {2}}),
       "Msg(\"Duplicate map key\")"},
      {"duplicate key apart", cat({{0xa3}, tstr("a"), {1}, tstr("b"), {2}, tstr("a"), {3}}),
       "Msg(\"Duplicate map key\")"},
      {"integer key", {0xa1, 0x01, 0x02}, "MapKeyNotText { offset: 1 }"},
      {"bytes key", {0xa1, 0x41, 'a', 0x02}, "MapKeyNotText { offset: 1 }"},
      {"invalid UTF-8 text", {0x62, 0xc3, 0x28}, "InvalidUtf8 { offset: 0 }"},
      {"invalid UTF-8 key", {0xa1, 0x61, 0xff, 0x00}, "InvalidUtf8 { offset: 1 }"},
      {"tag 0 (date text)", cat({{0xc0}, tstr("2024-01-01T00:00:00Z")}),
       "UnsupportedTag { offset: 0 }"},
      {"tag 42 around text", cat({{0xd8, 0x2a}, tstr("bafy")}), "LinkNotBytes { offset: 2 }"},
      {"link of one byte", {0xd8, 0x2a, 0x41, 0x00}, "Msg(\"Invalid CID\")"},
      {"link without 0x00 prefix", cat({{0xd8, 0x2a, 0x58, 36}, test::cid_v1_bytes()}),
       "Msg(\"Invalid CID\")"},
      {"link with bad CID version",
       {0xd8, 0x2a, 0x45, 0x00, 0x02, 0x71, 0x12, 0x00},
       "Msg(\"Failed to deserialize CID: Unrecognized CID version\")"},
      {"link with short multihash",
       {0xd8, 0x2a, 0x45, 0x00, 0x01, 0x71, 0x12, 0x20},
       "Msg(\"Failed to deserialize CID: Failed to parse multihash\")"},
      {"link cut short", {0xd8, 0x2a}, "Eof { offset: 2 }"},
      {"undefined", {0xf7}, "Unsupported { offset: 0 }"},
      {"simple value 16", {0xf0}, "Unsupported { offset: 0 }"},
      {"two-byte simple value", {0xf8, 0x20}, "Unsupported { offset: 0 }"},
      {"stray break", {0xff}, "Unsupported { offset: 0 }"},
      {"reserved head", {0x1c}, "Unsupported { offset: 0 }"},
      {"256 nested lists around a scalar", nested_lists(256, {0x00}), "DepthLimit { offset: 256 }"},
      {"255 nested lists around a one-key map", nested_lists(255, cat({{0xa1}, tstr("a"), {1}})),
       "DepthLimit { offset: 256 }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json_text(c.cbor), "error: " + std::string(c.debug));
  }
}

TEST(RecordJson, EveryStrictPrefixFails) {
  // The link comes last and inside a nested map, so the cuts fall within heads, keys, texts, the
  // tag and the CID itself.
  const ByteVec record = cat({{0xa3},
                              tstr("text"),
                              tstr("hi"),
                              tstr("$type"),
                              tstr("t"),
                              tstr("embed"),
                              {0xa1},
                              tstr("ref"),
                              link()});
  // rfind with position 0 looks only at the start of the text. The whole record has to convert
  // first, or the prefixes could fail for some unrelated reason.
  ASSERT_EQ(to_json_text(record).rfind("error", 0), std::string::npos);
  for (std::size_t n = 0; n < record.size(); ++n) {
    RecordJsonWriter w;
    std::string out;
    EXPECT_FALSE(w.append(out, std::span(record).first(n))) << n << " bytes";
  }
}

TEST(RecordJson, WriterIsReusableAfterAFailure) {
  RecordJsonWriter w;
  std::string out;
  // The block breaks inside the inner map while the outer one still lacks its second entry, so
  // state kept from either would show in the next call.
  ASSERT_FALSE(w.append(out, cat({{0xa2}, tstr("b"), {0xa1}, tstr("x"), {0xf7}})));
  // append adds to the string, so anything the failed call left there must go before the
  // comparison.
  out.clear();
  ASSERT_TRUE(w.append(out, cat({{0xa2}, tstr("b"), {1}, tstr("a"), {2}})));
  EXPECT_EQ(out, R"({"a":2,"b":1})");
}

TEST(DecodeRecord, ReturnsJsonOrRecordCborForTheCid) {
  // The digest is the fixed run 00 to 1f, not a hash of the blocks below; the CID is there to be
  // reported in the error.
  const Cid cid = read_cid(test::cid_v1_bytes(), 0)->cid;
  auto good = decode_record(cat({{0xa1}, tstr("a"), {0x01}}), cid);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, R"({"a":1})");

  auto bad = decode_record(cat({{0xa2}, tstr("a"), {1}, tstr("a"), {2}}), cid);
  ASSERT_FALSE(bad);
  // The error carries the CID as base32 text and, as its source, the same debug text that the
  // writer's own error gives.
  EXPECT_EQ(bad.error().kind, DecodeErrorKind::kRecordCbor);
  EXPECT_EQ(bad.error().cid, kLinkText);
  EXPECT_EQ(bad.error().source, "Msg(\"Duplicate map key\")");
}

}  // namespace
}  // namespace driftwire
