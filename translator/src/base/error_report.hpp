// How an error value is shown to a person: the start-up report on standard
// error, and the text of operating-system errors.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

#include "base/error.hpp"
#include "os_error.hpp"

namespace driftwire {

// "Error: {message}", then, when there are causes, an empty line, "Caused by:"
// and the causes with every line indented by four spaces; two or more causes
// are numbered from 0 (right-aligned in five columns). Ends with a line feed.
std::string format_error_report(const Error& error);

// The text of an I/O error: os_error_text for system errors, else the
// category's message ("End of file", "The socket was closed due to a timeout").
std::string io_error_text(const boost::system::error_code& ec);

// An operating-system error as an Error: its os_error_text, no causes.
Error os_error(int errno_value);

}  // namespace driftwire
