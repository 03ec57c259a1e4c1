"""The request format, protocol errors, connection limits and output limits."""

import os
import re
import socket
import time

import pytest

from conftest import ReadCounter
from toka import Client, TokaError, encode_command


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)


def read_until_closed(c, timeout=10.0):
    """Everything the server sends until it closes the connection."""
    out = bytearray()
    deadline = time.monotonic() + timeout
    c.sock.settimeout(timeout)
    while time.monotonic() < deadline:
        try:
            data = c.sock.recv(65536)
        except ConnectionResetError:
            return bytes(out)
        if not data:
            return bytes(out)
        out += data
    raise AssertionError("connection still open; got %r" % bytes(out[:200]))


# -- request forms -------------------------------------------------------------

@pytest.mark.parametrize("request_bytes, reply", [
    (b"PING\r\n", b"+PONG\r\n"),
    (b"PING\n", b"+PONG\r\n"),
    (b"ECHO \"hello world\"\r\n", b"$11\r\nhello world\r\n"),
    (b"echo 'single quoted'\r\n", b"$13\r\nsingle quoted\r\n"),
    (b"\r\n\n   \r\nPING\r\n", b"+PONG\r\n"),
    (b"*1\r\n$4\r\nPING\r\n", b"+PONG\r\n"),
    (b"*0\r\n*-1\r\n*2\r\n$4\r\nECHO\r\n$0\r\n\r\n", b"$0\r\n\r\n"),
    (b"*2\r\n$4\r\nECHO\r\n$5\r\na\r\n\x00b\r\n", b"$5\r\na\r\n\x00b\r\n"),
    (b"*2\r\n$4\r\nPING\r\n$3\r\nmsg\r\n", b"$3\r\nmsg\r\n"),
])
def test_request_forms(server, request_bytes, reply):
    with server.client() as c:
        c.send_raw(request_bytes)
        assert c.read_reply_raw() == reply


def test_request_split_across_writes(server):
    """A command arriving a byte at a time is parsed as if it came at once."""
    data = encode_command("ECHO", "x" * 100) + b"ECHO tail\r\n"
    with server.client() as c:
        for i in range(len(data)):
            c.send_raw(data[i:i + 1])
        assert c.read_reply() == b"x" * 100
        assert c.read_reply() == b"tail"


def test_pipelined_burst_keeps_order(server):
    n = 100000
    payload = b"".join(encode_command("PING", str(i)) for i in range(n))
    expected = b"".join(b"$%d\r\n%d\r\n" % (len(str(i)), i) for i in range(n))
    with server.client(timeout=120) as c:
        c.send_raw(payload)
        assert c.recv_exactly(len(expected), timeout=120) == expected
        assert c.call("PING") == "PONG"


def test_mixed_pipeline_in_one_write(server):
    """Requests of every shape in one write, so that the parser meets them
    in one buffer: short ones (whose argument objects the next request
    reuses, whatever its lengths), many arguments, an argument over 16 KiB,
    an empty request, an inline one, keys and values across the lengths of
    embedded strings, and a last request that arrives in two writes."""
    big = "b" * 20000
    mset = ["MSET"] + ["m%d" % i for i in range(12)]  # 13 arguments
    lengths = [1, 3, 15, 16, 17, 30, 44, 45, 100]
    commands = [("SET", "k1", "v"), tuple(mset), ("SET", "k2", big)]
    for n in lengths:
        commands.append(("SET", "k" * n, "v" * n))
    for n in reversed(lengths):
        commands.append(("GET", "k" * n))
    data = b"".join(encode_command(*cmd) for cmd in commands)
    data += b"*0\r\n" + b"SET k3 inline\r\n" + encode_command("GET", "k1") + encode_command("STRLEN", "k2")
    last = encode_command("GET", "k3")
    with server.client() as c:
        c.send_raw(data + last[:5])
        expected = ["OK", "OK", "OK"] + ["OK"] * len(lengths) + [b"v" * n for n in reversed(lengths)]
        expected += ["OK", b"v", len(big)]
        assert [c.read_reply() for _ in expected] == expected
        c.send_raw(last[5:])
        assert c.read_reply() == b"inline"
        assert c.call("MGET", "m0", "m10") == [b"m1", b"m11"]


