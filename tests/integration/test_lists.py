"""List commands: pushes and pops at both ends, index and range access,
LTRIM/LREM/LINSERT/LPOS, the moves, their errors, and the rule that an
emptied list goes away with its key."""

import random

import pytest

from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_INT = TokaError("ERR value is not an integer or out of range")
NOT_POSITIVE = TokaError("ERR value is out of range, must be positive")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
NO_KEY = TokaError("ERR no such key")
OUT_OF_RANGE = TokaError("ERR index out of range")

# Small nodes and compression, so that multi-node paths run on small lists.
SMALL_NODES = ("list-max-ziplist-size 3", "list-compress-depth 1")


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


def fill(c, key, items):
    c.call("DEL", key)
    if items:
        c.call("RPUSH", key, *items)


def items(c, key):
    return [x.decode() for x in c.call("LRANGE", key, 0, -1)]


# -- pushes and pops ------------------------------------------------------------------

def test_push_order_and_lengths(c):
    assert c.call("LPUSH", "l", "a", "b", "c") == 3
    assert items(c, "l") == ["c", "b", "a"]
    assert c.call("RPUSH", "r", "a", "b", "c") == 3
    assert items(c, "r") == ["a", "b", "c"]
    assert c.call("RPUSH", "r", "d") == 4
    assert c.call("LLEN", "r") == 4
    assert c.call("LLEN", "missing") == 0
    assert c.call("TYPE", "r") == "list"


def test_pushx_only_on_existing_lists(c):
    assert c.call("LPUSHX", "k", "a") == 0
    assert c.call("RPUSHX", "k", "a", "b") == 0
    assert c.call("EXISTS", "k") == 0
    c.call("RPUSH", "k", "m")
    assert c.call("LPUSHX", "k", "a", "b") == 3
    assert c.call("RPUSHX", "k", "z") == 4
    assert items(c, "k") == ["b", "a", "m", "z"]


def test_binary_and_integer_elements_round_trip(c):
    values = [b"", b"\x00\r\n\xff", b"12", b"-7", b"0123", b"9223372036854775807", b"x" * 70000]
    c.call("RPUSH", "k", *values)
    assert c.call("LRANGE", "k", 0, -1) == values
    assert [c.call("LINDEX", "k", i) for i in range(len(values))] == values
    assert c.call("RPOP", "k") == values[-1]
    assert c.call("LPOP", "k") == b""


def test_pop_without_and_with_count(c):
    fill(c, "k", ["a", "b", "c", "d"])
    assert c.call("LPOP", "k") == b"a"
    assert c.call("RPOP", "k") == b"d"
    fill(c, "k", ["a", "b", "c"])
    assert c.call("RPOP", "k", 2) == [b"c", b"b"]
    assert c.call("LPOP", "k", 0) == []
    assert c.call("LPOP", "k", 10) == [b"a"]
    assert c.call("EXISTS", "k") == 0


@pytest.mark.parametrize("proto", [2, 3])
def test_pop_on_missing_key_replies_the_protocol_null(c, proto):
    c.call("HELLO", proto)
    for cmd in ("LPOP", "RPOP"):
        assert c.call(cmd, "missing") is None
        assert c.call(cmd, "missing", 2) is None


def test_pop_null_forms_on_the_wire(c):
    c.send("LPOP", "missing")
    assert c.read_reply_raw() == b"$-1\r\n"
    c.send("LPOP", "missing", "2")
    assert c.read_reply_raw() == b"*-1\r\n"
    c.call("HELLO", 3)
    c.send("LPOP", "missing", "2")
    assert c.read_reply_raw() == b"_\r\n"


@pytest.mark.parametrize("args,err", [
    (["k", "-1"], NOT_POSITIVE),
    (["k", "abc"], NOT_POSITIVE),
    (["k", "1", "2"], TokaError("ERR wrong number of arguments for 'lpop' command")),
])
def test_pop_count_errors(c, args, err):
    fill(c, "k", ["a"])
    assert c.execute("LPOP", *args) == err
    assert items(c, "k") == ["a"]


@pytest.mark.server_config(*SMALL_NODES)
def test_pop_counts_across_nodes(c):
    data = [str(i) for i in range(50)]
    fill(c, "k", data)
    assert [x.decode() for x in c.call("LPOP", "k", 7)] == data[:7]
    assert [x.decode() for x in c.call("RPOP", "k", 9)] == data[-9:][::-1]
    assert items(c, "k") == data[7:-9]


