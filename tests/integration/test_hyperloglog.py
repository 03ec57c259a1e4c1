"""HyperLogLog sketches: the byte layout of both forms, promotion, the cached
cardinality, PFADD / PFCOUNT / PFMERGE / PFDEBUG / PFSELFTEST, the error
bound, and refusal of foreign or corrupted strings."""

import math
import random
import struct

import pytest

from toka import TokaError

NOT_HLL = TokaError("WRONGTYPE Key is not a valid HyperLogLog string value.")
INVALID = TokaError("INVALIDOBJ Corrupted HLL object detected")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
M = 16384
DENSE_SIZE = 16 + 12288


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


# -- a model of the sketch, written from the format -------------------------------------

def murmur64a(data, seed=0xadc83b19):
    m, r, mask = 0xc6a4a7935bd1e995, 47, (1 << 64) - 1
    h = (seed ^ (len(data) * m)) & mask
    n8 = len(data) - len(data) % 8
    for i in range(0, n8, 8):
        k = struct.unpack_from("<Q", data, i)[0]
        k = (k * m) & mask
        k ^= k >> r
        k = (k * m) & mask
        h ^= k
        h = (h * m) & mask
    tail = data[n8:]
    if tail:
        for i, b in enumerate(tail):
            h ^= b << (8 * i)
        h = (h * m) & mask
    h ^= h >> r
    h = (h * m) & mask
    h ^= h >> r
    return h


def pat_len(ele):
    h = murmur64a(ele)
    index = h & (M - 1)
    h = (h >> 14) | (1 << 50)
    return index, (h & -h).bit_length()


def model_registers(elements):
    regs = [0] * M
    for e in elements:
        i, n = pat_len(e)
        regs[i] = max(regs[i], n)
    return regs


def dense_registers(blob):
    area = int.from_bytes(blob[16:], "little")
    return [(area >> (6 * i)) & 63 for i in range(M)]


def sparse_registers(blob):
    regs, p = [], 16
    while p < len(blob):
        b = blob[p]
        if b & 0x80:
            regs += [((b >> 2) & 31) + 1] * ((b & 3) + 1)
            p += 1
        elif b & 0x40:
            regs += [0] * ((((b & 63) << 8) | blob[p + 1]) + 1)
            p += 2
        else:
            regs += [0] * ((b & 63) + 1)
            p += 1
    assert len(regs) == M
    return regs


def registers_of(blob):
    assert blob[:4] == b"HYLL"
    return dense_registers(blob) if blob[4] == 0 else sparse_registers(blob)


def elements(prefix, n):
    return [("%s:%d" % (prefix, i)).encode() for i in range(n)]


def add_all(c, key, elems, batch=500):
    for i in range(0, len(elems), batch):
        c.execute("PFADD", key, *elems[i:i + batch])


# -- layout and representations ---------------------------------------------------------

def test_new_sketch_layout_and_empty_add(c):
    assert c.execute("PFADD", "h") == 1
    blob = c.execute("GET", "h")
    # creation is a change, so the cache starts stale
    assert blob == b"HYLL\x01\x00\x00\x00" + bytes(7) + b"\x80\x7f\xff"
    assert c.execute("PFCOUNT", "h") == 0
    assert c.execute("GET", "h")[8:16] == bytes(8)
    assert c.execute("PFDEBUG", "DECODE", "h") == b"Z:16384"
    assert c.execute("PFDEBUG", "ENCODING", "h") == "sparse"
    assert c.execute("PFADD", "h") == 0


def test_registers_match_the_model_in_both_forms(c):
    elems = elements("x", 300) + [b"", b"\x00\xff" * 9, b"12345678"]
    add_all(c, "h", elems)
    blob = c.execute("GET", "h")
    assert blob[4] == 1
    want = model_registers(elems)
    assert registers_of(blob) == want
    assert c.execute("PFDEBUG", "DECODE", "h").count(b"v:") > 0
    count = c.execute("PFCOUNT", "h")
    assert c.execute("PFDEBUG", "TODENSE", "h") == 1
    assert c.execute("PFDEBUG", "TODENSE", "h") == 0
    dense = c.execute("GET", "h")
    assert len(dense) == DENSE_SIZE and dense[4] == 0
    assert registers_of(dense) == want
    assert c.execute("PFDEBUG", "GETREG", "h") == want
    assert c.execute("PFCOUNT", "h") == count
    assert c.execute("PFDEBUG", "DECODE", "h") == TokaError("ERR HLL encoding is not sparse")
    assert c.execute("PFDEBUG", "ENCODING", "h") == "dense"


