"""Replication, master side, seen by a replica written here byte by byte:
SYNC / PSYNC with full and partial resynchronisation, the stream and its
offsets, REPLCONF, WAIT, ROLE, min-replicas-to-write, FAILOVER's refusals,
and the refusals of a replica whose link is down."""

import re
import time

import pytest

from conftest import free_port, info_field, wait_until
from toka import TokaError, encode_command


class FakeReplica:
    """A replica speaking the protocol by hand, so that every byte the master
    sends can be checked."""

    def __init__(self, server, port=None, capa=()):
        self.c = server.client()
        self.buf = b""
        if port is not None:
            assert self.c.call("REPLCONF", "listening-port", str(port)) == "OK"
        for cp in capa:
            assert self.c.call("REPLCONF", "capa", cp) == "OK"

    def _fill(self, timeout=10.0):
        data = self.c.sock.recv(65536) if timeout is None else self.c.recv_raw(65536, timeout=timeout)
        if not data:
            raise ConnectionError("master closed the link")
        self.buf += data

    def line(self):
        """The next line, the keep-alive newlines before it skipped."""
        while True:
            self.buf = self.buf.lstrip(b"\n")
            if b"\r\n" in self.buf:
                line, self.buf = self.buf.split(b"\r\n", 1)
                return line.decode()
            self._fill()

    def exactly(self, n):
        while len(self.buf) < n:
            self._fill()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def payload(self):
        """The snapshot in either framing: "$<size>" or "$EOF:<mark>"."""
        head = self.line()
        assert head.startswith("$"), head
        if head.startswith("$EOF:"):
            mark = head[5:].encode()
            assert len(mark) == 40
            while mark not in self.buf:
                self._fill()
            body, self.buf = self.buf.split(mark, 1)
            return body
        return self.exactly(int(head[1:]))

    def psync(self, replid="?", offset=-1):
        self.c.send("PSYNC", replid, str(offset))
        return self.line()

    def silent(self, seconds):
        """Whether the master sends nothing for that long."""
        try:
            return not self.buf and self.c.recv_raw(65536, timeout=seconds) == b""
        except OSError:
            return True

    def full_sync(self, send=True):
        reply = self.psync() if send else self.line()
        m = re.fullmatch(r"\+FULLRESYNC ([0-9a-f]{40}) (\d+)", reply)
        assert m, reply
        body = self.payload()
        assert body.startswith(b"ZOLVA")
        return m.group(1), int(m.group(2))

    def expect_stream(self, *commands):
        want = b"".join(encode_command(*cmd) for cmd in commands)
        assert self.exactly(len(want)) == want
        return len(want)

    def command(self):
        """The next command of the stream, as a list of strings."""
        head = self.line()
        assert head.startswith("*"), head
        args = []
        for _ in range(int(head[1:])):
            n = self.line()
            assert n.startswith("$"), n
            args.append(self.exactly(int(n[1:]) + 2)[:-2].decode())
        return args

    def ack(self, offset):
        self.c.send("REPLCONF", "ACK", str(offset))

    def close(self):
        self.c.close()


def repl_info(c, name, section="replication"):
    """One field of INFO, as text."""
    text = c.call("INFO", section).decode()
    m = re.search(r"^%s:(.*)\r$" % re.escape(name), text, re.M)
    if m is None:
        raise KeyError(name)
    return m.group(1)


def test_full_resync_then_stream_with_exact_offsets(server):
    with server.client() as c:
        c.call("SET", "before", "1")
        r = FakeReplica(server, port=7777)
        replid, offset = r.full_sync()
        assert replid == repl_info(c, "master_replid")
        wait_until(lambda: b"state=online" in c.call("INFO", "replication"))
        c.call("SET", "k", "v")
        c.call("SELECT", "12")
        c.call("INCRBY", "n", "5")
        sent = r.expect_stream(("SELECT", "0"), ("SET", "k", "v"), ("SELECT", "12"), ("INCRBY", "n", "5"))
        assert int(repl_info(c, "master_repl_offset")) == offset + sent
        assert int(info_field(c, "sync_full", "stats")) == 1
        assert c.call("ROLE") == [b"master", offset + sent, [[b"127.0.0.1", b"7777", b"0"]]]
        r.ack(offset + sent)
        wait_until(lambda: c.call("ROLE")[2][0][2] == str(offset + sent).encode())
        r.close()


