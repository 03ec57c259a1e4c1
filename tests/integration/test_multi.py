"""Transactions: MULTI/EXEC/DISCARD, queue-time refusals that abort EXEC,
WATCH invalidation by every kind of change, what MONITOR sees, and FLUSHALL
ASYNC inside a transaction."""

import time

import pytest

from toka import TokaError

PREVIOUS_ERRORS = TokaError("EXECABORT Transaction discarded because of previous errors.")


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


def client_line(c, observer=None):
    """c's CLIENT LIST line, asked by observer (c itself when idle)."""
    me = c.call("CLIENT", "ID") if observer is None else c.client_id
    for line in (observer or c).call("CLIENT", "LIST").decode().splitlines():
        if line.startswith("id=%d " % me):
            return line
    raise AssertionError("line missing")


def test_exec_runs_the_queue_in_order(server, c):
    c.client_id = c.call("CLIENT", "ID")
    with server.client() as observer:
        assert c.call("MULTI") == "OK"
        assert " multi=0 " in client_line(c, observer)
        assert c.call("SET", "a", "1") == "QUEUED"
        assert c.call("INCR", "a") == "QUEUED"
        assert " multi=2 " in client_line(c, observer) and "flags=x " in client_line(c, observer)
        assert c.call("GET", "a") == "QUEUED"
        assert c.call("EXEC") == ["OK", 2, b"2"]
        assert " multi=-1 " in client_line(c, observer)
    # An empty transaction is an empty array.
    c.call("MULTI")
    assert c.call("EXEC") == []


def test_runtime_errors_do_not_roll_back(c):
    c.call("MULTI")
    c.call("SET", "a", "x")
    c.call("INCR", "a")
    c.call("SET", "b", "y")
    reply = c.call("EXEC")
    assert reply[0] == "OK" and reply[2] == "OK"
    assert reply[1] == TokaError("ERR value is not an integer or out of range")
    assert c.call("MGET", "a", "b") == [b"x", b"y"]


@pytest.mark.parametrize("bad,err", [
    (("NOSUCHCMD", "x"), "ERR unknown command `NOSUCHCMD`, with args beginning with: `x`, "),
    (("GET",), "ERR wrong number of arguments for 'get' command"),
])
def test_queue_time_refusal_aborts_exec(c, bad, err):
    c.call("MULTI")
    c.call("SET", "a", "1")
    assert c.execute(*bad) == TokaError(err)
    assert c.call("SET", "b", "1") == "QUEUED"  # still answered, never run
    assert c.execute("EXEC") == PREVIOUS_ERRORS
    assert c.call("EXISTS", "a", "b") == 0
    assert c.call("SET", "after", "1") == "OK"  # the transaction is over


def test_misplaced_transaction_commands(c):
    assert c.execute("EXEC") == TokaError("ERR EXEC without MULTI")
    assert c.execute("DISCARD") == TokaError("ERR DISCARD without MULTI")
    c.call("MULTI")
    c.call("SET", "a", "1")
    # Neither refusal spoils the transaction.
    assert c.execute("MULTI") == TokaError("ERR MULTI calls can not be nested")
    assert c.execute("WATCH", "a") == TokaError("ERR WATCH inside MULTI is not allowed")
    assert c.call("EXEC") == ["OK"]

    c.call("MULTI")
    c.call("SET", "a", "2")
    assert c.call("DISCARD") == "OK"
    assert c.call("GET", "a") == b"1"

    c.call("MULTI")
    c.call("SET", "a", "3")
    assert c.call("RESET") == "RESET"
    assert c.call("GET", "a") == b"1"
    assert " multi=-1 " in client_line(c)


def test_exec_argument_error_is_an_execabort(c):
    c.call("MULTI")
    c.call("SET", "a", "1")
    assert c.execute("EXEC", "extra") == TokaError(
        "EXECABORT Transaction discarded because of: wrong number of arguments for 'exec' command")
    assert c.execute("EXEC") == TokaError("ERR EXEC without MULTI")
    assert c.call("EXISTS", "a") == 0


def test_quit_inside_multi_closes(c):
    c.call("MULTI")
    assert c.call("QUIT") == "OK"
    assert c.is_closed()


