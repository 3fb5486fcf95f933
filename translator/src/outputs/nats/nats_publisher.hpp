// Publishing every event into NATS. Core NATS: one more receiver of the
// event channel, lagging like any subscriber when NATS is slow or away.
// JetStream: a durable output of the cursor gate; nothing is lost and the
// stream holds every event once, in emission order, across outages,
// reconnects and restarts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "channel/event_channel.hpp"
#include "outputs/nats/jetstream_output.hpp"
#include "outputs/nats/jetstream_stream.hpp"
#include "outputs/nats/nats_client.hpp"

namespace driftwire {

struct NatsPublisherSettings {
  nats::ClientSettings client;
  std::string subject_prefix = "driftwire";
  StreamSettings stream;  // JetStream only
  // The doubling wait between attempts to connect and to set up the stream.
  std::uint64_t retry_min_delay_ms = 500;
  std::uint64_t retry_max_delay_ms = 30000;
};

// Entries (events, and frames without events) the JetStream output takes
// before the upstream waits; at most as many publishes are unacknowledged.
inline constexpr std::size_t kJetStreamWindow = 4096;

// Both publishers: subject by kind and collection, data the event's JSON,
// header Nats-Msg-Id "seq:index". The client's calls block, so the
// publisher runs on a thread of its own. An event larger than the server
// accepts is skipped, logged and counted. NATS being away is never an end:
// connecting, and setting up the stream, are retried with the doubling
// backoff. Each ends only on a fault of its own.

// Core NATS: publishes each event `events` yields while connected; while NATS
// is away or slow the receiver lags and the missed events are counted.
boost::asio::awaitable<TaskResult> run_nats_publisher(NatsPublisherSettings settings,
                                                      EventReceiver events);

// JetStream: publishes the events of the frames handed to `output`
// asynchronously, each conditional on the one before it, and reports through
// it how far the stream holds them. The stream is created if missing.
boost::asio::awaitable<TaskResult> run_jetstream_publisher(NatsPublisherSettings settings,
                                                           std::shared_ptr<JetStreamOutput> output);

}  // namespace driftwire
