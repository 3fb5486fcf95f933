#include "upstream/reconnect_policy.hpp"

#include <limits>

namespace driftwire {

std::uint64_t next_backoff_ms(std::uint64_t backoff_ms, bool clean_end, std::uint64_t min_ms,
                              std::uint64_t max_ms) noexcept {
  if (clean_end) return min_ms;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t doubled = backoff_ms > kMax / 2 ? kMax : backoff_ms * 2;
  return doubled < max_ms ? doubled : max_ms;
}

std::string connect_url(std::string_view url, std::optional<std::int64_t> cursor) {
  std::string out(url);
  if (!cursor) return out;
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
