// How the service logs: the [logging] table.
#pragma once

#include <string>

namespace driftwire {

struct LogSettings {
  std::string level = "info";     // filter directives, unless DRIFTWIRE_LOG overrides them
  std::string format = "pretty";  // exactly "json" selects JSON lines; anything else text
};

}  // namespace driftwire
