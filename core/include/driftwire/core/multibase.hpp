// Text encodings of binary data used by CIDs, record JSON and public keys: RFC
// 4648 base32 (lower case, no padding), base58btc and RFC 4648 base64 (standard,
// padded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace driftwire {

// Appends the lower-case, unpadded base32 text of `bytes` (alphabet a-z2-7).
void append_base32_lower(std::string& out, std::span<const std::uint8_t> bytes);

// Appends the base58btc text of `bytes` (Bitcoin alphabet; each leading zero
// byte becomes a '1').
void append_base58btc(std::string& out, std::span<const std::uint8_t> bytes);

// Decodes base58btc `text` (no multibase prefix) into the start of `out` and
// returns the number of bytes written: each leading '1' is a zero byte. Nothing
// when a character lies outside the alphabet or the bytes do not fit in `out`.
std::optional<std::size_t> decode_base58btc(std::string_view text,
                                            std::span<std::uint8_t> out) noexcept;

// Appends the standard base64 text of `bytes` ("+" and "/", "=" padding).
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace driftwire
