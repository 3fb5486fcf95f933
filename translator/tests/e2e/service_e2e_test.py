"""End-to-end tests: driftwire-replay as the relay, the real translator, real
IPC subscribers and the real HTTP endpoint, all on real sockets."""

import json
import os
import socket
import ssl
import subprocess
import sys
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_relay import RawRelay, capture_messages  # noqa: E402
from ws_client import frame  # noqa: E402
from stack import (BIN_DIR, CAPTURE_DIR, Replay, Subscriber, Translator, Workdir, collection_of,  # noqa: E402
                   decoded_events, free_port, identity_message, wait_until, without_time,
                   write_capture)

VARIED = os.path.join(CAPTURE_DIR, "varied.bin")
PATH = "/xrpc/com.atproto.sync.subscribeRepos"
DASH_LINE = "upstream #error frame \u2014 aborting connection"


class StackTest(unittest.TestCase):
    def setUp(self):
        self._workdir = Workdir()
        self.dir = self._workdir.__enter__()
        self.addCleanup(self._workdir.__exit__, None, None, None)

    def translator(self, url, **keys):
        t = Translator(self.dir, url, **keys)
        self.addCleanup(self.no_sanitizer_report, t)  # runs after the stop below
        self.addCleanup(t.stop)
        return t

    def no_sanitizer_report(self, t):
        err = "\n".join(t.err.snapshot())
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("runtime error", err)

    def replay(self, *args, **kw):
        r = Replay(*args, **kw)
        self.addCleanup(r.stop)
        return r

    def subscriber(self, t):
        s = Subscriber(t.socket_path)
        self.addCleanup(s.close)
        return s

    def start(self, replay_args=(), capture=VARIED, query="", **keys):
        """Translator first, then a subscriber, then the relay on the port the
        translator keeps retrying, so that the subscriber sees every event."""
        port = free_port()
        t = self.translator(f"ws://127.0.0.1:{port}{PATH}{query}", **keys)
        s = self.subscriber(t)
        r = self.replay(capture, *replay_args, port=port)
        return t, s, r


def relay_frame(message):
    """One binary message as a relay sends it: final, unmasked."""
    return frame(0x2, message, masked=False)


def wait_error(t, text, timeout=30):
    """Waits for an "upstream loop exited with error" line whose err holds `text`
    (connection refusals before the relay starts come first)."""
    def found():
        return [e for e in t.logs("upstream loop exited with error")
                if text in e["fields"]["err"]]
    return wait_until(found, timeout, f"an upstream error with {text!r}: {t.tail_text()}")[0]


class Delivery(StackTest):
    def test_every_event_arrives_as_decode_prints_it(self):
        expected = [without_time(e) for e in decoded_events(VARIED)]
        t, s, _ = self.start()
        s.wait_count(len(expected))
        time.sleep(0.3)  # nothing more may follow
        self.assertEqual([without_time(e) for e in s.events], expected)
        for e in s.events:  # the receipt time is stamped by the translator
            self.assertNotIn('"time_us":0,', e)
        self.assertEqual(t.metric("driftwire_translator_cursor_seq"), 295)
        self.assertEqual(t.metric('driftwire_translator_events_received_total{frame_type="commit"}'),
                         266)

    def test_collection_filter(self):
        wanted = ["app.bsky.feed.like", "app.bsky.graph.follow"]
        every = decoded_events(VARIED)
        expected = [without_time(e) for e in every if collection_of(e) in wanted + [None]]
        dropped = len(every) - len(expected)
        t, s, _ = self.start(wanted_collections=wanted)
        s.wait_count(len(expected))
        time.sleep(0.3)
        self.assertEqual([without_time(e) for e in s.events], expected)
        self.assertEqual(
            t.metric('driftwire_translator_events_dropped_total{reason="translator_filter"}'), dropped)

    def test_two_subscribers_get_the_same_stream(self):
        port = free_port()
        t = self.translator(f"ws://127.0.0.1:{port}{PATH}")
        a, b = self.subscriber(t), self.subscriber(t)
        self.replay(VARIED, port=port)
        n = len(decoded_events(VARIED))
        a.wait_count(n)
        b.wait_count(n)
        self.assertEqual(a.events, b.events)


