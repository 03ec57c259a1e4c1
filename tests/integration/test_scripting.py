"""Lua scripts: EVAL, EVALSHA and SCRIPT. Replies converted both ways in
both protocols, the sandbox (globals, read-only tables, bytecode), errors
with their location, the script cache across SCRIPT FLUSH and a restart,
the command bridge's refusals, the BUSY state with SCRIPT KILL and
SHUTDOWN NOSAVE, and what a script's writes propagate (the append-only file
and MONITOR)."""

import hashlib
import threading

import pytest

from conftest import wait_until
from test_replication import repl_info, wait_link_up
from test_aof import file_records
from test_snapshot import NO_SAVE_POINTS
from toka import TokaError


def sha1(body):
    return hashlib.sha1(body.encode()).hexdigest()



# Lua value -> reply, with the lua client in protocol 2 (the default).
TO_REPLY_2 = [
    ("return 1", 1),
    ("return 3.99", 3),
    ("return -3.99", -3),
    ("return 'x'", b"x"),
    ("return {1, 2, nil, 4}", [1, 2]),
    ("return {1, {2, 'a'}, {}}", [1, [2, b"a"], []]),
    ("return false", None),
    ("return true", 1),
    ("return nil", None),
    ("return {ok = 'fine'}", "fine"),
    ("return {ok = 'a\\r\\nb'}", "a  b"),
    ("return zolva.status_reply('x')", "x"),
    ("return {err = 'bad'}", TokaError("bad")),
    ("return {err = 'CODE with\\nnewline'}", TokaError("CODE with newline")),
    ("return zolva.error_reply('MY code')", TokaError("MY code")),
    ("return 0/0", 0),
    ("return 1e300", 9223372036854775807),
]


@pytest.mark.parametrize("script,expected", TO_REPLY_2)
def test_lua_values_to_replies(server, script, expected):
    with server.client() as c:
        assert c.execute("EVAL", script, "0") == expected


# Protocol replies -> Lua values, seen through type() and a few fields, in
# protocol 2 and after zolva.settoka(3).
TO_LUA = [
    ("", "zolva.call('set', 'k', 'v')", "table:ok=OK"),
    ("", "zolva.call('get', 'k')", "string:v"),
    ("", "zolva.call('get', 'nosuch')", "boolean:false"),
    ("", "zolva.call('incr', 'n')", "number:1"),
    ("", "zolva.pcall('incr', 'k')", "table:err=ERR value is not an integer or out of range"),
    ("", "zolva.call('hgetall', 'h')", "table:#2"),
    ("zolva.settoka(3)", "zolva.call('hgetall', 'h')", "table:map.f=1"),
    ("zolva.settoka(3)", "zolva.call('get', 'nosuch')", "nil:nil"),
    ("zolva.settoka(3)", "zolva.call('smembers', 's')", "table:set.m=true"),
    ("zolva.settoka(3)", "zolva.call('zscore', 'z', 'a')", "table:double=1.5"),
]


@pytest.mark.parametrize("setup,call,expected", TO_LUA)
def test_replies_to_lua_values(server, setup, call, expected):
    script = setup + """
    local r = """ + call + """
    local t = type(r)
    if t ~= 'table' then return t .. ':' .. tostring(r) end
    if r.ok then return 'table:ok=' .. r.ok end
    if r.err then return 'table:err=' .. r.err end
    if r.map then return 'table:map.f=' .. r.map.f end
    if r.set then return 'table:set.m=' .. tostring(r.set.m) end
    if r.double then return 'table:double=' .. r.double end
    return 'table:#' .. #r
    """
    with server.client() as c:
        c.call("HSET", "h", "f", "1")
        c.call("SADD", "s", "m")
        c.call("ZADD", "z", "1.5", "a")
        c.call("SET", "k", "v")
        assert c.call("EVAL", script, "0").decode() == expected


