"""OBJECT and MEMORY: value encodings as clients see them, reference counts,
access time and frequency, the memory usage estimate, statistics and the
doctor's report."""

import pytest

from toka import TokaError

SYNTAX = TokaError("ERR syntax error")
NOT_INT = TokaError("ERR value is not an integer or out of range")
SHARED = 2147483647
LFU_SELECTED = TokaError(
    "ERR An LFU maxmemory policy is selected, idle time not tracked. Please note that when "
    "switching between policies at runtime LRU and LFU data will take some time to adjust.")
LFU_NOT_SELECTED = TokaError(
    "ERR An LFU maxmemory policy is not selected, access frequency not tracked. Please note that "
    "when switching between policies at runtime LRU and LFU data will take some time to adjust.")

OBJECT_HELP = [
    "OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "ENCODING <key>",
    "    Return the kind of internal representation used in order to store the value",
    "    associated with a <key>.",
    "FREQ <key>",
    "    Return the access frequency index of the <key>. The returned integer is",
    "    proportional to the logarithm of the recent access frequency of the key.",
    "IDLETIME <key>",
    "    Return the idle time of the <key>, that is the approximated number of",
    "    seconds elapsed since the last access to the key.",
    "REFCOUNT <key>",
    "    Return the number of references of the value associated with the specified",
    "    <key>.",
    "HELP",
    "    Prints this help.",
]

MEMORY_HELP = [
    "MEMORY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "DOCTOR",
    "    Return memory problems reports.",
    "MALLOC-STATS    Return internal statistics report from the memory allocator.",
    "PURGE",
    "    Attempt to purge dirty pages for reclamation by the allocator.",
    "STATS",
    "    Return information about the memory usage of the server.",
    "USAGE <key> [SAMPLES <count>]",
    "    Return memory in bytes used by <key> and its value. Nested values are",
    "    sampled up to <count> times (default: 5).",
    "HELP",
    "    Prints this help.",
]

STATS_HEAD = ["peak.allocated", "total.allocated", "startup.allocated", "replication.backlog",
              "clients.slaves", "clients.normal", "aof.buffer", "lua.caches"]
STATS_TAIL = ["overhead.total", "keys.count", "keys.bytes-per-key", "dataset.bytes",
              "dataset.percentage", "peak.percentage", "allocator.allocated", "allocator.active",
              "allocator.resident", "allocator-fragmentation.ratio", "allocator-fragmentation.bytes",
              "allocator-rss.ratio", "allocator-rss.bytes", "rss-overhead.ratio",
              "rss-overhead.bytes", "fragmentation", "fragmentation.bytes"]
STATS_DOUBLES = {"dataset.percentage", "peak.percentage", "allocator-fragmentation.ratio",
                 "allocator-rss.ratio", "rss-overhead.ratio", "fragmentation"}


def subcommand_error(sub, cmd):
    return TokaError("ERR Unknown subcommand or wrong number of arguments for '%s'. Try %s HELP."
                     % (sub, cmd))


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


# -- OBJECT ------------------------------------------------------------------------

ENCODINGS = [
    (b"123", "int"),
    (b"0", "int"),
    (b"-1", "int"),
    (b"9223372036854775807", "int"),
    (b"-9223372036854775808", "int"),
    (b"9223372036854775808", "embstr"),    # overflows a signed 64-bit value
    (b"12345678901234567890", "embstr"),
    (b"0123", "embstr"),                   # leading zero
    (b"-0", "embstr"),
    (b"+1", "embstr"),
    (b" 1", "embstr"),
    (b"1.5", "embstr"),
    (b"", "embstr"),
    (b"x" * 44, "embstr"),
    (b"x" * 45, "raw"),
    (b"1" * 45, "raw"),
]


def test_object_encoding_of_strings(c):
    for i, (value, encoding) in enumerate(ENCODINGS):
        key = "k%d" % i
        c.call("SET", key, value)
        assert c.call("OBJECT", "ENCODING", key) == encoding.encode(), value
        assert c.call("GET", key) == value


def test_object_refcount_shares_small_integers(c):
    c.call("SET", "small", "100")
    c.call("SET", "big", "10000")
    c.call("SET", "text", "hello")
    assert c.call("OBJECT", "REFCOUNT", "small") == SHARED
    assert c.call("OBJECT", "REFCOUNT", "big") == 1
    assert c.call("OBJECT", "REFCOUNT", "text") == 1


@pytest.mark.server_config("maxmemory 100mb", "maxmemory-policy allkeys-lru")
def test_object_refcount_without_sharing_under_lru(c):
    c.call("SET", "small", "100")
    assert c.call("OBJECT", "REFCOUNT", "small") == 1
    assert c.call("OBJECT", "ENCODING", "small") == b"int"


