"""INFO: section selection, the text layout, field names and the figures
that follow the server's activity (command and error statistics, keyspace,
memory)."""

import re

import pytest

from toka import TokaError

DEFAULT = ["Server", "Clients", "Memory", "Persistence", "Stats", "Replication", "CPU",
           "Modules", "Errorstats", "Cluster", "Keyspace"]
ALL = DEFAULT[:8] + ["Commandstats", "Commandlatency"] + DEFAULT[8:]

FIELDS = {
    "Server": """zolva_version zolva_git_sha1 zolva_git_dirty zolva_build_id zolva_mode os arch_bits
        monotonic_clock multiplexing_api atomicvar_api gcc_version process_id process_supervised run_id
        tcp_port server_time_usec uptime_in_seconds uptime_in_days hz configured_hz lru_clock executable
        config_file io_threads_active""",
    "Clients": """connected_clients cluster_connections maxclients client_recent_max_input_buffer
        client_recent_max_output_buffer blocked_clients tracking_clients clients_in_timeout_table""",
    "Memory": """used_memory used_memory_human used_memory_rss used_memory_rss_human used_memory_peak
        used_memory_peak_human used_memory_peak_perc used_memory_overhead used_memory_startup
        used_memory_dataset used_memory_dataset_perc allocator_allocated allocator_active
        allocator_resident total_system_memory total_system_memory_human used_memory_lua
        used_memory_lua_human used_memory_scripts used_memory_scripts_human number_of_cached_scripts
        maxmemory maxmemory_human maxmemory_policy allocator_frag_ratio allocator_frag_bytes
        allocator_rss_ratio allocator_rss_bytes rss_overhead_ratio rss_overhead_bytes
        mem_fragmentation_ratio mem_fragmentation_bytes mem_not_counted_for_evict
        mem_replication_backlog mem_clients_slaves mem_clients_normal mem_aof_buffer mem_allocator
        active_defrag_running lazyfree_pending_objects lazyfreed_objects""",
    "Persistence": """loading current_cow_size current_cow_size_age current_fork_perc
        current_save_keys_processed current_save_keys_total zdb_changes_since_last_save
        zdb_bgsave_in_progress zdb_last_save_time zdb_last_bgsave_status zdb_last_bgsave_time_sec
        zdb_current_bgsave_time_sec zdb_last_cow_size aof_enabled aof_rewrite_in_progress
        aof_rewrite_scheduled aof_last_rewrite_time_sec aof_current_rewrite_time_sec
        aof_last_bgrewrite_status aof_last_write_status aof_last_cow_size module_fork_in_progress
        module_fork_last_cow_size""",
    "Stats": """total_connections_received total_commands_processed instantaneous_ops_per_sec
        total_net_input_bytes total_net_output_bytes instantaneous_input_kbps instantaneous_output_kbps
        rejected_connections sync_full sync_partial_ok sync_partial_err expired_keys expired_stale_perc
        expired_time_cap_reached_count expire_cycle_cpu_milliseconds evicted_keys keyspace_hits
        keyspace_misses pubsub_channels pubsub_patterns latest_fork_usec total_forks
        migrate_cached_sockets slave_expires_tracked_keys active_defrag_hits active_defrag_misses
        active_defrag_key_hits active_defrag_key_misses tracking_total_keys tracking_total_items
        tracking_total_prefixes unexpected_error_replies total_error_replies dump_payload_sanitizations
        total_reads_processed total_writes_processed io_threaded_reads_processed
        io_threaded_writes_processed""",
    "Replication": """role connected_slaves master_failover_state master_replid master_replid2 master_repl_offset
        second_repl_offset repl_backlog_active repl_backlog_size repl_backlog_first_byte_offset
        repl_backlog_histlen""",
    "CPU": "used_cpu_sys used_cpu_user used_cpu_sys_children used_cpu_user_children",
    "Modules": "",
    "Cluster": "cluster_enabled",
}

