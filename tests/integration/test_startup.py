"""Start-up, the command-line forms, the log and orderly shutdown."""

import calendar
import os
import re
import signal
import socket
import stat
import time

import pytest

from conftest import free_port, parse_log_line, run_server, server_binary, wait_until

VERSION_RE = re.compile(
    r"^Zolva server v=(\d+\.\d+\.\d+) sha=[0-9a-f]{8,40}:[01] malloc=(?:libc|jemalloc-\d+\.\d+\.\d+) bits=64 build=[0-9a-f]+\n$")


def version_of_binary():
    out = run_server(["--version"]).stdout.decode()
    return VERSION_RE.match(out).group(1)


def fatal_config_report(linenum, line, error):
    return ("\n*** FATAL CONFIG FILE ERROR (Zolva %s) ***\n"
            "Reading the configuration file, at line %d\n"
            ">>> '%s'\n"
            "%s\n" % (version_of_binary(), linenum, line, error))


# -- command-line forms that exit at once --------------------------------------

@pytest.mark.parametrize("flag", ["-v", "--version"])
def test_version(flag):
    proc = run_server([flag])
    assert proc.returncode == 0
    assert VERSION_RE.match(proc.stdout.decode()), proc.stdout


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help(flag):
    proc = run_server([flag])
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert err.startswith("Usage: ./zolva-server [/path/to/zolva.conf] [options] [-]\n"
                          "       ./zolva-server - (read config from stdin)\n")
    for form in ("-v or --version", "-h or --help", "--test-memory <megabytes>"):
        assert form in err
    examples = err.split("Examples:\n", 1)[1].split("Sentinel mode:\n")
    assert len([l for l in examples[0].splitlines() if l.strip()]) == 7
    assert len([l for l in examples[1].splitlines() if l.strip()]) == 1
    assert proc.stdout == b""


def test_test_memory_needs_a_size():
    proc = run_server(["--test-memory"])
    assert proc.returncode == 1
    assert proc.stderr.decode() == ("Please specify the amount of memory to test in megabytes.\n"
                                    "Example: ./zolva-server --test-memory 4096\n\n")


def test_test_memory_runs():
    proc = run_server(["--test-memory", "1"], timeout=300)
    assert proc.returncode == 0
    assert "Your memory passed this test." in proc.stdout.decode()


# -- configuration errors: exact report, nothing started -----------------------

@pytest.mark.parametrize("args,linenum,line,error", [
    # Options follow the (empty) file text after a newline: the first option
    # is line 2, and here the pid file option comes first.
    (["--port", "notanumber"], 3, 'port "notanumber"',
     "argument couldn't be parsed into an integer"),
    (["--no-such-option", "1"], 3, 'no-such-option "1"',
     "Bad directive or wrong number of arguments"),
    (["--hz", "20", "--loglevel", "chatty"], 4, 'loglevel "chatty"',
     "argument must be one of the following: debug, verbose, notice, warning"),
])
def test_bad_option_reports_and_exits(tmp_path, args, linenum, line, error):
    pidfile = tmp_path / "zolva.pid"
    proc = run_server(["--pidfile", str(pidfile)] + args, cwd=str(tmp_path))
    assert proc.returncode == 1
    assert proc.stderr.decode() == fatal_config_report(linenum, line, error)
    # Nothing of the server was started: no pid file, no initialisation.
    assert not pidfile.exists()
    assert "Server initialized" not in proc.stdout.decode()


def test_bad_line_in_config_file(tmp_path):
    conf = tmp_path / "zolva.conf"
    conf.write_text("# comment\nhz 20\nfoo bar\nport 1234\n")
    proc = run_server([str(conf)], cwd=str(tmp_path))
    assert proc.returncode == 1
    assert proc.stderr.decode() == fatal_config_report(
        3, "foo bar", "Bad directive or wrong number of arguments")


def test_missing_config_file(tmp_path):
    proc = run_server([str(tmp_path / "absent.conf")], cwd=str(tmp_path))
    assert proc.returncode == 1
    assert "Fatal error, can't open config file '%s': No such file or directory" % (
        tmp_path / "absent.conf") in proc.stdout.decode()


def test_sentinel_needs_a_config_file(tmp_path):
    proc = run_server(["--sentinel"], cwd=str(tmp_path))
    assert proc.returncode == 1
    lines = [parse_log_line(l) for l in proc.stdout.decode().splitlines()]
    assert (lines[-1][1], lines[-1][3], lines[-1][4]) == (
        "X", "#", "Sentinel needs config file on disk to save state. Exiting...")


