"""String commands: SET and its options, the GET family, counters, ranges,
MGET/MSET, the size limit and STRALGO LCS."""

import random

import pytest

from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_INT = TokaError("ERR value is not an integer or out of range")
NOT_FLOAT = TokaError("ERR value is not a valid float")
OVERFLOW = TokaError("ERR increment or decrement would overflow")
TOO_BIG = TokaError("ERR string exceeds maximum allowed size (proto-max-bulk-len)")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
LLONG_MAX = 9223372036854775807
LLONG_MIN = -9223372036854775808


def invalid_expire(name):
    return TokaError("ERR invalid expire time in %s" % name)


def make_non_string(c, key):
    """Stores a list under key."""
    assert c.call("RPUSH", key, "a") == 1


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


# -- SET, GET and the option grammar -------------------------------------------------

def test_set_get_binary_and_overwrite(c):
    assert c.call("GET", "k") is None
    for value in (b"v", b"", b"bin\x00ary\r\n", b"x" * 100000, b"12345", b"-1", b"0123"):
        assert c.call("SET", "k", value) == "OK"
        assert c.call("GET", "k") == value
        assert c.call("STRLEN", "k") == len(value)


@pytest.mark.parametrize("opts", [
    ["NX", "XX"], ["XX", "NX"], ["NX", "GET"], ["GET", "NX"],
    ["EX", "10", "PX", "100"], ["PX", "100", "EX", "10"], ["EX", "10", "EXAT", "99999999999"],
    ["PXAT", "99999999999999", "EXAT", "99999999999"], ["PX", "10", "PXAT", "99999999999999"],
    ["KEEPTTL", "EX", "10"], ["EX", "10", "KEEPTTL"], ["PXAT", "99999999999999", "KEEPTTL"],
    ["EX"], ["PX"], ["NX", "EX"], ["PERSIST"], ["FOO"], ["EX", "10", "bar"],
])
def test_set_option_conflicts_are_syntax_errors(c, opts):
    c.call("SET", "k", "old")
    assert c.execute("SET", "k", "new", *opts) == SYNTAX
    assert c.call("GET", "k") == b"old"
    assert c.call("TTL", "k") == -1


@pytest.mark.parametrize("cmd,error", [
    (["SET", "k", "v", "EX", "0"], invalid_expire("set")),
    (["SET", "k", "v", "EX", "-1"], invalid_expire("set")),
    (["SET", "k", "v", "PX", "0"], invalid_expire("set")),
    (["SET", "k", "v", "EXAT", "0"], invalid_expire("set")),
    (["SET", "k", "v", "PXAT", "-5"], invalid_expire("set")),
    (["SET", "k", "v", "EX", "9223372036854776"], invalid_expire("set")),
    (["SET", "k", "v", "EXAT", "9223372036854776"], invalid_expire("set")),
    (["SET", "k", "v", "PX", str(LLONG_MAX)], invalid_expire("set")),  # overflows with now added
    (["SET", "k", "v", "EX", "abc"], NOT_INT),
    (["SET", "k", "v", "EX", "1.5"], NOT_INT),
    (["SETEX", "k", "0", "v"], invalid_expire("setex")),
    (["SETEX", "k", "x", "v"], NOT_INT),
    (["PSETEX", "k", "-1", "v"], invalid_expire("psetex")),
    (["GETEX", "k", "EX", "0"], invalid_expire("getex")),
    (["GETEX", "k", "PX", "nope"], NOT_INT),
])
def test_invalid_expire_times(c, cmd, error):
    c.call("SET", "k", "old")
    assert c.execute(*cmd) == error
    assert c.call("GET", "k") == b"old"
    assert c.call("TTL", "k") == -1


