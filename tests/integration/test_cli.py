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


def test_csv_help_and_version(server):
    run_cli(server, "RPUSH", "l", "a", 'say "hi"')
    assert run_cli(server, "--csv", "LRANGE", "l", "0", "-1").stdout == b'"a","say \\"hi\\""\n'
    assert run_cli(server, "--csv", "GET", "missing").stdout == b"NULL\n"
    p = run_cli(server, "--help")
    assert p.returncode == 0 and b"SYNOPSIS" in p.stdout and b"--pipe" in p.stdout
    assert run_cli(server, "--version").stdout.startswith(b"zolva-cli ")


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


def test_prompt_follows_select_inside_a_transaction(server):
    """A SELECT queued by MULTI moves the prompt only when EXEC runs it; a
    SELECT that failed does not move it."""
    term = Terminal([cli_binary(), "-p", str(server.port)])
    prompt = "127.0.0.1:%d" % server.port
    term.expect(prompt + "> ")
    for line, reply in [("select 99999", "(error)"), ("multi", "OK"), ("select 4", "QUEUED"),
                        ("discard", "OK"), ("multi", "OK"), ("select 5", "QUEUED")]:
        term.type(line + "\r")
        term.expect(reply)
        term.expect(prompt + "> ")
    term.type("exec\r")
    term.expect(prompt + "[5]> ")
    assert term.close() == 0


class Terminal:
    """The client on a pseudo-terminal: keys go in, the screen's bytes come out."""

    def __init__(self, args, env=None):
        import pty
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(args[0], args, dict(os.environ, TERM="xterm", ASAN_OPTIONS="detect_leaks=0", **(env or {})))
        self.screen = b""

    def expect(self, text, timeout=30):
        """Waits until text shows after what was matched before; returns what came first."""
        import select
        import time
        text = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while text not in self.screen:
            left = deadline - time.monotonic()
            assert left > 0, "waiting for %r, screen: %r" % (text, self.screen[-2000:])
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                assert chunk, "client ended; screen: %r" % self.screen[-2000:]
                self.screen += chunk
        before, _, self.screen = self.screen.partition(text)
        return before

    def type(self, keys):
        os.write(self.fd, keys.encode() if isinstance(keys, str) else keys)

    def close(self):
        import time
        self.type("quit\r")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
            try:
                os.read(self.fd, 4096)
            except OSError:
                pass
            time.sleep(0.05)
        os.kill(self.pid, 9)
        os.waitpid(self.pid, 0)
        raise AssertionError("client did not quit")


def test_prompt_select_and_reconnect(start_server, tmp_path):
    """The prompt shows the database; after a server restart the next command
    reconnects and runs in the same database."""
    srv = start_server()
    term = Terminal([cli_binary(), "-p", str(srv.port)], env={"ZOLVACLI_HISTFILE": str(tmp_path / "h")})
    prompt = "127.0.0.1:%d" % srv.port
    term.expect(prompt + "> ")
    term.type("select 2\r")
    term.expect("OK")
    term.expect(prompt + "[2]> ")
    term.type('set m "line one\r')
    term.expect("... ")
    term.type('line two"\r')
    term.expect("OK")
    term.expect(prompt + "[2]> ")
    srv.stop()
    srv2 = start_server(port=srv.port)
    term.type("set after restart\r")
    term.expect("OK")
    term.expect(prompt + "[2]> ")
    assert term.close() == 0
    with srv2.client() as c:
        c.call("SELECT", "2")
        assert c.call("GET", "after") == b"restart"


def test_history_and_completion(server, tmp_path):
    env = {"ZOLVACLI_HISTFILE": str(tmp_path / "history")}
    term = Terminal([cli_binary(), "-p", str(server.port)], env=env)
    term.expect("> ")
    term.type("set remembered 42\r")
    term.expect("OK")
    term.expect("> ")
    assert term.close() == 0
    # A second run finds the line with the up arrow.
    term = Terminal([cli_binary(), "-p", str(server.port)], env=env)
    term.expect("> ")
    term.type("\x1b[A")
    term.expect("set remembered 42")
    term.type("\r")
    term.expect("OK")
    term.expect("> ")
    # Tab completes a command name the server listed (the screen is redrawn
    # with cursor moves, so the reply is what shows it worked).
    term.type("strl\t")
    term.expect("en")
    term.type("remembered\r")
    term.expect("(integer) 2")
    term.expect("> ")
    # Tab after the command name shows its arguments, then the line again.
    term.type("getrange remembered \t")
    term.expect("GETRANGE key start end")
    term.type("0 0\r")
    term.expect('"4"')
    term.type("help get\r")
    term.expect("summary: Returns the string value of a key.")
    term.type("help @string\r")
    term.expect("GETRANGE key start end")
    assert term.close() == 0


