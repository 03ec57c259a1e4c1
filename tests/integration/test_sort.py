"""SORT and SORT_RO: numeric and text order over lists, sets and sorted sets,
BY and GET patterns (string keys and hash fields), LIMIT, STORE, errors."""

import pytest

from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_INT = TokaError("ERR value is not an integer or out of range")
NOT_DOUBLE = TokaError("ERR One or more scores can't be converted into double")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")

VALUES = ["3", "1", "2", "10", "-5", "2.5"]


@pytest.fixture
def server(start_server):
    """ALPHA collates by the server's locale: pinned so that text order is
    byte order here."""
    return start_server(env={"LC_ALL": "C"})


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


def make(c, kind, key, values):
    """A collection of `kind` holding values (sorted sets score them by position)."""
    if kind == "list":
        c.call("RPUSH", key, *values)
    elif kind in ("intset", "set"):
        c.call("SADD", key, *values)
    else:
        args = []
        for i, v in enumerate(values):
            args += [i, v]
        c.call("ZADD", key, *args)


KINDS = ["list", "set", "zset-ziplist", "zset-skiplist"]


@pytest.fixture(params=KINDS)
def kind(request, c):
    if request.param == "zset-skiplist":
        c.call("CONFIG", "SET", "zset-max-ziplist-entries", "0")
    return request.param


def strs(reply):
    return [None if x is None else x.decode() for x in reply]


def test_numeric_and_text_order(c, kind):
    make(c, kind, "k", VALUES)
    numeric = sorted(VALUES, key=float)
    text = sorted(VALUES)
    cases = [
        ((), numeric),
        (("ASC",), numeric),
        (("DESC",), numeric[::-1]),
        (("LIMIT", 0, 2), numeric[:2]),
        (("DESC", "LIMIT", 0, 2), numeric[::-1][:2]),
        (("LIMIT", 2, 3), numeric[2:5]),
        (("LIMIT", 4, 100), numeric[4:]),
        (("LIMIT", -3, 2), numeric[:2]),
        (("LIMIT", 1, -1), numeric[1:]),
        (("LIMIT", 6, 1), []),
        (("LIMIT", 2, 0), []),
        (("LIMIT", 9223372036854775807, 9223372036854775807), []),
        (("LIMIT", 1, 9223372036854775807), numeric[1:]),
        (("ALPHA",), text),
        (("alpha", "desc", "limit", 1, 2), text[::-1][1:3]),
    ]
    for args, want in cases:
        assert strs(c.call("SORT", "k", *args)) == want, args
        assert strs(c.call("SORT_RO", "k", *args)) == want, args


def test_sort_limit_pages_a_list(c):
    """Pages through a range must agree with the whole result."""
    values = [str(v) for v in (7, 3, 9, 1, 8, 2, 6, 4, 5, 0)]
    c.call("RPUSH", "k", *values)
    for extra in ((), ("DESC",), ("ALPHA",), ("BY", "nosort"), ("BY", "nosort", "DESC")):
        whole = c.call("SORT", "k", *extra)
        pages = []
        for start in range(0, 10, 3):
            pages += c.call("SORT", "k", *extra, "LIMIT", start, 3)
        assert pages == whole, extra


def test_values_that_are_no_numbers(c):
    cases = [
        (["1", "abc", "2"], None),
        (["1", "1e400"], None),
        (["nan", "1"], None),
        (["1 ", "2"], None),
        (["2", ""], ["", "2"]),  # empty text reads as 0
        (["1e-400", "-1"], ["-1", "1e-400"]),
        (["inf", "-inf", "0"], ["-inf", "0", "inf"]),
        (["0x10", "3"], ["3", "0x10"]),
    ]
    for values, want in cases:
        c.call("DEL", "k", "d")
        c.call("RPUSH", "k", *values)
        got = c.execute("SORT", "k")
        if want is None:
            assert got == NOT_DOUBLE, values
            assert c.execute("SORT", "k", "STORE", "d") == NOT_DOUBLE
            assert c.call("EXISTS", "d") == 0
            assert sorted(strs(c.call("SORT", "k", "ALPHA"))) == sorted(values)
        else:
            assert strs(got) == want, values


def test_by_external_keys_and_hash_fields(c, kind):
    make(c, kind, "k", ["a", "b", "c", "d"])
    c.call("MSET", "w_a", 30, "w_b", 10, "w_c", 20)  # w_d is missing: weight 0
    c.call("HSET", "h_a", "f", 3, "g", "zz")
    c.call("HSET", "h_b", "f", 1, "g", "yy")
    c.call("HSET", "h_c", "f", 2)
    c.call("SET", "h_d", "not a hash")
    cases = [
        (("BY", "w_*"), ["d", "b", "c", "a"]),
        (("BY", "w_*", "DESC"), ["a", "c", "b", "d"]),
        (("BY", "w_*", "LIMIT", 1, 2), ["b", "c"]),
        (("BY", "h_*->f"), ["d", "b", "c", "a"]),
        (("BY", "h_*->g", "ALPHA"), ["c", "d", "b", "a"]),  # missing before present, ties by element
        (("BY", "h_*->g", "ALPHA", "DESC"), ["a", "b", "d", "c"]),
        (("BY", "w_*", "GET", "#", "GET", "w_*"), ["d", None, "b", "10", "c", "20", "a", "30"]),
        (("BY", "w_*", "GET", "h_*->f", "LIMIT", 0, 2), [None, "1"]),
        (("BY", "w_*", "GET", "h_*->"), [None] * 4),  # "->" with no field: a plain key name
        (("BY", "w_*", "GET", "nostar"), [None] * 4),
        (("BY", "w_*", "GET", "w_*->f"), [None] * 4),  # a string has no fields
    ]
    for args, want in cases:
        assert strs(c.call("SORT", "k", *args)) == want, args


