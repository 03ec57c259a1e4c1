"""Cluster mode: slots, the CLUSTER command, redirection, the bus, the
nodes file. Failover has its own file (test_cluster_failover.py)."""

import os
import socket
import struct
import threading

from cluster_util import (Cluster, cluster_port, form_cluster, info, moved_target, myid, node_config, nodes,
                          start_node)
from conftest import wait_until
from test_tls import certs, tls_config  # noqa: F401 (a fixture)
from toka import Client, TokaError


def slot_of(c, key):
    return c.call("CLUSTER", "KEYSLOT", key)


def test_single_node_commands_and_validation(start_server):
    srv = start_node(start_server)
    with srv.client() as c:
        assert len(myid(c)) == 40
        assert slot_of(c, "{user1}:a") == slot_of(c, "user1")
        assert slot_of(c, "foo") == 12182

        # Nothing is served until the slots are assigned.
        assert c.execute("GET", "foo") == TokaError("CLUSTERDOWN Hash slot not served")

        # Every argument is checked before anything changes.
        table = [
            (("ADDSLOTS", 1, 1), "ERR Slot 1 specified multiple times"),
            (("ADDSLOTS", 5, 16384), "ERR Invalid or out of range slot"),
            (("ADDSLOTS", 5, "x"), "ERR Invalid or out of range slot"),
            (("DELSLOTS", 7), "ERR Slot 7 is already unassigned"),
            (("SETSLOT", 3, "MIGRATING", "a" * 40), "ERR I'm not the owner of hash slot 3"),
            (("SETSLOT", 3, "NODE", "a" * 40), "ERR Unknown node " + "a" * 40),
            (("SETSLOT", 3, "SIDEWAYS"), "ERR Invalid CLUSTER SETSLOT action or number of arguments. Try CLUSTER HELP"),
            (("COUNTKEYSINSLOT", 16384), "ERR Invalid slot"),
            (("GETKEYSINSLOT", 0, -1), "ERR Invalid slot or number of keys"),
            (("FORGET", myid(c)), "ERR I tried hard but I can't forget myself..."),
            (("REPLICATE", myid(c)), "ERR Can't replicate myself"),
            (("MEET", "not-an-ip", 7000), "ERR Invalid node address specified: not-an-ip:7000"),
            (("MEET", "127.0.0.1", "x"), "ERR Invalid TCP base port specified: x"),
            (("FAILOVER",), "ERR You should send CLUSTER FAILOVER to a replica"),
            (("SET-CONFIG-EPOCH", -1), "ERR Invalid config epoch specified: -1"),
        ]
        for args, err in table:
            assert c.execute("CLUSTER", *args) == TokaError(err), args
        assert info(c)["cluster_slots_assigned"] == "0"

        assert c.call("CLUSTER", "ADDSLOTS", *range(0, 16384)) == "OK"
        wait_until(lambda: info(c)["cluster_state"] == "ok", "state ok")
        assert c.execute("CLUSTER", "ADDSLOTS", 9) == TokaError("ERR Slot 9 is already busy")

        for k in ("{t}a", "{t}b", "{t}c", "other"):
            c.call("SET", k, "v")
        slot = slot_of(c, "{t}a")
        assert c.call("CLUSTER", "COUNTKEYSINSLOT", slot) == 3
        assert sorted(c.call("CLUSTER", "GETKEYSINSLOT", slot, 10)) == [b"{t}a", b"{t}b", b"{t}c"]
        assert len(c.call("CLUSTER", "GETKEYSINSLOT", slot, 2)) == 2
        c.call("DEL", "{t}b")
        assert c.call("CLUSTER", "COUNTKEYSINSLOT", slot) == 2

        assert c.execute("MGET", "{t}a", "other") == TokaError("CROSSSLOT Keys in request don't hash to the same slot")
        assert c.call("MGET", "{t}a", "{t}c") == [b"v", b"v"]
        assert c.execute("SELECT", 1) == TokaError("ERR SELECT is not allowed in cluster mode")
        assert c.execute("CLUSTER", "FLUSHSLOTS") == TokaError("ERR DB must be empty to perform CLUSTER FLUSHSLOTS.")
        assert c.execute("CLUSTER", "RESET") == \
            TokaError("ERR CLUSTER RESET can't be called with master nodes containing keys")

        # A transaction over keys of different slots is refused as a whole.
        c.call("MULTI")
        c.call("SET", "{t}a", "1")
        assert c.call("SET", "other", "1") == "QUEUED"
        assert c.execute("EXEC") == TokaError("CROSSSLOT Keys in request don't hash to the same slot")
        assert c.call("GET", "{t}a") == b"v"

        # A client blocked on a key whose slot goes away is told so.
        blocked = srv.client()
        blocked.send("BLPOP", "{q}list", 0)
        wait_until(lambda: "blocked_clients:1" in c.call("INFO", "clients").decode(), "client blocked")
        assert c.call("CLUSTER", "DELSLOTS", slot_of(c, "{q}list")) == "OK"
        assert blocked.read_reply().code == "CLUSTERDOWN"
        blocked.close()
        assert c.call("CLUSTER", "ADDSLOTS", slot_of(c, "{q}list")) == "OK"

        # One slot unassigned: the whole cluster is down, unless reads are
        # allowed while down or full coverage is not required.
        assert c.call("CLUSTER", "DELSLOTS", 16000) == "OK"
        wait_until(lambda: info(c)["cluster_state"] == "fail", "state fail")
        assert c.execute("GET", "{t}a") == TokaError("CLUSTERDOWN The cluster is down")
        c.call("CONFIG", "SET", "cluster-allow-reads-when-down", "yes")
        assert c.call("GET", "{t}a") == b"v"
        assert c.execute("SET", "{t}a", "w") == \
            TokaError("CLUSTERDOWN The cluster is down and only accepts read commands")
        c.call("CONFIG", "SET", "cluster-require-full-coverage", "no")
        wait_until(lambda: info(c)["cluster_state"] == "ok", "state ok without full coverage")
        assert c.call("SET", "{t}a", "v") == "OK"
        c.call("CONFIG", "SET", "cluster-require-full-coverage", "yes")
        assert c.call("CLUSTER", "ADDSLOTS", 16000) == "OK"

        bumped = c.call("CLUSTER", "BUMPEPOCH")
        assert bumped.startswith("BUMPED ") or bumped.startswith("STILL ")
        assert c.call("CLUSTER", "SAVECONFIG") == "OK"
        assert c.call("CLUSTER", "INFO").decode().startswith("cluster_state:ok\r\n")

    conf = open(os.path.join(srv.dir, "nodes.conf")).read()
    assert conf.endswith("\n") and conf.splitlines()[-1].startswith("vars currentEpoch ")
    assert " myself,master - " in conf and conf.count("0-16383") == 1