# -- index access ---------------------------------------------------------------------

@pytest.mark.server_config(*SMALL_NODES)
def test_lindex_and_lset(c):
    data = [str(i) for i in range(20)]
    fill(c, "k", data)
    for i in (0, 5, 19, -1, -20):
        assert c.call("LINDEX", "k", i) == data[i].encode()
    assert c.call("LINDEX", "k", 20) is None
    assert c.call("LINDEX", "k", -21) is None
    assert c.call("LINDEX", "missing", "notanumber") is None
    assert c.execute("LINDEX", "k", "x") == NOT_INT

    assert c.call("LSET", "k", 3, "three") == "OK"
    assert c.call("LSET", "k", -1, "last" * 100) == "OK"
    data[3], data[-1] = "three", "last" * 100
    assert items(c, "k") == data
    assert c.execute("LSET", "k", 20, "v") == OUT_OF_RANGE
    assert c.execute("LSET", "missing", 0, "v") == NO_KEY
    assert c.execute("LSET", "k", "x", "v") == NOT_INT


@pytest.mark.parametrize("start,stop", [
    (0, -1), (1, 2), (-2, -1), (5, 2), (10, 20), (-100, 100), (0, 0), (2, 100), (-1, -2),
])
def test_lrange_follows_slice_rules(c, start, stop):
    data = ["a", "b", "c"]
    fill(c, "k", data)
    n = len(data)
    s = start + n if start < 0 else start
    e = stop + n if stop < 0 else stop
    s = max(s, 0)
    expected = data[s:e + 1] if s <= e and s < n else []
    assert items(c, "k") and [x.decode() for x in c.call("LRANGE", "k", start, stop)] == expected


def test_lrange_errors(c):
    assert c.call("LRANGE", "missing", 0, -1) == []
    assert c.execute("LRANGE", "k", "a", 1) == NOT_INT
    assert c.execute("LRANGE", "k", 0, "b") == NOT_INT


@pytest.mark.parametrize("start,stop,expected", [
    (1, -2, ["b", "c", "d"]), (0, 0, ["a"]), (-2, 100, ["d", "e"]), (0, -1, ["a", "b", "c", "d", "e"]),
    (1, 0, None), (5, 10, None), (-100, -6, None),
])
def test_ltrim(c, start, stop, expected):
    fill(c, "k", ["a", "b", "c", "d", "e"])
    assert c.call("LTRIM", "k", start, stop) == "OK"
    if expected is None:
        assert c.call("EXISTS", "k") == 0
    else:
        assert items(c, "k") == expected


def test_ltrim_missing_and_errors(c):
    assert c.call("LTRIM", "missing", 0, 1) == "OK"
    assert c.execute("LTRIM", "k", "x", 1) == NOT_INT


# -- searches and edits ----------------------------------------------------------------

def test_linsert(c):
    fill(c, "k", ["a", "12", "c"])
    assert c.call("LINSERT", "k", "BEFORE", "a", "first") == 4
    assert c.call("LINSERT", "k", "after", "c", "last") == 5
    assert c.call("LINSERT", "k", "AfTeR", "12", "x") == 6
    assert items(c, "k") == ["first", "a", "12", "x", "c", "last"]
    assert c.call("LINSERT", "k", "BEFORE", "nope", "y") == -1
    assert c.call("LINSERT", "missing", "BEFORE", "a", "y") == 0
    assert c.call("EXISTS", "missing") == 0
    assert c.execute("LINSERT", "k", "middle", "a", "y") == SYNTAX
    assert c.call("LLEN", "k") == 6


@pytest.mark.server_config(*SMALL_NODES)
def test_linsert_into_full_nodes(c):
    data = [str(i) for i in range(12)]
    fill(c, "k", data)
    for pivot in ("0", "2", "3", "5", "11"):
        assert c.call("LINSERT", "k", "AFTER", pivot, "a" + pivot) > 0
        data.insert(data.index(pivot) + 1, "a" + pivot)
        assert c.call("LINSERT", "k", "BEFORE", pivot, "b" + pivot) > 0
        data.insert(data.index(pivot), "b" + pivot)
    assert items(c, "k") == data


@pytest.mark.parametrize("count,expected", [
    (2, ["b", "x", "c", "x"]),
    (-2, ["x", "b", "x", "c"]),
    (0, ["b", "c"]),
    (10, ["b", "c"]),
])
def test_lrem(c, count, expected):
    fill(c, "k", ["x", "b", "x", "x", "c", "x"])
    removed = c.call("LREM", "k", count, "x")
    assert removed == 6 - len(expected)
    assert items(c, "k") == expected


