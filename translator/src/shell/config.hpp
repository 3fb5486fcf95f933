// The configuration file: one TOML document read once at start and mapped onto
// `Config`, with a default for every optional key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace driftwire {

// [logging]
struct Logging {
  std::string level = "info";     // filter directives, unless DRIFTWIRE_LOG overrides them
  std::string format = "pretty";  // exactly "json" selects JSON lines; anything else text
};

// [translator.metrics]
struct Metrics {
  std::string bind = "127.0.0.1:9001";  // host:port of the /health and /metrics endpoint
};

// [translator.websocket]
struct WebSocket {
  std::optional<std::string> bind;       // host:port; absent: the endpoint is off
  std::uint64_t max_subscribers = 1000;  // further upgrade requests get 503
  std::uint64_t ping_timeout_secs =
      60;  // a ping unanswered this long drops the subscriber; 0: never
  // Connections that have not completed the upgrade, in all and from one
  // address; one beyond either is closed at once.
  std::uint64_t max_pending = 1000;
  std::uint64_t max_pending_per_address = 64;
  std::uint64_t max_subscribers_per_address = 100;  // further upgrade requests get 503
  // IP addresses exempt from the per-address caps (checked to be addresses).
  std::vector<std::string> unlimited_addresses{"127.0.0.1", "::1"};
  std::uint64_t request_timeout_secs = 10;    // to deliver the request head; 1 and up
  std::uint64_t send_buffer_bytes = 262'144;  // each subscriber's SO_SNDBUF; 0: the kernel's
};

// The largest send_buffer_bytes: the kernel takes an int, and doubles it.
inline constexpr std::uint64_t kMaxSendBufferBytes = std::uint64_t{1} << 30;
// The largest request_timeout_secs: a day.
inline constexpr std::uint64_t kMaxRequestTimeoutSecs = 24 * 3600;

// [translator.nats]: publishing every event into NATS; off when absent.
struct Nats {
  std::string url = "nats://127.0.0.1:4222";  // comma-separated servers; tls://... for TLS
  std::string subject_prefix = "driftwire";
  bool jetstream = false;  // publish with acknowledgements into `stream`
  // The stream, and what a stream we create gets (an existing one is used as it is).
  std::string stream = "DRIFTWIRE";
  std::uint64_t max_age_hours = 24;  // 0: no age limit
  std::uint64_t max_bytes = 0;       // 0: no size limit
  std::uint64_t replicas = 1;
  std::uint64_t duplicate_window_secs = 120;
  std::filesystem::path credentials_file;  // a .creds file; or the DRIFTWIRE_NATS_* variables
  std::filesystem::path tls_ca_file;       // extra CA for tls:// servers
};

// [translator.event_log]: a bounded log of emitted events on local disk, for
// replay to WebSocket subscribers; off when absent.
struct EventLogSettings {
  std::filesystem::path path = "state/events";  // a directory
  // Events older than this are deleted (retention_hours, which may have a fraction).
  std::chrono::microseconds retention = std::chrono::hours(24);
  // Live data files above this many bytes: the oldest events go first.
  std::uint64_t max_bytes = 10'000'000'000;
};

// The keys of [translator] that the upstream task reads, handed to it as
// they are.
struct UpstreamSettings {
  std::string upstream_url;           // required: ws:// or wss:// firehose URL
  std::filesystem::path cursor_path;  // required
  std::uint64_t cursor_flush_secs = 5;
  std::uint64_t reconnect_min_delay_ms = 500;
  std::uint64_t reconnect_max_delay_ms = 30000;
  std::vector<std::string> wanted_collections;  // empty: keep every commit event
  // Bounds TCP connect, TLS and WebSocket handshakes together (name
  // resolution is bounded by the system resolver), and the closing handshake.
  // 0 disables the limit.
  std::uint64_t handshake_timeout_secs = 30;
  // Silence after which a connection counts as dead. Halfway through it a
  // ping is sent, so a quiet but healthy relay answers and stays connected.
  // 0 disables the limit.
  std::uint64_t idle_timeout_secs = 60;
};

// [translator]: the upstream's keys and those of the other tasks.
struct Translator : UpstreamSettings {
  std::filesystem::path ipc_socket_path;  // required
  std::size_t broadcast_buffer = 10000;   // events; rounded up to a power of two
  // What the channel's events may hold in all (their texts and JSON); the
  // oldest leave first when a new event would pass it.
  std::uint64_t broadcast_buffer_bytes = std::uint64_t{256} << 20;
  Metrics metrics;
  WebSocket websocket;
  std::optional<Nats> nats;
  std::optional<EventLogSettings> event_log;
};

struct Config {
  Logging logging;
  Translator translator;
};

// Maps a TOML document (UTF-8, an optional byte-order mark allowed) onto
// Config. Unknown keys are ignored. The error is the TOML reader's message,
// which starts with "TOML parse error at line L, column C" and an excerpt of
// the line whenever the position of the fault is known.
Result<Config, std::string> parse_config(std::string_view text);

// Reads and parses the file at `path`. The error's message is
// "load config from {path}" and its one cause is the read or parse error.
Result<Config, Error> load_config(const std::filesystem::path& path);

// The largest broadcast_buffer accepted: 2^26 events. The channel reserves and
// zeroes its slots at start (16 bytes each, 1 GiB here); much more and start-up
// would risk being killed for memory instead of refusing cleanly.
inline constexpr std::uint64_t kMaxBroadcastBuffer = std::uint64_t{1} << 26;

// Rejects a broadcast_buffer that cannot form a channel (0, or above
// kMaxBroadcastBuffer), or a broadcast_buffer_bytes of 0 (which could be
// mistaken for "no limit"), with an error meant for standard error.
Result<Ok, Error> check_broadcast_buffer(std::uint64_t capacity, std::uint64_t max_bytes);

}  // namespace driftwire
