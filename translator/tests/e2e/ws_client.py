"""WebSocket peers for end-to-end tests: Python's websockets library as a real
subscriber, and raw sockets for what a well-behaved client never does (stop
reading, ignore pings, send an oversized request head)."""

import asyncio
import base64
import os
import socket
import threading

import websockets

from stack import WAIT, wait_until


class WsSubscriber:
    """A websockets client reading messages into a list on a thread of its own.
    Connecting raises what websockets raises (InvalidStatusCode for a refusal)."""

    def __init__(self, url, timeout=WAIT):
        self.events = []
        self.close_code = None
        self.close_reason = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)
        self._thread.start()
        async def connect():  # websockets wants its loop running when the call is made
            return await websockets.connect(url, compression=None, max_size=None,
                                            open_timeout=timeout, close_timeout=5)
        try:
            self.ws = self._run(connect(), timeout)
        except BaseException:
            self._stop()
            raise
        self._reader = asyncio.run_coroutine_threadsafe(self._read(), self._loop)

    def _run(self, coro, timeout=WAIT):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    async def _read(self):
        try:
            async for message in self.ws:
                self.events.append(message)
        except websockets.ConnectionClosed:
            pass
        self.close_code = self.ws.close_code
        self.close_reason = self.ws.close_reason

    def send(self, message):
        self._run(self.ws.send(message))

    def ping(self, timeout=5):
        """Sends a ping and waits for its pong."""
        async def ping_and_wait():
            waiter = await self.ws.ping()
            await asyncio.wait_for(waiter, timeout)
        self._run(ping_and_wait())

    def wait_count(self, n, timeout=WAIT):
        wait_until(lambda: len(self.events) >= n, timeout, f"{n} events (have {len(self.events)})")

    def wait_closed(self, timeout=WAIT):
        self._reader.result(timeout)
        return self.close_code, self.close_reason

    @property
    def local_address(self):
        host, port = self.ws.local_address[:2]
        return f"{host}:{port}"

    def close(self):
        if not self._loop.is_closed():
            try:
                self._run(self.ws.close(), 10)
                self._reader.result(10)
            except Exception:
                pass
            self._stop()

    def _stop(self):
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=10)
        self._loop.close()


def upgrade_request(target, headers=()):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET {target} HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket",
             "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    return ("\r\n".join(lines + list(headers)) + "\r\n\r\n").encode()


def read_head(sock):
    """The response head (status line and headers) and whatever followed it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def http_exchange(port, request):
    """Sends raw request bytes; returns (status, headers dict, body) once the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(request)
        head, rest = read_head(s)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    status_line, *header_lines = head.split("\r\n")
    headers = {}
    for line in header_lines:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(status_line.split()[1]), headers, rest.decode()


class RawWsClient:
    """Completes the upgrade on a plain socket, then does only what the test says:
    by default it never reads again and never answers a ping."""

    def __init__(self, port, target="/subscribe", rcvbuf=None, pipelined=b""):
        """`pipelined`: bytes sent in the same write as the upgrade request."""
        self.sock = socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", port))
        self.sock.sendall(upgrade_request(target) + pipelined)
        head, self.received = read_head(self.sock)
        assert head.startswith("HTTP/1.1 101 "), head

    @property
    def local_address(self):
        host, port = self.sock.getsockname()[:2]
        return f"{host}:{port}"

    def read_until_closed(self, timeout=WAIT):
        """Reads (answering nothing) until the server closes; returns everything read."""
        self.sock.settimeout(timeout)
        data = self.received
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def close(self):
        self.sock.close()


def frame(opcode, payload, masked=True):
    """One final frame: a client's, masked with a fixed key, or unmasked as a server sends it."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    bit = 0x80 if masked else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + n.to_bytes(2, "big")
    else:
        head += bytes([bit | 127]) + n.to_bytes(8, "big")
    if not masked:
        return head + payload
    key = b"\x5a\xa5\x0f\xf0"
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def close_frame(data):
    """(code, reason) of the server's close frame at the end of `data`, or None."""
    i = 0
    while i + 2 <= len(data):
        opcode, n = data[i] & 0x0F, data[i + 1] & 0x7F
        i += 2
        if n == 126:
            n, i = int.from_bytes(data[i:i + 2], "big"), i + 2
        elif n == 127:
            n, i = int.from_bytes(data[i:i + 8], "big"), i + 8
        payload, i = data[i:i + n], i + n
        if opcode == 0x8:
            return int.from_bytes(payload[:2], "big"), payload[2:].decode()
    return None
