"""Sorted sets: ZADD and its options, scores and ranks, the range family,
removals, pops, random members, union/intersection/difference, ZSCAN, the
two encodings and the conversions between them."""

import math
import random

import pytest

from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_FLOAT = TokaError("ERR value is not a valid float")
NOT_INT = TokaError("ERR value is not an integer or out of range")
RANGE_NOT_FLOAT = TokaError("ERR min or max is not a float")
LEX_BAD = TokaError("ERR min or max not valid string range item")
NAN_RESULT = TokaError("ERR resulting score is not a number (NaN)")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


@pytest.fixture(params=["ziplist", "skiplist"])
def enc(request, c):
    """Runs a test with sorted sets in each encoding; yields the encoding."""
    if request.param == "skiplist":
        c.call("CONFIG", "SET", "zset-max-ziplist-entries", "0")
    return request.param


def zadd(c, key, *pairs):
    args = []
    for score, member in pairs:
        args += [score, member]
    return c.call("ZADD", key, *args)


def check_encoding(c, key, enc):
    assert c.call("OBJECT", "ENCODING", key) == enc.encode()


def flat(pairs):
    out = []
    for m, s in pairs:
        out += [m.encode() if isinstance(m, str) else m, str(s).encode()]
    return out


# -- ZADD, ZINCRBY and the option grammar -------------------------------------------------

@pytest.mark.parametrize("args,err", [
    (("NX", "XX", 1, "a"), "ERR XX and NX options at the same time are not compatible"),
    (("GT", "LT", 1, "a"), "ERR GT, LT, and/or NX options at the same time are not compatible"),
    (("NX", "GT", 1, "a"), "ERR GT, LT, and/or NX options at the same time are not compatible"),
    (("LT", "NX", 1, "a"), "ERR GT, LT, and/or NX options at the same time are not compatible"),
    (("INCR", 1, "a", 2, "b"), "ERR INCR option supports a single increment-element pair"),
    (("NX", 1), "ERR syntax error"),
    ((1, "a", 2), "ERR syntax error"),
    (("CH", "XX"), "ERR syntax error"),
    (("nan", "a"), "ERR value is not a valid float"),
    ((1, "a", "x", "b"), "ERR value is not a valid float"),
    ((" 1", "a"), "ERR value is not a valid float"),
])
def test_zadd_refuses_bad_arguments_before_changing_anything(c, args, err):
    assert c.execute("ZADD", "z", *args) == TokaError(err)
    assert c.call("EXISTS", "z") == 0


def test_zadd_flags(c, enc):
    assert c.call("ZADD", "z", "XX", 1, "a") == 0
    assert c.call("EXISTS", "z") == 0
    assert c.call("ZADD", "z", "XX", "INCR", 1, "a") is None
    assert c.call("ZADD", "z", 1, "a", 2, "b") == 2
    check_encoding(c, "z", enc)
    assert c.call("ZADD", "z", "NX", 5, "a", 3, "c") == 1
    assert c.call("ZSCORE", "z", "a") == b"1"
    assert c.call("ZADD", "z", "XX", "CH", 5, "a", 4, "d") == 1
    assert c.call("ZSCORE", "z", "d") is None
    # GT/LT only restrict updates: a new member is added.
    assert c.call("ZADD", "z", "GT", 1, "e") == 1
    assert c.call("ZADD", "z", "GT", "CH", 0, "a") == 0
    assert c.call("ZADD", "z", "LT", "CH", 0, "a") == 1
    assert c.call("ZADD", "z", "XX", "GT", "CH", 9, "a", 9, "zz") == 1
    assert c.call("ZSCORE", "z", "a") == b"9"
    # CH counts changed scores only, not rewrites of the same score.
    assert c.call("ZADD", "z", "CH", 9, "a", 2, "b") == 0
    assert c.call("ZADD", "z", "INCR", "GT", -1, "a") is None
    assert c.call("ZADD", "z", "INCR", 2.5, "a") == b"11.5"
    assert c.call("ZADD", "z", "nx", "incr", 1, "a") is None
    assert c.call("ZRANGE", "z", 0, -1, "WITHSCORES") == flat(
        [("e", 1), ("b", 2), ("c", 3), ("a", 11.5)])


def test_zincrby_and_nan(c, enc):
    assert c.call("ZINCRBY", "z", 1, "a") == b"1"
    assert c.call("ZINCRBY", "z", "-inf", "a") == b"-inf"
    assert c.execute("ZINCRBY", "z", "inf", "a") == NAN_RESULT
    assert c.call("ZSCORE", "z", "a") == b"-inf"
    assert c.execute("ZINCRBY", "z", "abc", "a") == NOT_FLOAT
    # Pairs before the one that fails stay applied.
    c.call("ZADD", "z", "inf", "b")
    assert c.execute("ZADD", "z", "INCR", "-inf", "b") == NAN_RESULT
    assert c.call("ZSCORE", "z", "b") == b"inf"