def test_unauthenticated_limits_follow_the_commands_before(start_server):
    """A request's limits are those of the client's state when the parser
    reaches it: an AUTH earlier in the same write lifts them, a RESET puts
    them back."""
    server = start_server(config=["requirepass secret"])
    big = encode_command("SET", "k", "v" * 20000)
    with server.client() as c:
        c.send_raw(encode_command("AUTH", "secret") + big + encode_command("RESET") + big)
        assert c.read_reply() == "OK"
        assert c.read_reply() == "OK"
        assert c.read_reply() == "RESET"
        assert c.read_reply() == TokaError("ERR Protocol error: unauthenticated bulk length")
        assert read_until_closed(c) == b""


@pytest.mark.parametrize("size", [32768, 5 * 1024 * 1024 + 7])
def test_big_arguments_round_trip(server, size):
    """Arguments of 32 KiB and more take the no-copy path; they must come
    back intact, also when several follow each other."""
    data = os.urandom(size)
    with server.client(timeout=60) as c:
        assert c.pipeline(("ECHO", data), ("ECHO", data[::-1]), ("PING",)) == [data, data[::-1], "PONG"]


# -- protocol errors -----------------------------------------------------------

PROTOCOL_ERRORS = [
    (b"*abc\r\n", "Protocol error: invalid multibulk length"),
    (b"*1048577\r\n", "Protocol error: invalid multibulk length"),
    (b"*-0\r\n", "Protocol error: invalid multibulk length"),
    (b"*1\r\nPING\r\n", "Protocol error: expected '$', got 'P'"),
    (b"*1\r\n$-5\r\n", "Protocol error: invalid bulk length"),
    (b"*1\r\n$536870913\r\n", "Protocol error: invalid bulk length"),
    (b"*1\r\n$1073741824\r\n", "Protocol error: invalid bulk length"),
    (b"ECHO \"unterminated\r\n", "Protocol error: unbalanced quotes in request"),
    (b"a" * 65537, "Protocol error: too big inline request"),
    (b"*" + b"1" * 65537, "Protocol error: too big mbulk count string"),
    (b"*1\r\n$" + b"1" * 65537, "Protocol error: too big bulk count string"),
]


def test_protocol_errors_reply_then_close(server):
    for request_bytes, error in PROTOCOL_ERRORS:
        with server.client() as c:
            # A command before the bad one is still answered, in order.
            c.send_raw(b"PING\r\n" + request_bytes)
            got = read_until_closed(c)
            assert got == b"+PONG\r\n-ERR " + error.encode() + b"\r\n", request_bytes[:40]
    with server.client() as c:
        assert c.call("PING") == "PONG"


def test_limits_accepted_at_the_boundary(server):
    """One byte short of each limit the server waits for more input: once it
    has read the bytes, the connection is still there."""
    with server.client() as admin:
        for request_bytes in (b"*1048576\r\n", b"a" * 65536, b"*1\r\n$536870912\r\n"):
            with server.client() as c:
                cid = c.call("CLIENT", "ID")
                counter = ReadCounter(admin)
                c.send_raw(request_bytes)
                counter.wait_for(len(request_bytes))
                assert admin.call("CLIENT", "LIST", "ID", cid) != b"", request_bytes[:20]


