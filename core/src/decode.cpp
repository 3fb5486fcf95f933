// Frame decoding: header and body CBOR, classification by `op` and `t`, and the
// identity and account translations. Commit bodies go to translate_commit.
#include "driftwire/core/decode.hpp"

#include <string>

#include "decode_error.hpp"
#include "driftwire/core/cbor.hpp"
#include "driftwire/core/commit.hpp"
#include "driftwire/core/debug_text.hpp"
#include "driftwire/core/rfc3339.hpp"

namespace driftwire {
namespace {

// `what` starts the message: "header" gives "header not a CBOR map".
Unexpected<DecodeError> not_a_map(std::string_view what) {
  std::string m(what);
  m += " not a CBOR map";
  return bad_frame(std::move(m));
}

// An entry of another type counts as missing, and only the first entry with the key is considered.
const CborValue* text_entry(const CborValue& map, std::string_view key) noexcept {
  const CborValue* v = map.find(key);
  return v != nullptr && v->is_text() ? v : nullptr;
}

// Copies the text, because an error can outlive the arenas and the frame that the view points
// into.
std::string text_or_empty(const CborValue& map, std::string_view key) {
  const CborValue* v = text_entry(map, key);
  return v != nullptr ? std::string(v->text()) : std::string();
}

// The first `key` entry when it is an integer within 64 bits.
std::optional<std::int64_t> int64_entry(const CborValue& map, std::string_view key) noexcept {
  const CborValue* v = map.find(key);
  std::int64_t out;
  if (v != nullptr && v->get_int64(out)) return out;
  return std::nullopt;
}

// Per-thread scratch arenas: their capacity is reused from frame to frame, which
// keeps the common frame free of arena allocations. Nothing decoded outlives a call.
struct Scratch {
  // Two documents, because a DecodedMessage points to the roots of both at once.
  CborDocument header;
  CborDocument body;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

std::string_view frame_type_label(FrameType type) noexcept {
  switch (type) {
    case FrameType::kCommit:
      return "commit";
    case FrameType::kIdentity:
      return "identity";
    case FrameType::kAccount:
      return "account";
    case FrameType::kSync:
      return "sync";
    case FrameType::kInfo:
      return "info";
    case FrameType::kUnknown:
      return "unknown";
  }
  // Reached only by a value outside the enumerators; leaving out a `default` lets compilers warn
  // when a new one is not handled.
  return "unknown";
}

std::string_view error_label(DecodeErrorKind kind) noexcept {
  switch (kind) {
    case DecodeErrorKind::kHeaderCbor:
      return "header_cbor";
    case DecodeErrorKind::kBodyCbor:
      return "body_cbor";
    case DecodeErrorKind::kBadFrame:
      return "bad_frame";
    case DecodeErrorKind::kCarBlock:
      return "car_block";
    case DecodeErrorKind::kMissingRecord:
      return "missing_record";
    case DecodeErrorKind::kRecordCbor:
      return "record_cbor";
    case DecodeErrorKind::kUpstreamError:
      return "upstream_error";
  }
  return "bad_frame";
}

// Every text goes through append_debug_quoted except `source`, so a frame error with the message
// op.path missing prints as BadFrame("op.path missing").
std::string debug_string(const DecodeError& e) {
  std::string out;
  const auto one_text = [&](std::string_view name) {
    out += name;
    out += '(';
    append_debug_quoted(out, e.message);
    out += ')';
  };
  switch (e.kind) {
    case DecodeErrorKind::kHeaderCbor:
      one_text("HeaderCbor");
      break;
    case DecodeErrorKind::kBodyCbor:
      one_text("BodyCbor");
      break;
    case DecodeErrorKind::kBadFrame:
      one_text("BadFrame");
      break;
    case DecodeErrorKind::kCarBlock:
      one_text("CarBlock");
      break;
    case DecodeErrorKind::kMissingRecord:
      out += "MissingRecord { cid: ";
      append_debug_quoted(out, e.cid);
      out += " }";
      break;
    case DecodeErrorKind::kRecordCbor:
      out += "RecordCbor { cid: ";
      append_debug_quoted(out, e.cid);
      out += ", source: ";
      out += e.source;  // already in its debug form
      out += " }";
      break;
    case DecodeErrorKind::kUpstreamError:
      out += "UpstreamError { error: ";
      append_debug_quoted(out, e.error);
      out += ", message: ";
      append_debug_quoted(out, e.message);
      out += " }";
      break;
  }
  return out;
}

namespace {

// Keeps a missing entry (nullopt) apart from an empty text. The view is valid only as long as the
// document and the frame are.
std::optional<std::string_view> optional_text_view(const CborValue& map, std::string_view key) {
  const CborValue* v = text_entry(map, key);
  if (v == nullptr) return std::nullopt;
  return v->text();
}

// What identity and account events share: a map body with a text `did`, the
// receipt time, and `seq`, `did` and `time` in the kind's own part
// (`part`, an IdentityView or an AccountView). `name` starts the error messages.
template <class Part>
Result<EventView, DecodeError> repo_event(const CborValue& body, std::int64_t receipt_time_us,
                                          EventKind kind, std::string_view name,
                                          std::optional<Part> EventView::*part) {
  if (!body.is_map()) return not_a_map(std::string(name) + " body");
  const CborValue* did = text_entry(body, "did");
  if (did == nullptr) return bad_frame(std::string(name) + ".did missing");
  EventView ev;
  ev.did = did->text();
  ev.time_us = receipt_time_us;
  ev.kind = kind;
  // Creates the part that `part` selects, leaving the others empty; `p` refers into `ev`, so it is
  // filled before the return.
  Part& p = (ev.*part).emplace();
  // A missing or non-integer `seq` becomes 0 and a missing `time` becomes empty: only `did` is
  // required.
  p.seq = int64_entry(body, "seq").value_or(0);
  p.did = ev.did;
  const CborValue* time = text_entry(body, "time");
  p.time = time != nullptr ? time->text() : std::string_view();
  return ev;
}

Result<EventView, DecodeError> identity_view(const CborValue& body, std::int64_t receipt_time_us) {
  // `Part` is deduced from the member pointer, so the kind and the pointer have to be changed
  // together.
  auto ev =
      repo_event(body, receipt_time_us, EventKind::kIdentity, "identity", &EventView::identity);
  if (ev) ev->identity->handle = optional_text_view(body, "handle");
  return ev;
}

Result<EventView, DecodeError> account_view(const CborValue& body, std::int64_t receipt_time_us) {
  auto ev = repo_event(body, receipt_time_us, EventKind::kAccount, "account", &EventView::account);
  if (ev) {
    const CborValue* active = body.find("active");
    // Anything but a boolean true counts as inactive, also a missing entry.
    ev->account->active = active != nullptr && active->is_bool() && active->bool_value();
    ev->account->status = optional_text_view(body, "status");
  }
  return ev;
}

// The view points into `body`, so it is turned into an Event before returning to a caller that may
// drop the document; an error passes through unchanged.
Result<Event, DecodeError> owned(Result<EventView, DecodeError> view) {
  if (!view) return Unexpected{std::move(view).error()};
  return to_event(*view);
}

}  // namespace

Result<Event, DecodeError> translate_identity(const CborValue& body, std::int64_t receipt_time_us) {
  return owned(identity_view(body, receipt_time_us));
}

Result<Event, DecodeError> translate_account(const CborValue& body, std::int64_t receipt_time_us) {
  return owned(account_view(body, receipt_time_us));
}

// The message is two CBOR items back to back, the second starting where the first ended. The
// result points to the roots of both documents: they must be distinct, and neither they nor the
// bytes of `message` may be reused while it is in use.
Result<DecodedMessage, DecodeError> decode_message(Bytes message, CborDocument& header_doc,
                                                   CborDocument& body_doc) {
  const auto header_end = decode_cbor(message, 0, header_doc);
  if (!header_end)
    return Unexpected{
        make_decode_error(DecodeErrorKind::kHeaderCbor, describe(header_end.error()))};
  // Decoded before the header is looked at, so a malformed body is reported even when the header
  // is wrong too.
  const auto body_end = decode_cbor(message, *header_end, body_doc);
  if (!body_end)
    return Unexpected{make_decode_error(DecodeErrorKind::kBodyCbor, describe(body_end.error()))};
  // Anything after the body is ignored.

  const CborValue& header = header_doc.root();
  const CborValue& body = body_doc.root();
  if (!header.is_map()) return not_a_map("header");
  // A missing `op` becomes 0 and ends as "unexpected op 0".
  const std::int64_t op = int64_entry(header, "op").value_or(0);

  if (op == 1) {
    DecodedMessage m;
    m.header = &header;
    m.body = &body;
    const CborValue* t = text_entry(header, "t");
    const std::string_view type = t != nullptr ? t->text() : std::string_view();
    // A missing or unfamiliar type is no error; translate_message gives such a frame a summary
    // without events.
    if (t == nullptr) {
      m.frame_type = FrameType::kUnknown;
    } else if (type == "#commit") {
      m.frame_type = FrameType::kCommit;
    } else if (type == "#identity") {
      m.frame_type = FrameType::kIdentity;
    } else if (type == "#account") {
      m.frame_type = FrameType::kAccount;
    } else if (type == "#sync") {
      m.frame_type = FrameType::kSync;
    } else if (type == "#info") {
      m.frame_type = FrameType::kInfo;
    } else {
      m.frame_type = FrameType::kUnknown;
    }
    return m;
  }

  // The sender's own error report comes back as a failed result, with a missing `error` or
  // `message` left empty.
  if (op == -1) {
    if (!body.is_map()) return not_a_map("error body");
    DecodeError e;
    e.kind = DecodeErrorKind::kUpstreamError;
    e.error = text_or_empty(body, "error");
    e.message = text_or_empty(body, "message");
    return Unexpected{std::move(e)};
  }

  return bad_frame("unexpected op " + std::to_string(op));
}

namespace {

// A frame and the events a collector kept of it, as one owned value.
Result<DecodedFrame, DecodeError> collected(Result<FrameSummary, DecodeError> summary,
                                            EventCollector& events) {
  // On failure the events gathered before it are not returned, only the error.
  if (!summary) return Unexpected{std::move(summary).error()};
  return DecodedFrame{.seq = summary->seq,
                      .frame_time_us = summary->frame_time_us,
                      .events = std::move(events.events),
                      .frame_type = summary->frame_type};
}

}  // namespace

// The sink gets begin_frame first, then the events. A commit that fails part way has already
// delivered its earlier events, so a sink must not take an accepted event as proof that the frame
// succeeded. Event views point into the body, so a sink that keeps one has to copy it.
Result<FrameSummary, DecodeError> translate_message(const DecodedMessage& message,
                                                    std::int64_t receipt_time_us,
                                                    EventViewSink& sink, const BlockMap* car) {
  const CborValue& body = *message.body;
  FrameSummary frame;
  frame.frame_type = message.frame_type;
  // Other bodies leave `seq` and the time unset here; the identity, account and commit steps then
  // reject them with their own message.
  if (body.is_map()) {
    frame.seq = int64_entry(body, "seq");
    if (const CborValue* time = text_entry(body, "time"))
      frame.frame_time_us = parse_rfc3339_us(time->text());
  }
  // Runs before translation, so the sink also hears of frames that yield no events or fail
  // afterwards.
  sink.begin_frame(frame);
  switch (message.frame_type) {
    case FrameType::kCommit: {
      if (auto done = translate_commit(body, receipt_time_us, sink, car); !done)
        return Unexpected{std::move(done).error()};
      break;
    }
    case FrameType::kIdentity:
    case FrameType::kAccount: {
      auto ev = message.frame_type == FrameType::kIdentity ? identity_view(body, receipt_time_us)
                                                           : account_view(body, receipt_time_us);
      if (!ev) return Unexpected{std::move(ev).error()};
      sink.accept(*ev);
      break;
    }
    case FrameType::kSync:
    case FrameType::kInfo:
    case FrameType::kUnknown:
      break;
  }
  return frame;
}

Result<DecodedFrame, DecodeError> translate_message(const DecodedMessage& message,
                                                    std::int64_t receipt_time_us,
                                                    const BlockMap* car) {
  EventCollector events;
  // Arguments are evaluated before the call, so `events` is filled when collected() moves from it.
  return collected(translate_message(message, receipt_time_us, events, car), events);
}

Result<FrameSummary, DecodeError> decode_frame(Bytes message, std::int64_t receipt_time_us,
                                               EventViewSink& sink) {
  // The arenas belong to the thread: a sink that called decode_frame from accept() would clear the
  // values still being translated.
  Scratch& s = scratch();
  auto decoded = decode_message(message, s.header, s.body);
  // `decoded` points into both arenas, so this has to finish before they are trimmed below.
  auto result = decoded ? translate_message(*decoded, receipt_time_us, sink)
                        : Result<FrameSummary, DecodeError>(Unexpected{std::move(decoded).error()});
  // A typical frame needs a few dozen values; keep no more than a large one's worth.
  constexpr std::size_t kKeptValues = 1 << 14;
  // The limit is 1 << 14 = 16384 values for each document. Smaller arenas keep their capacity for
  // the next call, and trimming also runs after a failed decode.
  s.header.release_if_larger_than(kKeptValues);
  s.body.release_if_larger_than(kKeptValues);
  return result;
}

Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t receipt_time_us) {
  EventCollector events;
  return collected(decode_frame(message, receipt_time_us, events), events);
}

}  // namespace driftwire
