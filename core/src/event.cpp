/*
 * Names event kinds and operations, converts between the owning Event and the borrowing EventView,
 * and writes either of them as one JSON object. The writer itself works on views: an Event is
 * viewed first and then takes the same path. Output is appended to the caller's string, and the
 * writer can also report where the escaped did and collection texts landed in it.
 */
#include "driftwire/core/event.hpp"

#include "driftwire/core/json_writer.hpp"

namespace driftwire {

std::string_view kind_label(EventKind kind) noexcept {
  switch (kind) {
    case EventKind::kCommit:
      return "commit";
    case EventKind::kIdentity:
      return "identity";
    case EventKind::kAccount:
      return "account";
  }
  // Reached only for a value outside the enumerators above; it gets the commit label, so the
  // result is never empty.
  return "commit";
}

std::string_view operation_label(Operation op) noexcept {
  switch (op) {
    case Operation::kCreate:
      return "create";
    case Operation::kUpdate:
      return "update";
    case Operation::kDelete:
      return "delete";
  }
  return "create";
}

namespace {

// Appends `text` as a JSON string; `begin`/`end` receive where its escaped
// text lies between the quotes.
void append_spanned_string(std::string& out, std::string_view text, std::size_t& begin,
                           std::size_t& end) {
  // The opening quote goes to out.size(), so the text starts one past it, and the last byte
  // written is the closing quote. With 7 bytes in `out` and the text ab, begin is 8, end is 10 and
  // the new size is 11. Offsets count from the start of `out`, not of the event.
  begin = out.size() + 1;
  append_json_string(out, text);
  end = out.size() - 1;
}

void append_commit(std::string& out, const CommitView& c, EventJsonSpans& spans) {
  out += "{\"rev\":";
  append_json_string(out, c.rev);
  out += ",\"operation\":\"";
  out += operation_label(c.operation);
  out += "\",\"collection\":";
  append_spanned_string(out, c.collection, spans.collection_begin, spans.collection_end);
  out += ",\"rkey\":";
  append_json_string(out, c.rkey);
  // An absent cid or record drops the member altogether; null is not written.
  if (c.cid) {
    out += ",\"cid\":";
    append_json_string(out, *c.cid);
  }
  if (c.record) {
    out += ",\"record\":";
    // Pasted without quoting or escaping, so the record must already be one complete JSON value.
    out += *c.record;
  }
  out += '}';
}

// Account and identity share their first three members: seq first, then did.
void append_seq_did_time(std::string& out, std::int64_t seq, std::string_view did,
                         std::string_view time) {
  // Leaves the object open: the caller adds its own members and the closing brace.
  out += "{\"seq\":";
  append_json_int(out, seq);
  out += ",\"did\":";
  append_json_string(out, did);
  out += ",\"time\":";
  append_json_string(out, time);
}

// Absent stays absent, distinct from an empty text. The result points into `text`, which must
// outlive it.
template <class T>
std::optional<std::string_view> view_of(const std::optional<T>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

template <class T>
std::optional<std::string> owned(const std::optional<T>& text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

// The optional texts of the view point into `e`, so the view must not be used after `e` is changed
// or destroyed.
EventView view_of(const Event& e) {
  EventView v;
  v.did = e.did;
  v.time_us = e.time_us;
  v.kind = e.kind;
  // Each payload is carried over by its own presence, whatever `kind` says.
  if (const auto& c = e.commit) {
    v.commit = CommitView{.rev = c->rev,
                          .operation = c->operation,
                          .collection = c->collection,
                          .rkey = c->rkey,
                          .cid = view_of(c->cid),
                          .record = view_of(c->record)};
  }
  if (const auto& a = e.account) {
    v.account = AccountView{.seq = a->seq,
                            .did = a->did,
                            .time = a->time,
                            .active = a->active,
                            .status = view_of(a->status)};
  }
  if (const auto& i = e.identity) {
    v.identity =
        IdentityView{.seq = i->seq, .did = i->did, .time = i->time, .handle = view_of(i->handle)};
  }
  return v;
}

// Copies the texts into strings, so the event may outlive the buffers behind the view.
Event to_event(const EventView& v) {
  Event e;
  e.did = v.did;
  e.time_us = v.time_us;
  e.kind = v.kind;
  if (const auto& c = v.commit) {
    e.commit = Commit{.rev = std::string(c->rev),
                      .operation = c->operation,
                      .collection = std::string(c->collection),
                      .rkey = std::string(c->rkey),
                      .cid = owned(c->cid),
                      .record = owned(c->record)};
  }
  if (const auto& a = v.account) {
    e.account = Account{.seq = a->seq,
                        .did = std::string(a->did),
                        .time = std::string(a->time),
                        .active = a->active,
                        .status = owned(a->status)};
  }
  if (const auto& i = v.identity) {
    e.identity = Identity{.seq = i->seq,
                          .did = std::string(i->did),
                          .time = std::string(i->time),
                          .handle = owned(i->handle)};
  }
  return e;
}

void append_event_json(std::string& out, const EventView& event, EventJsonSpans* spans) {
  EventJsonSpans local;
  // A null `spans` is replaced by a local, so the code below can record offsets without testing
  // for it.
  EventJsonSpans& at = spans != nullptr ? *spans : local;
  // Clears offsets from an earlier call; without a commit the collection span would otherwise keep
  // stale values.
  at = {};
  out += "{\"did\":";
  append_spanned_string(out, event.did, at.did_begin, at.did_end);
  out += ",\"time_us\":";
  append_json_int(out, event.time_us);
  out += ",\"kind\":\"";
  out += kind_label(event.kind);
  out += '"';
  // Presence, not `kind`, decides which payload objects appear.
  if (event.commit) {
    out += ",\"commit\":";
    append_commit(out, *event.commit, at);
  }
  if (event.account) {
    const AccountView& a = *event.account;
    out += ",\"account\":";
    append_seq_did_time(out, a.seq, a.did, a.time);
    out += a.active ? ",\"active\":true" : ",\"active\":false";
    if (a.status) {
      out += ",\"status\":";
      append_json_string(out, *a.status);
    }
    out += '}';
  }
  if (event.identity) {
    const IdentityView& i = *event.identity;
    out += ",\"identity\":";
    append_seq_did_time(out, i.seq, i.did, i.time);
    if (i.handle) {
      out += ",\"handle\":";
      append_json_string(out, *i.handle);
    }
    out += '}';
  }
  out += '}';
}

void append_event_json(std::string& out, const Event& event) {
  append_event_json(out, view_of(event));
}

std::string to_json(const Event& event) {
  std::string out;
  // Only a starting capacity; longer events still grow the string.
  out.reserve(256);
  append_event_json(out, event);
  return out;
}

}  // namespace driftwire
