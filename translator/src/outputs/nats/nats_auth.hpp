// How the translator and driftwire-tail authenticate to NATS. Secrets come
// only from the environment or a credentials file; they are never logged,
// never taken from the command line, and never part of a URL.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "driftwire/core/result.hpp"

namespace driftwire::nats {

inline constexpr const char* kTokenVariable = "DRIFTWIRE_NATS_TOKEN";
inline constexpr const char* kUserVariable = "DRIFTWIRE_NATS_USER";
inline constexpr const char* kPasswordVariable = "DRIFTWIRE_NATS_PASSWORD";

struct Auth {
  enum class Kind { kNone, kToken, kUserPassword, kCredentialsFile };
  Kind kind = Kind::kNone;
  std::string token;
  std::string user;
  std::string password;
  std::string credentials_file;
};

// "none", "token", "user and password" or "credentials file": what a log
// line may say about the method, never the secret.
std::string_view describe(Auth::Kind kind) noexcept;

// The value of an environment variable, or nullptr when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// Chooses the one method given: `credentials_file` when not empty, the token
// variable, or the user and password variables (both needed). Variables set
// to an empty text count as unset. Two methods at once are refused, so that
// the one in use is never a surprise.
Result<Auth, std::string> auth_from(std::string_view credentials_file, const EnvLookup& env);

}  // namespace driftwire::nats
