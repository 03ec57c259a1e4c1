#!/usr/bin/env python3
"""Crash-consistency test of the append-only file.

Starts zolva-server (the binary given by --server or ZOLVA_SERVER) with the
append-only file on in a scratch directory, and repeats cycles of:

1. start the server on the files the previous cycle left, and check the data
   set against the write history;
2. a writer sends numbered writes, pipelined, each one a transaction
   MULTI / RPUSH log i / HSET h i i / INCR n / EXEC, and notes when each is
   acknowledged; a second connection asks for BGREWRITEAOF now and then,
   and small automatic-rewrite thresholds make rewrites frequent;
3. the server is killed with SIGKILL at a random moment (also in the middle
   of rewrites).

Checks after every restart, with L the length of the list "log":
- the data set is a prefix of the history: the list holds exactly 0..L-1
  (every element written in the last cycle is read back, plus a random
  sample and both ends of the rest), the hash has L fields and the counter
  is L, so no transaction is half applied, nothing has a hole and nothing
  was invented (L never exceeds the writes sent);
- with appendfsync always, every acknowledged write is there (L >= acked);
- with appendfsync everysec, what is lost was acknowledged at most
  --everysec-window seconds (default 2, plus --slack for a busy machine)
  before the kill;
- the server log holds no sanitizer report or assertion.

Python standard library only; traffic goes to 127.0.0.1.

    crash_consistency.py --cycles 1000            # long run, "always"
    crash_consistency.py --duration 25            # short run (make test)
    crash_consistency.py --cycles 200 --fsync everysec
"""

import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

LOG_ALARMS = ("ASSERTION FAILED", "ERROR: AddressSanitizer", "runtime error:", "BUG REPORT",
              "Guru Meditation", "Bad file format", "Unknown command")


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def encode(*args):
    out = [b"*%d\r\n" % len(args)]
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out.append(b"$%d\r\n%s\r\n" % (len(a), a))
    return b"".join(out)


