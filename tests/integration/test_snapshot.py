"""Snapshots on disk: the whole keyspace through SAVE, BGSAVE, the final save
of a shutdown and DEBUG RELOAD, then a restart on the same directory; the
point-in-time content of a background save under writes; a failed save that
refuses writes (MISCONF) until a good one; -LOADING while a big file loads;
damaged files that stop the start; SHUTDOWN SAVE / NOSAVE; save points."""

import os
import re
import shutil
import signal

import pytest

from conftest import info_field, wait_until
from toka import TokaError

NO_SAVE_POINTS = 'save ""'


# -- the data set --------------------------------------------------------------

def fill(c, dbs=16):
    """Every type in each of its encodings, small and large, with expiries,
    in every database (values differ per database)."""
    rnd = os.urandom(100_000)
    for db in range(dbs):
        d = str(db)
        c.call("SELECT", db)
        cmds = [
            ("SET", "str:int", "12345"), ("SET", "str:neg", "-7"),
            ("SET", "str:i64", "9223372036854775807"), ("SET", "str:lead0", "007"),
            ("SET", "str:short", "hello " + d), ("SET", "str:empty", ""),
            ("SET", "str:lzf", "abc" * 300 + d), ("SET", "str:random", rnd[db:]),
            ("SET", "str:bytes", bytes(range(256))),
            ("SET", "str:ttl", "expiring", "PX", "3600000"),
            ("RPUSH", "list:small", "a", "1", "-5", "x" * 30, d),
            ("RPUSH", "list:big", *["item-%d-%s" % (i, "y" * (i % 50)) for i in range(3000)]),
            ("RPUSH", "list:huge-items", "z" * 20000, rnd[:9000], d),
            ("SADD", "set:int", "1", "2", "3", "-4", d),
            ("SADD", "set:bigint", *[str(i * 7919) for i in range(600)]),
            ("SADD", "set:str", "a", "b", "member-" + d),
            ("ZADD", "zset:small", "1", "a", "2.5", "b", "-inf", "c", d, "db"),
            ("ZADD", "zset:big", *[x for i in range(300) for x in (str(i / 3), "m%d" % i)]),
            ("ZADD", "zset:long", "1", "k" * 100, "3.25", d),
            ("HSET", "hash:small", "f", "v", "n", "1", "db", d),
            ("HSET", "hash:big", *[x for i in range(700) for x in ("f%d" % i, "v%d" % i)]),
            ("HSET", "hash:long", "f", "v" * 200),
            ("PFADD", "hll", "a", "b", "c", d),
            ("SETBIT", "bits", 1000 + db, 1),
            ("PEXPIRE", "list:small", 7200000), ("PEXPIRE", "hash:big", 5000000),
            *stream_fill(d),
        ]
        replies = c.pipeline(*cmds)
        assert not [r for r in replies if isinstance(r, TokaError)]
    c.call("SELECT", 0)


