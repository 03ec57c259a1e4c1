#!/usr/bin/env python3
"""What replication costs, in one run.

1. SET throughput at pipeline depth 32 on a master with 0, 1 and 2
   replicas attached (the order rotated each round), with the replicas'
   lag sampled meanwhile: master offset minus each replica's acknowledged
   offset, in bytes, p99 over the run. Medians and spread over the rounds,
   and each replicated figure over the unreplicated one.
2. A full resynchronisation of a data set of about --sync-gb GB, disk
   against diskless (repl-diskless-sync), alternated: seconds from
   REPLICAOF to a live link.
3. A partial resynchronisation of --partial-mb MB of backlog: the replica
   is stopped (SIGSTOP), the master writes that much and drops it (CLIENT
   KILL TYPE replica), the replica resumes and continues from the backlog:
   seconds until its offset reaches the master's.

All servers are the release build on 127.0.0.1; the machine's cores are
shared by the master, the replicas and the load generator, which the
figures include. Benchmarks only measure; nothing here asserts.

    bench/replication.py [--build build/release] [--rounds 3] [-n 1000000]
"""

import argparse
import csv
import io
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=600)
        self.buf = b""

    def call(self, *args):
        req = b"*%d\r\n" % len(args) + b"".join(
            b"$%d\r\n%s\r\n" % (len(a), a) for a in (str(x).encode() for x in args))
        self.s.sendall(req)
        return self._reply()

    def _line(self):
        while b"\r\n" not in self.buf:
            d = self.s.recv(1 << 20)
            if not d:
                raise ConnectionError("closed")
            self.buf += d
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _reply(self):
        line = self._line()
        if line[:1] in (b"+", b":"):
            return line[1:].decode()
        if line[:1] == b"-":
            raise RuntimeError(line.decode())
        n = int(line[1:])
        if line[:1] == b"*":
            return [self._reply() for _ in range(n)]
        if n < 0:
            return None
        while len(self.buf) < n + 2:
            self.buf += self.s.recv(1 << 20)
        out, self.buf = self.buf[:n], self.buf[n + 2:]
        return out.decode()

    def info(self, section="replication"):
        return dict(l.split(":", 1) for l in self.call("INFO", section).split("\r\n") if ":" in l)


