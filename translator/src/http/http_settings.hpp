// The /health and /metrics endpoint's settings: the [translator.metrics] table.
#pragma once

#include <string>

namespace driftwire {

struct HttpSettings {
  std::string bind = "127.0.0.1:9001";  // host:port
};

}  // namespace driftwire
