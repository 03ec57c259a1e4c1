"""DEBUG: the data set digest (order independence, sensitivity to every kind
of change, expiry), DIGEST-VALUE, POPULATE, PROTOCOL in both protocols,
OBJECT, ERROR, the switches, SLEEP, the crash subcommands and the errors."""

import re

import pytest

from conftest import free_port
from toka import BigNumber, Push, Set, TokaError, Verbatim

ZEROS = "0" * 40


def digest(c):
    d = c.call("DEBUG", "DIGEST")
    assert re.fullmatch(r"[0-9a-f]{40}", d)
    return d


# One command list per type, each in two orders and with two encodings
# where the type has them (a long member forces the table form).
BUILD = [
    [("SET", "s", "hello"), ("SET", "n", "12345"), ("SET", "e", "")],
    [("RPUSH", "l", "a", "b", "1", "c")],
    [("SADD", "si", "1", "2", "3"), ("SADD", "st", "x", "y", "z" * 100)],
    [("ZADD", "zz", "1", "a", "2.5", "b", "-3", "7"), ("ZADD", "zs", "1", "a", "2", "b" * 100)],
    [("HSET", "hz", "f1", "v1", "f2", "2"), ("HSET", "hh", "f1", "v1", "f2", "v" * 100)],
    [("SELECT", "3"), ("SET", "in3", "x"), ("SELECT", "0")],
]


def build(c, reverse=False):
    for group in (reversed(BUILD) if reverse else BUILD):
        for cmd in group:
            if reverse and cmd[0] in ("RPUSH",):
                c.call(*cmd)        # list order is part of the value
            elif reverse and cmd[0] in ("SADD", "HSET", "ZADD"):
                head, key, rest = cmd[0], cmd[1], list(cmd[2:])
                step = 1 if head == "SADD" else 2
                pairs = [rest[i:i + step] for i in range(0, len(rest), step)]
                for p in reversed(pairs):
                    c.call(head, key, *p)
            else:
                c.call(*cmd)


def test_digest_is_order_independent_and_sees_every_change(start_server):
    a, b = start_server(), start_server()
    with a.client() as ca, b.client() as cb:
        assert digest(ca) == ZEROS
        build(ca)
        build(cb, reverse=True)
        base = digest(ca)
        assert base != ZEROS and digest(cb) == base

        changes = [
            [("SET", "s", "hellO")],
            [("APPEND", "e", "x")],
            [("SET", "new", "")],
            [("DEL", "n")],
            [("RPUSH", "l", "d")],
            [("LSET", "l", "0", "b"), ("LSET", "l", "1", "a")],        # same members, other order
            [("SADD", "si", "4")],
            [("SREM", "st", "x")],
            [("ZADD", "zz", "2.5000001", "b")],
            [("ZADD", "zs", "3", "a")],
            [("HSET", "hz", "f2", "3")],
            [("HDEL", "hh", "f1")],
            [("MOVE", "s", "5")],
            [("SELECT", "3"), ("MOVE", "in3", "4"), ("SELECT", "0")],
            [("RENAME", "s", "s2")],
            [("EXPIRE", "l", "1000")],
        ]
        for change in changes:
            cb.call("FLUSHALL")
            build(cb)
            assert digest(cb) == base
            for cmd in change:
                cb.call(*cmd)
            assert digest(cb) != base, change


def test_encodings_do_not_change_the_digest(server):
    with server.client() as c:
        c.call("ZADD", "z", "1", "a", "2", "b", "3", "10")
        c.call("HSET", "h", "a", "1", "b", "2")
        c.call("SADD", "s", "1", "2", "3")
        small = c.call("DEBUG", "DIGEST-VALUE", "z", "h", "s")
        for key, kind in (("z", "ZADD"), ("h", "HSET"), ("s", "SADD")):
            member = "x" * 100
            args = ("0", member) if kind == "ZADD" else (member, "v") if kind == "HSET" else (member,)
            c.call(kind, key, *args)
            assert c.call("OBJECT", "ENCODING", key) in (b"skiplist", b"hashtable")
            c.call({"ZADD": "ZREM", "HSET": "HDEL", "SADD": "SREM"}[kind], key, member)
        assert c.call("DEBUG", "DIGEST-VALUE", "z", "h", "s") == small


