"""Sentinel: start-up, its command table, discovery of replicas and of the
other Sentinels, agreement on a failure and the failover that follows, the
state kept in the configuration file, and the commands that change it.

Sentinels here run with down-after-milliseconds 1000 so that a failure is
seen within seconds; every wait polls for a state and never measures time."""

import re
import signal
import socket
import stat
import threading
import time

import pytest

from conftest import free_port, wait_until
from test_tls import certs, tls_config  # noqa: F401 (certs is a fixture)
from toka import Client, Reader, TokaError

MASTER = "mymaster"
DOWN_AFTER = 1000
FAILOVER_TIMEOUT = 8000


def text(v):
    return v.decode() if isinstance(v, bytes) else v


def as_dict(reply):
    """A map reply (a dict in protocol 3, pairs in protocol 2) with text keys and values."""
    if isinstance(reply, dict):
        items = reply.items()
    else:
        items = zip(reply[0::2], reply[1::2])
    return {text(k): text(v) for k, v in items}


def sentinel_lines(master, quorum, extra=()):
    return ["sentinel monitor %s 127.0.0.1 %d %d" % (MASTER, master.port, quorum),
            "sentinel down-after-milliseconds %s %d" % (MASTER, DOWN_AFTER),
            "sentinel failover-timeout %s %d" % (MASTER, FAILOVER_TIMEOUT)] + list(extra)


def start_sentinel(start_server, master, quorum, extra=()):
    s = start_server(config=sentinel_lines(master, quorum, extra), args=["--sentinel"], wait_ready=False)
    s.wait_for_log("Sentinel ID is")
    wait_until(s.serves, "the Sentinel answering")
    return s


def master_state(s):
    with s.client() as c:
        return as_dict(c.call("SENTINEL", "MASTER", MASTER))


def master_addr(s):
    with s.client() as c:
        r = c.call("SENTINEL", "GET-MASTER-ADDR-BY-NAME", MASTER)
    return text(r[0]), int(r[1])


def replica_states(s):
    with s.client() as c:
        return [as_dict(r) for r in c.call("SENTINEL", "REPLICAS", MASTER)]


def role_of(srv):
    """(role, master port, link status); a server the Sentinel is
    reconfiguring drops its clients (CLIENT KILL), which reads as unknown."""
    try:
        with srv.client() as c:
            info = c.call("INFO", "replication").decode()
    except OSError:
        return None, None, None
    role = re.search(r"^role:(\w+)", info, re.M).group(1)
    port = re.search(r"^master_port:(\d+)", info, re.M)
    link = re.search(r"^master_link_status:(\w+)", info, re.M)
    return role, int(port.group(1)) if port else None, link.group(1) if link else None


def wait_ready_to_fail_over(sentinels, nreplicas):
    """Every Sentinel knows the others and sees each replica healthy."""
    for s in sentinels:
        wait_until(lambda: int(master_state(s)["num-other-sentinels"]) == len(sentinels) - 1,
                   "Sentinel discovery")
        wait_until(lambda: sum(1 for r in replica_states(s) if r["master-link-status"] == "ok"
                               and "disconnected" not in r["flags"]) == nreplicas,
                   "replicas discovered and in sync")


def events(s, kind):
    """The log lines of one event type, without the type."""
    return [m.split(" ", 1)[1] for m in s.log_messages() if m.startswith(kind + " ")]


# -- start-up and the command table ----------------------------------------------

@pytest.mark.parametrize("line, error", [
    ("sentinel monitor m 127.0.0.1 6379 0", "Quorum must be 1 or greater."),
    ("sentinel monitor m 127.0.0.1 70000 1", "Invalid port number."),
    ("sentinel monitor m no.such.host.invalid 6379 1", "Can't resolve instance hostname."),
    ("sentinel down-after-milliseconds nosuch 100", "No such master with specified name."),
    ("sentinel myid 1234", "Malformed Sentinel id in myid option."),
    ("sentinel bogus-directive x", "Unrecognized sentinel configuration statement."),
    ("sentinel notification-script m /nonexistent/script.sh",
     "Notification script seems non existing or non executable."),
])
def test_bad_sentinel_lines_stop_the_start(start_server, line, error):
    lines = ["sentinel monitor m 127.0.0.1 6379 1", line] if " m " in line and "monitor" not in line else [line]
    s = start_server(config=lines, args=["--sentinel"], wait_ready=False)
    assert s.wait_exit() == 1
    assert error in s.stderr() + s.stdout()


