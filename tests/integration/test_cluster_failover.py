"""Cluster failover: a replica replaces a master killed with SIGKILL, the
old master comes back as its replica; manual failover without data loss."""

import signal

from cluster_util import form_cluster, info, nodes, start_node
from conftest import wait_until


def replica_of(cl, master):
    with cl.client(master) as c:
        return next(cl.index_of(i) for i, n in nodes(c).items() if n["master"] == cl.ids[master])


def keys_of(c, count, prefix):
    """count keys whose slots c serves, written with their own names."""
    out = []
    tag = 0
    while len(out) < count:
        key = "{%s%d}" % (prefix, tag)
        tag += 1
        if c.execute("SET", key, key) == "OK":
            out.append(key)
    return out


def test_kill_master_replica_promoted_and_old_master_rejoins(start_server):
    cl = form_cluster(start_server, masters=3, replicas_per_master=1)
    victim = 1
    heir = replica_of(cl, victim)
    with cl.client(victim) as c:
        written = keys_of(c, 20, "v")
        assert c.call("WAIT", 1, 5000) == 1
    epoch_before = nodes(cl.client(0))[cl.ids[victim]]["epoch"]

    cl.servers[victim].stop(signal.SIGKILL)
    alive = [i for i in range(6) if i != victim]

    def promoted(view):
        n = view[cl.ids[heir]]
        return "master" in n["flags"] and len(n["slots"]) == 1 and "fail" in view[cl.ids[victim]]["flags"]

    cl.wait_agree(promoted, "the replica promoted", indexes=alive)
    cl.wait_ok(alive)
    with cl.client(heir) as c:
        assert nodes(c)[cl.ids[heir]]["epoch"] > epoch_before
        assert c.call("MGET", *written[:1]) == [written[0].encode()]
        for k in written:
            assert c.call("GET", k) == k.encode()
    assert "Failover election won: I'm the new master." in cl.servers[heir].log()

    # The old master restarts from its nodes file and follows the new one.
    back = start_node(start_server, workdir=cl.servers[victim].dir, port=cl.servers[victim].port)
    cl.servers[victim] = back

    def rejoined(view):
        n = view[cl.ids[victim]]
        return "slave" in n["flags"] and n["master"] == cl.ids[heir] and "fail" not in n["flags"]

    cl.wait_agree(rejoined, "the old master a replica of the new one")
    with back.client() as c:
        wait_until(lambda: "master_link_status:up" in c.call("INFO", "replication").decode(), "replication up")
        c.call("READONLY")
        wait_until(lambda: c.execute("GET", written[0]) == written[0].encode(), "data replicated back")
    cl.wait_ok()


def test_manual_failover_default_force_takeover(start_server):
    cl = form_cluster(start_server, masters=3, replicas_per_master=1)
    master = 0
    for option in ((), ("FORCE",), ("TAKEOVER",)):
        replica = replica_of(cl, master)
        with cl.client(master) as c:
            written = keys_of(c, 10, "m%d" % len(option))
            # FORCE and TAKEOVER do not wait for the replica: it must have it all.
            assert c.call("WAIT", 1, 5000) == 1
        with cl.client(replica) as c:
            assert c.call("CLUSTER", "FAILOVER", *option) == "OK"

        def swapped(view):
            return "master" in view[cl.ids[replica]]["flags"] and view[cl.ids[master]]["master"] == cl.ids[replica]

        cl.wait_agree(swapped, "roles swapped by FAILOVER %s" % (option,))
        cl.wait_ok()
        with cl.client(replica) as c:
            for k in written:
                assert c.call("GET", k) == k.encode(), option
            assert info(c)["cluster_state"] == "ok"
        master = replica


def test_orphaned_master_gets_a_spare_replica(start_server):
    cl = form_cluster(start_server, masters=3, replicas_per_master=1)
    # A second replica for master 0.
    spare = start_node(start_server)
    with spare.client() as c:
        c.call("CLUSTER", "MEET", "127.0.0.1", cl.servers[0].port)
        spare_id = c.call("CLUSTER", "MYID").decode()
        wait_until(lambda: cl.ids[0] in nodes(c), "the spare knows master 0")
        c.call("CLUSTER", "REPLICATE", cl.ids[0])
    cl.servers.append(spare)
    cl.ids.append(spare_id)
    cl.wait_agree(lambda v: spare_id in v and v[spare_id]["master"] == cl.ids[0], "the spare is known as a replica")

    lonely = 1
    gone = replica_of(cl, lonely)
    cl.servers[gone].stop(signal.SIGKILL)
    alive = [i for i in range(len(cl.servers)) if i != gone]
    donors = {cl.ids[i] for i in alive if i >= 3} - {cl.ids[replica_of(cl, 2)]}

    def adopted(view):
        return any(view[d]["master"] == cl.ids[lonely] for d in donors)

    cl.wait_agree(adopted, "a replica of master 0 moved to the orphaned master", indexes=alive)
    with cl.client(lonely) as c:
        assert any("Migrating to orphaned master" in cl.servers[i].log() for i in alive)
        assert info(c)["cluster_state"] == "ok"
