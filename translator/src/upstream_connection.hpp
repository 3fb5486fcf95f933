// One WebSocket connection to the relay, from the TCP connect to its end:
// Beast writes and parses the HTTP upgrade, then a frame reader of our own
// takes the stream in large reads and hands every complete message in the
// buffer to the frame handler before reading again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "error.hpp"
#include "event_channel.hpp"
#include "frame_handler.hpp"

namespace driftwire {

// One connection attempt.
struct ConnectionSettings {
  std::string url;  // the cursor parameter already appended
  std::string cursor_path;
  std::uint64_t cursor_flush_secs = 5;
  // Bounds TCP connect, TLS and WebSocket handshakes together (name
  // resolution is bounded by the system resolver), and the closing handshake.
  // 0 disables the limit.
  std::uint64_t handshake_timeout_secs = 30;
  // Silence after which the connection counts as dead. Halfway through it a
  // ping is sent, so a quiet but healthy relay answers and stays connected.
  // 0 disables the limit.
  std::uint64_t idle_timeout_secs = 60;
};

// Opens the connection, streams its messages until it ends and returns a
// clean end (the relay closed the stream or sent a close frame, or the pong
// answering its ping could not be written; the cursor is flushed first) or
// the error that ended it (connect, TLS, handshake, read, protocol, time-out,
// a failed keep-alive ping; no final flush).
//
// Runs on a single-threaded executor: the connection's parts (reader,
// watchdog, writer of control frames) share state without locks.
boost::asio::awaitable<Result<Ok, Error>> run_connection(const ConnectionSettings& settings,
                                                         const WantedCollections& wanted,
                                                         const EventSender& events);

}  // namespace driftwire
