// The NATS message of one event: the subject by kind and collection, the
// event's JSON as data, the header Nats-Msg-Id "seq:index", and for JetStream
// the sequence the stream must end at before storing it. Refuses a message
// larger than the server accepts. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel/published_event.hpp"
#include "outputs/nats/nats_client.hpp"

namespace driftwire::nats {

inline constexpr const char* kMsgIdHeader = "Nats-Msg-Id";
inline constexpr const char* kExpectedSeqHeader = "Nats-Expected-Last-Sequence";

// Builds one message after another, reusing its texts.
class MessageBuilder {
 public:
  explicit MessageBuilder(std::string subject_prefix) : prefix_(std::move(subject_prefix)) {}

  // The message for `pe` with `json` (the event's JSON) as data, its
  // Nats-Msg-Id when the event has an id, and Nats-Expected-Last-Sequence
  // when `expected_last_seq` is given. Nullptr when the data and the header
  // block the client sends together exceed `max_payload` (0 or less: no
  // limit); the subject does not count.
  MsgPtr build(const PublishedEvent& pe, std::string_view json,
               std::optional<std::uint64_t> expected_last_seq, std::int64_t max_payload);

 private:
  std::string prefix_;
  std::string subject_;
  std::string msg_id_;
  std::string expected_;
};

// The Nats-Msg-Id text of `id`, empty without one: for log lines.
std::string msg_id_text(const std::optional<EventId>& id);

}  // namespace driftwire::nats