def test_set_nx_xx_and_setnx(c):
    assert c.call("SET", "k", "1", "XX") is None
    assert c.call("EXISTS", "k") == 0
    assert c.call("SET", "k", "1", "nx") == "OK"
    assert c.call("SET", "k", "2", "NX") is None
    assert c.call("SET", "k", "3", "xX") == "OK"
    assert c.call("GET", "k") == b"3"
    assert c.call("SETNX", "k", "4") == 0
    assert c.call("SETNX", "k2", "4") == 1
    assert c.call("GET", "k2") == b"4"
    # options may repeat; the last value wins
    assert c.call("SET", "k", "v", "EX", "100", "EX", "10000", "NX", "NX") is None
    assert c.call("SET", "k", "v", "EX", "100", "EX", "10000") == "OK"
    assert 9990 <= c.call("TTL", "k") <= 10000


def test_set_get_option(c):
    assert c.call("SET", "k", "a", "GET") is None
    assert c.call("GET", "k") == b"a"
    assert c.call("SET", "k", "b", "get") == b"a"
    assert c.call("SET", "k", "c", "XX", "GET", "EX", "100") == b"b"
    assert c.call("GET", "k") == b"c"
    assert 0 < c.call("TTL", "k") <= 100
    # XX on a missing key aborts before anything is read or written
    assert c.call("SET", "missing", "x", "XX", "GET") is None
    assert c.call("EXISTS", "missing") == 0
    make_non_string(c, "other")
    assert c.execute("SET", "other", "x", "GET") == WRONGTYPE
    assert c.call("TYPE", "other") != "string"


def test_get_family_on_wrong_type(c):
    make_non_string(c, "o")
    for cmd in (["GET", "o"], ["GETEX", "o"], ["GETDEL", "o"], ["GETSET", "o", "x"], ["STRLEN", "o"],
                ["APPEND", "o", "x"], ["SETRANGE", "o", "0", "x"], ["GETRANGE", "o", "0", "1"],
                ["INCR", "o"], ["DECRBY", "o", "2"], ["INCRBYFLOAT", "o", "1"]):
        assert c.execute(*cmd) == WRONGTYPE, cmd
    assert c.call("TYPE", "o") != "string"
    assert c.call("EXISTS", "o") == 1


# -- GETEX, GETDEL, GETSET -----------------------------------------------------------

def test_getex(c):
    assert c.call("GETEX", "missing", "EX", "100") is None
    assert c.call("EXISTS", "missing") == 0
    c.call("SET", "k", "v")
    assert c.call("GETEX", "k") == b"v"
    assert c.call("TTL", "k") == -1
    assert c.call("GETEX", "k", "EX", "100") == b"v"
    assert 99 <= c.call("TTL", "k") <= 100
    assert c.call("GETEX", "k", "PX", "200000") == b"v"
    assert 199000 <= c.call("PTTL", "k") <= 200000
    assert c.call("GETEX", "k", "PERSIST") == b"v"
    assert c.call("TTL", "k") == -1
    assert c.call("GETEX", "k", "EXAT", "99999999999") == b"v"
    assert c.call("TTL", "k") > 1000000
    # an absolute time already past deletes the key after replying it
    assert c.call("GETEX", "k", "PXAT", "1") == b"v"
    assert c.call("EXISTS", "k") == 0
    for opts in (["PERSIST", "EX", "10"], ["EX", "10", "PERSIST"], ["NX"], ["KEEPTTL"], ["GET"],
                 ["EX"], ["XX"]):
        assert c.execute("GETEX", "k", *opts) == SYNTAX


def test_getdel_and_getset(c):
    assert c.call("GETDEL", "k") is None
    c.call("SET", "k", "v", "EX", "100")
    assert c.call("GETDEL", "k") == b"v"
    assert c.call("EXISTS", "k") == 0

    assert c.call("GETSET", "k", "1") is None
    c.call("EXPIRE", "k", "100")
    assert c.call("GETSET", "k", "2") == b"1"
    assert c.call("GET", "k") == b"2"
    assert c.call("TTL", "k") == -1  # GETSET drops the expiry


