// driftwire-tail reading events from NATS instead of the IPC socket.
#pragma once

#include <string>

#include "event_printer.hpp"

namespace driftwire::tail {

// Subscribes to `subject` on the servers in `url` (secrets from the
// DRIFTWIRE_NATS_* variables, never from the URL) and prints each message's
// data. Returns the exit status: 0 when the printer is done, 1 (with a
// message on standard error) when the connection cannot be made or is lost
// for good, 2 for a URL or subject that is not usable.
int follow_nats(const std::string& url, const std::string& subject, EventPrinter& printer);

}  // namespace driftwire::tail
