// Key resolution against a did:web stand-in over real TLS on loopback, with a
// test CA, through the test-only authority setting: what is fetched, and the
// bounds (no redirects, 64 KiB, the certificate's name).
#include "upstream/key_directory.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "temp_dir.hpp"

namespace driftwire {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A recorded account's document, moved to did:web:HOST.
std::string web_document(const std::string& host) {
  const auto all =
      boost::json::parse(read_text(std::string(DW_CAPTURE_DIR) + "/verify.dids.json")).as_object();
  boost::json::object doc = all.begin()->value().as_object();
  const std::string did = "did:web:" + host;
  doc["id"] = did;
  for (auto& method : doc["verificationMethod"].as_array()) method.as_object()["controller"] = did;
  return boost::json::serialize(doc);
}

std::string answer(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

// Answers each connection by its Host header, one connection at a time.
class WebServer {
 public:
  WebServer(const std::string& dir, std::map<std::string, std::string> answers)
      : answers_(std::move(answers)), tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain_file(dir + "/server.pem");
    tls_.use_private_key_file(dir + "/server.key", ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the acceptor does not wake an accept blocked on it: a last
  // connection does, and the server sees it is to stop.
  ~WebServer() {
    stopping_ = true;
    boost::system::error_code ec;
    net::io_context io;
    tcp::socket wake(io);
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string authority() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;  // the client refused the certificate
      net::streambuf request;
      net::read_until(stream, request, "\r\n\r\n", ec);
      if (ec) continue;
      std::string head(net::buffers_begin(request.data()), net::buffers_end(request.data()));
      const std::size_t at = head.find("Host: ") + 6;
      const std::string host = head.substr(at, head.find("\r\n", at) - at);
      const auto found = answers_.find(host);
      net::write(stream, net::buffer(found != answers_.end() ? found->second : answer(404, "")),
                 ec);
      stream.shutdown(ec);
    }
  }

  std::map<std::string, std::string> answers_;
  net::io_context ioc_;
  ssl::context tls_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class KeyDirectoryWeb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new test::TempDir();
    const std::string d = pki_->path().string();
    auto run = [](const std::string& cmd) {
      ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout " + d +
        "/ca.key -out " + d + "/ca.pem");
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=alice.test -keyout " + d +
        "/server.key -out " + d + "/server.csr");
    std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:alice.test,DNS:moved.test,DNS:big.test\n";
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.pem");
    ::setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete pki_;
  }

  // Resolves `did` and runs the loop until the outcome is stored.
  const KeyCache::Entry* resolve(KeyDirectory& keys, const std::string& did) {
    bool done = false;
    keys.on_resolved([&] { done = true; });
    keys.resolve(did);
    EXPECT_TRUE(keys.resolving(did));
    ioc_.restart();
    while (!done && ioc_.run_one() != 0) {
    }
    EXPECT_TRUE(done) << did;
    EXPECT_FALSE(keys.resolving(did));
    return keys.cache().find(did, KeyCache::Clock::now());
  }

  static test::TempDir* pki_;
  net::io_context ioc_;
};

test::TempDir* KeyDirectoryWeb::pki_ = nullptr;

TEST_F(KeyDirectoryWeb, FetchesWithinItsBounds) {
  WebServer server(pki_->path().string(),
                   {{"alice.test", answer(200, web_document("alice.test"))},
                    {"moved.test", answer(302, "", "Location: https://alice.test/\r\n")},
                    {"big.test", answer(200, std::string(64 * 1024 + 1, ' '))},
                    {"other.test", answer(200, web_document("other.test"))}});
  VerifySettings settings;
  settings.mode = VerifyMode::kFull;
  settings.did_web_authority_for_tests = server.authority();
  KeyDirectory keys(ioc_.get_executor(), settings);

  const KeyCache::Entry* alice = resolve(keys, "did:web:alice.test");
  ASSERT_NE(alice, nullptr);
  EXPECT_TRUE(alice->key.has_value());

  // A redirect is not followed, a document above 64 KiB not read, and a host
  // the certificate does not name is not trusted: each a failure, cached.
  for (const char* did : {"did:web:moved.test", "did:web:big.test", "did:web:other.test"}) {
    SCOPED_TRACE(did);
    const KeyCache::Entry* entry = resolve(keys, did);
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->key.has_value());
  }
  EXPECT_EQ(keys.cache().size(), 4u);
}

}  // namespace
}  // namespace driftwire
