#!/usr/bin/env python3
"""Network stress test: hostile and heavy traffic against one zolva-server.

Starts its own server (the binary given by --server or ZOLVA_SERVER) on a
free loopback port in a scratch directory and drives it for --duration
seconds (--long: 30 minutes) with several kinds of clients at once:

- command clients: every command of the COMMAND table (a few that would
  stop, block or re-purpose the connection left out) with random arguments,
  pipelined, in both protocol versions, multi-bulk and inline;
- malformed clients: broken frames of every kind, expecting an error reply
  and a closed connection;
- header clients: huge and split headers and arguments, sent in small pieces;
- silent clients: ask for large replies and never read them;
- quitters: disconnect in the middle of a request, some with a reset;
- a configuration client: CONFIG SET of the limits while all this runs;
- a pinger that records how long the server takes to answer.

Checks: the server stays up and answers PING, every byte it sends parses
as a well-formed reply (a strict parser, not a lenient one), its log holds
no assertion and no sanitizer report, it exits cleanly on SIGTERM, and its
used memory comes back near where it started once the traffic stopped and
FLUSHALL ran. Python standard library only; traffic goes to 127.0.0.1.
"""

import argparse
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LOG_ALARMS = ("ASSERTION FAILED", "ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer",
              "BUG REPORT", "Guru Meditation")

# Commands that would stop the server, block a connection, flood it with
# unrequested replies, change who it is, or close it on purpose. CONFIG is
# driven by its own client; CLIENT only with subcommands that leave the
# other connections and the reply stream alone (CLIENT_SUBCOMMANDS).
EXCLUDED = {"shutdown", "monitor", "sync", "psync", "replicaof", "slaveof", "debug", "failover",
            "migrate", "module", "acl", "cluster", "eval", "evalsha", "script", "function", "fcall",
            "subscribe", "psubscribe", "ssubscribe", "unsubscribe", "punsubscribe", "sunsubscribe",
            "blpop", "brpop", "brpoplpush", "blmove", "blmpop", "bzpopmin", "bzpopmax", "bzmpop", "wait",
            "xread", "xreadgroup", "quit", "host:", "post", "config", "save", "bgsave",
            "bgrewriteaof", "lolwut", "sentinel",
            # LCS of two values of a few tens of KiB allocates gigabytes and
            # runs for seconds (see the notes of this test's issue): kept out
            # until it has a limit, so that a run stays within the machine.
            "stralgo"}

REFUSED = b"-ERR max number of clients reached"


class ProtocolViolation(Exception):
    pass


class Failure(Exception):
    pass


# --- A strict reply parser ---------------------------------------------------

INT_RE = re.compile(rb"^-?(0|[1-9][0-9]*)$")
DOUBLE_RE = re.compile(rb"^(-?inf|nan|-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?)$")