def stream_fill(d):
    """Streams of several nodes with deleted entries, consumer groups with
    pending entries, idle consumers, and streams without entries: one with a
    group, one trimmed to nothing."""
    return [
        ("XADD", "stream:small", "1-1", "f", "v", "db", d),
        *[("XADD", "stream:big", "%d-%d" % (i // 2 + 1, i % 2), "field", "value-%d" % i, *(("x", d) if i % 5 == 0 else ()))
          for i in range(260)],
        ("XDEL", "stream:big", "2-1", "3-0", "50-0"),
        ("XGROUP", "CREATE", "stream:big", "g1", "0"),
        ("XREADGROUP", "GROUP", "g1", "alice", "COUNT", "5", "STREAMS", "stream:big", ">"),
        ("XREADGROUP", "GROUP", "g1", "bob", "COUNT", "3", "STREAMS", "stream:big", ">"),
        ("XCLAIM", "stream:big", "g1", "bob", "0", "1-0", "RETRYCOUNT", "7"),
        ("XGROUP", "CREATECONSUMER", "stream:big", "g1", "idle"),
        ("XGROUP", "CREATE", "stream:big", "g2", "$"),
        ("XGROUP", "CREATE", "stream:empty", "g", "$", "MKSTREAM"),
        ("XADD", "stream:trimmed", "5-5", "a", d), ("XTRIM", "stream:trimmed", "MAXLEN", "0"),
    ]


def without_seen_times(info):
    """XINFO STREAM FULL without the consumers' seen times, which the command
    form of the append-only file does not keep."""
    if isinstance(info, list):
        out = [without_seen_times(x) for x in info]
        for i in range(len(out) - 1):
            if out[i] == b"seen-time":
                out[i + 1] = None
        return out
    return info


def keyspace(c, dbs=16, seen_times=True):
    """(db, key) -> (type, encoding, value, pttl) for every key."""
    out = {}
    for db in range(dbs):
        c.call("SELECT", db)
        for key in c.call("KEYS", "*"):
            t = c.call("TYPE", key)
            if t == "string":
                v = c.call("GET", key)
            elif t == "list":
                v = c.call("LRANGE", key, 0, -1)
            elif t == "set":
                v = sorted(c.call("SMEMBERS", key))
            elif t == "zset":
                v = c.call("ZRANGE", key, 0, -1, "WITHSCORES")
            elif t == "hash":
                flat = c.call("HGETALL", key)
                v = sorted(zip(flat[::2], flat[1::2]))
            elif t == "stream":
                v = (c.call("XRANGE", key, "-", "+"), c.call("XINFO", "STREAM", key, "FULL", "COUNT", 0))
                if not seen_times:
                    v = (v[0], without_seen_times(v[1]))
            else:
                raise AssertionError("unexpected type %s" % t)
            out[(db, key)] = (t, c.call("OBJECT", "ENCODING", key), v, c.call("PTTL", key))
    c.call("SELECT", 0)
    return out


def assert_same_keyspace(before, after):
    assert sorted(after) == sorted(before)
    for k, (t, enc, v, ttl) in before.items():
        t2, enc2, v2, ttl2 = after[k]
        # A sketch grows as a raw string; loaded, it is as compact as any.
        if k[1] != b"hll":
            assert (t2, enc2) == (t, enc), k
        assert v2 == v, k
        if ttl == -1:
            assert ttl2 == -1, k
        else:
            # Absolute expiries survive: only the time that passed is gone.
            assert ttl - 600_000 < ttl2 <= ttl, k


def bgsave_done(c):
    return info_field(c, "zdb_bgsave_in_progress", "persistence") == 0


def bgsave_status(c):
    info = c.call("INFO", "persistence").decode()
    return re.search(r"^zdb_last_bgsave_status:(\w+)", info, re.M).group(1)


def child_pid_from_log(srv, count=1):
    log = srv.wait_for_log("Background saving started by pid", count=count)
    return int(re.findall(r"Background saving started by pid (\d+)", log)[count - 1])


def restart(start_server, srv, config=()):
    """A new server on srv's directory, once it has loaded the data set (its
    port answers during the load already)."""
    again = start_server(workdir=srv.dir, config=config, wait_ready=False)
    again.wait_for_log("Ready to accept connections", timeout=120)
    return again


def temp_files(directory):
    return [f for f in os.listdir(directory) if re.fullmatch(r"temp-\d+\.zdb", f)]


ROUND_TRIP_CONFIG = [NO_SAVE_POINTS, "list-compress-depth 1", "list-max-ziplist-size 16"]


@pytest.mark.parametrize("how", ["save", "bgsave", "shutdown save", "debug reload"])
def test_round_trip_of_every_type_and_encoding(start_server, how):
    srv = start_server(config=ROUND_TRIP_CONFIG)
    with srv.client() as c:
        fill(c)
        encodings = {v[1].decode() for v in keyspace(c).values()}
        # The data set really holds every encoding the types have.
        assert {"int", "embstr", "raw", "quicklist", "intset", "hashtable", "ziplist",
                "skiplist", "stream"} <= encodings
        before, digest = keyspace(c), c.call("DEBUG", "DIGEST")
        if how == "save":
            assert c.call("SAVE") == "OK"
        elif how == "bgsave":
            assert c.call("BGSAVE") == "Background saving started"
            wait_until(lambda: bgsave_done(c), "the background save")
            assert bgsave_status(c) == "ok"
        elif how == "debug reload":
            assert c.call("DEBUG", "RELOAD") == "OK"
            assert c.call("DEBUG", "DIGEST") == digest
            assert_same_keyspace(before, keyspace(c))
            return
        else:
            c.send("SHUTDOWN", "SAVE")
    if how == "shutdown save":
        assert srv.wait_exit() == 0
    else:
        srv.stop()
    assert "DB saved on disk" in srv.log()

    again = restart(start_server, srv, ROUND_TRIP_CONFIG)
    assert "DB loaded from disk" in again.log()
    with again.client() as c:
        assert c.call("DEBUG", "DIGEST") == digest
        assert_same_keyspace(before, keyspace(c))


@pytest.mark.parametrize("policy, probe", [("allkeys-lru", "IDLETIME"), ("allkeys-lfu", "FREQ")])
def test_access_history_survives_a_restart(start_server, policy, probe):
    import time
    cfg = [NO_SAVE_POINTS, "maxmemory-policy " + policy, "lfu-log-factor 0"]
    srv = start_server(config=cfg)
    with srv.client() as c:
        c.call("SET", "k", "v")
        if probe == "FREQ":
            for _ in range(40):  # with log factor 0 each access counts
                c.call("GET", "k")
        else:
            time.sleep(2.5)  # idle seconds to carry over, not a timing check
        before = c.call("OBJECT", probe, "k")
        assert c.call("SAVE") == "OK"
    srv.stop()
    again = restart(start_server, srv, cfg)
    with again.client() as c:
        after = c.call("OBJECT", probe, "k")
    assert before >= 2
    if probe == "FREQ":
        assert after >= before - 1  # one decay step if a minute turned
    else:
        assert after >= before


def test_bgsave_holds_the_data_set_of_its_start(start_server):
    cfg = [NO_SAVE_POINTS, "zdbcompression no"]
    srv = start_server(config=cfg)
    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 1000)
        digest = c.call("DEBUG", "DIGEST")
        lastsave = c.call("LASTSAVE")
        c.call("CONFIG", "SET", "zdb-key-save-delay", 3000)  # about 3 s of saving
        assert c.call("BGSAVE") == "Background saving started"
        # One child at a time, whatever asks.
        for cmd in (("BGSAVE",), ("BGSAVE", "schedule"), ("SAVE",)):
            assert c.execute(*cmd) == TokaError("ERR Background save already in progress")
        writes = 0
        for i in range(100):
            c.call("SET", "key:%d" % i, "changed")
            c.call("SET", "new:%d" % i, "x")
            c.call("DEL", "key:%d" % (500 + i))
            writes += 3
        assert not bgsave_done(c), "the save ended too soon to show anything"
        assert info_field(c, "current_save_keys_total", "persistence") == 1000
        assert info_field(c, "zdb_current_bgsave_time_sec", "persistence") >= 0
        wait_until(lambda: bgsave_done(c), "the background save")
        assert bgsave_status(c) == "ok"
        with srv.client() as other:  # the child left our listener alone
            assert other.call("PING") == "PONG"
        # The writes made meanwhile are not in the file: still to be saved.
        assert info_field(c, "zdb_changes_since_last_save", "persistence") == writes
        assert c.call("LASTSAVE") >= lastsave
        assert info_field(c, "total_forks", "stats") >= 1
        assert info_field(c, "zdb_current_bgsave_time_sec", "persistence") == -1
        assert info_field(c, "zdb_last_bgsave_time_sec", "persistence") >= 0
        assert c.execute("BGSAVE", "now") == TokaError("ERR syntax error")
    srv.stop()
    assert "Background saving terminated with success" in srv.log()
    again = restart(start_server, srv, cfg)
    with again.client() as c:
        assert c.call("DEBUG", "DIGEST") == digest
        assert c.call("GET", "key:1") == b"value:1"


@pytest.mark.parametrize("failure", ["child killed", "directory removed"])
def test_failed_bgsave_refuses_writes_until_a_good_save(start_server, tmp_path, failure):
    data = tmp_path / "data"
    data.mkdir()
    srv = start_server(config=['dir "%s"' % data, "zdbcompression no"])  # default save points
    with srv.client() as c:
        c.call("SET", "k", "v")
        lastsave = c.call("LASTSAVE")
        if failure == "child killed":
            c.call("DEBUG", "POPULATE", 500)
            c.call("CONFIG", "SET", "zdb-key-save-delay", 20000)
            assert c.call("BGSAVE") == "Background saving started"
            os.kill(child_pid_from_log(srv), signal.SIGKILL)
        else:
            shutil.rmtree(data)
            assert c.call("BGSAVE") == "Background saving started"
        wait_until(lambda: bgsave_done(c) and bgsave_status(c) == "err", "the failed save")
        if failure == "child killed":
            srv.wait_for_log("Background saving terminated by signal 9")
            wait_until(lambda: not temp_files(data), "the temporary file removed")
        else:
            srv.wait_for_log("Background saving error")

        assert c.call("LASTSAVE") == lastsave  # only a good save moves it
        misconf = c.execute("SET", "k", "v2")
        assert isinstance(misconf, TokaError) and str(misconf).startswith(
            "MISCONF Zolva is configured to save ZDB snapshots, but it is currently not able to persist on disk.")
        assert c.execute("PING") == misconf
        assert c.call("GET", "k") == b"v"  # reads go on
        c.call("CONFIG", "SET", "stop-writes-on-bgsave-error", "no")
        assert c.call("SET", "k", "v2") == "OK"
        c.call("CONFIG", "SET", "stop-writes-on-bgsave-error", "yes")
        assert c.execute("SET", "k", "v3") == misconf

        data.mkdir(exist_ok=True)
        c.call("CONFIG", "SET", "dir", str(data))
        c.call("CONFIG", "SET", "zdb-key-save-delay", 0)
        assert c.call("BGSAVE") == "Background saving started"
        wait_until(lambda: bgsave_done(c) and bgsave_status(c) == "ok", "the good save")
        assert c.call("SET", "k", "v3") == "OK"
        assert c.call("PING") == "PONG"


def test_snapshot_child_stopped_by_flushall(start_server):
    srv = start_server(config=["zdbcompression no"])  # default save points
    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 500)
        c.call("CONFIG", "SET", "zdb-key-save-delay", 20000)
        assert c.call("BGSAVE") == "Background saving started"
        child = child_pid_from_log(srv)
        wait_until(lambda: "temp-%d.zdb" % child in temp_files(srv.dir), "the child's temporary file")
        assert c.call("FLUSHALL") == "OK"
        srv.wait_for_log("Background saving terminated by signal %d" % signal.SIGUSR1)
        wait_until(lambda: bgsave_done(c), "the child reaped")
        # Stopped by us: not a failure, and its file is gone.
        assert bgsave_status(c) == "ok"
        wait_until(lambda: not temp_files(srv.dir), "the temporary file removed")
        assert c.call("SET", "after", "1") == "OK"
        c.send("SHUTDOWN", "NOSAVE")
    srv.wait_exit()
    again = restart(start_server, srv)
    with again.client() as c:
        # FLUSHALL saved the empty data set: the flushed keys stay gone.
        assert c.call("DBSIZE") == 0


