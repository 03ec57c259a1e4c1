"""The read path's observable effects, one by one and pipelined: keyspace
hits and misses in databases with and without volatile keys, lazy expiry on
a read (its count and the DEL it logs), the access time a read leaves and
OBJECT does not, and the per-command statistics of GET."""

import re
import time

import pytest

from test_aof import ALWAYS, file_records
from toka import TokaError

WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


def stats(c):
    text = c.call("INFO", "stats").decode()
    return {k: int(re.search(r"^%s:(\d+)" % k, text, re.M).group(1))
            for k in ("keyspace_hits", "keyspace_misses", "expired_keys")}


def get_stats(c):
    line = re.search(r"^cmdstat_get:(.*)$", c.call("INFO", "commandstats").decode(), re.M).group(1)
    return {k: int(v) for k, v in (f.split("=") for f in line.split(",")) if k != "usec_per_call"}


@pytest.mark.parametrize("volatile", [False, True], ids=["no-ttl-in-db", "ttl-in-db"])
def test_hits_misses_and_lazy_expiry_counted_exactly(c, volatile):
    assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
    c.call("SELECT", "3")
    for i in range(10):
        c.call("SET", "k%d" % i, "v%d" % i)
    c.call("LPUSH", "list", "x")
    if volatile:
        c.call("SET", "gone", "x", "PX", "1")
        c.call("SET", "lives", "y", "EX", "1000")
        time.sleep(0.05)
    # Another database with a volatile key must change nothing here.
    c.call("SELECT", "4")
    c.call("SET", "other", "z", "EX", "1000")
    c.call("SELECT", "3")
    before = stats(c)

    # One by one, then the same requests pipelined (the look-ahead path).
    requests = [("GET", "k1"), ("GET", "nope"), ("GET", "list"), ("EXISTS", "k2", "k3", "nope2"),
                ("GET", "k9")]
    expected = [b"v1", None, WRONGTYPE, 2, b"v9"]
    if volatile:
        requests += [("GET", "gone"), ("GET", "lives")]
        expected += [None, b"y"]
    assert [c.execute(*r) for r in requests] == expected
    after_single = stats(c)
    hits = 5 + (1 if volatile else 0)
    misses = 2 + (1 if volatile else 0)
    assert after_single["keyspace_hits"] - before["keyspace_hits"] == hits
    assert after_single["keyspace_misses"] - before["keyspace_misses"] == misses
    assert after_single["expired_keys"] - before["expired_keys"] == (1 if volatile else 0)

    replies = c.pipeline(*(requests * 8))
    assert replies == expected * 8
    after_pipe = stats(c)
    assert after_pipe["keyspace_hits"] - after_single["keyspace_hits"] == 8 * hits
    # The expired key is gone after its first read: later reads are plain misses.
    assert after_pipe["keyspace_misses"] - after_single["keyspace_misses"] == 8 * misses
    assert after_pipe["expired_keys"] == after_single["expired_keys"]
    assert c.call("DBSIZE") == 11 + (1 if volatile else 0)


def test_get_statistics_calls_failures_and_refusals(c):
    c.call("CONFIG", "RESETSTAT")
    c.call("SADD", "set", "m")
    c.call("SET", "s", "v")
    batch = [("GET", "s"), ("GET", "set"), ("GET",), ("GET", "missing"), ("GET", "s", "extra")] * 5
    replies = c.pipeline(*batch)
    assert replies[:2] == [b"v", WRONGTYPE]
    assert replies[3] is None
    assert all(isinstance(r, TokaError) and "wrong number of arguments" in str(r)
               for r in (replies[2], replies[4]))
    st = get_stats(c)
    assert (st["calls"], st["failed_calls"], st["rejected_calls"]) == (15, 5, 10)
    assert st["usec"] >= 0


def test_read_leaves_access_time_object_does_not(c):
    c.call("SET", "a", "1")
    c.call("SET", "b", "2")
    time.sleep(2.2)
    assert c.call("OBJECT", "IDLETIME", "a") >= 2
    c.pipeline(("GET", "a"), ("GET", "a"))
    # Generous: only a stall of seconds between the two requests fails this.
    assert c.call("OBJECT", "IDLETIME", "a") < 2
    assert c.call("OBJECT", "IDLETIME", "b") >= 2


def test_reads_are_not_logged_but_their_expiry_is(start_server):
    srv = start_server(config=ALWAYS)
    with srv.client() as c:
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        c.call("SET", "k", "v")
        c.call("SET", "t", "v", "PX", "1")
        time.sleep(0.05)
        assert c.pipeline(("GET", "k"), ("GET", "t"), ("EXISTS", "k"), ("GET", "k")) == [b"v", None, 1, b"v"]
        c.call("SET", "after", "1")
    names = [r[0].upper() for r in file_records(srv) if r[0].upper() != b"SELECT"]
    assert b"GET" not in names and b"EXISTS" not in names
    assert [r for r in file_records(srv) if r[0].upper() in (b"DEL", b"UNLINK")] in (
        [[b"DEL", b"t"]], [[b"UNLINK", b"t"]])
    assert names[-1] == b"SET"
