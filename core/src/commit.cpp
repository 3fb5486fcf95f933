// Placeholder until commit translation lands: commit frames yield no events.
#include "driftwire/core/commit.hpp"

namespace driftwire {

Result<std::vector<Event>, DecodeError> translate_commit(const CborValue& body,
                                                         std::int64_t /*receipt_time_us*/) {
  if (!body.is_map()) {
    DecodeError e;
    e.kind = DecodeErrorKind::kBadFrame;
    e.message = "commit body not a CBOR map";
    return Unexpected{std::move(e)};
  }
  return std::vector<Event>{};
}

}  // namespace driftwire
