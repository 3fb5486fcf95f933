// One WebSocket connection to the relay, from the TCP connect to its end:
// Beast writes and parses the HTTP upgrade, then a frame reader of our own
// takes the stream in large reads and hands every complete message in the
// buffer to the frame handler before reading again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "channel/cursor_gate.hpp"
#include "channel/event_channel.hpp"
#include "upstream/cursor_flusher.hpp"
#include "upstream/frame_handler.hpp"
#include "upstream/frame_verification.hpp"
#include "upstream/upstream_settings.hpp"

namespace driftwire {

// Opens a connection to `url` (the cursor parameter already appended), streams its messages until
// it ends and returns a clean end (the relay closed the stream or sent a close frame, or the pong
// answering its ping could not be written; the final flush is handed to
// `cursor` first, whose writes may still be under way on return) or
// the error that ended it (connect, TLS, handshake, read, protocol, time-out,
// a failed keep-alive ping; no final flush).
//
// Every decoded frame also goes to `gate`; while one of its outputs has no
// room the connection stops reading (an error of the output ends it), and the
// cursor file holds what the outputs hold, checked at every flush interval
// even when no message comes.
//
// Runs on a single-threaded executor: the connection's parts (reader,
// watchdog, writer of control frames) share state without locks.
// The cursor's flush interval and the time limits come from `settings`; its
// URL, collections and cursor writer are the caller's (`url`, `wanted`, `cursor`).
//
// With `verification`, every binary message passes through it before the
// frame handler, in order; frames still waiting there when the connection
// ends are dropped (the cursor never passed them). While too many wait for
// keys the connection stops reading, and the idle limit does not count that
// wait.
boost::asio::awaitable<Result<Ok, Error>> run_connection(const std::string& url,
                                                         const UpstreamSettings& settings,
                                                         const WantedCollections& wanted,
                                                         const EventSender& events,
                                                         CursorGate& gate, CursorWriter& cursor,
                                                         FrameVerification* verification = nullptr);

}  // namespace driftwire
