#!/usr/bin/env python3
"""Replication under chaos.

A master M, a replica R1 of it and a replica R2 of M or, at times, of R1
(chained), each a zolva-server (--server or ZOLVA_SERVER) in its own
scratch directory. A
writer sends a mixed load to M over every value type, four databases and
keys that expire, pipelined; now and then it writes a marker and asks
WAIT 2, remembering the markers both replicas acknowledged. Meanwhile the
links are broken at random:

- CLIENT KILL TYPE master on R1 or R2 (partial resync expected);
- SIGKILL of R1 or R2 and a restart (full resync: nothing on disk);
- SIGTERM of R1 or R2 and a restart from the snapshot it saves on the way
  out (partial resync from the file's replication fields);
- R2 promoted (REPLICAOF NO ONE) and re-pointed, at R1 or at M in turn
  (partial resync by the secondary id).

At the end the load stops, expired keys are collected on M, and once the
replicas' offsets reach M's, DEBUG DIGEST must be equal on all three and
every WAIT-acknowledged marker must be on all three. The counts of full and
partial resyncs (from the replicas' logs) are printed.

    repl_chaos.py --duration 1800     # make repl-chaos
    repl_chaos.py --duration 30       # short run (make test)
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

LOG_ALARMS = ("ASSERTION FAILED", "ERROR: AddressSanitizer", "runtime error:", "BUG REPORT", "Guru Meditation")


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
    """A minimal blocking client: enough to pipeline and read replies."""

    def __init__(self, port, timeout=30):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.s.close()

    def _line(self):
        while b"\r\n" not in self.buf:
            d = self.s.recv(65536)
            if not d:
                raise ConnectionError("closed")
            self.buf += d
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exactly(self, n):
        while len(self.buf) < n:
            d = self.s.recv(65536)
            if not d:
                raise ConnectionError("closed")
            self.buf += d
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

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
            return None if n < 0 else self._exactly(n + 2)[:-2]
        if t == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise Failure("unexpected reply %r" % line)

    def call(self, *args):
        self.s.sendall(encode(*args))
        r = self.reply()
        if isinstance(r, Exception):
            raise r
        return r

    def pipeline(self, cmds):
        self.s.sendall(b"".join(encode(*c) for c in cmds))
        return [self.reply() for _ in cmds]


def info(conn, section="replication"):
    text = conn.call("INFO", section).decode()
    return dict(l.split(":", 1) for l in text.split("\r\n") if ":" in l)


class Node:
    def __init__(self, binary, root, name, config):
        self.binary, self.name = binary, name
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir)
        self.port = free_port()
        self.config = config
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        lines = ["port %d" % self.port, 'dir "%s"' % self.dir, 'logfile "log%d.txt"' % self.starts] + self.config
        path = os.path.join(self.dir, "zolva.conf")
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        env = dict(os.environ, ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=0")
        self.proc = subprocess.Popen([self.binary, path], cwd=self.dir, env=env,
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "stderr.txt"), "ab"))
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                Conn(self.port, timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise Failure("%s exited during start-up" % self.name)
                time.sleep(0.05)
        raise Failure("%s did not start" % self.name)

    def stop(self, sig):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                raise Failure("%s did not stop on signal %d" % (self.name, sig))

    def conn(self):
        return Conn(self.port)

    def logs(self):
        text = ""
        for fn in sorted(os.listdir(self.dir)):
            if fn.startswith("log") or fn == "stderr.txt":
                with open(os.path.join(self.dir, fn), errors="replace") as f:
                    text += f.read()
        return text


def random_batch(rng, n):
    cmds = [("SELECT", rng.randrange(4))]
    for _ in range(n):
        k = "k%d" % rng.randrange(2000)
        op = rng.randrange(14)
        if op == 0:
            cmds.append(("SET", "s:" + k, rng.randbytes(rng.choice((3, 40, 300)))))
        elif op == 1:
            cmds.append(("INCRBY", "n:" + k, rng.randrange(-5, 50)))
        elif op == 2:
            cmds.append(("RPUSH", "l:" + k, *[rng.randrange(1000) for _ in range(rng.randrange(1, 5))]))
        elif op == 3:
            # Lists stay short, so the final digests take seconds, not minutes.
            cmds.append(("LPOP", "l:" + k) if rng.random() < 0.5 else ("LTRIM", "l:" + k, 0, 49))
        elif op == 4:
            cmds.append(("HSET", "h:" + k, "f%d" % rng.randrange(50), rng.randrange(10 ** 6)))
        elif op == 5:
            cmds.append(("HDEL", "h:" + k, "f%d" % rng.randrange(50)))
        elif op == 6:
            cmds.append(("SADD", "t:" + k, *["m%d" % rng.randrange(200) for _ in range(3)]))
        elif op == 7:
            cmds.append(("SREM", "t:" + k, "m%d" % rng.randrange(200)))
        elif op == 8:
            cmds.append(("ZADD", "z:" + k, rng.randrange(100), "m%d" % rng.randrange(100)))
        elif op == 9:
            cmds.append(("ZINCRBY", "z:" + k, 1.5, "m%d" % rng.randrange(100)))
        elif op == 10:
            cmds.append(("XADD", "x:" + k, "MAXLEN", "~", 50, "*", "f", rng.randrange(100)))
        elif op == 11:
            cmds.append(("SET", "e:" + k, "v", "PX", rng.randrange(50, 1500)))
        elif op == 12:
            cmds.append(("EXPIRE", "s:" + k, rng.randrange(1, 3)))
        else:
            cmds.append(("DEL", "s:" + k))
    return cmds


class Writer(threading.Thread):
    def __init__(self, master, seed):
        super().__init__(daemon=True)
        self.master, self.rng = master, random.Random(seed)
        self.stop_flag = threading.Event()
        self.acked, self.markers, self.error = [], 0, None

    def run(self):
        try:
            c = self.master.conn()
            while not self.stop_flag.is_set():
                for r in c.pipeline(random_batch(self.rng, 50)):
                    if isinstance(r, Exception) and "WRONGTYPE" not in str(r) and "not an integer" not in str(r):
                        raise Failure("write refused: %s" % r)
                self.markers += 1
                if self.markers % 20 == 0:
                    c.call("SELECT", 0)
                    c.call("SET", "marker:%d" % self.markers, self.markers)
                    if c.call("WAIT", 2, 1000) >= 2:
                        self.acked.append(self.markers)
        except Exception as e:  # reported by the main thread
            self.error = e


def converge(master, replicas, timeout):
    mc = master.conn()
    deadline = time.time() + timeout
    while time.time() < deadline:
        mo = int(info(mc)["master_repl_offset"])
        offs = []
        for r in replicas:
            try:
                i = info(r.conn())
                offs.append(int(i.get("slave_repl_offset", -1)) if i.get("master_link_status") == "up" else -1)
            except OSError:
                offs.append(-1)
        if all(o == mo for o in offs):
            return
        time.sleep(0.2)
    raise Failure("replicas did not reach the master's offset (master %s, replicas %s)" % (mo, offs))


def call_when_loaded(node, *args, timeout=120):
    """A command for a node that may be loading a payload (-LOADING)."""
    deadline = time.time() + timeout
    while True:
        try:
            return node.conn().call(*args)
        except Exception as e:
            if "LOADING" not in str(e) or time.time() > deadline:
                raise
            time.sleep(0.1)


def chaos(rng, r1, r2, counts):
    action = rng.randrange(5)
    target = rng.choice((r1, r2))
    if action == 0:
        call_when_loaded(target, "CLIENT", "KILL", "TYPE", "master")
        counts["link_kills"] += 1
    elif action == 1:
        target.stop(signal.SIGKILL)
        target.start()
        counts["sigkills"] += 1
    elif action == 2:
        target.stop(signal.SIGTERM)
        target.start()
        counts["restarts"] += 1
    elif action == 3:
        call_when_loaded(r2, "REPLICAOF", "NO", "ONE")
        time.sleep(rng.random())
        r2.upstream = r1 if r2.upstream is not r1 else r2.master
        call_when_loaded(r2, "REPLICAOF", "127.0.0.1", r2.upstream.port)
        r2.config[-1] = "replicaof 127.0.0.1 %d" % r2.upstream.port
        counts["promotions"] += 1
    else:
        time.sleep(1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.environ.get("ZOLVA_SERVER"))
    ap.add_argument("--duration", type=float, default=1800)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = ap.parse_args()
    if not args.server:
        sys.exit("no server binary: --server or ZOLVA_SERVER")
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    root = tempfile.mkdtemp(prefix="zolva-repl-chaos-")
    base = ["save 3600 1", "repl-timeout 10", "repl-backlog-size 8mb", "loglevel notice"]
    m = Node(args.server, root, "master", base + ["save \"\""])
    r1 = Node(args.server, root, "r1", base)
    r2 = Node(args.server, root, "r2", base + ["repl-diskless-load swapdb"])
    nodes = (m, r1, r2)
    counts = dict(link_kills=0, sigkills=0, restarts=0, promotions=0)
    ok = False
    try:
        m.start()
        m.conn().call("CONFIG", "SET", "repl-diskless-sync", "yes" if rng.random() < 0.5 else "no")
        m.conn().call("CONFIG", "SET", "repl-diskless-sync-delay", "0")
        r1.config.append("replicaof 127.0.0.1 %d" % m.port)
        r2.master = r2.upstream = m
        r2.config.append("replicaof 127.0.0.1 %d" % m.port)
        r1.start()
        r2.start()
        converge(m, (r1, r2), 120)

        writer = Writer(m, seed)
        writer.start()
        end = time.time() + args.duration
        while time.time() < end and writer.is_alive():
            time.sleep(rng.uniform(0.5, 3))
            chaos(rng, r1, r2, counts)
        writer.stop_flag.set()
        writer.join(60)
        if writer.error:
            raise Failure("writer: %r" % writer.error)

        # Keys past their time go from the master (and so from the replicas):
        # the longest time-out the writer sets is 2 s.
        time.sleep(2.5)
        mc = m.conn()
        for db in range(4):
            mc.call("SELECT", db)
            cursor = b"0"
            while True:
                cursor, _ = mc.call("SCAN", cursor, "COUNT", 1000)
                if cursor == b"0":
                    break
        # The three digests are read one after another: a deletion arriving
        # in between shows as a difference, a real one stays.
        for attempt in range(5):
            converge(m, (r1, r2), 300)
            digests = [Conn(n.port, timeout=600).call("DEBUG", "DIGEST") for n in nodes]
            if len(set(digests)) == 1:
                break
            time.sleep(1)
        else:
            raise Failure("digests differ: %r" % digests)
        for n in nodes:
            c = n.conn()
            for i in writer.acked:
                if c.call("GET", "marker:%d" % i) != str(i).encode():
                    raise Failure("marker %d acknowledged by WAIT 2 is missing on %s" % (i, n.name))
        full = sum(n.logs().count("Full resync from master") for n in (r1, r2))
        partial = sum(n.logs().count("Master accepted a Partial Resynchronization") for n in (r1, r2))
        print("seed %d, %.0f s: %s; resyncs full %d, partial %d; %d markers acknowledged by WAIT 2, "
              "digest %s equal on all three" % (seed, args.duration, counts, full, partial, len(writer.acked),
                                                digests[0]))
        ok = True
    except (Failure, OSError) as e:
        print("FAILED:", e)
    finally:
        for n in nodes:
            try:
                n.stop(signal.SIGTERM)
            except Failure as e:
                print(e)
                ok = False
        for n in nodes:
            logs = n.logs()
            for alarm in LOG_ALARMS:
                if alarm in logs:
                    print("%s: %s in its log" % (n.name, alarm))
                    ok = False
        if ok and not args.keep:
            shutil.rmtree(root, ignore_errors=True)
        else:
            print("seed %d; files kept in %s" % (seed, root))
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAILED:", e)
        sys.exit(1)
