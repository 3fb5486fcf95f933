// The Grafana dashboard shipped with the package queries metrics by name; a
// renamed or removed metric would leave a panel silently empty.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "driftwire/core/decode.hpp"
#include "file_bytes.hpp"
#include "metrics.hpp"

namespace driftwire {
namespace {

// Every metric the service can expose, each family with every label value.
std::set<std::string> exposed_metric_names() {
  using namespace metrics;
  upstream_connected().set(0);
  upstream_bytes_received().add(0);
  for (std::size_t i = 0; i < kFrameTypeCount; ++i) events_received(static_cast<FrameType>(i)).add(0);
  for (auto k : {EventKind::kCommit, EventKind::kIdentity, EventKind::kAccount})
    events_emitted(k).add(0);
  for (auto r : {DropReason::kIpcLag, DropReason::kTranslatorFilter, DropReason::kWebsocketLag,
                 DropReason::kOversized})
    events_dropped(r).add(0);
  for (std::size_t i = 0; i < kDecodeErrorKindCount; ++i)
    parse_errors(static_cast<DecodeErrorKind>(i)).add(0);
  for (auto c : {ReconnectCause::kError, ReconnectCause::kCleanEof}) upstream_reconnects(c).add(0);
  cursor_seq().set(0);
  upstream_lag_seconds().set(0);
  websocket_subscribers().add(0);

  std::set<std::string> names;
  const std::string text = render_exposition();
  const std::regex type_line("# TYPE (\\S+) ");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), type_line);
       it != std::sregex_iterator(); ++it)
    names.insert((*it)[1]);
  return names;
}

TEST(Dashboard, QueriesOnlyMetricsTheServiceExposes) {
  auto json = tools::read_file(DW_SOURCE_DIR "/packaging/grafana/driftwire-dashboard.json");
  ASSERT_TRUE(json) << json.error();
  const std::string text(reinterpret_cast<const char*>(json->bytes().data()), json->size());
  const std::set<std::string> exposed = exposed_metric_names();
  const std::regex metric("driftwire_translator_[a-z_]+");
  std::set<std::string> queried;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), metric);
       it != std::sregex_iterator(); ++it)
    queried.insert(it->str());
  EXPECT_GE(queried.size(), 10u);
  for (const std::string& name : queried) EXPECT_TRUE(exposed.contains(name)) << name;
}

}  // namespace
}  // namespace driftwire