def test_promotion_by_sparse_max_bytes_and_same_count(c):
    elems = elements("p", 3000)
    c.execute("CONFIG", "SET", "hll-sparse-max-bytes", "3000")
    seen_sparse = False
    for i in range(0, len(elems), 50):
        c.execute("PFADD", "h", *elems[i:i + 50])
        blob = c.execute("GET", "h")
        if blob[4] == 1:
            seen_sparse = True
            assert len(blob) <= 3000
            assert registers_of(blob) == model_registers(elems[:i + 50])
    assert seen_sparse
    assert c.execute("PFDEBUG", "ENCODING", "h") == "dense"
    assert registers_of(c.execute("GET", "h")) == model_registers(elems)
    # a sketch kept sparse throughout gives the very same count
    c.execute("CONFIG", "SET", "hll-sparse-max-bytes", "100000")
    add_all(c, "s", elems)
    assert c.execute("PFDEBUG", "ENCODING", "s") == "sparse"
    assert c.execute("PFCOUNT", "s") == c.execute("PFCOUNT", "h")
    # the value survives a round trip through GET / SET
    c.execute("SET", "copy", c.execute("GET", "s"))
    assert c.execute("PFCOUNT", "copy") == c.execute("PFCOUNT", "s")
    assert c.execute("PFADD", "copy", *elems[:10]) == 0


# -- counting ---------------------------------------------------------------------------

def test_pfadd_pfcount_basics_and_cache(c):
    assert c.execute("PFADD", "h", "a", "b", "c") == 1
    assert c.execute("PFADD", "h", "a", "b", "c") == 0
    assert c.execute("PFCOUNT", "h") == 3
    blob = c.execute("GET", "h")
    assert struct.unpack_from("<Q", blob, 8)[0] == 3  # cached, valid
    assert c.execute("PFADD", "h", "d") == 1
    assert c.execute("GET", "h")[15] & 0x80  # stale after a change
    assert c.execute("PFCOUNT", "h") == 4
    assert c.execute("PFCOUNT", "missing") == 0
    # a forged cache value is what a valid cache replies
    forged = bytearray(c.execute("GET", "h"))
    forged[8:16] = struct.pack("<Q", 12345)
    c.execute("SET", "f", bytes(forged))
    assert c.execute("PFCOUNT", "f") == 12345


@pytest.mark.parametrize("n", [1000, 10000, 100000])
def test_estimate_within_error_bound(c, n):
    elems = elements("e%d" % n, n)
    add_all(c, "h", elems, batch=2000)
    est = c.execute("PFCOUNT", "h")
    # standard error 1.04/sqrt(16384) = 0.81%; five of them leave a wide margin
    assert abs(est - n) <= math.ceil(n * 0.0081 * 5), (est, n)
    c.execute("CONFIG", "SET", "hll-sparse-max-bytes", "0")
    add_all(c, "dense", elems[:50])
    assert c.execute("PFDEBUG", "ENCODING", "dense") == "dense"


def test_pfcount_union_and_pfmerge(c):
    a, b = elements("u", 3000), elements("u", 6000)[2000:]
    add_all(c, "a", a)
    add_all(c, "b", b)
    before = (c.execute("GET", "a"), c.execute("GET", "b"))
    union = c.execute("PFCOUNT", "a", "b", "missing")
    assert abs(union - 6000) <= 6000 * 0.05
    assert (c.execute("GET", "a"), c.execute("GET", "b")) == before
    assert c.execute("PFMERGE", "d", "a", "b", "missing") == "OK"
    assert c.execute("PFCOUNT", "d") == union
    assert registers_of(c.execute("GET", "d")) == model_registers(a + b)
    # the destination's own registers take part; a dense source makes it dense
    c.execute("PFADD", "small", "only-here")
    c.execute("PFDEBUG", "TODENSE", "b")
    assert c.execute("PFMERGE", "small", "b") == "OK"
    assert c.execute("PFDEBUG", "ENCODING", "small") == "dense"
    assert registers_of(c.execute("GET", "small")) == model_registers(b + [b"only-here"])
    assert c.execute("PFMERGE", "empty") == "OK"
    assert c.execute("PFCOUNT", "empty") == 0


# -- foreign and corrupted values -------------------------------------------------------

