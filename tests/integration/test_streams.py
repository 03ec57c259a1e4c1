"""Streams: XADD and its IDs, XRANGE/XREVRANGE, XLEN, XDEL, XTRIM, XSETID,
node limits, trimming exact and approximate, and the object layer (TYPE,
OBJECT ENCODING, COPY, MEMORY USAGE)."""

import random
import time

import pytest

from toka import TokaError

WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
INVALID_ID = TokaError("ERR Invalid stream ID specified as stream command argument")
MAX = 18446744073709551615


@pytest.fixture
def c(server):
    with server.client() as conn:
        yield conn


def ids(entries):
    return [e[0].decode() for e in entries]


def parse_id(s):
    ms, seq = (s.decode() if isinstance(s, bytes) else s).split("-")
    return int(ms), int(seq)


def test_auto_ids_follow_the_clock_and_last_id(c):
    before = int(time.time() * 1000)
    first = parse_id(c.call("XADD", "s", "*", "a", "1"))
    second = parse_id(c.call("XADD", "s", "*", "a", "2"))
    after = int(time.time() * 1000)
    assert before <= first[0] <= after
    assert second > first
    assert second[1] == (first[1] + 1 if second[0] == first[0] else 0)

    # A last ID ahead of the clock (a clock that went back): the ms stays,
    # the sequence goes on.
    future = after + 10_000_000
    assert c.call("XADD", "s", "%d-5" % future, "a", "3") == b"%d-5" % future
    assert c.call("XADD", "s", "*", "a", "4") == b"%d-6" % future
    # A full sequence carries into the next millisecond.
    c.call("XADD", "s", "%d-%d" % (future, MAX), "a", "5")
    assert c.call("XADD", "s", "*", "a", "6") == b"%d-0" % (future + 1)
    # At the very last ID nothing more can be added.
    c.call("XADD", "s", "%d-%d" % (MAX, MAX), "a", "7")
    assert c.execute("XADD", "s", "*", "a", "8") == TokaError(
        "ERR The stream has exhausted the last possible ID, unable to add more items")
    assert c.call("XLEN", "s") == 7


def test_explicit_ids(c):
    assert c.call("XADD", "s", "5-5", "a", "1") == b"5-5"
    assert c.call("XADD", "s", "6", "a", "1") == b"6-0"  # missing sequence is 0
    smaller = TokaError("ERR The ID specified in XADD is equal or smaller than the target stream top item")
    for bad in ("6-0", "5-9", "6"):
        assert c.execute("XADD", "s", bad, "b", "2") == smaller
    assert c.execute("XADD", "t", "0-0", "a", "1") == TokaError(
        "ERR The ID specified in XADD must be greater than 0-0")
    for bad in ("-", "+", "1-", "-1", "a-1", "1-a", "1-2-3", "18446744073709551616-0", "1\x002"):
        assert c.execute("XADD", "t", bad, "a", "1") == INVALID_ID, bad
    assert c.call("EXISTS", "t") == 0
    assert ids(c.call("XRANGE", "s", "-", "+")) == ["5-5", "6-0"]


