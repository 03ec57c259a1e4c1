"""Users kept outside the server: the ACL file (start-up, LOAD, SAVE), the
"user" lines of the configuration and their CONFIG REWRITE, and the start-up
errors that stop the server."""

import hashlib
import os

import pytest

from toka import TokaError

USERS = [
    ["alice", "on", ">p1", ">p2", "~cache:*", "~obj:*", "+@read", "-keys", "+set"],
    ["bob", "on", "nopass", "resetchannels", "&news.*", "+@all", "-@dangerous", "+config|get"],
    ["carol", "off", "~*", "&*", "+client|list", "+client|info"],
    ["quote", "on", 'nopass', '~we"ird', "~back\\slash", "+get"],
]


def acl_file(tmp_path, text=""):
    path = tmp_path / "users.acl"
    path.write_text(text)
    return str(path)


def test_save_restart_and_list_the_same_users(start_server, tmp_path):
    path = acl_file(tmp_path)
    srv = start_server(config=['aclfile "%s"' % path])
    with srv.client() as c:
        for u in USERS:
            assert c.call("ACL", "SETUSER", *u) == "OK"
        c.call("ACL", "SETUSER", "default", "resetpass", ">adminpw")
        before = c.call("ACL", "LIST")
        assert c.call("ACL", "SAVE") == "OK"
    assert not [f for f in os.listdir(tmp_path) if ".tmp-" in f]
    saved = open(path).read()
    assert ">p1" not in saved and "adminpw" not in saved  # only hashes are written
    assert '"~we\\"ird"' in saved  # quoted where the line reader needs it
    assert saved.count("\n") == 5 and saved.startswith("user alice on #")
    assert srv.stop() == 0

    again = start_server(config=['aclfile "%s"' % path])
    with again.client() as c:
        assert c.execute("PING").code == "NOAUTH"
        assert c.call("AUTH", "adminpw") == "OK"
        assert c.call("ACL", "LIST") == before
    with again.client() as c:
        assert c.call("AUTH", "alice", "p2") == "OK"
        assert c.call("GET", "obj:1") is None
        assert c.call("SET", "cache:1", "v") == "OK"
        assert c.execute("KEYS", "*").code == "NOPERM"


def test_load_replaces_the_whole_set_or_nothing(start_server, tmp_path):
    path = acl_file(tmp_path, "user alice on >p1 ~* +@all\nuser gone on nopass +@all\n")
    srv = start_server(config=['aclfile "%s"' % path])
    with srv.client() as admin, srv.client() as gone, srv.client() as alice:
        assert gone.call("AUTH", "gone", "x") == "OK"
        assert alice.call("AUTH", "alice", "p1") == "OK"
        assert admin.call("ACL", "USERS") == [b"alice", b"default", b"gone"]
        before = admin.call("ACL", "LIST")

        # One bad line anywhere: nothing changes, every error is reported.
        with open(path, "w") as f:
            f.write("user alice on >new ~* +@all\n"
                    "\n"
                    "user bad +nosuch ~*\n"
                    "usr x on\n"
                    'user "unbalanced\n'
                    "user ok on ~a ~* ~b\n")
        err = admin.execute("ACL", "LOAD")
        assert isinstance(err, TokaError)
        assert err.message == (
            "ERR %s:3: Unknown command or category name in ACL. "
            "%s:4 should start with user keyword followed by the username. "
            "%s:5: unbalanced quotes in acl line. "
            "%s:6: Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any "
            "effect. Try 'resetkeys' to start with an empty list of patterns. "
            "WARNING: ACL errors detected, no change to the previously active ACL rules was performed"
            % (path, path, path, path))
        assert admin.call("ACL", "LIST") == before
        assert alice.call("PING") == "PONG"

        # A good file: users not in it are gone with their clients; the
        # default user's clients stay; a redefined user's clients are closed.
        with open(path, "w") as f:
            f.write("user default on nopass ~* &* -@all +ping +acl\n"
                    "user alice on >new ~* +@all\n"
                    "user alice on >newer ~x +get\n")  # the last definition wins
        assert admin.call("ACL", "LOAD") == "OK"
        assert admin.call("ACL", "USERS") == [b"alice", b"default"]
        assert gone.is_closed() and alice.is_closed()
        assert admin.call("PING") == "PONG"
        assert admin.execute("GET", "k").code == "NOPERM"
        assert admin.call("ACL", "LIST")[0] == \
            b"user alice on #%s ~x &* -@all +get" % hashlib.sha256(b"newer").hexdigest().encode()

    with srv.client() as c:
        assert c.execute("AUTH", "alice", "new") == \
            TokaError("WRONGPASS invalid username-password pair or user is disabled.")
        assert c.call("AUTH", "alice", "newer") == "OK"

    # The file vanished: an error, and the users stay.
    os.unlink(path)
    with srv.client() as c:
        err = c.execute("ACL", "LOAD").message
        assert err.startswith("ERR Error loading ACLs, opening file '%s': " % path)
        assert c.call("ACL", "USERS") == [b"alice", b"default"]