@pytest.mark.parametrize("config, how, saved", [
    ([], "SHUTDOWN", True),
    ([], "SHUTDOWN NOSAVE", False),
    ([], "SIGTERM", True),
    ([NO_SAVE_POINTS], "SHUTDOWN", False),
    ([NO_SAVE_POINTS], "SIGTERM", False),
    ([NO_SAVE_POINTS], "SHUTDOWN SAVE", True),
])
def test_shutdown_saves_when_asked_or_with_save_points(start_server, config, how, saved):
    srv = start_server(config=config)
    with srv.client() as c:
        c.call("SET", "k", "v")
        if how == "SIGTERM":
            srv.send_signal(signal.SIGTERM)
        else:
            c.send(*how.split())
            with pytest.raises(ConnectionError):
                c.read_reply()
    assert srv.wait_exit() == 0
    assert os.path.exists(os.path.join(srv.dir, "dump.zdb")) == saved
    again = restart(start_server, srv, config)
    with again.client() as c:
        assert c.call("GET", "k") == (b"v" if saved else None)


def test_shutdown_stops_a_running_child_and_saves_itself(start_server):
    srv = start_server(config=["zdbcompression no"])  # default save points
    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 500)
        c.call("CONFIG", "SET", "zdb-key-save-delay", 20000)
        assert c.call("BGSAVE") == "Background saving started"
        child = child_pid_from_log(srv)
        wait_until(lambda: "temp-%d.zdb" % child in temp_files(srv.dir), "the child's temporary file")
        c.call("CONFIG", "SET", "zdb-key-save-delay", 0)
        c.send("SHUTDOWN")
    assert srv.wait_exit() == 0
    assert "There is a child saving an .zdb. Killing it!" in srv.log()
    assert not temp_files(srv.dir)
    again = restart(start_server, srv)
    with again.client() as c:
        assert c.call("DBSIZE") == 500


