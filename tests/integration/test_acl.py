"""Users and permissions: the checks of commands, keys and channels with their
NOPERM errors, SETUSER's all-or-nothing rules, the ACL log, AUTH and HELLO
AUTH, the ACL subcommands, and what clients of a changed or deleted user
lose."""

import pytest

from conftest import wait_until
from toka import TokaError

NOPERM_KEY = TokaError("NOPERM this user has no permissions to access one of the keys used as arguments")
NOPERM_CHANNEL = TokaError("NOPERM this user has no permissions to access one of the channels used as arguments")
WRONGPASS = TokaError("WRONGPASS invalid username-password pair or user is disabled.")


def noperm_cmd(name):
    return TokaError("NOPERM this user has no permissions to run the '%s' command or its subcommand" % name)


USERS = {
    "alice": ["on", ">p1", "~cache:*", "+get", "+mget"],
    "bob": ["on", "nopass", "+config|get", "+client|list"],
    "carol": ["on", "nopass", "~*", "resetchannels", "&news.*", "+@pubsub"],
    "dave": ["on", "nopass", "~*", "&*", "+@all", "-@dangerous", "+acl|whoami", "+client|info"],
}


def login(server, name):
    c = server.client()
    c.call("AUTH", name, "p1" if name == "alice" else "any")
    return c


def create_users(c):
    for name, rules in USERS.items():
        assert c.call("ACL", "SETUSER", name, *rules) == "OK"


# Each row: user, command, expected reply (None: allowed, whatever it answers).
PERMISSIONS = [
    ("alice", ["GET", "cache:1"], None),
    ("alice", ["GET", "other"], NOPERM_KEY),
    ("alice", ["MGET", "cache:1", "cache:2", "other"], NOPERM_KEY),
    ("alice", ["SET", "cache:1", "v"], noperm_cmd("set")),
    ("alice", ["SET", "other", "v"], noperm_cmd("set")),  # the command is checked before the keys
    ("alice", ["PUBLISH", "news.a", "x"], noperm_cmd("publish")),
    ("alice", ["PING"], noperm_cmd("ping")),
    ("alice", ["AUTH", "alice", "p1"], "OK"),  # no-auth commands are never refused
    ("bob", ["CONFIG", "GET", "maxmemory"], None),
    ("bob", ["config", "Get", "maxmemory"], None),  # first arguments compare without case
    ("bob", ["CONFIG", "SET", "maxmemory", "0"], noperm_cmd("config")),
    ("bob", ["CONFIG"], TokaError("ERR wrong number of arguments for 'config' command")),  # arity first
    ("bob", ["CLIENT", "LIST"], None),
    ("bob", ["CLIENT", "KILL", "ID", "1"], noperm_cmd("client")),
    ("bob", ["GET", "k"], noperm_cmd("get")),
    ("carol", ["PUBLISH", "news.a", "x"], 0),
    ("carol", ["PUBLISH", "sport", "x"], NOPERM_CHANNEL),
    ("carol", ["SUBSCRIBE", "news.b", "sport"], NOPERM_CHANNEL),
    ("carol", ["PSUBSCRIBE", "news.x*"], NOPERM_CHANNEL),  # a pattern must be allowed literally
    ("carol", ["GET", "k"], noperm_cmd("get")),
    ("dave", ["GET", "anything"], None),
    ("dave", ["FLUSHALL"], noperm_cmd("flushall")),
    ("dave", ["CONFIG", "SET", "maxmemory", "0"], noperm_cmd("config")),
    ("dave", ["ACL", "LIST"], noperm_cmd("acl")),
    ("dave", ["ACL", "WHOAMI"], b"dave"),
    ("dave", ["PUBLISH", "any", "x"], 0),
]


def test_permission_table(server):
    with server.client() as admin:
        create_users(admin)
    for name, args, want in PERMISSIONS:
        with login(server, name) as c:
            got = c.execute(*args)
            if want is None:
                assert not isinstance(got, TokaError), (name, args, got)
            else:
                assert got == want, (name, args)


