"""End-to-end tests of the WebSocket endpoint: driftwire-replay as the relay,
the real translator, Python's websockets library as the subscribers, raw
sockets for misbehaving clients, and an IPC subscriber as the reference."""

import asyncio
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
from datetime import datetime

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import websockets  # noqa: E402

from service_e2e_test import PATH, VARIED, StackTest  # noqa: E402
from stack import BIN_DIR, decoded_events, free_port, wait_until  # noqa: E402
from ws_client import (RawWsClient, WsSubscriber, close_frame, frame,  # noqa: E402
                       http_exchange, upgrade_request)

EVENTS = len(decoded_events(VARIED))
HEAVY_DID = "did:plc:houndfygrbvx5didk6pqahdp"  # 157 of the capture's events
IDENTITY_DID = "did:plc:viwnwcgcmf5fc7jbotb7pi4u"


def kind(e):
    return json.loads(e)["kind"]


def collection(e):
    d = json.loads(e)
    return d["commit"]["collection"] if d["kind"] == "commit" else None


def did(e):
    return json.loads(e)["did"]


def options_update(**payload):
    return json.dumps({"type": "options_update", "payload": payload})


def trickle(sock, stop):
    """Reads a little at a time, far slower than the relay sends, until `stop`."""
    sock.settimeout(1)
    while not stop.is_set():
        try:
            if not sock.recv(2048):
                return
        except socket.timeout:
            continue
        except OSError:
            return
        time.sleep(0.002)


def stamp(entry):
    """A log line's time, in seconds since the epoch."""
    return datetime.fromisoformat(entry["timestamp"].replace("Z", "+00:00")).timestamp()


class WebSocketTest(StackTest):
    def ws_translator(self, websocket=None, **keys):
        """A translator with the endpoint on, retrying a relay port that nothing
        serves yet; start_relay() then starts the relay there."""
        self.relay_port = free_port()
        return self.translator(f"ws://127.0.0.1:{self.relay_port}{PATH}",
                               websocket=websocket or {}, **keys)

    def start_relay(self, *args):
        return self.replay(VARIED, *args, port=self.relay_port)

    def ws(self, t, query=""):
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        s = WsSubscriber(t.ws_url(query))
        self.addCleanup(s.close)
        return s


