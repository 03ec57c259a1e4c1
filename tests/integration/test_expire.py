"""Key expiry: TTL/PTTL, EXPIRE and friends, PERSIST, TOUCH, lazy and active
deletion of expired keys, which commands keep or drop a TTL, and what the
expiry paths propagate."""

import os
import time

import pytest

from conftest import wait_until
from toka import TokaError

LLONG_MAX = 9223372036854775807
NOT_INT = TokaError("ERR value is not an integer or out of range")


def invalid_expire(name):
    return TokaError("ERR invalid expire time in %s" % name)


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


# -- TTL, PTTL, EXPIRE family -------------------------------------------------------

def test_ttl_pttl_states(c):
    assert c.call("TTL", "missing") == -2
    assert c.call("PTTL", "missing") == -2
    c.call("SET", "k", "v")
    assert c.call("TTL", "k") == -1
    assert c.call("PTTL", "k") == -1
    assert c.call("EXPIRE", "k", 100) == 1
    assert 99 <= c.call("TTL", "k") <= 100
    assert 99000 <= c.call("PTTL", "k") <= 100000
    assert c.call("PEXPIRE", "k", 50000) == 1
    assert 49000 <= c.call("PTTL", "k") <= 50000
    now = int(time.time())
    assert c.call("EXPIREAT", "k", now + 1000) == 1
    assert 990 <= c.call("TTL", "k") <= 1001
    assert c.call("PEXPIREAT", "k", (now + 2000) * 1000) == 1
    assert 1990 <= c.call("TTL", "k") <= 2001
    assert c.call("EXPIRE", "missing", 100) == 0
    assert c.call("EXISTS", "missing") == 0


def test_ttl_rounds_to_nearest_second(c):
    c.call("SET", "k", "v")
    c.call("PEXPIRE", "k", 9700)
    assert c.call("TTL", "k") == 10  # truncation would say 9
    c.call("PEXPIRE", "k", 10300)
    assert c.call("TTL", "k") == 10  # rounding up would say 11


@pytest.mark.parametrize("cmd,arg", [
    ("EXPIRE", "0"), ("EXPIRE", "-1"), ("EXPIRE", "-9223372036854775"), ("PEXPIRE", "-100"),
    ("EXPIREAT", "1"), ("EXPIREAT", "0"), ("PEXPIREAT", "1000"), ("PEXPIREAT", "-5"),
])
def test_expire_in_the_past_deletes_at_once(c, cmd, arg):
    c.call("SET", "k", "v")
    c.call("SET", "other", "v")
    assert c.call(cmd, "k", arg) == 1
    assert c.call("DBSIZE") == 1  # gone from the data set, not only hidden
    assert c.call("GET", "k") is None
    assert c.call(cmd, "k", arg) == 0


@pytest.mark.parametrize("cmd,arg,error", [
    ("EXPIRE", "9223372036854776", invalid_expire("expire")),
    ("EXPIRE", "-9223372036854776", invalid_expire("expire")),
    ("EXPIREAT", "9223372036854776", invalid_expire("expireat")),
    ("PEXPIRE", str(LLONG_MAX), invalid_expire("pexpire")),
    ("EXPIRE", "abc", NOT_INT),
    ("PEXPIREAT", "1.5", NOT_INT),
    ("EXPIRE", "", NOT_INT),
])
def test_expire_errors(c, cmd, arg, error):
    c.call("SET", "k", "v")
    assert c.execute(cmd, "k", arg) == error
    assert c.call("TTL", "k") == -1
    # the range is checked before the key is looked up
    assert c.execute(cmd, "missing", arg) == error


def test_pexpireat_largest_time_is_accepted(c):
    c.call("SET", "k", "v")
    assert c.call("PEXPIREAT", "k", LLONG_MAX) == 1
    assert c.call("PTTL", "k") > 10 ** 15


def test_persist(c):
    assert c.call("PERSIST", "missing") == 0
    c.call("SET", "k", "v")
    assert c.call("PERSIST", "k") == 0
    c.call("EXPIRE", "k", 100)
    assert c.call("PERSIST", "k") == 1
    assert c.call("TTL", "k") == -1
    assert c.call("PERSIST", "k") == 0
    assert c.call("GET", "k") == b"v"


def test_touch_counts_existing_keys(c):
    c.call("MSET", "a", "1", "b", "2")
    c.call("SET", "gone", "x", "PXAT", "1")
    assert c.call("TOUCH", "a", "b", "missing", "a", "gone") == 3
    assert c.call("TOUCH", "missing") == 0


# -- lazy and active expiry ----------------------------------------------------------