def test_partial_resync_from_the_backlog(server):
    with server.client() as c:
        r = FakeReplica(server)
        replid, offset = r.full_sync()
        wait_until(lambda: b"state=online" in c.call("INFO", "replication"))
        c.call("SET", "a", "1")
        sent = r.expect_stream(("SELECT", "0"), ("SET", "a", "1"))
        r.close()
        wait_until(lambda: repl_info(c, "connected_slaves") == "0")
        c.call("SET", "b", "2")
        tail = encode_command("SET", "b", "2")

        # Picks up right after the last byte it has: exactly what it missed.
        r = FakeReplica(server, capa=("psync2",))
        assert r.psync(replid, offset + sent + 1) == "+CONTINUE " + replid
        assert r.exactly(len(tail)) == tail
        r.close()
        # Without psync2 the id is not repeated; the next byte to come gets
        # an empty continuation.
        end = offset + sent + len(tail) + 1
        r = FakeReplica(server)
        assert r.psync(replid.upper(), end) == "+CONTINUE"
        c.call("SET", "c", "3")
        r.expect_stream(("SET", "c", "3"))
        r.close()
        assert int(info_field(c, "sync_partial_ok", "stats")) == 2

        # Beyond the backlog, or an unknown id: a full resync, counted as a
        # failed partial one; "?" asks for the full one and is no failure.
        for rid, off in ((replid, end + 1000), ("f" * 40, end)):
            r = FakeReplica(server)
            assert r.psync(rid, off).startswith("+FULLRESYNC ")
            r.close()
        r = FakeReplica(server)
        r.full_sync()
        r.close()
        assert int(info_field(c, "sync_partial_err", "stats")) == 2


def test_legacy_sync_gets_the_bare_payload_and_never_times_out(start_server):
    srv = start_server(config=["repl-timeout 1"])
    with srv.client() as c:
        r = FakeReplica(srv)
        r.c.send("SYNC")
        assert r.payload().startswith(b"ZOLVA")
        c.call("SET", "k", "v")
        r.expect_stream(("SELECT", "0"), ("SET", "k", "v"))
        time.sleep(2.5)  # no acknowledgements: a PSYNC replica would be dropped by now
        assert repl_info(c, "connected_slaves") == "1"
        r.close()


def test_diskless_transfer_streams_after_the_first_ack(start_server):
    srv = start_server(config=["repl-diskless-sync yes", "repl-diskless-sync-delay 0"])
    with srv.client() as c:
        c.call("MSET", "a", "1", "b", "2")
        r = FakeReplica(srv, capa=("eof", "psync2"))
        replid, offset = r.full_sync()
        srv.wait_for_log("Waiting for REPLCONF ACK from slave to enable streaming")
        c.call("SET", "during", "x")
        # Nothing flows before the replica says it loaded the payload.
        assert r.silent(0.3)
        r.ack(offset)
        r.expect_stream(("SELECT", "0"), ("SET", "during", "x"))
        assert "Diskless zdb transfer, done reading from pipe, 1 replicas still up." in srv.log()
        r.close()


def test_replicas_arriving_together_share_one_diskless_transfer(start_server):
    srv = start_server(config=["repl-diskless-sync yes", "repl-diskless-sync-delay 2"])
    with srv.client() as c:
        r1 = FakeReplica(srv, capa=("eof",))
        r1.c.send("PSYNC", "?", "-1")
        time.sleep(0.5)
        r2 = FakeReplica(srv, capa=("eof",))
        r2.c.send("PSYNC", "?", "-1")
        ids = [r.full_sync(send=False) for r in (r1, r2)]
        assert ids[0] == ids[1]
        assert srv.log().count("Starting BGSAVE for SYNC with target: replicas sockets") == 1
        r1.close()
        r2.close()
        assert int(info_field(c, "sync_full", "stats")) == 2


