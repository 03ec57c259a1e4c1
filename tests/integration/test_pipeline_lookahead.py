"""Pipelined batches under the look-ahead that prefetches keys and the
members inside hashes, sets and sorted sets: the values a batch's later
requests were looked up in change under them (encoding conversions, keys
deleted, a key's type changed by DEL+SET or SET) before those requests run.
Every reply is checked against a model, and the data set after each batch."""

import random

import pytest

from toka import TokaError

WRONGTYPE = TokaError("WRONGTYPE Operation against a key holding the wrong kind of value")
KEYS = ["h", "s", "z", "x"]
LOW_THRESHOLDS = ("hash-max-ziplist-entries 8", "set-max-intset-entries 8", "zset-max-ziplist-entries 8")


class Model:
    """Expected replies of the commands the batches use (protocol 2)."""

    def __init__(self):
        self.data = {}  # key -> (type, value): str bytes, dict, set, dict member->int score

    def _get(self, key, kind):
        if key not in self.data:
            return None
        t, v = self.data[key]
        if t != kind:
            raise TypeError
        return v

    def _drop_if_empty(self, key):
        if key in self.data and self.data[key][0] != "string" and not self.data[key][1]:
            del self.data[key]

    def apply(self, cmd):
        try:
            return self._apply(cmd)
        except TypeError:
            return WRONGTYPE

    def _apply(self, cmd):
        name, key, args = cmd[0].upper(), cmd[1], cmd[2:]
        if name == "SET":
            self.data[key] = ("string", args[0])
            return "OK"
        if name == "GET":
            return self._get(key, "string")
        if name == "DEL":
            return int(self.data.pop(key, None) is not None)
        if name == "TYPE":
            return self.data[key][0] if key in self.data else "none"
        if name.startswith("H"):
            h = self._get(key, "hash")
            if name == "HSET":
                h = h if h is not None else {}
                new = 0
                for f, v in zip(args[::2], args[1::2]):
                    new += f not in h
                    h[f] = v
                self.data[key] = ("hash", h)
                return new
            h = h or {}
            if name == "HGET":
                return h.get(args[0])
            if name == "HEXISTS":
                return int(args[0] in h)
            if name == "HDEL":
                n = sum(h.pop(f, None) is not None for f in args)
                self._drop_if_empty(key)
                return n
        if name.startswith("S"):
            s = self._get(key, "set")
            if name == "SADD":
                s = s if s is not None else set()
                n = len(set(args) - s)
                s.update(args)
                self.data[key] = ("set", s)
                return n
            s = s or set()
            if name == "SISMEMBER":
                return int(args[0] in s)
            if name == "SREM":
                n = len(set(args) & s)
                s.difference_update(args)
                self._drop_if_empty(key)
                return n
        if name.startswith("Z"):
            z = self._get(key, "zset")
            if name == "ZADD":
                return self._zadd(key, z, args)
            if name == "ZINCRBY":
                z = z if z is not None else {}
                z[args[1]] = z.get(args[1], 0) + int(args[0])
                self.data[key] = ("zset", z)
                return b"%d" % z[args[1]]
            z = z or {}
            if name == "ZSCORE":
                return b"%d" % z[args[0]] if args[0] in z else None
            if name == "ZREM":
                n = sum(z.pop(m, None) is not None for m in args)
                self._drop_if_empty(key)
                return n
        raise AssertionError("no model for %r" % (cmd,))

    def _zadd(self, key, z, args):
        opts = set()
        while args[0].upper() in (b"NX", b"XX", b"CH", b"INCR"):
            opts.add(args[0].upper())
            args = args[1:]
        score, member = int(args[0]), args[1]
        z = z if z is not None else {}
        added = changed = 0
        result = None
        if member in z:
            if b"NX" not in opts:
                new = z[member] + score if b"INCR" in opts else score
                changed = new != z[member]
                z[member] = result = new
        elif b"XX" not in opts:
            z[member] = result = score
            added = 1
        if z:
            self.data[key] = ("zset", z)
        if b"INCR" in opts:
            return None if result is None else b"%d" % result
        return added + changed if b"CH" in opts else added

    def check(self, c):
        """The server holds exactly the modelled data set."""
        assert sorted(c.call("KEYS", "*")) == sorted(k.encode() for k in self.data)
        for key, (t, v) in self.data.items():
            assert c.call("TYPE", key) == t, key
            if t == "string":
                assert c.call("GET", key) == v
            elif t == "hash":
                flat = c.call("HGETALL", key)
                assert dict(zip(flat[::2], flat[1::2])) == v, key
            elif t == "set":
                assert set(c.call("SMEMBERS", key)) == v, key
            else:
                flat = c.call("ZRANGE", key, 0, -1, "WITHSCORES")
                assert {m: int(s) for m, s in zip(flat[::2], flat[1::2])} == v, key


