"""The Lua script debugger: SCRIPT DEBUG, forked and synchronous sessions
driven over a socket (stops, breakpoints, the console commands and their
texts, the limits on client input), what a forked session must leave alone,
and a short session through zolva-cli under a pseudo-terminal."""

import os
import re

import pytest

from conftest import wait_until
from toka import TokaError

MODES = ["yes", "sync"]

SCRIPT = "\n".join([
    "local a = 5",                                    # 1
    "local t = {1, 'two', {x = 3}}",                  # 2
    "zolva.call('set', KEYS[1], ARGV[1])",            # 3
    "local r = zolva.call('get', KEYS[1])",           # 4
    "return r",                                       # 5
])


def start_session(c, mode, script=SCRIPT, keys=("k",), args=("v",)):
    assert c.call("SCRIPT", "DEBUG", mode) == "OK"
    c.send("EVAL", script, len(keys), *keys, *args)
    return c.read_reply()


def cmd(c, *args):
    c.send(*args)
    return c.read_reply()


def test_script_debug_refusals(server, clients):
    c = clients()
    # A reply still queued (a pipeline, or EXEC's own reply) refuses.
    assert c.pipeline(("PING",), ("SCRIPT", "DEBUG", "YES"))[1] == \
        TokaError("ERR SCRIPT DEBUG must be called outside a pipeline")
    c.call("MULTI")
    c.call("SCRIPT", "DEBUG", "YES")
    assert c.call("EXEC") == [TokaError("ERR SCRIPT DEBUG must be called outside a pipeline")]
    with pytest.raises(TokaError, match="This Zolva command is not allowed from scripts"):
        c.call("EVAL", "return zolva.call('script', 'debug', 'yes')", 0)
    with pytest.raises(TokaError, match="^ERR Use SCRIPT DEBUG YES/SYNC/NO$"):
        c.call("SCRIPT", "DEBUG", "MAYBE")
    # Armed, EVALSHA is refused; NO disarms again.
    sha = c.call("SCRIPT", "LOAD", "return 1").decode()
    assert c.call("SCRIPT", "DEBUG", "YES") == "OK"
    with pytest.raises(TokaError, match="Please use EVAL instead of EVALSHA for debugging"):
        c.call("EVALSHA", sha, 0)
    assert c.call("SCRIPT", "DEBUG", "NO") == "OK"
    assert c.call("EVAL", "return zolva.breakpoint()", 0) is None  # false outside a session
    assert c.call("EVALSHA", sha, 0) == 1
    # Two armed clients: each session talks to the client whose EVAL it is.
    a, b = clients(), clients()
    a.call("SCRIPT", "DEBUG", "YES")
    b.call("SCRIPT", "DEBUG", "YES")
    a.send("EVAL", "return 'mine'", 0)
    assert a.read_reply() == ["* Stopped at 1, stop reason = step over", "-> 1   return 'mine'"]
    assert cmd(a, "c") == ["<endsession>"]
    assert a.read_reply() == b"mine"
    assert b.call("PING") == "PONG"


