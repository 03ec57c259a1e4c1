"""TLS connections: the TLS port beside the plain one, client certificates,
the "tls-*" parameters at start and at run time, large pipelined transfers
and handshakes that never finish. Certificates are made at test time with the
openssl command."""

import os
import shutil
import socket
import ssl
import subprocess
import threading
from types import SimpleNamespace

import pytest

from conftest import free_port, info_field, parse_log_line, wait_until
from toka import Client, TokaError, encode_command

PROTOCOLS_ERROR = ("Invalid tls-protocols specified. Use a combination of 'TLSv1', 'TLSv1.1', "
                   "'TLSv1.2' and 'TLSv1.3'.")
UPDATE_ERROR = "Unable to update TLS configuration. Check server logs."


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def make_ca(d, name):
    openssl("req", "-x509", "-new", "-nodes", "-newkey", "rsa:2048", "-sha256", "-days", "2",
            "-subj", "/CN=%s" % name, "-keyout", name + ".key", "-out", name + ".crt", cwd=d)


def make_cert(d, name, ca, cn, server=False):
    openssl("req", "-new", "-nodes", "-newkey", "rsa:2048", "-subj", "/CN=%s" % cn,
            "-keyout", name + ".key", "-out", name + ".csr", cwd=d)
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n" if server else
                "extendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-CAcreateserial", "-days", "2", "-sha256", "-extfile", ext, "-out", name + ".crt", cwd=d)
    return SimpleNamespace(crt=os.path.join(d, name + ".crt"), key=os.path.join(d, name + ".key"))


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("the openssl command is not installed")
    d = str(tmp_path_factory.mktemp("certs"))
    make_ca(d, "ca")
    make_ca(d, "otherca")
    return SimpleNamespace(
        dir=d,
        ca=os.path.join(d, "ca.crt"),
        server=make_cert(d, "server", "ca", "zolva-server-1", server=True),
        server2=make_cert(d, "server2", "ca", "zolva-server-2", server=True),
        client=make_cert(d, "client", "ca", "client"),
        stranger=make_cert(d, "stranger", "otherca", "stranger"),
    )


def tls_config(certs, tls_port, auth="yes"):
    return ["tls-port %d" % tls_port,
            'tls-cert-file "%s"' % certs.server.crt,
            'tls-key-file "%s"' % certs.server.key,
            'tls-ca-cert-file "%s"' % certs.ca,
            "tls-auth-clients %s" % auth]


@pytest.fixture
def tls_server(start_server, certs):
    tls_port = free_port()
    srv = start_server(config=tls_config(certs, tls_port))
    srv.tls_port = tls_port
    return srv


def tls_context(certs, cert=None, minimum=None, maximum=None):
    ctx = ssl.create_default_context(cafile=certs.ca)
    if cert:
        ctx.load_cert_chain(cert.crt, cert.key)
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    return ctx


def tls_client(port, certs, cert=None, **kw):
    c = Client("127.0.0.1", port)
    c.sock = tls_context(certs, cert, **kw).wrap_socket(c.sock, server_hostname="localhost")
    return c


def tls_answers(port, certs, cert=None, **kw):
    """True when a TLS client gets PONG; False when the handshake or the first
    exchange is refused (TLS 1.3 reports a refused client certificate only on
    the first read)."""
    try:
        with tls_client(port, certs, cert, **kw) as c:
            return c.call("PING") == "PONG"
    except (ssl.SSLError, ConnectionError, OSError):
        return False


def server_cn(port, certs):
    with tls_client(port, certs, certs.client) as c:
        subject = dict(x[0] for x in c.sock.getpeercert()["subject"])
        return subject["commonName"]


# -- serving ---------------------------------------------------------------------

def test_tls_port_beside_plain_port(tls_server, certs):
    with tls_client(tls_server.tls_port, certs, certs.client) as t, tls_server.client() as p:
        assert t.call("SET", "k", "over tls") == "OK"
        assert p.call("GET", "k") == b"over tls"
        assert p.call("SET", "k2", "plain") == "OK"
        assert t.call("GET", "k2") == b"plain"
        # Several requests in one record are all answered.
        assert t.pipeline(*[("INCR", "n")] * 200)[-1] == 200
        assert t.sock.version() in ("TLSv1.2", "TLSv1.3")
    # Plain text on the TLS port is not a request.
    with Client("127.0.0.1", tls_server.tls_port) as raw:
        raw.send("PING")
        assert raw.is_closed()
    with tls_server.client() as p:
        assert p.call("PING") == "PONG"


