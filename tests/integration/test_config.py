"""CONFIG GET / SET / RESETSTAT / REWRITE / HELP against a running server."""

import os
import socket

import pytest

from conftest import free_port
from toka import TokaError


def err(text):
    return TokaError("ERR " + text)


def config_get(c, pattern):
    """CONFIG GET as a list of (name, value) pairs, in reply order."""
    flat = c.call("CONFIG", "GET", pattern)
    assert len(flat) % 2 == 0
    return [(flat[i].decode(), flat[i + 1].decode()) for i in range(0, len(flat), 2)]


def get1(c, name):
    pairs = dict(config_get(c, name))
    return pairs[name]


# -- GET and SET -------------------------------------------------------------------

def test_set_memory_values_and_get_them_back(server):
    with server.client() as c:
        assert c.call("CONFIG", "SET", "maxmemory", "100mb") == "OK"
        assert c.call("CONFIG", "GET", "maxmemory") == [b"maxmemory", b"104857600"]
        for given, shown in [("1gb", "1073741824"), ("1g", "1000000000"), ("1KB", "1024"), ("0", "0")]:
            assert c.call("CONFIG", "SET", "maxmemory", given) == "OK"
            assert get1(c, "maxmemory") == shown
        # hz is a hint: capped, not refused.
        assert c.call("CONFIG", "SET", "hz", "1000") == "OK"
        assert get1(c, "hz") == "500"
        assert c.call("config", "set", "SLAVE-READ-ONLY", "no") == "OK"
        assert get1(c, "replica-read-only") == "no"


@pytest.mark.parametrize("name,value,error", [
    ("maxmemory", "-1", "Invalid argument '-1' for CONFIG SET 'maxmemory' - argument must be a memory value"),
    ("appendfsync", "sometimes", "Invalid argument 'sometimes' for CONFIG SET 'appendfsync' - "
                                 "argument must be one of the following: everysec, always, no"),
    ("port", "65536", "Invalid argument '65536' for CONFIG SET 'port' - "
                      "argument must be between 0 and 65535 inclusive"),
    ("maxclients", "x", "Invalid argument 'x' for CONFIG SET 'maxclients' - "
                        "argument couldn't be parsed into an integer"),
    ("protected-mode", "maybe", "Invalid argument 'maybe' for CONFIG SET 'protected-mode' - "
                                "argument must be 'yes' or 'no'"),
    ("daemonize", "no", "Unsupported CONFIG parameter: daemonize"),
    ("databases", "1", "Unsupported CONFIG parameter: databases"),
    ("no-such-parameter", "1", "Unsupported CONFIG parameter: no-such-parameter"),
    ("save", "60", "Invalid argument '60' for CONFIG SET 'save'"),
    ("client-output-buffer-limit", "master 1mb 1mb 10",
     "Invalid argument 'master 1mb 1mb 10' for CONFIG SET 'client-output-buffer-limit'"),
    ("bind", " ".join(["127.0.0.1"] * 17), "Too many bind addresses specified."),
    ("dir", "/nonexistent/zolva", "Changing directory: No such file or directory"),
])
def test_refused_set_replies_exact_error_and_changes_nothing(server, name, value, error):
    with server.client() as c:
        before = config_get(c, "*")
        assert c.execute("CONFIG", "SET", name, value) == err(error)
        assert config_get(c, "*") == before


def test_get_globs_names_and_aliases(server):
    with server.client() as c:
        assert config_get(c, "*read-only*") == [("replica-read-only", "yes"), ("slave-read-only", "yes")]
        assert config_get(c, "slave-read-only") == [("slave-read-only", "yes")]
        assert [n for n, _ in config_get(c, "MAXMEMORY*")] == \
            ["maxmemory-policy", "maxmemory-samples", "maxmemory-eviction-tenacity", "maxmemory"]
        assert config_get(c, "no-match-at-all") == []
        assert config_get(c, "port") == [("port", str(server.port))]
        assert get1(c, "dir") == os.path.realpath(server.dir)
        assert get1(c, "save") == "3600 1 300 100 60 10000"
        assert get1(c, "client-output-buffer-limit") == \
            "normal 0 0 0 slave 268435456 67108864 60 pubsub 33554432 8388608 60"
        everything = config_get(c, "*")
        names = [n for n, _ in everything]
        assert len(names) == len(set(names))
        assert names[-10:] == ["logfile", "watchdog-period", "dir", "save", "client-output-buffer-limit",
                               "unixsocketperm", "slaveof", "notify-keyspace-events", "bind",
                               "oom-score-adj-values"]


