"""The append-only file: every family of writes replayed after a restart,
with and without a rewrite (as commands or behind a zdb preamble); the
records it holds (absolute expiries, the SELECT rule, batched rewrites); a
damaged tail cut or refused by aof-load-truncated; a rewrite under writes
losing nothing; switching the log on and off at run time; BGREWRITEAOF
around other children; INFO fields."""

import os
import re
import signal
import threading
import time

import pytest

from conftest import info_field, wait_until
from test_snapshot import NO_SAVE_POINTS, assert_same_keyspace, fill
from test_snapshot import keyspace as snapshot_keyspace
from toka import TokaError

AOF = "appendonly.aof"
ALWAYS = [NO_SAVE_POINTS, "appendonly yes", "appendfsync always"]


def keyspace(c, dbs=16):
    return snapshot_keyspace(c, dbs, seen_times=False)


def aof_path(srv):
    return os.path.join(srv.dir, AOF)


def records(data):
    """The commands of a file without preamble, as lists of bytes."""
    out, pos = [], 0
    while pos < len(data):
        assert data[pos:pos + 1] == b"*", (pos, data[pos:pos + 20])
        end = data.index(b"\r\n", pos)
        n = int(data[pos + 1:end])
        pos = end + 2
        args = []
        for _ in range(n):
            end = data.index(b"\r\n", pos)
            size = int(data[pos + 1:end])
            args.append(data[end + 2:end + 2 + size])
            pos = end + 2 + size + 2
        out.append(args)
    return out


def file_records(srv):
    with open(aof_path(srv), "rb") as f:
        return records(f.read())


def rewrite_done(c):
    return (info_field(c, "aof_rewrite_in_progress", "persistence") == 0
            and info_field(c, "aof_rewrite_scheduled", "persistence") == 0)


def persistence(c, name):
    info = c.call("INFO", "persistence").decode()
    return re.search(r"^%s:(\S+)" % name, info, re.M).group(1)


def bgrewrite(c):
    assert c.call("BGREWRITEAOF") in ("Background append only file rewriting started",
                                      "Background append only file rewriting scheduled")
    wait_until(lambda: rewrite_done(c), "the rewrite to finish", timeout=120)
    assert persistence(c, "aof_last_bgrewrite_status") == "ok"


def restart(start_server, srv, config=ALWAYS, kill=True):
    """A new server on srv's directory; the old one dies by SIGKILL so that
    nothing but what was already written can survive."""
    if kill:
        srv.stop(signal.SIGKILL)
    again = start_server(workdir=srv.dir, config=config, wait_ready=False)
    again.wait_for_log("Ready to accept connections", timeout=120)
    return again


def more_writes(c):
    """Commands whose replay is not a plain re-execution: transactions,
    relative expiries, pops, moves, deletions, flushes, counters."""
    c.call("SELECT", 1)
    c.call("MULTI")
    c.call("INCRBY", "counter", 5)
    c.call("INCRBYFLOAT", "float", "1.5")
    c.call("APPEND", "str:short", "!")
    c.call("EXEC")
    c.call("EXPIRE", "str:int", 3600)
    c.call("SET", "px", "v", "PX", 3600000)
    c.call("SETEX", "ex", 3600, "v")
    c.call("LPOP", "list:small")
    c.call("LMOVE", "list:big", "moved", "LEFT", "RIGHT")
    c.call("SPOP", "set:str")
    c.call("ZINCRBY", "zset:small", 2, "b")
    c.call("HDEL", "hash:small", "f")
    c.call("DEL", "hash:long")
    c.call("RENAME", "str:empty", "renamed")
    c.call("SETBIT", "bits", 7, 1)
    c.call("PERSIST", "list:small")
    c.call("FLUSHDB")  # db 1 ends empty
    c.call("SELECT", 2)
    c.call("INCR", "counter")
    c.call("SET", "gone", "x", "PX", 1)
    c.call("SELECT", 0)


