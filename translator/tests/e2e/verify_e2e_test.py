"""End-to-end tests of commit verification: the recorded commits of a real PDS
replayed to the real translator, whose signing keys come from a DID
directory stand-in on loopback serving the documents that PDS's directory
served."""

import http.server
import json
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raw_relay import RawRelay, capture_messages  # noqa: E402
from service_e2e_test import PATH, StackTest, relay_frame  # noqa: E402
from stack import (CAPTURE_DIR, decoded_events, free_port, identity_message,  # noqa: E402
                   wait_until, without_time, write_capture)

VERIFY = os.path.join(CAPTURE_DIR, "verify.bin")
DIDS = os.path.join(CAPTURE_DIR, "verify.dids.json")
VERIFIED = "driftwire_translator_commits_verified_total"


def cbor_item(data, at=0):
    """One CBOR item of a frame: (value, next offset). Tags give their content."""
    first = data[at]
    major, info = first >> 5, first & 31
    at += 1
    if info < 24:
        n = info
    elif info <= 27:
        size = 1 << (info - 24)
        n = int.from_bytes(data[at:at + size], "big")
        at += size
    else:
        raise ValueError("indefinite lengths are not DAG-CBOR")
    if major == 0:
        return n, at
    if major == 1:
        return -1 - n, at
    if major in (2, 3):
        raw = data[at:at + n]
        return (raw if major == 2 else raw.decode()), at + n
    if major == 4:
        items = []
        for _ in range(n):
            item, at = cbor_item(data, at)
            items.append(item)
        return items, at
    if major == 5:
        out = {}
        for _ in range(n):
            key, at = cbor_item(data, at)
            out[key], at = cbor_item(data, at)
        return out, at
    if major == 6:
        return cbor_item(data, at)
    return {20: False, 21: True, 22: None}.get(n), at


def frame_of(message):
    """(type, body) of a firehose message."""
    header, at = cbor_item(message)
    body, _ = cbor_item(message, at)
    return header.get("t"), body


