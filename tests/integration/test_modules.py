"""Modules: loading and unloading with every refusal, commands and replies of
every kind, ZM_Call and replication, a data type through snapshots, the
append-only rewrite, DUMP/RESTORE and a replica's full sync, blocking from
threads, timers and keys, timers inspected and stopped, fork children, shared
APIs, command filters, keyspace subscribers and every server event. The
example modules of modules/ are loaded from ZOLVA_MODULES_DIR."""

import os
import shutil
import stat

import pytest

from conftest import wait_until
from toka import TokaError

MODULES_DIR = os.environ.get("ZOLVA_MODULES_DIR")
pytestmark = pytest.mark.skipif(not MODULES_DIR, reason="ZOLVA_MODULES_DIR is not set")


def mod(name):
    return os.path.join(MODULES_DIR, name + ".so")


def loaded(*names):
    return ["loadmodule " + mod(n) for n in names]


def module_names(c):
    return sorted(m[b"name"].decode() if isinstance(m, dict) else dict(zip(m[::2], m[1::2]))[b"name"].decode()
                  for m in c.call("MODULE", "LIST"))


def test_load_unload_and_every_refusal(start_server, tmp_path):
    srv = start_server()
    with srv.client() as c:
        assert module_names(c) == []
        noexec = tmp_path / "noexec.so"
        shutil.copy(mod("hellocmd"), noexec)
        os.chmod(noexec, stat.S_IRUSR | stat.S_IWUSR)
        notlib = tmp_path / "notlib.so"
        notlib.write_text("not a library")
        os.chmod(notlib, 0o755)
        failing = ["MODULE", "LOAD", mod("hellocmd"), "fail"]
        for args in (["MODULE", "LOAD", str(noexec)], ["MODULE", "LOAD", str(notlib)],
                     ["MODULE", "LOAD", str(tmp_path / "missing.so")], failing):
            with pytest.raises(TokaError, match="Error loading the extension. Please check the server logs."):
                c.call(*args)
        srv.wait_for_log("It does not have execute permissions.")
        srv.wait_for_log("initialization failed. Module not loaded")
        # The failed load registered a command and left nothing behind.
        with pytest.raises(TokaError, match="unknown command"):
            c.call("hello.orphan", "x")

        assert c.call("MODULE", "LOAD", mod("hellocmd")) == "OK"
        assert c.call("MODULE", "LOAD", mod("hellotype")) == "OK"
        assert module_names(c) == ["hellocmd", "hellotype"]
        info = c.call("INFO", "modules").decode()
        assert "module:name=hellocmd,ver=3,api=1,filters=0,usedby=[],using=[],options=[]" in info
        with pytest.raises(TokaError, match="Error loading the extension"):
            c.call("MODULE", "LOAD", mod("hellocmd"))  # the name is taken

        for name, reason in (("nosuch", "no such module with that name"),
                             ("hellotype", "the module exports one or more module-side data types, can't unload")):
            with pytest.raises(TokaError, match="Error unloading module: " + reason):
                c.call("MODULE", "UNLOAD", name)
        assert c.call("MODULE", "UNLOAD", "hellocmd") == "OK"
        with pytest.raises(TokaError, match="unknown command"):
            c.call("hello.reply", "simple")
        assert c.call("MODULE", "LOAD", mod("hellocmd")) == "OK"  # and again
        assert c.call("hello.reply", "simple") == "fine"
        assert "UNLOAD <name>" in c.call("MODULE", "HELP")
        with pytest.raises(TokaError):
            c.call("MODULE", "NOSUCH")


def test_a_module_that_fails_at_start_up_stops_the_server(start_server):
    srv = start_server(config=["loadmodule %s fail" % mod("hellocmd")], wait_ready=False)
    srv.wait_exit()
    srv.wait_for_log("Can't load module from %s: server aborting" % mod("hellocmd"))


REPLIES = [
    ("longlong", -42),
    ("simple", "fine"),
    ("string", b"string"),
    ("empty", b""),
    ("buffer", b"a\x00b"),
    ("cstring", b"cstr"),
    ("null", None),
    ("nullarray", None),
    ("emptyarray", []),
    ("array", [1, b"two"]),
    ("postponed", [1, [2, 3]]),
]


