#include "driftwire/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "driftwire/core/debug_text.hpp"

namespace driftwire {
namespace {

struct Case {
  std::string text;
  bool valid;
  std::string lossy;  // what utf8_lossy makes of it
};

// The boundaries of each row of the Unicode table of well-formed sequences,
// and Unicode's own examples of maximal subparts (U+FFFD per subpart).
const Case kCases[] = {
    {"", true, ""},
    {"plain ascii, longer than eight bytes", true, "plain ascii, longer than eight bytes"},
    {"\xc2\x80\xdf\xbf", true, "\xc2\x80\xdf\xbf"},
    {"\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80", true, "\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80"},
    {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true, "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
    {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong '/'
    {"\xe0\x9f\xbf", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
    {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
    {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
    {"\xf5", false, "\xef\xbf\xbd"},
    {"\x80", false, "\xef\xbf\xbd"},                  // lone continuation
    {"a\xe2\x82", false, "a\xef\xbf\xbd"},            // truncated at the end
    {"\xf0\x9f\x98z", false, "\xef\xbf\xbdz"},        // one U+FFFD per subpart
    {"12345678\xff", false, "12345678\xef\xbf\xbd"},  // after an ASCII word
};

TEST(Utf8, ValidityAndLossyReplacement) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    EXPECT_EQ(utf8_lossy(c.text), c.lossy);
  }
}

TEST(Utf8, DecodesCodePoints) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const char32_t expected[] = {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'};
  std::size_t pos = 0;
  for (const char32_t cp : expected) {
    const Utf8Sequence seq = decode_utf8(text, pos);
    ASSERT_TRUE(seq.valid) << pos;
    EXPECT_EQ(seq.code_point, cp);
    pos += seq.length;
  }
  EXPECT_EQ(pos, text.size());
}

TEST(Utf8, QuotedTextIsEscapedAndRepaired) {
  std::string out;
  append_quoted(out, "a\"\n\x01\xff");
  EXPECT_EQ(out, "\"a\\\"\\n\\u{1}\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace driftwire
