"""The sample configuration file zolva.conf at the top of the tree.

It must start a server identical to one started without a file, document
every parameter CONFIG GET * lists, and show each parameter's real default:
a copy of the file with every "# name value" line switched on must still
give the built-in defaults."""

import os
import re

import pytest

from conftest import free_port

SAMPLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "zolva.conf")
# Set on the command line by the test, so they differ between the servers.
PER_SERVER = {"port", "dir"}


def sample_text():
    with open(SAMPLE) as f:
        return f.read()


def config_all(srv):
    with srv.client() as c:
        reply = c.call("CONFIG", "GET", "*")
    pairs = dict(zip(reply[::2], reply[1::2])) if isinstance(reply, list) else reply
    return {k.decode(): v.decode() for k, v in pairs.items() if k.decode() not in PER_SERVER}


def start_with(start_server, tmp_path, conf_path=None):
    port = free_port()
    workdir = tmp_path / ("with-%s" % os.path.basename(conf_path) if conf_path else "nofile")
    workdir.mkdir()
    args = ([conf_path] if conf_path else []) + ["--port", str(port), "--dir", str(workdir)]
    return start_server(args=args, use_config_file=False, log_to_stdout=True, port=port,
                        workdir=workdir)


@pytest.fixture
def defaults(start_server, tmp_path):
    return config_all(start_with(start_server, tmp_path))


def switched_on(text, names):
    """The file with every commented-out "# name value" line of a known
    parameter made active."""
    out = []
    for line in text.splitlines():
        m = re.match(r"^# ([a-z][a-z0-9_-]*) (.+)$", line)
        out.append(line[2:] if m and m.group(1) in names else line)
    return "\n".join(out) + "\n"


def test_sample_file_starts_a_server_with_the_defaults(start_server, tmp_path, defaults):
    text = sample_text()
    active = [l for l in text.splitlines() if l.strip() and not l.lstrip().startswith("#")]
    assert active == [], "the sample file must change nothing: %r" % active

    assert config_all(start_with(start_server, tmp_path, SAMPLE)) == defaults

    # The documented defaults are the real ones.
    on = tmp_path / "switched-on.conf"
    on.write_text(switched_on(text, set(defaults) | {"save", "client-output-buffer-limit"}))
    lines_on = len(re.findall(r"^[a-z]", on.read_text(), re.M))
    assert lines_on > 150
    assert config_all(start_with(start_server, tmp_path, str(on))) == defaults


def test_sample_file_documents_every_parameter(defaults):
    text = sample_text()
    missing = []
    for name in sorted(defaults):
        word = r"(?<![\w-])%s(?![\w-])" % re.escape(name)
        if "slave" in name:
            # Old spellings are named beside the current one.
            if not re.search(word, text):
                missing.append(name)
        elif not re.search(r"^#( {3}Example:)? %s( |$)" % re.escape(name), text, re.M) \
                and not re.search(r"^# .*\(%s, " % re.escape(name), text, re.M):
            missing.append(name)
    assert missing == [], "parameters not documented in zolva.conf: %s" % missing
