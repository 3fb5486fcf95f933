// A recursive DAG-CBOR reader that writes JSON text as it goes. Map members are
// written in the order they come, then moved into key order once the map is
// complete, so that no value tree is ever built.
#include "driftwire/core/record_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "driftwire/core/cbor.hpp"
#include "driftwire/core/json_writer.hpp"
#include "driftwire/core/multibase.hpp"
#include "driftwire/core/utf8.hpp"
#include "half_float.hpp"

namespace driftwire {

namespace {

// Byte order of keys, a prefix first. Keys are short: a plain loop beats a call.
bool key_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The casts put bytes from 0x80 up after ASCII even where char is signed.
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// True when every byte is ASCII, the usual case, which needs no UTF-8 decoding.
bool all_ascii(std::string_view t) noexcept {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= t.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    // High bits are gathered here and tested once at the end, which spares a branch per word.
    high |= w;
  }
  for (; i < t.size(); ++i) high |= static_cast<unsigned char>(t[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// JSON has no NaN or infinity, so both become null. Other values get the shortest digits that read
// back as the same double; 1.0 comes out as 1, without a decimal point.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

}  // namespace

// Reads items from `in_` and appends their JSON to `out_` in a single pass. A method that fails
// records the error through fail() and returns false, and its callers return false at once,
// leaving partial text in `out_`. The map scratch buffers belong to the writer, so their capacity
// can serve later records.
class RecordParser {
 public:
  RecordParser(std::span<const std::uint8_t> in, std::string& out, RecordJsonWriter& w)
      : in_(in), out_(out), entries_(w.entries_), reorder_(w.reorder_) {}

  // The outermost item counts as depth 1.
  bool parse_item() { return value(1); }
  std::size_t pos() const noexcept { return pos_; }
  const RecordError& error() const noexcept { return error_; }
  bool fail(RecordErrorKind kind, std::size_t offset, std::string_view reason = {}) {
    error_ = RecordError{kind, offset, reason};
    return false;
  }

 private:
  struct Head {
    std::uint8_t major;
    std::uint8_t info;
    // The meaning depends on `major`: an integer, a byte length, an item count, a tag number or
    // the raw bits of a float.
    std::uint64_t arg;
  };

  // Reads an initial byte and its argument; any head size is accepted.
  bool head(Head& h) {
    // Errors name the first byte of the item, not the point where reading stopped.
    const std::size_t start = pos_;
    if (pos_ >= in_.size()) return fail(RecordErrorKind::kEof, start);
    const std::uint8_t b = in_[pos_++];
    h.major = b >> 5;
    h.info = b & 0x1f;
    if (h.info < 24) {
      h.arg = h.info;
      return true;
    }
    // Values 24 to 27 mean 1, 2, 4 or 8 argument bytes, big-endian. The bytes 19 01 00 have info
    // 25, so two bytes follow and the argument is 256.
    if (h.info <= 27) {
      const std::size_t n = std::size_t{1} << (h.info - 24);
      if (in_.size() - pos_ < n) return fail(RecordErrorKind::kEof, start);
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in_[pos_ + i];
      pos_ += n;
      h.arg = v;
      return true;
    }
    // Info 31 on strings, lists and maps marks a length that is not given up front. Other heads
    // with info 28 to 31 fall through to Unsupported.
    if (h.info == 31 && h.major >= 2 && h.major <= 5) {
      return fail(RecordErrorKind::kIndefiniteSize, start);
    }
    return fail(RecordErrorKind::kUnsupported, start);
  }

  // The `n` bytes of a string body, or an Eof failure.
  bool body(std::uint64_t n, std::size_t start, std::span<const std::uint8_t>& s) {
    // Comparing with what remains avoids pos_ + n, which could wrap for a huge `n`. Past this test
    // the cast to size_t loses nothing.
    if (n > in_.size() - pos_) return fail(RecordErrorKind::kEof, start);
    s = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // On success `t` points into the input, not into a copy; map keys rely on that while `out_`
  // grows.
  bool text(std::uint64_t n, std::size_t start, std::string_view& t) {
    std::span<const std::uint8_t> s;
    if (!body(n, start, s)) return false;
    t = {reinterpret_cast<const char*>(s.data()), s.size()};
    if (!all_ascii(t) && !is_valid_utf8(t)) return fail(RecordErrorKind::kInvalidUtf8, start);
    return true;
  }

  bool value(std::size_t depth) {
    const std::size_t start = pos_;
    // Bounds the recursion, and so the stack. The test precedes the head, so even a plain number
    // one level too deep fails.
    if (depth > kRecordMaxDepth) return fail(RecordErrorKind::kDepthLimit, start);
    Head h;
    if (!head(h)) return false;
    switch (h.major) {
      case 0:
        append_json_uint(out_, h.arg);
        return true;
      case 1:
        return negative(h.arg);
      case 2: {
        std::span<const std::uint8_t> s;
        if (!body(h.arg, start, s)) return false;
        // JSON has no byte string, so the data goes into an object with one base64 member.
        out_ += "{\"$bytes\":\"";
        append_base64(out_, s);
        out_ += "\"}";
        return true;
      }
      case 3: {
        std::string_view t;
        if (!text(h.arg, start, t)) return false;
        append_json_string(out_, t);
        return true;
      }
      case 4:
        return list(h.arg, depth, start);
      case 5:
        return map(h.arg, depth, start);
      case 6:
        return link(h.arg, start);
      default:
        return simple(h, start);
    }
  }

  // The encoded value is -1 - arg, so 0 means -1. The largest `arg` taken by the first branch
  // gives exactly -2^63, and the subtraction cannot overflow.
  bool negative(std::uint64_t arg) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (arg <= kMax) {
      append_json_int(out_, -1 - static_cast<std::int64_t>(arg));
      return true;
    }
    // Below -2^63: no JSON number type of ours holds it, so it goes out as text.
    if (arg == std::numeric_limits<std::uint64_t>::max()) {
      // Here arg + 1 would wrap to zero, so the digits are spelled out.
      out_ += "\"-18446744073709551616\"";
      return true;
    }
    // The magnitude is arg + 1: an `arg` of 2^63 gives "-9223372036854775809".
    out_ += "\"-";
    append_json_uint(out_, arg + 1);
    out_ += '"';
    return true;
  }

  // A count larger than the remaining input is refused before anything is written, so a false
  // count cannot start a long loop.
  bool list(std::uint64_t n, std::size_t depth, std::size_t start) {
    // Every item takes at least one byte.
    if (n > in_.size() - pos_) return fail(RecordErrorKind::kEof, start);
    out_ += '[';
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      if (!value(depth + 1)) return false;
    }
    out_ += ']';
    return true;
  }

  bool map(std::uint64_t n, std::size_t depth, std::size_t start) {
    // A member needs at least two bytes, one for the key and one for the value. Halving the
    // remainder avoids overflow from doubling `n`.
    if (n > (in_.size() - pos_) / 2) return fail(RecordErrorKind::kEof, start);
    out_ += '{';
    const std::size_t region = out_.size();
    // `entries_` is a stack shared by all open maps; this map owns the part from `base` up. Nested
    // maps push above it and remove their own entries before returning.
    const std::size_t base = entries_.size();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out_ += ',';
      // The key is a value one level down, like the value that follows it.
      const std::size_t key_start = pos_;
      // Keys do not pass through value(), so the limit is tested here. An empty map at the deepest
      // level is accepted, one with a member is not.
      if (depth + 1 > kRecordMaxDepth) return fail(RecordErrorKind::kDepthLimit, key_start);
      Head h;
      if (!head(h)) return false;
      if (h.major != 3) return fail(RecordErrorKind::kKeyNotText, key_start);
      std::string_view key;
      if (!text(h.arg, key_start, key)) return false;
      const std::size_t begin = out_.size();
      append_json_string(out_, key);
      out_ += ':';
      if (!value(depth + 1)) return false;
      // Pushed only after the value is done, when any nested entries are gone, so this map's
      // entries stay adjacent. Positions are kept as offsets because `out_` may reallocate.
      entries_.push_back({key, begin, out_.size()});
    }
    const bool ok = finish_map(base, region);
    entries_.resize(base);
    if (!ok) return false;
    out_ += '}';
    return true;
  }