@pytest.mark.parametrize("mode", MODES)
def test_session_console(server, clients, mode):
    c = clients()
    c.call("SCRIPT", "DEBUG", mode)
    c.send("EVAL", SCRIPT, 1, "k", "v")
    # The first output, byte for byte.
    first = c.read_reply_raw()
    assert first == b"*2\r\n+* Stopped at 1, stop reason = step over\r\n+-> 1   local a = 5\r\n"
    sl = [
        "   1   local a = 5",
        "   2   local t = {1, 'two', {x = 3}}",
        "   3   zolva.call('set', KEYS[1], ARGV[1])",
        "   4   local r = zolva.call('get', KEYS[1])",
        "   5   return r",
    ]
    cur = lambda n, bp=False: ("->#" if bp else "-> ") + sl[n - 1][3:]
    mark = lambda n: "  #" + sl[n - 1][3:]
    table = [
        (["print"], ["No local variables in the current context."]),
        (["b", "3"], [sl[1], mark(3), sl[3]]),
        (["break"], ["1 breakpoints set:", mark(3)]),
        (["b", "99", "x1", "-2"], ["Wrong line number.", "Invalid argument:'x1'",
                                  "No breakpoint in the specified line."]),
        (["next"], ["* Stopped at 2, stop reason = step over", cur(2)]),
        (["c"], ["* Stopped at 3, stop reason = break point", cur(3, True)]),
        (["print"], ['<value> a = 5', '<value> t = {1; "two"; {["x"]=3}}']),
        (["p", "a"], ["<value> 5"]),
        (["p", "KEYS"], ['<value> {"k"}']),
        (["p", "nosuch"], ["No such variable."]),
        (["eval", "1+1"], ["<retval> 2"]),
        (["e", "local", "x", "=", "ARGV[1]", "return", "x"], ['<retval> "v"']),
        (["e", "a"], ["<error> ldb_eval:1: Script attempted to access nonexistent global variable 'a'"]),
        (["e", "+"], ["<error> ldb_eval:1: unexpected symbol near '+'"]),
        (["z", "set", "other", "1"], ["<zolva> set other 1", '<reply> "+OK"']),
        (["zolva", "mget", "other", "nokey"], ["<zolva> mget other nokey", '<reply> ["1",NULL]']),
        (["z", "hset", "h", "f", "v"], ["<zolva> hset h f v", "<reply> 1"]),
        (["z", "incr", "h"], ["<zolva> incr h",
                              '<reply> "-WRONGTYPE Operation against a key holding the wrong kind of value"']),
        (["z", "echo"] + ["a%d" % i for i in range(11)],
         ["<zolva> echo a0 a1 a2 a3 a4 a5 a6 a7 a8 ... (2 more)"]),
        (["list", "1", "1"], [sl[0], sl[1]]),
        (["l"], [sl[0], sl[1], cur(3, True), sl[3], sl[4]]),
        (["w"], [sl[0], sl[1], cur(3, True), sl[3], sl[4]]),
        (["trace"], ["In top level:", cur(3, True)]),
        (["b", "-3"], ["Breakpoint removed."]),
        (["b"], ["No breakpoints set. Use 'b <line>' to add one."]),
        (["b", "4", "0"], [cur(3), mark(4), sl[4], "All breakpoints removed."]),
        (["m", "10"], ["<value> replies are truncated at 60 bytes."]),
        (["maxlen"], ["<value> replies are truncated at 60 bytes."]),
        (["maxlen", "0"], ["<value> replies are unlimited."]),
        (["frobnicate"], ["<error> Unknown Zolva Lua debugger command or wrong number of arguments."]),
        (["eval"], ["<error> Unknown Zolva Lua debugger command or wrong number of arguments."]),
        (["s"], ["<zolva> set k v", '<reply> "+OK"', "* Stopped at 4, stop reason = step over", cur(4)]),
    ]
    for args, want in table:
        assert cmd(c, *args) == want, args
    assert cmd(c, "c") == ["<endsession>"]
    assert c.read_reply() == b"v"
    assert c.is_closed()
    # A forked session changed a copy; a synchronous one the data set.
    with server.client() as o:
        assert o.call("MGET", "k", "other") == ([b"v", b"1"] if mode == "sync" else [None, None])


def test_values_debug_breakpoint_and_trimming(server, clients):
    script = "\n".join([
        "local function f(n)",                                          # 1
        "  zolva.debug('in f', n, {a = {b = {}}}, nil, true, 1.5)",     # 2
        "  zolva.breakpoint()",                                         # 3
        "  return n",                                                   # 4
        "end",                                                          # 5
        "local big = string.rep('x', 300)",                             # 6
        "local r = f(big)",                                             # 7
        "return r",                                                     # 8
    ])
    c = clients()
    start_session(c, "yes", script, keys=())
    out = cmd(c, "c")
    assert out[0] == ('<debug> line 2: "in f", "%s", {["a"]={["b"]={}}}, nil, true, 1.5' % ("x" * 300))
    assert out[1:] == ["* Stopped at 4, stop reason = zolva.breakpoint() called", "-> 4     return n"]
    assert cmd(c, "trace") == ["In f:", "-> 4     return n", "From top level:", "   7   local r = f(big)"]
    # Values over maxlen (256 at the start) are cut, the hint comes once.
    p = cmd(c, "p", "n")
    assert p == ['<value> "' + "x" * 247 + " ...",
                 "<hint> The above reply was trimmed. Use 'maxlen 0' to disable trimming."]
    assert cmd(c, "z", "echo", "y" * 300) == ["<zolva> echo " + "y" * 300, '<reply> "' + "y" * 247 + " ..."]
    out = cmd(c, "e", "{f = print, [2] = 1}")
    assert re.fullmatch(r'<retval> \{(\["f"\]="function@0x[0-9a-f]+"; \[2\]=1|\[2\]=1; \["f"\]="function@0x[0-9a-f]+")\}',
                        out[0]), out
    assert cmd(c, "e", "local t = {} t[1] = t return t")[0].count("<max recursion level reached! Nested table?>") == 1
    assert cmd(c, "abort") == ["<endsession>"]
    err = c.read_reply()
    assert isinstance(err, TokaError) and "script aborted for user request" in str(err)
    assert c.is_closed()


def test_breakpoint_limit(server, clients):
    script = "\n".join("local v%d = %d" % (i, i) for i in range(1, 70)) + "\nreturn 1"
    c = clients()
    start_session(c, "yes", script, keys=())
    for line in range(2, 66):
        assert "  #%-3d local v%d = %d" % (line, line, line) in cmd(c, "b", str(line))
    assert cmd(c, "b", "66") == ["Too many breakpoints set."]
    assert cmd(c, "b")[0] == "64 breakpoints set:"
    assert cmd(c, "c") == ["* Stopped at 2, stop reason = break point", "->#2   local v2 = 2"]


