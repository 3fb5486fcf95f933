/*
 * Checks the base32, base64 and base58btc encoders against known texts, and the base58btc decoder
 * by round trips and by inputs it must refuse. Output strings start with one 'x', so the encoders
 * must append.
 */
#include "driftwire/core/multibase.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace driftwire {
namespace {

// The span borrows the characters, so they must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Case {
  std::string_view in;
  std::string_view base32;
  std::string_view base64;
};

// RFC 4648 section 10 test vectors (base32 lower-cased, unpadded).
const Case kCases[] = {
    {"", "", ""},
    {"f", "my", "Zg=="},
    {"fo", "mzxq", "Zm8="},
    {"foo", "mzxw6", "Zm9v"},
    {"foob", "mzxw6yq", "Zm9vYg=="},
    {"fooba", "mzxw6ytb", "Zm9vYmE="},
    {"foobar", "mzxw6ytboi", "Zm9vYmFy"},
    {"\xff\xfe\xfd", "777p2", "//79"},
};

TEST(Multibase, Rfc4648Vectors) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    std::string b32(1, 'x');  // appends, never overwrites
    append_base32_lower(b32, as_bytes(c.in));
    EXPECT_EQ(b32.substr(1), c.base32);
    EXPECT_EQ(b32[0], 'x');
    std::string b64(1, 'x');
    append_base64(b64, as_bytes(c.in));
    EXPECT_EQ(b64.substr(1), c.base64);
  }
}

TEST(Multibase, Base58KeepsLeadingZerosAsOnes) {
  // Explicit lengths keep the zero bytes, at which a view built from a bare literal would stop.
  // Each leading zero byte becomes one '1': 00 00 01 gives "11" and then "2", the digit for one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {std::string_view(""), ""},
      {std::string_view("\0", 1), "1"},
      {std::string_view("\0\0\x01", 3), "112"},
      {"hello world", "StV1DL6CwTryKyV"},
  };
  for (const auto& [in, want] : cases) {
    std::string out(1, 'x');
    append_base58btc(out, as_bytes(in));
    EXPECT_EQ(out.substr(1), want);
    std::uint8_t buf[16];
    const auto n = decode_base58btc(want, buf);
    ASSERT_TRUE(n) << want;
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf), *n), in);
  }
}

TEST(Multibase, Base58DecodeRefusesForeignCharactersAndShortBuffers) {
  std::uint8_t buf[11];
  const std::string_view kBad[] = {"0", "StV1DL6CwTryKyO", "Il", std::string_view("2\0", 2)};
  for (std::string_view bad : kBad) EXPECT_FALSE(decode_base58btc(bad, buf)) << bad;
  EXPECT_TRUE(decode_base58btc("StV1DL6CwTryKyV", buf));  // "hello world": 11 bytes
  EXPECT_FALSE(decode_base58btc("StV1DL6CwTryKyV", std::span(buf).first(10)));
  // Leading ones count towards the size: "112" needs three bytes.
  EXPECT_FALSE(decode_base58btc("112", std::span(buf).first(2)));
}

}  // namespace
}  // namespace driftwire
