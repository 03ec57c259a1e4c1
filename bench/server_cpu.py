#!/usr/bin/env python3
"""Server CPU time per request, for comparing builds on a busy machine.

Throughput swings with whatever else the machine runs; the CPU time the
server itself spends per request moves much less. This starts a server
pinned to one CPU (taskset -c 0), runs zolva-benchmark pinned to another
(taskset -c 1), and reads the server's on-CPU time (all its threads, from
/proc/PID/task/*/schedstat) before and after each test.

    bench/server_cpu.py                                  # the release build
    bench/server_cpu.py --server /tmp/old-zolva-server   # another binary
    bench/server_cpu.py --tests set,hset --depths 32 --requests 1000000
    bench/server_cpu.py --bigzset 1000000                # ZADD / ZRANGEBYSCORE
    bench/server_cpu.py --tests set,get --command 'XADD mystream * f v'

Default tests: set,hset,sadd,zadd,spop,zpopmin (-r 100000) at depths 1 and
32, run in that order on one server (SPOP and ZPOPMIN pop what SADD and ZADD
left), then each --command (any command line, run as given after the
tests; repeatable). --bigzset N fills one sorted set with N members (scores 0..N-1),
then measures ZADD of random new members into it and ZRANGEBYSCORE of 10
members from a random score on. Compare builds by alternating runs
(A B A B ...).
"""

import argparse
import glob
import os
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


TICK_US = 1e6 / os.sysconf("SC_CLK_TCK")


def cpu_us(pid):
    total = 0
    for f in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            total += int(open(f).read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    if total:
        return total / 1000.0
    # Some kernels report no on-CPU time there: user + system time in clock
    # ticks instead (coarser; runs of a few seconds keep it within 1 %).
    for f in glob.glob("/proc/%d/task/*/stat" % pid):
        try:
            fields = open(f).read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total * TICK_US


def send_all(port, commands):
    def enc(a):
        a = a if isinstance(a, bytes) else str(a).encode()
        return b"$%d\r\n%s\r\n" % (len(a), a)
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"".join(b"*%d\r\n" % len(c) + b"".join(enc(a) for a in c) for c in commands))
        s.shutdown(socket.SHUT_WR)
        while s.recv(1 << 20):
            pass


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(ROOT, "build/release/src/zolva-server"))
    ap.add_argument("--benchmark", default=os.path.join(ROOT, "build/release/src/zolva-benchmark"))
    ap.add_argument("--port", type=int, default=17311)
    ap.add_argument("--tests", default="set,hset,sadd,zadd,spop,zpopmin")
    ap.add_argument("--depths", default="1,32")
    ap.add_argument("--requests", type=int, default=0, help="per test (default 200000 at depth 1, else 1000000)")
    ap.add_argument("--command", action="append", default=[],
                    help="a command line to measure after the tests, e.g. 'XADD mystream * f v' (repeatable)")
    ap.add_argument("--bigzset", type=int, default=0, help="members of the big sorted set (0: the tests instead)")
    args = ap.parse_args()

    srv = subprocess.Popen(["taskset", "-c", "0", args.server, "--port", str(args.port), "--save", "",
                            "--appendonly", "no", "--logfile", "/dev/null"])
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", args.port)).close()
                break
            except OSError:
                time.sleep(0.05)

        def measure(label, depth, bench_args):
            n = args.requests or (200000 if depth == 1 else 1000000)
            before = cpu_us(srv.pid)
            t0 = time.monotonic()
            subprocess.run(["taskset", "-c", "1", args.benchmark, "-p", str(args.port), "-q", "-n", str(n),
                            "-P", str(depth)] + bench_args, check=True, capture_output=True)
            wall = time.monotonic() - t0
            print("%-16s P=%-3d %8.3f us/request  %10.0f requests/s" %
                  (label, depth, (cpu_us(srv.pid) - before) / n, n / wall), flush=True)

        depths = [int(d) for d in args.depths.split(",")]
        if args.bigzset:
            step = 10000
            for start in range(0, args.bigzset, step):
                members = range(start, min(start + step, args.bigzset))
                send_all(args.port, [["ZADD", "bigz"] + [x for j in members for x in (j, "m:%d" % j)]])
            keyspace = str(args.bigzset)
            for depth in depths:
                measure("zadd-big", depth, ["-r", keyspace, "--", "ZADD", "bigz", "__rand_int__",
                                            "element:__rand_int__"])
                measure("zrangebyscore10", depth, ["-r", keyspace, "--", "ZRANGEBYSCORE", "bigz", "__rand_int__",
                                                   "+inf", "LIMIT", "0", "10"])
        else:
            for depth in depths:
                for test in filter(None, args.tests.split(",")):
                    measure(test, depth, ["-r", "100000", "-t", test])
                for command in args.command:
                    words = command.split()
                    measure(words[0].lower(), depth, ["--"] + words)
    finally:
        srv.terminate()
        srv.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
