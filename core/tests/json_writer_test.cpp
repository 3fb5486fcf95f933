/*
 * Compares append_json_string with reference, a plain encoder that handles one byte per step, over
 * many generated texts, then checks one mixed text against a literal.
 */
#include "driftwire/core/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace driftwire {
namespace {

// The escaping rules, one byte at a time.
std::string reference(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Without the cast, a signed char such as 0xc3 would be negative, count as below 0x20 and
        // be escaped; as 195 it is copied.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Every byte value at every position of texts that straddle the eight-byte steps.
TEST(AppendJsonString, EveryByteAtEveryPosition) {
  for (std::size_t len : {1u, 7u, 8u, 9u, 17u}) {
    for (std::size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text(len, 'a');
        text[at] = static_cast<char>(b);
        // Unless the tested byte is last, the text ends in 0x7f, which must stay unescaped
        // whatever came before it.
        if (at + 1 < len) text[len - 1] = '\x7f';
        std::string out(1, 'x');  // appends to what is there
        append_json_string(out, text);
        ASSERT_EQ(out[0], 'x');
        ASSERT_EQ(out.substr(1), reference(text)) << "len " << len << " at " << at << " byte " << b;
      }
    }
  }
}

TEST(AppendJsonString, KeepsNonAsciiAndSlash) {
  std::string out;
  append_json_string(out, "caf\xc3\xa9 / \xf0\x9f\x91\x8b\t\x1b");
  EXPECT_EQ(out, "\"caf\xc3\xa9 / \xf0\x9f\x91\x8b\\t\\u001b\"");
}

}  // namespace
}  // namespace driftwire
