"""Client-side caching: CLIENT TRACKING in default, OPTIN/OPTOUT, NOLOOP and
BCAST modes, redirection (also to a protocol 2 subscriber), flushes, the
table limit, and the argument errors."""

import time

import pytest

from toka import Push, TokaError

INVALIDATE_CHANNEL = b"__zolva__:invalidate"


def hello3(c):
    c.call("HELLO", "3")
    return c


def no_push_pending(c):
    """True when the next thing c receives is the reply to a PING."""
    return c.call("PING") == "PONG"


def info_field(c, name):
    for line in c.call("INFO", "all").decode().split("\r\n"):
        if line.startswith(name + ":"):
            return int(line.split(":")[1])
    raise AssertionError(name)


@pytest.fixture
def pair(server):
    with server.client() as a, server.client() as b:
        yield hello3(a), b


def test_default_mode_invalidates_once_per_read(pair):
    a, b = pair
    assert a.call("CLIENT", "TRACKING", "ON") == "OK"
    b.call("SET", "k", "v")
    assert a.call("GET", "k") == b"v"
    assert info_field(b, "tracking_total_keys") == 1 and info_field(b, "tracking_total_items") == 1
    b.call("SET", "k", "w")
    assert a.read_reply() == Push([b"invalidate", [b"k"]])
    b.call("SET", "k", "x")  # forgotten until read again
    assert no_push_pending(a)
    assert info_field(b, "tracking_total_keys") == 0
    # Keys are names across databases: read in 0, changed in 1.
    a.call("GET", "k")
    b.call("SELECT", "1")
    b.call("SET", "k", "y")
    assert a.read_reply() == Push([b"invalidate", [b"k"]])
    # MGET tracks each key.
    a.call("MGET", "k1", "k2")
    b.call("DEL", "k2")  # missing key: no change, nothing sent
    b.call("SET", "k2", "1")
    assert a.read_reply() == Push([b"invalidate", [b"k2"]])


def test_own_change_invalidates_after_the_reply(server):
    with server.client() as a:
        hello3(a)
        a.call("CLIENT", "TRACKING", "ON")
        a.call("GET", "k")
        a.send("SET", "k", "v")
        assert a.read_reply() == "OK"
        assert a.read_reply() == Push([b"invalidate", [b"k"]])
        # Inside a transaction: after the whole EXEC reply.
        a.call("GET", "k")
        a.call("MULTI")
        a.call("SET", "k", "1")
        a.call("INCR", "k")
        assert a.call("EXEC") == ["OK", 2]
        assert a.read_reply() == Push([b"invalidate", [b"k"]])
        # NOLOOP: nothing for its own changes, still for others'.
        a.call("CLIENT", "TRACKING", "ON", "NOLOOP")
        a.call("GET", "k")
        a.call("SET", "k", "3")
        assert no_push_pending(a)
        a.call("GET", "k")
        with server.client() as b:
            b.call("SET", "k", "4")
        assert a.read_reply() == Push([b"invalidate", [b"k"]])


def test_expiry_and_deletion_invalidate(pair):
    a, b = pair
    a.call("CLIENT", "TRACKING", "ON")
    b.call("SET", "t", "v", "PX", "50")
    b.call("SET", "d", "v")
    a.call("MGET", "t", "d")
    got = set()
    b.call("DEL", "d")
    deadline = time.monotonic() + 30
    while len(got) < 2:
        assert time.monotonic() < deadline
        a.send("PING")
        r = a.read_reply()
        while isinstance(r, Push):
            got.update(r[1])
            r = a.read_reply()
        time.sleep(0.05)
    assert got == {b"t", b"d"}


