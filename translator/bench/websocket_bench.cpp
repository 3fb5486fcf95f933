// WebSocket delivery: events decoded from the recorded bulk capture are sent
// through the channel and the WebSocket endpoint to 10 subscribers over real
// TCP sockets, once with no filter and once with a filter that keeps about 1%
// of the events; also the cost of the filter check alone. Prints figures;
// asserts nothing.
//   websocket_bench [--capture FILE] [--sends N]
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/metrics.hpp"
#include "bench_events.hpp"
#include "channel/event_channel.hpp"
#include "driftwire/wire/ws_frame.hpp"
#include "outputs/websocket/subscriber_filter.hpp"
#include "outputs/websocket/websocket_server.hpp"
#include "ws_bench_client.hpp"

namespace {

using namespace driftwire::bench;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace driftwire;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCapacity = 16384;
constexpr int kSubscribers = 10;

// DIDs whose events make up about `share` of `events`, busiest first.
std::vector<std::string> dids_for_share(const std::vector<Event>& events, double share) {
  std::map<std::string, std::size_t> counts;
  for (const Event& e : events) ++counts[e.did];
  std::vector<std::pair<std::size_t, std::string>> by_count;
  for (auto& [did, n] : counts) by_count.emplace_back(n, did);
  std::sort(by_count.rbegin(), by_count.rend());
  std::vector<std::string> out;
  std::size_t kept = 0;
  const auto goal = static_cast<std::size_t>(share * double(events.size()));
  for (auto& [n, did] : by_count) {
    if (kept + n > goal) continue;
    kept += n;
    out.push_back(did);
    if (kept == goal) break;
  }
  return out;
}

net::awaitable<void> serve(WebSocketServerOptions settings, EventSender sender) {
  TaskResult r = co_await run_websocket_server(std::move(settings), std::move(sender), nullptr);
  if (!r) std::fprintf(stderr, "websocket_bench: server ended: %s\n", r.error().message.c_str());
}

struct RunResult {
  double seconds = 0;
  std::uint64_t delivered = 0;
  std::uint64_t lagged = 0;
  double server_cpu = 0;  // seconds, both server threads
  double client_cpu = 0;
};

// How the producer sends: kPaced never gets more than half the channel ahead
// of the slowest subscriber (the figure is the rate the subscribers sustain);
// kFixedRate sends `rate` events per second (for a filter, whose subscribers
// receive too little to pace on, so that every event is looked at).
enum class Pace { kPaced, kFixedRate };
RunResult fan_out(const std::vector<PublishedEventPtr>& events, std::size_t total,
                  const std::string& query, Pace pace, double rate, std::uint64_t expected) {
  EventSender sender = make_event_channel(kCapacity);
  const std::uint16_t port = free_port();
  WebSocketServerOptions settings;
  settings.bind = "127.0.0.1:" + std::to_string(port);
  net::io_context server_ioc;
  net::co_spawn(server_ioc, serve(settings, sender), net::detached);
  std::atomic<double> server_cpu{0};
  std::vector<std::thread> server_threads;
  for (int i = 0; i < 2; ++i)
    server_threads.emplace_back([&] {
      server_ioc.run();
      double now = thread_cpu_seconds();
      double seen = server_cpu.load();
      while (!server_cpu.compare_exchange_weak(seen, seen + now)) {
      }
    });

  net::io_context client_ioc;
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::atomic<std::uint64_t>> each(kSubscribers);
  for (int i = 0; i < kSubscribers; ++i) {
    auto [sock, early] = connect_subscriber(client_ioc, port, "/subscribe" + query);
    net::co_spawn(
        client_ioc,
        count_messages(std::move(sock), std::move(early), each[std::size_t(i)], delivered),
        net::detached);
  }
  double client_cpu = 0;
  std::thread client_thread([&] {
    client_ioc.run();
    client_cpu = thread_cpu_seconds();
  });
  while (sender.receiver_count() != kSubscribers)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto& lag = metrics::events_dropped(metrics::DropReason::kWebsocketLag);
  const std::uint64_t lag_before = lag.value();
  const double server_cpu_start = 0;  // threads report their whole life; setup is tiny
  std::vector<PublishedEventPtr> one;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < total; ++i) {
    if (i % 1024 == 0) {
      if (pace == Pace::kPaced) {
        for (auto& c : each) {
          while (c.load(std::memory_order_relaxed) + kCapacity / 2 < i)
            std::this_thread::sleep_for(
                std::chrono::microseconds(50));  // not spinning: the server needs the cores
        }
      } else {
        const auto due = start + std::chrono::duration<double>(double(i) / rate);
        std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
      }
    }
    one.push_back(events[i % events.size()]);
    sender.send_all(one);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (delivered.load() < expected && lag.value() == lag_before && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  RunResult r;
  r.seconds = seconds_since(start);
  r.delivered = delivered.load();
  r.lagged = lag.value() - lag_before;

  server_ioc.stop();
  client_ioc.stop();
  for (auto& t : server_threads) t.join();
  client_thread.join();
  r.server_cpu = server_cpu.load() - server_cpu_start;
  r.client_cpu = client_cpu;
  return r;
}

// CPU nanoseconds per SubscriberFilter::wants over `events`.
double filter_cost(const std::vector<Event>& events, const SubscriberFilter& filter,
                   std::size_t* kept) {
  constexpr int kRounds = 20;
  std::size_t k = 0;
  const double start = thread_cpu_seconds();  // CPU time: the machine may be shared
  for (int r = 0; r < kRounds; ++r)
    for (const Event& e : events) k += filter.wants(e) ? 1 : 0;
  const double s = thread_cpu_seconds() - start;
  *kept = k / kRounds;
  return s * 1e9 / double(events.size() * kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::BenchInput in = bench::load_bench_input(argc, argv, "websocket_bench", 300000);
  const std::vector<Event>& events = in.events;
  const std::size_t per_run = in.sends;

  const std::vector<std::string> dids = dids_for_share(events, 0.01);
  std::string did_query = "?";
  for (const auto& d : dids)
    did_query += (did_query.size() > 1 ? "&wantedDids=" : "wantedDids=") + d;
  const SubscriberFilter did_filter(FilterSettings{{}, dids, 0});
  const SubscriberFilter collection_filter(FilterSettings{
      {"app.bsky.graph.block", "app.bsky.feed.generator.*", "com.example.*"}, {}, 0});
  std::size_t did_kept = 0, collection_kept = 0;
  const double did_ns = filter_cost(events, did_filter, &did_kept);
  const double collection_ns = filter_cost(events, collection_filter, &collection_kept);
  std::printf("\nfilter check alone (SubscriberFilter::wants, CPU time on one thread):\n");
  std::printf("  %zu wantedDids, keeps %.2f%%: %6.1f ns/event\n", dids.size(),
              100.0 * double(did_kept) / double(events.size()), did_ns);
  std::printf("  exact + prefix wantedCollections, keeps %.2f%%: %6.1f ns/event\n",
              100.0 * double(collection_kept) / double(events.size()), collection_ns);

  std::printf(
      "\nfan-out to %d WebSocket subscribers over TCP loopback (server: 2 threads; clients: 1\n"
      "thread, counting only; producer: 1 thread, sending events built once; capacity %zu;\n"
      "all on this machine's cores). CPU ns are\n"
      "the server threads' CPU time per event per subscriber:\n",
      kSubscribers, kCapacity);
  std::printf("  %-22s %12s %16s %10s %14s %14s %12s\n", "filter", "sent ev/s", "ev/s to each",
              "MB/s", "server ns/ev/s", "client ns/ev/s", "lagged");
  struct Run {
    const char* name;
    std::string query;
    Pace pace;
    double rate;
    std::uint64_t expected;
  };
  std::uint64_t kept_share = 0;  // events of the run that the DID filter keeps
  for (std::size_t i = 0; i < per_run; ++i)
    kept_share += did_filter.wants(events[i % events.size()]);
  const Run runs[] = {
      {"none (paced)", "", Pace::kPaced, 0, per_run * kSubscribers},
      {"1% wantedDids (100k/s)", did_query, Pace::kFixedRate, 100000, kept_share * kSubscribers},
  };
  // Built once and sent again and again: the producer stands in for the
  // upstream, whose cost is not what this bench measures.
  std::vector<PublishedEventPtr> built;
  for (const Event& e : events) built.push_back(PublishedEvent::make(e));
  for (const Run& run : runs) {
    const RunResult r = fan_out(built, per_run, run.query, run.pace, run.rate, run.expected);
    const double per = double(per_run) * kSubscribers;
    std::printf("  %-22s %12.0f %16.0f %10.1f %14.1f %14.1f %12llu\n", run.name,
                double(per_run) / r.seconds, double(r.delivered) / kSubscribers / r.seconds,
                double(r.delivered) * in.mean_json_bytes / r.seconds / 1e6,
                r.server_cpu * 1e9 / per, r.client_cpu * 1e9 / per,
                static_cast<unsigned long long>(r.lagged));
  }
  return 0;
}
