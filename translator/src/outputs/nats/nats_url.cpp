/*
 * Checks a comma-separated server list entry by entry, and masks user information in URLs that go
 * into messages. parse_server_list trims each entry, strips its scheme, rejects '@' and hands the
 * rest to is_host_port; the first failure ends the parse, so no partial list is returned. Errors
 * about an entry quote it through redact_urls. Mixed schemes are judged only after the last entry
 * has been read.
 */
#include "outputs/nats/nats_url.hpp"

#include <charconv>

#include "base/ascii_text.hpp"

namespace driftwire::nats {
namespace {

constexpr std::string_view kSchemeEnd = "://";

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_port(std::string_view s) {
  unsigned port = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), port);
  // The ptr comparison turns down trailing text such as "4222x", and a number too large for
  // unsigned fails through ec instead of wrapping into the valid range.
  return !s.empty() && s.front() != '+' && r.ec == std::errc{} && r.ptr == s.data() + s.size() &&
         port >= 1 && port <= 65535;
}

// HOST[:PORT] with the host a name or IPv4 address, or [IPv6][:PORT].
bool is_host_port(std::string_view s) {
  std::string_view port;
  if (s.starts_with('[')) {
    const std::size_t close = s.find(']');
    // A bracket closing at position 1 is "[]", with no address inside. The loop below checks only
    // which characters occur, not how they are grouped.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : s.substr(1, close - 1)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return false;
    }
    s.remove_prefix(close + 1);
    // "[::1]" leaves nothing here and needs no port, "[::1]:4222" leaves ":4222", and "[::1]x" is
    // refused by the next line.
    if (s.empty()) return true;
    if (s.front() != ':') return false;
    port = s.substr(1);
  } else {
    const std::size_t colon = s.find(':');
    // Without a colon this takes the whole text. An IPv6 address without brackets fails: "::1" has
    // an empty host, and "fe80::1" leaves ":1" as its port.
    const std::string_view host = s.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host) {
      if (!is_host_char(c)) return false;
    }
    if (colon == std::string_view::npos) return true;
    port = s.substr(colon + 1);
  }
  return is_port(port);
}

// Where the user information of the URL starting at `from` ends (the '@'),
// or npos when it has none.
std::size_t userinfo_end(std::string_view text, std::size_t authority) {
  std::size_t end = authority;
  // Stopping at a comma or space keeps an '@' in a later list entry or word from being taken for
  // this URL's.
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
         text[end] != ',' && text[end] != ' ')
    ++end;
  // The last '@' counts, so one inside a password stays in the masked part: "u:p@ss@host" is cut
  // before "@host". The result is relative to `authority`, hence the sum below.
  const std::size_t at = text.substr(authority, end - authority).rfind('@');
  return at == std::string_view::npos ? at : authority + at;
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t scheme = text.find(kSchemeEnd);
    if (scheme == std::string_view::npos) break;
    const std::size_t authority = scheme + kSchemeEnd.size();
    out.append(text.substr(0, authority));
    const std::size_t at = userinfo_end(text, authority);
    if (at != std::string_view::npos) {
      const bool has_password =
          text.substr(authority, at - authority).find(':') != std::string_view::npos;
      out += has_password ? "***:***" : "***";
      text.remove_prefix(at);
    } else {
      text.remove_prefix(authority);
    }
  }
  out.append(text);
  return out;
}

Result<ServerList, std::string> parse_server_list(std::string_view text) {
  ServerList list;
  bool any_plain = false;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = trim(text.substr(0, comma));
    const auto refuse = [&](std::string_view why) {
      return Unexpected{"NATS server URL \"" + redact_urls(entry) + "\" " + std::string(why)};
    };
    if (entry.empty()) return Unexpected{std::string("empty NATS server URL in the list")};
    std::string_view rest;
    if (entry.starts_with("nats://")) {
      rest = entry.substr(7);
      any_plain = true;
    } else if (entry.starts_with("tls://")) {
      rest = entry.substr(6);
      list.tls = true;
    } else {
      return refuse("does not start with nats:// or tls://");
    }
    if (rest.find('@') != std::string_view::npos)
      return refuse(
          "carries a user or password; give secrets through DRIFTWIRE_NATS_TOKEN, "
          "DRIFTWIRE_NATS_USER and DRIFTWIRE_NATS_PASSWORD, or credentials_file");
    if (!is_host_port(rest)) return refuse("is not of the form SCHEME://HOST[:PORT]");
    list.urls.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (list.tls && any_plain)
    return Unexpected{std::string("NATS server URLs mix nats:// and tls://; use one scheme")};
  return list;
}

}  // namespace driftwire::nats
