// Replay's access to the event log: reads run on an executor for blocking
// work, one at a time, so that a subscriber catching up never holds up the
// threads that carry the live stream, and each read of a subscriber far behind is followed at once
// by a read of the next chunk, made while the subscriber is sent this one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <memory>

#include "channel/log_positions.hpp"
#include "channel/replay_source.hpp"
#include "outputs/event_log/event_log_output.hpp"

namespace driftwire {

class EventLogReader final : public ReplaySource {
 public:
  // Events per read, and about how many bytes of text.
  static constexpr std::size_t kChunkEvents = 1024;
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

  // Reads on `blocking`. A read holds what it uses, so the reader may go
  // while one is under way.
  EventLogReader(std::shared_ptr<const EventLogOutput> output,
                 std::shared_ptr<const LogPositions> positions,
                 boost::asio::any_io_executor blocking);

  // Where a replay from `cursor` (a time_us) starts.
  boost::asio::awaitable<event_log::Position> start_of(std::int64_t cursor) override;

  // Replaces the contents of `chunk` with the events from `from` on; when
  // the read stops at its limits, reads the next chunk into `ahead`. The
  // ReadAhead is touched only by the reads, which run one at a time.
  boost::asio::awaitable<void> read(event_log::Position from, std::shared_ptr<LogChunk> chunk,
                                    std::shared_ptr<ReadAhead> ahead) override;

  // Every event before this position has been handed to the log; those not
  // stored yet soon will be.
  event_log::Position assigned_end() const noexcept override { return positions_->next(); }

  event_log::Position stored_end() const noexcept override { return output_->stored_end().value(); }
  boost::asio::awaitable<void> wait_stored_beyond(event_log::Position end) override {
    return output_->stored_end().wait_beyond(end);
  }

 private:
  std::shared_ptr<const EventLogOutput> output_;
  std::shared_ptr<const LogPositions> positions_;
  // One at a time: the reads of one subscriber run in the order they were asked for.
  boost::asio::strand<boost::asio::any_io_executor> reads_;
};

}  // namespace driftwire