def test_invalid_proc_title_template_is_a_config_error(tmp_path):
    proc = run_server(["--proc-title-template", "{title} {nope}"], cwd=str(tmp_path))
    assert proc.returncode == 1
    assert "template format is invalid or contains unknown variables" in proc.stderr.decode()


# -- a normal start -------------------------------------------------------------

def test_startup_log_lines(start_server):
    srv = start_server(config=["loglevel verbose"])
    srv.wait_for_log("Ready to accept connections")
    lines = srv.log_lines()
    assert lines, srv.log()
    assert all(l[0] == srv.pid for l in lines)
    msgs = [l[4] for l in lines]

    def line_of(msg):
        return next(l for l in lines if l[4] == msg)

    # The process starting is the master itself, not a child.
    assert line_of("oO0OoO0OoO0Oo Zolva is starting oO0OoO0OoO0Oo")[1:4:2] == ("M", "#")
    assert {l[1] for l in lines} == {"M"}
    started = next(m for m in msgs if m.startswith("Zolva version="))
    assert re.fullmatch(r"Zolva version=%s, bits=64, commit=[0-9a-f]+, modified=[01], pid=%d, "
                        r"just started" % (re.escape(version_of_binary()), srv.pid), started)
    assert line_of("Configuration loaded")[3] == "#"
    clock = next(m for m in msgs if m.startswith("monotonic clock: "))
    assert re.fullmatch(r"monotonic clock: (POSIX clock_gettime|X86 TSC @ [1-9][0-9]* ticks/us)", clock)
    assert line_of(clock)[3] == "*"
    assert line_of("Running mode=standalone, port=%d." % srv.port)[3] == "*"
    assert line_of("Server initialized")[1:4:2] == ("M", "#")
    assert line_of("Ready to accept connections")[1:4:2] == ("M", "*")
    order = ["oO0OoO0OoO0Oo Zolva is starting oO0OoO0OoO0Oo", started, "Configuration loaded",
             "Server initialized", "Ready to accept connections"]
    assert [msgs.index(m) for m in order] == sorted(msgs.index(m) for m in order)


def test_no_arguments_warns_about_default_config(start_server):
    # Without arguments the server logs to standard output on the default
    # port; whether it can listen there does not matter for this line.
    srv = start_server(use_config_file=False, log_to_stdout=True, wait_ready=False)
    srv.wait_for_log("Warning: no config file specified, using the default config. "
                     "In order to specify a config file use %s /path/to/zolva.conf" % server_binary())
    assert "Configuration loaded" not in srv.log()
    srv.stop()


def test_log_level_filters(start_server):
    srv = start_server(config=["loglevel warning"])
    assert srv.stop() == 0  # the whole life of the server is in the log now
    msgs = srv.log_messages()
    assert "Server initialized" in msgs and "Zolva is now ready to exit, bye bye..." in msgs
    assert "Ready to accept connections" not in srv.log()
    assert all(l[3] == "#" for l in srv.log_lines())


def test_log_timestamp_uses_time_zone(start_server):
    # A fixed zone five hours west of UTC, no daylight saving.
    srv = start_server(env={"TZ": "XYZ5"})
    ts = srv.log_lines()[-1][2]
    logged = calendar.timegm(time.strptime(ts.split(".")[0], "%d %b %Y %H:%M:%S"))
    utc_now = time.time()
    assert abs((logged + 5 * 3600) - utc_now) < 600, (ts, time.gmtime(utc_now))


def test_logo_only_when_asked(start_server):
    srv = start_server(config=["always-show-logo yes"])
    log = srv.wait_for_log("Ready to accept connections")
    assert "Running in standalone mode" in log
    assert "Port: %d" % srv.port in log
    assert "PID: %d" % srv.pid in log
    assert "Running mode=" not in log


def proc_title(pid):
    return open("/proc/%d/cmdline" % pid, "rb").read().rstrip(b"\0").decode()


def test_config_from_stdin(start_server, tmp_path):
    logfile, port = tmp_path / "stdin.log", free_port()
    srv = start_server(use_config_file=False, args=["-"], wait_ready=False, port=port,
                       stdin_data="logfile %s\nport %d\n" % (logfile, port))
    srv.logfile = str(logfile)
    srv.wait_for_log("Ready to accept connections")
    assert "Reading config from stdin" in srv.stdout()
    assert "Running mode=standalone, port=%d." % port in srv.log_messages()


