// Placeholder until commit translation lands: commit frames yield no events.
#include "driftwire/core/commit.hpp"

namespace driftwire {

Result<std::vector<Event>, DecodeError> translate_commit(const CborValue& /*body*/,
                                                         std::int64_t /*receipt_time_us*/) {
  return std::vector<Event>{};
}

}  // namespace driftwire
