"""Modules: the key, value and service APIs (modules/hellovalues.c and
modules/hellodict.c). Every value function is held to the built-in command
that does the same thing on the same data: the same reply, the same data and
OBJECT ENCODING, the same keyspace events and the same count of changes.
Walks (sorted-set ranges, stream iterators, scans, dictionary iterators) are
run while the value changes under them; the server runs under the
sanitizers, so a dangling pointer fails the test that made it."""

import os

import pytest

from conftest import wait_until
from toka import Client, TokaError

MODULES_DIR = os.environ.get("ZOLVA_MODULES_DIR")
pytestmark = pytest.mark.skipif(not MODULES_DIR, reason="ZOLVA_MODULES_DIR is not set")

CONFIG = ["loadmodule " + os.path.join(MODULES_DIR or "", m + ".so") for m in ("hellovalues", "hellodict")] + [
    "notify-keyspace-events KEA"]


@pytest.fixture
def srv(start_server):
    return start_server(config=CONFIG)


class Events:
    """The keyspace events of database 0, read up to a marker message."""

    def __init__(self, srv):
        self.sub = srv.client()
        self.pub = srv.client()
        self.sub.call("PSUBSCRIBE", "__key*@0__:*")
        self.sub.call("SUBSCRIBE", "mark")

    def collect(self, key):
        """Events since the last collect, with `key` written as K."""
        self.pub.call("PUBLISH", "mark", "x")
        out = []
        while True:
            msg = self.sub.read_reply()
            if msg[0] == b"message":
                return out
            channel, payload = msg[2].decode(), msg[3].decode()
            if channel.startswith("__keyspace@0__:"):
                if channel[len("__keyspace@0__:"):] == key:
                    out.append(("space", payload))
            elif payload == key:
                out.append(("event", channel[len("__keyevent@0__:"):]))

    def close(self):
        self.sub.close()
        self.pub.close()


def dirty(c):
    info = c.call("INFO", "persistence").decode()
    return int(info.split("zdb_changes_since_last_save:")[1].split("\r\n")[0])


def state(c, key):
    t = c.call("TYPE", key)
    if t == "none":
        return ("none",)
    return (t, c.call("OBJECT", "ENCODING", key), c.call("DEBUG", "DIGEST-VALUE", key)[0], c.call("PTTL", key) > 0)


def run(c, ev, key, setup, cmd):
    """setup then cmd on key (K in the argument lists stands for it):
    (reply, events, changes, state)."""
    c.call("DEL", key)
    for s in setup:
        c.call(*[key if a == "K" else a for a in s])
    ev.collect(key)
    before = dirty(c)
    reply = c.execute(*[key if a == "K" else a for a in cmd])
    changes = dirty(c) - before
    return reply, ev.collect(key), changes, state(c, key)


def compare(c, ev, setup, modcmd, cmd):
    """The module command on one key, the built-in one on another: the same
    events, changes and resulting data. Returns both replies."""
    mreply, mevents, mchanges, mstate = run(c, ev, "mkey", setup, modcmd)
    breply, bevents, bchanges, bstate = run(c, ev, "bkey", setup, cmd)
    assert mevents == bevents, (modcmd, cmd)
    assert mchanges == bchanges, (modcmd, cmd)
    assert mstate == bstate, (modcmd, cmd)
    return mreply, breply


LONG = "x" * 100
ZSET128 = ["ZADD", "K"] + [str(v) for i in range(128) for v in (i, "m%d" % i)]
HASH128 = ["HSET", "K"] + ["f%d" % i if j == 0 else "v" for i in range(128) for j in (0, 1)]
STREAM5 = [["XADD", "K", "%d-1" % i, "f", str(i)] for i in range(1, 6)]