def test_client_certificates_by_auth_mode(tls_server, certs):
    table = [
        # mode, no certificate, certificate of our CA, certificate of another CA
        ("yes", False, True, False),
        ("optional", True, True, False),
        ("no", True, True, True),
    ]
    with tls_server.client() as admin:
        for mode, without, ours, stranger in table:
            admin.call("CONFIG", "SET", "tls-auth-clients", mode)
            got = (tls_answers(tls_server.tls_port, certs),
                   tls_answers(tls_server.tls_port, certs, certs.client),
                   tls_answers(tls_server.tls_port, certs, certs.stranger))
            assert got == (without, ours, stranger), mode
        assert admin.call("PING") == "PONG"


def test_protocol_list_at_run_time(tls_server, certs):
    port = tls_server.tls_port
    with tls_server.client() as admin:
        for value in ["SSLv3", "TLSv1.2 bogus", "TLSv1.2,TLSv1.3"]:
            assert admin.execute("CONFIG", "SET", "tls-protocols", value) == TokaError(
                "ERR Invalid argument '%s' for CONFIG SET 'tls-protocols' - %s" % (value, UPDATE_ERROR))
        assert tls_server.log().count(PROTOCOLS_ERROR) == 3
        assert admin.call("CONFIG", "GET", "tls-protocols") == [b"tls-protocols", b""]

        # Any case; exactly the listed versions are offered.
        assert admin.call("CONFIG", "SET", "tls-protocols", "tlsV1.2") == "OK"
        with tls_client(port, certs, certs.client) as c:
            assert c.sock.version() == "TLSv1.2"
        assert not tls_answers(port, certs, certs.client, minimum=ssl.TLSVersion.TLSv1_3)
        assert admin.call("CONFIG", "SET", "tls-protocols", "TLSV1.3 tlsv1.2") == "OK"
        assert tls_answers(port, certs, certs.client, minimum=ssl.TLSVersion.TLSv1_3)


def test_bad_files_at_run_time_keep_the_old_context(start_server, certs, tmp_path):
    # Copies, so that the files can be rotated in place below.
    crt, key = str(tmp_path / "live.crt"), str(tmp_path / "live.key")
    shutil.copy(certs.server.crt, crt)
    shutil.copy(certs.server.key, key)
    port = free_port()
    lines = [l for l in tls_config(certs, port) if not l.startswith(("tls-cert-file", "tls-key-file"))]
    srv = start_server(config=lines + ['tls-cert-file "%s"' % crt, 'tls-key-file "%s"' % key])

    missing = os.path.join(certs.dir, "missing.crt")
    table = [
        ("tls-cert-file", missing, "Failed to load certificate: %s:" % missing),
        ("tls-key-file", certs.server2.key, "Failed to load private key: %s:" % certs.server2.key),
        ("tls-ca-cert-file", missing, "Failed to configure CA certificate(s) file/directory:"),
        ("tls-ciphers", "NOSUCHCIPHER", "Failed to configure ciphers: NOSUCHCIPHER"),
        ("tls-dh-params-file", missing, "Failed to load %s:" % missing),
    ]
    with srv.client() as admin:
        for name, value, logged in table:
            old = admin.call("CONFIG", "GET", name)
            assert admin.execute("CONFIG", "SET", name, value) == TokaError(
                "ERR Invalid argument '%s' for CONFIG SET '%s' - %s" % (value, name, UPDATE_ERROR)), name
            assert logged in srv.log(), name
            assert admin.call("CONFIG", "GET", name) == old
            assert server_cn(port, certs) == "zolva-server-1"

        # Rotated files take effect on the next setting of any TLS parameter,
        # for new connections; an open one carries on.
        with tls_client(port, certs, certs.client) as before:
            shutil.copy(certs.server2.crt, crt)
            shutil.copy(certs.server2.key, key)
            assert admin.call("CONFIG", "SET", "tls-cert-file", crt) == "OK"
            assert server_cn(port, certs) == "zolva-server-2"
            assert before.call("PING") == "PONG"