@pytest.mark.parametrize("rewrite", ["none", "preamble", "commands"])
def test_every_family_survives_a_kill(start_server, rewrite):
    config = ALWAYS + ["list-max-ziplist-size 16",
                       "aof-use-zdb-preamble %s" % ("no" if rewrite == "commands" else "yes")]
    srv = start_server(config=config)
    with srv.client() as c:
        fill(c, dbs=3)
        if rewrite != "none":
            bgrewrite(c)
            with open(aof_path(srv), "rb") as f:
                assert f.read(5) == (b"ZOLVA" if rewrite == "preamble" else b"*2\r\n$")
        more_writes(c)
        time.sleep(0.01)  # "gone" expires
        before = keyspace(c, dbs=3)
    again = restart(start_server, srv, config)
    with again.client() as c:
        assert_same_keyspace(before, keyspace(c, dbs=3))
        # The file holds absolute expiries: replaying it again, on the live
        # server, gives the very same data set, deadlines included.
        digest = c.call("DEBUG", "DIGEST")
        assert c.call("DEBUG", "LOADAOF") == "OK"
        assert c.call("DEBUG", "DIGEST") == digest


def test_records_of_expiries_select_and_rewrite_batches(start_server):
    srv = start_server(config=ALWAYS + ["aof-use-zdb-preamble no"])
    with srv.client() as c:
        t0 = int(time.time() * 1000)
        c.call("SET", "k", "v")
        c.call("EXPIRE", "k", 100)
        c.call("PEXPIRE", "k", 5000)
        c.call("EXPIREAT", "k", 4000000000)
        c.call("PEXPIREAT", "k", 4000000000123)
        c.call("SELECT", 3)
        c.call("SET", "a", 1)
        c.call("SET", "b", 2)
        t1 = int(time.time() * 1000)
        recs = file_records(srv)
        assert recs[0] == [b"SELECT", b"0"]
        assert recs[1] == [b"SET", b"k", b"v"]
        for rec, (lo, hi) in zip(recs[2:4], [(t0 + 100000, t1 + 100000), (t0 + 5000, t1 + 5000)]):
            assert rec[:2] == [b"PEXPIREAT", b"k"] and lo <= int(rec[2]) <= hi
        assert recs[4] == [b"PEXPIREAT", b"k", b"4000000000000"]
        assert recs[5] == [b"PEXPIREAT", b"k", b"4000000000123"]
        # two writes to database 3: one SELECT
        assert recs[6:] == [[b"SELECT", b"3"], [b"SET", b"a", b"1"], [b"SET", b"b", b"2"]]

        c.call("FLUSHALL")
        c.call("SELECT", 0)
        c.call("RPUSH", "l", *range(130))
        c.call("HSET", "h", *[x for i in range(65) for x in ("f%d" % i, i)])
        c.call("PEXPIRE", "l", 100000)
        bgrewrite(c)
        recs = file_records(srv)
        assert recs[0] == [b"SELECT", b"0"]
        by_key = {}
        for r in recs[1:]:
            by_key.setdefault(r[1], []).append(r)
        assert [len(r) for r in by_key[b"l"]] == [66, 66, 4, 3]
        assert by_key[b"l"][-1][0] == b"PEXPIREAT"
        assert [b for r in by_key[b"l"][:3] for b in r[2:]] == [str(i).encode() for i in range(130)]
        assert [len(r) for r in by_key[b"h"]] == [130, 4]
        # a write after the rewrite selects its database again
        c.call("SET", "after", "x")
        assert file_records(srv)[-2:] == [[b"SELECT", b"0"], [b"SET", b"after", b"x"]]


TAIL = b"*3\r\n$3\r\nSET\r\n$4\r\nlast\r\n$1\r\nx\r\n"
TRUNCATIONS = {
    # name: (bytes appended after the sound part)
    "no final CR LF": TAIL[:-2],
    "inside an argument": TAIL[:-6],
    "inside a header": b"*3\r\n$3",
    "MULTI without EXEC": b"*1\r\n$5\r\nMULTI\r\n" + TAIL,
}


