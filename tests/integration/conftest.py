"""Fixtures that run the real zolva-server binary.

Every test gets its own server in its own temporary directory on a free
port. The binary comes from the environment variable ZOLVA_SERVER (CTest sets
it; by hand: ZOLVA_SERVER=build/test/src/zolva-server python3 -m pytest ...).

    def test_ping(server):                     # default server, ready to use
        with server.client() as c:
            assert c.call("PING") == "PONG"

    @pytest.mark.server_config("hz 50", "maxmemory 1mb")
    def test_x(server): ...                    # extra configuration lines

    def test_y(start_server):                  # full control, several servers
        a = start_server(config=["hz 1"], args=["--loglevel", "verbose"])
        b = start_server(wait_ready=False)
        c = start_server(workdir=a.dir)        # a restart on a's files

At teardown a server that is still running is stopped with SIGTERM. The test
fails if a server died without the test saying so (stop(), wait_exit(),
expect_exit()) or if any of its output holds a sanitizer report (leak
reports excepted for a server that was meant to die with a non-zero status).
"""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

from toka import Client, encode_command

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer", "WARNING: ThreadSanitizer")
READY_LINE = "Ready to accept connections"
LOG_LINE_RE = re.compile(
    r"^(\d+):([MSCX]) (\d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d\.\d{3}) ([.\-*#]) (.*)$")


def server_binary():
    path = os.environ.get("ZOLVA_SERVER")
    if not path:
        pytest.skip("ZOLVA_SERVER is not set")
    return os.path.abspath(path)


def server_env(extra=None):
    env = dict(os.environ)
    # Try-allocations must see a null pointer, not an abort; leaks are reported.
    env["ASAN_OPTIONS"] = "allocator_may_return_null=1"
    env.setdefault("UBSAN_OPTIONS", "print_stacktrace=1")
    for var in ("UPSTART_JOB", "NOTIFY_SOCKET"):
        env.pop(var, None)
    if extra:
        env.update(extra)
    return env


