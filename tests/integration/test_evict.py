"""Eviction under maxmemory by the eight policies, the out-of-memory refusal,
and lazy freeing of whole keyspaces (FLUSHALL / FLUSHDB ASYNC)."""

import time

import pytest

from conftest import wait_until
from toka import TokaError

OOM = TokaError("OOM command not allowed when used memory > 'maxmemory'.")
VALUE = "v" * 500


def info(c):
    fields = {}
    for line in c.call("INFO", "all").decode().split("\r\n"):
        name, sep, value = line.partition(":")
        if sep and not name.startswith("#"):
            fields[name] = value
    return fields


def used_memory(c):
    return int(info(c)["used_memory"])


def set_limit(c, policy, headroom):
    """maxmemory = what the server uses now plus headroom bytes."""
    limit = used_memory(c) + headroom
    assert c.call("CONFIG", "SET", "maxmemory-policy", policy) == "OK"
    assert c.call("CONFIG", "SET", "maxmemory", str(limit)) == "OK"
    return limit


def write(c, prefix, count, *extra):
    """SETs in pipelined batches; returns the replies."""
    replies = []
    for start in range(0, count, 200):
        batch = [("SET", "%s:%d" % (prefix, i), VALUE) + extra for i in range(start, min(count, start + 200))]
        replies.extend(c.pipeline(*batch))
    return replies


def exists(c, keys):
    return c.pipeline(*[("EXISTS", k) for k in keys])


@pytest.fixture
def c(server):
    with server.client() as client:
        yield client


@pytest.mark.parametrize("policy", ["allkeys-lru", "allkeys-lfu", "allkeys-random"])
def test_allkeys_policies_keep_writes_flowing_under_the_limit(c, policy):
    limit = set_limit(c, policy, 2 << 20)
    # About 8 times what fits: every write succeeds, memory stays near the limit.
    for round_ in range(4):
        replies = write(c, "k%d" % round_, 8000)
        assert set(replies) == {"OK"}
        assert used_memory(c) <= limit + (256 << 10)
    fields = info(c)
    assert int(fields["evicted_keys"]) > 0
    assert int(fields["evicted_keys"]) + c.call("DBSIZE") == 32000
    assert int(fields["mem_not_counted_for_evict"]) == 0
    # At the limit any later reply may evict again: lift it before checking
    # that RESETSTAT zeroes the counter.
    assert c.call("CONFIG", "SET", "maxmemory", "0") == "OK"
    assert c.call("CONFIG", "RESETSTAT") == "OK"
    assert info(c)["evicted_keys"] == "0"


def test_lru_spares_recently_used_keys(c):
    set_limit(c, "allkeys-lru", 2 << 20)
    hot = ["old:%d" % i for i in range(0, 3000, 30)]
    write(c, "old", 3000)
    # The clock counts whole seconds: let the old keys age, then touch a few.
    time.sleep(2.2)
    c.pipeline(*[("GET", k) for k in hot])
    # Fewer new keys than old ones: the old, untouched keys are the ones to go.
    write(c, "new", 2000)
    assert int(info(c)["evicted_keys"]) > 1000
    assert sum(exists(c, hot)) >= 0.9 * len(hot)


def test_lfu_spares_frequently_used_keys(c):
    set_limit(c, "allkeys-lfu", 2 << 20)
    hot = ["k:%d" % i for i in range(0, 3000, 30)]
    write(c, "k", 3000)
    for _ in range(30):
        c.pipeline(*[("GET", k) for k in hot])
    write(c, "more", 6000)
    assert sum(exists(c, hot)) >= 0.9 * len(hot)


def fill_until_oom(c, prefix, extra=()):
    """SETs one at a time until refused; returns how many succeeded."""
    for i in range(100000):
        reply = c.execute("SET", "%s:%d" % (prefix, i), VALUE, *extra)
        if reply == OOM:
            return i
        assert reply == "OK"
    raise AssertionError("never refused")


