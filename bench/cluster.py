#!/usr/bin/env python3
"""What cluster mode costs and how fast it mends itself, in one run.

1. Slot check: SET and GET at pipeline depth 32 on a one-node cluster
   (every slot served here) against the same server with cluster mode off,
   alternated over the rounds: requests per second and the server's CPU
   time per request.
2. Scale-out: zolva-benchmark --cluster against three masters (no
   replicas) against one plain node, alternated. On a machine with fewer
   cores than servers plus the load generator this measures sharing, not
   scaling: read it with the core count printed beside it.
3. Failover: three masters and three replicas (cluster-node-timeout
   --node-timeout ms); the master of slot 0 is killed with SIGKILL, and the
   time until a surviving node reports cluster_state:ok with slot 0 served
   by the promoted replica is taken; the killed node is restarted (it
   rejoins as a replica) before the next trial.
4. Slot migration: one slot holding --migrate-keys keys moved between two
   masters with SETSLOT IMPORTING / MIGRATING, MIGRATE ... KEYS in batches
   of --batch keys and SETSLOT NODE: keys per second.

Release build, 127.0.0.1. Benchmarks only measure; nothing here asserts.

    bench/cluster.py [--build build/release] [--rounds 3] [-n 1000000] [--trials 10]
"""

import argparse
import csv
import io
import os
import random
import socket
import statistics
import subprocess
import time

import replication
from replication import Conn, Server, cpu_seconds, free_port


