// The configuration file: one TOML document read once at start and mapped onto
// `Config`, with a default for every optional key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/log_settings.hpp"
#include "channel/channel_settings.hpp"
#include "http/http_settings.hpp"
#include "outputs/event_log/event_log_settings.hpp"
#include "outputs/ipc/ipc_settings.hpp"
#include "outputs/nats/nats_settings.hpp"
#include "outputs/websocket/websocket_settings.hpp"
#include "upstream/upstream_settings.hpp"

namespace driftwire {

// [translator]: the upstream's keys, the channel's, the Unix socket's, and the
// tables of the other tasks.
struct TranslatorSection : UpstreamSettings, IpcSettings, ChannelSettings {
  HttpSettings metrics;
  WebSocketSettings websocket;
  std::optional<NatsSettings> nats;
  std::optional<EventLogSettings> event_log;
};

struct Config {
  LogSettings logging;
  TranslatorSection translator;
};

// Maps a TOML document (UTF-8, an optional byte-order mark allowed) onto
// Config. Unknown keys are ignored. The error is the TOML reader's message,
// which starts with "TOML parse error at line L, column C" and an excerpt of
// the line whenever the position of the fault is known.
Result<Config, std::string> parse_config(std::string_view text);

// Reads and parses the file at `path`. The error's message is
// "load config from {path}" and its one cause is the read or parse error.
Result<Config, Error> load_config(const std::filesystem::path& path);

}  // namespace driftwire