class ReplyParser:
    """Parses replies of both protocol versions from a growing buffer and
    raises ProtocolViolation on anything malformed. parse() returns the
    number of complete top-level replies consumed (push messages and
    attributes are not replies to a request and are not counted)."""

    def __init__(self):
        self.buf = bytearray()
        self.pos = 0

    def feed(self, data):
        self.buf += data

    def _line(self):
        end = self.buf.find(b"\r\n", self.pos)
        if end < 0:
            if len(self.buf) - self.pos > 1 << 20:
                raise ProtocolViolation("reply line longer than 1 MiB")
            raise IndexError
        line = bytes(self.buf[self.pos:end])
        if b"\r" in line or b"\n" in line:
            raise ProtocolViolation("CR or LF inside a line: %r" % line[:80])
        self.pos = end + 2
        return line

    def _int(self, text, what):
        if not INT_RE.match(text):
            raise ProtocolViolation("bad %s %r" % (what, text[:80]))
        return int(text)

    def _one(self):
        """One item; returns False for an out-of-band item (push, attribute)."""
        line = self._line()
        if not line:
            raise ProtocolViolation("empty reply line")
        t, rest = line[:1], line[1:]
        if t in (b"+", b"-"):
            if t == b"-" and not rest:
                raise ProtocolViolation("empty error")
            return True
        if t == b":":
            self._int(rest, "integer")
            return True
        if t == b"(":
            if not re.match(rb"^-?[0-9]+$", rest):
                raise ProtocolViolation("bad big number %r" % rest[:80])
            return True
        if t == b",":
            if not DOUBLE_RE.match(rest):
                raise ProtocolViolation("bad double %r" % rest[:80])
            return True
        if t == b"#":
            if rest not in (b"t", b"f"):
                raise ProtocolViolation("bad boolean %r" % rest)
            return True
        if t == b"_":
            if rest:
                raise ProtocolViolation("bad null %r" % rest)
            return True
        if t in (b"$", b"=", b"!"):
            n = self._int(rest, "bulk length")
            if n == -1 and t == b"$":
                return True
            if n < 0:
                raise ProtocolViolation("negative length %d" % n)
            if len(self.buf) - self.pos < n + 2:
                raise IndexError
            body = self.buf[self.pos:self.pos + n]
            if self.buf[self.pos + n:self.pos + n + 2] != b"\r\n":
                raise ProtocolViolation("bulk not followed by CRLF")
            if t == b"=" and (n < 4 or body[3:4] != b":"):
                raise ProtocolViolation("bad verbatim string")
            self.pos += n + 2
            return True
        if t in (b"*", b"~", b"%", b">", b"|"):
            n = self._int(rest, "aggregate length")
            if n < -1 or (n == -1 and t != b"*"):
                raise ProtocolViolation("bad aggregate length %d" % n)
            items = n * 2 if t in (b"%", b"|") else n
            for _ in range(max(items, 0)):
                while not self._one():  # attributes may precede any item
                    pass
            return t not in (b">", b"|")
        raise ProtocolViolation("unknown reply type %r" % line[:80])

    def parse(self):
        replies = 0
        while self.pos < len(self.buf):
            start = self.pos
            try:
                counted = self._one()
            except IndexError:
                self.pos = start
                break
            if counted:
                replies += 1
        if self.pos > 1 << 16:
            del self.buf[:self.pos]
            self.pos = 0
        return replies


def encode(args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        if isinstance(a, str):
            a = a.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


# --- The server --------------------------------------------------------------

def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, workdir):
        self.port = free_port()
        self.dir = workdir
        self.log = os.path.join(workdir, "server.log")
        self.out = open(os.path.join(workdir, "stdout.txt"), "wb")
        conf = os.path.join(workdir, "zolva.conf")
        with open(conf, "w") as f:
            f.write('port %d\nbind 127.0.0.1\ndir "%s"\nlogfile "%s"\nsave ""\n' % (self.port, workdir, self.log))
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = "allocator_may_return_null=1"
        self.proc = subprocess.Popen([binary, conf], stdout=self.out, stderr=subprocess.STDOUT, cwd=workdir, env=env)
        deadline = time.time() + 60
        while True:
            try:
                if self.call("PING") == b"+PONG\r\n":
                    return
            except OSError:
                pass
            if self.proc.poll() is not None or time.time() > deadline:
                raise Failure("server did not start:\n" + self.output())
            time.sleep(0.1)

    def connect(self, timeout=30.0):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def call(self, *args, timeout=30.0):
        """One command on a fresh connection; the raw reply. A connection
        refused for maxclients (lowered on purpose meanwhile) is retried."""
        deadline = time.time() + timeout
        while True:
            try:
                reply = self._call_once(args, timeout)
            except ConnectionResetError:
                # A refused connection is closed with our request unread,
                # which the kernel turns into a reset that can overtake the
                # refusal. A server that died refuses the next connect.
                if time.time() > deadline:
                    raise
                time.sleep(0.2)
                continue
            if not reply.startswith(REFUSED) or time.time() > deadline:
                return reply
            time.sleep(0.2)

    def _call_once(self, args, timeout):
        with self.connect(timeout) as s:
            s.sendall(encode(args))
            p = ReplyParser()
            while True:
                data = s.recv(65536)
                if not data:
                    raise Failure("connection closed before the reply to %r" % (args,))
                p.feed(data)
                if p.parse():
                    return bytes(p.buf[:p.pos])

    def info_field(self, section, field):
        text = self.call("INFO", section).decode("latin-1")
        m = re.search(r"^%s:(\S+)" % re.escape(field), text, re.M)
        return m.group(1) if m else None

    def output(self):
        text = ""
        for path in (self.log, os.path.join(self.dir, "stdout.txt")):
            try:
                with open(path, "r", errors="replace") as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise Failure("server did not exit within 60 s of SIGTERM")
        self.out.close()
        return self.proc.returncode


