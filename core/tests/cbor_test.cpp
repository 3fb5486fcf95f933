/*
 * Checks decode_cbor and the CborValue accessors against hand-written byte strings. hex turns a
 * spaced hex string into input, and show prints the decoded tree as text, so whole trees can be
 * compared in one line. Table tests cover accepted items and refused ones with their exact error
 * text; the others cover the nesting limit, cut-off input, consecutive items, views into the input
 * and integer conversion. An input vector must outlive its document, since decoded strings can
 * point into it.
 */
#include "driftwire/core/cbor.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "test_bytes.hpp"

namespace driftwire {
namespace {

using test::ByteVec;
using test::cat;
using test::repeat;

// Spaces may stand between byte pairs but not inside one; a lone digit at the end is dropped.
ByteVec hex(std::string_view h) {
  ByteVec out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A CBOR-diagnostic-like rendering of a value, enough to compare trees.
void show(std::string& out, const CborValue& v) {
  switch (v.type()) {
    case CborType::kUnsigned:
      out += std::to_string(v.integer_argument());
      break;
    case CborType::kNegative: {
      // The value is -1 - n, so its magnitude is n + 1. For n = 2^64 - 1 that is 2^64, one more
      // than 64 bits can hold, hence the wider type.
      const unsigned __int128 mag = static_cast<unsigned __int128>(v.integer_argument()) + 1;
      std::string digits;
      // std::to_string has no overload for this type, so digits come off lowest first and go in at
      // the front. mag is at least 1, so there is always a digit.
      for (unsigned __int128 m = mag; m > 0; m /= 10)
        digits.insert(digits.begin(), '0' + int(m % 10));
      out += "-" + digits;
      break;
    }
    case CborType::kBytes:
      out += "h'";
      for (auto b : v.bytes()) {
        static constexpr char kHex[] = "0123456789abcdef";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
      out += "'";
      break;
    case CborType::kText:
      out += '"';
      out += v.text();
      out += '"';
      break;
    case CborType::kFloat: {
      char buf[32];
      // to_chars writes no terminating zero; its end pointer marks what to append. It gives the
      // shortest text that reads back the same, so the float 1.0 shows as 1, just like the
      // integer.
      out.append(buf, std::to_chars(buf, buf + sizeof buf, v.float_value()).ptr);
      break;
    }
    case CborType::kBool:
      out += v.bool_value() ? "true" : "false";
      break;
    case CborType::kNull:
      out += "null";
      break;
    case CborType::kTag:
      out += std::to_string(v.tag_number()) + "(";
      show(out, v.tag_content());
      out += ")";
      break;
    case CborType::kArray: {
      out += "[";
      const char* sep = "";
      for (const auto& item : v.array_items()) {
        out += sep;
        show(out, item);
        sep = ", ";
      }
      out += "]";
      break;
    }
    case CborType::kMap:
      out += "{";
      // Entries are shown by index, not by lookup, so repeated keys and their order stay visible.
      for (std::size_t i = 0; i < v.map_size(); ++i) {
        if (i > 0) out += ", ";
        show(out, v.map_key(i));
        out += ": ";
        show(out, v.map_value(i));
      }
      out += "}";
      break;
  }
}

std::string show(const CborValue& v) {
  std::string out;
  show(out, v);
  return out;
}

struct GoodCase {
  const char* hex;
  const char* shown;
};

// Inputs paired with the text show gives. In 9f 81 9f 01 7f 61 78 ff ff ff, the three breaks close
// the string "x", the inner list and the outer list; the 81 array has a fixed count of one and
// needs none.
const GoodCase kGood[] = {
    {"00", "0"},
    {"17", "23"},
    {"18 18", "24"},
    {"18 01", "1"},  // not minimal, still accepted
    {"1b ffffffffffffffff", "18446744073709551615"},
    {"20", "-1"},
    {"3b 7fffffffffffffff", "-9223372036854775808"},
    {"3b ffffffffffffffff", "-18446744073709551616"},
    {"40", "h''"},
    {"43 010203", "h'010203'"},
    {"60", "\"\""},
    {"63 e282ac", "\"€\""},
    {"f4", "false"},
    {"f5", "true"},
    {"f6", "null"},
    {"f9 3c00", "1"},
    {"f9 0001", "5.960464477539063e-08"},  // smallest half subnormal
    {"f9 7c00", "inf"},
    {"f9 fc00", "-inf"},
    {"fa 3fc00000", "1.5"},
    {"fb 3ff8000000000000", "1.5"},
    {"c2 41 01", "2(h'01')"},  // bignums stay tags
    {"d8 2a 45 0001711220", "42(h'0001711220')"},
    {"80", "[]"},
    {"a0", "{}"},
    {"82 01 82 02 03", "[1, [2, 3]]"},
    {"a2 6161 01 6161 02", "{\"a\": 1, \"a\": 2}"},  // duplicates kept in order
    {"a2 01 02 f6 f5", "{1: 2, null: true}"},        // keys of any kind
    // Indefinite lengths.
    {"5f 41 01 42 0203 ff", "h'010203'"},
    {"5f ff", "h''"},
    {"7f 61 61 62 c3a9 ff", "\"aé\""},
    {"9f ff", "[]"},
    {"9f 01 82 02 03 ff", "[1, [2, 3]]"},
    {"bf 6161 01 6162 9f ff ff", "{\"a\": 1, \"b\": []}"},
    {"9f 9f ff 5f 41 01 ff ff", "[[], h'01']"},
    {"82 9f 01 ff 02", "[[1], 2]"},
    {"9f 81 9f 01 7f 61 78 ff ff ff", "[[[1, \"x\"]]]"},
    {"a1 6161 9f 01 ff", "{\"a\": [1]}"},
};

TEST(DecodeCbor, DecodesGoodItems) {
  for (const auto& c : kGood) {
    SCOPED_TRACE(c.hex);
    const ByteVec in = hex(c.hex);
    CborDocument doc;
    auto end = decode_cbor(in, 0, doc);
    ASSERT_TRUE(end) << describe(end.error());
    // The returned offset is the end of the item, here the whole input, so leftover bytes would
    // fail too.
    EXPECT_EQ(*end, in.size());
    EXPECT_EQ(show(doc.root()), c.shown);
  }
}

struct BadCase {
  const char* hex;
  const char* error;
};

// An expected offset names the failing item's head, or the spot where a head was due. 82 01 fails
// at 0, as two items cannot fit in one remaining byte; 82 81 00 has bytes enough for its count and
// fails at 3, where the second item should start.
const BadCase kBad[] = {
    {"", "unexpected end of input at offset 0"},
    {"18", "unexpected end of input at offset 0"},
    {"1b 0000", "unexpected end of input at offset 0"},
    {"42 01", "unexpected end of input at offset 0"},
    {"82 01", "unexpected end of input at offset 0"},
    {"82 81 00", "unexpected end of input at offset 3"},
    {"9a ffffffff 00", "unexpected end of input at offset 0"},  // a count the input cannot hold
    {"a2 01 02 03", "unexpected end of input at offset 0"},
    {"1c", "reserved additional information value at offset 0"},
    {"81 1e", "reserved additional information value at offset 1"},
    {"1f", "indefinite length not allowed here at offset 0"},
    {"3f", "indefinite length not allowed here at offset 0"},
    {"df 00", "indefinite length not allowed here at offset 0"},
    {"ff", "unexpected break at offset 0"},
    {"81 ff", "unexpected break at offset 1"},
    {"62 c328", "invalid UTF-8 in text string at offset 0"},
    {"62 c080", "invalid UTF-8 in text string at offset 0"},      // overlong
    {"63 eda080", "invalid UTF-8 in text string at offset 0"},    // surrogate
    {"64 f4908080", "invalid UTF-8 in text string at offset 0"},  // above U+10FFFF
    {"61 ff", "invalid UTF-8 in text string at offset 0"},
    {"7f 61 c3 61 a9 ff", "invalid UTF-8 in text string at offset 1"},  // split across chunks
    {"a1 63 e282 00", "invalid UTF-8 in text string at offset 1"},
    {"5f 61 61 ff", "bad chunk in indefinite-length string at offset 1"},
    {"5f 5f ff ff", "bad chunk in indefinite-length string at offset 1"},
    {"5f 41 01", "unexpected end of input at offset 3"},
    {"9f 01", "unexpected end of input at offset 2"},
    {"bf 6161 ff", "break after a map key without its value at offset 3"},
    {"f7", "undefined is not supported at offset 0"},
    {"f0", "unsupported simple value at offset 0"},
    {"f8 10", "unsupported simple value at offset 0"},  // two-byte form below 32
    {"f8 20", "unsupported simple value at offset 0"},
};

TEST(DecodeCbor, RefusesBadItems) {
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.hex);
    const ByteVec in = hex(c.hex);
    CborDocument doc;
    auto end = decode_cbor(in, 0, doc);
    ASSERT_FALSE(end);
    EXPECT_EQ(describe(end.error()), c.error);
  }
}

// Depth counts each value on the path, with containers, tags and the innermost scalar alike: 255
// one-item arrays around a 0 reach level 256 and pass, and one more fails.
TEST(DecodeCbor, NestingLimitCountsEveryValue) {
  struct Case {
    ByteVec in;
    bool ok;
  };
  const Case cases[] = {
      {cat({repeat(0x81, 255), {0x00}}), true},  // scalar at level 256
      {cat({repeat(0x81, 256), {0x00}}), false},
      {cat({repeat(0x81, 255), {0x80}}), true},  // empty array at level 256
      {cat({repeat(0x9f, 255), {0x00}, repeat(0xff, 255)}), true},
      {cat({repeat(0x9f, 255), {0x9f}, repeat(0xff, 256)}), true},
      {cat({repeat(0x9f, 256), {0x00}, repeat(0xff, 256)}), false},
      {cat({repeat(0xc1, 255), {0x00}}), true},  // tags count too
      {cat({repeat(0xc1, 256), {0x00}}), false},
      {repeat(0x81, 1'000'000), false},  // deep input does not exhaust the stack
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in.size()) + " bytes, first " + std::to_string(c.in[0]));
    CborDocument doc;
    auto end = decode_cbor(c.in, 0, doc);
    EXPECT_EQ(bool(end), c.ok);
    if (!end) {
      // A refusal for another reason, such as a missing break, would mean the row tests the wrong
      // thing.
      EXPECT_EQ(end.error().reason, std::string_view("nesting too deep"));
    }
  }
}

