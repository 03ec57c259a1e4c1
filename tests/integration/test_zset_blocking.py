"""Blocking sorted-set pops: BZPOPMIN/BZPOPMAX served at once or later, in
blocking order, time-outs in both protocols, MULTI, wrong types, and what
keyspace changes do to waiting clients."""

import time

import pytest

from conftest import info_field, wait_blocked
from toka import TokaError

WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")


@pytest.fixture(params=["ziplist", "skiplist"])
def admin(request, server):
    with server.client() as c:
        if request.param == "skiplist":
            c.call("CONFIG", "SET", "zset-max-ziplist-entries", "0")
        yield c


def test_immediate_pop_from_the_first_non_empty_key(admin):
    admin.call("ZADD", "z2", 1, "a", 2, "b", 3, "c")
    assert admin.call("BZPOPMIN", "z1", "z2", 0) == [b"z2", b"a", b"1"]
    assert admin.call("BZPOPMAX", "z1", "z2", "z3", 0) == [b"z2", b"c", b"3"]
    admin.call("HELLO", 3)
    assert admin.call("BZPOPMAX", "z2", 0) == [b"z2", b"b", 2.0]
    assert admin.call("EXISTS", "z2") == 0
    assert info_field(admin, "blocked_clients") == 0


@pytest.mark.parametrize("cmd,err", [
    (("BZPOPMIN", "z", "-1"), "ERR timeout is negative"),
    (("BZPOPMAX", "z", "abc"), "ERR timeout is not a float or out of range"),
    (("BZPOPMIN", "z", "nan"), "ERR timeout is not a float or out of range"),
    (("BZPOPMAX", "z", "1e30"), "ERR timeout is out of range"),
    (("BZPOPMIN", "z"), "ERR wrong number of arguments for 'bzpopmin' command"),
])
def test_argument_errors_reply_without_blocking_or_popping(admin, cmd, err):
    admin.call("ZADD", "z", 1, "a")
    assert admin.execute(*cmd) == TokaError(err)
    assert info_field(admin, "blocked_clients") == 0
    assert admin.call("ZCARD", "z") == 1


def test_wrong_type(admin):
    admin.call("SET", "s", "v")
    admin.call("ZADD", "z", 1, "a")
    assert admin.execute("BZPOPMIN", "s", 0) == WRONGTYPE
    # Keys are looked at in order: a missing key is skipped, a string is not.
    assert admin.execute("BZPOPMAX", "missing", "s", "z", 0) == WRONGTYPE
    assert admin.call("ZCARD", "z") == 1
    # The first non-empty set answers before a later wrong type is seen.
    assert admin.call("BZPOPMIN", "z", "s", 0) == [b"z", b"a", b"1"]
    assert info_field(admin, "blocked_clients") == 0


def test_waiters_are_served_in_blocking_order_and_key_goes(admin, clients):
    lo, hi, last = clients(), clients(), clients()
    lo.send("BZPOPMIN", "z", "0")
    wait_blocked(admin, 1)
    hi.send("BZPOPMAX", "other", "z", "0")
    wait_blocked(admin, 2)
    last.send("BZPOPMIN", "z", "0")
    wait_blocked(admin, 3)
    assert admin.call("ZADD", "z", 1, "a", 2, "b", 3, "c", 4, "d") == 4
    assert lo.read_reply() == [b"z", b"a", b"1"]
    assert hi.read_reply() == [b"z", b"d", b"4"]
    assert last.read_reply() == [b"z", b"b", b"2"]
    wait_blocked(admin, 0)
    assert admin.call("ZRANGE", "z", 0, -1, "WITHSCORES") == [b"c", b"3"]


def test_more_waiters_than_elements(admin, clients):
    waiters = [clients() for _ in range(3)]
    for i, w in enumerate(waiters):
        w.send("BZPOPMAX", "z", "0")
        wait_blocked(admin, i + 1)
    admin.call("ZADD", "z", 5, "x", 7, "y")
    assert waiters[0].read_reply() == [b"z", b"y", b"7"]
    assert waiters[1].read_reply() == [b"z", b"x", b"5"]
    wait_blocked(admin, 1)
    assert admin.call("EXISTS", "z") == 0
    admin.call("ZINCRBY", "z", 2.5, "m")
    assert waiters[2].read_reply() == [b"z", b"m", b"2.5"]
    wait_blocked(admin, 0)


