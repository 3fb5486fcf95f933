#include "outputs/event_log/event_log_record.hpp"

namespace driftwire::event_log {

namespace {

// format, time_us, max_time_us, kind, did length, collection length
constexpr std::size_t kHeaderBytes = 1 + 8 + 8 + 1 + 4 + 4;
constexpr std::uint8_t kFormat = 1;

void put_u64(std::string& out, std::uint64_t v) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out.append(bytes, 8);
}

void put_u32(std::string& out, std::uint32_t v) {
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(v >> (8 * i));
  out.append(bytes, 4);
}

std::uint64_t get_u64(const char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

std::uint32_t get_u32(const char* p) noexcept {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

}  // namespace

Key encode_key(Position position) noexcept {
  Key key;
  for (std::size_t i = 0; i < kKeyBytes; ++i)
    key[i] = static_cast<char>(position >> (8 * (kKeyBytes - 1 - i)));
  return key;
}

std::optional<Position> decode_key(std::string_view key) noexcept {
  if (key.size() != kKeyBytes) return std::nullopt;
  Position position = 0;
  for (char c : key) position = (position << 8) | static_cast<std::uint8_t>(c);
  return position;
}

void encode_value(std::string& out, const RecordView& record) {
  out.reserve(out.size() + kHeaderBytes + record.did.size() + record.collection.size() +
              record.json.size());
  out.push_back(static_cast<char>(kFormat));
  put_u64(out, static_cast<std::uint64_t>(record.time_us));
  put_u64(out, static_cast<std::uint64_t>(record.max_time_us));
  out.push_back(static_cast<char>(record.kind));
  put_u32(out, static_cast<std::uint32_t>(record.did.size()));
  put_u32(out, static_cast<std::uint32_t>(record.collection.size()));
  out.append(record.did);
  out.append(record.collection);
  out.append(record.json);
}

std::optional<RecordView> decode_value(std::string_view value) noexcept {
  if (value.size() < kHeaderBytes || static_cast<std::uint8_t>(value[0]) != kFormat)
    return std::nullopt;
  const char* p = value.data();
  RecordView r;
  r.time_us = static_cast<std::int64_t>(get_u64(p + 1));
  r.max_time_us = static_cast<std::int64_t>(get_u64(p + 9));
  const auto kind = static_cast<std::uint8_t>(p[17]);
  if (kind > static_cast<std::uint8_t>(EventKind::kAccount)) return std::nullopt;
  r.kind = static_cast<EventKind>(kind);
  const std::uint64_t did_bytes = get_u32(p + 18);
  const std::uint64_t collection_bytes = get_u32(p + 22);
  const std::size_t rest = value.size() - kHeaderBytes;
  if (did_bytes > rest || collection_bytes > rest - did_bytes) return std::nullopt;
  r.did = value.substr(kHeaderBytes, did_bytes);
  r.collection = value.substr(kHeaderBytes + did_bytes, collection_bytes);
  r.json = value.substr(kHeaderBytes + did_bytes + collection_bytes);
  return r;
}

}  // namespace driftwire::event_log