def test_expiry_counts_but_not_its_time(server):
    with server.client() as c:
        c.call("SET", "k", "v")
        plain = digest(c)
        value = c.call("DEBUG", "DIGEST-VALUE", "k")[0]
        c.call("EXPIRE", "k", "1000")
        expiring = digest(c)
        assert expiring != plain
        assert c.call("DEBUG", "DIGEST-VALUE", "k")[0] != value
        c.call("EXPIRE", "k", "5000")
        assert digest(c) == expiring
        c.call("PERSIST", "k")
        assert digest(c) == plain


def test_digest_value(server):
    with server.client() as c:
        c.call("SET", "a", "same")
        c.call("SET", "b", "same")
        c.call("SELECT", "2")
        c.call("SET", "c", "same")
        c.call("RPUSH", "l", "same")
        da, = c.execute("DEBUG", "DIGEST-VALUE", "c")
        c.call("SELECT", "0")
        assert c.call("DEBUG", "DIGEST-VALUE", "a", "b", "missing") == [da, da, ZEROS]
        assert c.call("DEBUG", "DIGEST-VALUE") == []
        c.call("SELECT", "2")
        # The type is part of a value's digest.
        assert c.call("DEBUG", "DIGEST-VALUE", "l")[0] not in (da, ZEROS)


def test_populate(server):
    with server.client() as c:
        c.call("SET", "key:1", "mine")
        assert c.call("DEBUG", "POPULATE", "3") == "OK"
        assert c.call("MGET", "key:0", "key:1", "key:2", "key:3") == [b"value:0", b"mine", b"value:2", None]
        assert c.call("DEBUG", "POPULATE", "2", "p", "10") == "OK"
        assert c.call("GET", "p:0") == b"value:0\0\0\0"
        assert c.call("DEBUG", "POPULATE", "12", "q", "3") == "OK"
        assert c.call("GET", "q:11") == b"val"
        assert c.call("DBSIZE") == 3 + 2 + 12
        assert c.call("DEBUG", "POPULATE", "0") == "OK"
        for args in (("-1",), ("x",), ("2", "p", "-1"), ("2", "p", "x")):
            assert isinstance(c.execute("DEBUG", "POPULATE", *args), TokaError), args
        assert c.call("DBSIZE") == 17
        c.call("DEBUG", "POPULATE", "100000")
        assert c.call("DBSIZE") == 17 + 100000 - 3


PROTOCOL2 = {
    "string": b"$11\r\nHello World\r\n",
    "integer": b":12345\r\n",
    "bignum": b"$37\r\n1234567999999999999999999999999999999\r\n",
    "null": b"$-1\r\n",
    "array": b"*3\r\n:0\r\n:1\r\n:2\r\n",
    "set": b"*3\r\n:0\r\n:1\r\n:2\r\n",
    "map": b"*6\r\n:0\r\n:0\r\n:1\r\n:1\r\n:2\r\n:0\r\n",
    "attrib": b"$39\r\nSome real reply following the attribute\r\n",
    "true": b":1\r\n",
    "false": b":0\r\n",
    "verbatim": b"$25\r\nThis is a verbatim\nstring\r\n",
}

PROTOCOL3 = {
    "string": b"$11\r\nHello World\r\n",
    "integer": b":12345\r\n",
    "bignum": b"(1234567999999999999999999999999999999\r\n",
    "null": b"_\r\n",
    "array": b"*3\r\n:0\r\n:1\r\n:2\r\n",
    "set": b"~3\r\n:0\r\n:1\r\n:2\r\n",
    "map": b"%3\r\n:0\r\n#f\r\n:1\r\n#t\r\n:2\r\n#f\r\n",
    "attrib": b"|1\r\n$14\r\nkey-popularity\r\n*2\r\n$7\r\nkey:123\r\n:90\r\n"
              b"$39\r\nSome real reply following the attribute\r\n",
    "true": b"#t\r\n",
    "false": b"#f\r\n",
    "verbatim": b"=29\r\ntxt:This is a verbatim\nstring\r\n",
}


