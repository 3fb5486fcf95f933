// The process-wide metrics. Each is created on first use; updates are one
// atomic operation with no lock once the metric (or labelled child) exists.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "driftwire/core/decode.hpp"
#include "driftwire/core/event.hpp"
#include "driftwire/verify/frame_verifier.hpp"

namespace driftwire::metrics {

class Counter {
 public:
  constexpr Counter() noexcept = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  constexpr Gauge() noexcept = default;
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

enum class DropReason : std::uint8_t {
  kIpcLag,
  kTranslatorFilter,
  kWebsocketLag,
  kOversized,
  kNatsLag,
  kNatsOversized
};
inline constexpr std::size_t kDropReasonCount =
    static_cast<std::size_t>(DropReason::kNatsOversized) + 1;
enum class ReconnectCause : std::uint8_t { kError, kCleanEof };
inline constexpr std::size_t kReconnectCauseCount =
    static_cast<std::size_t>(ReconnectCause::kCleanEof) + 1;
enum class KeyResolution : std::uint8_t { kOk, kFailed };
inline constexpr std::size_t kKeyResolutionCount =
    static_cast<std::size_t>(KeyResolution::kFailed) + 1;

Gauge& upstream_connected();
Counter& upstream_bytes_received();
Counter& events_received(FrameType frame_type);
Counter& events_emitted(EventKind kind);
Counter& events_dropped(DropReason reason);
Counter& parse_errors(DecodeErrorKind error_class);
Counter& upstream_reconnects(ReconnectCause cause);
Gauge& cursor_seq();
Gauge& upstream_lag_seconds();
Gauge& websocket_subscribers();

// Verification of #commit and #sync frames, when it is on.
Counter& commits_verified(verify::VerifyResult result);
Counter& key_resolutions(KeyResolution result);
Gauge& key_cache_entries();

// NATS publishing, when it is on.
Gauge& nats_connected();
Counter& nats_published();
Counter& nats_acknowledged();
Gauge& nats_pending();
Counter& nats_publish_errors();

// The event log, when it is on.
Counter& event_log_stored();
Gauge& event_log_bytes();
Gauge& event_log_oldest_time_us();

// Every metric created so far, in the Prometheus text exposition format 0.0.4.
std::string render_exposition();

}  // namespace driftwire::metrics
