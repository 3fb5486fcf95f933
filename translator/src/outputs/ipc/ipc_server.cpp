// The IPC server task and one task per subscriber.
#include "outputs/ipc/ipc_server.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <climits>
#include <span>
#include <vector>

#include "base/accept_loop.hpp"
#include "base/error_report.hpp"
#include "base/gathered_send.hpp"
#include "base/log_throttle.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"
#include "driftwire/wire/ipc_frame.hpp"
#include "outputs/ipc/ipc_listener.hpp"
#include "outputs/ipc/oversize_reports.hpp"

namespace driftwire {

namespace net = boost::asio;
using local_socket = net::local::stream_protocol::socket;

namespace {

// Events taken from the channel and written at once, at most: as many as one
// sendmsg takes (a header and a body each). A subscriber that is behind
// catches up in few large writes, and its reader is woken once per write, not
// once per event.
constexpr std::size_t kMaxBatchEvents = IOV_MAX / 2;

void subscriber_gone(std::string_view err) {
  DW_LOG(log::Level::kDebug, log::kTargetIpc, "IPC subscriber gone", {{"err", log::Text{err}}});
}

// Every loss is counted; the line goes out at most once a second per
// subscriber, with what it lost since the last one.
void count_lag(SummingLogThrottle& lines, std::uint64_t missed) {
  metrics::events_dropped(metrics::DropReason::kIpcLag).add(missed);
  if (const auto lag = lines.add(missed, SummingLogThrottle::Clock::now()))
    DW_LOG(log::Level::kWarn, log::kTargetIpc, "IPC subscriber lagged", {{"lag", *lag}});
}

// An event whose JSON does not fit in a frame is skipped by every subscriber;
// the first one to reach it reports it.
void skip_oversized(const Received& item, OversizeReports& reports) {
  if (!reports.first_to_reach(item.number)) return;
  metrics::events_dropped(metrics::DropReason::kOversized).add();
  const PublishedEvent& e = *item.event;
  DW_LOG(log::Level::kWarn, log::kTargetIpc, "IPC event too large",
         {{"bytes", std::uint64_t{e.json().size()}},
          {"did", log::Str{e.did()}},
          {"kind", log::Str{kind_label(e.kind())}}});
}

// One gathered write: each event's frame header, from a reused array, then its
// JSON, which the held events keep alive until the write is done.
class FrameBatch {
 public:
  FrameBatch() : headers_(kMaxBatchEvents) {
    events_.reserve(kMaxBatchEvents);
    iov_.reserve(2 * kMaxBatchEvents);
  }

  void clear() {
    events_.clear();
    iov_.clear();
  }

  // False (adding nothing) when the JSON is too large for a frame. Call at
  // most kMaxBatchEvents times between clears.
  bool add(PublishedEventPtr& event) {
    const std::string_view json = event->json();
    auto header = ipc::frame_header(json.size());
    if (!header) return false;
    ipc::FrameHeader& h = headers_[events_.size()];
    h = *header;
    iov_.push_back({h.data(), h.size()});
    iov_.push_back({const_cast<char*>(json.data()), json.size()});
    events_.push_back(std::move(event));
    return true;
  }

  std::span<iovec> pieces() { return iov_; }

 private:
  std::vector<ipc::FrameHeader> headers_;  // never resized: iov_ points into it
  std::vector<PublishedEventPtr> events_;
  std::vector<iovec> iov_;
};

net::awaitable<void> stream_events(local_socket& socket, EventReceiver& receiver,
                                   OversizeReports& reports) {
  std::vector<Received> items;
  FrameBatch batch;
  SummingLogThrottle lag_lines;
  items.reserve(kMaxBatchEvents);
  for (;;) {
    items.clear();
    batch.clear();
    bool closed = false;

    // One wait, then whatever else is ready, taken under one lock.
    items.push_back(co_await receiver.recv());
    receiver.try_recv_many(items, kMaxBatchEvents - 1);
    for (Received& item : items) {
      switch (item.kind) {
        case Received::Kind::kEvent:
          if (!batch.add(item.event)) skip_oversized(item, reports);
          break;
        case Received::Kind::kLagged:
          count_lag(lag_lines, item.missed);
          break;
        case Received::Kind::kClosed:
        case Received::Kind::kEmpty:
          closed = true;
          break;
      }
      if (closed) break;
    }

    if (auto err = co_await send_gathered(socket, batch.pieces())) {
      subscriber_gone(*err);
      co_return;
    }
    if (closed) co_return;
  }
}

// Writes each event that `receiver` yields to `socket` as one frame, several
// waiting events in one gathered write. Counts and logs lag; skips an event
// too large for a frame (counted and logged once per event, whoever reaches
// it first); ends (closing the socket) when a write fails or the channel
// closes.
// `slot` is the connection's share of the descriptor budget, given back when
// the task ends.
net::awaitable<void> serve_subscriber(local_socket socket, EventReceiver receiver,
                                      std::shared_ptr<OversizeReports> reports,
                                      [[maybe_unused]] SlotCounter::Lease slot) {
  DW_LOG(log::Level::kInfo, log::kTargetIpc, "IPC subscriber connected");
  try {
    co_await stream_events(socket, receiver, *reports);
  } catch (const std::exception& e) {
    subscriber_gone(e.what());  // e.g. out of memory: this subscriber only
  }
}

}  // namespace

net::awaitable<TaskResult> run_ipc_server(std::string path, EventSender sender,
                                          std::shared_ptr<SlotCounter> connections) {
  auto fd = open_ipc_listener(path);
  if (!fd) co_return Unexpected{fd.error()};
  const auto executor = co_await net::this_coro::executor;
  net::local::stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.assign(net::local::stream_protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return Unexpected{Error{io_error_text(ec), {}}};
  }
  DW_LOG(log::Level::kInfo, log::kTargetIpc, "IPC socket listening", {{"path", log::Text{path}}});

  // Subscribers run on the runtime's plain executor, not on strands: each
  // subscriber is one coroutine with one operation outstanding at a time, so
  // a strand would order nothing, and an executor holding a strand is too
  // large for any_io_executor's inline storage: every copy (several per
  // operation) would allocate.
  auto& runtime = static_cast<net::io_context&>(net::query(executor, net::execution::context));
  // Shared by the subscribers, which outlive this task.
  auto reports = std::make_shared<OversizeReports>();

  // A failed accept must not end the server: a local process that holds every
  // descriptor the process may open would otherwise stop the service for all.
  co_return co_await accept_loop(
      acceptor, *connections, log::kTargetIpc, [&runtime] { return runtime.get_executor(); },
      [&sender, &reports](auto accepted, SlotCounter::Lease slot) {
        // The receiver exists before the task starts, so the subscriber gets
        // every event sent from the moment its connection was accepted.
        EventReceiver receiver = sender.subscribe();
        local_socket socket(std::move(accepted));
        const auto subscriber_executor = socket.get_executor();
        net::co_spawn(
            subscriber_executor,
            serve_subscriber(std::move(socket), std::move(receiver), reports, std::move(slot)),
            net::detached);
      },
      [](const boost::system::error_code& ec, std::uint64_t suppressed) {
        DW_LOG(log::Level::kWarn, log::kTargetIpc, "IPC accept failed",
               {{"err", log::Text{io_error_text(ec)}}, {"suppressed", suppressed}});
      });
}

}  // namespace driftwire
