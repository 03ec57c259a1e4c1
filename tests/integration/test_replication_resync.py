"""Replication, replica side, with real masters and replicas: every way a
replica gets (back) in step with its master. Full resynchronisation through
a file and straight from the socket (swapdb, on-empty-db), a broken payload
that must leave the old data set in place (served by a fake master), and the
partial resynchronisations after a dropped link, a restart from the snapshot
and a promotion; REPLICAOF of the master already in use; masterauth."""

import socket
import threading

import pytest

from conftest import info_field, wait_until


def fill(c, tag="a", n=20):
    """Keys of every type in databases 0, 3 and 12 (SELECT of two digits in
    the stream), some with a time to live."""
    for db in (0, 3, 12):
        c.call("SELECT", db)
        for i in range(n):
            c.call("SET", "s:%s:%d" % (tag, i), "v%d" % i)
        c.call("RPUSH", "l:" + tag, *range(n))
        c.call("HSET", "h:" + tag, *[x for i in range(n) for x in ("f%d" % i, i)])
        c.call("SADD", "set:" + tag, *range(n))
        c.call("ZADD", "z:" + tag, *[x for i in range(n) for x in (i, "m%d" % i)])
        c.call("XADD", "x:" + tag, "*", "k", "v")
        c.call("SET", "ttl:" + tag, "v", "EX", 3600)
    c.call("SELECT", 0)


def digest(srv):
    with srv.client() as c:
        return c.call("DEBUG", "DIGEST")


def replica_of(start_server, master, *config):
    return start_server(config=["replicaof 127.0.0.1 %d" % master.port] + list(config))


def wait_in_step(master, *replicas, timeout=60):
    """Until every replica streams from its master at the master's offset."""
    def in_step():
        with master.client() as m:
            # The master may be a replica itself (chained): its offset.
            offset = int(info_field(m, "master_repl_offset", "replication"))
        for r in replicas:
            with r.client() as c:
                role = c.call("ROLE")
            if role[0] != b"slave" or role[3] != b"connected" or role[4] != offset:
                return False
        return True
    wait_until(in_step, "replicas in step with the master", timeout=timeout)


def stat(srv, name):
    with srv.client() as c:
        return int(info_field(c, name, "stats"))


# -- full resynchronisation ----------------------------------------------------

@pytest.mark.parametrize("master_conf, replica_conf, replica_has_keys, how", [
    (["repl-diskless-sync no"], ["repl-diskless-load disabled"], True, "bytes from master to disk"),
    (["repl-diskless-sync yes"], ["repl-diskless-load disabled"], True, "with EOF to disk"),
    (["repl-diskless-sync no"], ["repl-diskless-load swapdb"], True, "bytes from master to parser"),
    (["repl-diskless-sync yes"], ["repl-diskless-load swapdb"], True, "with EOF to parser"),
    (["repl-diskless-sync yes"], ["repl-diskless-load on-empty-db"], False, "with EOF to parser"),
    # Keys present: the payload goes to disk first.
    (["repl-diskless-sync yes"], ["repl-diskless-load on-empty-db"], True, "with EOF to disk"),
])
def test_full_sync_replaces_the_data_set_and_streams(start_server, master_conf, replica_conf, replica_has_keys,
                                                     how):
    master = start_server(config=master_conf + ["repl-diskless-sync-delay 0"])
    with master.client() as m:
        fill(m, "m")
    replica = start_server(config=replica_conf)
    with replica.client() as r:
        if replica_has_keys:
            fill(r, "stale")
        assert r.call("REPLICAOF", "127.0.0.1", master.port) == "OK"
    wait_in_step(master, replica)

    log = replica.log()
    assert how in log
    assert "MASTER <-> REPLICA sync: Finished with success" in log
    assert digest(replica) == digest(master)
    assert stat(master, "sync_full") == 1

    # The stream follows the payload, in every database.
    with master.client() as m:
        m.call("SELECT", 12)
        m.call("INCR", "after")
        m.call("DEL", "l:m")
    wait_in_step(master, replica)
    assert digest(replica) == digest(master)
    with replica.client() as r:
        r.call("SELECT", 12)
        assert r.call("GET", "after") == b"1"
        assert r.call("EXISTS", "s:stale:1") == 0


# -- a broken payload ------------------------------------------------------------