CMDSTAT_RE = re.compile(r"^calls=(\d+),usec=(\d+),usec_per_call=(\d+\.\d\d),"
                        r"rejected_calls=(\d+),failed_calls=(\d+)$")


def parse(text):
    """[(section name, {field: value})], checking the layout on the way."""
    assert isinstance(text, bytes)
    if not text:
        return []
    text = text.decode()
    assert text.endswith("\r\n") and not text.endswith("\r\n\r\n")
    sections = []
    for block in text[:-2].split("\r\n\r\n"):
        lines = block.split("\r\n")
        assert lines[0].startswith("# "), block
        fields = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            assert sep and name and name not in fields, line
            fields[name] = value
        sections.append((lines[0][2:], fields))
    return sections


def info(c, *args):
    return dict(parse(c.call("INFO", *args)))


def human(n):
    if n < 1024:
        return "%dB" % n
    for unit, shift in (("K", 10), ("M", 20), ("G", 30), ("T", 40), ("P", 50)):
        if n < 1 << (shift + 10):
            return "%.2f%s" % (n / (1 << shift), unit)
    return "%dB" % n


@pytest.mark.parametrize("args,expected", [
    ((), DEFAULT), (("default",), DEFAULT), (("DeFault",), DEFAULT),
    (("all",), ALL), (("everything",), ALL), (("EVERYTHING",), ALL),
])
def test_selectors_give_sections_in_order(server, args, expected):
    with server.client() as c:
        c.call("PING")
        assert [name for name, _ in parse(c.call("INFO", *args))] == expected


def test_each_section_alone_with_its_fields(server):
    with server.client() as c:
        for name in ALL:
            sections = parse(c.call("INFO", name.upper()))
            assert [s for s, _ in sections] == [name]
            if name in FIELDS:
                assert list(sections[0][1]) == FIELDS[name].split(), name


def test_unknown_section_and_argument_count(server):
    with server.client() as c:
        assert c.call("INFO", "nosuchsection") == b""
        assert c.call("INFO", "keyspace") == b"# Keyspace\r\n"
        assert c.execute("INFO", "server", "clients") == TokaError("ERR syntax error")


def test_server_fields_describe_this_process(server):
    with server.client() as c:
        s = info(c, "server")["Server"]
    assert re.fullmatch(r"\d+\.\d+\.\d+", s["zolva_version"])
    assert int(s["process_id"]) == server.pid
    assert int(s["tcp_port"]) == server.port
    assert re.fullmatch(r"[0-9a-f]{40}", s["run_id"])
    assert s["multiplexing_api"] == "epoll" and s["arch_bits"] == "64"
    assert s["zolva_mode"] == "standalone" and s["process_supervised"] == "no"
    assert s["config_file"] == server.config_path
    assert int(s["uptime_in_days"]) == int(s["uptime_in_seconds"]) // 86400


def test_commandstats_and_errorstats_count_calls(server):
    with server.client() as c:
        # The fixture's readiness probe may have sent a PING of its own.
        assert c.call("CONFIG", "RESETSTAT") == "OK"
        for _ in range(3):
            c.call("PING")
        assert isinstance(c.execute("GET"), TokaError)          # rejected: arity
        assert isinstance(c.execute("PING", "a", "b"), TokaError)  # failed by the handler
        stats = info(c, "all")
    cmd = stats["Commandstats"]
    calls, usec, per_call, rejected, failed = CMDSTAT_RE.match(cmd["cmdstat_ping"]).groups()
    assert (int(calls), int(rejected), int(failed)) == (4, 0, 1)
    assert float(per_call) == pytest.approx(int(usec) / int(calls), abs=0.01)
    assert CMDSTAT_RE.match(cmd["cmdstat_get"]).group(1, 4, 5) == ("0", "1", "0")
    assert "cmdstat_info" not in cmd  # counted once this call has ended
    assert stats["Errorstats"] == {"errorstat_ERR": "count=2"}
    assert stats["Stats"]["total_error_replies"] == "2"


