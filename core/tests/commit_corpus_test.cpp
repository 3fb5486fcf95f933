// Recorded traffic through decode_frame: every commit frame yields one event per
// operation, and the events of varied.bin match, byte for byte, the JSON that an
// independent decoder wrote for them when the file was recorded
// (tests/data/varied_commit_events.txt: frame index, space, event JSON; stamped
// with receipt time 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driftwire/core/cbor.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/core/event.hpp"
#include "test_captures.hpp"

namespace driftwire {
namespace {

// Decodes every frame; checks each commit event against its operation in the
// body; returns "index event-json" lines for the commit events.
std::string commit_events(const std::string& name, std::size_t want_commits) {
  std::string lines;
  std::size_t commits = 0;
  CborDocument body;
  const auto frames = test::capture_messages(name);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(name + " frame " + std::to_string(i));
    auto r = decode_frame(frames[i], 1);
    EXPECT_TRUE(r) << debug_string(r.error());
    if (!r || r->frame_type != FrameType::kCommit) continue;
    ++commits;
    // The operations as the body lists them.
    CborDocument header;
    auto header_end = decode_cbor(frames[i], 0, header);
    EXPECT_TRUE(header_end && decode_cbor(frames[i], *header_end, body));
    const auto ops = body.root().find("ops")->array_items();
    EXPECT_EQ(r->events.size(), ops.size());
    for (std::size_t k = 0; k < r->events.size() && k < ops.size(); ++k) {
      const Event& e = r->events[k];
      EXPECT_EQ(e.did, body.root().find("repo")->text());
      EXPECT_EQ(e.commit->rev, body.root().find("rev")->text());
      EXPECT_EQ(e.commit->collection + "/" + e.commit->rkey, ops[k].find("path")->text());
      EXPECT_EQ(operation_label(e.commit->operation), ops[k].find("action")->text());
      EXPECT_EQ(e.commit->record.has_value(), e.commit->operation != Operation::kDelete);
      EXPECT_EQ(e.commit->cid.has_value(), e.commit->operation != Operation::kDelete);
      lines += std::to_string(i) + " " + to_json(e) + "\n";
    }
  }
  EXPECT_EQ(commits, want_commits);
  return lines;
}

TEST(CommitCorpus, VariedMatchesRecordedJson) {
  const std::string got = commit_events("varied.bin", 266);
  std::ifstream f(std::string(DW_TEST_DATA_DIR) + "/varied_commit_events.txt", std::ios::binary);
  ASSERT_TRUE(f);
  std::ostringstream want;
  want << f.rdbuf();
  // Line by line, so that a difference names its frame.
  std::istringstream got_lines(got), want_lines(want.str());
  std::string g, w;
  std::size_t n = 0;
  while (std::getline(want_lines, w)) {
    ASSERT_TRUE(std::getline(got_lines, g)) << "missing event " << n << ": " << w;
    ASSERT_EQ(g, w) << "event " << n;
    ++n;
  }
  EXPECT_FALSE(std::getline(got_lines, g)) << "extra event: " << g;
  EXPECT_EQ(n, 370u);
}

TEST(CommitCorpus, BulkYieldsOneEventPerOperation) {
  const std::string got = commit_events("bulk.bin", 9700);
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 9444 + 171);
}

}  // namespace
}  // namespace driftwire
