// The IPC server task and one task per subscriber.
#include "outputs/ipc/ipc_server.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "base/accept_loop.hpp"
#include "base/error_report.hpp"
#include "base/log_throttle.hpp"
#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "base/no_throw.hpp"
#include "outputs/ipc/ipc_listener.hpp"

namespace driftwire {

namespace net = boost::asio;
using local_socket = net::local::stream_protocol::socket;

namespace {

// Events taken from the channel and written at once, at most: as many as one
// sendmsg takes. A subscriber that is behind catches up in few large writes,
// and its reader is woken once per write, not once per event.
constexpr std::size_t kMaxBatchEvents = IOV_MAX;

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

// Sends every byte `iov` describes (advancing it as it goes), as many frames
// per call as the kernel takes, waiting while the socket is full. Returns the
// error text when the subscriber cannot be written to any more.
net::awaitable<std::optional<std::string>> write_all(local_socket& socket,
                                                     std::vector<iovec>& iov) {
  std::size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(iov.size() - first, IOV_MAX);
    const ssize_t n = ::sendmsg(socket.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return os_error_text(err);
      auto [ec] = co_await socket.async_wait(local_socket::wait_write, kNoThrow);
      if (ec) co_return io_error_text(ec);
      continue;
    }
    if (n == 0) co_return "write zero";  // the socket stopped accepting bytes
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  co_return std::nullopt;
}

// An event whose JSON does not fit in a frame is skipped by every subscriber;
// the first one to reach it reports it.
void skip_oversized(const PublishedEvent& item) {
  if (!item.claim_ipc_drop_report()) return;
  metrics::events_dropped(metrics::DropReason::kOversized).add();
  const Event& e = item.event();
  DW_LOG(log::Level::kWarn, log::kTargetIpc, "IPC event too large",
         {{"bytes", std::uint64_t{item.json().size()}},
          {"did", log::Str{e.did}},
          {"kind", log::Str{kind_label(e.kind)}}});
}

net::awaitable<void> stream_events(local_socket& socket, EventReceiver& receiver) {
  std::vector<Received> items;
  std::vector<PublishedEventPtr> batch;  // keeps the frames alive during the write
  std::vector<iovec> iov;
  SummingLogThrottle lag_lines;
  items.reserve(kMaxBatchEvents);
  batch.reserve(kMaxBatchEvents);
  iov.reserve(kMaxBatchEvents);
  for (;;) {
    items.clear();
    batch.clear();
    iov.clear();
    bool closed = false;

    // One wait, then whatever else is ready, taken under one lock.
    items.push_back(co_await receiver.recv());
    receiver.try_recv_many(items, kMaxBatchEvents - 1);
    for (Received& item : items) {
      switch (item.kind) {
        case Received::Kind::kEvent: {
          const PublishedEvent::Frame& frame = item.event->frame();
          if (frame.serialize_error) {
            DW_LOG(log::Level::kError, log::kTargetIpc, "event serialize failed",
                   {{"err", log::Text{*frame.serialize_error}}});
          } else if (frame.size_error) {
            skip_oversized(*item.event);
          } else {
            iov.push_back({const_cast<char*>(frame.bytes.data()), frame.bytes.size()});
            batch.push_back(std::move(item.event));
          }
          break;
        }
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

    if (auto err = co_await write_all(socket, iov)) {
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
                                      SlotCounter::Lease slot) {
  DW_LOG(log::Level::kInfo, log::kTargetIpc, "IPC subscriber connected");
  try {
    co_await stream_events(socket, receiver);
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

  // A failed accept must not end the server: a local process that holds every
  // descriptor the process may open would otherwise stop the service for all.
  co_return co_await accept_loop(
      acceptor, *connections, log::kTargetIpc, [&runtime] { return runtime.get_executor(); },
      [&sender](auto accepted, SlotCounter::Lease slot) {
        // The receiver exists before the task starts, so the subscriber gets
        // every event sent from the moment its connection was accepted.
        EventReceiver receiver = sender.subscribe();
        local_socket socket(std::move(accepted));
        const auto subscriber_executor = socket.get_executor();
        net::co_spawn(subscriber_executor,
                      serve_subscriber(std::move(socket), std::move(receiver), std::move(slot)),
                      net::detached);
      },
      [](const boost::system::error_code& ec, std::uint64_t suppressed) {
        DW_LOG(log::Level::kWarn, log::kTargetIpc, "IPC accept failed",
               {{"err", log::Text{io_error_text(ec)}}, {"suppressed", suppressed}});
      });
}

}  // namespace driftwire
