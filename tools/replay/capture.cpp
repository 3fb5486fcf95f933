/*
 * Finds the seq and the account inside captured messages by stepping over their CBOR items, and
 * uses them to renumber, filter and position a capture for replay. Loading comes first and records
 * a view and a seq per message; adjust_capture may then replace those views with ones into a
 * rewritten buffer. The cursor functions work on the recorded seqs alone and do not parse messages
 * again. The lookups share one small reader, and the append helpers write the few items that have
 * to be encoded afresh.
 */
#include "capture.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace driftwire::replay {
namespace {

// A forward-only reader of CBOR item heads; enough to step over items.
struct Reader {
  // pos never passes in.size(), so in.size() - pos cannot wrap. Code that moves pos has to keep it
  // that way.
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;

  struct Head {
    int major;
    std::uint64_t arg;
    bool indefinite;
  };

  // Reads the first byte and the argument after it, but not the content of a string or container.
  // The top three bits are the major type; the low five hold the argument itself below 24, or
  // announce 1, 2, 4 or 8 big-endian bytes for 24 to 27. So 19 01 00 is major 0 with argument 256.
  // Values 28 to 30 are reserved and fail, and 31 means indefinite length.
  std::optional<Head> head() {
    if (pos >= in.size()) return std::nullopt;
    const std::uint8_t b = in[pos++];
    const int major = b >> 5;
    const int info = b & 0x1f;
    if (info < 24) return Head{major, static_cast<std::uint64_t>(info), false};
    if (info == 31) return Head{major, 0, true};
    if (info > 27) return std::nullopt;
    const std::size_t n = std::size_t{1} << (info - 24);
    if (in.size() - pos < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | in[pos++];
    return Head{major, v, false};
  }

  bool skip_bytes(std::uint64_t n) {
    // Compared by subtraction because n comes from the message and may be close to 2^64, where pos
    // + n would wrap around.
    if (in.size() - pos < n) return false;
    pos += static_cast<std::size_t>(n);
    return true;
  }

  bool at_break() const { return pos < in.size() && in[pos] == 0xff; }

  bool skip(int depth = 0) {
    // Nesting comes from the input and each level is a recursive call, so the depth is capped to
    // protect the stack.
    if (depth > 64) return false;
    const auto h = head();
    if (!h) return false;
    switch (h->major) {
      case 0:
      case 1:
      case 7:
        // For these types head() has already consumed the whole item, floats included. An
        // indefinite head here is a stray break byte or malformed, so the walk fails.
        return !h->indefinite;
      case 2:
      case 3:
        if (!h->indefinite) return skip_bytes(h->arg);
        // At the end of the input at_break() is false and the nested skip fails in head(), so a
        // missing break ends the loop with false instead of running on.
        while (!at_break())
          if (!skip(depth + 1)) return false;
        ++pos;
        return true;
      case 4:
      case 5: {
        const std::uint64_t per = h->major == 5 ? 2 : 1;
        if (h->indefinite) {
          // The break is looked for only before a key, so an indefinite map that ends between a
          // key and its value is rejected.
          while (!at_break())
            for (std::uint64_t i = 0; i < per; ++i)
              if (!skip(depth + 1)) return false;
          ++pos;
          return true;
        }
        for (std::uint64_t i = 0; i < h->arg * per; ++i)
          if (!skip(depth + 1)) return false;
        return true;
      }
      case 6:
        // The head held the tag number; the tagged item follows and counts as one level deeper.
        return skip(depth + 1);
    }
    return false;
  }
};

// Where the value under the text key `key` of the body map (the second item)
// starts, if the body is a map with that key.
std::optional<std::size_t> body_value_at(std::span<const std::uint8_t> message,
                                         std::string_view key) {
  // With a one-byte header a0 and the body a1 63 "seq" 05, the body head is at 1, the key at 2,
  // its text at 3 to 5, and the result is 6. The result may equal the message size when the value
  // is missing; a caller's head() then fails. The first of several equal keys wins.
  Reader r{message};
  if (!r.skip()) return std::nullopt;  // the header
  const auto body = r.head();
  if (!body || body->major != 5 || body->indefinite) return std::nullopt;
  for (std::uint64_t i = 0; i < body->arg; ++i) {
    const std::size_t key_start = r.pos;
    const auto k = r.head();
    if (!k) return std::nullopt;
    if (k->major == 3 && !k->indefinite && k->arg == key.size() &&
        r.in.size() - r.pos >= key.size() &&
        std::memcmp(r.in.data() + r.pos, key.data(), key.size()) == 0)
      return r.pos + key.size();
    // head() has passed only the head of the key, so go back and let skip() step over it whole,
    // whatever its type.
    r.pos = key_start;
    if (!r.skip() || !r.skip()) return std::nullopt;  // the key, then its value
  }
  return std::nullopt;
}

std::optional<std::string_view> body_text(std::span<const std::uint8_t> message,
                                          std::string_view key) {
  const auto at = body_value_at(message, key);
  if (!at) return std::nullopt;
  Reader r{message, *at};
  const auto v = r.head();
  if (!v || v->major != 3 || v->indefinite || r.in.size() - r.pos < v->arg) return std::nullopt;
  // The view points into the message and lives no longer than its bytes.
  return std::string_view(reinterpret_cast<const char*>(r.in.data() + r.pos),
                          static_cast<std::size_t>(v->arg));
}

// A CBOR head in its shortest form.
void append_head(std::vector<std::uint8_t>& out, int major, std::uint64_t arg) {
  const auto type = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(type | static_cast<std::uint8_t>(arg));
    return;
  }
  // For example 300 with major 0 needs two bytes and becomes 19 01 2c.
  const int bytes = arg <= 0xff ? 1 : arg <= 0xffff ? 2 : arg <= 0xffffffff ? 4 : 8;
  out.push_back(type | static_cast<std::uint8_t>(24 + (bytes == 1   ? 0
                                                       : bytes == 2 ? 1
                                                       : bytes == 4 ? 2
                                                                    : 3)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
}

void append_int(std::vector<std::uint8_t>& out, std::int64_t v) {
  if (v >= 0) {
    append_head(out, 0, static_cast<std::uint64_t>(v));
  } else {
    // CBOR stores a negative v as -1 - v, so -500 is written as 499. Computed this way even
    // INT64_MIN does not overflow.
    append_head(out, 1, static_cast<std::uint64_t>(-1 - v));
  }
}

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  append_head(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

std::optional<std::string> load_capture(const std::string& path, Capture& out) {
  auto file = tools::load_capture(path);
  if (!file) return std::move(file).error();
  out.messages.clear();
  out.messages.reserve(file->messages.size());
  for (const CaptureMessage& m : file->messages)
    out.messages.push_back({m.bytes, message_seq(m.bytes)});
  // The views were taken before this move, so it relies on the bytes keeping their address when a
  // FileBytes is moved.
  out.data = std::move(file->data);
  return std::nullopt;
}

std::optional<std::int64_t> message_seq(std::span<const std::uint8_t> message) {
  const auto at = body_value_at(message, "seq");
  if (!at) return std::nullopt;
  Reader r{message, *at};
  const auto v = r.head();
  // The limit serves both signs: major 1 with INT64_MAX is exactly INT64_MIN, and a larger
  // argument has no int64 value.
  if (!v || v->indefinite || v->arg > INT64_MAX) return std::nullopt;
  if (v->major == 0) return static_cast<std::int64_t>(v->arg);
  if (v->major == 1) return -1 - static_cast<std::int64_t>(v->arg);
  return std::nullopt;
}

std::optional<std::string_view> message_account(std::span<const std::uint8_t> message) {
  if (auto repo = body_text(message, "repo")) return repo;
  return body_text(message, "did");
}

bool append_with_seq_offset(std::span<const std::uint8_t> message, std::int64_t offset,
                            std::vector<std::uint8_t>& out) {
  const auto seq = message_seq(message);
  if (!seq) {
    out.insert(out.end(), message.begin(), message.end());
    return true;
  }
  std::int64_t moved = 0;
  // Checked before the first insert, so a failure leaves `out` as it was.
  if (__builtin_add_overflow(*seq, offset, &moved)) return false;
  const std::size_t at = *body_value_at(message, "seq");
  Reader r{message, at};
  r.head();  // known to be an integer: message_seq read it
  // Only the integer is replaced, and its length may change: 23 moved by 1 grows from one byte to
  // two. No length field encloses the body map, so nothing else needs adjusting.
  out.insert(out.end(), message.begin(), message.begin() + static_cast<std::ptrdiff_t>(at));
  append_int(out, moved);
  out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(r.pos), message.end());
  return true;
}

std::optional<std::string> adjust_capture(Capture& capture, std::int64_t seq_offset,
                                          const std::vector<std::string>& skip_dids) {
  // With nothing to change the messages go on viewing the loaded file and no bytes are copied.
  if (seq_offset == 0 && skip_dids.empty()) return std::nullopt;
  const auto skipped = [&](std::span<const std::uint8_t> m) {
    if (skip_dids.empty()) return false;
    const auto account = message_account(m);
    // A message that names no account is kept.
    return account && std::find(skip_dids.begin(), skip_dids.end(), *account) != skip_dids.end();
  };
  // Rewritten into one buffer first, pointed at once it no longer moves.
  std::vector<std::uint8_t>& out = capture.rewritten;
  // The messages must not view this buffer yet, as it is refilled while they are read; adjust a
  // capture once per load.
  out.clear();
  std::vector<std::size_t> ends;
  for (std::size_t i = 0; i < capture.messages.size(); ++i) {
    const auto m = capture.messages[i].bytes;
    if (skipped(m)) continue;
    if (!append_with_seq_offset(m, seq_offset, out))
      return "message " + std::to_string(i) + ": its seq moved by the offset leaves int64";
    // Offsets survive a reallocation of the buffer where views would not. Messages of 10 and 12
    // bytes give ends 10 and 22, and the second view then covers 10 up to 22.
    ends.push_back(out.size());
  }
  capture.messages.clear();
  std::size_t begin = 0;
  for (const std::size_t end : ends) {
    const std::span<const std::uint8_t> bytes(out.data() + begin, end - begin);
    capture.messages.push_back({bytes, message_seq(bytes)});
    begin = end;
  }
  return std::nullopt;
}

CursorAnswer answer_cursor(const Capture& capture, std::int64_t cursor) {
  // The whole capture is scanned, so its seqs need not be in order. With seqs 10 to 20, cursor 21
  // is in the future, 9 is outdated, and 10 and 20 themselves just stream. Without a seq there is
  // nothing to compare, so the stream starts.
  std::optional<std::int64_t> oldest, newest;
  for (const auto& m : capture.messages) {
    if (!m.seq) continue;
    oldest = oldest ? std::min(*oldest, *m.seq) : *m.seq;
    newest = newest ? std::max(*newest, *m.seq) : *m.seq;
  }
  if (!newest) return CursorAnswer::kStream;
  if (cursor > *newest) return CursorAnswer::kFuture;
  if (cursor < *oldest) return CursorAnswer::kOutdated;
  return CursorAnswer::kStream;
}

std::vector<std::uint8_t> outdated_cursor_frame() {
  std::vector<std::uint8_t> out;
  append_head(out, 5, 2);  // header {t: "#info", op: 1}, keys in DAG-CBOR's order
  append_text(out, "t");
  append_text(out, "#info");
  append_text(out, "op");
  append_int(out, 1);
  append_head(out, 5, 2);  // body {name, message}
  append_text(out, "name");
  append_text(out, "OutdatedCursor");
  append_text(out, "message");
  append_text(out, "Requested cursor exceeded limit. Possibly missing events");
  return out;
}

std::size_t start_index(const Capture& capture, std::int64_t cursor) {
  const auto& m = capture.messages;
  // An exact match anywhere beats a larger seq that comes earlier, hence two passes. With seqs 5,
  // 7, 9, cursor 7 gives 2, cursor 6 gives 1 and cursor 9 gives 3, which is the end.
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m[i].seq == cursor) return i + 1;
  for (std::size_t i = 0; i < m.size(); ++i)
    if (m[i].seq && *m[i].seq > cursor) return i;
  return m.size();
}

std::optional<std::int64_t> cursor_param(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // The first cursor parameter decides, even when it is malformed. Nothing is percent-decoded,
    // and the number must fill the value, so "12x" and an empty value count as no cursor.
    if (pair.starts_with("cursor=")) {
      const std::string_view v = pair.substr(7);
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (ec == std::errc() && end == v.data() + v.size()) return value;
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace driftwire::replay