@pytest.mark.server_config(*loaded("hellocmd"))
def test_replies_of_every_kind(server):
    with server.client() as c:
        for kind, expected in REPLIES:
            assert c.call("hello.reply", kind) == expected, kind
        assert c.call("hello.reply", "double") == b"3.5"
        assert c.call("hello.reply", "longdouble") == b"2.25"
        assert c.call("hello.reply", "verbatim") == b"txtval"
        with pytest.raises(TokaError, match="^ERR something went wrong$"):
            c.call("hello.reply", "error")
        with pytest.raises(TokaError, match="wrong number of arguments for 'hello.reply' command"):
            c.call("hello.reply")
        # Protocol 3: the same calls with the richer types.
        c.call("HELLO", 3)
        assert c.call("hello.reply", "double") == 3.5
        assert c.call("hello.reply", "null") is None
        assert c.call("hello.reply", "postponed") == [1, [2, 3]]


@pytest.mark.server_config(*loaded("hellocmd"))
def test_call_key_api_and_command_table(server):
    with server.client() as c:
        # Reply types string, integer, null, array, error; INCRBY's value; MGET's first element.
        assert c.call("hello.calltypes") == [0, 2, 4, 3, 1, 5, b"5"]
        assert c.call("hello.badcall") == [1, 1, 1]  # ENOENT, EINVAL, EBADF
        assert c.call("hello.call", "v", "SET", "k", "v") == "OK"
        assert c.call("hello.call", "v", "GET", "k") == b"v"
        with pytest.raises(TokaError, match="call failed"):
            c.call("hello.call", "x", "GET", "k")
        assert c.call("hello.get", "k") == b"v"
        assert c.call("hello.get", "missing") is None
        assert c.call("hello.set", "k2", "w") == 1  # the read-only handle refused the write
        assert c.call("GET", "k2") == b"w"
        assert c.call("hello.pool") == sum(range(1, 2000, 7))
        version, flags, allflags, notifyall = c.call("hello.info")
        assert allflags == 4194303 and notifyall == 16383
        assert flags & 4  # master
        assert version == 0x000100  # 0.1.0
        # Keys through the module's key callback; flags in COMMAND INFO.
        assert c.call("COMMAND", "GETKEYS", "hello.keys", 2, "a", "b", "c") == [b"a", b"b"]
        assert c.call("COMMAND", "GETKEYS", "hello.get", "x") == [b"x"]
        row = c.call("COMMAND", "INFO", "hello.get")[0]
        assert row[0] == b"hello.get" and row[1] == -1


def test_module_commands_propagate_in_multi(start_server):
    master = start_server(config=loaded("hellocmd") + ["appendonly yes", "appendfsync always"])
    with master.client() as c:
        assert c.call("hello.repl", "a", "1") == "OK"
        wait_until(lambda: b"hello:replicated" in open(os.path.join(master.dir, aof_name(master)), "rb").read())
    data = open(os.path.join(master.dir, aof_name(master)), "rb").read()
    body = data[data.index(b"MULTI"):]
    # MULTI, the "!" call, the replicated INCR, EXEC; the INCRs run without "!" stay out.
    assert body.index(b"MULTI") < body.index(b"$1\r\na") < body.index(b"hello:replicated") < body.index(b"EXEC")
    assert body.count(b"hello:replicated") == 1
    assert b"hello:unreplicated" not in body


def aof_name(srv):
    return "appendonly.aof"


def wait_loaded(c):
    # The port answers while the data set still loads (with -LOADING).
    wait_until(lambda: b"loading:0" in c.call("INFO", "persistence"), "the data set loaded")


def hello_values(c):
    return {k: c.call("hellotype.range", k) for k in ("h1", "h2")}