# -- counters ----------------------------------------------------------------------

@pytest.mark.parametrize("start,cmd,reply,after", [
    (None, ["INCR"], 1, b"1"),
    (None, ["DECR"], -1, b"-1"),
    (None, ["INCRBY", "5"], 5, b"5"),
    (None, ["DECRBY", "5"], -5, b"-5"),
    (b"9999", ["INCR"], 10000, b"10000"),
    (b"10000", ["DECR"], 9999, b"9999"),
    (b"-3", ["INCRBY", "-7"], -10, b"-10"),
    (b"100", ["DECRBY", "-7"], 107, b"107"),
    (str(LLONG_MAX - 1).encode(), ["INCR"], LLONG_MAX, str(LLONG_MAX).encode()),
    (b"-1", ["DECRBY", str(LLONG_MIN)], LLONG_MAX, str(LLONG_MAX).encode()),
    (str(LLONG_MAX).encode(), ["INCR"], OVERFLOW, None),
    (str(LLONG_MIN).encode(), ["DECR"], OVERFLOW, None),
    (b"1", ["INCRBY", str(LLONG_MAX)], OVERFLOW, None),
    (b"-2", ["INCRBY", str(LLONG_MIN)], OVERFLOW, None),
    (b"0", ["DECRBY", str(LLONG_MIN)], OVERFLOW, None),
    (b" 1", ["INCR"], NOT_INT, None),
    (b"1 ", ["INCR"], NOT_INT, None),
    (b"1.0", ["INCR"], NOT_INT, None),
    (b"01", ["INCR"], NOT_INT, None),
    (b"-0", ["INCR"], NOT_INT, None),
    (b"+1", ["INCR"], NOT_INT, None),
    (b"", ["DECR"], NOT_INT, None),
    (b"abc", ["INCRBY", "1"], NOT_INT, None),
    (b"9223372036854775808", ["INCR"], NOT_INT, None),
    (b"1", ["INCRBY", "x"], NOT_INT, None),
    (b"1", ["DECRBY", "1.5"], NOT_INT, None),
    (b"1", ["INCRBY", str(LLONG_MAX + 1)], NOT_INT, None),
])
def test_incr_decr(c, start, cmd, reply, after):
    if start is not None:
        c.call("SET", "n", start)
    assert c.execute(cmd[0], "n", *cmd[1:]) == reply
    # a failed counter update leaves the value alone
    assert c.call("GET", "n") == (after if after is not None else start)


def test_counter_updates_in_place_and_shared_values_stay_apart(c):
    c.call("SET", "a", "20000")
    c.call("SET", "b", "5")
    for i in range(1, 50):
        assert c.call("INCR", "a") == 20000 + i
        assert c.call("INCR", "b") == 5 + i
    c.call("SET", "c", "54")  # the same small integer as b now holds
    assert c.call("INCR", "b") == 55
    assert c.call("GET", "c") == b"54"
    assert c.call("MGET", "a", "b", "c") == [b"20049", b"55", b"54"]


@pytest.mark.parametrize("start,incr,reply", [
    (b"10.50", "0.1", b"10.6"),
    (None, "3.0", b"3"),
    (b"5", "-5", b"0"),
    (b"5.0e3", "2.0e2", b"5200"),
    (b"1", "1e-2", b"1.01"),
    (b"-0.5", "0.25", b"-0.25"),
    (b"3", "inf", TokaError("ERR increment would produce NaN or Infinity")),
    (b"3", "-inf", TokaError("ERR increment would produce NaN or Infinity")),
    (b"3", "nan", NOT_FLOAT),
    (b"3", "abc", NOT_FLOAT),
    (b"3", " 1", NOT_FLOAT),
    (b"3", "", NOT_FLOAT),
    (b"abc", "1", NOT_FLOAT),
    (b"1.5 ", "1", NOT_FLOAT),
])
def test_incrbyfloat(c, start, incr, reply):
    if start is not None:
        c.call("SET", "f", start)
    assert c.execute("INCRBYFLOAT", "f", incr) == reply
    expected = reply if not isinstance(reply, TokaError) else start
    assert c.call("GET", "f") == expected