def test_equal_weights_order_by_element(c):
    c.call("SADD", "k", *"hgfedcba")
    assert strs(c.call("SORT", "k", "BY", "nokey_*")) == list("abcdefgh")
    assert strs(c.call("SORT", "k", "BY", "nokey_*", "DESC")) == list("hgfedcba")


def test_nosort_keeps_the_collection_order(c):
    c.call("RPUSH", "l", "c", "a", "b")
    c.call("ZADD", "z", 1, "c", 2, "a", 3, "b")
    for key in ("l", "z"):
        assert strs(c.call("SORT", key, "BY", "nosort")) == ["c", "a", "b"]
        assert strs(c.call("SORT", key, "BY", "nosort", "DESC")) == ["b", "a", "c"]
        assert strs(c.call("SORT", key, "BY", "nosort", "LIMIT", 1, 5)) == ["a", "b"]
        assert strs(c.call("SORT", key, "BY", "nosort", "DESC", "LIMIT", 0, 2)) == ["b", "a"]
        # numbers are not parsed without sorting
        assert strs(c.call("SORT", key, "BY", "nosort", "GET", "#")) == ["c", "a", "b"]
    c.call("SADD", "s", "c", "a", "b", "10")
    assert sorted(strs(c.call("SORT", "s", "BY", "nosort"))) == ["10", "a", "b", "c"]
    # stored, a set's result must not depend on the table's order
    assert c.call("SORT", "s", "BY", "nosort", "STORE", "d") == 4
    assert strs(c.call("LRANGE", "d", 0, -1)) == ["10", "a", "b", "c"]


def test_store(c, kind):
    make(c, kind, "k", ["3", "1", "2"])
    c.call("SET", "d", "old", "EX", 1000)
    assert c.call("SORT", "k", "STORE", "d") == 3
    assert c.call("TYPE", "d") == "list"
    assert c.call("TTL", "d") == -1
    assert strs(c.call("LRANGE", "d", 0, -1)) == ["1", "2", "3"]

    c.call("SET", "o_1", "one")
    assert c.call("SORT", "k", "DESC", "GET", "#", "GET", "o_*", "STORE", "d") == 6
    assert strs(c.call("LRANGE", "d", 0, -1)) == ["3", "", "2", "", "1", "one"]

    # an empty result deletes the destination
    assert c.call("SORT", "k", "LIMIT", 10, 1, "STORE", "d") == 0
    assert c.call("EXISTS", "d") == 0
    c.call("SET", "d", "x")
    assert c.call("SORT", "missing", "STORE", "d") == 0
    assert c.call("EXISTS", "d") == 0
    assert c.call("SORT", "missing") == []

    # the destination may be the source
    assert c.call("SORT", "k", "DESC", "STORE", "k") == 3
    assert strs(c.call("LRANGE", "k", 0, -1)) == ["3", "2", "1"]


def test_store_over_a_key_the_sort_compares_by(c):
    """BY ... ALPHA keeps the weights it read until the sort ends, past a
    STORE that replaces one of those keys (small strings live inside their
    key's entry, which STORE rewrites)."""
    c.call("RPUSH", "l", "a", "b", "c")
    c.call("MSET", "w_a", "x3", "w_b", "x1", "w_c", "x2")
    assert c.call("SORT", "l", "BY", "w_*", "ALPHA", "GET", "w_*", "STORE", "w_b") == 3
    assert strs(c.call("LRANGE", "w_b", 0, -1)) == ["x1", "x2", "x3"]
    assert c.call("SORT", "l", "BY", "w_*", "ALPHA", "STORE", "w_a") == 3
    assert c.call("TYPE", "w_a") == "list"
    assert c.call("GET", "w_c") == b"x2"


def test_store_events_and_keys(server, c):
    c.call("RPUSH", "k", 2, 1)
    c.call("CONFIG", "SET", "notify-keyspace-events", "KEA")
    with server.client() as sub:
        sub.call("PSUBSCRIBE", "__keyspace@0__:*")
        c.call("SORT", "k", "STORE", "d")
        c.call("SORT", "k", "LIMIT", 5, 5, "STORE", "d")
        assert [sub.read_reply()[3] for _ in range(2)] == [b"sortstore", b"del"]
    assert c.call("COMMAND", "GETKEYS", "SORT", "k", "BY", "store", "GET", "x", "STORE", "d") == [b"k", b"d"]
    assert c.call("COMMAND", "GETKEYS", "SORT_RO", "k", "BY", "w_*") == [b"k"]


@pytest.mark.parametrize("args, err", [
    (("SORT", "k", "LIMIT", 1), SYNTAX),
    (("SORT", "k", "BY"), SYNTAX),
    (("SORT", "k", "GET"), SYNTAX),
    (("SORT", "k", "STORE"), SYNTAX),
    (("SORT", "k", "bogus"), SYNTAX),
    (("SORT", "k", "LIMIT", "a", 1), NOT_INT),
    (("SORT", "k", "LIMIT", 0, "1.5"), NOT_INT),
    (("SORT_RO", "k", "STORE", "d"), SYNTAX),
    (("SORT", "s"), WRONGTYPE),
    (("SORT", "h", "STORE", "d"), WRONGTYPE),
    (("SORT", "s", "BOGUS"), SYNTAX),  # options are checked first
])
def test_errors_change_nothing(c, args, err):
    c.call("RPUSH", "k", 1)
    c.call("SET", "s", "x")
    c.call("HSET", "h", "f", "v")
    assert c.execute(*args) == err
    assert c.call("EXISTS", "d") == 0
