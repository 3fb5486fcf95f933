// The keys of [translator] that the upstream task reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace driftwire {

// [translator.verify]: whether frames are checked against what their account
// signed before they become events, and where signing keys come from.
enum class VerifyMode : std::uint8_t { kOff, kTree, kFull };
enum class OnUnverifiable : std::uint8_t { kPass, kDrop };

struct VerifySettings {
  VerifyMode mode = VerifyMode::kOff;
  std::string plc_url = "https://plc.directory";  // https://, or http:// for a local mirror
  OnUnverifiable on_unverifiable = OnUnverifiable::kPass;  // when no key can be had
  std::uint64_t key_cache_entries = 100000;                // parsed keys kept
  std::uint64_t key_cache_ttl_secs = 3600;
  // Tests only, never read from a file: did:web documents are fetched from
  // this "host:port" instead of the DID's own host on port 443 (the name in
  // the certificate stays the DID's host).
  std::string did_web_authority_for_tests;
};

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
  VerifySettings verify;
};

}  // namespace driftwire