class FakeMaster:
    """Answers the handshake; the first PSYNC gets "+FULLRESYNC" and then the
    bytes given (the payload with its framing), later ones no answer at all
    (the replica waits). With close_after the link is closed after the bytes,
    else it stays open: silent, but for after_ack once the replica
    acknowledges."""

    REPLID = "f" * 40
    MARK = "0123456789abcdef0123456789abcdef01234567"

    def __init__(self, payload, close_after=True, after_ack=b""):
        self.payload = payload
        self.close_after = close_after
        self.after_ack = after_ack  # the stream, once the payload is acknowledged
        self.psyncs = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            self.conns.append(conn)
            threading.Thread(target=self._handle, args=(conn, self.connections == 1), daemon=True).start()

    @staticmethod
    def _commands(conn):
        """The replica's commands (its keep-alive newlines skipped)."""
        f = conn.makefile("rb")
        while True:
            line = f.readline()
            if not line:
                return
            if not line.startswith(b"*"):
                continue
            args = []
            for _ in range(int(line[1:])):
                n = int(f.readline()[1:])
                args.append(f.read(n + 2)[:n].decode())
            yield args

    def _handle(self, conn, first):
        try:
            for args in self._commands(conn):
                name = args[0].upper()
                if name == "PSYNC":
                    self.psyncs.append(args[1:])
                    if not first:
                        continue
                    conn.sendall(("+FULLRESYNC %s 0\r\n" % self.REPLID).encode())
                    conn.sendall(self.payload)
                    if self.close_after:
                        conn.close()
                        return
                elif name == "REPLCONF" and args[1].upper() == "ACK":
                    conn.sendall(self.after_ack)
                    self.after_ack = b""
                else:
                    conn.sendall(b"+PONG\r\n" if name == "PING" else b"+OK\r\n")
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass


@pytest.fixture
def snapshot_bytes(start_server):
    """A real snapshot of a small data set, as a master would stream it."""
    src = start_server()
    with src.client() as c:
        fill(c, "new", 5)
        c.call("SAVE")
    with open("%s/dump.zdb" % src.dir, "rb") as f:
        return f.read()


def eof_framed(z, tail):
    return b"$EOF:" + FakeMaster.MARK.encode() + b"\r\n" + z + tail