def test_lrem_deletes_emptied_list_and_errors(c):
    fill(c, "k", ["x", "x"])
    assert c.call("LREM", "k", 0, "x") == 2
    assert c.call("EXISTS", "k") == 0
    assert c.call("LREM", "missing", 0, "x") == 0
    assert c.execute("LREM", "k", "many", "x") == NOT_INT


@pytest.mark.parametrize("opts,expected", [
    ([], 1),
    (["RANK", 2], 3),
    (["RANK", -1], 6),
    (["RANK", -2], 3),
    (["RANK", 9], None),
    (["COUNT", 0], [1, 3, 6]),
    (["COUNT", 2], [1, 3]),
    (["RANK", -1, "COUNT", 2], [6, 3]),
    (["RANK", 2, "COUNT", 0], [3, 6]),
    (["MAXLEN", 1], None),
    (["MAXLEN", 2], 1),
    (["COUNT", 0, "MAXLEN", 4], [1, 3]),
    (["rank", -1, "maxlen", 2], 6),
    (["RANK", -2, "MAXLEN", 3], None),
    (["RANK", -9223372036854775808], None),
])
def test_lpos(c, opts, expected):
    fill(c, "k", ["a", "x", "b", "x", "c", "d", "x"])
    assert c.call("LPOS", "k", "x", *opts) == expected


@pytest.mark.parametrize("opts,err", [
    (["RANK", 0], TokaError("ERR RANK can't be zero: use 1 to start from the first match, 2 from the second, ...")),
    (["COUNT", -1], TokaError("ERR COUNT can't be negative")),
    (["MAXLEN", -1], TokaError("ERR MAXLEN can't be negative")),
    (["RANK", "x"], NOT_INT),
    (["RANK"], SYNTAX),
    (["FOO", 1], SYNTAX),
])
def test_lpos_errors(c, opts, err):
    fill(c, "k", ["x"])
    assert c.execute("LPOS", "k", "x", *opts) == err


def test_lpos_missing_key_and_integer_elements(c):
    assert c.call("LPOS", "missing", "x") is None
    assert c.call("LPOS", "missing", "x", "COUNT", 0) == []
    fill(c, "k", ["1", "12", "-3"])
    assert c.call("LPOS", "k", "12") == 1
    assert c.call("LPOS", "k", "-3") == 2
    assert c.call("LPOS", "k", "012") is None


# -- moves ----------------------------------------------------------------------------

def test_rpoplpush_rotation_and_move(c):
    fill(c, "k", ["a", "b", "c"])
    assert c.call("RPOPLPUSH", "k", "k") == b"c"
    assert items(c, "k") == ["c", "a", "b"]
    assert c.call("RPOPLPUSH", "k", "d") == b"b"
    assert items(c, "d") == ["b"]
    assert c.call("RPOPLPUSH", "missing", "d") is None
    assert c.call("EXISTS", "missing") == 0


@pytest.mark.parametrize("wherefrom,whereto,src,dst", [
    ("LEFT", "LEFT", ["b", "c"], ["a", "x"]),
    ("LEFT", "RIGHT", ["b", "c"], ["x", "a"]),
    ("right", "left", ["a", "b"], ["c", "x"]),
    ("Right", "Right", ["a", "b"], ["x", "c"]),
])
def test_lmove_directions(c, wherefrom, whereto, src, dst):
    fill(c, "s", ["a", "b", "c"])
    fill(c, "d", ["x"])
    c.call("LMOVE", "s", "d", wherefrom, whereto)
    assert items(c, "s") == src
    assert items(c, "d") == dst


def test_lmove_last_element_deletes_source_and_self_move_keeps_it(c):
    fill(c, "s", ["only"])
    assert c.call("LMOVE", "s", "s", "LEFT", "RIGHT") == b"only"
    assert items(c, "s") == ["only"]
    assert c.call("LMOVE", "s", "d", "LEFT", "RIGHT") == b"only"
    assert c.call("EXISTS", "s") == 0
    assert items(c, "d") == ["only"]


