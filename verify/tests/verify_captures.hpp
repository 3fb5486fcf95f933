// The recorded commits with the keys that signed them, as the verify tests and
// benches read them from the build's capture folder.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_file.hpp"
#include "driftwire/verify/did_document.hpp"
#include "file_bytes.hpp"

namespace driftwire::verify::test {

using ByteVec = std::vector<std::uint8_t>;

inline std::string capture_path(const std::string& name) {
  return std::string(DW_CAPTURE_DIR) + "/" + name;
}

// Every message of capture `name`, each in an allocation of its own.
inline std::vector<ByteVec> capture_messages(const std::string& name) {
  auto file = tools::load_capture(capture_path(name));
  if (!file) throw std::runtime_error(file.error());
  std::vector<ByteVec> out;
  for (const CaptureMessage& m : file->messages) out.emplace_back(m.bytes.begin(), m.bytes.end());
  return out;
}

// {DID: DID document} of a dids file, each document as JSON text.
inline std::map<std::string, std::string> did_documents(const std::string& name) {
  auto file = tools::read_file(capture_path(name));
  if (!file) throw std::runtime_error(file.error());
  const std::string_view text(reinterpret_cast<const char*>(file->bytes().data()), file->size());
  std::map<std::string, std::string> out;
  const boost::json::value all = boost::json::parse(text);
  for (const auto& [did, doc] : all.as_object())
    out.emplace(std::string(did), boost::json::serialize(doc));
  return out;
}

// The signing key of every account of a dids file.
inline std::map<std::string, PublicKey, std::less<>> signing_keys(const std::string& name) {
  std::map<std::string, PublicKey, std::less<>> out;
  for (const auto& [did, doc] : did_documents(name)) {
    auto key = atproto_key_from_did_document(doc, did);
    if (!key) throw std::runtime_error(did + ": " + std::string(key.error()));
    out.emplace(did, *key);
  }
  return out;
}

}  // namespace driftwire::verify::test