def test_toka3_values_reach_a_toka3_caller(server):
    with server.client() as c:
        c.call("HELLO", "3")
        script = "zolva.settoka(3) return {true, false, {double = 2.5}, {map = {a = 1}}, {set = {b = true}}}"
        assert c.call("EVAL", script, "0") == [True, False, 2.5, {b"a": 1}, [b"b"]]
        # A protocol-2 script's false is the caller's null, its true the integer 1.
        assert c.call("EVAL", "return {true, false}", "0") == [1, None]


def test_keys_argv_and_arguments_of_calls(server):
    with server.client() as c:
        assert c.call("EVAL", "return {KEYS[1], KEYS[2], ARGV[1]}", "2", "a", "b", "c") == [b"a", b"b", b"c"]
        # Numbers are passed as %.17g.
        assert c.call("EVAL", "zolva.call('set', 'n', 0.1) return zolva.call('get', 'n')", "0") == \
            b"0.10000000000000001"
        err = c.execute("EVAL", "return zolva.call('set', 'n', {})", "0")
        assert "Lua zolva() command arguments must be strings or integers" in str(err)
        assert "Number of keys can't be greater than number of args" in str(c.execute("EVAL", "return 1", "2", "a"))
        assert "Number of keys can't be negative" in str(c.execute("EVAL", "return 1", "-1"))
        assert "Please specify at least one argument for zolva.call()" in str(
            c.execute("EVAL", "return zolva.call()", "0"))


SANDBOX = [
    ("x = 1", "Attempt to modify a readonly table"),
    ("return x", "Script attempted to access nonexistent global variable 'x'"),
    ("string.upper = nil", "Attempt to modify a readonly table"),
    ("rawset(_G, 'y', 1)", "Attempt to modify a readonly table"),
    ("setmetatable(_G, nil)", "Attempt to modify a readonly table"),
    ("table.insert(cjson, 1)", "Attempt to modify a readonly table"),
    ("getmetatable('').__index = {}", "Attempt to modify a readonly table"),
    ("return os.time()", "nonexistent global variable 'os'"),
    ("return io", "nonexistent global variable 'io'"),
    ("return debug.getinfo(1)", "nonexistent global variable 'debug'"),
    ("return dofile('/etc/passwd')", "nonexistent global variable 'dofile'"),
    ("return require('x')", "nonexistent global variable 'require'"),
]


@pytest.mark.parametrize("script,error", SANDBOX)
def test_sandbox(server, script, error):
    with server.client() as c:
        reply = c.execute("EVAL", script, "0")
        assert isinstance(reply, TokaError) and error in str(reply), reply
        # Nothing leaked into the next script.
        assert c.call("EVAL", "return type(string.upper)", "0") == b"function"


def test_bytecode_is_refused_everywhere(server):
    with server.client() as c:
        # Through loadstring and load: nil and the reason.
        for loader in ("loadstring(b)", "load(function() local s = b; b = nil; return s end)"):
            script = "local b = string.dump(function() return 1 end) local f, e = " + loader + \
                " return {tostring(f), e}"
            f, e = c.call("EVAL", script, "0")
            assert f == b"nil" and b"precompiled chunks are not accepted" in e
        # As the body itself.
        reply = c.execute("EVAL", "\x1bLua\x51\x00", "0")
        assert "precompiled chunks are not accepted" in str(reply)
        # Source text still loads.
        assert c.call("EVAL", "return loadstring('return 7')()", "0") == 7


def test_errors_carry_the_script_location(server):
    with server.client() as c:
        c.call("SET", "k", "string")
        err = str(c.execute("EVAL", "local a = 1\nreturn zolva.call('lpush', 'k', 'v')", "0"))
        assert err.startswith("ERR Error running script (call to f_%s): @user_script:2: WRONGTYPE" %
                              sha1("local a = 1\nreturn zolva.call('lpush', 'k', 'v')")), err
        err = str(c.execute("EVAL", "\n\nerror('mine')", "0"))
        assert "@user_script:3: " in err and "mine" in err
        err = str(c.execute("EVAL", "return (", "0"))
        assert err.startswith("ERR Error compiling script (new function): user_script:1:"), err
        # pcall gives the error to the script instead.
        assert c.call("EVAL", "return zolva.pcall('nosuch')['err']", "0") == \
            b"Unknown Zolva command called from Lua script"
        assert "This Zolva command is not allowed from scripts" in str(
            c.execute("EVAL", "return zolva.call('multi')", "0"))
        assert "Wrong number of args calling Zolva command From Lua script" in str(
            c.execute("EVAL", "return zolva.call('get')", "0"))