KEY_PATTERNS = [
    # (pattern, key, allowed)
    ("pre:*", "pre:", True), ("pre:*", "pre", False), ("pre:*", "prx:1", False), ("pre:*", "Pre:1", False),
    ("a*b", "axxb", True), ("a*b", "axxbc", False),
    ("k\\*", "k*", True), ("k\\*", "kx", False),
    ("[ab]*", "bcd", True), ("[ab]*", "cd", False),
    ("x?z*", "xyzzy", True), ("x?z*", "xz", False),
    ("", "", True), ("", "a", False),
]


def test_key_patterns(server):
    with server.client() as admin:
        for i, (pattern, key, allowed) in enumerate(KEY_PATTERNS):
            admin.call("ACL", "SETUSER", "k%d" % i, "on", "nopass", "+get", "~" + pattern)
    for i, (pattern, key, allowed) in enumerate(KEY_PATTERNS):
        with login(server, "k%d" % i) as c:
            assert (c.execute("GET", key) != NOPERM_KEY) == allowed, (pattern, key)


def test_allowed_subscriptions_and_patterns(server):
    with server.client() as admin:
        create_users(admin)
    with login(server, "carol") as c:
        assert c.call("SUBSCRIBE", "news.b")[0] == b"subscribe"
        assert c.call("PSUBSCRIBE", "news.*")[0] == b"psubscribe"
        # A refused subscription subscribes to nothing, not even the allowed one.
        c.send("SUBSCRIBE", "news.c", "sport")
        assert c.read_reply() == NOPERM_CHANNEL
        assert c.call("UNSUBSCRIBE", "news.c") == [b"unsubscribe", b"news.c", 2]
    with server.client() as admin:
        assert admin.call("PUBSUB", "NUMSUB", "news.c") == [b"news.c", 0]


SETUSER_ERRORS = [
    (["~*", "~foo"], "~foo",
     "Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any effect. "
     "Try 'resetkeys' to start with an empty list of patterns"),
    (["+get", "+nosuchcmd"], "+nosuchcmd", "Unknown command or category name in ACL"),
    (["-@nosuch"], "-@nosuch", "Unknown command or category name in ACL"),
    (["#abc"], "#abc",
     "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters"),
    (["<nothere"], "<nothere", "The password you are trying to remove from the user does not exist"),
    (["off", "nonsense"], "nonsense", "Syntax error"),
    (["-config|get"], "-config|get", "Unknown command or category name in ACL"),
]


@pytest.mark.parametrize("rules,bad,error", SETUSER_ERRORS)
def test_setuser_with_a_bad_rule_changes_nothing(server, rules, bad, error):
    with server.client() as c:
        c.call("ACL", "SETUSER", "u", "on", ">pw", "~a:*", "+set")
        before = c.call("ACL", "LIST")
        assert c.execute("ACL", "SETUSER", "u", "resetpass", "off", "+@all", *rules) == \
            TokaError("ERR Error in ACL SETUSER modifier '%s': %s" % (bad, error))
        assert c.call("ACL", "LIST") == before
        # A new user is not created by a failing SETUSER either.
        assert c.execute("ACL", "SETUSER", "newbie", *rules).message.startswith("ERR Error in ACL SETUSER")
        assert c.call("ACL", "USERS") == [b"default", b"u"]


