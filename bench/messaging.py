#!/usr/bin/env python3
"""Messaging costs: PUBLISH fan-out and the price of keyspace notifications.

Starts a zolva-server (the release build by default) in a temporary
directory and measures, with zolva-benchmark as the load generator:

1. PUBLISH to one channel with 1, 10 and 100 subscribers. The subscribers
   are plain sockets drained by one thread of this script; the figure is
   messages delivered per second: PUBLISH calls times subscribers, over the
   time from the first PUBLISH until the last message has been read.
2. SET with "notify-keyspace-events" empty and set to "KEA", first with
   nobody subscribed, then with one subscriber to an unrelated channel (so
   every event is built and looked up but delivered to nobody), same run.

    bench/messaging.py
    bench/messaging.py --server build/test/src/zolva-server --publishes 20000

The subscribers' output-buffer limit is lifted so that a drainer slower
than the server measures a backlog rather than a disconnection.
"""

import argparse
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from toka import Client, encode_command  # noqa: E402

PAYLOAD = "m" * 16
CHANNEL = "bench-ch"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(binary, port, workdir):
    conf = os.path.join(workdir, "zolva.conf")
    with open(conf, "w") as f:
        f.write("port %d\nsave \"\"\nappendonly no\ndir \"%s\"\nlogfile \"%s/server.log\"\n"
                "client-output-buffer-limit pubsub 0 0 0\n" % (port, workdir, workdir))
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


def run_benchmark(tool, port, args):
    out = subprocess.run([tool, "-p", str(port), "-q"] + args, capture_output=True, text=True, check=True).stdout
    m = re.search(r"([\d.]+) requests per second", out)
    if not m:
        raise SystemExit("unexpected zolva-benchmark output:\n" + out)
    return float(m.group(1))


def frame_size():
    """Bytes of one message frame as a protocol 2 subscriber receives it."""
    return len(b"*3\r\n$7\r\nmessage\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n"
               % (len(CHANNEL), CHANNEL.encode(), len(PAYLOAD), PAYLOAD.encode()))


def fanout(tool, port, subscribers, publishes):
    socks = []
    for _ in range(subscribers):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.sendall(encode_command("SUBSCRIBE", CHANNEL))
        want = len(b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:1\r\n" % (len(CHANNEL), CHANNEL.encode()))
        got = b""
        while len(got) < want:
            got += s.recv(want - len(got))
        s.setblocking(False)
        socks.append(s)

    expected = publishes * subscribers * frame_size()
    received = [0]
    done = threading.Event()

    def drain():
        buf = bytearray(1 << 20)
        while received[0] < expected:
            ready, _, _ = select.select(socks, [], [], 30)
            if not ready:
                break
            for s in ready:
                try:
                    n = s.recv_into(buf)
                except BlockingIOError:
                    continue
                received[0] += n
        done.set()

    t = threading.Thread(target=drain, daemon=True)
    t.start()
    start = time.monotonic()
    rps = run_benchmark(tool, port, ["-c", "50", "-n", str(publishes), "--", "PUBLISH", CHANNEL, PAYLOAD])
    done.wait(120)
    elapsed = time.monotonic() - start
    for s in socks:
        s.close()
    if received[0] != expected:
        raise SystemExit("lost messages: %d of %d bytes" % (received[0], expected))
    return rps, publishes * subscribers / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", default=os.path.join(ROOT, "build/release/src/zolva-server"))
    ap.add_argument("--tool", default=None, help="zolva-benchmark (default: beside the server)")
    ap.add_argument("--publishes", type=int, default=100000)
    ap.add_argument("--sets", type=int, default=500000)
    args = ap.parse_args()
    tool = args.tool or os.path.join(os.path.dirname(args.server), "zolva-benchmark")

    workdir = tempfile.mkdtemp(prefix="zolva-bench-")
    port = free_port()
    proc = start_server(args.server, port, workdir)
    try:
        print("PUBLISH fan-out (%d PUBLISH calls, 50 connections, %d-byte payload)" % (args.publishes, len(PAYLOAD)))
        for n in (1, 10, 100):
            rps, delivered = fanout(tool, port, n, args.publishes)
            print("  %3d subscribers: %10.0f PUBLISH/s  %12.0f messages delivered/s" % (n, rps, delivered))

        print("SET, 50 connections, pipeline 16, 100000 random keys")
        with Client(port=port) as c, Client(port=port) as other:
            for listening in (False, True):
                if listening:
                    # Somebody subscribed to an unrelated channel: every event
                    # is built and looked up, and delivered to nobody.
                    other.send("SUBSCRIBE", "unrelated")
                    other.read_reply()
                for classes in ("", "KEA", "", "KEA"):
                    c.call("CONFIG", "SET", "notify-keyspace-events", classes)
                    rps = run_benchmark(tool, port, ["-t", "set", "-n", str(args.sets), "-P", "16", "-r", "100000"])
                    print("  %-26s notify-keyspace-events %-5s %10.0f SET/s"
                          % ("one unrelated subscriber" if listening else "nobody subscribed", '"%s"' % classes, rps))
    finally:
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