def test_zolva_helpers(server):
    with server.client() as c:
        assert c.call("EVAL", "return zolva.sha1hex('')", "0") == b"da39a3ee5e6b4b0d3255bfef95601890afd80709"
        err = c.call("EVAL", "return zolva.error_reply(1, 2)['err']", "0")
        assert err == b"@user_script:1: wrong number or type of arguments"
        assert "zolva.log() requires two arguments or more." in str(c.execute("EVAL", "zolva.log(1)", "0"))
        assert "Invalid debug level." in str(c.execute("EVAL", "zolva.log(9, 'x')", "0"))
        c.call("EVAL", "zolva.log(zolva.LOG_WARNING, 'from', 'a', 'script', {}, 42)", "0")
        server.wait_for_log("from a script 42")
        assert "TOKA version must be 2 or 3." in str(c.execute("EVAL", "zolva.settoka(4)", "0"))
        assert c.call("EVAL", "return zolva.breakpoint()", "0") is None
        assert c.call("EVAL", "return {zolva.REPL_NONE, zolva.REPL_AOF, zolva.REPL_REPLICA, zolva.REPL_ALL}",
                      "0") == [0, 1, 2, 3]


def test_libraries(server):
    with server.client() as c:
        cases = [
            ("return cjson.encode(cjson.decode('[1,{\"a\":\"b\"}]'))", b'[1,{"a":"b"}]'),
            ("return cmsgpack.unpack(cmsgpack.pack({1, 'x', {y = -200}}))[3].y", -200),
            ("return struct.unpack('<i2', struct.pack('<i2', -2))", -2),
            ("return struct.size('>!4 b i4')", 8),
            ("return bit.tohex(bit.bxor(0xf0, 0xff))", b"0000000f"),
            ("return string.format('%5.2f', 3.14159)", b" 3.14"),
        ]
        for script, expected in cases:
            assert c.call("EVAL", script, "0") == expected, script
        # Hostile input is an error, never a crash.
        for script in ("return cjson.decode(string.rep('[', 100000))",
                       "return cmsgpack.unpack(string.rep('\\145', 100000))",
                       "return cmsgpack.unpack('\\221\\255\\255\\255\\255')",
                       "return struct.unpack('c0', 'abc')",
                       "return struct.pack('i99', 1)",
                       # A pattern item per recursion level of the matcher.
                       "return string.find(string.rep('a', 300000), string.rep('a?', 300000))",
                       # Metamethods recurse through C.
                       "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) return t.x"):
            assert isinstance(c.execute("EVAL", script, "0"), TokaError), script


def test_random_is_the_same_every_run(server):
    with server.client() as c:
        script = "return {math.random(1000000), math.random(1000000), tostring(math.random())}"
        first = c.call("EVAL", script, "0")
        assert c.call("EVAL", script, "0") == first
        assert "interval is empty" in str(c.execute("EVAL", "return math.random(0)", "0"))
        # After replicate_commands the generator is reseeded.
        again = c.call("EVAL", "zolva.replicate_commands() " + script, "0")
        assert again != first


