// The step between the relay and the frame handler when verification is on:
// every #commit and #sync frame is checked against what its account signed
// before its records become events, and frames leave in the order they came.
// A frame whose signing key is still being fetched holds back every frame
// after it; the keys of the frames behind it are fetched meanwhile, so that a
// cold cache does not stall the stream one account at a time.
//
// A frame that fails is not handed on: it is counted, logged (at most one
// line a second, with the count of lines left out) and passed over, its seq
// recorded for the cursor as any frame's is once its events have gone.
// One thread (the upstream's); lives as long as the upstream task.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/log_throttle.hpp"
#include "driftwire/core/cbor.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/verify/frame_verifier.hpp"
#include "upstream/key_directory.hpp"
#include "upstream/upstream_settings.hpp"

namespace driftwire {

// Where the frames go, in order.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A frame that passed, or that has nothing to check (the frame handler
  // decodes it and does the rest, decode errors included).
  virtual void deliver(Bytes message, std::int64_t receipt_time_us) = 0;
  // A frame that was rejected: nothing of it reaches the outputs, but the
  // cursor may move past it.
  virtual void pass_over(std::optional<std::int64_t> seq) = 0;
};

class FrameVerification {
 public:
  // `keys` is needed in full mode (it must outlive this); `settings.mode` is
  // not kOff.
  FrameVerification(const VerifySettings& settings, KeyDirectory* keys);

  // Takes one binary message, in arrival order: decides it (and any frames
  // waiting whose keys are known) at once, or keeps a copy until its key is.
  void submit(Bytes message, std::int64_t receipt_time_us, FrameSink& sink);

  // Decides the waiting frames, first to last, until one still lacks its key.
  // Call after a key arrived.
  void resume(FrameSink& sink);

  // Drops the waiting frames: their connection ended, and the relay sends
  // them again from the cursor, which never passed them.
  void clear() noexcept;

  // Whether more frames may be taken: false while as many frames or bytes
  // wait as the upstream allows (it then stops reading).
  bool has_room() const noexcept;

  // `wake` is called (on the upstream's thread) whenever a key arrived, so
  // that the caller resumes; empty to stop being told.
  void on_key_arrival(std::function<void()> wake);
  std::size_t waiting() const noexcept { return waiting_.size(); }

 private:
  enum class Next : std::uint8_t { kDeliver, kReject, kNeedsKey };
  struct Frame {
    std::vector<std::uint8_t> message;  // a copy while it waits
    std::int64_t receipt_time_us = 0;
    KeyCache::Clock::time_point arrived;
    FrameType type = FrameType::kUnknown;
    std::string did;  // whose key signed it (#commit, #sync); whose identity changed (#identity)
    std::optional<std::int64_t> seq;
    std::optional<std::int64_t> time_us;
    Next next = Next::kDeliver;
    verify::VerifyResult result = verify::VerifyResult::kOk;  // of the checks done so far
    verify::FrameCheck check;                                 // kNeedsKey: for the signature step
    bool refetched = false;  // its key is fetched again after a failed signature
  };

  // Reads and checks all but the signature of `message` into `frame`.
  void examine(Bytes message, Frame& frame);
  // Settles `frame` if it can: true once it went to `sink`.
  bool settle(Bytes message, Frame& frame, FrameSink& sink);
  void reject(Bytes message, const Frame& frame, verify::VerifyResult reason, FrameSink& sink);
  // Fetches the key of a frame that will need it, unless known or on its way.
  void prefetch(const Frame& frame);

  verify::VerifyMode mode_;
  bool drop_unverifiable_;
  KeyDirectory* keys_;
  verify::FrameVerifier verifier_;
  CborDocument header_doc_;
  CborDocument body_doc_;
  std::deque<Frame> waiting_;
  std::size_t waiting_bytes_ = 0;
  LogThrottle rejections_;
};

}  // namespace driftwire