@pytest.mark.parametrize("extra,expected", [
    ([], "from-stdin"),                                     # stdin after the file
    (["--proc-title-template", "from-option"], "from-option"),  # options after stdin
])
def test_config_sources_order(start_server, tmp_path, extra, expected):
    logfile, port = tmp_path / "o.log", free_port()
    conf = tmp_path / "base.conf"
    conf.write_text("logfile %s\nport %d\nproc-title-template from-file\n" % (logfile, port))
    srv = start_server(use_config_file=False, args=[str(conf)] + extra + ["-"], port=port,
                       stdin_data="proc-title-template from-stdin\n", wait_ready=False)
    srv.logfile = str(logfile)
    srv.wait_for_log("Ready to accept connections")
    assert proc_title(srv.pid) == expected


def test_lone_dash_in_the_middle_is_a_value(start_server, tmp_path):
    logfile, port = tmp_path / "m.log", free_port()
    # Standard input holds a bad line: reading it would stop the start.
    srv = start_server(use_config_file=False, wait_ready=False, stdin_data="this is not config\n",
                       port=port, args=["--proc-title-template", "-", "--logfile", str(logfile),
                                        "--port", str(port)])
    srv.logfile = str(logfile)
    srv.wait_for_log("Ready to accept connections")
    assert proc_title(srv.pid) == "-"


def test_default_process_title(server):
    server.wait_for_log("Ready to accept connections")
    assert proc_title(server.pid) == "%s *:%d" % (server_binary(), server.port)


def test_set_proc_title_off_keeps_arguments(start_server):
    srv = start_server(config=["set-proc-title no"])
    argv = open("/proc/%d/cmdline" % srv.pid, "rb").read().split(b"\0")[:-1]
    assert [a.decode() for a in argv] == srv.argv


def test_sentinel_mode_as_far_as_it_goes(start_server):
    srv = start_server(args=["--sentinel"], wait_ready=False)
    srv.wait_for_log("Running mode=sentinel, port=%d." % srv.port)
    assert {l[1] for l in srv.log_lines()} == {"X"}
    wait_until(lambda: proc_title(srv.pid).endswith("[sentinel]"), "the sentinel title")
    assert proc_title(srv.pid) == "%s *:%d [sentinel]" % (server_binary(), srv.port)
    assert srv.stop() == 0
    assert "Sentinel is now ready to exit, bye bye..." in srv.log_messages()


def test_syslog_copy_does_not_disturb_the_log(start_server):
    srv = start_server(config=["syslog-enabled yes", "syslog-ident zolva-test"])
    assert srv.stop() == 0
    assert "Zolva is now ready to exit, bye bye..." in srv.log_messages()


# -- listeners ------------------------------------------------------------------

def test_port_in_use_stops_the_start(start_server):
    first = start_server()
    second = start_server(port=first.port, wait_ready=False)
    assert second.wait_exit() == 1
    msgs = second.log_messages()
    assert msgs[-1] == "Failed listening on port %d (TCP), aborting." % first.port
    assert any(m.startswith("Warning: Could not create server TCP listening socket ") and
               m.endswith(":%d: bind: Address already in use" % first.port) for m in msgs), msgs
    assert first.alive()


def test_nowhere_to_listen(start_server):
    srv = start_server(config=["port 0"], wait_ready=False)
    assert srv.wait_exit() == 1
    assert srv.log_messages()[-1] == "Configured to not listen anywhere, exiting."


def test_unix_socket_only(start_server, tmp_path):
    path = str(tmp_path / "z.sock")
    srv = start_server(config=["port 0", 'unixsocket "%s"' % path, "unixsocketperm 700"],
                       wait_ready=False)
    srv.wait_for_log("The server is now ready to accept connections at %s" % path)
    assert "Ready to accept connections" not in srv.log()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o700
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
    assert proc_title(srv.pid) == "%s unixsocket:%s" % (server_binary(), path)
    assert srv.stop() == 0
    assert not os.path.exists(path)
    assert "Removing the unix socket file." in srv.log_messages()


# -- shutdown -------------------------------------------------------------------