TEST(DecodeCbor, EveryStrictPrefixFails) {
  // The map holds an indefinite array with a chunked byte string, a tag and a double, so cuts fall
  // inside many kinds of item.
  const ByteVec in =
      hex("a3 6161 9f 01 5f 41 01 ff ff 6162 d8 2a 42 0001 6163 fb 3ff8000000000000");
  CborDocument doc;
  // The full input must decode first; otherwise failing prefixes would prove nothing.
  ASSERT_TRUE(decode_cbor(in, 0, doc));
  for (std::size_t n = 0; n < in.size(); ++n)
    EXPECT_FALSE(decode_cbor(std::span(in).first(n), 0, doc)) << n << " bytes";
}

TEST(DecodeCbor, StartsAtOffsetAndStopsAfterOneItem) {
  // a1 61 61 01 ends at 4 and 82 f5 f4 at 7. The trailing ff bytes would be an unexpected break if
  // the decoder read on.
  const ByteVec in = hex("a1 6161 01 82 f5 f4 ff ff");
  CborDocument doc;
  auto first = decode_cbor(in, 0, doc);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4u);
  auto second = decode_cbor(in, *first, doc);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 7u);
  EXPECT_EQ(show(doc.root()), "[true, false]");
}

TEST(DecodeCbor, TextsAreViewsIntoTheInput) {
  const ByteVec in = hex("82 63 616263 42 0102");
  CborDocument doc;
  ASSERT_TRUE(decode_cbor(in, 0, doc));
  const auto items = doc.root().array_items();
  // Head 82, then 63 at offset 1, puts abc at 2 to 4; 42 at 5 puts the bytes at 6. The cast lets a
  // char pointer be compared with a uint8_t pointer.
  EXPECT_EQ(static_cast<const void*>(items[0].text().data()), in.data() + 2);
  EXPECT_EQ(items[1].bytes().data(), in.data() + 6);
}

