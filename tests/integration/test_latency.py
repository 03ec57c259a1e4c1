"""The latency monitor: events recorded for slow commands, LATEST, HISTORY,
GRAPH, DOCTOR, RESET and HELP, the threshold, and the subcommand errors."""

import re
import time

import pytest

from toka import TokaError, Verbatim


def sleep_ms(c, ms):
    assert c.call("DEBUG", "SLEEP", "%.3f" % (ms / 1000.0)) == "OK"


@pytest.mark.server_config("latency-monitor-threshold 50")
def test_slow_command_is_recorded_and_shown(server):
    with server.client() as c:
        before = int(time.time())
        c.call("DEBUG", "SLEEP", "0")        # under the threshold: nothing
        assert c.call("LATENCY", "LATEST") == []
        sleep_ms(c, 120)
        latest = c.call("LATENCY", "LATEST")
        assert len(latest) == 1
        name, when, ms, worst = latest[0]
        assert name == b"command" and before - 1 <= when <= int(time.time()) + 1
        assert 100 <= ms == worst < 60000

        history = c.call("LATENCY", "HISTORY", "command")
        assert history == [[when, ms]]
        assert c.call("LATENCY", "HISTORY", "nosuch") == []

        graph = c.call("LATENCY", "GRAPH", "command")
        lines = graph.decode().split("\n")
        assert lines[0] == "command - high %d ms, low %d ms (all time high %d ms)" % (ms, ms, worst)
        assert lines[1] == "-" * 80
        # One sample: four rows, the bottom one holding it, then its age label.
        assert lines[2:5] == [" ", " ", " "] and lines[5] == "_"
        assert re.fullmatch(r"\d", lines[6]) and lines[7] == "s" and lines[8] == ""
        assert c.execute("LATENCY", "GRAPH", "nosuch") == TokaError("ERR No samples available for event 'nosuch'")

        doctor = c.call("LATENCY", "DOCTOR").decode()
        assert doctor.startswith("Dave, I have observed latency spikes in this Zolva instance. "
                                 "You don't mind talking about it, do you Dave?\n\n")
        assert re.search(r"^1\. command: 1 latency spikes \(average %dms, mean deviation 0ms, "
                         r"period \d+\.\d\d sec\)\. Worst all time event %dms\.$" % (ms, worst), doctor, re.M)
        assert "\nI have a few advices for you:\n\n- " in doctor
        # Protocol 3 marks both texts as verbatim.
        if not isinstance(c.execute("HELLO", "3"), TokaError):
            for args in (("GRAPH", "command"), ("DOCTOR",)):
                reply = c.call("LATENCY", *args)
                assert isinstance(reply, Verbatim) and reply.format == "txt"


@pytest.mark.server_config("latency-monitor-threshold 50")
def test_same_second_keeps_the_larger_sample(server):
    with server.client() as c:
        # Retry when a second boundary falls between the two commands.
        for attempt in range(5):
            c.call("LATENCY", "RESET")
            sleep_ms(c, 120)
            sleep_ms(c, 60)
            history = c.call("LATENCY", "HISTORY", "command")
            if len(history) == 1:
                break
        assert len(history) == 1 and history[0][1] >= 100
        assert c.call("LATENCY", "LATEST")[0][3] == history[0][1]


@pytest.mark.server_config("latency-monitor-threshold 50")
def test_reset(server):
    with server.client() as c:
        sleep_ms(c, 60)
        assert c.call("LATENCY", "RESET", "nosuch", "other") == 0
        assert c.call("LATENCY", "RESET", "COMMAND", "command") == 1
        assert c.call("LATENCY", "LATEST") == []
        sleep_ms(c, 60)
        assert c.call("LATENCY", "RESET") == 1
        assert c.call("LATENCY", "RESET") == 0
        assert c.call("LATENCY", "HISTORY", "command") == []


def test_doctor_and_threshold_off(server):
    with server.client() as c:
        sleep_ms(c, 60)
        assert c.call("LATENCY", "LATEST") == []
        doctor = c.call("LATENCY", "DOCTOR").decode()
        assert "Latency monitoring is disabled in this Zolva instance." in doctor
        assert "CONFIG SET latency-monitor-threshold <milliseconds>." in doctor
        c.call("CONFIG", "SET", "latency-monitor-threshold", "1000")
        doctor = c.call("LATENCY", "DOCTOR").decode()
        assert doctor.startswith("Dave, no latency spike was observed during the lifetime of this Zolva "
                                 "instance, not in the slightest bit.")


def test_help_and_errors(server):
    with server.client() as c:
        help_ = c.call("LATENCY", "HELP")
        for entry in ("DOCTOR", "GRAPH <event>", "HISTORY <event>", "LATEST", "RESET [<event> ...]"):
            assert entry in help_
        for args in (("NOSUCH",), ("HISTORY",), ("HISTORY", "a", "b"), ("GRAPH",), ("LATEST", "x"),
                     ("DOCTOR", "x"), ("HELP", "x")):
            assert c.execute("LATENCY", *args) == TokaError(
                "ERR Unknown subcommand or wrong number of arguments for '%s'. Try LATENCY HELP." % args[0]), args
        assert c.call("latency", "latest") == []


def cmdlat(c):
    out = {}
    for line in c.call("INFO", "commandlatency").decode().split("\r\n")[1:]:
        if line:
            name, fields = line.split(":", 1)
            out[name] = dict(f.split("=") for f in fields.split(","))
    return out


def test_command_percentiles(server):
    with server.client() as c:
        assert c.call("CONFIG", "GET", "command-latency-tracking") == [b"command-latency-tracking", b"yes"]
        assert c.call("CONFIG", "GET", "command-latency-percentiles") == \
            [b"command-latency-percentiles", b"50 99 99.9"]
        for i in range(98):
            c.call("DEBUG", "SLEEP", "0.002")
        for i in range(2):
            c.call("DEBUG", "SLEEP", "0.02")
        stats = cmdlat(c)
        assert list(stats["cmdlat_debug"]) == ["p50", "p99", "p99.9"]
        p50, p99, p999 = (int(v) for v in stats["cmdlat_debug"].values())
        # A bucket reports its middle: at most 1/32 below the true value.
        # The upper bounds only allow for a busy machine.
        assert 2000 * 31 / 32 <= p50 < 20000 * 31 / 32 <= p99 <= p999 < 2000000
        assert "cmdlat_config" in stats and "cmdlat_get" not in stats
        # Only under "all": not in the default text.
        assert b"cmdlat_" not in c.call("INFO")
        assert b"cmdlat_debug:" in c.call("INFO", "all")

        c.call("CONFIG", "SET", "command-latency-percentiles", "90 100")
        assert list(cmdlat(c)["cmdlat_debug"]) == ["p90", "p100"]
        for bad in ("0", "101", "50 x", "-1", "50,99"):
            assert isinstance(c.execute("CONFIG", "SET", "command-latency-percentiles", bad), TokaError), bad
        assert c.call("CONFIG", "GET", "command-latency-percentiles")[1] == b"90 100"

        c.call("CONFIG", "RESETSTAT")
        c.call("CONFIG", "SET", "command-latency-tracking", "no")
        c.call("DEBUG", "SLEEP", "0")
        assert "cmdlat_debug" not in cmdlat(c)
        c.call("CONFIG", "SET", "command-latency-tracking", "yes")
        c.call("DEBUG", "SLEEP", "0")
        assert "cmdlat_debug" in cmdlat(c)