class Cursor(StackTest):
    def test_clean_close_writes_last_seq_and_the_next_connection_resumes(self):
        t, s, r = self.start(["--close-at-end"], cursor_flush_secs=3600)
        wait_until(lambda: len(r.targets()) >= 2, what="a second connection")
        with open(t.cursor_path) as f:
            self.assertEqual(f.read(), "295\n")
        self.assertEqual(r.targets()[:2], [PATH, PATH + "?cursor=295"])
        closed = t.wait_log("upstream sent close frame")[0]
        self.assertEqual((closed["level"], closed["fields"]["cf"]),
                         ("WARN", 'Some(CloseFrame { code: 1000, reason: "" })'))
        t.wait_log("upstream loop ended cleanly (stream closed)")
        self.assertGreaterEqual(
            t.metric('driftwire_translator_upstream_reconnects_total{cause="clean_eof"}'), 1)

    def test_restart_resumes_from_the_file(self):
        with open(os.path.join(self.dir, "cursor"), "w") as f:
            f.write("290\n")
        t, s, r = self.start(query="?x=1")
        wait_until(lambda: r.targets(), what="a connection")
        self.assertEqual(r.targets()[0], PATH + "?x=1&cursor=290")
        start = t.wait_log("connecting to upstream")[0]["fields"]
        self.assertEqual(start["starting_cursor"], "Some(290)")
        lines = subprocess.run([os.path.join(BIN_DIR, "driftwire-decode"), VARIED], check=True,
                               capture_output=True, timeout=60).stdout.decode().split("\n")
        frames = [json.loads(l) for l in lines if l]
        expected = [e for f in frames if f.get("seq", 0) > 290 for e in f["events"]]
        s.wait_count(len(expected))
        got = [json.loads(e) for e in s.events]
        for e in got + expected:
            e.pop("time_us")
        self.assertEqual(got, expected)

    def test_reset_connection_keeps_the_periodic_value(self):
        with open(os.path.join(self.dir, "cursor"), "w") as f:
            f.write("5\n")
#No periodic flush can come due; a reset runs no final flush.
        t, s, r = self.start(["--reset-after", "50"], cursor_flush_secs=3600)
        wait_error(t, "reset")
        with open(t.cursor_path) as f:
            self.assertEqual(f.read(), "5\n")
        self.assertGreaterEqual(
            t.metric('driftwire_translator_upstream_reconnects_total{cause="error"}'), 1)

    def test_periodic_flush_follows_the_stream(self):
        t, s, r = self.start(["--rate", "100"], cursor_flush_secs=0)
        wait_until(lambda: t.metric("driftwire_translator_cursor_seq") == 295, what="seq 295")
        wait_until(lambda: open(t.cursor_path).read() == "295\n", what="cursor file 295")

    def test_failing_flush_is_logged_and_the_stream_goes_on(self):
#A directory where the temporary file belongs fails the write, even as root.
        os.mkdir(os.path.join(self.dir, "cursor.cursor.tmp"))
        n = len(decoded_events(VARIED))
        t, s, r = self.start(cursor_flush_secs=0)
        s.wait_count(n)
        failed = t.wait_log("cursor flush failed")[0]
        self.assertEqual(failed["level"], "ERROR")
        self.assertIn("err", failed["fields"])
        self.assertFalse(os.path.exists(t.cursor_path))

    @unittest.skipIf(os.geteuid() == 0, "root ignores directory permissions")
    def test_read_only_directory(self):
        state = os.path.join(self.dir, "state")
        os.mkdir(state, 0o555)
        n = len(decoded_events(VARIED))
        t, s, r = self.start(cursor_flush_secs=0, cursor_path=os.path.join(state, "cursor"))
        s.wait_count(n)
        t.wait_log("cursor flush failed")

    def test_unreadable_cursor_file_ends_the_service(self):
        with open(os.path.join(self.dir, "cursor"), "w") as f:
            f.write("42abc\n")
        t = self.translator(f"ws://127.0.0.1:{free_port()}{PATH}")
        self.assertEqual(t.proc.wait(timeout=30), 0)
        ended = t.wait_log("task exited with error")[0]["fields"]
        self.assertEqual(ended["task"], "upstream")
        self.assertEqual(ended["err"], "invalid digit found in string")
        self.assertEqual(t.logs("connecting to upstream"), [])


