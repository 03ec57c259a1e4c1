"""Many clients whose requests arrive while the server is busy (DEBUG SLEEP),
so that one loop iteration finds them all readable: they are all read first
and their commands run afterwards, in the order the sockets were read.
Commands of one client act on the others of the same iteration: CLIENT KILL
of a client whose command has not run yet (or already has), BLPOP served by
a later client's push, QUIT, MULTI/EXEC, CLIENT PAUSE. Every reply and the
data set are checked against a model replayed in the order the server ran
the clients, which each client records first thing (RPUSH order <name>)."""

import random
import time

import pytest

from toka import Client, TokaError, encode_command

STRING_KEYS = ["s0", "s1", "s2"]
LIST_KEYS = ["l0", "l1"]
ANY_ERROR = object()  # a reply that must be an error, whatever its text


class Conn:
    def __init__(self, name, client):
        self.name = name
        self.c = client
        self.id = client.call("CLIENT", "ID")


class Round:
    """One iteration's worth of requests and the model of their effects."""

    def __init__(self, strings, lists):
        self.strings = strings  # key -> bytes
        self.lists = lists      # key -> [bytes]
        self.order = []
        self.waiters = {k: [] for k in LIST_KEYS}
        self.blocked = {}       # name -> key
        self.expected = {}      # name -> [reply]
        self.killed = set()     # freed by another client's CLIENT KILL
        self.closing = set()    # QUIT: closed after its replies
        self.ran = set()

    def serve(self, key):
        while self.waiters[key] and self.lists.get(key):
            w = self.waiters[key].pop(0)
            self.expected[w].append([key.encode(), self.lists[key].pop(0)])
            del self.blocked[w]
        if key in self.lists and not self.lists[key]:
            del self.lists[key]

    def plain(self, cmd):
        """Reply of a command that does not touch other clients."""
        name, args = cmd[0], cmd[1:]
        if name == "SET":
            self.strings[args[0]] = args[1].encode()
            return "OK"
        if name == "GET":
            return self.strings.get(args[0])
        if name == "INCR":
            v = int(self.strings.get(args[0], b"0")) + 1
            if v >= 1 << 63:
                return ANY_ERROR
            self.strings[args[0]] = str(v).encode()
            return v
        if name == "APPEND":
            self.strings[args[0]] = self.strings.get(args[0], b"") + args[1].encode()
            return len(self.strings[args[0]])
        if name == "DEL":
            n = int(self.strings.pop(args[0], None) is not None) + int(self.lists.pop(args[0], None) is not None)
            return n
        if name == "LPOP":
            lst = self.lists.get(args[0])
            if not lst:
                return None
            v = lst.pop(0)
            if not lst:
                del self.lists[args[0]]
            return v
        if name == "LLEN":
            return len(self.lists.get(args[0], []))
        raise AssertionError(cmd)

    def run_client(self, conn, chunk, ids):
        """Replays one client's requests; they run back to back."""
        me = conn.name
        assert me not in self.killed, "%s ran after it was killed" % me
        self.ran.add(me)
        out = self.expected[me]
        i = 0
        while i < len(chunk):
            cmd = chunk[i]
            name = cmd[0]
            i += 1
            if name == "RPUSH" and cmd[1] == "order":
                self.order.append(me)
                out.append(len(self.order))
            elif name == "RPUSH":
                self.lists.setdefault(cmd[1], []).extend(a.encode() for a in cmd[2:])
                out.append(len(self.lists[cmd[1]]))
                self.serve(cmd[1])
            elif name == "BLPOP":
                key = cmd[1]
                if self.lists.get(key):
                    out.append([key.encode(), self.lists[key].pop(0)])
                    if not self.lists[key]:
                        del self.lists[key]
                else:
                    self.waiters[key].append(me)
                    self.blocked[me] = key
                    return  # always the last request of a client
            elif name == "CLIENT":  # CLIENT KILL ID <id>: the filter form answers a count
                target = ids[cmd[3]]
                if target == me or target in self.killed:  # the filter form skips the caller
                    out.append(0)
                    continue
                out.append(1)
                self.killed.add(target)
                if target in self.blocked:
                    self.waiters[self.blocked.pop(target)].remove(target)
            elif name == "QUIT":
                out.append("OK")
                self.closing.add(me)
                return
            elif name == "MULTI":
                out.append("OK")
                queued = []
                while chunk[i][0] != "EXEC":
                    queued.append(chunk[i])
                    out.append("QUEUED")
                    i += 1
                i += 1
                out.append([self.plain(q) for q in queued])
            else:
                out.append(self.plain(cmd))


