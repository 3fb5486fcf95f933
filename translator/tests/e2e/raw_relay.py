"""A relay written by hand on a plain or TLS socket: answers the WebSocket
upgrade itself and then sends exactly the bytes a test asks for, so that a
test decides how they reach the translator (in one write with the answer,
back to back, or cut short without TLS's close_notify)."""

import base64
import hashlib
import socket
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def capture_messages(path):
    """The messages of a capture file (4-byte little-endian length, then the bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    out, at = [], 0
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        out.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return out


class RawRelay:
    """Listens on a free loopback port; `tls` is an ssl.SSLContext for wss."""

    def __init__(self, tls=None, timeout=30):
        self._tls = tls
        self._timeout = timeout
        self._listener = socket.socket()
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(4)
        self._listener.settimeout(timeout)
        self.port = self._listener.getsockname()[1]
        self.conn = None

    def accept(self, after_upgrade=b""):
        """Takes one client and answers its upgrade, `after_upgrade` in the same write."""
        conn, _ = self._listener.accept()
        conn.settimeout(self._timeout)
        if self._tls:
            conn = self._tls.wrap_socket(conn, server_side=True)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                raise ConnectionError("the client left during the upgrade")
            request += chunk
        key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
                   if line.lower().startswith(b"sec-websocket-key:"))
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n" +
                     after_upgrade)
        self.conn = conn
        return conn

    def end_tcp(self):
        """Ends TCP with a FIN; over TLS without close_notify (no unwrap)."""
        self.conn.shutdown(socket.SHUT_RDWR)

    def close(self):
        for s in (self.conn, self._listener):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass
