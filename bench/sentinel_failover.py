#!/usr/bin/env python3
"""How long a write load stalls when its master dies, with three Sentinels.

A master, two replicas and three Sentinels (quorum 2) on 127.0.0.1. A writer
thread INCRs a counter through a client that asks a Sentinel (in turn) for
the master's address after every error, as a Sentinel-aware client library
does. Each round kills the current master with SIGKILL and measures the time
from the kill to the first write acknowledged by the new master. The killed
server is restarted as a replica of the new master before the next round.

Per round it also records whether the promoted replica was in sync when the
master died (its link up, its offset within one second of writes of the
master's), and how many acknowledged increments the new master lacks
(replication is asynchronous: a few may be lost, never a gap of seconds).

Prints the median and worst kill-to-writable time over the rounds.
Benchmarks measure; nothing here asserts.

    bench/sentinel_failover.py [--build build/release] [--rounds 20]
        [--down-after 1000] [--failover-timeout 3000]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from toka import Client, TokaError  # noqa: E402

NAME = "bench"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def text(v):
    return v.decode() if isinstance(v, bytes) else v


def as_dict(reply):
    items = reply.items() if isinstance(reply, dict) else zip(reply[0::2], reply[1::2])
    return {text(k): text(v) for k, v in items}


def wait_until(pred, what, timeout=120):
    deadline = time.monotonic() + timeout
    while True:
        try:
            if pred():
                return
        except (OSError, TokaError):
            pass
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


class Proc:
    def __init__(self, binary, workdir, port, lines, args=()):
        self.dir, self.port = workdir, port
        os.makedirs(workdir, exist_ok=True)
        self.conf = os.path.join(workdir, "zolva.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(["port %d" % port, 'dir "%s"' % workdir, 'logfile "%s/log.txt"' % workdir,
                               'save ""'] + list(lines)) + "\n")
        self.p = subprocess.Popen([binary, self.conf] + list(args), cwd=workdir,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(self.answers, "port %d" % port)

    def answers(self):
        with Client("127.0.0.1", self.port, timeout=1) as c:
            return c.call("PING") == "PONG"

    def client(self, timeout=5):
        return Client("127.0.0.1", self.port, timeout=timeout)

    def kill(self, sig=signal.SIGKILL):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        self.p.wait()


def repl_info(port):
    with Client("127.0.0.1", port, timeout=2) as c:
        info = c.call("INFO", "replication").decode()
    return dict(l.split(":", 1) for l in info.splitlines() if ":" in l)


class Writer(threading.Thread):
    """INCRs through whatever master the Sentinels name; remembers each
    acknowledged write as (time, master port, value)."""

    def __init__(self, sentinels):
        super().__init__(daemon=True)
        self.sentinels = sentinels
        self.stop = False
        self.lock = threading.Lock()
        self.acks = []
        self.errors = 0

    def master(self):
        for i in range(len(self.sentinels)):
            s = self.sentinels[(self.errors + i) % len(self.sentinels)]
            try:
                with Client("127.0.0.1", s.port, timeout=1) as c:
                    r = c.call("SENTINEL", "GET-MASTER-ADDR-BY-NAME", NAME)
                    return int(r[1])
            except (OSError, TokaError):
                continue
        return None

    def run(self):
        conn, port = None, None
        while not self.stop:
            try:
                if conn is None:
                    port = self.master()
                    if port is None:
                        raise ConnectionError("no Sentinel answered")
                    conn = Client("127.0.0.1", port, timeout=1)
                value = conn.call("INCR", "counter")
                with self.lock:
                    self.acks.append((time.monotonic(), port, value))
            except (OSError, TokaError, ConnectionError):
                self.errors += 1
                if conn:
                    conn.close()
                conn = None
                time.sleep(0.01)

    def first_ack_after(self, t, not_port):
        with self.lock:
            for ts, port, value in self.acks:
                if ts > t and port != not_port:
                    return ts, port, value
        return None

    def last_ack_before(self, t):
        with self.lock:
            best = None
            for ts, port, value in self.acks:
                if ts <= t:
                    best = (ts, port, value)
            return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--down-after", type=int, default=1000)
    ap.add_argument("--failover-timeout", type=int, default=3000)
    args = ap.parse_args()
    binary = os.path.abspath(os.path.join(args.build, "src", "zolva-server"))
    root = tempfile.mkdtemp(prefix="sentinel-bench-")
    servers, sentinels = {}, []
    try:
        ports = [free_port() for _ in range(3)]
        servers[ports[0]] = Proc(binary, os.path.join(root, "s0"), ports[0], [])
        for p, d in ((ports[1], "s1"), (ports[2], "s2")):
            servers[p] = Proc(binary, os.path.join(root, d), p, ["replicaof 127.0.0.1 %d" % ports[0]])
        lines = ["sentinel monitor %s 127.0.0.1 %d 2" % (NAME, ports[0]),
                 "sentinel down-after-milliseconds %s %d" % (NAME, args.down_after),
                 "sentinel failover-timeout %s %d" % (NAME, args.failover_timeout)]
        for j in range(3):
            sentinels.append(Proc(binary, os.path.join(root, "sentinel%d" % j), free_port(), lines, ["--sentinel"]))

        writer = Writer(sentinels)
        writer.start()
        results = []
        for rnd in range(args.rounds):
            # A healthy picture: every Sentinel agrees on the master and sees
            # two replicas in sync and two other Sentinels.
            def healthy():
                addrs = set()
                for s in sentinels:
                    with s.client() as c:
                        m = as_dict(c.call("SENTINEL", "MASTER", NAME))
                        reps = [as_dict(r) for r in c.call("SENTINEL", "REPLICAS", NAME)]
                        addrs.add(int(text(c.call("SENTINEL", "GET-MASTER-ADDR-BY-NAME", NAME)[1])))
                    ok = [r for r in reps if r["master-link-status"] == "ok" and "s_down" not in r["flags"]
                          and "disconnected" not in r["flags"]]
                    if int(m["num-other-sentinels"]) != 2 or len(ok) != 2 or "failover" in m["flags"]:
                        return False
                return len(addrs) == 1
            wait_until(healthy, "a healthy topology", timeout=300)
            with sentinels[0].client() as c:
                master = int(text(c.call("SENTINEL", "GET-MASTER-ADDR-BY-NAME", NAME)[1]))
            # Give the failover gate (two failover timeouts since the last
            # attempt) time to open, so every round measures a failover and
            # not the gate.
            time.sleep(max(0.0, 2 * args.failover_timeout / 1000.0 - 3))
            wait_until(lambda: writer.first_ack_after(time.monotonic() - 0.5, -1) is not None, "writes flowing")

            master_info = repl_info(master)
            replica_view = {p: repl_info(p) for p in servers if p != master}
            t_kill = time.monotonic()
            servers[master].kill()
            wait_until(lambda: writer.first_ack_after(t_kill, master) is not None, "a writable new master", 300)
            ts, new_port, first_value = writer.first_ack_after(t_kill, master)
            last = writer.last_ack_before(t_kill)
            lost = max(0, last[2] - (first_value - 1)) if last else 0

            rv = replica_view[new_port]
            master_off = int(master_info.get("master_repl_offset", 0))
            in_sync = rv.get("master_link_status") == "up" and \
                master_off - int(rv.get("slave_repl_offset", 0)) < 1 << 20
            results.append((ts - t_kill, new_port, in_sync, lost))
            print("round %2d: killed %d, new master %d, kill->writable %.3f s, promoted replica in sync: %s, "
                  "acknowledged increments lost: %d" % (rnd + 1, master, new_port, ts - t_kill,
                                                       "yes" if in_sync else "NO", lost), flush=True)

            # The killed server comes back as a replica of the new master.
            d = servers[master].dir
            servers[master] = Proc(binary, d, master, ["replicaof 127.0.0.1 %d" % new_port])

        writer.stop = True
        with open(os.path.join(sentinels[0].dir, "log.txt")) as f:
            switches = sum(1 for line in f if " +switch-master " in line)
        times = [r[0] for r in results]
        print("kill -> writable over %d failovers: median %.3f s, worst %.3f s, best %.3f s"
              % (len(times), statistics.median(times), max(times), min(times)))
        print("promoted replicas in sync at the kill: %d of %d; acknowledged increments lost: max %d, total %d"
              % (sum(1 for r in results if r[2]), len(results), max(r[3] for r in results),
                 sum(r[3] for r in results)))
        print("failovers seen by a Sentinel: %d for %d kills (%d without a kill)"
              % (switches, len(results), switches - len(results)))
    finally:
        for p in list(servers.values()) + sentinels:
            try:
                p.kill(signal.SIGTERM)
            except Exception:
                pass
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
