// driftwire-decode: decodes a capture file of firehose messages with the service's
// own decoder and prints one compact JSON line per message, or only the events.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "driftwire/core/capture.hpp"
#include "driftwire/core/decode.hpp"
#include "driftwire/core/event.hpp"
#include "driftwire/core/json_writer.hpp"
#include "driftwire/version.hpp"
#include "file_bytes.hpp"

namespace {

using driftwire::CaptureMessage;
using driftwire::CaptureReader;

constexpr const char* kName = "driftwire-decode";

void append_result_line(
    std::string& out, std::size_t index,
    const driftwire::Result<driftwire::DecodedFrame, driftwire::DecodeError>& r) {
  out += "{\"index\":";
  driftwire::append_json_uint(out, index);
  if (!r) {
    out += ",\"ok\":false,\"error\":";
    driftwire::append_json_string(out, driftwire::error_label(r.error()));
    out += ",\"detail\":";
    driftwire::append_json_string(out, driftwire::debug_string(r.error()));
    out += "}\n";
    return;
  }
  out += ",\"ok\":true,\"frame_type\":";
  driftwire::append_json_string(out, driftwire::frame_type_label(r->frame_type));
  if (r->seq) {
    out += ",\"seq\":";
    driftwire::append_json_int(out, *r->seq);
  }
  if (r->frame_time_us) {
    out += ",\"frame_time_us\":";
    driftwire::append_json_int(out, *r->frame_time_us);
  }
  out += ",\"events\":[";
  for (std::size_t i = 0; i < r->events.size(); ++i) {
    if (i > 0) out += ',';
    driftwire::append_event_json(out, r->events[i]);
  }
  out += "]}\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Decodes a capture of firehose messages (each a 4-byte little-endian length and the "
      "message) and prints one JSON line per message.",
      kName};
  std::int64_t receipt_time_us = 1700000000000000;
  std::string path = "-";
  bool events_only = false;
  app.add_option("--receipt-time-us", receipt_time_us,
                 "Receipt time stamped on every event, in microseconds since the Unix epoch")
      ->capture_default_str();
  app.add_flag("--events", events_only, "Print only the events, one JSON object per line");
  app.add_option("FILE", path, "Capture file; standard input when absent or -");
  app.set_version_flag("-V,--version", std::string(kName) + " " + driftwire::kVersion);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help exits 0; a usage error exits 2, apart from the 1 of a capture problem.
    return app.exit(e) == 0 ? 0 : 2;
  }

  // The whole input in one piece: its size, then one read (standard input
  // that is not a file: a buffer that doubles as it fills).
  auto data =
      path == "-" ? driftwire::tools::read_fd(STDIN_FILENO) : driftwire::tools::read_file(path);
  if (!data) {
    const std::string why =
        path == "-" ? "cannot read standard input: " + data.error() : data.error();
    std::fprintf(stderr, "%s: %s\n", kName, why.c_str());
    return 1;
  }

  CaptureReader reader(data->bytes());
  CaptureMessage msg;
  std::string out;
  std::size_t index = 0;
  for (; reader.next(msg); ++index) {
    const auto r = driftwire::decode_frame(msg.bytes, receipt_time_us);
    if (!events_only) {
      append_result_line(out, index, r);
    } else if (r) {
      for (const auto& ev : r->events) {
        driftwire::append_event_json(out, ev);
        out += '\n';
      }
    } else {
      // Keep standard output to events only, but do not hide the failure.
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
      std::fflush(stdout);
      std::fprintf(stderr, "%s: message %zu: %s\n", kName, index,
                   driftwire::debug_string(r.error()).c_str());
    }
    if (out.size() >= (1 << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (reader.truncated()) {
    std::fprintf(stderr, "%s: %s\n", kName, reader.truncation().c_str());
    return 1;
  }
  return std::ferror(stdout) ? 1 : 0;
}
