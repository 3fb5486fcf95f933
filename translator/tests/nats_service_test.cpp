// NATS publishing in the real service: driftwire-replay as the relay, the
// translator as a process, a real nats-server, and a subscriber on the C
// client checking subjects, headers and data of every event of a capture;
// JetStream across translator restarts; authentication.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>

#include "driftwire/core/decode.hpp"
#include "nats_test_server.hpp"
#include "outputs/nats/nats_subject.hpp"
#include "test_captures.hpp"

namespace driftwire {
namespace {

using test::Child;
using test::NatsClient;
using test::NatsMessage;
using test::NatsServer;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kReplay = std::filesystem::path(DW_BIN_DIR) / "driftwire-replay";
constexpr const char* kToken = "t0ken-s3cret";

// driftwire-replay serving a capture on a free port.
class Relay {
 public:
  explicit Relay(std::string_view capture, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {test::capture_path(capture), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    child_.emplace(kReplay, args, std::map<std::string, std::string>{}, dir_.path());
    // GoogleTest's ASSERT macros do not work in a constructor, so a relay that does not come up is
    // recorded as a failure and the test goes on.
    EXPECT_TRUE(child_->wait_for_output("listening on ")) << child_->err();
    const std::string out = child_->out();
    const std::string said = "listening on 127.0.0.1:";
    if (const std::size_t at = out.find(said); at != std::string::npos) {
      const std::size_t from = at + said.size();
      const std::string port = out.substr(from, out.find(' ', from) - from);
      url_ = "ws://127.0.0.1:" + port + "/xrpc/com.atproto.sync.subscribeRepos";
    }
  }
  const std::string& url() const { return url_; }
  std::string out() const { return child_->out(); }

 private:
  TempDir dir_;
  std::optional<Child> child_;
  std::string url_;
};

// The translator with a [translator.nats] table, in a directory of its own.
class Service {
 public:
  Service(const std::string& upstream, const std::string& nats_table,
          std::map<std::string, std::string> env = {}, const std::string& translator_extra = "") {
    std::filesystem::create_directories(dir_.path() / "run");
    // Order matters in this TOML text: translator_extra ends the [translator] table, before the
    // next header, and nats_table comes last, so lines a test appends to it belong to
    // [translator.nats].
    dir_.write("c.toml", "[logging]\nlevel = \"info\"\n[translator]\nupstream_url = \"" + upstream +
                             "\"\ncursor_path = \"cursor\"\nipc_socket_path = \"run/dw.sock\"\n"
                             "reconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 400\n" +
                             translator_extra + "\n[translator.metrics]\nbind = \"" + bind_ +
                             "\"\n[translator.nats]\n" + nats_table);
    // emplace leaves a NO_COLOR from the caller alone. Without the variable, colour codes could
    // split the log text the tests search for.
    env.emplace("NO_COLOR", "1");
    env_ = std::move(env);
    start();
  }

  void start() {
    // Replaces the child of an earlier run, so child() and its output belong to the latest
    // process. Configuration, cursor file and metrics address stay, which makes stop() and then
    // start() a restart of the same service.
    child_.emplace(test::translator_binary(), std::vector<std::string>{"--config", "c.toml"}, env_,
                   dir_.path());
  }
  void stop() {
    // The child object is kept after the exit, so a test can still read its output.
    child_->signal(SIGINT);
    EXPECT_EQ(child_->wait_exit(), 0);
  }
  Child& child() { return *child_; }
  std::string metrics_url() const { return "http://" + bind_ + "/metrics"; }
  const TempDir& dir() const { return dir_; }

  std::optional<std::int64_t> cursor() const {
    // A missing, empty or non-numeric file gives nullopt, so polling can begin before the first
    // cursor is written.
    std::ifstream in(dir_.path() / "cursor");
    std::int64_t v = 0;
    if (!(in >> v)) return std::nullopt;
    return v;
  }

