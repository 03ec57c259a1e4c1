#!/usr/bin/env python3
"""Area searches in a large geospatial index.

Starts a zolva-server (the release build by default) in a temporary
directory, fills one index with N random points (default 1 000 000, members
"p:<12 digits>") spread evenly over a 40 x 25 degree region (about 3000 x
2800 km, so roughly 0.12 points per square kilometre), then measures with
zolva-benchmark searches centred on random members (FROMMEMBER
p:__rand_int__):

- BYRADIUS 1, 10 and 50 km (about 0.4, 37 and 900 points found), and
  10 km with COUNT 10 (sorted nearest first);
- BYBOX 20 x 20 km;
- 50 km with COUNT 10 ANY (stops at the first ten found).

    bench/geo_search.py
    bench/geo_search.py --points 100000 --requests 20000

Each line gives requests per second and the points found per search (one
search replayed here), so that the cost per point can be read off.
"""

import argparse
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from toka import Client  # noqa: E402

KEY = "geo"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, port, workdir):
    conf = os.path.join(workdir, "zolva.conf")
    with open(conf, "w") as f:
        f.write("port %d\nsave \"\"\nappendonly no\ndir \"%s\"\nlogfile \"%s/server.log\"\n" % (port, workdir, workdir))
    proc = subprocess.Popen([binary, conf], cwd=workdir)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with Client(port=port) as c:
                if c.call("PING") == "PONG":
                    return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise SystemExit("server did not start")


def fill(port, points, batch=1000):
    rng = random.Random(42)
    with Client(port=port, timeout=120) as c:
        commands = []
        for base in range(0, points, batch):
            args = []
            for i in range(base, min(base + batch, points)):
                args += ["%.6f" % rng.uniform(-10, 30), "%.6f" % rng.uniform(35, 60), "p:%012d" % i]
            commands.append(("GEOADD", KEY) + tuple(args))
            if len(commands) == 20:
                c.pipeline(*commands)
                commands = []
        if commands:
            c.pipeline(*commands)
        return c.call("ZCARD", KEY)


def run_benchmark(tool, port, points, requests, search):
    args = [tool, "-p", str(port), "-q", "-c", "50", "-n", str(requests), "-r", str(points), "--",
            "GEOSEARCH", KEY, "FROMMEMBER", "p:__rand_int__"] + search
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    m = re.search(r"([\d.]+) requests per second", out)
    if not m:
        raise SystemExit("unexpected zolva-benchmark output:\n" + out)
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(ROOT, "build/release/src/zolva-server"))
    ap.add_argument("--tool", default=None, help="zolva-benchmark (default: beside the server)")
    ap.add_argument("--points", type=int, default=1000000)
    ap.add_argument("--requests", type=int, default=50000)
    args = ap.parse_args()
    tool = args.tool or os.path.join(os.path.dirname(args.server), "zolva-benchmark")

    workdir = tempfile.mkdtemp(prefix="zolva-bench-")
    port = free_port()
    proc = start_server(args.server, port, workdir)
    try:
        start = time.monotonic()
        n = fill(port, args.points)
        print("filled %d points in %.1f s (GEOADD, 1000 points a command)" % (n, time.monotonic() - start))
        searches = [
            ["BYRADIUS", "1", "km"],
            ["BYRADIUS", "10", "km"],
            ["BYRADIUS", "10", "km", "COUNT", "10"],
            ["BYRADIUS", "50", "km"],
            ["BYRADIUS", "50", "km", "COUNT", "10", "ANY"],
            ["BYBOX", "20", "20", "km"],
        ]
        with Client(port=port) as c:
            probe = "p:%012d" % (args.points // 2)
            for search in searches:
                found = len(c.call("GEOSEARCH", KEY, "FROMMEMBER", probe, *search))
                rps = run_benchmark(tool, port, args.points, args.requests, search)
                print("  GEOSEARCH %-30s %10.0f requests/s  (%d found for %s)"
                      % (" ".join(search), rps, found, probe))
    finally:
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
