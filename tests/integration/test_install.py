"""make install into a DESTDIR, the installed server started with the
installed zolva.conf, and make uninstall."""

import os
import re
import subprocess

from conftest import free_port, server_binary

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PREFIX = "/usr/local"


def make(target, build_tree, destdir):
    proc = subprocess.run(["make", "-C", REPO, target, "INSTALL_FROM=" + build_tree,
                           "DESTDIR=" + destdir, "PREFIX=" + PREFIX],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def installed_files(root):
    found = set()
    for d, _, files in os.walk(root):
        for f in files:
            found.add(os.path.relpath(os.path.join(d, f), root))
    return found


def test_install_run_uninstall(start_server, tmp_path, monkeypatch):
    build_tree = os.path.dirname(os.path.dirname(server_binary()))
    destdir = str(tmp_path / "root")
    make("install", build_tree, destdir)
    root = destdir + PREFIX
    bindir, confdir = root + "/bin", root + "/etc/zolva"

    files = installed_files(destdir)
    for expected in ("bin/zolva-server", "bin/zolva-cli", "bin/zolva-check-zdb", "bin/zolva-check-aof",
                     "bin/zolva-sentinel", "etc/zolva/zolva.conf", "etc/logrotate.d/zolva",
                     "lib/systemd/system/zolva.service", "lib/systemd/system/zolva@.service",
                     "share/doc/zolva/README.md"):
        assert PREFIX.lstrip("/") + "/" + expected in files
    for tool in ("zolva-check-zdb", "zolva-check-aof", "zolva-sentinel"):
        assert os.readlink(os.path.join(bindir, tool)) == "zolva-server"

    # The units start what was installed, where it was installed.
    for unit in ("zolva.service", "zolva@.service"):
        with open(os.path.join(root, "lib/systemd/system", unit)) as f:
            text = f.read()
        assert "@" not in re.sub(r"zolva@|%i|@\.service", "", text.split("[Unit]")[1])
        exec_start = re.search(r"^ExecStart=(\S+) (\S+)", text, re.M)
        assert exec_start.group(1) == PREFIX + "/bin/zolva-server"
        assert exec_start.group(2).startswith(PREFIX + "/etc/zolva/")
        assert re.search(r"^Type=notify$", text, re.M)

    # The installed programs run: the server with the installed file, and a
    # check tool chosen by its link's name.
    monkeypatch.setenv("ZOLVA_SERVER", bindir + "/zolva-server")
    port = free_port()
    work = tmp_path / "data"
    work.mkdir()
    srv = start_server(args=[confdir + "/zolva.conf", "--port", str(port), "--dir", str(work)],
                       use_config_file=False, log_to_stdout=True, port=port, workdir=work)
    with srv.client() as c:
        assert c.call("SET", "k", "v") == "OK"
        info = c.call("INFO", "server").decode()
    assert "executable:%s/zolva-server\r\n" % bindir in info
    assert "config_file:%s/zolva.conf\r\n" % confdir in info
    check = subprocess.run([bindir + "/zolva-check-aof", str(tmp_path / "missing.aof")],
                           capture_output=True, text=True, timeout=60)
    assert check.returncode == 1 and "Cannot open file" in check.stdout + check.stderr
    helped = subprocess.run([bindir + "/zolva-server", "--help"], capture_output=True, text=True, timeout=60)
    assert "Usage: ./zolva-server [/path/to/zolva.conf]" in helped.stderr

    # An edited configuration survives both a new install and the uninstall.
    with open(confdir + "/zolva.conf", "a") as f:
        f.write("maxmemory 1gb\n")
    make("install", build_tree, destdir)
    assert "maxmemory 1gb" in open(confdir + "/zolva.conf").read()
    assert os.path.exists(confdir + "/zolva.conf.new")
    make("uninstall", build_tree, destdir)
    assert installed_files(destdir) == {PREFIX.lstrip("/") + "/etc/zolva/zolva.conf"}