def test_disabled_and_locked(start_server):
    plain = start_server()
    with plain.client() as c:
        for cmd in (("CLUSTER", "INFO"), ("ASKING",), ("READONLY",)):
            assert c.execute(*cmd) == TokaError("ERR This instance has cluster support disabled")

    first = start_node(start_server)
    # A second server on the same nodes file must refuse to start.
    second = start_server(config=["cluster-enabled yes", "cluster-config-file %s" %
                                  os.path.join(first.dir, "nodes.conf")], wait_ready=False)
    assert second.wait_exit() != 0
    assert "is already used by a different Zolva Cluster node" in second.log() + second.stdout()


def bus_message(type_, body=b"", count=0, sender=b"f" * 40, version=1, totlen=None):
    hdr = bytearray(2256)
    hdr[0:4] = b"ZCmb"
    struct.pack_into(">IHHHH", hdr, 4, totlen if totlen is not None else 2256 + len(body), version, 7000, type_, count)
    hdr[40:80] = sender
    return bytes(hdr) + body


def test_bus_drops_hostile_messages(start_server):
    srv = start_node(start_server)
    bus = srv.port + 10000

    def send(data, expect_close):
        with socket.create_connection(("127.0.0.1", bus), timeout=10) as s:
            s.sendall(data)
            if expect_close:
                s.settimeout(10)
                try:
                    assert s.recv(100) == b""
                except ConnectionResetError:
                    pass  # closed with our bytes still unread

    # A bad signature or an impossible length closes the link.
    send(b"XXXX" + b"\0" * 100, expect_close=True)
    send(b"ZCmb" + struct.pack(">I", 16) + b"\0" * 8, expect_close=True)
    # Lies inside a well-framed message are dropped.
    lies = [
        bus_message(0, b"\0" * 104, count=9),                      # gossip count
        bus_message(0, version=2),                                  # version
        bus_message(4, struct.pack(">II", 0xFFFFFFFF, 4) + b"abcd"),  # publish lengths
        bus_message(9, b"\0" * 12 + b"\x01"),                      # module length
        bus_message(3, b"z" * 40),                                  # FAIL about a non-name
        bus_message(0, sender=b"\n" * 40),                          # sender name
        bus_message(7, b"\0" * 2096),                               # UPDATE from a stranger
        bus_message(77),                                            # unknown type
    ]
    for m in lies:
        send(m, expect_close=False)
    # A MEET from a stranger with a hostile gossip entry: no node is made of it.
    gossip = bytearray(104)
    gossip[0:40] = b"e" * 40
    gossip[48:70] = b"1.2.3.4 injected\nline"
    send(bus_message(2, bytes(gossip), count=1), expect_close=False)

    with srv.client() as c:
        assert c.call("PING") == "PONG"
        wait_until(lambda: "Received unknown packet type: 77" in srv.log(), "unknown type logged")
        view = nodes(c)
        assert all("\n" not in n["addr"] and "injected" not in n["addr"] for n in view.values())
        assert "e" * 40 not in view
    conf = open(os.path.join(srv.dir, "nodes.conf")).read()
    assert "injected" not in conf


