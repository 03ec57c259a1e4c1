"""Set commands: the intset and table encodings and the conversion between
them, every command's main paths and errors, both reply protocols, the
sampling cases of SPOP and SRANDMEMBER, the set algebra, SSCAN, and the
generic commands that meet set values."""

import os
import time

import pytest

from toka import Set, TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_INT = TokaError("ERR value is not an integer or out of range")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
LLONG_MAX = 9223372036854775807


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


def enc(c, key):
    return c.call("OBJECT", "ENCODING", key)


def make_set(c, key, members, table=False):
    """A set of the given members; table forces the hash-table form."""
    members = [m if isinstance(m, bytes) else str(m).encode() for m in members]
    c.call("SADD", key, *members)
    if table:
        c.call("SADD", key, "__x")
        c.call("SREM", key, "__x")
    return set(members)


def smembers(c, key):
    return set(c.call("SMEMBERS", key))


# -- encodings ------------------------------------------------------------------------

def test_encoding_choice_and_conversion(c):
    c.call("SADD", "k", 1, 2, 3)
    assert enc(c, "k") == b"intset"
    c.call("SADD", "k", "a")
    assert enc(c, "k") == b"hashtable" and smembers(c, "k") == {b"1", b"2", b"3", b"a"}
    for member in ("007", "1.0", " 1", "+1", "-0", "9223372036854775808", ""):
        c.call("DEL", "s")
        c.call("SADD", "s", member)
        assert enc(c, "s") == b"hashtable", member
    c.call("SADD", "i", -9223372036854775808, 9223372036854775807, 0, -1)
    assert enc(c, "i") == b"intset"
    assert smembers(c, "i") == {b"-9223372036854775808", b"9223372036854775807", b"0", b"-1"}


def test_entry_count_threshold_and_config(c):
    c.call("SADD", "k", *range(511))
    c.call("SADD", "k", 511)
    assert enc(c, "k") == b"intset"  # 512: at the limit
    c.call("SADD", "k", 0)
    assert enc(c, "k") == b"intset"  # a present member adds nothing
    c.call("SADD", "k", 512)
    assert enc(c, "k") == b"hashtable" and c.call("SCARD", "k") == 513
    c.call("SREM", "k", *range(1, 513))
    assert enc(c, "k") == b"hashtable" and smembers(c, "k") == {b"0"}  # one way

    c.call("CONFIG", "SET", "set-max-intset-entries", 2)
    c.call("SADD", "s", 1, 2)
    assert enc(c, "s") == b"intset"
    c.call("SADD", "s", 3)
    assert enc(c, "s") == b"hashtable"
    assert smembers(c, "s") == {b"1", b"2", b"3"}


# -- single-key commands ----------------------------------------------------------------

@pytest.mark.parametrize("table", [False, True])
def test_sadd_srem_sismember_scard(c, table):
    make_set(c, "k", [1, 2, 3], table=table)
    assert c.call("SADD", "k", 3, 4, 4, "-5") == 2
    assert c.call("SCARD", "k") == 5
    for m, want in (("1", 1), ("-5", 1), ("6", 0), ("01", 0), ("x", 0)):
        assert c.call("SISMEMBER", "k", m) == want, m
    assert c.call("SMISMEMBER", "k", 1, "x", 4, "01") == [1, 0, 1, 0]
    assert c.call("SREM", "k", 1, "x", "01", 1) == 1
    assert c.call("SREM", "k", 2, 3, 4, "-5", 99) == 4
    assert c.call("EXISTS", "k") == 0  # emptied: deleted