def test_protocol_replies_in_both_versions(server):
    with server.client() as c:
        for kind, raw in PROTOCOL2.items():
            c.send("DEBUG", "PROTOCOL", kind)
            assert c.read_reply_raw() == raw, kind
        assert float(c.call("DEBUG", "PROTOCOL", "double")) == 3.14159265359
        c.send("DEBUG", "PROTOCOL", "push")
        assert c.read_reply_raw() == b"*2\r\n$16\r\nserver-cpu-usage\r\n:42\r\n"
        assert c.read_reply() == b"Some real reply following the push reply"
        err = c.execute("DEBUG", "PROTOCOL", "nosuch")
        assert err == TokaError("ERR Wrong protocol type name. Please use one of the following: "
                                "string|integer|double|bignum|null|array|set|map|attrib|push|verbatim|true|false")

        reply = c.execute("HELLO", "3")
        if isinstance(reply, TokaError):
            pytest.skip("HELLO is not available in this build")
        for kind, raw in PROTOCOL3.items():
            c.send("DEBUG", "PROTOCOL", kind)
            assert c.read_reply_raw() == raw, kind
        c.send("DEBUG", "PROTOCOL", "push")
        assert c.read_reply() == Push([b"server-cpu-usage", 42])
        assert c.read_reply() == b"Some real reply following the push reply"
        assert c.call("DEBUG", "PROTOCOL", "double") == 3.14159265359
        assert c.call("DEBUG", "PROTOCOL", "SET") == Set([0, 1, 2])
        assert c.call("DEBUG", "PROTOCOL", "bignum") == BigNumber(1234567999999999999999999999999999999)
        assert c.call("DEBUG", "PROTOCOL", "verbatim") == Verbatim(b"This is a verbatim\nstring", "txt")


def test_object_error_switches_and_misc(server):
    with server.client() as c:
        c.call("RPUSH", "l", "a", "b", "c")
        c.call("SET", "s", "text")
        obj = c.call("DEBUG", "OBJECT", "l")
        assert re.fullmatch(r"Value at:0x[0-9a-f]+ refcount:1 encoding:quicklist serializedlength:\d+ "
                            r"lru:\d+ lru_seconds_idle:\d+ ql_nodes:1 ql_avg_node:3\.00 "
                            r"ql_ziplist_max:-?\d+ ql_compressed:[01] ql_uncompressed_size:\d+", obj), obj
        assert "encoding:embstr" in c.call("DEBUG", "OBJECT", "s")
        assert c.execute("DEBUG", "OBJECT", "nokey") == TokaError("ERR no such key")

        assert c.execute("DEBUG", "ERROR", "bad\nthing\rhere") == TokaError("bad thing here")
        assert c.call("DEBUG", "LOG", "hello from the test") == "OK"
        server.wait_for_log("DEBUG LOG: hello from the test")
        sizes = c.call("DEBUG", "STRUCTSIZE").decode()
        assert re.fullmatch(r"bits:64 robj:\d+ dictentry:\d+ sdshdr5:1 sdshdr8:3 sdshdr16:5 sdshdr32:9 "
                            r"sdshdr64:17 ", sizes), sizes

        stats = c.call("DEBUG", "HTSTATS", "0")
        assert stats.startswith(b"[Dictionary HT]\n") and b"[Expires HT]\n" in stats
        assert c.execute("DEBUG", "HTSTATS", "x") == TokaError("ERR value is not an integer or out of range")
        assert c.execute("DEBUG", "HTSTATS", "99") == TokaError("ERR Out of range database")
        c.call("SADD", "big", "x" * 100)
        assert len(c.call("DEBUG", "HTSTATS-KEY", "big")) > 0
        assert c.execute("DEBUG", "HTSTATS-KEY", "l") == TokaError(
            "ERR The value stored at the specified key is not represented using an hash table")
        assert c.call("DEBUG", "STRINGMATCH-TEST") == "Apparently Zolva did not crash: test passed"

        # With active expiry off, an expired key stays until touched.
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "0") == "OK"
        c.call("SET", "gone", "v", "PX", "1")
        c.call("DEBUG", "SLEEP", "0.2")
        assert c.call("DBSIZE") == 4
        assert c.call("GET", "gone") is None
        assert c.call("DEBUG", "SET-ACTIVE-EXPIRE", "1") == "OK"
        assert c.call("DEBUG", "PAUSE-CRON", "0") == "OK"
        assert c.call("DEBUG", "SLEEP", "0") == "OK"
        assert c.call("DEBUG", "SLEEP", "-5") == "OK"

        c.call("SET", "raw", "x" * 100)
        assert re.fullmatch(r"key_sds_len:3, key_sds_avail:\d+, key_zmalloc: \d+, val_sds_len:100, "
                            r"val_sds_avail:\d+, val_zmalloc: \d+", c.call("DEBUG", "SDSLEN", "raw"))
        assert "val_sds_len:4," in c.call("DEBUG", "SDSLEN", "s")
        assert c.execute("DEBUG", "SDSLEN", "l") == TokaError("ERR Not an sds encoded string.")
        assert c.execute("DEBUG", "SDSLEN", "nokey") == TokaError("ERR no such key")

        help_ = c.call("DEBUG", "HELP")
        for entry in ("DIGEST", "DIGEST-VALUE <key> [<key> ...]", "DEBUG PROTOCOL <type>", "PAUSE-CRON <0|1>"):
            assert entry in help_
        for args in (("NOSUCH",), ("DIGEST", "x"), ("OBJECT",), ("PROTOCOL",), ("SLEEP",),
                     ("POPULATE", "1", "a", "2", "3"), ("HELP", "x")):
            assert c.execute("DEBUG", *args) == TokaError(
                "ERR Unknown subcommand or wrong number of arguments for '%s'. Try DEBUG HELP." % args[0]), args


