// Iterative CBOR decoder: an explicit stack of open containers (bounded by the
// nesting limit) instead of recursion, values written into one vector arena.
#include "driftwire/core/cbor.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "driftwire/core/utf8.hpp"
#include "half_float.hpp"

namespace driftwire {
namespace {

constexpr std::string_view kEndOfInput = "unexpected end of input";
constexpr std::string_view kReserved = "reserved additional information value";
constexpr std::string_view kIndefiniteNotAllowed = "indefinite length not allowed here";
constexpr std::string_view kStrayBreak = "unexpected break";
constexpr std::string_view kBadChunk = "bad chunk in indefinite-length string";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 in text string";
constexpr std::string_view kTooDeep = "nesting too deep";
constexpr std::string_view kUndefined = "undefined is not supported";
constexpr std::string_view kSimple = "unsupported simple value";
constexpr std::string_view kOddMap = "break after a map key without its value";

// Major type 7 with additional information 31: 7 << 5 | 31 = 255. Only the chunk loop compares raw
// bytes with it; elsewhere a break is recognised from its Head.
constexpr std::uint8_t kBreak = 0xff;

// `arg` is the value, length, item count, tag number or raw float bits, depending on `major`. With
// information 31 it is 0 and `indefinite` is set, which for major 7 means a break.
struct Head {
  std::uint8_t major;
  std::uint8_t info;
  bool indefinite;
  std::uint64_t arg;
};

// Needs sizeof(T) readable bytes at `p`, which read_head checks first. memcpy allows any
// alignment; the bytes 01 00 read as uint16_t give 256.
template <class T>
T load_big_endian(const std::uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    if constexpr (sizeof(T) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

// Reads the initial byte and its argument at `pos`, advancing `pos`.
inline bool read_head(std::span<const std::uint8_t> in, std::size_t& pos, Head& h,
                      std::string_view& why) noexcept {
  if (pos >= in.size()) [[unlikely]] {
    why = kEndOfInput;
    return false;
  }
  // The top three bits are the major type, the low five the additional information: 0x82 is major
  // 4, info 2, an array of two items.
  const std::uint8_t b = in[pos];
  h.major = b >> 5;
  h.info = b & 0x1f;
  h.indefinite = false;
  if (h.info < 24) [[likely]] {
    h.arg = h.info;
    ++pos;
    return true;
  }
  const std::size_t left = in.size() - pos - 1;
  const std::uint8_t* p = in.data() + pos + 1;
  switch (h.info) {
    case 24:
      if (left < 1) break;
      h.arg = *p;
      pos += 2;
      return true;
    case 25:
      if (left < 2) break;
      h.arg = load_big_endian<std::uint16_t>(p);
      pos += 3;
      return true;
    case 26:
      if (left < 4) break;
      h.arg = load_big_endian<std::uint32_t>(p);
      pos += 5;
      return true;
    case 27:
      if (left < 8) break;
      h.arg = load_big_endian<std::uint64_t>(p);
      pos += 9;
      return true;
    case 31:
      h.indefinite = true;
      h.arg = 0;
      ++pos;
      return true;
    default:
      why = kReserved;
      return false;
  }
  why = kEndOfInput;
  return false;
}

// One open container (or tag) while its items are being decoded.
struct Open {
  // Counted down when an item's head is read, so it can be 0 while the last item is itself an open
  // container; that one sits above on the stack and holds this one open.
  std::uint64_t remaining;   // definite: items still to come (2 per map pair)
  std::size_t next;          // definite: arena slot of the next item
  std::size_t node;          // where the container's own value lives
  std::size_t pending_base;  // indefinite: its first item in the pending list
  bool indefinite;
  bool node_pending;  // `node` indexes the pending list, not the arena
  bool map;
};

}  // namespace

// CBOR stores a negative number as n meaning -1 - n, so one bound serves both signs: n = 2^63 - 1
// gives -2^63, the smallest int64_t. Larger values return false and leave `out` untouched.
bool CborValue::get_int64(std::int64_t& out) const noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (type_ == CborType::kUnsigned && n_ <= kMax) {
    out = static_cast<std::int64_t>(n_);
    return true;
  }
  if (type_ == CborType::kNegative && n_ <= kMax) {
    out = -1 - static_cast<std::int64_t>(n_);
    return true;
  }
  return false;
}

// Keys sit at even positions with their values right after, `n_` counting pairs. Keys that are not
// text are skipped, and with duplicates the first entry wins. The pointer refers into the
// document's arena, so it dies with the next decode into it.
const CborValue* CborValue::find(std::string_view key) const noexcept {
  if (type_ != CborType::kMap) return nullptr;
  for (std::size_t i = 0; i < n_; ++i) {
    const CborValue& k = items_[2 * i];
    if (k.type_ == CborType::kText && k.text() == key) return &items_[2 * i + 1];
  }
  return nullptr;
}

// Swapping with an empty vector gives the memory back, which clear() would not do. Values taken
// from the document may dangle afterwards.
void CborDocument::release_if_larger_than(std::size_t max_values) noexcept {
  if (nodes_.capacity() > max_values) std::vector<CborValue>().swap(nodes_);
  if (pending_.capacity() > max_values) std::vector<CborValue>().swap(pending_);
  if (chunks_.capacity() > max_values * sizeof(CborValue))
    std::vector<std::uint8_t>().swap(chunks_);
}

// Empty input decoded from position 0 gives "unexpected end of input at offset 0".
std::string describe(const CborError& error) {
  std::string out(error.reason);
  out += " at offset ";
  out += std::to_string(error.offset);
  return out;
}

// Decodes one item at `pos` and returns the offset just after it, so items lying back to back can
// be read in turn. Earlier contents of `doc` are discarded. Definite strings point into `in`,
// which must therefore outlive the use of `doc`. While decoding, containers hold arena indices,
// since growth moves the arena.
Result<std::size_t, CborError> decode_cbor(std::span<const std::uint8_t> in, std::size_t pos,
                                           CborDocument& doc) {
  auto& nodes = doc.nodes_;
  auto& pending = doc.pending_;
  auto& chunks = doc.chunks_;
  nodes.clear();
  pending.clear();
  chunks.clear();
  nodes.resize(1);

  std::array<Open, kCborMaxDepth> stack;
  std::size_t depth = 0;
  std::string_view why;
  std::size_t start = pos;  // offset of the head being decoded, for errors

  const auto fail = [&](std::string_view reason) { return Unexpected{CborError{reason, start}}; };

  for (;;) {
    start = pos;
    Head h;
    if (!read_head(in, pos, h, why)) return fail(why);
    const bool is_break = h.major == 7 && h.indefinite;
    // With the stack full, only the break that closes the innermost container is accepted, not
    // even a scalar; this also keeps the push below in bounds.
    if (depth == kCborMaxDepth && !(is_break && stack[depth - 1].indefinite)) return fail(kTooDeep);

    // Where this value goes: the root slot, the next reserved slot of a definite
    // container, or the pending list of an indefinite one.
    bool in_pending = false;
    std::size_t slot = 0;
    if (depth > 0) {
      Open& top = stack[depth - 1];
      if (top.indefinite) {
        if (is_break) {  // the break that closes `top`
          // Nested indefinite containers share one pending list: the innermost owns the tail from
          // its `pending_base`.
          const std::size_t count = pending.size() - top.pending_base;
          // bf 61 61 ff opens a map, reads the key "a" and breaks: the count is 1, so it is
          // refused.
          if (top.map && count % 2 != 0) return fail(kOddMap);
          const std::size_t first = nodes.size();
          // Items must lie side by side in the arena, and their number is known only now. Copying
          // them keeps nested containers intact, because those refer to their items by arena
          // index.
          nodes.insert(nodes.end(), pending.begin() + top.pending_base, pending.end());
          pending.resize(top.pending_base);
          // Taken after the insert, which may move the arena. A pending container's own value lies
          // below its `pending_base`, so the resize leaves it in place.
          CborValue& c = top.node_pending ? pending[top.node] : nodes[top.node];
          c.index_ = first;
          c.n_ = top.map ? count / 2 : count;
          --depth;
          goto close_finished;
        }
        in_pending = true;
        slot = pending.size();
        pending.emplace_back();
      } else {
        // Cannot wrap below zero, because definite containers with nothing remaining are popped
        // before the next head is read.
        --top.remaining;
        slot = top.next++;
      }
    }
    {
      CborValue& v = in_pending ? pending[slot] : nodes[slot];
      const std::size_t left = in.size() - pos;
      switch (h.major) {
        case 0:
        case 1:
          if (h.indefinite) return fail(kIndefiniteNotAllowed);
          v.type_ = h.major == 0 ? CborType::kUnsigned : CborType::kNegative;
          v.n_ = h.arg;
          break;
        case 2:
        case 3: {
          const bool text = h.major == 3;
          v.type_ = text ? CborType::kText : CborType::kBytes;
          if (!h.indefinite) {
            // Compared with the bytes left instead of adding to `pos`, which a huge length could
            // overflow.
            if (h.arg > left) return fail(kEndOfInput);
            const auto* p = in.data() + pos;
            if (text &&
                !is_valid_utf8({reinterpret_cast<const char*>(p), static_cast<std::size_t>(h.arg)}))
              return fail(kInvalidUtf8);
            v.bytes_ = p;
            v.n_ = h.arg;
            pos += h.arg;
            break;
          }
          // Indefinite length: definite chunks of the same major type up to a
          // break, concatenated into the document's chunk buffer.
          const std::size_t offset = chunks.size();
          for (;;) {
            start = pos;
            if (pos < in.size() && in[pos] == kBreak) {
              ++pos;
              break;
            }
            Head c;
            if (!read_head(in, pos, c, why)) return fail(why);
            if (c.major != h.major || c.indefinite) return fail(kBadChunk);
            if (c.arg > in.size() - pos) return fail(kEndOfInput);
            const auto* p = in.data() + pos;
            const auto n = static_cast<std::size_t>(c.arg);
            // Each chunk has to be valid by itself: a two-byte character split between chunks is
            // refused.
            if (text && !is_valid_utf8({reinterpret_cast<const char*>(p), n}))
              return fail(kInvalidUtf8);
            chunks.insert(chunks.end(), p, p + n);
            pos += n;
          }
          v.owned_ = true;
          v.index_ = offset;
          v.n_ = chunks.size() - offset;
          break;
        }
        case 4:
        case 5:
        case 6: {
          const bool map = h.major == 5;
          if (h.major == 6) {
            if (h.indefinite) return fail(kIndefiniteNotAllowed);
            v.type_ = CborType::kTag;
            // For a tag `n_` is the tag number; its single content item is implied.
            v.n_ = h.arg;
          } else {
            v.type_ = map ? CborType::kMap : CborType::kArray;
          }
          Open o{};
          o.node = slot;
          o.node_pending = in_pending;
          o.map = map;
          if (h.indefinite) {
            v.n_ = 0;
            o.indefinite = true;
            o.pending_base = pending.size();
          } else {
            // Every item takes at least one byte: a count beyond the bytes left
            // cannot be honest, and must not size the arena.
            const std::uint64_t items = h.major == 6 ? 1 : h.arg;
            // With 5 bytes left a map may claim 2 pairs at most. The limit also keeps 2 * items
            // from overflowing.
            if (items > (map ? left / 2 : left)) return fail(kEndOfInput);
            if (h.major != 6) v.n_ = items;
            const std::size_t total = static_cast<std::size_t>(map ? 2 * items : items);
            // Direct items get one contiguous block, deeper ones follow later: for [1, [2, 3]] the
            // root is slot 0, its items are slots 1 and 2, the inner items 3 and 4.
            v.index_ = nodes.size();
            o.next = nodes.size();
            o.remaining = total;
            nodes.resize(nodes.size() + total);  // invalidates `v`
          }
          // Even an empty definite container is pushed; close_finished pops it at once.
          stack[depth++] = o;
          break;
        }
        default:  // 7
          if (h.indefinite) return fail(kStrayBreak);
          switch (h.info) {
            case 20:
            case 21:
              v.type_ = CborType::kBool;
              v.n_ = h.info == 21;
              break;
            case 22:
              v.type_ = CborType::kNull;
              break;
            case 23:
              return fail(kUndefined);
            case 25:
              v.type_ = CborType::kFloat;
              v.f_ = half_to_double(static_cast<std::uint16_t>(h.arg));
              break;
            case 26: {
              float f;
              const auto bits = static_cast<std::uint32_t>(h.arg);
              std::memcpy(&f, &bits, 4);
              v.type_ = CborType::kFloat;
              v.f_ = f;
              break;
            }
            case 27: {
              double d;
              std::memcpy(&d, &h.arg, 8);
              v.type_ = CborType::kFloat;
              v.f_ = d;
              break;
            }
            default:  // 0..19 and the two-byte form
              return fail(kSimple);
          }
      }
    }

  close_finished:
    // Pop every definite container whose items are complete; an indefinite one
    // stays open until its break is read as the next head.
    while (depth > 0 && !stack[depth - 1].indefinite && stack[depth - 1].remaining == 0) --depth;
    if (depth == 0) break;
  }

  // Turn arena indices into pointers now that the arena no longer grows.
  for (CborValue& v : nodes) {
    switch (v.type_) {
      case CborType::kArray:
      case CborType::kMap:
      case CborType::kTag:
        // For an empty container this may point past the last value; its count of 0 keeps it from
        // being read.
        v.items_ = nodes.data() + v.index_;
        break;
      case CborType::kBytes:
      case CborType::kText:
        if (v.owned_) {
          v.bytes_ = chunks.data() + v.index_;
          v.owned_ = false;
        }
        break;
      default:
        break;
    }
  }
  return pos;
}

}  // namespace driftwire