def test_shutdown_that_cannot_save_keeps_serving(start_server, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    srv = start_server(config=['dir "%s"' % data])
    with srv.client() as c:
        c.call("SET", "k", "v")
        shutil.rmtree(data)
        assert c.execute("SHUTDOWN") == TokaError("ERR Errors trying to SHUTDOWN. Check logs.")
        assert c.execute("SAVE") == TokaError("ERR")
        assert "Error trying to save the DB, can't exit." in srv.log()
        assert "Failed opening the ZDB file dump.zdb" in srv.log()
        assert c.call("GET", "k") == b"v"
        data.mkdir()
        c.call("CONFIG", "SET", "dir", str(data))
        c.send("SHUTDOWN")
    assert srv.wait_exit() == 0
    assert os.path.exists(data / "dump.zdb")


def test_save_point_starts_a_background_save(start_server):
    srv = start_server(config=["save 1 2"])
    with srv.client() as c:
        lastsave = c.call("LASTSAVE")
        c.call("SET", "a", "1")
        c.call("SET", "b", "2")
        srv.wait_for_log("2 changes in 1 seconds. Saving...")
        srv.wait_for_log("Background saving terminated with success")
        wait_until(lambda: bgsave_done(c), "the save reaped")
        assert c.call("LASTSAVE") > lastsave
        assert info_field(c, "zdb_changes_since_last_save", "persistence") == 0
    assert os.path.exists(os.path.join(srv.dir, "dump.zdb"))


def test_clients_get_loading_while_a_big_file_loads(start_server):
    cfg = [NO_SAVE_POINTS, "zdbcompression no"]
    srv = start_server(config=cfg)
    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 3000, "key", 10000)  # about 30 MB of file
        assert c.call("SAVE") == "OK"
    srv.stop()

    slow = start_server(workdir=srv.dir, config=cfg + ["key-load-delay 2000"], wait_ready=False)
    wait_until(slow.port_answers, "the listener during the load")
    with slow.client() as c:
        assert c.execute("GET", "key:1") == TokaError("LOADING Zolva is loading the dataset in memory")
        info = c.call("INFO", "persistence").decode()
        assert "loading:1\r\n" in info
        assert re.search(r"^loading_total_bytes:(\d+)", info, re.M).group(1) == \
            str(os.path.getsize(os.path.join(srv.dir, "dump.zdb")))
        for field in ("loading_start_time", "loading_loaded_bytes", "loading_loaded_perc",
                      "loading_eta_seconds", "loading_zdb_used_mem"):
            assert re.search(r"^%s:[\d.]+\r$" % field, info, re.M), field
    slow.wait_for_log("Ready to accept connections", timeout=120)
    with slow.client() as c:
        assert c.call("DBSIZE") == 3000
        assert "loading:0\r\n" in c.call("INFO", "persistence").decode()