@pytest.mark.parametrize("case", sorted(TRUNCATIONS))
def test_truncated_tail_is_cut_or_refused(start_server, case):
    srv = start_server(config=ALWAYS + ["aof-use-zdb-preamble no"])
    with srv.client() as c:
        c.call("SET", "a", "1")
        c.call("SELECT", 2)
        c.call("RPUSH", "l", "x", "y")
    srv.stop(signal.SIGKILL)
    path = aof_path(srv)
    sound = os.path.getsize(path)
    with open(path, "ab") as f:
        f.write(TRUNCATIONS[case])

    refused = start_server(workdir=srv.dir, config=ALWAYS + ["aof-load-truncated no"], wait_ready=False)
    assert refused.wait_exit() == 1
    assert "Unexpected end of file reading the append only file" in refused.log()
    assert os.path.getsize(path) == sound + len(TRUNCATIONS[case])

    again = start_server(workdir=srv.dir, config=ALWAYS, wait_ready=False)
    log = again.wait_for_log("Ready to accept connections", timeout=60)
    assert "!!! Truncating the AOF at offset %d !!!" % sound in log
    assert "AOF loaded anyway because aof-load-truncated is enabled" in log
    assert os.path.getsize(path) == sound
    with again.client() as c:
        assert c.call("GET", "a") == b"1"
        c.call("SELECT", 2)
        assert c.call("LRANGE", "l", 0, -1) == [b"x", b"y"]
        assert c.call("EXISTS", "last") == 0
        c.call("SET", "new", "v")  # appended after the cut: the file stays sound
    third = restart(start_server, again)
    with third.client() as c:
        c.call("SELECT", 2)
        assert c.call("GET", "new") == b"v"


@pytest.mark.parametrize("content, message", [
    (b"", None),
    (b"*1\r\n$7\r\nNOSUCHC\r\n", "Unknown command 'NOSUCHC' reading the append only file"),
    (b"*1\r\n$8\r\nSHUTDOWN\r\n", "Command 'SHUTDOWN' does not belong in the append only file"),
    (b"*4\r\n$6\r\nCONFIG\r\n$3\r\nSET\r\n$3\r\ndir\r\n$4\r\n/tmp\r\n",
     "Command 'CONFIG' does not belong in the append only file"),
    (b"+OK\r\n", "Bad file format reading the append only file"),
    (b"*2\r\n$3\r\nDEL\r\n$-5\r\n", "Bad file format reading the append only file"),
    (b"*1\r\n$4\r\nPING\r\r", "Bad file format reading the append only file"),
])
def test_empty_and_malformed_files(start_server, tmp_path, content, message):
    with open(tmp_path / AOF, "wb") as f:
        f.write(content)
    srv = start_server(workdir=tmp_path, config=ALWAYS, wait_ready=False)
    if message is None:
        log = srv.wait_for_log("Ready to accept connections")
        # An empty file is a load like any other, and says so.
        assert re.search(r"DB loaded from append only file: \d+\.\d{3} seconds", log)
        with srv.client() as c:
            assert c.call("DBSIZE") == 0
    else:
        assert srv.wait_exit() == 1
        assert message in srv.log()


