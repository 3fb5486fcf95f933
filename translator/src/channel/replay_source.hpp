// Where a subscriber's replay reads stored events from. The event log
// implements it; an output that replays depends on this alone, and main.cpp
// hands it the log's reader.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "channel/log_chunk.hpp"

namespace driftwire {

class ReplaySource {
 public:
  // One subscriber's chunk read ahead: filled by the source after a read that
  // stopped at its limits, and used by that subscriber's next read when it
  // starts where this one does. The subscriber keeps it between reads and
  // never looks inside.
  struct ReadAhead {
    LogChunk chunk;
    bool valid = false;  // `chunk` holds the events from `from` on
    LogPosition from = 0;
  };

  virtual ~ReplaySource() = default;

  // Where a replay from `cursor` (a time_us) starts.
  virtual boost::asio::awaitable<LogPosition> start_of(std::int64_t cursor) = 0;

  // Replaces the contents of `chunk` with the events from `from` on; when
  // the read stops at its limits, may read the next chunk into `ahead`.
  virtual boost::asio::awaitable<void> read(LogPosition from, std::shared_ptr<LogChunk> chunk,
                                            std::shared_ptr<ReadAhead> ahead) = 0;

  // Every event before this position has been handed to the source's store;
  // those not stored yet soon will be. Any thread.
  virtual LogPosition assigned_end() const noexcept = 0;

  // The position after the newest event stored: a read that starts after
  // this returns finds every event before it that retention has not
  // deleted. Any thread.
  virtual LogPosition stored_end() const noexcept = 0;

  // Completes once stored_end() is beyond `end`, through the calling
  // coroutine's executor (which runs one thing at a time, as a strand does),
  // or sooner when the coroutine is cancelled.
  virtual boost::asio::awaitable<void> wait_stored_beyond(LogPosition end) = 0;
};

}  // namespace driftwire
