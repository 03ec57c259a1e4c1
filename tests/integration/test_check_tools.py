"""The offline file checkers, the server executable run under the names
zolva-check-aof and zolva-check-zdb: their reports on sound and damaged
files, their exit codes, and --fix cutting a damaged append-only tail (only
when confirmed), after which the server loads the file."""

import os
import struct
import subprocess

import pytest

from conftest import server_binary, server_env

SET_A = b"*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\n1\r\n"
MULTI = b"*1\r\n$5\r\nMULTI\r\n"
EXEC = b"*1\r\n$4\r\nEXEC\r\n"


def tool(name, *args, stdin=b""):
    path = os.path.join(os.path.dirname(server_binary()), name)
    p = subprocess.run([path, *map(str, args)], input=stdin, capture_output=True, timeout=60, env=server_env())
    return p.returncode, p.stdout.decode("utf-8", "replace")


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


# content, status, text expected in the report, ok_up_to (None: not printed)
AOF_CASES = {
    "sound": (SET_A + MULTI + SET_A + EXEC, 0, "AOF is valid", len(SET_A) * 2 + len(MULTI) + len(EXEC)),
    "no final CR LF": (SET_A + SET_A[:-2], 1, "AOF is not valid. Use the --fix option to try fixing it.",
                       len(SET_A)),
    "MULTI without EXEC": (SET_A + MULTI + SET_A, 1, "Reached EOF before reading EXEC for MULTI", len(SET_A)),
    "short argument": (SET_A + b"*2\r\n$3\r\nGET\r\n$5\r\nab", 1,
                       "0x%16x: Expected to read 7 bytes, got 2 bytes" % (len(SET_A) + 17), len(SET_A)),
    "wrong prefix": (SET_A + b"+OK\r\n", 1, "0x%16x: Expected prefix '*', got: '+'" % len(SET_A), len(SET_A)),
    "no CR LF after a count": (b"*1x\r\n", 1, "Expected \\r\\n, got: 780d", 0),
    "unexpected EXEC": (SET_A + EXEC, 1, "Unexpected EXEC", len(SET_A)),
    "empty": (b"", 1, "Empty file:", None),
}


@pytest.mark.parametrize("case", sorted(AOF_CASES))
def test_check_aof_reports(tmp_path, case):
    data, status, text, ok = AOF_CASES[case]
    path = write(tmp_path, "a.aof", data)
    rc, out = tool("zolva-check-aof", path)
    assert rc == status, out
    assert text in out
    if ok is not None:
        assert "AOF analyzed: size=%d, ok_up_to=%d," % (len(data), ok) in out
        assert "diff=%d" % (len(data) - ok) in out
    assert open(path, "rb").read() == data  # checking never changes the file


@pytest.mark.parametrize("args, text", [
    ((), "Usage:"),
    (("--fox", "x.aof"), "Invalid argument: --fox"),
    (("--fix", "x.aof", "y"), "Invalid arguments"),
    (("missing.aof",), "Cannot open file: missing.aof"),
])
def test_check_aof_arguments(tmp_path, args, text):
    rc, out = tool("zolva-check-aof", *args)
    assert rc == 1
    assert text in out


@pytest.mark.parametrize("answer, fixed", [(b"y\n", True), (b"Y\n", True), (b"n\n", False), (b"", False)])
def test_check_aof_fix_only_when_confirmed(tmp_path, answer, fixed):
    data = SET_A + MULTI + SET_A
    path = write(tmp_path, "a.aof", data)
    rc, out = tool("zolva-check-aof", "--fix", path, stdin=answer)
    assert "This will shrink the AOF from %d bytes, with %d bytes, to %d bytes" % (
        len(data), len(data) - len(SET_A), len(SET_A)) in out
    assert "Continue? [y/N]: " in out
    if fixed:
        assert rc == 0 and "Successfully truncated AOF" in out
        assert open(path, "rb").read() == SET_A
        assert tool("zolva-check-aof", path)[0] == 0
    else:
        assert rc == 1 and "Aborting..." in out
        assert open(path, "rb").read() == data