@pytest.mark.parametrize("mode", MODES)
def test_time_limit_stops_a_loop(server, clients, mode):
    """A loop without stops is stopped at the time limit; in a synchronous
    session a client that leaves then ends the script, freeing the server."""
    c = clients()
    c.call("CONFIG", "SET", "lua-time-limit", "100")
    start_session(c, mode, "local i = 0\nwhile true do\n  i = i + 1\nend", keys=())
    out = cmd(c, "c")
    assert out[0].startswith("* Stopped at ") and out[0].endswith("stop reason = timeout reached, infinite loop?")
    assert cmd(c, "p", "i")[0].startswith("<value> ")
    if mode == "yes":
        assert cmd(c, "abort") == ["<endsession>"]
        assert "script aborted for user request" in str(c.read_reply())
    else:
        c.close()
        server.wait_for_log("Zolva synchronous debugging eval session ended")
        with server.client() as o:
            assert o.call("PING") == "PONG"


BAD_INPUT = [
    b"hello\r\n",                      # no request array at all
    b"*0\r\n",
    b"*1025\r\n",
    b"*x\r\n",
    b"*1\r\n:1\r\n",
    b"*1\r\n$0\r\n\r\n",
    b"*1\r\n$1025\r\n",
    b"*1\r\n$1\r\nab\r\n",             # data not followed by CRLF
]


@pytest.mark.parametrize("mode", MODES)
def test_malformed_and_oversized_input_end_the_script(server, clients, mode):
    for data in BAD_INPUT + [None]:
        c = clients()
        start_session(c, mode, "return 1", keys=())
        if data is None:
            # Never complete: the length line keeps growing past 1 MiB.
            # Exactly one byte over: all of it is read before the script ends.
            c.send_raw(b"*1\r\n$" + b"1" * (1024 * 1024 + 1 - 5))
            want = "max client buffer reached"
        else:
            c.send_raw(data)
            want = "protocol error"
        assert c.read_reply() == ["<endsession>"], data
        err = c.read_reply()
        assert isinstance(err, TokaError) and want in str(err), (data, err)
        assert c.is_closed()
    with server.client() as o:
        assert o.call("PING") == "PONG"


@pytest.mark.parametrize("mode", MODES)
def test_client_gone_lets_the_script_finish(server, clients, mode):
    c = clients()
    start_session(c, mode, "zolva.call('set', 'a', 1)\nzolva.call('set', 'b', 2)\nreturn 1", keys=())
    c.close()
    if mode == "sync":
        with server.client() as o:
            wait_until(lambda: o.call("GET", "b") == b"2", "the script running to its end")
    else:
        wait_until(lambda: "Lua debugging session child exiting" in server.log(), "the child exiting")
        with server.client() as o:
            assert o.call("EXISTS", "a", "b") == 0


def test_pipelined_session_input(server):
    """Requests sent behind the EVAL are the session's first input."""
    with server.client() as c:
        c.send_raw(b"*3\r\n$6\r\nSCRIPT\r\n$5\r\nDEBUG\r\n$3\r\nYES\r\n"
                   b"*3\r\n$4\r\nEVAL\r\n$8\r\nreturn 7\r\n$1\r\n0\r\n"
                   b"*1\r\n$1\r\nc\r\n")
        assert c.read_reply() == "OK"
        assert c.read_reply() == ["* Stopped at 1, stop reason = step over", "-> 1   return 7"]
        assert c.read_reply() == ["<endsession>"]
        assert c.read_reply() == 7


def snapshot_files(d):
    out = {}
    for name in sorted(os.listdir(d)):
        path = os.path.join(d, name)
        if os.path.isfile(path) and not re.match(r"(server\d*\.log|stdout|stderr|zolva\d*\.conf)", name):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


