"""Consumer groups and reads: XGROUP, XREADGROUP, XREAD (with BLOCK), XACK,
XPENDING, XCLAIM, XAUTOCLAIM and XINFO; the pending list is checked after
each step of a group's life."""

import pytest

from conftest import info_field, wait_blocked
from toka import TokaError

WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
INVALID_ID = TokaError("ERR Invalid stream ID specified as stream command argument")
NOGROUP_XCLAIM = TokaError("NOGROUP No such key 's' or consumer group 'g'")


@pytest.fixture
def c(server):
    with server.client() as conn:
        yield conn


@pytest.fixture
def filled(c):
    for i in range(1, 6):
        c.call("XADD", "s", "%d-0" % i, "f", "v%d" % i)
    c.call("XGROUP", "CREATE", "s", "g", "0")
    return c


def entry(i):
    return [b"%d-0" % i, [b"f", b"v%d" % i]]


def pending_ids(c, *extra):
    return [p[0] for p in c.call("XPENDING", "s", "g", "-", "+", "100", *extra)]


def test_xgroup_create_and_errors(c):
    assert c.execute("XGROUP", "CREATE", "s", "g", "$") == TokaError(
        "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the "
        "MKSTREAM option to create an empty stream automatically.")
    assert c.call("EXISTS", "s") == 0
    assert c.execute("XGROUP", "CREATE", "s", "g", "bad", "MKSTREAM") == INVALID_ID
    assert c.call("EXISTS", "s") == 0
    assert c.call("XGROUP", "CREATE", "s", "g", "$", "MKSTREAM") == "OK"
    assert c.call("XLEN", "s") == 0
    assert c.execute("XGROUP", "CREATE", "s", "g", "0") == TokaError("BUSYGROUP Consumer Group name already exists")
    assert c.execute("XGROUP", "CREATE", "s", "h", "0", "NOPE") == TokaError(
        "ERR Unknown subcommand or wrong number of arguments for 'CREATE'. Try XGROUP HELP.")
    assert c.execute("XGROUP", "FOO", "s", "g") == TokaError(
        "ERR Unknown subcommand or wrong number of arguments for 'FOO'. Try XGROUP HELP.")
    for sub in ("SETID", "CREATECONSUMER", "DELCONSUMER"):
        args = ("XGROUP", sub, "s", "nope", "x")
        assert c.execute(*args) == TokaError("NOGROUP No such consumer group 'nope' for key name 's'")
    c.call("SET", "str", "x")
    assert c.execute("XGROUP", "CREATE", "str", "g", "$") == WRONGTYPE
    help_lines = c.call("XGROUP", "HELP")
    assert help_lines[0].startswith("XGROUP <subcommand>")
    assert "CREATECONSUMER <key> <groupname> <consumer>" in help_lines

    assert c.call("XGROUP", "CREATECONSUMER", "s", "g", "alice") == 1
    assert c.call("XGROUP", "CREATECONSUMER", "s", "g", "alice") == 0
    assert c.call("XGROUP", "DELCONSUMER", "s", "g", "alice") == 0
    assert c.call("XGROUP", "DELCONSUMER", "s", "g", "nobody") == 0
    assert c.call("XGROUP", "DESTROY", "s", "g") == 1
    assert c.call("XGROUP", "DESTROY", "s", "g") == 0