def test_score_formatting_both_protocols(c, enc):
    zadd(c, "z", ("0.1", "a"), ("3.0", "b"), ("-0", "c"), ("1e300", "d"), ("+inf", "e"))
    assert c.call("ZSCORE", "z", "a") == b"0.10000000000000001"
    assert c.call("ZSCORE", "z", "b") == b"3"
    assert c.call("ZSCORE", "z", "d") == b"1.0000000000000001e+300"
    assert c.call("ZSCORE", "z", "e") == b"inf"
    assert c.call("ZMSCORE", "z", "b", "nope", "a") == [b"3", None, b"0.10000000000000001"]
    c.call("HELLO", "3")
    assert c.call("ZSCORE", "z", "a") == 0.1
    assert c.call("ZSCORE", "z", "e") == math.inf
    assert c.call("ZSCORE", "z", "c") == 0
    assert c.call("ZRANGE", "z", 0, 1, "WITHSCORES") == [[b"c", 0.0], [b"a", 0.1]]


@pytest.mark.parametrize("text,stored", [
    ("0", b"0"), ("-0", b"-0"), ("7", b"7"), ("-12", b"-12"), ("007", b"7"), ("+5", b"5"),
    ("9007199254740993", b"9007199254740992"),
    ("9223372036854775807", b"9.2233720368547758e+18"),
    ("-9223372036854775808", b"-9.2233720368547758e+18"),
    ("99999999999999999999", b"1e+20"),
])
def test_integer_score_texts_read_as_floats(c, enc, text, stored):
    # Whole-number texts, canonical or not, store what the float rule gives:
    # the sign of a zero kept, the nearest double beyond 2^53.
    assert c.call("ZADD", "z", text, "m") == 1
    assert c.call("ZSCORE", "z", "m") == stored
    assert c.call("ZINCRBY", "z", text, "n") == stored


def test_equal_scores_order_bytewise(c, enc):
    zadd(c, "z", (0, "b"), (0, "aa"), (0, "a"), (0, "10"), (0, "9"), (0, b"\xff"), (0, ""))
    assert c.call("ZRANGE", "z", 0, -1) == [b"", b"10", b"9", b"a", b"aa", b"b", b"\xff"]
    assert c.call("ZRANK", "z", "aa") == 4
    assert c.call("ZREVRANK", "z", "aa") == 2
    assert c.call("ZRANK", "z", "nope") is None
    assert c.call("ZRANK", "missing", "a") is None
    # Moving a member onto its neighbour's exact score reorders it.
    c.call("ZADD", "y", 1, "b", 2, "c", 3, "a")
    c.call("ZADD", "y", 2, "a")
    assert c.call("ZRANGE", "y", 0, -1) == [b"b", b"a", b"c"]


# -- The range family --------------------------------------------------------------

FIVE = [("a", 1), ("b", 2), ("c", 3), ("d", 4), ("e", 5)]


@pytest.mark.parametrize("cmd,want", [
    (("ZRANGE", "z", 0, -1), [b"a", b"b", b"c", b"d", b"e"]),
    (("ZRANGE", "z", 0, -1, "REV"), [b"e", b"d", b"c", b"b", b"a"]),
    (("ZRANGE", "z", -2, 100), [b"d", b"e"]),
    (("ZRANGE", "z", 3, 1), []),
    (("ZRANGE", "z", 5, 10), []),
    (("ZRANGE", "z", -100, 0), [b"a"]),
    (("ZREVRANGE", "z", 1, 2), [b"d", b"c"]),
    (("ZRANGE", "z", 1, 2, "REV", "WITHSCORES"), [b"d", b"4", b"c", b"3"]),
    (("ZRANGE", "z", "(1", "+inf", "BYSCORE", "LIMIT", 1, 2), [b"c", b"d"]),
    (("ZRANGE", "z", "(4", "(1", "BYSCORE", "REV"), [b"c", b"b"]),
    (("ZRANGEBYSCORE", "z", "-inf", "(3"), [b"a", b"b"]),
    (("ZRANGEBYSCORE", "z", "(2", "4", "WITHSCORES"), [b"c", b"3", b"d", b"4"]),
    (("ZRANGEBYSCORE", "z", 1, 10, "LIMIT", -1, 5), []),
    (("ZRANGEBYSCORE", "z", 1, 10, "LIMIT", 0, -1), [b"a", b"b", b"c", b"d", b"e"]),
    (("ZRANGEBYSCORE", "z", 1, 10, "LIMIT", 2, 0), []),
    (("ZRANGEBYSCORE", "z", 1, 10, "LIMIT", 5, 1), []),
    (("ZRANGEBYSCORE", "z", 1, 10, "LIMIT", 4, 10), [b"e"]),
    (("ZRANGEBYSCORE", "z", 3, 3), [b"c"]),
    (("ZRANGEBYSCORE", "z", "(3", 3), []),
    (("ZRANGEBYSCORE", "z", 4, 2), []),
    (("ZRANGEBYSCORE", "z", "", 1), [b"a"]),
    (("ZREVRANGEBYSCORE", "z", 10, 1), [b"e", b"d", b"c", b"b", b"a"]),
    (("ZREVRANGEBYSCORE", "z", "(5", "(1", "LIMIT", 1, 1), [b"c"]),
    (("ZREVRANGEBYSCORE", "z", "+inf", "-inf", "LIMIT", 3, -1), [b"b", b"a"]),
])
def test_ranges_by_rank_and_score(c, enc, cmd, want):
    zadd(c, "z", *[(s, m) for m, s in FIVE])
    check_encoding(c, "z", enc)
    assert c.call(*cmd) == want