def test_flush_invalidates_every_tracking_client(server):
    with server.client() as a, server.client() as bc, server.client() as b:
        hello3(a)
        hello3(bc)
        a.call("CLIENT", "TRACKING", "ON")
        bc.call("CLIENT", "TRACKING", "ON", "BCAST")
        a.call("GET", "k")
        b.call("SELECT", "3")
        b.call("FLUSHDB")  # any database
        assert a.read_reply() == Push([b"invalidate", None])
        assert bc.read_reply() == Push([b"invalidate", None])
        assert info_field(b, "tracking_total_keys") == 0
        # The flushing client itself gets it after its reply.
        a.send("FLUSHALL")
        assert a.read_reply() == "OK"
        assert a.read_reply() == Push([b"invalidate", None])


def test_protocol_2_needs_a_redirection(server):
    with server.client() as a, server.client() as target, server.client() as b:
        # Tracking without redirection is accepted, but nothing can be sent.
        assert a.call("CLIENT", "TRACKING", "ON") == "OK"
        a.call("GET", "k")
        b.call("SET", "k", "1")
        assert no_push_pending(a)

        tid = target.call("CLIENT", "ID")
        target.send("SUBSCRIBE", INVALIDATE_CHANNEL)
        target.read_reply()
        a.call("CLIENT", "TRACKING", "ON", "REDIRECT", str(tid))
        assert a.call("CLIENT", "GETREDIR") == tid
        assert " redir=%d" % tid in [l for l in b.call("CLIENT", "LIST").decode().splitlines()
                                      if "cmd=client" in l and "flags=t" in l][0]
        a.call("GET", "k")
        b.call("SET", "k", "2")
        assert target.read_reply() == [b"message", INVALIDATE_CHANNEL, [b"k"]]
        b.call("FLUSHALL")
        assert target.read_reply_raw() == (b"*3\r\n$7\r\nmessage\r\n$20\r\n__zolva__:invalidate\r\n$-1\r\n")
        assert no_push_pending(a)


def test_broken_redirection_is_reported(server):
    with server.client() as a, server.client() as b:
        hello3(a)
        target = server.client()
        tid = target.call("CLIENT", "ID")
        a.call("CLIENT", "TRACKING", "ON", "REDIRECT", str(tid))
        a.call("GET", "k")
        target.close()
        deadline = time.monotonic() + 30
        while ("id=%d " % tid).encode() in b.call("CLIENT", "LIST"):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        b.call("SET", "k", "1")
        assert a.read_reply() == Push([b"tracking-redir-broken", tid])
        info = a.call("CLIENT", "TRACKINGINFO")
        assert list(info[b"flags"]) == [b"on", b"broken_redirect"]
        assert info[b"redirect"] == tid


def test_optin_and_optout(pair):
    a, b = pair
    a.call("CLIENT", "TRACKING", "ON", "OPTIN")
    a.call("GET", "plain")  # not tracked
    assert a.call("CLIENT", "CACHING", "YES") == "OK"
    assert list(a.call("CLIENT", "TRACKINGINFO")[b"flags"]) == [b"on", b"optin", b"caching-yes"]
    a.call("GET", "cached")  # tracked
    a.call("GET", "after")   # CACHING covered one command only
    b.call("MSET", "plain", "1", "cached", "1", "after", "1")
    assert a.read_reply() == Push([b"invalidate", [b"cached"]])
    assert no_push_pending(a)

    # CACHING YES before MULTI covers the whole transaction.
    a.call("CLIENT", "CACHING", "YES")
    a.call("MULTI")
    a.call("GET", "t1")
    a.call("GET", "t2")
    a.call("EXEC")
    b.call("MSET", "t1", "1", "t2", "1")
    got = {tuple(a.read_reply()[1]) for _ in range(2)}
    assert got == {(b"t1",), (b"t2",)}

    a.call("CLIENT", "TRACKING", "OFF")
    a.call("CLIENT", "TRACKING", "ON", "OPTOUT")
    a.call("CLIENT", "CACHING", "NO")
    a.call("GET", "skipped")
    a.call("GET", "kept")
    b.call("MSET", "skipped", "2", "kept", "2")
    assert a.read_reply() == Push([b"invalidate", [b"kept"]])
    assert no_push_pending(a)


