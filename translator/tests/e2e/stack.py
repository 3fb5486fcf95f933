"""Real processes on real sockets for end-to-end tests and the bench:
driftwire-replay as the relay, driftwire-translator, IPC subscribers and the
HTTP endpoint. Every wait is bounded so that a hang fails instead of stalling."""

import json
import os
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

BIN_DIR = os.environ.get("DW_BIN_DIR", "build/release/bin")
# The recorded captures, as the build puts them in one folder.
CAPTURE_DIR = os.environ.get("DW_CAPTURE_DIR", "build/release/captures")
# Generous: a sanitizer build on a busy machine is slow; a condition that holds returns at once.
WAIT = float(os.environ.get("DW_E2E_WAIT", "60"))


def wait_until(predicate, timeout=WAIT, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(0.02)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lines:
    """Collects the lines a child process writes, on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        self._stream = stream
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        with stream:
            for raw in stream:
                with self._lock:
                    self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def join(self):
        self._thread.join(timeout=10)

    def snapshot(self):
        with self._lock:
            return list(self.lines)


class Replay:
    """driftwire-replay serving `capture` with extra command-line `args`."""

    def __init__(self, capture, *args, port=0, cert=None, key=None):
        cmd = [os.path.join(BIN_DIR, "driftwire-replay"), capture, "--listen", f"127.0.0.1:{port}"]
        if cert:
            cmd += ["--cert", cert, "--key", key]
        cmd += [str(a) for a in args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = Lines(self.proc.stdout)
        first = wait_until(lambda: self.out.snapshot() or self.proc.poll() is not None,
                           what="replay to listen")
        if self.proc.poll() is not None:
            raise AssertionError("replay exited: " + self.proc.stderr.read().decode())
        m = re.match(r"listening on 127\.0\.0\.1:(\d+) ", first[0])
        assert m, first[0]
        self.port = int(m.group(1))

    def targets(self):
        """The request target of each connection, in order."""
        return [l.split(" target ", 1)[1] for l in self.out.snapshot() if " target " in l]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self.out.join()
        self.proc.stderr.close()


class Translator:
    """driftwire-translator with a configuration written to a fresh directory."""

    def __init__(self, workdir, upstream_url, env=None, level="info", websocket=None,
                 max_files=None, event_log=None, nats=None, verify=None, **translator_keys):
        """`websocket`: the keys of [translator.websocket] (bind defaults to a free port);
        `event_log`: the keys of [translator.event_log]; `nats`: those of [translator.nats];
        `verify`: those of [translator.verify];
        `max_files`: the service's RLIMIT_NOFILE, soft and hard."""
        self.dir = workdir
        self.socket_path = os.path.join(workdir, "driftwire.sock")
        self.cursor_path = translator_keys.pop("cursor_path", os.path.join(workdir, "cursor"))
        self.http_port = free_port()
        keys = {
            "upstream_url": upstream_url,
            "cursor_path": self.cursor_path,
            "ipc_socket_path": self.socket_path,
            "reconnect_min_delay_ms": 50,
            "reconnect_max_delay_ms": 200,
        }
        keys.update(translator_keys)
        lines = ["[logging]", f"level = {json.dumps(level)}", 'format = "json"', "", "[translator]"]
        lines += [f"{k} = {json.dumps(v)}" for k, v in keys.items()]
        lines += ["", "[translator.metrics]", f'bind = "127.0.0.1:{self.http_port}"', ""]
        self.ws_port = None
        if websocket is not None:
            websocket = dict(websocket)
            if "bind" not in websocket:
                self.ws_port = free_port()
                websocket["bind"] = f"127.0.0.1:{self.ws_port}"
            lines += ["[translator.websocket]"]
            lines += [f"{k} = {json.dumps(v)}" for k, v in websocket.items()] + [""]
        for table, keys in (("event_log", event_log), ("nats", nats), ("verify", verify)):
            if keys is not None:
                lines += [f"[translator.{table}]"]
                lines += [f"{k} = {json.dumps(v)}" for k, v in keys.items()] + [""]
        self.config_path = os.path.join(workdir, "config.toml")
        with open(self.config_path, "w") as f:
            f.write("\n".join(lines))
        full_env = dict(os.environ)
        full_env.pop("DRIFTWIRE_LOG", None)
        for k, v in (env or {}).items():  # None removes a variable
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        def limit_files():  # in the child, before exec: RLIMIT_NOFILE of `max_files`
            resource.setrlimit(resource.RLIMIT_NOFILE, (max_files, max_files))

        self.proc = subprocess.Popen(
            [os.path.join(BIN_DIR, "driftwire-translator"), "--config", self.config_path],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env, cwd=workdir,
            preexec_fn=limit_files if max_files else None)
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)

    def ws_url(self, query=""):
        return f"ws://127.0.0.1:{self.ws_port}/subscribe{query}"

    def logs(self, message=None):
        """Parsed JSON log lines, optionally only those with `message`."""
        out = []
        for line in self.out.snapshot():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if message is None or entry["fields"].get("message") == message:
                out.append(entry)
        return out

    def wait_log(self, message, count=1, timeout=WAIT):
        return wait_until(lambda: len(self.logs(message)) >= count and self.logs(message),
                          timeout, f"{count} log line(s) {message!r}; have: {self.tail_text()}")

    def tail_text(self, n=15):
        return "\n".join(self.out.snapshot()[-n:] + self.err.snapshot()[-5:])

    def http(self, path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.http_port}{path}", timeout=5) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except OSError:
            return None, ""

    def metric(self, name):
        """The value of one sample of /metrics, e.g. 'x_total{cause="error"}'; 0 if absent."""
        _, text = self.http("/metrics")
        for line in text.splitlines():
            if line.startswith(name + " "):
                return int(line.split()[-1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self.out.join()
        self.err.join()
        return self.proc.returncode


class NatsServer:
    """A real nats-server with JetStream, on a free loopback port, its store in `workdir`."""

    def __init__(self, workdir):
        self.port = free_port()
        self.url = f"nats://127.0.0.1:{self.port}"
        binary = shutil.which("nats-server") or "/usr/sbin/nats-server"
        self.proc = subprocess.Popen(
            [binary, "-js", "-a", "127.0.0.1", "-p", str(self.port), "-sd",
             os.path.join(workdir, "nats-store")],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.err = Lines(self.proc.stderr)  # nats-server logs to standard error
        wait_until(lambda: any("Server is ready" in l for l in self.err.snapshot()) or
                   self.proc.poll() is not None, what="nats-server to start")
        if self.proc.poll() is not None:
            raise AssertionError("nats-server exited: " + "\n".join(self.err.snapshot()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(timeout=30)
        self.err.join()


class Subscriber:
    """One IPC subscriber that reads frames into a list on its own thread."""

    def __init__(self, socket_path, timeout=WAIT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock.connect(socket_path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.events = []
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 4:
                    (n,) = struct.unpack_from("<I", buf)
                    if len(buf) < 4 + n:
                        break
                    self.events.append(buf[4:4 + n].decode())
                    buf = buf[4 + n:]
        except OSError:
            return

    def wait_count(self, n, timeout=WAIT):
        wait_until(lambda: len(self.events) >= n, timeout, f"{n} events (have {len(self.events)})")

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def cbor(value):
    """The CBOR encoding of a dict, str or non-negative int (enough for frame fixtures)."""
    def head(major, n):
        if n < 24:
            return bytes([major << 5 | n])
        for extra, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
            if n < 1 << (8 * size):
                return bytes([major << 5 | extra]) + n.to_bytes(size, "big")
        raise ValueError(n)
    if isinstance(value, int):
        return head(0, value)
    if isinstance(value, str):
        data = value.encode()
        return head(3, len(data)) + data
    return head(5, len(value)) + b"".join(cbor(k) + cbor(v) for k, v in value.items())


def identity_message(seq, did, handle):
    """One #identity firehose message."""
    return cbor({"t": "#identity", "op": 1}) + cbor(
        {"seq": seq, "did": did, "time": "2024-01-01T00:00:00Z", "handle": handle})


def write_capture(path, messages):
    """A capture file: each message behind its 4-byte little-endian length."""
    with open(path, "wb") as f:
        for m in messages:
            f.write(struct.pack("<I", len(m)) + m)
    return path


def decoded_events(capture):
    """What driftwire-decode --events prints for `capture`, one JSON text per event."""
    out = subprocess.run([os.path.join(BIN_DIR, "driftwire-decode"), "--events", capture],
                         check=True, capture_output=True, timeout=60).stdout.decode()
    return [l for l in out.split("\n") if l]


TIME_US = re.compile(r'"time_us":-?\d+')


def without_time(event_json):
    return TIME_US.sub('"time_us":0', event_json, count=1)


def collection_of(event_json):
    e = json.loads(event_json)
    return e["commit"]["collection"] if e.get("kind") == "commit" else None


class Workdir:
    def __enter__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="dw-e2e-")
        return self._tmp.name

    def __exit__(self, *exc):
        for root, dirs, _ in os.walk(self._tmp.name):
            for d in dirs:
                os.chmod(os.path.join(root, d), 0o755)
        self._tmp.cleanup()
