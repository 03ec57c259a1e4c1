"""The generic keyspace commands: DEL, UNLINK, EXISTS, SELECT, RANDOMKEY, KEYS,
SCAN, DBSIZE, TYPE, RENAME, RENAMENX, MOVE, COPY, SWAPDB, FLUSHDB, FLUSHALL,
LASTSAVE and SHUTDOWN."""

import re
import time

import pytest

from conftest import wait_until
from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_INT = TokaError("ERR value is not an integer or out of range")
OUT_OF_RANGE = TokaError("ERR DB index is out of range")
SAME = TokaError("ERR source and destination objects are the same")
NO_KEY = TokaError("ERR no such key")


@pytest.fixture
def c(server):
    with server.client() as cl:
        yield cl


def put(c, *pairs):
    """SET for every key/value pair (the keyspace has no writer of its own)."""
    for key, value in zip(pairs[::2], pairs[1::2]):
        assert c.call("SET", key, value) == "OK"


def with_ttl(c, key, seconds):
    assert c.call("EXPIRE", key, seconds) == 1


def ttl(c, key):
    return c.call("TTL", key)


def full_scan(c, *options):
    keys, cursor, calls = [], b"0", 0
    while True:
        cursor, batch = c.call("SCAN", cursor, *options)
        keys.extend(batch)
        calls += 1
        if cursor == b"0":
            return keys, calls


# -- DEL, UNLINK, EXISTS, TYPE, DBSIZE -------------------------------------------

def test_del_unlink_exists(c):
    put(c, "a", "1", "b", "2", "c", "3")
    assert c.call("EXISTS", "a", "a", "b", "nope") == 3  # a key named twice counts twice
    assert c.call("DEL", "a", "a", "nope") == 1          # ... but is deleted once
    assert c.call("UNLINK", "b", "c", "b") == 2
    assert c.call("EXISTS", "a", "b", "c") == 0
    assert c.call("DBSIZE") == 0
    for cmd in ("DEL", "UNLINK", "EXISTS"):
        assert c.execute(cmd) == TokaError("ERR wrong number of arguments for '%s' command" % cmd.lower())


def test_type_and_dbsize(c):
    assert c.call("TYPE", "missing") == "none"
    assert c.call("DBSIZE") == 0
    put(c, "s", "value", "n", "12")
    assert c.call("TYPE", "s") == "string"
    assert c.call("TYPE", "n") == "string"
    assert c.call("DBSIZE") == 2


# -- SELECT, MOVE, COPY, SWAPDB ----------------------------------------------------

def test_select_isolates_databases(c):
    put(c, "k", "zero")
    assert c.call("SELECT", 9) == "OK"
    assert c.call("EXISTS", "k") == 0
    put(c, "k", "nine")
    assert c.call("DBSIZE") == 1
    assert c.call("select", "0") == "OK"
    assert c.call("GET", "k") == b"zero"

    assert c.execute("SELECT", 16) == OUT_OF_RANGE
    assert c.execute("SELECT", -1) == OUT_OF_RANGE
    assert c.execute("SELECT", "abc") == NOT_INT
    assert c.execute("SELECT", "2147483648") == TokaError(
        "ERR value is out of range, value must between -2147483648 and 2147483647")
    assert c.call("GET", "k") == b"zero"  # a failed SELECT stays where it was


@pytest.mark.server_config("databases 4")
def test_database_count_is_configurable(c):
    assert c.call("SELECT", 3) == "OK"
    assert c.execute("SELECT", 4) == OUT_OF_RANGE


def test_move(c):
    put(c, "k", "v", "other", "x")
    with_ttl(c, "k", 1000)
    assert c.call("MOVE", "k", 1) == 1
    assert c.call("EXISTS", "k") == 0
    assert c.call("MOVE", "k", 1) == 0                  # source missing
    c.call("SELECT", 1)
    assert c.call("GET", "k") == b"v"
    assert 0 < ttl(c, "k") <= 1000                      # the TTL travels along
    put(c, "other", "in one")
    c.call("SELECT", 0)
    assert c.call("MOVE", "other", 1) == 0              # target exists: nothing moves
    assert c.call("GET", "other") == b"x"

    assert c.execute("MOVE", "other", 0) == SAME
    assert c.execute("MOVE", "other", 16) == OUT_OF_RANGE
    assert c.execute("MOVE", "other", "abc") == NOT_INT


