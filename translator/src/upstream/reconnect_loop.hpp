// The upstream task: one WebSocket connection to the relay at a time, its
// frames translated and sent to the event channel, the cursor kept in its file,
// and reconnection with backoff whenever a connection ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "channel/cursor_gate.hpp"
#include "channel/event_channel.hpp"
#include "upstream/upstream_connection.hpp"
#include "upstream/upstream_settings.hpp"

namespace driftwire {

// The reconnect loop: re-reads the cursor before every attempt, runs one
// connection, logs and counts its end, waits for the backoff and starts over.
// Every decoded frame also goes to `gate`, which must outlive the task. The
// cursor file is written on `blocking` (the service's pool for blocking work),
// never on the task's own thread; every write asked for has landed before the
// file is read for the next connection.
// Returns only when the cursor file holds something that is not a cursor or a
// durable output of the gate has failed, with that error; a file the system
// cannot read is logged and the last value known to this process used.
// Expects a single-threaded executor (run_connection's contract).
boost::asio::awaitable<TaskResult> run_upstream(UpstreamSettings settings, EventSender events,
                                                CursorGate& gate,
                                                boost::asio::any_io_executor blocking);

}  // namespace driftwire
