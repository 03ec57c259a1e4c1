"""Client administration: CLIENT, HELLO, RESET, MONITOR and the client pause."""

import re
import time

import pytest

from conftest import wait_until
from toka import TokaError, encode_command

FIELDS = ["id", "addr", "laddr", "fd", "name", "age", "idle", "flags", "db", "sub", "psub", "multi",
          "qbuf", "qbuf-free", "argv-mem", "obl", "oll", "omem", "tot-mem", "events", "cmd", "user",
          "redir"]


def parse_line(line):
    return [tuple(f.split("=", 1)) for f in line.split(" ")]


def client_list(c, *args):
    text = c.call("CLIENT", "LIST", *args).decode()
    assert text == "" or text.endswith("\n")
    return [dict(parse_line(l)) for l in text.splitlines()]


def test_client_info_and_list(server):
    with server.client() as a, server.client() as b:
        a.call("CLIENT", "SETNAME", "alpha")
        info = a.call("CLIENT", "INFO")
        assert info.endswith(b"\n")
        fields = parse_line(bytes(info).decode().rstrip("\n"))
        assert [k for k, _ in fields] == FIELDS
        row = dict(fields)
        assert row["id"] == str(a.call("CLIENT", "ID"))
        assert row["name"] == "alpha" and row["flags"] == "N" and row["cmd"] == "client"
        assert row["addr"] == "127.0.0.1:%d" % a.sock.getsockname()[1]
        assert row["laddr"] == "127.0.0.1:%d" % server.port
        assert row["user"] == "default" and row["redir"] == "-1" and row["multi"] == "-1"

        ida, idb = a.call("CLIENT", "ID"), b.call("CLIENT", "ID")
        assert {r["id"] for r in client_list(a)} == {str(ida), str(idb)}
        assert [r["id"] for r in client_list(a, "ID", idb, 999999)] == [str(idb)]
        assert {r["id"] for r in client_list(a, "TYPE", "normal")} == {str(ida), str(idb)}
        assert client_list(a, "TYPE", "pubsub") == []
        assert a.execute("CLIENT", "LIST", "ID", "x") == TokaError("ERR Invalid client ID")
        assert a.execute("CLIENT", "LIST", "TYPE", "bogus") == TokaError("ERR Unknown client type 'bogus'")


def test_setname_getname(server):
    with server.client() as c:
        assert c.call("CLIENT", "GETNAME") is None
        assert c.call("CLIENT", "SETNAME", "worker-1") == "OK"
        assert c.call("CLIENT", "GETNAME") == b"worker-1"
        for bad in ("has space", "new\nline", "tab\t", "\x7f"):
            assert c.execute("CLIENT", "SETNAME", bad) == TokaError(
                "ERR Client names cannot contain spaces, newlines or special characters.")
        assert c.call("CLIENT", "GETNAME") == b"worker-1"
        assert c.call("CLIENT", "SETNAME", "") == "OK"
        assert c.call("CLIENT", "GETNAME") is None


def test_client_kill(server):
    with server.client() as admin:
        victims = [server.client() for _ in range(3)]
        ids = [v.call("CLIENT", "ID") for v in victims]
        addr0 = "127.0.0.1:%d" % victims[0].sock.getsockname()[1]

        # Old form: the address must match exactly.
        assert admin.execute("CLIENT", "KILL", "127.0.0.1:1") == TokaError("ERR No such client")
        assert admin.execute("CLIENT", "KILL", "ADDR", "127.0.0.1:1") == 0
        assert admin.call("CLIENT", "KILL", addr0) == "OK"
        assert victims[0].is_closed()

        assert admin.call("CLIENT", "KILL", "ID", ids[1]) == 1
        assert victims[1].is_closed()

        # TYPE normal kills everyone but the caller (SKIPME defaults to yes).
        assert admin.call("CLIENT", "KILL", "TYPE", "normal") == 1
        assert victims[2].is_closed()
        assert admin.call("PING") == "PONG"

        for args, err in [
            (("ID", "x"), "ERR value is not an integer or out of range"),
            (("ID", "1", "SKIPME"), "ERR syntax error"),
            (("ID", "1", "TYPE"), "ERR syntax error"),
            (("ID", "1", "BOGUS", "x"), "ERR syntax error"),
            (("ID", "1", "SKIPME", "maybe"), "ERR syntax error"),
            (("TYPE", "nope"), "ERR Unknown client type 'nope'"),
            (("USER", "nobody"), "ERR No such user 'nobody'"),
            (("SKIPME", "maybe"), "ERR syntax error"),
            (("FOO", "bar"), "ERR syntax error"),
        ]:
            reply = admin.execute("CLIENT", "KILL", *args)
            assert isinstance(reply, TokaError), args
            if err:
                assert reply.message.lower() == err.lower()
        for v in victims:
            v.close()

        # SKIPME no: the caller gets its count, then the connection closes.
        own = admin.call("CLIENT", "ID")
        assert admin.call("CLIENT", "KILL", "ID", own, "SKIPME", "no") == 1
        assert admin.is_closed()


