// Translation of a "#commit" frame body into one commit event per operation.
#pragma once

#include <cstdint>
#include <vector>

#include "driftwire/core/cbor.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/core/event.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

class BlockMap;

// Hands one event per operation of the commit `body` to `sink`, in order, each
// stamped with `receipt_time_us`; or fails with the first error met, in which
// case the events handed over so far belong to a failed frame. `car` as below.
Result<Ok, DecodeError> translate_commit(const CborValue& body, std::int64_t receipt_time_us,
                                         EventViewSink& sink, const BlockMap* car = nullptr);

// One event per operation of the commit `body`, in order, each stamped with
// `receipt_time_us`; or the first error met (all or nothing). `car`, when given,
// is the body's archive already indexed: the checks run as without it, but the
// archive is not read again.
Result<std::vector<Event>, DecodeError> translate_commit(const CborValue& body,
                                                         std::int64_t receipt_time_us,
                                                         const BlockMap* car = nullptr);

}  // namespace driftwire