# setup, module command, built-in command, expected module reply (None: not checked)
EQUIVALENTS = [
    # generic keys
    ([["SET", "K", "v"]], ["hv.key", "del", "K"], ["DEL", "K"], 0),
    ([["SET", "K", "v"]], ["hv.key", "unlink", "K"], ["UNLINK", "K"], 0),
    ([], ["hv.key", "del", "K"], ["DEL", "K"], 0),
    ([["SET", "K", "v"]], ["hv.key", "expire", "K", "100000"], ["PEXPIRE", "K", "100000"], 0),
    ([["SET", "K", "v", "EX", "100"]], ["hv.key", "expire", "K", "-1"], ["PERSIST", "K"], 0),
    ([["SET", "K", "v"]], ["hv.key", "expire", "K", "-1"], ["PERSIST", "K"], 0),
    ([["SET", "K", "v"]], ["hv.key", "expireat", "K", "99999999999999"], ["PEXPIREAT", "K", "99999999999999"], 0),
    ([], ["hv.key", "expire", "K", "1000"], ["PEXPIRE", "K", "1000"], 1),
    # strings: the encodings SET picks, the expiry SET drops
    ([], ["hv.set", "K", "12345"], ["SET", "K", "12345"], 0),
    ([["SET", "K", "v", "EX", "100"]], ["hv.set", "K", "hello"], ["SET", "K", "hello"], 0),
    ([["RPUSH", "K", "a"]], ["hv.set", "K", LONG], ["SET", "K", LONG], 0),
    ([], ["hv.truncate", "K", "10"], ["SETRANGE", "K", "9", "\0"], 0),
    ([["SET", "K", "abc"]], ["hv.truncate", "K", "6"], ["SETRANGE", "K", "5", "\0"], 0),
    ([], ["hv.truncate", "K", "0"], ["SETRANGE", "K", "0", ""], 0),
    # lists
    ([], ["hv.push", "K", "head", "a"], ["LPUSH", "K", "a"], 1),
    ([["RPUSH", "K", "1", "2"]], ["hv.push", "K", "tail", "3"], ["RPUSH", "K", "3"], 3),
    ([["RPUSH", "K", "a", "2"]], ["hv.pop", "K", "tail"], ["RPOP", "K"], b"2"),
    ([["RPUSH", "K", "a"]], ["hv.pop", "K", "head"], ["LPOP", "K"], b"a"),
    ([["SET", "K", "a"]], ["hv.pop", "K", "head"], ["GET", "K"], None),
    # sorted sets: creation in each encoding, conversion, flags, removal
    ([], ["hv.zadd", "K", "1", "a"], ["ZADD", "K", "1", "a"], [0, 4, b"0"]),
    ([], ["hv.zadd", "K", "1", LONG], ["ZADD", "K", "1", LONG], [0, 4, b"0"]),
    ([ZSET128], ["hv.zadd", "K", "1.5", "new"], ["ZADD", "K", "1.5", "new"], [0, 4, b"0"]),
    ([["ZADD", "K", "1", "a"]], ["hv.zadd", "K", "3", "a"], ["ZADD", "K", "3", "a"], [0, 8, b"0"]),
    ([], ["hv.zadd", "K", "xx", "1", "a"], ["ZADD", "K", "XX", "1", "a"], [0, 16, b"0"]),
    ([["ZADD", "K", "1", "a"]], ["hv.zadd", "K", "nx", "5", "a"], ["ZADD", "K", "NX", "5", "a"], [0, 16, b"0"]),
    ([["ZADD", "K", "1", "a"]], ["hv.zadd", "K", "gt", "0", "a"], ["ZADD", "K", "GT", "0", "a"], [0, 16, b"0"]),
    ([["ZADD", "K", "1", "a"]], ["hv.zadd", "K", "lt", "0", "a"], ["ZADD", "K", "LT", "0", "a"], [0, 8, b"0"]),
    ([["ZADD", "K", "1", "a"]], ["hv.zadd", "K", "incr", "2", "a"], ["ZINCRBY", "K", "2", "a"], [0, 8, b"3"]),
    ([["ZADD", "K", "inf", "a"]], ["hv.zadd", "K", "incr", "-inf", "a"], ["ZINCRBY", "K", "-inf", "a"], [1, 0, b"0"]),
    ([["ZADD", "K", "1", "a", "2", "b"]], ["hv.zrem", "K", "a"], ["ZREM", "K", "a"], [0, 1]),
    ([["ZADD", "K", "1", "a"]], ["hv.zrem", "K", "a"], ["ZREM", "K", "a"], [0, 1]),
    ([["ZADD", "K", "1", "a"]], ["hv.zrem", "K", "b"], ["ZREM", "K", "b"], [0, 0]),
    ([["SET", "K", "a"]], ["hv.zrem", "K", "a"], ["GET", "K"], [1, 0]),
    # hashes
    ([], ["hv.hset", "K", "none", "f", "v"], ["HSET", "K", "f", "v"], [0, 1]),
    ([["HSET", "K", "f", "v"]], ["hv.hset", "K", "none", "f", "w"], ["HSET", "K", "f", "w"], [1, 0]),
    ([["HSET", "K", "f", "v"]], ["hv.hset", "K", "none", "g", LONG], ["HSET", "K", "g", LONG], [0, 1]),
    ([HASH128], ["hv.hset", "K", "none", "z", "v"], ["HSET", "K", "z", "v"], [0, 1]),
    ([["HSET", "K", "f", "v", "g", "w"]], ["hv.hset", "K", "none", "f", "__delete__"], ["HDEL", "K", "f"], [1, 0]),
    ([["HSET", "K", "f", "v"]], ["hv.hset", "K", "none", "f", "__delete__"], ["HDEL", "K", "f"], [1, 0]),
    ([["HSET", "K", "f", "v"]], ["hv.hset", "K", "nx", "f", "w"], ["HSETNX", "K", "f", "w"], [0, 1]),
    ([["HSET", "K", "f", "v"]], ["hv.hset", "K", "nx", "g", "w"], ["HSETNX", "K", "g", "w"], [0, 1]),
    ([], ["hv.hset", "K", "xx", "f", "w"], ["HDEL", "K", "f"], [0, 1]),
    ([["SET", "K", "a"]], ["hv.hset", "K", "none", "f", "w"], ["GET", "K"], [0, -95]),
    ([["HSET", "K", "f", "v"]], ["hv.hset", "K", "bad", "f", "w"], ["GET", "K"], [0, -22]),
    # streams
    ([], ["hv.xadd", "K", "5-1", "a", "1"], ["XADD", "K", "5-1", "a", "1"], b"5-1"),
    (STREAM5, ["hv.xadd", "K", "9-0", "f", "9"], ["XADD", "K", "9-0", "f", "9"], b"9-0"),
    (STREAM5, ["hv.xadd", "K", "5-1", "f", "1"], ["XADD", "K", "5-1", "f", "1"], TokaError("ERR errno EDOM")),
    ([], ["hv.xadd", "K", "0-0", "f", "1"], ["XADD", "K", "0-0", "f", "1"], TokaError("ERR errno EDOM")),
    ([["SET", "K", "a"]], ["hv.xadd", "K", "1-1", "f", "1"], ["GET", "K"], TokaError("ERR errno ENOTSUP")),
    (STREAM5, ["hv.xdel", "K", "3-1"], ["XDEL", "K", "3-1"], 1),
    (STREAM5, ["hv.xdel", "K", "3-2"], ["XDEL", "K", "3-2"], TokaError("ERR errno ENOENT")),
    (STREAM5, ["hv.xtrim", "K", "maxlen", "2"], ["XTRIM", "K", "MAXLEN", "2"], 3),
    (STREAM5, ["hv.xtrim", "K", "minid", "3-0"], ["XTRIM", "K", "MINID", "3-0"], 2),
    (STREAM5, ["hv.xtrim", "K", "maxlen", "~", "2"], ["XTRIM", "K", "MAXLEN", "~", "2"], 0),
    ([], ["hv.xtrim", "K", "maxlen", "2"], ["XTRIM", "K", "MAXLEN", "2"], TokaError("ERR errno ENOTSUP")),
]