def test_client_reply_off_and_skip(server):
    with server.client() as c:
        c.send("CLIENT", "REPLY", "OFF")
        c.send("SET", "a", "1")
        c.send("GET", "a")
        c.send("CLIENT", "REPLY", "ON")
        assert c.read_reply() == "OK"
        c.send("CLIENT", "REPLY", "SKIP")
        c.send("INCR", "a")
        c.send("GET", "a")
        assert c.read_reply() == b"2"
        assert c.execute("CLIENT", "REPLY", "MAYBE").code == "ERR"


def test_pause_write_blocks_writers_until_unpause(server):
    with server.client() as admin, server.client() as w1, server.client() as w2, \
            server.client() as reader:
        admin.call("SET", "k", "0")
        assert admin.call("CLIENT", "PAUSE", 100000, "WRITE") == "OK"
        id1, id2 = w1.call("CLIENT", "ID"), w2.call("CLIENT", "ID")
        w1.send("SET", "k", "1")
        wait_until(lambda: "b" in client_list(admin, "ID", id1)[0]["flags"], "first writer blocked")
        # Two commands from one client stay in order behind the pause.
        w2.send("SET", "k", "2")
        w2.send("APPEND", "k", "x")
        wait_until(lambda: "b" in client_list(admin, "ID", id2)[0]["flags"], "second writer blocked")
        # Readers go on.
        assert reader.call("GET", "k") == b"0"
        assert reader.call("ECHO", "hi") == b"hi"
        assert admin.call("CLIENT", "UNPAUSE") == "OK"
        assert w1.read_reply() == "OK"
        assert w2.read_reply() == "OK"
        assert w2.read_reply() == 2
        assert reader.call("GET", "k") == b"2x"
        assert w1.call("SET", "k", "3") == "OK"


def test_pause_ends_on_its_own(server):
    with server.client() as admin, server.client() as w:
        assert admin.call("CLIENT", "PAUSE", 100, "WRITE") == "OK"
        w.send("SET", "k", "v")
        assert w.read_reply() == "OK"  # released by the timer, no UNPAUSE needed


def test_pause_all_upgrades_a_write_pause(server):
    # Replica-flagged clients (monitors) are never paused: one looks on.
    with server.client() as admin, server.client() as w, server.client() as mon:
        wid = w.call("CLIENT", "ID")
        w.call("SET", "k", "v")
        assert mon.call("MONITOR") == "OK"
        admin.call("CLIENT", "PAUSE", 100000, "WRITE")
        admin.call("CLIENT", "PAUSE", 1, "ALL")  # type ALL, the later end stays
        w.send("GET", "k")
        wait_until(lambda: "b" in client_list(mon, "ID", wid)[0]["flags"], "reader blocked by ALL")
        assert mon.call("CLIENT", "UNPAUSE") == "OK"
        assert w.read_reply() == b"v"


@pytest.mark.parametrize("args,err", [
    (("CLIENT", "PAUSE", "10", "READ"), "ERR CLIENT PAUSE mode must be WRITE or ALL"),
    (("CLIENT", "PAUSE", "abc"), "ERR timeout is not an integer or out of range"),
    (("CLIENT", "PAUSE", "-1"), "ERR timeout is negative"),
    (("CLIENT", "UNBLOCK", "1", "LATER"), "ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR"),
    (("CLIENT", "NOSUCH"), "ERR Unknown subcommand or wrong number of arguments for 'NOSUCH'. Try CLIENT HELP."),
    (("HELLO", "4"), "NOPROTO unsupported protocol version"),
    (("HELLO", "x"), "ERR Protocol version is not an integer or out of range"),
    (("HELLO", "3", "BOGUS"), "ERR Syntax error in HELLO option 'BOGUS'"),
])
def test_argument_errors(server, args, err):
    with server.client() as c:
        reply = c.execute(*args)
        assert isinstance(reply, TokaError)
        if err:
            assert reply.message.lower() == err.lower()
        # Nothing changed: still protocol 2, not paused.
        c.send("GET", "missing")
        assert c.read_reply_raw() == b"$-1\r\n"
        assert c.call("SET", "k", "v") == "OK"


