/*
 * Table-driven checks of how events are addressed on NATS: the subject an event goes out under,
 * which strings pass as a subject prefix or a stream name, and the text form of a message id. Two
 * small builders make events that hold just the fields a subject depends on, and the first table
 * runs them through append_subject. The id test writes ids with append_msg_id and reads them back
 * with parse_msg_id, so the two must stay exact inverses.
 */
#include "outputs/nats/nats_subject.hpp"

#include <gtest/gtest.h>

#include <string>

namespace driftwire::nats {
namespace {

Event commit_of(std::string collection) {
  Event e;
  e.kind = EventKind::kCommit;
  // The commit part is optional and starts out empty, so it has to exist before its collection can
  // be assigned.
  e.commit.emplace();
  e.commit->collection = std::move(collection);
  return e;
}

// Leaves the commit part empty even for kCommit, which gives the table's last row a commit event
// without any collection.
Event of_kind(EventKind kind) {
  Event e;
  e.kind = kind;
  return e;
}

TEST(NatsSubject, EveryKindAndCollection) {
  const struct {
    Event event;
    std::string_view prefix;
    std::string subject;
  } cases[] = {
      {commit_of("app.bsky.feed.post"), "driftwire", "driftwire.commit.app.bsky.feed.post"},
      {commit_of("com.example.my-app.fooBar"), "a.b", "a.b.commit.com.example.my-app.fooBar"},
      {of_kind(EventKind::kIdentity), "driftwire", "driftwire.identity"},
      {of_kind(EventKind::kAccount), "dw", "dw.account"},
      // Text that is not an NSID never becomes tokens of its own: wildcards,
      // spaces, empty tokens and a second prefix all land in one place.
      {commit_of("app.bsky.*"), "dw", "dw.commit._invalid"},
      {commit_of("app.bsky.>"), "dw", "dw.commit._invalid"},
      {commit_of("app.bsky.feed post"), "dw", "dw.commit._invalid"},
      {commit_of("app..post"), "dw", "dw.commit._invalid"},
      {commit_of("app.bsky"), "dw", "dw.commit._invalid"},
      {commit_of(""), "dw", "dw.commit._invalid"},
      {commit_of("app.bsky.feed.post\r\nPUB x 1"), "dw", "dw.commit._invalid"},
      {commit_of("a." + std::string(320, 'b') + ".c"), "dw", "dw.commit._invalid"},
      {of_kind(EventKind::kCommit), "dw", "dw.commit._invalid"},  // no commit part at all
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string proves that append_subject adds at the end and keeps what
    // the caller already wrote.
    std::string out = "kept:";
    // A missing commit part is passed as an empty collection, so it ends in the same _invalid
    // subject as commit_of(""). Identity and account events pass an empty collection too, but
    // their subjects end at the kind.
    append_subject(out, c.prefix, c.event.kind,
                   c.event.commit ? c.event.commit->collection : std::string());
    EXPECT_EQ(out, "kept:" + c.subject);
  }
}

// Each row that passes as a stream name also passes as a prefix, but not the reverse: single dots
// between tokens and both slashes are fine in a prefix and refused in a stream name.
TEST(NatsSubject, PrefixesAndStreamNames) {
  const struct {
    std::string_view text;
    bool prefix;
    bool stream;
  } cases[] = {
      {"driftwire", true, true}, {"DRIFTWIRE", true, true}, {"org.example.driftwire", true, false},
      {"a-b_c$d", true, true},   {"", false, false},        {".dw", false, false},
      {"dw.", false, false},     {"a..b", false, false},    {"dw.*", false, false},
      {"dw.>", false, false},    {"d*w", false, false},     {"d w", false, false},
      {"d\tw", false, false},    {"dw\x7f", false, false},  {"caf\xc3\xa9", false, false},
      {"a/b", true, false},      {"a\\b", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(is_subject_prefix(c.text), c.prefix);
    EXPECT_EQ(is_stream_name(c.text), c.stream);
  }
  // The length limit is inclusive: 255 characters pass and 256 do not.
  EXPECT_TRUE(is_stream_name(std::string(255, 'S')));
  EXPECT_FALSE(is_stream_name(std::string(256, 'S')));
}

TEST(NatsMsgId, WrittenAndReadBack) {
  // Covers a negative first number, both ends of its 64-bit range, and the largest unsigned 32-bit
  // second number. One more than that, 4294967296, is refused below, as is a negative second
  // number.
  const EventId ids[] = {{1234567, 0}, {0, 4294967295u}, {-5, 3}, {INT64_MAX, 1}, {INT64_MIN, 2}};
  for (const EventId& id : ids) {
    std::string text;
    append_msg_id(text, id);
    EXPECT_EQ(parse_msg_id(text), id) << text;
  }
  std::string text;
  append_msg_id(text, {1234567, 0});
  EXPECT_EQ(text, "1234567:0");
  // Ids written by something else are not ours.
  for (std::string_view bad : {"", ":", "1:", ":1", "12", "1:2:3", "a:1", "1:b", "1 :2", "1:-2",
                               "1:4294967296", "99999999999999999999:0"})
    EXPECT_EQ(parse_msg_id(bad), std::nullopt) << bad;
  // The first number decides the order and the second only breaks ties, so {5, 9} comes before {6,
  // 0} although 9 is greater than 0.
  EXPECT_LT((EventId{5, 9}), (EventId{6, 0}));
  EXPECT_LT((EventId{6, 0}), (EventId{6, 1}));
}

}  // namespace
}  // namespace driftwire::nats