def test_copy(c):
    put(c, "src", "value")
    with_ttl(c, "src", 500)
    assert c.execute("COPY", "src", "src") == SAME
    assert c.call("COPY", "src", "dst") == 1
    assert c.call("GET", "dst") == b"value"
    assert 0 < ttl(c, "dst") <= 500
    put(c, "dst", "changed")                            # the copy is independent
    assert c.call("GET", "src") == b"value"

    assert c.call("COPY", "src", "dst") == 0            # exists, no REPLACE
    assert c.call("GET", "dst") == b"changed"
    assert c.call("COPY", "src", "dst", "replace") == 1
    assert c.call("GET", "dst") == b"value"
    assert c.call("COPY", "nothing", "dst", "REPLACE") == 0

    assert c.call("COPY", "src", "src", "DB", 1) == 1   # same name, other database
    c.call("SELECT", 1)
    assert c.call("GET", "src") == b"value"
    c.call("SELECT", 0)

    for args, err in ((("DB", 16), OUT_OF_RANGE), (("DB", "x"), NOT_INT), (("DB",), SYNTAX),
                      (("BOGUS",), SYNTAX), (("REPLACE", "DB"), SYNTAX)):
        assert c.execute("COPY", "src", "other", *args) == err, args
    assert c.call("EXISTS", "other") == 0


def test_swapdb(c):
    put(c, "in0", "a")
    c.call("SELECT", 1)
    put(c, "in1", "b")
    assert c.call("SWAPDB", 0, 1) == "OK"
    assert c.call("KEYS", "*") == [b"in0"]              # this connection stays on number 1
    c.call("SELECT", 0)
    assert c.call("KEYS", "*") == [b"in1"]
    assert c.call("SWAPDB", 0, 0) == "OK"
    assert c.call("KEYS", "*") == [b"in1"]

    assert c.execute("SWAPDB", 0, "x") == TokaError("ERR invalid second DB index")
    assert c.execute("SWAPDB", "x", 0) == TokaError("ERR invalid first DB index")
    assert c.execute("SWAPDB", 0, 16) == OUT_OF_RANGE
    assert c.execute("SWAPDB", -1, 0) == OUT_OF_RANGE


def test_swapdb_is_seen_by_other_connections(server):
    with server.client() as a, server.client() as b:
        put(a, "k", "from zero")
        b.call("SELECT", 1)
        assert b.call("EXISTS", "k") == 0
        a.call("SWAPDB", 0, 1)
        assert b.call("GET", "k") == b"from zero"
        assert a.call("EXISTS", "k") == 0


# -- RENAME, RENAMENX ----------------------------------------------------------------

def test_rename(c):
    put(c, "a", "1")
    with_ttl(c, "a", 300)
    assert c.call("RENAME", "a", "b") == "OK"
    assert c.call("EXISTS", "a") == 0
    assert c.call("GET", "b") == b"1"
    assert 0 < ttl(c, "b") <= 300                       # the source's TTL is kept

    put(c, "c", "3")
    with_ttl(c, "c", 300)
    put(c, "plain", "p")
    assert c.call("RENAME", "plain", "c") == "OK"       # overwrites, TTL of the old c is gone
    assert c.call("GET", "c") == b"p"
    assert ttl(c, "c") == -1

    assert c.call("RENAME", "b", "b") == "OK"           # to itself: nothing changes
    assert 0 < ttl(c, "b") <= 300
    assert c.execute("RENAME", "missing", "x") == NO_KEY
    assert c.execute("RENAME", "missing", "missing") == NO_KEY


def test_renamenx(c):
    put(c, "a", "1", "b", "2")
    assert c.call("RENAMENX", "a", "b") == 0
    assert c.call("GET", "a") == b"1"
    assert c.call("RENAMENX", "a", "a") == 0
    assert c.call("RENAMENX", "a", "fresh") == 1
    assert c.call("GET", "fresh") == b"1"
    assert c.call("EXISTS", "a") == 0
    assert c.execute("RENAMENX", "missing", "x") == NO_KEY


