"""End-to-end tests of what clients can hold: descriptors, connections that
never send a request, and the WebSocket endpoint's caps and protocol checks.
The real translator on real sockets, driftwire-replay as the relay."""

import os
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import websockets  # noqa: E402

from service_e2e_test import PATH, VARIED  # noqa: E402
from stack import WAIT, NatsServer, wait_until  # noqa: E402
from websocket_e2e_test import WebSocketTest  # noqa: E402
from ws_client import (RawWsClient, WsSubscriber, close_frame, frame,  # noqa: E402
                       http_exchange, read_head, upgrade_request)

# This process holds the idle connections: let it open them.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft < min(_hard, 4096):
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(_hard, 4096), _hard))


def closed_by_peer(sock, timeout=WAIT):
    """True once the server closes `sock` (EOF or reset) within `timeout`."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def still_open(sock, wait=0.3):
    """True when `sock` is neither closed nor answered for `wait` seconds."""
    sock.settimeout(wait)
    try:
        sock.recv(1)
        return False
    except socket.timeout:
        return True
    except OSError:
        return False


def tcp(port, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


class Descriptors(WebSocketTest):
    """600 idle connections to one listener of a service limited to 512
    descriptors, against a relay that ends the stream every second."""

    def hold_idle_connections(self, listener, event_log=None, nats=None):
        relay = self.replay(VARIED, "--loop", "--rate", "400", "--close-after", "400")
        t = self.translator(f"ws://127.0.0.1:{relay.port}{PATH}", max_files=512,
                            cursor_flush_secs=0, event_log=event_log, nats=nats,
                            websocket={"request_timeout_secs": 120})
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        first = self.subscriber(t)
        first.wait_count(50)
        targets = len(relay.targets())

        def connect():
            if listener == "ipc":
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(t.socket_path)
                return s
            return tcp(t.ws_port if listener == "websocket" else t.http_port)

        hogs = []
        try:
            for _ in range(600):
                hogs.append(connect())
            # The service keeps running and serving: events reach the subscriber
            # there before, across the relay's reconnects, and the cursor file
            # is read and written on every one of them.
            cursor_before = os.stat(t.cursor_path).st_mtime_ns
            received = len(first.events)
            wait_until(lambda: len(relay.targets()) >= targets + 2, what="two reconnects")
            first.wait_count(received + 600)
            wait_until(lambda: os.stat(t.cursor_path).st_mtime_ns != cursor_before,
                       what="the cursor file to move")
            self.assertIsNone(t.proc.poll(), t.tail_text())
            fds = len(os.listdir(f"/proc/{t.proc.pid}/fd"))
            self.assertLess(fds, 512 - 20, "the service keeps descriptors for itself")
            if listener != "metrics":  # which holds 64 and closes the others at once
                self.assertGreater(fds, 512 - 64 - 128 - 20, "the budget was reached")
                paused = t.wait_log("accepting paused: descriptors kept for the service")[0]
                self.assertEqual(paused["level"], "WARN")
        finally:
            for hog in hogs:
                hog.close()
        # New subscribers are served once the idle connections are gone.
        second = self.subscriber(t)
        second.wait_count(20)
        ws = self.ws(t)
        ws.wait_count(20)
        wait_until(lambda: t.http("/health")[0] == 200, what="the metrics port")
        self.assertEqual(t.logs("task exited with error"), [])
        for line in t.logs():
            self.assertNotIn("Too many open files", str(line["fields"]))
        return t

    def test_idle_connections_to_the_websocket_port(self):
        self.hold_idle_connections("websocket")

    def test_idle_connections_to_the_unix_socket(self):
        self.hold_idle_connections("ipc")

    def test_idle_connections_to_the_metrics_port(self):
        self.hold_idle_connections("metrics")

    def test_with_the_event_log_and_jetstream_on(self):
        server = NatsServer(self.dir)
        self.addCleanup(server.stop)
        t = self.hold_idle_connections("websocket",
                                       event_log={"path": os.path.join(self.dir, "events")},
                                       nats={"url": server.url, "jetstream": True})
        wait_until(lambda: t.metric("driftwire_translator_nats_acknowledged_total") > 0,
                   what="JetStream acknowledgements")


class Caps(WebSocketTest):
    def endpoint(self, **websocket):
        t = self.ws_translator(websocket)
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        return t

    def test_pending_caps_close_at_once(self):
        t = self.endpoint(max_pending=5, max_pending_per_address=2, unlimited_addresses=["127.0.0.3"])
        port = t.ws_port
        held = [tcp(port, "127.0.0.1") for _ in range(2)]
        with tcp(port, "127.0.0.1") as beyond:
            self.assertTrue(closed_by_peer(beyond), "a third from one address")
        self.assertTrue(all(still_open(s) for s in held))
        held += [tcp(port, "127.0.0.2") for _ in range(2)]  # another address has its own
        held.append(tcp(port, "127.0.0.3"))  # unlimited, but counts in all
        self.assertTrue(all(still_open(s) for s in held))
        with tcp(port, "127.0.0.3") as sixth:
            self.assertTrue(closed_by_peer(sixth), "a sixth in all")
        held.pop(0).close()

        def place_back():
            held.append(tcp(port, "127.0.0.1"))
            return still_open(held[-1])
        wait_until(place_back, what="the place back")
        for s in held:
            s.close()
        # Once upgraded, a connection is no longer pending.
        for _ in range(3):
            s = tcp(port, "127.0.0.4")
            self.addCleanup(s.close)
            s.sendall(upgrade_request("/subscribe"))
            self.assertTrue(read_head(s)[0].startswith("HTTP/1.1 101 "))

    def test_subscribers_per_address_get_503(self):
        t = self.endpoint(max_subscribers_per_address=2, unlimited_addresses=["127.0.0.3"])
        first = [self.ws(t) for _ in range(2)]
        with self.assertRaises(websockets.InvalidStatusCode) as refused:
            WsSubscriber(t.ws_url())
        self.assertEqual(refused.exception.status_code, 503)
        status, _, body = http_exchange(t.ws_port, upgrade_request("/subscribe"))
        self.assertEqual((status, body), (503, "too many subscribers from this address (at most 2)"))

        def raw_from(source):
            s = tcp(t.ws_port, source)
            self.addCleanup(s.close)
            s.sendall(upgrade_request("/subscribe"))
            return read_head(s)[0].split("\r\n")[0]

        self.assertEqual(raw_from("127.0.0.2"), "HTTP/1.1 101 Switching Protocols")
        for _ in range(3):  # unlimited
            self.assertEqual(raw_from("127.0.0.3"), "HTTP/1.1 101 Switching Protocols")
        first[0].close()
        wait_until(lambda: t.metric("driftwire_translator_websocket_subscribers") == 5,
                   what="the slot back")
        self.ws(t)

    def test_loopback_is_unlimited_by_default(self):
        t = self.endpoint(max_subscribers_per_address=1, max_pending_per_address=1)
        idle = [tcp(t.ws_port) for _ in range(3)]
        self.addCleanup(lambda: [s.close() for s in idle])
        subscribers = [self.ws(t) for _ in range(3)]
        self.assertTrue(all(still_open(s) for s in idle))
        self.assertEqual(len(subscribers), 3)

    def test_a_request_head_not_sent_in_time_closes_the_connection(self):
        t = self.endpoint(request_timeout_secs=1)
        s = tcp(t.ws_port)
        self.addCleanup(s.close)
        s.sendall(b"GET /subscribe HTTP/1.1\r\n")
        started = time.monotonic()
        self.assertTrue(closed_by_peer(s))
        self.assertGreaterEqual(time.monotonic() - started, 0.5)

    def test_the_metrics_port_holds_64_connections(self):
        t = self.endpoint()
        held = [tcp(t.http_port) for _ in range(64)]
        self.addCleanup(lambda: [s.close() for s in held])
        wait_until(lambda: all(still_open(s, 0.01) for s in held), what="64 connections held")
        with tcp(t.http_port) as beyond:
            self.assertTrue(closed_by_peer(beyond))
        held.pop().close()
        wait_until(lambda: t.http("/health")[0] is not None, what="room on the metrics port")


class Protocol(WebSocketTest):
    def test_upgrade_checks_head_limit_and_server_header(self):
        t = self.ws_translator()
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")

        def request(key, pad=0):
            lines = ["GET /subscribe HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket",
                     "Connection: Upgrade", "Sec-WebSocket-Version: 13"]
            if key is not None:
                lines.append(f"Sec-WebSocket-Key: {key}")
            head = "\r\n".join(lines) + "\r\n"
            if pad:  # one more header that brings the head to `pad` bytes
                filler = pad - len(head) - len("X-Pad: \r\n\r\n")
                head += "X-Pad: " + "a" * filler + "\r\n"
            return (head + "\r\n").encode()

        good = "dGhlIHNhbXBsZSBub25jZQ=="
        self.assertEqual(len(request(good, 65536)), 65536)
        cases = [
            (request(good), 101),
            (request(None), 400),
            (request(""), 400),
            (request("dGhlIHNhbXBsZSBub25jZQ"), 400),       # 22 characters
            (request("dGhlIHNhbXBsZSBub25jZSEh"), 400),     # 18 bytes
            (request("dGhlIHNhbXBsZSBub25j*_=="), 400),     # not base64
            (request(good + "=="), 400),
            (request(good, 65536), 101),
            (request(good, 65537), 431),
        ]
        for sent, status in cases:
            with self.subTest(request=sent[:120], size=len(sent)):
                with socket.create_connection(("127.0.0.1", t.ws_port), timeout=WAIT) as s:
                    s.sendall(sent)
                    head, _ = read_head(s)
                status_line, *headers = head.split("\r\n")
                self.assertEqual(int(status_line.split()[1]), status, head)
                self.assertIn("Server: driftwire", headers)

    def test_close_codes_outside_1000_to_4999_are_refused(self):
        t = self.ws_translator()
        wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
        cases = [(1000, 1000), (4999, 4999), (3000, 3000), (5000, 1002), (65535, 1002),
                 (999, 1002), (1005, 1002)]
        for sent, answer in cases:
            with self.subTest(code=sent):
                c = RawWsClient(t.ws_port)
                self.addCleanup(c.close)
                c.sock.sendall(frame(0x8, sent.to_bytes(2, "big")))
                self.assertEqual(close_frame(c.read_until_closed())[0], answer)


if __name__ == "__main__":
    unittest.main(verbosity=2)
