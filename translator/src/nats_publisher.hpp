// Publishing every event into NATS: one more receiver of the event channel.
// With core NATS it lags like any subscriber when NATS is slow or away; with
// JetStream nothing is lost and the stream holds every event once, in
// emission order, across outages, reconnects and restarts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error.hpp"
#include "event_channel.hpp"
#include "jetstream_progress.hpp"
#include "nats_client.hpp"

namespace driftwire {

// What a stream we create gets; an existing stream is used as it is.
struct StreamSettings {
  std::string name = "DRIFTWIRE";
  std::uint64_t max_age_hours = 24;  // 0: no limit
  std::uint64_t max_bytes = 0;       // 0: no limit
  std::uint64_t replicas = 1;
  std::uint64_t duplicate_window_secs = 120;
};

struct NatsPublisherSettings {
  nats::ClientSettings client;
  std::string subject_prefix = "driftwire";
  bool jetstream = false;
  StreamSettings stream;
  // The doubling wait between attempts to connect and to set up the stream.
  std::uint64_t retry_min_delay_ms = 500;
  std::uint64_t retry_max_delay_ms = 30000;
};

// Events held at most by the JetStream publisher, waiting or unacknowledged
// (no more than the channel holds, so that the upstream's waiting keeps the
// channel from ever dropping one of them).
inline constexpr std::size_t kJetStreamWindow = 4096;

// Publishes each event `events` yields: subject by kind and collection,
// data the event's JSON, header Nats-Msg-Id "seq:index". The client's calls
// block, so all of it runs on a thread of its own. An event larger than the
// server accepts is skipped, logged and counted. NATS being away is never
// an end: connecting, and setting up the stream, are retried with the
// doubling backoff.
//
// Core NATS: publishes while connected; while NATS is away or slow the
// receiver lags and the missed events are counted.
// JetStream: publishes asynchronously, at most `progress->window()` events
// at a time, each conditional on the one before it; reports in `progress`
// how far the stream holds the events (required then). Ends, with an
// error, only when events left the channel before the publisher took them.
boost::asio::awaitable<TaskResult> run_nats_publisher(NatsPublisherSettings settings,
                                                      EventReceiver events,
                                                      std::shared_ptr<JetStreamProgress> progress);

}  // namespace driftwire
