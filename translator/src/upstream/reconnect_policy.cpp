/*
 * Turns an optional cursor into text for the URL and for the log.
 */
#include "upstream/reconnect_policy.hpp"

namespace driftwire {

std::string connect_url(std::string_view url, std::optional<std::int64_t> cursor) {
  std::string out(url);
  if (!cursor) return out;
  // With cursor 42, "/sub" becomes "/sub?cursor=42" and "/sub?a=1" becomes "/sub?a=1&cursor=42".
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += "cursor=";
  out += std::to_string(*cursor);
  return out;
}

std::string cursor_debug(std::optional<std::int64_t> cursor) {
  if (!cursor) return "None";
  return "Some(" + std::to_string(*cursor) + ")";
}

}  // namespace driftwire