def test_keyspace_lines(server):
    with server.client() as c:
        c.call("SET", "a", "1")
        c.call("SET", "b", "2", "EX", "1000")
        c.call("SELECT", "3")
        c.call("SET", "c", "3")
        ks = info(c, "keyspace")["Keyspace"]
        assert list(ks) == ["db0", "db3"]
        assert re.fullmatch(r"keys=2,expires=1,avg_ttl=\d+", ks["db0"])
        assert ks["db3"] == "keys=1,expires=0,avg_ttl=0"
        assert info(c, "persistence")["Persistence"]["zdb_changes_since_last_save"] == "3"


def test_used_memory_follows_allocations(server):
    with server.client() as c:
        before = info(c, "memory")["Memory"]
        c.call("SET", "big", "x" * 1000000)
        after = info(c, "memory")["Memory"]
        c.call("DEL", "big")
        freed = info(c, "memory")["Memory"]
    for m in (before, after, freed):
        used = int(m["used_memory"])
        assert m["used_memory_human"] == human(used)
        assert int(m["used_memory_peak"]) >= used
        assert re.fullmatch(r"\d+\.\d\d%", m["used_memory_peak_perc"])
        assert re.fullmatch(r"libc|jemalloc-\d+\.\d+\.\d+", m["mem_allocator"])
    assert int(after["used_memory"]) - int(before["used_memory"]) >= 1000000
    assert int(freed["used_memory"]) < int(after["used_memory"]) - 900000
    assert int(freed["used_memory_peak"]) >= int(after["used_memory"])


@pytest.mark.parametrize("size,text", [
    (0, "0B"), (1023, "1023B"), (1024, "1.00K"), (1536, "1.50K"),
    (1048576, "1.00M"), (3 << 30, "3.00G"), (5 << 40, "5.00T"),
])
def test_human_sizes(server, size, text):
    with server.client() as c:
        c.call("CONFIG", "SET", "maxmemory", str(size))
        mem = info(c, "memory")["Memory"]
        c.call("CONFIG", "SET", "maxmemory", "0")
    assert (mem["maxmemory"], mem["maxmemory_human"]) == (str(size), text)


@pytest.mark.server_config("replicaof 127.0.0.1 1", "replica-priority 42",
                           "min-replicas-to-write 2")
def test_replica_role(server):
    with server.client() as c:
        repl = info(c, "replication")["Replication"]
    assert list(repl)[:12] == ["role", "master_host", "master_port", "master_link_status",
                               "master_last_io_seconds_ago", "master_sync_in_progress",
                               "slave_read_repl_offset", "slave_repl_offset",
                               "master_link_down_since_seconds", "slave_priority", "slave_read_only",
                               "replica_announced"]
    assert repl["role"] == "slave" and repl["master_host"] == "127.0.0.1"
    assert repl["master_link_status"] == "down" and repl["slave_priority"] == "42"
    assert repl["min_slaves_good_slaves"] == "0"


def test_resetstat_clears_what_info_counts(server):
    with server.client() as c:
        c.call("PING")
        c.execute("GET")
        assert c.call("CONFIG", "RESETSTAT") == "OK"
        stats = info(c, "all")
    # RESETSTAT itself is counted once it has ended, after the reset.
    assert list(stats["Commandstats"]) == ["cmdstat_config"]
    assert stats["Errorstats"] == {}
    assert stats["Stats"]["total_error_replies"] == "0"
    assert stats["Stats"]["total_commands_processed"] == "1"


def test_replication_ids(server):
    with server.client() as c:
        fields = dict(l.split(":", 1) for l in c.call("INFO", "replication").decode().splitlines()
                      if ":" in l)
    assert re.fullmatch(r"[0-9a-f]{40}", fields["master_replid"])
    assert fields["master_replid2"] == "0" * 40
    assert fields["second_repl_offset"] == "-1"
