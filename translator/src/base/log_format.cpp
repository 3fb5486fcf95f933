/*
 * Turns one log event into bytes appended to a string the caller owns; nothing is written to a
 * file descriptor here and no state is kept between calls. append_line picks the JSON or the text
 * layout from the LineFormat, and both take the time from append_timestamp and the level from
 * level_name. Field values then go through append_json_value or append_text_value. Messages,
 * targets and textual JSON values pass a UTF-8 check on the way, and bytes that fail it are
 * replaced by a lossy conversion.
 */
#include "base/log_format.hpp"

#include <chrono>

#include "driftwire/core/debug_text.hpp"
#include "driftwire/core/json_writer.hpp"
#include "driftwire/core/utf8.hpp"

namespace driftwire::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  // Reached only by a Level outside the five enumerators, which a cast can produce.
  return "TRACE";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::kError:
      return "\x1b[31m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kInfo:
      return "\x1b[32m";
    case Level::kDebug:
      return "\x1b[34m";
    case Level::kTrace:
      return "\x1b[35m";
  }
  return "";
}

// Fills the buffer from the right, so short values get leading zeros: 7 with width 2 gives "07".
// Digits beyond the width are dropped. The value must not be negative, and the width must not
// exceed the 20 bytes of the buffer.
void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Text that reaches a line must be UTF-8 whatever its origin (paths are bytes).
void append_utf8(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    out.append(text);
  } else {
    out.append(utf8_lossy(text));
  }
}

void append_json_text(std::string& out, std::string_view text) {
  if (is_valid_utf8(text)) {
    append_json_string(out, text);
  } else {
    append_json_string(out, utf8_lossy(text));
  }
}

// The last branch assumes Text: an alternative added to Value without its own test here would make
// std::get throw.
void append_text_value(std::string& out, const Value& value) {
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    append_json_int(out, *i);
  } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
    append_json_uint(out, *u);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (const auto* s = std::get_if<Str>(&value)) {
    append_quoted(out, s->text);
  } else {
    append_utf8(out, std::get<Text>(value).text);
  }
}

// Both string kinds must be caught before the fallback, since append_text_value writes a Text
// without quotes, which is not valid JSON.
void append_json_value(std::string& out, const Value& value) {
  if (const auto* s = std::get_if<Str>(&value)) {
    append_json_text(out, s->text);
  } else if (const auto* t = std::get_if<Text>(&value)) {
    append_json_text(out, t->text);
  } else {
    append_text_value(out, value);  // numbers and booleans read the same in JSON
  }
}

}  // namespace

void append_timestamp(std::string& out, std::int64_t unix_us) {
  using namespace std::chrono;
  const sys_time<microseconds> t{microseconds{unix_us}};
  // floor rounds towards the past, so the time within the day stays non-negative before 1970 too:
  // -1 gives 1969-12-31 and 23:59:59.999999.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const std::int64_t in_day = (t - day).count();
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  // For in_day = 43'200'123'456 the divisions give 12 hours, 720 % 60 = 0 minutes, 43'200 % 60 = 0
  // seconds and 123456 microseconds.
  append_digits(out, in_day / 3'600'000'000, 2);
  out += ':';
  append_digits(out, in_day / 60'000'000 % 60, 2);
  out += ':';
  append_digits(out, in_day / 1'000'000 % 60, 2);
  out += '.';
  append_digits(out, in_day % 1'000'000, 6);
  out += 'Z';
}

void append_line(std::string& out, const LineFormat& format, std::int64_t unix_us, Level level,
                 std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
  if (format.json) {
    out += "{\"timestamp\":\"";
    append_timestamp(out, unix_us);
    out += "\",\"level\":\"";
    out += level_name(level);
    out += "\",\"fields\":{\"message\":";
    append_json_text(out, message);
    for (const Field& f : fields) {
      out += ',';
      append_json_string(out, f.name);
      out += ':';
      append_json_value(out, f.value);
    }
    out += "},\"target\":";
    append_json_text(out, target);
    out += "}\n";
    return;
  }

  const std::string_view name = level_name(level);
  // Level names have four or five letters, so one space is enough to align INFO and WARN with the
  // others.
  const std::string_view pad = name.size() < 5 ? std::string_view(" ") : std::string_view();
  if (format.ansi) {
    out += kDim;
    append_timestamp(out, unix_us);
    out += kReset;
    out += ' ';
    out += level_colour(level);
    out += pad;
    out += name;
    out += kReset;
    out += ' ';
    out += kDim;
    append_utf8(out, target);
    out += kReset;
    out += kDim;
    out += ':';
    out += kReset;
    out += ' ';
  } else {
    append_timestamp(out, unix_us);
    out += ' ';
    out += pad;
    out += name;
    out += ' ';
    append_utf8(out, target);
    out += ": ";
  }
  append_utf8(out, message);
  for (const Field& f : fields) {
    out += ' ';
    // Each styled piece ends with its own reset, so the value after the equals sign prints in the
    // terminal's default style.
    if (format.ansi) {
      out += kItalic;
      out += f.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += f.name;
      out += '=';
    }
    append_text_value(out, f.value);
  }
  out += '\n';
}

}  // namespace driftwire::log
