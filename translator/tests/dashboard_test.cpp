// The Grafana dashboard shipped with the package queries metrics by name; a
// renamed or removed metric would leave a panel silently empty.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "base/metrics.hpp"
#include "driftwire/core/decode.hpp"
#include "file_bytes.hpp"

namespace driftwire {
namespace {

// The metric names in `text` that follow `before`: `prefix`, then lower-case
// letters and underscores.
std::set<std::string> words_after(std::string_view text, std::string_view before,
                                  std::string_view prefix) {
  // Scans for before and prefix joined, so a word counts only where the two stand side by side.
  // The set folds repeats into one entry.
  std::set<std::string> out;
  const std::string start = std::string(before) + std::string(prefix);
  for (std::size_t at = text.find(start); at != std::string_view::npos;
       at = text.find(start, at + 1)) {
    // The scan starts at the prefix, not after it, so the prefix too must hold only lower-case
    // letters and underscores or the word would be cut short. In
    // "driftwire_translator_upstream_connected 2" the word ends at the space.
    std::size_t end = at + before.size();
    while (end < text.size() && ((text[end] >= 'a' && text[end] <= 'z') || text[end] == '_')) ++end;
    out.emplace(text.substr(at + before.size(), end - at - before.size()));
  }
  return out;
}

constexpr std::string_view kPrefix = "driftwire_translator_";

// Every metric the service can expose, each family with every label value.
std::set<std::string> exposed_metric_names() {
  using namespace metrics;
  // Each accessor is called so that its family appears in the exposition; the gauges lose whatever
  // value they held in this process.
  upstream_connected().set(0);
  upstream_bytes_received().add(0);
  // The casts here and below need enumerators that run from 0 without gaps. The kinds, reasons and
  // causes listed by hand must be extended when their enums grow.
  for (std::size_t i = 0; i < kFrameTypeCount; ++i)
    events_received(static_cast<FrameType>(i)).add(0);
  for (auto k : {EventKind::kCommit, EventKind::kIdentity, EventKind::kAccount})
    events_emitted(k).add(0);
  for (auto r : {DropReason::kIpcLag, DropReason::kTranslatorFilter, DropReason::kWebsocketLag,
                 DropReason::kOversized, DropReason::kNatsLag, DropReason::kNatsOversized})
    events_dropped(r).add(0);
  for (std::size_t i = 0; i < kDecodeErrorKindCount; ++i)
    parse_errors(static_cast<DecodeErrorKind>(i)).add(0);
  for (auto c : {ReconnectCause::kError, ReconnectCause::kCleanEof}) upstream_reconnects(c).add(0);
  cursor_seq().set(0);
  upstream_lag_seconds().set(0);
  websocket_subscribers().add(0);
  nats_connected().set(0);
  nats_published().add(0);
  nats_acknowledged().add(0);
  nats_pending().set(0);
  nats_publish_errors().add(0);
  event_log_stored().add(0);
  event_log_bytes().set(0);
  event_log_oldest_time_us().set(0);
  for (std::size_t i = 0; i < verify::kVerifyResultCount; ++i)
    commits_verified(static_cast<verify::VerifyResult>(i)).add(0);
  for (auto r : {KeyResolution::kOk, KeyResolution::kFailed}) key_resolutions(r).add(0);
  key_cache_entries().set(0);

  // Names come from the type lines alone, so a name that appears only on sample lines is not in
  // the set.
  return words_after(render_exposition(), "# TYPE ", kPrefix);
}

TEST(Dashboard, QueriesOnlyMetricsTheServiceExposes) {
  auto json = tools::read_file(DW_SOURCE_DIR "/packaging/grafana/driftwire-dashboard.json");
  ASSERT_TRUE(json) << json.error();
  const std::string text(reinterpret_cast<const char*>(json->bytes().data()), json->size());
  const std::set<std::string> exposed = exposed_metric_names();
  // With nothing required before the prefix, a name anywhere in the JSON counts, a panel title
  // included.
  const std::set<std::string> queried = words_after(text, "", kPrefix);
  // Without a lower bound, a dashboard in which no name was found would pass the loop below.
  EXPECT_GE(queried.size(), 10u);
  for (const std::string& name : queried) EXPECT_TRUE(exposed.contains(name)) << name;
}

}  // namespace
}  // namespace driftwire