def test_client_misc_subcommands(server):
    with server.client() as c:
        assert c.call("CLIENT", "UNBLOCK", c.call("CLIENT", "ID")) == 0
        assert c.call("CLIENT", "GETREDIR") == -1
        help_lines = c.call("CLIENT", "HELP")
        assert "PAUSE <timeout> [WRITE|ALL]" in help_lines and "KILL <ip:port>" in help_lines


def test_hello(server):
    with server.client() as c:
        r2 = c.call("HELLO")
        # Protocol 2: the map comes as a flat array.
        assert isinstance(r2, list) and r2[4:6] == [b"proto", 2]
        r3 = c.call("HELLO", "3", "SETNAME", "h3")
        assert isinstance(r3, dict)
        assert r3[b"server"] == b"zolva" and r3[b"proto"] == 3 and r3[b"mode"] == b"standalone"
        assert r3[b"role"] == b"master" and r3[b"modules"] == [] and r3[b"id"] == c.call("CLIENT", "ID")
        assert c.call("CLIENT", "GETNAME") == b"h3"
        # Replies now take their version-3 forms.
        c.send("GET", "missing")
        assert c.read_reply_raw() == b"_\r\n"
        assert c.call("CONFIG", "GET", "maxmemory") == {b"maxmemory": b"0"}
        info = c.call("CLIENT", "INFO")
        assert info.format == "txt" and info.startswith(b"id=")
        assert c.execute("HELLO", "3", "SETNAME", "bad name").message.startswith("ERR Client names")


@pytest.mark.server_config("requirepass s3cret")
def test_hello_auth(server):
    with server.client() as c:
        assert c.execute("HELLO", "3").code == "NOAUTH"
        assert c.execute("HELLO", "3", "AUTH", "default", "nope") == TokaError(
            "WRONGPASS invalid username-password pair or user is disabled.")
        assert c.execute("GET", "k").code == "NOAUTH"
        assert c.call("HELLO", "2", "AUTH", "default", "s3cret")[4:6] == [b"proto", 2]
        assert c.call("SET", "k", "v") == "OK"
        # RESET drops the authentication again.
        assert c.call("RESET") == "RESET"
        assert c.execute("GET", "k").code == "NOAUTH"


def test_reset(server):
    with server.client() as c:
        c.call("HELLO", "3")
        c.call("CLIENT", "SETNAME", "n")
        c.call("SELECT", "1")
        c.call("SET", "only-in-1", "x")
        c.send("CLIENT", "REPLY", "OFF")
        c.send_raw(b"RESET\r\n")
        assert c.read_reply_raw() == b"+RESET\r\n"
        assert c.call("CLIENT", "GETNAME") is None
        c.send("GET", "only-in-1")
        assert c.read_reply_raw() == b"$-1\r\n"  # database 0, protocol 2


MONITOR_LINE = re.compile(r'^\d+\.\d{6} \[(\d+) 127\.0\.0\.1:(\d+)\] (.*)$')


def test_monitor(server):
    with server.client() as mon, server.client() as c:
        assert mon.call("MONITOR") == "OK"
        port = c.sock.getsockname()[1]
        c.call("SET", "foo", "bar baz")
        c.call("CONFIG", "GET", "maxmemory")  # admin: not shown
        c.call("SELECT", "2")
        c.call("ECHO", b"a\r\n\"b\x01")
        c.call("HELLO", "2", "AUTH", "default", "anything")
        expected = [
            ("0", '"SET" "foo" "bar baz"'),
            ("2", '"SELECT" "2"'),  # fed after the command ran
            ("2", '"ECHO" "a\\r\\n\\"b\\x01"'),
            ("2", '"HELLO" "2" "AUTH" "(redacted)" "(redacted)"'),
        ]
        for db, args in expected:
            m = MONITOR_LINE.match(mon.read_reply())
            assert m, args
            assert m.group(1) == db and int(m.group(2)) == port and m.group(3) == args
        # A monitor may not touch the keyspace; RESET makes it normal again.
        assert "Replica" in mon.execute("GET", "foo").message
        assert mon.call("RESET") == "RESET"
        assert mon.call("GET", "foo") == b"bar baz"
        c.call("PING")
        assert mon.call("PING") == "PONG"  # no monitor line in between


