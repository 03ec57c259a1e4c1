"""Bit commands over strings: SETBIT/GETBIT, BITCOUNT, BITPOS, BITOP and
BITFIELD / BITFIELD_RO, checked against small Python models."""

import random

import pytest

from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_INT = TokaError("ERR value is not an integer or out of range")
BAD_OFFSET = TokaError("ERR bit offset is not an integer or out of range")
BAD_BIT = TokaError("ERR bit is not an integer or out of range")
BAD_BITPOS_BIT = TokaError("ERR The bit argument must be 1 or 0.")
BAD_TYPE = TokaError("ERR Invalid bitfield type. Use something like i16 u8. "
                     "Note that u64 is not supported but i64 is.")
WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


def make_non_string(c, key):
    for cmd in (("RPUSH", key, "a"), ("SADD", key, "a"), ("HSET", key, "f", "v")):
        if not isinstance(c.execute(*cmd), TokaError):
            return
    pytest.skip("no non-string type in this build")


# -- SETBIT / GETBIT ------------------------------------------------------------------

def test_setbit_getbit_layout_and_growth(c):
    assert c.execute("SETBIT", "k", 7, 1) == 0
    assert c.execute("GET", "k") == b"\x01"
    assert c.execute("SETBIT", "k", 0, 1) == 0
    assert c.execute("GET", "k") == b"\x81"
    assert c.execute("SETBIT", "k", 0, 0) == 1
    assert c.execute("SETBIT", "k", 23, 1) == 0
    assert c.execute("GET", "k") == b"\x01\x00\x01"
    assert [c.execute("GETBIT", "k", i) for i in (7, 8, 23, 24, 100000)] == [1, 0, 1, 0, 0]
    assert c.execute("GETBIT", "missing", 5) == 0
    # integer-encoded strings are read through their decimal text: "1" is 0x31
    c.execute("SET", "n", 1)
    assert [c.execute("GETBIT", "n", i) for i in range(8)] == [0, 0, 1, 1, 0, 0, 0, 1]
    assert c.execute("SETBIT", "n", 6, 1) == 0
    assert c.execute("GET", "n") == b"3"


@pytest.mark.parametrize("args, err", [
    (("SETBIT", "k", 0, 2), BAD_BIT),
    (("SETBIT", "k", 0, "x"), BAD_BIT),
    (("SETBIT", "k", -1, 1), BAD_OFFSET),
    (("SETBIT", "k", "1.5", 1), BAD_OFFSET),
    (("SETBIT", "k", 536870912 * 8, 1), BAD_OFFSET),
    (("GETBIT", "k", -1), BAD_OFFSET),
])
def test_setbit_errors_create_nothing(c, args, err):
    assert c.execute(*args) == err
    assert c.execute("EXISTS", "k") == 0


def test_largest_offset_is_accepted(server):
    with server.client() as c:
        c.execute("CONFIG", "SET", "proto-max-bulk-len", "1mb")
        top = 1024 * 1024 * 8 - 1
        assert c.execute("SETBIT", "k", top + 1, 1) == BAD_OFFSET
        assert c.execute("SETBIT", "k", top, 1) == 0
        assert c.execute("STRLEN", "k") == 1024 * 1024
        assert c.execute("BITCOUNT", "k") == 1
        assert c.execute("BITPOS", "k", 1) == top


def test_bit_commands_wrong_type(c):
    make_non_string(c, "l")
    for args in (("SETBIT", "l", 0, 1), ("GETBIT", "l", 0), ("BITCOUNT", "l"), ("BITPOS", "l", 1),
                 ("BITFIELD", "l", "GET", "u8", 0), ("BITFIELD", "l", "SET", "u8", 0, 1),
                 ("BITOP", "OR", "d", "l")):
        assert c.execute(*args) == WRONGTYPE, args
    assert c.execute("EXISTS", "d") == 0


# -- BITCOUNT / BITPOS ----------------------------------------------------------------

def norm(start, end, n):
    if start < 0:
        start += n
    if end < 0:
        end += n
    start = max(start, 0)
    end = max(end, 0)
    end = min(end, n - 1)
    return start, end


