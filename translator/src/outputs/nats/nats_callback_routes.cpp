/*
 * Carries the NATS client's callbacks from the client's threads to a target's executor. One
 * process-wide table, guarded by a mutex, maps each route number to an executor, a target and its
 * queued acknowledgements, and the closure given to the client holds just that number. Connection
 * events are posted one by one, while acknowledgements gather in the route until the target
 * collects them with take_acks. A route has to be opened before its number goes into the client's
 * options, and closing it discards whatever is still queued.
 */
#include "outputs/nats/nats_callback_routes.hpp"

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "outputs/nats/nats_client.hpp"
#include "outputs/nats/nats_message.hpp"

namespace driftwire::nats {
namespace {

namespace net = boost::asio;

class Routes {
 public:
  std::uint64_t open(net::any_io_executor executor, RouteTarget* target) {
    std::lock_guard lock(mu_);
    // Numbers start at 1, so 0 can stand for "no route" and closing it finds nothing to erase.
    const std::uint64_t id = next_++;
    routes_.emplace(id, Route{std::move(executor), target, {}});
    return id;
  }

  void close(std::uint64_t id) {
    std::lock_guard lock(mu_);
    routes_.erase(id);
  }

  // Runs f(target) on the target's executor, unless the route is closed.
  template <class F>
  void post(std::uint64_t id, F&& f) {
    std::lock_guard lock(mu_);
    const auto it = routes_.find(id);
    if (it == routes_.end()) return;
    // Posting never runs the function inside this call, so the target may open, close or drain
    // routes without meeting the lock held here. The function keeps the target's pointer rather
    // than looking the route up again, so it still runs if the route closes meanwhile, and the
    // target must exist until then.
    net::post(it->second.executor,
              [target = it->second.target, f = std::forward<F>(f)]() mutable { f(*target); });
  }

  // Queues an acknowledgement for the route's target. Only the first of a
  // batch posts a wake-up; the target then takes the whole batch.
  void deliver_ack(std::uint64_t id, AckOutcome ack) {
    std::lock_guard lock(mu_);
    const auto it = routes_.find(id);
    if (it == routes_.end()) return;
    Route& route = it->second;
    route.acks.push_back(std::move(ack));
    // Three acknowledgements arriving before the target runs bring the size to 1, 2 and 3, and
    // only the first posts. Once take_acks has emptied the queue, the next one makes the size 1
    // again and posts anew, so none is left without a wake-up.
    if (route.acks.size() == 1)
      net::post(route.executor, [target = route.target, id] { target->on_acks(id); });
  }

  std::vector<AckOutcome> take_acks(std::uint64_t id) {
    std::vector<AckOutcome> out;
    std::lock_guard lock(mu_);
    // The swap leaves an empty queue behind under the same lock that deliver_ack takes, which is
    // what re-arms its size test.
    if (const auto it = routes_.find(id); it != routes_.end()) out.swap(it->second.acks);
    return out;
  }

 private:
  struct Route {
    net::any_io_executor executor;
    RouteTarget* target;
    std::vector<AckOutcome> acks;
  };
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::uint64_t, Route> routes_;
};

// Never destroyed: a client thread may call back while the process exits.
Routes& routes() {
  static Routes* const instance = new Routes;
  return *instance;
}

void* to_closure(std::uint64_t route) {
  // The number itself travels as the pointer value and is never dereferenced, so a late callback
  // with an old closure touches no freed memory; its lookup simply finds no route.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(route));
}
std::uint64_t from_closure(void* closure) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(closure));
}

void disconnected_cb(natsConnection*, void* closure) {
  const std::uint64_t route = from_closure(closure);
  routes().post(route, [route](RouteTarget& t) { t.on_disconnected(route); });
}
void reconnected_cb(natsConnection*, void* closure) {
  const std::uint64_t route = from_closure(closure);
  routes().post(route, [route](RouteTarget& t) { t.on_reconnected(route); });
}
void closed_cb(natsConnection*, void* closure) {
  const std::uint64_t route = from_closure(closure);
  routes().post(route, [route](RouteTarget& t) { t.on_closed(route); });
}
void error_cb(natsConnection* nc, natsSubscription*, natsStatus, void* closure) {
  const std::uint64_t route = from_closure(closure);
  // Read here, while the client's callback still has the connection; by the time the posted
  // function runs, it may have been destroyed.
  std::string err = connection_error_text(nc);
  routes().post(route, [route, err = std::move(err)](RouteTarget& t) mutable {
    t.on_async_error(route, std::move(err));
  });
}
// Reads what the outcome needs off the message, which is ours to destroy.
void ack_cb(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  AckOutcome ack;
  const char* expected = nullptr;
  // The expected sequence written into the message at publishing identifies the publish: a header
  // of "41" yields 41, which the publisher passes to its ledger as stored or failed. Without a
  // readable number the outcome can't be matched to an entry and is dropped.
  const bool known =
      natsMsgHeader_Get(msg, kExpectedSeqHeader, &expected) == NATS_OK && expected &&
      std::from_chars(expected, expected + std::strlen(expected), ack.expected_last_seq).ec ==
          std::errc{};
  natsMsg_Destroy(msg);
  if (!known) return;
  // The client passes a publish acknowledgement only on success; otherwise the error argument
  // describes the failure.
  ack.stored = pa != nullptr;
  if (!ack.stored && pae) {
    ack.error = pae->ErrText && *pae->ErrText ? pae->ErrText : natsStatus_GetText(pae->Err);
  }
  routes().deliver_ack(from_closure(closure), std::move(ack));
}

}  // namespace

std::uint64_t open_route(net::any_io_executor executor, RouteTarget* target) {
  return routes().open(std::move(executor), target);
}

void close_route(std::uint64_t route) { routes().close(route); }

std::vector<AckOutcome> take_acks(std::uint64_t route) { return routes().take_acks(route); }

void route_connection_events(natsOptions* options, std::uint64_t route) {
  void* closure = to_closure(route);
  natsOptions_SetDisconnectedCB(options, &disconnected_cb, closure);
  natsOptions_SetReconnectedCB(options, &reconnected_cb, closure);
  natsOptions_SetClosedCB(options, &closed_cb, closure);
  natsOptions_SetErrorHandler(options, &error_cb, closure);
}

// Must run before the context is created from these options, as start_round does.
void route_acks(jsOptions& options, std::uint64_t route) {
  options.PublishAsync.AckHandler = &ack_cb;
  options.PublishAsync.AckHandlerClosure = to_closure(route);
}

}  // namespace driftwire::nats