class Conn:
    """A minimal client: requests out, replies parsed in order."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def reply(self):
        line = self._line()
        t, rest = line[:1], line[1:]
        if t == b"+":
            return rest.decode()
        if t == b"-":
            return Exception(rest.decode())
        if t == b":":
            return int(rest)
        if t == b"$":
            n = int(rest)
            return None if n < 0 else self._exact(n)
        if t == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise Failure("unexpected reply line %r" % line)

    def call(self, *args):
        self.send(encode(*args))
        r = self.reply()
        if isinstance(r, Exception):
            raise r
        return r


class Server:
    def __init__(self, binary, workdir, port, fsync, preamble):
        self.workdir = workdir
        self.port = port
        self.logfile = os.path.join(workdir, "server.log")
        args = [binary, "--port", str(port), "--bind", "127.0.0.1", "--dir", workdir,
                "--logfile", self.logfile, "--save", "", "--appendonly", "yes",
                "--appendfsync", fsync, "--aof-use-zdb-preamble", preamble,
                "--auto-aof-rewrite-min-size", "32kb", "--auto-aof-rewrite-percentage", "30"]
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.log_start = os.path.getsize(self.logfile) if os.path.exists(self.logfile) else 0
        self.proc = subprocess.Popen(args, cwd=workdir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)

    def log(self):
        try:
            with open(self.logfile, "rb") as f:
                f.seek(self.log_start)
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_ready(self, timeout=120):
        deadline = time.monotonic() + timeout
        while "Ready to accept connections" not in self.log():
            if self.proc.poll() is not None:
                raise Failure("server exited with %s while starting\n%s\n%s"
                              % (self.proc.returncode, self.log()[-3000:], self.proc.stderr.read().decode()))
            if time.monotonic() > deadline:
                raise Failure("server not ready within %ss\n%s" % (timeout, self.log()[-3000:]))
            time.sleep(0.02)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        err = self.proc.stderr.read().decode("utf-8", "replace")
        for alarm in LOG_ALARMS:
            if alarm in err or alarm in self.log():
                raise Failure("alarm %r in the server output\n%s\n%s" % (alarm, self.log()[-3000:], err[-3000:]))


class Writer(threading.Thread):
    """Sends transactions first..., pipelined `depth` deep; records the
    acknowledgement time of each."""

    def __init__(self, port, first, depth):
        super().__init__(daemon=True)
        self.port = port
        self.next = first
        self.depth = depth
        self.acked = first  # writes first..acked-1 are acknowledged
        self.ack_times = []  # (number, monotonic time)
        self.sent = first
        self.stop = threading.Event()
        self.error = None

    def run(self):
        try:
            conn = Conn(self.port)
        except OSError:
            return
        inflight = []
        try:
            while not self.stop.is_set():
                while len(inflight) < self.depth:
                    i = self.sent
                    conn.send(encode("MULTI") + encode("RPUSH", "log", i) + encode("HSET", "h", i, i)
                              + encode("INCR", "n") + encode("EXEC"))
                    inflight.append(i)
                    self.sent += 1
                i = inflight.pop(0)
                replies = [conn.reply() for _ in range(5)]
                execr = replies[4]
                if not isinstance(execr, list) or execr[0] != i + 1 or execr[2] != i + 1:
                    self.error = "write %d: unexpected replies %r" % (i, replies)
                    return
                self.acked = i + 1
                self.ack_times.append((i, time.monotonic()))
        except (OSError, ConnectionError):
            pass  # the server was killed
        finally:
            conn.close()


def verify(port, expected_min, sent_max, prev_len, rng, full):
    c = Conn(port)
    try:
        length = c.call("LLEN", "log")
        if length > sent_max:
            raise Failure("the list holds %d writes but only %d were sent" % (length, sent_max))
        if length < expected_min:
            raise Failure("acknowledged writes lost: %d present, %d acknowledged" % (length, expected_min))
        hlen, n = c.call("HLEN", "h"), c.call("GET", "n")
        n = int(n) if n is not None else 0
        if hlen != length or n != length:
            raise Failure("half-applied transaction: list %d, hash %d, counter %d" % (length, hlen, n))
        if length:
            start = 0 if full else max(0, min(prev_len, length) - 1)
            got = c.call("LRANGE", "log", start, -1)
            if [int(x) for x in got] != list(range(start, length)):
                raise Failure("the list is not the history from %d: %r..." % (start, got[:10]))
            for j in rng.sample(range(length), min(50, length)):
                if int(c.call("LINDEX", "log", j)) != j or int(c.call("HGET", "h", j)) != j:
                    raise Failure("element %d differs from the history" % j)
        return length
    finally:
        c.close()


def run(args):
    binary = os.path.abspath(args.server or os.environ.get("ZOLVA_SERVER", ""))
    if not os.path.exists(binary):
        print("no server binary (give --server or ZOLVA_SERVER)", file=sys.stderr)
        return 2
    rng = random.Random(args.seed)
    workdir = tempfile.mkdtemp(prefix="zolva-crash-")
    port = free_port()
    length = 0
    cycles = 0
    total_acked_lost = 0
    max_loss_age = 0.0
    rewrites_killed = 0
    deadline = time.monotonic() + args.duration if args.duration else None
    started = time.monotonic()
    def choose():
        fsync = args.fsync if args.fsync != "mixed" else ("everysec" if rng.random() < 0.2 else "always")
        return fsync, rng.choice(["yes", "no"])

    srv = None
    interrupted = False
    try:
        fsync, preamble = choose()
        srv = Server(binary, workdir, port, fsync, preamble)
        srv.wait_ready()
        while True:
            if args.cycles and cycles >= args.cycles:
                break
            if deadline and time.monotonic() > deadline:
                break
            writer = Writer(port, length, rng.choice([1, 4, 16]))
            writer.start()
            cycle_start = time.monotonic()
            kill_after = rng.uniform(0.05, args.max_run)
            if rng.random() < 0.5:
                # a rewrite asked for at a random moment before the kill
                time.sleep(kill_after * rng.random())
                try:
                    c = Conn(port, timeout=5)
                    c.call("BGREWRITEAOF")
                    c.close()
                except Exception:
                    pass
            time.sleep(max(0.0, cycle_start + kill_after - time.monotonic()))
            log = srv.log()
            in_rewrite = log.count("rewriting started") > log.count("Background AOF rewrite terminated")
            kill_time = time.monotonic()
            srv.kill()
            writer.stop.set()
            writer.join(30)
            if writer.error:
                raise Failure(writer.error)
            rewrites_killed += in_rewrite
            acked, sent = writer.acked, writer.sent

            killed_fsync = fsync
            fsync, preamble = choose()
            srv = Server(binary, workdir, port, fsync, preamble)
            srv.wait_ready()
            expected_min = acked if killed_fsync == "always" else length
            new_len = verify(port, expected_min, sent, length, rng, cycles % 50 == 49)
            if killed_fsync == "everysec" and new_len < acked:
                lost = [t for i, t in writer.ack_times if i >= new_len]
                age = kill_time - min(lost)
                max_loss_age = max(max_loss_age, age)
                total_acked_lost += acked - new_len
                if age > args.everysec_window + args.slack:
                    raise Failure("everysec lost writes acknowledged %.2fs before the kill" % age)
            length = new_len
            cycles += 1
            if args.verbose:
                print("cycle %d: %s, %d writes (%d acked, %d sent)" % (cycles, killed_fsync, length, acked, sent))
        srv.kill()
    except Failure as e:
        print("FAIL after %d cycles: %s" % (cycles, e), file=sys.stderr)
        print("files kept in %s" % workdir, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        interrupted = True  # a stopped run still reports what it checked
    finally:
        if srv and srv.proc.poll() is None:
            srv.proc.kill()
            srv.proc.wait()
    print("crash consistency%s: %d SIGKILL cycles in %.0fs, %d writes in the data set, "
          "%d kills during a rewrite, everysec: %d acknowledged writes lost (oldest %.2fs before the kill)"
          % (" (interrupted)" if interrupted else "", cycles, time.monotonic() - started, length, rewrites_killed, total_acked_lost, max_loss_age))
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--server")
    p.add_argument("--cycles", type=int, default=0, help="number of kill cycles (0: until --duration)")
    p.add_argument("--duration", type=float, default=0, help="seconds to run (0: until --cycles)")
    p.add_argument("--fsync", choices=["always", "everysec", "mixed"], default="mixed")
    p.add_argument("--max-run", type=float, default=0.8, help="longest time before a kill, seconds")
    p.add_argument("--everysec-window", type=float, default=2.0)
    p.add_argument("--slack", type=float, default=2.0, help="extra seconds allowed on a busy machine")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("-v", "--verbose", action="store_true")
    args = p.parse_args()
    if not args.cycles and not args.duration:
        args.duration = 25

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, interrupt)
    sys.exit(run(args))


if __name__ == "__main__":
    main()