LEX = ["a", "b", "c", "d", "e"]


@pytest.mark.parametrize("cmd,want", [
    (("ZRANGE", "z", "-", "+", "BYLEX"), [b"a", b"b", b"c", b"d", b"e"]),
    (("ZRANGE", "z", "+", "-", "BYLEX", "REV", "LIMIT", 1, 2), [b"d", b"c"]),
    (("ZRANGEBYLEX", "z", "(b", "[d"), [b"c", b"d"]),
    (("ZRANGEBYLEX", "z", "[b", "(b"), []),
    (("ZRANGEBYLEX", "z", "[aa", "+", "LIMIT", 0, 2), [b"b", b"c"]),
    (("ZRANGEBYLEX", "z", "+", "-"), []),
    (("ZREVRANGEBYLEX", "z", "(d", "-"), [b"c", b"b", b"a"]),
    (("ZLEXCOUNT", "z", "(a", "[d"), 3),
    (("ZLEXCOUNT", "z", "-", "+"), 5),
    (("ZLEXCOUNT", "z", "[f", "+"), 0),
])
def test_ranges_by_lex(c, enc, cmd, want):
    c.call("ZADD", "z", *sum([[0, m] for m in LEX], []))
    assert c.call(*cmd) == want


@pytest.mark.parametrize("cmd,err", [
    (("ZRANGE", "z", 0, 1, "LIMIT", 0, 1),
     "ERR syntax error, LIMIT is only supported in combination with either BYSCORE or BYLEX"),
    (("ZRANGE", "z", "-", "+", "BYLEX", "WITHSCORES"),
     "ERR syntax error, WITHSCORES not supported in combination with BYLEX"),
    (("ZRANGE", "z", 0, 1, "REV", "REV"), "ERR syntax error"),
    (("ZRANGE", "z", 0, 1, "BYSCORE", "BYLEX"), "ERR syntax error"),
    (("ZREVRANGE", "z", 0, 1, "REV"), "ERR syntax error"),
    (("ZRANGEBYLEX", "z", "-", "+", "BYSCORE"), "ERR syntax error"),
    (("ZRANGEBYSCORE", "z", 0, 1, "LIMIT", 0), "ERR syntax error"),
    (("ZRANGEBYSCORE", "z", 0, 1, "LIMIT", "x", 1), "ERR value is not an integer or out of range"),
    (("ZRANGE", "z", "a", 1), "ERR value is not an integer or out of range"),
    (("ZRANGEBYSCORE", "z", "nan", 1), "ERR min or max is not a float"),
    (("ZRANGEBYSCORE", "z", "((1", 1), "ERR min or max is not a float"),
    (("ZRANGEBYSCORE", "z", "1x", 1), "ERR min or max is not a float"),
    (("ZRANGEBYLEX", "z", "a", "+"), "ERR min or max not valid string range item"),
    (("ZRANGEBYLEX", "z", "-", "+a"), "ERR min or max not valid string range item"),
    (("ZRANGEBYLEX", "z", "", "+"), "ERR min or max not valid string range item"),
    (("ZRANGESTORE", "d", "z", 0, 1, "WITHSCORES"), "ERR syntax error"),
    (("ZCOUNT", "z", "x", 1), "ERR min or max is not a float"),
    (("ZLEXCOUNT", "z", "-", "x"), "ERR min or max not valid string range item"),
])
def test_range_errors(c, cmd, err):
    zadd(c, "z", (1, "a"))
    assert c.execute(*cmd) == TokaError(err)
    assert c.call("EXISTS", "d") == 0