@pytest.mark.server_config("lua-replicate-commands no")
def test_to_sort_commands_and_writes_after_random(server):
    with server.client() as c:
        c.call("SADD", "s", *[str(i) for i in range(50)])
        members = c.call("EVAL", "return zolva.call('smembers', 's')", "0")
        assert members == sorted(members)
        err = c.execute("EVAL", "zolva.call('randomkey') return zolva.call('set', 'x', '1')", "0")
        assert "Write commands not allowed after non deterministic commands" in str(err)
        assert c.call("EVAL", "zolva.replicate_commands() zolva.call('randomkey') "
                              "return zolva.call('set', 'x', '1')", "0") == "OK"


def test_script_cache(server, start_server):
    body = "return 'cached'"
    with server.client() as c:
        assert c.call("SCRIPT", "EXISTS", "a", "b") == [0, 0]
        assert c.call("SCRIPT", "LOAD", body).decode() == sha1(body)
        assert c.call("SCRIPT", "EXISTS", sha1(body), sha1(body).upper(), "a") == [1, 1, 0]
        assert c.call("EVALSHA", sha1(body), "0") == b"cached"
        assert c.call("EVALSHA", sha1(body).upper(), "0") == b"cached"
        for missing in (sha1("other"), sha1(body)[:39]):
            assert str(c.execute("EVALSHA", missing, "0")) == "NOSCRIPT No matching script. Please use EVAL."
        assert "Error compiling script" in str(c.execute("SCRIPT", "LOAD", "return ("))
        assert c.call("SCRIPT", "FLUSH") == "OK"
        assert c.call("SCRIPT", "EXISTS", sha1(body)) == [0]
        # EVAL caches what it runs.
        assert c.call("EVAL", body, "0") == b"cached"
        assert c.call("SCRIPT", "EXISTS", sha1(body)) == [1]
        assert c.call("SCRIPT", "FLUSH", "ASYNC") == "OK"
        assert "SCRIPT FLUSH only support SYNC|ASYNC option" in str(c.execute("SCRIPT", "FLUSH", "x"))
        # The new interpreter is locked down as the first one was.
        assert "readonly" in str(c.execute("EVAL", "x = 1", "0"))
        c.call("SCRIPT", "LOAD", body)
        assert c.call("SAVE") == "OK"
    server.stop()
    # A snapshot without replication information holds no scripts.
    again = start_server(workdir=server.dir)
    with again.client() as c:
        assert c.call("SCRIPT", "EXISTS", sha1(body)) == [0]
        assert c.call("EVAL", body, "0") == b"cached"


def test_info_counts_scripts(server):
    with server.client() as c:
        info = c.call("INFO", "memory").decode()
        assert "number_of_cached_scripts:0" in info
        c.call("SCRIPT", "LOAD", "return 1")
        c.call("SCRIPT", "LOAD", "return 2")
        fields = dict(l.split(":", 1) for l in c.call("INFO", "memory").decode().split("\r\n") if ":" in l)
        assert fields["number_of_cached_scripts"] == "2"
        assert int(fields["used_memory_scripts"]) > 0 and int(fields["used_memory_lua"]) > 0


def test_acl_applies_to_the_commands_of_a_script(server):
    with server.client() as c:
        c.call("ACL", "SETUSER", "limited", "on", "nopass", "~allowed*", "+@all", "-flushall")
        c.call("AUTH", "limited", "x")
        assert c.call("EVAL", "return zolva.call('set', 'allowed1', 'v')", "0") == "OK"
        err = str(c.execute("EVAL", "return zolva.call('set', 'other', 'v')", "0"))
        assert "The user executing the script can't access at least one of the keys" in err
        err = str(c.execute("EVAL", "return zolva.call('flushall')", "0"))
        assert "The user executing the script can't run this command or subcommand" in err
        c.call("AUTH", "default", "x")
        entry = c.call("ACL", "LOG")[0]
        assert dict(zip(entry[::2], entry[1::2]))[b"context"] == b"lua"


def busy_run(server, script):
    """Starts a script on its own connection; returns the connection and a
    thread that reads its reply into result[0]."""
    busy = server.client()
    result = []
    busy.send("EVAL", script, "0")

    def read():
        try:
            result.append(busy.read_reply())
        except ConnectionError as e:  # the server shut down meanwhile
            result.append(e)

    t = threading.Thread(target=read)
    t.start()
    return busy, t, result