def corrupt_values():
    # a stale cache, so that counting has to read the body
    sparse = bytearray(b"HYLL\x01\x00\x00\x00" + bytes(7) + b"\x80\x7f\xff")
    cut_xzero = bytes(sparse[:17])                         # XZERO missing its second byte
    short = bytes(sparse[:16]) + b"\x7f\xfe"                 # covers 16383 registers
    long_ = bytes(sparse[:16]) + b"\x7f\xff\x80"             # runs past the last register
    val_over = bytes(sparse[:16]) + b"\x7f\xfc\x83\x83"      # VAL runs past the end
    return [cut_xzero, short, long_, val_over]


@pytest.mark.parametrize("value", [
    b"foo", b"HYLL", b"HYLL\x01\x00\x00\x00" + bytes(7), b"HYLX\x01\x00\x00\x00" + bytes(8) + b"\x7f\xff",
    b"HYLL\x02\x00\x00\x00" + bytes(8) + b"\x7f\xff", b"HYLL\xff\x00\x00\x00" + bytes(8) + b"\x7f\xff",
    b"HYLL\x00\x00\x00\x00" + bytes(DENSE_SIZE - 9), b"HYLL\x00\x00\x00\x00" + bytes(DENSE_SIZE - 7),
    12345678901234567,
])
def test_foreign_strings_are_refused(c, value):
    c.execute("SET", "k", value)
    c.execute("PFADD", "ok", "x")
    for args in (("PFADD", "k", "a"), ("PFCOUNT", "k"), ("PFCOUNT", "ok", "k"), ("PFMERGE", "d", "ok", "k"),
                 ("PFMERGE", "k", "ok"), ("PFDEBUG", "GETREG", "k")):
        assert c.execute(*args) == NOT_HLL, args
    assert c.execute("GET", "k") == (value if isinstance(value, bytes) else str(value).encode())
    assert c.execute("EXISTS", "d") == 0


@pytest.mark.parametrize("value", corrupt_values())
def test_corrupted_sparse_is_refused_and_left_alone(c, value):
    c.execute("SET", "k", value)
    c.execute("PFADD", "ok", "x")
    for args in (("PFADD", "k", "a"), ("PFCOUNT", "k"), ("PFCOUNT", "ok", "k"), ("PFMERGE", "d", "k"),
                 ("PFMERGE", "k", "ok"), ("PFDEBUG", "TODENSE", "k"), ("PFDEBUG", "GETREG", "k")):
        assert c.execute(*args) == INVALID, args
    assert c.execute("GET", "k") == value
    assert c.execute("EXISTS", "d") == 0


def test_dense_with_out_of_range_registers_is_bounded(c):
    # every register at 63: nothing beyond the histogram or the string is touched
    c.execute("SET", "k", b"HYLL\x00\x00\x00\x80" + bytes(7) + b"\x80" + b"\xff" * 12288)
    assert isinstance(c.execute("PFCOUNT", "k"), int)
    assert isinstance(c.execute("PFCOUNT", "k", "k"), int)
    assert c.execute("PFMERGE", "d", "k") == "OK"


def test_wrong_type_and_pfdebug_errors(c):
    c.execute("RPUSH", "l", "a")
    assert c.execute("PFADD", "l", "a") == WRONGTYPE
    assert c.execute("PFCOUNT", "l") == WRONGTYPE
    c.execute("PFADD", "h", "a")
    assert c.execute("PFDEBUG", "GETREG", "nokey") == TokaError("ERR The specified key does not exist")
    assert c.execute("PFDEBUG", "FROB", "h") == TokaError("ERR Unknown PFDEBUG subcommand 'FROB'")
    assert c.execute("PFDEBUG", "ENCODING", "h", "x") == \
        TokaError("ERR Wrong number of arguments for the 'ENCODING' subcommand")


def test_pfadd_notifies(c, server):
    c.execute("CONFIG", "SET", "notify-keyspace-events", "KEA")
    with server.client() as sub:
        sub.execute("PSUBSCRIBE", "__keyspace@0__:*")
        c.execute("PFADD", "h", "a")
        c.execute("PFADD", "h", "a")  # no change, no event
        c.execute("PFMERGE", "d", "h")
        got = [sub.read_reply() for _ in range(2)]
        assert [(m[2], m[3]) for m in got] == [(b"__keyspace@0__:h", b"pfadd"), (b"__keyspace@0__:d", b"pfadd")]


def test_pfselftest(c):
    assert c.execute("PFSELFTEST") == "OK"