class Server:
    def __init__(self, build, *extra):
        self.dir = tempfile.mkdtemp(prefix="zolva-replbench-")
        self.port = free_port()
        self.proc = subprocess.Popen([os.path.join(build, "src", "zolva-server"), "--port", str(self.port),
                                      "--bind", "127.0.0.1", "--save", "", "--dir", self.dir,
                                      "--logfile", "server.log", *extra],
                                     cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while True:
            try:
                self.conn = Conn(self.port)
                self.conn.call("PING")
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def wait_link(replica, master, timeout=3600):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        i = replica.conn.info()
        if i.get("master_link_status") == "up" and i.get("slave_repl_offset") == \
                master.conn.info()["master_repl_offset"]:
            return
        time.sleep(0.01)
    raise RuntimeError("replica did not catch up")


def attach(replicas, master, n):
    for j, r in enumerate(replicas):
        if j < n:
            if r.conn.info().get("role") != "slave":
                r.conn.call("REPLICAOF", "127.0.0.1", master.port)
        elif r.conn.info().get("role") == "slave":
            r.conn.call("REPLICAOF", "NO", "ONE")
    for r in replicas[:n]:
        wait_link(r, master)
    deadline = time.monotonic() + 30
    while int(master.conn.info()["connected_slaves"]) != n and time.monotonic() < deadline:
        time.sleep(0.01)


def cpu_seconds(pid):
    """User plus system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def sample_lag(master, stop, out):
    c = Conn(master.port)
    while not stop.is_set():
        i = c.info()
        mo = int(i["master_repl_offset"])
        for k, v in i.items():
            if k.startswith("slave") and "offset=" in v:
                acked = int(v.split("offset=")[1].split(",")[0])
                out.append(mo - acked)
        time.sleep(0.01)


def throughput(args):
    master = Server(args.build)
    replicas = [Server(args.build) for _ in range(2)]
    rps = {0: [], 1: [], 2: []}
    cpu = {0: [], 1: [], 2: []}
    lag = {1: [], 2: []}
    try:
        for rnd in range(args.rounds):
            order = [0, 1, 2][rnd % 3:] + [0, 1, 2][:rnd % 3]
            for n in order:
                attach(replicas, master, n)
                stop, lags = threading.Event(), []
                t = threading.Thread(target=sample_lag, args=(master, stop, lags))
                t.start()
                cpu0 = cpu_seconds(master.proc.pid)
                out = subprocess.run([os.path.join(args.build, "src", "zolva-benchmark"), "-p", str(master.port),
                                      "-t", "set", "-n", str(args.n), "-c", "50", "-P", "32", "-r", "100000",
                                      "--csv"], capture_output=True, text=True, timeout=1200).stdout
                cpu[n].append((cpu_seconds(master.proc.pid) - cpu0) * 1e6 / args.n)
                stop.set()
                t.join()
                rps[n].append(float(next(csv.DictReader(io.StringIO(out)))["rps"]))
                if n and lags:
                    lags.sort()
                    lag[n].append(lags[int(len(lags) * 0.99) - 1 if len(lags) > 1 else 0])
                print("  round %d, %d replicas: %.0f SET/s" % (rnd + 1, n, rps[n][-1]), flush=True)
    finally:
        for s in [master] + replicas:
            s.stop()
    base = statistics.median(rps[0])
    print("\nSET, depth 32, 50 clients, %d requests, %d rounds" % (args.n, args.rounds))
    print("(the master's CPU per request includes the lag sampler's INFO calls)")
    print("%-9s %12s %22s %8s %18s %16s" % ("replicas", "median/s", "spread (min-max)", "ratio", "lag p99 bytes",
                                            "master CPU us/req"))
    for n in (0, 1, 2):
        med = statistics.median(rps[n])
        lg = "%.0f" % statistics.median(lag[n]) if n and lag[n] else "-"
        print("%-9d %12.0f %10.0f - %-10.0f %8.2f %18s %16.3f" % (n, med, min(rps[n]), max(rps[n]), med / base, lg,
                                                                statistics.median(cpu[n])))


def full_sync(args):
    master = Server(args.build, "--repl-diskless-sync-delay", "0")
    try:
        keys = int(args.sync_gb * 1e9 / 130)
        t0 = time.monotonic()
        master.conn.call("DEBUG", "POPULATE", keys, "key", 100)
        mem = int(master.conn.info("memory")["used_memory"])
        print("\nfull sync: %d keys, used_memory %.2f GB (populated in %.1f s)" %
              (keys, mem / 1e9, time.monotonic() - t0))
        times = {"disk": [], "diskless": []}
        for rnd in range(args.sync_rounds):
            for mode in (("disk", "diskless") if rnd % 2 == 0 else ("diskless", "disk")):
                master.conn.call("CONFIG", "SET", "repl-diskless-sync", "yes" if mode == "diskless" else "no")
                replica = Server(args.build)
                try:
                    t0 = time.monotonic()
                    replica.conn.call("REPLICAOF", "127.0.0.1", master.port)
                    wait_link(replica, master)
                    times[mode].append(time.monotonic() - t0)
                finally:
                    replica.stop()
                # the next one starts from the same state: no replica, backlog kept
                time.sleep(0.5)
                print("  round %d, %s: %.2f s" % (rnd + 1, mode, times[mode][-1]), flush=True)
        for mode in ("disk", "diskless"):
            print("%-9s median %.2f s (min %.2f, max %.2f)" % (mode, statistics.median(times[mode]),
                                                              min(times[mode]), max(times[mode])))
    finally:
        master.stop()


def partial_sync(args):
    size = args.partial_mb * 1024 * 1024
    master = Server(args.build, "--repl-backlog-size", str(size + 16 * 1024 * 1024))
    replica = Server(args.build)
    try:
        replica.conn.call("REPLICAOF", "127.0.0.1", master.port)
        wait_link(replica, master)
        replica.proc.send_signal(signal.SIGSTOP)
        value = "x" * 10000
        written = 0
        c = master.conn
        while written < size:
            c.s.sendall(b"".join(b"*3\r\n$3\r\nSET\r\n$%d\r\nk%d\r\n$%d\r\n%s\r\n" %
                                 (len(str(written + j)) + 1, written + j, len(value), value.encode())
                                 for j in range(100)))
            for _ in range(100):
                c._line()
            written += 100 * (len(value) + 40)
        c.call("CLIENT", "KILL", "TYPE", "replica")
        partial_before = int(c.info("stats")["sync_partial_ok"])
        t0 = time.monotonic()
        replica.proc.send_signal(signal.SIGCONT)
        replica.conn = Conn(replica.port)
        wait_link(replica, master)
        took = time.monotonic() - t0
        partial = int(c.info("stats")["sync_partial_ok"]) - partial_before
        print("\npartial resync of %d MB of backlog: %.2f s (partial resyncs: %d)" % (args.partial_mb, took, partial))
    finally:
        replica.stop()
        master.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("-n", type=int, default=1000000)
    p.add_argument("--sync-gb", type=float, default=1.0)
    p.add_argument("--sync-rounds", type=int, default=2)
    p.add_argument("--partial-mb", type=int, default=100)
    p.add_argument("--only", choices=("throughput", "full", "partial"))
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    if args.only in (None, "throughput"):
        throughput(args)
    if args.only in (None, "full"):
        full_sync(args)
    if args.only in (None, "partial"):
        partial_sync(args)


if __name__ == "__main__":
    main()
