#!/usr/bin/env python3
"""Fuzzing seeds for the tree target from recorded commits.

usage: make_seeds.py CAPTURE OUT_DIR

For every #commit of CAPTURE, one input: the operations that undo it ("-path"
for a create, "+path" for an update or a delete), a lookup of each path, an
empty line, then the commit's CAR archive. Then inputs without an archive,
which start from the empty tree: every path the capture writes, put in the
order written, then with every third one removed.
"""
import hashlib
import os
import sys


def messages(path):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos + 4 <= len(data):
        n = int.from_bytes(data[pos:pos + 4], "little")
        yield data[pos + 4:pos + 4 + n]
        pos += 4 + n


def decode(b, p):
    """The CBOR item at p (definite lengths, text keys) and the position after it."""
    ib = b[p]
    major, info = ib >> 5, ib & 31
    p += 1
    arg = info
    if 24 <= info < 28:
        n = 1 << (info - 24)
        arg, p = int.from_bytes(b[p:p + n], "big"), p + n
    if major in (0, 1, 7):
        return arg, p
    if major in (2, 3):
        return b[p:p + arg], p + arg
    if major == 4:
        items = []
        for _ in range(arg):
            item, p = decode(b, p)
            items.append(item)
        return items, p
    if major == 5:
        out = {}
        for _ in range(arg):
            k, p = decode(b, p)
            out[bytes(k)], p = decode(b, p)
        return out, p
    return decode(b, p)  # a tag: its content


def main():
    capture, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    written = []
    for message in messages(capture):
        header, p = decode(message, 0)
        if header.get(b"t") != b"#commit":
            continue
        body, _ = decode(message, p)
        lines = []
        for op in body[b"ops"]:
            path = bytes(op[b"path"])
            lines.append((b"-" if op[b"action"] == b"create" else b"+") + path)
            lines.append(b"?" + path)
        write(out, b"\n".join(lines) + b"\n\n" + bytes(body[b"blocks"]))
        written += [b"+" + bytes(op[b"path"]) for op in body[b"ops"] if op[b"action"] == b"create"]
    write(out, b"\n".join(written) + b"\n\n")
    removed = [b"-" + line[1:] for line in written[::3]]
    write(out, b"\n".join(written + removed) + b"\n\n")


def write(directory, seed):
    with open(os.path.join(directory, hashlib.sha1(seed).hexdigest()), "wb") as f:
        f.write(seed)


if __name__ == "__main__":
    main()
