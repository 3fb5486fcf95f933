/*
 * Sets up the JetStream stream and reads where it ends, through blocking client calls on the
 * caller's context. JetStreamPublisher::start_round runs ensure_stream until it has succeeded
 * once, then read_stream_end, whose sequence and message id restart the ledger. A stream found
 * missing at that second step is flagged, so that the caller goes back to ensure_stream.
 */
#include "outputs/nats/jetstream_stream.hpp"

#include "base/logging.hpp"
#include "outputs/nats/nats_client.hpp"
#include "outputs/nats/nats_message.hpp"
#include "outputs/nats/nats_subject.hpp"

namespace driftwire::nats {

Result<Ok, std::string> ensure_stream(jsCtx* js, const StreamSettings& stream,
                                      std::string_view subject_prefix) {
  const char* name = stream.name.c_str();
  jsStreamInfo* si = nullptr;
  jsErrCode je{};
  natsStatus s = js_GetStreamInfo(&si, js, name, nullptr, &je);
  bool created = false;
  if (s != NATS_OK) {
    // Only a definite not-found answer leads to creation. After a timeout, say, the stream may
    // well exist, so the caller has to retry.
    if (je != JSStreamNotFoundErr)
      return Unexpected{"cannot look up stream " + stream.name + ": " + error_text(s)};
    const std::string subjects = std::string(subject_prefix) + ".>";
    const char* subject_list[] = {subjects.c_str()};
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = name;
    cfg.Subjects = subject_list;
    cfg.SubjectsLen = 1;
    cfg.Storage = js_FileStorage;
    cfg.Retention = js_LimitsPolicy;
    cfg.Discard = js_DiscardOld;
    constexpr std::int64_t kNanosPerSec = 1'000'000'000;
    // JetStream takes ages in nanoseconds: 24 hours become 24 * 3600 * 1'000'000'000 =
    // 86'400'000'000'000. Zero stays zero, which is no age limit.
    cfg.MaxAge = static_cast<std::int64_t>(stream.max_age_hours) * 3600 * kNanosPerSec;
    // For bytes the server's "no limit" is -1, so the settings' 0 is translated.
    cfg.MaxBytes = stream.max_bytes == 0 ? -1 : static_cast<std::int64_t>(stream.max_bytes);
    cfg.Replicas = static_cast<std::int64_t>(stream.replicas);
    cfg.Duplicates = static_cast<std::int64_t>(stream.duplicate_window_secs) * kNanosPerSec;
    s = js_AddStream(&si, js, &cfg, nullptr, &je);
    if (s != NATS_OK)
      return Unexpected{"cannot create stream " + stream.name + ": " + error_text(s)};
    created = true;
  }
  // Filled by the lookup or by the creation, whichever succeeded, so one release serves both
  // paths.
  jsStreamInfo_Destroy(si);
  DW_LOG(log::Level::kInfo, log::kTargetNats, "JetStream stream ready",
         {{"stream", log::Str{stream.name}}, {"created", created}});
  return Ok{};
}

Result<StreamEnd, StreamReadError> read_stream_end(jsCtx* js, const std::string& stream) {
  const char* name = stream.c_str();
  jsStreamInfo* si = nullptr;
  jsErrCode je{};
  natsStatus s = js_GetStreamInfo(&si, js, name, nullptr, &je);
  if (s != NATS_OK) {
    return Unexpected{StreamReadError{"cannot read stream " + stream + ": " + error_text(s),
                                      je == JSStreamNotFoundErr}};
  }
  StreamEnd end;
  end.last_seq = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  if (end.last_seq == 0) return end;
  natsMsg* raw = nullptr;
  s = js_GetMsg(&raw, js, name, end.last_seq, nullptr, &je);
  MsgPtr msg(raw);
  if (s != NATS_OK) {
    // Limits can remove the last message while the stream keeps its sequence, so last_seq is still
    // returned, without an id.
    if (je == JSNoMessageFoundErr) return end;
    return Unexpected{
        StreamReadError{"cannot read the last message of " + stream + ": " + error_text(s)}};
  }
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg.get(), kMsgIdHeader, &value) == NATS_OK && value)
    end.last_id = parse_msg_id(value);
  return end;
}

}  // namespace driftwire::nats
