"""Hash commands: both encodings and the conversion between them, every
command's main paths and errors, both reply protocols, HRANDFIELD's sampling
cases, HSCAN, and the generic commands that meet hash values."""

import os
import time

import pytest

from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_INT = TokaError("ERR value is not an integer or out of range")
NOT_FLOAT = TokaError("ERR value is not a valid float")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
LLONG_MAX = 9223372036854775807


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


def enc(c, key):
    return c.call("OBJECT", "ENCODING", key)


def make_hash(c, key, n, big=False):
    """A hash of n fields f0.. with values v0..; big forces the table form."""
    args = []
    for i in range(n):
        args += ["f%d" % i, "v%d" % i]
    c.call("HSET", key, *args)
    if big:
        c.call("HSET", key, "big", "x" * 100)
        c.call("HDEL", key, "big")
    assert enc(c, key) == (b"hashtable" if big or n > 512 else b"ziplist")
    return {b"f%d" % i: b"v%d" % i for i in range(n)}


def pairs(flat):
    return dict(zip(flat[::2], flat[1::2]))


# -- writes ---------------------------------------------------------------------------

def test_hset_hmset_replies(c):
    assert c.call("HSET", "k", "a", "x", "b", "y") == 2
    assert c.call("HSET", "k", "a", "z") == 0
    assert c.call("HGET", "k", "a") == b"z"
    assert c.call("HMSET", "k", "a", "w", "c", "q") == "OK"
    assert pairs(c.call("HGETALL", "k")) == {b"a": b"w", b"b": b"y", b"c": b"q"}
    for cmd in ("HSET", "hmset"):
        assert c.execute(cmd, "k", "a", "b", "c") == \
            TokaError("ERR wrong number of arguments for '%s' command" % cmd.lower())
    assert c.call("HLEN", "k") == 3


def test_values_keep_their_bytes_in_both_encodings(c):
    values = [b"", b"0", b"-123", b"007", b"12345678901234567890", b"1.5", b"bin\x00\r\n", b"9223372036854775807",
              b"-9223372036854775808"]
    for key, big in (("zl", False), ("ht", True)):
        make_hash(c, key, 1, big=big)
        for v in values:
            c.call("HSET", key, v, v)
        for v in values:
            assert c.call("HGET", key, v) == v
            assert c.call("HSTRLEN", key, v) == len(v)
            assert c.call("HEXISTS", key, v) == 1
        assert c.call("HSTRLEN", key, "-123") == 4
    assert enc(c, "zl") == b"ziplist"


@pytest.mark.parametrize("size,expect", [(64, b"ziplist"), (65, b"hashtable")])
@pytest.mark.parametrize("where", ["field", "value", "hsetnx", "hmset-second-pair"])
def test_value_length_threshold(c, size, expect, where):
    long = "x" * size
    if where == "field":
        c.call("HSET", "k", long, "v")
    elif where == "value":
        c.call("HSET", "k", "f", long)
    elif where == "hsetnx":
        c.call("HSET", "k", "a", "b")
        c.call("HSETNX", "k", "f", long)
    else:
        c.call("HMSET", "k", "a", "b", "f", long)
    assert enc(c, "k") == expect


def test_entry_count_threshold_and_config(c):
    make_hash(c, "k", 511)
    c.call("HSET", "k", "f511", "v")
    assert enc(c, "k") == b"ziplist"  # 512: at the limit
    c.call("HSET", "k", "f511", "w")  # an update adds nothing
    assert enc(c, "k") == b"ziplist"
    c.call("HSET", "k", "f512", "v")
    assert enc(c, "k") == b"hashtable"
    assert c.call("HLEN", "k") == 513
    # Conversion is one way: emptying it down keeps the table.
    c.call("HDEL", "k", *["f%d" % i for i in range(1, 513)])
    assert enc(c, "k") == b"hashtable" and c.call("HGETALL", "k") == [b"f0", b"v0"]

    c.call("CONFIG", "SET", "hash-max-ziplist-entries", "2")
    c.call("CONFIG", "SET", "hash-max-ziplist-value", "1kb")
    c.call("HSET", "s", "a", "1", "b", "x" * 1000)
    assert enc(c, "s") == b"ziplist"
    c.call("HSET", "s", "c", "3")
    assert enc(c, "s") == b"hashtable"
    assert pairs(c.call("HGETALL", "s")) == {b"a": b"1", b"b": b"x" * 1000, b"c": b"3"}