def test_data_type_survives_save_rewrite_and_dump(start_server):
    srv = start_server(config=loaded("hellotype"))
    with srv.client() as c:
        for v in (1, -2, 3):
            c.call("hellotype.insert", "h1", v)
        c.call("hellotype.insert", "h2", 10)
        c.call("SELECT", 1)
        c.call("hellotype.insert", "h1", 99)
        c.call("SELECT", 0)
        assert c.call("TYPE", "h1") == "hellotype"
        assert c.call("MEMORY", "USAGE", "h1") > 0
        digest = c.call("DEBUG", "DIGEST")
        c.call("hellotype.insert", "h2", 11)
        assert c.call("DEBUG", "DIGEST") != digest
        c.call("SET", "plain", "x")
        with pytest.raises(TokaError, match="WRONGTYPE"):
            c.call("hellotype.insert", "plain", 1)
        expected = hello_values(c)
        assert expected == {"h1": [1, -2, 3], "h2": [10, 11]}
        digest = c.call("DEBUG", "DIGEST")

        payload = c.call("DUMP", "h1")
        assert c.call("RESTORE", "copy", 0, payload) == "OK"
        assert c.call("hellotype.range", "copy") == [1, -2, 3]
        c.call("DEL", "copy")
        assert c.call("SAVE") == "OK"
    srv.stop()

    again = start_server(workdir=srv.dir, config=loaded("hellotype"))
    with again.client() as c:
        wait_loaded(c)
        assert hello_values(c) == expected
        assert c.call("DEBUG", "DIGEST") == digest
        # The module's aux data came back with the snapshot.
        assert c.call("hellotype.inserts") == 6
        # COPY goes through the type's copy callback: the copy is its own.
        assert c.call("COPY", "h1", "h1c") == 1
        c.call("hellotype.insert", "h1c", 7)
        assert c.call("hellotype.range", "h1c") == [1, -2, 3, 7]
        assert c.call("hellotype.range", "h1") == [1, -2, 3]
        c.call("DEL", "h1c")
        c.call("CONFIG", "SET", "aof-use-zdb-preamble", "no")
        c.call("CONFIG", "SET", "appendonly", "yes")
        wait_until(lambda: b"aof_rewrite_in_progress:0" in c.call("INFO", "persistence")
                   and b"aof_rewrite_scheduled:0" in c.call("INFO", "persistence"))
        c.call("BGREWRITEAOF")
        wait_until(lambda: b"aof_rewrite_in_progress:0" in c.call("INFO", "persistence"))
    again.stop()
    aof = open(os.path.join(again.dir, "appendonly.aof"), "rb").read()
    assert b"HELLOTYPE.INSERT" in aof
    os.remove(os.path.join(again.dir, "dump.zdb"))

    third = start_server(workdir=again.dir, config=loaded("hellotype") + ["appendonly yes"])
    with third.client() as c:
        wait_loaded(c)
        assert hello_values(c) == expected
        c.call("SELECT", 1)
        assert c.call("hellotype.range", "h1") == [99]


def test_unlink_free_effort_and_keyspace_callbacks(start_server):
    srv = start_server(config=loaded("hellotype"))
    with srv.client() as c:
        c.call("hellotype.insert", "a", 1)
        c.call("hellotype.insert", "b", 2)
        c.call("DEL", "a")
        assert c.call("hellotype.stats")[0] == 1
        c.call("UNLINK", "b")
        unlinks, efforts = c.call("hellotype.stats")
        assert unlinks == 2 and efforts >= 1
        # The module counts events of watched keys with a call of its own,
        # also when the event comes from a command its own call runs: that
        # call's reply stays "OK".
        c.call("SET", "watched:x", "1")
        assert c.call("GET", "hellotype:events") == b"1"
        assert c.call("hellotype.callset", "watched:y", "2") == "OK"
        assert c.call("hellotype.callset", "other", "3") == "OK"
        assert c.call("GET", "hellotype:events") == b"2"
        assert c.call("MGET", "watched:y", "other") == [b"2", b"3"]


def test_snapshot_of_an_unknown_type_is_refused(start_server):
    srv = start_server(config=loaded("hellotype"))
    with srv.client() as c:
        c.call("hellotype.insert", "h", 1)
        payload = c.call("DUMP", "h")
        assert c.call("SAVE") == "OK"
    srv.stop()
    # Without the module the snapshot cannot be loaded: the server refuses
    # to start instead of dropping or misreading the value.
    refused = start_server(workdir=srv.dir, wait_ready=False)
    refused.wait_exit()
    refused.wait_for_log("no matching module type 'hellotype'")
    plain = start_server()
    with plain.client() as c:
        with pytest.raises(TokaError):
            c.call("RESTORE", "h", 0, payload)
        assert c.call("EXISTS", "h") == 0