def test_noeviction_refuses_writes_but_serves_reads_and_deletes(c):
    set_limit(c, "noeviction", 1 << 20)
    written = fill_until_oom(c, "k")
    assert written > 500
    assert c.call("DBSIZE") == written

    # Reads and deletions run; a write that takes memory is refused whole.
    # (Its arguments count too: this one is larger than the one refused.)
    assert c.call("GET", "k:0") == VALUE.encode()
    assert c.execute("SET", "fresh", VALUE * 4) == OOM
    assert c.call("EXISTS", "fresh") == 0
    assert c.call("DEL", "k:0") == 1
    assert c.call("GET", "k:0") is None
    assert int(info(c)["evicted_keys"]) == 0

    # Freeing enough lets writes in again.
    c.pipeline(*[("DEL", "k:%d" % i) for i in range(written)])
    assert c.call("SET", "fresh", "x") == "OK"


@pytest.mark.parametrize("policy", ["volatile-lru", "volatile-lfu", "volatile-ttl", "volatile-random"])
def test_volatile_policies_evict_only_keys_with_a_ttl(c, policy):
    set_limit(c, policy, 2 << 20)
    assert set(write(c, "persistent", 1000)) == {"OK"}
    assert set(write(c, "volatile", 8000, "EX", "100000")) == {"OK"}
    assert int(info(c)["evicted_keys"]) > 2000

    # Keys without a TTL push the volatile ones out until none is left;
    # then nothing can be evicted and writes are refused.
    more = fill_until_oom(c, "more")
    assert c.call("DBSIZE") == 1000 + more
    assert sum(exists(c, ["persistent:%d" % i for i in range(1000)])) == 1000
    assert int(info(c)["evicted_keys"]) == 8000
    assert c.call("GET", "persistent:1") == VALUE.encode()


def test_volatile_ttl_evicts_the_soonest_expiring_first(c):
    set_limit(c, "volatile-ttl", 2 << 20)
    # Key i expires after 100000 + i seconds: low numbers go first.
    for start in range(0, 8000, 200):
        assert set(c.pipeline(*[("SET", "k:%d" % i, VALUE, "EX", str(100000 + i))
                                for i in range(start, start + 200)])) == {"OK"}
    present = exists(c, ["k:%d" % i for i in range(8000)])
    assert sum(present) < 6000
    # A random choice would leave about a fifth of the first keys.
    assert sum(present[:2000]) < 0.08 * 2000


def test_flushall_async_hands_the_keyspace_to_the_free_thread(c):
    base_freed = int(info(c)["lazyfreed_objects"])
    for db in (0, 3):
        c.call("SELECT", db)
        write(c, "k%d" % db, 5000)
    assert c.call("FLUSHALL", "ASYNC") == "OK"
    # Gone for the very next command, in every database.
    assert c.call("DBSIZE") == 0
    assert c.call("GET", "k3:1") is None
    c.call("SELECT", 0)
    assert c.call("DBSIZE") == 0
    assert c.call("GET", "k0:1") is None
    wait_until(lambda: info(c)["lazyfree_pending_objects"] == "0")
    assert int(info(c)["lazyfreed_objects"]) - base_freed == 10000

    # FLUSHDB ASYNC empties only the selected database.
    write(c, "a", 100)
    c.call("SELECT", 1)
    write(c, "b", 100)
    assert c.call("FLUSHDB", "ASYNC") == "OK"
    assert c.call("DBSIZE") == 0
    c.call("SELECT", 0)
    assert c.call("DBSIZE") == 100
    wait_until(lambda: int(info(c)["lazyfreed_objects"]) - base_freed == 10100)

    # The freed count is a lifetime figure: RESETSTAT leaves it alone.
    assert c.call("CONFIG", "RESETSTAT") == "OK"
    assert int(info(c)["lazyfreed_objects"]) - base_freed == 10100


@pytest.mark.server_config("lazyfree-lazy-eviction yes")
def test_lazy_eviction_also_stays_near_the_limit(c):
    limit = set_limit(c, "allkeys-lru", 2 << 20)
    for round_ in range(3):
        assert set(write(c, "k%d" % round_, 8000)) == {"OK"}
    wait_until(lambda: info(c)["lazyfree_pending_objects"] == "0")
    assert used_memory(c) <= limit + (256 << 10)


def test_flushall_async_gives_the_memory_back(c):
    base = used_memory(c)
    for db in (0, 5):
        c.call("SELECT", db)
        write(c, "k%d" % db, 10000)
    grown = used_memory(c) - base
    assert grown > 5 << 20
    assert c.call("FLUSHALL", "ASYNC") == "OK"
    wait_until(lambda: info(c)["lazyfree_pending_objects"] == "0")
    # The keys, their values and both tables of every database are freed.
    assert used_memory(c) - base < grown // 20
