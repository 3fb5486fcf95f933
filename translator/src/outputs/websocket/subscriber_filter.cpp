/*
 * Sorts a subscriber's wanted collections into exact names, held in a hash set, and prefixes, held
 * in an ordered vector. A check tests the DID first, then, for commits only, the exact names
 * before the prefixes.
 */
#include "outputs/websocket/subscriber_filter.hpp"

#include <algorithm>

#include "driftwire/core/collection_match.hpp"

namespace driftwire {

// The flags record that a list was empty, since a lookup in an empty set would reject every event.
SubscriberFilter::SubscriberFilter(const FilterSettings& settings)
    : every_collection_(settings.wanted_collections.empty()),
      every_did_(settings.wanted_dids.empty()),
      max_bytes_(settings.max_message_size_bytes) {
  for (const std::string& c : settings.wanted_collections) {
    if (const auto prefix = collection_prefix(c)) {
      prefixes_.emplace_back(*prefix);
    } else {
      collections_.insert(c);
    }
  }
  // Sorted, a prefix comes right before the entries it covers; drop those.
  std::sort(prefixes_.begin(), prefixes_.end());
  std::vector<std::string> kept;
  for (std::string& p : prefixes_) {
    // Comparing with the last kept entry is enough in sorted order; a duplicate goes too, as a
    // string starts with itself.
    if (kept.empty() || !p.starts_with(kept.back())) kept.push_back(std::move(p));
  }
  prefixes_ = std::move(kept);
  dids_.reserve(settings.wanted_dids.size());
  dids_.insert(settings.wanted_dids.begin(), settings.wanted_dids.end());
}

bool SubscriberFilter::wants_collection(std::string_view collection) const noexcept {
  if (collections_.find(collection) != collections_.end()) return true;
  if (prefixes_.empty()) return false;
  // With "app.bsky.feed." and "app.bsky.graph.", "app.bsky.graph.follow" sorts after both, so the
  // entry before `after` is "app.bsky.graph.", which matches.
  auto after = std::upper_bound(prefixes_.begin(), prefixes_.end(), collection,
                                [](std::string_view c, const std::string& p) { return c < p; });
  return after != prefixes_.begin() && collection.starts_with(*std::prev(after));
}

bool SubscriberFilter::wants(const Event& event) const noexcept {
  return wants(event.kind, event.did,
               event.commit ? std::string_view(event.commit->collection) : std::string_view());
}

bool SubscriberFilter::wants(EventKind kind, std::string_view did,
                             std::string_view collection) const noexcept {
  if (!every_did_ && dids_.find(did) == dids_.end()) return false;
  // Events other than commits pass whatever collections are listed.
  if (every_collection_ || kind != EventKind::kCommit) return true;
  return wants_collection(collection);
}

}  // namespace driftwire
