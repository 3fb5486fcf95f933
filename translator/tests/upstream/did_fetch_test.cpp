#include "upstream/did_fetch.hpp"

#include <gtest/gtest.h>

#include <string>

namespace driftwire {
namespace {

// The directory URL and the DID as the resolver turns them into a request,
// and what it refuses to ask for.
TEST(DocumentSource, WhereEachDidIsRead) {
  const HttpUrl plc = *parse_http_url("https://plc.example:8443/mirror/");
  EXPECT_EQ(plc.path, "/mirror");
  EXPECT_EQ(plc.host_header, "plc.example:8443");

  const auto p = document_source("did:plc:c3almycloytto524ej7q3dsu", plc, "");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->tls);
  EXPECT_EQ(p->connect_host, "plc.example");
  EXPECT_EQ(p->port, 8443);
  EXPECT_EQ(p->target, "/mirror/did:plc:c3almycloytto524ej7q3dsu");

  const auto w = document_source("did:web:alice.example.com", plc, "");
  ASSERT_TRUE(w) << w.error();
  EXPECT_TRUE(w->tls);
  EXPECT_EQ(w->connect_host, "alice.example.com");
  EXPECT_EQ(w->port, 443);
  EXPECT_EQ(w->tls_name, "alice.example.com");
  EXPECT_EQ(w->target, "/.well-known/did.json");

  // The test-only authority moves the connection, not the name checked.
  const auto t = document_source("did:web:alice.example.com", plc, "127.0.0.1:4443");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->connect_host, "127.0.0.1");
  EXPECT_EQ(t->port, 4443);
  EXPECT_EQ(t->tls_name, "alice.example.com");

  const char* refused[] = {
      "did:plc:C3ALMYCLOYTTO524EJ7Q3DSU",       // not lower-case base32
      "did:plc:c3almycloytto524ej7q3ds",        // 23 characters
      "did:plc:c3almycloytto524ej7q3dsu/../x",  // a path
      "did:web:127.0.0.1",                      // an address literal
      "did:web:localhost%3A8080",               // a port, percent-encoded
      "did:web:example.com:user:alice",         // a path
      "did:web:[::1]",
      "did:web:-bad.example",
      "did:web:example.com.",
      "did:web:",
      "did:key:zQ3shokFTS3brHcDQrn82RUDfCZESWL1ZdCEJwekUDPQiYBme",
      "",
  };
  for (const char* did : refused) EXPECT_FALSE(document_source(did, plc, "")) << did;
}

TEST(HttpUrl, Refusals) {
  const char* refused[] = {"ftp://x",          "plc.directory",  "https://",
                           "https://u:p@host", "https://host:0", "https://host:65536",
                           "https://host:",    "http://h/?q"};
  for (const char* url : refused) EXPECT_FALSE(parse_http_url(url)) << url;
  const auto v6 = parse_http_url("HTTP://[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_FALSE(v6->tls);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->host_header, "[::1]");
}

}  // namespace
}  // namespace driftwire
