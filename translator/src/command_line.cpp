/*
 * Turns the arguments into the config path, or into an exit code once the text is printed: 0 after
 * help or version, 2 after a usage error.
 */
#include "command_line.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

namespace driftwire {

Result<std::filesystem::path, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"driftwire translator", kProgramName};
  std::string config;
  // DRIFTWIRE_CONFIG satisfies required() too when the option is not given.
  app.add_option("--config", config)
      ->envname("DRIFTWIRE_CONFIG")
      ->required()
      ->type_name("CONFIG")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion);
  // CLI::Success derives from CLI::ParseError, so it has to be caught first.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help or --version
    return Unexpected{app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return Unexpected{app.exit(e, std::cout, std::cerr)};
    std::cerr << "error: " << e.what() << "\n\nUsage: " << kProgramName
              << " --config <CONFIG>\n\nFor more information, try '--help'.\n";
    return Unexpected{2};
  }
  return std::filesystem::path(config);
}

}  // namespace driftwire
