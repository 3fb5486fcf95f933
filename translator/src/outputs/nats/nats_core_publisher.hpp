// The core NATS publisher: one more receiver of the event channel. It takes
// events only while connected, so that NATS being away or slow shows as lag,
// and the events missed are counted. Runs on the publisher's thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>

#include "channel/event_channel.hpp"
#include "outputs/nats/nats_connection.hpp"
#include "outputs/nats/nats_message.hpp"
#include "outputs/nats/nats_publish_report.hpp"
#include "outputs/nats/nats_publisher.hpp"

namespace driftwire::nats {

class CorePublisher final : public Connection::Owner {
 public:
  // Connects with `options` and publishes what `events` yields; everything
  // runs on `executor`.
  CorePublisher(boost::asio::any_io_executor executor, const NatsPublisherSettings& settings,
                OptionsPtr options, EventReceiver events);

  // The publisher thread's hooks (see PublisherThread): the channel needs
  // neither opening nor closing, and nothing is told of the end.
  void open_input() {}
  void close_input() {}
  void spawn(const std::function<void(std::exception_ptr)>& ended);
  void ended() {}

  void connection_up() override;
  void connection_lost() override {}
  void connection_closed() override;

 private:
  boost::asio::awaitable<void> keep_connection();
  boost::asio::awaitable<void> read_events();
  bool take(Received item);
  void publish(const PublishedEvent& pe);

  boost::asio::any_io_executor executor_;
  RetryDelays delays_;
  MessageBuilder messages_;
  PublishReport report_;
  // Destroyed in reverse order: the receiver first (its wake-up names the
  // publisher's io_context), then the connection, then the wake-ups.
  Latch wake_keeper_;
  Latch wake_reader_;
  Connection conn_;
  EventReceiver receiver_;
};

}  // namespace driftwire::nats