class Reconnect(StackTest):
    def test_backoff_counters_health_and_recovery(self):
        port = free_port()
        t = self.translator(f"ws://127.0.0.1:{port}{PATH}", reconnect_min_delay_ms=100,
                            reconnect_max_delay_ms=400)
        t.wait_log("reconnecting after backoff", count=5)
        waits = [e["fields"]["backoff_ms"] for e in t.logs("reconnecting after backoff")]
        self.assertEqual(waits[:5], [100, 200, 400, 400, 400])
        errors = t.logs("upstream loop exited with error")
        self.assertGreaterEqual(len(errors), 5)
        self.assertEqual(errors[0]["level"], "ERROR")
        self.assertGreaterEqual(
            t.metric('driftwire_translator_upstream_reconnects_total{cause="error"}'), 5)
        self.assertEqual(t.http("/health")[0], 503)

        s = self.subscriber(t)
        self.replay(VARIED, port=port)
        s.wait_count(len(decoded_events(VARIED)))
        self.assertEqual(t.http("/health")[0], 200)
        self.assertEqual(t.metric("driftwire_translator_upstream_connected"), 1)
        upgraded = t.wait_log("upstream upgraded")[0]["fields"]
        self.assertEqual(upgraded["status"], "101 Switching Protocols")

    def test_health_drops_when_the_relay_goes_away(self):
        r = self.replay(VARIED)
        t = self.translator(f"ws://127.0.0.1:{r.port}{PATH}", reconnect_min_delay_ms=5000,
                            reconnect_max_delay_ms=5000)
        wait_until(lambda: t.http("/health")[0] == 200, what="healthy")
        r.stop()  # the relay process dies: its sockets close
        wait_until(lambda: t.http("/health")[0] == 503, what="unhealthy")


