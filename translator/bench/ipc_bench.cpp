// Event delivery throughput: events decoded from the recorded bulk capture are
// sent through the channel and the IPC server to 1, 10 and 100 subscribers
// over real Unix sockets; also the producer's cost per send with and without
// receivers. Prints figures; asserts nothing.
//   ipc_bench [--capture FILE] [--sends N]
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/metrics.hpp"
#include "bench_events.hpp"
#include "channel/event_channel.hpp"
#include "driftwire/wire/ipc_frame.hpp"
#include "outputs/ipc/ipc_server.hpp"

namespace {

namespace net = boost::asio;
using namespace driftwire;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Receives frames on one connection, counting them and their bytes.
net::awaitable<void> subscriber(net::local::stream_protocol::socket sock,
                                std::atomic<std::uint64_t>& frames,
                                std::atomic<std::uint64_t>& bytes,
                                std::atomic<std::uint64_t>& mine) {
  // The decoder lives as long as the connection, so a frame cut off at the end of one read stays
  // buffered and is finished by a later one.
  ipc::FrameDecoder decoder;
  for (;;) {
    auto room = decoder.prepare(256 * 1024);
    auto [ec, n] = co_await sock.async_read_some(net::buffer(room.data(), room.size()),
                                                 net::as_tuple(net::use_awaitable));
    // A closed connection or a stopped read ends the coroutine here; frames already counted stay
    // in the totals.
    if (ec) co_return;
    decoder.commit(n);
    std::uint64_t got = 0, got_bytes = 0;
    // One read can complete many frames or none, so this drains the decoder until next() yields no
    // further frame.
    for (;;) {
      auto f = decoder.next();
      if (!f || !*f) break;
      ++got;
      // The four bytes added to each payload count its framing too: a payload of 300 bytes adds
      // 304.
      got_bytes += 4 + (*f)->size();
    }
    // The counters are added to once per read, not per frame. Relaxed order is enough because they
    // publish no other data; the producer only compares their values.
    frames.fetch_add(got, std::memory_order_relaxed);
    mine.fetch_add(got, std::memory_order_relaxed);
    bytes.fetch_add(got_bytes, std::memory_order_relaxed);
  }
}

// Both parameters are taken by value, since the coroutine runs on the server threads after the
// spawning call has returned.
net::awaitable<void> serve(std::string path, EventSender sender) {
  TaskResult r = co_await run_ipc_server(std::move(path), std::move(sender));
  if (!r) std::fprintf(stderr, "ipc_bench: server ended: %s\n", r.error().message.c_str());
}

// `seconds` runs from the first send until every delivery is accounted for or the wait gives up,
// while `producer_seconds` covers the send loop alone, including its pauses when paced. `frames`,
// `bytes` and `lagged` are sums over all subscribers.
struct RunResult {
  double seconds;
  double producer_seconds;
  std::uint64_t frames;
  std::uint64_t bytes;
  std::uint64_t lagged;
};

// With `paced`, the producer never gets more than half the channel ahead of
// the slowest subscriber, which measures the delivery rate the subscribers
// sustain; without, it sends flat out and the lag shows what was lost.
RunResult fan_out(const std::vector<Event>& events, std::size_t total, int subscribers,
                  const std::string& path, bool paced) {
  constexpr std::size_t kCapacity = 16384;
  EventSender sender = make_event_channel(kCapacity);
  net::io_context server_ioc;
  net::co_spawn(server_ioc, serve(path, sender), net::detached);
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 2; ++i) server_threads.emplace_back([&] { server_ioc.run(); });

