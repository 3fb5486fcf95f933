// The IPC server: a Unix-domain socket that local processes connect to, each
// connection receiving every event sent into the channel afterwards, as frames.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/slot_counter.hpp"
#include "channel/event_channel.hpp"

namespace driftwire {

// Binds `path` (removing a stale entry first) and accepts subscribers until
// binding fails or the listener is closed; never returns success. Accepts
// only while `connections` (the process's budget, shared by every listener)
// has a slot; a subscriber holds its slot until it is gone. A failed accept
// is logged (at most once a second) and retried, after a pause of 100 ms
// unless the peer had merely given up. Every accepted connection gets a
// receiver on `sender`'s channel and its own serve_subscriber task; the server
// does not track them. Runs on an io_context (or a strand of one).
boost::asio::awaitable<TaskResult> run_ipc_server(
    std::string path, EventSender sender,
    std::shared_ptr<SlotCounter> connections =
        std::make_shared<SlotCounter>(SlotCounter::kUnlimited));

}  // namespace driftwire