def test_hsetnx(c):
    assert c.call("HSETNX", "k", "f", "v") == 1
    assert c.call("HSETNX", "k", "f", "w") == 0
    assert c.call("HGET", "k", "f") == b"v"


@pytest.mark.parametrize("big", [False, True])
def test_hincrby(c, big):
    make_hash(c, "k", 1, big=big)
    assert c.call("HINCRBY", "k", "n", 5) == 5
    assert c.call("HINCRBY", "k", "n", -7) == -2
    c.call("HSET", "k", "s", "abc", "max", LLONG_MAX, "min", -LLONG_MAX - 1, "sp", " 1")
    cases = [
        (("s", 1), TokaError("ERR hash value is not an integer")),
        (("sp", 1), TokaError("ERR hash value is not an integer")),
        (("max", 1), TokaError("ERR increment or decrement would overflow")),
        (("min", -1), TokaError("ERR increment or decrement would overflow")),
        (("n", "1.5"), NOT_INT),
        (("n", "99999999999999999999"), NOT_INT),
    ]
    for args, err in cases:
        assert c.execute("HINCRBY", "k", *args) == err, args
    assert c.call("HINCRBY", "k", "max", -LLONG_MAX) == 0
    assert c.call("HGET", "k", "n") == b"-2"
    # An error on a missing key leaves no key behind.
    assert c.execute("HINCRBY", "nokey", "f", "x") == NOT_INT
    assert c.call("EXISTS", "nokey") == 0


@pytest.mark.parametrize("big", [False, True])
def test_hincrbyfloat(c, big):
    make_hash(c, "k", 1, big=big)
    assert c.call("HINCRBYFLOAT", "k", "f", "10.5") == b"10.5"
    assert c.call("HINCRBYFLOAT", "k", "f", "0.1") == b"10.6"
    c.call("HSET", "k", "i", 3, "s", "abc")
    assert c.call("HINCRBYFLOAT", "k", "i", "1.5") == b"4.5"
    assert c.call("HINCRBYFLOAT", "k", "i", "-4.5") == b"0"
    assert c.execute("HINCRBYFLOAT", "k", "s", 1) == TokaError("ERR hash value is not a float")
    assert c.execute("HINCRBYFLOAT", "k", "f", "abc") == NOT_FLOAT
    assert c.execute("HINCRBYFLOAT", "k", "f", "inf") == TokaError("ERR increment would produce NaN or Infinity")
    assert c.call("HGET", "k", "f") == b"10.6"
    assert c.execute("HINCRBYFLOAT", "nokey", "f", "inf") == \
        TokaError("ERR increment would produce NaN or Infinity")
    assert c.call("EXISTS", "nokey") == 0


def test_hincrbyfloat_long_result_leaves_the_ziplist(c):
    c.call("HSET", "k", "f", "1")
    value = c.call("HINCRBYFLOAT", "k", "f", "1e300")
    assert len(value) > 64 and enc(c, "k") == b"hashtable"
    assert c.call("HGET", "k", "f") == value


def test_hdel_deletes_the_emptied_key(c):
    for big in (False, True):
        make_hash(c, "k", 2, big=big)
        assert c.call("HDEL", "k", "nope") == 0
        assert c.call("HDEL", "k", "f0", "f0", "nope") == 1
        assert c.call("HDEL", "k", "f1", "f0") == 1
        assert c.call("EXISTS", "k") == 0
    assert c.call("HDEL", "k", "a") == 0


# -- reads ----------------------------------------------------------------------------

