#include "shell/toml_diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace driftwire {
namespace {

toml::source_region region(std::uint32_t line, std::uint32_t column, std::uint32_t end_column) {
  toml::source_region r;
  r.begin = {line, column};
  r.end = {line, end_column};
  return r;
}

TEST(TomlDiagnostics, PositionedLayout) {
  const std::string doc = "[translator]\nbroadcast_buffer = \"many\"\r\nx = 1\n";
  struct Case {
    const char* name;
    toml::source_region at;
    std::string want;
  };
  const Case cases[] = {
      {"unknown position: the message alone", region(0, 0, 0), "bad"},
      {"caret as wide as the region, CR dropped", region(2, 20, 26),
       "TOML parse error at line 2, column 20\n  |\n2 | broadcast_buffer = \"many\"\n  |"
       "                    ^^^^^^\nbad"},
      {"region past the line's end: one caret", region(3, 9, 30),
       "TOML parse error at line 3, column 9\n  |\n3 | x = 1\n  |         ^\nbad"},
  };
  for (const Case& c : cases) EXPECT_EQ(positioned(doc, c.at, "bad"), c.want) << c.name;
}

TEST(TomlDiagnostics, DescribesValuesAsTheErrorTextsShowThem) {
  const toml::table doc = toml::parse(
      "s = \"x\\\"y\"\ni = -5\nf = 2.0\nn = nan\nb = true\na = [1]\nt = {}\nd = 1979-05-27\n");
  const std::pair<const char*, const char*> cases[] = {
      {"s", R"(string "x\"y")"},
      {"i", "integer `-5`"},
      {"f", "floating point `2.0`"},
      {"n", "floating point `NaN`"},
      {"b", "boolean `true`"},
      {"a", "sequence"},
      {"t", "map"},
      {"d", "map"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(describe_value(*doc.get(key)), want) << key;
}

TEST(TomlDiagnostics, RestatesARepeatedKeyAsWhichKeyInWhichTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"[translator]\nx = 1\nx = 2\n", "duplicate key `x` in table `translator`"},
      {"x = 1\nx = 2\n", "duplicate key `x` in document root"},
      {"[a]\n[a]\n", "duplicate key `a` in document root"},
  };
  for (const auto& [doc, want] : cases) {
    try {
      (void)toml::parse(doc);
      ADD_FAILURE() << doc << " parsed";
    } catch (const toml::parse_error& e) {
      EXPECT_EQ(restate_redefinition(doc, e), std::optional<std::string>(want)) << doc;
    }
  }
  try {
    (void)toml::parse("x = ");
  } catch (const toml::parse_error& e) {
    EXPECT_EQ(restate_redefinition("x = ", e), std::nullopt);  // not a repeated key
  }
}

}  // namespace
}  // namespace driftwire