def test_each_value_function_matches_its_command(srv):
    with srv.client() as c:
        ev = Events(srv)
        for setup, modcmd, cmd, expected in EQUIVALENTS:
            mreply, _ = compare(c, ev, setup, modcmd, cmd)
            if expected is not None:
                assert mreply == expected, (modcmd, mreply)
        ev.close()


def test_stream_add_to_an_existing_stream_wakes_a_blocked_reader(srv):
    with srv.client() as c, srv.client() as reader:
        c.call("XADD", "s", "1-1", "f", "v")
        reader.send("XREAD", "BLOCK", "0", "STREAMS", "s", "$")
        wait_until(lambda: b"blocked_clients:1" in c.call("INFO", "clients"))
        assert c.call("hv.xadd", "s", "2-1", "g", "w") == b"2-1"
        assert reader.read_reply() == [[b"s", [[b"2-1", [b"g", b"w"]]]]]


def test_strings_direct_access_and_the_edge_cases(srv):
    with srv.client() as c:
        # Direct access converts an integer to a raw string, even to read it.
        c.call("SET", "n", "123")
        assert c.call("OBJECT", "ENCODING", "n") == b"int"
        assert c.call("hv.get", "n") == b"123"
        assert c.call("OBJECT", "ENCODING", "n") == b"raw"
        # Written in place through the pointer.
        c.call("SET", "s", "hello")
        assert c.call("hv.upper", "s") == 5
        assert c.call("GET", "s") == b"HELLO"
        # Empty handle: no bytes; another type: refused.
        assert c.call("hv.get", "missing") is None
        c.call("RPUSH", "l", "a")
        with pytest.raises(TokaError, match="WRONGTYPE"):
            c.call("hv.get", "l")
        # Shrinking releases the room; beyond 512 MB is refused.
        c.call("SET", "t", "abcdefgh" * 10)
        assert c.call("hv.truncate", "t", "3") == 0
        assert c.call("GET", "t") == b"abc"
        assert c.call("hv.truncate", "t", str(512 * 1024 * 1024 + 1)) == 1
        assert c.call("hv.truncate", "l", "3") == 1
        assert c.call("LRANGE", "l", 0, -1) == [b"a"]
        # Lengths, types and expiry through a handle opened for reading.
        assert c.call("hv.key", "len", "t") == 3
        assert c.call("hv.key", "type", "l") == 2
        assert c.call("hv.key", "len", "nosuch") == 0
        c.call("SET", "e", "v", "PX", "100000")
        ttl, absttl = c.call("hv.key", "ttl", "e")
        assert 0 < ttl <= 100000 and absttl > 10 ** 12
        assert c.call("hv.key", "ttl", "t") == [-1, -1]
        assert c.call("hv.key", "expire", "t", "-2") == 1


