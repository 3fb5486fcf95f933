// How an event is addressed in NATS: its subject, and the Nats-Msg-Id that
// lets JetStream recognise the same event sent twice. No I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channel/published_event.hpp"
#include "driftwire/core/event.hpp"

namespace driftwire::nats {

// The last token of the subject of a commit event whose collection is not a
// valid NSID: such text never becomes subject tokens of its own.
inline constexpr std::string_view kInvalidCollectionToken = "_invalid";

// Appends PREFIX.commit.COLLECTION (the NSID's dots separate subject tokens,
// so "PREFIX.commit.app.bsky.feed.>" selects a group), PREFIX.commit._invalid
// when the collection is not an NSID, PREFIX.identity or PREFIX.account.
void append_subject(std::string& out, std::string_view prefix, EventKind kind,
                    std::string_view collection);

// True for dot-separated tokens of printable ASCII other than '*' and '>':
// a prefix under which every subject above is a literal subject.
bool is_subject_prefix(std::string_view text) noexcept;

// True for a JetStream stream name: 1 to 255 printable ASCII characters
// without '.', '*', '>', '/', '\\' or space.
bool is_stream_name(std::string_view text) noexcept;

// The Nats-Msg-Id value "seq:index", e.g. "1234567:0".
void append_msg_id(std::string& out, EventId id);

// Reads a value written by append_msg_id; nullopt for anything else.
std::optional<EventId> parse_msg_id(std::string_view text) noexcept;

}  // namespace driftwire::nats
