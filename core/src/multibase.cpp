/*
 * Turns bytes into base32, base58btc and base64 text, and base58btc text back into bytes. Base32
 * and base64 regroup bits, so their output length is known at once and the string is resized
 * before being filled through a pointer. Base58 treats the input as one large number and converts
 * it digit by digit, with time growing as the square of the length, so it suits short inputs. The
 * encoders append and leave earlier content of the string alone.
 */
#include "driftwire/core/multibase.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace driftwire {
namespace {

constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// The value of a base58btc character, or -1.
int base58_digit(char c) noexcept {
  const char* hit = std::strchr(kBase58Alphabet, c);
  // strchr also finds the terminating NUL, which would pass as digit 58 without the first test.
  return c != '\0' && hit != nullptr ? static_cast<int>(hit - kBase58Alphabet) : -1;
}

}  // namespace

void append_base32_lower(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  const std::size_t start = out.size();
  // Bits divided by five, rounded up: one byte gives (8 + 4) / 5 = 2 characters.
  out.resize(start + (bytes.size() * 8 + 4) / 5);
  char* dst = out.data() + start;
  std::size_t i = 0;
  // Five bytes make eight characters.
  for (; i + 5 <= bytes.size(); i += 5) {
    const std::uint64_t v = (std::uint64_t{bytes[i]} << 32) | (std::uint64_t{bytes[i + 1]} << 24) |
                            (std::uint64_t{bytes[i + 2]} << 16) |
                            (std::uint64_t{bytes[i + 3]} << 8) | std::uint64_t{bytes[i + 4]};
    for (int k = 7; k >= 0; --k) *dst++ = kAlphabet[(v >> (5 * k)) & 31];
  }
  // At most four bytes remain, so 32 bits hold them. The byte 0xff gives 31, then its last three
  // bits shifted to 28: the text 74.
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < bytes.size(); ++i) {
    acc = (acc << 8) | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      *dst++ = kAlphabet[(acc >> bits) & 31];
    }
  }
  // The last few bits are moved to the top of their group, with zeros below.
  if (bits > 0) *dst++ = kAlphabet[(acc << (5 - bits)) & 31];
}

void append_base58btc(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  // Leading zero bytes do not change the number, so they are written separately to keep the length
  // recoverable.
  out.append(zeros, '1');
  // The base-58 digits are built in place at the end of `out`, least significant
  // first, then reversed and mapped to the alphabet.
  const std::size_t start = out.size();
  // Each round makes the number 256 times itself plus the byte. Bytes 01 00 give digit 1, then 256
  // = 4 * 58 + 24, which reads 5R.
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    std::uint32_t carry = bytes[i];
    for (std::size_t k = start; k < out.size(); ++k) {
      carry += std::uint32_t{static_cast<std::uint8_t>(out[k])} << 8;
      out[k] = static_cast<char>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      out.push_back(static_cast<char>(carry % 58));
      carry /= 58;
    }
  }
  std::reverse(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  for (std::size_t k = start; k < out.size(); ++k)
    out[k] = kBase58Alphabet[static_cast<std::uint8_t>(out[k])];
}

// Returns the number of bytes written, or nullopt for a foreign character or too little room; on
// failure `out` may be partly overwritten.
std::optional<std::size_t> decode_base58btc(std::string_view text,
                                            std::span<std::uint8_t> out) noexcept {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  if (zeros > out.size()) return std::nullopt;
  // The number is built big-endian at the end of `out`, `len` bytes long, then
  // moved to follow the zero bytes.
  const std::size_t room = out.size() - zeros;
  std::uint8_t* const end = out.data() + out.size();
  std::size_t len = 0;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const int digit = base58_digit(text[i]);
    if (digit < 0) return std::nullopt;
    // Multiplies the number by 58 and adds the digit. For 5R, 4 * 58 + 24 = 256 leaves the bytes
    // 01 00.
    std::uint32_t carry = static_cast<std::uint32_t>(digit);
    for (std::size_t k = 1; k <= len; ++k) {
      carry += std::uint32_t{end[-static_cast<std::ptrdiff_t>(k)]} * 58;
      end[-static_cast<std::ptrdiff_t>(k)] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    for (; carry > 0; carry >>= 8) {
      // Tested before the number grows, so it cannot run into the space kept for zeros.
      if (len == room) return std::nullopt;
      ++len;
      end[-static_cast<std::ptrdiff_t>(len)] = static_cast<std::uint8_t>(carry);
    }
  }
  // Source and destination may overlap, hence memmove.
  std::memmove(out.data() + zeros, end - len, len);
  std::fill_n(out.data(), zeros, std::uint8_t{0});
  return zeros + len;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  // Division comes first: four bytes give 6 / 3 * 4 = 8 characters.
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* dst = out.data() + start;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = kAlphabet[v & 63];
    dst += 4;
  }
  const std::size_t left = bytes.size() - i;
  // One byte fills two characters, the second padded with zero bits: 0x4d becomes TQ==. With
  // nothing left over, neither branch runs.
  if (left == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (left == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

}  // namespace driftwire
