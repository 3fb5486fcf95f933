// The TLS side of a wss:// connection to the relay: which roots it trusts and
// which peer it expects.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace driftwire {

// A client context that verifies the peer against the system's trusted roots
// (SSL_CERT_FILE and SSL_CERT_DIR override them). Made afresh for every
// attempt, so that a changed bundle takes effect at the next reconnect.
Result<std::unique_ptr<boost::asio::ssl::context>, Error> make_tls_context();

// Sets SNI and the name (or address) the certificate must carry.
boost::system::error_code expect_peer(SSL* ssl, const std::string& host);

}  // namespace driftwire
