// Records: a DAG-CBOR block turned straight into its compact JSON text. Links
// become {"$link": "<cid>"}, byte strings {"$bytes": "<base64>"}, and object
// members come in ascending byte order of their keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driftwire/core/cid.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

// Nesting limit: every value counts one level while it is decoded, scalars
// included, the outermost being level 1; a value at level 257 or deeper fails.
inline constexpr std::size_t kRecordMaxDepth = 256;

enum class RecordErrorKind : std::uint8_t {
  kEof,             // the item ends past the end of the block
  kTrailingData,    // bytes left after the item
  kDepthLimit,      // nested deeper than kRecordMaxDepth
  kIndefiniteSize,  // indefinite-length string, list or map
  kInvalidUtf8,     // a text string that is not UTF-8
  kKeyNotText,      // a map key of another kind than text
  kDuplicateKey,    // "Duplicate map key"
  kUnknownTag,      // a tag other than 42
  kLinkNotBytes,    // tag 42 around something other than a byte string
  kInvalidCid,      // "Invalid CID": link bytes too short or without the 0x00 prefix
  kCidParse,        // "Failed to deserialize CID: {}"
  kUnsupported,     // undefined, other simple values, reserved heads, a stray break
};

// Why a record block could not be decoded: the condition, the offset in the
// block where it was found, and for kCidParse the CID reader's reason.
struct RecordError {
  RecordErrorKind kind = RecordErrorKind::kEof;
  std::size_t offset = 0;
  std::string_view reason;
};

// The error as logged, e.g. Msg("Duplicate map key"), TrailingData { offset: 12 }.
std::string debug_string(const RecordError& error);

// Converts record blocks to JSON text, keeping its scratch space between calls so
// that converting the records of one frame allocates only while it warms up.
class RecordJsonWriter {
 public:
  // Appends the JSON text of the one DAG-CBOR item that fills `block` to `out`.
  // Lenient where records never differ in practice: map keys need not be in
  // canonical order, integer heads need not be minimal, and 16- and 32-bit
  // floats are read. On failure `out` holds partial text.
  Result<Ok, RecordError> append(std::string& out, std::span<const std::uint8_t> block);

  // Gives the scratch memory back when it has grown past `max_bytes`.
  void trim(std::size_t max_bytes) noexcept;

 private:
  friend class RecordParser;
  struct MapEntry {
    std::string_view key;
    std::size_t begin;  // the member's text ("key":value) in the output
    std::size_t end;
  };
  std::vector<MapEntry> entries_;  // members of every open map, innermost last
  std::string reorder_;            // one map's members while they are sorted
};

// Decodes the record `block` stored under `cid` into its compact JSON text, or
// fails with RecordCbor naming the CID and the decoder's error.
Result<std::string, DecodeError> decode_record(std::span<const std::uint8_t> block, const Cid& cid);

// The RecordCbor error for the record stored under `cid`.
DecodeError record_cbor_error(const Cid& cid, const RecordError& error);

}  // namespace driftwire
