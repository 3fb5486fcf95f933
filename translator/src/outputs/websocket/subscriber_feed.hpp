// One WebSocket subscriber's events, ready for its writer: a replay of stored
// events from its cursor and then the live stream, joined where the replay
// ends without a gap or a repeat; or the live stream alone. Filtered by the
// subscriber's filter and gathered into write batches; the writing is the
// session's. Lives on the session's strand, like the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log_throttle.hpp"
#include "channel/event_channel.hpp"
#include "channel/replay_source.hpp"
#include "outputs/websocket/subscriber_filter.hpp"
#include "outputs/websocket/write_batch.hpp"

namespace driftwire {

class SubscriberFeed {
 public:
  // Writes a batch to the subscriber, then clears it; false when the write
  // failed and the session must end.
  using BatchWrite = std::function<boost::asio::awaitable<bool>(WriteBatch&)>;

  // `sender` opens the live stream when it is needed; `source` is where a
  // replay reads from (null when nothing is stored). `peer` names the
  // subscriber in log lines.
  SubscriberFeed(EventSender sender, std::shared_ptr<ReplaySource> source, std::string peer);

  // Starts the events: live from `events`, opened earlier; live from now on;
  // or a replay from `cursor` (a time_us) that joins the live stream later.
  // Once only.
  void start_live(EventReceiver events);
  void start_live();
  void start_replay(std::int64_t cursor);

  bool started() const noexcept { return live_ || replay_; }
  bool replaying() const noexcept { return replay_.has_value(); }
  // The live stream is open (it may be opened while the replay goes on).
  bool live() const noexcept { return live_.has_value(); }

  // While replaying: one step of the replay. Finds the start from the
  // cursor; or joins the live stream when it continues exactly where the
  // replay stands; or reads one chunk of stored events and hands those
  // `filter` wants to `write` in batches, opening the live stream once a
  // read reaches the end of what is stored. False when a write failed.
  boost::asio::awaitable<bool> replay_step(WriteBatch& batch, const SubscriberFilter& filter,
                                           const BatchWrite& write);

  // While live: fills `batch` from the events waiting now, those `filter`
  // wants and the replay did not send; false when there were none.
  bool gather(WriteBatch& batch, const SubscriberFilter& filter);

  // While live: waits until the next gather may find something, or until
  // interrupt_wait() is called.
  boost::asio::awaitable<void> wait_for_event();
  // Ends the wait_for_event() under way early (or the next one), so that the
  // writer can send something else first. Call on the feed's strand.
  void interrupt_wait();

  // The channel has closed and everything it held has been gathered.
  bool channel_closed() const noexcept { return channel_closed_; }

  // While live and not replaying: counts what the subscriber has lost so
  // far, without taking an event, for a writer stuck in a write.
  void check_lag();

 private:
  // Where a replaying subscriber stands among the stored events.
  struct Replay {
    std::int64_t cursor = 0;
    LogPosition next = 0;  // the next position to send; 0 until found from the cursor
    std::shared_ptr<LogChunk> chunk = std::make_shared<LogChunk>();
    std::shared_ptr<ReplaySource::ReadAhead> ahead = std::make_shared<ReplaySource::ReadAhead>();
  };

  Received next_received();
  void take(Received item, WriteBatch& batch, const SubscriberFilter& filter);
  bool join_live(LogPosition next);
  // Counts every loss; logs at most once a second, with the sum since the
  // last line.
  void count_lag(std::uint64_t missed);

  EventSender sender_;
  std::shared_ptr<ReplaySource> source_;
  std::string peer_;
  std::optional<EventReceiver> live_;  // absent until started, or while replaying
  std::optional<Received> pending_;
  // Taken from the live stream by the last gather and not yet handed over
  // (the batch filled first): those from ahead_at_ on.
  std::vector<Received> ahead_;
  std::size_t ahead_at_ = 0;
  std::optional<Replay> replay_;  // while events come from the source
  LogPosition replayed_end_ = 0;  // live events before this were replayed
  SummingLogThrottle lag_lines_;
  bool damage_reported_ = false;
  bool channel_closed_ = false;
};

}  // namespace driftwire