@pytest.mark.server_config(*loaded("helloblock"))
def test_blocking_unblocked_by_thread_timer_timeout_and_key(server):
    with server.client() as c:
        # The thread's reply, moved to the client when it is unblocked.
        assert c.call("hello.thread") == [b"from-thread", 42]
        assert c.call("hello.timer", 50) == 7
        assert c.call("hello.never", 100) == "Request timedout"
        with server.client() as other:
            c.send("hello.waitkey", "wk")
            wait_until(lambda: b"blocked_clients:1" in other.call("INFO", "clients"))
            assert other.call("hello.signal", "wk", "ready") == "OK"
            assert c.read_reply() == b"ready"
        # In a transaction the command cannot block: it says so.
        c.call("MULTI")
        c.call("hello.thread")
        res = c.call("EXEC")
        assert isinstance(res[0], TokaError) and "called from transaction" in str(res[0])
        # Many threads at once.
        for _ in range(20):
            c.send("hello.thread")
        for _ in range(20):
            assert c.read_reply() == [b"from-thread", 42]
        # A client that leaves while blocked.
        with server.client() as gone:
            gone.send("hello.timer", 100)
        wait_until(lambda: b"blocked_clients:0" in c.call("INFO", "clients"))
        assert c.call("PING") == "PONG"


def test_filter_and_event_subscribers(start_server):
    srv = start_server(config=loaded("hellofilter"))
    with srv.client() as c:
        assert c.call("hello.alias") == "PONG"
        assert c.call("SET", "k", "@drop@", "v") == "OK"
        assert c.call("GET", "k") == b"v"
        assert c.call("SET", "watched:a", "1") == "OK"
        # The callback's own SET raises "set" on a watched key again while it
        # runs: it is not re-entered, so the count is 1.
        assert c.call("GET", "events:count") == b"1"
        assert c.call("GET", "watched:echo") == b"1"
        assert c.call("MODULE", "LOAD", mod("hellocmd")) == "OK"
        assert c.call("MODULE", "UNLOAD", "hellocmd") == "OK"
        wait_until(lambda: c.call("hellofilter.stats") == [2, 1])
        assert "options=[handle-io-errors]" in c.call("INFO", "modules").decode()
        assert "filters=1" in c.call("INFO", "modules").decode()


def events_of(c, client_events):
    return [e.decode() for e in c.call("hellofilter.events") if client_events or not e.startswith(b"client ")]


# What to do on a master m and a replica-to-be r (their clients mc, rc; the
# action returns the values the expected lines name), then the events each
# recorded, in order. Client events are left out but where they are the point.
SERVER_EVENTS = [
    ("FLUSHDB", lambda mc, rc, m: mc.call("SELECT", 3) and mc.call("FLUSHDB", "SYNC") and mc.call("SELECT", 0),
     ["flushdb start db=3 sync=1", "flushdb end db=3 sync=1"], []),
    # With save points FLUSHALL also saves.
    ("FLUSHALL", lambda mc, rc, m: mc.call("FLUSHALL", "ASYNC"),
     ["flushdb start db=-1 sync=0", "flushdb end db=-1 sync=0", "persistence sync-zdb-start",
      "persistence ended"], []),
    ("SWAPDB", lambda mc, rc, m: mc.call("SWAPDB", 1, 2), ["swapdb 1 2"], []),
    ("SAVE", lambda mc, rc, m: mc.call("SAVE"), ["persistence sync-zdb-start", "persistence ended"], []),
    ("BGSAVE", lambda mc, rc, m: mc.call("SET", "k", "v") and mc.call("BGSAVE"),
     ["fork born", "persistence zdb-start", "persistence ended", "fork died"], []),
    ("BGREWRITEAOF", lambda mc, rc, m: mc.call("BGREWRITEAOF"),
     ["fork born", "persistence aof-start", "persistence ended", "fork died"], []),
    ("DEBUG RELOAD", lambda mc, rc, m: mc.call("DEBUG", "RELOAD"),
     ["persistence sync-zdb-start", "persistence ended", "flushdb start db=-1 sync=1", "flushdb end db=-1 sync=1",
      "loading zdb-start", "loading ended"], []),
    ("a client comes and goes", lambda mc, rc, m: {"id": short_lived_client_id(m)},
     ["client connected id={id}", "client disconnected id={id}"], []),
    ("full sync", lambda mc, rc, m: {"port": m.port} if rc.call("REPLICAOF", "127.0.0.1", m.port) else None,
     ["fork born", "persistence zdb-start", "persistence ended", "fork died", "replica online"],
     ["role replica master=0 port={port}", "flushdb start db=-1 sync=1", "flushdb end db=-1 sync=1",
      "loading repl-start", "loading ended", "masterlink up"]),
    ("the link breaks, partial sync", lambda mc, rc, m: rc.call("CLIENT", "KILL", "TYPE", "master"),
     ["replica offline", "replica online"], ["masterlink down", "masterlink up"]),
    ("REPLICAOF NO ONE", lambda mc, rc, m: rc.call("REPLICAOF", "NO", "ONE"),
     ["replica offline"], ["masterlink down", "role master master=1"]),
]