def test_missing_key_replies(c):
    assert c.call("SCARD", "k") == 0
    assert c.call("SISMEMBER", "k", "a") == 0
    assert c.call("SMISMEMBER", "k", "a", "b") == [0, 0]
    assert c.call("SREM", "k", "a") == 0
    assert c.call("SMEMBERS", "k") == []
    assert c.call("SPOP", "k") is None
    assert c.call("SPOP", "k", 3) == []
    assert c.call("SRANDMEMBER", "k") is None
    assert c.call("SRANDMEMBER", "k", 3) == []
    assert c.call("SSCAN", "k", 0) == [b"0", []]
    c.call("HELLO", 3)
    assert c.call("SMEMBERS", "k") == Set() and isinstance(c.call("SMEMBERS", "k"), Set)
    assert isinstance(c.call("SPOP", "k", 3), Set)
    assert c.call("SPOP", "k") is None


def test_wrong_type(c):
    c.call("SET", "s", "x")
    c.call("SADD", "set", "a")
    for cmd in (("SADD", "s", "a"), ("SREM", "s", "a"), ("SISMEMBER", "s", "a"), ("SMISMEMBER", "s", "a"),
                ("SCARD", "s"), ("SPOP", "s"), ("SPOP", "s", 2), ("SRANDMEMBER", "s"), ("SRANDMEMBER", "s", 2),
                ("SMEMBERS", "s"), ("SSCAN", "s", 0), ("SMOVE", "s", "set", "a"), ("SMOVE", "set", "s", "a"),
                ("SINTER", "set", "s"), ("SUNION", "set", "s"), ("SDIFF", "set", "s"), ("SDIFF", "s", "set")):
        assert c.execute(*cmd) == WRONGTYPE, cmd
    # A store whose sources include the wrong type changes nothing, even when
    # another source is missing.
    c.call("SADD", "dst", "keep")
    for cmd in ("SINTERSTORE", "SUNIONSTORE", "SDIFFSTORE"):
        assert c.execute(cmd, "dst", "set", "missing", "s") == WRONGTYPE, cmd
        assert smembers(c, "dst") == {b"keep"}
    assert c.call("GET", "s") == b"x" and smembers(c, "set") == {b"a"}


def test_smove(c):
    make_set(c, "src", [1, 2, "a"])
    cases = [
        (("src", "dst", "1"), 1, {b"2", b"a"}, {b"1"}),
        (("src", "dst", "nope"), 0, {b"2", b"a"}, {b"1"}),
        (("src", "dst", "a"), 1, {b"2"}, {b"1", b"a"}),
        (("src", "src", "2"), 1, {b"2"}, {b"1", b"a"}),   # same key: a member, unchanged
        (("src", "src", "9"), 0, {b"2"}, {b"1", b"a"}),
        (("src", "dst", "2"), 1, set(), {b"1", b"a", b"2"}),  # the source empties and goes
    ]
    for args, reply, src, dst in cases:
        assert c.call("SMOVE", *args) == reply, args
        assert smembers(c, "src") == src and smembers(c, "dst") == dst, args
    assert c.call("EXISTS", "src") == 0
    c.call("SET", "str", "x")
    assert c.call("SMOVE", "missing", "str", "m") == 0  # destination not checked then
    c.call("SADD", "x", 5)
    c.call("SADD", "y", 5)
    assert c.call("SMOVE", "x", "y", 5) == 1  # already in the destination
    assert c.call("EXISTS", "x") == 0 and smembers(c, "y") == {b"5"}


# -- SPOP and SRANDMEMBER ----------------------------------------------------------------

@pytest.mark.parametrize("table", [False, True])
@pytest.mark.parametrize("size,count", [(3, 10), (3, 3), (3, 1), (100, 5), (100, 90), (100, 99)])
def test_spop_count(c, table, size, count):
    expect = make_set(c, "k", range(size), table=table)
    got = c.call("SPOP", "k", count)
    assert len(got) == min(count, size) and len(set(got)) == len(got) and set(got) <= expect
    rest = smembers(c, "k")
    assert rest | set(got) == expect and not rest & set(got)
    assert c.call("EXISTS", "k") == (1 if count < size else 0)