@pytest.mark.parametrize("sub, text", [
    ("PANIC", "DEBUG PANIC called at Unix time"),
    ("ASSERT", "1 == 2"),
    ("OOM", "Out Of Memory allocating"),
])
def test_crash_subcommands_stop_the_server(server, sub, text):
    server.expect_exit()
    with server.client() as c:
        c.send("DEBUG", sub)
        with pytest.raises((ConnectionError, OSError)):
            c.read_reply()
    server.wait_exit()
    assert text in server.log()


def test_restart_and_crash_and_recover(server):
    """Both replace the process image: same process, fresh start. RESTART
    shuts down first, so the final snapshot keeps the data; CRASH-AND-RECOVER
    does not: what came after the last snapshot is lost."""
    for sub, ready, value in (("RESTART", 2, "v"), ("CRASH-AND-RECOVER", 3, "v2")):
        with server.client() as c:
            c.call("SET", "k", value)
            assert c.execute("DEBUG", sub, "x") == TokaError("ERR value is not an integer or out of range")
            c.send("DEBUG", sub, "-5")
            with pytest.raises((ConnectionError, OSError)):
                c.read_reply()
        server.wait_for_log("Ready to accept connections", count=ready)
        with server.client() as c:
            assert c.call("PING") == "PONG"
            assert c.call("GET", "k") == b"v"


# They end or replace the process; test_crash_subcommands_stop_the_server and
# test_restart_and_crash_and_recover cover them.
ENDS_THE_PROCESS = {"ASSERT", "CRASH-AND-RECOVER", "OOM", "PANIC", "RESTART", "SEGFAULT"}


def test_every_subcommand_in_help_is_served(server):
    with server.client() as c:
        listed = [e for e in c.call("DEBUG", "HELP")[1:] if not e.startswith(" ")]
        assert len(listed) >= 29, listed
        for entry in listed:
            words = entry.split()
            if words[0] == "DEBUG":
                words = words[1:]
            if words[0] in ENDS_THE_PROCESS:
                continue
            # Each required argument as "0", the optional ones left out.
            args = [words[0]] + ["0" for w in words[1:] if w.startswith("<")]
            reply = c.execute("DEBUG", *args)
            assert not (isinstance(reply, TokaError) and "Unknown subcommand" in str(reply)), entry


def repl_fields(c):
    text = c.call("INFO", "replication").decode()
    return dict(l.split(":", 1) for l in text.split("\r\n") if ":" in l)


def test_change_repl_id(server):
    with server.client() as c:
        before = repl_fields(c)
        assert c.call("DEBUG", "CHANGE-REPL-ID") == "OK"
        after = repl_fields(c)
    assert re.fullmatch(r"[0-9a-f]{40}", after["master_replid"])
    assert after["master_replid"] != before["master_replid"]
    assert after["master_replid2"] == ZEROS
    assert after["second_repl_offset"] == "-1"
    assert ("#", "Changing replication IDs after receiving DEBUG change-repl-id") in \
        [(line[3], line[4]) for line in server.log_lines()]


def test_config_rewrite_force_all(start_server):
    srv = start_server(config=["hz 20"])
    with srv.client() as c:
        assert c.call("DEBUG", "CONFIG-REWRITE-FORCE-ALL") == "OK"
    text = open(srv.config_path).read()
    # Changed values and defaults alike.
    for line in ("hz 20", "slowlog-max-len 128", "appendonly no"):
        assert re.search("^%s$" % line, text, re.M), line

    port = free_port()
    bare = start_server(use_config_file=False, args=["--port", str(port)], port=port, log_to_stdout=True)
    with bare.client() as c:
        assert c.execute("DEBUG", "CONFIG-REWRITE-FORCE-ALL") == TokaError("ERR CONFIG-REWRITE-FORCE-ALL failed")