def random_command(rng, members):
    """Each type has a home key it mostly keeps; "x" is fought over, and DEL
    and SET hit every key now and then."""
    m = rng.choice(members)
    v = rng.choice([b"v", b"value:%d" % rng.randrange(1000), b"x" * rng.choice([1, 70])])
    score = rng.randrange(-5, 6)
    zopts = [o for o in (b"NX", b"XX", b"CH", b"INCR") if rng.random() < 0.2]
    if b"NX" in zopts and b"XX" in zopts:
        zopts.remove(b"XX")
    if rng.random() < 0.04:  # rare enough for values to grow between them
        key = rng.choice(KEYS)
        return rng.choice([("DEL", key), ("SET", key, v), ("GET", key), ("TYPE", key)])
    kind = rng.choice("hsz")
    key = kind if rng.random() < 0.8 else "x"
    return rng.choice({
        "h": [("HSET", key, m, v), ("HSET", key, m, v, rng.choice(members), v), ("HGET", key, m),
              ("HEXISTS", key, m), ("HDEL", key, m)],
        "s": [("SADD", key, m), ("SADD", key, m, rng.choice(members)), ("SISMEMBER", key, m), ("SREM", key, m)],
        "z": [("ZADD", key, *zopts, score, m), ("ZINCRBY", key, score, m), ("ZSCORE", key, m), ("ZREM", key, m)],
    }[kind])


def as_model_args(cmd):
    """Name and key as text, the arguments as the bytes the server sees."""
    return tuple(cmd[:2]) + tuple(a if isinstance(a, bytes) else str(a).encode() for a in cmd[2:])


def run_pipeline(c, model, cmds):
    expected = [model.apply(as_model_args(cmd)) for cmd in cmds]
    replies = c.pipeline(*cmds)
    for cmd, got, want in zip(cmds, replies, expected):
        assert got == want, cmd
    model.check(c)


def run_batches(c, rng, members, batches, size):
    """Random batches; returns the encodings the values had between them."""
    model, seen = Model(), set()
    for _ in range(batches):
        run_pipeline(c, model, [random_command(rng, members) for _ in range(size)])
        seen.update(c.call("OBJECT", "ENCODING", key) for key in model.data)
    return seen


@pytest.mark.server_config(*LOW_THRESHOLDS)
@pytest.mark.parametrize("members", [
    # integers (intset) among strings: sets move between encodings
    [b"%d" % i for i in range(12)] + [b"m:%d" % i for i in range(12)],
    # long members push hashes and sorted sets past their value limit
    [b"m:%d" % i for i in range(10)] + [b"long:" + b"y" * 80],
], ids=["ints-and-strings", "long-members"])
def test_mixed_batches_against_changing_values(server, members):
    rng = random.Random(20261213)
    with server.client() as c:
        seen = run_batches(c, rng, members, batches=60, size=150)
    assert {b"ziplist", b"hashtable", b"skiplist"} <= seen


@pytest.mark.server_config("hash-max-ziplist-entries 2", "zset-max-ziplist-entries 2")
def test_batches_on_big_values_with_conversions_and_type_changes(server):
    """Values mostly in their table encodings (the look-ahead has member
    tables to look in), emptied, deleted and replaced within batches."""
    rng = random.Random(7)
    members = [b"element:%d" % i for i in range(300)]
    with server.client() as c:
        seen = run_batches(c, rng, members, batches=40, size=400)
        assert {b"hashtable", b"skiplist"} <= seen
        # One batch that builds big values, then deletes and retypes them
        # while later requests of the same batch still name their members.
        cmds = []
        for m in members[:200]:
            cmds += [("HSET", "h", m, m), ("SADD", "s", m), ("ZADD", "z", 1, m)]
        for key, kind in (("h", "string"), ("s", "hash"), ("z", "set")):
            cmds += [("DEL", key), ("SET", key, "plain") if kind == "string" else
                     ("HSET", key, "element:5", "v") if kind == "hash" else ("SADD", key, "element:5")]
            cmds += [("HGET", key, "element:5"), ("SISMEMBER", key, "element:5"), ("ZSCORE", key, "element:5"),
                     ("ZADD", key, "XX", "CH", 2, "element:5"), ("HDEL", key, "element:5"), ("SREM", key, "element:5")]
        for key in KEYS:
            c.call("DEL", key)
        run_pipeline(c, Model(), cmds)


def test_keys_looked_up_in_and_out_of_batch_order(server):
    """The look-ahead hands the keys' hashes to the lookups that follow in
    order; commands that look keys up out of that order, several keys, none,
    or keys too long to be kept must still find exactly their own."""
    rng = random.Random(11)
    keys = ["k:%04d" % i for i in range(40)]              # one length, near-identical bytes
    keys += ["k" * n for n in (63, 64, 65, 100)]          # around the longest key kept
    keys += ["", "x"]
    model = {}
    with server.client() as c:
        for _ in range(30):
            cmds, expect = [], []
            for _ in range(200):
                k, k2 = rng.choice(keys), rng.choice(keys)
                op = rng.randrange(7)
                if op == 0:
                    v = "v%d" % rng.randrange(1000)
                    cmds.append(("SET", k, v)); expect.append("OK"); model[k] = v.encode()
                elif op == 1:
                    cmds.append(("GET", k)); expect.append(model.get(k))
                elif op == 2:
                    v = "m%d" % rng.randrange(1000)
                    cmds.append(("MSET", k, v, k2, v)); expect.append("OK")
                    model[k] = model[k2] = v.encode()
                elif op == 3:
                    cmds.append(("MGET", k2, k)); expect.append([model.get(k2), model.get(k)])
                elif op == 4:
                    cmds.append(("DEL", k)); expect.append(1 if model.pop(k, None) is not None else 0)
                elif op == 5:
                    cmds.append(("EXISTS", k, k2)); expect.append((k in model) + (k2 in model))
                else:
                    cmds.append(("ECHO", k)); expect.append(k.encode())
            assert c.pipeline(*cmds) == expect
        assert c.call("DBSIZE") == len(model)
