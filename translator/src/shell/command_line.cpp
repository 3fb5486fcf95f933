#include "shell/command_line.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "driftwire/version.hpp"

namespace driftwire {
namespace {

constexpr const char* kUsage = "Usage: driftwire-translator --config <CONFIG>\n";

// CLI11's usage line says only [OPTIONS]; ours names the one option needed.
class Formatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("\n") + kUsage;
  }
};

int usage_error(std::string_view what) {
  std::cerr << "error: " << what << "\n\n" << kUsage << "\nFor more information, try '--help'.\n";
  return 2;
}

}  // namespace

Result<std::filesystem::path, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"driftwire translator", kProgramName};
  std::string config;
  app.formatter(std::make_shared<Formatter>());
  // Not marked required: CLI11 would report a missing --config before an
  // unknown option, which hides the real mistake.
  CLI::Option* option = app.add_option("--config", config)
                            ->envname("DRIFTWIRE_CONFIG")
                            ->type_name("CONFIG")
                            ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help or --version
    return Unexpected{app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return Unexpected{app.exit(e, std::cout, std::cerr)};
    return Unexpected{usage_error(e.what())};
  }
  if (option->count() == 0 && config.empty())
    return Unexpected{
        usage_error("the following required argument was not provided: --config <CONFIG>")};
  return std::filesystem::path(config);
}

}  // namespace driftwire
