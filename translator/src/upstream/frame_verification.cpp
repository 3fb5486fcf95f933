#include "upstream/frame_verification.hpp"

#include "base/logging.hpp"
#include "base/metrics.hpp"
#include "driftwire/core/rfc3339.hpp"

namespace driftwire {
namespace {

using verify::VerifyResult;

// Frames, and bytes of them, that may wait for keys before the upstream stops
// reading from the relay.
constexpr std::size_t kMaxWaitingFrames = 8192;
constexpr std::size_t kMaxWaitingBytes = std::size_t{64} << 20;

bool delivered(VerifyResult r) { return r == VerifyResult::kOk || r == VerifyResult::kNoPrevData; }

}  // namespace

FrameVerification::FrameVerification(const VerifySettings& settings, KeyDirectory* keys)
    : mode_(settings.mode == VerifyMode::kFull ? verify::VerifyMode::kFull
                                               : verify::VerifyMode::kTree),
      drop_unverifiable_(settings.on_unverifiable == OnUnverifiable::kDrop),
      keys_(mode_ == verify::VerifyMode::kFull ? keys : nullptr) {
  if (keys_ == nullptr) mode_ = verify::VerifyMode::kTree;
}

void FrameVerification::submit(Bytes message, std::int64_t receipt_time_us, FrameSink& sink) {
  Frame frame;
  frame.receipt_time_us = receipt_time_us;
  frame.arrived = KeyCache::Clock::now();
  examine(message, frame);
  if (waiting_.empty()) {
    if (settle(message, frame, sink)) return;
  } else {
    prefetch(frame);
  }
  frame.message.assign(message.begin(), message.end());
  waiting_bytes_ += frame.message.size();
  waiting_.push_back(std::move(frame));
}

void FrameVerification::resume(FrameSink& sink) {
  while (!waiting_.empty()) {
    Frame& frame = waiting_.front();
    if (!settle(frame.message, frame, sink)) return;
    waiting_bytes_ -= frame.message.size();
    waiting_.pop_front();
  }
}

void FrameVerification::clear() noexcept {
  waiting_.clear();
  waiting_bytes_ = 0;
}

bool FrameVerification::has_room() const noexcept {
  return waiting_.size() < kMaxWaitingFrames && waiting_bytes_ < kMaxWaitingBytes;
}

void FrameVerification::on_key_arrival(std::function<void()> wake) {
  if (keys_ != nullptr) keys_->on_resolved(std::move(wake));
}

void FrameVerification::examine(Bytes message, Frame& frame) {
  auto decoded = decode_message(message, header_doc_, body_doc_);
  // Nothing to check: the frame handler decodes it again and counts the error.
  if (!decoded) return;
  const CborValue& body = *decoded->body;
  frame.type = decoded->frame_type;
  if (frame.type == FrameType::kIdentity) {
    if (const CborValue* did = body.find("did"); did != nullptr && did->is_text())
      frame.did = did->text();
    return;
  }
  if (frame.type != FrameType::kCommit && frame.type != FrameType::kSync) return;

  frame.did = verify::signing_did(frame.type, body);
  if (const CborValue* seq = body.find("seq"); seq != nullptr) {
    std::int64_t value = 0;
    if (seq->get_int64(value)) frame.seq = value;
  }
  if (const CborValue* time = body.find("time"); time != nullptr && time->is_text())
    frame.time_us = parse_rfc3339_us(time->text());

  frame.check = verifier_.check(frame.type, body, mode_);
  frame.result = frame.check.result;
  if (!delivered(frame.result)) {
    frame.next = Next::kReject;
  } else if (mode_ == verify::VerifyMode::kFull) {
    frame.next = Next::kNeedsKey;
  }
}

bool FrameVerification::settle(Bytes message, Frame& frame, FrameSink& sink) {
  const bool checked = frame.type == FrameType::kCommit || frame.type == FrameType::kSync;
  if (frame.next == Next::kNeedsKey) {
    KeyCache& cache = keys_->cache();
    const auto now = KeyCache::Clock::now();
    const KeyCache::Entry* entry = cache.find(frame.did, now);
    if (entry == nullptr) {
      keys_->resolve(frame.did);
      return false;
    }
    if (!entry->key) {
      // No key to be had. After a failed signature that is still a failed
      // signature; otherwise the frame is unverifiable.
      frame.result = frame.refetched ? VerifyResult::kBadSignature : VerifyResult::kUnverifiable;
    } else {
      frame.result = verify::check_signature(frame.check, &*entry->key);
      // A key cached before the frame came may have rotated since: it is
      // fetched once more, at most once a minute per account, before the
      // frame is rejected.
      if (frame.result == VerifyResult::kBadSignature && !frame.refetched &&
          entry->fetched < frame.arrived && cache.may_refetch(frame.did, now)) {
        cache.note_refetch(frame.did, now);
        cache.forget(frame.did);
        keys_->resolve(frame.did);
        frame.refetched = true;
        return false;
      }
    }
    const bool pass = delivered(frame.result) ||
                      (frame.result == VerifyResult::kUnverifiable && !drop_unverifiable_);
    frame.next = pass ? Next::kDeliver : Next::kReject;
  }

  if (checked) metrics::commits_verified(frame.result).add();
  if (frame.next == Next::kReject) {
    reject(message, frame, frame.result, sink);
    return true;
  }
  // A changed identity may come with a new key: frames after this one use
  // the account's key as its document says now. A key fetched since this
  // frame came (for the frames behind it) already does.
  if (frame.type == FrameType::kIdentity && keys_ != nullptr && !frame.did.empty()) {
    KeyCache& cache = keys_->cache();
    const KeyCache::Entry* entry = cache.find(frame.did, KeyCache::Clock::now());
    if (entry != nullptr && entry->fetched < frame.arrived) cache.forget(frame.did);
  }
  sink.deliver(message, frame.receipt_time_us);
  return true;
}

void FrameVerification::reject(Bytes message, const Frame& frame, VerifyResult reason,
                               FrameSink& sink) {
  // Counted as any decoded frame is; only its events are held back.
  metrics::upstream_bytes_received().add(message.size());
  metrics::events_received(frame.type).add();
  if (frame.seq) metrics::cursor_seq().set(*frame.seq);
  if (frame.time_us) {
    const auto lag_us =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(frame.receipt_time_us) -
                                  static_cast<std::uint64_t>(*frame.time_us));
    metrics::upstream_lag_seconds().set(lag_us / 1'000'000);
  }
  if (log::enabled(log::Level::kWarn, log::kTargetUpstream)) {
    if (const auto left_out = rejections_.due(LogThrottle::Clock::now())) {
      const std::string_view label = verify::verify_result_label(reason);
      log::emit(log::Level::kWarn, log::kTargetUpstream, "commit rejected",
                {{"did", log::Str{frame.did}},
                 {"seq", frame.seq ? log::Value{*frame.seq} : log::Value{log::Text{"none"}}},
                 {"reason", log::Text{label}},
                 {"suppressed", *left_out}});
    }
  }
  sink.pass_over(frame.seq);
}

void FrameVerification::prefetch(const Frame& frame) {
  if (frame.next != Next::kNeedsKey) return;
  if (keys_->cache().find(frame.did, KeyCache::Clock::now()) != nullptr) return;
  keys_->resolve(frame.did);
}

}  // namespace driftwire