def test_setuser_names_and_listing(server):
    with server.client() as c:
        assert c.call("ACL", "LIST") == [b"user default on nopass ~* &* +@all"]
        assert c.execute("ACL", "SETUSER", "a b") == TokaError("ERR Usernames can't contain spaces or null characters")
        c.call("ACL", "SETUSER", "zed", "on", "+@all", "-@dangerous", "~*")
        c.call("ACL", "SETUSER", "amy", "nopass", "+@read", "-get", "+client|list", "resetchannels", "&c1")
        assert c.call("ACL", "USERS") == [b"amy", b"default", b"zed"]
        lst = c.call("ACL", "LIST")
        assert lst[0] == b"user amy off nopass resetchannels &c1 -@all +@read -get +client|list"
        assert lst[2] == b"user zed on ~* &* +@all -@dangerous"
        # Passwords are listed as hashes only.
        c.call("ACL", "SETUSER", "amy", ">hunter2")
        assert b"hunter2" not in b"".join(c.call("ACL", "LIST"))
        assert b"#f52fbd32b2b3b86ff88ef6c490628285f482af15ddcb29541f94bcf526a3f6c7" in c.call("ACL", "LIST")[0]


@pytest.mark.parametrize("proto", [2, 3])
def test_getuser_is_a_map_of_five(server, proto):
    with server.client() as c:
        if proto == 3:
            c.call("HELLO", "3")
        c.call("ACL", "SETUSER", "alice", *USERS["alice"])
        got = c.call("ACL", "GETUSER", "alice")
        if proto == 2:
            got = dict(zip(got[0::2], got[1::2]))
            flags = got[b"flags"]
        else:
            flags = sorted(got[b"flags"], key=[b"on", b"allchannels"].index)
        assert flags == [b"on", b"allchannels"]
        assert got[b"passwords"] == [b"f64551fcd6f07823cb87971cfb91446425da18286b3ab1ef935e0cbd7a69f68a"]
        assert got[b"commands"] == b"-@all +get +mget"
        assert got[b"keys"] == [b"cache:*"]
        assert got[b"channels"] == [b"*"]
        assert c.call("ACL", "GETUSER", "nobody") is None
        default = c.call("ACL", "GETUSER", "default")
        if proto == 2:
            default = dict(zip(default[0::2], default[1::2]))
        assert sorted(default[b"flags"]) == sorted([b"on", b"allkeys", b"allchannels", b"allcommands", b"nopass"])
        assert default[b"keys"] == [b"*"]


def log_entries(c, *args):
    out = []
    for e in c.call("ACL", "LOG", *args):
        out.append(dict(zip([k.decode() for k in e[0::2]], e[1::2])))
    return out


def test_acl_log_records_and_merges_refusals(server):
    with server.client() as admin:
        create_users(admin)
        with login(server, "alice") as c:
            for _ in range(3):
                assert c.execute("GET", "other") == NOPERM_KEY
            assert c.execute("SET", "cache:1", "v") == noperm_cmd("set")
            admin.call("ACL", "SETUSER", "alice", "+multi", "+discard")
            c.call("MULTI")
            assert c.execute("GET", "secret") == NOPERM_KEY
            c.execute("DISCARD")
        with login(server, "carol") as c:
            assert c.execute("PUBLISH", "sport", "x") == NOPERM_CHANNEL
        log = log_entries(admin)
        assert [(e["reason"], e["context"], e["object"], e["username"], e["count"]) for e in log] == [
            (b"channel", b"toplevel", b"sport", b"carol", 1),
            (b"key", b"multi", b"secret", b"alice", 1),
            (b"command", b"toplevel", b"set", b"alice", 1),
            (b"key", b"toplevel", b"other", b"alice", 3),
        ]
        assert log[3]["client-info"].startswith(b"id=") and b" user=alice " in log[3]["client-info"]
        assert 0 <= float(log[3]["age-seconds"]) < 600
        # A repeat moves the merged entry to the head.
        with login(server, "alice") as c:
            c.execute("GET", "other")
        log = log_entries(admin)
        assert (log[0]["object"], log[0]["count"]) == (b"other", 4)
        assert len(log) == 4
        assert len(log_entries(admin, "2")) == 2
        assert log_entries(admin, "-5") == []
        assert admin.execute("ACL", "LOG", "x").message == "ERR value is not an integer or out of range"
        # The log keeps the newest entries only.
        admin.call("CONFIG", "SET", "acllog-max-len", "2")
        with login(server, "alice") as c:
            c.execute("GET", "fresh")
        assert [e["object"] for e in log_entries(admin)] == [b"fresh", b"other"]
        # Huge refused arguments are kept only in part.
        with login(server, "alice") as c:
            c.execute("GET", "x" * 100000)
        assert log_entries(admin)[0]["object"] == b"x" * 4096
        assert admin.call("ACL", "LOG", "RESET") == "OK"
        assert admin.call("ACL", "LOG") == []