@pytest.mark.server_config("lua-time-limit 50")
def test_busy_and_script_kill(server):
    with server.client() as c:
        busy, t, result = busy_run(server, "local i = 0 while true do i = i + 1 end")
        wait_until(lambda: isinstance(c.execute("PING"), TokaError), "the BUSY state")
        assert str(c.execute("GET", "x")).startswith("BUSY Zolva is busy running a script.")
        assert c.call("MULTI") == "OK" and c.call("DISCARD") == "OK"
        assert c.call("SCRIPT", "KILL") == "OK"
        t.join(10)
        assert "Script killed by user with SCRIPT KILL..." in str(result[0])
        busy.close()
        assert c.call("PING") == "PONG"
        assert str(c.execute("SCRIPT", "KILL")) == "NOTBUSY No scripts in execution right now."
        # A script catching the kill is stopped again at its next line.
        busy, t, result = busy_run(server, "while true do pcall(function() while true do end end) end")
        wait_until(lambda: isinstance(c.execute("PING"), TokaError), "the BUSY state")
        assert c.call("SCRIPT", "KILL") == "OK"
        t.join(10)
        assert isinstance(result[0], TokaError)
        server.wait_for_log("Lua slow script detected", count=2)


@pytest.mark.server_config("lua-time-limit 50")
def test_unkillable_script_and_shutdown_nosave(server):
    with server.client() as c:
        busy, t, result = busy_run(server, "zolva.call('set', 'x', '1') while true do end")
        wait_until(lambda: isinstance(c.execute("PING"), TokaError), "the BUSY state")
        assert str(c.execute("SCRIPT", "KILL")).startswith(
            "UNKILLABLE Sorry the script already executed write commands against the dataset.")
        server.expect_exit()
        c.send("SHUTDOWN", "NOSAVE")
        server.wait_exit()
        t.join(10)
        busy.close()


@pytest.mark.server_config(NO_SAVE_POINTS, "appendonly yes", "appendfsync always")
def test_effects_replication_in_the_append_only_file(server):
    with server.client() as c:
        c.call("EVAL", "zolva.call('set', KEYS[1], 'a') zolva.call('incr', 'n') return zolva.call('get', 'n')",
               "1", "k")
        c.call("EVAL", "return zolva.call('get', 'k')", "0")
        c.call("EVAL", "zolva.set_repl(zolva.REPL_NONE)", "0")  # before replicate_commands: an error
        c.call("EVAL", "zolva.replicate_commands() zolva.set_repl(zolva.REPL_NONE) zolva.call('set', 'hidden', '1')",
               "0")
        c.call("CONFIG", "SET", "lua-replicate-commands", "no")
        c.call("EVAL", "return zolva.call('set', 'whole', '1')", "0")
        body = "return zolva.call('incr', 'via-sha')"
        sha = c.call("SCRIPT", "LOAD", body).decode()
        c.call("EVALSHA", sha, "0")
        c.call("EVALSHA", sha, "0")
    # Command names as the script wrote them: compared in upper case.
    recs = [[r[0].decode().upper()] + [a.decode() for a in r[1:]] for r in file_records(server)]
    cmds = [r for r in recs if r[0] != "SELECT"]
    assert cmds[:4] == [["MULTI"], ["SET", "k", "a"], ["INCR", "n"], ["EXEC"]]
    assert not any("hidden" in r for r in cmds)
    assert ["EVAL", "return zolva.call('set', 'whole', '1')", "0"] in cmds
    assert cmds.count(["SCRIPT", "LOAD", body]) == 1
    # An EVALSHA goes out with its body until the replication script cache
    # knows the SHA1; it never comes before that body.
    shas = [i for i, r in enumerate(cmds) if r[0] == "EVALSHA"]
    first_eval = cmds.index(["EVAL", body, "0"])
    assert all(i > first_eval for i in shas)
    assert len(shas) + cmds.count(["EVAL", body, "0"]) == 2


