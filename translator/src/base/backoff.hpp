// The doubling wait between attempts, for every loop that retries a peer
// (the relay, NATS). Plain arithmetic, no I/O.
#pragma once

#include <cstdint>

namespace driftwire {

// The wait after the connection that is about to end, given the wait used
// after the previous one. Doubling saturates at 2^64 - 1; after an error the
// result is capped at `max_ms`; after a clean end it falls back to `min_ms`.
// The first wait is `min_ms` itself, even when it exceeds `max_ms`.
std::uint64_t next_backoff_ms(std::uint64_t backoff_ms, bool clean_end, std::uint64_t min_ms,
                              std::uint64_t max_ms) noexcept;

}  // namespace driftwire
