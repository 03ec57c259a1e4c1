"""The metrics listener: GET /metrics in the Prometheus text exposition
format, checked by a strict parser, and the refusal of every other request
without harm to the server."""

import re
import socket

import pytest

from conftest import free_port

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"'
SAMPLE_RE = re.compile(r"^(?P<name>%s)(?:\{(?P<labels>.*)\})? (?P<value>\S+)(?: -?\d+)?$" % NAME)
LABELS_RE = re.compile(r"^%s(?:,%s)*$" % (LABEL, LABEL))
VALUE_RE = re.compile(r"^(?:[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?|[+-]Inf|NaN)$")
TYPES = ("counter", "gauge", "histogram", "summary", "untyped")


def parse_exposition(text):
    """({(name, ((label, value), ...)): float}, {name: type}), failing on
    anything the format does not allow: every line a comment, blank or a
    valid sample; one HELP and one TYPE per name, before its samples; the
    samples of a name together; no sample twice; values that parse."""
    assert text.endswith("\n")
    samples, types, helps, seen, current = {}, {}, set(), set(), None
    for line in text.split("\n")[:-1]:
        if line == "":
            continue
        if line.startswith("#"):
            m = re.match(r"^# (HELP|TYPE) (%s)(?: (.*))?$" % NAME, line)
            if not m:
                continue  # a plain comment
            kind, name, rest = m.groups()
            assert name not in seen, "%s after the samples: %s" % (kind, line)
            if kind == "HELP":
                assert name not in helps, "second HELP: " + line
                helps.add(name)
            else:
                assert rest in TYPES and name not in types, "bad TYPE: " + line
                types[name] = rest
            continue
        m = SAMPLE_RE.match(line)
        assert m, "not a sample: %r" % line
        name, labels_text, value = m.group("name"), m.group("labels"), m.group("value")
        labels = ()
        if labels_text:
            assert LABELS_RE.match(labels_text), "bad labels: %r" % line
            labels = tuple(sorted(re.findall(LABEL, labels_text)))
            assert len({k for k, _ in labels}) == len(labels), "repeated label: " + line
        assert VALUE_RE.match(value), "bad value: %r" % line
        if name != current:
            assert name not in seen, "samples of %s not together" % name
            seen.add(name)
            current = name
        key = (name, labels)
        assert key not in samples, "sample twice: " + line
        samples[key] = float(value)
    for name in seen:
        assert types.get(name) in TYPES, "no TYPE for " + name
        if types[name] == "counter":
            assert name.endswith("_total"), name
    return samples, types


def http(port, request, host="127.0.0.1"):
    """(status code, body) for raw request bytes; the server closes after."""
    with socket.create_connection((host, port), timeout=30) as s:
        try:
            s.sendall(request)
        except OSError:
            pass  # refused half way (too large): the answer is still there
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    length = re.search(rb"\r\nContent-Length: (\d+)", head)
    assert length and int(length.group(1)) == len(body)
    return status, body.decode()


def scrape(port):
    status, body = http(port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    assert status == 200
    return parse_exposition(body)


@pytest.fixture
def metrics_server(start_server):
    port = free_port()
    srv = start_server(config=["metrics-port %d" % port, "masterauth s3cret-master-pw"])
    srv.metrics_port = port
    return srv


def test_scrape_is_valid_and_follows_commands(metrics_server):
    port = metrics_server.metrics_port
    before, types = scrape(port)
    assert types["zolva_commands_processed_total"] == "counter"
    assert types["zolva_used_memory"] == "gauge"

    with metrics_server.client() as c:
        for i in range(3):
            c.call("SET", "k%d" % i, "v")
        c.call("GET", "k0")
        c.call("SELECT", "2")
        c.call("SET", "other", "v")
        with pytest.raises(Exception):
            c.call("INCR", "other")
    after, types = scrape(port)
    assert types["zolva_command_calls_total"] == "counter"

    def get(samples, name, **labels):
        return samples.get((name, tuple(sorted(labels.items()))), 0)

    assert get(after, "zolva_command_calls_total", cmd="set") - get(before, "zolva_command_calls_total", cmd="set") == 4
    assert get(after, "zolva_command_calls_total", cmd="get") >= 1
    assert get(after, "zolva_command_failed_calls_total", cmd="incr") == 1
    assert get(after, "zolva_errors_total", code="ERR") >= 1
    assert get(after, "zolva_commands_processed_total") > get(before, "zolva_commands_processed_total")
    assert get(after, "zolva_db_keys", db="0") == 3 and get(after, "zolva_db_keys", db="2") == 1
    assert get(after, "zolva_command_latency_microseconds", cmd="set", quantile="0.999") > 0
    # A secret from the configuration never shows.
    _, body = http(port, b"GET /metrics HTTP/1.0\r\n\r\n")
    assert "s3cret" not in body


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET /other HTTP/1.1\r\n\r\n", 404),
    (b"GET /metrics/../x HTTP/1.1\r\n\r\n", 404),
    (b"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405),
    (b"GET /metrics HTTP/9.9\r\n\r\n", 400),
    (b"GET  /metrics HTTP/1.1\r\n\r\n", 400),
    (b"get /metrics HTTP/1.1\r\n\r\n", 400),
    (b"\x00\xff\xfe binary\r\n\r\n", 400),
    (b"GET /metrics HTTP/1.1\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n", 431),
])
def test_other_requests_are_refused_and_the_server_stays_up(metrics_server, request_bytes, status):
    port = metrics_server.metrics_port
    assert http(port, request_bytes)[0] == status
    with metrics_server.client() as c:
        assert c.call("PING") == "PONG"
    scrape(port)


def test_a_silent_peer_neither_blocks_the_server_nor_stays(metrics_server):
    port = metrics_server.metrics_port
    silent = socket.create_connection(("127.0.0.1", port), timeout=30)
    silent.sendall(b"GET /metr")  # and nothing more
    scrape(port)
    with metrics_server.client() as c:
        assert c.call("PING") == "PONG"
    # The server drops it after its time limit.
    assert silent.recv(100) == b""
    silent.close()


def test_config_set_moves_the_listener(metrics_server):
    new_port = free_port()
    with metrics_server.client() as c:
        assert c.call("CONFIG", "SET", "metrics-port", str(new_port)) == "OK"
        scrape(new_port)
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", metrics_server.metrics_port), timeout=5).close()
        assert c.call("CONFIG", "SET", "metrics-port", "0") == "OK"
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", new_port), timeout=5).close()