def test_spop_single_and_errors(c):
    expect = make_set(c, "k", [1, "a", 3])
    popped = {c.call("SPOP", "k") for _ in range(3)}
    assert popped == expect and c.call("EXISTS", "k") == 0
    c.call("SADD", "k", 1)
    assert c.execute("SPOP", "k", -1) == TokaError("ERR value is out of range, must be positive")
    assert c.execute("SPOP", "k", "x") == TokaError("ERR value is out of range, must be positive")
    assert c.execute("SPOP", "k", 1, 2) == SYNTAX
    assert c.call("SPOP", "k", 0) == [] and smembers(c, "k") == {b"1"}


@pytest.mark.parametrize("table", [False, True])
def test_srandmember_cases(c, table):
    expect = make_set(c, "k", range(30), table=table)
    assert c.call("SRANDMEMBER", "k") in expect
    for count in (1, 5, 9, 10, 11, 29, 30, 31, 1000):
        got = c.call("SRANDMEMBER", "k", count)
        assert len(got) == min(count, 30) and len(set(got)) == len(got) and set(got) <= expect, count
    got = c.call("SRANDMEMBER", "k", -3000)
    assert len(got) == 3000 and set(got) == expect
    assert c.call("SRANDMEMBER", "k", 0) == []
    assert smembers(c, "k") == expect  # read only


def test_srandmember_one_member_and_errors(c):
    c.call("SADD", "k", "only")
    assert c.call("SRANDMEMBER", "k", -5) == [b"only"] * 5
    assert c.call("SRANDMEMBER", "k", 5) == [b"only"]
    assert c.execute("SRANDMEMBER", "k", "x") == NOT_INT
    assert c.execute("SRANDMEMBER", "k", 1, 2) == SYNTAX
    assert c.execute("SRANDMEMBER", "k", -LLONG_MAX - 1) == TokaError(
        "ERR value is out of range, value must between -9223372036854775807 and 9223372036854775807")


# -- the algebra ---------------------------------------------------------------------------

ALGEBRA = {
    "a": [1, 2, 3, 4, "x"],
    "b": [2, 3, "x", "y"],
    "c": [3, 4, 5],
    "ints": list(range(0, 40, 2)),
    "big": list(range(1000)),
}


def load_algebra(c, table):
    model = {}
    for key, members in ALGEBRA.items():
        model[key] = make_set(c, key, members, table=table)
    return model


@pytest.mark.parametrize("table", [False, True])
@pytest.mark.parametrize("keys", [
    ["a"], ["a", "b"], ["a", "b", "c"], ["c", "a"], ["a", "missing"], ["missing", "a"], ["a", "a"],
    ["ints", "big"], ["big", "ints"], ["big", "ints", "c"], ["ints", "a", "missing", "c"], ["big", "a", "b", "c", "ints"],
])
def test_set_algebra_against_a_model(c, table, keys):
    model = load_algebra(c, table)
    sets = [model.get(k, set()) for k in keys]
    inter = set.intersection(*sets)
    union = set.union(*sets)
    diff = sets[0].difference(*sets[1:])
    for cmd, want in (("SINTER", inter), ("SUNION", union), ("SDIFF", diff)):
        got = c.call(cmd, *keys)
        assert len(got) == len(set(got)) and set(got) == want, cmd
        assert c.call(cmd + "STORE", "dst", *keys) == len(want), cmd
        assert smembers(c, "dst") == want and c.call("EXISTS", "dst") == (1 if want else 0), cmd
        if want and all(m.lstrip(b"-").isdigit() for m in want) and len(want) <= 512:
            assert enc(c, "dst") == b"intset", cmd


