#!/usr/bin/env python3
"""The cost of a module command against the built-in it stands for.

Starts a zolva-server (the release build by default) pinned to CPU 0 with the
example module hellocmd loaded, fills a keyspace, and runs zolva-benchmark
pinned to CPU 1 on GET and on hello.get (one read through the key API:
OpenKey, KeyType, StringDMA, ReplyWithStringBuffer, CloseKey), side by side
in several alternating rounds (both cases once per round, so a machine busy
elsewhere for a while touches both alike).

Two figures per case: requests per second, and the server's own CPU time per
request (all its threads, from /proc; it moves much less than throughput on
a shared machine). Each as the median of the rounds and their spread
(lowest .. highest), and the module command relative to GET.

    bench/modules.py
    bench/modules.py --rounds 9 --requests 1000000 --depths 1,32
"""

import argparse
import csv
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, HERE)

from server_cpu import cpu_us  # noqa: E402
from toka import Client  # noqa: E402

KEYSPACE = 100000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(cpu, argv):
    return (["taskset", "-c", str(cpu)] + argv) if shutil.which("taskset") else argv


def start_server(binary, module, port, workdir):
    conf = os.path.join(workdir, "zolva.conf")
    with open(conf, "w") as f:
        f.write("port %d\nsave \"\"\nappendonly no\ndir \"%s\"\nlogfile \"%s/server.log\"\nloadmodule %s\n"
                % (port, workdir, workdir, module))
    proc = subprocess.Popen(pinned(0, [binary, conf]), cwd=workdir)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with Client(port=port) as c:
                if c.call("PING") == "PONG":
                    return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("the server did not start (see %s/server.log)" % workdir)


def run(bench, port, clients, requests, depth, command):
    """One zolva-benchmark run: requests per second."""
    out = subprocess.run(pinned(1, [bench, "-p", str(port), "-c", str(clients), "-n", str(requests),
                                    "-P", str(depth), "-r", str(KEYSPACE), "--csv", "--"] + command),
                         check=True, capture_output=True, text=True).stdout
    rows = list(csv.reader(out.splitlines()))
    return float(rows[-1][rows[0].index("rps")])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(ROOT, "build", "release", "src", "zolva-server"))
    ap.add_argument("--benchmark", default=None, help="zolva-benchmark (default: next to the server)")
    ap.add_argument("--module", default=None, help="hellocmd.so (default: the server's build tree)")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--requests", type=int, default=500000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--depths", default="32", help="comma-separated pipeline depths")
    args = ap.parse_args()
    args.server = os.path.abspath(args.server)
    bench = args.benchmark or os.path.join(os.path.dirname(args.server), "zolva-benchmark")
    module = args.module or os.path.join(os.path.dirname(os.path.dirname(args.server)), "modules", "hellocmd.so")
    depths = [int(d) for d in args.depths.split(",")]

    workdir = tempfile.mkdtemp(prefix="zolva-bench-modules-")
    port = free_port()
    proc = start_server(args.server, os.path.abspath(module), port, workdir)
    pid = proc.pid  # taskset execs the server in place
    try:
        # Every key the benchmark draws holds a value, so both read a string.
        subprocess.run(pinned(1, [bench, "-p", str(port), "-c", str(args.clients), "-n", str(KEYSPACE * 3),
                                  "-P", "32", "-r", str(KEYSPACE), "-q", "--", "SET", "key:__rand_int__", "xxx"]),
                       check=True, capture_output=True)
        cases = []
        for depth in depths:
            cases += [("GET", depth, ["GET", "key:__rand_int__"]),
                      ("hello.get", depth, ["hello.get", "key:__rand_int__"])]
        rps = {(n, d): [] for n, d, _ in cases}
        cpu = {(n, d): [] for n, d, _ in cases}
        for r in range(args.rounds):
            for name, depth, command in cases:
                before = cpu_us(pid)
                rps[(name, depth)].append(run(bench, port, args.clients, args.requests, depth, command))
                cpu[(name, depth)].append((cpu_us(pid) - before) / args.requests)
            print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)

        print("%d rounds, %d requests per case and round, %d clients, keys drawn from %d" %
              (args.rounds, args.requests, args.clients, KEYSPACE))
        print("%-10s %5s %11s %22s %14s %18s %7s" %
              ("case", "depth", "median rps", "rps low .. high", "server us/req", "us/req low .. high", "cost"))
        for name, depth, _ in cases:
            r, u = rps[(name, depth)], cpu[(name, depth)]
            base = statistics.median(cpu[("GET", depth)])
            print("%-10s %5d %11.0f %10.0f .. %-9.0f %14.3f %8.3f .. %-7.3f %6.2fx" %
                  (name, depth, statistics.median(r), min(r), max(r), statistics.median(u), min(u), max(u),
                   statistics.median(u) / base))
        print("(cost: the server's CPU time per request over GET's at the same depth)")
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