 private:
  TempDir dir_;
  std::string bind_ = "127.0.0.1:" + std::to_string(test::free_port());
  std::map<std::string, std::string> env_;
  std::optional<Child> child_;
};

// Limits are generous: a sanitizer build on a busy machine is slow, and a
// condition that holds returns at once. `every` spaces out costly checks.
template <class Pred>
bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(120),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// The expected data is not held here, since it depends on a receipt time known only once the
// message has arrived; the raw frame is kept so that expected_data can decode it again.
struct Expected {
  std::string subject;
  std::string msg_id;
  std::vector<std::uint8_t> frame;  // the firehose message it comes from
  std::uint32_t index;
};

// What every event of a capture must look like in NATS, in order.
std::vector<Expected> expected_events(std::string_view capture, std::string_view prefix) {
  std::vector<Expected> out;
  for (const auto& m : test::capture_messages(capture)) {
    // A receipt time of 0 will do, as just the kind, the collection and the id are taken from this
    // decoding.
    auto frame = decode_frame(m, 0);
    if (!frame || !frame->seq) continue;
    for (std::uint32_t i = 0; i < frame->events.size(); ++i) {
      Expected e{{}, {}, m, i};
      const Event& event = frame->events[i];
      nats::append_subject(e.subject, prefix, event.kind,
                           event.commit ? event.commit->collection : std::string());
      nats::append_msg_id(e.msg_id, {*frame->seq, i});
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The data an event must carry: its JSON as the decoder makes it, stamped
// with the receipt time the translator gave it.
std::string expected_data(const Expected& e, const std::string& received) {
  // The receipt time is the one value taken from the message itself: "time_us":1700000000000000 is
  // read up to the first non-digit and given to the decoder, and every other byte must then match.
  // If the key is absent, the time is 0.
  const std::string key = "\"time_us\":";
  const std::size_t at = received.find(key);
  std::int64_t time_us = 0;
  if (at != std::string::npos) {
    const char* p = received.data() + at + key.size();
    std::from_chars(p, received.data() + received.size(), time_us);
  }
  auto frame = decode_frame(e.frame, time_us);
  return frame ? to_json(frame->events[e.index]) : std::string();
}

void expect_events(const std::vector<NatsMessage>& got, const std::vector<Expected>& want) {
  // The loop indexes got by the size of want, so a difference in count has to end the check here.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].msg_id);
    EXPECT_EQ(got[i].subject, want[i].subject);
    // A wrong id means the two lists are out of step, and later comparisons would fail as well;
    // hence ASSERT.
    ASSERT_EQ(got[i].msg_id, want[i].msg_id);
    EXPECT_EQ(got[i].data, expected_data(want[i], got[i].data));
  }
}

std::string nats_table(const NatsServer& server, bool jetstream, const std::string& extra = "") {
  return "url = \"" + server.url() +
         "\"\nsubject_prefix = \"dw\"\njetstream = " + (jetstream ? "true" : "false") +
         "\nstream = \"DW\"\n" + extra;
}

TEST(NatsService, EveryEventOfACaptureWithItsSubjectIdAndData) {
  NatsServer server;
  NatsClient client(server.url());
  // Core NATS stores nothing, so both subscriptions are in place before the service starts.
  natsSubscription* all = client.subscribe("dw.>");
  natsSubscription* graph = client.subscribe("dw.commit.app.bsky.graph.>");
  Relay relay("varied.bin");
  Service service(relay.url(), nats_table(server, false));

  const std::vector<Expected> want = expected_events("varied.bin", "dw");
  std::vector<NatsMessage> got;
  while (got.size() < want.size()) {
    auto m = NatsClient::next(all);
    // A timeout leaves got short, and expect_events then reports the difference in count.
    if (!m) break;
    got.push_back(std::move(*m));
  }
  expect_events(got, want);

  std::vector<std::string> graph_ids, want_graph;
  for (const Expected& e : want)
    if (e.subject.starts_with("dw.commit.app.bsky.graph.")) want_graph.push_back(e.msg_id);
  // Reads until 500 ms bring nothing, so surplus messages show up as well as missing ones.
  while (auto m = NatsClient::next(graph, std::chrono::milliseconds(500)))
    graph_ids.push_back(m->msg_id);
  EXPECT_FALSE(want_graph.empty());
  EXPECT_EQ(graph_ids, want_graph);

  const std::string out = service.child().out();
  EXPECT_THAT(out, HasSubstr("INFO driftwire_translator::nats: NATS publisher starting servers=\"" +
                             server.url() + "\" auth=\"none\" jetstream=false"));
  EXPECT_THAT(out, HasSubstr("NATS connected"));

  const auto scrape = test::run_command("curl -sf " + service.metrics_url());
  // The newlines around each sample tie the match to a whole line: an expected count of 39 would
  // otherwise also match 391.
  EXPECT_THAT(scrape.output, HasSubstr("\ndriftwire_translator_nats_connected 1\n"));
  EXPECT_THAT(scrape.output, HasSubstr("\ndriftwire_translator_nats_published_total " +
                                       std::to_string(want.size()) + "\n"));
  const auto lint =
      test::run_command("curl -sf " + service.metrics_url() + " | promtool check metrics");
  EXPECT_EQ(lint.status, 0) << lint.output;
  EXPECT_EQ(lint.output, "");
}

TEST(NatsService, JetStreamHoldsEveryEventOnceAcrossTranslatorRestarts) {
  NatsServer server;
  Relay relay("varied.bin");
  // The cursor file follows every message, so that it can be moved back by hand.
  Service service(relay.url(), nats_table(server, true), {}, "cursor_flush_secs = 0\n");
  const std::vector<Expected> want = expected_events("varied.bin", "dw");
  NatsClient client(server.url());
  // Stream and cursor both have to get to the end before the stop, so that the restarts below
  // replay frames whose events are all stored.
  ASSERT_TRUE(eventually([&] { return client.read_stream("DW").size() >= want.size(); }))
      << service.child().out();
  ASSERT_TRUE(eventually([&] { return service.cursor() == 295; }));
  service.stop();

  // Restarts as after a crash: from an older cursor, then from none at all.
  // The relay sends those frames again; the stream keeps one copy of each.
  for (const char* cursor : {"150\n", ""}) {
    SCOPED_TRACE(cursor);
    // The service is stopped at this point, so it cannot write its own cursor over this one.
    service.dir().write("cursor", cursor);
    service.start();
    ASSERT_TRUE(eventually([&] { return service.cursor() == 295; })) << service.child().out();
    EXPECT_TRUE(service.child().wait_for_output("JetStream publishing resumes"));
    // Leaves time for surplus copies to reach the stream, where the comparison below would find
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    service.stop();
    // The new process has no memory of what was published; the id it logs as the last must be that
    // of the capture's final event, although the cursor was older.
    EXPECT_THAT(service.child().out(), HasSubstr("last_msg_id=\"" + want.back().msg_id + "\""));
    expect_events(client.read_stream("DW"), want);
  }
}

TEST(NatsService, JetStreamThroughANatsServerOutage) {
  NatsServer server;
  Relay relay("varied.bin", {"--rate", "100"});  // about 3 s for the capture
  Service service(relay.url(), nats_table(server, true), {}, "cursor_flush_secs = 0\n");
  const std::vector<Expected> want = expected_events("varied.bin", "dw");
  // The stream holds a prefix of the events: the cursor file is safe while
  // the stream holds every event of the frames up to it.
  std::map<std::int64_t, std::size_t> events_through;
  // Later events of a frame overwrite the count, so each sequence number ends up with the number
  // of events up to and including its frame. With three events in frame 7 and one in frame 8, the
  // map holds 3 for 7 and 4 for 8.
  for (std::size_t i = 0; i < want.size(); ++i)
    events_through[nats::parse_msg_id(want[i].msg_id)->seq] = i + 1;
  const auto check_cursor = [&] {
    // The cursor is read before the stream. The stream only grows, so a cursor read first cannot
    // look too far ahead just because of timing.
    const auto cursor = service.cursor();
    if (!cursor) return;
    NatsClient client(server.url());
    // upper_bound finds the first frame after the cursor, and the entry before it has the count
    // needed: in the example above, cursor 7 needs 3 events, cursor 9 needs 4, and cursor 6 needs
    // none, as no frame comes before it.
    const auto it = events_through.upper_bound(*cursor);
    const std::size_t needed = it == events_through.begin() ? 0 : std::prev(it)->second;
    EXPECT_GE(client.read_stream("DW").size(), needed) << "cursor " << *cursor;
  };

  std::this_thread::sleep_for(std::chrono::seconds(1));
  check_cursor();
  server.stop();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  server.start();
  NatsClient client(server.url());
  // Each check reads the whole stream: not so often that it loads the machine.
  ASSERT_TRUE(eventually(
      [&] {
        check_cursor();
        return client.read_stream("DW").size() >= want.size();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(250)))
      << service.child().out();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expect_events(client.read_stream("DW"), want);
  const std::string out = service.child().out();
  EXPECT_THAT(out, HasSubstr("NATS connection lost"));
  EXPECT_THAT(out, HasSubstr("NATS reconnected"));

  const auto scrape = test::run_command("curl -sf " + service.metrics_url());
  EXPECT_THAT(scrape.output, HasSubstr("\ndriftwire_translator_nats_connected 1\n"));
  // No publish is left waiting once the stream is complete. The acknowledged counter is checked
  // for presence, with its value left open.
  EXPECT_THAT(scrape.output, HasSubstr("\ndriftwire_translator_nats_pending 0\n"));
  EXPECT_THAT(scrape.output, HasSubstr("\ndriftwire_translator_nats_acknowledged_total "));
  const auto lint =
      test::run_command("curl -sf " + service.metrics_url() + " | promtool check metrics");
  EXPECT_EQ(lint.status, 0) << lint.output;
}

TEST(NatsService, TokenAuthenticationAndSecretsNeverShown) {
  NatsServer server({"--auth", kToken});
  Relay relay("varied.bin");
  {
    NatsClient client(server.url(), kToken);
    natsSubscription* all = client.subscribe("dw.>");
    // The token goes in through the environment and not through the url, where a user or password
    // is refused.
    Service good(relay.url(), nats_table(server, false), {{"DRIFTWIRE_NATS_TOKEN", kToken}});
    EXPECT_TRUE(NatsClient::next(all));
    EXPECT_THAT(good.child().out(), HasSubstr("auth=\"token\""));
    good.stop();
    // Checked after the stop, so that shutdown messages are covered too, and on both output
    // streams.
    EXPECT_THAT(good.child().out() + good.child().err(), Not(HasSubstr(kToken)));
  }
  {
    const std::string wrong = "wr0ng-t0ken";
    Service bad(relay.url(), nats_table(server, false), {{"DRIFTWIRE_NATS_TOKEN", wrong}});
    ASSERT_TRUE(bad.child().wait_for_output("Authorization Violation")) << bad.child().out();
    // The first wait is 50 ms, so a logged 100 shows a second failed attempt by a process that
    // went on trying.
    ASSERT_TRUE(bad.child().wait_for_output("backoff_ms=100"));  // retried, and still running
    bad.stop();
    const std::string all = bad.child().out() + bad.child().err();
    EXPECT_THAT(all, HasSubstr("ERROR driftwire_translator::nats: NATS connection failed"));
    EXPECT_THAT(all, Not(HasSubstr(wrong)));
  }
  {
    // A secret in the URL is refused before anything starts, and not echoed.
    Service in_url(relay.url(), "url = \"nats://" + std::string(kToken) +
                                    "@127.0.0.1:" + std::to_string(server.port()) + "\"\n");
    EXPECT_EQ(in_url.child().wait_exit(), 1);
    EXPECT_THAT(in_url.child().err(), HasSubstr("carries a user or password"));
    EXPECT_THAT(in_url.child().out() + in_url.child().err(), Not(HasSubstr(kToken)));
  }
}

// A test CA and a certificate for 127.0.0.1 signed by it, in `dir`.
void make_certificates(const TempDir& dir) {
  const auto p = [&](const char* name) { return (dir.path() / name).string(); };
  // The tests connect to an IP address, so the certificate has to name that address; the common
  // name localhost would not match it.
  dir.write("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
  // Each command builds on the files before it: the CA, then the server's key and request, then
  // the CA's signature on that request, which adds the address from ext.cnf.
  for (const std::string& command : {
           "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + p("ca.key") + " -out " +
               p("ca.pem") + " -days 2 -subj /CN=ca",
           "openssl req -newkey rsa:2048 -nodes -keyout " + p("srv.key") + " -out " + p("srv.csr") +
               " -subj /CN=localhost",
           "openssl x509 -req -in " + p("srv.csr") + " -CA " + p("ca.pem") + " -CAkey " +
               p("ca.key") + " -CAcreateserial -out " + p("srv.pem") + " -days 2 -extfile " +
               p("ext.cnf"),
       }) {
    const auto r = test::run_command(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
  }
}

TEST(NatsService, TlsChecksTheServerAndIsNeverSkipped) {
  TempDir certs;
  // An ASSERT that fails in make_certificates returns just from that function; this macro ends the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(make_certificates(certs));
  const std::string cert = (certs.path() / "srv.pem").string();
  const std::string key = (certs.path() / "srv.key").string();
  NatsServer tls_server({"--tls", "--tlscert", cert, "--tlskey", key});
  NatsServer plain_server;
  Relay relay("varied.bin");
  const auto tls_url = [](const NatsServer& s) {
    return "url = \"tls://127.0.0.1:" + std::to_string(s.port()) + "\"\n";
  };

  // This service gets the test CA and should connect; of the two below, one lacks the CA and the
  // other meets a server without TLS.
  Service trusted(relay.url(), tls_url(tls_server) + "tls_ca_file = \"" +
                                   (certs.path() / "ca.pem").string() + "\"\n");
  ASSERT_TRUE(trusted.child().wait_for_output("NATS connected url=\"tls://127.0.0.1:"))
      << trusted.child().out();
  // Waits until the whole capture has gone out over TLS. A scrape that fails gives output without
  // the sample and is simply tried again.
  EXPECT_TRUE(eventually(
      [&] {
        return test::run_command("curl -sf " + trusted.metrics_url())
                   .output.find("driftwire_translator_nats_published_total 391\n") !=
               std::string::npos;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(200)));

  // Without the CA the certificate is not trusted; a server without TLS is
  // not talked to in the clear.
  Service untrusted(relay.url(), tls_url(tls_server));
  EXPECT_TRUE(untrusted.child().wait_for_output("unable to get local issuer certificate"))
      << untrusted.child().out();
  Service downgraded(relay.url(), tls_url(plain_server));
  // The plain server would take an unencrypted connection; with a tls url the attempt must end in
  // this error instead.
  EXPECT_TRUE(downgraded.child().wait_for_output(
      "NATS connection failed err=Secure Connection not available"))
      << downgraded.child().out();
}

TEST(NatsService, StreamThatCannotBeCreatedIsRetried) {
  NatsServer server;
  Relay relay("varied.bin");
  // A single server cannot hold three replicas.
  Service service(relay.url(), nats_table(server, true, "replicas = 3\n"));
  // Waiting for the second, longer delay ensures that the first failure, with backoff_ms=50, is in
  // the output read next.
  ASSERT_TRUE(service.child().wait_for_output("backoff_ms=100")) << service.child().out();
  const std::string out = service.child().out();
  EXPECT_THAT(out, HasSubstr("ERROR driftwire_translator::nats: JetStream stream unavailable "
                             "err=cannot create stream DW: "));
  EXPECT_THAT(out, HasSubstr("backoff_ms=50"));
  // stop() expects status 0, so a service in its retry loop still has to react to SIGINT with a
  // normal exit.
  service.stop();
}

}  // namespace
}  // namespace driftwire