def test_special_parameters(server):
    with server.client() as c:
        for name, value, shown in [
            ("save", "100 10 20 1", "100 10 20 1"),
            ("save", "", ""),
            ("client-output-buffer-limit", "pubsub 64mb 16mb 30 normal 1gb 0 0",
             "normal 1073741824 0 0 slave 268435456 67108864 60 pubsub 67108864 16777216 30"),
            ("notify-keyspace-events", "KEA", "AKE"),
            ("notify-keyspace-events", "", ""),
            ("watchdog-period", "0", "0"),
            ("oom-score-adj-values", "0 300 900", "0 300 900"),
        ]:
            assert c.call("CONFIG", "SET", name, value) == "OK", (name, value)
            assert get1(c, name) == shown, (name, value)
        sub = os.path.join(server.dir, "sub")
        os.mkdir(sub)
        assert c.call("CONFIG", "SET", "dir", sub) == "OK"
        assert get1(c, "dir") == os.path.realpath(sub)


def test_maxclients_raises_the_open_files_limit_or_says_what_fits(server):
    with server.client() as c:
        before = get1(c, "maxclients")
        reply = c.execute("CONFIG", "SET", "maxclients", "20000")
        if reply == "OK":
            assert get1(c, "maxclients") == "20000"
        else:
            assert reply.message.startswith(
                "ERR Invalid argument '20000' for CONFIG SET 'maxclients' - The operating system is not able "
                "to handle the specified number of clients, try with "), reply
            assert get1(c, "maxclients") == before
        assert c.call("CONFIG", "SET", "maxclients", "50") == "OK"
        assert get1(c, "maxclients") == "50"


def connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def test_port_and_bind_relisten(server):
    new_port = free_port()
    with server.client() as c:
        assert c.call("CONFIG", "SET", "port", str(new_port)) == "OK"
        # The connection we came in on stays; the listener moved.
        assert c.call("CONFIG", "GET", "port") == [b"port", str(new_port).encode()]
    assert not connects(server.port)
    server.port = new_port
    with server.client() as c:
        assert c.call("PING") == "PONG"
        assert c.call("CONFIG", "SET", "bind", "127.0.0.1") == "OK"
        assert get1(c, "bind") == "127.0.0.1"
        # An address this host does not have: refused, the old one kept.
        assert c.execute("CONFIG", "SET", "bind", "192.0.2.1") == err("Failed to bind to specified addresses.")
        assert get1(c, "bind") == "127.0.0.1"
    with server.client() as c:
        assert c.call("PING") == "PONG"


def test_requirepass_applies_to_new_connections(server):
    with server.client() as admin:
        assert admin.call("CONFIG", "SET", "requirepass", "s3cret") == "OK"
        with server.client() as other:
            assert other.execute("PING").code == "NOAUTH"
        # The connection that set it stays usable.
        assert admin.call("CONFIG", "SET", "requirepass", "") == "OK"
    with server.client() as other:
        assert other.call("PING") == "PONG"


def test_help_resetstat_and_syntax_errors(server):
    with server.client() as c:
        help_lines = c.call("CONFIG", "HELP")
        assert help_lines[0] == "CONFIG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"
        assert help_lines[1:9] == [
            "GET <pattern>", "    Return parameters matching the glob-like <pattern> and their values.",
            "SET <directive> <value>", "    Set the configuration <directive> to <value>.",
            "RESETSTAT", "    Reset statistics reported by the INFO command.",
            "REWRITE", "    Rewrite the configuration file."]
        assert c.call("CONFIG", "RESETSTAT") == "OK"
        for args in (["GET"], ["SET", "hz"], ["SET", "hz", "10", "extra"], ["RESETSTAT", "x"], ["what"]):
            assert c.execute("CONFIG", *args) == err(
                "Unknown subcommand or wrong number of arguments for '%s'. Try CONFIG HELP." % args[0])
        assert c.execute("CONFIG") == err("wrong number of arguments for 'config' command")


def info(c, section):
    return c.call("INFO", section).decode()


def test_resetstat_clears_command_error_and_server_statistics(server):
    with server.client() as c:
        # The fixture's readiness probe may have sent a PING of its own.
        assert c.call("CONFIG", "RESETSTAT") == "OK"
        for _ in range(3):
            c.call("PING")
        assert c.execute("CONFIG", "SET", "hz", "x").code == "ERR"
        assert c.execute("NOSUCHCOMMAND").code == "ERR"
        before = info(c, "all")
        assert "cmdstat_ping:calls=3," in before
        assert "errorstat_ERR:count=2" in before
        assert c.call("CONFIG", "RESETSTAT") == "OK"
        after = info(c, "all")
        assert "cmdstat_ping" not in after
        assert "errorstat_" not in after
        assert "total_error_replies:0\r\n" in after
        processed = int(after.split("total_commands_processed:")[1].split("\r\n")[0])
        assert processed <= 1  # at most the RESETSTAT itself


# -- REWRITE -----------------------------------------------------------------------