def test_hash_counts_and_lookups(srv):
    with srv.client() as c:
        c.call("HSET", "h", "a", "1")
        # One update and one insert: 1, or 2 when inserts count too.
        assert c.call("hv.hset", "h", "none", "a", "2", "b", "3") == [1, 0]
        assert c.call("hv.hset", "h", "countall", "a", "4", "c", "5") == [2, 0]
        assert c.call("HGETALL", "h") == [b"a", b"4", b"b", b"3", b"c", b"5"]
        assert c.call("hv.hset", "h", "xx", "x", "1", "y", "2") == [0, 1]
        assert c.call("hv.hget", "h", "a", "zz") == [b"4", None, 1, 0]
        assert c.call("hv.hget", "nosuch", "a", "b") == [None, None, 0, 0]
        c.call("SET", "str", "x")
        with pytest.raises(TokaError, match="WRONGTYPE"):
            c.call("hv.hget", "str", "a", "b")
        # Deleting every field deletes the key.
        assert c.call("hv.hset", "h", "none", "a", "__delete__", "b", "__delete__") == [2, 0]
        assert c.call("hv.hset", "h", "none", "c", "__delete__") == [1, 0]
        assert c.call("EXISTS", "h") == 0


RANGE_SETS = {
    "ziplist": ["ZADD", "z", "1", "a", "2", "b", "2", "c", "3", "d", "4", "e"],
    "skiplist": ["ZADD", "z", "1", "a", "2", "b", "2", "c", "3", "d", "4", "e", "9", LONG],
}
SCORE_RANGES = [("-inf", "+inf"), ("2", "3"), ("(2", "4"), ("1", "(2"), ("(1", "(4"), ("5", "1"), ("10", "20")]
LEX_SET = ["ZADD", "z", "0", "a", "0", "b", "0", "c", "0", "d"]
LEX_RANGES = [("-", "+"), ("[b", "(d"), ("(a", "[c"), ("[c", "[a"), ("[z", "+")]


def pairs(flat):
    return [(flat[i], float(flat[i + 1])) for i in range(0, len(flat), 2)]


