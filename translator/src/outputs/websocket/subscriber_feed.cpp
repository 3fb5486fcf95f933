#include "outputs/websocket/subscriber_feed.hpp"

#include "base/logging.hpp"
#include "base/metrics.hpp"

namespace driftwire {

namespace net = boost::asio;

SubscriberFeed::SubscriberFeed(EventSender sender, std::shared_ptr<ReplaySource> source,
                               std::string peer)
    : sender_(std::move(sender)), source_(std::move(source)), peer_(std::move(peer)) {}

void SubscriberFeed::start_live(EventReceiver events) { live_.emplace(std::move(events)); }

void SubscriberFeed::start_live() { live_.emplace(sender_.subscribe()); }

void SubscriberFeed::start_replay(std::int64_t cursor) {
  replay_.emplace(Replay{.cursor = cursor});
}

net::awaitable<void> SubscriberFeed::wait_for_event() { co_await live_->wait_ready(); }

void SubscriberFeed::interrupt_wait() {
  if (live_) live_->interrupt();
}

// The event kept in pending_, else the next one taken ahead, else the next
// one waiting (kEmpty: none).
Received SubscriberFeed::next_received() {
  if (pending_) {
    Received item = std::move(*pending_);
    pending_.reset();
    return item;
  }
  if (ahead_at_ < ahead_.size()) return std::move(ahead_[ahead_at_++]);
  return live_->try_recv();
}

bool SubscriberFeed::gather(WriteBatch& batch, const SubscriberFilter& filter) {
  bool any = false;
  while (!batch.full() && !channel_closed_) {
    if (!pending_ && ahead_at_ == ahead_.size()) {
      // What is waiting, taken under one lock rather than one lock per event;
      // no more than the batch takes, so that little is held beyond it.
      ahead_.clear();
      ahead_at_ = 0;
      live_->try_recv_many(ahead_, batch.room());
      if (ahead_.empty()) break;
    }
    any = true;
    take(next_received(), batch, filter);
  }
  return any;
}

void SubscriberFeed::take(Received item, WriteBatch& batch, const SubscriberFilter& filter) {
  switch (item.kind) {
    case Received::Kind::kEvent: {
      const PublishedEvent& published = *item.event;
      // Replayed already: stored and sent from the log before the join.
      const std::uint64_t position = published.log_position();
      if (position != 0 && position < replayed_end_) return;
      if (!filter.wants(published.kind(), published.did(), published.collection())) return;
      const std::string_view json = published.json();
      if (!filter.fits(json.size())) return;
      batch.add(std::move(item.event), json);
      return;
    }
    case Received::Kind::kLagged:
      count_lag(item.missed);
      return;
    case Received::Kind::kClosed:
      channel_closed_ = true;
      return;
    case Received::Kind::kEmpty:
      return;
  }
}

net::awaitable<bool> SubscriberFeed::replay_step(WriteBatch& batch, const SubscriberFilter& filter,
                                                 const BatchWrite& write) {
  Replay& r = *replay_;
  ReplaySource& source = *source_;
  if (r.next == 0) {  // positions count from 1
    r.next = co_await source.start_of(r.cursor);
    co_return true;
  }
  // The live stream is opened once a read reaches the end of the log.
  if (live_ && join_live(r.next)) {
    replayed_end_ = r.next;
    replay_.reset();
    co_return true;
  }
  // Taken before the read: anything stored after the read began moves the
  // source beyond it.
  const LogPosition stored = source.stored_end();
  co_await source.read(r.next, r.chunk, r.ahead);
  const LogChunk& chunk = *r.chunk;
  if (chunk.damaged && !damage_reported_) {
    damage_reported_ = true;
    DW_LOG(log::Level::kWarn, log::kTargetWebSocket, "event log record damaged; skipped",
           {{"peer", log::Text{peer_}}});
  }
  // Retention deleted what this subscriber had not read yet.
  if (!chunk.entries.empty() && chunk.entries.front().position > r.next)
    count_lag(chunk.entries.front().position - r.next);
  for (const LogChunk::Entry& e : chunk.entries) {
    // `filter` may change while a write is under way: each event meets the
    // one in force when it is taken.
    if (!filter.wants(e.kind, chunk.did(e), chunk.collection(e))) continue;
    const std::string_view json = chunk.json(e);
    if (!filter.fits(json.size())) continue;
    batch.add(nullptr, json);
    if (batch.full() && !co_await write(batch)) co_return false;
  }
  if (!batch.empty() && !co_await write(batch)) co_return false;
  r.next = chunk.end;
  if (!chunk.full) {
    if (!live_) {
      // From here on the live stream holds whatever the log does not.
      live_.emplace(sender_.subscribe());
    } else if (chunk.entries.empty()) {
      // The live stream has passed on events the log has not stored yet:
      // they are next, once the writer has stored them.
      co_await source.wait_stored_beyond(stored);
    }
  }
  co_return true;
}

// True when the live stream continues exactly where the replay stands
// (`next`): its first event not sent from the log is at `next`, or the log
// has been handed nothing beyond it. Leaves that event in pending_.
bool SubscriberFeed::join_live(LogPosition next) {
  const LogPosition assigned = source_->assigned_end();
  for (;;) {
    Received item = next_received();
    switch (item.kind) {
      case Received::Kind::kEvent: {
        const std::uint64_t position = item.event->log_position();
        // Sent from the log already, or a frame the log held before (the
        // relay sending it again): neither is news to this subscriber.
        if (position == 0 || position < next) continue;
        pending_ = std::move(item);
        return position == next;  // beyond `next`: the log has more to send first
      }
      case Received::Kind::kLagged:
        continue;  // what the live stream lost, the log holds
      case Received::Kind::kClosed:
        pending_ = std::move(item);
        return true;
      case Received::Kind::kEmpty:
        return assigned <= next;
    }
  }
}

void SubscriberFeed::check_lag() {
  if (!live_ || replay_) return;
  if (Received r = live_->try_take_lag(); r.kind == Received::Kind::kLagged) count_lag(r.missed);
}

void SubscriberFeed::count_lag(std::uint64_t missed) {
  metrics::events_dropped(metrics::DropReason::kWebsocketLag).add(missed);
  if (const auto lag = lag_lines_.add(missed, SummingLogThrottle::Clock::now()))
    DW_LOG(log::Level::kWarn, log::kTargetWebSocket, "WebSocket subscriber lagged",
           {{"peer", log::Text{peer_}}, {"lag", *lag}});
}

}  // namespace driftwire