HAND_WRITTEN = [
    "# Hand-written configuration",
    "",
    "# memory",
    "maxmemory 1mb",
    "slave-read-only no",
    "Loglevel verbose",
    "rename-command TIME wallclock",
    "# comment between",
    "maxmemory 2mb",
    "save 900 1",
]


def read_lines(path):
    with open(path) as f:
        return f.read().split("\n")


def test_rewrite_edits_the_file_in_place_and_restarts_the_same(start_server):
    srv = start_server(config=HAND_WRITTEN)
    with srv.client() as c:
        assert c.call("CONFIG", "SET", "maxmemory", "100mb") == "OK"
        assert c.call("CONFIG", "SET", "loglevel", "notice") == "OK"  # back at the default
        assert c.call("CONFIG", "SET", "hz", "20") == "OK"
        assert c.call("CONFIG", "SET", "notify-keyspace-events", "Ex") == "OK"
        assert c.call("CONFIG", "REWRITE") == "OK"
        values = config_get(c, "*")
    assert "CONFIG REWRITE executed with success." in srv.log()

    lines = read_lines(srv.config_path)
    head = lines[:3]  # port, dir, logfile as the fixture wrote them
    assert head[0] == "port %d" % srv.port
    assert head[1] == 'dir "%s"' % os.path.realpath(srv.dir)
    assert head[2].startswith('logfile "')
    assert lines[3:] == [
        "# Hand-written configuration",
        "",
        "# memory",
        "maxmemory 100mb",
        "replica-read-only no",
        "",  # loglevel is back at its default
        "rename-command TIME wallclock",
        "# comment between",
        "",  # the second maxmemory line
        "save 900 1",  # the file's save line replaced the built-in points
        "# Generated by CONFIG REWRITE",
        "hz 20",
        "user default on nopass ~* &* +@all",  # every user is written back
        'notify-keyspace-events "xE"',
        "",
    ]
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(srv.config_path).st_mode & 0o777 == 0o644 & ~umask
    assert not [f for f in os.listdir(srv.dir) if f.startswith("zolva.conf.")]  # no temporary left

    assert srv.stop() == 0
    again = start_server(args=[srv.config_path], use_config_file=False, port=srv.port)
    with again.client() as c:
        assert config_get(c, "*") == values
        assert c.call("WALLCLOCK")  # unknown lines were kept and still apply
        assert c.call("CONFIG", "REWRITE") == "OK"
    assert read_lines(srv.config_path) == lines  # nothing left to change


def test_rewrite_needs_a_config_file(start_server):
    port = free_port()
    srv = start_server(use_config_file=False, args=["--port", str(port)], port=port, log_to_stdout=True)
    with srv.client() as c:
        assert c.execute("CONFIG", "REWRITE") == err("The server is running without a config file")


def test_rewrite_failure_is_reported(start_server):
    srv = start_server()
    os.remove(srv.config_path)
    os.mkdir(srv.config_path)  # cannot be read as a file
    with srv.client() as c:
        assert c.execute("CONFIG", "REWRITE") == err("Rewriting config file: Is a directory")
    assert "CONFIG REWRITE failed: Is a directory" in srv.log()
    os.rmdir(srv.config_path)


def test_rewrite_quotes_values_keeps_includes_and_names_aliases_canonically(start_server, tmp_path):
    """Values with spaces, quotes and control bytes come back whole after a
    rewrite and a restart; an include line stays where it was (its file is
    not rewritten) and a later line overrides it; an alias is written under
    its canonical name."""
    extra = tmp_path / "extra.conf"
    extra.write_text("hz 15\nmaxmemory-samples 7\n")
    srv = start_server(config=["include %s" % extra, "slave-priority 42"])
    odd = 'dump "quoted" with spaces\t\x01.zdb'
    with srv.client() as c:
        assert c.call("CONFIG", "SET", "dbfilename", odd) == "OK"
        assert c.call("CONFIG", "SET", "hz", "20") == "OK"
        assert c.call("CONFIG", "SET", "replica-priority", "43") == "OK"
        assert c.call("CONFIG", "REWRITE") == "OK"
    lines = read_lines(srv.config_path)
    assert "include %s" % extra in lines
    assert "replica-priority 43" in lines and not any(l.startswith("slave-priority") for l in lines)
    assert any(l.startswith("dbfilename \"") for l in lines)
    assert extra.read_text() == "hz 15\nmaxmemory-samples 7\n"
    assert srv.stop() == 0
    again = start_server(args=[srv.config_path], use_config_file=False, port=srv.port)
    with again.client() as c:
        got = dict(config_get(c, "*"))
    assert got["dbfilename"] == odd
    assert got["hz"] == "20" and got["maxmemory-samples"] == "7" and got["replica-priority"] == "43"