class Streams(WebSocketTest):
    def test_same_bytes_as_the_unix_socket_and_filters(self):
        cases = [
            ("", lambda e: True),
            ("?wantedCollections=app.bsky.feed.like",
             lambda e: collection(e) in (None, "app.bsky.feed.like")),
            ("?wantedCollections=app.bsky.graph.*&wantedCollections=app.bsky.actor.profile",
             lambda e: collection(e) is None or collection(e).startswith("app.bsky.graph.")
             or collection(e) == "app.bsky.actor.profile"),
            (f"?wantedDids={HEAVY_DID}&wantedDids={IDENTITY_DID.replace(':', '%3A')}",
             lambda e: did(e) in (HEAVY_DID, IDENTITY_DID)),
            (f"?wantedDids={IDENTITY_DID}&wantedCollections=app.bsky.feed.post",
             lambda e: did(e) == IDENTITY_DID and collection(e) in (None, "app.bsky.feed.post")),
            ("?maxMessageSizeBytes=500", lambda e: len(e.encode()) <= 500),
            ("?maxMessageSizeBytes=-1&unknown=x", lambda e: True),
        ]
        t = self.ws_translator()
        ipc = self.subscriber(t)
        subscribers = [self.ws(t, q) for q, _ in cases]
        self.start_relay()
        ipc.wait_count(EVENTS)
        for (query, keep), s in zip(cases, subscribers):
            with self.subTest(query=query):
                expected = [e for e in ipc.events if keep(e)]
                s.wait_count(len(expected))
                time.sleep(0.1)
                self.assertEqual(s.events, expected)
        # The filters chose something in every case but the first.
        self.assertLess(len(subscribers[1].events), EVENTS)
        self.assertIn("identity", {kind(e) for e in subscribers[1].events})
        self.assertIn("account", {kind(e) for e in subscribers[2].events})

        connected = t.logs("WebSocket subscriber connected")
        self.assertEqual(len(connected), len(cases))
        fields = [c["fields"] for c in connected]
        self.assertIn("app.bsky.graph.*,app.bsky.actor.profile",
                      [f["wanted_collections"] for f in fields])
        self.assertTrue(all(f["start"] == "live" for f in fields))
        self.assertEqual(t.metric("driftwire_translator_websocket_subscribers"), len(cases))

    def test_options_update_replaces_the_filters_at_once(self):
        t = self.ws_translator(level="info,driftwire_translator::websocket_server=debug")
        ipc = self.subscriber(t)
        s = self.ws(t, "?wantedCollections=app.bsky.feed.like")
        self.start_relay("--rate", "60")
        s.wait_count(5)
        s.send(options_update(wantedCollections=["app.bsky.feed.post"], wantedDids=None))
        ipc.wait_count(EVENTS)
        time.sleep(0.3)
        likes = lambda e: collection(e) in (None, "app.bsky.feed.like")  # noqa: E731
        posts = lambda e: collection(e) in (None, "app.bsky.feed.post")  # noqa: E731
        first_post = next(i for i, e in enumerate(s.events) if not likes(e))
        self.assertTrue(all(likes(e) for e in s.events[:first_post]))
        self.assertTrue(all(posts(e) for e in s.events[first_post:]))
        # Every event after the switch arrived: the tail of the reference stream.
        tail = [e for e in ipc.events if posts(e)]
        self.assertEqual(s.events[first_post:], tail[len(tail) - (len(s.events) - first_post):])
        t.wait_log("WebSocket subscriber options updated")

    def test_require_hello_holds_the_stream_until_the_first_options_update(self):
        t = self.ws_translator()
        ipc = self.subscriber(t)
        s = self.ws(t, "?requireHello=true&wantedCollections=app.bsky.feed.like")
        self.start_relay("--rate", "60")
        ipc.wait_count(40)
        self.assertEqual(s.events, [])
        s.send(options_update())  # no filters at all from now on
        ipc.wait_count(EVENTS)
        s.wait_count(1)
        time.sleep(0.3)
        self.assertLessEqual(len(s.events), EVENTS - 40)
        self.assertEqual(s.events, ipc.events[len(ipc.events) - len(s.events):])

    def test_a_hello_sent_with_the_upgrade_request_counts(self):
        t = self.ws_translator()
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        hello = frame(0x1, options_update(wantedCollections=["app.bsky.feed.like"]).encode())
        c = RawWsClient(t.ws_port, "/subscribe?requireHello=true", pipelined=hello)
        self.addCleanup(c.close)
        ipc = self.subscriber(t)
        self.start_relay()
        ipc.wait_count(EVENTS)
        likes = [e for e in ipc.events if collection(e) in (None, "app.bsky.feed.like")]
        # The server's frames are the same, only unmasked.
        expected = b"".join(frame(0x1, e.encode(), masked=False) for e in likes)
        got = c.received
        while len(got) < len(expected):
            got += c.sock.recv(1 << 20)
        self.assertEqual(got, expected)

    def test_cursor_is_answered_with_live_events_and_logged(self):
        t = self.ws_translator()
        s = self.ws(t, "?cursor=1")
        self.start_relay()
        s.wait_count(EVENTS)
        start = t.wait_log("WebSocket subscriber connected")[0]["fields"]["start"]
        self.assertIn("cursor 1 given", start)
        self.assertIn("replay not available", start)


