"""Appending after every operation that can remove, replace or reallocate a
stream's last node: the next XADD must land in the tree as it is now. (The
sanitizer build also checks the append's remembered last node against the
tree at every append.)"""

import pytest


@pytest.fixture
def c(server):
    with server.client() as conn:
        conn.call("CONFIG", "SET", "stream-node-max-entries", "4")
        yield conn


def fill(c, key, first, n):
    for i in range(first, first + n):
        c.call("XADD", key, "%d-1" % i, "f", "v%d" % i, "g", "x" * (i % 7))


def entries(c, key):
    return c.call("XRANGE", key, "-", "+")


def xdel_last_node(c):
    for i in range(9, 11):  # nodes hold 4: entries 9 and 10 are the last node
        c.call("XDEL", "s", "%d-1" % i)


def xdel_tail_entry(c):
    c.call("XDEL", "s", "10-1")


CASES = {
    "xdel empties the last node": xdel_last_node,
    "xdel in the last node": xdel_tail_entry,
    "xtrim maxlen 0": lambda c: c.call("XTRIM", "s", "MAXLEN", "0"),
    "xtrim into the last node": lambda c: c.call("XTRIM", "s", "MAXLEN", "1"),
    "xtrim minid past the end": lambda c: c.call("XTRIM", "s", "MINID", "99"),
    "xadd trimming everything before it": lambda c: c.call("XADD", "s", "MAXLEN", "1", "50-1", "f", "v"),
    "xsetid": lambda c: c.call("XSETID", "s", "60-0"),
    "debug reload": lambda c: c.call("DEBUG", "RELOAD"),
    "restore over the key": lambda c: c.call("RESTORE", "s", "0", c.call("DUMP", "s"), "REPLACE"),
    "copy over the key": lambda c: (c.call("COPY", "s", "tmp"), c.call("COPY", "tmp", "s", "REPLACE")),
    "node closed by its byte limit": lambda c: c.call("CONFIG", "SET", "stream-node-max-bytes", "64"),
}


@pytest.mark.parametrize("step", CASES.values(), ids=list(CASES))
def test_append_after_node_changes(c, step):
    fill(c, "s", 1, 10)
    step(c)
    kept = entries(c, "s")
    fill(c, "s", 100, 6)
    after = entries(c, "s")
    assert after[:len(kept)] == kept
    assert [e[0] for e in after[len(kept):]] == [b"%d-1" % i for i in range(100, 106)]
    assert c.call("XLEN", "s") == len(after)
    # Deleting and trimming what was just appended still finds it.
    assert c.call("XDEL", "s", "105-1") == 1
    assert c.call("XTRIM", "s", "MAXLEN", "2") == len(after) - 3
    assert [e[0] for e in entries(c, "s")] == [b"103-1", b"104-1"]
    fill(c, "s", 200, 2)
    assert c.call("XLEN", "s") == 4


def test_copy_appends_to_its_own_nodes(c):
    fill(c, "s", 1, 6)
    c.call("COPY", "s", "t")
    fill(c, "s", 10, 3)
    fill(c, "t", 20, 3)
    assert [e[0] for e in entries(c, "s")][-3:] == [b"10-1", b"11-1", b"12-1"]
    assert [e[0] for e in entries(c, "t")][-4:] == [b"6-1", b"20-1", b"21-1", b"22-1"]
    c.call("DEL", "s")
    fill(c, "t", 30, 2)
    assert c.call("XLEN", "t") == 11
