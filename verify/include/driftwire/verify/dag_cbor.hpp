// Writing canonical DAG-CBOR: the encoding whose bytes a content identifier and a
// commit signature are computed over. Map keys are text sorted shorter first,
// then byte by byte; integers and lengths take their shortest head; floats are
// 64-bit; the only tag is 42 (a CID link: a byte string of 0x00 and the binary
// CID).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "driftwire/core/cid.hpp"

namespace driftwire {
class CborValue;
}

namespace driftwire::verify {

using ByteBuffer = std::vector<std::uint8_t>;

// A head: major type (0..7) and its argument in the shortest form.
void append_cbor_head(ByteBuffer& out, std::uint8_t major, std::uint64_t argument);
void append_cbor_text(ByteBuffer& out, std::string_view text);
void append_cbor_bytes(ByteBuffer& out, std::span<const std::uint8_t> bytes);
void append_cbor_null(ByteBuffer& out);
// Tag 42 around 0x00 and the CID's binary form.
void append_cid_link(ByteBuffer& out, const Cid& cid);

// True when map key `a` comes before `b` in canonical order: shorter first, then
// byte by byte.
bool canonical_key_less(std::string_view a, std::string_view b) noexcept;

// Appends `value` re-encoded as canonical DAG-CBOR. False (with `out` partly
// written) when it has no such form: a map key that is not text or occurs twice,
// a tag other than 42 or one not around a byte string, nesting deeper than the
// decoder allows.
bool append_canonical(ByteBuffer& out, const CborValue& value);

// The CIDv1 of DAG-CBOR bytes: codec 0x71, SHA-256.
Cid dag_cbor_cid(std::span<const std::uint8_t> encoded) noexcept;

}  // namespace driftwire::verify