def watched_exec(c, toka=2):
    c.call("MULTI")
    c.call("SET", "result", "ran")
    c.send("EXEC")
    return c.read_reply_raw()


@pytest.mark.parametrize("toka,null", [(2, b"*-1\r\n"), (3, b"_\r\n")])
def test_watch_change_by_another_client_fails_exec(server, toka, null):
    with server.client() as c, server.client() as other:
        if toka == 3:
            c.call("HELLO", "3")
        c.call("SET", "k", "1")
        c.call("WATCH", "k")
        other.call("SET", "k", "2")
        assert " flags=d " in client_line(c)  # dirty CAS shows in CLIENT LIST
        assert watched_exec(c) == null
        assert c.call("EXISTS", "result") == 0
        # The watch ended with the transaction: the next one runs.
        assert watched_exec(c) == b"*1\r\n+OK\r\n"


# Each case: setup, what happens between WATCH k (in db 9) and EXEC, and
# whether EXEC runs.
WATCH_CASES = [
    ("own write", [("SET", "k", "1")], [("SET", "k", "2")], False),
    ("delete", [("SET", "k", "1")], [("DEL", "k")], False),
    ("expire set", [("SET", "k", "1")], [("EXPIRE", "k", "100")], False),
    ("rename away", [("SET", "k", "1")], [("RENAME", "k", "k2")], False),
    ("rename onto", [("SET", "x", "1")], [("RENAME", "x", "k")], False),
    ("write to a missing key", [], [("SET", "k", "1")], False),
    ("same name in another db", [("SET", "k", "1")], [("SELECT", "0"), ("SET", "k", "2"), ("SELECT", "9")], True),
    ("unrelated key", [("SET", "k", "1")], [("SET", "other", "1")], True),
    ("read only", [("SET", "k", "1")], [("GET", "k")], True),
    ("failed write", [("SET", "k", "1")], [("SET", "k", "2", "NX")], True),
    ("unwatch", [("SET", "k", "1")], [("UNWATCH",), ("SET", "k", "2")], True),
    ("flushdb, key existed", [("SET", "k", "1")], [("FLUSHDB",)], False),
    ("flushall, key existed", [("SET", "k", "1")], [("FLUSHALL",)], False),
    ("flushall, key absent", [("SET", "x", "1")], [("FLUSHALL",)], True),
    ("flushdb of another db", [("SET", "k", "1")], [("SELECT", "0"), ("FLUSHDB",), ("SELECT", "9")], True),
    ("swapdb, key existed", [("SET", "k", "1")], [("SWAPDB", "9", "4")], False),
    ("swapdb, key arrives", [("SELECT", "4"), ("SET", "k", "1"), ("SELECT", "9")], [("SWAPDB", "9", "4")],
     False),
    ("swapdb, absent in both", [("SET", "x", "1")], [("SWAPDB", "9", "4")], True),
]


@pytest.mark.parametrize("setup,between,runs", [c[1:] for c in WATCH_CASES], ids=[c[0] for c in WATCH_CASES])
def test_watch_invalidation(c, setup, between, runs):
    c.call("SELECT", "9")
    for cmd in setup:
        c.call(*cmd)
    c.call("WATCH", "k")
    for cmd in between:
        c.call(*cmd)
    reply = watched_exec(c)
    assert reply == (b"*1\r\n+OK\r\n" if runs else b"*-1\r\n")


def test_watching_a_key_twice_is_one_watch(server):
    with server.client() as c, server.client() as other:
        c.call("WATCH", "k", "k")
        c.call("WATCH", "k")
        other.call("SET", "k", "1")
        assert watched_exec(c) == b"*-1\r\n"
        c.call("WATCH", "k", "j", "k")
        assert c.call("UNWATCH") == "OK"
        other.call("SET", "k", "2")
        assert watched_exec(c) == b"*1\r\n+OK\r\n"


def test_watched_key_that_expired_fails_exec(server):
    with server.client() as c:
        c.call("SET", "k", "1", "PX", "50")
        c.call("WATCH", "k")
        time.sleep(0.3)  # past its time to live, whether or not deleted yet
        assert watched_exec(c) == b"*-1\r\n"
        # A key with a time to live still in the future does not.
        c.call("SET", "k", "1", "EX", "1000")
        c.call("WATCH", "k")
        assert watched_exec(c) == b"*1\r\n+OK\r\n"


