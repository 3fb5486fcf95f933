// The upstream task: one WebSocket connection to the relay at a time, its
// frames translated and sent to the event channel, the cursor kept in its file,
// and reconnection with backoff whenever a connection ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "event_channel.hpp"
#include "frame_handler.hpp"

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

// One connection attempt.
struct ConnectionSettings {
  std::string url;  // the cursor parameter already appended
  std::string cursor_path;
  std::uint64_t cursor_flush_secs = 5;
  // Bounds TCP connect, TLS and WebSocket handshakes together (name
  // resolution is bounded by the system resolver).
  std::uint64_t handshake_timeout_secs = 30;
  // Silence after which the connection counts as dead. Halfway through it a
  // ping is sent, so a quiet but healthy relay answers and stays connected.
  std::uint64_t idle_timeout_secs = 60;
};

// Opens the connection, streams its messages until it ends and returns a
// clean end (the relay closed the stream or sent a close frame, or a pong
// could not be sent; the cursor is flushed first) or the error that ended it
// (connect, TLS, handshake, read, protocol, time-out; no final flush).
boost::asio::awaitable<Result<Ok, Error>> run_connection(const ConnectionSettings& settings,
                                                         const WantedCollections& wanted,
                                                         const EventSender& events);

// The reconnect loop: re-reads the cursor before every attempt, runs one
// connection, logs and counts its end, waits for the backoff and starts over.
// Returns only when the cursor file cannot be read, with that error.
boost::asio::awaitable<TaskResult> run_upstream(UpstreamSettings settings, EventSender events);

}  // namespace driftwire
