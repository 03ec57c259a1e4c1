#!/usr/bin/env python3
"""The cost of the append-only file on writes, in one run.

Starts the release zolva-server in a scratch directory once per
configuration (appendonly no; yes with appendfsync everysec; yes with
always) and runs zolva-benchmark's SET test against it at pipeline depths
1 and 32, printing requests per second and p99 latency side by side, with
the everysec/no ratio. Benchmarks only measure; nothing here asserts.

    bench/aof.py [--build build/release] [-n 200000] [-c 50]
"""

import argparse
import csv
import io
import os
import shutil
import socket
import subprocess
import tempfile
import time

CONFIGS = [("no", ["--appendonly", "no"]),
           ("everysec", ["--appendonly", "yes", "--appendfsync", "everysec"]),
           ("always", ["--appendonly", "yes", "--appendfsync", "always"])]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                if s.recv(64).startswith(b"+PONG"):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("server on port %d did not answer" % port)


def run_one(build, name, extra, depth, args):
    workdir = tempfile.mkdtemp(prefix="zolva-aofbench-")
    port = free_port()
    server = subprocess.Popen([os.path.join(build, "src", "zolva-server"), "--port", str(port), "--bind",
                               "127.0.0.1", "--save", "", "--dir", workdir, "--logfile", "server.log", *extra],
                              cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        n = args.n if depth > 1 or name != "always" else max(args.n // 10, 10000)
        out = subprocess.run([os.path.join(build, "src", "zolva-benchmark"), "-p", str(port), "-t", "set",
                              "-n", str(n), "-c", str(args.c), "-P", str(depth), "-r", "100000", "--csv"],
                             capture_output=True, text=True, timeout=600).stdout
        row = next(csv.DictReader(io.StringIO(out)))
        size = os.path.getsize(os.path.join(workdir, "appendonly.aof")) if name != "no" else 0
        return float(row["rps"]), float(row["p99_latency_ms"]), size
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build/release")
    p.add_argument("-n", type=int, default=200000)
    p.add_argument("-c", type=int, default=50)
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    results = {}
    print("%-9s %5s %12s %10s %12s" % ("appendfsync", "depth", "SET/s", "p99 ms", "file bytes"))
    for depth in (1, 32):
        for name, extra in CONFIGS:
            rps, p99, size = run_one(args.build, name, extra, depth, args)
            results[(name, depth)] = rps
            print("%-11s %5d %12.0f %10.3f %12d" % (name if name != "no" else "(off)", depth, rps, p99, size))
    for depth in (1, 32):
        print("depth %d: everysec/off = %.2f" % (depth, results[("everysec", depth)] / results[("no", depth)]))


if __name__ == "__main__":
    main()