@pytest.mark.parametrize("args, reply", [
    (("listening-port",), "ERR syntax error"),
    (("nonsense", "1"), "ERR Unrecognized REPLCONF option: nonsense"),
    (("zdb-only", "2"), None),
    (("ip-address", "x" * 300), "ERR REPLCONF ip-address provided by replica instance is too long: 300 bytes"),
    (("capa", "eof", "capa", "whatever", "listening-port", "6000"), "OK"),
])
def test_replconf_arguments(server, args, reply):
    with server.client() as c:
        got = c.execute("REPLCONF", *args)
        if reply is None:
            assert isinstance(got, TokaError)
        else:
            assert str(got) == reply


def test_replconf_ack_from_a_normal_client_gets_no_reply(server):
    with server.client() as c:
        c.send("REPLCONF", "ACK", "100")
        assert c.call("PING") == "PONG"


def test_wait_counts_acknowledged_writes(server):
    with server.client() as c:
        assert c.call("WAIT", "0", "0") == 0
        r = FakeReplica(server, capa=("psync2",))
        _, offset = r.full_sync()
        wait_until(lambda: b"state=online" in c.call("INFO", "replication"))
        c.call("SET", "k", "v")
        offset += r.expect_stream(("SELECT", "0"), ("SET", "k", "v"))
        # Not acknowledged yet: WAIT asks the replica and blocks.
        c.send("WAIT", "1", "5000")
        offset += r.expect_stream(("REPLCONF", "GETACK", "*"))
        r.ack(offset)
        assert c.read_reply() == 1
        # A timed-out WAIT answers how many made it: this write is not acked.
        c.call("SET", "k2", "v")
        assert c.call("WAIT", "1", "100") == 0
        r.close()


def test_min_replicas_to_write_refuses_until_a_replica_acknowledges(start_server):
    srv = start_server(config=["min-replicas-to-write 1", "min-replicas-max-lag 10"])
    with srv.client() as c:
        err = c.execute("SET", "k", "v")
        assert str(err) == "NOREPLICAS Not enough good replicas to write."
        assert c.call("GET", "k") is None
        r = FakeReplica(srv)
        _, offset = r.full_sync()
        r.ack(offset)
        wait_until(lambda: repl_info(c, "min_slaves_good_slaves") == "1")
        assert c.call("SET", "k", "v") == "OK"
        r.close()


def test_expired_keys_reach_replicas_as_deletions(server):
    with server.client() as c:
        r = FakeReplica(server)
        r.full_sync()
        wait_until(lambda: b"state=online" in c.call("INFO", "replication"))
        c.call("SET", "k", "v", "PX", "50")
        seen = []
        while not seen or seen[-1][0].upper() not in ("DEL", "UNLINK"):
            seen.append(r.command())
        assert seen[-1][1:] == ["k"]
        r.close()


def test_failover_refusals(server):
    with server.client() as c:
        cases = [
            (("ABORT",), "ERR No failover in progress."),
            (("TIMEOUT", "0"), "ERR FAILOVER timeout must be greater than 0"),
            (("BOGUS",), "ERR syntax error"),
            ((), "ERR FAILOVER requires connected replicas."),
        ]
        for args, want in cases:
            assert str(c.execute("FAILOVER", *args)) == want, args
        r = FakeReplica(server, port=7001)
        r.full_sync()
        wait_until(lambda: b"state=online" in c.call("INFO", "replication"))
        cases = [
            (("TO", "127.0.0.1", "7001", "FORCE"), "ERR FAILOVER with force option requires both a timeout and target HOST and IP."),
            (("TO", "127.0.0.1", "7002"), "ERR FAILOVER target HOST and PORT is not a replica."),
        ]
        for args, want in cases:
            assert str(c.execute("FAILOVER", *args)) == want, args
        # Waiting for a replica that never catches up: writes pause until ABORT.
        c.call("SET", "k", "before")
        assert c.call("FAILOVER", "TIMEOUT", "60000") == "OK"
        assert repl_info(c, "master_failover_state") == "waiting-for-sync"
        assert str(c.execute("FAILOVER")) == "ERR FAILOVER already in progress."
        assert c.call("FAILOVER", "ABORT") == "OK"
        assert repl_info(c, "master_failover_state") == "no-failover"
        assert c.call("SET", "k", "v") == "OK"
        r.close()


