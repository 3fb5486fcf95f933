// Which events too large for an IPC frame have been reported: every
// subscriber skips such an event, and only the first to reach it reports it.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "channel/published_event.hpp"

namespace driftwire {

// Shared by the subscribers of one IPC server, on whatever threads they run.
class OversizeReports {
 public:
  // True for the first caller with `event`, false for every later one while
  // any holder keeps the event alive.
  bool first_to_reach(const PublishedEventPtr& event);

 private:
  std::mutex mu_;
  // The reported events still alive somewhere: one of them can still be
  // reached by a subscriber that is behind. Oversized events are rare, so
  // this holds very few.
  std::vector<std::weak_ptr<const PublishedEvent>> reported_;
};

}  // namespace driftwire
