#!/usr/bin/env python3
"""The cost of running a command through a script.

Starts a zolva-server (the release build by default) in a temporary
directory and measures with zolva-benchmark, side by side in one run, in
several alternating rounds (every case once per round, so that a machine
busy elsewhere for a while touches all cases alike):

1. GET against EVALSHA of a script doing one GET, and INCR against EVALSHA
   of a script doing INCR + EXPIRE, at pipeline depth 1 and 32;
2. EVAL with the body sent every time (a cache hit: hashing the body and
   finding the compiled function), for the GET script;
3. memory per cached script: the growth of used_memory_lua,
   used_memory_scripts and used_memory over 10 000 distinct scripts loaded
   with SCRIPT LOAD, divided by the growth of number_of_cached_scripts.

Figures: requests per second, the median of the rounds and their spread
(lowest .. highest); the script path as a ratio of the plain command.

    bench/scripting.py
    bench/scripting.py --rounds 7 --requests 300000 --clients 8
"""

import argparse
import csv
import os
import re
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

from toka import Client  # noqa: E402

GET_SCRIPT = "return zolva.call('get', KEYS[1])"
INCR_SCRIPT = "local n = zolva.call('incr', KEYS[1]) zolva.call('expire', KEYS[1], 3600) return n"
KEYSPACE = 100000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, port, workdir):
    conf = os.path.join(workdir, "zolva.conf")
    with open(conf, "w") as f:
        f.write("port %d\nsave \"\"\nappendonly no\ndir \"%s\"\nlogfile \"%s/server.log\"\n"
                % (port, workdir, workdir))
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
    raise RuntimeError("the server did not start")


def rps(bench, port, clients, requests, depth, command):
    """Requests per second of one zolva-benchmark run of command."""
    out = subprocess.run([bench, "-p", str(port), "-c", str(clients), "-n", str(requests), "-P", str(depth),
                          "-r", str(KEYSPACE), "--csv", "--"] + command,
                         check=True, capture_output=True, text=True).stdout
    rows = list(csv.reader(out.splitlines()))
    return float(rows[-1][rows[0].index("rps")])


def info_fields(c):
    text = c.call("INFO", "memory").decode()
    return dict(l.split(":", 1) for l in text.split("\r\n") if ":" in l)


def memory_per_script(port, count):
    with Client(port=port) as c:
        c.call("SCRIPT", "FLUSH")
        before = info_fields(c)
        for i in range(count):
            # Bodies of a realistic size, each distinct.
            c.call("SCRIPT", "LOAD", "local v = zolva.call('get', KEYS[1]) return {v, %d}" % i)
        after = info_fields(c)
        c.call("SCRIPT", "FLUSH")
    scripts = int(after["number_of_cached_scripts"]) - int(before["number_of_cached_scripts"])
    return {name: (int(after[name]) - int(before[name])) / scripts
            for name in ("used_memory_lua", "used_memory_scripts", "used_memory")}, scripts


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(ROOT, "build", "release", "src", "zolva-server"))
    ap.add_argument("--benchmark", default=None, help="zolva-benchmark (default: next to the server)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--requests", type=int, default=200000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--scripts", type=int, default=10000, help="scripts loaded for the memory figure")
    args = ap.parse_args()
    args.server = os.path.abspath(args.server)
    bench = args.benchmark or os.path.join(os.path.dirname(args.server), "zolva-benchmark")

    workdir = tempfile.mkdtemp(prefix="zolva-bench-scripting-")
    port = free_port()
    proc = start_server(args.server, port, workdir)
    try:
        with Client(port=port) as c:
            get_sha = c.call("SCRIPT", "LOAD", GET_SCRIPT).decode()
            incr_sha = c.call("SCRIPT", "LOAD", INCR_SCRIPT).decode()
        cases = []
        for depth in (1, 32):
            cases += [
                ("GET", depth, ["GET", "key:__rand_int__"]),
                ("EVALSHA get", depth, ["EVALSHA", get_sha, "1", "key:__rand_int__"]),
                ("EVAL get (body sent)", depth, ["EVAL", GET_SCRIPT, "1", "key:__rand_int__"]),
                ("INCR", depth, ["INCR", "counter:__rand_int__"]),
                ("EVALSHA incr+expire", depth, ["EVALSHA", incr_sha, "1", "counter:__rand_int__"]),
            ]
        # GET finds values: fill the keyspace the random keys are drawn from.
        subprocess.run([bench, "-p", str(port), "-c", str(args.clients), "-n", str(KEYSPACE * 2), "-P", "32",
                        "-r", str(KEYSPACE), "-q", "--", "SET", "key:__rand_int__", "xxx"],
                       check=True, capture_output=True)
        results = {(name, depth): [] for name, depth, _ in cases}
        for r in range(args.rounds):
            for name, depth, command in cases:
                results[(name, depth)].append(rps(bench, port, args.clients, args.requests, depth, command))
            print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)

        print("%d rounds, %d requests per case and round, %d clients, keys drawn from %d" %
              (args.rounds, args.requests, args.clients, KEYSPACE))
        print("%-24s %5s %12s %24s %8s" % ("case", "depth", "median rps", "spread (low .. high)", "ratio"))
        plain = {"EVALSHA get": "GET", "EVAL get (body sent)": "GET", "EVALSHA incr+expire": "INCR"}
        for name, depth, _ in cases:
            v = results[(name, depth)]
            med = statistics.median(v)
            ratio = ""
            if name in plain:
                ratio = "%.2fx" % (statistics.median(results[(plain[name], depth)]) / med)
            print("%-24s %5d %12.0f %11.0f .. %-11.0f %8s" % (name, depth, med, min(v), max(v), ratio))
        print("(ratio: the plain command's median over the script's; the time per request, relative)")

        per, n = memory_per_script(port, args.scripts)
        print("memory per cached script, over %d scripts: used_memory_lua %.0f B, used_memory_scripts %.0f B, "
              "used_memory %.0f B" % (n, per["used_memory_lua"], per["used_memory_scripts"], per["used_memory"]))
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