def random_plain(rng):
    k, lk = rng.choice(STRING_KEYS), rng.choice(LIST_KEYS)
    return rng.choice([
        ("SET", k, str(rng.randint(1, 1000))),
        ("GET", k),
        ("INCR", k),
        ("APPEND", k, str(rng.randint(1, 9))),
        ("DEL", rng.choice(STRING_KEYS + LIST_KEYS)),
        ("LPOP", lk),
        ("LLEN", lk),
    ])


def random_chunk(rng, conn, ids):
    chunk = [("RPUSH", "order", conn.name)]
    for _ in range(rng.randint(0, 5)):
        p = rng.random()
        if p < 0.25:
            chunk.append(("RPUSH", rng.choice(LIST_KEYS)) + tuple(str(rng.randint(1, 99)) for _ in range(rng.randint(1, 2))))
        elif p < 0.35:
            chunk.append(("CLIENT", "KILL", "ID", str(rng.choice(list(ids)))))
        elif p < 0.42:
            chunk += [("MULTI",)] + [random_plain(rng) for _ in range(rng.randint(1, 3))] + [("EXEC",)]
        elif p < 0.45:
            chunk.append(("QUIT",))
        else:
            chunk.append(random_plain(rng))
    if rng.random() < 0.3:
        chunk.append(("BLPOP", rng.choice(LIST_KEYS), "0"))
    return chunk


def matches(got, want):
    if want is ANY_ERROR:
        return isinstance(got, TokaError)
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(matches(g, w) for g, w in zip(got, want))
    return got == want


def read_until_closed(c):
    """Every complete reply before the server closed the connection."""
    assert c.is_closed(timeout=20), "the connection stayed open"
    replies = []
    while True:
        ok, v = c.reader.get()
        if not ok:
            return replies
        replies.append(v)


def check_data(ctl, strings, lists):
    for k in STRING_KEYS:
        assert ctl.call("GET", k) == strings.get(k), k
    for k in LIST_KEYS:
        assert ctl.call("LRANGE", k, "0", "-1") == lists.get(k, []), k


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_one_iteration_of_clients_against_model(start_server, tmp_path, seed):
    path = str(tmp_path / "zolva.sock")
    srv = start_server(config=["unixsocket %s" % path])
    rng = random.Random(seed)
    ctl = srv.client(timeout=30)
    strings, lists = {}, {}
    conns, serial = [], 0
    for rnd in range(12):
        while len(conns) < 14:
            serial += 1
            # Both kinds of plain connection take the same road.
            client = Client(unix_path=path, timeout=30) if serial % 3 == 0 else srv.client(timeout=30)
            conns.append(Conn("c%d" % serial, client))
        ids = {str(cn.id): cn.name for cn in conns}
        chunks = {cn.name: random_chunk(rng, cn, ids) for cn in conns}
        model = Round(strings, lists)
        for cn in conns:
            model.expected[cn.name] = []

        ctl.send("DEBUG", "SLEEP", "0.3")
        time.sleep(0.1)  # the server is asleep: everything below is read in one iteration
        sending = list(conns)
        rng.shuffle(sending)
        for cn in sending:
            cn.c.sock.sendall(b"".join(_encode(cmd) for cmd in chunks[cn.name]))
        assert ctl.read_reply() == "OK"

        # Wait until every client that will ever run has run.
        deadline = time.monotonic() + 30
        while True:
            order = [x.decode() for x in ctl.call("LRANGE", "order", "0", "-1")]
            missing = [cn for cn in conns if cn.name not in order]
            if all(_killed_in(chunks, order, cn, ids) for cn in missing):
                break
            assert time.monotonic() < deadline, "clients never ran: %s" % [cn.name for cn in missing]
            time.sleep(0.05)
        ctl.call("DEL", "order")

        by_name = {cn.name: cn for cn in conns}
        for name in order:
            model.run_client(by_name[name], chunks[name], ids)
        for cn in conns:
            if cn.name not in model.ran:
                assert cn.name in model.killed, "%s never ran and was not killed" % cn.name

        survivors = []
        for cn in conns:
            want = model.expected[cn.name]
            if cn.name in model.killed:
                # Freed in the same iteration: the replies it had may be lost.
                got = read_until_closed(cn.c)
                assert len(got) <= len(want) and matches(got, want[:len(got)]), cn.name
                cn.c.close()
                continue
            got = [cn.c.read_reply() for _ in want]
            assert matches(got, want), (cn.name, chunks[cn.name], got, want)
            if cn.name in model.closing:
                assert read_until_closed(cn.c) == []
                cn.c.close()
                continue
            survivors.append(cn)

        # Whoever still waits is served in the order it blocked.
        for key in LIST_KEYS:
            for w in list(model.waiters[key]):
                assert ctl.call("RPUSH", key, "late") == len(lists.get(key, [])) + 1
                assert by_name[w].c.read_reply() == [key.encode(), b"late"]
                model.waiters[key].remove(w)
                del model.blocked[w]
        check_data(ctl, strings, lists)
        conns = survivors
    for cn in conns:
        assert cn.c.call("PING") == "PONG"
        cn.c.close()
    ctl.close()