def test_range_replies_in_protocol_3(c, enc):
    zadd(c, "z", (1, "a"), (2, "b"))
    c.call("HELLO", "3")
    assert c.call("ZRANGEBYSCORE", "z", "-inf", "+inf", "WITHSCORES") == [[b"a", 1.0], [b"b", 2.0]]
    assert c.call("ZRANGE", "z", 0, -1) == [b"a", b"b"]
    assert c.call("ZRANGE", "missing", 0, -1) == []


def test_zcount_and_zcard(c, enc):
    zadd(c, "z", ("-inf", "a"), (1, "b"), (2, "c"), (2, "d"), ("inf", "e"))
    for lo, hi, want in [("-inf", "+inf", 5), ("(-inf", "(inf", 3), (2, 2, 2), ("(1", 2, 2),
                         (3, 1, 0), ("(2", "(2", 0), (1, "(2", 1)]:
        assert c.call("ZCOUNT", "z", lo, hi) == want, (lo, hi)
    assert c.call("ZCARD", "z") == 5
    assert c.call("ZCARD", "missing") == 0
    assert c.call("ZCOUNT", "missing", 0, 1) == 0


def test_zrangestore(c, enc):
    zadd(c, "src", *[(s, m) for m, s in FIVE])
    assert c.call("ZRANGESTORE", "dst", "src", 1, 2) == 2
    assert c.call("ZRANGE", "dst", 0, -1, "WITHSCORES") == flat([("b", 2), ("c", 3)])
    assert c.call("ZRANGESTORE", "dst", "src", 4, "(2", "BYSCORE", "REV") == 2
    assert c.call("ZRANGE", "dst", 0, -1) == [b"c", b"d"]
    assert c.call("ZRANGESTORE", "dst", "src", "[d", "+", "BYLEX", "LIMIT", 0, 1) == 1
    # An empty result deletes the destination; the source may be the target.
    c.call("SET", "str", "x")
    assert c.call("ZRANGESTORE", "str", "missing", 0, -1) == 0
    assert c.call("EXISTS", "str") == 0
    assert c.call("ZRANGESTORE", "src", "src", 0, 0) == 1
    assert c.call("ZRANGE", "src", 0, -1) == [b"a"]


# -- Removal -------------------------------------------------------------------------

def test_zrem_deletes_the_emptied_key(c, enc):
    zadd(c, "z", (1, "a"), (2, "b"))
    assert c.call("ZREM", "z", "a", "nope") == 1
    assert c.call("ZREM", "z", "b", "a") == 1
    assert c.call("EXISTS", "z") == 0
    assert c.call("ZREM", "z", "a") == 0


@pytest.mark.parametrize("cmd,removed,left", [
    (("ZREMRANGEBYRANK", "z", 0, 1), 2, ["c", "d", "e"]),
    (("ZREMRANGEBYRANK", "z", -2, -1), 2, ["a", "b", "c"]),
    (("ZREMRANGEBYRANK", "z", 3, 1), 0, ["a", "b", "c", "d", "e"]),
    (("ZREMRANGEBYRANK", "z", 2, 100), 3, ["a", "b"]),
    (("ZREMRANGEBYRANK", "z", 0, -1), 5, []),
    (("ZREMRANGEBYSCORE", "z", "(1", 3), 2, ["a", "d", "e"]),
    (("ZREMRANGEBYSCORE", "z", "-inf", "+inf"), 5, []),
    (("ZREMRANGEBYSCORE", "z", 6, 10), 0, ["a", "b", "c", "d", "e"]),
    (("ZREMRANGEBYLEX", "z", "[b", "(d"), 2, ["a", "d", "e"]),
    (("ZREMRANGEBYLEX", "z", "-", "+"), 5, []),
])
def test_remove_ranges(c, enc, cmd, removed, left):
    # Scores equal within the lex cases, ascending with the names otherwise.
    lex = cmd[0] == "ZREMRANGEBYLEX"
    zadd(c, "z", *[(0 if lex else s, m) for m, s in FIVE])
    assert c.call(*cmd) == removed
    assert c.call("ZRANGE", "z", 0, -1) == [m.encode() for m in left]
    assert c.call("EXISTS", "z") == (1 if left else 0)


