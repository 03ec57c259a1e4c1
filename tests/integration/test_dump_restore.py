"""DUMP and RESTORE: payloads of every type and encoding moved between keys,
the options, every error reply, and payloads that lie about their content."""

import struct
import time

import pytest

from conftest import info_field
from toka import TokaError

BUSYKEY = TokaError("BUSYKEY Target key name already exists.")
BAD_PAYLOAD = TokaError("ERR DUMP payload version or checksum are wrong")
BAD_DATA = TokaError("ERR Bad data format")
SYNTAX = TokaError("ERR syntax error")


def crc64(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x95AC9329AC4BC9B5 if crc & 1 else crc >> 1
    return crc


def payload(body, version=9):
    """A payload around a raw value body, with a correct checksum."""
    data = body + struct.pack("<H", version)
    return data + struct.pack("<Q", crc64(data))


def ziplist(*items):
    """A ziplist of short strings (under 64 bytes each)."""
    entries, prev, offsets = b"", 0, []
    for item in items:
        offsets.append(10 + len(entries))
        entry = bytes([prev, len(item)]) + item
        entries += entry
        prev = len(entry)
    total = 10 + len(entries) + 1
    tail = offsets[-1] if offsets else 10
    return struct.pack("<IIH", total, tail, len(items)) + entries + b"\xff"


def blob(data):
    assert len(data) < 64
    return bytes([len(data)]) + data


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


def contents(c, key):
    kind = c.call("TYPE", key)
    if kind == "string":
        return c.call("GET", key)
    if kind == "list":
        return c.call("LRANGE", key, 0, -1)
    if kind == "set":
        return sorted(c.call("SMEMBERS", key))
    if kind == "zset":
        return c.call("ZRANGE", key, 0, -1, "WITHSCORES")
    if kind == "hash":
        return sorted(c.call("HGETALL", key))
    if kind == "stream":
        return c.call("XRANGE", key, "-", "+"), c.call("XINFO", "STREAM", key, "FULL", "COUNT", 0)
    raise AssertionError(kind)


def fill_every_encoding(c):
    c.call("SET", "s:int", 12345)
    c.call("SET", "s:big", "9" * 30)
    c.call("SET", "s:embstr", "hello")
    c.call("SET", "s:raw", "abc" * 1000)
    c.call("RPUSH", "l:small", "a", 1, "b")
    c.call("RPUSH", "l:big", *[f"element-{i}" * 3 for i in range(2000)])
    c.call("SADD", "set:intset", 1, 2, 3, -70000, 2 ** 40)
    c.call("SADD", "set:table", "x", "y", *range(600))
    c.call("ZADD", "z:ziplist", 1, "a", 2.5, "b", "-inf", "c")
    c.call("ZADD", "z:skiplist", *[x for i in range(300) for x in (i / 3, f"m{i}")])
    c.call("HSET", "h:ziplist", "f", "v", "n", 1)
    c.call("HSET", "h:table", *[x for i in range(700) for x in (f"f{i}", i)])
    c.call("HSET", "h:longvalue", "f", "v" * 100)
    for i in range(250):
        c.call("XADD", "x:groups", f"{i + 1}-0", "f", i, *(("g", "h") if i % 3 else ()))
    c.call("XDEL", "x:groups", "2-0", "120-0")
    c.call("XGROUP", "CREATE", "x:groups", "g1", "0")
    c.call("XREADGROUP", "GROUP", "g1", "alice", "COUNT", 4, "STREAMS", "x:groups", ">")
    c.call("XREADGROUP", "GROUP", "g1", "bob", "COUNT", 2, "STREAMS", "x:groups", ">")
    c.call("XGROUP", "CREATECONSUMER", "x:groups", "g1", "idle")
    c.call("XGROUP", "CREATE", "x:groups", "g2", "$")
    c.call("XDEL", "x:groups", "3-0")
    c.call("XGROUP", "CREATE", "x:empty", "g", "$", "MKSTREAM")


def test_every_type_and_encoding_round_trips(c):
    fill_every_encoding(c)
    keys = sorted(c.call("KEYS", "*"))
    for key in keys:
        data = c.call("DUMP", key)
        assert isinstance(data, bytes)
        copy = b"copy-" + key
        assert c.call("RESTORE", copy, 0, data) == "OK"
        assert contents(c, copy) == contents(c, key), key
        assert c.call("OBJECT", "ENCODING", copy) == c.call("OBJECT", "ENCODING", key), key
        assert c.call("TTL", copy) == -1
        # The serialised size is the length of the value body DUMP wrote.
        size = int(str(c.call("DEBUG", "OBJECT", key)).split("serializedlength:")[1].split()[0])
        assert size == len(data) - 11, key
    assert c.call("DUMP", "nosuchkey") is None


def test_ttl_replace_and_absttl(c):
    c.call("SET", "src", "value")
    data = c.call("DUMP", "src")
    assert c.call("RESTORE", "k", 100000, data) == "OK"
    assert 0 < c.call("PTTL", "k") <= 100000
    assert c.execute("RESTORE", "k", 0, data) == BUSYKEY
    c.call("SET", "other", "x")
    assert c.call("RESTORE", "other", 0, data, "REPLACE") == "OK"
    assert c.call("GET", "other") == b"value" and c.call("TTL", "other") == -1

    deadline = int(time.time() * 1000) + 500000
    assert c.call("RESTORE", "abs", deadline, data, "ABSTTL") == "OK"
    assert 400000 < c.call("PTTL", "abs") <= 500000

    # An expiry already in the past stores nothing; with REPLACE the old key goes.
    assert c.call("RESTORE", "gone", 1, data, "ABSTTL") == "OK"
    assert c.call("EXISTS", "gone") == 0
    c.call("SET", "old", "x")
    assert c.call("RESTORE", "old", 1, data, "ABSTTL", "REPLACE") == "OK"
    assert c.call("EXISTS", "old") == 0


def test_option_and_payload_errors(c):
    c.call("SET", "src", "value")
    data = c.call("DUMP", "src")
    good_body = data[:-10]
    cases = [
        (("k", -1, data), TokaError("ERR Invalid TTL value, must be >= 0")),
        (("k", "x", data), TokaError("ERR value is not an integer or out of range")),
        (("k", 0, data, "IDLETIME", -1), TokaError("ERR Invalid IDLETIME value, must be >= 0")),
        (("k", 0, data, "FREQ", 256), TokaError("ERR Invalid FREQ value, must be >= 0 and <= 255")),
        (("k", 0, data, "FREQ", -1), TokaError("ERR Invalid FREQ value, must be >= 0 and <= 255")),
        (("k", 0, data, "IDLETIME", 1, "FREQ", 1), SYNTAX),
        (("k", 0, data, "FREQ", 1, "IDLETIME", 1), SYNTAX),
        (("k", 0, data, "BOGUS"), SYNTAX),
        (("k", 0, data, "IDLETIME"), SYNTAX),
        (("k", 0, b"short"), BAD_PAYLOAD),
        (("k", 0, data[:-1] + bytes([data[-1] ^ 1])), BAD_PAYLOAD),
        (("k", 0, bytes([data[0] ^ 0x40]) + data[1:]), BAD_PAYLOAD),
        (("k", 0, payload(good_body, version=10)), BAD_PAYLOAD),
        (("k", 0, payload(b"\x08" + blob(b"x"))), BAD_DATA),        # no type 8
        (("k", 0, payload(b"\x00")), BAD_DATA),                     # string cut short
        (("k", 0, payload(good_body + b"extra")), BAD_DATA),        # bytes after the value
        (("k", 0, payload(b"\x07\x05")), BAD_DATA),                 # module value, no modules
        (("k", 0, payload(b"\x02\x02" + blob(b"a") + blob(b"a"))), BAD_DATA),  # duplicate member
    ]
    for args, error in cases:
        assert c.execute("RESTORE", *args) == error, args
    assert c.call("EXISTS", "k") == 0
    # An older payload version is accepted.
    assert c.call("RESTORE", "k", 0, payload(good_body, version=7)) == "OK"
    assert c.call("GET", "k") == b"value"


def test_idletime_and_freq(start_server):
    lru = start_server(config=["maxmemory-policy allkeys-lru"])
    with lru.client() as c:
        c.call("SET", "src", "v")
        data = c.call("DUMP", "src")
        assert c.call("RESTORE", "k", 0, data, "IDLETIME", 1000) == "OK"
        assert c.call("OBJECT", "IDLETIME", "k") >= 1000
    lfu = start_server(config=["maxmemory-policy allkeys-lfu"])
    with lfu.client() as c:
        c.call("SET", "src", "v")
        data = c.call("DUMP", "src")
        assert c.call("RESTORE", "k", 0, data, "FREQ", 100) == "OK"
        assert c.call("OBJECT", "FREQ", "k") == 100


# A hash ziplist holding one field twice: well formed, but not a hash.
DUP_FIELD_HASH = payload(b"\x0d" + blob(ziplist(b"f", b"1", b"f", b"2")))


@pytest.mark.server_config("sanitize-dump-payload yes")
def test_deep_sanitization_refuses_broken_blobs(c):
    before = int(info_field(c, "dump_payload_sanitizations", "stats"))
    assert c.execute("RESTORE", "h", 0, DUP_FIELD_HASH) == BAD_DATA
    assert int(info_field(c, "dump_payload_sanitizations", "stats")) == before + 1
    broken = [
        b"\x0d" + blob(b"\x00" * 11),                                  # hash ziplist of zeros
        b"\x0c" + blob(ziplist(b"a")),                                 # odd element count
        b"\x0c" + blob(ziplist(b"a", b"nan")),                         # a score that is no number
        b"\x0b" + blob(struct.pack("<II", 2, 2) + struct.pack("<hh", 5, 5)),  # intset not ascending
        b"\x0e\x01" + blob(ziplist(b"a", b"b")[:-1] + b"\x00"),        # node without its end byte
        b"\x09" + blob(b"\x01\x05ab\xff"),                             # zipmap running past its end
    ]
    for body in broken:
        assert c.execute("RESTORE", "x", 0, payload(body)) == BAD_DATA, body
    assert c.call("DBSIZE") == 0
    # Well-formed blobs still load.
    assert c.call("RESTORE", "h", 0, payload(b"\x0d" + blob(ziplist(b"f", b"1", b"g", b"2")))) == "OK"
    assert sorted(c.call("HGETALL", "h")) == [b"1", b"2", b"f", b"g"]


@pytest.mark.server_config("sanitize-dump-payload no")
def test_without_deep_sanitization_only_the_shape_is_checked(c):
    assert c.call("RESTORE", "h", 0, DUP_FIELD_HASH) == "OK"
    assert int(info_field(c, "dump_payload_sanitizations", "stats")) == 0
    # The shallow checks still refuse a blob whose header lies.
    assert c.execute("RESTORE", "x", 0, payload(b"\x0d" + blob(b"\x00" * 11))) == BAD_DATA


def stream_body(group_pel, consumer_ids):
    """A stream value without entries (last ID 5-5) and one group "g" (last
    delivered 5-5) whose consumer "c" (seen at 1000) lists consumer_ids."""
    raw = lambda ms, seq: struct.pack(">QQ", ms, seq)
    pel = bytes([len(group_pel)]) + b"".join(raw(*i) + struct.pack("<q", 1234) + b"\x03" for i in group_pel)
    consumer = blob(b"c") + struct.pack("<q", 1000) + bytes([len(consumer_ids)]) + b"".join(raw(*i) for i in consumer_ids)
    return b"\x0f" + b"\x00" + b"\x00\x05\x05" + b"\x01" + blob(b"g") + b"\x05\x05" + pel + b"\x01" + consumer


@pytest.mark.parametrize("sanitize", ["yes", "no"])
def test_stream_group_records_are_checked(c, sanitize):
    c.call("CONFIG", "SET", "sanitize-dump-payload", sanitize)
    assert c.call("RESTORE", "s", 0, payload(stream_body([(1, 1)], [(1, 1)]))) == "OK"
    assert c.call("XLEN", "s") == 0
    [(entry_id, owner, _, deliveries)] = c.call("XPENDING", "s", "g", "-", "+", 10)
    assert (entry_id, owner, deliveries) == (b"1-1", b"c", 3)
    broken = [
        stream_body([], [(1, 1)]),                # consumer entry missing from the group
        stream_body([(1, 1)], []),                # pending entry without owner
        stream_body([(1, 1), (1, 1)], [(1, 1)]),  # group entry twice
        stream_body([(1, 1)], [(1, 1), (1, 1)]),  # consumer entry twice
        stream_body([(1, 1)], [(1, 1)])[:-3],     # cut short
    ]
    for body in broken:
        assert c.execute("RESTORE", "x", 0, payload(body)) == BAD_DATA, body
    assert c.call("DBSIZE") == 1


LLONG_MIN, LLONG_MAX = -2**63, 2**63 - 1
CLAIMABLE = [("XADD", "s", "1-1", "f", "v"), ("XGROUP", "CREATE", "s", "g", "0"),
             ("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", ">")]


# A client's number scaled into another unit (idle seconds into clock ticks,
# an idle time into a delivery time) is bounded before the arithmetic: beyond
# the range it stands for the oldest, or the newest, time there is.
@pytest.mark.parametrize("setup, cmd, reply, probe, check", [
    ([], ("RESTORE", "k", 0, payload(b"\x00" + blob(b"v")), "IDLETIME", LLONG_MAX), "OK",
     ("OBJECT", "IDLETIME", "k"), lambda idle: idle >= (2**24 - 1) // 2),
    (CLAIMABLE, ("XCLAIM", "s", "g", "b", 0, "1-1", "IDLE", LLONG_MIN, "JUSTID"), [b"1-1"],
     ("XPENDING", "s", "g", "-", "+", 10), lambda p: p[0][1] == b"b" and 0 <= p[0][2] < 3600 * 1000),
], ids=["restore-idletime", "xclaim-idle"])
def test_huge_client_numbers_are_bounded_before_scaling(c, setup, cmd, reply, probe, check):
    for s in setup:
        c.call(*s)
    assert c.call(*cmd) == reply
    value = c.call(*probe)
    assert check(value), value
