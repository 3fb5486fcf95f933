// Text encodings of binary data used by CIDs and record JSON: RFC 4648 base32
// (lower case, no padding), base58btc and RFC 4648 base64 (standard, padded).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace driftwire {

// Appends the lower-case, unpadded base32 text of `bytes` (alphabet a-z2-7).
void append_base32_lower(std::string& out, std::span<const std::uint8_t> bytes);

// Appends the base58btc text of `bytes` (Bitcoin alphabet; each leading zero
// byte becomes a '1').
void append_base58btc(std::string& out, std::span<const std::uint8_t> bytes);

// Appends the standard base64 text of `bytes` ("+" and "/", "=" padding).
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace driftwire