# --- The clients -------------------------------------------------------------

class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = []

    def add(self, what, n=1):
        with self.lock:
            self.counts[what] = self.counts.get(what, 0) + n

    def fail(self, msg):
        with self.lock:
            self.errors.append(msg)


WORDS = [b"", b"0", b"1", b"-1", b"10", b"100", b"-100", b"3.14", b"-2.5e3", b"inf", b"-inf", b"nan",
         b"9223372036854775807", b"-9223372036854775808", b"9223372036854775808", b"4294967296",
         b"EX", b"PX", b"EXAT", b"PXAT", b"NX", b"XX", b"GT", b"LT", b"GET", b"KEEPTTL", b"PERSIST",
         b"COUNT", b"MATCH", b"TYPE", b"LIMIT", b"WITHSCORES", b"LEN", b"IDX", b"KEYS", b"STRINGS",
         b"MINMATCHLEN", b"WITHMATCHLEN", b"USAGE", b"SAMPLES", b"ENCODING", b"FREQ", b"IDLETIME",
         b"REFCOUNT", b"HELP", b"ASYNC", b"SYNC", b"DB", b"REPLACE", b"*", b"k*", b"[a-", b"\\",
         b"string", b"AUTH", b"SETNAME", b"2", b"3", b"default", b"x" * 300, b"\x00\xff\r\n"]
KEYS = [b"k%d" % i for i in range(24)] + [b"{tag}a", b"\xff\x00key"]


def random_arg(rng):
    r = rng.random()
    if r < 0.5:
        return rng.choice(WORDS)
    if r < 0.75:
        return rng.choice(KEYS)
    if r < 0.9:
        return str(rng.randint(-1000, 100000)).encode()
    return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 40)))


CLIENT_SUBCOMMANDS = [[b"LIST"], [b"LIST", b"TYPE", b"normal"], [b"INFO"], [b"ID"], [b"GETNAME"],
                      [b"SETNAME", b"stress"], [b"SETNAME", b"bad name"], [b"HELP"], [b"NOSUCH"]]


def random_command(rng, table):
    name, arity, firstkey, lastkey, step = rng.choice(table)
    if name == "client":
        return [b"client"] + rng.choice(CLIENT_SUBCOMMANDS)
    n = arity - 1 if arity > 0 else -arity - 1 + rng.choice((0, 0, 1, 2, 3, 5))
    args = [name.encode()]
    for i in range(1, n + 1):
        is_key = firstkey > 0 and i >= firstkey and (lastkey < 0 or i <= lastkey) and step > 0 and \
            (i - firstkey) % step == 0
        args.append(rng.choice(KEYS) if is_key and rng.random() < 0.9 else random_arg(rng))
    if name == "hello" and len(args) > 1 and rng.random() < 0.7:
        args[1] = rng.choice((b"2", b"3"))
    return args


def read_replies(sock, parser, want, deadline):
    got = 0
    while got < want:
        if time.time() > deadline:
            raise Failure("no reply within the deadline (%d of %d)" % (got, want))
        data = sock.recv(1 << 16)
        if not data:
            raise EOFError
        parser.feed(data)
        got += parser.parse()
    return got


def command_client(server, table, stats, stop, seed):
    rng = random.Random(seed)
    while not stop.is_set():
        try:
            with server.connect() as s:
                parser = ReplyParser()
                for _ in range(rng.randint(5, 50)):
                    if stop.is_set():
                        break
                    batch = [random_command(rng, table) for _ in range(rng.randint(1, 16))]
                    data = b""
                    for cmd in batch:
                        if rng.random() < 0.1 and all(re.match(rb"^[A-Za-z0-9*.:-]+$", a) for a in cmd):
                            data += b" ".join(cmd) + b"\r\n"  # the inline form
                        else:
                            data += encode(cmd)
                    s.sendall(data)
                    read_replies(s, parser, len(batch), time.time() + 120)
                    stats.add("commands", len(batch))
        except EOFError:
            stats.add("closed by server")  # maxclients, timeout, output limit
        except ProtocolViolation as e:
            stats.fail("command client: %s" % e)
            return
        except Failure as e:
            stats.fail("command client: %s" % e)
            return
        except OSError:
            stats.add("connection errors")


