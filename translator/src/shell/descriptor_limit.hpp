// The process's limit on open descriptors: every subscriber holds one, and
// the service keeps a share back for itself.
#pragma once

#include <cstdint>
#include <string>

#include "driftwire/core/result.hpp"

namespace driftwire {

struct DescriptorLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t after = 0;   // the soft limit now: the hard limit
};

// Raises the soft RLIMIT_NOFILE to the hard limit. The error is the system's text.
Result<DescriptorLimit, std::string> raise_descriptor_limit();

// The soft RLIMIT_NOFILE now (the largest uint64 when there is none).
std::uint64_t descriptor_limit();

// Descriptors kept back from the connections others open to the service, for
// its own: the listeners, the upstream connection, the cursor file and its
// replacement, NATS, the event loop's own, the storage engine's logs.
inline constexpr std::uint64_t kServiceDescriptorReserve = 64;

// The table files the event log's storage engine may keep open under
// `limit`: a quarter of it, at least the engine's minimum of 20 and at most
// 512.
int event_log_open_files(std::uint64_t limit);

// How many accepted connections the listeners may hold together, so that the
// service's own descriptors (the reserve, and the event log's table files
// when it is on) are always there: the limit less those, but never less than
// half the limit, so that a small limit still serves someone.
std::uint64_t connection_budget(std::uint64_t limit, bool event_log);

}  // namespace driftwire