@pytest.mark.server_config("slowlog-log-slower-than 0")
def test_wrong_password_is_counted_and_logged_without_the_password(server):
    with server.client() as admin:
        create_users(admin)
        with server.client() as c:
            assert c.execute("AUTH", "alice", "letmein") == WRONGPASS
            assert c.execute("AUTH", "alice", "letmein") == WRONGPASS
            assert c.execute("AUTH", "nobody", "letmein") == WRONGPASS
            assert c.execute("HELLO", "3", "AUTH", "alice", "letmein") == WRONGPASS
            assert c.call("ACL", "WHOAMI") == b"default"  # still the default user
        log = log_entries(admin)
        assert [(e["reason"], e["object"], e["username"], e["count"]) for e in log] == [
            (b"auth", b"HELLO", b"alice", 1),
            (b"auth", b"AUTH", b"nobody", 1),
            (b"auth", b"AUTH", b"alice", 2),
        ]
        slowlog = admin.call("SLOWLOG", "GET", "100")
        everything = repr(admin.call("ACL", "LOG")) + repr(slowlog)
        assert "letmein" not in everything
        assert "(redacted)" in everything
        setuser = [e[3] for e in slowlog if e[3][:2] == [b"ACL", b"SETUSER"]]
        assert setuser and all(args[2:] == [b"(redacted)"] * (len(args) - 2) for args in setuser)
    assert "letmein" not in server.log()


def test_auth_and_hello_auth(server):
    with server.client() as admin:
        create_users(admin)
        admin.call("ACL", "SETUSER", "off-user", "off", ">pw", "+@all")
    with server.client() as c:
        assert c.execute("AUTH", "x") == TokaError(
            "ERR AUTH <password> called without any password configured for the default user. "
            "Are you sure your configuration is correct?")
        assert c.execute("AUTH", "a", "b", "c") == TokaError("ERR syntax error")
        assert c.execute("AUTH", "off-user", "pw") == WRONGPASS  # disabled users cannot log in
        assert c.call("AUTH", "alice", "p1") == "OK"
        assert c.execute("ACL", "WHOAMI") == noperm_cmd("acl")
        assert c.call("HELLO", "3", "AUTH", "dave", "whatever")[b"proto"] == 3
        assert c.call("ACL", "WHOAMI") == b"dave"
        me = c.call("CLIENT", "INFO")
        assert b" user=dave " in me
        # RESET goes back to the default user.
        assert c.call("RESET") == "RESET"
        assert c.call("ACL", "WHOAMI") == b"default"


@pytest.mark.server_config("requirepass s3cret")
def test_requirepass_is_the_default_users_password(server):
    with server.client() as c:
        assert c.execute("GET", "k").code == "NOAUTH"
        assert c.execute("AUTH", "wrong") == WRONGPASS
        assert c.call("AUTH", "s3cret") == "OK"
        assert c.call("ACL", "LIST") == [b"user default on #1ec1c26b50d5d3c58d9583181af8076655fe00756bf7285940ba3670f99fcba0 ~* &* +@all"]
        assert c.call("CONFIG", "SET", "requirepass", "") == "OK"
        assert c.call("ACL", "LIST") == [b"user default on nopass ~* &* +@all"]
    with server.client() as c:
        assert c.call("GET", "k") is None


