// Building DecodeError values, shared by the frame decoder and the commit
// translation.
#pragma once

#include <string>
#include <utility>

#include "driftwire/core/decode.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

inline DecodeError make_decode_error(DecodeErrorKind kind, std::string message) {
  DecodeError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// BadFrame with `message`.
inline Unexpected<DecodeError> bad_frame(std::string message) {
  return Unexpected{make_decode_error(DecodeErrorKind::kBadFrame, std::move(message))};
}

}  // namespace driftwire
