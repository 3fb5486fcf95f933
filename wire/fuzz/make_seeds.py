#!/usr/bin/env python3
"""Fuzzing seeds for the ws_reader target from a recorded firehose capture.

usage: make_seeds.py CAPTURE OUT_DIR

OUT_DIR gets runs of the capture's first messages as WebSocket frames from a
relay, whole and in fragments with pings between them, each behind the fuzz
target's control byte (a server's frames: the top bit clear; the rest picks
the piece size of the reads).
Capture format: a 4-byte little-endian length, then that many bytes, repeated.
"""
import hashlib
import os
import sys


def messages(path, limit):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos + 4 <= len(data) and limit > 0:
        n = int.from_bytes(data[pos:pos + 4], "little")
        pos += 4
        if n > len(data) - pos:
            break
        yield data[pos:pos + n]
        pos += n
        limit -= 1


def ws_frame(opcode, payload, fin=True):
    """An unmasked WebSocket frame, as a server sends it."""
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n <= 0xFFFF:
        head += bytes([126]) + n.to_bytes(2, "big")
    else:
        head += bytes([127]) + n.to_bytes(8, "big")
    return head + payload


def ws_streams(msgs):
    whole = b"".join(ws_frame(2, m) for m in msgs[:8])
    yield bytes([0x7F]) + whole
    yield bytes([0x06]) + whole
    pieces = b""
    for m in msgs[8:12]:
        half = len(m) // 2
        pieces += ws_frame(2, m[:half], fin=False) + ws_frame(9, b"ping")
        pieces += ws_frame(0, m[half:]) + ws_frame(10, b"")
    yield bytes([0x20]) + pieces + ws_frame(8, b"\x03\xe8bye")


def main():
    capture, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for stream in ws_streams(list(messages(capture, 12))):
        with open(os.path.join(out, hashlib.sha1(stream).hexdigest()), "wb") as f:
            f.write(stream)


if __name__ == "__main__":
    main()