def test_sentinel_commands_and_state_file(start_server, tmp_path):
    master = start_server()
    replica = start_server(config=["replicaof 127.0.0.1 %d" % master.port])
    script = tmp_path / "notify.sh"
    out = tmp_path / "notified.txt"
    script.write_text("#!/bin/sh\nprintf '%%s|%%s\\n' \"$1\" \"$2\" >> '%s'\n" % out)
    script.chmod(script.stat().st_mode | stat.S_IXUSR)
    s = start_sentinel(start_server, master, 1,
                       ["sentinel notification-script %s %s" % (MASTER, script)])

    with s.client() as c:
        assert c.call("PING") == "PONG"
        myid = text(c.call("SENTINEL", "MYID"))
        assert re.fullmatch(r"[0-9a-f]{40}", myid)
        assert [text(x) for x in c.call("ROLE")[1]] == [MASTER]
        assert text(c.call("ROLE")[0]) == "sentinel"
        # Only hellos may be published, and data commands do not exist here.
        with pytest.raises(TokaError, match="Only HELLO messages are accepted by Sentinel instances."):
            c.call("PUBLISH", "chan", "x")
        with pytest.raises(TokaError, match="unknown command"):
            c.call("SET", "k", "v")
        info = c.call("INFO").decode()
        assert "# Sentinel\r\nsentinel_masters:1\r\nsentinel_tilt:0\r\n" in info
        assert "master0:name=%s,status=ok,address=127.0.0.1:%d,slaves=" % (MASTER, master.port) in info
        assert "# Keyspace" not in info
        assert c.call("SENTINEL", "GET-MASTER-ADDR-BY-NAME", "nosuch") is None

    # The state is in the file, with the generated id.
    conf = open(s.config_path).read()
    assert "sentinel myid %s" % myid in conf
    assert "sentinel monitor %s 127.0.0.1 %d 1" % (MASTER, master.port) in conf

    # The replica is found through the master's INFO and saved.
    wait_until(lambda: len(replica_states(s)) == 1, "the replica discovered")
    assert replica_states(s)[0]["port"] == str(replica.port)
    wait_until(lambda: "sentinel known-replica %s 127.0.0.1 %d" % (MASTER, replica.port)
               in open(s.config_path).read(), "the replica saved")

    # The notification script ran (without a shell of ours) for +monitor.
    wait_until(lambda: out.exists() and "+monitor|master %s 127.0.0.1 %d quorum 1" % (MASTER, master.port)
               in out.read_text(), "the notification script")

    with s.client() as c:
        # SENTINEL SET: errors first, nothing applied by a refused command.
        for args, err in [
            (("down-after-milliseconds", "0"), "Invalid argument '0' for SENTINEL SET 'down-after-milliseconds'"),
            (("failover-timeout", "9223372036854775807"),
             "Invalid argument '9223372036854775807' for SENTINEL SET 'failover-timeout'"),
            (("quorum", "2", "parallel-syncs", "x"), "Invalid argument 'x' for SENTINEL SET 'parallel-syncs'"),
            (("nosuch-option", "1"), "Unknown option or number of arguments for SENTINEL SET 'nosuch-option'"),
            (("notification-script", "/bin/true"), "Reconfiguration of scripts path is denied"),
        ]:
            with pytest.raises(TokaError, match=re.escape(err)):
                c.call("SENTINEL", "SET", MASTER, *args)
        assert master_state(s)["quorum"] == "1"

        sub = s.client(timeout=30)
        sub.call("SUBSCRIBE", "+set")
        assert c.call("SENTINEL", "SET", MASTER, "quorum", "2", "auth-pass", "s3cret\nsentinel x") == "OK"
        msgs = [text(sub.read_reply()[2]) for _ in range(2)]
        assert msgs[0] == "master %s 127.0.0.1 %d quorum 2" % (MASTER, master.port)
        assert msgs[1] == "master %s 127.0.0.1 %d auth-pass ******" % (MASTER, master.port)
        sub.close()
        conf = open(s.config_path).read()
        # A value with a newline is quoted: it cannot become a line of its own.
        assert 'sentinel auth-pass %s "s3cret\\nsentinel x"' % MASTER in conf
        assert "\nsentinel x" not in conf
        assert "s3cret" not in " ".join(events(s, "+set"))

        # CKQUORUM: one Sentinel cannot reach a quorum of two.
        with pytest.raises(TokaError, match=re.escape(
                "NOQUORUM 1 usable Sentinels. Not enough available Sentinels to reach the specified quorum "
                "for this master")):
            c.call("SENTINEL", "CKQUORUM", MASTER)
        assert c.call("SENTINEL", "SET", MASTER, "quorum", "1", "auth-pass", "") == "OK"
        assert c.call("SENTINEL", "CKQUORUM", MASTER) == \
            "OK 1 usable Sentinels. Quorum and failover authorization can be reached"

        # Hellos from the network: malformed ones change nothing.
        fake = "b" * 40
        for bad in ["", "a,b,c", "127.0.0.1,0,%s,1,%s,127.0.0.1,%d,0" % (fake, MASTER, master.port),
                    "127.0.0.1,26999,%s,-1,%s,127.0.0.1,%d,0" % (fake, MASTER, master.port),
                    "127.0.0.1,26999,xyz,1,%s,127.0.0.1,%d,0" % (MASTER, master.port),
                    "127.0.0.1,26999,%s,1,nosuch,127.0.0.1,%d,0" % (fake, master.port),
                    "127.0.0.1,26999,%s,1,%s,127.0.0.1,%d,0,9" % (fake, MASTER, master.port)]:
            assert c.call("PUBLISH", "__sentinel__:hello", bad) == 1
        assert c.call("SENTINEL", "SENTINELS", MASTER) == []
        assert events(s, "+sentinel") == []
        # A well-formed one introduces a Sentinel and adopts its epoch.
        good = "127.0.0.1,26999,%s,7,%s,127.0.0.1,%d,0" % (fake, MASTER, master.port)
        assert c.call("PUBLISH", "__sentinel__:hello", good) == 1
        [other] = [as_dict(x) for x in c.call("SENTINEL", "SENTINELS", MASTER)]
        assert other["runid"] == fake and other["port"] == "26999"
        assert "sentinel known-sentinel %s 127.0.0.1 26999 %s" % (MASTER, fake) in open(s.config_path).read()
        assert "sentinel current-epoch 7" in open(s.config_path).read()

        # Three more Sentinels nobody can reach: once they are down, one
        # Sentinel of five still makes quorum 1 but not a majority.
        for j, runid in enumerate(["c" * 40, "d" * 40, "e" * 40]):
            assert c.call("PUBLISH", "__sentinel__:hello", "127.0.0.1,%d,%s,7,%s,127.0.0.1,%d,0"
                          % (27000 + j, runid, MASTER, master.port)) == 1
        wait_until(lambda: sum("s_down" in as_dict(x)["flags"]
                               for x in c.call("SENTINEL", "SENTINELS", MASTER)) == 4, "the unreachable ones down")
        with pytest.raises(TokaError, match=re.escape(
                "NOQUORUM 1 usable Sentinels. Not enough available Sentinels to reach the majority and "
                "authorize a failover")):
            c.call("SENTINEL", "CKQUORUM", MASTER)

        # Failure simulation only records what to do.
        assert [text(x) for x in c.call("SENTINEL", "SIMULATE-FAILURE", "HELP")] == \
            ["crash-after-election", "crash-after-promotion"]
        with pytest.raises(TokaError, match="Unknown failure simulation specified"):
            c.call("SENTINEL", "SIMULATE-FAILURE", "crash-now")
        assert c.call("SENTINEL", "SIMULATE-FAILURE", "CRASH-AFTER-PROMOTION") == "OK"
        assert "sentinel_simulate_failure_flags:2" in c.call("INFO", "sentinel").decode()
        assert c.call("SENTINEL", "SIMULATE-FAILURE", "HELP") and \
            c.call("SENTINEL", "SIMULATE-FAILURE", "crash-after-election") == "OK"

        # Votes: one per epoch.
        r = c.call("SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", str(master.port), "8", fake)
        assert [r[0], text(r[1]), r[2]] == [0, fake, 8]
        r = c.call("SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", str(master.port), "8", "c" * 40)
        assert [r[0], text(r[1]), r[2]] == [0, fake, 8]
        with pytest.raises(TokaError):
            c.call("SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", str(master.port), "9", "not-an-id")

        # RESET forgets what was learnt; the replica comes back from INFO.
        assert c.call("SENTINEL", "RESET", "my*") == 1
        assert c.call("SENTINEL", "SENTINELS", MASTER) == []
        wait_until(lambda: len(replica_states(s)) == 1, "the replica rediscovered")

        # MONITOR and REMOVE at run time.
        for args, err in [
            (("m2", "127.0.0.1", "x", "1"), "Invalid port"),
            (("m2", "127.0.0.1", "6379", "x"), "Invalid quorum"),
            (("m2", "127.0.0.1", "6379", "0"), "Quorum must be 1 or greater."),
            (("m2", "not a host", "6379", "1"), "Invalid IP address or hostname specified"),
            ((MASTER, "127.0.0.1", "6379", "1"), "Duplicate master name."),
        ]:
            with pytest.raises(TokaError, match=re.escape(err)):
                c.call("SENTINEL", "MONITOR", *args)
        assert c.call("SENTINEL", "MONITOR", "m2", "127.0.0.1", str(replica.port), "1") == "OK"
        assert "sentinel monitor m2 127.0.0.1 %d 1" % replica.port in open(s.config_path).read()
        assert sorted(text(x) for x in c.call("ROLE")[1]) == sorted([MASTER, "m2"])
        assert c.call("SENTINEL", "REMOVE", "m2") == "OK"
        assert "m2" not in open(s.config_path).read()
        with pytest.raises(TokaError, match="No such master with that name"):
            c.call("SENTINEL", "REMOVE", "m2")

    # A stall longer than two seconds (here a stopped process) puts the
    # Sentinel in TILT mode.
    s.send_signal(signal.SIGSTOP)
    time.sleep(2.5)
    s.send_signal(signal.SIGCONT)
    wait_until(lambda: "+tilt #tilt mode entered" in s.log_messages(), "TILT mode")
    with s.client() as c:
        assert "sentinel_tilt:1" in c.call("INFO", "sentinel").decode()