def port_pair_free(port):
    for p in (port, port + 10000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", p))
            except OSError:
                return False
    return True


def cluster_server(build, *extra):
    """A cluster node on a port whose bus port (+10000) is free as well."""
    for _ in range(200):
        port = random.randint(20000, 30000)
        if port_pair_free(port):
            break
    replication.free_port = lambda: port
    try:
        return Server(build, "--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf", *extra)
    finally:
        replication.free_port = free_port


def cluster_info(conn):
    return dict(l.split(":", 1) for l in conn.call("CLUSTER", "INFO").split("\r\n") if ":" in l)


def wait(pred, what, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if pred():
                return
        except (OSError, RuntimeError, ConnectionError):
            pass
        time.sleep(0.01)
    raise RuntimeError("timed out waiting for " + what)


def bench(args, port, test, extra=()):
    out = subprocess.run([os.path.join(args.build, "src", "zolva-benchmark"), "-p", str(port), "-t", test,
                          "-n", str(args.n), "-c", "50", "-P", "32", "-r", "100000", "--csv", *extra],
                         capture_output=True, text=True, timeout=1200).stdout
    rows = list(csv.DictReader(io.StringIO(out)))
    if not rows:
        raise RuntimeError("zolva-benchmark gave no figures:\n" + out)
    return float(rows[0]["rps"])


def spread(xs):
    return "%10.0f %10.0f - %-10.0f" % (statistics.median(xs), min(xs), max(xs))


def slot_check(args):
    plain = Server(args.build)
    one = cluster_server(args.build)
    try:
        one.conn.call("CLUSTER", "ADDSLOTS", *range(16384))
        wait(lambda: cluster_info(one.conn)["cluster_state"] == "ok", "the one-node cluster")
        figures = {(k, t): [] for k in ("plain", "cluster") for t in ("set", "get")}
        cpu = {(k, t): [] for k in ("plain", "cluster") for t in ("set", "get")}
        for rnd in range(args.rounds):
            order = [("plain", plain), ("cluster", one)]
            if rnd % 2:
                order.reverse()
            for kind, srv in order:
                for test in ("set", "get"):
                    c0 = cpu_seconds(srv.proc.pid)
                    figures[(kind, test)].append(bench(args, srv.port, test))
                    cpu[(kind, test)].append((cpu_seconds(srv.proc.pid) - c0) * 1e6 / args.n)
            print("  round %d done" % (rnd + 1), flush=True)
    finally:
        plain.stop()
        one.stop()
    print("\n1. Slot check: depth 32, 50 clients, %d requests, %d rounds" % (args.n, args.rounds))
    print("%-6s %-8s %10s %23s %8s %12s" % ("test", "server", "median/s", "spread (min - max)", "ratio",
                                           "CPU us/req"))
    for test in ("set", "get"):
        base = statistics.median(figures[("plain", test)])
        for kind in ("plain", "cluster"):
            xs = figures[(kind, test)]
            print("%-6s %-8s %s %8.3f %12.3f" % (test.upper(), kind, spread(xs), statistics.median(xs) / base,
                                                 statistics.median(cpu[(kind, test)])))


def form(build, masters, replicas, *extra):
    nodes = [cluster_server(build, *extra) for _ in range(masters * (1 + replicas))]
    cli = os.path.join(build, "cli", "zolva-cli")
    p = subprocess.run([cli, "--cluster", "create", *["127.0.0.1:%d" % n.port for n in nodes],
                        "--cluster-replicas", str(replicas), "--cluster-yes"], capture_output=True, text=True)
    if p.returncode:
        raise RuntimeError("create failed:\n" + p.stdout + p.stderr)
    for n in nodes:
        wait(lambda: cluster_info(n.conn)["cluster_state"] == "ok", "cluster_state:ok")
    return nodes


def scale_out(args):
    plain = Server(args.build)
    three = form(args.build, 3, 0)
    try:
        rps = {"one node": [], "3 masters": []}
        for rnd in range(args.rounds):
            order = ["one node", "3 masters"] if rnd % 2 == 0 else ["3 masters", "one node"]
            for kind in order:
                if kind == "one node":
                    rps[kind].append(bench(args, plain.port, "set"))
                else:
                    rps[kind].append(bench(args, three[0].port, "set", ("--cluster", "--threads", "2")))
    finally:
        plain.stop()
        for n in three:
            n.stop()
    print("\n2. Scale-out: SET, depth 32, 50 clients, %d requests, %d rounds, %d cores" %
          (args.n, args.rounds, os.cpu_count()))
    base = statistics.median(rps["one node"])
    for kind, xs in rps.items():
        print("%-10s %s %8.3f" % (kind, spread(xs), statistics.median(xs) / base))


def slot0_owner(conn):
    for rng in conn.call("CLUSTER", "SLOTS"):
        if int(rng[0]) == 0:
            return int(rng[2][1])
    return None


def failover(args):
    nodes = form(args.build, 3, 1, "--cluster-node-timeout", str(args.node_timeout))
    by_port = {n.port: n for n in nodes}
    times = []
    try:
        for trial in range(args.trials):
            victim = by_port[slot0_owner(nodes[0].conn if nodes[0].proc.poll() is None else nodes[1].conn)]
            watcher = next(n for n in nodes if n is not victim and n.proc.poll() is None)
            watch = Conn(watcher.port)
            t0 = time.monotonic()
            victim.proc.kill()
            victim.proc.wait()

            def promoted():
                owner = slot0_owner(watch)
                return owner is not None and owner != victim.port and cluster_info(watch)["cluster_state"] == "ok"
            wait(promoted, "the promotion", timeout=120)
            times.append(time.monotonic() - t0)
            print("  trial %d: %.2f s" % (trial + 1, times[-1]), flush=True)
            # The old master comes back on its files and port, as a replica.
            victim.proc = subprocess.Popen(
                [os.path.join(args.build, "src", "zolva-server"), "--port", str(victim.port), "--bind", "127.0.0.1",
                 "--save", "", "--dir", victim.dir, "--logfile", "server.log", "--cluster-enabled", "yes",
                 "--cluster-config-file", "nodes.conf", "--cluster-node-timeout", str(args.node_timeout)],
                cwd=victim.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait(lambda: Conn(victim.port).info().get("master_link_status") == "up", "the old master as a replica")
            victim.conn = Conn(victim.port)
            for n in nodes:
                wait(lambda: cluster_info(n.conn)["cluster_state"] == "ok", "cluster_state:ok")
    finally:
        for n in nodes:
            n.stop()
    print("\n3. Failover, cluster-node-timeout %d ms, %d trials: kill -9 to cluster_state:ok with slot 0 promoted"
          % (args.node_timeout, len(times)))
    print("   median %.2f s, min %.2f s, max %.2f s" % (statistics.median(times), min(times), max(times)))


def migration(args):
    a = cluster_server(args.build)
    b = cluster_server(args.build)
    try:
        a.conn.call("CLUSTER", "ADDSLOTS", *range(8192))
        b.conn.call("CLUSTER", "ADDSLOTS", *range(8192, 16384))
        b.conn.call("CLUSTER", "MEET", "127.0.0.1", a.port)
        wait(lambda: all(cluster_info(n.conn)["cluster_state"] == "ok" and
                         cluster_info(n.conn)["cluster_known_nodes"] == "2" for n in (a, b)), "two nodes")
        # Every key in one slot of a: a hash tag that lands there.
        tag = next(t for t in "abcdefghijklmnop" if int(a.conn.call("CLUSTER", "KEYSLOT", t)) < 8192)
        slot = int(a.conn.call("CLUSTER", "KEYSLOT", tag))
        a.conn.call("DEBUG", "POPULATE", args.migrate_keys, "{%s}" % tag, 16)
        keys = int(a.conn.call("CLUSTER", "COUNTKEYSINSLOT", slot))
        aid, bid = a.conn.call("CLUSTER", "MYID"), b.conn.call("CLUSTER", "MYID")
        t0 = time.monotonic()
        b.conn.call("CLUSTER", "SETSLOT", slot, "IMPORTING", aid)
        a.conn.call("CLUSTER", "SETSLOT", slot, "MIGRATING", bid)
        while True:
            batch = a.conn.call("CLUSTER", "GETKEYSINSLOT", slot, args.batch)
            if not batch:
                break
            a.conn.call("MIGRATE", "127.0.0.1", b.port, "", 0, 60000, "KEYS", *batch)
        for n in (b, a):
            n.conn.call("CLUSTER", "SETSLOT", slot, "NODE", bid)
        elapsed = time.monotonic() - t0
        moved = int(b.conn.call("CLUSTER", "COUNTKEYSINSLOT", slot))
    finally:
        a.stop()
        b.stop()
    print("\n4. Slot migration: %d keys (16-byte values) in one slot, MIGRATE batches of %d" % (keys, args.batch))
    print("   %d keys moved in %.2f s: %.0f keys/s" % (moved, elapsed, moved / elapsed))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("-n", type=int, default=1000000)
    ap.add_argument("--trials", type=int, default=10)
    ap.add_argument("--node-timeout", type=int, default=2000)
    ap.add_argument("--migrate-keys", type=int, default=100000)
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--only", choices=["slot-check", "scale-out", "failover", "migration"])
    args = ap.parse_args()
    steps = {"slot-check": slot_check, "scale-out": scale_out, "failover": failover, "migration": migration}
    for name, fn in steps.items():
        if args.only in (None, name):
            fn(args)


if __name__ == "__main__":
    main()
