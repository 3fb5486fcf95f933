/*
 * Turns error values into text for people: a report of one or more lines from an Error, and plain
 * texts for error codes.
 */
#include "base/error_report.hpp"

#include <fmt/format.h>

#include <string_view>

namespace driftwire {

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message;
  if (!error.causes.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = error.causes.size() > 1;
    for (std::size_t n = 0; n < error.causes.size(); ++n) {
      std::string_view rest = error.causes[n];
      bool first = true;
      for (;;) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        out += '\n';
        if (first && numbered) {
          out += fmt::format("{:>5}: ", n);
        } else {
          // Seven spaces equal the width of a prefix such as "    0: ", so the later lines of a
          // numbered cause align under its first.
          out += numbered ? "       " : "    ";
        }
        out += line;
        first = false;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  out += '\n';
  return out;
}

Error os_error(int errno_value) { return Error{os_error_text(errno_value), {}}; }

std::string io_error_text(const boost::system::error_code& ec) {
  // Only a system-category value is looked up as an errno; other categories number their errors
  // their own way.
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

}  // namespace driftwire