@pytest.mark.parametrize("load, broken, close_after, failure", [
    # Parses completely, but is not followed by the mark announced.
    ("swapdb", lambda z: eof_framed(z, b"x" * 40), True, "Replication stream EOF marker is broken"),
    # The link breaks in the middle of the payload.
    ("swapdb", lambda z: eof_framed(z[:len(z) // 2], b""), True,
     "Failed trying to load the MASTER synchronization DB from socket"),
    # Every byte arrives, the checksum does not match them.
    ("swapdb", lambda z: eof_framed(z[:-8] + bytes(b ^ 0xff for b in z[-8:]), FakeMaster.MARK.encode()), True,
     "Failed trying to load the MASTER synchronization DB from socket"),
    # A length that lies: shorter than the payload, or longer with the
    # master falling silent (from the socket, and to disk).
    ("swapdb", lambda z: b"$%d\r\n" % (len(z) - 20) + z, False,
     "Failed trying to load the MASTER synchronization DB from socket"),
    ("swapdb", lambda z: b"$%d\r\n" % (len(z) + 1000) + z, False,
     "Failed trying to load the MASTER synchronization DB from socket"),
    ("disabled", lambda z: b"$%d\r\n" % (len(z) + 1000) + z, False, "Timeout receiving bulk data from MASTER"),
    # Not a payload announcement at all.
    ("disabled", lambda z: b"+OK\r\n", False, "Bad protocol from MASTER, the first byte is not '$'"),
])
def test_broken_payload_leaves_the_old_data_set_in_place(start_server, snapshot_bytes, load, broken, close_after,
                                                         failure):
    fake = FakeMaster(broken(snapshot_bytes), close_after=close_after)
    try:
        replica = start_server(config=["repl-diskless-load " + load, "repl-timeout 2"])
        with replica.client() as r:
            fill(r, "old")
            before = r.call("DEBUG", "DIGEST")
            r.call("REPLICAOF", "127.0.0.1", fake.port)
        replica.wait_for_log(failure)
        # It tries again, with its old data set served meanwhile.
        wait_until(lambda: fake.connections >= 2, "the replica to reconnect")
        with replica.client() as r:
            assert r.call("DEBUG", "DIGEST") == before
            r.call("SELECT", 12)
            assert r.call("LRANGE", "l:old", 0, 2) == [b"0", b"1", b"2"]
            assert r.call("EXISTS", "s:new:1") == 0
    finally:
        fake.close()


def test_broken_payload_on_disk_keeps_the_snapshot_file(start_server, snapshot_bytes):
    """Loaded from a file, the old data set is gone by then: the payload must
    not be half-loaded, and must not replace the snapshot we had."""
    corrupt = snapshot_bytes[:-8] + bytes(b ^ 0xff for b in snapshot_bytes[-8:])
    fake = FakeMaster(b"$%d\r\n" % len(corrupt) + corrupt, close_after=False)
    try:
        replica = start_server(config=["repl-diskless-load disabled"])
        with replica.client() as r:
            fill(r, "old")
            assert r.call("SAVE") == "OK"
            with open("%s/dump.zdb" % replica.dir, "rb") as f:
                saved = f.read()
            r.call("REPLICAOF", "127.0.0.1", fake.port)
        replica.wait_for_log("Failed trying to load the MASTER synchronization DB from disk")
        wait_until(lambda: fake.connections >= 2, "the replica to reconnect")
        with replica.client() as r:
            assert r.call("DBSIZE") == 0
        with open("%s/dump.zdb" % replica.dir, "rb") as f:
            assert f.read() == saved
    finally:
        fake.close()


def test_silent_master_is_dropped_and_asked_for_the_next_byte(start_server, snapshot_bytes):
    ping = b"*1\r\n$4\r\nPING\r\n"
    fake = FakeMaster(eof_framed(snapshot_bytes, FakeMaster.MARK.encode()), close_after=False, after_ack=ping)
    try:
        replica = start_server(config=["repl-timeout 2"])
        with replica.client() as r:
            r.call("REPLICAOF", "127.0.0.1", fake.port)
        replica.wait_for_log("MASTER timeout: no data nor PING received...")
        wait_until(lambda: len(fake.psyncs) >= 2, "the replica to ask again")
        # The payload was at offset 0; the stream brought one PING.
        assert fake.psyncs[1] == [FakeMaster.REPLID, str(len(ping) + 1)]
        with replica.client() as r:
            assert r.call("EXISTS", "s:new:1") == 1
    finally:
        fake.close()


# -- partial resynchronisation ---------------------------------------------------

def test_dropped_link_continues_partially_and_chained_replica_follows(start_server):
    master = start_server()
    replica = replica_of(start_server, master)
    with master.client() as m:
        fill(m, "a")
    wait_in_step(master, replica)
    sub = replica_of(start_server, replica)
    wait_in_step(replica, sub)

    for round_ in range(3):
        with replica.client() as r:
            assert r.call("CLIENT", "KILL", "TYPE", "master") == 1
        with master.client() as m:
            m.call("SET", "k%d" % round_, round_)
            m.call("SELECT", 12)
            m.call("LPUSH", "l:a", round_)
        wait_in_step(master, replica)
        wait_in_step(replica, sub)

    assert stat(master, "sync_full") == 1
    assert stat(master, "sync_partial_ok") == 3
    # The sub-replica rode through: no new payload from its master.
    assert stat(replica, "sync_full") == 1
    assert digest(master) == digest(replica) == digest(sub)
    assert "Successful partial resynchronization with master." in replica.log()


def test_restarted_replica_continues_from_its_snapshot(start_server):
    master = start_server()
    replica = replica_of(start_server, master)
    with master.client() as m:
        fill(m, "a")
    wait_in_step(master, replica)
    with replica.client() as r:
        assert r.call("SAVE") == "OK"
    replica.stop()

    with master.client() as m:
        fill(m, "b", 5)
    again = start_server(workdir=replica.dir, config=["replicaof 127.0.0.1 %d" % master.port])
    wait_in_step(master, again)

    assert stat(master, "sync_full") == 1
    assert stat(master, "sync_partial_ok") == 1
    assert digest(again) == digest(master)


def test_promoted_replica_lets_its_former_sibling_continue(start_server):
    master = start_server()
    a = replica_of(start_server, master)
    b = replica_of(start_server, master)
    with master.client() as m:
        fill(m, "a")
    wait_in_step(master, a, b)
    master.stop()

    with a.client() as c:
        assert c.call("REPLICAOF", "NO", "ONE") == "OK"
        c.call("SET", "written-on-a", 1)
        assert c.call("ROLE")[0] == b"master"
    with b.client() as c:
        assert c.call("REPLICAOF", "127.0.0.1", a.port) == "OK"
    wait_in_step(a, b)

    assert stat(a, "sync_full") == 0
    assert stat(a, "sync_partial_ok") == 1
    assert "Master replication ID changed to" in b.log()
    assert digest(a) == digest(b)
    with b.client() as c:
        assert c.call("GET", "written-on-a") == b"1"
        # A replica stays read-only.
        with pytest.raises(Exception, match="READONLY"):
            c.call("SET", "x", 1)


# -- REPLICAOF and authentication ------------------------------------------------

def test_replicaof_the_master_in_use_keeps_the_link(start_server):
    master = start_server()
    replica = replica_of(start_server, master)
    wait_in_step(master, replica)
    with replica.client() as r:
        assert r.call("REPLICAOF", "127.0.0.1", master.port) == "OK Already connected to specified master"
        assert r.call("ROLE")[3] == b"connected"
    wait_in_step(master, replica)
    assert "No operation performed." in replica.log()
    assert stat(master, "sync_full") == 1 and stat(master, "sync_partial_ok") == 0


def test_masterauth_lets_the_replica_in_once_set(start_server):
    master = start_server(config=["requirepass secret"])
    replica = replica_of(start_server, master)
    # Refused at PSYNC (the PING refusal is expected); it keeps trying.
    replica.wait_for_log("Unexpected reply to PSYNC from master: -NOAUTH", count=2)
    with replica.client() as r:
        assert r.call("ROLE")[3] != b"connected"
        r.call("CONFIG", "SET", "masterauth", "secret")

    def in_step():
        with master.client() as m:
            m.call("AUTH", "secret")
            offset = m.call("ROLE")[1]
        with replica.client() as r:
            role = r.call("ROLE")
        return role[3] == b"connected" and role[4] == offset
    wait_until(in_step, "the authenticated replica in step")