class Refusals(WebSocketTest):
    def test_http_refusals(self):
        t = self.ws_translator({"max_subscribers": 1})
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        port = t.ws_port
        long_dids = "&".join(f"wantedDids=did:plc:{i:024d}" for i in range(2000))  # ~70 KB
        cases = [
            (upgrade_request("/subscribe?wantedCollections=app.bsky"), 400,
             '{"error":"InvalidParameter","message":"wantedCollections: value 1 is neither a '
             'collection NSID nor an NSID prefix ending in .*"}'),
            (upgrade_request("/subscribe?wantedDids=did:plc:a&wantedDids=nope"), 400,
             '{"error":"InvalidParameter","message":"wantedDids: value 2 is not a valid DID"}'),
            (upgrade_request("/subscribe?maxMessageSizeBytes=ten"), 400,
             '{"error":"InvalidParameter","message":"maxMessageSizeBytes: not an integer"}'),
            (upgrade_request("/subscribe?compress=true"), 400,
             '{"error":"CompressionNotSupported","message":"compress: compressed streams are not '
             'supported; connect without compress=true to receive plain JSON text messages"}'),
            (upgrade_request("/subscribe/"), 404, None),
            (upgrade_request("/health"), 404, None),
            (b"GET /subscribe HTTP/1.1\r\nHost: x\r\n\r\n", 426, None),
            (b"POST /subscribe HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, None),
            (upgrade_request("/subscribe?" + long_dids), 431, None),
        ]
        for request, status, body in cases:
            with self.subTest(request=request[:60]):
                got_status, headers, got_body = http_exchange(port, request)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(headers["content-type"], "application/json")
                    self.assertEqual(got_body, body)
                if status == 426:
                    self.assertEqual(headers["upgrade"], "websocket")

        first = self.ws(t)
        with self.assertRaises(websockets.InvalidStatusCode) as refused:
            WsSubscriber(t.ws_url())
        self.assertEqual(refused.exception.status_code, 503)
        first.close()  # its slot comes back
        wait_until(lambda: t.metric("driftwire_translator_websocket_subscribers") == 0,
                   what="the slot back")
        self.ws(t)

    def test_bad_messages_close_with_1008_and_a_fixed_reason(self):
        cases = [
            (b"\x01\x02", "binary messages are not accepted"),
            ("not json", "message is not valid JSON"),
            ('{"type":"subscribe"}', "unknown message type"),
            ('{"type":"options_update","payload":{"wantedDids":["did:plc:a","bad did"]}}',
             "options_update: wantedDids must be an array of at most 10000 DIDs"),
            (options_update(maxMessageSizeBytes="big"),
             "options_update: maxMessageSizeBytes must be an integer"),
            ("x" * 10_000_001, "message too large"),
        ]
        t = self.ws_translator()
        for message, reason in cases:
            with self.subTest(reason=reason):
                s = self.ws(t)
                s.send(message)
                self.assertEqual(s.wait_closed(), (1008, reason))

    def test_protocol_violations_close_with_their_code(self):
        t = self.ws_translator()
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        cases = [
            (frame(0x1, b"{}", masked=False), (1002, "client frames must be masked")),
            (frame(0x1, b"\xff\xfe"), (1007, "text message is not valid UTF-8")),
            (bytes([0xC1, 0x80]) + b"\0\0\0\0", (1002, "reserved bits set (no extension was agreed)")),
        ]
        for sent, expected in cases:
            with self.subTest(expected=expected):
                c = RawWsClient(t.ws_port)
                self.addCleanup(c.close)
                c.sock.sendall(sent)
                self.assertEqual(close_frame(c.read_until_closed()), expected)

    def test_bind_failure_ends_the_service(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            t = self.ws_translator({"bind": f"127.0.0.1:{port}"})
            self.assertEqual(t.proc.wait(timeout=30), 0)
            ended = t.wait_log("task exited with error")[0]["fields"]
            self.assertEqual(ended["task"], "websocket_server")
            self.assertIn("Address already in use", ended["err"])


class Liveness(WebSocketTest):
    def test_a_subscriber_that_never_reads_lags_alone(self):
        t = self.ws_translator(broadcast_buffer=1024)
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        stalled = RawWsClient(t.ws_port, rcvbuf=4096)
        self.addCleanup(stalled.close)
        reader = self.ws(t)
        self.start_relay("--loop", "--rate", "1000")
        wait_until(lambda: t.metric('driftwire_translator_events_dropped_total{reason="websocket_lag"}')
                   > 0, what="the stalled subscriber to lag")
        reader.wait_count(len(reader.events) + 1000)
        lagged = {e["fields"]["peer"] for e in t.logs("WebSocket subscriber lagged")}
        self.assertEqual(lagged, {stalled.local_address})
        self.assertEqual(t.logs("WebSocket subscriber lagged")[0]["level"], "WARN")
        _, text = t.http("/metrics")
        check = subprocess.run(["promtool", "check", "metrics"], input=text.encode(),
                               capture_output=True, timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_a_slow_subscriber_is_logged_once_a_second_with_the_sum_of_its_loss(self):
        # A tiny buffer, a fast relay and subscribers that take a little at a
        # time: each lags on nearly every write, many times a second.
        t = self.ws_translator(broadcast_buffer=16)
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        ws_slow = RawWsClient(t.ws_port, rcvbuf=4096)
        self.addCleanup(ws_slow.close)
        ipc_slow = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(ipc_slow.close)
        ipc_slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        wait_until(lambda: ipc_slow.connect_ex(t.socket_path) == 0, what="the IPC socket")
        stop = threading.Event()
        readers = [threading.Thread(target=trickle, args=(sock, stop), daemon=True)
                   for sock in (ws_slow.sock, ipc_slow)]
        for r in readers:
            r.start()
        self.addCleanup(lambda: (stop.set(), [r.join(10) for r in readers]))
        self.start_relay("--loop", "--rate", "5000")

        for message, reason in (("WebSocket subscriber lagged", "websocket_lag"),
                                ("IPC subscriber lagged", "ipc_lag")):
            with self.subTest(message):
                metric = f'driftwire_translator_events_dropped_total{{reason="{reason}"}}'
                t.wait_log(message, count=2)
                # Every loss counted before `now` is in the sum of the lines
                # up to the first one written after it, and no more than the
                # counter holds once that line is seen.
                now, counted = time.time(), t.metric(metric)
                later = lambda: [e for e in t.logs(message) if stamp(e) > now]  # noqa: E731
                line = wait_until(later, what=f"a {message!r} line")[0]
                counted_after = t.metric(metric)
                lines = t.logs(message)
                upto = lines[:lines.index(line) + 1]
                logged = sum(e["fields"]["lag"] for e in upto)
                self.assertGreaterEqual(logged, counted)
                self.assertLessEqual(logged, counted_after)
                self.assertGreaterEqual(len(upto), 3)
                stamps = [stamp(e) for e in upto]
                gaps = [b - a for a, b in zip(stamps, stamps[1:])]
                self.assertGreaterEqual(min(gaps), 0.9, gaps)
        self.assertEqual({e["fields"]["peer"] for e in t.logs("WebSocket subscriber lagged")},
                         {ws_slow.local_address})

    def test_unanswered_pings_drop_the_client_and_answered_ones_keep_it(self):
        t = self.ws_translator({"ping_timeout_secs": 1}, level="info,driftwire_translator::websocket_server=debug")
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        started = time.monotonic()
        silent = RawWsClient(t.ws_port)
        self.addCleanup(silent.close)
        polite = self.ws(t)
        data = silent.read_until_closed()
        # The first ping goes out after half the timeout, the drop a timeout later.
        self.assertGreaterEqual(time.monotonic() - started, 1.4)
        self.assertTrue(data.startswith(b"\x89\x00"), data)  # an empty ping came first
        gone = t.wait_log("WebSocket subscriber gone")[0]["fields"]
        self.assertEqual((gone["peer"], gone["reason"]), (silent.local_address, "no pong for 1000 ms"))
        time.sleep(1.5)
        polite.ping()  # the server answers pings, and still keeps this client
        polite.close()
        self.assertEqual(polite.close_code, 1000)
        reasons = [e["fields"]["reason"] for e in t.wait_log("WebSocket subscriber gone", count=2)]
        self.assertEqual(reasons[1], "the client closed the connection (1000)")

    def test_a_thousand_connections_leave_nothing_behind(self):
        t = self.ws_translator()
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        url = t.ws_url("?wantedCollections=app.bsky.feed.post")

        async def churn(n):
            for i in range(n):
                ws = await websockets.connect(url + ("&requireHello=true" if i % 3 == 0 else ""),
                                              compression=None)
                if i % 2:
                    await ws.close()
                else:
                    ws.transport.abort()  # gone without a close handshake

        def fds():
            return len(os.listdir(f"/proc/{t.proc.pid}/fd"))

        def rss_kib():
            with open(f"/proc/{t.proc.pid}/status") as f:
                return int(next(l for l in f if l.startswith("VmRSS:")).split()[1])

        asyncio.run(churn(100))  # warm-up: pools and caches settle
        idle = lambda: t.metric("driftwire_translator_websocket_subscribers") == 0  # noqa: E731
        wait_until(idle, what="no subscriber left")
        fds_before, rss_before = fds(), rss_kib()
        asyncio.run(churn(1000))
        wait_until(idle, what="no subscriber left")
        wait_until(lambda: fds() <= fds_before, what=f"descriptors back to {fds_before}")
        # AddressSanitizer keeps freed memory in quarantine (256 MB by default),
        # so RSS says nothing there; LeakSanitizer checks for leaks at exit.
        if "address" not in os.environ.get("DW_SANITIZE", ""):
            self.assertLess(rss_kib() - rss_before, 8 * 1024)


class Tail(WebSocketTest):
    def test_driftwire_tail_reads_the_endpoint(self):
        t = self.ws_translator()
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        ipc = self.subscriber(t)
        expected_count = 20
        tail = subprocess.Popen(
            [os.path.join(BIN_DIR, "driftwire-tail"), "--url",
             t.ws_url("?wantedCollections=app.bsky.feed.like"), "--kind", "commit", "--count",
             str(expected_count)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(tail.kill)
        wait_until(lambda: t.metric("driftwire_translator_websocket_subscribers") == 1,
                   what="tail to connect")
        self.start_relay()
        out, err = tail.communicate(timeout=30)
        self.assertEqual(tail.returncode, 0, err)
        ipc.wait_count(EVENTS)
        likes = [e for e in ipc.events if collection(e) == "app.bsky.feed.like"]
        self.assertEqual(out.decode().splitlines(), likes[:expected_count])

    def test_driftwire_tail_reports_a_refusal(self):
        t = self.ws_translator()
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        r = subprocess.run([os.path.join(BIN_DIR, "driftwire-tail"), "--url",
                            t.ws_url("?wantedDids=nope")], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertIn("wantedDids: value 1 is not a valid DID", r.stderr.decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
