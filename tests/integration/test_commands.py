"""The command table as clients see it: lookup, arity, COMMAND, rename-command,
and the connection-level commands PING, ECHO, TIME and QUIT."""

import time

import pytest

from toka import TokaError

# Every row of the command table, in table order.
ALL_COMMANDS = """
module get getex getdel set setnx setex psetex append strlen del unlink exists setbit getbit bitfield
bitfield_ro setrange getrange substr incr decr mget rpush lpush rpushx lpushx linsert rpop lpop brpop
brpoplpush blmove blpop llen lindex lset lrange ltrim lpos lrem rpoplpush lmove sadd srem smove
sismember smismember scard spop srandmember sinter sinterstore sunion sunionstore sdiff sdiffstore
smembers sscan zadd zincrby zrem zremrangebyscore zremrangebyrank zremrangebylex zunionstore
zinterstore zdiffstore zunion zinter zdiff zrange zrangestore zrangebyscore zrevrangebyscore
zrangebylex zrevrangebylex zcount zlexcount zrevrange zcard zscore zmscore zrank zrevrank zscan
zpopmin zpopmax bzpopmin bzpopmax zrandmember hset hsetnx hget hmset hmget hincrby hincrbyfloat hdel
hlen hstrlen hkeys hvals hgetall hexists hrandfield hscan incrby decrby incrbyfloat getset mset msetnx
randomkey select swapdb move copy rename renamenx expire expireat pexpire pexpireat keys scan dbsize
auth ping echo save bgsave bgrewriteaof shutdown lastsave type multi exec discard sync psync replconf
flushdb flushall sort info monitor ttl touch pttl persist slaveof replicaof role debug config
subscribe unsubscribe psubscribe punsubscribe publish pubsub watch unwatch cluster restore
restore-asking migrate asking readonly readwrite dump object memory client hello eval evalsha slowlog
script time bitop bitcount bitpos wait command geoadd georadius georadius_ro georadiusbymember
georadiusbymember_ro geohash geopos geodist geosearch geosearchstore pfselftest pfadd pfcount pfmerge
pfdebug xadd xrange xrevrange xlen xread xreadgroup xgroup xsetid xack xpending xclaim xautoclaim
xinfo xdel xtrim post host: latency lolwut acl stralgo reset failover sort_ro
""".split()


def unknown(name, args_text=""):
    return TokaError("ERR unknown command `%s`, with args beginning with: %s" % (name, args_text))


def arity_error(name):
    return TokaError("ERR wrong number of arguments for '%s' command" % name)


def present_commands(c):
    """name -> description, for every command COMMAND lists."""
    return {d[0].decode(): d for d in c.call("COMMAND")}


# -- PING, ECHO, TIME, QUIT ------------------------------------------------------

def test_ping_echo_time(server):
    with server.client() as c:
        c.send("PING")
        assert c.read_reply_raw() == b"+PONG\r\n"
        assert c.call("ping", "hello") == b"hello"
        assert c.execute("PING", "a", "b") == arity_error("ping")

        for msg in (b"", b"x", b"bin\x00ary\r\nsafe", b"z" * 100000):
            assert c.call("ECHO", msg) == msg
        assert c.execute("ECHO") == arity_error("echo")
        assert c.execute("ECHO", "a", "b") == arity_error("echo")

        sec, usec = c.call("TIME")
        assert sec.isdigit() and usec.isdigit()
        assert 0 <= int(usec) <= 999999
        assert abs(int(sec) - time.time()) < 3600  # the same clock, not a speed check
        assert c.execute("TIME", "x") == arity_error("time")


def test_quit_replies_ok_and_closes(server):
    with server.client() as c:
        c.send_raw(b"*1\r\n$4\r\nQuIt\r\n*1\r\n$4\r\nPING\r\n")
        assert c.read_reply_raw() == b"+OK\r\n"
        assert c.is_closed()  # the PING behind it is never answered
    with server.client() as c:
        assert c.call("PING") == "PONG"


# -- unknown commands and arity ------------------------------------------------------

def test_unknown_command_text(server):
    long_arg = "".join(chr(ord("a") + i % 26) for i in range(200))
    with server.client() as c:
        assert c.execute("NOSUCH") == unknown("NOSUCH")
        assert c.execute("NoSuch", "a", "bc") == unknown("NoSuch", "`a`, `bc`, ")
        # Only the first 128 characters of the arguments, and nothing after them.
        assert c.execute("nosuch", long_arg, "second") == unknown("nosuch", "`%s`, " % long_arg[:128])
        # The text is cut to 128 characters in total, the later arguments included.
        a, b = "a" * 100, "b" * 100
        assert c.execute("nosuch", a, b, "c") == unknown("nosuch", "`%s`, `%s`, " % (a, b[:24]))
        # Line ends in arguments cannot break the reply framing.
        assert c.execute("nosuch", "a\r\nb") == unknown("nosuch", "`a  b`, ")
        # The connection is still in step.
        assert c.call("PING") == "PONG"


