"""zolva-cli --cluster against real nodes: create, check, reshard under a
write load, an interrupted reshard mended by fix, add-node with rebalance,
and del-node."""

import os
import signal
import subprocess
import threading
import time

import pytest

from cluster_util import start_node
from conftest import wait_until
from toka import Client, TokaError


def cli_binary():
    path = os.environ.get("ZOLVA_CLI")
    if not path:
        pytest.skip("ZOLVA_CLI is not set")
    return os.path.abspath(path)


def tool(*args, timeout=180):
    p = subprocess.run([cli_binary(), "--cluster", *map(str, args)], capture_output=True, timeout=timeout)
    assert b"ERROR: AddressSanitizer" not in p.stderr and b"runtime error:" not in p.stderr, p.stderr
    return p


def addr(srv):
    return "127.0.0.1:%d" % srv.port


class ClusterClient:
    """Follows MOVED and ASK, as an application would."""

    def __init__(self, port):
        self.conns = {}
        self.default = port

    def conn(self, port):
        if port not in self.conns:
            self.conns[port] = Client("127.0.0.1", port)
        return self.conns[port]

    def call(self, *args):
        port, asking = self.default, False
        for _ in range(20):
            c = self.conn(port)
            if asking:
                c.call("ASKING")
            reply = c.execute(*args)
            if isinstance(reply, TokaError) and reply.code in ("MOVED", "ASK"):
                port = int(reply.message.split()[2].rsplit(":", 1)[1])
                asking = reply.code == "ASK"
                if not asking:
                    self.default = port
                continue
            if isinstance(reply, TokaError) and reply.code == "TRYAGAIN":
                time.sleep(0.05)
                continue
            return reply
        raise AssertionError("too many redirections for %r" % (args,))

    def close(self):
        for c in self.conns.values():
            c.close()


def masters_slots(port):
    """{node id: slot count} of the masters, from the info command's view."""
    with Client("127.0.0.1", port) as c:
        out = {}
        for line in c.call("CLUSTER", "NODES").decode().splitlines():
            f = line.split(" ")
            if "master" in f[2].split(","):
                n = 0
                for r in f[8:]:
                    if r.startswith("["):
                        continue
                    a, _, b = r.partition("-")
                    n += int(b or a) - int(a) + 1
                out[f[0]] = n
        return out


@pytest.fixture
def six(start_server):
    servers = [start_node(start_server) for _ in range(6)]
    p = tool("create", *map(addr, servers), "--cluster-replicas", 1, "--cluster-yes")
    assert p.returncode == 0, p.stdout.decode() + p.stderr.decode()
    out = p.stdout.decode()
    assert "[OK] All 16384 slots covered." in out
    assert out.split(">>> Performing Cluster Check")[1].count("S: ") == 3
    for srv in servers:
        with srv.client() as c:
            wait_until(lambda: b"cluster_state:ok" in c.call("CLUSTER", "INFO"), "the cluster up", timeout=30)
    return servers


def test_create_check_and_reshard_under_load(six):
    p = tool("check", addr(six[0]))
    assert p.returncode == 0 and b"[OK] All nodes agree about slots configuration." in p.stdout
    with Client("127.0.0.1", six[0].port) as c:
        target = c.call("CLUSTER", "MYID").decode()

    # A writer that follows redirections runs while 1000 slots move.
    written, errors, stop = [], [], threading.Event()

    def writer():
        cc = ClusterClient(six[1].port)
        i = 0
        try:
            while not stop.is_set():
                key = "k:%d" % i
                r = cc.call("SET", key, i)
                if r == "OK":
                    written.append(key)
                else:
                    errors.append(r)
                i += 1
        finally:
            cc.close()
    t = threading.Thread(target=writer)
    t.start()
    time.sleep(0.5)
    p = tool("reshard", addr(six[1]), "--cluster-from", "all", "--cluster-to", target,
             "--cluster-slots", 1000, "--cluster-pipeline", 5, "--cluster-yes")
    stop.set()
    t.join()
    assert p.returncode == 0, p.stdout.decode()[-2000:] + p.stderr.decode()
    assert errors == [] and len(written) > 100
    # The replicas learn the new owners from the bus, a moment later.
    wait_until(lambda: tool("check", addr(six[3])).returncode == 0, "every view agrees", timeout=30)
    assert masters_slots(six[2].port)[target] == 5461 + 1000
    cc = ClusterClient(six[2].port)
    try:
        for key in written:
            assert cc.call("GET", key) == key.split(":")[1].encode()
    finally:
        cc.close()

    # del-node refuses a master that still owns slots.
    p = tool("del-node", addr(six[0]), target)
    assert p.returncode == 1 and b"is not empty" in p.stderr


def crc16(data):
    crc = 0
    for ch in data:
        crc ^= ch << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def tag_for_slot(slot):
    """A hash tag whose keys all land in the slot."""
    i = 0
    while crc16(b"t%d" % i) % 16384 != slot:
        i += 1
    return "t%d" % i


