// Every commit frame of the recorded traffic translates, one event per operation.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driftwire/core/cbor.hpp"
#include "driftwire/core/commit.hpp"

namespace driftwire {
namespace {

std::vector<std::vector<std::uint8_t>> read_capture(const std::string& name) {
  std::ifstream f(std::string(DW_SHARED_CORPUS_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  const std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(f)),
                                      std::istreambuf_iterator<char>());
  std::vector<std::vector<std::uint8_t>> frames;
  std::size_t pos = 0;
  while (pos + 4 <= all.size()) {
    const std::size_t n =
        all[pos] | all[pos + 1] << 8 | all[pos + 2] << 16 | std::size_t{all[pos + 3]} << 24;
    pos += 4;
    if (n > all.size() - pos) break;
    frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(pos),
                        all.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  EXPECT_EQ(pos, all.size()) << name << " ends inside a frame";
  return frames;
}

void check_capture(const std::string& name, std::size_t want_commits) {
  std::size_t commits = 0;
  std::size_t events = 0;
  CborDocument header;
  CborDocument body;
  const auto frames = read_capture(name);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(name + " frame " + std::to_string(i));
    const auto& frame = frames[i];
    auto header_end = decode_cbor(frame, 0, header);
    ASSERT_TRUE(header_end);
    const CborValue* t = header.root().find("t");
    if (!t || !t->is_text() || t->text() != "#commit") continue;
    ASSERT_TRUE(decode_cbor(frame, *header_end, body));
    ++commits;
    auto got = translate_commit(body.root(), 42);
    ASSERT_TRUE(got) << got.error().message << got.error().cid << got.error().source;
    const auto& ops = body.root().find("ops")->array_items();
    ASSERT_EQ(got->size(), ops.size());
    for (std::size_t k = 0; k < ops.size(); ++k) {
      const Event& e = (*got)[k];
      ASSERT_TRUE(e.commit);
      EXPECT_EQ(e.did, body.root().find("repo")->text());
      EXPECT_EQ(e.time_us, 42);
      EXPECT_EQ(e.commit->collection + "/" + e.commit->rkey, ops[k].find("path")->text());
      EXPECT_EQ(operation_label(e.commit->operation), ops[k].find("action")->text());
      EXPECT_EQ(e.commit->record.has_value(), e.commit->operation != Operation::kDelete);
      if (e.commit->record) {
        EXPECT_EQ(e.commit->record->front(), '{');
        EXPECT_EQ(e.commit->cid->substr(0, 7), "bafyrei");
      }
    }
    events += got->size();
  }
  EXPECT_EQ(commits, want_commits);
  EXPECT_GT(events, 0u);
}

TEST(CommitCorpus, VariedTranslates) { check_capture("varied.bin", 266); }
TEST(CommitCorpus, BulkTranslates) { check_capture("bulk.bin", 9700); }

}  // namespace
}  // namespace driftwire
