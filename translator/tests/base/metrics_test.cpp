/*
 * Drives the process-wide metrics through their accessor functions and compares the rendered
 * exposition text. The first test needs an untouched registry, since it checks that metrics show
 * up only once used, then fills one after another and compares the full output. The second hammers
 * a single counter from several threads and looks only at the difference, so it doesn't mind what
 * ran before it.
 */
#include "base/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace driftwire::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The metrics are process-wide, so one test walks through their life in order.
TEST(Metrics, CreatedOnFirstUseAndRendered) {
  // Any text at all means that some metric already exists, and the exact comparisons below would
  // then fail for no fault of the code.
  if (!render_exposition().empty())
    GTEST_SKIP() << "an earlier test in this process used the metrics; ctest runs this one alone";

  EXPECT_EQ(upstream_connected().value(), 0);  // a read creates it
  // Just the one metric is listed, with its value 0: reading it was enough to create it.
  EXPECT_EQ(render_exposition(),
            "# HELP driftwire_translator_upstream_connected 1 if the translator holds an upstream "
            "WS connection, else 0\n"
            "# TYPE driftwire_translator_upstream_connected gauge\n"
            "driftwire_translator_upstream_connected 0\n");

  events_dropped(DropReason::kIpcLag).add(7);
  // The same label reaches the same counter again, so the two calls add up to 10.
  events_dropped(DropReason::kIpcLag).add(3);
  std::string text = render_exposition();
  EXPECT_THAT(text,
              HasSubstr("# HELP driftwire_translator_events_dropped_total Events dropped "
                        "before reaching a downstream subscriber\n"
                        "# TYPE driftwire_translator_events_dropped_total counter\n"
                        "driftwire_translator_events_dropped_total{reason=\"ipc_lag\"} 10\n"));
  // Other reasons of the same counter stay out of the text until they are used, and so do whole
  // metrics.
  EXPECT_THAT(text, Not(HasSubstr("translator_filter")));
  EXPECT_THAT(text, Not(HasSubstr("events_received")));

  // Gauges may go below zero; the value is rendered as -1.
  upstream_lag_seconds().set(-1);
  // Larger than 32 bits can hold, so a narrower gauge would show up in the output.
  cursor_seq().set(9'000'000'000);
  upstream_bytes_received().add(1234);
  // Unknown is touched before commit, yet commit is rendered first: the order of the output
  // doesn't follow the order of use.
  events_received(FrameType::kUnknown).add();
  events_received(FrameType::kCommit).add(2);
  events_emitted(EventKind::kAccount).add();
  events_dropped(DropReason::kTranslatorFilter).add();
  parse_errors(DecodeErrorKind::kUpstreamError).add();
  parse_errors(DecodeErrorKind::kHeaderCbor).add();
  upstream_reconnects(ReconnectCause::kCleanEof).add();
  upstream_connected().set(1);
  // Joins the reasons already counted: ipc_lag keeps its 10 from above, next to translator_filter
  // with 1 and websocket_lag with 4.
  events_dropped(DropReason::kWebsocketLag).add(4);
  websocket_subscribers().add(2);
  // A gauge moves both ways: 2 - 1 leaves the 1 expected at the end of the text.
  websocket_subscribers().add(-1);

  // Compares the complete text, so a changed help line, type, label or position fails the test.
  // The lag gauge was set first in this batch but comes next to last, which shows that metrics
  // have fixed places too.
  EXPECT_EQ(
      render_exposition(),
      "# HELP driftwire_translator_upstream_connected 1 if the translator holds an upstream "
      "WS connection, else 0\n"
      "# TYPE driftwire_translator_upstream_connected gauge\n"
      "driftwire_translator_upstream_connected 1\n"
      "# HELP driftwire_translator_upstream_bytes_received_total Cumulative bytes received "
      "from the upstream WS (binary frames only)\n"
      "# TYPE driftwire_translator_upstream_bytes_received_total counter\n"
      "driftwire_translator_upstream_bytes_received_total 1234\n"
      "# HELP driftwire_translator_events_received_total Firehose frames received from "
      "upstream, labelled by frame type\n"
      "# TYPE driftwire_translator_events_received_total counter\n"
      "driftwire_translator_events_received_total{frame_type=\"commit\"} 2\n"
      "driftwire_translator_events_received_total{frame_type=\"unknown\"} 1\n"
      "# HELP driftwire_translator_events_emitted_total Jetstream events emitted to the IPC "
      "channel, labelled by kind\n"
      "# TYPE driftwire_translator_events_emitted_total counter\n"
      "driftwire_translator_events_emitted_total{kind=\"account\"} 1\n"
      "# HELP driftwire_translator_events_dropped_total Events dropped before reaching a "
      "downstream subscriber\n"
      "# TYPE driftwire_translator_events_dropped_total counter\n"
      "driftwire_translator_events_dropped_total{reason=\"ipc_lag\"} 10\n"
      "driftwire_translator_events_dropped_total{reason=\"translator_filter\"} 1\n"
      "driftwire_translator_events_dropped_total{reason=\"websocket_lag\"} 4\n"
      "# HELP driftwire_translator_parse_errors_total Firehose frames that failed to decode, "
      "labelled by error class\n"
      "# TYPE driftwire_translator_parse_errors_total counter\n"
      "driftwire_translator_parse_errors_total{class=\"header_cbor\"} 1\n"
      "driftwire_translator_parse_errors_total{class=\"upstream_error\"} 1\n"
      "# HELP driftwire_translator_upstream_reconnects_total Upstream WS reconnect attempts, "
      "labelled by trigger\n"
      "# TYPE driftwire_translator_upstream_reconnects_total counter\n"
      "driftwire_translator_upstream_reconnects_total{cause=\"clean_eof\"} 1\n"
      "# HELP driftwire_translator_cursor_seq Latest firehose sequence number observed\n"
      "# TYPE driftwire_translator_cursor_seq gauge\n"
      "driftwire_translator_cursor_seq 9000000000\n"
      "# HELP driftwire_translator_upstream_lag_seconds Wall-clock lag in seconds between "
      "upstream event time and translator receipt\n"
      "# TYPE driftwire_translator_upstream_lag_seconds gauge\n"
      "driftwire_translator_upstream_lag_seconds -1\n"
      "# HELP driftwire_translator_websocket_subscribers WebSocket subscribers connected now\n"
      "# TYPE driftwire_translator_websocket_subscribers gauge\n"
      "driftwire_translator_websocket_subscribers 1\n");
}

TEST(Metrics, ConcurrentAddsAreNotLost) {
  Counter& c = events_emitted(EventKind::kCommit);
  // The counter outlives the test and may not start at 0, so only the growth is checked.
  const std::uint64_t before = c.value();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      // Looks the counter up on each pass instead of reusing `c`, so concurrent lookups are
      // exercised along with concurrent adds.
      for (int i = 0; i < 10000; ++i) events_emitted(EventKind::kCommit).add();
    });
  // All threads must have finished before the value is read; 4 threads times 10000 adds give
  // exactly 40000, and a single lost update would show.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.value() - before, 40000u);
}

}  // namespace
}  // namespace driftwire::metrics
