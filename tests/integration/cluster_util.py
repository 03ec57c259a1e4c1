"""Helpers of the cluster tests: nodes on ports whose bus port (+10000) is
free as well, a cluster formed with MEET, ADDSLOTS and REPLICATE, and the
views the nodes have of it."""

import random
import socket

from conftest import wait_until
from toka import TokaError

NODE_TIMEOUT = 2000


def _port_free(port):
    for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((addr, port))
        except OSError:
            return False
    return True


def cluster_port():
    """A client port below 55535 whose bus port is free too."""
    for _ in range(500):
        port = random.randint(20000, 30000)
        if _port_free(port) and _port_free(port + 10000):
            return port
    raise RuntimeError("no free port pair")


def node_config(extra=()):
    return ["cluster-enabled yes", "cluster-node-timeout %d" % NODE_TIMEOUT,
            "cluster-config-file nodes.conf", "save \"\""] + list(extra)


def start_node(start_server, extra=(), workdir=None, port=None):
    return start_server(config=node_config(extra), port=port or cluster_port(), workdir=workdir)


def info(c):
    text = c.call("CLUSTER", "INFO").decode()
    return dict(line.split(":", 1) for line in text.split("\r\n") if ":" in line)


def nodes(c):
    """CLUSTER NODES as {name: fields}."""
    out = {}
    for line in c.call("CLUSTER", "NODES").decode().splitlines():
        f = line.split(" ")
        out[f[0]] = {"addr": f[1], "flags": set(f[2].split(",")), "master": f[3],
                     "epoch": int(f[6]), "link": f[7], "slots": f[8:]}
    return out


def myid(c):
    return c.call("CLUSTER", "MYID").decode()


def slot_ranges(masters):
    per = 16384 // masters
    return [(i * per, 16383 if i == masters - 1 else (i + 1) * per - 1) for i in range(masters)]


class Cluster:
    def __init__(self, servers, masters):
        self.servers = servers
        self.masters = masters
        self.ids = []
        with_clients = [s.client() for s in servers]
        self.ids = [myid(c) for c in with_clients]
        for c in with_clients:
            c.close()

    def client(self, i):
        return self.servers[i].client()

    def index_of(self, name):
        return self.ids.index(name)

    def owner_index(self, slot, via=0):
        """Which server owns slot, as node `via` sees it."""
        with self.client(via) as c:
            for s in c.call("CLUSTER", "SLOTS"):
                if s[0] <= slot <= s[1]:
                    return self.index_of(s[2][2].decode())
        return None

    def wait_ok(self, indexes=None, timeout=60):
        for i in indexes if indexes is not None else range(len(self.servers)):
            with self.client(i) as c:
                wait_until(lambda: info(c)["cluster_state"] == "ok", "cluster_state ok on node %d" % i, timeout)

    def wait_agree(self, check, what, timeout=60, indexes=None):
        """Waits until check(nodes view) holds on every node."""
        for i in indexes if indexes is not None else range(len(self.servers)):
            with self.client(i) as c:
                wait_until(lambda: check(nodes(c)), "%s on node %d" % (what, i), timeout)


def form_cluster(start_server, masters=3, replicas_per_master=1, extra=()):
    total = masters * (1 + replicas_per_master)
    servers = [start_node(start_server, extra) for _ in range(total)]
    cl = Cluster(servers, masters)
    for i, (lo, hi) in enumerate(slot_ranges(masters)):
        with cl.client(i) as c:
            assert c.call("CLUSTER", "ADDSLOTS", *range(lo, hi + 1)) == "OK"
    for i in range(total):
        with cl.client(i) as c:
            c.call("CLUSTER", "SET-CONFIG-EPOCH", i + 1)
    for i in range(1, total):
        with cl.client(i) as c:
            assert c.call("CLUSTER", "MEET", "127.0.0.1", servers[0].port) == "OK"
    cl.wait_agree(lambda v: len(v) == total and all("handshake" not in n["flags"] for n in v.values()),
                  "all nodes known")
    for r in range(masters, total):
        master = (r - masters) % masters
        with cl.client(r) as c:
            assert c.call("CLUSTER", "REPLICATE", cl.ids[master]) == "OK"

    def converged(view):
        for r in range(masters, total):
            n = view.get(cl.ids[r])
            if n is None or "slave" not in n["flags"] or n["master"] != cl.ids[(r - masters) % masters]:
                return False
        return all(len(view[cl.ids[m]]["slots"]) == 1 for m in range(masters))

    cl.wait_agree(converged, "roles and slots converged")
    cl.wait_ok()
    return cl


def moved_target(err):
    """(slot, port) of a MOVED or ASK error."""
    assert isinstance(err, TokaError), err
    kind, slot, addr = err.message.split(" ")
    return kind, int(slot), int(addr.rsplit(":", 1)[1])