def test_lmove_errors_change_nothing(c):
    fill(c, "s", ["a"])
    c.call("SET", "str", "v")
    assert c.execute("LMOVE", "s", "d", "UP", "LEFT") == SYNTAX
    assert c.execute("LMOVE", "s", "d", "LEFT", "DOWN") == SYNTAX
    assert c.execute("LMOVE", "s", "str", "LEFT", "LEFT") == WRONGTYPE
    assert c.execute("RPOPLPUSH", "s", "str") == WRONGTYPE
    assert c.execute("LMOVE", "str", "s", "LEFT", "LEFT") == WRONGTYPE
    assert items(c, "s") == ["a"]
    assert c.call("GET", "str") == b"v"


# -- type errors and size limits --------------------------------------------------------

@pytest.mark.parametrize("cmd", [
    ("LPUSH", "str", "a"), ("RPUSHX", "str", "a"), ("LPOP", "str"), ("RPOP", "str", 2), ("LLEN", "str"),
    ("LINDEX", "str", 0), ("LSET", "str", 0, "a"), ("LRANGE", "str", 0, 1), ("LTRIM", "str", 0, 1),
    ("LPOS", "str", "a"), ("LREM", "str", 0, "a"), ("LINSERT", "str", "BEFORE", "a", "b"),
    ("BLPOP", "str", 0), ("BRPOP", "nolist", "str", 0), ("BLMOVE", "str", "d", "LEFT", "LEFT", 0),
])
def test_wrong_type(c, cmd):
    c.call("SET", "str", "v")
    assert c.execute(*cmd) == WRONGTYPE
    assert c.call("GET", "str") == b"v"


def test_object_encoding_copy_and_memory_usage(c):
    fill(c, "k", ["a", "b", "c"])
    assert c.call("OBJECT", "ENCODING", "k") == b"quicklist"
    r = c.execute("COPY", "k", "k2")
    if not isinstance(r, TokaError):
        assert r == 1
        c.call("RPUSH", "k2", "d")
        assert items(c, "k") == ["a", "b", "c"]
        assert items(c, "k2") == ["a", "b", "c", "d"]
    assert c.call("MEMORY", "USAGE", "k") > 0


def lrem_model(model, count, v):
    positions = [i for i, x in enumerate(model) if x == v]
    if count > 0:
        positions = positions[:count]
    elif count < 0:
        positions = positions[count:]
    for i in reversed(positions):
        del model[i]
    return len(positions)


@pytest.mark.server_config(*SMALL_NODES)
def test_random_operations_match_a_model(c):
    rng = random.Random(7)
    model = []
    for step in range(600):
        op = rng.randrange(7)
        v = str(rng.randrange(20))
        if op == 0:
            c.call("LPUSH", "k", v)
            model.insert(0, v)
        elif op == 1:
            c.call("RPUSH", "k", v)
            model.append(v)
        elif op == 2:
            r = c.call("LPOP", "k")
            assert r == (model.pop(0).encode() if model else None)
        elif op == 3 and model:
            i = rng.randrange(-len(model), len(model))
            c.call("LSET", "k", i, v)
            model[i] = v
        elif op == 4:
            count = rng.choice([-2, -1, 0, 1, 2])
            assert c.call("LREM", "k", count, v) == lrem_model(model, count, v)
        elif op == 5 and model:
            pivot = rng.choice(model)
            c.call("LINSERT", "k", "AFTER", pivot, v)
            model.insert(model.index(pivot) + 1, v)
        elif op == 6 and len(model) > 4:
            c.call("LTRIM", "k", 1, -2)
            model = model[1:-1]
        if step % 50 == 0:
            assert items(c, "k") == model
    assert items(c, "k") == model


def test_config_applies_to_new_lists_and_memory_usage_sees_compression(c):
    values = ["v" * 100] * 2000
    c.call("RPUSH", "plain", *values)
    assert c.call("CONFIG", "SET", "list-compress-depth", "1") == "OK"
    c.call("RPUSH", "packed", *values)
    assert c.call("LRANGE", "packed", 0, -1) == c.call("LRANGE", "plain", 0, -1)
    plain = c.call("MEMORY", "USAGE", "plain", "SAMPLES", 0)
    packed = c.call("MEMORY", "USAGE", "packed", "SAMPLES", 0)
    assert packed * 4 < plain
    # The layer's writes keep working on compressed middle nodes.
    assert c.call("LSET", "packed", 1000, "mid") == "OK"
    assert c.call("LINDEX", "packed", 1000) == b"mid"
    assert c.call("LREM", "packed", 0, "mid") == 1
    assert c.call("LLEN", "packed") == 1999