  // Puts the members written since `region` into ascending key order.
  bool finish_map(std::size_t base, std::size_t region) {
    const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(base);
    const auto last = entries_.end();
    bool sorted = true;
    for (auto it = first; it != last && it + 1 != last; ++it) {
      // The comparison is strict, so passing it for each neighbouring pair proves both order and
      // the absence of duplicates. Maps with no or one member pass as well.
      if (!key_less(it->key, (it + 1)->key)) {
        sorted = false;
        break;
      }
    }
    if (sorted) return true;
    const auto by_key = [](const RecordJsonWriter::MapEntry& a,
                           const RecordJsonWriter::MapEntry& b) { return key_less(a.key, b.key); };
    // An unsorted map has at least two entries, so first + 1 below is valid.
    if (last - first <= 16) {
      // Insertion sort: maps are small and nearly sorted already.
      for (auto it = first + 1; it != last; ++it) {
        // Copied out because the shifting below overwrites its slot.
        const RecordJsonWriter::MapEntry e = *it;
        auto hole = it;
        for (; hole != first && by_key(e, *(hole - 1)); --hole) *hole = *(hole - 1);
        *hole = e;
      }
    } else {
      std::sort(first, last, by_key);
    }
    // Sorting puts equal keys side by side, so a neighbour that is not greater is a duplicate.
    for (auto it = first; it + 1 != last; ++it) {
      if (!key_less(it->key, (it + 1)->key)) return fail(RecordErrorKind::kDuplicateKey, region);
    }
    // The members are copied aside before `out_` is cut back, then appended in key order. For
    // {"b":1,"a":2} at the start of `out_`, region is 1 and the entries span 1 to 6 and 7 to 12,
    // so they sit at 0 and 6 in the copy. Commas lie outside the entries and are written anew.
    // Nested maps are already in order and move as whole blocks.
    reorder_.assign(out_, region, std::string::npos);
    out_.resize(region);
    for (auto it = first; it != last; ++it) {
      if (it != first) out_ += ',';
      out_.append(reorder_, it->begin - region, it->end - it->begin);
    }
    return true;
  }

