#!/usr/bin/env python3
"""Splits the recorded firehose captures into fuzzing seeds.

usage: make_seeds.py CAPTURE_DIR OUT_DIR

OUT_DIR/decode_frame/ gets one file per message (every message of the small
captures and the first messages of bulk.bin); OUT_DIR/car/ gets the CAR archive
of every commit of varied.bin; OUT_DIR/record/ gets every distinct block of those
archives (records, tree nodes, commit objects).
Capture format: a 4-byte little-endian length, then that many bytes, repeated.
"""
import hashlib
import os
import sys


def messages(path, limit=None):
    with open(path, "rb") as f:
        data = f.read()
    pos = 0
    while pos + 4 <= len(data) and (limit is None or limit > 0):
        n = int.from_bytes(data[pos:pos + 4], "little")
        pos += 4
        if n > len(data) - pos:
            break
        yield data[pos:pos + n]
        pos += n
        if limit is not None:
            limit -= 1


def head(b, p):
    """Major type, argument and the position after a CBOR head."""
    ib = b[p]
    major, info = ib >> 5, ib & 31
    p += 1
    if info < 24:
        return major, info, p
    if info < 28:
        n = 1 << (info - 24)
        return major, int.from_bytes(b[p:p + n], "big"), p + n
    raise ValueError("unsupported head")


def skip(b, p):
    """Position after the CBOR item at p (definite lengths only)."""
    major, arg, p = head(b, p)
    if major in (2, 3):
        return p + arg
    if major == 4:
        for _ in range(arg):
            p = skip(b, p)
        return p
    if major == 5:
        for _ in range(2 * arg):
            p = skip(b, p)
        return p
    if major == 6:
        return skip(b, p)
    return p


def blocks_of(message):
    """The `blocks` byte string of a #commit body, or None."""
    try:
        p = skip(message, 0)
        major, pairs, p = head(message, p)
        if major != 5:
            return None
        for _ in range(pairs):
            kmajor, klen, kp = head(message, p)
            key = message[kp:kp + klen] if kmajor == 3 else None
            p = skip(message, p)
            if key == b"blocks":
                vmajor, vlen, vp = head(message, p)
                return message[vp:vp + vlen] if vmajor == 2 else None
            p = skip(message, p)
    except (IndexError, ValueError):
        return None
    return None


def varint(b, p):
    value, shift = 0, 0
    while True:
        byte = b[p]
        p += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, p


def car_blocks(car):
    """The block bytes of each section of a CAR v1 archive (CIDv1 only)."""
    length, p = varint(car, 0)
    p += length
    while p < len(car):
        length, p = varint(car, p)
        end = p + length
        q = p
        for _ in range(3):  # version, codec, hash code
            _, q = varint(car, q)
        size, q = varint(car, q)
        yield car[q + size:end]
        p = end


def write(directory, data):
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    corpus, out = sys.argv[1], sys.argv[2]
    frames_dir = os.path.join(out, "decode_frame")
    records_dir = os.path.join(out, "record")
    cars_dir = os.path.join(out, "car")
    for d in (frames_dir, records_dir, cars_dir):
        os.makedirs(d, exist_ok=True)
    sources = [("varied.bin", None), ("info.bin", None), ("error.bin", None), ("bulk.bin", 100)]
    for name, limit in sources:
        for message in messages(os.path.join(corpus, name), limit):
            write(frames_dir, message)
            if name == "varied.bin":
                car = blocks_of(message)
                if car:
                    write(cars_dir, car)
                    for block in car_blocks(car):
                        write(records_dir, block)


if __name__ == "__main__":
    main()