@pytest.mark.parametrize("args,err", [
    (("MAXLEN", "1", "MINID", "1", "*", "a", "1"),
     "ERR syntax error, MAXLEN and MINID options at the same time are not compatible"),
    (("MINID", "1", "MAXLEN", "1", "*", "a", "1"),
     "ERR syntax error, MAXLEN and MINID options at the same time are not compatible"),
    (("MAXLEN", "x", "*", "a", "1"), "ERR value is not an integer or out of range"),
    (("MAXLEN", "-1", "*", "a", "1"), "ERR The MAXLEN argument must be >= 0."),
    (("MAXLEN", "~", "5", "LIMIT", "-1", "*", "a", "1"), "ERR The LIMIT argument must be >= 0."),
    (("LIMIT", "5", "*", "a", "1"), "ERR syntax error, LIMIT cannot be used without specifying a trimming strategy"),
    (("MAXLEN", "10", "LIMIT", "5", "*", "a", "1"),
     "ERR syntax error, LIMIT cannot be used without the special ~ option"),
    (("MAXLEN", "=", "10", "LIMIT", "5", "*", "a", "1"),
     "ERR syntax error, LIMIT cannot be used without the special ~ option"),
    (("MINID", "bad", "*", "a", "1"), "ERR Invalid stream ID specified as stream command argument"),
    (("*", "a"), "ERR wrong number of arguments for 'xadd' command"),
    (("*", "a", "1", "b"), "ERR wrong number of arguments for XADD"),
    (("NOMKSTREAM", "*", "a"), "ERR wrong number of arguments for XADD"),
    (("MAXLEN", "1", "*"), "ERR wrong number of arguments for XADD"),
])
def test_xadd_option_errors_change_nothing(c, args, err):
    c.call("XADD", "s", "1-1", "f", "v")
    assert c.execute("XADD", "s", *args) == TokaError(err)
    assert c.call("XLEN", "s") == 1
    assert c.execute("XADD", "new", *args) == TokaError(err)
    assert c.call("EXISTS", "new") == 0


def test_xadd_options_accepted_in_any_order(c):
    assert c.call("XADD", "s", "NOMKSTREAM", "*", "a", "1") is None
    assert c.call("EXISTS", "s") == 0
    for i in range(1, 21):
        c.call("XADD", "s", "%d-0" % i, "a", i)
    assert c.call("XADD", "s", "maxlen", "~", "10", "limit", "5", "21-0", "a", "1") == b"21-0"
    assert c.call("XADD", "s", "LIMIT", "0", "MAXLEN", "~", "1000", "NOMKSTREAM", "30-1", "a", "1") == b"30-1"
    assert c.call("XADD", "s", "MAXLEN", "=", "3", "31-0", "a", "1") == b"31-0"
    assert c.call("XLEN", "s") == 3
    assert c.call("XADD", "s", "MINID", "31", "32-0", "a", "1") == b"32-0"
    assert ids(c.call("XRANGE", "s", "-", "+")) == ["31-0", "32-0"]
    # A field named like an option is a field once the ID was given.
    assert c.call("XADD", "s", "33-0", "MAXLEN", "1") == b"33-0"
    assert c.call("XRANGE", "s", "33", "33") == [[b"33-0", [b"MAXLEN", b"1"]]]


@pytest.fixture
def ranged(c):
    for i, sid in enumerate(["1-1", "1-2", "5-1", "5-5", "5-9", "7-0", "9-3"]):
        c.call("XADD", "r", sid, "n", i)
    return c


@pytest.mark.parametrize("args,want", [
    (("-", "+"), ["1-1", "1-2", "5-1", "5-5", "5-9", "7-0", "9-3"]),
    (("5", "5"), ["5-1", "5-5", "5-9"]),
    (("(5-5", "+"), ["5-9", "7-0", "9-3"]),
    (("-", "(5-5"), ["1-1", "1-2", "5-1"]),
    (("(1-1", "(1-2"), []),
    (("5-5", "5-5"), ["5-5"]),
    (("6", "1"), []),
    (("-", "+", "COUNT", "2"), ["1-1", "1-2"]),
    (("2", "+", "count", "3", "COUNT", "1"), ["5-1"]),
    (("9-3", "+"), ["9-3"]),
    (("(9-3", "+"), []),
    (("0", "1-1"), ["1-1"]),
])
def test_xrange_and_xrevrange(ranged, args, want):
    assert ids(ranged.call("XRANGE", "r", *args)) == want
    rev = (args[1], args[0]) + args[2:]
    if "COUNT" not in [a.upper() for a in args if isinstance(a, str)]:
        assert ids(ranged.call("XREVRANGE", "r", *rev)) == list(reversed(want))


