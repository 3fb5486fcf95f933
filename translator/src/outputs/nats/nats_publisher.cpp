// The NATS output's entry points: each runs one publisher, core or
// JetStream, on a thread of its own with a one-thread io_context, on which
// the publisher's coroutines (one keeps the connection, and with JetStream
// the stream; the other takes events in and publishes them) share every
// piece of state without locks. The client's callbacks arrive on the
// client's threads and are posted over.
#include "outputs/nats/nats_publisher.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/logging.hpp"
#include "base/no_throw.hpp"
#include "outputs/nats/jetstream_publisher.hpp"
#include "outputs/nats/nats_core_publisher.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;

// Runs publisher P on the thread "dw-nats". P is made from (executor,
// settings, options, input) and provides: open_input() and close_input(),
// called here before the thread starts and before it stops, so that input
// from other threads wakes it only in between; spawn(ended), on the thread,
// which starts its coroutines; and ended(), on the thread, once it has
// ended.
template <class P>
class PublisherThread {
 public:
  template <class Input>
  PublisherThread(const NatsPublisherSettings& settings, nats::OptionsPtr options, Input input) {
    ioc_.emplace(1);
    publisher_.emplace(ioc_->get_executor(), settings, std::move(options), std::move(input));
  }

  PublisherThread(const PublisherThread&) = delete;
  PublisherThread& operator=(const PublisherThread&) = delete;

  ~PublisherThread() {
    publisher_->close_input();
    ioc_->stop();
    if (thread_.joinable()) thread_.join();
    // The publisher closes its routes, then lets go of its input, its
    // connection and its wake-ups, while the io_context still exists.
    publisher_.reset();
    ioc_.reset();  // destroys the suspended coroutines
  }

  // Starts the thread. `on_end` is called once, from it, if the publisher ends.
  void start(std::function<void(std::string)> on_end) {
    on_end_ = std::move(on_end);
    publisher_->open_input();
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "dw-nats");  // for top -H and profilers
      publisher_->spawn([this](std::exception_ptr e) { ended(e); });
      ioc_->run();
    });
  }

 private:
  void end_with(std::string why) {
    if (ended_) return;
    ended_ = true;
    publisher_->ended();
    if (on_end_) on_end_(std::move(why));
  }

  void ended(const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      end_with(std::string("NATS publisher failed: ") + x.what());
    } catch (...) {
      end_with("NATS publisher failed");
    }
  }

  std::optional<net::io_context> ioc_;
  std::optional<P> publisher_;
  std::function<void(std::string)> on_end_;
  bool ended_ = false;
  std::thread thread_;
};

void log_start(const NatsPublisherSettings& settings, bool jetstream) {
  std::string servers;
  for (const std::string& url : settings.client.servers.urls) {
    if (!servers.empty()) servers += ',';
    servers += nats::redact_urls(url);
  }
  DW_LOG(log::Level::kInfo, log::kTargetNats, "NATS publisher starting",
         {{"servers", log::Str{servers}},
          {"auth", log::Str{nats::describe(settings.client.auth.kind)}},
          {"jetstream", jetstream},
          {"subject_prefix", log::Str{settings.subject_prefix}}});
}

template <class P, class Input>
net::awaitable<TaskResult> run_publisher(NatsPublisherSettings settings, Input input) {
  auto options = nats::make_options(settings.client);
  if (!options) co_return Unexpected{Error{options.error(), {}}};
  log_start(settings, std::is_same_v<P, nats::JetStreamPublisher>);

  net::experimental::concurrent_channel<void(boost::system::error_code, std::string)> ended(
      co_await net::this_coro::executor, 1);
  auto publisher =
      std::make_unique<PublisherThread<P>>(settings, std::move(*options), std::move(input));
  publisher->start([&ended](std::string why) { ended.try_send(boost::system::error_code{}, why); });
  auto [ec, why] = co_await ended.async_receive(kNoThrow);
  co_return Unexpected{Error{ec ? ec.message() : why, {}}};
}

}  // namespace

net::awaitable<TaskResult> run_nats_publisher(NatsPublisherSettings settings,
                                              EventReceiver events) {
  return run_publisher<nats::CorePublisher>(std::move(settings), std::move(events));
}

net::awaitable<TaskResult> run_jetstream_publisher(NatsPublisherSettings settings,
                                                   std::shared_ptr<JetStreamOutput> output) {
  return run_publisher<nats::JetStreamPublisher>(std::move(settings), std::move(output));
}

}  // namespace driftwire