def test_missing_key_replies(c):
    assert c.call("HGET", "k", "f") is None
    assert c.call("HMGET", "k", "a", "b") == [None, None]
    assert c.call("HLEN", "k") == 0
    assert c.call("HSTRLEN", "k", "f") == 0
    assert c.call("HEXISTS", "k", "f") == 0
    assert c.call("HKEYS", "k") == []
    assert c.call("HVALS", "k") == []
    assert c.call("HGETALL", "k") == []
    assert c.call("HRANDFIELD", "k") is None
    assert c.call("HRANDFIELD", "k", 5) == []
    assert c.call("HSCAN", "k", 0) == [b"0", []]
    c.call("HELLO", 3)
    assert c.call("HGETALL", "k") == {}
    assert c.call("HGET", "k", "f") is None
    assert c.call("HRANDFIELD", "k") is None


@pytest.mark.parametrize("big", [False, True])
def test_read_commands_agree(c, big):
    expect = make_hash(c, "k", 20, big=big)
    assert c.call("HLEN", "k") == 20
    assert c.call("HMGET", "k", "f3", "nope", "f19") == [b"v3", None, b"v19"]
    keys, vals, flat = c.call("HKEYS", "k"), c.call("HVALS", "k"), c.call("HGETALL", "k")
    assert sorted(keys) == sorted(expect) and sorted(vals) == sorted(expect.values())
    assert flat[::2] == keys and flat[1::2] == vals and pairs(flat) == expect
    if not big:
        assert keys == [b"f%d" % i for i in range(20)]  # insertion order
    c.call("HELLO", 3)
    assert c.call("HGETALL", "k") == expect


def test_wrong_type(c):
    c.call("SET", "s", "x")
    for cmd in (("HSET", "s", "a", "b"), ("HMSET", "s", "a", "b"), ("HSETNX", "s", "a", "b"), ("HGET", "s", "a"),
                ("HMGET", "s", "a"), ("HINCRBY", "s", "a", 1), ("HINCRBYFLOAT", "s", "a", 1), ("HDEL", "s", "a"),
                ("HLEN", "s"), ("HSTRLEN", "s", "a"), ("HKEYS", "s"), ("HVALS", "s"), ("HGETALL", "s"),
                ("HEXISTS", "s", "a"), ("HRANDFIELD", "s"), ("HRANDFIELD", "s", 2), ("HSCAN", "s", 0)):
        assert c.execute(*cmd) == WRONGTYPE, cmd
    assert c.call("GET", "s") == b"x"


# -- HRANDFIELD -------------------------------------------------------------------------

@pytest.mark.parametrize("big", [False, True])
def test_hrandfield_cases(c, big):
    expect = make_hash(c, "k", 30, big=big)
    assert c.call("HRANDFIELD", "k") in expect
    for count in (1, 5, 12, 29, 30, 31, 1000):
        got = c.call("HRANDFIELD", "k", count)
        assert len(got) == min(count, 30) and len(set(got)) == len(got), count
        assert set(got) <= set(expect)
        got = c.call("HRANDFIELD", "k", count, "WITHVALUES")
        assert len(got) == 2 * min(count, 30)
        assert all(expect[f] == v for f, v in pairs(got).items()) and len(pairs(got)) == min(count, 30)
    for count in (-1, -5, -3000):
        got = c.call("HRANDFIELD", "k", count, "withvalues")
        assert len(got) == -2 * count and all(expect[f] == v for f, v in zip(got[::2], got[1::2]))
    # Repetitions draw every field eventually.
    assert set(c.call("HRANDFIELD", "k", -3000)) == set(expect)
    assert c.call("HRANDFIELD", "k", 0) == []
    c.call("HELLO", 3)
    got = c.call("HRANDFIELD", "k", 3, "WITHVALUES")
    assert len(got) == 3 and all(len(p) == 2 and expect[p[0]] == p[1] for p in got)
    got = c.call("HRANDFIELD", "k", -40, "WITHVALUES")
    assert len(got) == 40 and all(expect[p[0]] == p[1] for p in got)


