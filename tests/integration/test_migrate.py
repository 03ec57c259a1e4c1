"""MIGRATE between two servers: what moves, what stays, and what the target
never confirmed is never deleted."""

import os
import socket
import threading

import pytest

from conftest import info_field
from toka import TokaError


@pytest.fixture
def pair(start_server):
    src = start_server(config=["appendonly yes", "appendfsync always"])
    dst = start_server()
    return src, dst


def test_single_key_moves_with_its_ttl_and_is_deleted_here(pair):
    src, dst = pair
    with src.client() as a, dst.client() as b:
        a.call("SET", "k", "v", "PX", "100000")
        a.call("RPUSH", "list", "x", "y")
        assert a.call("MIGRATE", "127.0.0.1", dst.port, "k", 0, 5000) == "OK"
        assert a.call("EXISTS", "k") == 0
        assert b.call("GET", "k") == b"v"
        assert 90000 < b.call("PTTL", "k") <= 100000
        # Into another database, with the KEYS form.
        assert a.call("MIGRATE", "127.0.0.1", dst.port, "", 3, 5000, "KEYS", "list", "missing") == "OK"
        b.call("SELECT", 3)
        assert b.call("LRANGE", "list", 0, -1) == [b"x", b"y"]
        assert info_field(a, "migrate_cached_sockets", "stats") == 1
    # Replicas and the append-only file see DELs of what left.
    aof = open(os.path.join(src.dir, "appendonly.aof"), "rb").read()
    assert b"*2\r\n$3\r\nDEL\r\n$1\r\nk\r\n" in aof
    assert b"*2\r\n$3\r\nDEL\r\n$4\r\nlist\r\n" in aof
    assert b"MIGRATE" not in aof.upper()


def test_copy_replace_and_the_targets_error(pair):
    src, dst = pair
    with src.client() as a, dst.client() as b:
        a.call("SET", "k", "new")
        b.call("SET", "k", "old")
        err = a.execute("MIGRATE", "127.0.0.1", dst.port, "k", 0, 5000)
        assert isinstance(err, TokaError)
        assert err.message.startswith("ERR Target instance replied with error: BUSYKEY")
        assert a.call("GET", "k") == b"new"      # not confirmed: kept here
        assert a.call("MIGRATE", "127.0.0.1", dst.port, "k", 0, 5000, "COPY", "REPLACE") == "OK"
        assert a.call("GET", "k") == b"new"      # COPY keeps it
        assert b.call("GET", "k") == b"new"
        # After the error, the target's database was marked unknown and is
        # selected again: the next key still lands in database 0.
        a.call("SET", "k2", "v2")
        assert a.call("MIGRATE", "127.0.0.1", dst.port, "k2", 0, 5000) == "OK"
        assert b.call("GET", "k2") == b"v2"


@pytest.mark.parametrize("args, reply", [
    (["nokey", 0, 1000], "NOKEY"),
    (["", 0, 1000, "KEYS", "a", "b"], "NOKEY"),
    (["k", 0, 1000, "KEYS", "k"],
     "ERR When using MIGRATE KEYS option, the key argument must be set to the empty string"),
    (["k", 0, 1000, "BOGUS"], "ERR syntax error"),
    (["k", 0, 1000, "AUTH"], "ERR syntax error"),
    (["k", "x", 1000], "ERR value is not an integer or out of range"),
    (["k", 0, "soon"], "ERR value is not an integer or out of range"),
])
def test_argument_checks_and_nothing_to_move(server, args, reply):
    with server.client() as c:
        c.call("SET", "k", "v")
        got = c.execute("MIGRATE", "127.0.0.1", server.port, *args)
        text = got.message if isinstance(got, TokaError) else got
        assert text == reply
        assert c.call("GET", "k") == b"v"


def test_auth_reaches_the_target_and_never_the_slow_log(start_server):
    src = start_server(config=["slowlog-log-slower-than 0"])
    dst = start_server(config=["requirepass s3cret", 'user mover on >pw2 ~* +@all'])
    with src.client() as a, dst.client() as b:
        b.call("AUTH", "s3cret")
        a.call("MSET", "k1", "1", "k2", "2", "k3", "3")
        err = a.execute("MIGRATE", "127.0.0.1", dst.port, "k1", 0, 5000)
        assert isinstance(err, TokaError) and "NOAUTH" in err.message
        err = a.execute("MIGRATE", "127.0.0.1", dst.port, "k3", 0, 5000, "AUTH", "wrong")
        assert isinstance(err, TokaError) and "WRONGPASS" in err.message
        assert a.call("GET", "k3") == b"3"
        assert a.call("MIGRATE", "127.0.0.1", dst.port, "k1", 0, 5000, "AUTH", "s3cret") == "OK"
        assert a.call("MIGRATE", "127.0.0.1", dst.port, "k2", 0, 5000, "AUTH2", "mover", "pw2") == "OK"
        # The connection logged in as "mover" is not lent to a MIGRATE that
        # brings no credentials, or wrong ones.
        for creds in ([], ["AUTH", "wrong"]):
            err = a.execute("MIGRATE", "127.0.0.1", dst.port, "k3", 0, 5000, *creds)
            assert isinstance(err, TokaError) and ("NOAUTH" in err.message or "WRONGPASS" in err.message)
            assert a.call("GET", "k3") == b"3"
        assert b.call("MGET", "k1", "k2", "k3") == [b"1", b"2", None]
        logged = repr(a.call("SLOWLOG", "GET", 100))
        assert "s3cret" not in logged and "pw2" not in logged and "mover" not in logged


def test_unreachable_or_silent_target_keeps_the_key(server):
    # Nobody listens: connecting fails.
    dead = socket.socket()
    dead.bind(("127.0.0.1", 0))
    dead_port = dead.getsockname()[1]
    dead.close()
    # A peer that accepts and reads but never answers.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    accepted = []

    def serve():
        while True:
            try:
                conn, _ = silent.accept()
            except OSError:
                return
            accepted.append(conn)
    threading.Thread(target=serve, daemon=True).start()
    try:
        with server.client() as c:
            c.call("SET", "k", "v")
            err = c.execute("MIGRATE", "127.0.0.1", dead_port, "k", 0, 300)
            assert err.message == "IOERR error or timeout connecting to the client"
            err = c.execute("MIGRATE", "127.0.0.1", silent.getsockname()[1], "k", 0, 300)
            assert err.message == "IOERR error or timeout reading to target instance"
            assert c.call("GET", "k") == b"v"
            # The broken connection is not kept.
            assert info_field(c, "migrate_cached_sockets", "stats") == 0
    finally:
        silent.close()
        for conn in accepted:
            conn.close()


def test_a_stale_cached_connection_is_replaced_once(start_server):
    src = start_server()
    dst = start_server()
    with src.client() as a:
        a.call("MSET", "k1", "1", "k2", "2")
        assert a.call("MIGRATE", "127.0.0.1", dst.port, "k1", 0, 5000) == "OK"
        # The target restarts on the same port: the cached connection is dead.
        # The SELECT for another database finds that out before anything
        # was restored, so the command starts again on a new connection.
        port, workdir = dst.port, dst.dir
        dst.stop()
        dst = start_server(port=port, workdir=workdir)
        assert a.call("MIGRATE", "127.0.0.1", dst.port, "k2", 1, 5000) == "OK"
        assert a.call("EXISTS", "k2") == 0
    with dst.client() as b:
        b.call("SELECT", 1)
        assert b.call("GET", "k2") == b"2"
