// The process-wide structured logging facility: level, target, message and
// named fields, written as one text or JSON line on standard output.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace driftwire {
struct LogSettings;
}

namespace driftwire::log {

enum class Level : std::uint8_t { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

inline constexpr std::string_view kTargetMain = "driftwire_translator";
inline constexpr std::string_view kTargetUpstream = "driftwire_translator::upstream";
inline constexpr std::string_view kTargetIpc = "driftwire_translator::ipc_server";
inline constexpr std::string_view kTargetNats = "driftwire_translator::nats";
inline constexpr std::string_view kTargetWebSocket = "driftwire_translator::websocket_server";
inline constexpr std::string_view kTargetEventLog = "driftwire_translator::event_log";

// A plain string value: quoted with escapes in text output.
struct Str {
  std::string_view text;
};
// A value given through its text form (an address, a path, an error): written
// as it is in text output.
struct Text {
  std::string_view text;
};

using Value = std::variant<std::int64_t, std::uint64_t, bool, Str, Text>;

struct Field {
  std::string_view name;
  Value value;
};

// Installs the process-wide facility from the [logging] settings, once, before
// any task starts. The filter is DRIFTWIRE_LOG when it is set and every one of
// its directives parses (an empty value has none and lets nothing through);
// otherwise `settings.level`, whose bad directives are
// skipped with an "ignoring `{}`: {}" line on standard error. Text output
// carries ANSI colours unless NO_COLOR is set to a non-empty value. Until this
// runs, every event is dropped.
void install_logging(const LogSettings& settings);

inline constexpr const char* kFilterVariable = "DRIFTWIRE_LOG";

// True when an event of `level` from `target` passes the installed filter.
// Cheap: callers check it before formatting anything.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one event as one whole line. Call only when enabled() said yes.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

}  // namespace driftwire::log

// DW_LOG(level, target, message, {fields...}): formats nothing when the level is off.
#define DW_LOG(level, target, ...)                            \
  do {                                                        \
    if (::driftwire::log::enabled((level), (target)))         \
      ::driftwire::log::emit((level), (target), __VA_ARGS__); \
  } while (0)