def short_lived_client_id(srv):
    with srv.client() as c:
        return c.call("CLIENT", "ID")


def test_server_events_reach_listeners(start_server):
    m = start_server(config=loaded("hellofilter"))
    r = start_server(config=loaded("hellofilter"))
    with m.client() as mc, r.client() as rc:
        events_of(mc, True), events_of(rc, True)
        for what, action, on_m, on_r in SERVER_EVENTS:
            fields = action(mc, rc, m)
            fields = fields if isinstance(fields, dict) else {}
            client_events = any(e.startswith("client ") for e in on_m)
            got = {"m": [], "r": []}
            for name, c, expected in (("m", mc, on_m), ("r", rc, on_r)):
                expected = [e.format(**fields) for e in expected]
                wait_until(lambda: got[name].extend(events_of(c, client_events)) or len(got[name]) >= len(expected),
                           "%s: the events on %s" % (what, name))
                assert got[name] == expected, what
    m.stop()
    m.wait_for_log("hellofilter saw the shutdown event")

    # The rewritten append-only file is loaded at start-up, with progress.
    again = start_server(workdir=m.dir, config=loaded("hellofilter") + ["appendonly yes"])
    with again.client() as c:
        wait_loaded(c)
        assert events_of(c, False) == ["loading aof-start", "progress aof", "loading ended"]
        assert c.call("GET", "k") == b"v"


@pytest.mark.parametrize("master_config,replica_config", [
    ([], []),  # the snapshot goes through a file on both sides
    (["repl-diskless-sync yes", "repl-diskless-sync-delay 0"], ["repl-diskless-load swapdb"]),
], ids=["disk", "diskless"])
def test_data_type_survives_a_full_sync(start_server, master_config, replica_config):
    master = start_server(config=loaded("hellotype") + master_config)
    replica = start_server(config=loaded("hellotype") + replica_config)
    with master.client() as m, replica.client() as r:
        for v in (1, -2, 3):
            m.call("hellotype.insert", "h1", v)
        m.call("SELECT", 2)
        m.call("hellotype.insert", "h2", 10)
        m.call("SELECT", 0)
        r.call("hellotype.insert", "stale", 1)  # the replica's own data goes
        r.call("REPLICAOF", "127.0.0.1", master.port)
        wait_until(lambda: b"master_link_status:up" in r.call("INFO", "replication"))
        assert r.call("hellotype.range", "h1") == [1, -2, 3]
        assert r.call("EXISTS", "stale") == 0
        # Then the stream: the module's own replicated write.
        m.call("hellotype.insert", "h1", 4)
        wait_until(lambda: r.call("hellotype.range", "h1") == [1, -2, 3, 4])
        r.call("SELECT", 2)
        assert r.call("hellotype.range", "h2") == [10]
        assert r.call("DEBUG", "DIGEST") == m.call("DEBUG", "DIGEST")


