// Process entry of driftwire-translator: start-up in a fixed order, the
// long-running tasks under supervision, and the exit status.
//   0  the wait ended (SIGINT, or any task ending in any way); --help, --version
//   1  start-up failed (TLS library, configuration, event channel, NATS settings,
//      event log)
//   2  the command line was rejected
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>

#include "base/error_report.hpp"
#include "base/logging.hpp"
#include "base/slot_counter.hpp"
#include "channel/cursor_gate.hpp"
#include "channel/event_channel.hpp"
#include "http/health_metrics_endpoint.hpp"
#include "outputs/event_log/event_log_output.hpp"
#include "outputs/event_log/event_log_reader.hpp"
#include "outputs/event_log/event_log_retention.hpp"
#include "outputs/ipc/ipc_server.hpp"
#include "outputs/nats/nats_settings.hpp"
#include "outputs/websocket/websocket_server.hpp"
#include "shell/command_line.hpp"
#include "shell/config.hpp"
#include "shell/descriptor_limit.hpp"
#include "shell/runtime.hpp"
#include "shell/supervisor.hpp"
#include "upstream/reconnect_loop.hpp"

namespace {

using namespace driftwire;

// Entries (events, and frames without events) the event log may have been
// handed and not yet written before the upstream waits for it.
constexpr std::size_t kEventLogWindow = 8192;
constexpr std::chrono::seconds kRetentionInterval{1};

// The one broadcast channel of the process, or why it cannot exist.
Result<EventSender, Error> create_event_channel(std::uint64_t capacity, std::uint64_t max_bytes) {
  if (auto ok = check_broadcast_buffer(capacity, max_bytes); !ok) return Unexpected{ok.error()};
  try {
    return make_event_channel(static_cast<std::size_t>(capacity),
                              static_cast<std::size_t>(max_bytes));
  } catch (const std::exception& e) {
    return Unexpected{Error{"cannot create the event channel", {e.what()}}};
  }
}

int fail(const Error& error) {
  std::cerr << format_error_report(error) << std::flush;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that went away must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  // The shell's own sender outlives the runtime: tearing the runtime down then
  // drops the tasks' senders without closing the channel, which would wake
  // subscribers on an event loop that is being destroyed.
  std::optional<EventSender> events;
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(threads);
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << '\n';
    return 1;
  }

  // Before anything else touches TLS: the upstream connection's TLS layer
  // uses this process-wide initialisation for every connection.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1)
    return fail(Error{"could not install the TLS crypto provider", {}});

  auto config_path = parse_command_line(argc, argv);
  if (!config_path) return config_path.error();

  auto config = load_config(*config_path);
  if (!config) return fail(config.error());
  const TranslatorSection& t = config->translator;

  log::install_logging(config->logging);
  DW_LOG(log::Level::kInfo, log::kTargetMain, "driftwire-translator starting",
         {{"upstream", log::Text{t.upstream_url}}, {"ipc", log::Text{t.ipc_socket_path.native()}}});

  // Every subscriber holds a descriptor; the soft limit is often 1024.
  if (auto limit = raise_descriptor_limit(); !limit) {
    DW_LOG(log::Level::kWarn, log::kTargetMain, "could not raise the descriptor limit",
           {{"err", log::Text{limit.error()}}});
  } else if (limit->after != limit->before) {
    DW_LOG(log::Level::kDebug, log::kTargetMain, "descriptor limit raised",
           {{"from", limit->before}, {"to", limit->after}});
  }

  // What the listeners may hold together: never the descriptors the
  // service needs for itself.
  const std::uint64_t open_limit = descriptor_limit();
  const auto connections =
      std::make_shared<SlotCounter>(connection_budget(open_limit, t.event_log.has_value()));

  auto channel = create_event_channel(t.broadcast_buffer, t.broadcast_buffer_bytes);
  if (!channel) return fail(channel.error());
  events.emplace(std::move(*channel));

  // The outputs that must hold events before the cursor file may pass them.
  CursorGate gate;

  // The event log, when configured: a durable output, and the source of
  // WebSocket replays. Opened before anything connects, so that a log that
  // cannot be used stops the start.
  std::shared_ptr<EventLogOutput> event_log;
  std::shared_ptr<EventLogReader> log_reader;
  if (t.event_log) {
    auto opened = EventLog::open(*t.event_log, event_log_open_files(open_limit));
    if (!opened) return fail(opened.error());
    std::shared_ptr<EventLog> shared_log = std::move(opened).value();
    DW_LOG(log::Level::kInfo, log::kTargetEventLog, "event log opened",
           {{"path", log::Text{t.event_log->path.native()}},
            {"next_position", shared_log->next_position_at_open()}});
    auto positions = std::make_shared<LogPositions>(shared_log->last_seq_at_open(),
                                                    shared_log->next_position_at_open());
    event_log = std::make_shared<EventLogOutput>(shared_log, kEventLogWindow);
    event_log->start(runtime->event_log_writer());
    gate.add(event_log);
    gate.set_log_positions(positions);
    start_event_log_retention(shared_log, kRetentionInterval, runtime->blocking());
    log_reader = std::make_shared<EventLogReader>(event_log, positions, runtime->blocking());
  }

  // NATS publishing, when configured. Core NATS reads the channel, with a
  // receiver made before the upstream starts so that it sees every event;
  // JetStream is a durable output, handed every frame through the cursor gate.
  std::optional<boost::asio::awaitable<TaskResult>> nats;
  if (t.nats) {
    auto settings =
        nats_publisher_settings(*t.nats, {t.reconnect_min_delay_ms, t.reconnect_max_delay_ms},
                                [](const char* name) { return std::getenv(name); });
    if (!settings) return fail(settings.error());
    if (t.nats->jetstream) {
      auto output = std::make_shared<JetStreamOutput>(kJetStreamWindow);
      gate.add(output);
      nats = run_jetstream_publisher(std::move(*settings), std::move(output));
    } else {
      nats = run_nats_publisher(std::move(*settings), events->subscribe());
    }
  }

  // The long-running tasks, in this order; the WebSocket endpoint only when
  // it has an address. Each gets its own copies of the configuration values
  // it needs (the upstream task its part of [translator]); any of them ending
  // ends the process.
  Supervisor supervisor(runtime->main_loop());
  supervisor.start("upstream", runtime->run_upstream_task(run_upstream(UpstreamSettings{t}, *events,
                                                                       gate, runtime->blocking())));
  supervisor.start("ipc_server", run_ipc_server(t.ipc_socket_path.native(), *events, connections));
  supervisor.start("metrics", serve_metrics(t.metrics.bind, {}, connections));
  if (t.websocket.bind) {
    supervisor.start("websocket_server", run_websocket_server(websocket_server_options(t.websocket),
                                                              *events, log_reader, connections));
  }
  if (nats) supervisor.start("nats", std::move(*nats));

  const Outcome outcome = supervisor.wait(runtime->main_threads());
  // Nothing of the upstream (a log line, a cursor write, an event) may follow
  // the outcome line.
  runtime->stop_upstream();
  log_outcome(outcome);
  // The outputs' threads end before the outputs they run.
  runtime->stop();
  return 0;
}
