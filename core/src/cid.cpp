/*
 * Reads, writes, prints and hashes content identifiers (CIDs). Parsing tries a short path for the
 * common one-byte fields, then falls back to general varints, and reports where the identifier
 * ends so that a caller can go on from there; values under CBOR tag 42 take the same route after
 * unwrapping. Printing first builds the binary form in a local buffer, then encodes it in the base
 * that goes with the version. No state is kept between calls.
 */
#include "driftwire/core/cid.hpp"

#include "driftwire/core/cbor.hpp"
#include "driftwire/core/multibase.hpp"

namespace driftwire {
namespace {

enum class UvarintStatus : std::uint8_t { kOk, kEof, kMalformed };

// A multiformats unsigned varint: at most ten bytes, minimal, within 64 bits.
UvarintStatus read_uvarint(std::span<const std::uint8_t> in, std::size_t& pos,
                           std::uint64_t& value) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos + static_cast<std::size_t>(i) >= in.size()) return UvarintStatus::kEof;
    const std::uint8_t byte = in[pos + static_cast<std::size_t>(i)];
    // Nine bytes carry 63 bits, so the tenth can add only bit 63.
    if (i == 9 && byte > 0x01) return UvarintStatus::kMalformed;  // beyond 64 bits
    // The bytes ac 02 give 0x2c | 2 << 7 = 300.
    v |= std::uint64_t{byte & 0x7fu} << (7 * i);
    if ((byte & 0x80) == 0) {
      if (byte == 0 && i > 0) return UvarintStatus::kMalformed;  // not minimal
      // `pos` and `value` change only on success.
      pos += static_cast<std::size_t>(i) + 1;
      value = v;
      return UvarintStatus::kOk;
    }
  }
  return UvarintStatus::kMalformed;  // too long
}

// Needs up to ten bytes at `dst`. The low seven bits go first, the top bit marking that more
// follow: 300 becomes ac 02.
std::size_t put_uvarint(std::uint8_t* dst, std::uint64_t v) noexcept {
  std::size_t n = 0;
  while (v >= 0x80) {
    dst[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  dst[n++] = static_cast<std::uint8_t>(v);
  return n;
}

// Digest bytes into `cid`. SHA-256 digests (32 bytes) are nearly all there is: a
// copy of constant size lets the whole CID be copied on without store stalls.
void copy_digest(Cid& cid, const std::uint8_t* from, std::size_t size) noexcept {
  cid.digest_size = static_cast<std::uint8_t>(size);
  if (size == 32) {
    std::memcpy(cid.digest.data(), from, 32);
  } else if (size > 0) {
    std::memcpy(cid.digest.data(), from, size);
  }
}

// The result depends on the order of the calls. The shift brings high bits down, since
// multiplication only carries influence upwards.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  h ^= v;
  h *= 0x9e3779b97f4a7c15ull;
  return h ^ (h >> 29);
}

}  // namespace

