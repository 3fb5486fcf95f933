/*
 * Builds and checks the text that addresses an event in NATS, and converts an event id to and from
 * its message id. The append functions add to the caller's string without clearing it.
 * append_subject checks the collection itself but copies the prefix as given, so a prefix has to
 * pass is_subject_prefix first. No state is kept between calls.
 */
#include "outputs/nats/nats_subject.hpp"

#include <charconv>

#include "driftwire/core/atproto_ids.hpp"

namespace driftwire::nats {
namespace {

constexpr std::size_t kMaxStreamNameBytes = 255;

// Bytes from 0x80 up fail whether char is signed or not: as negative values they lie below the
// space, as positive ones above the upper bound.
constexpr bool is_printable(char c) noexcept { return c > ' ' && c < 0x7f; }

}  // namespace

void append_subject(std::string& out, std::string_view prefix, EventKind kind,
                    std::string_view collection) {
  out += prefix;
  switch (kind) {
    case EventKind::kCommit:
      out += ".commit.";
      // NSID characters are letters, digits, hyphens and dots: every one of
      // them is literal in a subject, and the NSID grammar rules out empty tokens.
      if (is_nsid(collection)) {
        out += collection;
      } else {
        out += kInvalidCollectionToken;
      }
      return;
    case EventKind::kIdentity:
      out += ".identity";
      return;
    case EventKind::kAccount:
      out += ".account";
      return;
  }
}

bool is_subject_prefix(std::string_view text) noexcept {
  std::size_t token = 0;  // length of the token being read
  for (char c : text) {
    if (c == '.') {
      // A dot with nothing counted since the last one is an empty token, so ".a" and "a..b" stop
      // here; "a." and "" leave the loop with token at 0 and fail at the return.
      if (token == 0) return false;
      token = 0;
    } else if (!is_printable(c) || c == '*' || c == '>') {
      return false;
    } else {
      ++token;
    }
  }
  return token > 0;
}

bool is_stream_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxStreamNameBytes) return false;
  for (char c : text) {
    if (!is_printable(c)) return false;
    switch (c) {
      case '.':
      case '*':
      case '>':
      case '/':
      case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

void append_msg_id(std::string& out, EventId id) {
  char buf[24];  // room for any 64-bit number
  // to_chars writes no terminating null; the returned ptr is what marks the end of the digits.
  out.append(buf, std::to_chars(buf, buf + sizeof buf, id.seq).ptr);
  out += ':';
  out.append(buf, std::to_chars(buf, buf + sizeof buf, id.index).ptr);
}

std::optional<EventId> parse_msg_id(std::string_view text) noexcept {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  EventId id;
  const char* end = text.data() + text.size();
  const auto seq = std::from_chars(text.data(), text.data() + colon, id.seq);
  if (seq.ec != std::errc{} || seq.ptr != text.data() + colon || colon == 0) return std::nullopt;
  const char* index_begin = text.data() + colon + 1;
  const auto index = std::from_chars(index_begin, end, id.index);
  // A second colon lands in the index part: "1:2:3" stops parsing at that colon, short of `end`,
  // and is refused.
  if (index.ec != std::errc{} || index.ptr != end || index_begin == end) return std::nullopt;
  return id;
}

}  // namespace driftwire::nats
