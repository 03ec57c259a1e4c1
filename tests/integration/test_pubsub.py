"""Publish/subscribe: subscription frames in both protocols, delivery to
channel and pattern subscribers, the subscribed context of protocol 2,
PUBSUB introspection, and the output-buffer class of subscribers."""

import socket
import time

import pytest

from conftest import wait_until
from toka import Push, TokaError


def bulk(s):
    b = s.encode() if isinstance(s, str) else s
    return b"$%d\r\n%s\r\n" % (len(b), b)


def frame(kind, name, count, header=b"*"):
    """A (un)subscribe frame as the server sends it; name None is the null."""
    null = b"$-1\r\n" if header == b"*" else b"_\r\n"
    return header + b"3\r\n" + bulk(kind) + (null if name is None else bulk(name)) + b":%d\r\n" % count


def hello3(c):
    c.call("HELLO", "3")
    return c


@pytest.mark.parametrize("toka", [2, 3])
def test_subscription_frames_are_exact(server, toka):
    header = b"*" if toka == 2 else b">"
    with server.client() as c:
        if toka == 3:
            hello3(c)
        c.send("SUBSCRIBE", "a", "a", "b")
        want = frame("subscribe", "a", 1, header) + frame("subscribe", "a", 1, header) + \
            frame("subscribe", "b", 2, header)
        assert c.recv_exactly(len(want)) == want
        c.send("UNSUBSCRIBE", "x")  # not subscribed: still a frame, count unchanged
        want = frame("unsubscribe", "x", 2, header)
        assert c.recv_exactly(len(want)) == want
        c.send("PSUBSCRIBE", "p*", "p*")
        want = frame("psubscribe", "p*", 3, header) * 2
        assert c.recv_exactly(len(want)) == want
        c.send("UNSUBSCRIBE")  # every channel, in some order, counting down
        got = [c.read_reply(), c.read_reply()]
        assert sorted(f[1] for f in got) == [b"a", b"b"]
        assert [f[2] for f in got] == [2, 1]
        c.send("UNSUBSCRIBE")  # nothing left: one frame with a null channel
        want = frame("unsubscribe", None, 1, header)
        assert c.recv_exactly(len(want)) == want
        c.send("PUNSUBSCRIBE")
        want = frame("punsubscribe", "p*", 0, header)
        assert c.recv_exactly(len(want)) == want
        c.send("PUNSUBSCRIBE")
        want = frame("punsubscribe", None, 0, header)
        assert c.recv_exactly(len(want)) == want
        # Out of the subscribed context again: ordinary commands work.
        assert c.call("SET", "k", "v") == "OK"


@pytest.mark.parametrize("toka", [2, 3])
def test_channel_and_pattern_deliveries_are_counted(server, toka):
    header = b"*" if toka == 2 else b">"
    with server.client() as sub, server.client() as pub:
        if toka == 3:
            hello3(sub)
        sub.send("SUBSCRIBE", "news")
        sub.read_reply()
        sub.send("PSUBSCRIBE", "n*", "*s")
        sub.read_reply(), sub.read_reply()

        assert pub.call("PUBLISH", "news", "hi") == 3
        raw = [sub.read_reply_raw() for _ in range(3)]
        assert raw[0] == header + b"3\r\n" + bulk("message") + bulk("news") + bulk("hi")
        pm = sorted(raw[1:])
        assert pm == sorted(header + b"4\r\n" + bulk("pmessage") + bulk(p) + bulk("news") + bulk("hi")
                            for p in ("n*", "*s"))

        assert pub.call("PUBLISH", "nobody-home", "x") == 1  # matches n* only
        assert sub.read_reply()[1:] == [b"n*", b"nobody-home", b"x"]
        assert pub.call("PUBLISH", "other", "x") == 0
        # Binary payloads pass unchanged.
        assert pub.call("PUBLISH", "news", b"\x00\r\n\xff") == 3
        assert sub.read_reply()[2] == b"\x00\r\n\xff"


def test_messages_keep_publish_order_across_subscribers(server):
    with server.client() as a, server.client() as b, server.client() as pub:
        for s in (a, b):
            s.send("SUBSCRIBE", "ch")
            s.read_reply()
        for i in range(50):
            pub.send("PUBLISH", "ch", str(i))
        assert [pub.read_reply() for _ in range(50)] == [2] * 50
        for s in (a, b):
            assert [s.read_reply()[2] for _ in range(50)] == [str(i).encode() for i in range(50)]


