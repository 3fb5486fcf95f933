"""End-to-end tests of the event log: the real translator with its log on,
driftwire-replay as the relay, Python's websockets library as subscribers
resuming with a cursor."""

import json
import os
import random
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from stack import free_port, identity_message, wait_until, write_capture  # noqa: E402
from websocket_e2e_test import EVENTS, HEAVY_DID, WebSocketTest, collection, did  # noqa: E402

STORED = "driftwire_translator_event_log_events_stored_total"
# Long enough for a subscriber to receive anything still on its way.
SETTLE = 0.5


def time_us(e):
    return json.loads(e)["time_us"]


def from_cursor(events, cursor):
    """The events a replay from `cursor` sends: from the first at which the
    greatest time_us so far reaches the cursor."""
    greatest = None
    for i, e in enumerate(events):
        greatest = time_us(e) if greatest is None else max(greatest, time_us(e))
        if greatest >= cursor:
            return events[i:]
    return []


class LogTest(WebSocketTest):
    def logged_translator(self, **keys):
        self.log_path = os.path.join(self.dir, "events")
        return self.ws_translator(event_log={"path": self.log_path}, **keys)

    def settled(self, s, n):
        s.wait_count(n)
        time.sleep(SETTLE)
        return list(s.events)


class Resume(LogTest):
    def test_replay_from_the_middle_the_oldest_and_the_future(self):
        t = self.logged_translator()
        live = self.ws(t)
        self.start_relay()
        everything = self.settled(live, EVENTS)
        wait_until(lambda: t.metric(STORED) == EVENTS, what="every event stored")

        middle = time_us(everything[EVENTS // 2])
        future = int(time.time() * 1e6) + 3_600_000_000
        for cursor, expected in ((middle, from_cursor(everything, middle)),
                                 (1, everything),
                                 (future, [])):
            with self.subTest(cursor=cursor):
                s = self.ws(t, f"?cursor={cursor}")
                self.assertEqual(self.settled(s, len(expected)), expected)
        starts = [l["fields"]["start"] for l in t.logs("WebSocket subscriber connected")]
        self.assertIn(f"replay from cursor {middle}", starts)
        self.assertIn(f"live (cursor {future} is in the future)", starts)

    def test_filters_apply_during_replay(self):
        t = self.logged_translator()
        self.start_relay()
        wait_until(lambda: t.metric(STORED) == EVENTS, what="every event stored")
        everything = self.settled(self.ws(t, "?cursor=1"), EVENTS)
        query = f"?cursor=1&wantedDids={HEAVY_DID}&wantedCollections=app.bsky.feed.*"
        expected = [e for e in everything
                    if did(e) == HEAVY_DID and (collection(e) or "app.bsky.feed.").startswith(
                        "app.bsky.feed.")]
        self.assertTrue(0 < len(expected) < EVENTS)
        self.assertEqual(self.settled(self.ws(t, query), len(expected)), expected)

    def test_replay_joins_the_live_stream_without_gap_or_duplicate(self):
        t = self.logged_translator()
        live = self.ws(t)
        self.start_relay("--rate", 150)  # the capture's 295 frames over about two seconds
        resumed = []
        for share in (0.2, 0.5, 0.8):
            live.wait_count(int(EVENTS * share))
            resumed.append(self.ws(t, "?cursor=1"))
        everything = self.settled(live, EVENTS)
        for s in resumed:
            self.assertEqual(self.settled(s, EVENTS), everything)


def identity_capture(path, seqs):
    """One #identity frame per seq; the event's JSON carries the seq."""
    return write_capture(path, [identity_message(seq, "did:plc:kill", f"h{seq}.test")
                                for seq in seqs])


def identity_seqs(events):
    return [json.loads(e)["identity"]["seq"] for e in events]


class Durability(LogTest):
    def test_a_restart_on_the_same_log_stores_nothing_twice(self):
        t = self.logged_translator()
        self.start_relay()
        wait_until(lambda: t.metric(STORED) == EVENTS, what="every event stored")
        last_seq = t.metric("driftwire_translator_cursor_seq")
        first = self.settled(self.ws(t, "?cursor=1"), EVENTS)
        t.stop()

        # The relay sends the whole capture again to the new connection.
        t = self.translator(f"ws://127.0.0.1:{self.relay_port}/xrpc/com.atproto.sync.subscribeRepos",
                            websocket={}, event_log={"path": self.log_path})
        wait_until(lambda: t.metric("driftwire_translator_cursor_seq") == last_seq,
                   what="the capture received again")
        time.sleep(SETTLE)
        self.assertEqual(t.metric(STORED), 0)
        self.assertEqual(self.settled(self.ws(t, "?cursor=1"), EVENTS), first)

    def test_after_kill_9_the_log_holds_everything_the_cursor_passed(self):
        capture = identity_capture(os.path.join(self.dir, "ids.bin"), range(1, 20001))
        relay = self.replay(capture, "--rate", 5000)
        url = f"ws://127.0.0.1:{relay.port}/xrpc/com.atproto.sync.subscribeRepos"
        dead = f"ws://127.0.0.1:{free_port()}/xrpc/com.atproto.sync.subscribeRepos"
        log = {"path": os.path.join(self.dir, "events")}
        rng = random.Random(14)
        for run in range(4):
            t = self.translator(url, event_log=log, cursor_flush_secs=0)
            t.wait_log("upstream upgraded")
            time.sleep(rng.uniform(0.2, 1.0))
            t.proc.send_signal(signal.SIGKILL)
            t.stop()
            with open(t.cursor_path) as f:
                cursor = int(f.read())
            self.assertGreater(cursor, 0)

            # The log alone, with no relay to add to it.
            check = self.translator(dead, event_log=log, websocket={})
            s = self.ws(check, "?cursor=1")
            wait_until(lambda: len(s.events) >= cursor, what=f"run {run}: {cursor} events")
            seqs = identity_seqs(self.settled(s, cursor))
            self.assertEqual(seqs, list(range(1, len(seqs) + 1)), f"run {run}")
            s.close()
            check.stop()

    def test_retention_deletes_events_past_their_age(self):
        self.log_path = os.path.join(self.dir, "events")
        t = self.ws_translator(event_log={"path": self.log_path, "retention_hours": 0.0005})
        self.start_relay()
        oldest = "driftwire_translator_event_log_oldest_time_us"
        wait_until(lambda: t.metric(STORED) == EVENTS and t.metric(oldest) != 0,
                   what="every event stored and seen by retention")
        # About 1.8 s later every event is past its age: the log is empty.
        wait_until(lambda: t.metric(oldest) == 0, what="the log emptied by retention")
        self.assertEqual(self.settled(self.ws(t, "?cursor=1"), 0), [])

    def test_a_log_that_cannot_be_opened_stops_the_start(self):
        blocker = os.path.join(self.dir, "not-a-directory")
        with open(blocker, "w") as f:
            f.write("x")
        t = self.translator("ws://127.0.0.1:9/", event_log={"path": blocker})
        self.assertEqual(t.proc.wait(timeout=30), 1)
        t.stop()
        self.assertIn(f"cannot open the event log at {blocker}", "\n".join(t.err.snapshot()))


if __name__ == "__main__":
    unittest.main()