# -- APPEND, SETRANGE, GETRANGE, STRLEN ----------------------------------------------

def test_append_and_strlen(c):
    assert c.call("STRLEN", "k") == 0
    assert c.call("APPEND", "k", "hello") == 5
    assert c.call("APPEND", "k", b" \x00world") == 12
    assert c.call("GET", "k") == b"hello \x00world"
    c.call("SET", "n", "12")
    assert c.call("STRLEN", "n") == 2
    assert c.call("APPEND", "n", "34") == 4
    assert c.call("INCR", "n") == 1235
    c.call("SET", "shared1", "7")
    c.call("SET", "shared2", "7")
    assert c.call("APPEND", "shared1", "7") == 2
    assert c.call("MGET", "shared1", "shared2") == [b"77", b"7"]
    assert c.call("APPEND", "e", "") == 0
    assert c.call("EXISTS", "e") == 1


def test_setrange(c):
    assert c.call("SETRANGE", "k", "5", "") == 0
    assert c.call("EXISTS", "k") == 0
    assert c.call("SETRANGE", "k", "3", "x") == 4
    assert c.call("GET", "k") == b"\x00\x00\x00x"
    assert c.call("SETRANGE", "k", "1", "abcdef") == 7
    assert c.call("GET", "k") == b"\x00abcdef"
    assert c.call("SETRANGE", "k", "0", "Z") == 7
    assert c.call("GET", "k") == b"Zabcdef"
    assert c.call("SETRANGE", "k", "100", "") == 7  # empty value: nothing grows
    assert c.call("STRLEN", "k") == 7
    c.call("SET", "n", "12345")
    assert c.call("SETRANGE", "n", "1", "9") == 5
    assert c.call("GET", "n") == b"19345"
    c.call("SET", "s1", "5")
    c.call("SET", "s2", "5")
    c.call("SETRANGE", "s1", "0", "6")
    assert c.call("MGET", "s1", "s2") == [b"6", b"5"]
    assert c.execute("SETRANGE", "k", "-1", "x") == TokaError("ERR offset is out of range")
    assert c.execute("SETRANGE", "k", "x", "x") == NOT_INT
    assert c.call("GET", "k") == b"Zabcdef"


@pytest.mark.parametrize("start,end,reply", [
    (0, -1, b"Hello World"), (0, 4, b"Hello"), (-5, -1, b"World"), (-1, -5, b""),
    (6, 100, b"World"), (100, 200, b""), (-100, 2, b"Hel"), (-100, -100, b"H"), (3, 2, b""),
    (0, 0, b"H"), (10, 10, b"d"), (-1, -1, b"d"), (5, -7, b""), (LLONG_MIN, LLONG_MAX, b"Hello World"),
])
def test_getrange(c, start, end, reply):
    c.call("SET", "k", "Hello World")
    assert c.call("GETRANGE", "k", start, end) == reply
    assert c.call("SUBSTR", "k", start, end) == reply


def test_getrange_edges(c):
    c.call("SET", "n", "12345")
    assert c.call("GETRANGE", "n", 1, 2) == b"23"
    assert c.call("GETRANGE", "missing", 0, -1) == b""
    c.call("SET", "e", "")
    assert c.call("GETRANGE", "e", 0, -1) == b""
    assert c.execute("GETRANGE", "n", "a", 1) == NOT_INT
    assert c.execute("GETRANGE", "n", 0, "1.5") == NOT_INT