@pytest.mark.parametrize("encoding", ["ziplist", "skiplist"])
def test_zset_range_walks_match_range_commands(srv, encoding):
    with srv.client() as c:
        c.call(*RANGE_SETS[encoding])
        assert c.call("OBJECT", "ENCODING", "z") == encoding.encode()
        for lo, hi in SCORE_RANGES:
            assert pairs(c.call("hv.zrange", "z", "score", "asc", lo, hi)) == \
                pairs(c.call("ZRANGEBYSCORE", "z", lo, hi, "WITHSCORES")), (lo, hi)
            assert pairs(c.call("hv.zrange", "z", "score", "desc", lo, hi)) == \
                pairs(c.call("ZREVRANGEBYSCORE", "z", hi, lo, "WITHSCORES")), (lo, hi)
        c.call("DEL", "z")
        c.call(*LEX_SET)
        if encoding == "skiplist":
            c.call("ZADD", "z", "0", LONG)
        for lo, hi in LEX_RANGES:
            members = c.call("ZRANGEBYLEX", "z", lo, hi)
            assert c.call("hv.zrange", "z", "lex", "asc", lo, hi)[::2] == members, (lo, hi)
            assert c.call("hv.zrange", "z", "lex", "desc", lo, hi)[::2] == members[::-1], (lo, hi)
        with pytest.raises(TokaError, match="failed"):
            c.call("hv.zrange", "z", "lex", "asc", "b", "+")  # bad lex syntax
        c.call("SET", "str", "x")
        with pytest.raises(TokaError, match="failed"):
            c.call("hv.zrange", "str", "score", "asc", "-inf", "+inf")


# After the first element, a command changes the set; the walk goes on from
# where it stood. (command, elements walked after "a")
WALK_CHANGES = [
    (["ZREM", "z", "b"], [b"c", b"d", b"e"]),
    (["ZADD", "z", "1.5", "new"], [b"new", b"b", b"c", b"d", b"e"]),
    (["ZADD", "z", "0", "before"], [b"b", b"c", b"d", b"e"]),
    (["DEL", "z"], []),
    (["SET", "z", "string now"], []),
    (["ZADD", "z"] + [str(v) for i in range(200) for v in (100 + i, "big%d" % i)],
     [b"b", b"c", b"d", b"e"] + [b"big%d" % i for i in range(200)]),
]


@pytest.mark.parametrize("encoding", ["ziplist", "skiplist"])
def test_zset_range_survives_changes_in_the_middle_of_a_walk(srv, encoding):
    with srv.client() as c:
        for change, rest in WALK_CHANGES:
            c.call("DEL", "z")
            c.call("ZADD", "z", "1", "a", "2", "b", "3", "c", "4", "d", "5", "e")
            if encoding == "skiplist":
                c.call("CONFIG", "SET", "zset-max-ziplist-entries", "0")
                c.call("ZADD", "z", "6", "f")  # converts
                c.call("ZREM", "z", "f")
                c.call("CONFIG", "SET", "zset-max-ziplist-entries", "128")
            assert c.call("OBJECT", "ENCODING", "z") == encoding.encode()
            walked = c.call("hv.zrange", "z", "score", "asc", "-inf", "+inf", *change)
            assert walked[0] == b"a" and walked[2::2] == rest, change
        # The element the cursor stands on goes away: it reads as none.
        c.call("DEL", "z")
        c.call("ZADD", "z", "1", "a", "2", "b")
        walked = c.call("hv.zrange", "z", "score", "desc", "-inf", "+inf", "ZREM", "z", "b")
        assert walked == [b"b", b"2", b"a", b"1"]


STREAM_ENTRIES = [("1-1", ["a", "1"]), ("2-1", ["b", "2", "c", "3"]), ("3-1", ["a", "4"]), ("4-1", ["d", "5"])]


def xrange_entries(reply):
    return [(e[0], e[1]) for e in reply]


def test_stream_iterator_matches_xrange(srv):
    with srv.client() as c:
        c.call("CONFIG", "SET", "stream-node-max-entries", "2")  # several nodes
        for id_, fields in STREAM_ENTRIES:
            c.call("XADD", "s", id_, *fields)
        for args, cmd in [(["-", "+"], ["XRANGE", "s", "-", "+"]),
                          (["2-1", "3-1"], ["XRANGE", "s", "2-1", "3-1"]),
                          (["1-1", "4-1", "excl"], ["XRANGE", "s", "(1-1", "(4-1"]),
                          (["-", "+", "rev"], ["XREVRANGE", "s", "+", "-"]),
                          (["2-0", "3-5", "rev"], ["XREVRANGE", "s", "3-5", "2-0"]),
                          (["5-0", "+"], ["XRANGE", "s", "5-0", "+"])]:
            assert xrange_entries(c.call("hv.xrange", "s", *args)) == xrange_entries(c.call(*cmd)), args
        with pytest.raises(TokaError, match="errno EINVAL"):
            c.call("hv.xrange", "s", "-", "+", "badflags")
        with pytest.raises(TokaError, match="errno EDOM"):
            c.call("hv.xrange", "s", "-", "0-0", "excl")
        c.call("SET", "str", "x")
        with pytest.raises(TokaError, match="errno ENOTSUP"):
            c.call("hv.xrange", "str", "-", "+")


