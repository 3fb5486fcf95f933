"""driftwire-replay standing in for relays that serve the same traffic
differently: their own seq numbers, accounts they miss, and the answers relays
give to a cursor they do not hold. Read with Python's websockets client and
checked with driftwire-decode."""

import asyncio
import json
import os
import re
import subprocess
import sys
import unittest

import websockets

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_relay import capture_messages  # noqa: E402
from stack import BIN_DIR, CAPTURE_DIR, WAIT, Replay, Workdir, write_capture  # noqa: E402

VARIED = os.path.join(CAPTURE_DIR, "varied.bin")  # seq 1 to 295, no gaps
PATH = "/xrpc/com.atproto.sync.subscribeRepos"
# A text of 24 to 255 bytes under the key "repo" or "did"; the header has neither.
ACCOUNT = re.compile(rb"(?:\x64repo|\x63did)\x78(.)", re.S)


def account_of(message):
    """The DID a message is about: the first "repo" or "did" is the body's own."""
    m = ACCOUNT.search(message)
    return message[m.end():m.end() + m.group(1)[0]].decode()


def fetch(port, query=""):
    """Every message a connection receives until the server closes it, and the close code."""
    async def run():
        url = f"ws://127.0.0.1:{port}{PATH}{query}"
        async with websockets.connect(url, compression=None, max_size=None,
                                      open_timeout=WAIT, close_timeout=5) as ws:
            got = []
            try:
                while True:
                    got.append(await asyncio.wait_for(ws.recv(), WAIT))
            except websockets.ConnectionClosed:
                return got, ws.close_code
    return asyncio.run(run())


def decoded_frames(path):
    out = subprocess.run([os.path.join(BIN_DIR, "driftwire-decode"), path], check=True,
                         capture_output=True, timeout=60).stdout.decode()
    frames = [json.loads(l) for l in out.split("\n") if l]
    for f in frames:
        f.pop("index")
    return frames


def moved(frame, offset):
    """`frame` as driftwire-decode prints it, its seq moved by `offset`."""
    frame = json.loads(json.dumps(frame))
    frame["seq"] += offset
    for e in frame["events"]:
        for part in ("identity", "account"):
            if part in e:
                e[part]["seq"] += offset
    return frame


class StandIn(unittest.TestCase):
    def setUp(self):
        self._workdir = Workdir()
        self.dir = self._workdir.__enter__()
        self.addCleanup(self._workdir.__exit__, None, None, None)

    def replay(self, *args):
        r = Replay(VARIED, "--close-at-end", *args)
        self.addCleanup(r.stop)
        return r

    def served(self, *args):
        """The frames a replay started with `args` serves, as driftwire-decode reads them."""
        got, code = fetch(self.replay(*args).port)
        self.assertEqual(code, 1000)
        return decoded_frames(write_capture(os.path.join(self.dir, "got.bin"), got))

    def test_seq_offset_reencodes_each_seq(self):
        original = decoded_frames(VARIED)
        # Across CBOR's integer widths: 0..294 crosses 23/24 and 255/256, the
        # large offset needs eight bytes, the negative one turns seqs negative.
        for offset in (-1, 5_000_000_000, -300):
            with self.subTest(offset=offset):
                got = self.served("--seq-offset", offset)
                self.assertTrue(all(f["ok"] for f in got))
                self.assertEqual(got, [moved(f, offset) for f in original])

    def test_skip_did_leaves_out_every_frame_of_the_account(self):
        messages = capture_messages(VARIED)
        accounts = [account_of(m) for m in messages]
        skipped = sorted(set(accounts))[:2]
        got = self.served("--skip-did", skipped[0], "--skip-did", skipped[1], "--seq-offset", 7)
        kept = [moved(f, 7) for f, a in zip(decoded_frames(VARIED), accounts) if a not in skipped]
        self.assertLess(len(kept), len(messages))
        self.assertEqual(got, kept)
        kinds = {f["frame_type"] for f, a in zip(decoded_frames(VARIED), accounts) if a in skipped}
        self.assertTrue({"commit", "sync", "identity", "account"} <= kinds, kinds)

    def test_cursor_answers_as_relays_do(self):
        r = self.replay("--seq-offset", 1000)  # seqs 1001 to 1295
        everything, _ = fetch(r.port)
        info = capture_messages(os.path.join(CAPTURE_DIR, "info.bin"))
        error = capture_messages(os.path.join(CAPTURE_DIR, "error.bin"))
        cases = [
            ("?cursor=1296", error, 1008),  # above the newest: error frame and close
            ("?cursor=1295", [], 1000),
            ("?cursor=1100", everything[100:], 1000),
            ("?cursor=1001", everything[1:], 1000),
            ("?cursor=1000", info + everything, 1000),  # below the oldest: #info, then all
            ("?cursor=-5", info + everything, 1000),
        ]
        self.assertEqual(len(everything), 295)
        for query, expected, code in cases:
            with self.subTest(query=query):
                self.assertEqual(fetch(r.port, query), (expected, code))
        said = [l.split(" ", 2)[2] for l in r.out.snapshot() if l.endswith(" cursor")]
        self.assertEqual(said, ["future cursor", "outdated cursor", "outdated cursor"])


if __name__ == "__main__":
    unittest.main()