def test_unbuilt_commands_are_unknown_and_not_listed(server):
    with server.client() as c:
        listed = present_commands(c)
        assert c.call("COMMAND", "COUNT") == len(listed)
        assert set(listed) <= set(ALL_COMMANDS)
        for name in ("ping", "echo", "time", "command"):
            assert name in listed

        infos = c.call("COMMAND", "INFO", *ALL_COMMANDS)
        assert len(infos) == len(ALL_COMMANDS)
        for name, info in zip(ALL_COMMANDS, infos):
            if name in listed:
                assert info == listed[name]
            else:
                assert info is None, name
                # Absent rows are unknown commands, whatever their arguments.
                assert c.execute(name.upper(), "k") == unknown(name.upper(), "`k`, ")


# -- COMMAND ------------------------------------------------------------------------

def test_command_info_shapes(server):
    with server.client() as c:
        info = c.call("COMMAND", "INFO", "ping", "ECHO", "Time", "command", "nosuch")
        assert info == [
            [b"ping", -1, ["stale", "fast"], 0, 0, 0, ["@fast", "@connection"]],
            [b"echo", 2, ["fast"], 0, 0, 0, ["@fast", "@connection"]],
            [b"time", 1, ["random", "loading", "stale", "fast"], 0, 0, 0, ["@fast"]],
            [b"command", -1, ["random", "loading", "stale"], 0, 0, 0, ["@slow", "@connection"]],
            None,
        ]
        assert c.call("COMMAND", "INFO") == []

        # Byte-exact: flags and categories are sets of status strings (arrays
        # in protocol version 2), a missing command is the null bulk.
        c.send("COMMAND", "INFO", "echo", "nosuch")
        assert c.read_reply_raw() == (
            b"*2\r\n*7\r\n$4\r\necho\r\n:2\r\n*1\r\n+fast\r\n:0\r\n:0\r\n:0\r\n"
            b"*2\r\n+@fast\r\n+@connection\r\n$-1\r\n")


def test_command_listing_is_consistent(server):
    with server.client() as c:
        listed = present_commands(c)
        for name, d in listed.items():
            assert len(d) == 7
            arity, flags, first, last, step, cats = d[1:]
            assert arity != 0
            assert ("fast" in flags) == ("@fast" in cats)
            assert ("@fast" in cats) != ("@slow" in cats)
            assert all(isinstance(f, str) for f in flags + cats)
            if first == 0:
                assert (last, step) == (0, 0)


def test_command_help_and_errors(server):
    with server.client() as c:
        assert c.call("COMMAND", "HELP") == [
            "COMMAND <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
            "(no subcommand)",
            "    Return details about all Zolva commands.",
            "COUNT",
            "    Return the total number of commands in this Zolva server.",
            "GETKEYS <full-command>",
            "    Return the keys from a full Zolva command.",
            "INFO [<command-name> ...]",
            "    Return details about multiple Zolva commands.",
            "HELP",
            "    Prints this help.",
        ]
        for args in (["nosuch"], ["COUNT", "x"], ["HELP", "x"], ["GETKEYS"]):
            sub = args[0]
            assert c.execute("command", *args) == TokaError(
                "ERR Unknown subcommand or wrong number of arguments for '%s'. Try COMMAND HELP." % sub)


# Keys as COMMAND GETKEYS reports them, for the commands of this server.
GETKEYS_CASES = [
    (["GET", "k"], [b"k"]),
    (["MSET", "a", "1", "b", "2"], [b"a", b"b"]),
    (["BLPOP", "a", "b", "0"], [b"a", b"b"]),
    (["ZUNIONSTORE", "d", "2", "a", "b"], [b"a", b"b", b"d"]),
    (["ZUNION", "2", "a", "b"], [b"a", b"b"]),
    (["EVAL", "return 1", "1", "k", "arg"], [b"k"]),
    (["SORT", "k", "LIMIT", "0", "1", "STORE", "d"], [b"k", b"d"]),
    (["MIGRATE", "h", "1", "", "0", "10", "KEYS", "a", "b"], [b"a", b"b"]),
    (["GEORADIUS", "k", "1", "2", "3", "km", "STOREDIST", "d"], [b"k", b"d"]),
    (["STRALGO", "LCS", "KEYS", "a", "b"], [b"a", b"b"]),
    (["MEMORY", "USAGE", "k"], [b"k"]),
    (["XREAD", "COUNT", "1", "STREAMS", "a", "b", "0", "0"], [b"a", b"b"]),
]