def test_broadcast_mode_batches_per_prefix(server):
    with server.client() as a, server.client() as b:
        hello3(a)
        a.call("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "user:", "PREFIX", "acct:")
        info = a.call("CLIENT", "TRACKINGINFO")
        assert list(info[b"flags"]) == [b"on", b"bcast"]
        assert sorted(info[b"prefixes"]) == [b"acct:", b"user:"]
        assert info_field(b, "tracking_total_prefixes") == 2
        # One command, so one event-loop iteration: one message, keys sorted.
        b.call("MSET", "user:2", "x", "user:1", "x", "item:1", "x")
        assert a.read_reply() == Push([b"invalidate", [b"user:1", b"user:2"]])
        b.call("SET", "acct:9", "x")
        assert a.read_reply() == Push([b"invalidate", [b"acct:9"]])
        b.call("SET", "item:2", "x")
        assert no_push_pending(a)
        # Reads do not matter in broadcast mode.
        a.call("GET", "user:1")
        assert info_field(b, "tracking_total_keys") == 0

        # NOLOOP leaves out what the client changed itself.
        with server.client() as c:
            hello3(c)
            c.call("CLIENT", "TRACKING", "ON", "BCAST", "NOLOOP")
            c.call("SET", "mine", "1")
            assert no_push_pending(c)
            b.call("SET", "theirs", "1")
            assert c.read_reply() == Push([b"invalidate", [b"theirs"]])
        a.call("CLIENT", "TRACKING", "OFF")
        assert info_field(b, "tracking_total_prefixes") == 0
        assert info_field(b, "tracking_clients") == 0


@pytest.mark.server_config("tracking-table-max-keys 1")
def test_table_limit_evicts_keys_and_tells_their_readers(pair):
    a, b = pair
    a.call("CLIENT", "TRACKING", "ON")
    a.call("GET", "x")
    a.call("GET", "y")  # two keys: over the limit from the next command on
    b.call("PING")
    r = a.read_reply()
    assert r[0] == b"invalidate" and r[1] in ([b"x"], [b"y"])
    assert info_field(b, "tracking_total_keys") == 1


def test_tracking_info_and_getredir_when_off(server):
    with server.client() as c:
        hello3(c)
        assert c.call("CLIENT", "GETREDIR") == -1
        info = c.call("CLIENT", "TRACKINGINFO")
        assert list(info[b"flags"]) == [b"off"] and info[b"redirect"] == -1 and info[b"prefixes"] == []
        c.call("CLIENT", "TRACKING", "ON")
        assert c.call("CLIENT", "GETREDIR") == 0
        assert c.call("RESET") == "RESET"  # turns tracking off
        assert c.call("CLIENT", "GETREDIR") == -1


SYNTAX = "ERR syntax error"
TRACKING_ERRORS = [
    ([], ("ON", "BOGUS"), SYNTAX),
    ([], ("MAYBE",), SYNTAX),
    ([], ("ON", "PREFIX"), SYNTAX),
    ([], ("ON", "REDIRECT"), SYNTAX),
    ([], ("ON", "REDIRECT", "abc"), "ERR value is not an integer or out of range"),
    ([], ("ON", "REDIRECT", "0"), "ERR The client ID you want redirect to does not exist"),
    ([], ("ON", "REDIRECT", "999999"), "ERR The client ID you want redirect to does not exist"),
    ([], ("ON", "REDIRECT", "SELF", "REDIRECT", "SELF"), "ERR A client can only redirect to a single other client"),
    ([], ("ON", "PREFIX", "a"), "ERR PREFIX option requires BCAST mode to be enabled"),
    ([("ON",)], ("ON", "BCAST"),
     "ERR You can't switch BCAST mode on/off before disabling tracking for this client, and then re-enabling it "
     "with a different mode."),
    ([("ON", "BCAST")], ("ON",),
     "ERR You can't switch BCAST mode on/off before disabling tracking for this client, and then re-enabling it "
     "with a different mode."),
    ([], ("ON", "BCAST", "OPTIN"), "ERR OPTIN and OPTOUT are not compatible with BCAST"),
    ([], ("ON", "OPTIN", "OPTOUT"), "ERR You can't specify both OPTIN mode and OPTOUT mode"),
    ([("ON", "OPTIN")], ("ON", "OPTOUT"),
     "ERR You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, and then re-enabling it "
     "with a different mode."),
    ([], ("ON", "BCAST", "PREFIX", "a", "PREFIX", "ab"),
     "ERR Prefix 'a' overlaps with another provided prefix 'ab'. Prefixes for a single client must not overlap."),
    ([("ON", "BCAST", "PREFIX", "abc")], ("ON", "BCAST", "PREFIX", "ab"),
     "ERR Prefix 'ab' overlaps with an existing prefix 'abc'. Prefixes for a single client must not overlap."),
    ([("ON", "BCAST", "PREFIX", "ab", "PREFIX", "cd")], ("ON", "BCAST", "PREFIX", "c"),
     "ERR Prefix 'c' overlaps with an existing prefix 'cd'. Prefixes for a single client must not overlap."),
    ([("ON", "BCAST", "PREFIX", "ab", "PREFIX", "cd")], ("ON", "BCAST", "PREFIX", "zz", "PREFIX", "abc"),
     "ERR Prefix 'abc' overlaps with an existing prefix 'ab'. Prefixes for a single client must not overlap."),
    ([("ON", "BCAST", "PREFIX", "x")], ("ON", "BCAST", "PREFIX", ""),
     "ERR Prefix '' overlaps with an existing prefix 'x'. Prefixes for a single client must not overlap."),
]


@pytest.mark.parametrize("setup,args,err", TRACKING_ERRORS)
def test_tracking_argument_errors_change_nothing(server, setup, args, err):
    with server.client() as c:
        me = str(c.call("CLIENT", "ID"))
        for s in setup:
            assert c.call("CLIENT", "TRACKING", *s) == "OK"
        before = c.call("CLIENT", "TRACKINGINFO")
        args = tuple(me if a == "SELF" else a for a in args)
        assert c.execute("CLIENT", "TRACKING", *args) == TokaError(err)
        assert c.call("CLIENT", "TRACKINGINFO") == before


@pytest.mark.parametrize("mode,arg,err", [
    (None, "YES", "ERR CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or "
                  "OPTOUT mode enabled"),
    ("OPTOUT", "YES", "ERR CLIENT CACHING YES is only valid when tracking is enabled in OPTIN mode."),
    ("OPTIN", "NO", "ERR CLIENT CACHING NO is only valid when tracking is enabled in OPTOUT mode."),
    ("OPTIN", "MAYBE", SYNTAX),
])
def test_caching_errors(server, mode, arg, err):
    with server.client() as c:
        if mode:
            c.call("CLIENT", "TRACKING", "ON", mode)
        assert c.execute("CLIENT", "CACHING", arg) == TokaError(err)


def test_many_prefixes_are_checked_without_pairwise_cost(server):
    with server.client(timeout=60) as c:
        prefixes = ["p%06d:" % i for i in range(50000)]
        args = []
        for p in prefixes:
            args += ["PREFIX", p]
        bad = args + ["PREFIX", "p000123:x"]
        assert c.execute("CLIENT", "TRACKING", "ON", "BCAST", *bad) == TokaError(
            "ERR Prefix 'p000123:' overlaps with another provided prefix 'p000123:x'. Prefixes for a single "
            "client must not overlap.")
        assert c.call("CLIENT", "GETREDIR") == -1  # nothing was enabled
        assert c.call("CLIENT", "TRACKING", "ON", "BCAST", *args) == "OK"
        assert c.call("CLIENT", "TRACKING", "ON", "BCAST", "PREFIX", "q") == "OK"
        assert c.call("INFO", "stats").decode().count("tracking_total_prefixes:50001") == 1
