// Keeping the connection to NATS, on the publisher's thread: connecting (the
// client then reconnects by itself for as long as the connection lives),
// hearing and logging what the client reports about it, and dropping it once
// the client gives up. Its owner hears of every change. Also the doubling
// wait between attempts, to connect and to set up the stream.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "driftwire/core/result.hpp"
#include "outputs/nats/nats_callback_routes.hpp"
#include "outputs/nats/nats_client.hpp"

namespace driftwire::nats {

class Connection final : public RouteTarget {
 public:
  // Told of every change, on the publisher's thread.
  class Owner {
   public:
    // Connected, or reconnected by the client: connected() is now true.
    virtual void connection_up() = 0;
    // Lost; the client is reconnecting: connected() is now false.
    virtual void connection_lost() = 0;
    // Closed for good: the owner lets go of what it made on the connection,
    // then calls drop().
    virtual void connection_closed() = 0;

   protected:
    ~Owner() = default;
  };

  // Connections made with `options`, which this object keeps; the client's
  // reports come through `executor`.
  Connection(boost::asio::any_io_executor executor, OptionsPtr options, Owner& owner)
      : executor_(std::move(executor)), options_(std::move(options)), owner_(owner) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One attempt to connect; logs the server on success, then tells the
  // owner. The error is the client's text.
  Result<Ok, std::string> connect();

  // Destroys the connection (none after this) and stops hearing of it.
  void drop();

  // A connection exists, connected or reconnecting.
  bool open() const noexcept { return conn_ != nullptr; }
  bool connected() const noexcept { return connected_; }
  natsConnection* get() const noexcept { return conn_.get(); }
  // The largest message the server takes, as it said when (re)connecting.
  std::int64_t max_payload() const noexcept { return max_payload_; }

  void on_disconnected(std::uint64_t route) override;
  void on_reconnected(std::uint64_t route) override;
  void on_closed(std::uint64_t route) override;
  void on_async_error(std::uint64_t route, std::string err) override;

 private:
  void set_connected(bool connected);
  std::string connected_url() const;

  boost::asio::any_io_executor executor_;
  OptionsPtr options_;
  Owner& owner_;
  ConnectionPtr conn_;
  std::uint64_t route_ = 0;
  bool connected_ = false;
  std::int64_t max_payload_ = 0;
};

// The wait between failed attempts: it starts at `min_ms` and doubles up to
// `max_ms`.
struct RetryDelays {
  std::uint64_t min_ms = 0;
  std::uint64_t max_ms = 0;
};

// After a failed attempt: logs `what` with `err` and the wait, waits
// `backoff_ms` on `timer`, and returns the wait for the next failure.
boost::asio::awaitable<std::uint64_t> wait_after_failure(boost::asio::steady_timer& timer,
                                                         std::string_view what,
                                                         const std::string& err,
                                                         std::uint64_t backoff_ms,
                                                         RetryDelays delays);

// Waits of any length, in steps the clock can represent.
boost::asio::awaitable<void> sleep_ms(boost::asio::steady_timer& timer, std::uint64_t ms);

// A wake-up for one of the publisher's coroutines (created with room for
// one): whoever has news for it sends, and a wake-up already waiting
// covers the next.
using Latch = boost::asio::experimental::channel<void(boost::system::error_code)>;
inline void wake(Latch& latch) { latch.try_send(boost::system::error_code{}); }

}  // namespace driftwire::nats
