"""Keyspace notifications: the "notify-keyspace-events" classes, and the
events each command, expiry and eviction raise, in order, on the keyspace
and keyevent channels."""

import pytest

from toka import TokaError

MARK = "zz-marker"


class Listener:
    """A protocol 2 subscriber to every notification channel, plus a marker
    channel that closes the messages one step raised."""

    def __init__(self, server):
        self.sub = server.client()
        self.ctl = server.client()
        self.sub.send("PSUBSCRIBE", "__key*__:*")
        self.sub.read_reply()
        self.sub.send("SUBSCRIBE", MARK)
        self.sub.read_reply()

    def collect(self):
        """Messages up to the marker, as (channel, payload) pairs."""
        self.ctl.call("PUBLISH", MARK, "end")
        got = []
        while True:
            m = self.sub.read_reply()
            if m[0] == b"message" and m[1] == MARK.encode():
                return got
            got.append((m[2].decode(), m[3].decode()))

    def close(self):
        self.sub.close()
        self.ctl.close()


@pytest.fixture
def listener(server):
    lst = Listener(server)
    yield lst
    lst.close()


def both(events):
    """Keyspace then keyevent message for each (event, key[, db])."""
    out = []
    for ev in events:
        event, key = ev[0], ev[1]
        db = ev[2] if len(ev) > 2 else 0
        out.append(("__keyspace@%d__:%s" % (db, key), event))
        out.append(("__keyevent@%d__:%s" % (db, event), key))
    return out


@pytest.mark.parametrize("value,canonical", [
    ("gK", "gK"), ("AKE", "AKE"), ("Am", "Am"), ("$g", "g$"), ("", ""),
    ("KEg$lshzxetd", "AKE"), ("Elg", "glE"), ("mEKx", "xKEm"),
])
def test_class_letters_read_back_canonical(server, value, canonical):
    with server.client() as c:
        assert c.call("CONFIG", "SET", "notify-keyspace-events", value) == "OK"
        assert c.call("CONFIG", "GET", "notify-keyspace-events") == [b"notify-keyspace-events", canonical.encode()]


@pytest.mark.parametrize("value", ["q", "gKq", "a", "k"])
def test_unknown_class_letter_is_refused_and_nothing_changes(server, value):
    with server.client() as c:
        c.call("CONFIG", "SET", "notify-keyspace-events", "gK")
        assert isinstance(c.execute("CONFIG", "SET", "notify-keyspace-events", value), TokaError)
        assert c.call("CONFIG", "GET", "notify-keyspace-events")[1] == b"gK"


def test_bad_class_letter_in_config_file_stops_start_up(start_server):
    srv = start_server(config=["notify-keyspace-events gKq"], wait_ready=False)
    assert srv.wait_exit() != 0
    assert "Invalid event class character. Use 'g$lshzxeA'." in srv.log() + srv.stderr()


# (setup commands, the command under test, the events it raises in order)
EVENT_TABLE = [
    ([], ("SET", "k", "v"), [("set", "k")]),
    ([], ("SET", "k", "v", "EX", "100"), [("set", "k"), ("expire", "k")]),
    ([], ("SETEX", "k", "100", "v"), [("set", "k"), ("expire", "k")]),
    ([], ("PSETEX", "k", "100000", "v"), [("set", "k"), ("expire", "k")]),
    ([], ("SETNX", "k", "v"), [("set", "k")]),
    ([("SET", "k", "v")], ("SETNX", "k", "w"), []),
    ([("SET", "k", "v")], ("SET", "k", "w", "NX"), []),
    ([("SET", "k", "v")], ("GETSET", "k", "w"), [("set", "k")]),
    ([], ("MSET", "a", "1", "b", "2"), [("set", "a"), ("set", "b")]),
    ([], ("APPEND", "k", "x"), [("append", "k")]),
    ([], ("SETRANGE", "k", "2", "x"), [("setrange", "k")]),
    ([], ("INCR", "n"), [("incrby", "n")]),
    ([], ("DECRBY", "n", "3"), [("incrby", "n")]),
    ([], ("INCRBYFLOAT", "n", "1.5"), [("incrbyfloat", "n")]),
    ([("SET", "k", "v")], ("INCR", "k"), []),  # fails: not an integer
    ([("SET", "a", "1"), ("SET", "b", "2")], ("DEL", "a", "missing", "b"), [("del", "a"), ("del", "b")]),
    ([("SET", "a", "1")], ("UNLINK", "a"), [("del", "a")]),
    ([("SET", "k", "v")], ("EXPIRE", "k", "100"), [("expire", "k")]),
    ([("SET", "k", "v")], ("EXPIRE", "k", "-1"), [("del", "k")]),
    ([("SET", "k", "v", "EX", "100")], ("PERSIST", "k"), [("persist", "k")]),
    ([("SET", "k", "v")], ("PERSIST", "k"), []),
    ([("SET", "k", "v")], ("GETDEL", "k"), [("del", "k")]),
    ([("SET", "k", "v")], ("GETEX", "k", "EX", "100"), [("expire", "k")]),
    ([("SET", "k", "v", "EX", "100")], ("GETEX", "k", "PERSIST"), [("persist", "k")]),
    ([("SET", "k", "v")], ("RENAME", "k", "k2"), [("rename_from", "k"), ("rename_to", "k2")]),
    ([("SET", "k", "v")], ("MOVE", "k", "3"), [("move_from", "k", 0), ("move_to", "k", 3)]),
    ([("SET", "k", "v")], ("COPY", "k", "k2"), [("copy_to", "k2")]),
    ([("SET", "k", "v")], ("COPY", "k", "k2", "DB", "2"), [("copy_to", "k2", 2)]),
    ([], ("GET", "missing"), []),  # keymiss is not part of A
]