def test_xrange_replies_and_errors(ranged):
    c = ranged
    assert c.call("XRANGE", "r", "5-5", "5-5") == [[b"5-5", [b"n", b"3"]]]
    assert c.call("XRANGE", "r", "-", "+", "COUNT", "0") is None
    assert c.call("XRANGE", "r", "-", "+", "COUNT", "-3") is None
    assert ids(c.call("XREVRANGE", "r", "+", "-", "COUNT", "2")) == ["9-3", "7-0"]
    assert c.call("XRANGE", "missing", "-", "+") == []
    assert c.execute("XRANGE", "r", "-", "+", "COUNT") == TokaError("ERR syntax error")
    assert c.execute("XRANGE", "r", "-", "+", "LIMIT", "1") == TokaError("ERR syntax error")
    assert c.execute("XRANGE", "r", "x", "+") == INVALID_ID
    assert c.execute("XRANGE", "r", "(-", "+") == INVALID_ID
    assert c.execute("XRANGE", "r", "(%d-%d" % (MAX, MAX), "+") == TokaError("ERR invalid start ID for the interval")
    assert c.execute("XRANGE", "r", "-", "(0-0") == TokaError("ERR invalid end ID for the interval")
    assert c.execute("XREVRANGE", "r", "(0-0", "-") == TokaError("ERR invalid end ID for the interval")


def test_xlen_xdel_xsetid(c):
    assert c.call("XLEN", "s") == 0
    for i in range(1, 6):
        c.call("XADD", "s", "%d-1" % i, "f", i)
    assert c.execute("XDEL", "s", "1-1", "bad-id") == INVALID_ID
    assert c.call("XLEN", "s") == 5
    assert c.call("XDEL", "s", "1-1", "1-1", "3", "9-9") == 1
    assert c.call("XDEL", "missing", "1-1") == 0
    assert c.call("XLEN", "s") == 4
    assert ids(c.call("XRANGE", "s", "-", "+")) == ["2-1", "3-1", "4-1", "5-1"]

    assert c.execute("XSETID", "missing", "1-1") == TokaError("ERR no such key")
    assert c.execute("XSETID", "s", "5-0") == TokaError(
        "ERR The ID specified in XSETID is smaller than the target stream top item")
    assert c.execute("XSETID", "s", "+") == INVALID_ID
    assert c.call("XDEL", "s", "5-1") == 1
    # The top entry went: the last ID may move back to the greatest live one.
    assert c.call("XSETID", "s", "4-1") == "OK"
    assert c.call("XADD", "s", "*", "f", "x") != b"4-1"
    assert c.call("XSETID", "s", "%d-0" % (2 ** 62)) == "OK"
    assert c.call("XADD", "s", "*", "f", "y") == b"%d-1" % (2 ** 62)


def test_wrong_type_everywhere(c):
    c.call("SET", "str", "x")
    for cmd in (("XADD", "str", "*", "a", "1"), ("XLEN", "str"), ("XRANGE", "str", "-", "+"),
                ("XREVRANGE", "str", "+", "-"), ("XDEL", "str", "1-1"), ("XTRIM", "str", "MAXLEN", "1"),
                ("XSETID", "str", "1-1")):
        assert c.execute(*cmd) == WRONGTYPE, cmd
    assert c.call("GET", "str") == b"x"


def test_nodes_close_by_entries_and_bytes(c):
    c.call("CONFIG", "SET", "stream-node-max-entries", "100")
    for i in range(100):
        c.call("XADD", "s", "*", "f", i)
    assert info_stream(c, "s")["radix-tree-keys"] == 1
    c.call("XADD", "s", "*", "f", "x")
    assert info_stream(c, "s")["radix-tree-keys"] == 2

    c.call("CONFIG", "SET", "stream-node-max-bytes", "200")
    c.call("CONFIG", "SET", "stream-node-max-entries", "0")
    for i in range(10):
        c.call("XADD", "b", "*", "field", "v" * 40)
    assert info_stream(c, "b")["radix-tree-keys"] >= 3
    assert len(c.call("XRANGE", "b", "-", "+")) == 10


def info_stream(c, key):
    flat = c.call("XINFO", "STREAM", key)
    return {flat[i].decode(): flat[i + 1] for i in range(0, len(flat), 2)}


