// The upstream task: one WebSocket connection to the relay at a time, its
// frames translated and sent to the event channel, the cursor kept in its file,
// and reconnection with backoff whenever a connection ends. It runs on a
// thread of its own with a single-threaded event loop, so that reading and
// decoding never share a thread with the subscribers' writes and no message
// wakes another thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "shell/config.hpp"
#include "channel/cursor_gate.hpp"
#include "base/error.hpp"
#include "channel/event_channel.hpp"
#include "upstream/upstream_connection.hpp"

namespace driftwire {

// The reconnect loop: re-reads the cursor before every attempt, runs one
// connection, logs and counts its end, waits for the backoff and starts over.
// Every decoded frame also goes to `gate`, which must outlive the task.
// Returns only when the cursor file holds something that is not a cursor or a
// durable output of the gate has failed, with that error; a file the system
// cannot read is logged and the last value known to this process used.
// Expects a single-threaded executor (run_connection's contract).
boost::asio::awaitable<TaskResult> run_upstream(UpstreamSettings settings, EventSender events,
                                                CursorGate& gate);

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
  boost::asio::awaitable<TaskResult> run(UpstreamSettings settings, EventSender events,
                                         CursorGate& gate);

  // Stops the task wherever it waits (a cursor write under way finishes
  // first, none starts after) and joins the thread. Destruction does the same.
  void stop();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace driftwire