def test_three_masters_redirection_migration_restart(start_server):
    cl = form_cluster(start_server, masters=3, replicas_per_master=1)
    m0, m1 = cl.client(0), cl.client(1)

    with cl.client(0) as c:
        # Gossip spread the whole table; all see the same slot map.
        assert info(c)["cluster_known_nodes"] == "6" and info(c)["cluster_size"] == "3"
        slots = c.call("CLUSTER", "SLOTS")
        assert [(s[0], s[1]) for s in slots] == [(0, 5460), (5461, 10921), (10922, 16383)]
        assert all(len(s) == 4 for s in slots)  # the owner and one replica each

    # MOVED to the owner, then served there.
    key = "somekey"
    slot = slot_of(m0, key)
    owner = cl.owner_index(slot)
    wrong = (owner + 1) % 3
    with cl.client(wrong) as c:
        kind, s, port = moved_target(c.execute("SET", key, "1"))
        assert (kind, s, port) == ("MOVED", slot, cl.servers[owner].port)
    with cl.client(owner) as c:
        assert c.call("SET", key, "1") == "OK"
    # Scripts: declared keys are routed like any command's, undeclared ones
    # must be local.
    with cl.client(wrong) as c:
        assert moved_target(c.execute("EVAL", "return zolva.call('get', KEYS[1])", 1, key))[0] == "MOVED"
        err = c.execute("EVAL", "return zolva.call('get', '%s')" % key, 0)
        assert isinstance(err, TokaError) and "Lua script attempted to access a non local key in a cluster node" in \
            err.message

    # A replica redirects too, unless the client said READONLY.
    replica = cl.index_of([i for i, n in nodes(m0).items() if n["master"] == cl.ids[owner]][0])
    with cl.client(replica) as c:
        assert moved_target(c.execute("GET", key))[0] == "MOVED"
        assert c.call("READONLY") == "OK"
        wait_until(lambda: c.execute("GET", key) == b"1", "replica serves reads")
        assert moved_target(c.execute("SET", key, "2"))[0] == "MOVED"

    # Moving a slot by hand: ASK for missing keys on the source, served on
    # the target after ASKING, then MOVED once the slot changed hands.
    src, dst = 0, 1
    tag = next(t for t in ("m%d" % i for i in range(1000)) if slot_of(m0, "{%s}" % t) <= 5460)
    k, stay = "{%s}k" % tag, "{%s}stay" % tag
    mslot = slot_of(m0, k)
    assert cl.owner_index(mslot) == src
    m0.call("SET", stay, "here")
    assert m1.call("CLUSTER", "SETSLOT", mslot, "IMPORTING", cl.ids[src]) == "OK"
    assert m0.call("CLUSTER", "SETSLOT", mslot, "MIGRATING", cl.ids[dst]) == "OK"
    assert "[%d->-%s]" % (mslot, cl.ids[dst]) in m0.call("CLUSTER", "NODES").decode()
    assert m0.call("GET", stay) == b"here"
    kind, s, port = moved_target(m0.execute("GET", k))
    assert (kind, s, port) == ("ASK", mslot, cl.servers[dst].port)
    assert moved_target(m1.execute("SET", k, "v"))[0] == "MOVED"
    assert m1.call("ASKING") == "OK"
    assert m1.call("SET", k, "v") == "OK"
    m1.call("ASKING")
    assert m1.execute("MGET", k, stay) == TokaError("TRYAGAIN Multiple keys request during rehashing of slot")
    # The remaining key moves with the server's own DUMP/RESTORE.
    payload = m0.call("DUMP", stay)
    m1.call("ASKING")
    assert m1.call("RESTORE", stay, 0, payload) == "OK"
    m0.call("DEL", stay)
    assert m0.execute("CLUSTER", "SETSLOT", mslot, "NODE", cl.ids[dst]) == "OK"
    assert m1.call("CLUSTER", "SETSLOT", mslot, "NODE", cl.ids[dst]) == "OK"
    cl.wait_agree(lambda v: str(mslot) in v[cl.ids[dst]]["slots"], "slot %d owned by the target" % mslot)
    assert moved_target(m0.execute("GET", stay))[2] == cl.servers[dst].port
    assert m1.call("GET", stay) == b"here"
    epochs = {i: n["epoch"] for i, n in nodes(m1).items()}
    m0.close()
    m1.close()

    # PUBLISH reaches subscribers on every node.
    sub = cl.client(4)
    sub.call("SUBSCRIBE", "news")
    with cl.client(2) as c:
        c.call("PUBLISH", "news", "hello")
    assert sub.read_reply() == [b"message", b"news", b"hello"]
    sub.close()

    # Every node restarted from its nodes file keeps its name, epochs and slots.
    for srv in cl.servers:
        srv.stop()
    restarted = [start_node(start_server, workdir=srv.dir, port=srv.port) for srv in cl.servers]
    cl2 = Cluster(restarted, 3)
    assert cl2.ids == cl.ids
    cl2.wait_ok()
    with cl2.client(0) as c:
        view = nodes(c)
        assert {i: n["epoch"] for i, n in view.items()} == epochs
        assert str(mslot) in view[cl.ids[dst]]["slots"]
    with cl2.client(dst) as c:
        assert not isinstance(c.execute("GET", stay), TokaError)  # served here (no data kept: no snapshots)