# -- failover --------------------------------------------------------------------

def test_kill_master_fails_over_once(start_server):
    master = start_server()
    replicas = [start_server(config=["replicaof 127.0.0.1 %d" % master.port]) for _ in range(2)]
    sentinels = [start_sentinel(start_server, master, 2) for _ in range(3)]
    wait_ready_to_fail_over(sentinels, 2)

    subs = []
    for s in sentinels:
        sub = s.client(timeout=90)
        sub.call("SUBSCRIBE", "+switch-master")
        subs.append(sub)
    old_port = master.port
    assert master.stop(signal.SIGKILL) == -signal.SIGKILL

    switches = [text(sub.read_reply()[2]) for sub in subs]
    m = re.fullmatch(r"%s 127\.0\.0\.1 %d 127\.0\.0\.1 (\d+)" % (MASTER, old_port), switches[0])
    assert m, switches
    new_port = int(m.group(1))
    assert switches == [switches[0]] * 3
    promoted = next(r for r in replicas if r.port == new_port)
    other = next(r for r in replicas if r.port != new_port)

    # Exactly one Sentinel promoted a replica, exactly once.
    assert sum(len(events(s, "+promoted-slave")) for s in sentinels) == 1
    assert sum(len(events(s, "+elected-leader")) for s in sentinels) == 1
    for s in sentinels:
        assert master_addr(s) == ("127.0.0.1", new_port)
    assert role_of(promoted)[0] == "master"
    wait_until(lambda: role_of(other)[:2] == ("slave", new_port), "the other replica re-pointed")
    wait_until(lambda: role_of(other)[2] == "up", "the other replica in sync")

    # The state is on disk in every Sentinel.
    for s in sentinels:
        wait_until(lambda: "sentinel monitor %s 127.0.0.1 %d 2" % (MASTER, new_port) in open(s.config_path).read(),
                   "the new master saved")
        conf = open(s.config_path).read()
        assert "sentinel known-replica %s 127.0.0.1 %d" % (MASTER, old_port) in conf
        assert "sentinel known-replica %s 127.0.0.1 %d" % (MASTER, other.port) in conf
        assert re.search(r"^sentinel config-epoch %s [1-9]" % MASTER, conf, re.M)

    # The old master comes back and is turned into a replica of the new one.
    start_server(workdir=master.dir, port=old_port)
    returned = type("S", (), {"client": lambda self, **kw: Client("127.0.0.1", old_port, **kw)})()
    wait_until(lambda: role_of(returned)[:2] == ("slave", new_port), "the old master converted", timeout=60)
    assert any(e.startswith("slave 127.0.0.1:%d" % old_port) for s in sentinels for e in events(s, "+convert-to-slave"))

    # A restarted Sentinel keeps its id and the new master.
    s = sentinels[0]
    with s.client() as c:
        myid = text(c.call("SENTINEL", "MYID"))
    epoch = master_state(s)["config-epoch"]
    assert s.stop() == 0
    again = start_server(use_config_file=False, args=[s.config_path, "--sentinel"], port=s.port,
                         workdir=s.dir, wait_ready=False)
    wait_until(again.serves, "the restarted Sentinel answering")
    with again.client() as c:
        assert text(c.call("SENTINEL", "MYID")) == myid
    assert master_addr(again) == ("127.0.0.1", new_port)
    assert master_state(again)["config-epoch"] == epoch
    for sub in subs:
        sub.close()


