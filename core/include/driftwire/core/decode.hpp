// Turns one firehose message (a CBOR header and a CBOR body) into its events,
// or into a classified error. Pure: no state between calls, no I/O, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driftwire/core/event.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

using Bytes = std::span<const std::uint8_t>;

class BlockMap;
class CborDocument;
class CborValue;

enum class FrameType : std::uint8_t { kCommit, kIdentity, kAccount, kSync, kInfo, kUnknown };
inline constexpr std::size_t kFrameTypeCount = static_cast<std::size_t>(FrameType::kUnknown) + 1;

// "commit", "identity", "account", "sync", "info", "unknown".
std::string_view frame_type_label(FrameType type) noexcept;

// What a frame is, besides its events.
struct FrameSummary {
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> frame_time_us;
  FrameType frame_type = FrameType::kUnknown;
};

// Receives the events of a frame one at a time, as views that are valid only
// during the call: into the message and the decoder's per-thread scratch.
class EventViewSink {
 public:
  // Before the frame's first event: its seq, time and type.
  virtual void begin_frame(const FrameSummary& /*frame*/) {}
  virtual void accept(const EventView& event) = 0;

 protected:
  ~EventViewSink() = default;
};

// A sink that keeps owned copies of the events.
struct EventCollector final : EventViewSink {
  std::vector<Event> events;
  void accept(const EventView& event) override { events.push_back(to_event(event)); }
};

struct DecodedFrame {
  std::optional<std::int64_t> seq;
  std::optional<std::int64_t> frame_time_us;
  std::vector<Event> events;
  FrameType frame_type = FrameType::kUnknown;
};

enum class DecodeErrorKind : std::uint8_t {
  kHeaderCbor,
  kBodyCbor,
  kBadFrame,
  kCarBlock,
  kMissingRecord,
  kRecordCbor,
  kUpstreamError,
};
inline constexpr std::size_t kDecodeErrorKindCount =
    static_cast<std::size_t>(DecodeErrorKind::kUpstreamError) + 1;

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::kBadFrame;
  // HeaderCbor, BodyCbor, BadFrame, CarBlock: the message. UpstreamError: `message`.
  std::string message;
  // MissingRecord, RecordCbor: the CID's text form.
  std::string cid;
  // RecordCbor: the record decoder's error in its debug text form.
  std::string source;
  // UpstreamError: `error`.
  std::string error;
};

// "header_cbor", "body_cbor", "bad_frame", "car_block", "missing_record",
// "record_cbor", "upstream_error".
std::string_view error_label(DecodeErrorKind kind) noexcept;
inline std::string_view error_label(const DecodeError& e) noexcept { return error_label(e.kind); }

// The debug text of an error, as logged: BadFrame("account.did missing"),
// MissingRecord { cid: "..." }, UpstreamError { error: "...", message: "..." }.
std::string debug_string(const DecodeError& error);

// One identity event from an "#identity" body, or BadFrame when the body is not a
// map or has no text `did`. Reads only `did`, `seq`, `time` and `handle`.
Result<Event, DecodeError> translate_identity(const CborValue& body, std::int64_t receipt_time_us);

// One account event from an "#account" body, or BadFrame when the body is not a
// map or has no text `did`. Reads only `did`, `seq`, `time`, `active` and `status`.
Result<Event, DecodeError> translate_account(const CborValue& body, std::int64_t receipt_time_us);

// Decodes one complete binary WebSocket message received at `receipt_time_us`
// (microseconds since the Unix epoch). Either every event of the frame or an error.
// The same as decode_message followed by translate_message.
Result<DecodedFrame, DecodeError> decode_frame(Bytes message, std::int64_t receipt_time_us);

// The same decoding, handing the frame's events to `sink` as they are
// translated instead of collecting them. On an error, the events already
// handed over belong to the failed frame and are to be discarded.
Result<FrameSummary, DecodeError> decode_frame(Bytes message, std::int64_t receipt_time_us,
                                               EventViewSink& sink);

// A message frame (op 1) whose header and body are decoded but not yet turned
// into events. The values live in the documents given to decode_message.
struct DecodedMessage {
  const CborValue* header = nullptr;
  const CborValue* body = nullptr;
  FrameType frame_type = FrameType::kUnknown;  // from the header's `t`
};

// The first half of decode_frame, for a caller that looks at a frame before
// translating it: decodes the header into `header_doc` and the body into
// `body_doc` and classifies the message. Fails exactly as decode_frame does on
// unreadable CBOR, a header that is not a map, an error frame (op -1) and any
// other op than 1.
Result<DecodedMessage, DecodeError> decode_message(Bytes message, CborDocument& header_doc,
                                                   CborDocument& body_doc);

// The second half of decode_frame: the frame's seq, time and events. `car`, when
// given, is the archive of this very commit body already indexed (read_car_into
// of its `blocks`, successfully), which is then not read again; it is ignored for
// other frame types.
Result<DecodedFrame, DecodeError> translate_message(const DecodedMessage& message,
                                                    std::int64_t receipt_time_us,
                                                    const BlockMap* car = nullptr);

// translate_message handing the events to `sink`, as decode_frame above does.
Result<FrameSummary, DecodeError> translate_message(const DecodedMessage& message,
                                                    std::int64_t receipt_time_us,
                                                    EventViewSink& sink,
                                                    const BlockMap* car = nullptr);

}  // namespace driftwire