def test_floods_are_cut_off_without_growing(server):
    """An endless inline line and a bulk announced at 1 GiB are refused at
    the limit: the server does not buffer them."""
    before = rss_kib(server.pid)
    chunk = b"x" * 65536
    with server.client() as c:
        sent = 0
        try:
            for _ in range(64):
                c.send_raw(chunk)
                sent += len(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        got = read_until_closed(c)
        assert got == b"-ERR Protocol error: too big inline request\r\n"
    with server.client() as c:
        c.send_raw(b"*1\r\n$1073741824\r\n")
        try:
            for _ in range(64):
                c.send_raw(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert read_until_closed(c) == b"-ERR Protocol error: invalid bulk length\r\n"
    assert rss_kib(server.pid) - before < 64 * 1024


@pytest.mark.server_config("client-query-buffer-limit 1mb", "proto-max-bulk-len 2gb")
def test_query_buffer_limit_closes_client(server):
    """With bulks allowed up to 2 GiB, a 1 GiB argument still cannot pile up
    past the query-buffer limit."""
    before = rss_kib(server.pid)
    with server.client() as c:
        c.send_raw(b"*2\r\n$4\r\nECHO\r\n$1073741824\r\n")
        chunk = b"y" * 65536
        try:
            for _ in range(64):  # 4 MiB, well over the limit
                c.send_raw(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert read_until_closed(c) == b""
    server.wait_for_log("Closing client that reached max query buffer length")
    assert rss_kib(server.pid) - before < 64 * 1024
    with server.client() as c:
        assert c.call("PING") == "PONG"


def test_headers_alone_reserve_no_memory(server):
    """A count or a length is only the client's word: until the arguments
    arrive, 100 connections announcing the largest ones hold a few MiB."""
    def used_memory(c):
        info = c.call("INFO", "memory").decode()
        return int(re.search(r"^used_memory:(\d+)", info, re.M).group(1))

    with server.client() as admin:
        before = used_memory(admin)
        clients = [server.client() for _ in range(100)]
        counter = ReadCounter(admin)
        sent = 0
        for i, c in enumerate(clients):
            # The biggest count; a big bulk with part of its bytes.
            data = b"*1048576\r\n" if i % 2 else b"*1\r\n$536870912\r\n" + b"x" * 40000
            c.send_raw(data)
            sent += len(data)
        counter.wait_for(sent)
        grown = used_memory(admin) - before
        assert grown < 16 * 1024 * 1024, grown
        for c in clients:
            c.close()
        # A big argument still arrives whole, without a copy.
        big = b"y" * (3 * 1024 * 1024 + 7)
        assert admin.call("ECHO", big) == big
        args = [b"%d" % i for i in range(3000)]
        assert admin.call("ECHO", b"z") == b"z"
        assert admin.execute("DEL", *args) == 0


def test_query_buffer_limit_logs_a_binary_buffer(server):
    """The log line that closes the client escapes the first bytes of its
    buffer: bytes that all need the widest escape fill the escaping buffer to
    its last byte."""
    with server.client() as c:
        assert c.call("CONFIG", "SET", "client-query-buffer-limit", "1mb") == "OK"
    with server.client() as c:
        arg = b"\xf6" * (1024 * 1024)
        try:
            c.send_raw(b"*1\r\n$%d\r\n" % len(arg) + arg + b"\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass
        read_until_closed(c)
    server.wait_for_log("Closing client that reached max query buffer length")
    line = next(m for m in server.log_messages() if "max query buffer length" in m)
    assert line.endswith('(qbuf initial bytes: "%s")' % ("\\xf6" * 64)), line
    with server.client() as c:
        assert c.call("PING") == "PONG"


GOPHER_ERROR = (b"iError: no content at the specified key\t(NULL)\t(NULL)\t0\r\n"
                b"iZolva Gopher server\t(NULL)\t(NULL)\t0\r\n")


@pytest.mark.server_config("gopher-enabled yes")
def test_gopher_requests(server):
    with server.client() as c:
        c.call("SET", "/page", "raw\r\ncontent")
        c.call("SET", "/", "index")
        c.call("RPUSH", "/list", "x")
    for request, reply in [
        (b"/page\r\n", b"raw\r\ncontent"),
        (b"\r\n", b"index"),
        (b"/missing\r\n", GOPHER_ERROR),
        (b"/list\r\n", GOPHER_ERROR.replace(b"no content at the specified key",
                                              b"selected key type is invalid for Gopher output")),
    ]:
        with server.client() as c:
            c.send_raw(request)
            assert read_until_closed(c) == reply, request
    # Not Gopher: a command, two arguments, or a connection that spoke the
    # multi-bulk form first.
    with server.client() as c:
        c.send_raw(b"/page other\r\n")
        assert c.read_reply_raw().startswith(b"-ERR unknown command")
        c.send_raw(b"PING\r\n")
        assert c.read_reply_raw() == b"+PONG\r\n"
        assert c.call("PING") == "PONG"
        c.send_raw(b"/page\r\n")
        assert c.read_reply_raw().startswith(b"-ERR unknown command")


def test_gopher_off_by_default(server):
    with server.client() as c:
        c.send_raw(b"/page\r\n")
        assert c.read_reply_raw().startswith(b"-ERR unknown command")
        assert c.call("PING") == "PONG"


# -- connections ------------------------------------------------------------------

def test_unix_socket(start_server, tmp_path):
    path = str(tmp_path / "zolva.sock")
    srv = start_server(config=["unixsocket %s" % path, "unixsocketperm 700"])
    with Client(unix_path=path) as c:
        assert c.call("PING") == "PONG"
        assert c.call("ECHO", "over unix") == b"over unix"
    srv.wait_for_log("The server is now ready to accept connections at %s" % path)


@pytest.mark.server_config("maxclients 2")
def test_max_clients(server):
    with server.client() as a:
        # A readiness probe's connection may not have been reaped yet.
        deadline = time.monotonic() + 10
        while b"connected_clients:1\r\n" not in a.call("INFO", "clients"):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        b = server.client()
        assert a.call("PING") == "PONG"
        assert b.call("PING") == "PONG"
        with server.client() as c:
            assert read_until_closed(c) == b"-ERR max number of clients reached\r\n"
        b.close()
    # The slots come back once clients leave.
    deadline = time.monotonic() + 10
    while True:
        with server.client() as c:
            try:
                if c.execute("PING") == "PONG":
                    break
            except (ConnectionError, OSError):
                pass
        assert time.monotonic() < deadline
        time.sleep(0.05)


def test_protected_mode_refuses_non_loopback_peers(server):
    """127.0.0.2 is on this machine but is not the loopback address the
    protected mode lets in."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.bind(("127.0.0.2", 0))
    except OSError:
        pytest.skip("127.0.0.2 is not usable here")
    s.connect(("127.0.0.1", server.port))
    got = bytearray()
    while True:
        data = s.recv(65536)
        if not data:
            break
        got += data
    s.close()
    assert got.startswith(b"-DENIED Zolva is running in protected mode because protected mode is enabled")
    assert got.endswith(b"in order for the server to start accepting connections from the outside.\r\n")
    with server.client() as c:
        assert c.call("PING") == "PONG"


@pytest.mark.server_config("protected-mode no")
def test_protected_mode_off_lets_anyone_in(server):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.bind(("127.0.0.2", 0))
    except OSError:
        pytest.skip("127.0.0.2 is not usable here")
    s.connect(("127.0.0.1", server.port))
    s.sendall(b"PING\r\n")
    assert s.recv(100) == b"+PONG\r\n"
    s.close()


@pytest.mark.server_config("timeout 1", "loglevel verbose")
def test_idle_clients_are_closed(server):
    with server.client() as idle, server.client() as busy:
        assert idle.call("PING") == "PONG"
        deadline = time.monotonic() + 10
        closed = False
        while time.monotonic() < deadline and not closed:
            busy.call("PING")
            closed = idle.is_closed(timeout=0.3)
        assert closed
        assert busy.call("PING") == "PONG"
    server.wait_for_log("Closing idle client")


# -- output-buffer limits -----------------------------------------------------------

def flood_without_reading(c, count=400, size=100000):
    """Asks for many large replies while never reading any of them: once the
    socket buffers on both sides are full, the replies pile up in the server."""
    cmd = encode_command("ECHO", b"z" * size)
    try:
        for _ in range(count):
            c.send_raw(cmd)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        pass


@pytest.mark.server_config("client-output-buffer-limit normal 1mb 0 0")
def test_output_hard_limit_disconnects(server):
    with server.client() as c:
        flood_without_reading(c)
        server.wait_for_log("scheduled to be closed ASAP for overcoming of output buffer limits.")
        assert c.is_closed(timeout=10)
    with server.client() as c:
        assert c.call("PING") == "PONG"


@pytest.mark.server_config("client-output-buffer-limit normal 256kb 0 0")
def test_output_limit_hit_while_a_deferred_length_is_open(server):
    """KEYS writes its elements before it knows their count: the limit cuts
    the client off in the middle of such a reply and nothing else suffers."""
    with server.client() as admin:
        for base in range(0, 40000, 1000):
            admin.pipeline(*[("SET", "key:%06d:%s" % (i, "p" * 20), "v") for i in range(base, base + 1000)])
        with server.client() as c:
            c.send("KEYS", "*")
            assert c.is_closed(timeout=30)
        server.wait_for_log("scheduled to be closed ASAP for overcoming of output buffer limits.")
        assert admin.call("DBSIZE") == 40000
        assert len(admin.call("SCAN", 0, "COUNT", 10)) == 2


@pytest.mark.server_config("client-output-buffer-limit normal 0 256kb 1")
def test_output_soft_limit_disconnects_after_its_time(server):
    with server.client() as c:
        flood_without_reading(c)
        log = server.wait_for_log("for overcoming of output buffer limits.")
        assert "Client id=" in log
        assert c.is_closed(timeout=10)


def test_no_output_limit_for_normal_clients_by_default(server):
    """Normal clients have no limit: a slow reader gets everything."""
    with server.client(timeout=60) as c:
        flood_without_reading(c, count=200)
        for _ in range(200):
            assert c.read_reply() == b"z" * 100000
        assert c.call("PING") == "PONG"