  net::io_context client_ioc;
  std::atomic<std::uint64_t> frames{0}, bytes{0};
  // Sized once and never resized: atomics cannot be moved, and each subscriber coroutine keeps a
  // reference to its element.
  std::vector<std::atomic<std::uint64_t>> each(static_cast<std::size_t>(subscribers));
  for (int i = 0; i < subscribers; ++i) {
    net::local::stream_protocol::socket sock(client_ioc);
    // The server starts listening on another thread, so early connects may fail. Closing the
    // socket lets the next connect open it afresh.
    for (;;) {
      boost::system::error_code ec;
      sock.connect(net::local::stream_protocol::endpoint(path), ec);
      if (!ec) break;
      sock.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    net::co_spawn(client_ioc,
                  subscriber(std::move(sock), frames, bytes, each[static_cast<std::size_t>(i)]),
                  net::detached);
  }
  // Started after the subscribers are spawned, because run() returns at once when the context has
  // no work.
  std::thread client_thread([&] { client_ioc.run(); });
  // An event sent before a subscriber has its receiver would reach it neither as a frame nor as
  // lag, and the final wait would then run to its deadline.
  while (sender.receiver_count() != static_cast<std::size_t>(subscribers))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto& lag = metrics::events_dropped(metrics::DropReason::kIpcLag);
  // The metric outlives a single run, so only its growth from here on belongs to this one.
  const std::uint64_t lag_before = lag.value();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    // At i = 16384 each subscriber must have counted at least 8192 frames. The check comes every
    // 1024 sends, so the lead can reach 9216 before the next one, still below the capacity.
    if (paced && i % 1024 == 0) {
      for (auto& c : each) {
        while (c.load(std::memory_order_relaxed) + kCapacity / 2 < i) std::this_thread::yield();
      }
    }
    // Sends a copy, as the list is cycled through until `total` is reached; it must not be empty.
    sender.send(events[i % events.size()]);
  }
  const double producer_seconds = seconds_since(start);
  const std::uint64_t expected = total * static_cast<std::uint64_t>(subscribers);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  // Each delivery ends up either received or counted as lagged, so the two together reach
  // `expected`. The deadline keeps a stalled run from hanging.
  while (frames.load() + (lag.value() - lag_before) < expected && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  RunResult r{seconds_since(start), producer_seconds, frames.load(), bytes.load(),
              lag.value() - lag_before};

  // Both contexts are stopped before any join, since pending socket work would keep run() from
  // returning. The joins must precede the return because the threads use this function's locals.
  server_ioc.stop();
  client_ioc.stop();
  for (auto& t : server_threads) t.join();
  client_thread.join();
  return r;
}

// Nanoseconds per send into a channel with `receivers` receivers that never read.
double send_cost(const std::vector<Event>& events, std::size_t total, int receivers) {
  EventSender sender = make_event_channel(16384);
  std::vector<EventReceiver> held;
  // Holding the receivers keeps them subscribed throughout the timed sends; with zero, the loop
  // measures sending to nobody.
  for (int i = 0; i < receivers; ++i) held.push_back(sender.subscribe());
  std::vector<Event> batch;
  double spent = 0;
  for (std::size_t done = 0; done < total;) {
    batch.assign(events.begin(), events.end());  // the copies are not timed
    const auto start = Clock::now();
    for (auto& e : batch) sender.send(std::move(e));
    spent += seconds_since(start);
    done += batch.size();
  }
  return spent * 1e9 / static_cast<double>(total);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::BenchInput in = bench::load_bench_input(argc, argv, "ipc_bench", 200000);
  const std::vector<Event>& events = in.events;
  const std::size_t per_run = in.sends;

  std::printf("\nproducer send cost (channel only, receivers never read):\n");
  for (int receivers : {0, 1, 100})
    std::printf("  %3d receivers: %7.1f ns/send\n", receivers,
                send_cost(events, per_run, receivers));

  // A writable array, because mkdtemp replaces the trailing X characters in place.
  char dir_template[] = "/tmp/dw-ipc-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  std::printf(
      "\nfan-out through the IPC server (2 server threads, 1 client thread, capacity 16384;\n"
      "send ns includes copying the event; MB/s counts frame bytes received by all "
      "subscribers):\n");
  std::printf("  %-6s %-12s %12s %14s %10s %12s %14s %10s\n", "mode", "subscribers", "sent ev/s",
              "delivered ev/s", "MB/s", "send ns/ev", "lagged events", "seconds");
  for (bool paced : {true, false}) {
    for (int subs : {1, 10, 100}) {
      // With 200,000 sends, 100 subscribers get 50,000 events each, or 5,000,000 deliveries,
      // against 2,000,000 for ten subscribers.
      const std::size_t total = subs == 100 ? per_run / 4 : per_run;
      RunResult r =
          fan_out(events, total, subs,
                  dir + "/b" + std::to_string(subs) + (paced ? "p" : "f") + ".sock", paced);
      // The delivered rate sums over subscribers, so with ten and no lag it is ten times the sent
      // rate. Both divide by the whole run's time, not the producer's.
      std::printf("  %-6s %-12d %12.0f %14.0f %10.1f %12.1f %14llu %10.2f\n",
                  paced ? "paced" : "flat", subs, double(total) / r.seconds,
                  double(r.frames) / r.seconds, double(r.bytes) / r.seconds / 1e6,
                  r.producer_seconds * 1e9 / double(total),
                  static_cast<unsigned long long>(r.lagged), r.seconds);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