def test_pipe_mode_counts_replies_and_errors(server):
    n = 1000000
    stream = b"".join(b"*3\r\n$3\r\nSET\r\n$%d\r\nkey:%d\r\n$1\r\nv\r\n" % (len(b"key:%d" % i), i)
                      for i in range(n))
    stream += b"*1\r\n$6\r\nNOSUCH\r\n"
    p = run_cli(server, "--pipe", stdin=stream, timeout=600)
    assert b"errors: 1, replies: %d" % (n + 1) in p.stderr, p.stderr[-2000:]
    assert p.returncode == 1
    with server.client() as c:
        assert c.call("DBSIZE") == n
        assert c.call("GET", "key:%d" % (n - 1)) == b"v"


def test_scan_and_bigkeys(server):
    with server.client() as c:
        for i in range(300):
            c.call("SET", "user:%d" % i, "x" * (i % 7))
        c.call("SET", "user:big", "y" * 1000)
        c.call("RPUSH", "queue", *["e"] * 50)
        c.call("RPUSH", "short", "e")
        c.call("HSET", "hbig", *sum((["f%d" % i, "v"] for i in range(20)), []))
        c.call("SADD", "members", "a", "b", "c")
        c.call("ZADD", "ranks", "1", "a", "2", "b")
    p = run_cli(server, "--scan", "--pattern", "user:1?")
    assert sorted(p.stdout.split()) == sorted(b"user:1%d" % i for i in range(10))
    p = run_cli(server, "--scan")
    assert len(p.stdout.split()) == 306
    p = run_cli(server, "--bigkeys")
    out = p.stdout.decode()
    assert p.returncode == 0, p
    for line in ['Biggest string found "user:big" has 1000 bytes',
                 'Biggest   list found "queue" has 50 items',
                 'Biggest   hash found "hbig" has 20 fields',
                 'Biggest    set found "members" has 3 members',
                 'Biggest   zset found "ranks" has 2 members',
                 "2 lists with 51 items"]:
        assert line in out, out
    p = run_cli(server, "--memkeys")
    assert 'Biggest string found "user:big" has' in p.stdout.decode(), p


def test_subscribed_mode_prints_messages_as_they_come(server):
    import select
    import signal
    import time
    proc = subprocess.Popen([cli_binary(), "-p", str(server.port), "SUBSCRIBE", "news"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""

    def read_until(text):
        nonlocal out
        deadline = time.monotonic() + 30
        while text not in out:
            left = deadline - time.monotonic()
            assert left > 0, out
            if select.select([proc.stdout], [], [], left)[0]:
                chunk = os.read(proc.stdout.fileno(), 4096)
                assert chunk, out
                out += chunk

    try:
        read_until(b"subscribe\nnews\n1\n")
        with server.client() as c:
            assert c.call("PUBLISH", "news", "hello") == 1
            assert c.call("PUBLISH", "news", "again") == 1
        read_until(b"again\n")
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert out == b"subscribe\nnews\n1\nmessage\nnews\nhello\nmessage\nnews\nagain\n"


def test_cluster_mode_follows_moved_and_ask(server):
    """A stand-in node answers every command with a redirection to the real
    server; -c follows it (ASKING first for ASK), without -c the error shows."""
    import socket
    import threading

    for kind in ("MOVED", "ASK"):
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(4)

        def redirect_all(lsock=lsock, kind=kind):
            while True:
                try:
                    conn, _ = lsock.accept()
                except OSError:
                    return
                with conn:
                    while conn.recv(65536):
                        conn.sendall(b"-%s 866 127.0.0.1:%d\r\n" % (kind.encode(), server.port))
        threading.Thread(target=redirect_all, daemon=True).start()
        try:
            port = str(lsock.getsockname()[1])
            p = run_cli(server, "-p", port, "-c", "SET", "k", kind, port=False)
            assert p.returncode == 0, p
            assert p.stdout == b"-> Redirected to slot [866] located at 127.0.0.1:%d\nOK\n" % server.port
            p = run_cli(server, "-p", port, "GET", "k", port=False)
            assert p.stdout == b"%s 866 127.0.0.1:%d\n" % (kind.encode(), server.port)
        finally:
            lsock.close()
        with server.client() as c:
            assert c.call("GET", "k") == kind.encode()