# -- RANDOMKEY, KEYS, SCAN -------------------------------------------------------------

def test_randomkey(c):
    assert c.call("RANDOMKEY") is None
    put(c, "x", "1", "y", "2")
    seen = {c.call("RANDOMKEY") for _ in range(100)}
    assert seen == {b"x", b"y"}


def test_keys(c):
    names = ["hello", "hallo", "hxllo", "hllo", "Hello", "a*b", "axb", "bin\x00key"]
    for n in names:
        put(c, n, "v")
    cases = {
        "*": set(names),
        "h?llo": {"hello", "hallo", "hxllo"},
        "h[ae]llo": {"hello", "hallo"},
        "h[^e]llo": {"hallo", "hxllo"},
        "a\\*b": {"a*b"},
        "*llo": {"hello", "hallo", "hxllo", "hllo", "Hello"},
        "bin*": {"bin\x00key"},
        "zzz*": set(),
    }
    for pattern, expect in cases.items():
        assert {k.decode() for k in c.call("KEYS", pattern)} == expect, pattern


def test_scan_covers_every_key(c):
    keys = {"key:%d" % i for i in range(600)}
    put(c, *[x for k in sorted(keys) for x in (k, "v")])
    found, calls = full_scan(c)
    assert set(k.decode() for k in found) == keys
    assert calls > 1
    for count in (1000, 2**63 - 1):  # the largest count must not overflow the step budget
        found, calls = full_scan(c, "COUNT", count)
        assert len(found) == 600 and calls == 1

    found, _ = full_scan(c, "MATCH", "key:1?", "count", 50)
    assert sorted(k.decode() for k in found) == sorted("key:1%d" % i for i in range(10))
    found, _ = full_scan(c, "TYPE", "STRING", "COUNT", 1000)
    assert len(found) == 600
    found, _ = full_scan(c, "TYPE", "list", "COUNT", 1000)
    assert found == []


@pytest.mark.parametrize("count", [1, 10, 97, 1000])
def test_scan_under_churn_returns_every_stable_key(c, count):
    # Keys present from start to end must be returned even while other keys
    # come and go and the table grows and shrinks underneath the cursor.
    stable = {"stable:%d" % i for i in range(3000)}
    put(c, *[x for k in sorted(stable) for x in (k, "v")])
    seen, cursor, step = set(), b"0", 0
    while True:
        cursor, batch = c.call("SCAN", cursor, "COUNT", count)
        seen.update(k.decode() for k in batch)
        step += 1
        base = step * 40
        c.call("MSET", *[x for i in range(base, base + 40) for x in ("churn:%d" % i, "v")])
        c.call("DEL", *["churn:%d" % i for i in range(base - 80, base - 40)])
        if cursor == b"0":
            break
    assert stable <= seen


def test_scan_errors(c):
    cases = [
        (("abc",), TokaError("ERR invalid cursor")),
        ((" 0",), TokaError("ERR invalid cursor")),
        (("0x",), TokaError("ERR invalid cursor")),
        (("18446744073709551616",), TokaError("ERR invalid cursor")),
        (("0", "COUNT", "0"), SYNTAX),
        (("0", "COUNT", "-3"), SYNTAX),
        (("0", "COUNT", "ten"), NOT_INT),
        (("0", "MATCH"), SYNTAX),
        (("0", "TYPE"), SYNTAX),
        (("0", "LIMIT", "3"), SYNTAX),
    ]
    for args, err in cases:
        assert c.execute("SCAN", *args) == err, args
    assert c.execute("SCAN") == TokaError("ERR wrong number of arguments for 'scan' command")
    assert c.call("SCAN", "0") == [b"0", []]


