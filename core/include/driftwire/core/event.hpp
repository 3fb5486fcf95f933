// The Jetstream-shaped event: the one record that flows from the decoder through
// the event channel to every subscriber, and its compact JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace driftwire {

enum class EventKind : std::uint8_t { kCommit, kIdentity, kAccount };
inline constexpr std::size_t kEventKindCount = static_cast<std::size_t>(EventKind::kAccount) + 1;
enum class Operation : std::uint8_t { kCreate, kUpdate, kDelete };

// "commit", "identity", "account".
std::string_view kind_label(EventKind kind) noexcept;
// "create", "update", "delete".
std::string_view operation_label(Operation op) noexcept;

struct Commit {
  std::string rev;
  Operation operation = Operation::kCreate;
  std::string collection;
  std::string rkey;
  std::optional<std::string> cid;     // absent for deletes
  std::optional<std::string> record;  // the record as compact JSON text; absent for deletes
};

struct Account {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  bool active = false;
  std::optional<std::string> status;
};

struct Identity {
  std::int64_t seq = 0;
  std::string did;
  std::string time;
  std::optional<std::string> handle;
};

struct Event {
  std::string did;
  std::int64_t time_us = 0;
  EventKind kind = EventKind::kCommit;
  std::optional<Commit> commit;      // present exactly when kind is commit
  std::optional<Account> account;    // present exactly when kind is account
  std::optional<Identity> identity;  // present exactly when kind is identity
};

// An event whose texts are views: into a firehose message and the decoder's
// scratch while a frame is translated, or into an Event. The decoder hands
// events out in this form, so that the service writes each event's JSON
// straight from the frame without owning its texts first.
struct CommitView {
  std::string_view rev;
  Operation operation = Operation::kCreate;
  std::string_view collection;
  std::string_view rkey;
  std::optional<std::string_view> cid;
  std::optional<std::string_view> record;  // compact JSON text
};

struct AccountView {
  std::int64_t seq = 0;
  std::string_view did;
  std::string_view time;
  bool active = false;
  std::optional<std::string_view> status;
};

struct IdentityView {
  std::int64_t seq = 0;
  std::string_view did;
  std::string_view time;
  std::optional<std::string_view> handle;
};

struct EventView {
  std::string_view did;
  std::int64_t time_us = 0;
  EventKind kind = EventKind::kCommit;
  std::optional<CommitView> commit;
  std::optional<AccountView> account;
  std::optional<IdentityView> identity;
};

EventView view_of(const Event& event);
Event to_event(const EventView& view);

// Where the top-level `did` and the commit's `collection` lie in the JSON that
// append_event_json wrote, as escaped text between the quotes (offsets from
// the start of `out`). `collection` is empty for other kinds.
struct EventJsonSpans {
  std::size_t did_begin = 0, did_end = 0;
  std::size_t collection_begin = 0, collection_end = 0;
};

// Appends the event's compact JSON object to `out`: members in their fixed order,
// absent members left out, the record's JSON text copied in unchanged.
void append_event_json(std::string& out, const EventView& event, EventJsonSpans* spans = nullptr);
void append_event_json(std::string& out, const Event& event);

// The event's compact JSON object as a new string.
std::string to_json(const Event& event);

}  // namespace driftwire