def test_forget_and_reset(start_server):
    a = start_node(start_server)
    b = start_node(start_server)
    ca, cb = a.client(), b.client()
    ca.call("CLUSTER", "ADDSLOTS", *range(0, 100))
    ca.call("CLUSTER", "MEET", "127.0.0.1", b.port)
    ida, idb = myid(ca), myid(cb)
    wait_until(lambda: idb in nodes(ca) and ida in nodes(cb), "handshake done")
    # Both started with config epoch 0: the one with the smaller name moves on.
    wait_until(lambda: len({n["epoch"] for n in nodes(ca).values()}) == 2, "epoch collision resolved")
    smaller = min(ida, idb)
    assert nodes(ca)[smaller]["epoch"] > nodes(ca)[max(ida, idb)]["epoch"]
    assert cb.execute("CLUSTER", "FORGET", "x" * 40) == TokaError("ERR Unknown node " + "x" * 40)

    cb.call("CLUSTER", "REPLICATE", ida)
    assert cb.execute("CLUSTER", "FORGET", ida) == TokaError("ERR Can't forget my master!")
    wait_until(lambda: nodes(ca)[idb]["master"] == ida, "a sees b as its replica")
    assert [l.split(" ")[0] for l in [x.decode() for x in ca.call("CLUSTER", "REPLICAS", ida)]] == [idb]
    assert ca.execute("CLUSTER", "REPLICAS", idb) == TokaError("ERR The specified node is not a master")

    # A forgotten node is not learnt again from gossip for a while.
    assert ca.call("CLUSTER", "FORGET", idb) == "OK"
    assert idb not in nodes(ca)

    # A soft reset turns the replica into an empty master knowing nobody; a
    # hard one also renames it and zeroes the epochs.
    assert cb.call("CLUSTER", "RESET") == "OK"
    view = nodes(cb)
    assert list(view) == [idb] and "master" in view[idb]["flags"]
    # The file shrank in place: no line of the old table is left behind.
    wait_until(lambda: open(os.path.join(b.dir, "nodes.conf")).read().count("\n") == 2, "nodes.conf rewritten")
    lines = open(os.path.join(b.dir, "nodes.conf")).read().splitlines()
    assert lines[0].startswith(idb + " ") and lines[1].startswith("vars currentEpoch ")
    assert cb.call("CLUSTER", "RESET", "HARD") == "OK"
    newid = myid(cb)
    assert newid != idb
    assert info(cb)["cluster_current_epoch"] == "0" and info(cb)["cluster_my_epoch"] == "0"
    ca.close()
    cb.close()