def test_watched_key_evicted_fails_exec(server):
    with server.client() as c, server.client() as other:
        for i in range(20):
            c.call("SET", "filler:%d" % i, "v" * 2000)
        c.call("SET", "k", "v" * 2000, "EX", "1000")  # the only volatile key
        c.call("WATCH", "k")
        used = int([l for l in c.call("INFO", "memory").decode().split("\r\n")
                    if l.startswith("used_memory:")][0].split(":")[1])
        other.call("CONFIG", "SET", "maxmemory-policy", "volatile-ttl")
        other.call("CONFIG", "SET", "maxmemory", str(used - 1000))
        other.call("GET", "filler:0")  # any command runs the eviction first
        other.call("CONFIG", "SET", "maxmemory", "0")
        assert other.call("EXISTS", "k") == 0
        assert watched_exec(c) == b"*-1\r\n"


def test_oom_inside_multi_aborts(server):
    with server.client() as c, server.client() as admin:
        c.call("SET", "a", "1")
        c.call("MULTI")
        admin.call("CONFIG", "SET", "maxmemory-policy", "noeviction")
        admin.call("CONFIG", "SET", "maxmemory", "1")
        # Over the limit even a command that takes no memory is refused.
        assert c.execute("GET", "a") == TokaError("OOM command not allowed when used memory > 'maxmemory'.")
        admin.call("CONFIG", "SET", "maxmemory", "0")
        assert c.execute("EXEC") == PREVIOUS_ERRORS


def test_exec_of_a_write_transaction_over_maxmemory_is_execabort(server):
    with server.client() as c, server.client() as admin:
        c.call("MULTI")
        c.call("SET", "a", "1")
        admin.call("CONFIG", "SET", "maxmemory-policy", "noeviction")
        admin.call("CONFIG", "SET", "maxmemory", "1")
        assert c.execute("EXEC") == TokaError(
            "EXECABORT Transaction discarded because of: OOM command not allowed when used memory > 'maxmemory'.")
        admin.call("CONFIG", "SET", "maxmemory", "0")
        assert c.call("EXISTS", "a") == 0


def monitor_lines(m, n):
    out = []
    for _ in range(n):
        line = m.read_reply()
        out.append(line.split(" ", 1)[1] if isinstance(line, str) else line)
    return out


def test_monitor_sees_the_transaction_bracket(server):
    with server.client() as m, server.client() as c:
        assert m.call("MONITOR") == "OK"
        c.call("MULTI")
        c.call("SET", "a", "1")
        c.call("INCR", "a")
        c.call("EXEC")
        lines = monitor_lines(m, 4)
        assert [l.split("] ", 1)[1] for l in lines] == ['"MULTI"', '"SET" "a" "1"', '"INCR" "a"', '"EXEC"']

        # An aborted EXEC is shown too, and nothing of its queue.
        c.call("MULTI")
        c.call("SET", "b", "1")
        c.execute("EXEC", "x")
        lines = monitor_lines(m, 2)
        assert [l.split("] ", 1)[1] for l in lines] == ['"MULTI"', '"EXEC" "x"']


def test_flushall_async_inside_multi(server):
    # Values stored by the transaction are still held by its queued
    # arguments when FLUSHALL ASYNC runs; the sanitizers watch the release.
    with server.client() as c:
        for round_ in range(100):
            size = 10 + round_ * 97
            c.call("MULTI")
            for i in range(5):
                c.call("SET", "k%d" % i, "v" * size)
            c.call("APPEND", "k0", "tail")
            c.call("FLUSHALL", "ASYNC")
            c.call("SET", "survivor", "x" * size)
            reply = c.call("EXEC")
            assert reply[-2:] == ["OK", "OK"]
            assert c.call("DBSIZE") == 1
            assert c.call("GET", "survivor") == b"x" * size
        c.call("FLUSHALL", "ASYNC")
        deadline = time.monotonic() + 30
        while "lazyfree_pending_objects:0\r\n" not in c.call("INFO", "memory").decode():
            assert time.monotonic() < deadline
            time.sleep(0.05)
    assert server.stop() == 0
