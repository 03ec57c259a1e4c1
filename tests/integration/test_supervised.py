"""Supervision by systemd: the server reports through the datagram socket
named by NOTIFY_SOCKET that it loads, that it is ready (only once it serves)
and that it stops. The test's socket plays systemd."""

import os
import re
import socket
import uuid

import pytest


def receive_until(sock, wanted):
    """Datagrams until one holds the line wanted; returns all their lines."""
    lines = []
    while True:
        data = sock.recv(4096).decode()
        lines.extend(data.split("\n"))
        if wanted in lines:
            return lines


@pytest.mark.parametrize("mode,abstract", [("systemd", False), ("auto", True)])
def test_ready_status_and_stopping_reach_notify_socket(start_server, tmp_path, mode, abstract):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.settimeout(60)
    if abstract:
        name = "zolva-test-%s" % uuid.uuid4().hex
        sock.bind("\0" + name)
        address = "@" + name
    else:
        address = str(tmp_path / "notify.sock")
        sock.bind(address)
    with sock:
        srv = start_server(config=["supervised %s" % mode],
                           env={"NOTIFY_SOCKET": address}, wait_ready=False)
        lines = receive_until(sock, "READY=1")
        assert any(l.startswith("STATUS=Loading") for l in lines)
        # Ready means served: the port answers at once.
        assert srv.port_answers()
        with srv.client() as c:
            text = c.call("INFO", "server").decode()
            assert re.search(r"^process_supervised:systemd\r$", text, re.M)
            c.call("SET", "k", "v")
        srv.wait_ready()

        srv.stop()
        lines = receive_until(sock, "STOPPING=1")
        assert srv.returncode == 0
        # The final snapshot was still written after STOPPING was sent.
        assert os.path.exists(os.path.join(srv.dir, "dump.zdb"))


@pytest.mark.parametrize("mode", ["systemd", "auto"])
def test_without_notify_socket_the_server_runs_unsupervised(start_server, mode):
    srv = start_server(config=["supervised %s" % mode])
    with srv.client() as c:
        assert re.search(r"^process_supervised:no\r$", c.call("INFO", "server").decode(), re.M)
    if mode == "systemd":
        assert "NOTIFY_SOCKET is missing" in srv.log()