def test_fixed_file_loads_with_truncation_refused(start_server, tmp_path):
    data = SET_A + b"*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$1\r\n2"
    write(tmp_path, "appendonly.aof", data)
    config = ['save ""', "appendonly yes", "aof-load-truncated no"]
    refused = start_server(workdir=tmp_path, config=config, wait_ready=False)
    assert refused.wait_exit() == 1
    rc, out = tool("zolva-check-aof", "--fix", tmp_path / "appendonly.aof", stdin=b"y\n")
    assert rc == 0, out
    srv = start_server(workdir=tmp_path, config=config, wait_ready=False)
    srv.wait_for_log("Ready to accept connections")
    with srv.client() as c:
        assert c.call("MGET", "a", "b") == [b"1", None]


def test_check_aof_with_a_preamble(start_server):
    srv = start_server(config=['save ""', "appendonly yes", "aof-use-zdb-preamble yes"])
    with srv.client() as c:
        c.call("SET", "k", "v")
        c.call("RPUSH", "l", 1, 2, 3)
        c.call("BGREWRITEAOF")
        from conftest import wait_until
        from test_aof import rewrite_done
        wait_until(lambda: rewrite_done(c), "the rewrite")
        c.call("SET", "tail", "x")
    path = os.path.join(srv.dir, "appendonly.aof")
    rc, out = tool("zolva-check-aof", path)
    assert rc == 0, out
    assert "The AOF appears to start with an ZDB preamble." in out
    assert "ZDB preamble is OK, proceeding with AOF tail..." in out
    assert "[info] 2 keys read" in out
    assert "AOF is valid" in out

    data = open(path, "rb").read()
    damaged = data[:30] + bytes([data[30] ^ 0xFF]) + data[31:]
    open(path, "wb").write(damaged)
    rc, out = tool("zolva-check-aof", path)
    assert rc == 1
    assert "ZDB preamble of AOF file is not sane, aborting." in out


def zdb(body, checksum=b"\0" * 8, version=b"0009"):
    return b"ZOLVA" + version + body + b"\xff" + checksum


STRING_KV = b"\x00\x01k\x01v"
PAST_MS = struct.pack("<q", 1000)

ZDB_CASES = {
    "checksum disabled": (zdb(b"\xfe\x00" + STRING_KV), 0,
                          ["ZDB file was saved with checksum disabled: no check performed.",
                           "\\o/ ZDB looks OK! \\o/", "[info] 1 keys read"]),
    "expired key": (zdb(b"\xfe\x00\xfc" + PAST_MS + STRING_KV), 0,
                    ["[info] 1 expires", "[info] 1 already expired"]),
    "invalid type": (zdb(b"\xfe\x00\x10"), 1,
                     ["--- ZDB ERROR DETECTED ---", "Invalid object type: 16",
                      "[additional info] While doing: read-type"]),
    "version": (zdb(b"", version=b"0010"), 1, ["Can't handle ZDB format version 10"]),
    "signature": (b"ZOLVB0009\xff" + b"\0" * 8, 1, ["Wrong signature trying to load DB from file"]),
    "truncated": (zdb(b"\xfe\x00" + STRING_KV)[:-10], 1,
                  ["Unexpected EOF reading ZDB file", "[additional info] Reading key 'k'"]),
}


@pytest.mark.parametrize("case", sorted(ZDB_CASES))
def test_check_zdb_reports(tmp_path, case):
    data, status, texts = ZDB_CASES[case]
    rc, out = tool("zolva-check-zdb", write(tmp_path, "x.zdb", data))
    assert rc == status, out
    for t in texts:
        assert t in out


def test_check_zdb_on_a_saved_and_a_corrupted_snapshot(start_server):
    srv = start_server(config=['save ""'])
    with srv.client() as c:
        c.call("DEBUG", "POPULATE", 100)
        c.call("SET", "ttl", "v", "EX", 1000)
        c.call("SAVE")
    path = os.path.join(srv.dir, "dump.zdb")
    rc, out = tool("zolva-check-zdb", path)
    assert rc == 0, out
    assert "Checksum OK" in out and "[info] 101 keys read" in out and "[info] 1 expires" in out

    data = bytearray(open(path, "rb").read())
    data[-20] ^= 0x01  # inside the last value: only the checksum can tell
    open(path, "wb").write(bytes(data))
    rc, out = tool("zolva-check-zdb", path)
    assert rc == 1
    assert "--- ZDB ERROR DETECTED ---" in out
    assert "ZDB CRC error" in out or "While doing: read-object-value" in out

    assert tool("zolva-check-zdb")[0] == 1
    assert tool("zolva-check-zdb", "/nonexistent/file.zdb")[0] == 1