@pytest.mark.parametrize("cmd,err", [
    (("ZREMRANGEBYRANK", "z", "x", 1), NOT_INT),
    (("ZREMRANGEBYSCORE", "z", "nan", 1), RANGE_NOT_FLOAT),
    (("ZREMRANGEBYLEX", "z", "a", "+"), LEX_BAD),
])
def test_remove_range_errors(c, cmd, err):
    zadd(c, "z", (1, "a"))
    assert c.execute(*cmd) == err
    assert c.call("ZCARD", "z") == 1


# -- Pops and random members -------------------------------------------------------

def test_zpop(c, enc):
    assert c.call("ZPOPMIN", "z", 0) == []
    assert c.call("ZPOPMIN", "z") == []
    zadd(c, "z", (1, "a"), (2, "b"), (3, "c"))
    assert c.call("ZPOPMIN", "z") == [b"a", b"1"]
    assert c.call("ZPOPMIN", "z", -1) == []
    assert c.execute("ZPOPMIN", "z", "x") == NOT_INT
    assert c.execute("ZPOPMIN", "z", 1, 2) == SYNTAX
    zadd(c, "z", (1, "a"))
    assert c.call("ZPOPMAX", "z", 10) == [b"c", b"3", b"b", b"2", b"a", b"1"]
    assert c.call("EXISTS", "z") == 0
    zadd(c, "z", (1, "a"), (2, "b"))
    c.call("HELLO", "3")
    assert c.call("ZPOPMAX", "z") == [b"b", 2.0]
    assert c.call("ZPOPMIN", "z", 5) == [[b"a", 1.0]]


def test_zrandmember(c, enc):
    assert c.call("ZRANDMEMBER", "z") is None
    assert c.call("ZRANDMEMBER", "z", 5) == []
    zadd(c, "one", (1, "a"))
    assert c.call("ZRANDMEMBER", "one", -5) == [b"a"] * 5
    assert c.call("ZRANDMEMBER", "one", 1, "WITHSCORES") == [b"a", b"1"]
    members = {("m%d" % i).encode(): i for i in range(30)}
    zadd(c, "z", *[(s, m) for m, s in members.items()])
    assert c.call("ZRANDMEMBER", "z") in members
    assert c.call("ZRANDMEMBER", "z", 0) == []
    for count in (3, 15, 29, 30, 100):
        got = c.call("ZRANDMEMBER", "z", count)
        assert len(got) == min(count, 30) and len(set(got)) == len(got), count
        assert set(got) <= set(members)
    got = c.call("ZRANDMEMBER", "z", -100, "WITHSCORES")
    assert len(got) == 200
    for m, s in zip(got[::2], got[1::2]):
        assert int(s) == members[m]
    c.call("HELLO", "3")
    pairs = c.call("ZRANDMEMBER", "z", 20, "WITHSCORES")
    assert len(pairs) == 20 and all(members[m] == s for m, s in pairs)
    assert len({m for m, _ in pairs}) == 20


@pytest.mark.parametrize("args,err", [
    (("x",), NOT_INT),
    ((1, "WITHSCORE"), SYNTAX),
    ((1, "WITHSCORES", "x"), SYNTAX),
    ((-9223372036854775808,), TokaError("ERR value is out of range, must be positive")),
    ((4611686018427387904, "WITHSCORES"), TokaError("ERR value is out of range")),
    ((-4611686018427387904, "WITHSCORES"), TokaError("ERR value is out of range")),
])
def test_zrandmember_errors(c, args, err):
    zadd(c, "z", (1, "a"))
    reply = c.execute("ZRANDMEMBER", "z", *args)
    assert isinstance(reply, TokaError)
    if err.message.endswith("must be positive"):
        assert reply.message.startswith("ERR value is out of range")
    else:
        assert reply == err


# -- Union, intersection and difference ---------------------------------------------

def setup_sets(c):
    zadd(c, "a", (1, "x"), (2, "y"), (3, "z"))
    zadd(c, "b", (10, "y"), (20, "z"), (30, "w"))