@pytest.mark.server_config("appendonly yes", "appendfsync always", "save 900 1")
def test_forked_session_leaves_parent_untouched(server, clients):
    """Writes, FLUSHALL (which saves when save points exist) and SWAPDB in a
    forked session change neither the data set nor any file of the parent,
    and the parent keeps serving while the session waits."""
    admin = clients()
    admin.call("SET", "keep", "1")
    admin.call("SAVE")
    wait_until(lambda: "appendonly.aof" in snapshot_files(server.dir), "the append-only file")
    before = snapshot_files(server.dir)
    assert "dump.zdb" in before

    c = clients()
    start_session(c, "yes", "zolva.call('set', 'keep', 'changed')\nzolva.call('flushall')\nreturn 1", keys=())
    assert cmd(c, "s")[:2] == ["<zolva> set keep changed", '<reply> "+OK"']
    # Waiting at a stop: others are served.
    assert admin.call("PING") == "PONG"
    assert admin.call("GET", "keep") == b"1"
    assert cmd(c, "z", "set", "x", "y") == ["<zolva> set x y", '<reply> "+OK"']
    assert cmd(c, "z", "swapdb", "0", "1")[1] == '<reply> "+OK"'
    assert cmd(c, "c") == ["<endsession>"]
    assert c.read_reply() == 1
    assert c.is_closed()
    wait_until(lambda: "Lua debugging session child exiting" in server.log(), "the child exiting")

    assert admin.call("GET", "keep") == b"1"
    assert admin.call("DBSIZE") == 1
    assert snapshot_files(server.dir) == before
    assert "unmatched pid" not in server.log()


def test_sync_session_writes_reach_the_append_only_file(start_server):
    """What a synchronous session writes, including the console's own
    commands, is replayed from the file after a restart."""
    srv = start_server(config=["appendonly yes", "appendfsync always"])
    with srv.client() as c:
        start_session(c, "sync", "zolva.call('set', 'a', 1)\nzolva.call('set', 'b', 2)\nreturn 1", keys=())
        cmd(c, "s")
        assert cmd(c, "z", "set", "from-console", "3")[1] == '<reply> "+OK"'
        assert cmd(c, "c") == ["<endsession>"]
        assert c.read_reply() == 1
    srv.stop()
    srv2 = start_server(workdir=srv.dir, config=["appendonly yes"])
    with srv2.client() as c:
        assert c.call("MGET", "a", "b", "from-console") == [b"1", b"2", b"3"]


def test_shutdown_ends_forked_sessions(server, clients):
    c = clients()
    start_session(c, "yes", "return 1", keys=())
    with pytest.raises(ConnectionError):
        clients().call("SHUTDOWN", "NOSAVE")
    server.wait_exit()
    assert "Killing debugging session" in server.log()
    assert c.is_closed()


# ---- zolva-cli --------------------------------------------------------------

def cli_binary():
    path = os.environ.get("ZOLVA_CLI")
    if not path:
        pytest.skip("ZOLVA_CLI is not set")
    return os.path.abspath(path)


@pytest.mark.parametrize("mode", ["--ldb", "--ldb-sync-mode"])
def test_cli_debugging_session(server, tmp_path, mode):
    from test_cli import Terminal
    script = tmp_path / "s.lua"
    script.write_text("local n = tonumber(ARGV[1])\nzolva.call('set', KEYS[1], n * 2)\nreturn {n, 'done'}\n")
    # Tags are coloured at a terminal, unless NO_COLOR asks otherwise.
    colored = mode == "--ldb"
    env = {"ZOLVACLI_HISTFILE": str(tmp_path / "h")}
    if not colored:
        env["NO_COLOR"] = "1"
    term = Terminal([cli_binary(), "-p", str(server.port), mode, "--eval", str(script), "key", ",", "21"], env=env)
    term.expect("* Stopped at 1, stop reason = step over")
    term.expect("-> 1   local n = tonumber(ARGV[1])")
    term.expect("lua debugger> ")
    term.type("s\r")
    term.expect("-> 2   zolva.call('set', KEYS[1], n * 2)")
    term.expect("lua debugger> ")
    term.type("print n\r")
    term.expect("\x1b[32m<value>\x1b[0m 21" if colored else "<value> 21")
    term.expect("lua debugger> ")
    term.type("c\r")
    term.expect('1) (integer) 21\r\n2) "done"')
    if mode == "--ldb":
        term.expect("(Lua debugging session ended -- dataset changes rolled back)")
    else:
        term.expect("(Lua debugging session ended)")
    import time
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        pid, status = os.waitpid(term.pid, os.WNOHANG)
        if pid:
            break
        try:
            os.read(term.fd, 4096)
        except OSError:
            pass
        time.sleep(0.05)
    assert pid and os.waitstatus_to_exitcode(status) == 0
    os.close(term.fd)
    with server.client() as c:
        assert c.call("GET", "key") == (None if mode == "--ldb" else b"42")


def test_cli_eval_runs_a_script_file(server, tmp_path):
    import subprocess
    script = tmp_path / "s.lua"
    script.write_text("return {KEYS[1], KEYS[2], ARGV[1]}")
    p = subprocess.run([cli_binary(), "-p", str(server.port), "--eval", str(script), "a", "b", ",", "c"],
                       capture_output=True, timeout=60)
    assert p.returncode == 0 and p.stdout == b"a\nb\nc\n", p
    p = subprocess.run([cli_binary(), "-p", str(server.port), "--eval", str(tmp_path / "missing.lua")],
                       capture_output=True, timeout=60)
    assert p.returncode == 1 and b"missing.lua" in p.stderr