def test_expired_keys_are_invisible(c):
    put(c, "short", "v", "long", "v")
    assert c.call("PEXPIRE", "short", 1) == 1
    time.sleep(0.05)
    assert c.call("KEYS", "*") == [b"long"]      # KEYS skips it without deleting
    assert c.call("DBSIZE") in (1, 2)            # unless active expiry got there first
    assert c.call("SCAN", "0", "COUNT", 100) == [b"0", [b"long"]]  # SCAN deletes it
    assert c.call("DBSIZE") == 1
    assert c.call("EXISTS", "short") == 0


# -- FLUSHDB, FLUSHALL, LASTSAVE, SHUTDOWN ------------------------------------------------

def test_flushdb_and_flushall(c):
    put(c, "a", "1", "b", "2")
    c.call("SELECT", 1)
    put(c, "c", "3")
    assert c.call("FLUSHDB") == "OK"
    assert c.call("DBSIZE") == 0
    c.call("SELECT", 0)
    assert c.call("DBSIZE") == 2
    assert c.call("FLUSHDB", "async") == "OK"
    assert c.call("DBSIZE") == 0
    assert c.call("FLUSHDB", "SYNC") == "OK"

    put(c, "a", "1")
    c.call("SELECT", 5)
    put(c, "b", "2")
    assert c.call("FLUSHALL", "ASYNC") == "OK"
    assert c.call("DBSIZE") == 0
    c.call("SELECT", 0)
    assert c.call("DBSIZE") == 0
    assert c.call("FLUSHALL") == "OK"

    for cmd in ("FLUSHDB", "FLUSHALL"):
        assert c.execute(cmd, "now") == SYNTAX
        assert c.execute(cmd, "sync", "async") == SYNTAX


def test_lastsave(c):
    stamp = c.call("LASTSAVE")
    assert isinstance(stamp, int)
    assert abs(stamp - time.time()) < 600


def test_persistence_asked_for_is_really_there(start_server):
    """A log that was asked for at run time is reported only once it holds
    the data set, and a restart with it on finds the data."""
    srv = start_server(config=['save ""'])
    with srv.client() as c:
        c.call("SET", "k", "v")
        assert c.call("CONFIG", "SET", "appendonly", "yes") == "OK"
        wait_until(lambda: "aof_rewrite_in_progress:0" in c.call("INFO", "persistence").decode()
                   and "aof_rewrite_scheduled:0" in c.call("INFO", "persistence").decode())
        assert "aof_enabled:1" in c.call("INFO", "persistence").decode()
        c.send("SHUTDOWN")
        assert c.is_closed()
    assert srv.wait_exit() == 0
    again = start_server(workdir=srv.dir, config=['save ""', "appendonly yes"], wait_ready=False)
    again.wait_for_log("Ready to accept connections")
    with again.client() as c:
        assert c.call("GET", "k") == b"v"


def test_shutdown_arguments(server):
    with server.client() as c:
        assert c.execute("SHUTDOWN", "maybe") == SYNTAX
        assert c.execute("SHUTDOWN", "nosave", "now") == SYNTAX
        assert c.call("PING") == "PONG"
        c.send("SHUTDOWN", "NOSAVE")
        assert c.is_closed()
    assert server.wait_exit() == 0


@pytest.mark.parametrize("config,command,in_background", [
    ([], "UNLINK", True),
    ([], "DEL", False),
    (["lazyfree-lazy-user-del yes"], "DEL", True),
    ([], "FLUSHALL ASYNC", True),
    ([], "FLUSHALL", False),
    (["lazyfree-lazy-user-flush yes"], "FLUSHALL", True),
])
def test_big_values_are_freed_where_the_switches_say(start_server, config, command, in_background):
    srv = start_server(config=config)

    def freed(c):
        info = c.call("INFO", "memory").decode()
        return int(re.search(r"^lazyfreed_objects:(\d+)", info, re.M).group(1))

    with srv.client() as c:
        # A table-encoded set: its free effort is its member count.
        c.call("SADD", "big", *["m%d" % i for i in range(2000)])
        before = freed(c)
        args = command.split()
        if args[0] in ("DEL", "UNLINK"):
            args.append("big")
        assert c.call(*args) in (1, "OK")
        assert c.call("EXISTS", "big") == 0
        if in_background:
            wait_until(lambda: freed(c) > before, "the background free")
        else:
            assert freed(c) == before