def test_trimming_exact_and_approximate(c):
    c.call("CONFIG", "SET", "stream-node-max-entries", "100")
    for i in range(1, 151):
        c.call("XADD", "s", "%d-0" % i, "f", i)
    # Approximate: only whole nodes go; the first node holds 100 entries.
    c.call("XADD", "s", "MAXLEN", "~", "50", "151-0", "f", "x")
    assert c.call("XLEN", "s") == 51
    assert ids(c.call("XRANGE", "s", "-", "+", "COUNT", "1")) == ["101-0"]
    assert c.call("XTRIM", "s", "MAXLEN", "~", "50") == 0
    # Exact trimming flags entries inside the node.
    assert c.call("XTRIM", "s", "MAXLEN", "=", "50") == 1
    assert c.call("XTRIM", "s", "MAXLEN", "40") == 10
    assert ids(c.call("XRANGE", "s", "-", "+", "COUNT", "1")) == ["112-0"]
    assert c.call("XTRIM", "s", "MINID", "120") == 8
    assert ids(c.call("XRANGE", "s", "-", "+", "COUNT", "1")) == ["120-0"]
    assert c.call("XTRIM", "s", "MINID", "~", "150") == 0  # inside the only node
    assert c.call("XTRIM", "s", "MAXLEN", "0") == 32
    assert c.call("XLEN", "s") == 0
    assert c.call("EXISTS", "s") == 1
    assert c.call("XRANGE", "s", "-", "+") == []
    assert info_stream(c, "s")["radix-tree-keys"] == 0


def test_trim_limit_bounds_the_work(c):
    c.call("CONFIG", "SET", "stream-node-max-entries", "10")
    for i in range(1, 101):
        c.call("XADD", "s", "%d-0" % i, "f", i)
    assert c.call("XTRIM", "s", "MAXLEN", "~", "0", "LIMIT", "25") == 20
    assert c.call("XTRIM", "s", "MINID", "~", "1000", "LIMIT", "9") == 0
    assert c.call("XTRIM", "s", "MINID", "~", "55") == 30
    assert ids(c.call("XRANGE", "s", "-", "+", "COUNT", "1")) == ["51-0"]


@pytest.mark.parametrize("args,err", [
    (("MAXLEN",), "ERR wrong number of arguments for 'xtrim' command"),
    (("FOO", "1"), "ERR syntax error"),
    (("LIMIT", "1"), "ERR syntax error, LIMIT cannot be used without specifying a trimming strategy"),
    (("MAXLEN", "~"), "ERR value is not an integer or out of range"),
    (("MAXLEN", "1", "LIMIT", "1"), "ERR syntax error, LIMIT cannot be used without the special ~ option"),
    (("MAXLEN", "1", "MINID", "1"), "ERR syntax error, MAXLEN and MINID options at the same time are not compatible"),
    (("MAXLEN", "1", "*"), "ERR syntax error"),
])
def test_xtrim_errors(c, args, err):
    c.call("XADD", "s", "1-1", "f", "v")
    c.call("XADD", "s", "2-1", "f", "v")
    assert c.execute("XTRIM", "s", *args) == TokaError(err)
    assert c.call("XLEN", "s") == 2