@pytest.mark.server_config("proto-max-bulk-len 1mb")
def test_size_limit(server):
    limit = 1024 * 1024
    with server.client() as c:
        c.call("SET", "k", b"x" * (limit - 10))
        assert c.execute("APPEND", "k", b"y" * 11) == TOO_BIG
        assert c.call("APPEND", "k", b"y" * 10) == limit
        assert c.execute("APPEND", "k", "z") == TOO_BIG
        assert c.call("STRLEN", "k") == limit
        assert c.execute("SETRANGE", "k", limit, "z") == TOO_BIG
        assert c.call("SETRANGE", "k", limit - 1, "z") == limit
        assert c.execute("SETRANGE", "new", limit, "z") == TOO_BIG
        assert c.execute("SETRANGE", "new", LLONG_MAX, "z") == TOO_BIG  # offset + length overflows
        assert c.call("EXISTS", "new") == 0
        assert c.call("SETRANGE", "new", limit - 1, "z") == limit


def test_default_size_limit_refuses_before_allocating(c):
    assert c.execute("SETRANGE", "k", 512 * 1024 * 1024, "x") == TOO_BIG
    assert c.call("EXISTS", "k") == 0


# -- MGET, MSET, MSETNX --------------------------------------------------------------

def test_mget_mset_msetnx(c):
    assert c.call("MSET", "a", "1", "b", "2", "a", "3") == "OK"
    make_non_string(c, "other")
    assert c.call("MGET", "a", "b", "missing", "other", "a") == [b"3", b"2", None, None, b"3"]
    for cmd in ("MSET", "MSETNX"):
        assert c.execute(cmd, "a", "1", "b") == TokaError("ERR wrong number of arguments for MSET")
    assert c.call("GET", "a") == b"3"
    assert c.call("MSETNX", "x", "1", "a", "9") == 0
    assert c.call("MGET", "x", "a") == [None, b"3"]
    assert c.call("MSETNX", "x", "1", "y", "2") == 1
    assert c.call("MGET", "x", "y") == [b"1", b"2"]


# -- STRALGO LCS ---------------------------------------------------------------------

def lcs_reply(reply):
    """IDX replies are a map (an array of key/value pairs under protocol 2)."""
    if isinstance(reply, dict):
        return {k.decode() if isinstance(k, bytes) else k: v for k, v in reply.items()}
    return {reply[i].decode(): reply[i + 1] for i in range(0, len(reply), 2)}


def test_lcs_examples(c):
    a, b = "ohmytext", "mynewtext"
    assert c.call("STRALGO", "LCS", "STRINGS", a, b) == b"mytext"
    assert c.call("stralgo", "lcs", "len", "strings", a, b) == 6
    r = lcs_reply(c.call("STRALGO", "LCS", "IDX", "STRINGS", a, b))
    assert r == {"matches": [[[4, 7], [5, 8]], [[2, 3], [0, 1]]], "len": 6}
    r = lcs_reply(c.call("STRALGO", "LCS", "IDX", "MINMATCHLEN", "4", "WITHMATCHLEN", "STRINGS", a, b))
    assert r == {"matches": [[[4, 7], [5, 8], 4]], "len": 6}
    r = lcs_reply(c.call("STRALGO", "LCS", "IDX", "MINMATCHLEN", "-3", "STRINGS", a, b))
    assert len(r["matches"]) == 2

    c.call("MSET", "ka", a, "kb", b)
    assert c.call("STRALGO", "LCS", "KEYS", "ka", "kb") == b"mytext"
    assert c.call("STRALGO", "LCS", "LEN", "KEYS", "ka", "missing") == 0
    assert c.call("STRALGO", "LCS", "STRINGS", "", "") == b""
    c.call("SET", "num", "12345")
    assert c.call("STRALGO", "LCS", "KEYS", "num", "num") == b"12345"


