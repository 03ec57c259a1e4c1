"""The syntax table of zolva-cli (cli/commanddocs.cpp): a row for every
command the server has, docs/commands.md generated from it, and the prompt's
help showing it."""

import os
import re
import subprocess

import pytest

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "commands.md")


def cli(*args, stdin=None):
    path = os.environ.get("ZOLVA_CLI")
    if not path:
        pytest.skip("ZOLVA_CLI is not set")
    return subprocess.run([path] + list(args), input=stdin, capture_output=True, text=True, timeout=60)


def documented(markdown):
    """{command name: syntax} from the Markdown table rows."""
    rows = re.findall(r"^\| `([A-Z_a-z:-]+)((?: [^`]*)?)` \| (.+) \|$", markdown, re.M)
    return {name.lower(): syntax.strip().replace("\\|", "|") for name, syntax, _ in rows}


def test_every_command_has_a_row_and_the_docs_are_current(server):
    generated = cli("--commands-markdown").stdout
    with server.client() as c:
        names = {entry[0].decode() for entry in c.call("COMMAND")}
    assert len(names) > 150
    rows = documented(generated)
    assert sorted(names - set(rows)) == [], "commands without a row in cli/commanddocs.cpp"
    with open(DOCS) as f:
        assert f.read() == generated, "docs/commands.md is stale: zolva-cli --commands-markdown > docs/commands.md"


def test_help_shows_the_syntax(server):
    out = cli("-p", str(server.port), stdin="help set\nhelp @hyperloglog\nhelp nosuch\n").stdout
    assert "SET key value [NX | XX] [GET] [EX seconds | PX milliseconds" in out
    assert "PFMERGE destkey sourcekey [sourcekey ...]" in out and "PFADD key" in out
    assert "GET key" not in out.replace("[GET]", "")
    assert 'No help for "nosuch"' in out