def test_expired_key_is_absent_to_every_command(c):
    c.call("SET", "k", "v", "PXAT", 1)  # accepted, but logically expired at once
    assert c.call("GET", "k") is None
    c.call("SET", "k", "v", "PXAT", 1)
    assert c.call("TTL", "k") == -2
    c.call("SET", "k", "5", "PXAT", 1)
    assert c.call("INCR", "k") == 1  # the old 5 is gone
    assert c.call("TTL", "k") == -1  # and its expiry with it
    c.call("SET", "k", "v", "PXAT", 1)
    assert c.call("APPEND", "k", "w") == 1
    c.call("SET", "k", "v", "PXAT", 1)
    assert c.call("SET", "k", "new", "NX") == "OK"
    c.call("SET", "k", "v", "PXAT", 1)
    assert c.call("EXPIRE", "k", 100) == 0
    assert c.call("PERSIST", "k") == 0
    assert c.call("EXISTS", "k") == 0


def test_expires_after_the_time_passes(c):
    c.call("SET", "k", "v", "PX", 100)
    c.call("SET", "keep", "v")
    assert wait_until(lambda: c.call("GET", "k") is None, timeout=60)
    assert c.call("GET", "keep") == b"v"


@pytest.mark.server_config("hz 100")
def test_active_expiry_deletes_untouched_keys(server):
    with server.client() as c:
        cmds = [("SET", "vol:%d" % i, "x", "PX", 200 + i % 50) for i in range(2000)]
        cmds += [("SET", "keep:%d" % i, "x") for i in range(100)]
        cmds += [("SET", "later:%d" % i, "x", "EX", 3600) for i in range(100)]
        assert set(c.pipeline(*cmds)) == {"OK"}
        assert c.call("DBSIZE") == 2200
        # nobody reads the volatile keys: only the active cycle can remove them
        assert wait_until(lambda: c.call("DBSIZE") == 200, "active expiry", timeout=60)
        assert c.call("TTL", "keep:7") == -1
        assert c.call("TTL", "later:7") > 3000


@pytest.mark.server_config("hz 100")
def test_average_ttl_of_far_future_expiries(server):
    """The active cycle's TTL average holds for expiry times whose sum
    exceeds 64 bits."""
    far = 9000000000000000000
    with server.client() as c:
        for k in ("a", "b"):
            c.call("SET", k, "1")
            assert c.call("PEXPIREAT", k, far) == 1

        def avg_ttl():
            line = next(l for l in c.call("INFO", "keyspace").decode().splitlines() if l.startswith("db0:"))
            return int(line.rsplit("avg_ttl=", 1)[1])
        assert wait_until(lambda: avg_ttl() > 0, timeout=60)
        now_ms = int(time.time() * 1000)
        assert abs(avg_ttl() - (far - now_ms)) < far // 1000, avg_ttl()


# -- what keeps and what drops a TTL -------------------------------------------------

@pytest.mark.parametrize("cmd,keeps", [
    (["SET", "k", "new"], False),
    (["SET", "k", "new", "KEEPTTL"], True),
    (["SET", "k", "new", "keepttl", "XX", "GET"], True),
    (["GETSET", "k", "new"], False),
    (["MSET", "k", "new"], False),
    (["APPEND", "k", "x"], True),
    (["SETRANGE", "k", "0", "x"], True),
    (["INCR", "k"], True),
    (["DECRBY", "k", "3"], True),
    (["INCRBYFLOAT", "k", "1.5"], True),
    (["GETEX", "k"], True),
    (["GETEX", "k", "PERSIST"], False),
])
def test_ttl_kept_or_dropped(c, cmd, keeps):
    c.call("SET", "k", "10", "EX", 1000)
    assert not isinstance(c.execute(*cmd), TokaError)
    ttl = c.call("TTL", "k")
    if keeps:
        assert 990 <= ttl <= 1000
    else:
        assert ttl == -1


def test_setex_psetex(c):
    assert c.call("SETEX", "k", 100, "v") == "OK"
    assert 99 <= c.call("TTL", "k") <= 100
    assert c.call("PSETEX", "k", 5000, "w") == "OK"
    assert 4000 <= c.call("PTTL", "k") <= 5000
    assert c.call("GET", "k") == b"w"
    assert c.call("SET", "k", "v", "EXAT", int(time.time()) + 500) == "OK"
    assert 490 <= c.call("TTL", "k") <= 501


# -- propagation, seen through the append-only file ----------------------------------

