#include "outputs/ipc/oversize_reports.hpp"

#include <algorithm>

namespace driftwire {

bool OversizeReports::first_to_reach(const PublishedEventPtr& event) {
  std::lock_guard lock(mu_);
  // A freed event can no longer be reached: its entry goes. The others are
  // alive, so comparing owners cannot mistake a new event for one of them.
  std::erase_if(reported_, [](const auto& r) { return r.expired(); });
  const bool seen = std::any_of(reported_.begin(), reported_.end(), [&](const auto& r) {
    return !r.owner_before(event) && !event.owner_before(r);
  });
  if (!seen) reported_.emplace_back(event);
  return !seen;
}

}  // namespace driftwire