def test_manual_failover(start_server):
    master = start_server()
    replica = start_server(config=["replicaof 127.0.0.1 %d" % master.port])
    s = start_sentinel(start_server, master, 1)
    wait_ready_to_fail_over([s], 1)

    sub = s.client(timeout=90)
    sub.call("SUBSCRIBE", "+switch-master")
    with s.client() as c:
        with pytest.raises(TokaError, match="No such master with that name"):
            c.call("SENTINEL", "FAILOVER", "nosuch")
        assert c.call("SENTINEL", "FAILOVER", MASTER) == "OK"
        with pytest.raises(TokaError, match="^INPROG Failover already in progress"):
            c.call("SENTINEL", "FAILOVER", MASTER)
    assert text(sub.read_reply()[2]) == "%s 127.0.0.1 %d 127.0.0.1 %d" % (MASTER, master.port, replica.port)
    sub.close()
    assert master_addr(s) == ("127.0.0.1", replica.port)
    assert role_of(replica)[0] == "master"
    # The old master, alive all along, follows the new one.
    wait_until(lambda: role_of(master)[:2] == ("slave", replica.port), "the old master converted", timeout=60)


def test_a_partitioned_sentinel_does_not_fail_over_alone(start_server):
    master = start_server()
    start_server(config=["replicaof 127.0.0.1 %d" % master.port])
    sentinels = [start_sentinel(start_server, master, 2) for _ in range(3)]
    wait_ready_to_fail_over(sentinels, 1)

    # Cut one Sentinel's view of the master: its PINGs now go to a command
    # the master does not have, so no valid reply comes back.
    lonely = sentinels[0]
    with lonely.client() as c:
        assert c.call("SENTINEL", "SET", MASTER, "rename-command", "PING", "NOSUCHPING") == "OK"
    wait_until(lambda: "s_down" in master_state(lonely)["flags"], "SDOWN on the partitioned Sentinel")
    # Long enough for several rounds of asking the others, who disagree.
    wait_until(lambda: int(master_state(lonely).get("s-down-time", 0)) > 6 * DOWN_AFTER, "a long SDOWN")

    st = master_state(lonely)
    assert "o_down" not in st["flags"] and "failover_in_progress" not in st["flags"]
    for s in sentinels:
        assert master_addr(s) == ("127.0.0.1", master.port)
        assert events(s, "+odown") == [] and events(s, "+try-failover") == []
    assert role_of(master)[0] == "master"


