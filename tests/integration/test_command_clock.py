"""The command clock: every command of a pipelined batch sees one instant of
its own, taken from the wall clock, never going back within the batch and
still right after a long command in the middle of it."""

import time

import pytest

from conftest import info_field


@pytest.fixture
def c(server):
    with server.client() as conn:
        yield conn


def id_ms(reply):
    return int(reply.split(b"-")[0])


def test_batch_times_are_ordered_and_on_the_wall_clock(c):
    # Auto IDs of fresh keys carry the command's own millisecond, so a batch
    # of them shows the time each command saw.
    before = int(time.time() * 1000)
    replies = c.pipeline(*[("XADD", "clk:%d" % i, "*", "f", "v") for i in range(3000)])
    after = int(time.time() * 1000)
    seen = [id_ms(r) for r in replies]
    assert all(a <= b for a, b in zip(seen, seen[1:]))
    # The clocks are read on the same machine; a few ms of slack cover the
    # rounding of the two readings.
    assert before - 5 <= seen[0] and seen[-1] <= after + 5


def test_a_long_command_moves_the_batch_time_on(c):
    # One write: the sleep and what follows it run in one iteration of the
    # loop, so the time after it cannot come from the iteration's start.
    before = int(time.time() * 1000)
    replies = c.pipeline(
        ("SET", "short", "v", "PX", "200"),
        ("XADD", "t0", "*", "f", "v"),
        ("DEBUG", "SLEEP", "0.5"),
        ("EXISTS", "short"),
        ("XADD", "t1", "*", "f", "v"),
        ("PTTL", "short"),
    )
    after = int(time.time() * 1000)
    assert replies[0] == "OK"
    assert replies[3] == 0  # expired during the sleep
    assert replies[5] == -2
    t0, t1 = id_ms(replies[1]), id_ms(replies[4])
    assert t1 - t0 >= 495
    assert before - 5 <= t0 and t1 <= after + 5


def test_millisecond_ttls_in_a_pipelined_batch(c):
    # Keys set with a short TTL, then read back in later batches: each
    # batch must see time that has moved on since the previous one.
    c.pipeline(*[("SET", "k%d" % i, "v", "PX", "20") for i in range(200)])
    deadline = time.monotonic() + 10
    while True:
        left = sum(c.pipeline(*[("EXISTS", "k%d" % i) for i in range(200)]))
        if left == 0:
            break
        assert time.monotonic() < deadline, "%d keys outlived a 20 ms TTL" % left
        time.sleep(0.05)
    assert c.call("DBSIZE") == 0


@pytest.mark.server_config("slowlog-log-slower-than 20000", "maxmemory-eviction-tenacity 100")
def test_time_spent_between_commands_is_no_commands_time(server):
    # Within a batch a command's time starts where the previous one's ended;
    # evicting keys before a command runs must not count as its time.
    with server.client() as c:
        c.call("DEBUG", "POPULATE", "300000", "key", "64")
        c.call("CONFIG", "SET", "maxmemory-policy", "noeviction")
        used = int(info_field(c, "used_memory", "memory"))
        c.call("CONFIG", "SET", "maxmemory", str(used // 3))
        c.call("SLOWLOG", "RESET")
        start = time.monotonic()
        replies = c.pipeline(
            ("CONFIG", "SET", "maxmemory-policy", "allkeys-random"),
            ("SET", "x", "v"),  # evicts two thirds of the keys first
            ("PING",),
        )
        took = time.monotonic() - start
        assert replies == ["OK", "OK", "PONG"]
        assert c.call("DBSIZE") < 200000
        if took < 0.1:
            pytest.skip("eviction took only %.3f s here" % took)
        logged = [e[3][0] for e in c.call("SLOWLOG", "GET", "-1")]
        assert b"SET" not in logged and b"PING" not in logged
