"""Large string replies are queued by reference to the stored value: whatever
happens to the key after the reply is queued, the client gets the value as it
was when its command ran."""

import re
import socket

import pytest

from conftest import wait_until
from toka import encode_command

BIG = 256 * 1024


def pattern(tag, size=BIG):
    """A value whose every part is distinct, so a shifted or mixed copy shows."""
    unit = b"".join(b"%s:%07d|" % (tag, i) for i in range(size // 10 + 1))
    return unit[:size]


def omem(admin, name):
    for line in admin.call("CLIENT", "LIST").decode().splitlines():
        if " name=%s " % name in line:
            return int(re.search(r" omem=(\d+)", line).group(1))
    return None


def get_calls(admin):
    m = re.search(r"^cmdstat_get:calls=(\d+)", admin.call("INFO", "commandstats").decode(), re.M)
    return int(m.group(1)) if m else 0


def stalled_reader(server, admin, commands, name="reader"):
    """A client that sends commands and reads nothing until told: returns it
    once the server holds part of its replies in its output buffer."""
    r = server.client(timeout=60)
    r.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    r.call("CLIENT", "SETNAME", name)
    done = get_calls(admin) + sum(1 for c in commands if c[0] == "GET")
    r.sock.sendall(b"".join(encode_command(*c) for c in commands))
    wait_until(lambda: get_calls(admin) >= done, "the reads served")
    wait_until(lambda: (omem(admin, name) or 0) > BIG, "replies queued in the server")
    return r


CHANGES = [
    (("APPEND", "k", "tail"), pattern(b"old") + b"tail"),
    (("SETRANGE", "k", "5", "zz"), pattern(b"old")[:5] + b"zz" + pattern(b"old")[7:]),
    (("SETBIT", "k", "0", "1"), bytes([pattern(b"old")[0] | 0x80]) + pattern(b"old")[1:]),
    (("SET", "k", pattern(b"new")), pattern(b"new")),
    (("DEL", "k"), None),
    (("UNLINK", "k"), None),
    (("GETDEL", "k"), None),
    (("FLUSHALL",), None),
    (("FLUSHALL", "ASYNC"), None),
    (("FLUSHDB", "ASYNC"), None),
]


@pytest.mark.parametrize("change,after", CHANGES, ids=["-".join(a for a in c[0] if isinstance(a, str) and a != "k")
                                                         for c in CHANGES])
def test_queued_reply_keeps_the_value_it_read(server, change, after):
    with server.client() as admin:
        admin.call("SET", "k", pattern(b"old"))
        r = stalled_reader(server, admin, [("GET", "k")] * 40)
        admin.call(*change)
        assert admin.call("GET", "k") == after
        for _ in range(40):
            assert r.read_reply() == pattern(b"old")
        # The connection still works, and sees the change.
        assert r.call("GET", "k") == after
        r.close()


@pytest.mark.server_config("hz 100")
def test_queued_reply_outlives_expiry(server):
    with server.client() as admin:
        admin.call("SET", "k", pattern(b"old"), "PX", "300")
        r = stalled_reader(server, admin, [("GET", "k")] * 40)
        wait_until(lambda: admin.call("DBSIZE") == 0, "the key expired by the active cycle", timeout=30)
        for _ in range(40):
            assert r.read_reply() == pattern(b"old")
        r.close()


def test_pipeline_mixes_references_copies_and_changes(server):
    """One write: large and small replies interleaved with writes to the
    same keys, including inside a transaction."""
    with server.client() as c:
        a, b = pattern(b"a"), pattern(b"b", 20000)
        c.call("SET", "a", a)
        c.call("SET", "b", b)
        c.call("SET", "s", "small")
        replies = c.pipeline(
            ("GET", "a"), ("GET", "s"), ("GET", "b"), ("APPEND", "a", "+"), ("GET", "a"),
            ("MGET", "a", "s", "b", "nokey"), ("GETEX", "b", "PX", "100000"), ("SET", "b", "x", "GET"),
            ("MULTI",), ("GET", "a"), ("SETRANGE", "a", "0", "AB"), ("GET", "a"), ("FLUSHALL", "ASYNC"),
            ("GET", "a"), ("EXEC",), ("GET", "a"))
        assert replies == [
            a, b"small", b, len(a) + 1, a + b"+",
            [a + b"+", b"small", b, None], b, b,
            "OK", "QUEUED", "QUEUED", "QUEUED", "QUEUED", "QUEUED",
            [a + b"+", len(a) + 1, b"AB" + a[2:] + b"+", "OK", None], None]


def test_values_of_every_size_around_the_buffers(server):
    """Sizes on both sides of the copy threshold and the static buffer, after
    a reply that already filled part of the buffer."""
    with server.client() as c:
        sizes = [4095, 4096, 16 * 1024 - 40, 16 * 1024, 16 * 1024 + 1, 64 * 1024 + 7, 1024 * 1024 + 3]
        for n in sizes:
            c.call("SET", "v%d" % n, pattern(b"s", n))
        cmds = []
        for n in sizes:
            cmds += [("GET", "s0"), ("GET", "v%d" % n), ("ECHO", "e" * 3000)]
        replies = c.pipeline(*cmds)
        for i, n in enumerate(sizes):
            assert replies[3 * i:3 * i + 3] == [None, pattern(b"s", n), b"e" * 3000]


@pytest.mark.server_config("client-output-buffer-limit normal 1mb 0 0")
def test_referenced_bytes_count_against_the_output_limit(server):
    with server.client() as admin:
        admin.call("SET", "k", pattern(b"old"))
        r = server.client(timeout=60)
        r.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        r.sock.sendall(encode_command("GET", "k") * 200)  # 50 MB of replies, never read
        assert r.is_closed(timeout=30)
        server.wait_for_log("for overcoming of output buffer limits")
        # The value the dropped replies held is intact and still served.
        assert admin.call("GET", "k") == pattern(b"old")
        admin.call("APPEND", "k", "x")
        assert admin.call("STRLEN", "k") == BIG + 1
        r.close()


def test_output_memory_shows_the_referenced_bytes(server):
    with server.client() as admin:
        admin.call("SET", "k", pattern(b"old"))
        r = stalled_reader(server, admin, [("GET", "k")] * 40)
        # Most of the 10 MB of replies waits in the server, by reference.
        wait_until(lambda: omem(admin, "reader") > 4 * BIG, "the output buffer counted")
        for _ in range(40):
            assert r.read_reply() == pattern(b"old")
        wait_until(lambda: omem(admin, "reader") == 0, "the output buffer emptied")
        r.close()


def threaded_writes(admin):
    stats = admin.call("INFO", "stats").decode()
    return int(re.search(r"^io_threaded_writes_processed:(\d+)", stats, re.M).group(1))


@pytest.mark.server_config("io-threads 4", "io-threads-do-reads yes")
def test_threaded_writes_share_one_value(server):
    """Many clients written by the I/O threads in the same phases hold the
    same value; the key changes and goes while they read."""
    busy = [server.client(timeout=60) for _ in range(12)]
    readers = [server.client(timeout=60) for _ in range(6)]
    try:
        with server.client() as admin:
            # The threads take over only when enough clients wait in one
            # loop iteration, which a busy machine can spread out: go on
            # until they have written at least once (three rounds at least).
            for rnd in range(40):
                if rnd >= 3 and threaded_writes(admin) > 0:
                    break
                v = pattern(b"r%d" % rnd, BIG + rnd)
                admin.call("SET", "k", v)
                for c in busy:
                    c.sock.sendall(encode_command("PING") * 100)
                done = get_calls(admin) + 10 * len(readers)
                for r in readers:
                    r.sock.sendall(encode_command("GET", "k") * 10)
                # The change must come after the reads, not race them.
                wait_until(lambda: get_calls(admin) >= done, "the GETs served")
                admin.call("APPEND", "k", "x")
                admin.call("DEL", "k")
                for r in readers:
                    for _ in range(10):
                        assert r.read_reply() == v
                for c in busy:
                    for _ in range(100):
                        assert c.read_reply() == "PONG"
            assert threaded_writes(admin) > 0
    finally:
        for c in busy + readers:
            c.close()