def test_script_paths_settable_only_when_allowed(start_server, tmp_path):
    master = start_server()
    s = start_sentinel(start_server, master, 1, ["sentinel deny-scripts-reconfig no"])
    plain = tmp_path / "plain.sh"
    plain.write_text("#!/bin/sh\nexit 0\n")
    runnable = tmp_path / "reconf.sh"
    runnable.write_text("#!/bin/sh\nexit 2\n")
    runnable.chmod(runnable.stat().st_mode | stat.S_IXUSR)
    with s.client() as c:
        for opt, path, err in [
            ("notification-script", str(plain), "Notification script seems non existing or non executable"),
            ("client-reconfig-script", str(tmp_path / "missing.sh"),
             "Client reconfiguration script seems non existing or non executable"),
            ("notification-script", str(tmp_path), "Notification script seems non existing or non executable"),
        ]:
            with pytest.raises(TokaError, match=re.escape(err)):
                c.call("SENTINEL", "SET", MASTER, opt, path)
        assert c.call("SENTINEL", "SET", MASTER, "notification-script", str(runnable)) == "OK"
        assert master_state(s)["notification-script"] == str(runnable)
        assert "sentinel notification-script %s %s" % (MASTER, runnable) in open(s.config_path).read()
        # A warning event runs it; its failure (status 2, not retried) is reported.
        assert c.call("SENTINEL", "SET", MASTER, "quorum", "1") == "OK"
    wait_until(lambda: "%s 0 2" % runnable in events(s, "-script-error"), "the script error reported")


