"""zolva-cli against a real server: one-shot output and exit status, the
options that change the connection, the line reader, the tools, and the
interactive prompt driven through a pseudo-terminal."""

import os
import subprocess

import pytest

from toka import TokaError


def cli_binary():
    path = os.environ.get("ZOLVA_CLI")
    if not path:
        pytest.skip("ZOLVA_CLI is not set")
    return os.path.abspath(path)


def run_cli(srv, *args, stdin=b"", timeout=60, port=True):
    cmd = [cli_binary()]
    if port:
        cmd += ["-p", str(srv.port)]
    cmd += list(args)
    p = subprocess.run(cmd, input=stdin, capture_output=True, timeout=timeout,
                       env=dict(os.environ, ASAN_OPTIONS="detect_leaks=1"))
    assert b"ERROR: AddressSanitizer" not in p.stderr and b"runtime error:" not in p.stderr, p.stderr
    return p


def test_one_shot_output_formatted_and_raw(server):
    run_cli(server, "RPUSH", "l", "a", "b c", "x\x01")
    run_cli(server, "SET", "n", "1")
    table = [
        (["SET", "k", "v"], "OK\n", "OK\n"),
        (["GET", "k"], '"v"\n', "v\n"),
        (["GET", "missing"], "(nil)\n", "\n"),
        (["STRLEN", "n"], "(integer) 1\n", "1\n"),
        (["LRANGE", "l", "0", "-1"], '1) "a"\n2) "b c"\n3) "x\\x01"\n', "a\nb c\nx\x01\n"),
        (["LRANGE", "missing", "0", "-1"], "(empty array)\n", "\n"),
        (["NOSUCH"], "(error) ERR unknown command `NOSUCH`, with args beginning with: \n",
         "ERR unknown command `NOSUCH`, with args beginning with: \n"),
    ]
    for args, formatted, raw in table:
        p = run_cli(server, "--no-raw", *args)
        assert p.returncode == 0 and p.stdout.decode() == formatted, (args, p)
        # Output to a pipe is raw unless asked otherwise.
        p = run_cli(server, *args)
        assert p.stdout.decode() == raw, (args, p)
        assert run_cli(server, "--raw", *args).stdout.decode() == raw


def test_protocol_3_replies(server):
    run_cli(server, "HSET", "h", "f", "v")
    run_cli(server, "SADD", "s", "m")
    p = run_cli(server, "-3", "--no-raw", "HGETALL", "h")
    assert p.stdout.decode() == '1# "f" => "v"\n'
    p = run_cli(server, "-3", "--no-raw", "SMEMBERS", "s")
    assert p.stdout.decode() == '1~ "m"\n'
    p = run_cli(server, "-3", "--no-raw", "GET", "nothing")
    assert p.stdout.decode() == "(nil)\n"
    p = run_cli(server, "-3", "--no-raw", "HELLO", "3")
    assert '"proto" => (integer) 3' in p.stdout.decode()


def test_exit_status(server, start_server):
    assert run_cli(server, "NOSUCH").returncode == 0
    assert run_cli(server, "-e", "NOSUCH").returncode == 1
    assert run_cli(server, "-e", "PING").returncode == 0
    dead = start_server()
    dead.stop()
    p = run_cli(dead, "PING")
    assert p.returncode == 1 and b"Could not connect" in p.stderr
    assert run_cli(server, "-p", "notaport", "PING", port=False).returncode == 1
    assert run_cli(server, "--no-such-option").returncode == 1


def test_database_repeat_and_stdin_argument(server):
    assert run_cli(server, "-n", "3", "SET", "k", "in3").stdout == b"OK\n"
    assert run_cli(server, "GET", "k").stdout == b"\n"
    assert run_cli(server, "-n", "3", "GET", "k").stdout == b"in3\n"
    p = run_cli(server, "-r", "3", "-i", "0.01", "INCR", "c")
    assert p.stdout == b"1\n2\n3\n"
    payload = bytes(range(256)) * 4
    assert run_cli(server, "-x", "SET", "blob", stdin=payload).returncode == 0
    with server.client() as c:
        assert c.call("GET", "blob") == payload


@pytest.mark.server_config("requirepass s3cret")
def test_password(server):
    with server.client() as c:
        try:
            c.call("AUTH", "wrong")
        except TokaError as e:
            if "unknown command" in str(e):
                pytest.skip("the server has no AUTH yet")
    assert run_cli(server, "-e", "GET", "k").returncode == 1
    p = run_cli(server, "-a", "s3cret", "-e", "SET", "k", "v")
    assert p.returncode == 0 and p.stdout == b"OK\n"


def test_unix_socket(start_server, tmp_path):
    sock = str(tmp_path / "z.sock")
    srv = start_server(config=['unixsocket "%s"' % sock])
    p = run_cli(srv, "-s", sock, "PING", port=False)
    assert p.returncode == 0 and p.stdout == b"PONG\n"


def test_commands_from_a_pipe(server):
    """Without a command and with a pipe for input: one command a line, the
    quoting rules apply, a quote left open goes on on the next line, and a
    SELECT holds for the lines after it."""
    script = (b'SELECT 2\n'
              b'SET "k\\x41" "two words"\n'
              b"GET 'kA'\n"
              b'SET multi "first\n'
              b'second"\n'
              b'ECHO "a"b\n'
              b'3 INCR c\n')
    p = run_cli(server, stdin=script)
    assert p.stdout == b"OK\nOK\ntwo words\nOK\nInvalid argument(s)\n1\n2\n3\n", p
    with server.client() as c:
        c.call("SELECT", "2")
        assert c.call("GET", "multi") == b"first\nsecond"