def test_default_user_can_be_restricted(server):
    with server.client() as c:
        c.call("ACL", "SETUSER", "admin", "on", ">adm", "+@all", "~*")
        c.call("ACL", "SETUSER", "default", "resetkeys", "~pub:*")
        assert c.execute("GET", "priv") == NOPERM_KEY
        c.call("ACL", "SETUSER", "default", "resetpass", ">pw")
    with server.client() as c:
        assert c.execute("PING").code == "NOAUTH"
        assert c.call("AUTH", "admin", "adm") == "OK"
        assert c.call("ACL", "SETUSER", "default", "nopass", "~*") == "OK"
    with server.client() as c:
        assert c.call("GET", "priv") is None


def test_deleting_a_user_disconnects_its_clients(server):
    with server.client() as admin:
        create_users(admin)
        alice = login(server, "alice")
        dave = login(server, "dave")
        assert alice.call("GET", "cache:1") is None
        assert admin.call("ACL", "DELUSER", "alice", "nobody") == 1
        assert alice.is_closed()
        assert dave.call("GET", "x") is None  # other users' clients stay
        assert admin.execute("ACL", "DELUSER", "dave", "default") == \
            TokaError("ERR The 'default' user cannot be removed")
        assert admin.call("ACL", "DELUSER", "Default") == 0
        # A user deleting itself gets its reply, then the connection closes.
        admin.call("ACL", "SETUSER", "self", "on", "nopass", "+@all")
        with login(server, "self") as s:
            assert s.call("ACL", "DELUSER", "self") == 1
            assert s.is_closed()
        alice.close()
        dave.close()
        assert b"user=alice" not in admin.call("CLIENT", "LIST")


def test_narrowed_channels_close_subscribers(server):
    with server.client() as admin:
        create_users(admin)
        keep = login(server, "carol")
        keep.call("SUBSCRIBE", "news.a")
        drop = login(server, "carol")
        drop.call("SUBSCRIBE", "news.b")
        pat = login(server, "carol")
        pat.call("PSUBSCRIBE", "news.*")
        # news.a stays readable, news.b and the broad pattern do not.
        admin.call("ACL", "SETUSER", "carol", "resetchannels", "&news.a")
        assert drop.is_closed() and pat.is_closed()
        assert not keep.is_closed(timeout=0.2)
        assert admin.call("PUBLISH", "news.a", "hi") == 1
        assert keep.read_reply() == [b"message", b"news.a", b"hi"]
        # Widening never closes anyone.
        admin.call("ACL", "SETUSER", "carol", "allchannels")
        assert not keep.is_closed(timeout=0.2)
        for c in (keep, drop, pat):
            c.close()


def test_leaving_allchannels_closes_subscribers(server):
    with server.client() as admin:
        create_users(admin)
        sub = login(server, "dave")
        sub.call("SUBSCRIBE", "anything")
        admin.call("ACL", "SETUSER", "dave", "resetchannels", "&other")
        assert sub.is_closed()
        sub.close()


def test_exec_rechecks_queued_commands(server):
    with server.client() as admin:
        create_users(admin)
        admin.call("ACL", "SETUSER", "alice", "+multi", "+exec")
        with login(server, "alice") as c:
            c.call("MULTI")
            assert c.call("GET", "cache:1") == "QUEUED"
            assert c.call("MGET", "cache:1") == "QUEUED"
            admin.call("ACL", "SETUSER", "alice", "-get")
            got = c.call("EXEC")
            assert got[0] == TokaError(
                "NOPERM ACLs rules changed between the moment the transaction was accumulated and the EXEC call. "
                "This command is no longer allowed for the following reason: "
                "no permission to execute the command or subcommand")
            assert got[1] == [None]