def test_rewrite_during_heavy_writes_loses_nothing(start_server):
    # A slow child (a delay per key) leaves time for many commands to travel
    # through the pipes and the parent's buffer while it runs.
    config = ALWAYS + ["zdb-key-save-delay 200"]
    srv = start_server(config=config)
    stop = threading.Event()
    acked = {"n": 0}

    def writer():
        with srv.client() as w:
            i = 0
            while not stop.is_set():
                batch = [("RPUSH", "log", "e%d" % j) for j in range(i, i + 50)] + [("INCRBY", "n", 50)]
                w.pipeline(*batch)
                i += 50
                acked["n"] = i

    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 2000)
        t = threading.Thread(target=writer)
        t.start()
        try:
            wait_until(lambda: acked["n"] > 500, "writes before the rewrite")
            assert c.call("BGREWRITEAOF") == "Background append only file rewriting started"
            with pytest.raises(TokaError, match="already in progress"):
                c.call("BGREWRITEAOF")
            wait_until(lambda: rewrite_done(c), "the rewrite to finish", timeout=120)
            assert persistence(c, "aof_last_bgrewrite_status") == "ok"
            wait_until(lambda: acked["n"] > 0, "writes after the rewrite")
        finally:
            stop.set()
            t.join()
        assert "Background AOF rewrite finished successfully" in srv.log()
        total = acked["n"]
        assert int(c.call("GET", "n")) == total
        digest = c.call("DEBUG", "DIGEST")
    again = restart(start_server, srv, config)
    with again.client() as c:
        assert c.call("LLEN", "log") == total
        assert c.call("LRANGE", "log", -1, -1) == [b"e%d" % (total - 1)]
        assert c.call("DEBUG", "DIGEST") == digest
        assert c.call("DBSIZE") == 2002


@pytest.mark.parametrize("preamble", ["yes", "no"])
def test_switching_on_and_off_at_run_time(start_server, preamble):
    srv = start_server(config=[NO_SAVE_POINTS, "appendfsync always", "aof-use-zdb-preamble " + preamble])
    with srv.client() as c:
        c.call("SET", "before", "1")
        c.call("RPUSH", "l", "a", "b")
        assert persistence(c, "aof_enabled") == "0"
        assert c.call("CONFIG", "SET", "appendonly", "yes") == "OK"
        c.call("SET", "during", "2")  # while the first rewrite may still run
        wait_until(lambda: rewrite_done(c), "the first rewrite", timeout=60)
        assert persistence(c, "aof_enabled") == "1"
        c.call("SET", "after", "3")
        info = c.call("INFO", "persistence").decode()
        for field in ("aof_current_size", "aof_base_size", "aof_pending_rewrite", "aof_buffer_length",
                      "aof_rewrite_buffer_length", "aof_pending_bio_fsync", "aof_delayed_fsync"):
            assert re.search(r"^%s:\d+\r$" % field, info, re.M), field
        assert info_field(c, "aof_current_size", "persistence") == os.path.getsize(aof_path(srv))
        with open(aof_path(srv), "rb") as f:
            assert f.read(5) == (b"ZOLVA" if preamble == "yes" else b"*2\r\n$")

        assert c.call("CONFIG", "SET", "appendonly", "no") == "OK"
        size = os.path.getsize(aof_path(srv))
        c.call("SET", "unlogged", "4")
        assert os.path.getsize(aof_path(srv)) == size
        assert persistence(c, "aof_enabled") == "0"
    again = restart(start_server, srv, config=ALWAYS)
    with again.client() as c:
        assert c.call("MGET", "before", "during", "after", "unlogged") == [b"1", b"2", b"3", None]
        assert c.call("LRANGE", "l", 0, -1) == [b"a", b"b"]


def test_bgrewriteaof_waits_for_a_snapshot_child(start_server):
    srv = start_server(config=ALWAYS + ["zdb-key-save-delay 1000"])
    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 1000)
        assert c.call("BGSAVE") == "Background saving started"
        assert c.call("BGREWRITEAOF") == "Background append only file rewriting scheduled"
        assert persistence(c, "aof_rewrite_scheduled") == "1"
        c.call("CONFIG", "SET", "zdb-key-save-delay", 0)
        wait_until(lambda: rewrite_done(c), "the scheduled rewrite", timeout=120)
        log = srv.log()
        assert log.index("Background saving terminated") < log.index("Background append only file rewriting started")


