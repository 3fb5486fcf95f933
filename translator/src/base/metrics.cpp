// The metrics live in static storage from process start; "creating" one
// only marks it present, so that the exposition lists exactly the metrics and
// labelled children that have been used. A labelled child is reached by the
// index of its label value: no lock and no hashing on the update paths.
#include "base/metrics.hpp"

#include <array>
#include <string_view>

#include "driftwire/core/json_writer.hpp"

namespace driftwire::metrics {
namespace {

// Selects the word on the TYPE line; the number itself is formatted according to the metric's C++
// type.
enum class Kind : std::uint8_t { kCounter, kGauge };

// The flag only ever goes from false to true, so a metric that has appeared in the exposition
// stays there until the process ends.
struct Presence {
  std::atomic<bool> present{false};

  // Two threads may both see false and both store true; the result is the same, so no
  // compare-and-swap is needed.
  void mark() noexcept {
    // A plain load first: once set, marking costs one relaxed read.
    if (!present.load(std::memory_order_relaxed)) present.store(true, std::memory_order_release);
  }
  // Says only that the metric was asked for. The caller's update comes after the mark and is
  // relaxed, so a scrape in between can show the metric with the value 0.
  bool marked() const noexcept { return present.load(std::memory_order_acquire); }
};

// One unlabelled metric with its flag; M is Counter or Gauge, and render_single relies on that to
// choose the number format.
template <class M>
struct Single {
  M metric;
  Presence presence;

  // Marking happens on access, not on update: fetching the metric without changing it is enough to
  // list it with its current value.
  M& use() noexcept {
    presence.mark();
    return metric;
  }
};

// Counters that share a name and differ in one label value. The two arrays run in parallel, so
// child i and flag i belong together, and each child becomes visible on its own.
template <std::size_t N>
struct Family {
  std::array<Counter, N> children;
  std::array<Presence, N> presence;