  bool link(std::uint64_t tag, std::size_t start) {
    // Tag 42 marks a CID link and is the only tag accepted.
    if (tag != 42) return fail(RecordErrorKind::kUnknownTag, start);
    const std::size_t content = pos_;
    Head h;
    if (!head(h)) return false;
    if (h.major != 2) return fail(RecordErrorKind::kLinkNotBytes, content);
    std::span<const std::uint8_t> s;
    if (!body(h.arg, content, s)) return false;
    // The CID bytes follow a leading zero byte, so reading starts at offset 1. The size test comes
    // first to keep s[0] valid.
    if (s.size() < 2 || s[0] != 0x00) return fail(RecordErrorKind::kInvalidCid, content);
    auto cid = read_cid(s, 1);
    if (!cid) return fail(RecordErrorKind::kCidParse, content, cid.error());
    out_ += "{\"$link\":\"";
    append_cid_string(out_, cid->cid);
    out_ += "\"}";
    return true;
  }

  // Selects by `info`, not by `arg`: a simple value carried in an extra byte has info 24 and ends
  // in Unsupported, whatever that byte holds.
  bool simple(const Head& h, std::size_t start) {
    switch (h.info) {
      case 20:
        out_ += "false";
        return true;
      case 21:
        out_ += "true";
        return true;
      case 22:
        out_ += "null";
        return true;
      case 25:
        append_double(out_, half_to_double(static_cast<std::uint16_t>(h.arg)));
        return true;
      case 26: {
        float f;
        const auto bits = static_cast<std::uint32_t>(h.arg);
        // Copies the bit pattern instead of converting the integer. The float is then widened, so
        // a single-precision 0.1 prints as 0.10000000149011612.
        std::memcpy(&f, &bits, 4);
        append_double(out_, f);
        return true;
      }
      case 27: {
        double d;
        std::memcpy(&d, &h.arg, 8);
        append_double(out_, d);
        return true;
      }
      default:  // undefined and the other simple values
        return fail(RecordErrorKind::kUnsupported, start);
    }
  }

