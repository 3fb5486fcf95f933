// One subscriber's filters, compiled once from the lists it gave and checked
// against each event's fields (never its JSON).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "driftwire/core/event.hpp"

namespace driftwire {

// The filters as a subscriber states them. Every list entry is assumed valid
// (callers check the grammar first); duplicates are harmless.
struct FilterSettings {
  // Collection NSIDs, and prefixes written "app.bsky.graph.*". Empty: every
  // collection. Only commit events are filtered by collection.
  std::vector<std::string> wanted_collections;
  // Empty: every repository. Otherwise only events whose `did` is listed.
  std::vector<std::string> wanted_dids;
  // Events whose JSON is longer are not sent; 0: no limit.
  std::uint64_t max_message_size_bytes = 0;
};

class SubscriberFilter {
 public:
  SubscriberFilter() = default;  // keeps everything
  explicit SubscriberFilter(const FilterSettings& settings);

  // True when the event passes the DID and collection filters.
  bool wants(const Event& event) const noexcept;
  // The same for an event known by its fields alone; `collection` counts only
  // for commit events.
  bool wants(EventKind kind, std::string_view did, std::string_view collection) const noexcept;

  // True when an event whose JSON has `json_bytes` bytes is within the limit.
  bool fits(std::size_t json_bytes) const noexcept {
    return max_bytes_ == 0 || json_bytes <= max_bytes_;
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using TextSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

  bool wants_collection(std::string_view collection) const noexcept;

  bool every_collection_ = true;
  TextSet collections_;
  // Each with its trailing '.', sorted, and none a prefix of another, so the
  // only candidate for a collection is the greatest entry not above it.
  std::vector<std::string> prefixes_;
  bool every_did_ = true;
  TextSet dids_;
  std::uint64_t max_bytes_ = 0;
};

}  // namespace driftwire
