// The keys of [translator] that the upstream task reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace driftwire {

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

}  // namespace driftwire
