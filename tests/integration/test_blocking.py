"""Blocking list operations: BLPOP/BRPOP/BLMOVE/BRPOPLPUSH, serving order,
time-outs, CLIENT UNBLOCK, and what keyspace changes do to waiting clients."""

import time

import pytest

from conftest import info_field, wait_blocked
from toka import TokaError

WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
SYNTAX = TokaError("ERR syntax error")


@pytest.fixture
def admin(server):
    with server.client() as c:
        yield c


def test_immediate_pop_from_the_first_non_empty_key(admin):
    admin.call("RPUSH", "k2", "a", "b")
    assert admin.call("BLPOP", "k1", "k2", 0) == [b"k2", b"a"]
    assert admin.call("BRPOP", "k1", "k2", 0) == [b"k2", b"b"]
    assert admin.call("EXISTS", "k2") == 0
    assert info_field(admin, "blocked_clients") == 0


@pytest.mark.parametrize("cmd,err", [
    (("BLPOP", "k", "-1"), "ERR timeout is negative"),
    (("BRPOP", "k", "abc"), "ERR timeout is not a float or out of range"),
    (("BLPOP", "k", "1e30"), "ERR timeout is out of range"),
    (("BLPOP", "k", "-1e30"), "ERR timeout is negative"),
    (("BLMOVE", "s", "d", "LEFT", "LEFT", "-0.5"), "ERR timeout is negative"),
    (("BLMOVE", "s", "d", "UP", "LEFT", "0"), "ERR syntax error"),
    (("BLMOVE", "s", "d", "LEFT", "DOWN", "x"), "ERR syntax error"),
    (("BRPOPLPUSH", "s", "d", "nan"), "ERR timeout is not a float or out of range"),
])
def test_argument_errors_reply_without_blocking(admin, cmd, err):
    assert admin.execute(*cmd) == TokaError(err)
    assert info_field(admin, "blocked_clients") == 0


def test_waiters_are_served_in_blocking_order_and_key_goes(admin, clients):
    first, second = clients(), clients()
    first.send("BLPOP", "k", "0")
    wait_blocked(admin, 1)
    second.send("BLPOP", "k", "0")
    wait_blocked(admin, 2)
    assert admin.call("RPUSH", "k", "a", "b") == 2
    assert first.read_reply() == [b"k", b"a"]
    assert second.read_reply() == [b"k", b"b"]
    assert admin.call("EXISTS", "k") == 0
    wait_blocked(admin, 0)


def test_push_serves_as_many_as_it_has_elements(admin, clients):
    waiters = [clients() for _ in range(4)]
    for i, w in enumerate(waiters):
        w.send("BRPOP", "k", "0")
        wait_blocked(admin, i + 1)
    admin.call("LPUSH", "k", "x", "y")
    assert waiters[0].read_reply() == [b"k", b"x"]
    assert waiters[1].read_reply() == [b"k", b"y"]
    wait_blocked(admin, 2)
    assert admin.call("EXISTS", "k") == 0
    admin.call("RPUSH", "k", "z")
    assert waiters[2].read_reply() == [b"k", b"z"]
    wait_blocked(admin, 1)


def test_time_out_replies_the_null_array(admin, clients):
    w = clients()
    for proto, null_bytes in ((2, b"*-1\r\n"), (3, b"_\r\n")):
        w.call("HELLO", proto)
        start = time.time()
        w.send("BLPOP", "k", "0.2")
        # Generous: the deadline plus far more than one cron period.
        assert w.read_reply_raw() == null_bytes
        assert time.time() - start < 10
    assert info_field(admin, "clients_in_timeout_table") == 0
    assert info_field(admin, "blocked_clients") == 0


def test_sub_millisecond_timeout_waits_without_limit(admin, clients):
    w = clients()
    w.send("BLPOP", "k", "0.0001")
    wait_blocked(admin, 1)
    time.sleep(0.3)
    assert info_field(admin, "blocked_clients") == 1
    assert info_field(admin, "clients_in_timeout_table") == 0
    admin.call("RPUSH", "k", "v")
    assert w.read_reply() == [b"k", b"v"]


def test_blmove_serves_into_destination(admin, clients):
    w1, w2 = clients(), clients()
    w1.send("BLMOVE", "src", "dst", "RIGHT", "LEFT", "0")
    wait_blocked(admin, 1)
    w2.send("BRPOPLPUSH", "src", "dst", "0")
    wait_blocked(admin, 2)
    admin.call("RPUSH", "src", "a", "b")
    assert w1.read_reply() == b"b"
    assert w2.read_reply() == b"a"
    assert admin.call("LRANGE", "dst", 0, -1) == [b"a", b"b"]
    assert admin.call("EXISTS", "src") == 0


def test_blmove_chain_serves_a_waiter_on_the_destination(admin, clients):
    mover, popper = clients(), clients()
    popper.send("BLPOP", "dst", "0")
    wait_blocked(admin, 1)
    mover.send("BLMOVE", "src", "dst", "LEFT", "LEFT", "0")
    wait_blocked(admin, 2)
    admin.call("RPUSH", "src", "v")
    assert mover.read_reply() == b"v"
    assert popper.read_reply() == [b"dst", b"v"]
    assert admin.call("EXISTS", "src") == 0 and admin.call("EXISTS", "dst") == 0


def test_blmove_list_to_itself_rotates(admin):
    admin.call("RPUSH", "k", "a", "b", "c")
    assert admin.call("BLMOVE", "k", "k", "RIGHT", "LEFT", 0) == b"c"
    assert admin.call("BRPOPLPUSH", "k", "k", 0) == b"b"
    assert admin.call("LRANGE", "k", 0, -1) == [b"b", b"c", b"a"]