def test_served_reply_in_protocol_3(admin, clients):
    w = clients()
    w.call("HELLO", 3)
    w.send("BZPOPMIN", "z", "0")
    wait_blocked(admin, 1)
    admin.call("ZADD", "z", "-inf", "a")
    assert w.read_reply() == [b"z", b"a", float("-inf")]


def test_time_out_replies_the_null_array(admin, clients):
    w = clients()
    for proto, null_bytes in ((2, b"*-1\r\n"), (3, b"_\r\n")):
        w.call("HELLO", proto)
        start = time.time()
        w.send("BZPOPMIN", "z", "0.2")
        assert w.read_reply_raw() == null_bytes
        assert time.time() - start < 10
        w.send("BZPOPMAX", "z1", "z2", "0.1")
        assert w.read_reply_raw() == null_bytes
    assert info_field(admin, "clients_in_timeout_table") == 0
    assert info_field(admin, "blocked_clients") == 0


def test_blocking_inside_multi_replies_at_once(admin):
    admin.call("MULTI")
    admin.call("BZPOPMIN", "z", 0)
    admin.call("ZADD", "z", 1, "a", 2, "b")
    admin.call("BZPOPMAX", "z", 0)
    admin.call("BZPOPMAX", "w", 0)
    assert admin.call("EXEC") == [None, 2, [b"z", b"b", b"2"], None]
    assert info_field(admin, "blocked_clients") == 0


def test_zadd_in_multi_serves_waiter_after_exec(admin, clients):
    w = clients()
    w.send("BZPOPMIN", "z", "0")
    wait_blocked(admin, 1)
    admin.call("MULTI")
    admin.call("ZADD", "z", 2, "b")
    admin.call("ZADD", "z", 1, "a")
    admin.call("EXEC")
    # Served after the whole transaction: it sees both members.
    assert w.read_reply() == [b"z", b"a", b"1"]


def test_deleted_or_retyped_key_leaves_clients_waiting(admin, clients):
    w = clients()
    w.send("BZPOPMIN", "k", "0")
    wait_blocked(admin, 1)
    for change in (("ZADD", "other", 1, "x"), ("SET", "k", "s"), ("DEL", "k"),
                   ("RPUSH", "k", "l"), ("FLUSHALL",)):
        admin.call(*change)
        assert info_field(admin, "blocked_clients") == 1
    admin.call("ZADD", "k", 3, "finally")
    assert w.read_reply() == [b"k", b"finally", b"3"]


def test_store_over_another_type_serves_the_waiter(admin, clients):
    # The key turns into a sorted set by overwriting, not by creation.
    admin.call("ZADD", "src", 1, "a", 2, "b")
    w = clients()
    for store, reply in ((("ZUNIONSTORE", "dst", 1, "src"), [b"dst", b"b", b"2"]),
                         (("ZRANGESTORE", "dst", "src", 0, 0), [b"dst", b"a", b"1"])):
        w.send("BZPOPMAX", "dst", "0")
        wait_blocked(admin, 1)
        admin.call("SET", "dst", "string")
        assert admin.call(*store) >= 1
        assert w.read_reply() == reply
        wait_blocked(admin, 0)
        admin.call("DEL", "dst")


def test_list_and_sorted_set_waiters_on_one_key(admin, clients):
    lw, zw = clients(), clients()
    lw.send("BLPOP", "k", "0")
    wait_blocked(admin, 1)
    zw.send("BZPOPMIN", "k", "0")
    wait_blocked(admin, 2)
    admin.call("ZADD", "k", 1, "m")
    assert zw.read_reply() == [b"k", b"m", b"1"]
    wait_blocked(admin, 1)
    admin.call("RPUSH", "k", "e")
    assert lw.read_reply() == [b"k", b"e"]


def test_disconnected_waiter_and_client_unblock(admin, clients):
    gone, stays = clients(), clients()
    gone.send("BZPOPMIN", "z", "5")
    wait_blocked(admin, 1)
    stays.send("BZPOPMIN", "z", "0")
    wait_blocked(admin, 2)
    gone.close()
    wait_blocked(admin, 1)
    assert info_field(admin, "clients_in_timeout_table") == 0
    listing = admin.call("CLIENT", "LIST").decode()
    line = [l for l in listing.splitlines() if "cmd=bzpopmin" in l][0]
    wid = int(line.split("id=", 1)[1].split(" ", 1)[0])
    assert admin.call("CLIENT", "UNBLOCK", wid) == 1
    assert stays.read_reply() is None
    assert stays.call("PING") == "PONG"
