#!/usr/bin/env python3
"""Snapshot speed: save and load rates, fork time, PING latency during BGSAVE.

Starts a zolva-server (the release build by default) in a temporary
directory and, for each data set asked for:

  strings  --strings-mb of small strings (DEBUG POPULATE, 16-byte values)
  hashes   --hashes-mb of large hashes (1000 fields of 100 bytes each)

fills it, times SAVE (file bytes / seconds, from the client), restarts the
server on the file and reads the load time from its "DB loaded from disk"
line, then runs BGSAVE while a second connection sends PING back to back and
reports the worst round trip, and the fork time of that BGSAVE (INFO
latest_fork_usec). With --fork-gb N it also fills N GB of used memory and
reports the fork time of a BGSAVE at that size (the child is stopped at once
by a large zdb-key-save-delay and SHUTDOWN NOSAVE).

Beside each wall time it gives the server's CPU time (user + system, from
/proc), which other load on a shared machine barely changes: the rate per
CPU second is the one to compare between builds. The load's CPU time is the
server's whole CPU time when it becomes ready (start-up adds a few ms).
--cpu N pins the server to CPU N.

    bench/snapshot.py                                  # 1 GB of each
    bench/snapshot.py --strings-mb 200 --hashes-mb 0
    bench/snapshot.py --fork-gb 10 --strings-mb 0 --hashes-mb 0
    bench/snapshot.py --keep /tmp/files --strings-mb 500 --hashes-mb 0
    bench/snapshot.py --load /tmp/files/strings.zdb --compare old/zolva-server --cpu 0

--load FILE loads an existing file with --server and each --compare binary in
turn, --rounds times (A B A B ...): both builds read the same bytes. It also
gives the main thread's own CPU time: with the reading thread on the other
core, that is the load's critical path, the wall time of a quiet machine.

Figures include the disk: on a VM with a page cache larger than the file, the
save rate is mostly the encoder's, since the final fsync is included.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from toka import Client, encode_command  # noqa: E402

PORT = 27411


PIN = None
KEEP = None


def cpu_seconds(pid, main_thread=False):
    path = "/proc/%d/task/%d/stat" % (pid, pid) if main_thread else "/proc/%d/stat" % pid
    fields = open(path).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(binary, workdir, extra=()):
    log = os.path.join(workdir, "server.log")
    args = [binary, "--port", str(PORT), "--dir", workdir, "--logfile", log, "--save", ""] + list(extra)
    if PIN is not None:
        args = ["taskset", "-c", str(PIN)] + args
    proc = subprocess.Popen(args, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start_size = os.path.getsize(log) if os.path.exists(log) else 0
    deadline = time.time() + 3600
    while time.time() < deadline:
        if os.path.exists(log):
            with open(log) as f:
                f.seek(start_size)
                if "Ready to accept connections" in f.read():
                    return proc, log, start_size
        if proc.poll() is not None:
            raise SystemExit("server exited: see " + log)
        time.sleep(0.05)
    raise SystemExit("server not ready")


def stop(proc):
    with Client(port=PORT, timeout=3600) as c:
        c.send("SHUTDOWN", "NOSAVE")
    proc.wait()


def info(c, name, section="all"):
    text = c.call("INFO", section).decode()
    return re.search(r"^%s:(.*)\r$" % re.escape(name), text, re.M).group(1)


def fill_hashes(c, mb):
    fields, size = 1000, 100
    value = "v" * size
    n = 0
    while int(info(c, "used_memory", "memory")) < mb * 1024 * 1024:
        batch = []
        for _ in range(20):
            args = ["HSET", "hash:%d" % n]
            for f in range(fields):
                args += ["field:%d" % f, value]
            batch.append(encode_command(*args))
            n += 1
        c.sock.sendall(b"".join(batch))
        for _ in batch:
            c.read_reply()


def fill_strings(c, mb):
    # about 100 bytes of memory per small key
    c.call("DEBUG", "POPULATE", int(mb * 1024 * 1024 / 100), "key", 16)


def ping_worst_during_bgsave(c, ping):
    worst = [0.0]
    done = threading.Event()

    def pinger():
        while not done.is_set():
            t = time.perf_counter()
            ping.call("PING")
            worst[0] = max(worst[0], time.perf_counter() - t)

    th = threading.Thread(target=pinger)
    th.start()
    time.sleep(0.2)
    c.call("BGSAVE")
    while int(info(c, "zdb_bgsave_in_progress", "persistence")) or int(info(c, "total_forks", "stats")) == 0:
        time.sleep(0.05)
    done.set()
    th.join()
    return worst[0] * 1000, int(info(c, "latest_fork_usec", "stats"))


def run_set(binary, kind, mb):
    workdir = tempfile.mkdtemp(prefix="zolva-snapbench-")
    try:
        proc, log, _ = start(binary, workdir)
        with Client(port=PORT, timeout=3600) as c, Client(port=PORT, timeout=3600) as ping:
            (fill_strings if kind == "strings" else fill_hashes)(c, mb)
            used = int(info(c, "used_memory", "memory"))
            cpu0 = cpu_seconds(proc.pid)
            t = time.perf_counter()
            c.call("SAVE")
            save_s = time.perf_counter() - t
            save_cpu = cpu_seconds(proc.pid) - cpu0
            size = os.path.getsize(os.path.join(workdir, "dump.zdb"))
            if KEEP:
                shutil.copy(os.path.join(workdir, "dump.zdb"), os.path.join(KEEP, kind + ".zdb"))
            worst_ms, fork_us = ping_worst_during_bgsave(c, ping)
        stop(proc)
        proc, log, offset = start(binary, workdir)
        load_cpu = cpu_seconds(proc.pid)
        with open(log) as f:
            f.seek(offset)
            load_s = float(re.search(r"DB loaded from disk: ([\d.]+) seconds", f.read()).group(1))
        stop(proc)
        mbf = size / 1048576
        print("%-8s used %.0f MB, file %.0f MB:\n"
              "  save %.2f s (%.0f MB/s), CPU %.2f s (%.0f MB/s per CPU second)\n"
              "  load %.2f s (%.0f MB/s), CPU %.2f s (%.0f MB/s per CPU second)\n"
              "  fork %.1f ms, worst PING during BGSAVE %.1f ms"
              % (kind, used / 1048576, mbf, save_s, mbf / save_s, save_cpu, mbf / max(save_cpu, 0.01),
                 load_s, mbf / max(load_s, 1e-9), load_cpu, mbf / max(load_cpu, 0.01), fork_us / 1000, worst_ms))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def load_only(binaries, path, rounds):
    """Loads one existing file with each binary in turn, alternating, so the
    builds compare on the same bytes and the same machine weather."""
    mbf = os.path.getsize(path) / 1048576
    for r in range(rounds):
        for binary in binaries:
            workdir = tempfile.mkdtemp(prefix="zolva-loadbench-")
            try:
                os.symlink(os.path.abspath(path), os.path.join(workdir, "dump.zdb"))
                proc, log, offset = start(binary, workdir)
                load_cpu = cpu_seconds(proc.pid)
                main_cpu = cpu_seconds(proc.pid, main_thread=True)
                with open(log) as f:
                    f.seek(offset)
                    load_s = float(re.search(r"DB loaded from disk: ([\d.]+) seconds", f.read()).group(1))
                stop(proc)
                print("round %d %s: file %.0f MB, load %.2f s (%.0f MB/s), CPU %.2f s (%.0f MB/s per CPU second), "
                      "main thread %.2f s (%.0f MB/s)"
                      % (r + 1, binary, mbf, load_s, mbf / max(load_s, 1e-9), load_cpu, mbf / max(load_cpu, 0.01),
                         main_cpu, mbf / max(main_cpu, 0.01)), flush=True)
            finally:
                shutil.rmtree(workdir, ignore_errors=True)


def fork_at(binary, gb):
    workdir = tempfile.mkdtemp(prefix="zolva-forkbench-")
    try:
        proc, log, _ = start(binary, workdir)
        with Client(port=PORT, timeout=3600) as c:
            c.call("DEBUG", "POPULATE", int(gb * 1024 * 1024 * 1024 / 4200), "key", 4000)
            used = int(info(c, "used_memory", "memory"))
            c.call("CONFIG", "SET", "zdb-key-save-delay", 1000000)
            c.call("BGSAVE")
            fork_us = int(info(c, "latest_fork_usec", "stats"))
        stop(proc)
        print("fork at %.2f GB used: %.1f ms" % (used / 2**30, fork_us / 1000))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(ROOT, "build", "release", "src", "zolva-server"))
    ap.add_argument("--strings-mb", type=float, default=1024)
    ap.add_argument("--hashes-mb", type=float, default=1024)
    ap.add_argument("--fork-gb", type=float, default=0)
    ap.add_argument("--cpu", type=int, default=None)
    ap.add_argument("--keep", metavar="DIR", help="copy each saved file to DIR/strings.zdb, DIR/hashes.zdb")
    ap.add_argument("--load", metavar="FILE", help="only load FILE, with --server and each --compare in turn")
    ap.add_argument("--compare", metavar="SERVER", action="append", default=[])
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    global PIN, KEEP
    PIN = a.cpu
    KEEP = a.keep
    if a.load:
        load_only([a.server] + a.compare, a.load, a.rounds)
        return
    if a.strings_mb:
        run_set(a.server, "strings", a.strings_mb)
    if a.hashes_mb:
        run_set(a.server, "hashes", a.hashes_mb)
    if a.fork_gb:
        fork_at(a.server, a.fork_gb)


if __name__ == "__main__":
    main()