@pytest.mark.server_config(*loaded("helloblock", "hellocmd"))
def test_timers_looked_at_stopped_and_owned(server):
    with server.client() as c:
        far = c.call("hello.timerstart", 100000)
        remaining, data = c.call("hello.timerinfo", far)
        assert 0 < remaining <= 100000 and data == b"timer-data"
        assert c.call("hello.stoptimer", far) == 1  # hellocmd may neither stop nor see it
        # Armed after a later one, an earlier timer still goes off first.
        c.call("hello.timerstart", 5)
        c.call("hello.timerstart", 1)
        wait_until(lambda: c.call("hello.timersfired") == 2)
        assert c.call("hello.timerstop", far) == b"timer-data"
        for cmd in ("hello.timerinfo", "hello.timerstop"):
            with pytest.raises(TokaError, match="no such timer"):
                c.call(cmd, far)


@pytest.mark.server_config(*loaded("helloblock"))
def test_fork_child_ends_reports_and_is_stopped(server):
    def gone(pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        return False

    with server.client() as c:
        c.call("hello.fork", 3)
        wait_until(lambda: c.call("hello.forkdone")[0] == 1)
        assert c.call("hello.forkdone") == [1, 3, 0]  # ended, its exit code, no signal

        # A long child: it reports its progress, holds the one child slot,
        # and a stop does not call the done handler.
        pid = c.call("hello.fork", 0, 60000)
        assert b"module_fork_in_progress:1" in c.call("INFO", "persistence")
        wait_until(lambda: float(info_line(c, "persistence", "current_fork_perc")) > 0, "a heartbeat")
        with pytest.raises(TokaError, match="fork failed"):
            c.call("hello.fork", 0)
        with pytest.raises(TokaError):
            c.call("BGSAVE")
        assert c.call("hello.killfork", pid) == "OK"
        assert gone(pid)
        assert c.call("hello.forkdone") == [1, 3, 0]

        # A child still running when its module is unloaded is stopped.
        pid = c.call("hello.fork", 0, 60000)
        assert c.call("MODULE", "UNLOAD", "helloblock") == "OK"
        assert gone(pid)
        assert b"module_fork_in_progress:0" in c.call("INFO", "persistence")
        assert c.call("BGSAVE") == "Background saving started"


def info_line(c, section, name):
    for line in c.call("INFO", section).decode().split("\r\n"):
        if line.startswith(name + ":"):
            return line.split(":", 1)[1]
    raise KeyError(name)


def test_shared_api_and_blocked_clients_refuse_unloading(start_server):
    srv = start_server()
    with srv.client() as c, srv.client() as other:
        assert c.call("MODULE", "LOAD", mod("helloblock")) == "OK"
        with pytest.raises(TokaError, match="hellocmd.answer is not exported"):
            c.call("hello.useapi")
        assert c.call("MODULE", "LOAD", mod("hellocmd")) == "OK"
        assert c.call("hello.useapi") == 42
        info = c.call("INFO", "modules").decode()
        assert "module:name=hellocmd,ver=3,api=1,filters=0,usedby=[helloblock],using=[]" in info
        assert "module:name=helloblock,ver=1,api=1,filters=0,usedby=[],using=[hellocmd]" in info
        with pytest.raises(TokaError, match="Error unloading module: the module exports APIs used by other modules. "
                                            "Please unload them first and try again"):
            c.call("MODULE", "UNLOAD", "hellocmd")

        other.send("hello.never", 200)
        wait_until(lambda: b"blocked_clients:1" in c.call("INFO", "clients"))
        with pytest.raises(TokaError, match="Error unloading module: the module has blocked clients. "
                                            "Please wait them unblocked and try again"):
            c.call("MODULE", "UNLOAD", "helloblock")
        assert other.read_reply() == "Request timedout"

        # The user first, then the exporter; both gone for good.
        wait_until(lambda: unload(c, "helloblock"), "helloblock unloaded once its handle is given back")
        assert "usedby=[]" in c.call("INFO", "modules").decode()
        assert c.call("MODULE", "UNLOAD", "hellocmd") == "OK"
        assert module_names(c) == []


def unload(c, name):
    try:
        return c.call("MODULE", "UNLOAD", name) == "OK"
    except TokaError:
        return False
