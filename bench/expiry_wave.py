#!/usr/bin/env python3
"""Expiry wave: how a server behaves while a mass of keys expires at once.

Starts a zolva-server (the release build by default) in a temporary
directory, loads --keys keys with a --ttl-ms TTL through a pipelined client,
then, on a second connection, sends PING back to back and times each round
trip while the active expire cycle deletes the keys, polling DBSIZE until it
reaches 0 (or --timeout passes). Nobody reads the keys: only the active
cycle can remove them.

    bench/expiry_wave.py                                   # 100000 keys, 1 s TTL, hz 10
    bench/expiry_wave.py --keys 1000000 --ttl-ms 20000 --at-once --server-cpu 0
    bench/expiry_wave.py --server build/test/src/zolva-server --config "active-expire-effort 10"

Figures printed: the load time, the PING round trips before and during the
wave (worst, p99, p50), the time from the last key's deadline to DBSIZE 0,
and the server's own expiry statistics. The slow cycle may hold the event
loop for its CPU share of a cron period (25% of 1000/hz ms at the default
effort), the fast cycle for about 1 ms: a worst round trip of that order is
the design, not a stall. Round trips include the client's own overhead
(tens of microseconds in Python).
"""

import argparse
import gc
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from toka import Client, encode_command  # noqa: E402


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, workdir, port, extra_config, cpu):
    lines = ["port %d" % port, 'dir "%s"' % workdir, 'logfile "%s"' % os.path.join(workdir, "server.log"),
             'save ""', "appendonly no"] + extra_config
    conf = os.path.join(workdir, "zolva.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    argv = [binary, conf]
    if cpu is not None:
        argv = ["taskset", "-c", str(cpu)] + argv
    proc = subprocess.Popen(argv, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    while True:
        try:
            c = Client("127.0.0.1", port, timeout=30)
            if c.call("PING") == "PONG":
                return proc, c
        except OSError:
            pass
        if proc.poll() is not None:
            raise SystemExit("server exited with %s during start-up (see %s)" % (proc.returncode, workdir))
        if time.monotonic() > deadline:
            proc.kill()
            raise SystemExit("server did not answer within 30 s")
        time.sleep(0.05)


def info(c):
    fields = {}
    for line in c.call("INFO", "all").decode().split("\r\n"):
        name, sep, value = line.partition(":")
        if sep and not name.startswith("#"):
            fields[name] = value
    return fields


def load(c, keys, ttl_ms, value, batch, at_ms=None):
    """Pipelined SET key value PX ttl (PXAT at_ms when given); returns the
    time the last reply came."""
    expiry = ("PX", ttl_ms) if at_ms is None else ("PXAT", at_ms)
    for start in range(0, keys, batch):
        end = min(keys, start + batch)
        payload = b"".join(encode_command("SET", "wave:%d" % i, value, *expiry) for i in range(start, end))
        c.sock.sendall(payload)
        for _ in range(start, end):
            reply = c.read_reply()
            if reply != "OK":
                raise SystemExit("SET failed: %r" % (reply,))
    return time.monotonic()


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[k]


def summary(name, rtts_us):
    s = sorted(rtts_us)
    if not s:
        return "%-8s no samples" % name
    return "%-8s %7d pings  worst %8.2f ms  p99 %7.3f ms  p50 %7.3f ms" % (
        name, len(s), s[-1] / 1000, percentile(s, 99) / 1000, percentile(s, 50) / 1000)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.environ.get("ZOLVA_SERVER",
                                                       os.path.join(ROOT, "build", "release", "src", "zolva-server")))
    ap.add_argument("--keys", type=int, default=100000)
    ap.add_argument("--ttl-ms", type=int, default=1000)
    ap.add_argument("--value-size", type=int, default=16)
    ap.add_argument("--batch", type=int, default=5000, help="SETs per pipelined write")
    ap.add_argument("--at-once", action="store_true",
                    help="one deadline for all keys (PXAT load start + TTL) instead of PX: a sharper wave")
    ap.add_argument("--hz", type=int, default=10)
    ap.add_argument("--config", action="append", default=[], help="extra configuration line (repeatable)")
    ap.add_argument("--timeout", type=float, default=30.0, help="seconds to wait for DBSIZE 0 after the deadline")
    ap.add_argument("--server-cpu", type=int, default=None,
                    help="pin the server to this CPU (taskset); this script then runs on the other CPUs")
    ap.add_argument("--keep", action="store_true", help="keep the server's directory")
    args = ap.parse_args()

    args.server = os.path.abspath(args.server)
    if not os.path.exists(args.server):
        raise SystemExit("no server binary at %s (build the release tree, or pass --server)" % args.server)

    if args.server_cpu is not None and hasattr(os, "sched_setaffinity"):
        others = set(range(os.cpu_count() or 1)) - {args.server_cpu}
        if others:
            os.sched_setaffinity(0, others)

    workdir = tempfile.mkdtemp(prefix="zolva-wave-")
    port = free_port()
    proc, loader = start_server(args.server, workdir, port, ["hz %d" % args.hz] + args.config, args.server_cpu)
    try:
        probe = Client("127.0.0.1", port, timeout=30)
        value = "x" * args.value_size

        t0 = time.monotonic()
        at_ms = int(time.time() * 1000) + args.ttl_ms if args.at_once else None
        t_loaded = load(loader, args.keys, args.ttl_ms, value, args.batch, at_ms)
        # Each key's clock starts when the server ran its SET: the first
        # deadline is at most t0 + ttl, the last at most t_loaded + ttl.
        first_deadline = t0 + args.ttl_ms / 1000.0
        last_deadline = first_deadline if args.at_once else t_loaded + args.ttl_ms / 1000.0
        dbsize_loaded = probe.call("DBSIZE")
        before = info(probe)
        print("loaded %d keys (%d present) in %.3f s; TTL %d ms; hz %d" % (
            args.keys, dbsize_loaded, t_loaded - t0, args.ttl_ms, args.hz))
        if t_loaded > first_deadline:
            print("note: the load took longer than the TTL: the wave began during the load")

        # A collection pass of this process would show up as server latency.
        gc.collect()
        gc.disable()
        quiet, wave = [], []
        dbsize_zero_at = None
        last_dbsize = dbsize_loaded
        next_poll = 0.0
        stop_at = last_deadline + args.timeout
        ping = encode_command("PING")
        while True:
            now = time.monotonic()
            if now >= stop_at:
                break
            if now >= next_poll:
                last_dbsize = probe.call("DBSIZE")
                next_poll = time.monotonic() + 0.005
                if last_dbsize == 0:
                    dbsize_zero_at = time.monotonic()
                    break
            s = time.perf_counter_ns()
            probe.sock.sendall(ping)
            reply = probe.read_reply()
            rtt = (time.perf_counter_ns() - s) / 1000.0
            if reply != "PONG":
                raise SystemExit("PING answered %r" % (reply,))
            (wave if time.monotonic() >= first_deadline else quiet).append(rtt)
        gc.enable()
        after = info(probe)

        period_ms = 1000.0 / args.hz
        effort = 1
        for line in args.config:
            parts = line.split()
            if len(parts) == 2 and parts[0] == "active-expire-effort":
                effort = int(parts[1])
        slow_budget_ms = (25 + 2 * (effort - 1)) / 100.0 * period_ms
        fast_budget_ms = (1000 + 250 * (effort - 1)) / 1000.0

        print(summary("before", quiet))
        print(summary("wave", wave))
        if dbsize_zero_at is not None:
            print("DBSIZE 0 reached %.3f s after the last deadline (%.3f s after the first)" % (
                dbsize_zero_at - last_deadline, dbsize_zero_at - first_deadline))
        else:
            print("DBSIZE still %d, %.1f s after the last deadline" % (last_dbsize, args.timeout))
        worst = max(wave) / 1000 if wave else float("nan")
        print("budget: slow cycle %.1f ms per %.0f ms cron period, fast cycle %.2f ms; worst PING %.2f ms "
              "(%.0f%% of the slow budget)" % (slow_budget_ms, period_ms, fast_budget_ms, worst,
                                               100.0 * worst / slow_budget_ms))
        print("load average (1 min) at the end: %.2f on %d CPUs: round trips also wait for the CPU" % (
            os.getloadavg()[0], os.cpu_count() or 1))
        for field in ("expired_keys", "expired_time_cap_reached_count", "expire_cycle_cpu_milliseconds",
                      "expired_stale_perc"):
            b, a = before.get(field, "?"), after.get(field, "?")
            print("%-32s %s -> %s" % (field, b, a))
        ks = [v for k, v in after.items() if k.startswith("db")]
        print("keyspace after: %s" % ("; ".join(ks) if ks else "empty"))
        probe.close()
        loader.close()
        return 0 if dbsize_zero_at is not None else 1
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if args.keep:
            print("server directory kept: %s" % workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