def test_save_failure_is_reported(start_server, tmp_path):
    path = acl_file(tmp_path)
    srv = start_server(config=['aclfile "%s"' % path])
    os.unlink(path)
    os.mkdir(path)  # rename over a directory fails
    with srv.client() as c:
        assert c.execute("ACL", "SAVE") == TokaError(
            "ERR There was an error trying to save the ACLs. Please check the server logs for more information")
    assert "Renaming ACL file for ACL SAVE: " in srv.log()
    assert not [f for f in os.listdir(tmp_path) if ".tmp-" in f]


def test_user_lines_in_the_configuration_and_rewrite(start_server):
    srv = start_server(config=["user alice on >p1 ~cache:* +get", "user default on nopass ~* &* +@all -flushall",
                               "user idle ~*"])
    with srv.client() as c:
        assert c.execute("FLUSHALL").code == "NOPERM"
        assert c.call("AUTH", "alice", "p1") == "OK"
        assert c.call("GET", "cache:x") is None
    assert "The user 'idle' is disabled (there is no 'on' modifier in the user description). " \
           "Make sure this is not a configuration error." in srv.log()
    with srv.client() as c:
        c.call("ACL", "SETUSER", "newbie", "on", ">n", "+@read", "~*")
        c.call("ACL", "DELUSER", "idle")
        before = c.call("ACL", "LIST")
        assert c.call("CONFIG", "REWRITE") == "OK"
    text = open(srv.config_path).read()
    assert "user idle" not in text and "p1" not in text
    assert srv.stop() == 0
    again = start_server(args=[srv.config_path], use_config_file=False, port=srv.port)
    with again.client() as c:
        assert c.call("ACL", "LIST") == before


START_FAILURES = [
    # (configuration lines, files to create, text on stderr or in the log)
    (["user alice on ~* ~foo"], {},
     "Error in user declaration 'alice': Adding a pattern after the * pattern"),
    (["user alice on #abc"], {}, "Error in user declaration 'alice': The password hash must be exactly 64"),
    (["user alice on +nosuchcmd"], {},
     "Error loading ACL rule '+nosuchcmd' for the user named 'alice': Unknown command or category name in ACL"),
    (['aclfile "{dir}/missing.acl"'], {}, "Aborting Zolva startup because of ACL errors: Error loading ACLs, "
                                          "opening file '{dir}/missing.acl': No such file or directory"),
    (['aclfile "{dir}/bad.acl"'], {"bad.acl": "user alice on +nosuch\n"},
     "Aborting Zolva startup because of ACL errors: {dir}/bad.acl:1: Unknown command or category name in ACL. "
     "WARNING: ACL errors detected"),
    (['aclfile "{dir}/ok.acl"', "user alice on"], {"ok.acl": ""},
     "Configuring Zolva with users defined in zolva.conf and at the same setting an ACL file path is invalid."),
]


@pytest.mark.parametrize("config,files,text", START_FAILURES)
def test_start_up_errors_stop_the_server(start_server, tmp_path, config, files, text):
    d = str(tmp_path)
    for name, content in files.items():
        with open(os.path.join(d, name), "w") as f:
            f.write(content)
    srv = start_server(config=[line.replace("{dir}", d) for line in config], wait_ready=False)
    assert srv.wait_exit() == 1
    assert text.replace("{dir}", d) in srv.stderr() + srv.log()