def test_subscribed_context_in_protocol_2_and_3(server):
    with server.client() as c2, server.client() as c3:
        c2.send("SUBSCRIBE", "ch")
        c2.read_reply()
        assert c2.execute("GET", "k") == TokaError(
            "ERR Can't execute 'get': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are allowed in "
            "this context")
        assert c2.execute("PING") == [b"pong", b""]
        assert c2.execute("PING", "hey") == [b"pong", b"hey"]
        assert c2.execute("RESET") == "RESET"
        assert c2.call("GET", "k") is None  # RESET left the subscribed context

        hello3(c3)
        c3.send("SUBSCRIBE", "ch")
        assert isinstance(c3.read_reply(), Push)
        assert c3.call("SET", "k", "v") == "OK"
        assert c3.call("GET", "k") == b"v"
        assert c3.call("PING") == "PONG"
        # The publisher's reply follows its own delivery on the same socket.
        c3.send("PUBLISH", "ch", "self")
        assert c3.read_reply() == Push([b"message", b"ch", b"self"])
        assert c3.read_reply() == 1


def test_pubsub_introspection(server):
    with server.client() as a, server.client() as b, server.client() as q:
        a.send("SUBSCRIBE", "c1", "c2")
        a.read_reply(), a.read_reply()
        b.send("SUBSCRIBE", "c1")
        b.read_reply()
        for s in (a, b):
            s.send("PSUBSCRIBE", "p*")
            s.read_reply()

        assert sorted(q.call("PUBSUB", "CHANNELS")) == [b"c1", b"c2"]
        assert q.call("PUBSUB", "CHANNELS", "*2") == [b"c2"]
        assert q.call("PUBSUB", "CHANNELS", "C*") == []  # case-sensitive
        assert q.call("PUBSUB", "NUMSUB", "c1", "c2", "p1") == [b"c1", 2, b"c2", 1, b"p1", 0]
        assert q.call("PUBSUB", "NUMSUB") == []
        assert q.call("PUBSUB", "NUMPAT") == 1  # one pattern, however many subscribers
        info = q.call("INFO", "stats").decode()
        assert "pubsub_channels:2\r\n" in info and "pubsub_patterns:1\r\n" in info

        line = [l for l in q.call("CLIENT", "LIST").decode().splitlines() if "cmd=psubscribe" in l]
        assert any(" sub=2 psub=1 " in l and "flags=P " in l for l in line)

        help_lines = q.call("PUBSUB", "HELP")
        assert "NUMPAT" in help_lines and "CHANNELS [<pattern>]" in help_lines
        for bad in (("PUBSUB", "NOPE"), ("PUBSUB", "NUMPAT", "x"), ("PUBSUB", "CHANNELS", "a", "b")):
            err = q.execute(*bad)
            assert isinstance(err, TokaError)
            assert str(err).startswith("ERR Unknown subcommand or wrong number of arguments for '%s'" % bad[1])

        # Leaving, by unsubscribing or by disconnecting, leaves nothing behind.
        a.send("UNSUBSCRIBE", "c2")
        a.read_reply()
        b.close()
        assert wait_until(lambda: q.call("PUBSUB", "NUMSUB", "c1") == [b"c1", 1])
        assert q.call("PUBSUB", "CHANNELS") == [b"c1"]
        a.call("RESET")
        assert q.call("PUBSUB", "CHANNELS") == []
        assert q.call("PUBSUB", "NUMPAT") == 0
        assert q.call("PUBLISH", "c1", "x") == 0


@pytest.mark.server_config("client-output-buffer-limit pubsub 256kb 0 0")
def test_slow_subscriber_is_dropped_without_hurting_others(server):
    payload = b"x" * 32768
    with server.client() as slow, server.client() as fast, server.client() as pub:
        slow.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for s in (slow, fast):
            s.send("SUBSCRIBE", "ch")
            s.read_reply()
        counts = []
        for i in range(400):  # ~13 MB: far beyond any socket buffer plus the limit
            counts.append(pub.call("PUBLISH", "ch", payload))
            assert fast.read_reply() == [b"message", b"ch", payload]
        assert counts[0] == 2
        assert counts[-1] == 1  # the slow one is gone, the rest still get everything
        server.wait_for_log("closed ASAP for overcoming of output buffer limits")
        assert pub.call("PUBSUB", "NUMSUB", "ch") == [b"ch", 1]


def test_subscribe_queued_in_multi_runs_at_exec(server):
    # SUBSCRIBE inside MULTI runs at EXEC and leaves the client subscribed.
    with server.client() as c, server.client() as pub:
        hello3(c)
        c.call("MULTI")
        assert c.call("SUBSCRIBE", "m") == "QUEUED"
        reply = c.call("EXEC")
        assert reply == [[b"subscribe", b"m", 1]]
        assert pub.call("PUBLISH", "m", "x") == 1
        assert c.read_reply() == Push([b"message", b"m", b"x"])