STREAM_WALK_CHANGES = [
    (["XDEL", "s", "2-1"], ["3-1", "4-1"]),
    (["DEL", "s"], []),
    (["XTRIM", "s", "MAXLEN", "0"], []),
    (["XADD", "s", "9-1", "z", "9"], ["2-1", "3-1", "4-1", "9-1"]),
    (["SET", "s", "x"], []),
]


@pytest.mark.parametrize("node_entries", ["2", "100"])
def test_stream_iterator_survives_changes_and_deletes_as_xdel(srv, node_entries):
    with srv.client() as c:
        c.call("CONFIG", "SET", "stream-node-max-entries", node_entries)
        for change, rest in STREAM_WALK_CHANGES:
            c.call("DEL", "s")
            for id_, fields in STREAM_ENTRIES:
                c.call("XADD", "s", id_, *fields)
            walked = [e[0].decode() for e in c.call("hv.xrange", "s", "-", "+", "call", *change)]
            assert walked == ["1-1"] + rest, change
        # Deleting each entry as it is walked: as XDEL of each, the stream kept.
        c.call("DEL", "s", "t")
        for id_, fields in STREAM_ENTRIES:
            c.call("XADD", "s", id_, *fields)
            c.call("XADD", "t", id_, *fields)
        assert len(c.call("hv.xrange", "s", "-", "+", "delete")) == 4
        for id_, _ in STREAM_ENTRIES:
            c.call("XDEL", "t", id_)
        assert c.call("XLEN", "s") == 0 and c.call("EXISTS", "s") == 1
        assert c.call("DEBUG", "DIGEST-VALUE", "s") == c.call("DEBUG", "DIGEST-VALUE", "t")


def test_keyspace_scan_and_value_scan(srv):
    with srv.client() as c:
        names = {b"k%d" % i for i in range(300)}
        for n in names:
            c.call("SET", n, "v")
        reply = c.call("hv.scan")
        assert reply[-1] == 1  # the done cursor answers ENOENT
        assert {r[0] for r in reply[:-1]} == names
        assert {r[1] for r in reply[:-1]} == {1}
        # Every key deleted from inside the callbacks: each seen once, none left.
        reply = c.call("hv.scan", "delete")
        assert sorted(r[0] for r in reply[:-1]) == sorted(names)
        assert c.call("DBSIZE") == 0

        # Compact encodings come in one call; then ENOENT.
        c.call("HSET", "h", "a", "1", "b", "2")
        assert c.call("hv.scankey", "h") == [b"a", b"1", b"b", b"2", 0, 1]
        c.call("SADD", "iset", "3", "1", "2")
        assert c.call("hv.scankey", "iset") == [b"1", None, b"2", None, b"3", None, 0, 1]
        c.call("ZADD", "zs", "1.5", "a", "2", "b")
        assert c.call("hv.scankey", "zs") == [b"a", b"1.5", b"b", b"2", 0, 1]
        # Tables: several steps, every field once with its value or score.
        c.call("CONFIG", "SET", "hash-max-ziplist-entries", "16")
        c.call("CONFIG", "SET", "zset-max-ziplist-entries", "16")
        for i in range(200):
            c.call("HSET", "bigh", "f%d" % i, "v%d" % i)
            c.call("ZADD", "bigz", i + 0.25, "m%d" % i)
            c.call("SADD", "bigs", "s%d" % i)
        for key, expect in (("bigh", {b"f%d" % i: b"v%d" % i for i in range(200)}),
                            ("bigz", {b"m%d" % i: repr(i + 0.25).encode() for i in range(200)}),
                            ("bigs", {b"s%d" % i: None for i in range(200)})):
            reply = c.call("hv.scankey", key)
            assert reply[-1] == 1 and reply[-2] >= 1, key
            got = dict(zip(reply[:-2:2], reply[1:-2:2]))
            assert got == expect, key
        # The value grows from inside the callback (its table may rehash).
        reply = c.call("hv.scankey", "bigh", "edit")
        assert reply[-1] == 1 and c.call("HGET", "bigh", "new") == b"x"
        c.call("SET", "str", "x")
        assert c.call("hv.scankey", "str")[-1] == -1  # EINVAL