def test_acl_cat_genpass_help_and_errors(server):
    with server.client() as c:
        cats = c.call("ACL", "CAT")
        assert cats[:3] == [b"keyspace", b"read", b"write"] and cats[-1] == b"scripting" and len(cats) == 21
        strings = c.call("ACL", "CAT", "string")
        assert b"get" in strings and b"set" in strings and b"lpush" not in strings
        assert c.execute("ACL", "CAT", "nosuch") == TokaError("ERR Unknown category 'nosuch'")
        for bits, length in (([], 64), (["5"], 2), (["1"], 1), (["4096"], 1024)):
            p = c.call("ACL", "GENPASS", *bits)
            assert len(p) == length and all(ch in b"0123456789abcdef" for ch in p), bits
        assert c.call("ACL", "GENPASS") != c.call("ACL", "GENPASS")
        for bad in ("0", "4097", "-1"):
            assert c.execute("ACL", "GENPASS", bad) == TokaError(
                "ERR ACL GENPASS argument must be the number of bits for the output password, "
                "a positive number up to 4096")
        help_ = c.call("ACL", "HELP")
        assert help_[1] == "CAT [<category>]" and "    Return the current connection username." in help_
        assert c.execute("ACL", "NOSUCH") == TokaError(
            "ERR Unknown subcommand or wrong number of arguments for 'NOSUCH'. Try ACL HELP.")
        nofile = ("ERR This Zolva instance is not configured to use an ACL file. You may want to specify users via "
                  "the ACL SETUSER command and then issue a CONFIG REWRITE (assuming you have a Zolva configuration "
                  "file set) in order to store users in the Zolva configuration.")
        assert c.execute("ACL", "LOAD") == TokaError(nofile)
        assert c.execute("ACL", "SAVE") == TokaError(nofile)


def test_auth_is_redacted_for_monitors(server):
    with server.client() as mon, server.client() as c:
        c.call("ACL", "SETUSER", "m", "on", ">topsecret", "+@all")
        mon.call("MONITOR")
        c.call("AUTH", "m", "topsecret")
        c.call("PING")
        seen = b""
        while b'"PING"' not in seen:
            seen += mon.recv_raw()
        assert b'"AUTH" "(redacted)" "(redacted)"' in seen
        assert b"topsecret" not in seen


def test_clients_of_the_default_user_that_never_authenticate(server):
    with server.client() as c:
        assert c.call("SET", "k", "v") == "OK"
        assert c.call("ACL", "WHOAMI") == b"default"
        assert b" user=default " in c.call("CLIENT", "INFO")
        c.call("ACL", "SETUSER", "default", "off")
    # Off: new clients must authenticate, and nobody can as default.
    with server.client() as c:
        assert c.execute("GET", "k").code == "NOAUTH"
        assert c.execute("AUTH", "default", "x") == WRONGPASS


def test_new_users_channels_follow_acl_pubsub_default(server):
    with server.client() as c:
        c.call("CONFIG", "SET", "acl-pubsub-default", "resetchannels")
        c.call("ACL", "SETUSER", "n1")
        c.call("ACL", "SETUSER", "n2", "allchannels", "reset")
        c.call("CONFIG", "SET", "acl-pubsub-default", "allchannels")
        c.call("ACL", "SETUSER", "n3")
        assert c.call("ACL", "LIST")[1:] == [
            b"user n1 off resetchannels -@all",
            b"user n2 off sanitize-payload resetchannels -@all",
            b"user n3 off &* -@all",
        ]


def test_client_kill_by_user(server):
    with server.client() as admin:
        create_users(admin)
        a1, a2, d = login(server, "alice"), login(server, "alice"), login(server, "dave")
        assert admin.execute("CLIENT", "KILL", "USER", "nobody") == TokaError("ERR No such user 'nobody'")
        assert admin.call("CLIENT", "KILL", "USER", "alice") == 2
        assert a1.is_closed() and a2.is_closed()
        assert d.call("GET", "x") is None
        for c in (a1, a2, d):
            c.close()
