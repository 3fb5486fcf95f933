/*
 * Prepares both halves of certificate checking: the context says which roots are trusted, and
 * expect_peer ties one connection to one host. expect_peer must run before the handshake, which
 * sends the server name and checks the certificate.
 */
#include "upstream/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>

namespace driftwire {

namespace net = boost::asio;
namespace ssl = net::ssl;
using boost::system::error_code;

Result<std::unique_ptr<ssl::context>, Error> make_tls_context() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return Unexpected{Error{ec.message(), {}}};
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Unexpected{Error{ec.message(), {}}};
  return ctx;
}

error_code expect_peer(SSL* ssl, const std::string& host) {
  error_code ec;
  // Parsing serves only as a test for an address literal; its error is not reported.
  net::ip::make_address(host, ec);
  const bool is_address = !ec;
  bool ok = false;
  if (is_address) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // SNI carries host names only, so the address branch sets none.
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (ok) return {};
  return error_code(static_cast<int>(::ERR_get_error()), net::error::get_ssl_category());
}

}  // namespace driftwire