def test_object_missing_key_and_syntax(c):
    for sub in ("ENCODING", "REFCOUNT", "IDLETIME", "FREQ"):
        # A missing key is checked before the policy: FREQ replies null here too.
        assert c.call("OBJECT", sub, "nosuchkey") is None
        assert c.execute("OBJECT", sub.lower(), "k", "extra") == subcommand_error(sub.lower(), "OBJECT")
        assert c.execute("OBJECT", sub) == subcommand_error(sub, "OBJECT")
    assert c.execute("OBJECT", "NOPE", "k") == subcommand_error("NOPE", "OBJECT")
    assert c.execute("OBJECT", "HELP", "x") == subcommand_error("HELP", "OBJECT")
    assert c.execute("OBJECT") == TokaError("ERR wrong number of arguments for 'object' command")
    assert [l for l in c.call("object", "help")] == OBJECT_HELP


def test_object_idletime_and_freq_without_lfu(c):
    c.call("SET", "k", "v")
    idle = c.call("OBJECT", "IDLETIME", "k")
    assert isinstance(idle, int) and 0 <= idle <= 2
    assert c.execute("OBJECT", "FREQ", "k") == LFU_NOT_SELECTED


@pytest.mark.server_config("maxmemory-policy allkeys-lfu")
def test_object_freq_under_lfu(c):
    c.call("SET", "k", "v")
    assert c.execute("OBJECT", "IDLETIME", "k") == LFU_SELECTED
    first = c.call("OBJECT", "FREQ", "k")
    assert 0 <= first <= 255
    # Asking is not an access.
    assert c.call("OBJECT", "FREQ", "k") == first
    for _ in range(5):
        c.call("GET", "k")
    after = c.call("OBJECT", "FREQ", "k")
    assert after > first


# -- MEMORY ------------------------------------------------------------------------

def test_memory_usage(c):
    assert c.call("MEMORY", "USAGE", "nosuchkey") is None
    c.call("SET", "int", "123456")
    c.call("SET", "emb", "x" * 40)
    c.call("SET", "raw", "x" * 1000)
    usage = {k: c.call("MEMORY", "USAGE", k) for k in ("int", "emb", "raw")}
    assert usage["int"] < usage["emb"] < usage["raw"]
    assert 1000 < usage["raw"] < 1300
    assert c.call("MEMORY", "USAGE", "raw", "SAMPLES", "0") == usage["raw"]
    assert c.call("MEMORY", "usage", "raw", "samples", "1") == usage["raw"]


def test_memory_usage_options(c):
    c.call("SET", "k", "v")
    assert c.execute("MEMORY", "USAGE", "k", "SAMPLES", "-1") == SYNTAX
    assert c.execute("MEMORY", "USAGE", "k", "SAMPLES", "x") == NOT_INT
    assert c.execute("MEMORY", "USAGE", "k", "SAMPLES") == SYNTAX
    assert c.execute("MEMORY", "USAGE", "k", "BOGUS", "1") == SYNTAX
    # Options are checked before the key is looked up.
    assert c.execute("MEMORY", "USAGE", "nosuchkey", "SAMPLES", "-5") == SYNTAX
    assert c.execute("MEMORY", "USAGE") == subcommand_error("USAGE", "MEMORY")


def stats_map(c):
    flat = c.call("MEMORY", "STATS")
    assert len(flat) % 2 == 0
    keys = [k.decode() for k in flat[0::2]]
    return keys, dict(zip(keys, flat[1::2]))


def test_memory_stats_shape(c):
    keys, stats = stats_map(c)
    assert keys == STATS_HEAD + STATS_TAIL
    for k in keys:
        if k in STATS_DOUBLES:
            float(stats[k])  # a double: a bulk string in protocol 2
        else:
            assert isinstance(stats[k], int), k
    assert stats["keys.count"] == 0

    # Every database holding a key gets an entry between the two halves.
    c.call("SET", "a", "1")
    c.call("SELECT", "3")
    c.call("SET", "b", "1")
    c.call("SET", "c", "1")
    keys, stats = stats_map(c)
    assert keys == STATS_HEAD + ["db.0", "db.3"] + STATS_TAIL
    assert stats["keys.count"] == 3
    for db in ("db.0", "db.3"):
        sub = stats[db]
        assert [x.decode() if isinstance(x, bytes) else x for x in sub[0::2]] == \
            ["overhead.hashtable.main", "overhead.hashtable.expires"]
        assert sub[1] > 0
    assert stats["db.3"][1] > stats["db.0"][1]


def test_memory_doctor_malloc_stats_purge_help(c):
    report = c.call("MEMORY", "DOCTOR")
    assert report.startswith(b"Hi Sam, this instance is empty or is using very little memory, "
                             b"my issues detector can't be used in these conditions.")
    allocator = next(line for line in c.call("INFO", "memory").decode().split("\r\n")
                     if line.startswith("mem_allocator:")).split(":")[1]
    stats = c.call("MEMORY", "MALLOC-STATS")
    if allocator == "libc":
        assert stats == b"Stats not supported for the current allocator"
    else:
        assert b"Begin jemalloc statistics" in stats and b"End jemalloc statistics" in stats
    assert c.call("MEMORY", "PURGE") == "OK"
    assert c.call("memory", "help") == MEMORY_HELP
    for sub in ("DOCTOR", "STATS", "PURGE", "MALLOC-STATS", "HELP"):
        assert c.execute("MEMORY", sub, "extra") == subcommand_error(sub, "MEMORY")
    assert c.execute("MEMORY", "NOPE") == subcommand_error("NOPE", "MEMORY")