def test_random_operations_match_a_model(c):
    """Adds with changing field sets, deletes, trims and ranges in both
    directions against an ordered dict of IDs, across small nodes."""
    rng = random.Random(7)
    c.call("CONFIG", "SET", "stream-node-max-entries", "5")
    model = {}
    ms = 1
    for step in range(600):
        op = rng.random()
        if op < 0.55:
            ms += rng.choice([0, 0, 1, 3])
            nf = rng.choice([1, 2, 2, 3])
            fields = [(rng.choice(["a", "b", "c", "12", "-7"]) if rng.random() < 0.3 else ["a", "b", "c"][i],
                       rng.choice(["x", "", "123", "-99999999999", "v" * rng.randint(0, 90)])) for i in range(nf)]
            flat = [x for kv in fields for x in kv]
            sid = "*" if rng.random() < 0.1 else "%d-%d" % (ms, step)
            new = c.call("XADD", "s", sid, *flat)
            model[parse_id(new)] = [x.encode() for x in flat]
            ms = max(ms, parse_id(new)[0])
        elif op < 0.7 and model:
            victim = rng.choice(list(model))
            assert c.call("XDEL", "s", "%d-%d" % victim) == 1
            del model[victim]
        elif op < 0.75:
            keep = rng.randint(0, len(model) + 2)
            removed = c.call("XTRIM", "s", "MAXLEN", keep)
            order = sorted(model)
            assert removed == max(0, len(order) - keep)
            for k in order[:removed]:
                del model[k]
        elif op < 0.8 and model:
            cut = rng.choice(sorted(model))
            removed = c.call("XTRIM", "s", "MINID", "%d-%d" % cut)
            gone = [k for k in model if k < cut]
            assert removed == len(gone)
            for k in gone:
                del model[k]
        else:
            order = sorted(model)
            lo = rng.choice(order) if order and rng.random() < 0.8 else (0, 0)
            hi = rng.choice(order) if order and rng.random() < 0.8 else (MAX, MAX)
            count = rng.choice([None, 1, 3])
            extra = ("COUNT", count) if count else ()
            want = [[b"%d-%d" % k, model[k]] for k in order if lo <= k <= hi]
            got = c.call("XRANGE", "s", "%d-%d" % lo, "%d-%d" % hi, *extra)
            assert got == (want[:count] if count else want)
            got = c.call("XREVRANGE", "s", "%d-%d" % hi, "%d-%d" % lo, *extra)
            rwant = list(reversed(want))
            assert got == (rwant[:count] if count else rwant)
        assert c.call("XLEN", "s") == len(model)


def test_object_layer(c):
    c.call("XADD", "s", "1-1", "a", "1")
    c.call("XGROUP", "CREATE", "s", "g", "0")
    c.call("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">")
    assert c.call("TYPE", "s") == "stream"
    assert c.call("OBJECT", "ENCODING", "s") == b"stream"
    assert c.call("MEMORY", "USAGE", "s") > 0
    assert c.call("COPY", "s", "t") == 1
    # The digest covers the entries (not the groups), so the copy matches.
    assert c.call("DEBUG", "DIGEST-VALUE", "s") == c.call("DEBUG", "DIGEST-VALUE", "t")
    assert len(c.call("DEBUG", "DIGEST")) == 40
    # The copy is deep: changing one leaves the other.
    c.call("XADD", "s", "2-1", "b", "2")
    c.call("XACK", "s", "g", "1-1")
    assert c.call("XRANGE", "t", "-", "+") == [[b"1-1", [b"a", b"1"]]]
    assert c.call("DEBUG", "DIGEST-VALUE", "s") != c.call("DEBUG", "DIGEST-VALUE", "t")
    assert c.call("XPENDING", "t", "g") == [1, b"1-1", b"1-1", [[b"alice", b"1"]]]
    assert c.call("XPENDING", "s", "g") == [0, None, None, None]
    assert c.call("DEL", "s", "t") == 2


def test_keyspace_events(server, c):
    c.call("CONFIG", "SET", "notify-keyspace-events", "Et")
    with server.client() as sub:
        sub.call("SUBSCRIBE", "__keyevent@0__:xadd", "__keyevent@0__:xtrim", "__keyevent@0__:xdel",
                 "__keyevent@0__:xsetid", "__keyevent@0__:xgroup-create", "__keyevent@0__:xgroup-destroy")
        for _ in range(5):
            sub.read_reply()
        c.call("XADD", "s", "1-1", "a", "1")
        c.call("XADD", "s", "MAXLEN", "0", "2-1", "a", "1")
        c.call("XADD", "s", "3-1", "a", "1")
        c.call("XDEL", "s", "3-1", "9-9")
        c.call("XSETID", "s", "5-0")
        c.call("XGROUP", "CREATE", "s", "g", "$")
        c.call("XGROUP", "DESTROY", "s", "g")
        got = [sub.read_reply()[1].decode().split(":", 1)[1] for _ in range(8)]
        assert got == ["xadd", "xadd", "xtrim", "xadd", "xdel", "xsetid", "xgroup-create", "xgroup-destroy"]
