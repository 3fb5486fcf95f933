// Mapping of the TOML document onto Config. Faults are reported the way a
// person fixing the file needs them: the position, an excerpt of the line with
// a caret under the offending text, then what was wrong.
#include "shell/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/ascii_text.hpp"
#include "base/error_report.hpp"
#include "base/http_url.hpp"
#include "base/whole_file.hpp"
#include "driftwire/core/debug_text.hpp"
#include "driftwire/core/utf8.hpp"
#include "shell/toml_diagnostics.hpp"

namespace driftwire {
namespace {

constexpr std::string_view kBom = "\xef\xbb\xbf";

// JetStream keeps sizes, and ages in nanoseconds, in signed 64-bit numbers,
// and allows at most five replicas.
constexpr std::uint64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
// The division rounds down to 2,562,047 hours, about 292 years, so any accepted age still fits
// when turned into nanoseconds.
constexpr std::uint64_t kMaxAgeHours = kMaxInt64 / 3'600'000'000'000;
constexpr std::uint64_t kMaxReplicas = 5;
// A parsed key takes a few hundred bytes: ten million of them is already
// gigabytes. A key older than a year is better fetched again.
constexpr std::uint64_t kMaxKeyCacheEntries = 10'000'000;
constexpr std::uint64_t kMaxKeyCacheTtlSecs = 365 * 24 * 3600;

// ---- mapping ---------------------------------------------------------------

class Mapper {
 public:
  // Keeps only a view: the text must outlive the Mapper, and must be the text that was parsed, or
  // positions and excerpts would not match.
  explicit Mapper(std::string_view doc) : doc_(doc) {}

  // The first fault found, and the signal to stop for all mapping code. Once it is set, the
  // settings may be half filled, so parse_config returns the error and drops them.
  std::optional<std::string> error;

  void fail(const toml::node& at, std::string_view message) {
    // Later faults are ignored, so a follow-on complaint can't replace the one that came first.
    if (!error) error = positioned(doc_, at.source(), message);
  }
  void invalid_type(const toml::node& n, std::string_view expected) {
    fail(n, fmt::format("invalid type: {}, expected {}", describe_value(n), expected));
  }

  // On a wrong type `out` keeps what it held, usually the default. Callers that go on to use `out`
  // check `error` first.
  void text(const toml::node& n, std::string& out, std::string_view expected = "a string") {
    if (const auto* s = n.as_string()) {
      out = s->get();
    } else {
      invalid_type(n, expected);
    }
  }
  void path(const toml::node& n, std::filesystem::path& out) {
    std::string s;
    text(n, s, "path string");
    // each_known visits nothing once a fault is recorded, so an error seen here comes from the
    // text() call just above. The same holds for the other checks of `error` that follow a read.
    if (!error) out = std::move(s);
  }
  template <class U>
  void unsigned_int(const toml::node& n, U& out, std::string_view type_name) {
    const auto* i = n.as_integer();
    if (!i) return invalid_type(n, type_name);
    // TOML integers arrive signed, so a negative must be refused before the cast: -1 would
    // otherwise become the largest value of U. `type_name` only words the message; no upper limit
    // is checked here, that is left to bounded().
    const std::int64_t v = i->get();
    if (v < 0)
      return fail(n, fmt::format("invalid value: integer `{}`, expected {}", v, type_name));
    out = static_cast<U>(v);
  }
  // An unsigned integer from `min` to `max`.
  void bounded(const toml::node& n, std::uint64_t& out, std::uint64_t min, std::uint64_t max) {
    // Stores the number before checking its range, so after a fault `out` may hold the refused
    // value. With replicas = 6 the message reads "integer `6`, expected 1 to 5"; a negative number
    // is already refused by unsigned_int, with "expected u64".
    unsigned_int(n, out, "u64");
    if (!error && (out < min || out > max))
      fail(n, fmt::format("invalid value: integer `{}`, expected {} to {}", out, min, max));
  }
  void boolean(const toml::node& n, bool& out) {
    if (const auto* b = n.as_boolean()) {
      out = b->get();
    } else {
      invalid_type(n, "a boolean");
    }
  }
  void text_list(const toml::node& n, std::vector<std::string>& out) {
    const auto* arr = n.as_array();
    if (!arr) return invalid_type(n, "a sequence");
    // A list in the file replaces the default and doesn't add to it. An empty unlimited_addresses
    // therefore exempts no address, not even the loopback ones.
    out.clear();
    for (const toml::node& item : *arr) {
      std::string s;
      text(item, s);
      // Stops at the first item that isn't a string; the items before it stay in `out`.
      if (error) return;
      out.push_back(std::move(s));
    }
  }