def _truncate(data):
    return data[:len(data) // 2]


def _flip_in_value(data):
    at = data.index(b"x" * 64) + 10  # inside a stored string, past its header
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def _not_a_snapshot(data):
    return b"this is not a snapshot file\n" * 10


@pytest.mark.parametrize("damage, reason", [
    (_truncate, "Unexpected EOF reading ZDB file"),
    (_flip_in_value, "ZDB CRC error"),
    (_not_a_snapshot, "Fatal error loading the DB: Invalid argument. Exiting."),
])
def test_damaged_file_stops_the_start(start_server, damage, reason):
    cfg = [NO_SAVE_POINTS, "zdbcompression no"]
    srv = start_server(config=cfg)
    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 200)
        c.call("SET", "big", "x" * 5000)
        assert c.call("SAVE") == "OK"
    srv.stop()
    path = os.path.join(srv.dir, "dump.zdb")
    with open(path, "rb") as f:
        data = f.read()
    with open(path, "wb") as f:
        f.write(damage(data))

    broken = start_server(workdir=srv.dir, config=cfg, wait_ready=False)
    assert broken.wait_exit() != 0
    assert reason in broken.log()
    assert "Ready to accept connections" not in broken.log()


def _zdb(body):
    return b"ZOLVA0009" + body + b"\xff" + b"\0" * 8  # checksum off


_KV = b"\x00\x01k\x01v"  # string k = v


