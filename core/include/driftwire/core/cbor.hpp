// The generic CBOR (RFC 8949) value tree that firehose headers and bodies decode
// into, and its decoder. Strings are views into the decoded message; all values of
// one item live in a CborDocument, a vector-backed arena that can be reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driftwire/core/result.hpp"

namespace driftwire {

class CborDocument;

// Why an item could not be decoded, and at which byte offset of the input.
struct CborError {
  std::string_view reason;  // a fixed text, e.g. "unexpected end of input"
  std::size_t offset = 0;
};

// "<reason> at offset <n>".
std::string describe(const CborError& error);

// Decodes one CBOR data item starting at `pos` of `input` into `doc` and returns
// the offset just past it. Accepts indefinite-length strings (each text chunk
// valid UTF-8 on its own), arrays and maps; keeps bignum and other tags as tags.
// Refuses invalid UTF-8, `undefined`, every other simple value (including the
// two-byte form), reserved heads and a stray break. Nesting limit: every value
// counts one level, scalars included, the outermost being level 1; a value at
// level 257 or deeper fails.
Result<std::size_t, CborError> decode_cbor(std::span<const std::uint8_t> input, std::size_t pos,
                                           CborDocument& doc);

enum class CborType : std::uint8_t {
  kUnsigned,  // major type 0: the value is the argument, 0..2^64-1
  kNegative,  // major type 1: the value is -1 - argument, -2^64..-1
  kBytes,
  kText,
  kFloat,  // half, single and double precision, held as a double
  kBool,
  kNull,
  kTag,
  kArray,
  kMap,
};

// One decoded value. Texts and byte strings point into the input (or, for
// indefinite-length strings, into the owning document); containers point into
// the owning document. Valid while both live and the document is not reused.
class CborValue {
 public:
  CborType type() const noexcept { return type_; }

  bool is_integer() const noexcept {
    return type_ == CborType::kUnsigned || type_ == CborType::kNegative;
  }
  bool is_bytes() const noexcept { return type_ == CborType::kBytes; }
  bool is_text() const noexcept { return type_ == CborType::kText; }
  bool is_float() const noexcept { return type_ == CborType::kFloat; }
  bool is_bool() const noexcept { return type_ == CborType::kBool; }
  bool is_null() const noexcept { return type_ == CborType::kNull; }
  bool is_tag() const noexcept { return type_ == CborType::kTag; }
  bool is_array() const noexcept { return type_ == CborType::kArray; }
  bool is_map() const noexcept { return type_ == CborType::kMap; }

  // Integers: the CBOR argument. The value is the argument for kUnsigned and
  // -1 - argument for kNegative.
  std::uint64_t integer_argument() const noexcept { return n_; }
  // The integer when it lies in -2^63..2^63-1 ("within 64 bits"); false otherwise,
  // also for every non-integer.
  bool get_int64(std::int64_t& out) const noexcept;

  double float_value() const noexcept { return f_; }
  bool bool_value() const noexcept { return n_ != 0; }

  std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(bytes_), static_cast<std::size_t>(n_)};
  }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {bytes_, static_cast<std::size_t>(n_)};
  }

  std::uint64_t tag_number() const noexcept { return n_; }
  const CborValue& tag_content() const noexcept { return *items_; }

  std::span<const CborValue> array_items() const noexcept {
    return {items_, static_cast<std::size_t>(n_)};
  }

  // Maps: pairs in the order written; duplicate keys are kept, keys of any type.
  std::size_t map_size() const noexcept { return static_cast<std::size_t>(n_); }
  const CborValue& map_key(std::size_t i) const noexcept { return items_[2 * i]; }
  const CborValue& map_value(std::size_t i) const noexcept { return items_[2 * i + 1]; }

  // The value of the first pair whose key is a text string equal to `key`, byte
  // for byte; later pairs with the same key are never looked at. nullptr when
  // this is not a map or no key matches.
  const CborValue* find(std::string_view key) const noexcept;

 private:
  friend Result<std::size_t, CborError> decode_cbor(std::span<const std::uint8_t>, std::size_t,
                                                    CborDocument&);

  CborType type_ = CborType::kNull;
  bool owned_ = false;  // while decoding: the string lives in the document's chunk buffer
  // Integer argument, bool, string length, item count, map pair count or tag number.
  std::uint64_t n_ = 0;
  union {
    double f_;
    const std::uint8_t* bytes_ = nullptr;
    const CborValue* items_;
    std::size_t index_;  // while decoding: arena index of the first item / chunk offset
  };
};

// Owns the values of one decoded item. Reusing a document for the next item keeps
// its capacity and invalidates the values of the previous item.
class CborDocument {
 public:
  // The decoded item; only meaningful after a successful decode_cbor.
  const CborValue& root() const noexcept { return nodes_.front(); }

  // Gives memory back after an unusually large item, so that a document kept for
  // reuse does not hold on to it. Invalidates the values.
  void release_if_larger_than(std::size_t max_values) noexcept;

 private:
  friend Result<std::size_t, CborError> decode_cbor(std::span<const std::uint8_t>, std::size_t,
                                                    CborDocument&);
  std::vector<CborValue> nodes_;      // nodes_[0] is the root
  std::vector<std::uint8_t> chunks_;  // concatenated indefinite-length strings
  std::vector<CborValue> pending_;    // items of open indefinite-length containers
};

inline constexpr std::size_t kCborMaxDepth = 256;

}  // namespace driftwire