def test_tls_port_at_run_time(start_server, certs):
    srv = start_server(config=tls_config(certs, 0))
    port = free_port()
    with srv.client() as admin:
        assert not tls_answers(port, certs, certs.client)
        assert admin.call("CONFIG", "SET", "tls-port", str(port)) == "OK"
        assert tls_answers(port, certs, certs.client)
        assert admin.call("CONFIG", "SET", "tls-port", "0") == "OK"
        assert not tls_answers(port, certs, certs.client)

        # Without usable files the port is refused and nothing listens.
        assert admin.call("CONFIG", "SET", "tls-cert-file", "") == "OK"
        assert admin.execute("CONFIG", "SET", "tls-port", str(port)) == TokaError(
            "ERR Invalid argument '%d' for CONFIG SET 'tls-port' - %s" % (port, UPDATE_ERROR))
        assert "No tls-cert-file configured!" in srv.log()
        assert admin.call("CONFIG", "GET", "tls-port") == [b"tls-port", b"0"]
        assert not tls_answers(port, certs, certs.client)


def test_client_certificates_need_a_ca(start_server, certs):
    """Asking for client certificates with nothing to check them against
    would refuse every client: refused, and the old mode stays."""
    port = free_port()
    lines = [l for l in tls_config(certs, port, auth="no") if not l.startswith("tls-ca-cert-file")]
    srv = start_server(config=lines)
    with srv.client() as admin:
        for mode in ("yes", "optional"):
            assert admin.execute("CONFIG", "SET", "tls-auth-clients", mode) == TokaError(
                "ERR Invalid argument '%s' for CONFIG SET 'tls-auth-clients' - %s" % (mode, UPDATE_ERROR))
        assert "Either tls-ca-cert-file or tls-ca-cert-dir must be specified" in srv.log()
        assert admin.call("CONFIG", "GET", "tls-auth-clients") == [b"tls-auth-clients", b"no"]
        assert tls_answers(port, certs)


def test_tls_only_server_info_and_client_list(start_server, certs):
    port = free_port()
    srv = start_server(config=tls_config(certs, port) + ["port 0"])
    assert not srv.port_answers()
    with tls_client(port, certs, certs.client) as c:
        assert info_field(c, "tcp_port", "server") == port
        c.call("CLIENT", "SETNAME", "secure")
        line = c.call("CLIENT", "LIST").decode()
        assert " laddr=127.0.0.1:%d " % port in line and " name=secure " in line, line
        # A pipeline answered through the same session.
        assert c.pipeline(*[("PING",)] * 50) == ["PONG"] * 50


@pytest.mark.parametrize("extra, drop, logged", [
    (["tls-protocols SSLv3"], None, PROTOCOLS_ERROR),
    (["tls-protocols \"TLSv1.2 TLSv9\""], None, PROTOCOLS_ERROR),
    ([], "tls-cert-file", "No tls-cert-file configured!"),
    ([], "tls-key-file", "No tls-key-file configured!"),
    ([], "tls-ca-cert-file",
     "Either tls-ca-cert-file or tls-ca-cert-dir must be specified when tls-cluster, "
     "tls-replication or tls-auth-clients are enabled!"),
    (["tls-cert-file /nonexistent/server.crt"], "tls-cert-file",
     "Failed to load certificate: /nonexistent/server.crt:"),
])
def test_bad_configuration_stops_the_start(start_server, certs, extra, drop, logged):
    lines = [l for l in tls_config(certs, free_port()) if not drop or not l.startswith(drop + " ")]
    srv = start_server(config=lines + extra, wait_ready=False)
    assert srv.wait_exit() == 1
    messages = [p[4] for p in (parse_log_line(l) for l in srv.log().splitlines()) if p]
    assert any(m.startswith(logged) for m in messages), messages
    assert messages[-1] == "Failed to configure TLS. Check logs for more info."


# -- transfers and handshakes ------------------------------------------------------