MALFORMED = [
    b"*abc\r\n", b"*-0\r\n", b"*01\r\n", b"*1048577\r\n", b"*1\r\nx\r\n", b"*1\r\n$-5\r\n",
    b"*1\r\n$abc\r\n", b"*1\r\n$99999999999\r\n", b"*2\r\n$3\r\nGET\r\n:1\r\n", b"SET k \"unbalanced\r\n",
    b"GET 'a\r\n", b"*1\r\n$\r\n", b"*\r\n", b"*1\r\n$1\r\nxyz\r\n", b"*3\r\n$3\r\nSET\r\n$1\r\n",
    b"\x00\x01\x02\r\n", b"*2\r\n$4\r\nECHO\r\n$1048577000\r\n",
]


def expect_error_and_close(sock, deadline):
    """Reads until the server closes; what came must be well formed."""
    parser = ReplyParser()
    while time.time() < deadline:
        data = sock.recv(1 << 16)
        if not data:
            parser.parse()
            if parser.pos != len(parser.buf):
                raise ProtocolViolation("connection closed inside a reply")
            return bytes(parser.buf)
        parser.feed(data)
        parser.parse()
    raise Failure("malformed request: connection not closed within the deadline")


def malformed_client(server, stats, stop, seed):
    rng = random.Random(seed)
    while not stop.is_set():
        try:
            with server.connect() as s:
                base = rng.choice(MALFORMED)
                frame = base
                if rng.random() < 0.3:
                    frame = encode([b"PING"]) + frame  # after a good command
                noise = rng.random() < 0.3
                if noise:  # random bytes, then a known bad frame
                    frame = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64))) + b"\r\n" + frame
                step = rng.randint(1, 8)
                for i in range(0, len(frame), step):
                    s.sendall(frame[i:i + step])
                # Some frames are complete commands or wait for more: the end
                # of the input ends them all.
                s.shutdown(socket.SHUT_WR)
                out = expect_error_and_close(s, time.time() + 60)
                silent = base.startswith(b"\x00") or base.startswith(b"*3\r\n$3\r\nSET")
                if not noise and not silent and b"\r\n-" not in b"\r\n" + out:
                    stats.fail("malformed frame %r got no error: %r" % (frame[:60], out[:200]))
                    return
                stats.add("malformed")
        except (ProtocolViolation, Failure) as e:
            stats.fail("malformed client: %s" % e)
            return
        except OSError:
            stats.add("connection errors")


def header_client(server, stats, stop, seed):
    rng = random.Random(seed)
    while not stop.is_set():
        kind = rng.randrange(4)
        try:
            with server.connect() as s:
                if kind == 0:  # an inline line that never ends
                    s.sendall(b"A" * (70 * 1024))
                    out = expect_error_and_close(s, time.time() + 60)
                    if out.startswith(REFUSED):  # maxclients lowered meanwhile
                        raise EOFError
                    if b"too big inline request" not in out:
                        raise Failure("no error for a huge inline line: %r" % out[:200])
                elif kind == 1:  # a length header too long to be one
                    s.sendall(b"*1\r\n$" + b"1" * (70 * 1024))
                    out = expect_error_and_close(s, time.time() + 60)
                    if out.startswith(REFUSED):
                        raise EOFError
                    if b"too big bulk count string" not in out:
                        raise Failure("no error for a huge length line: %r" % out[:200])
                elif kind == 2:  # a big argument in small random pieces
                    n = rng.choice((40000, 70000, 300000))
                    payload = bytes([rng.randrange(256)]) * n
                    frame = encode([b"SET", b"big%d" % rng.randrange(4), payload]) + encode([b"STRLEN", b"nokey"])
                    i = 0
                    while i < len(frame):
                        step = rng.choice((3, 100, 4096, 65536))
                        s.sendall(frame[i:i + step])
                        i += step
                    parser = ReplyParser()
                    read_replies(s, parser, 1, time.time() + 120)
                    if parser.buf.startswith(REFUSED):
                        raise EOFError
                    read_replies(s, parser, 1, time.time() + 120)
                    if not (parser.buf.startswith(b"+OK\r\n") or parser.buf.startswith(b"-")):
                        raise Failure("big argument: %r" % bytes(parser.buf[:100]))
                else:  # a valid command one byte at a time
                    frame = encode([b"ECHO", b"split header"])
                    for b in frame:
                        s.sendall(bytes([b]))
                    parser = ReplyParser()
                    read_replies(s, parser, 1, time.time() + 60)
                    if parser.buf.startswith(REFUSED):
                        raise EOFError
                    if bytes(parser.buf) != b"$12\r\nsplit header\r\n":
                        raise Failure("byte-by-byte ECHO: %r" % bytes(parser.buf))
                stats.add("headers")
        except EOFError:
            stats.add("closed by server")
        except (ProtocolViolation, Failure) as e:
            stats.fail("header client (kind %d): %s" % (kind, e))
            return
        except OSError:
            stats.add("connection errors")