@pytest.mark.parametrize("setup,command,events", EVENT_TABLE, ids=[" ".join(t[1]) for t in EVENT_TABLE])
def test_command_events(server, listener, setup, command, events):
    c = listener.ctl
    c.call("FLUSHALL")
    for s in setup:
        c.call(*s)
    c.call("CONFIG", "SET", "notify-keyspace-events", "KEA")
    c.execute(*command)
    assert listener.collect() == both(events)


@pytest.mark.parametrize("classes,want", [
    ("Kg", [("__keyspace@0__:k", "del")]),
    ("Eg", [("__keyevent@0__:del", "k")]),
    ("g", []),       # a class without K or E publishes nothing
    ("KE", []),      # K and E without a class publish nothing
    ("KE$", []),     # wrong class
])
def test_selectors_and_classes(server, listener, classes, want):
    c = listener.ctl
    c.call("SET", "k", "v")
    c.call("CONFIG", "SET", "notify-keyspace-events", classes)
    c.call("DEL", "k")
    assert listener.collect() == want


def test_keymiss_needs_its_own_letter(server, listener):
    c = listener.ctl
    c.call("CONFIG", "SET", "notify-keyspace-events", "KEm")
    c.call("GET", "nope")
    c.call("SET", "k", "v")
    assert listener.collect() == both([("keymiss", "nope")])


def test_expired_events(server, listener):
    c = listener.ctl
    c.call("CONFIG", "SET", "notify-keyspace-events", "Ex")
    c.call("SET", "gone", "v", "PX", "30")
    # Either the active cycle or a lookup deletes it: one event either way.
    msgs = []
    while not msgs:
        msgs = listener.collect()
        c.call("EXISTS", "gone")
    assert msgs == [("__keyevent@0__:expired", "gone")]

    c.call("CONFIG", "SET", "notify-keyspace-events", "Kx")
    c.call("SELECT", "5")
    c.call("SET", "old", "v", "PX", "1")
    msgs = []
    while not msgs:
        c.call("GET", "old")
        msgs = listener.collect()
    assert msgs == [("__keyspace@5__:old", "expired")]


def test_evicted_events(server, listener):
    c = listener.ctl
    c.call("CONFIG", "SET", "notify-keyspace-events", "Ee")
    for i in range(50):
        c.call("SET", "key:%d" % i, "v" * 1000)
    used = int([l for l in c.call("INFO", "memory").decode().split("\r\n")
                if l.startswith("used_memory:")][0].split(":")[1])
    c.call("CONFIG", "SET", "maxmemory-policy", "allkeys-random")
    c.call("CONFIG", "SET", "maxmemory", str(used - 20000))
    c.call("SET", "trigger", "x")
    c.call("CONFIG", "SET", "maxmemory", "0")
    msgs = listener.collect()
    assert msgs, "nothing was evicted"
    evicted = [payload for chan, payload in msgs]
    assert all(chan == "__keyevent@0__:evicted" for chan, _ in msgs)
    assert len(set(evicted)) == len(evicted)
    for key in evicted:
        assert c.call("EXISTS", key) == 0