def test_automatic_rewrite_on_growth(start_server):
    srv = start_server(config=ALWAYS + ["auto-aof-rewrite-min-size 20kb", "auto-aof-rewrite-percentage 100"])
    with srv.client() as c:
        for i in range(100):
            c.call("SET", "k", "x" * 500)
        srv.wait_for_log("Starting automatic rewriting of AOF on")
        wait_until(lambda: rewrite_done(c), "the automatic rewrite")
        # a rewrite kept one value of the many written over each other
        assert 0 < os.path.getsize(aof_path(srv)) < 100 * 500
        assert 0 < info_field(c, "aof_base_size", "persistence") <= info_field(c, "aof_current_size", "persistence")
        assert info_field(c, "aof_current_size", "persistence") == os.path.getsize(aof_path(srv))


def test_shutdown_flushes_and_keeps_the_log(start_server):
    config = [NO_SAVE_POINTS, "appendonly yes", "appendfsync no"]
    srv = start_server(config=config)
    with srv.client() as c:
        c.pipeline(*[("SET", "k%d" % i, i) for i in range(1000)])
    assert srv.stop() == 0
    assert "Calling fsync() on the AOF file." in srv.log()
    again = restart(start_server, srv, config, kill=False)
    with again.client() as c:
        assert c.call("DBSIZE") == 1000


def test_streams_rewritten_as_commands(start_server):
    config = ALWAYS + ["aof-use-zdb-preamble no"]
    srv = start_server(config=config)
    with srv.client() as c:
        c.call("XADD", "s", "1-1", "f", "v")
        c.call("XADD", "s", "2-2", "f", "w")
        c.call("XGROUP", "CREATE", "s", "g", "0")
        c.call("XREADGROUP", "GROUP", "g", "alice", "COUNT", 1, "STREAMS", "s", ">")
        c.call("XCLAIM", "s", "g", "alice", 0, "1-1", "TIME", 1000, "RETRYCOUNT", 4)
        c.call("XGROUP", "CREATECONSUMER", "s", "g", "idle")
        c.call("XGROUP", "CREATE", "e", "g", "$", "MKSTREAM")
        bgrewrite(c)
        by_key = {}
        for rec in file_records(srv):
            by_key.setdefault(rec[2] if rec[0] == b"XGROUP" else rec[1], []).append(rec)
        assert by_key[b"s"] == [
            [b"XADD", b"s", b"1-1", b"f", b"v"], [b"XADD", b"s", b"2-2", b"f", b"w"],
            [b"XSETID", b"s", b"2-2"],
            [b"XGROUP", b"CREATE", b"s", b"g", b"1-1"],
            [b"XGROUP", b"CREATECONSUMER", b"s", b"g", b"alice"],
            [b"XCLAIM", b"s", b"g", b"alice", b"0", b"1-1", b"TIME", b"1000", b"RETRYCOUNT", b"4", b"JUSTID", b"FORCE"],
            [b"XGROUP", b"CREATECONSUMER", b"s", b"g", b"idle"],
        ]
        assert by_key[b"e"] == [
            [b"XADD", b"e", b"MAXLEN", b"0", b"0-1", b"x", b"y"], [b"XSETID", b"e", b"0-0"],
            [b"XGROUP", b"CREATE", b"e", b"g", b"0-0"],
        ]
        before = keyspace(c, dbs=1)
    again = restart(start_server, srv, config)
    with again.client() as c:
        assert_same_keyspace(before, keyspace(c, dbs=1))
        # A pending entry whose stream entry is gone has no command form:
        # the rewrite keeps it through a zdb preamble instead.
        c.call("XDEL", "s", "1-1")
        before = keyspace(c, dbs=1)
        bgrewrite(c)
        with open(aof_path(again), "rb") as f:
            assert f.read(5) == b"ZOLVA"
    last = restart(start_server, again, config)
    with last.client() as c:
        assert_same_keyspace(before, keyspace(c, dbs=1))
        assert c.call("XPENDING", "s", "g")[0] == 1
