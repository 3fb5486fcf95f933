/*
 * Converts event log positions and records to and from the bytes stored for them. A value is a
 * fixed 26-byte header followed by the did, collection and json texts. Decoding rejects malformed
 * input with nullopt and copies no text, so a decoded record is usable only while the bytes it
 * came from live.
 */
#include "outputs/event_log/event_log_record.hpp"

#include "base/little_endian.hpp"

namespace driftwire::event_log {

namespace {

// format, time_us, max_time_us, kind, did length, collection length
constexpr std::size_t kHeaderBytes = 1 + 8 + 8 + 1 + 4 + 4;
constexpr std::uint8_t kFormat = 1;

}  // namespace

// Most significant byte first, so that comparing keys as unsigned bytes orders them by position:
// 258 ends in bytes 1, 2 and sorts after 255, ending in 0, 255.
Key encode_key(Position position) noexcept {
  Key key;
  for (std::size_t i = 0; i < kKeyBytes; ++i)
    key[i] = static_cast<char>(position >> (8 * (kKeyBytes - 1 - i)));
  return key;
}

std::optional<Position> decode_key(std::string_view key) noexcept {
  if (key.size() != kKeyBytes) return std::nullopt;
  Position position = 0;
  // Without the cast, a char of 0x80 or above could sign-extend and overwrite the higher bytes.
  for (char c : key) position = (position << 8) | static_cast<std::uint8_t>(c);
  return position;
}

void encode_value(std::string& out, const RecordView& record) {
  out.reserve(out.size() + kHeaderBytes + record.did.size() + record.collection.size() +
              record.json.size());
  out.push_back(static_cast<char>(kFormat));
  append_le<std::uint64_t>(out, static_cast<std::uint64_t>(record.time_us));
  append_le<std::uint64_t>(out, static_cast<std::uint64_t>(record.max_time_us));
  out.push_back(static_cast<char>(record.kind));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(record.did.size()));
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(record.collection.size()));
  out.append(record.did);
  out.append(record.collection);
  // Last and without a stored length: decode_value takes all that remains as json.
  out.append(record.json);
}

std::optional<RecordView> decode_value(std::string_view value) noexcept {
  if (value.size() < kHeaderBytes || static_cast<std::uint8_t>(value[0]) != kFormat)
    return std::nullopt;
  const char* p = value.data();
  RecordView r;
  r.time_us = static_cast<std::int64_t>(load_le<std::uint64_t>(p + 1));
  r.max_time_us = static_cast<std::int64_t>(load_le<std::uint64_t>(p + 9));
  const auto kind = static_cast<std::uint8_t>(p[17]);
  if (kind > static_cast<std::uint8_t>(EventKind::kAccount)) return std::nullopt;
  r.kind = static_cast<EventKind>(kind);
  const std::uint64_t did_bytes = load_le<std::uint32_t>(p + 18);
  const std::uint64_t collection_bytes = load_le<std::uint32_t>(p + 22);
  const std::size_t rest = value.size() - kHeaderBytes;
  // Checking did_bytes first keeps the subtraction from wrapping. With 14 bytes after the header
  // and a did of 10, a collection of 5 exceeds the remaining 4 and is rejected.
  if (did_bytes > rest || collection_bytes > rest - did_bytes) return std::nullopt;
  r.did = value.substr(kHeaderBytes, did_bytes);
  r.collection = value.substr(kHeaderBytes + did_bytes, collection_bytes);
  r.json = value.substr(kHeaderBytes + did_bytes + collection_bytes);
  return r;
}

}  // namespace driftwire::event_log
