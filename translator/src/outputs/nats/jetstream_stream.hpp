// Administering the JetStream stream: creating it when it is missing, and
// reading where it ends. The client's calls block, for at most the JetStream
// context's wait.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel/published_event.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

// What a stream we create gets; an existing stream is used as it is.
struct StreamSettings {
  std::string name = "DRIFTWIRE";
  std::uint64_t max_age_hours = 24;  // 0: no limit
  std::uint64_t max_bytes = 0;       // 0: no limit
  std::uint64_t replicas = 1;
  std::uint64_t duplicate_window_secs = 120;
};

namespace nats {

// Creates the stream `stream.name` over the subjects "<subject_prefix>.>"
// (file storage, limits retention, oldest discarded) unless a stream of that
// name exists, and logs that it is ready. The error says what failed.
Result<Ok, std::string> ensure_stream(jsCtx* js, const StreamSettings& stream,
                                      std::string_view subject_prefix);

struct StreamEnd {
  std::uint64_t last_seq = 0;      // 0: the stream is empty
  std::optional<EventId> last_id;  // of its last message, when that is one of ours
};

struct StreamReadError {
  std::string text;
  bool stream_missing = false;  // deleted under us: create it again
};

// The stream's last sequence, and the id of its last message when that is
// one of ours (a message removed by the stream's limits has none).
Result<StreamEnd, StreamReadError> read_stream_end(jsCtx* js, const std::string& stream);

}  // namespace nats
}  // namespace driftwire
