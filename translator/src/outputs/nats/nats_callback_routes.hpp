// Routing the NATS client's callbacks to the publisher's thread. The client
// calls back on threads of its own, and may still do so while the connection
// or context that asked for it is being destroyed. Callbacks therefore carry
// a route number instead of a pointer; once a route is closed, nothing
// reaches its target.
#pragma once

#include <nats/nats.h>

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace driftwire::nats {

// One JetStream acknowledgement, or its failure, as the client reported it.
struct AckOutcome {
  std::uint64_t expected_last_seq = 0;
  bool stored = false;
  std::string error;
};

// What the client reports, each on the target's executor with the route it
// came by: a report posted before its route was replaced still arrives, and
// the target tells it apart by the number. A target hears only what it asked
// for; the rest are never called.
class RouteTarget {
 public:
  virtual void on_disconnected(std::uint64_t /*route*/) {}
  virtual void on_reconnected(std::uint64_t /*route*/) {}
  virtual void on_closed(std::uint64_t /*route*/) {}
  virtual void on_async_error(std::uint64_t /*route*/, std::string /*err*/) {}
  // Acknowledgements are waiting: take_acks(route) has them.
  virtual void on_acks(std::uint64_t /*route*/) {}

 protected:
  ~RouteTarget() = default;
};

// A new route to `target`, on `executor`. Route numbers are never reused.
std::uint64_t open_route(boost::asio::any_io_executor executor, RouteTarget* target);

// Nothing more is posted to the route's target after this (a report posted
// before still arrives). Closing route 0, or a closed one, does nothing.
void close_route(std::uint64_t route);

// The acknowledgements queued for the route (none once it is closed). Only
// the first of a batch calls on_acks; the target then takes the whole batch.
std::vector<AckOutcome> take_acks(std::uint64_t route);

// Sends the connection's reports (disconnected, reconnected, closed,
// asynchronous errors) of connections made with `options` by `route`.
void route_connection_events(natsOptions* options, std::uint64_t route);

// Sends the acknowledgements of asynchronous publishes through the
// JetStream context made with `options` by `route`. Only publishes that name
// the sequence they expect are reported.
void route_acks(jsOptions& options, std::uint64_t route);

}  // namespace driftwire::nats