def test_replica_with_its_link_down_refuses_as_configured(start_server):
    dead = free_port()
    srv = start_server(config=["replicaof 127.0.0.1 %d" % dead, "replica-serve-stale-data no"])
    with srv.client() as c:
        assert str(c.execute("GET", "k")).startswith("MASTERDOWN Link with MASTER is down")
        assert c.call("PING") == "PONG"  # ok-stale
        c.call("CONFIG", "SET", "replica-serve-stale-data", "yes")
        assert c.call("GET", "k") is None
        assert str(c.execute("SET", "k", "v")) == "READONLY You can't write against a read only replica."
        assert str(c.execute("WAIT", "0", "0")).startswith("ERR WAIT cannot be used with replica instances.")
        role = c.call("ROLE")
        assert role[:3] == [b"slave", b"127.0.0.1", dead] and role[3] in (b"connect", b"connecting") and role[4] == -1
        assert repl_info(c, "master_link_status") == "down"


def wait_link_up(replica, master):
    def caught_up():
        return (repl_info(replica, "master_link_status") == "up" and
                repl_info(replica, "slave_repl_offset") == repl_info(master, "master_repl_offset"))
    wait_until(caught_up, "the replica to catch up")


@pytest.mark.parametrize("args", [(), ("TO", "127.0.0.1", None), ("TO", "127.0.0.1", None, "TIMEOUT", "5000", "FORCE")])
def test_failover_hands_mastership_to_a_synced_replica(start_server, args):
    m = start_server()
    r = start_server(config=["replicaof 127.0.0.1 %d" % m.port])
    with m.client() as mc, r.client() as rc:
        wait_link_up(rc, mc)
        mc.call("SET", "k", "v")
        args = [str(r.port) if a is None else a for a in args]
        assert mc.call("FAILOVER", *args) == "OK"
        # The old master follows the new one and continues from its history.
        wait_until(lambda: mc.call("ROLE")[0] == b"slave" and rc.call("ROLE")[0] == b"master")
        wait_link_up(mc, rc)
        assert repl_info(mc, "master_failover_state") == "no-failover"
        assert repl_info(rc, "sync_partial_ok", "stats") == "1"
        assert rc.call("SET", "k2", "v2") == "OK"
        wait_until(lambda: mc.call("GET", "k2") == b"v2")
        assert mc.call("GET", "k") == b"v"
        assert "Failover target 127.0.0.1:%d is synced, failing over." % r.port in m.log()


def test_a_replica_that_does_not_read_is_dropped_not_waited_for(start_server):
    srv = start_server(config=["client-output-buffer-limit replica 256kb 128kb 0"])
    with srv.client() as c:
        r = FakeReplica(srv)
        r.full_sync()
        wait_until(lambda: b"state=online" in c.call("INFO", "replication"))
        # The replica stops reading; the master keeps serving and drops it.
        value = "x" * 10000
        for i in range(0, 3000, 100):  # well beyond what the kernel's socket buffers hold
            assert c.pipeline(*[("SET", "k%d" % j, value) for j in range(i, i + 100)]) == ["OK"] * 100
        srv.wait_for_log("for overcoming of output buffer limits")
        wait_until(lambda: repl_info(c, "connected_slaves") == "0")
        r.close()