Result<CidRead, std::string_view> read_cid(std::span<const std::uint8_t> in,
                                           std::size_t pos) noexcept {
  // Nearly every CID is version 1 with one-byte codec, hash code and size.
  if (pos <= in.size() && in.size() - pos >= 4 && in[pos] == 0x01 &&
      ((in[pos + 1] | in[pos + 2] | in[pos + 3]) & 0x80) == 0 && in[pos + 3] <= kMaxDigestSize &&
      in.size() - pos - 4 >= in[pos + 3]) {
    // Clear top bits make each of the three a complete varint, so the bytes are the values.
    CidRead r;
    r.cid.version = 1;
    r.cid.codec = in[pos + 1];
    r.cid.hash_code = in[pos + 2];
    copy_digest(r.cid, in.data() + pos + 4, in[pos + 3]);
    r.next = pos + 4 + r.cid.digest_size;
    return r;
  }
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Two numbers are read before the version is known: version 0 has no version field and starts
  // with its hash code 0x12 and size 0x20.
  for (std::uint64_t* number : {&a, &b}) {
    switch (read_uvarint(in, pos, *number)) {
      case UvarintStatus::kOk:
        break;
      case UvarintStatus::kEof:
        return Unexpected{kCidEof};
      case UvarintStatus::kMalformed:
        return Unexpected{kCidBadVarint};
    }
  }
  CidRead r;
  Cid& cid = r.cid;
  if (a == 0x12 && b == 0x20) {
    if (in.size() - pos < 32) return Unexpected{kCidShortV0};
    cid.version = 0;
    cid.codec = 0x70;
    cid.hash_code = 0x12;
    copy_digest(cid, in.data() + pos, 32);
    r.next = pos + 32;
    return r;
  }
  if (a == 0) return Unexpected{kCidV0InV1Form};
  if (a != 1) return Unexpected{kCidBadVersion};
  cid.version = 1;
  cid.codec = b;
  std::uint64_t size = 0;
  // The size limit comes before the copy, which relies on it to stay within `cid.digest`.
  if (read_uvarint(in, pos, cid.hash_code) != UvarintStatus::kOk ||
      read_uvarint(in, pos, size) != UvarintStatus::kOk || size > kMaxDigestSize ||
      in.size() - pos < size) {
    return Unexpected{kCidBadMultihash};
  }
  copy_digest(cid, in.data() + pos, static_cast<std::size_t>(size));
  r.next = pos + size;
  return r;
}

std::optional<Cid> cid_from_value(const CborValue& value) noexcept {
  if (!value.is_tag() || value.tag_number() != 42) return std::nullopt;
  const CborValue& content = value.tag_content();
  if (!content.is_bytes()) return std::nullopt;
  const std::span<const std::uint8_t> bytes = content.bytes();
  // The 0x00 prefix is optional here; left in, it would be parsed as the version number.
  const std::size_t start = !bytes.empty() && bytes[0] == 0x00 ? 1 : 0;
  auto read = read_cid(bytes, start);
  if (!read) return std::nullopt;
  return read->cid;
}

// `out` needs room for the whole binary form. Version 0 writes just the hash code, size and
// digest.
std::size_t write_cid_binary(const Cid& cid, std::uint8_t* out) noexcept {
  std::size_t n = 0;
  if (cid.version == 0) {
    out[n++] = 0x12;
    out[n++] = 0x20;
  } else {
    n += put_uvarint(out + n, cid.version);
    n += put_uvarint(out + n, cid.codec);
    n += put_uvarint(out + n, cid.hash_code);
    n += put_uvarint(out + n, cid.digest_size);
  }
  std::memcpy(out + n, cid.digest.data(), cid.digest_size);
  return n + cid.digest_size;
}

void append_cid_string(std::string& out, const Cid& cid) {
  std::uint8_t buf[kMaxCidBytes];
  const std::size_t n = write_cid_binary(cid, buf);
  if (cid.version == 0) {
    append_base58btc(out, {buf, n});
    return;
  }
  out.push_back('b');
  append_base32_lower(out, {buf, n});
}

std::string cid_to_string(const Cid& cid) {
  std::string out;
  // A version 1 CID with one-byte fields and a 32-byte digest is 36 bytes: 58 base32 digits plus
  // the prefix, 59 characters.
  out.reserve(64);
  append_cid_string(out, cid);
  return out;
}

std::size_t CidHash::operator()(const Cid& cid) const noexcept {
  std::uint64_t h = mix(seed ^ cid.codec, cid.hash_code ^ (std::uint64_t{cid.version} << 56) ^
                                              (std::uint64_t{cid.digest_size} << 48));
  std::size_t i = 0;
  for (; i + 8 <= cid.digest_size; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, cid.digest.data() + i, 8);
    h = mix(h, w);
  }
  if (i < cid.digest_size) {
    // Zeroed first, so that the part beyond the 1 to 7 leftover bytes does not vary between equal
    // CIDs.
    std::uint64_t w = 0;
    std::memcpy(&w, cid.digest.data() + i, cid.digest_size - i);
    h = mix(h, w);
  }
  return static_cast<std::size_t>(h);
}

}  // namespace driftwire