@pytest.mark.parametrize("cmd,want", [
    (("ZUNION", 2, "a", "b", "WITHSCORES"), [("x", 1), ("y", 12), ("z", 23), ("w", 30)]),
    (("ZUNION", 2, "a", "b", "WEIGHTS", 2, 0.5, "WITHSCORES"), [("x", 2), ("y", 9), ("w", 15), ("z", 16)]),
    (("ZUNION", 2, "a", "b", "AGGREGATE", "MIN", "WITHSCORES"), [("x", 1), ("y", 2), ("z", 3), ("w", 30)]),
    (("ZUNION", 2, "a", "b", "AGGREGATE", "max", "WITHSCORES"), [("x", 1), ("y", 10), ("z", 20), ("w", 30)]),
    (("ZUNION", 3, "a", "missing", "b"), [b"x", b"y", b"z", b"w"]),
    (("ZINTER", 2, "a", "b", "WITHSCORES"), [("y", 12), ("z", 23)]),
    (("ZINTER", 2, "a", "b", "WEIGHTS", 1, -1, "AGGREGATE", "SUM", "WITHSCORES"), [("z", -17), ("y", -8)]),
    (("ZINTER", 2, "a", "a", "WITHSCORES"), [("x", 2), ("y", 4), ("z", 6)]),
    (("ZINTER", 2, "a", "missing"), []),
    (("ZDIFF", 2, "a", "b", "WITHSCORES"), [("x", 1)]),
    (("ZDIFF", 1, "b"), [b"y", b"z", b"w"]),
    (("ZDIFF", 2, "a", "a"), []),
    (("ZDIFF", 2, "missing", "a"), []),
    (("ZDIFF", 3, "b", "missing", "a"), [b"w"]),
])
def test_set_operations(c, enc, cmd, want):
    setup_sets(c)
    if want and isinstance(want[0], tuple):
        want = flat(want)
    assert c.call(*cmd) == want


def test_set_operation_nan_handling(c):
    zadd(c, "p", ("inf", "m"))
    zadd(c, "n", ("-inf", "m"))
    # inf + -inf and 0 * inf read as 0 rather than NaN.
    assert c.call("ZUNION", 2, "p", "n", "WITHSCORES") == [b"m", b"0"]
    assert c.call("ZINTER", 1, "p", "WEIGHTS", 0, "WITHSCORES") == [b"m", b"0"]


@pytest.mark.parametrize("cmd,err", [
    (("ZUNIONSTORE", "out", 2, "a", "b", "WEIGHTS", 1), "ERR syntax error"),
    (("ZINTERSTORE", "out", 0, "a"), "ERR at least 1 input key is needed for zinterstore"),
    (("ZUNION", -1, "a"), "ERR at least 1 input key is needed for zunion"),
    (("ZDIFF", 3, "a", "b"), "ERR syntax error"),
    (("ZUNION", "x", "a"), "ERR value is not an integer or out of range"),
    (("ZUNION", 2, "a", "b", "WEIGHTS", 1, "x"), "ERR weight value is not a float"),
    (("ZUNION", 2, "a", "b", "AGGREGATE", "avg"), "ERR syntax error"),
    (("ZUNION", 2, "a", "b", "AGGREGATE"), "ERR syntax error"),
    (("ZDIFF", 2, "a", "b", "WEIGHTS", 1, 1), "ERR syntax error"),
    (("ZDIFFSTORE", "out", 2, "a", "b", "AGGREGATE", "MIN"), "ERR syntax error"),
    (("ZUNIONSTORE", "out", 2, "a", "b", "WITHSCORES"), "ERR syntax error"),
    (("ZINTER", 2, "a", "str"), "WRONGTYPE Operation against a key holding the wrong kind of value"),
])
def test_set_operation_errors(c, cmd, err):
    setup_sets(c)
    c.call("SET", "str", "v")
    assert c.execute(*cmd) == TokaError(err)
    assert c.call("EXISTS", "out") == 0


def test_store_forms(c, enc):
    setup_sets(c)
    assert c.call("ZUNIONSTORE", "out", 2, "a", "b") == 4
    assert c.call("ZRANGE", "out", 0, -1, "WITHSCORES") == flat([("x", 1), ("y", 12), ("z", 23), ("w", 30)])
    # Small results go back to the compact encoding whatever the inputs used.
    c.call("CONFIG", "SET", "zset-max-ziplist-entries", "128")
    assert c.call("ZINTERSTORE", "out", 2, "a", "b", "AGGREGATE", "MAX") == 2
    check_encoding(c, "out", "ziplist")
    assert c.call("ZRANGE", "out", 0, -1, "WITHSCORES") == flat([("y", 10), ("z", 20)])
    assert c.call("ZDIFFSTORE", "out", 2, "b", "a") == 1
    assert c.call("ZRANGE", "out", 0, -1) == [b"w"]
    # The destination may be an input; an empty result deletes it.
    assert c.call("ZINTERSTORE", "a", 2, "a", "b") == 2
    assert c.call("ZRANGE", "a", 0, -1) == [b"y", b"z"]
    c.call("SET", "out", "string")
    assert c.call("ZDIFFSTORE", "out", 2, "a", "a") == 0
    assert c.call("EXISTS", "out") == 0


def test_set_operations_in_protocol_3(c):
    setup_sets(c)
    c.call("HELLO", "3")
    assert c.call("ZINTER", 2, "a", "b", "WITHSCORES") == [[b"y", 12.0], [b"z", 23.0]]
    assert c.call("ZDIFF", 2, "a", "b") == [b"x"]