class Directory:
    """A PLC directory stand-in: GET /<did> answers the document it holds for the DID."""

    def __init__(self, documents):
        self.documents = dict(documents)
        self.requests = []
        directory = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                did = self.path.lstrip("/")
                directory.requests.append(did)
                doc = directory.documents.get(did)
                body = json.dumps(doc).encode() if doc else b"not found"
                self.send_response(200 if doc else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def with_key_of(doc, other):
    """`doc` with the signing key of document `other`: a key that does not sign its commits."""
    out = json.loads(json.dumps(doc))
    out["verificationMethod"] = [dict(m, publicKeyMultibase=o["publicKeyMultibase"])
                                 for m, o in zip(doc["verificationMethod"],
                                                 other["verificationMethod"])]
    return out


class VerifyTest(StackTest):
    @classmethod
    def setUpClass(cls):
        cls.messages = capture_messages(VERIFY)
        cls.frames = [frame_of(m) for m in cls.messages]
        with open(DIDS) as f:
            cls.documents = json.load(f)
        cls.checked = sum(1 for t, _ in cls.frames if t in ("#commit", "#sync"))
        # Keys are fetched once per account, and again after its #identity.
        cls.fetches, known = 0, set()
        for t, body in cls.frames:
            if t == "#identity":
                known.discard(body["did"])
            elif t in ("#commit", "#sync"):
                did = body["repo"] if t == "#commit" else body["did"]
                cls.fetches += did not in known
                known.add(did)

    def directory(self, documents=None):
        d = Directory(self.documents if documents is None else documents)
        self.addCleanup(d.close)
        return d

    def run_capture(self, capture, verify, last_seq, run="run"):
        # The relay starts once the subscriber is registered: a frame handled
        # before would be lost to it.
        port = free_port()
        t = self.translator(f"ws://127.0.0.1:{port}{PATH}", verify=verify, cursor_flush_secs=0,
                            cursor_path=os.path.join(self.dir, f"cursor-{run}"))
        s = self.subscriber(t)
        t.wait_log("IPC subscriber connected")
        self.replay(capture, port=port)
        wait_until(lambda: t.metric("driftwire_translator_cursor_seq") == last_seq,
                   what=f"seq {last_seq}")
        return t, s

    def assert_events(self, s, expected):
        s.wait_count(len(expected))
        wait_until(lambda: len(s.events) == len(expected) or None, timeout=2, what="no more")
        self.assertEqual([without_time(e) for e in s.events], [without_time(e) for e in expected])


class Verified(VerifyTest):
    def test_every_recorded_commit_verifies_and_events_are_unchanged(self):
        expected = decoded_events(VERIFY)
        last = self.frames[-1][1]["seq"]
        for mode in ("tree", "full"):
            with self.subTest(mode):
                d = self.directory()
                t, s = self.run_capture(VERIFY, {"mode": mode, "plc_url": d.url}, last, mode)
                self.assert_events(s, expected)
                ok = t.metric(f'{VERIFIED}{{result="ok"}}')
                first = t.metric(f'{VERIFIED}{{result="no_prev_data"}}')
                self.assertEqual(first, 0, "a first commit proves the empty tree: ok")
                self.assertEqual(ok, self.checked)
                self.assertEqual(t.logs("commit rejected"), [])
                resolved = t.metric('driftwire_translator_key_resolutions_total{result="ok"}')
                # Once per account, and again after its #identity unless the
                # key was fetched after that frame came (read ahead).
                if mode == "full":
                    self.assertTrue(len(self.documents) <= resolved <= self.fetches, resolved)
                else:
                    self.assertEqual(resolved, 0)
                self.assertEqual(len(d.requests), resolved)
                self.assertEqual(sorted(set(d.requests)),
                                 sorted(self.documents) if mode == "full" else [])
                t.stop()
                s.close()


class Rejected(VerifyTest):
    def test_a_changed_record_byte_rejects_its_frame_alone(self):
        # A post's $type changed in its block, lengths unchanged: the CBOR
        # still reads, only the block's CID no longer matches its bytes.
        marker = b"\x65$type\x72app.bsky.feed.post"
        index = next(i for i, m in enumerate(self.messages)
                     if self.frames[i][0] == "#commit" and marker in m)
        tampered = bytearray(self.messages[index])
        at = tampered.index(marker) + len(marker) - 1
        tampered[at] ^= 1
        messages = list(self.messages)
        messages[index] = bytes(tampered)
        capture = write_capture(f"{self.dir}/tampered.bin", messages)
        alone = write_capture(f"{self.dir}/alone.bin", [self.messages[index]])
        lost = set(decoded_events(alone))
        expected = [e for e in decoded_events(VERIFY) if e not in lost]
        body = self.frames[index][1]
        last = self.frames[-1][1]["seq"]
        t, s = self.run_capture(capture, {"mode": "tree"}, last)
        self.assert_events(s, expected)
        line = t.wait_log("commit rejected")[0]
        self.assertEqual(line["level"], "WARN")
        fields = line["fields"]
        self.assertEqual((fields["did"], fields["seq"], fields["reason"]),
                         (body["repo"], body["seq"], "bad_block"))
        self.assertEqual(t.metric(f'{VERIFIED}{{result="bad_block"}}'), 1)
        self.assertEqual(t.metric(f'{VERIFIED}{{result="ok"}}'), self.checked - 1)
        self.assertEqual(t.metric('driftwire_translator_events_received_total{frame_type="commit"}'),
                         sum(1 for f, _ in self.frames if f == "#commit"))
        with open(t.cursor_path) as f:
            self.assertEqual(f.read(), f"{last}\n", "the cursor passes the rejected frame")

    def test_a_directory_that_is_down(self):
        down = f"http://127.0.0.1:{free_port()}"
        all_events = decoded_events(VERIFY)
        last = self.frames[-1][1]["seq"]
        for policy in ("drop", "pass"):
            with self.subTest(policy):
                t, s = self.run_capture(VERIFY, {"mode": "full", "plc_url": down,
                                                 "on_unverifiable": policy}, last, policy)
                if policy == "pass":
                    expected = all_events
                else:
                    expected = [e for e in all_events if '"kind":"commit"' not in e]
                self.assert_events(s, expected)
                self.assertEqual(t.metric(f'{VERIFIED}{{result="unverifiable"}}'), self.checked)
                # A failure is kept for a minute, as a key is.
                failed = t.metric('driftwire_translator_key_resolutions_total{result="failed"}')
                self.assertTrue(len(self.documents) <= failed <= self.fetches, failed)
                if policy == "drop":
                    self.assertEqual(t.logs("commit rejected")[0]["fields"]["reason"],
                                     "unverifiable")
                t.stop()
                s.close()


class Rotation(VerifyTest):
    def test_a_rotated_key_is_fetched_again_or_after_identity(self):
        # One account's commits, sent one at a time; the directory first
        # serves another account's key for it.
        did = next(b["repo"] for t, b in self.frames if t == "#commit")
        other = next(k for k in self.documents if k != did)
        commits = [m for m, (t, b) in zip(self.messages, self.frames)
                   if t == "#commit" and b["repo"] == did]
        self.assertGreaterEqual(len(commits), 5)
        right = self.documents[did]
        wrong = with_key_of(right, self.documents[other])
        d = self.directory({did: wrong})
        relay = RawRelay()
        self.addCleanup(relay.close)
        t = self.translator(f"ws://127.0.0.1:{relay.port}{PATH}", idle_timeout_secs=300,
                            verify={"mode": "full", "plc_url": d.url})
        relay.accept()
        sent = iter(commits)

        def send(message, result, count):
            relay.conn.sendall(relay_frame(message))
            wait_until(lambda: t.metric(f'{VERIFIED}{{result="{result}"}}') == count,
                       what=f"{count} {result}")

        # The key fetched for the frame is wrong: rejected at once.
        send(next(sent), "bad_signature", 1)
        # Rotated: the cached key fails, is fetched again and verifies.
        d.documents[did] = right
        send(next(sent), "ok", 1)
        # Rotated back and forth within the minute: a fresh key comes only
        # with the account's #identity frame.
        d.documents[did] = wrong
        relay.conn.sendall(relay_frame(identity_message(10_000, did, "rotated.test")))
        send(next(sent), "bad_signature", 2)
        d.documents[did] = right
        send(next(sent), "bad_signature", 3)
        relay.conn.sendall(relay_frame(identity_message(10_001, did, "rotated.test")))
        send(next(sent), "ok", 2)
        self.assertEqual(d.requests, [did] * 4)


if __name__ == "__main__":
    unittest.main(verbosity=2)
