"""SLOWLOG: which commands are logged, the fields of an entry, how long
argument lists and long arguments are cut, ids across RESET, the length cap
and the subcommand errors."""

import pytest

from conftest import wait_blocked
from toka import TokaError


def entries(c, *count):
    return c.call("SLOWLOG", "GET", *count)


@pytest.mark.server_config("slowlog-log-slower-than 0")
def test_entry_fields_and_client(server):
    with server.client() as c:
        c.call("CLIENT", "SETNAME", "probe")
        c.call("SLOWLOG", "RESET")
        c.call("SET", "k", "v")
        e = entries(c)[0]
        # SLOWLOG RESET itself is the older entry.
        assert len(entries(c, -1)) >= 2
        id_, when, duration, argv, peer, name = e
        assert isinstance(id_, int) and isinstance(when, int) and duration >= 0
        assert argv == [b"SET", b"k", b"v"]
        assert name == b"probe"
        host, port = c.sock.getsockname()
        assert peer == ("%s:%d" % (host, port)).encode()
        assert abs(when - int(c.call("TIME")[0])) < 600


@pytest.mark.server_config("slowlog-log-slower-than 0")
def test_long_argument_lists_and_strings_are_cut(server):
    with server.client() as c:
        c.call("SLOWLOG", "RESET")
        c.call("SADD", "s", *[str(i) for i in range(39)])    # 41 arguments
        c.call("SET", "big", "x" * 200)
        big, many = entries(c, 2)
        assert len(many[3]) == 32
        assert many[3][:31] == [b"SADD", b"s"] + [str(i).encode() for i in range(29)]
        assert many[3][31] == b"... (10 more arguments)"
        assert big[3] == [b"SET", b"big", b"x" * 128 + b"... (72 more bytes)"]
        # The stored value is untouched by the cut.
        assert c.call("STRLEN", "big") == 200


@pytest.mark.server_config("slowlog-log-slower-than 0")
def test_rewritten_command_is_logged_as_received(server):
    with server.client() as c:
        c.call("SET", "k", "v", "EX", "100")
        assert entries(c, 1)[0][3] == [b"SET", b"k", b"v", b"EX", b"100"]


@pytest.mark.server_config("slowlog-log-slower-than 0")
def test_ids_continue_after_reset_and_get_counts(server):
    with server.client() as c:
        for i in range(5):
            c.call("PING")
        last = entries(c, 1)[0][0]
        assert c.call("SLOWLOG", "RESET") == "OK"
        # Only the RESET itself may be there now.
        assert c.call("SLOWLOG", "LEN") <= 1
        c.call("PING")
        ids = [e[0] for e in entries(c, -1)]
        assert ids == sorted(ids, reverse=True)
        assert ids[-1] > last
        for i in range(20):
            c.call("PING")
        assert len(entries(c)) == 10
        assert len(entries(c, 3)) == 3
        assert len(entries(c, 0)) == 0
        n = c.call("SLOWLOG", "LEN")
        assert len(entries(c, -1)) == n + 1     # the LEN itself joined


def test_threshold_and_max_len(server):
    with server.client() as c:
        # The default threshold (10 ms) keeps quick commands out.
        c.call("SET", "k", "v")
        assert all(e[3][:1] != [b"SET"] for e in entries(c, -1))
        c.call("CONFIG", "SET", "slowlog-log-slower-than", "0")
        c.call("CONFIG", "SET", "slowlog-max-len", "5")
        for i in range(10):
            c.call("PING")
        assert c.call("SLOWLOG", "LEN") == 5
        # Lowering the cap trims at the next push.
        c.call("CONFIG", "SET", "slowlog-max-len", "2")
        c.call("PING")
        assert c.call("SLOWLOG", "LEN") == 2
        # Disabled: nothing is added and nothing trimmed.
        c.call("CONFIG", "SET", "slowlog-log-slower-than", "-1")
        c.call("CONFIG", "SET", "slowlog-max-len", "1")
        c.call("PING")
        assert c.call("SLOWLOG", "LEN") == 2


@pytest.mark.server_config("slowlog-log-slower-than 0")
def test_no_slowlog_commands_are_not_logged(server):
    with server.client() as c:
        c.call("SLOWLOG", "RESET")
        c.call("MULTI")
        c.call("SET", "a", "1")
        c.call("EXEC")
        names = [e[3][0].upper() for e in entries(c, -1)]
        assert b"EXEC" not in names
        assert b"SET" in names


def test_help_and_errors(server):
    with server.client() as c:
        help_ = c.call("SLOWLOG", "HELP")
        assert help_[0].startswith("SLOWLOG <subcommand>")
        assert "GET [<count>]" in help_ and "LEN" in help_ and "RESET" in help_
        assert c.execute("SLOWLOG", "GET", "x") == TokaError("ERR value is not an integer or out of range")
        for args in (("NOSUCH",), ("LEN", "1"), ("GET", "1", "2"), ("RESET", "x")):
            assert c.execute("SLOWLOG", *args) == TokaError(
                "ERR Unknown subcommand or wrong number of arguments for '%s'. Try SLOWLOG HELP." % args[0])
        assert c.call("slowlog", "len") >= 0


# A blocked command is logged when it is served, once, whatever its type.
SERVED_BLOCKING = {
    "blpop": (("BLPOP", "k", "0"), ("RPUSH", "k", "a")),
    "blmove": (("BLMOVE", "k", "d", "LEFT", "RIGHT", "0"), ("RPUSH", "k", "a")),
    "brpoplpush": (("BRPOPLPUSH", "k", "d", "0"), ("RPUSH", "k", "a")),
    "bzpopmin": (("BZPOPMIN", "k", "0"), ("ZADD", "k", "1", "a")),
    "xread": (("XREAD", "BLOCK", "0", "STREAMS", "k", "$"), ("XADD", "k", "*", "f", "v")),
}


@pytest.mark.server_config("slowlog-log-slower-than 0")
@pytest.mark.parametrize("case", sorted(SERVED_BLOCKING))
def test_served_blocking_command_is_logged_once(server, case):
    blocking, push = SERVED_BLOCKING[case]
    with server.client() as admin, server.client() as waiter:
        waiter.send(*blocking)
        wait_blocked(admin, 1)
        admin.call("SLOWLOG", "RESET")
        admin.call(*push)
        waiter.read_reply()
        logged = [e[3] for e in entries(admin, -1)]
        assert logged.count([a.encode() for a in blocking]) == 1, logged