def test_plain_sets_are_inputs_with_score_one(c):
    assert c.call("SADD", "s", "y", "z", "q") == 3
    zadd(c, "a", (1, "x"), (2, "y"), (3, "z"))
    assert c.call("ZINTER", 2, "a", "s", "WEIGHTS", 1, 10, "WITHSCORES") == flat([("y", 12), ("z", 13)])
    assert c.call("ZUNION", 2, "s", "a", "WITHSCORES") == flat([("q", 1), ("x", 1), ("y", 3), ("z", 4)])
    assert c.call("ZDIFF", 2, "a", "s") == [b"x"]
    c.call("SADD", "ints", 1, 2, 3)
    assert c.call("ZUNIONSTORE", "out", 1, "ints") == 3
    assert c.call("ZRANGE", "out", 0, -1, "WITHSCORES") == flat([("1", 1), ("2", 1), ("3", 1)])


# -- Encodings, ZSCAN, wrong types and the object layer ---------------------------

def test_encoding_thresholds(c):
    members = ["m%03d" % i for i in range(128)]
    zadd(c, "z", *[(i, m) for i, m in enumerate(members)])
    check_encoding(c, "z", "ziplist")
    zadd(c, "z", (200, "extra"))
    check_encoding(c, "z", "skiplist")
    assert c.call("ZRANK", "z", "extra") == 128
    assert c.call("ZRANGE", "z", 0, 2) == [b"m000", b"m001", b"m002"]
    zadd(c, "v", (1, "x" * 64))
    check_encoding(c, "v", "ziplist")
    zadd(c, "v", (2, "y" * 65))
    check_encoding(c, "v", "skiplist")
    zadd(c, "w", (1, "y" * 65))
    check_encoding(c, "w", "skiplist")
    # Removals never convert back on their own.
    c.call("ZREMRANGEBYRANK", "z", 0, -3)
    check_encoding(c, "z", "skiplist")
    assert c.call("ZRANGE", "z", 0, -1) == [b"m127", b"extra"]


def test_zscan(c, enc):
    members = {("m%d" % i).encode(): str(i).encode() for i in range(200 if enc == "skiplist" else 20)}
    zadd(c, "z", *[(s.decode(), m) for m, s in members.items()])
    seen = {}
    cursor = b"0"
    for _ in range(1000):
        cursor, items = c.call("ZSCAN", "z", cursor, "COUNT", 7)
        seen.update(zip(items[::2], items[1::2]))
        if cursor == b"0":
            break
    assert seen == members
    cursor, items = c.call("ZSCAN", "z", 0, "MATCH", "m1", "COUNT", 1000)
    assert cursor == b"0" and items == [b"m1", b"1"]
    assert c.call("ZSCAN", "missing", 0) == [b"0", []]
    assert c.execute("ZSCAN", "z", "x") == TokaError("ERR invalid cursor")


def test_wrong_type_everywhere(c):
    c.call("SET", "s", "v")
    for cmd in [("ZADD", "s", 1, "a"), ("ZINCRBY", "s", 1, "a"), ("ZREM", "s", "a"), ("ZCARD", "s"),
                ("ZSCORE", "s", "a"), ("ZMSCORE", "s", "a"), ("ZRANK", "s", "a"), ("ZREVRANK", "s", "a"),
                ("ZCOUNT", "s", 0, 1), ("ZLEXCOUNT", "s", "-", "+"), ("ZRANGE", "s", 0, 1),
                ("ZRANGEBYSCORE", "s", 0, 1), ("ZRANGEBYLEX", "s", "-", "+"), ("ZRANGESTORE", "d", "s", 0, 1),
                ("ZREMRANGEBYRANK", "s", 0, 1), ("ZREMRANGEBYSCORE", "s", 0, 1), ("ZREMRANGEBYLEX", "s", "-", "+"),
                ("ZPOPMIN", "s"), ("ZPOPMAX", "s", 2), ("ZRANDMEMBER", "s"), ("ZRANDMEMBER", "s", 2),
                ("ZSCAN", "s", 0), ("ZUNIONSTORE", "d", 1, "s"), ("ZDIFF", 1, "s")]:
        assert c.execute(*cmd) == WRONGTYPE, cmd
    assert c.call("GET", "s") == b"v"
    assert c.call("EXISTS", "d") == 0


def test_missing_keys(c):
    assert c.call("ZSCORE", "k", "a") is None
    assert c.call("ZMSCORE", "k", "a", "b") == [None, None]
    assert c.call("ZRANGE", "k", 0, -1) == []
    assert c.call("ZRANGEBYSCORE", "k", 0, 1) == []
    assert c.call("ZREMRANGEBYSCORE", "k", 0, 1) == 0
    assert c.call("ZUNION", 1, "k") == []
    assert c.call("EXISTS", "k") == 0