def aof_records(path):
    """The commands of an append-only file, as lists of bytes."""
    with open(path, "rb") as f:
        data = f.read()
    records, pos = [], 0
    while pos < len(data):
        assert data[pos:pos + 1] == b"*", data[pos:pos + 40]
        end = data.index(b"\r\n", pos)
        n = int(data[pos + 1:end])
        pos = end + 2
        args = []
        for _ in range(n):
            end = data.index(b"\r\n", pos)
            size = int(data[pos + 1:end])
            args.append(data[end + 2:end + 2 + size])
            pos = end + 2 + size + 2
        records.append(args)
    return [r for r in records if r[0].upper() != b"SELECT"]


@pytest.mark.parametrize("lazy", [False, True])
def test_propagated_forms(start_server, lazy):
    config = ["appendonly yes", "appendfsync always"]
    if lazy:
        config += ["lazyfree-lazy-expire yes", "lazyfree-lazy-user-del yes"]
    server = start_server(config=config)
    delete = b"UNLINK" if lazy else b"DEL"
    with server.client() as c:
        before = int(time.time() * 1000)
        c.call("SET", "s", "v", "EX", 100)
        c.call("SET", "a", "v", "EXAT", 4000000000)
        c.call("SET", "g", "v", "GET", "KEEPTTL", "get")
        c.call("SET", "f", "10.50")
        c.call("INCRBYFLOAT", "f", "0.1")
        c.call("GETEX", "s", "PERSIST")
        c.call("GETEX", "s", "PERSIST")  # nothing to remove: not propagated
        c.call("GETDEL", "g")
        c.call("SET", "x", "1")
        c.call("EXPIRE", "x", -1)
        c.call("SET", "y", "1")
        c.call("GETEX", "y", "PXAT", 1)
        c.call("SET", "z", "1", "PXAT", 1)
        assert c.call("GET", "z") is None  # lazily deleted: a DEL is propagated
        c.call("SETEX", "e", 100, "v")
        c.call("GETEX", "e", "EX", 200)
        c.call("GETEX", "e", "PXAT", 4000000000000)
        c.call("GETSET", "e", "w")
        c.call("EXPIRE", "e", 300)
        after = int(time.time() * 1000)
    path = os.path.join(server.dir, "appendonly.aof")
    assert wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0)
    recs = aof_records(path)

    def absolute(rec, prefix, ms):
        assert rec[:-1] == prefix
        assert before + ms <= int(rec[-1]) <= after + ms

    absolute(recs.pop(0), [b"SET", b"s", b"v", b"PXAT"], 100000)
    assert recs.pop(0) == [b"SET", b"a", b"v", b"PXAT", b"4000000000000"]
    assert recs.pop(0) == [b"SET", b"g", b"v", b"KEEPTTL"]
    assert recs.pop(0) == [b"SET", b"f", b"10.50"]
    assert recs.pop(0) == [b"SET", b"f", b"10.6", b"KEEPTTL"]
    assert recs.pop(0) == [b"PERSIST", b"s"]
    assert recs.pop(0) == [delete, b"g"]
    assert recs.pop(0) == [b"SET", b"x", b"1"]
    assert recs.pop(0) == [delete, b"x"]
    assert recs.pop(0) == [b"SET", b"y", b"1"]
    assert recs.pop(0) == [delete, b"y"]
    assert recs.pop(0) == [b"SET", b"z", b"1", b"PXAT", b"1"]
    assert recs.pop(0) == [delete, b"z"]

    absolute(recs.pop(0), [b"SET", b"e", b"v", b"PXAT"], 100000)
    absolute(recs.pop(0), [b"PEXPIREAT", b"e"], 200000)
    assert recs.pop(0) == [b"PEXPIREAT", b"e", b"4000000000000"]
    assert recs.pop(0) == [b"SET", b"e", b"w"]
    absolute(recs.pop(0), [b"PEXPIREAT", b"e"], 300000)
    assert recs == []


@pytest.mark.server_config("hz 100")
def test_active_expiry_drains_a_wave_to_the_last_key(server):
    # Once most of a wave is gone the expires table is nearly empty, and the
    # active cycle skips tables below 1% fill: the database housekeeping must
    # shrink the table so that the last keys are found too.
    with server.client() as c:
        for start in range(0, 5000, 1000):
            assert set(c.pipeline(*[("SET", "wave:%d" % i, "x", "PX", 100 + i % 200)
                                    for i in range(start, start + 1000)])) == {"OK"}
        assert set(c.pipeline(*[("SET", "keep:%d" % i, "x") for i in range(100)])) == {"OK"}
        assert wait_until(lambda: c.call("DBSIZE") == 100, "expiry of the wave")
        assert c.call("GET", "keep:99") == b"x"
