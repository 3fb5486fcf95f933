"""Kernel memory held by WebSocket subscribers that never read.

Starts the translator and a looping relay, upgrades N subscribers that never
read again, lets the events pile up in their sockets, and prints the growth of
the host's TCP memory (the `mem` field of /proc/net/sockstat, in pages) with
`send_buffer_bytes` left to the kernel (0) and at its default. The figure is
host-wide: run it on an otherwise quiet machine.

    /usr/bin/python3 translator/bench/stalled_subscribers_memory.py [--subscribers 150] [--seconds 5]
"""

import argparse
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("DW_BIN_DIR", os.path.join(HERE, "..", "..", "build", "release", "bin"))
os.environ.setdefault("DW_CAPTURE_DIR",
                      os.path.join(HERE, "..", "..", "build", "release", "captures"))

from stack import CAPTURE_DIR, Replay, Translator, Workdir, wait_until  # noqa: E402
from ws_client import read_head, upgrade_request  # noqa: E402

PATH = "/xrpc/com.atproto.sync.subscribeRepos"


def tcp_mem_pages():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1])
    raise RuntimeError("no TCP line in /proc/net/sockstat")


def stalled_subscriber(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(upgrade_request("/subscribe"))
    head, _ = read_head(s)
    assert head.startswith("HTTP/1.1 101 "), head
    return s


def measure(send_buffer_bytes, subscribers, seconds):
    capture = os.path.join(CAPTURE_DIR, "bulk.bin")
    with Workdir() as workdir:
        relay = Replay(capture, "--loop")
        t = Translator(workdir, f"ws://127.0.0.1:{relay.port}{PATH}",
                       websocket={"send_buffer_bytes": send_buffer_bytes},
                       broadcast_buffer=1024)
        try:
            wait_until(lambda: t.logs("WebSocket endpoint listening"), what="the endpoint")
            time.sleep(1)
            before = tcp_mem_pages()
            held = [stalled_subscriber(t.ws_port) for _ in range(subscribers)]
            time.sleep(seconds)
            after = tcp_mem_pages()
            for s in held:
                s.close()
            return before, after
        finally:
            t.stop()
            relay.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--subscribers", type=int, default=150)
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()
    page = os.sysconf("SC_PAGE_SIZE")
    print(f"{args.subscribers} stalled subscribers, {args.seconds} s; TCP memory of the host")
    for send_buffer_bytes in (0, 262144):
        before, after = measure(send_buffer_bytes, args.subscribers, args.seconds)
        grown = after - before
        print(f"send_buffer_bytes = {send_buffer_bytes:>6}: {before} -> {after} pages "
              f"(+{grown} pages, +{grown * page / 1e6:.1f} MB, "
              f"{grown * page / args.subscribers / 1e3:.0f} kB per subscriber)")


if __name__ == "__main__":
    main()