def test_group_life_read_ack_claim_autoclaim(filled):
    c = filled
    # Read new entries: the group's ID moves, entries become pending.
    assert c.call("XREADGROUP", "GROUP", "g", "alice", "COUNT", "3", "STREAMS", "s", ">") == \
        [[b"s", [entry(1), entry(2), entry(3)]]]
    assert c.call("XPENDING", "s", "g") == [3, b"1-0", b"3-0", [[b"alice", b"3"]]]
    assert c.call("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">") == [[b"s", [entry(4), entry(5)]]]
    assert c.call("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">") is None
    assert c.call("XPENDING", "s", "g") == [5, b"1-0", b"5-0", [[b"alice", b"3"], [b"bob", b"2"]]]

    # Acknowledge: gone from the group's list and its owner's.
    assert c.call("XACK", "s", "g", "1-0", "4-0", "9-0") == 2
    assert c.call("XACK", "s", "g", "1-0") == 0
    assert pending_ids(c) == [b"2-0", b"3-0", b"5-0"]
    assert pending_ids(c, "bob") == [b"5-0"]
    assert c.call("XPENDING", "s", "g", "-", "+", "10", "nobody") == []

    # Claim one of alice's to carol: owner and delivery count move.
    assert c.call("XCLAIM", "s", "g", "carol", "0", "2-0") == [entry(2)]
    rows = c.call("XPENDING", "s", "g", "-", "+", "10")
    assert [(r[0], r[1], r[3]) for r in rows] == [(b"2-0", b"carol", 2), (b"3-0", b"alice", 1), (b"5-0", b"bob", 1)]
    # JUSTID leaves the count; min-idle not reached skips the entry.
    assert c.call("XCLAIM", "s", "g", "dave", "0", "2-0", "JUSTID") == [b"2-0"]
    assert c.call("XCLAIM", "s", "g", "erin", "3600000", "2-0") == []
    assert [(r[1], r[3]) for r in c.call("XPENDING", "s", "g", "2", "2", "1")] == [(b"dave", 2)]

    # Auto-claim walks the group's list: two now, then the rest.
    assert c.call("XAUTOCLAIM", "s", "g", "zed", "0", "0", "COUNT", "2") == [b"5-0", [entry(2), entry(3)]]
    assert c.call("XAUTOCLAIM", "s", "g", "zed", "0", "5-0", "JUSTID") == [b"0-0", [b"5-0"]]
    assert c.call("XPENDING", "s", "g") == [3, b"2-0", b"5-0", [[b"zed", b"3"]]]
    assert [r[3] for r in c.call("XPENDING", "s", "g", "-", "+", "10")] == [3, 2, 1]

    # Deleting a consumer drops its pending entries.
    assert c.call("XGROUP", "DELCONSUMER", "s", "g", "zed") == 3
    assert c.call("XPENDING", "s", "g") == [0, None, None, None]


def test_history_reads_and_deleted_entries(filled):
    c = filled
    c.call("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">")
    c.call("XDEL", "s", "2-0")
    hist = c.call("XREADGROUP", "GROUP", "g", "alice", "COUNT", "3", "STREAMS", "s", "0")
    assert hist == [[b"s", [entry(1), [b"2-0", None], entry(3)]]]
    assert c.call("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "4-0") == [[b"s", [entry(5)]]]
    assert c.call("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", "0") == [[b"s", []]]
    counts = {r[0]: r[3] for r in c.call("XPENDING", "s", "g", "-", "+", "10")}
    assert counts == {b"1-0": 2, b"2-0": 1, b"3-0": 2, b"4-0": 1, b"5-0": 2}
    # Claims of a deleted entry reply a null in its place.
    assert c.call("XCLAIM", "s", "g", "bob", "0", "2-0", "1-0") == [None, entry(1)]


def test_noack_and_setid(filled):
    c = filled
    assert c.call("XREADGROUP", "GROUP", "g", "alice", "NOACK", "COUNT", "2", "STREAMS", "s", ">") == \
        [[b"s", [entry(1), entry(2)]]]
    assert c.call("XPENDING", "s", "g") == [0, None, None, None]
    assert c.call("XGROUP", "SETID", "s", "g", "0") == "OK"
    assert len(c.call("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">")[0][1]) == 5
    assert c.call("XGROUP", "SETID", "s", "g", "$") == "OK"
    assert c.call("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">") is None
    # Moving the ID back redelivers: the record changes owner, count restarts.
    c.call("XGROUP", "SETID", "s", "g", "4-0")
    c.call("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">")
    rows = c.call("XPENDING", "s", "g", "5-0", "5-0", "1")
    assert [(r[1], r[3]) for r in rows] == [(b"bob", 1)]
    assert c.call("XPENDING", "s", "g", "-", "+", "10", "alice")[-1][0] == b"4-0"


@pytest.mark.parametrize("cmd,err", [
    (("XREADGROUP", "GROUP", "g", "a", "STREAMS", "s", "$"),
     "ERR The $ ID is meaningless in the context of XREADGROUP: you want to read the history of this consumer by "
     "specifying a proper ID, or use the > ID to get new messages. The $ ID would just return an empty result"),
    (("XREAD", "STREAMS", "s", ">"),
     "ERR The > ID can be specified only when calling XREADGROUP using the GROUP <group> <consumer> option."),
    (("XREAD", "GROUP", "g", "a", "STREAMS", "s", "0"),
     "ERR The GROUP option is only supported by XREADGROUP. You called XREAD instead."),
    (("XREAD", "NOACK", "STREAMS", "s", "0"),
     "ERR The NOACK option is only supported by XREADGROUP. You called XREAD instead."),
    (("XREAD", "STREAMS", "s", "t", "0"),
     "ERR Unbalanced XREAD list of streams: for each stream key an ID or '$' must be specified."),
    (("XREAD", "COUNT", "1", "s", "0"), "ERR syntax error"),
    (("XREAD", "COUNT", "x", "STREAMS", "s", "0"), "ERR value is not an integer or out of range"),
    (("XREAD", "BLOCK", "-1", "STREAMS", "s", "0"), "ERR timeout is negative"),
    (("XREADGROUP", "COUNT", "1", "COUNT", "1", "STREAMS", "s", ">"), "ERR Missing GROUP option for XREADGROUP"),
    (("XREADGROUP", "GROUP", "nope", "a", "STREAMS", "s", ">"),
     "NOGROUP No such key 's' or consumer group 'nope' in XREADGROUP with GROUP option"),
    (("XREADGROUP", "GROUP", "g", "a", "STREAMS", "missing", ">"),
     "NOGROUP No such key 'missing' or consumer group 'g' in XREADGROUP with GROUP option"),
    (("XREAD", "STREAMS", "s", "bad"), "ERR Invalid stream ID specified as stream command argument"),
    (("XREAD", "STREAMS", "str", "0"), "WRONGTYPE Operation against a key holding the wrong kind of value"),
])
def test_read_errors(filled, cmd, err):
    filled.call("SET", "str", "x")
    assert filled.execute(*cmd) == TokaError(err)
    assert filled.call("XPENDING", "s", "g") == [0, None, None, None]
    assert info_field(filled, "blocked_clients") == 0


def test_xread_without_blocking(filled):
    c = filled
    c.call("XADD", "t", "1-5", "x", "y")
    assert c.call("XREAD", "STREAMS", "missing", "$") is None
    assert c.call("XREAD", "STREAMS", "s", "$") is None
    assert c.call("XREAD", "COUNT", "1", "STREAMS", "s", "missing", "t", "0", "0", "0") == \
        [[b"s", [entry(1)]], [b"t", [[b"1-5", [b"x", b"y"]]]]]
    assert c.call("XREAD", "STREAMS", "s", "4") == [[b"s", [entry(5)]]]
    c.call("HELLO", 3)
    assert c.call("XREAD", "STREAMS", "s", "t", "4-0", "0") == {b"s": [entry(5)], b"t": [[b"1-5", [b"x", b"y"]]]}
    c.call("MULTI")
    c.call("XREAD", "BLOCK", "0", "STREAMS", "s", "$")
    assert c.call("EXEC") == [None]


def test_blocked_readers_served_in_order_and_timed_out(c, clients):
    a, b, g3, late = clients(), clients(), clients(), clients()
    c.call("XGROUP", "CREATE", "s", "g", "$", "MKSTREAM")
    a.send("XREAD", "BLOCK", "0", "STREAMS", "s", "$")
    wait_blocked(c, 1)
    b.send("XREAD", "BLOCK", "0", "STREAMS", "other", "s", "$", "$")
    wait_blocked(c, 2)
    g3.call("HELLO", 3)
    g3.send("XREADGROUP", "GROUP", "g", "carol", "BLOCK", "0", "STREAMS", "s", ">")
    wait_blocked(c, 3)
    c.call("XADD", "s", "7-1", "k", "v")
    want = [b"s", [[b"7-1", [b"k", b"v"]]]]
    assert a.read_reply() == [want]
    assert b.read_reply() == [want]
    assert g3.read_reply() == {b"s": [[b"7-1", [b"k", b"v"]]]}
    wait_blocked(c, 0)
    assert c.call("XPENDING", "s", "g") == [1, b"7-1", b"7-1", [[b"carol", b"1"]]]

    # A reader waiting after an ID the stream has not reached stays blocked.
    late.send("XREAD", "BLOCK", "0", "STREAMS", "s", "100-0")
    wait_blocked(c, 1)
    c.call("XADD", "s", "8-0", "k", "v")
    c.call("XADD", "s", "101-0", "k", "w")
    assert late.read_reply() == [[b"s", [[b"101-0", [b"k", b"w"]]]]]

    # Timed out: the null array, in both protocols.
    assert a.call("XREAD", "BLOCK", "50", "STREAMS", "s", "$") is None
    c.call("XGROUP", "CREATE", "s", "h", "$")
    assert g3.call("XREADGROUP", "GROUP", "h", "c", "BLOCK", "50", "STREAMS", "s", ">") is None
    assert info_field(c, "blocked_clients") == 0


def test_blocked_reader_of_a_missing_key_and_count(c, clients):
    r = clients()
    r.send("XREAD", "COUNT", "2", "BLOCK", "0", "STREAMS", "s", "$")
    wait_blocked(c, 1)
    c.call("MULTI")
    for i in range(1, 4):
        c.call("XADD", "s", "%d-0" % i, "f", "v%d" % i)
    c.call("EXEC")
    assert r.read_reply() == [[b"s", [entry(1), entry(2)]]]


def test_destroyed_group_wakes_its_readers(c, clients):
    r = clients()
    c.call("XGROUP", "CREATE", "s", "g", "$", "MKSTREAM")
    r.send("XREADGROUP", "GROUP", "g", "alice", "BLOCK", "0", "STREAMS", "s", ">")
    wait_blocked(c, 1)
    assert c.call("XGROUP", "DESTROY", "s", "g") == 1
    assert r.read_reply() == TokaError("NOGROUP the consumer group this client was blocked on no longer exists")
    wait_blocked(c, 0)


def test_xpending_forms_and_errors(filled):
    c = filled
    c.call("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">")
    rows = c.call("XPENDING", "s", "g", "(1-0", "(5-0", "10")
    assert [r[0] for r in rows] == [b"2-0", b"3-0", b"4-0"]
    assert all(r[2] >= 0 for r in rows)
    assert c.call("XPENDING", "s", "g", "IDLE", "3600000", "-", "+", "10") == []
    assert len(c.call("XPENDING", "s", "g", "IDLE", "0", "-", "+", "10", "alice")) == 5
    assert c.call("XPENDING", "s", "g", "-", "+", "-5") == []
    for args in (("-", "+"), ("-", "+", "10", "alice", "x"), ("IDLE", "5", "-", "+"),
                 ("-", "+", "10", "a", "b", "c", "d")):
        assert c.execute("XPENDING", "s", "g", *args) == TokaError("ERR syntax error"), args
    assert c.execute("XPENDING", "s", "nope") == TokaError("NOGROUP No such key 's' or consumer group 'nope'")
    assert c.execute("XPENDING", "s", "g", "(-", "+", "1") == INVALID_ID
    assert c.execute("XPENDING", "s", "g", "-", "(0-0", "1") == TokaError("ERR invalid end ID for the interval")


def test_xclaim_options_and_errors(filled):
    c = filled
    c.call("XREADGROUP", "GROUP", "g", "alice", "COUNT", "2", "STREAMS", "s", ">")
    assert c.execute("XCLAIM", "s", "nope", "b", "0", "1-0") == TokaError(
        "NOGROUP No such key 's' or consumer group 'nope'")
    assert c.execute("XCLAIM", "s", "g", "b", "x", "1-0") == TokaError(
        "ERR Invalid min-idle-time argument for XCLAIM")
    for opt, err in (("IDLE", "Invalid IDLE option argument for XCLAIM"),
                     ("TIME", "Invalid TIME option argument for XCLAIM"),
                     ("RETRYCOUNT", "Invalid RETRYCOUNT option argument for XCLAIM")):
        assert c.execute("XCLAIM", "s", "g", "b", "0", "1-0", opt, "x") == TokaError("ERR " + err)
    assert c.execute("XCLAIM", "s", "g", "b", "0", "1-0", "RETRYCOUNT", "-1") == TokaError(
        "ERR Invalid RETRYCOUNT option argument for XCLAIM")
    assert c.execute("XCLAIM", "s", "g", "b", "0", "1-0", "BOGUS") == TokaError(
        "ERR Unrecognized XCLAIM option 'BOGUS'")
    assert c.execute("XCLAIM", "s", "g", "b", "0", "1-0", "IDLE") == TokaError("ERR Unrecognized XCLAIM option 'IDLE'")
    assert c.execute("XCLAIM", "s", "g", "b", "0", "1-0", "LASTID", "x") == INVALID_ID
    # Nothing was claimed by the refused forms.
    assert c.call("XPENDING", "s", "g") == [2, b"1-0", b"2-0", [[b"alice", b"2"]]]

    assert c.call("XCLAIM", "s", "g", "bob", "0", "1-0", "RETRYCOUNT", "7", "IDLE", "3600000", "JUSTID") == [b"1-0"]
    row = c.call("XPENDING", "s", "g", "1-0", "1-0", "1")[0]
    assert row[1] == b"bob" and row[3] == 7 and row[2] >= 3600000
    # Not pending: passed over, unless FORCE and the entry exists.
    assert c.call("XCLAIM", "s", "g", "bob", "0", "4-0", "9-0") == []
    assert c.call("XCLAIM", "s", "g", "bob", "0", "4-0", "9-0", "FORCE") == [entry(4)]
    assert pending_ids(c, "bob") == [b"1-0", b"4-0"]
    # LASTID moves the group's delivered ID forward only.
    c.call("XCLAIM", "s", "g", "bob", "0", "1-0", "LASTID", "4-0")
    c.call("XCLAIM", "s", "g", "bob", "0", "1-0", "LASTID", "3-0")
    assert c.call("XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">") == [[b"s", [entry(5)]]]
    c.call("SET", "str", "x")
    assert c.execute("XCLAIM", "str", "g", "b", "0", "1-0") == TokaError(
        "WRONGTYPE Operation against a key holding the wrong kind of value")


def test_xautoclaim_errors(filled):
    c = filled
    for args, err in ((("x", "0"), "ERR Invalid min-idle-time argument for XAUTOCLAIM"),
                      (("0", "bad"), "ERR Invalid stream ID specified as stream command argument"),
                      (("0", "0", "COUNT", "0"), "ERR COUNT must be > 0"),
                      (("0", "0", "COUNT", "-1"), "ERR COUNT must be > 0"),
                      (("0", "0", "BOGUS"), "ERR syntax error")):
        assert c.execute("XAUTOCLAIM", "s", "g", "bob", *args) == TokaError(err), args
    assert c.execute("XAUTOCLAIM", "s", "nope", "bob", "0", "0") == TokaError(
        "NOGROUP No such key 's' or consumer group 'nope'")
    assert c.call("XAUTOCLAIM", "s", "g", "bob", "0", "0") == [b"0-0", []]


def test_xack_edge_cases(filled):
    c = filled
    c.call("XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">")
    assert c.execute("XACK", "s", "g", "1-0", "bad") == INVALID_ID
    assert c.call("XPENDING", "s", "g")[0] == 5
    assert c.call("XACK", "missing", "g", "1-0") == 0
    assert c.call("XACK", "s", "nope", "1-0") == 0
    c.call("SET", "str", "x")
    assert c.execute("XACK", "str", "g", "1-0") == WRONGTYPE


def pairs(flat):
    return {flat[i].decode(): flat[i + 1] for i in range(0, len(flat), 2)}


def test_xinfo(filled):
    c = filled
    c.call("XREADGROUP", "GROUP", "g", "alice", "COUNT", "2", "STREAMS", "s", ">")
    c.call("XGROUP", "CREATE", "s", "h", "$")
    info = pairs(c.call("XINFO", "STREAM", "s"))
    assert info["length"] == 5 and info["groups"] == 2
    assert info["last-generated-id"] == b"5-0"
    assert info["first-entry"] == entry(1) and info["last-entry"] == entry(5)
    assert info["radix-tree-keys"] == 1

    groups = [pairs(g) for g in c.call("XINFO", "GROUPS", "s")]
    assert groups == [{"name": b"g", "consumers": 1, "pending": 2, "last-delivered-id": b"2-0"},
                      {"name": b"h", "consumers": 0, "pending": 0, "last-delivered-id": b"5-0"}]
    consumers = [pairs(x) for x in c.call("XINFO", "CONSUMERS", "s", "g")]
    assert [(x["name"], x["pending"]) for x in consumers] == [(b"alice", 2)]
    assert consumers[0]["idle"] >= 0

    full = pairs(c.call("XINFO", "STREAM", "s", "FULL", "COUNT", "0"))
    assert full["entries"] == [entry(i) for i in range(1, 6)]
    g = pairs(full["groups"][0])
    assert g["pel-count"] == 2 and [p[0] for p in g["pending"]] == [b"1-0", b"2-0"]
    cons = pairs(g["consumers"][0])
    assert cons["name"] == b"alice" and [p[0] for p in cons["pending"]] == [b"1-0", b"2-0"]
    full1 = pairs(c.call("XINFO", "STREAM", "s", "FULL", "COUNT", "1"))
    assert len(full1["entries"]) == 1
    g1 = pairs(full1["groups"][0])
    assert [p[0] for p in g1["pending"]] == [b"1-0"]
    assert [p[0] for p in pairs(g1["consumers"][0])["pending"]] == [b"1-0"]

    c.call("XADD", "e", "1-1", "a", "b")
    c.call("XDEL", "e", "1-1")
    info = pairs(c.call("XINFO", "STREAM", "e"))
    assert info["first-entry"] is None and info["last-entry"] is None
    assert c.call("XINFO", "GROUPS", "e") == [] and pairs(c.call("XINFO", "STREAM", "e", "FULL"))["groups"] == []

    assert c.execute("XINFO", "STREAM", "missing") == TokaError("ERR no such key")
    assert c.execute("XINFO", "CONSUMERS", "s", "nope") == TokaError(
        "NOGROUP No such consumer group 'nope' for key name 's'")
    for args in (("FOO", "s"), ("STREAM", "s", "FULL", "LIMIT", "1"), ("GROUPS", "s", "x"), ("STREAM",)):
        assert c.execute("XINFO", *args) == TokaError(
            "ERR Unknown subcommand or wrong number of arguments for '%s'. Try XINFO HELP." % args[0]), args
    c.call("SET", "str", "x")
    assert c.execute("XINFO", "GROUPS", "str") == WRONGTYPE
    assert "GROUPS <key>" in c.call("XINFO", "HELP")


def test_served_reader_is_logged_as_its_command(c, clients):
    r = clients()
    c.call("CONFIG", "SET", "slowlog-log-slower-than", "0")
    c.call("SLOWLOG", "RESET")
    r.send("XREAD", "BLOCK", "0", "STREAMS", "s", "$")
    wait_blocked(c, 1)
    c.call("XADD", "s", "1-1", "a", "b")
    assert r.read_reply() == [[b"s", [[b"1-1", [b"a", b"b"]]]]]
    # Logged when it was served (after the XADD that served it), not when it blocked.
    logged = [e[3][0] for e in c.call("SLOWLOG", "GET", "-1")]
    assert logged.count(b"XREAD") == 1
    assert logged.index(b"XREAD") < logged.index(b"XADD")  # newest first