class Faults(StackTest):
    def test_text_ping_error_and_garbage_frames_keep_the_connection(self):
        n = len(decoded_events(VARIED))
        t, s, r = self.start(["--text-after", "3", "--ping-after", "5", "--error-after", "7",
                              "--garbage-after", "9"])
        s.wait_count(n)
        text = t.wait_log("unexpected text frame")[0]
        self.assertEqual((text["level"], text["fields"]["len"]), ("WARN", 5))
        # Its field "message" shadows the log message in JSON: look at the raw line.
        err = wait_until(lambda: [l for l in t.out.snapshot() if DASH_LINE in l], what="dash line")
        self.assertIn('"error":"FutureCursor","message":"Cursor in the future."', err[0])
        wait_until(lambda: any(l.endswith(" pong driftwire-ping") for l in r.out.snapshot()),
                   what="the pong")
        self.assertEqual(
            t.metric('driftwire_translator_parse_errors_total{class="upstream_error"}'), 1)
        self.assertEqual(t.metric('driftwire_translator_parse_errors_total{class="header_cbor"}'), 1)
        self.assertEqual(len(r.targets()), 1)

    def test_oversized_message_ends_the_connection(self):
        t, s, r = self.start(["--huge-after", "2"])
        wait_error(t, "message exceeded")
        wait_until(lambda: len(r.targets()) >= 2, what="a reconnect")
        self.assertGreaterEqual(
            t.metric('driftwire_translator_upstream_reconnects_total{cause="error"}'), 1)

    def test_nothing_of_the_upstream_follows_the_outcome(self):
        # The IPC socket's directory is missing: that task ends at once, while
        # the upstream is busy connecting and reconnecting.
        r = self.replay(VARIED, "--close-after", "1")
        for run in range(20):
            with self.subTest(run=run):
                t = self.translator(f"ws://127.0.0.1:{r.port}{PATH}",
                                    ipc_socket_path=f"{self.dir}/missing/driftwire.sock",
                                    reconnect_min_delay_ms=0, reconnect_max_delay_ms=0)
                self.assertEqual(t.proc.wait(timeout=60), 0)
                t.stop()
                entries = t.logs()
                ends = [i for i, e in enumerate(entries)
                        if e["fields"].get("message") == "task exited with error"]
                self.assertEqual(len(ends), 1, t.tail_text())
                after = [e for e in entries[ends[0] + 1:] if e["target"].endswith("::upstream")]
                self.assertEqual(after, [])

    def test_sigint_during_a_name_lookup_that_never_answers(self):
        env = {"LD_PRELOAD": os.path.join(BIN_DIR, "never_answers.so"),
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        t = self.translator(f"ws://never-answers.test:9{PATH}", env=env)
        t.wait_log("connecting to upstream")
        time.sleep(0.2)  # into the lookup
        self.assertEqual(t.stop(), 0, "ended by SIGINT, not killed")
        t.wait_log("SIGINT received, shutting down")

    def test_stalled_stream_times_out(self):
        t, s, r = self.start(["--stall-after", "3"], idle_timeout_secs=2)
        t.wait_log("upstream upgraded")
        wait_error(t, "timeout")
        wait_until(lambda: len(r.targets()) >= 2, what="a reconnect")

    def test_stalled_handshake_times_out(self):
        t, s, r = self.start(["--stall-handshake"], handshake_timeout_secs=1)
        wait_error(t, "timeout")
        self.assertEqual(t.logs("upstream upgraded"), [])

    def test_quiet_healthy_relay_is_kept(self):
        n = len(decoded_events(VARIED))
        t, s, r = self.start(idle_timeout_secs=2)
        s.wait_count(n)
        errors = len(t.logs("upstream loop exited with error"))  # refusals before the relay
        time.sleep(4)  # two idle periods: keep-alive pings are answered
        self.assertEqual(len(t.logs("upstream loop exited with error")), errors)
        self.assertEqual(len(r.targets()), 1)
        self.assertEqual(t.http("/health")[0], 200)

    def test_dropped_tcp_is_a_clean_end(self):
        t, s, r = self.start(["--drop-after", "40"], cursor_flush_secs=3600)
        t.wait_log("upstream loop ended cleanly (stream closed)")
        wait_until(lambda: len(r.targets()) >= 2, what="a reconnect")
        self.assertEqual(r.targets()[1], PATH + "?cursor=40")


class IpcFaults(StackTest):
    """What one record anyone can write, or one local process, can do to the
    subscribers: nothing beyond delaying new connections."""

    def test_oversized_event_is_skipped_and_reported_once(self):
        # 1 MB of control characters: about 6 MB of escaped JSON, over the 4 MiB frame limit.
        capture = write_capture(os.path.join(self.dir, "big.bin"), [
            identity_message(1, "did:plc:before", "before.test"),
            identity_message(2, "did:plc:big", "\x01" * 1_000_000),
            identity_message(3, "did:plc:after", "after.test"),
        ])
        port = free_port()
        t = self.translator(f"ws://127.0.0.1:{port}{PATH}")
        subscribers = [self.subscriber(t), self.subscriber(t)]
        self.replay(capture, port=port)
        for s in subscribers:
            s.wait_count(2)
            self.assertEqual([json.loads(e)["did"] for e in s.events],
                             ["did:plc:before", "did:plc:after"])
        warning = t.wait_log("IPC event too large")[0]
        self.assertEqual(warning["level"], "WARN")
        fields = warning["fields"]
        self.assertEqual((fields["did"], fields["kind"]), ("did:plc:big", "identity"))
        self.assertGreater(fields["bytes"], 6_000_000)
        time.sleep(0.3)
        self.assertEqual(len(t.logs("IPC event too large")), 1)
        self.assertEqual(t.logs("IPC subscriber gone"), [])
        self.assertEqual(
            t.metric('driftwire_translator_events_dropped_total{reason="oversized"}'), 1)

    def test_running_out_of_descriptors_stops_no_one(self):
        """A local process that opens connections until the service has no
        descriptor left: the subscribers already there keep receiving, the
        failed accepts are logged at most once a second, and a new subscriber
        is accepted once descriptors are free again."""
        r = self.replay(VARIED, "--loop", "--rate", "500")
        t = self.translator(f"ws://127.0.0.1:{r.port}{PATH}", max_files=24)
        first = self.subscriber(t)
        first.wait_count(20)
        hogs = []
        try:
            for _ in range(40):  # more than the descriptors left; never read from
                hog = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                hogs.append(hog)
                hog.connect(t.socket_path)
            t.wait_log("IPC accept failed")
            started = time.monotonic()
            received = len(first.events)
            first.wait_count(received + 500)
            time.sleep(max(0.0, 2.5 - (time.monotonic() - started)))
            self.assertIsNone(t.proc.poll(), t.tail_text())
        finally:
            for hog in hogs:
                hog.close()
        warnings = t.logs("IPC accept failed")
        self.assertEqual(warnings[0]["level"], "WARN")
        self.assertIn("Too many open files", warnings[0]["fields"]["err"])
        times = [datetime.fromisoformat(w["timestamp"].rstrip("Z")) for w in warnings]
        self.assertGreaterEqual(len(times), 2, "the descriptors ran out for 2.5 s")
        for earlier, later in zip(times, times[1:]):
            self.assertGreaterEqual((later - earlier).total_seconds(), 1.0)

        second = self.subscriber(t)
        second.wait_count(20)
        received = len(first.events)
        first.wait_count(received + 20)


class Tls(StackTest):
    @classmethod
    def setUpClass(cls):
        cls._pki = Workdir()
        d = cls.pki = cls._pki.__enter__()

        def ossl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=driftwire test CA", "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem")
        ossl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
             f"{d}/server.key", "-out", f"{d}/server.csr")
        with open(f"{d}/ext.cnf", "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        ossl("x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem", "-CAkey",
             f"{d}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", f"{d}/ext.cnf", "-out",
             f"{d}/server.pem")

    @classmethod
    def tearDownClass(cls):
        cls._pki.__exit__(None, None, None)

    def tls_replay(self, port=0):
        return self.replay(VARIED, cert=f"{self.pki}/server.pem", key=f"{self.pki}/server.key",
                           port=port)

    def test_accepted_with_the_test_ca(self):
        # The relay sends its capture once, at once: it starts only after the
        # subscriber is in, on the port the translator keeps retrying.
        port = free_port()
        t = self.translator(f"wss://localhost:{port}{PATH}",
                            env={"SSL_CERT_FILE": f"{self.pki}/ca.pem"})
        s = self.subscriber(t)
        t.wait_log("IPC subscriber connected")
        self.tls_replay(port)
        t.wait_log("upstream upgraded")
        s.wait_count(1)
        self.assertEqual(t.http("/health")[0], 200)

    def raw_relay(self, scheme, **keys):
        tls = None
        if scheme == "wss":
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(f"{self.pki}/server.pem", f"{self.pki}/server.key")
        relay = RawRelay(tls)
        self.addCleanup(relay.close)
        t = self.translator(f"{scheme}://localhost:{relay.port}{PATH}", idle_timeout_secs=300,
                            env={"SSL_CERT_FILE": f"{self.pki}/ca.pem"}, **keys)
        return relay, t

    def test_a_burst_then_silence_is_taken_at_once(self):
        # Twelve frames in the write of the upgrade answer, then twelve back to
        # back a moment later, then silence: every event arrives long before
        # the keep-alive ping (150 s away) brings more bytes.
        messages = capture_messages(VARIED)[:24]
        first = len(decoded_events(write_capture(f"{self.dir}/first.bin", messages[:12])))
        every = len(decoded_events(write_capture(f"{self.dir}/all.bin", messages)))
        for scheme in ("ws", "wss"):
            with self.subTest(scheme):
                relay, t = self.raw_relay(scheme)
                s = self.subscriber(t)
                relay.accept(b"".join(relay_frame(m) for m in messages[:12]))
                s.wait_count(first, timeout=10)
                time.sleep(0.3)
                for m in messages[12:]:
                    relay.conn.sendall(relay_frame(m))
                s.wait_count(every, timeout=10)
                t.stop()  # the next case's service takes the same directory
                s.close()

    def test_tcp_end_without_close_notify(self):
        # Between two messages it is the stream's end, with the final cursor
        # flush; inside a message it stays an error, without one.
        messages = capture_messages(VARIED)[:4]
        for name, cut in (("between messages", 0), ("inside a message", 10)):
            with self.subTest(name):
                relay, t = self.raw_relay("wss", cursor_flush_secs=3600,
                                          cursor_path=f"{self.dir}/cursor-{cut}")
                relay.accept(b"".join(relay_frame(m) for m in messages[:3]) +
                             relay_frame(messages[3])[:cut])
                wait_until(lambda: t.metric("driftwire_translator_cursor_seq") == 3,
                           what="three frames decoded")
                relay.end_tcp()
                if cut == 0:
                    t.wait_log("upstream loop ended cleanly (stream closed)")
                    with open(t.cursor_path) as f:
                        self.assertEqual(f.read(), "3\n")
                    self.assertEqual(t.logs("upstream loop exited with error"), [])
                else:
                    wait_error(t, "stream truncated")
                    self.assertFalse(os.path.exists(t.cursor_path), "no final flush after an error")
                t.stop()

    def test_refusals(self):
        cases = [
            # The system's own roots do not include the test CA.
            ("without the test CA", "localhost", {"SSL_CERT_FILE": None, "SSL_CERT_DIR": None}),
            ("with the wrong host name", "127.0.0.1", {"SSL_CERT_FILE": f"{self.pki}/ca.pem"}),
        ]
        for name, host, env in cases:
            with self.subTest(name):
                r = self.tls_replay()
                t = self.translator(f"wss://{host}:{r.port}{PATH}", env=env)
                err = t.wait_log("upstream loop exited with error")[0]["fields"]["err"]
                self.assertIn("certificate verify failed", err)
                self.assertEqual(t.logs("upstream upgraded"), [])
                t.stop()  # the next case's service takes the same directory


if __name__ == "__main__":
    unittest.main(verbosity=2)
