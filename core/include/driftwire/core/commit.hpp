// Translation of a "#commit" frame body into one commit event per operation.
#pragma once

#include <cstdint>
#include <vector>

#include "driftwire/core/cbor.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/core/event.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

// One event per operation of the commit `body`, in order, each stamped with
// `receipt_time_us`; or the first error met (all or nothing).
Result<std::vector<Event>, DecodeError> translate_commit(const CborValue& body,
                                                         std::int64_t receipt_time_us);

}  // namespace driftwire