GETKEYS_ERRORS = [
    (["EVAL", "return 1", "0"], "Invalid arguments specified for command"),
    (["XREAD", "STREAMS", "a", "b", "c"], "Invalid arguments specified for command"),
    (["XREAD", "STREAMS", "a"], "Invalid number of arguments specified for command"),
    (["MEMORY", "STATS"], "Invalid arguments specified for command"),
    (["GET"], "Invalid number of arguments specified for command"),
    (["GET", "a", "b"], "Invalid number of arguments specified for command"),
    (["MSET", "a"], "Invalid number of arguments specified for command"),
]


def test_command_getkeys(server):
    with server.client() as c:
        listed = present_commands(c)
        assert c.execute("COMMAND", "GETKEYS", "nosuch", "k") == TokaError("ERR Invalid command specified")
        for name in ("ping", "echo", "time", "command"):
            assert c.execute("COMMAND", "GETKEYS", name) == TokaError("ERR The command has no key arguments")

        for args, keys in GETKEYS_CASES:
            reply = c.execute("COMMAND", "GETKEYS", *args)
            if args[0].lower() in listed:
                assert reply == keys, args
            else:
                assert reply == TokaError("ERR Invalid command specified"), args
        for args, err in GETKEYS_ERRORS:
            reply = c.execute("COMMAND", "GETKEYS", *args)
            if args[0].lower() in listed:
                assert reply == TokaError("ERR " + err), args
            else:
                assert reply == TokaError("ERR Invalid command specified"), args


# -- admission ------------------------------------------------------------------------

@pytest.mark.server_config("requirepass secret")
def test_commands_need_authentication(server):
    with server.client() as c:
        for args in (["PING"], ["ECHO", "x"], ["COMMAND"], ["TIME"]):
            assert c.execute(*args) == TokaError("NOAUTH Authentication required."), args
        # Lookup and arity come first.
        assert c.execute("nosuch") == unknown("nosuch")
        assert c.execute("ECHO") == arity_error("echo")
        c.send("QUIT")
        assert c.read_reply_raw() == b"+OK\r\n"


def test_http_request_is_dropped(server):
    with server.client() as c:
        c.send_raw(b"POST / HTTP/1.1\r\nHost: example\r\nContent-Length: 0\r\n\r\n")
        assert c.is_closed()
        assert c.reader.get() == (False, None)  # closed without a reply
    log = server.wait_for_log("Possible SECURITY ATTACK detected.")
    assert log.count("Possible SECURITY ATTACK detected.") == 1
    with server.client() as c:
        assert c.call("PING") == "PONG"


# -- rename-command ------------------------------------------------------------------

@pytest.mark.server_config("rename-command ECHO shout", 'rename-command time ""', "rename-command ping PING")
def test_rename_command(server):
    with server.client() as c:
        assert c.call("SHOUT", "hi") == b"hi"
        assert c.call("shout", "hi") == b"hi"
        assert c.execute("ECHO", "hi") == unknown("ECHO", "`hi`, ")
        assert c.execute("TIME") == unknown("TIME")
        assert c.call("PING") == "PONG"  # renamed to its own name

        listed = present_commands(c)
        assert "time" not in listed
        assert "echo" in listed  # a row keeps its name under a new one
        assert c.call("COMMAND", "COUNT") == len(listed)
        info = c.call("COMMAND", "INFO", "shout", "echo", "time")
        assert info[0][0] == b"echo" and info[1:] == [None, None]
        # Arity errors name the command by its row.
        assert c.execute("SHOUT") == arity_error("echo")
        assert c.execute("COMMAND", "GETKEYS", "shout", "x") == TokaError("ERR The command has no key arguments")


@pytest.mark.parametrize("line,error", [
    ("rename-command nosuchcommand foo", "No such command in rename-command"),
    ("rename-command echo PING", "Target command name already exists"),
    ('rename-command ping ""', None),
])
def test_rename_command_errors(start_server, line, error):
    srv = start_server(config=[line, "rename-command ping ping2"], wait_ready=False)
    linenum = 4  # after the port, dir and logfile lines
    if error is None:
        # A removed command cannot be renamed afterwards.
        error, line, linenum = "No such command in rename-command", "rename-command ping ping2", 5
    assert srv.wait_exit() == 1
    err = srv.stderr()
    assert "Reading the configuration file, at line %d\n>>> '%s'\n%s\n" % (linenum, line, error) in err, err
