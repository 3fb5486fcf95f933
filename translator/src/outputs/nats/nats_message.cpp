/*
 * Builds a message in three steps: the header texts, the size check that needs their lengths, then
 * the client's message with its headers. The texts live in members that are cleared for each
 * event, so nothing carries over from the one before.
 */
#include "outputs/nats/nats_message.hpp"

#include <charconv>
#include <cstring>
#include <new>

#include "outputs/nats/nats_subject.hpp"

namespace driftwire::nats {
namespace {

// The size of the header block the client sends: "NATS/1.0\r\n", each
// "Key: Value\r\n", and an empty line.
std::size_t header_bytes(std::string_view msg_id, std::string_view expected) {
  // 10 bytes for the version line and 2 for the empty line. An id "42:0" adds 11 + 2 + 4 + 2 = 19,
  // making 31.
  std::size_t n = 10 + 2;
  if (!msg_id.empty()) n += std::strlen(kMsgIdHeader) + 2 + msg_id.size() + 2;
  if (!expected.empty()) n += std::strlen(kExpectedSeqHeader) + 2 + expected.size() + 2;
  return n;
}

}  // namespace

MsgPtr MessageBuilder::build(const PublishedEvent& pe, std::string_view json,
                             std::optional<std::uint64_t> expected_last_seq,
                             std::int64_t max_payload) {
  msg_id_.clear();
  if (pe.id()) append_msg_id(msg_id_, *pe.id());
  expected_.clear();
  if (expected_last_seq) {
    // The largest 64-bit number has 20 digits, so the conversion always fits.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, *expected_last_seq);
    expected_.assign(buf, r.ptr);
  }
  const std::size_t size = json.size() + header_bytes(msg_id_, expected_);
  // A size equal to the limit passes. Testing for a positive limit first keeps the cast from
  // turning a negative one into a huge number.
  if (max_payload > 0 && size > static_cast<std::uint64_t>(max_payload)) return nullptr;
  subject_.clear();
  append_subject(subject_, prefix_, pe.kind(), pe.collection());
  natsMsg* raw = nullptr;
  if (natsMsg_Create(&raw, subject_.c_str(), nullptr, json.data(), static_cast<int>(json.size())) !=
      NATS_OK)
    throw std::bad_alloc();
  MsgPtr msg(raw);
  if (!msg_id_.empty()) natsMsgHeader_Set(raw, kMsgIdHeader, msg_id_.c_str());
  if (!expected_.empty()) natsMsgHeader_Set(raw, kExpectedSeqHeader, expected_.c_str());
  return msg;
}

std::string msg_id_text(const std::optional<EventId>& id) {
  std::string out;
  if (id) append_msg_id(out, *id);
  return out;
}

}  // namespace driftwire::nats
