// How a wanted-collections entry matches a commit's collection: an NSID names
// one collection, and an entry ending in ".*" ("app.bsky.graph.*") every
// collection under that prefix.
#pragma once

#include <optional>
#include <string_view>

namespace driftwire {

// The prefix a ".*" entry stands for, its trailing dot kept ("app.bsky.graph."),
// or nothing for an entry that names one collection.
constexpr std::optional<std::string_view> collection_prefix(std::string_view entry) noexcept {
  if (!entry.ends_with(".*")) return std::nullopt;
  return entry.substr(0, entry.size() - 1);
}

// True when `collection` is the one `entry` names or lies under its prefix.
constexpr bool collection_matches(std::string_view entry, std::string_view collection) noexcept {
  const auto prefix = collection_prefix(entry);
  return prefix ? collection.starts_with(*prefix) : collection == entry;
}

}  // namespace driftwire
