// The upstream task: one WebSocket connection to the relay at a time, its
// frames translated and sent to the event channel, the cursor kept in its file,
// and reconnection with backoff whenever a connection ends. It runs on a
// thread of its own with a single-threaded event loop, so that reading and
// decoding never share a thread with the subscribers' writes and no message
// wakes another thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "event_channel.hpp"
#include "upstream_connection.hpp"

namespace driftwire {

// What the shell hands the upstream task; copies of the configuration values.
struct UpstreamSettings {
  std::string upstream_url;
  std::string cursor_path;
  std::vector<std::string> wanted_collections;
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  // 0 disables a limit.
  std::uint64_t handshake_timeout_secs = 30;
  std::uint64_t idle_timeout_secs = 60;
};

// The reconnect loop: re-reads the cursor before every attempt, runs one
// connection, logs and counts its end, waits for the backoff and starts over.
// Returns only when the cursor file cannot be read, with that error. Expects a
// single-threaded executor (run_connection's contract).
boost::asio::awaitable<TaskResult> run_upstream(UpstreamSettings settings, EventSender events);

// The thread the upstream task runs on. Destroying it stops the task wherever
// it waits (no final cursor write) and joins the thread; it must go before the
// event loop that awaits run().
class UpstreamThread {
 public:
  UpstreamThread();
  ~UpstreamThread();
  UpstreamThread(const UpstreamThread&) = delete;
  UpstreamThread& operator=(const UpstreamThread&) = delete;

  // Runs run_upstream on the thread; completes, on the awaiting coroutine's
  // executor, when it ends.
  boost::asio::awaitable<TaskResult> run(UpstreamSettings settings, EventSender events);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace driftwire