def silent_client(server, stats, stop, seed):
    """Asks for large replies (about 32 MiB a connection) and never reads."""
    rng = random.Random(seed)
    while not stop.is_set():
        try:
            with server.connect(timeout=5) as s:
                s.sendall(encode([b"SET", b"silent", b"v" * (256 * 1024)]))
                for _ in range(128):
                    if stop.is_set():
                        break
                    s.sendall(encode([b"GET", b"silent"]))
                time.sleep(rng.uniform(0.5, 3))
                stats.add("silent")
        except OSError:
            stats.add("silent dropped")  # the output limit did its job


def quitter_client(server, stats, stop, seed):
    rng = random.Random(seed)
    while not stop.is_set():
        try:
            s = server.connect()
            frame = encode([b"SET", rng.choice(KEYS), b"y" * rng.randint(0, 100000)])
            s.sendall(frame[:rng.randint(1, len(frame) - 1)])
            if rng.random() < 0.5:  # a reset instead of an orderly close
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
            stats.add("quitters")
            time.sleep(0.01)
        except OSError:
            stats.add("connection errors")


CONFIG_CHANGES = [
    ("proto-max-bulk-len", ["1mb", "4mb", "2mb"]),
    ("client-query-buffer-limit", ["1mb", "4mb", "64mb"]),
    ("client-output-buffer-limit", ["normal 0 0 0", "normal 8mb 4mb 2", "normal 1mb 256kb 1"]),
    ("maxmemory", ["0", "64mb", "200mb"]),
    ("maxmemory-policy", ["noeviction", "allkeys-lru", "volatile-ttl", "allkeys-random"]),
    ("maxclients", ["10000", "64", "200"]),
    ("timeout", ["0", "5"]),
    ("hz", ["10", "100", "1"]),
]


def config_client(server, stats, stop, seed):
    rng = random.Random(seed)
    while not stop.wait(rng.uniform(0.05, 0.5)):
        name, values = rng.choice(CONFIG_CHANGES)
        try:
            reply = server.call("CONFIG", "SET", name, rng.choice(values))
            if reply.startswith(REFUSED):
                continue
            if not reply.startswith(b"+OK"):
                stats.fail("CONFIG SET %s: %r" % (name, reply))
                return
            stats.add("config sets")
        except (ProtocolViolation, Failure) as e:
            stats.fail("config client: %s" % e)
            return
        except OSError:
            stats.add("connection errors")


def pinger(server, stats, stop, worst):
    while not stop.wait(0.5):
        start = time.time()
        try:
            reply = server.call("PING", timeout=60)
            if reply.startswith(REFUSED):
                continue
            if reply != b"+PONG\r\n":
                stats.fail("PING: %r" % reply)
        except (OSError, Failure) as e:
            stats.fail("PING failed after %.1f s: %s" % (time.time() - start, e))
            return
        worst[0] = max(worst[0], time.time() - start)


# --- The run -----------------------------------------------------------------

def command_table(server):
    """(name, arity, first key, last key, step) of every command to try."""
    raw = server.call("COMMAND")
    # COMMAND's rows: name, arity, flags, first key, last key, step, categories.
    rows = re.findall(rb"\*7\r\n\$\d+\r\n([^\r]*)\r\n:(-?\d+)\r\n[~*](\d+)\r\n((?:\+[^\r]*\r\n)*)"
                      rb":(-?\d+)\r\n:(-?\d+)\r\n:(-?\d+)\r\n", raw)
    table = []
    for name, arity, _, _, first, last, step in rows:
        name = name.decode().lower()
        if name not in EXCLUDED:
            table.append((name, int(arity), int(first), int(last), int(step)))
    if len(table) < 10:
        raise Failure("COMMAND gave only %d usable rows" % len(table))
    return table


