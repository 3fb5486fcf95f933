// Fetching one account's DID document over HTTP(S). A relay's frames name
// the accounts, so this is outbound traffic that whoever feeds us can steer:
// did:plc documents come only from the configured directory, did:web ones
// only from https://HOST/.well-known/did.json with HOST a domain name, and
// every fetch is bounded in time and size and follows no redirect.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_url.hpp"
#include "driftwire/core/result.hpp"

namespace driftwire {

inline constexpr std::size_t kMaxDidDocumentBytes = 64 * 1024;
inline constexpr std::chrono::seconds kDidFetchTimeout{5};

// Where a document is read.
struct DocumentSource {
  bool tls = false;
  std::string connect_host;  // name or address to connect to
  std::uint16_t port = 0;
  std::string tls_name;     // the name the certificate must carry (TLS only)
  std::string host_header;  // the request's Host
  std::string target;       // path of the request
};

// The source of `did`'s document: did:plc:<24 base32 characters> under
// `plc` ("<plc>/<did>"), did:web:<domain name> from its host on port 443.
// `web_authority_for_tests`, when not empty, is the "host:port" that did:web
// fetches connect to instead (the certificate still names the DID's host).
// Any other DID is refused with the reason.
Result<DocumentSource, std::string> document_source(std::string_view did, const HttpUrl& plc,
                                                    std::string_view web_authority_for_tests);

// GETs the document: its body when the answer is 200 within the size limit,
// else why not. Ends within kDidFetchTimeout. `tls` is needed for https only.
boost::asio::awaitable<Result<std::string, std::string>> fetch_did_document(
    const DocumentSource& source, boost::asio::ssl::context* tls);

}  // namespace driftwire