def test_monitor_sees_the_commands_of_a_script(server):
    with server.client() as mon, server.client() as c:
        assert mon.call("MONITOR") == "OK"
        c.call("EVAL", "return zolva.call('set', 'k', 'v')", "0")
        line = mon.read_reply()
        assert "[0 lua]" in line and '"set" "k" "v"' in line
        # The EVAL itself is not shown.
        c.call("PING")
        assert '"PING"' in mon.read_reply()


@pytest.mark.server_config("maxmemory 1")
def test_out_of_memory_refuses_writes_not_reads(server):
    with server.client() as c:
        err = str(c.execute("EVAL", "return zolva.call('set', 'k', 'v')", "0"))
        assert "OOM command not allowed when used memory" in err
        assert c.call("EVAL", "return zolva.call('get', 'k')", "0") is None


def test_script_help_and_syntax(server):
    with server.client() as c:
        helptext = c.call("SCRIPT", "HELP")
        assert "LOAD <script>" in helptext and "KILL" in helptext
        assert "Use SCRIPT DEBUG YES/SYNC/NO" in str(c.execute("SCRIPT", "DEBUG", "maybe"))
        assert isinstance(c.execute("SCRIPT", "NOSUCH"), TokaError)


@pytest.mark.server_config("min-replicas-to-write 1", "min-replicas-max-lag 10")
def test_too_few_replicas_refuse_the_writes_of_a_script(server):
    with server.client() as c:
        err = c.execute("EVAL", "return zolva.pcall('set', 'k', 'v')", "0")
        assert str(err) == "NOREPLICAS Not enough good replicas to write."
        assert c.call("EVAL", "return zolva.call('get', 'k')", "0") is None


def test_scripts_reach_replicas_and_restarts_through_snapshots(start_server):
    """With replication information a snapshot holds the script cache: a
    replica's full sync brings the scripts, and so does a restart from a
    save made while a replica was attached."""
    body = "return 'from the snapshot'"
    master = start_server(config=[NO_SAVE_POINTS])
    with master.client() as m:
        m.call("SCRIPT", "LOAD", body)
        replica = start_server(config=[NO_SAVE_POINTS, "replicaof 127.0.0.1 %d" % master.port])
        with replica.client() as r:
            wait_link_up(r, m)
            assert r.call("EVALSHA", sha1(body), "0") == b"from the snapshot"
        assert m.call("SAVE") == "OK"
    master.stop()
    again = start_server(workdir=master.dir, config=[NO_SAVE_POINTS])
    with again.client() as c:
        assert c.call("EVALSHA", sha1(body), "0") == b"from the snapshot"


def test_a_replica_busy_with_a_script_applies_what_its_master_sent_meanwhile(start_server):
    """A script from the master that passes lua-time-limit on the replica:
    the stream the master sent meanwhile waits and is applied in order
    after it, not refused as BUSY."""
    master = start_server(config=[NO_SAVE_POINTS, "lua-replicate-commands no"])
    replica = start_server(config=[NO_SAVE_POINTS, "lua-time-limit 20",
                                   "replicaof 127.0.0.1 %d" % master.port])
    slow = """
    zolva.call('incr', 'slow')
    local function now() local t = zolva.call('time') return t[1] * 1000 + math.floor(t[2] / 1000) end
    local t0 = now()
    while now() - t0 < 300 do end
    """
    with master.client() as m, replica.client() as r:
        wait_link_up(r, m)
        m.call("EVAL", slow, "0")
        for i in range(20):
            m.call("RPUSH", "after", str(i))
        replica.wait_for_log("Lua slow script detected")
        wait_until(lambda: r.execute("GET", "slow") == b"1", "the script to end on the replica")
        wait_link_up(r, m)
        assert r.call("LRANGE", "after", "0", "-1") == [str(i).encode() for i in range(20)]