def test_store_forms(c):
    make_set(c, "a", [1, 2])
    make_set(c, "b", [2, 3])
    # The destination may be a source, and any type is overwritten.
    assert c.call("SUNIONSTORE", "a", "a", "b") == 3 and smembers(c, "a") == {b"1", b"2", b"3"}
    c.call("SET", "str", "x")
    assert c.call("SINTERSTORE", "str", "a", "b") == 2 and c.call("TYPE", "str") == "set"
    c.call("EXPIRE", "str", 100)
    assert c.call("SDIFFSTORE", "str", "a", "b") == 1 and c.call("TTL", "str") == -1
    # Empty results delete the destination.
    for cmd, keys in (("SINTERSTORE", ["a", "missing"]), ("SDIFFSTORE", ["a", "a"]), ("SUNIONSTORE", ["nokey"]),
                      ("SDIFFSTORE", ["missing", "a"])):
        c.call("SET", "d", "x")
        assert c.call(cmd, "d", *keys) == 0, cmd
        assert c.call("EXISTS", "d") == 0, cmd
    assert c.call("SDIFF", "a", "a") == []
    assert c.call("SINTER", "a", "missing") == []


def test_replies_are_sets_in_protocol_3(c):
    make_set(c, "a", [1, 2])
    c.call("HELLO", 3)
    for cmd in (("SMEMBERS", "a"), ("SINTER", "a", "a"), ("SUNION", "a"), ("SDIFF", "a", "x"), ("SPOP", "a", 1)):
        assert isinstance(c.call(*cmd), Set), cmd
    assert isinstance(c.call("SRANDMEMBER", "a", -3), list)


# -- SSCAN -----------------------------------------------------------------------------------

def test_sscan(c):
    make_set(c, "small", range(20))
    cursor, members = c.call("SSCAN", "small", 0, "COUNT", 1)
    assert cursor == b"0" and sorted(map(int, members)) == list(range(20))
    assert sorted(c.call("SSCAN", "small", 0, "MATCH", "1?")[1]) == [b"%d" % i for i in range(10, 20)]
    expect = make_set(c, "big", ["m%d" % i for i in range(1000)])
    seen, cursor = set(), b"0"
    while True:
        cursor, members = c.call("SSCAN", "big", cursor, "MATCH", "m1*", "COUNT", 30)
        seen |= set(members)
        if cursor == b"0":
            break
    assert seen == {m for m in expect if m.startswith(b"m1")}
    assert c.execute("SSCAN", "big", "x") == TokaError("ERR invalid cursor")
    assert c.execute("SSCAN", "big", 0, "MATCH") == SYNTAX


# -- the generic commands on set values --------------------------------------------------------

@pytest.mark.parametrize("table", [False, True])
def test_generic_commands(c, table):
    expect = make_set(c, "k", range(50), table=table)
    assert c.call("TYPE", "k") == "set"
    assert c.call("COPY", "k", "k2") == 1
    c.call("SREM", "k", 0)
    assert smembers(c, "k2") == expect and enc(c, "k2") == enc(c, "k")
    assert c.call("MEMORY", "USAGE", "k") >= 8 + 2 * 49
    c.call("HSET", "h", "f", "v")
    assert sorted(c.call("SCAN", 0, "TYPE", "set", "COUNT", 100)[1]) == [b"k", b"k2"]
    assert c.call("DEL", "k", "k2") == 2


# -- propagation, seen through the append-only file ----------------------------------------------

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
    return [r for r in records if r[0].upper() not in (b"SELECT", b"MULTI", b"EXEC")]


def test_spop_propagates_deterministic_removals(start_server):
    server = start_server(config=["appendonly yes", "appendfsync always"])
    with server.client() as c:
        c.call("SADD", "a", 1, 2, 3)
        one = c.call("SPOP", "a")
        two = c.call("SPOP", "a", 1)
        c.call("SADD", "b", 1, 2, 3)
        c.call("SPOP", "b", 10)
    path = os.path.join(server.dir, "appendonly.aof")
    deadline = time.monotonic() + 10
    while not (os.path.exists(path) and os.path.getsize(path) > 0):
        assert time.monotonic() < deadline, "nothing written to the append-only file"
        time.sleep(0.05)
    recs = aof_records(path)
    assert recs[1] == [b"SREM", b"a", one]
    assert recs[2] == [b"SREM", b"a", two[0]]
    assert recs[4] == [b"DEL", b"b"]