  // Visits the known keys of `table` in the order they appear in the document,
  // so that the first fault in the file is the one reported.
  template <class Visit>
  void each_known(const toml::table& table, std::initializer_list<std::string_view> known,
                  Visit&& visit) {
    // The table iterates in its own key order, not the file's, so the wanted entries are gathered
    // here and sorted by position. The pointers refer into `table`, which must stay unchanged
    // until the visits are done. Keys outside `known` are skipped without a fault, so a misspelt
    // optional key leaves its default in force.
    std::vector<std::pair<const toml::key*, const toml::node*>> present;
    for (auto&& [key, node] : table) {
      if (std::find(known.begin(), known.end(), key.str()) != known.end())
        present.emplace_back(&key, &node);
    }
    std::sort(present.begin(), present.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.first->source().begin;
      const auto& pb = b.first->source().begin;
      // Line first, then column, which orders keys that share a line, as in an inline table: (3,
      // 5) comes before (3, 20), and both before (4, 1).
      return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    for (const auto& [key, node] : present) {
      // Checked before each visit, so nothing after the first fault is read. Nested tables share
      // the same `error`, and a fault inside one also ends the walk of the table around it.
      if (error) return;
      visit(key->str(), *node);
    }
  }

  void logging(const toml::node& n, LogSettings& out) {
    const auto* t = n.as_table();
    if (!t) return invalid_type(n, "struct Logging");
    // Only the type is checked here: any string is accepted for either key.
    each_known(*t, {"level", "format"}, [&](std::string_view key, const toml::node& v) {
      text(v, key == "level" ? out.level : out.format);
    });
  }

  void metrics(const toml::node& n, HttpSettings& out) {
    const auto* t = n.as_table();
    if (!t) return invalid_type(n, "struct Metrics");
    each_known(*t, {"bind"}, [&](std::string_view, const toml::node& v) { text(v, out.bind); });
  }

  void nats(const toml::node& n, NatsSettings& out) {
    const auto* t = n.as_table();
    if (!t) return invalid_type(n, "struct Nats");
    each_known(*t,
               {"url", "subject_prefix", "jetstream", "stream", "max_age_hours", "max_bytes",
                "replicas", "duplicate_window_secs", "credentials_file", "tls_ca_file"},
               [&](std::string_view key, const toml::node& v) {
                 // Exactly one of these tests matches on each visit, since each_known passes one
                 // known key at a time. A new key has to go into the list above as well, or its
                 // test here is never reached.
                 if (key == "url") nats_url(v, out.url);
                 if (key == "subject_prefix") {
                   text(v, out.subject_prefix);
                   // Checked only when the value was a string; otherwise the subject prefix would
                   // still hold its earlier value and the test would say nothing about the file.
                   if (!error && !nats::is_subject_prefix(out.subject_prefix))
                     fail(v,
                          "invalid subject prefix: expected dot-separated tokens without "
                          "spaces, '*' or '>'");
                 }
                 if (key == "jetstream") boolean(v, out.jetstream);
                 if (key == "stream") {
                   text(v, out.stream);
                   if (!error && !nats::is_stream_name(out.stream))
                     fail(v,
                          "invalid stream name: expected 1 to 255 printable characters "
                          "without spaces, '.', '*', '>', '/' or '\\'");
                 }
                 if (key == "max_age_hours") bounded(v, out.max_age_hours, 0, kMaxAgeHours);
                 if (key == "max_bytes") bounded(v, out.max_bytes, 0, kMaxInt64);
                 if (key == "replicas") bounded(v, out.replicas, 1, kMaxReplicas);
                 if (key == "duplicate_window_secs")
                   bounded(v, out.duplicate_window_secs, 1, kMaxAgeHours * 3600);
                 if (key == "credentials_file") path(v, out.credentials_file);
                 if (key == "tls_ca_file") path(v, out.tls_ca_file);
               });
    // Compares two keys, so it waits until both have been read, in whichever order they stand; a
    // key left out takes part with its default. With max_age_hours = 1 a window of 3600 passes and
    // 3601 fails, while 0 hours skips the check. The product can't overflow because max_age_hours
    // is capped at kMaxAgeHours. The fault is placed at the table, as it belongs to neither key
    // alone.
    if (!error && out.max_age_hours != 0 && out.duplicate_window_secs > out.max_age_hours * 3600)
      fail(*t, "duplicate_window_secs must not exceed max_age_hours");
  }

  // The URL is checked here so that a bad one stops the service at start. Its
  // text is never shown: it might carry a password.
  void nats_url(const toml::node& n, std::string& out) {
    text(n, out);
    if (error) return;
    if (auto servers = nats::parse_server_list(out); !servers) {
      const auto& at = n.source().begin;
      // Set directly and not through fail(), whose message would include an excerpt of the line
      // and with it the URL. Only the line number is given. No earlier fault is overwritten, since
      // the return above has ruled one out.
      error = fmt::format("invalid translator.nats.url at line {}: {}", at.line, servers.error());
    }
  }

  void event_log(const toml::node& n, EventLogSettings& out) {
    const auto* t = n.as_table();
    if (!t) return invalid_type(n, "struct EventLog");
    // No key is required in this table: those left out keep the defaults of EventLogSettings.
    each_known(*t, {"path", "retention_hours", "max_bytes"},
               [&](std::string_view key, const toml::node& v) {
                 if (key == "path") path(v, out.path);
                 if (key == "retention_hours") hours(v, out.retention);
                 if (key == "max_bytes") bounded(v, out.max_bytes, 1, kMaxInt64);
               });
  }

  // A positive number of hours, whole or not, up to kMaxAgeHours.
  void hours(const toml::node& n, std::chrono::microseconds& out) {
    double h = 0;
    // TOML tells 24 from 24.0, so both number types are taken and handled as a double from here
    // on.
    if (const auto* i = n.as_integer()) {
      h = static_cast<double>(i->get());
    } else if (const auto* f = n.as_floating_point()) {
      h = f->get();
    } else {
      return invalid_type(n, "a number of hours");
    }
    // Written as a negated range so that NaN, which TOML allows as a float and which fails every
    // comparison, is refused too. The upper limit also keeps the conversion below within a signed
    // 64-bit number.
    if (!(h > 0 && h <= static_cast<double>(kMaxAgeHours)))
      return fail(n, fmt::format("invalid value: `{}`, expected a number of hours above 0 and "
                                 "up to {}",
                                 h, kMaxAgeHours));
    // One hour is 3600e6 microseconds, so 0.5 gives 1,800,000,000. The cast drops any fraction of
    // a microsecond.
    out = std::chrono::microseconds(static_cast<std::int64_t>(h * 3600e6));
  }

  void websocket(const toml::node& n, WebSocketSettings& out) {
    const auto* t = n.as_table();
    if (!t) return invalid_type(n, "struct WebSocket");
    each_known(*t,
               {"bind", "max_subscribers", "ping_timeout_secs", "max_pending",
                "max_pending_per_address", "max_subscribers_per_address", "unlimited_addresses",
                "request_timeout_secs", "send_buffer_bytes"},
               [&](std::string_view key, const toml::node& v) {
                 // emplace() gives `bind` a value, which is what turns the endpoint on; without
                 // the key it stays absent. The string is not checked as an address here.
                 if (key == "bind") text(v, out.bind.emplace());
                 // The counts read with unsigned_int have no upper limit here and accept 0; the
                 // keys read with bounded() further down have a range.
                 if (key == "max_subscribers") unsigned_int(v, out.max_subscribers, "u64");
                 if (key == "ping_timeout_secs") unsigned_int(v, out.ping_timeout_secs, "u64");
                 if (key == "max_pending") unsigned_int(v, out.max_pending, "u64");
                 if (key == "max_pending_per_address")
                   unsigned_int(v, out.max_pending_per_address, "u64");
                 if (key == "max_subscribers_per_address")
                   unsigned_int(v, out.max_subscribers_per_address, "u64");
                 if (key == "unlimited_addresses") ip_addresses(v, out.unlimited_addresses);
                 if (key == "request_timeout_secs")
                   bounded(v, out.request_timeout_secs, 1, kMaxRequestTimeoutSecs);
                 if (key == "send_buffer_bytes")
                   bounded(v, out.send_buffer_bytes, 0, kMaxSendBufferBytes);
               });
  }

  // A list of IP address literals ("192.0.2.1", "2001:db8::1").
  void ip_addresses(const toml::node& n, std::vector<std::string>& out) {
    // Types are checked for the whole list before any address is looked at, so a non-string item
    // is reported ahead of a bad address that stands before it.
    text_list(n, out);
    if (error) return;
    const auto* arr = n.as_array();
    // text_list added one string for each array item, in order, so index i names the same entry in
    // `out` and in the array. That lets the fault point at the offending item and not at the whole
    // list.
    for (std::size_t i = 0; i < out.size(); ++i) {
      boost::system::error_code ec;
      // Parses literals only and looks up no names, so "localhost" is refused. The overload with
      // an error code is used so that a bad address doesn't throw.
      boost::asio::ip::make_address(out[i], ec);
      if (ec)
        return fail(*arr->get(i),
                    fmt::format("invalid value: `{}`, expected an IP address", out[i]));
    }
  }

  // One of a fixed set of words.
  template <class E>
  void choice(const toml::node& n, E& out,
              std::initializer_list<std::pair<std::string_view, E>> words) {
    std::string s;
    text(n, s);
    if (error) return;
    std::string expected;
    for (const auto& [word, value] : words) {
      // The match is exact, including case: for `mode`, "full" is accepted and "Full" is not.
      if (s == word) {
        out = value;
        return;
      }
      // The list of words grows as each one fails to match, so it is complete when the loop ends
      // without a match. For `mode` it then reads "`off`, `tree`, `full`". `out` is left as it
      // was.
      expected += expected.empty() ? "" : ", ";
      expected += fmt::format("`{}`", word);
    }
    fail(n, fmt::format("invalid value: `{}`, expected one of {}", s, expected));
  }

  void verify(const toml::node& n, VerifySettings& out) {
    const auto* t = n.as_table();
    if (!t) return invalid_type(n, "struct Verify");
    each_known(*t,
               {"mode", "plc_url", "on_unverifiable", "key_cache_entries", "key_cache_ttl_secs"},
               [&](std::string_view key, const toml::node& v) {
                 if (key == "mode")
                   choice(v, out.mode,
                          {{"off", VerifyMode::kOff},
                           {"tree", VerifyMode::kTree},
                           {"full", VerifyMode::kFull}});
                 if (key == "plc_url") {
                   text(v, out.plc_url);
                   // After a wrong type, plc_url still holds its earlier value, so parsing it
                   // would test something the file doesn't say.
                   if (error) return;
                   // The parsed form is dropped; only the text is kept in the settings, and this
                   // call just checks it.
                   if (auto url = parse_http_url(out.plc_url); !url)
                     fail(v, fmt::format("invalid value: `{}` ({}), expected an http:// or "
                                         "https:// URL",
                                         out.plc_url, url.error()));
                 }
                 if (key == "on_unverifiable")
                   choice(v, out.on_unverifiable,
                          {{"pass", OnUnverifiable::kPass}, {"drop", OnUnverifiable::kDrop}});
                 if (key == "key_cache_entries")
                   bounded(v, out.key_cache_entries, 1, kMaxKeyCacheEntries);
                 if (key == "key_cache_ttl_secs")
                   bounded(v, out.key_cache_ttl_secs, 1, kMaxKeyCacheTtlSecs);
               });
  }

  void translator(const toml::node& n, TranslatorSection& out) {
    const auto* t = n.as_table();
    if (!t) return invalid_type(n, "struct Translator");
    // The same walk handles plain keys and nested tables: each nested table has its own method,
    // which calls each_known again on its own keys. Faults thus come out in file order by where
    // each table's key stands.
    each_known(*t,
               {"upstream_url", "cursor_path", "cursor_flush_secs", "reconnect_min_delay_ms",
                "reconnect_max_delay_ms", "wanted_collections", "ipc_socket_path",
                "broadcast_buffer", "broadcast_buffer_bytes", "handshake_timeout_secs",
                "idle_timeout_secs", "metrics", "websocket", "nats", "event_log", "verify"},
               [&](std::string_view key, const toml::node& v) {
                 if (key == "upstream_url") text(v, out.upstream_url);
                 if (key == "cursor_path") path(v, out.cursor_path);
                 if (key == "cursor_flush_secs") unsigned_int(v, out.cursor_flush_secs, "u64");
                 if (key == "reconnect_min_delay_ms")
                   unsigned_int(v, out.reconnect_min_delay_ms, "u64");
                 if (key == "reconnect_max_delay_ms")
                   unsigned_int(v, out.reconnect_max_delay_ms, "u64");
                 if (key == "wanted_collections") text_list(v, out.wanted_collections);
                 if (key == "ipc_socket_path") path(v, out.ipc_socket_path);
                 if (key == "broadcast_buffer") unsigned_int(v, out.broadcast_buffer, "usize");
                 if (key == "broadcast_buffer_bytes")
                   unsigned_int(v, out.broadcast_buffer_bytes, "u64");
                 if (key == "handshake_timeout_secs")
                   unsigned_int(v, out.handshake_timeout_secs, "u64");
                 if (key == "idle_timeout_secs") unsigned_int(v, out.idle_timeout_secs, "u64");
                 if (key == "metrics") metrics(v, out.metrics);
                 if (key == "websocket") websocket(v, out.websocket);
                 // emplace() runs before the table is read, so a [translator.nats] table that is
                 // present but empty still gives the section a value, filled with defaults.
                 // Without the table it stays absent. The event log below works the same way.
                 if (key == "nats") nats(v, out.nats.emplace());
                 if (key == "event_log") event_log(v, out.event_log.emplace());
                 if (key == "verify") verify(v, out.verify);
               });
    // Missing fields are looked for only once everything present was accepted, so a bad value is
    // reported ahead of a missing key.
    if (error) return;
    for (const std::string_view required : {"upstream_url", "cursor_path", "ipc_socket_path"}) {
      // Tests only that the key is there, so an empty string passes here. If several are missing,
      // the first in this list is the one named.
      if (!t->contains(required)) return fail(*t, fmt::format("missing field `{}`", required));
    }
  }

 private:
  std::string_view doc_;
};

}  // namespace

Result<Config, std::string> parse_config(std::string_view text) {
  // Taken off before anything else, so the parser and the excerpts in error messages work from the
  // same text.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // Checked before parsing, so bad bytes always give this one message, which has no position.
  if (!is_valid_utf8(text)) return Unexpected{std::string("stream did not contain valid UTF-8")};
  toml::table doc;
  try {
    // The parser reports syntax errors by throwing; the handler turns them into the returned
    // error, in the same positioned form as the Mapper's faults.
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string message(e.description());
    // The parser's own description is the fallback, used when restate_redefinition has no better
    // wording for this error.
    if (auto restated = restate_redefinition(text, e)) message = std::move(*restated);
    return Unexpected{positioned(text, e.source(), message)};
  }
  // Starts with every default in place; mapping overwrites only what the file mentions.
  Config config;
  Mapper map(text);
  map.each_known(doc, {"logging", "translator"}, [&](std::string_view key, const toml::node& v) {
    if (key == "logging") map.logging(v, config.logging);
    if (key == "translator") map.translator(v, config.translator);
  });
  // Has no position, since there is no node to point at. A fault inside `logging` wins over this
  // one, and a `translator` that isn't a table was already reported as a wrong type.
  if (!map.error && !doc.contains("translator")) map.error = "missing field `translator`";
  if (map.error) return Unexpected{std::move(*map.error)};
  return config;
}

Result<Config, Error> load_config(const std::filesystem::path& path) {
  // Built up front because both failures below share this headline and differ only in the cause
  // added. The path goes through utf8_lossy since a file name may hold bytes that aren't valid
  // UTF-8.
  Error error{fmt::format("load config from {}", utf8_lossy(path.native())), {}};
  auto text = read_whole_file(path);
  if (!text) {
    // A read failure gives the system's error text as the cause, while a fault in the content,
    // below, gives the message from parse_config.
    error.causes.push_back(os_error_text(text.error()));
    return Unexpected{std::move(error)};
  }
  auto config = parse_config(*text);
  if (!config) {
    error.causes.push_back(std::move(config).error());
    return Unexpected{std::move(error)};
  }
  return std::move(config).value();
}

}  // namespace driftwire