def used_memory(server):
    return int(server.info_field("memory", "used_memory"))


def run(args):
    workdir = tempfile.mkdtemp(prefix="zolva-stress-")
    server = Server(args.server, workdir)
    stats = Stats()
    ok = False
    try:
        table = command_table(server)
        server.call("CONFIG", "SET", "proto-max-bulk-len", "4mb")
        server.call("FLUSHALL")
        time.sleep(0.5)
        baseline = used_memory(server)

        stop = threading.Event()
        worst = [0.0]
        seed = args.seed
        threads = []
        for i in range(args.clients):
            threads.append(threading.Thread(target=command_client, args=(server, table, stats, stop, seed + i)))
        for i in range(2):
            threads.append(threading.Thread(target=malformed_client, args=(server, stats, stop, seed + 100 + i)))
        threads.append(threading.Thread(target=header_client, args=(server, stats, stop, seed + 200)))
        for i in range(2):
            threads.append(threading.Thread(target=silent_client, args=(server, stats, stop, seed + 300 + i)))
        threads.append(threading.Thread(target=quitter_client, args=(server, stats, stop, seed + 400)))
        threads.append(threading.Thread(target=config_client, args=(server, stats, stop, seed + 500)))
        threads.append(threading.Thread(target=pinger, args=(server, stats, stop, worst)))
        for t in threads:
            t.daemon = True
            t.start()

        end = time.time() + args.duration
        while time.time() < end and not stats.errors and server.proc.poll() is None:
            time.sleep(0.5)
        stop.set()
        for t in threads:
            t.join(180)
            if t.is_alive():
                stats.fail("a client thread did not finish")
        if server.proc.poll() is not None:
            raise Failure("the server died (status %s)" % server.proc.returncode)
        if stats.errors:
            raise Failure("\n".join(stats.errors[:10]))

        # Back to the limits of the start, then the memory must come back.
        for name, value in (("maxmemory", "0"), ("maxclients", "10000"), ("timeout", "0"),
                            ("client-output-buffer-limit", "normal 0 0 0"), ("hz", "10")):
            reply = server.call("CONFIG", "SET", name, value)
            if reply != b"+OK\r\n":
                raise Failure("CONFIG SET %s %s: %r" % (name, value, reply))
        reply = server.call("FLUSHALL")
        if reply != b"+OK\r\n":
            raise Failure("FLUSHALL: %r" % reply)
        deadline = time.time() + 60
        slack = 2 * 1024 * 1024
        while True:
            mem = used_memory(server)
            if mem <= baseline + slack or time.time() > deadline:
                break
            time.sleep(0.5)
        print("stress: %s" % ", ".join("%s %d" % kv for kv in sorted(stats.counts.items())))
        print("stress: slowest PING %.2f s; used_memory %d at the start, %d after FLUSHALL" % (worst[0], baseline, mem))
        if mem > baseline + slack:
            raise Failure("used_memory stays at %d after FLUSHALL (started at %d)" % (mem, baseline))
        ok = True
    finally:
        status = server.stop()
        log = server.output()
        alarms = [a for a in LOG_ALARMS if a in log]
        if alarms or status != 0:
            ok = False
            tail = "\n".join(log.splitlines()[-60:])
            print("stress: server exit status %s, log alarms %s\n%s" % (status, alarms, tail), file=sys.stderr)
        if ok:
            subprocess.run(["rm", "-rf", workdir])
        else:
            print("stress: server files kept in %s" % workdir, file=sys.stderr)
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--server", default=os.environ.get("ZOLVA_SERVER"), help="zolva-server binary")
    ap.add_argument("--duration", type=float, default=20, help="seconds of traffic (default 20)")
    ap.add_argument("--long", action="store_true", help="run for 30 minutes")
    ap.add_argument("--clients", type=int, default=8, help="command clients (default 8)")
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    if not args.server:
        ap.error("no server binary: give --server or set ZOLVA_SERVER")
    args.server = os.path.abspath(args.server)
    if args.long:
        args.duration = 1800
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    print("stress: %s for %.0f s, seed %d" % (args.server, args.duration, args.seed))
    try:
        ok = run(args)
    except Failure as e:
        print("stress: FAILED: %s" % e, file=sys.stderr)
        ok = False
    print("stress: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