def model_bitcount(data, start, end):
    if start < 0 and end < 0 and start > end:
        return 0
    s, e = norm(start, end, len(data))
    return 0 if s > e else sum(bin(b).count("1") for b in data[s:e + 1])


def model_bitpos(data, bit, start=None, end=None):
    n = len(data)
    s, e = norm(0 if start is None else start, n - 1 if end is None else end, n)
    if s > e:
        return -1
    for i in range(s * 8, (e + 1) * 8):
        if (data[i // 8] >> (7 - i % 8)) & 1 == bit:
            return i
    if bit == 1 or end is not None:
        return -1
    return (e + 1) * 8


def test_bitcount_bitpos_against_model(c):
    rng = random.Random(7)
    # long enough for the word loops, with runs of 0x00 / 0xff that they skip
    samples = [b"", b"\xff\xff", b"\x00\x00\x01", bytes(100) + b"\x10" + b"\xff" * 50,
               b"\xff" * 77 + b"\xfe" + bytes(9)]
    samples += [bytes(rng.choice((0, 255, rng.randrange(256))) for _ in range(rng.randrange(1, 90)))
                for _ in range(8)]
    for data in samples:
        c.execute("SET", "k", data)
        n = len(data)
        assert c.execute("BITCOUNT", "k") == model_bitcount(data, 0, -1)
        for bit in (0, 1):
            assert c.execute("BITPOS", "k", bit) == model_bitpos(data, bit), (data, bit)
        for _ in range(12):
            s, e = rng.randint(-n - 3, n + 3), rng.randint(-n - 3, n + 3)
            assert c.execute("BITCOUNT", "k", s, e) == model_bitcount(data, s, e), (data, s, e)
            for bit in (0, 1):
                assert c.execute("BITPOS", "k", bit, s) == model_bitpos(data, bit, s), (data, s)
                assert c.execute("BITPOS", "k", bit, s, e) == model_bitpos(data, bit, s, e), (data, s, e)


def test_bitcount_bitpos_edges_and_errors(c):
    c.execute("SET", "k", b"\xff\xff")
    assert c.execute("BITPOS", "k", 0) == 16
    assert c.execute("BITPOS", "k", 0, 0, 1) == -1
    assert c.execute("BITCOUNT", "k", -1, -2) == 0
    assert c.execute("BITCOUNT", "k", 0) == SYNTAX
    assert c.execute("BITCOUNT", "k", 0, 1, 2) == SYNTAX
    assert c.execute("BITCOUNT", "k", "a", 1) == NOT_INT
    assert c.execute("BITPOS", "k", 1, 0, 1, 2) == SYNTAX
    assert c.execute("BITPOS", "k", 2) == BAD_BITPOS_BIT
    assert c.execute("BITPOS", "missing", 1) == -1
    assert c.execute("BITPOS", "missing", 0) == 0
    assert c.execute("BITCOUNT", "missing") == 0
    c.execute("SET", "n", 255)  # "255" = 0x32 0x35 0x35
    assert c.execute("BITCOUNT", "n") == 3 + 4 + 4
    assert c.execute("BITPOS", "n", 1) == 2


# -- BITOP ----------------------------------------------------------------------------

def test_bitop_against_model(c):
    rng = random.Random(3)
    ops = {"AND": lambda x, y: x & y, "OR": lambda x, y: x | y, "XOR": lambda x, y: x ^ y}
    for _ in range(10):
        srcs = [bytes(rng.randrange(256) for _ in range(rng.choice((0, 5, 31, 40, 97))))
                for _ in range(rng.randint(1, 4))]
        for i, s in enumerate(srcs):
            c.execute("SET", "s%d" % i, s)
        keys = ["s%d" % i for i in range(len(srcs))]
        n = max(len(s) for s in srcs)
        for name, f in ops.items():
            want = bytearray(srcs[0].ljust(n, b"\0"))
            for s in srcs[1:]:
                s = s.ljust(n, b"\0")
                for j in range(n):
                    want[j] = f(want[j], s[j])
            assert c.execute("BITOP", name, "d", *keys) == n
            assert c.execute("GET", "d") == (bytes(want) if n else None)
        assert c.execute("BITOP", "not", "d", "s0") == len(srcs[0])
        assert c.execute("GET", "d") == (bytes(255 - b for b in srcs[0]) if srcs[0] else None)


def test_bitop_missing_keys_integers_and_errors(c):
    c.execute("SET", "a", b"\xff\x0f")
    assert c.execute("BITOP", "AND", "d", "a", "missing") == 2
    assert c.execute("GET", "d") == b"\x00\x00"
    c.execute("SET", "n", 12)
    assert c.execute("BITOP", "OR", "d", "n") == 2
    assert c.execute("GET", "d") == b"12"
    # an empty result deletes the destination
    c.execute("EXPIRE", "d", 100)
    assert c.execute("BITOP", "OR", "d", "m1", "m2") == 0
    assert c.execute("EXISTS", "d") == 0
    c.execute("SET", "d", "x")
    c.execute("EXPIRE", "d", 100)
    assert c.execute("BITOP", "XOR", "d", "a") == 2
    assert c.execute("TTL", "d") == -1
    assert c.execute("BITOP", "NOT", "d", "a", "b") == \
        TokaError("ERR BITOP NOT must be called with a single source key.")
    assert c.execute("BITOP", "NAND", "d", "a") == SYNTAX
    assert c.execute("GET", "d") == b"\xff\x0f"


# -- BITFIELD -------------------------------------------------------------------------

def test_bitfield_basic_and_offsets(c):
    assert c.execute("BITFIELD", "k", "SET", "u8", 0, 255, "GET", "u8", 0) == [0, 255]
    assert c.execute("BITFIELD", "k", "GET", "i8", 0, "GET", "u4", 4, "GET", "i4", 2) == [-1, 15, -1]
    assert c.execute("BITFIELD", "k", "SET", "u8", "#1", 0xA5) == [0]
    assert c.execute("GET", "k") == b"\xff\xa5"
    assert c.execute("BITFIELD", "k", "GET", "i8", "#1", "GET", "u16", 0, "GET", "u8", 100) == [-91, 0xffa5, 0]
    # fields across byte borders are big-endian bit strings
    assert c.execute("BITFIELD", "x", "SET", "u12", 4, 0xabc, "GET", "u16", 0) == [0, 0x0abc]
    assert c.execute("BITFIELD", "z", "SET", "i64", 3, -2, "GET", "i64", 3) == [0, -2]
    assert c.execute("BITFIELD", "y", "SET", "u63", 1, 2**63 - 1, "GET", "i64", 0) == [0, 2**63 - 1]
    assert c.execute("STRLEN", "y") == 8
    assert c.execute("BITFIELD", "k") == []
    assert c.execute("BITFIELD", "missing", "GET", "i32", 0) == [0]
    assert c.execute("BITFIELD_RO", "k", "GET", "u8", "#1") == [0xa5]
    assert c.execute("EXISTS", "missing") == 0


def wrap(v, bits, signed):
    v &= (1 << bits) - 1
    if signed and v >= 1 << (bits - 1):
        v -= 1 << bits
    return v


@pytest.mark.parametrize("typ", ["u1", "u2", "u8", "u63", "i1", "i2", "i8", "i63", "i64"])
def test_bitfield_overflow_modes_against_model(c, typ):
    signed, bits = typ[0] == "i", int(typ[1:])
    lo, hi = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    incrs = [1, -1, 2, -3, 2**63 - 1, -2**63, hi, lo - 1 if lo - 1 >= -2**63 else -2**63]
    starts = [lo, hi, 0, (lo + hi) // 2]
    for mode in ("WRAP", "SAT", "FAIL"):
        for start in starts:
            for incr in incrs:
                c.execute("BITFIELD", "k", "SET", typ, 5, start)
                total = start + incr
                if lo <= total <= hi:
                    want = total
                elif mode == "WRAP":
                    want = wrap(total, bits, signed)
                elif mode == "SAT":
                    want = hi if total > hi else lo
                else:
                    want = None
                got = c.execute("BITFIELD", "k", "OVERFLOW", mode, "INCRBY", typ, 5, incr, "GET", typ, 5)
                assert got == [want, start if want is None else want], (mode, start, incr)
            # SET checks its value against the field's range the same way
            for value in (hi + 1 if hi < 2**63 - 1 else None, lo - 1 if lo > -2**63 else None, -1, hi):
                if value is None:
                    continue
                c.execute("BITFIELD", "k", "SET", typ, 5, 0)
                if lo <= value <= hi:
                    want = value
                elif mode == "WRAP":
                    want = wrap(value, bits, signed)
                elif mode == "SAT":
                    want = hi if value > hi else lo
                else:
                    want = None
                got = c.execute("BITFIELD", "k", "OVERFLOW", mode, "SET", typ, 5, value, "GET", typ, 5)
                assert got == [None if want is None else 0, 0 if want is None else want], (mode, value)


def test_bitfield_overflow_applies_to_following_ops(c):
    assert c.execute("BITFIELD", "k", "INCRBY", "u2", 100, 1, "OVERFLOW", "SAT", "INCRBY", "u2", 102, 1) == [1, 1]
    assert c.execute("BITFIELD", "k", "INCRBY", "u2", 100, 4,
                     "OVERFLOW", "FAIL", "INCRBY", "u2", 100, 4, "OVERFLOW", "WRAP", "INCRBY", "u2", 100, 3) \
        == [1, None, 0]


@pytest.mark.parametrize("args, err", [
    (("BITFIELD", "k", "GET", "u64", 0), BAD_TYPE),
    (("BITFIELD", "k", "GET", "i65", 0), BAD_TYPE),
    (("BITFIELD", "k", "GET", "u0", 0), BAD_TYPE),
    (("BITFIELD", "k", "GET", "x8", 0), BAD_TYPE),
    (("BITFIELD", "k", "GET", "u8", -1), BAD_OFFSET),
    (("BITFIELD", "k", "GET", "u8", "#-1"), BAD_OFFSET),
    (("BITFIELD", "k", "GET", "i64", "#9223372036854775807"), BAD_OFFSET),
    (("BITFIELD", "k", "SET", "u8", 4294967296 * 8, 1), BAD_OFFSET),
    (("BITFIELD", "k", "SET", "u8", 0, "x"), NOT_INT),
    (("BITFIELD", "k", "SET", "u8", 0), SYNTAX),
    (("BITFIELD", "k", "GET", "u8"), SYNTAX),
    (("BITFIELD", "k", "FOO", "u8", 0), SYNTAX),
    (("BITFIELD", "k", "OVERFLOW"), SYNTAX),
    (("BITFIELD", "k", "OVERFLOW", "BOUNCE", "SET", "u8", 0, 1), TokaError("ERR Invalid OVERFLOW type specified")),
    (("BITFIELD", "k", "SET", "u8", 0, 1, "GET", "u64", 0), BAD_TYPE),
    (("BITFIELD_RO", "k", "SET", "u8", 0, 1), TokaError("ERR BITFIELD_RO only supports the GET subcommand")),
    (("BITFIELD_RO", "k", "INCRBY", "u8", 0, 1), TokaError("ERR BITFIELD_RO only supports the GET subcommand")),
])
def test_bitfield_errors_change_nothing(c, args, err):
    assert c.execute(*args) == err
    assert c.execute("EXISTS", "k") == 0


def test_bit_writes_notify_and_count_dirty(c, server):
    c.execute("CONFIG", "SET", "notify-keyspace-events", "KEA")
    with server.client() as sub:
        sub.execute("PSUBSCRIBE", "__keyspace@0__:*")
        c.execute("SETBIT", "k", 1, 1)
        c.execute("BITFIELD", "k", "SET", "u8", 0, 1)
        c.execute("BITOP", "NOT", "d", "k")
        c.execute("BITOP", "AND", "d", "nope")
        got = [sub.read_reply() for _ in range(4)]
        assert [(m[2], m[3]) for m in got] == [(b"__keyspace@0__:k", b"setbit"), (b"__keyspace@0__:k", b"setbit"),
                                               (b"__keyspace@0__:d", b"set"), (b"__keyspace@0__:d", b"del")]