class RedirectingWriter:
    """A client that follows MOVED and ASK, as a cluster client library does,
    and counts every other error."""

    def __init__(self, ports):
        self.conns = {p: Client(port=p) for p in ports}
        self.owner = {}
        self.errors = []

    def call(self, slot, *args):
        port = self.owner.get(slot, next(iter(self.conns)))
        asking = False
        for _ in range(10):
            c = self.conns[port]
            reply = c.pipeline(("ASKING",), args)[1] if asking else c.execute(*args)
            if not isinstance(reply, TokaError):
                return reply
            kind = reply.code
            if kind == "MOVED":
                port = int(reply.message.rsplit(":", 1)[1])
                self.owner[slot] = port
                asking = False
            elif kind == "ASK":
                port = int(reply.message.rsplit(":", 1)[1])
                asking = True
            elif kind == "TRYAGAIN":
                continue
            else:
                self.errors.append(reply)
                return reply
        raise AssertionError("redirected too often: %r" % (args,))

    def close(self):
        for c in self.conns.values():
            c.close()


def test_slot_migrated_under_write_load(start_server):
    cl = form_cluster(start_server, masters=2, replicas_per_master=0)
    src, dst = 0, 1
    with cl.client(src) as c:
        tag = next(t for t in ("w%d" % i for i in range(1000)) if slot_of(c, "{%s}" % t) <= 8191)
        slot = slot_of(c, "{%s}" % tag)
    ports = [s.port for s in cl.servers]
    writer = RedirectingWriter(ports)
    expected = {}
    stop = threading.Event()

    def write_load():
        i = 0
        while not stop.is_set():
            key = "{%s}%d" % (tag, i % 300)
            writer.call(slot, "SET", key, str(i))
            expected[key] = str(i).encode()
            i += 1

    for i in range(300):
        key = "{%s}%d" % (tag, i)
        writer.call(slot, "SET", key, "init")
        expected[key] = b"init"
    t = threading.Thread(target=write_load)
    t.start()
    try:
        with cl.client(src) as s, cl.client(dst) as d:
            assert d.call("CLUSTER", "SETSLOT", slot, "IMPORTING", cl.ids[src]) == "OK"
            assert s.call("CLUSTER", "SETSLOT", slot, "MIGRATING", cl.ids[dst]) == "OK"
            while True:
                keys = s.call("CLUSTER", "GETKEYSINSLOT", slot, 20)
                if not keys:
                    break
                assert s.call("MIGRATE", "127.0.0.1", cl.servers[dst].port, "", 0, 5000, "KEYS", *keys) == "OK"
            assert d.call("CLUSTER", "SETSLOT", slot, "NODE", cl.ids[dst]) == "OK"
            assert s.call("CLUSTER", "SETSLOT", slot, "NODE", cl.ids[dst]) == "OK"
            wait_until(lambda: writer.owner.get(slot) == cl.servers[dst].port, "the writer follows the slot")
    finally:
        stop.set()
        t.join()
    assert writer.errors == []
    with cl.client(dst) as d:
        assert d.call("CLUSTER", "COUNTKEYSINSLOT", slot) == 300
        for key, value in expected.items():
            assert d.call("GET", key) == value, key
    with cl.client(src) as s:
        assert s.call("CLUSTER", "COUNTKEYSINSLOT", slot) == 0
    writer.close()


def test_bus_over_tls(start_server, certs):
    """With tls-cluster the bus runs on the TLS port + 10000 and plaintext
    clients are sent to the plaintext ports."""
    tls_ports = [cluster_port() for _ in range(2)]
    servers = [start_server(config=node_config(tls_config(certs, p) + ["tls-cluster yes"])) for p in tls_ports]
    a, b = (s.client() for s in servers)
    assert a.call("CLUSTER", "ADDSLOTS", *range(0, 16384)) == "OK"
    assert b.call("CLUSTER", "MEET", "127.0.0.1", tls_ports[0]) == "OK"
    ida = myid(a)
    wait_until(lambda: ida in nodes(b) and "handshake" not in str(nodes(b)), "handshake over TLS")
    wait_until(lambda: info(b)["cluster_state"] == "ok", "state ok")
    kind, slot, port = moved_target(b.execute("GET", "foo"))
    assert (kind, slot, port) == ("MOVED", 12182, servers[0].port)
    assert nodes(b)[ida]["addr"].startswith("127.0.0.1:%d@%d" % (servers[0].port, tls_ports[0] + 10000))
    a.close()
    b.close()