def shutdown_messages(srv):
    """Messages from the signal handler and the orderly shutdown, in order."""
    out = []
    for line in srv.log().splitlines():
        m = re.match(r"^(\d+):signal-handler \((\d+)\) (.*)$", line)
        if m:
            assert int(m.group(1)) == srv.pid
            out.append(m.group(3))
            continue
        p = parse_log_line(line)
        if p and p[4] in ("User requested shutdown...", "Removing the pid file.",
                          "Zolva is now ready to exit, bye bye..."):
            out.append(p[4])
    return out


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_signal_shutdown(start_server, sig, name):
    srv = start_server()
    assert srv.stop(sig) == 0
    assert shutdown_messages(srv) == ["Received %s scheduling shutdown..." % name,
                                      "User requested shutdown...",
                                      "Zolva is now ready to exit, bye bye..."]


def test_second_sigint_exits_at_once(start_server):
    # With hz 1 the cron acts on the first SIGINT up to a second later; the
    # second SIGINT is sent once the first has been logged. Should the cron
    # win the race anyway the attempt proves nothing and is repeated.
    for _ in range(5):
        srv = start_server(config=["hz 1"])
        srv.send_signal(signal.SIGINT)
        srv.wait_for_log("Received SIGINT scheduling shutdown...")
        srv.send_signal(signal.SIGINT)
        status = srv.wait_exit()
        if "bye bye" in srv.log():
            continue
        assert status == 1
        assert shutdown_messages(srv) == ["Received SIGINT scheduling shutdown...",
                                          "You insist... exiting now."]
        return
    pytest.fail("the cron always shut down before the second SIGINT arrived")


def test_pid_file_written_and_removed(start_server, tmp_path):
    pidfile = tmp_path / "srv.pid"
    srv = start_server(config=['pidfile "%s"' % pidfile])
    assert pidfile.read_text() == "%d\n" % srv.pid
    assert srv.stop() == 0
    assert not pidfile.exists()
    assert shutdown_messages(srv)[1:] == ["User requested shutdown...", "Removing the pid file.",
                                          "Zolva is now ready to exit, bye bye..."]


def is_our_server(pid):
    """Still our binary under that pid (and not a reused pid)?"""
    try:
        return os.readlink("/proc/%d/exe" % pid) == os.path.realpath(server_binary())
    except OSError:
        return False


def test_daemonize(start_server, tmp_path):
    pidfile = tmp_path / "d.pid"
    srv = start_server(config=["daemonize yes", 'pidfile "%s"' % pidfile], wait_ready=False)
    pid = None
    try:
        assert srv.wait_exit() == 0  # the parent leaves at once
        wait_until(lambda: pidfile.exists() and "Ready to accept connections" in srv.log(), "the daemon")
        pid = int(pidfile.read_text())
        assert pid != srv.pid
        assert os.getsid(pid) == pid  # a session of its own
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: "bye bye" in srv.log(), "the daemon's shutdown")
        wait_until(lambda: not os.path.exists("/proc/%d" % pid) or
                   open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "Z",
                   "the daemon to exit")
        assert not pidfile.exists()
    finally:
        # The daemon is no child of ours: never leave it running.
        if pid is None and pidfile.exists():
            try:
                pid = int(pidfile.read_text())
            except ValueError:
                pass
        if pid is not None and is_our_server(pid):
            os.kill(pid, signal.SIGKILL)


# -- supervision ----------------------------------------------------------------

def test_systemd_detected_with_unreachable_notify_socket(start_server):
    # The notifications go nowhere; the server serves all the same
    # (test_supervised.py checks what a reachable socket receives).
    srv = start_server(config=["supervised auto"], env={"NOTIFY_SOCKET": "/nonexistent"})
    assert "supervised by systemd, will tell it when ready and when stopping." in srv.log_messages()
    with srv.client() as c:
        assert c.call("PING") == "PONG"


def test_upstart_without_job(start_server):
    srv = start_server(config=["supervised upstart"])
    assert "upstart supervision requested, but UPSTART_JOB not found!" in srv.log_messages()


def test_upstart_stops_itself_until_continued(start_server):
    srv = start_server(config=["supervised upstart"], env={"UPSTART_JOB": "zolva"}, wait_ready=False)
    srv.wait_for_log("supervised by upstart, will stop to signal readiness.")
    wait_until(lambda: open("/proc/%d/stat" % srv.pid).read().rsplit(")", 1)[1].split()[0] == "T",
               "the server to stop itself")
    srv.send_signal(signal.SIGCONT)
    srv.wait_ready()