def test_pipelined_names_run_as_sent(server):
    """One pipeline that repeats, re-cases and alternates command names, with
    an unknown one in between: each request runs the command it names, is
    counted once, and monitors see its name as it was sent."""
    cmds = [("SET", "k0", "a"), ("SET", "k1", "b"), ("set", "k2", "c"), ("SeT", "k3", "d"), ("GET", "k3"),
            ("GET", "k0"), ("get", "k1"), ("ECHO", "SET"), ("SETX", "k0"), ("GET", "k2")]
    with server.client() as mon, server.client() as c:
        assert mon.call("MONITOR") == "OK"
        c.call("CONFIG", "RESETSTAT")
        replies = c.pipeline(*cmds)
        assert replies[:8] == ["OK"] * 4 + [b"d", b"a", b"b", b"SET"]
        assert isinstance(replies[8], TokaError) and "unknown command `SETX`" in replies[8].message
        assert replies[9] == b"c"
        for cmd in cmds[:8] + cmds[9:]:  # the refused one is not shown
            line = mon.read_reply()
            assert line.endswith("] " + " ".join('"%s"' % a for a in cmd)), line
        stats = c.call("INFO", "commandstats").decode()
        for name, calls in (("set", 4), ("get", 4), ("echo", 1)):
            assert "cmdstat_%s:calls=%d," % (name, calls) in stats, stats


def test_monitor_client_may_disconnect(server):
    with server.client() as c:
        mons = [server.client() for _ in range(3)]
        for m in mons:
            assert m.call("MONITOR") == "OK"
        mons[1].close()
        c.call("PING")
        c.call("SET", "x", "1")
        for m in (mons[0], mons[2]):
            assert m.read_reply().endswith('"PING"')
            assert m.read_reply().endswith('"SET" "x" "1"')
        wait_until(lambda: len(client_list(c)) == 3, "closed monitor gone")
        for m in mons:
            m.close()


def assert_threads_engaged(admin, clients, fields):
    """The I/O threads take over only when enough clients wait in one loop
    iteration; if the traffic so far reached the server too spread out, the
    clients go on pipelining, all sent at once, until the threads have done
    their part (each reply checked)."""
    def threaded(field):
        stats = admin.call("INFO", "stats").decode()
        return int(re.search(r"^%s:(\d+)" % field, stats, re.M).group(1))

    payload = encode_command("PING") * 200
    for _ in range(50):
        if all(threaded(f) > 0 for f in fields):
            break
        for c in clients:
            c.send_raw(payload)
        for c in clients:
            for _ in range(200):
                assert c.read_reply() == "PONG"
    for field in fields:
        assert threaded(field) > 0, field


@pytest.mark.server_config("io-threads 2", "io-threads-do-reads yes")
def test_threaded_io_pipelined_load(server):
    """50 clients each pipeline a batch of writes and reads; every reply comes
    back whole and in order whichever thread read or wrote it."""
    clients = [server.client(timeout=60) for _ in range(50)]
    try:
        rounds, per_round = 4, 40
        for r in range(rounds):
            for i, c in enumerate(clients):
                cmds = []
                for j in range(per_round):
                    key = "c%d:k%d" % (i, j)
                    cmds.append(encode_command("SET", key, "%d-%d-%d" % (i, j, r) * (1 + j % 7)))
                    cmds.append(encode_command("INCR", "c%d:n" % i))
                    cmds.append(encode_command("GET", key))
                # In the busiest round, protocol errors met while reading in
                # parallel: each is replied, counted once, and closes its client.
                if r == rounds - 1 and i < 20:
                    cmds.append(b"*1\r\n$x\r\n")
                c.send_raw(b"".join(cmds))
            for i, c in enumerate(clients):
                for j in range(per_round):
                    assert c.read_reply() == "OK"
                    assert c.read_reply() == r * per_round + j + 1
                    assert c.read_reply() == ("%d-%d-%d" % (i, j, r) * (1 + j % 7)).encode()
                if r == rounds - 1 and i < 20:
                    assert c.read_reply() == TokaError("ERR Protocol error: invalid bulk length")
                    assert c.is_closed()
        with server.client() as c:
            assert c.call("DBSIZE") == 50 * (per_round + 1)
            stats = c.call("INFO", "errorstats").decode()
            assert "errorstat_ERR:count=20\r\n" in stats
            # The threads did the work: both phases ran in parallel.
            assert_threads_engaged(c, clients[20:], ("io_threaded_reads_processed", "io_threaded_writes_processed"))
    finally:
        for c in clients:
            c.close()


