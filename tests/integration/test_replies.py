"""Replies as a client sees them: sizes around the static buffer, lengths
filled in after the elements, error texts, and the version-3 encodings."""

import pytest

from toka import TokaError, encode_command

STATIC_BUFFER = 16384


def bulk_of_total_size(total):
    """An ECHO argument whose bulk reply is exactly total bytes long."""
    for n in range(total, 0, -1):
        if len(b"$%d\r\n" % n) + n + 2 == total:
            return bytes((i * 7 + 3) % 251 for i in range(n))
    raise ValueError(total)


def bulk(data):
    return b"$%d\r\n%s\r\n" % (len(data), data)


@pytest.mark.parametrize("sizes", [
    [STATIC_BUFFER - 1, 1 + 6, 20],
    [STATIC_BUFFER, 20, STATIC_BUFFER],
    [STATIC_BUFFER + 1, 20],
    [20, STATIC_BUFFER, 20, 200 * 1024, 20, 3 * STATIC_BUFFER + 5, 20],
])
def test_replies_around_the_static_buffer(server, sizes):
    """Whether a reply lands in the static buffer, spans into the block list
    or follows blocks, the bytes come out whole and in order."""
    args = [bulk_of_total_size(max(s, 6)) for s in sizes]
    with server.client(timeout=60) as c:
        c.send_raw(b"".join(encode_command("ECHO", a) for a in args))
        expected = b"".join(bulk(a) for a in args)
        assert c.recv_exactly(len(expected), timeout=60) == expected


def test_deferred_lengths_between_other_replies(server):
    """CONFIG GET builds its map with a length set at the end; behind a large
    reply the header must still land in front of its elements."""
    big = b"b" * 20000
    with server.client(timeout=60) as c:
        replies = c.pipeline(("ECHO", big), ("CONFIG", "GET", "*"), ("ECHO", "x"),
                             ("CONFIG", "GET", "maxclients"), ("ECHO", big))
        assert replies[0] == big
        everything = replies[1]
        assert isinstance(everything, list) and len(everything) % 2 == 0 and len(everything) > 100
        assert replies[2] == b"x"
        assert replies[3] == [b"maxclients", b"10000"]
        assert replies[4] == big
        # The same map when asked alone.
        assert c.call("CONFIG", "GET", "*") == everything


def test_error_texts_stay_on_one_line(server):
    with server.client() as c:
        c.send(b"NOSUCHCOMMAND", b"a\r\nb")
        raw = c.read_reply_raw()
        assert raw.startswith(b"-ERR ")
        assert raw.endswith(b"\r\n") and b"\r" not in raw[:-2] and b"\n" not in raw[:-2]
        # The connection is still in step.
        assert c.call("PING") == "PONG"


def hello3(c):
    return c.call("HELLO", "3")


def test_version3_encodings(server):
    with server.client() as c:
        reply = hello3(c)
        assert isinstance(reply, dict) and reply[b"proto"] == 3
        c.send("CONFIG", "GET", "maxclients")
        assert c.read_reply_raw() == b"%1\r\n$10\r\nmaxclients\r\n$5\r\n10000\r\n"
        c.send("ECHO", "x")
        assert c.read_reply_raw() == b"$1\r\nx\r\n"