def test_links_over_tls(start_server, certs):
    tls_port = free_port()
    master = start_server(config=tls_config(certs, tls_port) + ["tls-replication yes"])
    # The Sentinel monitors the TLS port and presents the server certificate.
    s = start_server(config=[
        "sentinel monitor %s 127.0.0.1 %d 1" % (MASTER, tls_port),
        "sentinel down-after-milliseconds %s %d" % (MASTER, DOWN_AFTER),
        "tls-replication yes",
        'tls-cert-file "%s"' % certs.server.crt,
        'tls-key-file "%s"' % certs.server.key,
        'tls-ca-cert-file "%s"' % certs.ca], args=["--sentinel"], wait_ready=False)
    wait_until(s.serves, "the Sentinel answering")
    wait_until(lambda: master_state(s)["role-reported"] == "master" and
               "disconnected" not in master_state(s)["flags"] and int(master_state(s)["info-refresh"]) > 0,
               "INFO read over TLS")
    assert "s_down" not in master_state(s)["flags"]
    with s.client() as c:
        info = c.call("SENTINEL", "INFO-CACHE", MASTER)
    assert text(info[0]) == MASTER
    assert "tcp_port:%d" % master.port in text(info[1][0][1])


# -- a master that lies ------------------------------------------------------------

class FakeMaster:
    """Answers a Sentinel's PING, INFO, SUBSCRIBE and PUBLISH with whatever
    the test puts in self.info and self.ping (raw protocol bytes)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.info = b"$0\r\n\r\n"
        self.ping = b"+PONG\r\n"
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def set_info(self, text):
        data = text.encode()
        self.info = b"$%d\r\n%s\r\n" % (len(data), data)

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        reader = Reader()
        with conn:
            while not self.closed:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                reader.feed(data)
                while True:
                    ok, req = reader.get()
                    if not ok:
                        break
                    name = req[0].decode().lower()
                    if name == "ping":
                        out = self.ping
                    elif name == "info":
                        out = self.info
                    elif name == "subscribe":
                        out = b"*3\r\n$9\r\nsubscribe\r\n$%d\r\n%s\r\n:1\r\n" % (len(req[1]), req[1])
                    elif name == "publish":
                        out = b":0\r\n"
                    else:
                        out = b"+OK\r\n"
                    try:
                        conn.sendall(out)
                    except OSError:
                        return

    def close(self):
        self.closed = True
        self.sock.close()


def test_malformed_info_is_ignored_field_by_field(start_server):
    fake = FakeMaster()
    try:
        rid1, rid2 = "1" * 40, "2" * 40
        valid_port = free_port()
        fake.set_info("# Server\r\nrun_id:%s\r\n# Replication\r\nrole:master\r\n"
                      "slave0:ip=127.0.0.1,port=%d,state=online,offset=0,lag=0\r\n"
                      "slave1:ip=127.0.0.1,port=0,state=online\r\n"
                      "slave2:ip=127.0.0.1,port=70000,state=online\r\n"
                      "slave3:ip=999.1.1.1,port=6000,state=online\r\n"
                      "slave4:ip=no-such-host,port=6001,state=online\r\n"
                      "slave5:ip=127.0.0.1\r\n"
                      "master_link_down_since_seconds:99999999999999999999999\r\n" % (rid1, valid_port))
        s = start_sentinel(start_server, fake, 1)
        wait_until(lambda: master_state(s)["runid"] == rid1, "the run id taken")
        assert [r["port"] for r in replica_states(s)] == [str(valid_port)]

        # A changed run id is a reboot, a changed role is reported; a
        # malformed field next to them changes nothing.
        sub = s.client(timeout=60)
        sub.call("SUBSCRIBE", "+reboot", "-role-change")
        sub.read_reply()  # the second confirmation
        fake.set_info("run_id:%s\r\nrole:slave\r\nmaster_host:127.0.0.1\r\nmaster_port:0\r\n"
                      "slave_priority:-1\r\n" % rid2)
        got = {text(m[1]): text(m[2]) for m in (sub.read_reply(), sub.read_reply())}
        sub.close()
        assert got == {"+reboot": "master %s 127.0.0.1 %d" % (MASTER, fake.port),
                       "-role-change": "master %s 127.0.0.1 %d new reported role is slave" % (MASTER, fake.port)}
        assert master_state(s)["runid"] == rid2

        # Replies of the wrong type are not answers.
        fake.ping = b"*1\r\n:1\r\n"
        fake.info = b":42\r\n"
        wait_until(lambda: "s_down" in master_state(s)["flags"], "PINGs without valid replies")
        assert s.alive()
    finally:
        fake.close()
