// Which events driftwire-tail prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace driftwire::tail {

struct EventFilter {
  // Kinds to keep ("commit", "identity", "account"); empty keeps every kind.
  std::vector<std::string> kinds;
  // Collections whose commits are kept; an entry ending in ".*" keeps every
  // collection under that prefix. Empty keeps every commit. Identity and
  // account events are not affected (as with Jetstream's wantedCollections).
  std::vector<std::string> collections;

  bool keeps(std::string_view event_json) const;
};

}  // namespace driftwire::tail