def test_hrandfield_one_field_and_errors(c):
    c.call("HSET", "k", "only", "v")
    assert c.call("HRANDFIELD", "k", -5) == [b"only"] * 5
    assert c.call("HRANDFIELD", "k", 5) == [b"only"]
    assert c.call("HRANDFIELD", "k", 1, "WITHVALUES") == [b"only", b"v"]
    assert c.execute("HRANDFIELD", "k", 1, "FOO") == SYNTAX
    assert c.execute("HRANDFIELD", "k", 1, "WITHVALUES", "x") == SYNTAX
    assert c.execute("HRANDFIELD", "k", "x") == NOT_INT
    assert c.execute("HRANDFIELD", "k", -LLONG_MAX - 1) == TokaError(
        "ERR value is out of range, value must between -9223372036854775807 and 9223372036854775807")
    assert c.execute("HRANDFIELD", "k", LLONG_MAX, "WITHVALUES") == TokaError("ERR value is out of range")
    assert c.execute("HRANDFIELD", "k", -4611686018427387904, "WITHVALUES") == \
        TokaError("ERR value is out of range")
    assert c.call("HRANDFIELD", "k", 4611686018427387903, "WITHVALUES") == [b"only", b"v"]


# -- HSCAN ----------------------------------------------------------------------------------

def test_hscan(c):
    expect = make_hash(c, "small", 10)
    cursor, flat = c.call("HSCAN", "small", 0, "COUNT", 1)
    assert cursor == b"0" and pairs(flat) == expect  # compact: all at once
    assert c.call("HSCAN", "small", 0, "MATCH", "f1*") == [b"0", [b"f1", b"v1"]]

    expect = make_hash(c, "big", 1000)
    seen, cursor = {}, b"0"
    while True:
        cursor, flat = c.call("HSCAN", "big", cursor, "MATCH", "f1*", "COUNT", 50)
        seen.update(pairs(flat))
        if cursor == b"0":
            break
    assert seen == {f: v for f, v in expect.items() if f.startswith(b"f1")}
    assert c.execute("HSCAN", "big", "x") == TokaError("ERR invalid cursor")
    assert c.execute("HSCAN", "big", 0, "COUNT", 0) == SYNTAX
    assert c.execute("HSCAN", "big", 0, "TYPE", "hash") == SYNTAX


# -- the generic commands on hash values -------------------------------------------------

@pytest.mark.parametrize("big", [False, True])
def test_generic_commands(c, big):
    expect = make_hash(c, "k", 50, big=big)
    c.call("SET", "str", "x")
    assert c.call("TYPE", "k") == "hash"
    assert c.call("COPY", "k", "k2") == 1
    c.call("HSET", "k", "f0", "changed")
    assert pairs(c.call("HGETALL", "k2")) == expect  # a deep copy
    assert enc(c, "k2") == enc(c, "k")
    assert c.call("MEMORY", "USAGE", "k") > 50 * 4
    cursor, keys = c.call("SCAN", 0, "TYPE", "hash", "COUNT", 100)
    assert sorted(keys) == [b"k", b"k2"]
    assert c.call("DEL", "k", "k2") == 2


def test_large_hash_is_freed_in_the_background(start_server):
    server = start_server(config=["lazyfree-lazy-user-del yes"])
    with server.client() as c:
        make_hash(c, "k", 2000)
        assert c.call("UNLINK", "k") == 1 and c.call("DEL", "k") == 0
        info = c.call("INFO", "memory").decode()
        assert "lazyfree_pending_objects" in info


# -- propagation, seen through the append-only file ----------------------------------

def aof_records(path):
    with open(path, "rb") as f:
        data = f.read()
    records, pos = [], 0
    while pos < len(data):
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


def test_hincrbyfloat_propagates_as_hset(start_server):
    server = start_server(config=["appendonly yes", "appendfsync always"])
    with server.client() as c:
        c.call("HINCRBYFLOAT", "k", "f", "10.5")
        c.call("HINCRBYFLOAT", "k", "f", "0.1")
    path = os.path.join(server.dir, "appendonly.aof")
    deadline = time.monotonic() + 10
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        assert time.monotonic() < deadline, "nothing written to the append-only file"
        time.sleep(0.05)
    assert aof_records(path) == [[b"HSET", b"k", b"f", b"10.5"], [b"HSET", b"k", b"f", b"10.6"]]
