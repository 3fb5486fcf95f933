#include "capture.hpp"

#include <charconv>
#include <cstring>

namespace driftwire::replay {
namespace {

// A forward-only reader of CBOR item heads; enough to step over items.
struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t pos = 0;

  struct Head {
    int major;
    std::uint64_t arg;
    bool indefinite;
  };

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
    if (in.size() - pos < n) return false;
    pos += static_cast<std::size_t>(n);
    return true;
  }

  bool at_break() const { return pos < in.size() && in[pos] == 0xff; }

  bool skip(int depth = 0) {
    if (depth > 64) return false;
    const auto h = head();
    if (!h) return false;
    switch (h->major) {
      case 0:
      case 1:
      case 7:
        return !h->indefinite;
      case 2:
      case 3:
        if (!h->indefinite) return skip_bytes(h->arg);
        while (!at_break())
          if (!skip(depth + 1)) return false;
        ++pos;
        return true;
      case 4:
      case 5: {
        const std::uint64_t per = h->major == 5 ? 2 : 1;
        if (h->indefinite) {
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
        return skip(depth + 1);
    }
    return false;
  }
};

}  // namespace

std::optional<std::string> load_capture(const std::string& path, Capture& out) {
  auto file = tools::load_capture(path);
  if (!file) return std::move(file).error();
  out.messages.clear();
  out.messages.reserve(file->messages.size());
  for (const CaptureMessage& m : file->messages)
    out.messages.push_back({m.bytes, message_seq(m.bytes)});
  out.data = std::move(file->data);
  return std::nullopt;
}

std::optional<std::int64_t> message_seq(std::span<const std::uint8_t> message) {
  Reader r{message};
  if (!r.skip()) return std::nullopt;  // the header
  const auto body = r.head();
  if (!body || body->major != 5 || body->indefinite) return std::nullopt;
  for (std::uint64_t i = 0; i < body->arg; ++i) {
    const std::size_t key_start = r.pos;
    const auto key = r.head();
    if (!key) return std::nullopt;
    if (key->major == 3 && !key->indefinite && key->arg == 3 && r.in.size() - r.pos >= 3 &&
        std::memcmp(r.in.data() + r.pos, "seq", 3) == 0) {
      r.pos += 3;
      const auto v = r.head();
      if (!v || v->indefinite || v->arg > INT64_MAX) return std::nullopt;
      if (v->major == 0) return static_cast<std::int64_t>(v->arg);
      if (v->major == 1) return -1 - static_cast<std::int64_t>(v->arg);
      return std::nullopt;
    }
    r.pos = key_start;
    if (!r.skip() || !r.skip()) return std::nullopt;  // the key, then its value
  }
  return std::nullopt;
}

std::size_t start_index(const Capture& capture, std::int64_t cursor) {
  const auto& m = capture.messages;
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