  // The index is not checked here; the accessors below pass it through index_of first, which keeps
  // it under N.
  Counter& use(std::size_t index) noexcept {
    presence[index].mark();
    return children[index];
  }
};

// constinit makes the build fail if one of these needed run-time initialisation. They are
// therefore ready before any dynamic initialiser runs, and code in another file's static
// constructor can already count.
constinit Single<Gauge> g_upstream_connected;
constinit Single<Counter> g_upstream_bytes_received;
constinit Family<kFrameTypeCount> g_events_received;
constinit Family<kEventKindCount> g_events_emitted;
constinit Family<kDropReasonCount> g_events_dropped;
constinit Family<kDecodeErrorKindCount> g_parse_errors;
constinit Family<kReconnectCauseCount> g_upstream_reconnects;
constinit Single<Gauge> g_cursor_seq;
constinit Single<Gauge> g_upstream_lag_seconds;
constinit Family<verify::kVerifyResultCount> g_commits_verified;
constinit Family<kKeyResolutionCount> g_key_resolutions;
constinit Single<Gauge> g_key_cache_entries;
constinit Single<Gauge> g_nats_connected;
constinit Single<Counter> g_nats_published;
constinit Single<Counter> g_nats_acknowledged;
constinit Single<Gauge> g_nats_pending;
constinit Single<Counter> g_nats_publish_errors;
constinit Single<Gauge> g_websocket_subscribers;
constinit Single<Counter> g_event_log_stored;
constinit Single<Gauge> g_event_log_bytes;
constinit Single<Gauge> g_event_log_oldest_time_us;

// The label values of the service's own enums, in enumerator order; those of
// core's enums come from core's label functions.
constexpr std::array<std::string_view, kDropReasonCount> kDropLabels = {
    "ipc_lag", "translator_filter", "websocket_lag", "oversized", "nats_lag", "nats_oversized"};
constexpr std::array<std::string_view, kReconnectCauseCount> kCauseLabels = {"error", "clean_eof"};
constexpr std::array<std::string_view, kKeyResolutionCount> kResolutionLabels = {"ok", "failed"};
// An array given too few initialisers is filled up with empty views, so an empty last entry shows
// that an enum grew without its label: a seventh DropReason with six labels would stop the build.
// A changed order is not noticed, so labels must be moved together with their enumerators.
static_assert(!kDropLabels.back().empty() && !kCauseLabels.back().empty() &&
                  !kResolutionLabels.back().empty(),
              "a label is missing");

// These lookups do not check the range; render_family calls them only with indexes below the
// family's size.
std::string_view drop_label(DropReason r) { return kDropLabels[static_cast<std::size_t>(r)]; }
std::string_view cause_label(ReconnectCause c) { return kCauseLabels[static_cast<std::size_t>(c)]; }
std::string_view resolution_label(KeyResolution r) {
  return kResolutionLabels[static_cast<std::size_t>(r)];
}
std::string_view verify_label(verify::VerifyResult r) { return verify::verify_result_label(r); }
// error_label has an overload for whole errors; the family needs the one for kinds.
std::string_view error_class_label(DecodeErrorKind k) { return error_label(k); }

// An out-of-range enum value (a cast gone wrong) lands on the last child
// rather than outside the array.
template <std::size_t N, class E>
std::size_t index_of(E e) noexcept {
  // For example, a DropReason holding 200 with N = 6 gives 5 and is counted under
  // "nats_oversized", so a surprising count on a last child may come from a bad cast.
  const auto i = static_cast<std::size_t>(e);
  return i < N ? i : N - 1;
}

// The help text is copied as it is, so it must stay on one line and hold no backslash, which the
// exposition format treats as an escape.
void append_header(std::string& out, std::string_view name, std::string_view help, Kind kind) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += kind == Kind::kCounter ? " counter\n" : " gauge\n";
}

template <class M>
void render_single(std::string& out, std::string_view name, std::string_view help, Kind kind,
                   const Single<M>& s) {
  if (!s.presence.marked()) return;
  append_header(out, name, help, kind);
  out += name;
  out += ' ';
  // Gauges are signed and can go below zero, counters are unsigned over the full 64 bits; each
  // needs the matching writer.
  if constexpr (std::is_same_v<M, Gauge>) {
    append_json_int(out, s.metric.value());
  } else {
    append_json_uint(out, s.metric.value());
  }
  out += '\n';
}

// `E` is the family's enum; child i is labelled with label_of(E(i)).
template <class E, std::size_t N>
void render_family(std::string& out, std::string_view name, std::string_view help,
                   std::string_view label, std::string_view (*label_of)(E), const Family<N>& f) {
  // The header may appear only when at least one child does, hence this pass over the flags before
  // anything is written.
  bool any = false;
  for (const Presence& p : f.presence) any = any || p.marked();
  if (!any) return;
  append_header(out, name, help, Kind::kCounter);
  // Children come out in enumerator order, so the output order is stable between scrapes. With
  // only kIpcLag used and counted three times, the drop family has the single sample line
  // driftwire_translator_events_dropped_total{reason="ipc_lag"} 3.
  for (std::size_t i = 0; i < N; ++i) {
    if (!f.presence[i].marked()) continue;
    out += name;
    out += '{';
    out += label;
    out += "=\"";
    out += label_of(static_cast<E>(i));  // fixed label values: nothing to escape
    out += "\"} ";
    append_json_uint(out, f.children[i].value());
    out += '\n';
  }
}

}  // namespace

// The accessors return references into static storage, so a caller may keep one for the life of
// the process and skip the presence check on later updates.
Gauge& upstream_connected() { return g_upstream_connected.use(); }
Counter& upstream_bytes_received() { return g_upstream_bytes_received.use(); }
// The count given to index_of must be the one the family was declared with; a larger one would let
// an index past the end of the arrays.
Counter& events_received(FrameType frame_type) {
  return g_events_received.use(index_of<kFrameTypeCount>(frame_type));
}
Counter& events_emitted(EventKind kind) {
  return g_events_emitted.use(index_of<kEventKindCount>(kind));
}
Counter& events_dropped(DropReason reason) {
  return g_events_dropped.use(index_of<kDropReasonCount>(reason));
}
Counter& parse_errors(DecodeErrorKind error_class) {
  return g_parse_errors.use(index_of<kDecodeErrorKindCount>(error_class));
}
Counter& upstream_reconnects(ReconnectCause cause) {
  return g_upstream_reconnects.use(index_of<kReconnectCauseCount>(cause));
}
Gauge& cursor_seq() { return g_cursor_seq.use(); }
Gauge& upstream_lag_seconds() { return g_upstream_lag_seconds.use(); }
Gauge& websocket_subscribers() { return g_websocket_subscribers.use(); }
Counter& commits_verified(verify::VerifyResult result) {
  return g_commits_verified.use(index_of<verify::kVerifyResultCount>(result));
}
Counter& key_resolutions(KeyResolution result) {
  return g_key_resolutions.use(index_of<kKeyResolutionCount>(result));
}
Gauge& key_cache_entries() { return g_key_cache_entries.use(); }
Gauge& nats_connected() { return g_nats_connected.use(); }
Counter& nats_published() { return g_nats_published.use(); }
Counter& nats_acknowledged() { return g_nats_acknowledged.use(); }
Gauge& nats_pending() { return g_nats_pending.use(); }
Counter& nats_publish_errors() { return g_nats_publish_errors.use(); }
Counter& event_log_stored() { return g_event_log_stored.use(); }
Gauge& event_log_bytes() { return g_event_log_bytes.use(); }
Gauge& event_log_oldest_time_us() { return g_event_log_oldest_time_us.use(); }