def test_lcs_errors(c):
    make_non_string(c, "other")
    c.call("SET", "s", "abc")
    cases = [
        (["FOO", "STRINGS", "a", "b"], SYNTAX),
        (["LCS"], TokaError("ERR Please specify two strings: STRINGS or KEYS options are mandatory")),
        (["LCS", "IDX"], TokaError("ERR Please specify two strings: STRINGS or KEYS options are mandatory")),
        (["LCS", "IDX", "LEN", "STRINGS", "a", "b"],
         TokaError("ERR If you want both the length and indexes, please just use IDX.")),
        (["LCS", "STRINGS", "a", "b", "STRINGS", "a", "b"], TokaError("ERR Either use STRINGS or KEYS")),
        (["LCS", "STRINGS", "a", "b", "KEYS", "s", "s"], TokaError("ERR Either use STRINGS or KEYS")),
        (["LCS", "STRINGS", "a"], SYNTAX),
        (["LCS", "KEYS", "s"], SYNTAX),
        (["LCS", "STRINGS", "a", "b", "MINMATCHLEN"], SYNTAX),
        (["LCS", "MINMATCHLEN", "x", "STRINGS", "a", "b"], NOT_INT),
        (["LCS", "BOGUS", "STRINGS", "a", "b"], SYNTAX),
        (["LCS", "KEYS", "s", "other"], TokaError("ERR The specified keys must contain string values")),
    ]
    for args, error in cases:
        assert c.execute("STRALGO", *args) == error, args


def test_lcs_table_is_bounded_before_it_is_allocated(c):
    """Two 64 KiB strings would need a 16 GiB table: refused at once, as an
    error like any other, and the bound is a setting."""
    big = "ab" * 32768
    reply = c.execute("STRALGO", "LCS", "LEN", "STRINGS", big, big)
    assert isinstance(reply, TokaError)
    table = (len(big) + 1) ** 2 * 4
    assert reply.message.startswith("ERR Insufficient memory, the LCS table would take %d bytes" % table)
    assert "errorstat_ERR:count=1" in c.call("INFO", "errorstats").decode()
    assert c.call("CONFIG", "SET", "lcs-max-table-size", "1mb") == "OK"
    assert c.call("STRALGO", "LCS", "LEN", "STRINGS", "x" * 500, "x" * 500) == 500  # 1 004 004 bytes
    assert isinstance(c.execute("STRALGO", "LCS", "LEN", "STRINGS", "x" * 600, "x" * 600), TokaError)


def lcs_length(a, b):
    prev = [0] * (len(b) + 1)
    for x in a:
        cur = [0]
        for j, y in enumerate(b):
            cur.append(prev[j] + 1 if x == y else max(prev[j + 1], cur[j]))
        prev = cur
    return prev[-1]


def is_subsequence(s, t):
    it = iter(t)
    return all(ch in it for ch in s)


def test_lcs_random_against_oracle(c):
    rnd = random.Random(1234)
    for _ in range(150):
        a = bytes(rnd.choice(b"abcd") for _ in range(rnd.randint(0, 40)))
        b = bytes(rnd.choice(b"abcd") for _ in range(rnd.randint(0, 40)))
        n = lcs_length(a, b)
        assert c.call("STRALGO", "LCS", "LEN", "STRINGS", a, b) == n
        seq = c.call("STRALGO", "LCS", "STRINGS", a, b)
        assert len(seq) == n and is_subsequence(seq, a) and is_subsequence(seq, b)
        r = lcs_reply(c.call("STRALGO", "LCS", "IDX", "WITHMATCHLEN", "STRINGS", a, b))
        assert r["len"] == n
        covered = 0
        prev_a = prev_b = None
        for (sa, ea), (sb, eb), mlen in r["matches"]:
            assert ea - sa + 1 == eb - sb + 1 == mlen
            assert a[sa:ea + 1] == b[sb:eb + 1]
            # ranges run from the end of the strings towards the start
            if prev_a is not None:
                assert ea < prev_a and eb < prev_b
            prev_a, prev_b = sa, sb
            covered += mlen
        assert covered == n
