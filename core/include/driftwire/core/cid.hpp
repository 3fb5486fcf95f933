// Content identifiers (CIDs): reading them from bytes, their text form, and a
// hash for keying maps by CID.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "driftwire/core/result.hpp"

namespace driftwire {

class CborValue;

inline constexpr std::size_t kMaxDigestSize = 64;

// A CID held as its four parts. A version-0 CID always has codec 0x70
// (dag-pb) and hash code 0x12 (sha2-256) with a 32-byte digest.
struct Cid {
  std::uint8_t version = 1;  // 0 or 1
  std::uint8_t digest_size = 0;
  std::uint64_t codec = 0;
  std::uint64_t hash_code = 0;
  // Only the first digest_size bytes are meaningful; the rest is left as it
  // happens to be (`Cid c{}` zeroes it), so that reading a CID costs no fill.
  std::array<std::uint8_t, kMaxDigestSize> digest;

  std::span<const std::uint8_t> digest_bytes() const noexcept {
    return {digest.data(), digest_size};
  }

  // Equal when all four parts are equal (v0 and v1 over one digest differ).
  friend bool operator==(const Cid& a, const Cid& b) noexcept {
    return a.version == b.version && a.digest_size == b.digest_size && a.codec == b.codec &&
           a.hash_code == b.hash_code &&
           std::memcmp(a.digest.data(), b.digest.data(), a.digest_size) == 0;
  }
};

struct CidRead {
  Cid cid;
  std::size_t next = 0;  // position just past the CID
};

// Reasons why bytes do not hold a CID.
inline constexpr std::string_view kCidEof = "unexpected end of file";
inline constexpr std::string_view kCidBadVarint = "Failed to decode unsigned varint format";
inline constexpr std::string_view kCidV0InV1Form = "CIDv0 cannot be specified in CIDv1 format";
inline constexpr std::string_view kCidBadVersion = "Unrecognized CID version";
inline constexpr std::string_view kCidBadMultihash = "Failed to parse multihash";
inline constexpr std::string_view kCidShortV0 = "failed to fill whole buffer";

// Reads a CID in its binary form starting at `pos` of `in`: either the bare
// multihash 0x12 0x20 <32 bytes> of a version-0 CID, or version, codec and
// multihash of a version-1 CID. Every number must be a minimal unsigned varint
// of at most ten bytes that fits in 64 bits. Bytes after the CID are left alone.
// Fails with one of the reasons above.
Result<CidRead, std::string_view> read_cid(std::span<const std::uint8_t> in,
                                           std::size_t pos) noexcept;

// The CID of an operation's `cid` entry: tag 42 around a byte string holding a
// binary CID, optionally after the 0x00 prefix that DAG-CBOR links carry. Bytes
// after the CID are ignored. Anything else, or an unreadable CID, gives nothing.
std::optional<Cid> cid_from_value(const CborValue& value) noexcept;

// The most bytes a CID takes in its binary form: four ten-byte varints and the
// digest.
inline constexpr std::size_t kMaxCidBytes = 4 * 10 + kMaxDigestSize;

// Writes the CID's binary form to `out` (room for kMaxCidBytes) and returns its
// length: the bare multihash 0x12 0x20 <digest> for version 0; version, codec,
// hash code and digest size as minimal varints, then the digest, for version 1.
std::size_t write_cid_binary(const Cid& cid, std::uint8_t* out) noexcept;

// Appends the CID's text form: base58btc of the multihash for version 0 (no
// prefix, "Qm..."), "b" and lower-case unpadded base32 of the binary CID for
// version 1.
void append_cid_string(std::string& out, const Cid& cid);

// The CID's text form as a new string.
std::string cid_to_string(const Cid& cid);

// A hash over all four parts, for unordered containers keyed by CID. A secret
// `seed` keeps inputs from being chosen to collide.
struct CidHash {
  std::uint64_t seed = 0;
  std::size_t operator()(const Cid& cid) const noexcept;
};

}  // namespace driftwire