@pytest.mark.parametrize("name, body, report", [
    ("dump.zdb", b"\xfe\x00\x10", ["--- ZDB ERROR DETECTED ---", "Invalid object type: 16"]),
    # The preamble's failure is checked in the append-only file itself.
    ("appendonly.aof", b"\xfe\x00\x10", ["--- ZDB ERROR DETECTED ---", "Invalid object type: 16"]),
    # Sound to the checker, yet the load failed: still no success.
    ("dump.zdb", b"\xfe\x00" + _KV + _KV, ["\\o/ ZDB looks OK! \\o/"]),
], ids=["snapshot", "aof-preamble", "duplicate-key"])
def test_failed_load_ends_with_the_check_of_that_file(start_server, tmp_path, name, body, report):
    with open(os.path.join(tmp_path, name), "wb") as f:
        f.write(_zdb(body))
    cfg = [NO_SAVE_POINTS] + (["appendonly yes"] if name.endswith(".aof") else [])
    broken = start_server(workdir=tmp_path, config=cfg, wait_ready=False)
    assert broken.wait_exit() == 1
    out = broken.stdout()
    assert "Checking ZDB file %s" % name in out, out
    for text in report:
        assert text in out, out
    assert "Ready to accept connections" not in broken.log()


def test_file_of_many_read_windows_loads_whole_and_damage_deep_in_it_is_caught(start_server):
    """A file is read a megabyte window at a time by a reading thread that
    also checksums the windows ahead of the decoder: a file of many windows
    loads whole, and a byte flipped several windows in (inside a value, where
    only the checksum can tell) still stops the start."""
    cfg = [NO_SAVE_POINTS, "zdbcompression no"]
    srv = start_server(config=cfg)
    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 2000, "key", 5000)  # about 10 MB of file
        digest = c.call("DEBUG", "DIGEST")
        assert c.call("SAVE") == "OK"
    srv.stop()
    path = os.path.join(srv.dir, "dump.zdb")
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) > 9 * 1024 * 1024

    again = start_server(workdir=srv.dir, config=cfg)
    again.wait_for_log("Ready to accept connections", timeout=120)
    with again.client() as c:
        assert c.call("DBSIZE") == 2000
        assert c.call("DEBUG", "DIGEST") == digest
    again.stop()

    at = data.index(b"\0" * 64, 7 * 1024 * 1024) + 10  # zero padding of a value
    with open(path, "wb") as f:
        f.write(data[:at] + b"\x01" + data[at + 1:])
    broken = start_server(workdir=srv.dir, config=cfg, wait_ready=False)
    assert broken.wait_exit() != 0
    assert "ZDB CRC error" in broken.log()


def test_debug_reload_options(server):
    with server.client() as c:
        c.call("SET", "a", "1")
        assert c.execute("DEBUG", "RELOAD", "FAST") == TokaError(
            "ERR DEBUG RELOAD only supports the MERGE, NOFLUSH and NOSAVE options.")
        assert c.call("DEBUG", "RELOAD") == "OK"
        c.call("SET", "a", "2")
        c.call("SET", "b", "2")
        # NOSAVE loads the older file over what is there now, MERGE lets
        # the file's keys replace the live ones.
        assert c.call("DEBUG", "RELOAD", "NOSAVE", "NOFLUSH", "MERGE") == "OK"
        assert (c.call("GET", "a"), c.call("GET", "b")) == (b"1", b"2")
        assert c.call("DEBUG", "RELOAD", "nosave") == "OK"
        assert (c.call("GET", "a"), c.call("GET", "b")) == (b"1", None)
    assert "DB reloaded by DEBUG RELOAD" in server.log()


def test_checksum_validation_can_be_skipped(server):
    with server.client() as c:
        c.call("CONFIG", "SET", "zdbcompression", "no")
        c.call("SET", "k", "x" * 100)
        assert c.call("SAVE") == "OK"
        path = os.path.join(server.dir, "dump.zdb")
        with open(path, "rb") as f:
            data = f.read()
        at = data.index(b"x" * 100) + 50
        with open(path, "wb") as f:
            f.write(data[:at] + b"y" + data[at + 1:])
        assert c.call("DEBUG", "SET-SKIP-CHECKSUM-VALIDATION", 1) == "OK"
        assert c.call("DEBUG", "RELOAD", "NOSAVE") == "OK"
        assert c.call("GET", "k") == b"x" * 50 + b"y" + b"x" * 49