@pytest.mark.server_config("io-threads 2", "io-threads-do-reads yes", "client-query-buffer-limit 1mb",
                           "client-output-buffer-limit normal 256kb 0 0")
def test_limits_hit_inside_threaded_phases(server):
    """While busy clients keep the I/O threads engaged, a client past the
    query-buffer limit and one past its output limit are closed, and the
    others carry on."""
    busy = [server.client(timeout=60) for _ in range(20)]
    try:
        with server.client() as admin:
            admin.call("SET", "big", "x" * 100000)
            greedy, flooder = server.client(), server.client()
            greedy.send_raw(encode_command("GET", "big") * 50)  # 5 MB of replies, never read
            for c in busy:
                c.send_raw(encode_command("PING") * 200)
            try:
                flooder.send_raw(b"*2\r\n$4\r\nECHO\r\n$4000000\r\n" + b"y" * 2000000)
            except (BrokenPipeError, ConnectionResetError):
                pass
            for c in busy:
                for _ in range(200):
                    assert c.read_reply() == "PONG"
            assert flooder.is_closed(timeout=30)
            server.wait_for_log("Closing client that reached max query buffer length")
            wait_until(lambda: b"cmd=get" not in admin.call("CLIENT", "LIST"), "the greedy reader closed")
            assert admin.call("PING") == "PONG"
            assert_threads_engaged(admin, busy, ("io_threaded_reads_processed",))
            greedy.close()
            flooder.close()
    finally:
        for c in busy:
            c.close()


def test_kill_by_user_matches_what_list_shows(server):
    with server.client() as c:
        info = dict(parse_line(c.call("CLIENT", "INFO").decode().rstrip("\n")))
        assert info["user"] == "default"
        with server.client() as other:
            other.call("PING")
            assert c.call("CLIENT", "KILL", "USER", "default") == 1
            assert other.is_closed()


def test_monitor_escapes_a_line_that_fills_its_buffer(server):
    """The escaped arguments of a monitor line pass through a fixed chunk;
    arguments that fill it to the last byte, with wide escapes after, must
    come out whole."""
    with server.client() as mon, server.client() as c:
        assert mon.call("MONITOR") == "OK"
        for arg in (b"a" * 252 + b"\xff", b"a" * 253 + b"\xff" * 3, b"\xf6" * 64, b"\n" * 200 + b"\xff"):
            assert c.call("ECHO", arg) == arg
            line = mon.read_reply()
            m = MONITOR_LINE.match(line)
            assert m, line
            expected = "".join(chr(b) if 0x20 <= b < 0x7f else ("\\n" if b == 10 else "\\x%02x" % b)
                               for b in arg)
            assert m.group(3) == '"ECHO" "%s"' % expected


@pytest.mark.parametrize("setup,draw", [
    (("HSET", "k", "f" * (1 << 20), "v"), ("HRANDFIELD", "k", "-9223372036854775807")),
    (("SADD", "k", "m" * (1 << 20)), ("SRANDMEMBER", "k", "-9223372036854775807")),
    (("ZADD", "k", "1", "m" * (1 << 20)), ("ZRANDMEMBER", "k", "-9223372036854775807")),
])
def test_draws_with_repetition_cannot_exhaust_memory(server, setup, draw):
    """A negative count asks for that many draws: with no output limit for
    normal clients, the reply stops past a fixed ceiling and the client is
    closed, instead of the command running until memory runs out."""
    with server.client() as admin:
        admin.call(*setup)
        with server.client(timeout=60) as greedy:
            greedy.send(*draw)
            assert greedy.is_closed(timeout=60)
        server.wait_for_log("for overcoming of output buffer limits")
        assert admin.call("PING") == "PONG"
        wait_until(lambda: int(admin.call("INFO", "memory").decode().split("used_memory:")[1].split("\r")[0])
                   < 256 * 1024 * 1024, "the reply freed")
        assert admin.call("EXISTS", "k") == 1
