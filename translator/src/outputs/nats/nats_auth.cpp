/*
 * Picks a single NATS authentication method from the credentials file setting and the environment,
 * and copies its values into an Auth. Conflicts between methods are rejected before any is chosen,
 * so the order of the branches after that check decides nothing.
 */
#include "outputs/nats/nats_auth.hpp"

namespace driftwire::nats {
namespace {

const char* non_empty(const EnvLookup& env, const char* name) {
  const char* v = env(name);
  return v && *v ? v : nullptr;
}

}  // namespace

std::string_view describe(Auth::Kind kind) noexcept {
  switch (kind) {
    case Auth::Kind::kToken:
      return "token";
    case Auth::Kind::kUserPassword:
      return "user and password";
    case Auth::Kind::kCredentialsFile:
      return "credentials file";
    case Auth::Kind::kNone:
      break;
  }
  return "none";
}

Result<Auth, std::string> auth_from(std::string_view credentials_file, const EnvLookup& env) {
  const char* token = non_empty(env, kTokenVariable);
  const char* user = non_empty(env, kUserVariable);
  const char* password = non_empty(env, kPasswordVariable);
  // Either half of the user and password pair counts as that method. A token with only a user set
  // gives 0 + 1 + 1 = 2 and is refused as a conflict, not as an incomplete pair.
  const int methods =
      (credentials_file.empty() ? 0 : 1) + (token ? 1 : 0) + (user || password ? 1 : 0);
  if (methods > 1)
    return Unexpected{std::string(
        "more than one NATS authentication method given; set only one of credentials_file, "
        "DRIFTWIRE_NATS_TOKEN, or DRIFTWIRE_NATS_USER with DRIFTWIRE_NATS_PASSWORD")};
  Auth auth;
  if (!credentials_file.empty()) {
    auth.kind = Auth::Kind::kCredentialsFile;
    auth.credentials_file = credentials_file;
  } else if (token) {
    auth.kind = Auth::Kind::kToken;
    auth.token = token;
  } else if (user || password) {
    // Reached with at least one of the two set; a lone one is an error rather than a silent fall
    // back to no authentication.
    if (!user || !password)
      return Unexpected{
          std::string("DRIFTWIRE_NATS_USER and DRIFTWIRE_NATS_PASSWORD must be set together")};
    auth.kind = Auth::Kind::kUserPassword;
    auth.user = user;
    auth.password = password;
  }
  return auth;
}

}  // namespace driftwire::nats