def test_interrupted_reshard_is_mended_by_fix(six):
    cc = ClusterClient(six[0].port)
    # The first slot of each source is moved first: fill those, so that the
    # reshard is stopped in the middle of one.
    keys = ["key:%d" % i for i in range(500)]
    for first in (5461, 10923):
        tag = tag_for_slot(first)
        keys += ["{%s}:%d" % (tag, i) for i in range(1500)]
    for k in keys:
        assert cc.call("SET", k, k) == "OK"
    with Client("127.0.0.1", six[0].port) as c:
        target = c.call("CLUSTER", "MYID").decode()
    # Slow moves (one key per MIGRATE), killed half-way through a full slot.
    proc = subprocess.Popen([cli_binary(), "--cluster", "reshard", addr(six[1]), "--cluster-from", "all",
                             "--cluster-to", target, "--cluster-slots", "2000", "--cluster-pipeline", "1",
                             "--cluster-yes"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    while True:
        last = seen.split(b"Moving slot ")[-1]
        progress = last.split(b": ", 1)[1] if b": " in last else b""
        if (last.startswith(b"5461 ") or last.startswith(b"10923 ")) and progress.count(b".") >= 5:
            break
        chunk = proc.stdout.read1(4096)
        assert chunk, "reshard ended before it could be interrupted"
        seen += chunk
    proc.send_signal(signal.SIGKILL)
    proc.wait()

    p = tool("check", addr(six[2]))
    assert p.returncode == 1 and b"open" in p.stdout
    p = tool("fix", addr(six[2]), "--cluster-yes")
    assert p.returncode == 0, p.stdout.decode()[-3000:] + p.stderr.decode()
    wait_until(lambda: tool("check", addr(six[4])).returncode == 0, "the cluster sound again", timeout=30)
    for k in keys:
        assert cc.call("GET", k) == k.encode()
    cc.close()


def test_add_node_rebalance_and_del_node(six, start_server):
    extra = start_node(start_server)
    p = tool("add-node", addr(extra), addr(six[0]))
    assert p.returncode == 0 and b"[OK] New node added correctly." in p.stdout, p.stdout + p.stderr
    with Client("127.0.0.1", extra.port) as c:
        new_id = c.call("CLUSTER", "MYID").decode()
    wait_until(lambda: new_id in masters_slots(six[0].port), "the new master known")
    wait_until(lambda: tool("check", addr(extra)).returncode == 0, "the views agree", timeout=30)
    # Without empty masters the new one is left alone; with them it gets its share.
    p = tool("rebalance", addr(six[0]), "--cluster-use-empty-masters", "--cluster-yes")
    assert p.returncode == 0, p.stdout.decode()[-2000:] + p.stderr.decode()
    wait_until(lambda: tool("check", addr(extra)).returncode == 0, "the views agree", timeout=30)
    counts = masters_slots(extra.port)
    assert len(counts) == 4 and sum(counts.values()) == 16384
    for n in counts.values():
        assert abs(n - 4096) <= 4096 * 0.02
    p = tool("rebalance", addr(six[0]), "--cluster-yes")
    assert b"No rebalancing needed" in p.stdout

    # A replica added with --cluster-slave follows a master; del-node drops it again.
    spare = start_node(start_server)
    p = tool("add-node", addr(spare), addr(six[0]), "--cluster-slave", "--cluster-master-id", new_id)
    assert p.returncode == 0, p.stdout + p.stderr
    with Client("127.0.0.1", spare.port) as c:
        spare_id = c.call("CLUSTER", "MYID").decode()
        wait_until(lambda: b"master_link_status:up" in c.call("INFO", "replication"), "the replica in sync")
    wait_until(lambda: tool("check", addr(extra)).returncode == 0, "every node knows it", timeout=30)
    p = tool("del-node", addr(six[0]), spare_id)
    assert p.returncode == 0, p.stdout + p.stderr
    with Client("127.0.0.1", six[0].port) as c:
        assert spare_id.encode() not in c.call("CLUSTER", "NODES")
    # call runs on every node.
    p = tool("call", addr(six[0]), "DBSIZE")
    assert p.returncode == 0 and p.stdout.count(b": ") == 7


def test_backup_and_set_timeout(six, tmp_path):
    cc = ClusterClient(six[0].port)
    for i in range(300):
        cc.call("SET", "b:%d" % i, i)
    cc.close()
    p = tool("backup", addr(six[0]), tmp_path / "bk")
    assert p.returncode == 0, p.stdout + p.stderr
    files = sorted(os.listdir(tmp_path / "bk"))
    assert "nodes.txt" in files and len([f for f in files if f.endswith(".zdb")]) == 3
    for f in files:
        if f.endswith(".zdb"):
            data = open(tmp_path / "bk" / f, "rb").read()
            assert data.startswith(b"ZOLVA") and len(data) > 100
    p = tool("set-timeout", addr(six[0]), 3000)
    assert p.returncode == 0 and b"6 OK, 0 ERR" in p.stdout
    with six[5].client() as c:
        assert c.call("CONFIG", "GET", "cluster-node-timeout") == [b"cluster-node-timeout", b"3000"]


def test_benchmark_spreads_keys_over_the_masters(six):
    bench = os.path.join(os.path.dirname(os.path.abspath(os.environ.get("ZOLVA_SERVER", ""))), "zolva-benchmark")
    if not os.path.exists(bench):
        pytest.skip("zolva-benchmark is not built in this tree")
    p = subprocess.run([bench, "-p", str(six[0].port), "--cluster", "-q", "-t", "set,get,mset,lpush,lrange_100",
                        "-n", "3000", "-c", "6", "-P", "8", "-r", "100000"], capture_output=True, timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.startswith(b"SET: ") and b"LRANGE_100" in p.stdout
    keys = []
    for s in six:
        with s.client() as c:
            if b"role:master" in c.call("INFO", "replication"):
                keys.append(c.call("DBSIZE"))
    assert len(keys) == 3 and min(keys) > 0
