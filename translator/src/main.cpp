// Process entry of driftwire-translator (placeholder until the shell lands).
#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
  CLI::App app{"driftwire translator", "driftwire-translator"};
  std::string config;
  app.add_option("--config", config)->envname("DRIFTWIRE_CONFIG")->required();
  app.set_version_flag("-V,--version", "driftwire-translator " DW_VERSION);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
