/*
 * Reads a subscription query in one pass, pair by pair, and fills a SubscribeRequest or stops at
 * the first value it refuses. Each pair is cut at '&', split at its first '=' and only then
 * percent-decoded, so an encoded separator stays part of its key or value. param_of selects how
 * the decoded value is checked and where it goes. refusal_body turns a refusal into JSON text.
 */
#include "outputs/websocket/subscribe_query.hpp"

#include <fmt/format.h>

#include <charconv>

#include "driftwire/core/atproto_ids.hpp"
#include "driftwire/core/json_writer.hpp"

namespace driftwire {
namespace {

constexpr std::string_view kInvalid = "InvalidParameter";
constexpr std::string_view kTooMany = "TooManyValues";
constexpr std::string_view kNoCompression = "CompressionNotSupported";

enum class Param { kUnknown, kCollections, kDids, kMaxSize, kCursor, kRequireHello, kCompress };

// The match is exact and case-sensitive, on the decoded key: "curs%6Fr" is cursor, while "Cursor"
// is unknown and so ignored rather than refused.
Param param_of(std::string_view key) {
  if (key == "wantedCollections") return Param::kCollections;
  if (key == "wantedDids") return Param::kDids;
  if (key == "maxMessageSizeBytes") return Param::kMaxSize;
  if (key == "cursor") return Param::kCursor;
  if (key == "requireHello") return Param::kRequireHello;
  if (key == "compress") return Param::kCompress;
  return Param::kUnknown;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::int64_t> parse_int(std::string_view text) {
  std::int64_t v = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing text such as "12a" leaves `end` short and is refused, and overflow is reported
  // through `err`. A minus sign is accepted; a plus is not, and percent_decode has already made it
  // a space.
  if (text.empty() || err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true" || text == "TRUE" || text == "True" || text == "1") return true;
  if (text == "false" || text == "FALSE" || text == "False" || text == "0") return false;
  return std::nullopt;
}

// QueryRefusal keeps `error` as a view, so the text behind it must outlive the refusal; the
// callers here pass the constants above.
Unexpected<QueryRefusal> refuse(std::string_view error, std::string message) {
  return Unexpected{QueryRefusal{error, std::move(message)}};
}

}  // namespace

// After a false return `out` holds what was decoded before the bad escape, so it must not be used.
bool percent_decode(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // An escape takes three characters with its '%': in "a%4" only two are left at i = 1, and
      // reading on would pass the end of the input.
      if (in.size() - i < 3) return false;
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2C" gives 2 and 12, so 2 << 4 | 12 = 44, a comma. The step of 2 below and the loop's own
      // increment move past the escape.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return true;
}

std::string refusal_body(const QueryRefusal& refusal) {
  std::string out = "{\"error\":";
  append_json_string(out, refusal.error);
  out += ",\"message\":";
  append_json_string(out, refusal.message);
  out += '}';
  return out;
}

Result<SubscribeRequest, QueryRefusal> parse_subscribe_query(std::string_view query) {
  SubscribeRequest request;
  std::string key;
  std::string value;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // For the last pair `amp` is npos, and npos + 1 would wrap to 0: nothing would be removed and
    // the loop would not end.
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    const std::size_t eq = pair.find('=');
    // A key that does not decode is not one of ours: ignored like any unknown key.
    if (!percent_decode(pair.substr(0, eq), key)) continue;
    const Param param = param_of(key);
    // Leaving before the value is decoded means a broken escape in an unknown parameter's value is
    // no error.
    if (param == Param::kUnknown) continue;
    // A key without '=' has an empty value, so a bare "cursor" is refused below as not an integer.
    const std::string_view raw = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    // `key` can be put into the message because only the names param_of knows get this far.
    if (!percent_decode(raw, value))
      return refuse(kInvalid, fmt::format("{}: malformed percent-encoding", key));
    switch (param) {
      case Param::kCollections: {
        auto& list = request.filters.wanted_collections;
        // Tested before the value itself, so value 101 is refused as one too many even when it is
        // also malformed.
        if (list.size() == kMaxWantedCollections)
          return refuse(kTooMany,
                        fmt::format("wantedCollections: at most {} values", kMaxWantedCollections));
        // The message gives the position instead of the text: with two values accepted, a bad
        // third one is reported as value 3.
        if (!is_nsid(value) && !is_nsid_prefix(value))
          return refuse(kInvalid, fmt::format("wantedCollections: value {} is neither a "
                                              "collection NSID nor an NSID prefix ending in .*",
                                              list.size() + 1));
        list.push_back(value);
        break;
      }
      case Param::kDids: {
        auto& list = request.filters.wanted_dids;
        if (list.size() == kMaxWantedDids)
          return refuse(kTooMany, fmt::format("wantedDids: at most {} values", kMaxWantedDids));
        if (!is_did(value))
          return refuse(kInvalid,
                        fmt::format("wantedDids: value {} is not a valid DID", list.size() + 1));
        list.push_back(value);
        break;
      }
      case Param::kMaxSize: {
        const auto n = parse_int(value);
        if (!n) return refuse(kInvalid, "maxMessageSizeBytes: not an integer");
        // Negative numbers are caught before the cast, which would turn -1 into the largest
        // uint64.
        request.filters.max_message_size_bytes = *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
        break;
      }
      case Param::kCursor: {
        // Only the form is checked: zero, negative and future times are passed on as they stand.
        const auto n = parse_int(value);
        if (!n)
          return refuse(kInvalid, "cursor: not an integer (microseconds since the Unix epoch)");
        request.cursor = *n;
        break;
      }
      case Param::kRequireHello:
      case Param::kCompress: {
        const auto b = parse_bool(value);
        if (!b) return refuse(kInvalid, fmt::format("{}: expected true or false", key));
        if (param == Param::kRequireHello) request.require_hello = *b;
        // compress=false is accepted and leaves no trace in the request.
        if (param == Param::kCompress && *b)
          return refuse(kNoCompression,
                        "compress: compressed streams are not supported; connect without "
                        "compress=true to receive plain JSON text messages");
        break;
      }
      // Not reached, since unknown keys were skipped above; it keeps the switch covering every
      // Param.
      case Param::kUnknown:
        break;
    }
  }
  return request;
}

}  // namespace driftwire