def test_dictionary_walks_while_it_changes(srv):
    with srv.client() as c:
        for k in ("b", "d", "a", "c", "e"):
            assert c.call("hd.set", k, k.upper()) == 1
        assert c.call("hd.set", "a", "again") == 0  # replaced (ERR), the new value stored
        assert c.call("hd.get", "a") == b"again"
        assert c.call("hd.setnx", "a", "no") == 0
        assert c.call("hd.get", "a") == b"again"
        assert c.call("hd.size") == 5
        assert c.call("hd.range", "^", "", 10) == [b"a", b"b", b"c", b"d", b"e"]
        assert c.call("hd.range", "$", "", 10, "rev") == [b"e", b"d", b"c", b"b", b"a"]
        assert c.call("hd.range", ">", "b", 2) == [b"c", b"d"]
        assert c.call("hd.range", ">=", "b", 2) == [b"b", b"c"]
        assert c.call("hd.range", "<", "c", 10, "rev") == [b"b", b"a"]
        assert c.call("hd.range", "==", "c", 10) == [b"c", b"d", b"e"]
        assert c.call("hd.range", "bad", "c", 10) == []
        # Inserting just after each key while walking: the walk takes them.
        assert c.call("hd.range", ">=", "c", 4, "insert") == [b"c", b"c~", b"c~~", b"c~~~"]
        # Deleting each key as it is returned.
        assert c.call("hd.range", "^", "", 100, "delete") == \
            [b"a", b"b", b"c", b"c~", b"c~~", b"c~~~", b"c~~~~", b"d", b"e"]
        assert c.call("hd.size") == 0
        assert c.call("hd.del", "a") == 0 and c.call("hd.get", "a") is None


def test_info_sections_of_a_module_and_server_info(srv):
    with srv.client() as c:
        c.call("hd.set", "k", "v")
        mine = c.call("INFO", "hellodict").decode()
        assert mine == ("# hellodict\r\nhellodict_keys:1\r\nhellodict_name:hello\r\n\r\n"
                        "# hellodict_stats\r\nhellodict_user_changes:0\r\nhellodict_ratio:0.5\r\n"
                        "hellodict_shape:a=1,b=two\r\nhellodict_open:x=9\r\n")
        stats = c.call("INFO", "hellodict_stats").decode()
        assert stats.startswith("# hellodict_stats\r\n") and "hellodict_keys" not in stats
        assert c.call("INFO", "HELLODICT_STATS").decode() == stats
        assert c.call("INFO", "hellovalues") == b""  # another module's name: ours skipped
        assert "hellodict" not in c.call("INFO", "server").decode()
        assert "# hellodict" not in c.call("INFO").decode()
        for section in ("everything", "modules"):
            text = c.call("INFO", section).decode()
            assert "\r\n\r\n# hellodict\r\n" in text and "# hellodict_stats" in text, section

        pid = str(srv.pid).encode()
        assert c.call("hd.serverinfo", "server", "process_id") == [pid, int(pid), int(pid), pid]
        text, signed, unsigned, _ = c.call("hd.serverinfo", "server", "zolva_version")
        assert text and signed is None and unsigned is None
        assert c.call("hd.serverinfo", "server", "nosuchfield") == [None, None, None, None]
        assert c.call("hd.serverinfo", "memory", "process_id")[0] is None
        assert c.call("hd.serverinfo", "everything", "hellodict_keys")[1] == 1