def _encode(cmd):
    return encode_command(*cmd)


def _killed_in(chunks, order, cn, ids):
    """Whether a client that ran asks for cn's death."""
    return any(cmd[:3] == ("CLIENT", "KILL", "ID") and ids.get(cmd[3]) == cn.name
               for name in order for cmd in chunks[name])


def test_pause_within_one_iteration(server, clients):
    """Writers read in the same iteration as CLIENT PAUSE WRITE either ran
    before it or wait for the unpause, with what they pipelined behind;
    nothing is lost."""
    ctl = clients()
    pauser = clients()
    writers = [clients() for _ in range(8)]
    ctl.send("DEBUG", "SLEEP", "0.3")
    time.sleep(0.1)
    pauser.send("CLIENT", "PAUSE", "100000", "WRITE")
    for i, w in enumerate(writers):
        w.sock.sendall(_encode(("SET", "k%d" % i, "v%d" % i)) + _encode(("GET", "k%d" % i)))
    assert ctl.read_reply() == "OK"
    assert pauser.read_reply() == "OK"
    assert ctl.call("CLIENT", "UNPAUSE") == "OK"
    for i, w in enumerate(writers):
        assert w.read_reply() == "OK"
        assert w.read_reply() == ("v%d" % i).encode()
    assert ctl.call("DBSIZE") == len(writers)


@pytest.mark.server_config("client-output-buffer-limit pubsub 1kb 1kb 0")
def test_output_limit_within_one_iteration(server, clients):
    """A publish read in the same iteration as its subscribers' own requests
    pushes them over their output limit: each is closed, before or after its
    request ran, and the server goes on."""
    ctl, pub = clients(), clients()
    subs = [clients() for _ in range(6)]
    for s in subs:
        assert s.call("SUBSCRIBE", "ch") == [b"subscribe", b"ch", 1]
    ctl.send("DEBUG", "SLEEP", "0.3")
    time.sleep(0.1)
    for i, s in enumerate(subs):
        if i == 3:
            pub.send("PUBLISH", "ch", "x" * 65536)  # past the static buffer too
        s.send("PING")
    assert ctl.read_reply() == "OK"
    assert isinstance(pub.read_reply(), int)
    for s in subs:
        assert s.is_closed(timeout=20)
    assert pub.call("PING") == "PONG"
    assert ctl.call("PUBLISH", "ch", "after") == 0
