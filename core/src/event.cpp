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

void append_commit(std::string& out, const Commit& c) {
  out += "{\"rev\":";
  append_json_string(out, c.rev);
  out += ",\"operation\":\"";
  out += operation_label(c.operation);
  out += "\",\"collection\":";
  append_json_string(out, c.collection);
  out += ",\"rkey\":";
  append_json_string(out, c.rkey);
  if (c.cid) {
    out += ",\"cid\":";
    append_json_string(out, *c.cid);
  }
  if (c.record) {
    out += ",\"record\":";
    out += *c.record;
  }
  out += '}';
}

// Account and identity share their first three members: seq first, then did.
void append_seq_did_time(std::string& out, std::int64_t seq, const std::string& did,
                         const std::string& time) {
  out += "{\"seq\":";
  append_json_int(out, seq);
  out += ",\"did\":";
  append_json_string(out, did);
  out += ",\"time\":";
  append_json_string(out, time);
}

}  // namespace

void append_event_json(std::string& out, const Event& event) {
  out += "{\"did\":";
  append_json_string(out, event.did);
  out += ",\"time_us\":";
  append_json_int(out, event.time_us);
  out += ",\"kind\":\"";
  out += kind_label(event.kind);
  out += '"';
  if (event.commit) {
    out += ",\"commit\":";
    append_commit(out, *event.commit);
  }
  if (event.account) {
    const Account& a = *event.account;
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
    const Identity& i = *event.identity;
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

std::string to_json(const Event& event) {
  std::string out;
  out.reserve(256);
  append_event_json(out, event);
  return out;
}

}  // namespace driftwire
