// The JetStream publisher: a durable output of the cursor gate. It publishes
// the events of the frames handed to the JetStream output asynchronously,
// each conditional on the one before it, and reports through the output how
// far the stream holds them. A round is one JetStream context: it starts
// from where the stream ends, and a lost connection, a refused or
// unacknowledged publish end it. Runs on the publisher's thread.
#pragma once

#include <nats/nats.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "outputs/nats/jetstream_ledger.hpp"
#include "outputs/nats/jetstream_output.hpp"
#include "outputs/nats/jetstream_stream.hpp"
#include "outputs/nats/nats_callback_routes.hpp"
#include "outputs/nats/nats_connection.hpp"
#include "outputs/nats/nats_message.hpp"
#include "outputs/nats/nats_publish_report.hpp"
#include "outputs/nats/nats_publisher.hpp"

namespace driftwire::nats {

class JetStreamPublisher final : public Connection::Owner, public RouteTarget {
 public:
  // Connects with `options` and publishes what is handed to `output`;
  // everything runs on `executor`.
  JetStreamPublisher(boost::asio::any_io_executor executor, const NatsPublisherSettings& settings,
                     OptionsPtr options, std::shared_ptr<JetStreamOutput> output);
  ~JetStreamPublisher();
  JetStreamPublisher(const JetStreamPublisher&) = delete;
  JetStreamPublisher& operator=(const JetStreamPublisher&) = delete;

  // The publisher thread's hooks (see PublisherThread): hand-overs to the
  // output wake the publisher from open_input() until close_input(); once
  // the publisher has ended, the upstream may not send.
  void open_input();
  void close_input();
  void spawn(const std::function<void(std::exception_ptr)>& ended);
  void ended();

  void connection_up() override;
  void connection_lost() override;
  void connection_closed() override;
  void on_acks(std::uint64_t route) override;

 private:
  boost::asio::awaitable<void> keep_stream();
  boost::asio::awaitable<void> take_frames();
  Result<Ok, std::string> start_round();
  void end_round();
  void publish_waiting();
  void after_ledger_change();
  void report_availability();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<JetStreamOutput> output_;
  DurableInbox::Batch taken_;  // kept for its capacity
  StreamSettings stream_;
  std::string subject_prefix_;
  RetryDelays delays_;
  MessageBuilder messages_;
  PublishReport report_;
  JetStreamLedger ledger_;
  bool stream_ready_ = false;
  // Whether the current round published anything, and whether any of it
  // was stored.
  bool round_published_ = false;
  bool round_stored_ = false;
  std::uint64_t round_backoff_ms_;
  // Destroyed in reverse order: the context (ended first, by the
  // destructor), the connection, then the wake-ups.
  Latch wake_keeper_;
  Latch wake_reader_;
  Connection conn_;
  struct JsDeleter {
    void operator()(jsCtx* js) const noexcept { jsCtx_Destroy(js); }
  };
  std::unique_ptr<jsCtx, JsDeleter> js_;
  std::uint64_t round_route_ = 0;
};

}  // namespace driftwire::nats