def test_module_users_authenticate_clients_and_are_revoked(srv):
    with srv.client() as admin, srv.client() as a, srv.client() as b:
        aid = a.call("hd.auth")
        assert a.call("ACL", "WHOAMI") == b"hellouser"
        assert b"hellouser" not in b"".join(admin.call("ACL", "USERS"))
        # Another authentication tells the module once.
        assert a.call("AUTH", "default", "any") == "OK"
        assert admin.call("hd.user", "changes") == [1, aid]
        # RESET is a user change too.
        a.call("hd.auth")
        assert a.call("RESET") == "RESET"
        assert admin.call("hd.user", "changes") == [2, aid]
        # Revoking the user closes its clients, and tells the module.
        bid = b.call("hd.auth")
        admin.call("hd.user", "revoke")
        assert b.is_closed()
        assert admin.call("hd.user", "changes") == [3, bid]
        # The new user is off: refused until enabled.
        with pytest.raises(TokaError, match="authentication refused"):
            a.call("hd.auth")
        assert admin.call("hd.user", "acl", "on") == 0
        assert admin.call("hd.user", "acl", "+nosuchcommand") == 1
        a.call("hd.auth")
        with pytest.raises(TokaError, match="NOPERM"):
            a.call("GET", "x")

        # An ACL user: deleting it closes the client it authenticated.
        admin.call("ACL", "SETUSER", "bob", "on", "nopass", "+@all", "~*")
        with srv.client() as d:
            did = d.call("hd.auth", "bob")
            assert d.call("ACL", "WHOAMI") == b"bob"
            admin.call("ACL", "DELUSER", "bob")
            assert d.is_closed()
            assert admin.call("hd.user", "changes")[1] == did
        with pytest.raises(TokaError, match="authentication refused"):
            admin.call("hd.auth", "bob")
        # Deauthenticating another client by id closes it.
        with srv.client() as e:
            eid = e.call("hd.auth")
            assert admin.call("hd.user", "deauth", eid) == 0
            assert e.is_closed()
            assert admin.call("hd.user", "changes")[1] == eid
        assert admin.call("hd.user", "deauth", 999999) == 1
        # A client going away tells the module too; unloading tells the rest.
        with srv.client() as f:
            fid = f.call("hd.auth")
        wait_until(lambda: admin.call("hd.user", "changes")[1] == fid)
        a.call("AUTH", "default", "x")
        a.call("hd.auth")
        assert admin.call("MODULE", "UNLOAD", "hellodict") == "OK"
        assert a.is_closed()


def test_access_time_metadata(start_server):
    srv = start_server(config=CONFIG + ["maxmemory-policy allkeys-lfu"])
    with srv.client() as c:
        c.call("SET", "k", "v")
        assert c.call("hv.lfu", "k", "100") == [0, 0, 100]
        assert c.call("OBJECT", "FREQ", "k") == 100
        assert c.call("hv.lfu", "k", "256") == [1, 0, 100]
        assert c.call("hv.lru", "k", "1000") == [1, 0, -1]
        assert c.call("hv.lfu", "missing") == [-1, 1, -1]
        c.call("CONFIG", "SET", "maxmemory-policy", "allkeys-lru")
        c.call("SET", "k", "v")
        setret, getret, idle = c.call("hv.lru", "k", "100000")
        assert (setret, getret) == (0, 0) and 99000 <= idle <= 102000
        assert 99 <= c.call("OBJECT", "IDLETIME", "k") <= 102
        assert c.call("hv.lfu", "k", "5") == [1, 0, -1]
        assert c.call("hv.lru", "missing", "5") == [1, 1, -1]


def test_reset_dataset_and_key_listing(srv):
    with srv.client() as c:
        c.call("SET", "a", "1")
        c.call("SELECT", 1)
        c.call("SET", "b", "1")
        assert c.call("hv.key", "dbsize") == 1
        assert c.call("hv.key", "randomkey") == b"b"
        assert c.call("hv.key", "reset") == "OK"
        assert c.call("DBSIZE") == 0
        c.call("SELECT", 0)
        assert c.call("DBSIZE") == 0
        assert c.call("hv.key", "randomkey") is None
        assert c.call("hd.cluster") == [1, 0, None, 0]  # no cluster: every member fails


def test_cluster_messages_between_two_nodes(start_server):
    from cluster_util import form_cluster
    cl = form_cluster(start_server, masters=1, replicas_per_master=1, extra=CONFIG)
    ida, idb = (i.encode() for i in cl.ids)
    with cl.client(0) as a, cl.client(1) as b:
        # To every node, then to one by id; an unknown target is refused.
        assert a.call("hd.cluster") == [0, 2, ida, 2]
        wait_until(lambda: b.call("hd.cluster", "received") == [[ida, 7, b"x"]])
        assert b.call("hd.cluster", "send", ida, "from b") == 0
        assert b.call("hd.cluster", "send", "0" * 40, "lost") == 1
        wait_until(lambda: a.call("hd.cluster", "received") == [[idb, 7, b"from b"]])
        # The node table as modules see it.
        view = {n[0]: n[1:] for n in a.call("hd.cluster", "nodes")}
        assert view[ida] == [b"127.0.0.1", cl.servers[0].port, 1 | 2, b""]
        assert view[idb][1:] == [cl.servers[1].port, 4, ida]
        assert b.call("hd.cluster", "nofailover") == "OK"