  std::span<const std::uint8_t> in_;
  // Next unread byte. It never passes in_.size(), so the subtractions that compute the remaining
  // bytes cannot wrap.
  std::size_t pos_ = 0;
  std::string& out_;
  std::vector<RecordJsonWriter::MapEntry>& entries_;
  std::string& reorder_;
  RecordError error_;
};

Result<Ok, RecordError> RecordJsonWriter::append(std::string& out,
                                                 std::span<const std::uint8_t> block) {
  // A parse that failed inside a map may have left entries behind. On failure `out` keeps the
  // partial text, so the caller must discard or cut it.
  entries_.clear();
  RecordParser p(block, out, *this);
  if (!p.parse_item()) return Unexpected{p.error()};
  // One item must fill the whole block; the error offset is the first byte after it.
  if (p.pos() != block.size())
    return Unexpected{RecordError{RecordErrorKind::kTrailingData, p.pos(), {}}};
  return Ok{};
}

void RecordJsonWriter::trim(std::size_t max_bytes) noexcept {
  if (entries_.capacity() * sizeof(MapEntry) > max_bytes) entries_ = {};
  if (reorder_.capacity() > max_bytes) reorder_ = {};
}

std::string debug_string(const RecordError& e) {
  std::string out;
  // Writes a name with its offset, such as Eof { offset: 5 }. The kinds that bypass it produce a
  // Msg text without an offset.
  const auto positional = [&](std::string_view name) {
    out += name;
    out += " { offset: ";
    append_json_uint(out, e.offset);
    out += " }";
  };
  switch (e.kind) {
    case RecordErrorKind::kEof:
      positional("Eof");
      break;
    case RecordErrorKind::kTrailingData:
      positional("TrailingData");
      break;
    case RecordErrorKind::kDepthLimit:
      positional("DepthLimit");
      break;
    case RecordErrorKind::kIndefiniteSize:
      positional("IndefiniteSize");
      break;
    case RecordErrorKind::kInvalidUtf8:
      positional("InvalidUtf8");
      break;
    case RecordErrorKind::kKeyNotText:
      positional("MapKeyNotText");
      break;
    case RecordErrorKind::kDuplicateKey:
      out = "Msg(\"Duplicate map key\")";
      break;
    case RecordErrorKind::kUnknownTag:
      positional("UnsupportedTag");
      break;
    case RecordErrorKind::kLinkNotBytes:
      positional("LinkNotBytes");
      break;
    case RecordErrorKind::kInvalidCid:
      out = "Msg(\"Invalid CID\")";
      break;
    case RecordErrorKind::kCidParse:
      out = "Msg(\"Failed to deserialize CID: ";
      out += e.reason;
      out += "\")";
      break;
    case RecordErrorKind::kUnsupported:
      positional("Unsupported");
      break;
  }
  return out;
}

// The error kind and offset survive only as text in `source`; the CID is stored in its string
// form.
DecodeError record_cbor_error(const Cid& cid, const RecordError& error) {
  DecodeError e;
  e.kind = DecodeErrorKind::kRecordCbor;
  e.cid = cid_to_string(cid);
  e.source = debug_string(error);
  return e;
}

// Uses a fresh writer for each call, so no scratch capacity carries over. With many records,
// keeping one RecordJsonWriter and calling append() reuses its buffers.
Result<std::string, DecodeError> decode_record(std::span<const std::uint8_t> block,
                                               const Cid& cid) {
  RecordJsonWriter writer;
  std::string out;
  // An estimate of one and a half times the block plus 16 bytes; longer output still grows the
  // string.
  out.reserve(block.size() + block.size() / 2 + 16);
  if (auto r = writer.append(out, block); !r) return Unexpected{record_cbor_error(cid, r.error())};
  return out;
}

}  // namespace driftwire