TEST(CborValue, FindTakesTheFirstTextKeyOnly) {
  // {1: "n", "k": 5, "k": "later", h'6b': 7, "op": 2^63}
  const ByteVec in = hex("a5 01 616e 616b 05 616b 656c61746572 416b 07 626f70 1b 8000000000000000");
  CborDocument doc;
  ASSERT_TRUE(decode_cbor(in, 0, doc));
  const CborValue& m = doc.root();
  const CborValue* k = m.find("k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(show(*k), "5");
  // "n" occurs as the value under key 1, not as a key, so it must not be found.
  EXPECT_EQ(m.find("n"), nullptr);
  EXPECT_EQ(m.find("K"), nullptr);
  std::int64_t v = 0;
  EXPECT_FALSE(m.find("op")->get_int64(v));  // 2^63 is not within 64 bits
  EXPECT_EQ(k->find("k"), nullptr);          // not a map
}

TEST(CborValue, GetInt64Bounds) {
  struct Case {
    const char* hex;
    bool ok;
    std::int64_t value;
  };
  // 3b encodes -1 - n: n = 2^63 - 1 gives exactly INT64_MIN, and the next n falls below it. The
  // float 1.0 and the text "1" are not converted.
  const Case cases[] = {
      {"1b 7fffffffffffffff", true, INT64_MAX},
      {"1b 8000000000000000", false, 0},
      {"3b 7fffffffffffffff", true, INT64_MIN},
      {"3b 8000000000000000", false, 0},
      {"f9 3c00", false, 0},
      {"61 31", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const ByteVec in = hex(c.hex);
    CborDocument doc;
    ASSERT_TRUE(decode_cbor(in, 0, doc));
    std::int64_t v = 0;
    EXPECT_EQ(doc.root().get_int64(v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

}  // namespace
}  // namespace driftwire