def test_large_value_pipelined(tls_server, certs):
    """The value's last record also carries the next request: that one waits
    inside the library, not on the socket."""
    value = os.urandom(1 << 16) * 1024  # 64 MB
    with tls_client(tls_server.tls_port, certs, certs.client) as c:
        c.sock.settimeout(120)
        c.sock.sendall(encode_command("SET", "big", value) + encode_command("GET", "big") +
                       encode_command("STRLEN", "big"))
        assert c.read_reply() == "OK"
        assert c.read_reply() == value
        assert c.read_reply() == len(value)


def test_stalled_handshakes_do_not_stall_others(tls_server, certs):
    stalled = []
    try:
        for partial in (b"", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"):
            s = socket.create_connection(("127.0.0.1", tls_server.tls_port))
            s.sendall(partial)
            stalled.append(s)
        # A client that finished its handshake but sends nothing after it.
        idle = tls_client(tls_server.tls_port, certs, certs.client)
        stalled.append(idle.sock)

        results = []

        def work():
            results.append(tls_answers(tls_server.tls_port, certs, certs.client))
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert results == [True] * 4
        with tls_server.client() as p:
            # The two raw sockets, the idle client and this one.
            wait_until(lambda: info_field(p, "connected_clients") == 4, "the finished clients to be gone")
    finally:
        for s in stalled:
            s.close()
    with tls_server.client() as p:
        wait_until(lambda: info_field(p, "connected_clients") == 1, "the stalled clients to be gone")


# -- the command-line tools ------------------------------------------------------

def tool_output(argv, stdin=b""):
    p = subprocess.run(argv, input=stdin, capture_output=True, timeout=120,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=1"))
    assert b"ERROR: AddressSanitizer" not in p.stderr and b"runtime error:" not in p.stderr, p.stderr
    return p


def test_cli_over_tls(tls_server, certs):
    cli = os.environ.get("ZOLVA_CLI")
    if not cli:
        pytest.skip("ZOLVA_CLI is not set")
    base = [cli, "-p", str(tls_server.tls_port), "--tls", "--cacert", certs.ca]
    ident = ["--cert", certs.client.crt, "--key", certs.client.key]

    p = tool_output(base + ident + ["--sni", "localhost", "SET", "k", "v"])
    assert (p.returncode, p.stdout) == (0, b"OK\n"), p.stderr
    assert tool_output(base + ident + ["GET", "k"]).stdout == b"v\n"
    # Lines from standard input, and the request stream of --pipe.
    p = tool_output(base + ident, stdin=b"INCR n\nINCR n\n")
    assert p.stdout == b"1\n2\n"
    p = tool_output(base + ident + ["--pipe"], stdin=b"".join(encode_command("RPUSH", "l", i) for i in range(500)))
    assert p.returncode == 0 and b"errors: 0, replies: 500" in p.stdout + p.stderr, p.stderr
    with tls_server.client() as plain:
        assert plain.call("LLEN", "l") == 500

    # Refused: no client certificate where one is required; an unknown CA.
    assert tool_output(base + ["PING"]).returncode == 1
    p = tool_output([cli, "-p", str(tls_server.tls_port), "--tls", "--cacert", certs.client.crt] + ident + ["PING"])
    assert p.returncode == 1 and b"certificate verify failed" in p.stderr, p.stderr


def test_benchmark_over_tls(tls_server, certs):
    bench = os.path.join(os.path.dirname(os.path.abspath(os.environ.get("ZOLVA_SERVER", ""))), "zolva-benchmark")
    if not os.path.exists(bench):
        pytest.skip("zolva-benchmark is not built in this tree")
    argv = [bench, "-p", str(tls_server.tls_port), "--tls", "--cacert", certs.ca, "--sni", "localhost",
            "--cert", certs.client.crt, "--key", certs.client.key, "-q", "-t", "set,get", "-n", "3000", "-c", "4"]
    for extra in ([], ["-P", "16", "--threads", "2"]):
        p = tool_output(argv + extra)
        assert p.returncode == 0, p.stderr
        assert p.stdout.startswith(b"SET: ") and b"\nGET: " in p.stdout, p.stdout
    with tls_server.client() as plain:
        assert plain.call("GET", "key:__rand_int__") == b"xxx"