def free_port():
    """A TCP port that nothing listens on right now, on IPv4 nor on IPv6."""
    import errno
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("0.0.0.0", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s6:
                s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s6.bind(("::", port))
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                continue  # taken on IPv6: the server would fail to listen
        return port
    raise RuntimeError("no free port found")


def wait_until(predicate, what="the condition", timeout=30.0, interval=0.02):
    """Polls predicate until it is true (returns True) or the deadline passes
    (fails the test naming what never happened). The one wait of the tests:
    generous deadlines, never a timing assertion."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("never happened within %ss: %s" % (timeout, what))
        time.sleep(interval)
    return True


def info_field(c, name, section="clients"):
    """One integer field of an INFO section."""
    text = c.call("INFO", section).decode()
    m = re.search(r"^%s:(-?\d+)" % re.escape(name), text, re.M)
    if m is None:
        raise KeyError(name)
    return int(m.group(1))


def wait_blocked(admin, n, timeout=10.0):
    """Waits until exactly n clients are blocked (the blocking command was
    sent by another connection and may not have arrived yet)."""
    wait_until(lambda: info_field(admin, "blocked_clients") == n, "%d blocked clients" % n, timeout)


class ReadCounter:
    """Knows when the server has read given bytes from other connections:
    it follows INFO's total_net_input_bytes through an admin connection and
    subtracts what its own INFO requests add. A check that a server is still
    waiting for input can then wait for the bytes, instead of taking a quiet
    moment for an answer."""

    REQUEST = encode_command("INFO", "stats")

    def __init__(self, admin):
        self.admin = admin
        self.start = self._read_total()

    def _read_total(self):
        info = self.admin.call("INFO", "stats").decode()
        return int(re.search(r"^total_net_input_bytes:(\d+)", info, re.M).group(1))

    def others(self):
        """Bytes read from the other connections since this counter began."""
        self.start += len(self.REQUEST)
        return self._read_total() - self.start

    def wait_for(self, sent, timeout=30.0):
        wait_until(lambda: self.others() >= sent, "the server reading %d bytes" % sent, timeout)


def parse_log_line(line):
    """(pid, role, timestamp, level char, message) or None for other lines."""
    m = LOG_LINE_RE.match(line)
    if not m:
        return None
    return int(m.group(1)), m.group(2), m.group(3), m.group(4), m.group(5)


def run_server(args=(), stdin_data=None, timeout=60, cwd=None, env=None):
    """Runs the binary to completion (for the command-line forms that exit)."""
    proc = subprocess.run([server_binary()] + list(args), input=stdin_data,
                          capture_output=True, timeout=timeout, cwd=cwd,
                          env=server_env(env))
    out = proc.stdout.decode("utf-8", "replace") + proc.stderr.decode("utf-8", "replace")
    # A fatal exit (status != 0) ends the process on purpose wherever it is,
    # so what it still holds is not a leak; memory errors always count.
    markers = SANITIZER_MARKERS if proc.returncode == 0 else \
        [m for m in SANITIZER_MARKERS if m != "LeakSanitizer"]
    for marker in markers:
        assert marker not in out, "sanitizer report:\n" + out
    return proc


class ServerProcess:
    """One running zolva-server and the files it writes."""

    def __init__(self, workdir, port, config=(), args=(), stdin_data=None,
                 log_to_stdout=False, env=None, use_config_file=True):
        self.dir = str(workdir)
        self.port = port
        self.host = "127.0.0.1"
        # A server started again in the same directory gets files of its own,
        # so that nothing the earlier one wrote passes for the new one's.
        n = 1
        while os.path.exists(os.path.join(self.dir, "stdout%s.txt" % ("" if n == 1 else n))):
            n += 1
        sfx = "" if n == 1 else str(n)
        self.stdout_path = os.path.join(self.dir, "stdout%s.txt" % sfx)
        self.stderr_path = os.path.join(self.dir, "stderr%s.txt" % sfx)
        self.logfile = None if log_to_stdout else os.path.join(self.dir, "server%s.log" % sfx)
        self.expected_exit = False
        self.returncode = None

        lines = ["port %d" % port, 'dir "%s"' % self.dir]
        if self.logfile:
            lines.append('logfile "%s"' % self.logfile)
        lines.extend(config)
        self.config_path = os.path.join(self.dir, "zolva%s.conf" % sfx)
        argv = [server_binary()]
        if use_config_file:
            with open(self.config_path, "w") as f:
                f.write("\n".join(lines) + "\n")
            argv.append(self.config_path)
        argv.extend(args)
        self.argv = argv

        self._stdout = open(self.stdout_path, "wb")
        self._stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(
            argv, cwd=self.dir, env=server_env(env),
            stdin=subprocess.PIPE if stdin_data is not None else subprocess.DEVNULL,
            stdout=self._stdout, stderr=self._stderr)
        if stdin_data is not None:
            self.proc.stdin.write(stdin_data.encode() if isinstance(stdin_data, str) else stdin_data)
            self.proc.stdin.close()

    @property
    def pid(self):
        return self.proc.pid

    # -- output -------------------------------------------------------------
    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log(self):
        """The server's log text (the log file, or stdout when logging there)."""
        return self._read(self.logfile) if self.logfile else self.stdout()

    def stdout(self):
        return self._read(self.stdout_path)

    def stderr(self):
        return self._read(self.stderr_path)

    def log_lines(self):
        """Parsed log lines: (pid, role, timestamp, level char, message)."""
        return [p for p in (parse_log_line(l) for l in self.log().splitlines()) if p]

    def log_messages(self):
        return [p[4] for p in self.log_lines()]

    def wait_for_log(self, text, timeout=30, count=1):
        """Waits until text occurs count times in the log; returns the log."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if log.count(text) >= count:
                return log
            if self.proc.poll() is not None:
                log = self.log()
                if log.count(text) >= count:
                    return log
                raise AssertionError("server exited (%s) before logging %r\nlog:\n%s\nstderr:\n%s"
                                     % (self.proc.returncode, text, log, self.stderr()))
            if time.monotonic() > deadline:
                raise AssertionError("timeout waiting for %r in log:\n%s" % (text, log))
            time.sleep(0.02)

    # -- readiness ----------------------------------------------------------
    def serves(self):
        """The port answers and the data set is loaded (PING is not refused
        with -LOADING); a TLS-only server counts once its port answers."""
        try:
            with socket.create_connection((self.host, self.port), timeout=0.5) as s:
                s.sendall(b"PING\r\n")
                data = s.recv(64)
        except OSError:
            return False
        return not data.startswith(b"-LOADING")

    def port_answers(self):
        try:
            with socket.create_connection((self.host, self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def wait_ready(self, timeout=30):
        """Waits until the server has initialised and listens.

        The ready line is the signal; with a log level that hides it, an
        open port plus the (warning-level) "Server initialized" line is; when
        the log cannot be seen at all, an open port alone."""
        deadline = time.monotonic() + timeout
        while True:
            log = self.log()
            if READY_LINE in log:
                return
            if self.proc.poll() is not None:
                raise AssertionError("server exited with %s during start-up\nlog:\n%s\nstderr:\n%s"
                                     % (self.proc.returncode, self.log(), self.stderr()))
            if ("Server initialized" in log or not log) and self.serves():
                return
            if time.monotonic() > deadline:
                raise AssertionError("server not ready after %ss\nlog:\n%s" % (timeout, log))
            time.sleep(0.02)

    def client(self, **kw):
        return Client(self.host, self.port, **kw)

    # -- ending -------------------------------------------------------------
    def alive(self):
        return self.proc.poll() is None

    def send_signal(self, sig):
        self.proc.send_signal(sig)

    def expect_exit(self):
        """Tells the teardown that this server is meant to end by itself."""
        self.expected_exit = True

    def wait_exit(self, timeout=30):
        self.expected_exit = True
        try:
            self.returncode = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("server did not exit within %ss\nlog:\n%s" % (timeout, self.log()))
        return self.returncode

    def stop(self, sig=signal.SIGTERM, timeout=30):
        """Sends sig and returns the exit status (negative: killed by a signal)."""
        self.expected_exit = True
        if self.alive():
            self.proc.send_signal(sig)
        return self.wait_exit(timeout)

    def sanitizer_report(self):
        # Leaks only count for a server that ended normally: a fatal exit
        # stops the process wherever it is, holding what it holds.
        markers = SANITIZER_MARKERS
        if self.proc.returncode not in (0, None) and self.expected_exit:
            markers = [m for m in SANITIZER_MARKERS if m != "LeakSanitizer"]
        for text in (self.stderr(), self.stdout(), self.log()):
            for marker in markers:
                if marker in text:
                    return text
        return None

    def finish(self):
        """Teardown: stop if needed, then collect every reason to fail."""
        problems = []
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                problems.append("server did not stop on SIGTERM")
        elif not self.expected_exit:
            problems.append("server died unexpectedly with status %s" % self.proc.returncode)
        self._stdout.close()
        self._stderr.close()
        report = self.sanitizer_report()
        if report:
            problems.append("sanitizer report:\n" + report)
        if problems:
            return "\n".join(problems) + "\n--- log ---\n" + self.log()[-20000:] + \
                "\n--- stderr ---\n" + self.stderr()[-20000:]
        return None


@pytest.fixture
def start_server(tmp_path_factory):
    servers = []

    def start(config=(), args=(), stdin_data=None, wait_ready=True, log_to_stdout=False,
              env=None, use_config_file=True, port=None, workdir=None):
        # workdir: reuse the directory of an earlier server (its files, such
        # as a snapshot, are then found by the new one).
        workdir = workdir or tmp_path_factory.mktemp("server")
        for attempt in range(5):
            srv = ServerProcess(workdir, port or free_port(), config=config, args=args,
                                stdin_data=stdin_data, log_to_stdout=log_to_stdout, env=env,
                                use_config_file=use_config_file)
            servers.append(srv)
            if not wait_ready:
                return srv
            try:
                srv.wait_ready()
                return srv
            except AssertionError:
                # A port found free can be taken by a parallel test before
                # this server binds it: then try another one.
                lost_race = (port is None and attempt < 4 and not srv.alive()
                             and "Address already in use" in srv.log() + srv.stderr())
                if not lost_race:
                    raise
                srv.expect_exit()
                servers.remove(srv)

    yield start

    failures = [f for f in (s.finish() for s in servers) if f]
    if failures:
        pytest.fail("\n\n".join(failures), pytrace=False)


def pytest_configure(config):
    config.addinivalue_line("markers", "server_config(*lines): extra configuration lines for `server`")


@pytest.fixture
def server(request, start_server):
    marker = request.node.get_closest_marker("server_config")
    lines = list(marker.args) if marker else []
    return start_server(config=lines)


@pytest.fixture
def clients(server):
    """Makes extra connections to `server`, all closed at teardown."""
    opened = []

    def make():
        c = server.client()
        opened.append(c)
        return c
    yield make
    for c in opened:
        c.close()
