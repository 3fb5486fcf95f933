// Filtering on the event's top-level "kind" and its commit's "collection".
#include "event_filter.hpp"

#include <algorithm>

#include "driftwire/core/collection_match.hpp"
#include "json_peek.hpp"

namespace driftwire::tail {
namespace {

// The text of a JSON string value without its quotes (escapes left as they are).
std::string_view unquote(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"')
    return raw.substr(1, raw.size() - 2);
  return {};
}

bool collection_wanted(const std::vector<std::string>& wanted, std::string_view collection) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const std::string& w) { return collection_matches(w, collection); });
}

}  // namespace

bool EventFilter::keeps(std::string_view event_json) const {
  if (kinds.empty() && collections.empty()) return true;
  const auto kind_raw = find_member(event_json, "kind");
  const std::string_view kind = kind_raw ? unquote(*kind_raw) : std::string_view{};
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) return false;
  if (collections.empty() || kind != "commit") return true;
  const auto commit = find_member(event_json, "commit");
  if (!commit) return false;
  const auto collection = find_member(*commit, "collection");
  return collection && collection_wanted(collections, unquote(*collection));
}

}  // namespace driftwire::tail