def test_object_layer(c, enc):
    zadd(c, "z", *[(i, "member%d" % i) for i in range(50)])
    assert c.call("TYPE", "z") == "zset"
    assert c.call("SCAN", 0, "TYPE", "zset", "COUNT", 100) == [b"0", [b"z"]]
    assert c.call("COPY", "z", "copy") == 1
    check_encoding(c, "copy", enc)
    c.call("ZADD", "z", 100, "member0")
    assert c.call("ZSCORE", "copy", "member0") == b"0"
    assert c.call("ZRANGE", "copy", 0, -1, "WITHSCORES") == flat([("member%d" % i, i) for i in range(50)])
    size = c.call("MEMORY", "USAGE", "z")
    assert isinstance(size, int) and size > 50 * 7
    assert c.call("DEL", "z", "copy") == 2


def test_large_skiplist_ranks_and_ranges(c):
    n = 3000
    for base in range(0, n, 500):
        c.call("ZADD", "z", *sum([[i * 2, "m%05d" % i] for i in range(base, base + 500)], []))
    check_encoding(c, "z", "skiplist")
    assert c.call("ZCARD", "z") == n
    for i in (0, 1, 777, 2999):
        assert c.call("ZRANK", "z", "m%05d" % i) == i
        assert c.call("ZREVRANK", "z", "m%05d" % i) == n - 1 - i
    assert c.call("ZCOUNT", "z", 100, "(200") == 50
    assert c.call("ZRANGE", "z", 1500, 1502) == [b"m01500", b"m01501", b"m01502"]
    assert c.call("ZRANGEBYSCORE", "z", "(1000", "+inf", "LIMIT", 1000, 2) == [b"m01501", b"m01502"]
    assert c.call("ZREVRANGEBYSCORE", "z", "+inf", "-inf", "LIMIT", 2998, 5) == [b"m00001", b"m00000"]
    assert c.call("ZREMRANGEBYSCORE", "z", 0, "(1000") == 500
    assert c.call("ZRANK", "z", "m00500") == 0
    assert c.call("ZREMRANGEBYRANK", "z", 100, 199) == 100
    assert c.call("ZRANGE", "z", 99, 100) == [b"m00599", b"m00700"]


def test_pipelined_inserts_and_moves_against_a_model(c):
    """Batches of pipelined ZADDs, whose insert paths the server walks ahead
    before any of them runs, mixed with what changes the set under them:
    rescoring (ties and moves), INCR, removals, the key deleted or replaced
    by a string mid-batch. Every reply and the final order are checked."""
    rng = random.Random(1214)
    model, grown = {}, False
    for _ in range(40):
        cmds, want = [], []
        for _ in range(64):
            m = "element:%012d" % rng.randrange(400)
            score = rng.choice([0, 0, 1, -2.5, rng.randrange(100), "inf"])
            value = math.inf if score == "inf" else float(score)
            r = rng.random()
            if r < 0.004:
                cmds.append(("DEL", "z"))
                want.append(1 if model else 0)
                model = {}
            elif r < 0.008:
                # Rejected on a string, then the key comes back as a set.
                cmds += [("SET", "z", "x"), ("ZADD", "z", 1, m), ("DEL", "z")]
                want += ["OK", WRONGTYPE, 1]
                model = {}
            elif r < 0.15:
                cmds.append(("ZREM", "z", m))
                want.append(1 if model.pop(m, None) is not None else 0)
            elif r < 0.25:
                cmds.append(("ZADD", "z", "INCR", score, m))
                model[m] = model.get(m, 0.0) + value
                want.append(b"inf" if math.isinf(model[m]) else b"%.17g" % model[m])
            else:
                cmds.append(("ZADD", "z", "CH", score, m))
                want.append(int(model.get(m) != value))
                model[m] = value
        for cmd, got, expected in zip(cmds, c.pipeline(*cmds), want):
            if isinstance(expected, bytes):
                assert float(got) == float(expected), cmd
            else:
                assert got == expected, cmd
        ordered = sorted(model.items(), key=lambda kv: (kv[1], kv[0]))
        got = c.execute("ZRANGE", "z", 0, -1, "WITHSCORES")
        assert got[::2] == [m.encode() for m, _ in ordered]
        assert [float(s) for s in got[1::2]] == [s for _, s in ordered]
        if len(model) > 128:
            check_encoding(c, "z", "skiplist")
            grown = True
    assert grown