def test_blmove_destination_of_wrong_type_keeps_the_element(admin, clients):
    w = clients()
    w.send("BLMOVE", "k", "d", "RIGHT", "LEFT", "0")
    wait_blocked(admin, 1)
    admin.call("SET", "d", "string")
    admin.call("RPUSH", "k", "e")
    assert w.read_reply() == WRONGTYPE
    wait_blocked(admin, 0)
    assert admin.call("LRANGE", "k", 0, -1) == [b"e"]
    assert admin.call("GET", "d") == b"string"


def test_key_named_twice_is_waited_on_once(admin, clients):
    w = clients()
    w.send("BLPOP", "k", "k", "0")
    wait_blocked(admin, 1)
    admin.call("RPUSH", "k", "a", "b")
    assert w.read_reply() == [b"k", b"a"]
    assert admin.call("LRANGE", "k", 0, -1) == [b"b"]
    wait_blocked(admin, 0)


def test_pipelined_commands_run_after_the_client_is_served(admin, clients):
    w = clients()
    w.send_raw(b"*3\r\n$5\r\nBLPOP\r\n$1\r\nk\r\n$1\r\n0\r\n*2\r\n$4\r\nLLEN\r\n$1\r\nk\r\n")
    wait_blocked(admin, 1)
    admin.call("RPUSH", "k", "a", "b")
    assert w.read_reply() == [b"k", b"a"]
    assert w.read_reply() == 1


def test_deleted_flushed_or_retyped_key_leaves_clients_waiting(admin, clients):
    w = clients()
    w.send("BLPOP", "k", "0")
    wait_blocked(admin, 1)
    for change in (("RPUSH", "other", "x"), ("FLUSHALL",), ("SET", "k", "s"), ("DEL", "k"), ("FLUSHDB",)):
        admin.call(*change)
        assert info_field(admin, "blocked_clients") == 1
    admin.call("RPUSH", "k", "finally")
    assert w.read_reply() == [b"k", b"finally"]


def test_swapdb_brings_a_list_to_the_waiting_client(admin, clients):
    w = clients()
    w.send("BLPOP", "k", "0")
    wait_blocked(admin, 1)
    admin.call("SELECT", 1)
    admin.call("RPUSH", "k", "from-db1", "second")
    assert admin.call("SWAPDB", 0, 1) == "OK"
    assert w.read_reply() == [b"k", b"from-db1"]
    admin.call("SELECT", 0)
    assert admin.call("LRANGE", "k", 0, -1) == [b"second"]


def test_client_unblock(admin, clients):
    w = clients()
    wid = w.call("CLIENT", "ID")
    assert admin.call("CLIENT", "UNBLOCK", wid) == 0
    w.send("BRPOP", "k", "0")
    wait_blocked(admin, 1)
    listing = admin.call("CLIENT", "LIST").decode()
    line = [l for l in listing.splitlines() if l.startswith("id=%d " % wid)][0]
    assert "flags=b" in line and "cmd=brpop" in line
    assert admin.call("CLIENT", "UNBLOCK", wid) == 1
    assert w.read_reply() is None

    w.send("BLMOVE", "k", "d", "LEFT", "LEFT", "100")
    wait_blocked(admin, 1)
    assert admin.execute("CLIENT", "UNBLOCK", wid, "maybe") == \
        TokaError("ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR")
    assert admin.call("CLIENT", "UNBLOCK", wid, "error") == 1
    assert w.read_reply() == TokaError("UNBLOCKED client unblocked via CLIENT UNBLOCK")
    assert info_field(admin, "clients_in_timeout_table") == 0
    assert w.call("PING") == "PONG"


def test_disconnected_waiter_leaves_no_trace(admin, clients):
    gone, stays = clients(), clients()
    gone.send("BLPOP", "k", "5")
    wait_blocked(admin, 1)
    stays.send("BLPOP", "k", "0")
    wait_blocked(admin, 2)
    gone.close()
    wait_blocked(admin, 1)
    assert info_field(admin, "clients_in_timeout_table") == 0
    admin.call("RPUSH", "k", "v")
    assert stays.read_reply() == [b"k", b"v"]


def test_blocking_inside_multi_replies_at_once(admin):
    assert admin.call("MULTI") == "OK"
    admin.call("BLPOP", "k", 0)
    admin.call("BLMOVE", "k", "d", "LEFT", "LEFT", 0)
    assert admin.call("EXEC") == [None, None]


@pytest.mark.parametrize("proto, nulls", [
    # A pop answers a [key, element] pair, a move the element alone.
    (2, [b"*-1\r\n", b"$-1\r\n", b"$-1\r\n", b"*-1\r\n"]),
    (3, [b"_\r\n"] * 4),
])
def test_blocking_inside_multi_replies_the_null_of_its_reply(admin, proto, nulls):
    admin.call("HELLO", proto)
    admin.call("MULTI")
    for cmd in (("BLPOP", "k", 0), ("BLMOVE", "k", "d", "LEFT", "LEFT", 0),
                ("BRPOPLPUSH", "k", "d", 0), ("BZPOPMIN", "k", 0)):
        assert admin.call(*cmd) == "QUEUED"
    admin.send("EXEC")
    assert admin.read_reply_raw() == b"*4\r\n" + b"".join(nulls)


def test_move_brings_a_list_to_the_waiting_client(admin, clients):
    w = clients()
    w.send("BRPOP", "k", "0")
    wait_blocked(admin, 1)
    admin.call("SELECT", 1)
    admin.call("RPUSH", "k", "a", "b")
    assert admin.call("MOVE", "k", 0) == 1
    assert w.read_reply() == [b"k", b"b"]
    admin.call("SELECT", 0)
    assert admin.call("LRANGE", "k", 0, -1) == [b"a"]
