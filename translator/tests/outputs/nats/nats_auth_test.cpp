/*
 * Checks how auth_from settles on one NATS login method, or refuses, given a credentials file name
 * and a variable lookup. Each table row feeds its own map through a lookup function, so the test
 * sets no real environment variables. The rows compare only the kind, so a separate call at the
 * end checks the user and password values.
 */
#include "outputs/nats/nats_auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

namespace driftwire::nats {
namespace {

using ::testing::HasSubstr;

TEST(NatsAuth, OneMethodFromTheEnvironmentOrAFile) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* name;
    std::string credentials_file;
    Env env;
    std::optional<Auth::Kind> kind;  // nullopt: refused
  } cases[] = {
      {"nothing", "", {}, Auth::Kind::kNone},
      {"token", "", {{kTokenVariable, "t0k"}}, Auth::Kind::kToken},
      {"user", "", {{kUserVariable, "u"}, {kPasswordVariable, "p"}}, Auth::Kind::kUserPassword},
      {"file", "x.creds", {}, Auth::Kind::kCredentialsFile},
      {"empty variables are unset",
       "",
       {{kTokenVariable, ""}, {kUserVariable, ""}, {kPasswordVariable, ""}},
       Auth::Kind::kNone},
      {"user alone", "", {{kUserVariable, "u"}}, std::nullopt},
      {"password alone", "", {{kPasswordVariable, "p"}}, std::nullopt},
      {"token and user",
       "",
       {{kTokenVariable, "t"}, {kUserVariable, "u"}, {kPasswordVariable, "p"}},
       std::nullopt},
      {"file and token", "x.creds", {{kTokenVariable, "t"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returns nullptr for a name missing from the map but "" for one set to empty, so the row with
    // three empty variables tests a different path from "nothing". The pointer stays valid because
    // the row outlives the call.
    const EnvLookup env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto got = auth_from(c.credentials_file, env);
    if (!c.kind) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error(), HasSubstr("DRIFTWIRE_NATS_"));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->kind, *c.kind);
  }
  const EnvLookup env = [](const char* name) -> const char* {
    // The string_view makes this compare text, not pointer addresses.
    if (std::string_view(name) == kUserVariable) return "me";
    return std::string_view(name) == kPasswordVariable ? "pw" : nullptr;
  };
  auto got = auth_from("", env);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->user, "me");
  EXPECT_EQ(got->password, "pw");
  EXPECT_EQ(describe(got->kind), "user and password");
}

}  // namespace
}  // namespace driftwire::nats