// Reads the metrics one by one while other threads go on updating them, so the result is not a
// snapshot of a single moment. Related values can disagree slightly: the acknowledged count is
// read after the published one and may already include later events. With no metric used yet the
// result is an empty string.
std::string render_exposition() {
  std::string out;
  // Only a starting capacity to save reallocations; the string grows past it when needed.
  out.reserve(4096);
  render_single(out, "driftwire_translator_upstream_connected",
                "1 if the translator holds an upstream WS connection, else 0", Kind::kGauge,
                g_upstream_connected);
  render_single(out, "driftwire_translator_upstream_bytes_received_total",
                "Cumulative bytes received from the upstream WS (binary frames only)",
                Kind::kCounter, g_upstream_bytes_received);
  // The enum type is deduced from the label function, and child i is cast back to it, so that
  // function must belong to the same enum whose values index the family. Two enums with equal
  // counts would compile when swapped and print wrong labels.
  render_family(out, "driftwire_translator_events_received_total",
                "Firehose frames received from upstream, labelled by frame type", "frame_type",
                frame_type_label, g_events_received);
  render_family(out, "driftwire_translator_events_emitted_total",
                "Jetstream events emitted to the IPC channel, labelled by kind", "kind", kind_label,
                g_events_emitted);
  render_family(out, "driftwire_translator_events_dropped_total",
                "Events dropped before reaching a downstream subscriber", "reason", drop_label,
                g_events_dropped);
  render_family(out, "driftwire_translator_parse_errors_total",
                "Firehose frames that failed to decode, labelled by error class", "class",
                error_class_label, g_parse_errors);
  render_family(out, "driftwire_translator_upstream_reconnects_total",
                "Upstream WS reconnect attempts, labelled by trigger", "cause", cause_label,
                g_upstream_reconnects);
  render_single(out, "driftwire_translator_cursor_seq", "Latest firehose sequence number observed",
                Kind::kGauge, g_cursor_seq);
  // Gauges hold integers, so the lag is exposed in whole seconds.
  render_single(out, "driftwire_translator_upstream_lag_seconds",
                "Wall-clock lag in seconds between upstream event time and translator receipt",
                Kind::kGauge, g_upstream_lag_seconds);
  render_family(out, "driftwire_translator_commits_verified_total",
                "#commit and #sync frames verified, labelled by outcome", "result", verify_label,
                g_commits_verified);
  render_family(out, "driftwire_translator_key_resolutions_total",
                "Signing keys fetched from DID documents, labelled by outcome", "result",
                resolution_label, g_key_resolutions);
  render_single(out, "driftwire_translator_key_cache_entries",
                "Signing keys (and failed resolutions) held in the key cache", Kind::kGauge,
                g_key_cache_entries);
  render_single(out, "driftwire_translator_websocket_subscribers",
                "WebSocket subscribers connected now", Kind::kGauge, g_websocket_subscribers);
  render_single(out, "driftwire_translator_nats_connected",
                "1 if the translator holds a NATS connection, else 0", Kind::kGauge,
                g_nats_connected);
  render_single(out, "driftwire_translator_nats_published_total",
                "Events handed to the NATS client for publishing", Kind::kCounter,
                g_nats_published);
  render_single(out, "driftwire_translator_nats_acknowledged_total",
                "Events JetStream acknowledged as stored", Kind::kCounter, g_nats_acknowledged);
  render_single(out, "driftwire_translator_nats_pending",
                "Events published to JetStream and not yet acknowledged", Kind::kGauge,
                g_nats_pending);
  render_single(out, "driftwire_translator_nats_publish_errors_total",
                "NATS publishes refused, failed or not acknowledged in time", Kind::kCounter,
                g_nats_publish_errors);
  render_single(out, "driftwire_translator_event_log_events_stored_total",
                "Events written to the event log", Kind::kCounter, g_event_log_stored);
  render_single(out, "driftwire_translator_event_log_bytes",
                "Bytes of the event log's live data files", Kind::kGauge, g_event_log_bytes);
  render_single(out, "driftwire_translator_event_log_oldest_time_us",
                "time_us of the oldest event the event log holds", Kind::kGauge,
                g_event_log_oldest_time_us);
  return out;
}

}  // namespace driftwire::metrics
