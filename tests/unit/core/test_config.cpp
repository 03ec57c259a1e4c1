/*
 * Exercises the configuration layer through gtest. It covers parsing text into the global server
 * state and reporting errors by line, run-time CONFIG SET and GET, rewriting a file from the
 * current values, and the CONFIG command on a fake client. Every test shares the single global
 * server struct, so the Config fixture calls initConfigValues before and after each test and gives
 * each test a fresh temporary directory for the files it writes. Helpers such as load, setValue,
 * configGet, configSet and rewritten wrap the C entry points, copy results into std::string and
 * free the sds or error buffers they get back. ConfigCommand adds one-time server, shared-object
 * and networking setup, so that configCommand can reply into a client's buffers.
 */
#include <gtest/gtest.h>

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <map>

#include "base/adlist.h"
#include "base/rax.h"
#include "base/sds.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"

/* Supplied by the access-control layer when it is linked in. */
__attribute__((weak)) void rewriteConfigUserOption(rewriteConfigState *state);

namespace {

// Holds the return code plus a copy of the error fields, taken before configLoadErrorReset clears
// them, so the text stays usable after the C-side error is reset.
struct LoadResult {
    int rc;
    int linenum;
    std::string line;
    std::string msg;
};

// Parses text as one whole configuration through configLoadFromString. The error is copied, then
// reset whatever the outcome, so callers never hold C-side buffers.
LoadResult load(const std::string &text) {
    configLoadError e;
    int rc = configLoadFromString(text.c_str(), &e);
    // Null line or msg pointers become empty strings. The copies must be made here because the
    // reset on the next line clears the originals.
    LoadResult r{rc, e.linenum, e.line ? e.line : "", e.msg ? e.msg : ""};
    configLoadErrorReset(&e);
    return r;
}

// Maps null to the visible marker "(null)", so a test can tell an unset string from an empty one:
// pidfile "" reads as (null), while aclfile '' reads as "".
std::string str(const char *s) { return s ? s : "(null)"; }

// Calls configSetValue on a single row with a temporary sds. use_hook chooses whether the row's
// update hook runs, and err receives the refusal text when the result is 0.
int setValue(const standardConfig *row, const char *value, int use_hook, const char **err) {
    sds v = sdsnew(value);
    int ok = configSetValue(row, v, use_hook, err);
    sdsfree(v);
    return ok;
}

// Per-test isolation: configuration back at its defaults, the starting working directory
// remembered (dir and CONFIG SET dir change it), and a fresh mkdtemp directory that TearDown
// removes.
class Config : public ::testing::Test {
  protected:
    void SetUp() override {
        // Cleared because one test turns sentinel mode on, and other tests expect sentinel
        // directives to be refused.
        server.sentinel_mode = 0;
        initConfigValues();
        char buf[4096];
        // Saved so that TearDown can chdir back after tests that change the working directory.
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        cwd_ = buf;
        // mkdtemp rewrites the XXXXXX suffix in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/zolva-config-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Return to the starting directory first, since the temporary directory may be the current
        // one and is about to be deleted.
        ASSERT_EQ(chdir(cwd_.c_str()), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        server.sentinel_mode = 0;
        // Defaults again, including the deferred-line queues, so nothing this test set leaks into
        // the next test in the same process.
        initConfigValues();
    }
    // Writes content byte for byte, adding no newline, into the test directory. Returns the full
    // path, which include and rewrite tests put into directives.
    std::string writeFile(const std::string &name, const std::string &content) {
        std::string path = dir_ + "/" + name;
        FILE *fp = fopen(path.c_str(), "w");
        EXPECT_NE(fp, nullptr);
        fwrite(content.data(), 1, content.size(), fp);
        fclose(fp);
        return path;
    }
    // Expects a successful load; on failure it prints the text together with the reported line
    // number and message.
    void expectLoads(const std::string &text) {
        LoadResult r = load(text);
        EXPECT_EQ(r.rc, C_OK) << text << " -> line " << r.linenum << ": " << r.msg;
    }
    std::string cwd_, dir_;
};

// Walks the configs table up to the row whose name is null. Every name and alias must be unique,
// lower case, and resolved by lookupConfig to its own row.
TEST_F(Config, TableNamesAreUniqueAndResolveByNameOrAlias) {
    std::set<std::string> seen;
    int rows = 0;
    for (const standardConfig *c = configs; c->name; c++, rows++) {
        for (const char *n : {c->name, c->alias}) {
            if (!n) continue;
            EXPECT_TRUE(seen.insert(n).second) << "duplicate " << n;
            // Stored names are lower case; lookup is expected to ignore case, as the mixed-case
            // alias lookup below shows.
            for (const char *p = n; *p; p++) EXPECT_FALSE(isupper((unsigned char)*p)) << n;
            EXPECT_EQ(lookupConfig(n), c);
        }
    }
    // The row count is pinned, so adding or removing a row means updating this number and the
    // MEMORY_CONFIG count in RowFlags.
    EXPECT_EQ(rows, 151);
    EXPECT_EQ(lookupConfig("SLAVE-Read-Only"), lookupConfig("replica-read-only"));
    // save is a special directive handled outside the table, so lookup yields null for it.
    EXPECT_EQ(lookupConfig("save"), nullptr);  // special directives are not rows
    EXPECT_EQ(lookupConfig("nonexistent"), nullptr);
}

// Pins what initConfigValues sets: table-driven values first, then the special parameters that are
// kept outside the table.
TEST_F(Config, DefaultsOfStandardAndSpecialParameters) {
    EXPECT_EQ(server.port, 6379);
    EXPECT_EQ(server.dbnum, 16);
    EXPECT_EQ(server.verbosity, LL_NOTICE);
    EXPECT_EQ(server.maxmemory, 0ull);
    EXPECT_EQ(server.maxmemory_policy, MAXMEMORY_NO_EVICTION);
    EXPECT_EQ(server.aof_fsync, AOF_FSYNC_EVERYSEC);
    EXPECT_EQ(server.syslog_facility, LOG_LOCAL0);
    EXPECT_EQ(server.maxclients, 10000u);
    EXPECT_EQ(server.list_max_ziplist_size, -2);
    // 512ll << 20 is 512 MiB, that is 536870912 bytes.
    EXPECT_EQ(server.proto_max_bulk_len, 512ll << 20);
    // size_t(1) << 30 is 1 GiB, 1073741824 bytes.
    EXPECT_EQ(server.client_max_querybuf_len, size_t(1) << 30);
    EXPECT_EQ(server.repl_backlog_time_limit, 3600);
    EXPECT_EQ(server.aof_rewrite_min_size, 64 << 20);
    EXPECT_EQ(server.tls_auth_clients, TLS_CLIENT_AUTH_YES);
    EXPECT_EQ(server.acl_pubsub_default, ACL_PUBSUB_DEFAULT_ALLCHANNELS);
    EXPECT_EQ(server.tls_ctx_config.session_cache_size, 20480);
    EXPECT_EQ(server.tls_ctx_config.session_caching, 1);
    EXPECT_EQ(str(server.syslog_ident), "zolva");
    EXPECT_EQ(str(server.zdb_filename), "dump.zdb");
    EXPECT_EQ(str(server.aof_filename), "appendonly.aof");
    EXPECT_EQ(str(server.proc_title_template), "{title} {listen-addr} {server-mode}");
    EXPECT_EQ(str(server.acl_filename), "");
    // These string parameters use null for no value, unlike logfile and aclfile, which default to
    // a non-null empty string.
    EXPECT_EQ(server.pidfile, nullptr);
    EXPECT_EQ(server.unixsocket, nullptr);
    EXPECT_EQ(server.requirepass, nullptr);
    EXPECT_EQ(server.masterauth, nullptr);

    EXPECT_EQ(str(server.logfile), "");
    EXPECT_EQ(server.bindaddr_count, 0);
    EXPECT_EQ(server.unixsocketperm, 0u);
    // ASSERT rather than EXPECT, because the indexed reads below would run past the list if fewer
    // than three save points existed.
    ASSERT_EQ(server.saveparamslen, 3);
    EXPECT_EQ(server.saveparams[0].seconds, 3600);
    EXPECT_EQ(server.saveparams[0].changes, 1);
    EXPECT_EQ(server.saveparams[1].seconds, 300);
    EXPECT_EQ(server.saveparams[1].changes, 100);
    EXPECT_EQ(server.saveparams[2].seconds, 60);
    EXPECT_EQ(server.saveparams[2].changes, 10000);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_NORMAL].hard_limit_bytes, 0u);
    // 256ull << 20 is 268435456 bytes. The normal class above has no hard limit (0).
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].hard_limit_bytes, 256ull << 20);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].soft_limit_bytes, 64ull << 20);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].soft_limit_seconds, 60);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_PUBSUB].hard_limit_bytes, 32ull << 20);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_PUBSUB].soft_limit_bytes, 8ull << 20);
    // The three values are the default adjustments used for each oom-score-adj slot, in order.
    EXPECT_EQ(server.oom_score_adj_values[0], 0);
    EXPECT_EQ(server.oom_score_adj_values[1], 200);
    EXPECT_EQ(server.oom_score_adj_values[2], 800);
    EXPECT_EQ(server.masterhost, nullptr);
    EXPECT_EQ(server.masterport, 6379);
    EXPECT_EQ(str(server.cluster_configfile), "nodes.conf");
    EXPECT_EQ(server.active_expire_enabled, 1);
}

/* Each line alone on a fresh configuration, and what it must store. */
TEST_F(Config, GoodLinesStoreTheirValue) {
    // Pairs a configuration line with a predicate over the global server state, which is checked
    // after that line loads onto fresh defaults.
    struct Case {
        const char *line;
        std::function<bool()> stored;
    };
    // Memory units ending in b are powers of 1024 and bare units are powers of 1000: 1gb is
    // 1073741824, 1g is 1000000000, 1k is 1000 and 1kb is 1024. hz outside its range is clamped
    // rather than refused: 1000 becomes CONFIG_MAX_HZ and 0 becomes CONFIG_MIN_HZ. An empty quoted
    // pidfile or requirepass stores null, while an empty aclfile stores "". Leading spaces, tabs
    // and a trailing CR are stripped.
    const Case cases[] = {
        {"daemonize YES", [] { return server.daemonize == 1; }},
        {"protected-mode No", [] { return server.protected_mode == 0; }},
        {"slave-read-only no", [] { return server.repl_slave_ro == 0; }},
        {"LOGLEVEL Warning", [] { return server.verbosity == LL_WARNING; }},
        {"maxmemory-policy allkeys-lfu", [] { return server.maxmemory_policy == MAXMEMORY_ALLKEYS_LFU; }},
        {"oom-score-adj yes", [] { return server.oom_score_adj == OOM_SCORE_RELATIVE; }},
        {"syslog-facility local3", [] { return server.syslog_facility == LOG_LOCAL3; }},
        {"supervised auto", [] { return server.supervised_mode == SUPERVISED_AUTODETECT; }},
        {"maxmemory 1gb", [] { return server.maxmemory == 1073741824ull; }},
        {"maxmemory 1g", [] { return server.maxmemory == 1000000000ull; }},
        {"maxmemory 100MB", [] { return server.maxmemory == 100ull * 1048576; }},
        {"maxmemory 1k", [] { return server.maxmemory == 1000ull; }},
        {"maxmemory 1kb", [] { return server.maxmemory == 1024ull; }},
        {"maxmemory 7b", [] { return server.maxmemory == 7ull; }},
        {"maxmemory 123", [] { return server.maxmemory == 123ull; }},
        {"hash-max-ziplist-value 2kb", [] { return server.hash_max_ziplist_value == 2048; }},
        {"auto-aof-rewrite-min-size 1mb", [] { return server.aof_rewrite_min_size == 1048576; }},
        {"list-max-ziplist-size -5", [] { return server.list_max_ziplist_size == -5; }},
        {"zdb-key-save-delay -2147483648", [] { return server.zdb_key_save_delay == INT_MIN; }},
        {"slowlog-log-slower-than -1", [] { return server.slowlog_log_slower_than == -1; }},
        {"maxclients 4294967295", [] { return server.maxclients == UINT_MAX; }},
        {"port 0", [] { return server.port == 0; }},
        {"port 65535", [] { return server.port == 65535; }},
        {"repl-backlog-ttl 7", [] { return server.repl_backlog_time_limit == 7; }},
        {"hz 1000", [] { return server.config_hz == CONFIG_MAX_HZ; }},
        {"hz 0", [] { return server.config_hz == CONFIG_MIN_HZ; }},
        {"activedefrag no", [] { return server.active_defrag_enabled == 0; }},
        {"pidfile /tmp/z.pid", [] { return str(server.pidfile) == "/tmp/z.pid"; }},
        {"pidfile \"\"", [] { return server.pidfile == nullptr; }},
        {"aclfile ''", [] { return server.acl_filename && server.acl_filename[0] == '\0'; }},
        {"dbfilename 'my dump.zdb'", [] { return str(server.zdb_filename) == "my dump.zdb"; }},
        {"masterauth \"pa ss\\x41\\n\"",
         [] { return server.masterauth && std::string(server.masterauth, sdslen(server.masterauth)) == "pa ssA\n"; }},
        {"requirepass ''", [] { return server.requirepass == nullptr; }},
        {"tls-cert-file /etc/cert.pem", [] { return str(server.tls_ctx_config.cert_file) == "/etc/cert.pem"; }},
        {"proc-title-template \"{title} {port}\"", [] { return str(server.proc_title_template) == "{title} {port}"; }},
        {"  \t port 7000 \r", [] { return server.port == 7000; }},
        {"bind 127.0.0.1 ::1",
         [] {
             // Each token after bind becomes one address, kept in order with a count: two tokens
             // give a count of 2.
             return server.bindaddr_count == 2 && str(server.bindaddr[0]) == "127.0.0.1" &&
                    str(server.bindaddr[1]) == "::1";
         }},
        {"unixsocketperm 700", [] { return server.unixsocketperm == 0700; }},
        {"replicaof 10.0.0.1 6380", [] { return str(server.masterhost) == "10.0.0.1" && server.masterport == 6380; }},
        {"SLAVEOF host 0", [] { return str(server.masterhost) == "host" && server.masterport == 0; }},
        {"replicaof NO one", [] { return server.masterhost == nullptr; }},
        {"cluster-config-file other.conf", [] { return str(server.cluster_configfile) == "other.conf"; }},
        {"list-max-ziplist-entries 12", [] { return true; }},
        {"list-max-ziplist-value 64", [] { return true; }},
        {"client-output-buffer-limit replica 1gb 512mb 120",
         [] {
             // replica is accepted as the class name for the slave slot. 1gb and 512mb give 1 <<
             // 30 and 512 << 20 bytes, while pubsub's 1k and 2k in the next case give 1000 and
             // 2000.
             auto &l = server.client_obuf_limits[CLIENT_TYPE_SLAVE];
             return l.hard_limit_bytes == 1ull << 30 && l.soft_limit_bytes == 512ull << 20 &&
                    l.soft_limit_seconds == 120;
         }},
        {"client-output-buffer-limit SLAVE 0 0 0",
         [] { return server.client_obuf_limits[CLIENT_TYPE_SLAVE].hard_limit_bytes == 0; }},
        {"client-output-buffer-limit pubsub 1k 2k 3",
         [] { return server.client_obuf_limits[CLIENT_TYPE_PUBSUB].soft_limit_bytes == 2000; }},
        {"oom-score-adj-values -2000 0 2000",
         [] {
             // Each value may lie anywhere in -2000..2000. A decreasing triple like 500 100 0 is
             // still stored, with only a warning.
             return server.oom_score_adj_values[0] == -2000 && server.oom_score_adj_values[1] == 0 &&
                    server.oom_score_adj_values[2] == 2000;
         }},
        {"oom-score-adj-values 500 100 0", [] { return server.oom_score_adj_values[0] == 500; }},  // warns only
        {"notify-keyspace-events KEA", [] { return server.notify_keyspace_events == (1 | 2 | 10236); }},
        {"notify-keyspace-events Kx$", [] { return server.notify_keyspace_events == (1 | 256 | 8); }},
        {"notify-keyspace-events \"\"", [] { return server.notify_keyspace_events == 0; }},
        {"sentinel", [] { return true; }},  // a bare sentinel line is ignored in any mode
        {"# port 1", [] { return server.port == 6379; }},
        {"", [] { return true; }},
    };
    // Defaults are restored before each line, so each case is judged alone and not on top of the
    // previous case's changes.
    for (const Case &c : cases) {
        initConfigValues();
        expectLoads(c.line);
        EXPECT_TRUE(c.stored()) << c.line;
    }
}

/* Each line must be refused with exactly this text, and leave the parameter
 * it names as it was. */
TEST_F(Config, BadLinesReportTheirError) {
    // Built once because it is long; it is the whole refusal text for activedefrag yes.
    const std::string defrag =
        "Active defragmentation cannot be enabled: it requires a Zolva server compiled with a modified Jemalloc "
        "like the one shipped by default with the Zolva source distribution";
    std::string seventeen = "bind";
    for (int i = 0; i < 17; i++) seventeen += " 127.0.0." + std::to_string(i + 1);
    struct Case {
        std::string line, msg;
    };
    // Plain integers are parsed strictly: leading zeros, a plus sign, a unit suffix and the empty
    // string are all refused. Memory values refuse negatives, fractions, the tb unit, a bare unit
    // and a 128-digit number that cannot fit.
    const Case cases[] = {
        {"daemonize maybe", "argument must be 'yes' or 'no'"},
        {"daemonize 1", "argument must be 'yes' or 'no'"},
        {"appendfsync sometimes", "argument must be one of the following: everysec, always, no"},
        {"loglevel loud", "argument must be one of the following: debug, verbose, notice, warning"},
        {"port 65536", "argument must be between 0 and 65535 inclusive"},
        {"port -1", "argument must be between 0 and 65535 inclusive"},
        {"port abc", "argument couldn't be parsed into an integer"},
        {"port 01", "argument couldn't be parsed into an integer"},
        {"port +1", "argument couldn't be parsed into an integer"},
        {"port 1k", "argument couldn't be parsed into an integer"},
        {"port ''", "argument couldn't be parsed into an integer"},
        {"databases 0", "argument must be between 1 and 2147483647 inclusive"},
        {"databases 2147483648", "argument must be between 1 and 2147483647 inclusive"},
        {"maxclients 0", "argument must be between 1 and 4294967295 inclusive"},
        {"maxclients 4294967296", "argument must be between 1 and 4294967295 inclusive"},
        {"hash-max-ziplist-entries -1", "argument must be between 0 and 9223372036854775807 inclusive"},
        {"slowlog-log-slower-than -2", "argument must be between -1 and 9223372036854775807 inclusive"},
        {"proto-max-bulk-len 1000", "argument must be between 1048576 and 9223372036854775807 inclusive"},
        {"maxmemory -1", "argument must be a memory value"},
        {"maxmemory 1tb", "argument must be a memory value"},
        {"maxmemory 1.5gb", "argument must be a memory value"},
        {"maxmemory gb", "argument must be a memory value"},
        {"maxmemory " + std::string(128, '1'), "argument must be a memory value"},
        {"port", "wrong number of arguments"},
        {"port 1 2", "wrong number of arguments"},
        {"dbfilename /tmp/dump.zdb", "dbfilename can't be a path, just a filename"},
        {"appendfilename a/b.aof", "appendfilename can't be a path, just a filename"},
        {"activedefrag yes", defrag},
        {"proc-title-template {nope}", "template format is invalid or contains unknown variables"},
        {"proc-title-template ' '", "template format is invalid or contains unknown variables"},
        {"no-such-directive 1", "Bad directive or wrong number of arguments"},
        {"port \"6379", "Unbalanced quotes in configuration line"},
        {"port '6379'x", "Unbalanced quotes in configuration line"},
        {seventeen, "Too many bind addresses specified"},
        {"unixsocketperm 800", "Invalid socket file permissions"},
        {"unixsocketperm 1000", "Invalid socket file permissions"},
        {"unixsocketperm rw", "Invalid socket file permissions"},
        {"save 0 1", "Invalid save parameters"},
        {"save 10 -1", "Invalid save parameters"},
        {"save x 1", "Invalid save parameters"},
        {"save 1 2 3", "Bad directive or wrong number of arguments"},
        {"replicaof host 65536", "Invalid master port"},
        {"replicaof host 12x", "Invalid master port"},
        {"replicaof host", "Bad directive or wrong number of arguments"},
        {"client-output-buffer-limit master 0 0 0",
         "Unrecognized client limit class: the user specified an invalid one, or 'master' which has no buffer "
         "limits."},
        {"client-output-buffer-limit bogus 0 0 0",
         "Unrecognized client limit class: the user specified an invalid one, or 'master' which has no buffer "
         "limits."},
        {"client-output-buffer-limit normal 1mb 1mb -1", "Negative number of seconds in soft limit is invalid"},
        {"client-output-buffer-limit normal -1 0 0", "argument must be a memory value"},
        {"client-output-buffer-limit normal 1mb 1mb", "Bad directive or wrong number of arguments"},
        {"oom-score-adj-values 0 200 2001", "Invalid oom-score-adj-values, elements must be between -2000 and 2000."},
        {"oom-score-adj-values 0 x 800", "Invalid oom-score-adj-values, elements must be between -2000 and 2000."},
        {"notify-keyspace-events KEx?", "Invalid event class character. Use 'g$lshzxeA'."},
        {"notify-keyspace-events ke", "Invalid event class character. Use 'g$lshzxeA'."},
        {"sentinel monitor m 127.0.0.1 6379 2", "sentinel directive while not in sentinel mode"},
        {"loadmodule", "Bad directive or wrong number of arguments"},
        {"user", "Bad directive or wrong number of arguments"},
        {"rename-command flushall", "Bad directive or wrong number of arguments"},
        {"include", "Bad directive or wrong number of arguments"},
        {"dir", "Bad directive or wrong number of arguments"},
    };
    for (const Case &c : cases) {
        initConfigValues();
        LoadResult r = load("# leading comment\n" + c.line + "\n");
        EXPECT_EQ(r.rc, C_ERR) << c.line;
        EXPECT_EQ(r.msg, c.msg) << c.line;
        EXPECT_EQ(r.linenum, 2) << c.line;
        EXPECT_EQ(r.line, c.line) << c.line;
        // Nothing the bad line names has moved from its default.
        EXPECT_EQ(server.port, 6379) << c.line;
        EXPECT_EQ(server.maxmemory, 0ull) << c.line;
        EXPECT_EQ(server.daemonize, 0) << c.line;
        EXPECT_EQ(server.bindaddr_count, 0) << c.line;
        EXPECT_EQ(server.saveparamslen, 3) << c.line;
        EXPECT_EQ(server.masterhost, nullptr) << c.line;
        EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_NORMAL].hard_limit_bytes, 0ull) << c.line;
        EXPECT_EQ(server.oom_score_adj_values[0], 0) << c.line;
        EXPECT_EQ(server.notify_keyspace_events, 0) << c.line;
        EXPECT_EQ(str(server.zdb_filename), "dump.zdb") << c.line;
        EXPECT_EQ(str(server.proc_title_template), "{title} {listen-addr} {server-mode}") << c.line;
        EXPECT_EQ(server.active_defrag_enabled, 0) << c.line;
    }
}

// Lines are applied in order and the load returns at the first error. Lines before it keep their
// effect, and lines after it never run.
TEST_F(Config, LoadStopsAtTheFirstBadLineKeepingEarlierOnes) {
    // The bad line is the fifth, counting the blank line and the CRLF-ended lines. The reported
    // text is that line with surrounding whitespace trimmed.
    LoadResult r = load("port 7000\n\n# comment\r\nmaxmemory 1gb\r\n   port 70000  \nloglevel debug\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.linenum, 5);
    EXPECT_EQ(r.line, "port 70000");
    EXPECT_EQ(server.port, 7000);
    // maxmemory 1gb counts in powers of 1024, so it stores 1ull << 30.
    EXPECT_EQ(server.maxmemory, 1ull << 30);
    EXPECT_EQ(server.verbosity, LL_NOTICE);  // never reached
}

// Scalars keep the last value. bind replaces the whole address list instead of appending, and
// replicaof replaces host and port together.
TEST_F(Config, LaterLinesOverrideEarlierOnes) {
    expectLoads("port 7000\nport 7001\nbind 10.0.0.1 10.0.0.2\nbind 10.0.0.3\nreplicaof a 1\nreplicaof b 2\n");
    EXPECT_EQ(server.port, 7001);
    ASSERT_EQ(server.bindaddr_count, 1);
    EXPECT_EQ(str(server.bindaddr[0]), "10.0.0.3");
    EXPECT_EQ(str(server.masterhost), "b");
    EXPECT_EQ(server.masterport, 2);
}

// Within one parse, the first save line drops the defaults and later ones append. An empty
// argument clears the list built so far.
TEST_F(Config, SaveLinesReplaceTheDefaultPoints) {
    expectLoads("save 60 10\n");
    ASSERT_EQ(server.saveparamslen, 1);
    EXPECT_EQ(server.saveparams[0].seconds, 60);
    EXPECT_EQ(server.saveparams[0].changes, 10);

    initConfigValues();
    // A port line between saves does not restart the list: 900 1 then 60 0 gives two points, and a
    // change count of 0 is allowed.
    expectLoads("save 900 1\nport 1\nsave 60 0\n");
    ASSERT_EQ(server.saveparamslen, 2);
    EXPECT_EQ(server.saveparams[0].seconds, 900);
    EXPECT_EQ(server.saveparams[1].changes, 0);

    initConfigValues();
    expectLoads("save \"\"\n");
    EXPECT_EQ(server.saveparamslen, 0);

    initConfigValues();
    // save '' in the middle of the file empties the list, so only the later 30 3 remains.
    expectLoads("save 900 1\nsave ''\nsave 30 3\n");
    ASSERT_EQ(server.saveparamslen, 1);
    EXPECT_EQ(server.saveparams[0].seconds, 30);

    // A lone non-empty argument adds nothing, but still drops the defaults.
    initConfigValues();
    expectLoads("save 60\n");
    EXPECT_EQ(server.saveparamslen, 0);

    // A bad save line keeps the defaults in place.
    initConfigValues();
    EXPECT_EQ(load("save 60 x\n").rc, C_ERR);
    EXPECT_EQ(server.saveparamslen, 3);
}

// Single quotes keep spaces literal. Double quotes also process backslash escapes, so \" gives a
// quote and \x00 gives a NUL byte.
TEST_F(Config, QuotedArguments) {
    expectLoads("ignore-warnings 'ARM64-COW-BUG other'\n"
                "syslog-ident \"my \\\"id\\\"\"\n"
                "masteruser \"\\x00\"\n"
                "bind \"127.0.0.1\" '::1'\n");
    EXPECT_EQ(str(server.ignore_warnings), "ARM64-COW-BUG other");
    EXPECT_EQ(str(server.syslog_ident), "my \"id\"");
    // A string parameter is a C string: an embedded NUL ends it.
    EXPECT_EQ(str(server.masteruser), "");
    // Both quoting styles are removed before the addresses are stored.
    EXPECT_EQ(server.bindaddr_count, 2);
}

// The master-versus-cluster check runs after the whole text has loaded, since cluster-enabled
// comes last. Yet the error points back at the replicaof line, the first line.
TEST_F(Config, ClusterModeRefusesAConfiguredMaster) {
    LoadResult r = load("replicaof 10.0.0.1 6379\nport 7000\ncluster-enabled yes\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.msg, "replicaof directive not allowed in cluster mode");
    EXPECT_EQ(r.linenum, 1);
    EXPECT_EQ(r.line, "replicaof 10.0.0.1 6379");

    // A later replicaof no one clears the master, so the same cross-check passes.
    initConfigValues();
    expectLoads("replicaof 10.0.0.1 6379\nreplicaof no one\ncluster-enabled yes\n");
}

// user, rename-command and sentinel lines are queued with their line number, raw text and split
// arguments for later handling. loadmodule lines go to the module queue as a path plus arguments.
TEST_F(Config, DirectivesKeptForTheirSubsystem) {
    expectLoads("user alice on >secret ~* +@all\n"
                "rename-command FLUSHALL \"\"\n"
                "loadmodule /opt/mod.so arg1 'arg 2'\n"
                "user bob off\n");
    ASSERT_EQ(listLength(configUserLines), 2u);
    auto *u = static_cast<configDeferredLine *>(listNodeValue(listFirst(configUserLines)));
    EXPECT_EQ(u->linenum, 1);
    EXPECT_EQ(std::string(u->line), "user alice on >secret ~* +@all");
    // argc counts the directive itself: user alice on >secret ~* +@all is 6 tokens.
    ASSERT_EQ(u->argc, 6);
    EXPECT_EQ(std::string(u->argv[0]), "user");
    EXPECT_EQ(std::string(u->argv[3]), ">secret");
    auto *u2 = static_cast<configDeferredLine *>(listNodeValue(listLast(configUserLines)));
    EXPECT_EQ(u2->linenum, 4);

    ASSERT_EQ(listLength(configRenameCommandLines), 1u);
    auto *rc = static_cast<configDeferredLine *>(listNodeValue(listFirst(configRenameCommandLines)));
    ASSERT_EQ(rc->argc, 3);
    EXPECT_EQ(std::string(rc->argv[1]), "FLUSHALL");
    // An empty quoted new name is kept as a zero-length argument, not dropped.
    EXPECT_EQ(sdslen(rc->argv[2]), 0u);

    ASSERT_EQ(listLength(server.loadmodule_queue), 1u);
    auto *m = static_cast<moduleLoadQueueEntry *>(listNodeValue(listFirst(server.loadmodule_queue)));
    EXPECT_EQ(std::string(m->path), "/opt/mod.so");
    // A module entry's argc leaves out the path: arg1 and 'arg 2' make 2, with the quotes removed.
    ASSERT_EQ(m->argc, 2);
    EXPECT_EQ(std::string(m->argv[1]), "arg 2");

    EXPECT_EQ(listLength(configSentinelLines), 0u);
    // Even in sentinel mode a bare sentinel line is skipped, so only the monitor line is queued,
    // recorded with its line number 2.
    server.sentinel_mode = 1;
    expectLoads("sentinel\nsentinel monitor mymaster 127.0.0.1 6379 2\n");
    ASSERT_EQ(listLength(configSentinelLines), 1u);
    auto *s = static_cast<configDeferredLine *>(listNodeValue(listFirst(configSentinelLines)));
    EXPECT_EQ(s->linenum, 2);
    EXPECT_EQ(s->argc, 6);

    initConfigValues();  // starts every queue afresh
    EXPECT_EQ(listLength(configUserLines), 0u);
    EXPECT_EQ(listLength(server.loadmodule_queue), 0u);
}

// An include is parsed where it stands in the including text, so later lines still override it:
// port ends at 7002, the last line of outer.
TEST_F(Config, IncludeParsesTheFileInPlace) {
    // Absolute paths, so the include does not depend on the working directory.
    std::string inner = writeFile("inner.conf", "maxmemory 2mb\nsave 10 1\n");
    std::string outer = writeFile("outer.conf", "save 900 1\nport 7000\ninclude " + inner + "\nport 7002\n");
    expectLoads("port 1\ninclude " + outer + "\n");
    EXPECT_EQ(server.port, 7002);
    EXPECT_EQ(server.maxmemory, 2ull << 20);
    // Each parsed file starts its own save list.
    ASSERT_EQ(server.saveparamslen, 1);
    // With one list per file, outer's 900 1 is dropped once inner's save line begins.
    EXPECT_EQ(server.saveparams[0].seconds, 10);
}

// An error inside nested includes reports the line number and text within the innermost file.
// Effects of the lines before it in that file stay applied.
TEST_F(Config, ErrorsInIncludedFilesNameTheirOwnLine) {
    std::string bad = writeFile("bad.conf", "# first\nport 7000\nloglevel shouty\n");
    std::string mid = writeFile("mid.conf", "include " + bad + "\n");
    // The failing loglevel line is the third line of bad.conf. Its port 7000, two lines earlier,
    // has already been applied.
    LoadResult r = load("port 1\n\ninclude " + mid + "\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.linenum, 3);
    EXPECT_EQ(r.line, "loglevel shouty");
    EXPECT_EQ(r.msg, "argument must be one of the following: debug, verbose, notice, warning");
    EXPECT_EQ(server.port, 7000);

    // A missing include fails at the include line, with the system error text appended to the
    // message.
    r = load("include " + dir_ + "/missing.conf\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.linenum, 1);
    EXPECT_EQ(r.msg, "Fatal error, can't open config file '" + dir_ + "/missing.conf': No such file or directory");

    std::string self = dir_ + "/self.conf";
    writeFile("self.conf", "include " + self + "\n");
    // A file that includes itself is refused once the nesting limit is reached.
    r = load("include " + self + "\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.msg, "Too many nested include directives (is a file including itself?)");
}

// logfile opens or creates the file during the load. A path in a missing directory therefore fails
// and keeps the previous value.
TEST_F(Config, LogfileAndDir) {
    std::string log = dir_ + "/server.log";
    expectLoads("logfile " + log + "\n");
    EXPECT_EQ(str(server.logfile), log);
    EXPECT_EQ(access(log.c_str(), F_OK), 0);

    LoadResult r = load("logfile " + dir_ + "/no/such/dir.log\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.msg, "Can't open the log file: No such file or directory");
    EXPECT_EQ(str(server.logfile), log);

    // An empty logfile is stored as a non-null empty string.
    expectLoads("logfile \"\"\n");
    EXPECT_EQ(str(server.logfile), "");

    writeFile("rel.conf", "port 7777\n");
    // dir changes the working directory during the load, so the relative include after it resolves
    // inside the test directory.
    expectLoads("dir " + dir_ + "\ninclude rel.conf\n");
    EXPECT_EQ(server.port, 7777);
}

// loadServerConfig reads the file, then optionally standard input, then the option string, so each
// later source overrides the earlier ones.
TEST_F(Config, LoadServerConfigOrdersFileThenOptions) {
    // No final newline: the options must still start on a line of their own.
    std::string file = writeFile("zolva.conf", "port 7000\nloglevel debug\nmaxmemory 1mb");
    // Trailing spaces after the closing quotes are accepted in the options text.
    loadServerConfig(file.c_str(), 0, "port \"7001\" \nloglevel \"warning\" ");
    EXPECT_EQ(server.port, 7001);
    EXPECT_EQ(server.verbosity, LL_WARNING);
    EXPECT_EQ(server.maxmemory, 1ull << 20);

    initConfigValues();
    // A null file name loads the options alone.
    loadServerConfig(nullptr, 0, "hz 50");
    EXPECT_EQ(server.config_hz, 50);

    // File, then standard input, then options.
    initConfigValues();
    std::string in = writeFile("stdin.conf", "port 7001\nmaxmemory 2mb\ntimeout 9");
    // freopen points stdin at a file so that the stdin stage reads it.
    ASSERT_NE(freopen(in.c_str(), "r", stdin), nullptr);
    std::string file2 = writeFile("zolva2.conf", "port 7000\ntimeout 3");
    // port 7001 and timeout 9 come from stdin over the file's 7000 and 3; maxmemory 3mb comes from
    // the options over stdin's 2mb.
    loadServerConfig(file2.c_str(), 1, "maxmemory 3mb");
    EXPECT_EQ(server.port, 7001);
    EXPECT_EQ(server.maxidletime, 9);
    EXPECT_EQ(server.maxmemory, 3ull << 20);
}

TEST_F(Config, FatalReportFormat) {
    // The report layout: a leading newline, a banner holding the version macro, the line number,
    // the bad line quoted after >>>, and the message, each ending in a newline.
    sds report = configFormatLoadError(3, "port 70000", "argument must be between 0 and 65535 inclusive");
    EXPECT_EQ(std::string(report), std::string("\n*** FATAL CONFIG FILE ERROR (Zolva ") + ZOLVA_VERSION +
                                       ") ***\nReading the configuration file, at line 3\n>>> 'port 70000'\n"
                                       "argument must be between 0 and 65535 inclusive\n");
    sdsfree(report);
}

/* Not a fixture test: the death-test child must not leave a directory behind. */
TEST(ConfigDeath, FatalErrorsExitWithStatusOne) {
    // The threadsafe style re-runs the test binary for each death statement instead of only
    // forking, which suits processes that may hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Needed because this test has no fixture, so nothing else has set the defaults.
    initConfigValues();
    // The string loader exits with status 1 after printing the fatal report. The pattern matches
    // the banner and line details it writes.
    EXPECT_EXIT(loadServerConfigFromString("port 1\nbogus\n"), ::testing::ExitedWithCode(1),
                "FATAL CONFIG FILE ERROR \\(Zolva .*\\) \\*\\*\\*\n"
                "Reading the configuration file, at line 2\n>>> 'bogus'\n"
                "Bad directive or wrong number of arguments");
    // An unreadable file and a failing dir change are fatal as well. The empty pattern accepts any
    // output.
    EXPECT_EXIT(loadServerConfig("/nonexistent-zolva-dir/zolva.conf", 0, nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(loadServerConfigFromString("dir /nonexistent-zolva-dir\n"), ::testing::ExitedWithCode(1), "");
}

// configEnumGetValue ignores case and returns INT_MIN when nothing matches. configEnumGetName
// returns the first name listed for a value, or null when there is none, and the OrUnknown form
// gives "unknown" instead.
TEST_F(Config, EnumHelpers) {
    EXPECT_EQ(configEnumGetValue(maxmemory_policy_enum, "ALLKEYS-LRU"), MAXMEMORY_ALLKEYS_LRU);
    EXPECT_EQ(configEnumGetValue(maxmemory_policy_enum, "lru"), INT_MIN);
    EXPECT_STREQ(configEnumGetName(oom_score_adj_enum, OOM_SCORE_RELATIVE), "yes");  // first name wins
    EXPECT_EQ(configEnumGetName(aof_fsync_enum, 42), nullptr);
    EXPECT_STREQ(configEnumGetNameOrUnknown(aof_fsync_enum, 42), "unknown");
    EXPECT_STREQ(evictPolicyToString(), "noeviction");
    server.maxmemory_policy = MAXMEMORY_VOLATILE_TTL;
    EXPECT_STREQ(evictPolicyToString(), "volatile-ttl");
    // yesnotoi accepts only yes or no, in any case, and returns -1 for a prefix, the empty string
    // or extra letters.
    const std::pair<const char *, int> yesno[] = {{"yes", 1}, {"YES", 1}, {"No", 0}, {"y", -1}, {"", -1}, {"yess", -1}};
    for (auto &[s, v] : yesno) EXPECT_EQ(yesnotoi(s), v) << s;
}

// Builds a throwaway enum row with 40 long names. The refusal text is cut to 255 characters, while
// matching still works on every name.
TEST_F(Config, EnumErrorTextIsCapped) {
    static std::vector<std::string> names;
    static std::vector<configEnum> table;
    for (int i = 0; i < 40; i++) names.push_back("a-rather-long-value-name-" + std::to_string(i));
    // The table stores c_str pointers into names. This is only sound because names is complete and
    // never grows again once the table is built.
    for (auto &n : names) table.push_back({n.c_str(), (int)table.size()});
    table.push_back({nullptr, 0});
    int field = 0;
    standardConfig row{};
    row.name = "long-enum";
    row.type = CONFIG_TYPE_ENUM;
    row.field = &field;
    // load and store are borrowed from the loglevel row, itself an enum row, so the custom row
    // parses and stores the same way.
    row.load = lookupConfig("loglevel")->load;
    row.store = lookupConfig("loglevel")->store;
    row.enum_names = table.data();
    const char *err = nullptr;
    EXPECT_EQ(setValue(&row, "nope", 0, &err), 0);
    ASSERT_NE(err, nullptr);
    // The full list would run to well over 1000 characters, but the message stops at 255.
    EXPECT_EQ(strlen(err), 255u);
    EXPECT_EQ(std::string(err).rfind("argument must be one of the following: a-rather-long-value-name-0, ", 0), 0u);
    // Matching ignores case on the last entry and writes its index, 39, through the row's field
    // pointer.
    EXPECT_EQ(setValue(&row, "A-RATHER-LONG-VALUE-NAME-39", 0, &err), 1);
    EXPECT_EQ(field, 39);
}

/* The run-time path: hooks run only when asked, and a failing one puts the
 * previous value back. */
int hookCalls = 0;
// Test hook that refuses the value 13 with error text. It counts every call, so the test can tell
// when hooks ran.
int failingNumericHook(configValue val, configValue prev, const char **err) {
    hookCalls++;
    if (val.ll == 13) {
        *err = "unlucky";
        return 0;
    }
    (void)prev;
    return 1;
}
// Refuses the string "bad" without setting err. It also checks that the new and previous values
// are different pointers, so the setter must hand the hook a fresh value rather than the stored
// buffer.
int failingStringHook(configValue val, configValue prev, const char **err) {
    hookCalls++;
    EXPECT_NE(val.str, prev.str);
    if (val.str && !strcmp(val.str, "bad")) return 0;  // no error text
    (void)err;
    return 1;
}

// Copies real rows but points their field at locals and swaps in the test hooks, so the global
// server stays untouched. A refusal from a hook must put back the value held before the call.
TEST_F(Config, RunTimeHooksRestoreThePreviousValue) {
    long long num = 5;
    // The copy keeps the row's bounds and parsing; only field and update are replaced.
    standardConfig nrow = *lookupConfig("lua-time-limit");
    nrow.field = &num;
    nrow.update = failingNumericHook;
    const char *err = nullptr;
    hookCalls = 0;
    // use_hook 0 models load time: the value is stored and the hook is skipped.
    EXPECT_EQ(setValue(&nrow, "7", 0, &err), 1);  // load time: no hook
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(num, 7);
    // The hook sees 13 and refuses, so num returns to 7 and err carries the hook's text.
    EXPECT_EQ(setValue(&nrow, "13", 1, &err), 0);
    EXPECT_STREQ(err, "unlucky");
    EXPECT_EQ(num, 7);
    EXPECT_EQ(setValue(&nrow, "8", 1, &err), 1);
    EXPECT_EQ(num, 8);
    // Two hook calls: the refused 13 and the accepted 8.
    EXPECT_EQ(hookCalls, 2);

    char *text = nullptr;
    standardConfig srow = *lookupConfig("tls-ciphers");
    srow.field = &text;
    srow.update = failingStringHook;
    EXPECT_EQ(setValue(&srow, "good", 1, &err), 1);
    EXPECT_EQ(str(text), "good");
    EXPECT_EQ(setValue(&srow, "bad", 1, &err), 0);
    // The hook left err alone, so the setter must have cleared the earlier "unlucky" text itself.
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(str(text), "good");
    // Setting the empty string stores null in this string row.
    EXPECT_EQ(setValue(&srow, "", 1, &err), 1);
    EXPECT_EQ(text, nullptr);

    sds secret = nullptr;
    // requirepass stores an sds, so the restored value is read and then freed as an sds.
    standardConfig drow = *lookupConfig("requirepass");
    drow.field = &secret;
    drow.update = failingStringHook;
    EXPECT_EQ(setValue(&drow, "pw", 1, &err), 1);
    EXPECT_EQ(setValue(&drow, "bad", 1, &err), 0);
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(std::string(secret), "pw");
    sdsfree(secret);

    // The real hz hook caps and applies at once.
    EXPECT_EQ(setValue(lookupConfig("hz"), "1000", 1, &err), 1);
    // 1000 is above the maximum, so both the configured rate and the live rate end at
    // CONFIG_MAX_HZ.
    EXPECT_EQ(server.config_hz, CONFIG_MAX_HZ);
    EXPECT_EQ(server.hz, CONFIG_MAX_HZ);
}

TEST_F(Config, RowFlags) {
    // Rows flagged IMMUTABLE_CONFIG are the kind CONFIG SET must refuse as unsupported, as
    // daemonize and databases show in the refusal test.
    for (const char *n : {"daemonize", "databases", "aclfile", "appendfilename", "supervised", "io-threads"})
        EXPECT_TRUE(lookupConfig(n)->flags & IMMUTABLE_CONFIG) << n;
    for (const char *n : {"port", "maxmemory", "dbfilename", "appendonly"})
        EXPECT_FALSE(lookupConfig(n)->flags & IMMUTABLE_CONFIG) << n;
    for (const char *n : {"masterauth", "masteruser", "requirepass"})
        EXPECT_TRUE(lookupConfig(n)->flags & SENSITIVE_CONFIG) << n;
    int memory = 0;
    for (const standardConfig *c = configs; c->name; c++) memory += (c->flags & MEMORY_CONFIG) != 0;
    // Counts the rows that take memory values with unit suffixes; this must change whenever such a
    // row is added or removed.
    EXPECT_EQ(memory, 11);
}


/* --- Run time: reading values back, CONFIG SET, CONFIG GET ----------------- */

/* CONFIG GET <pattern> as ordered name/value pairs. */
using Pairs = std::vector<std::pair<std::string, std::string>>;
// Collects CONFIG GET matches through configGetMatching's callback. Each value arrives with an
// explicit length, so values containing NUL bytes are copied whole.
Pairs configGet(const std::string &pattern) {
    Pairs out;
    configGetMatching(
        pattern.data(), pattern.size(),
        [](void *ctx, const char *name, const char *value, size_t len) {
            static_cast<Pairs *>(ctx)->emplace_back(name, std::string(value, len));
        },
        &out);
    return out;
}

// Runs the name as a pattern and returns the value of the entry whose name equals it exactly, or a
// marker string when there is none.
std::string getValue(const char *name) {
    for (auto &[n, v] : configGet(name))
        if (n == name) return v;
    return "(no such parameter)";
}

/* CONFIG SET: "" on success, else the error text. */
std::string configSet(const std::string &name, const std::string &value) {
    // configSetParameter returns an sds error or null. The error is copied and freed here, and
    // sdsfree on null does nothing.
    sds v = sdsnewlen(value.data(), value.size());
    sds err = configSetParameter(name.c_str(), v);
    sdsfree(v);
    std::string res = err ? std::string(err, sdslen(err)) : "";
    sdsfree(err);
    return res;
}

// SET followed by GET shows the value in canonical form: memory in plain bytes, enums in lower
// case under their first name, and hz after clamping.
TEST_F(Config, SetThenGetShowsTheCanonicalValue) {
    struct Case {
        const char *name, *value, *shown;
    };
    const Case cases[] = {
        {"maxmemory", "100mb", "104857600"},
        {"maxmemory", "1g", "1000000000"},
        {"maxmemory", "1GB", "1073741824"},
        {"maxmemory", "18446744073709551615", "(error)"},  // beyond what a memory value can say
        {"maxclients", "4294967295", "4294967295"},
        {"hash-max-ziplist-value", "2kb", "2048"},
        {"list-max-ziplist-size", "-5", "-5"},
        {"slowlog-log-slower-than", "-1", "-1"},
        {"appendfsync", "ALWAYS", "always"},
        {"oom-score-adj", "relative", "yes"},  // the first name of the value
        {"slave-read-only", "NO", "no"},
        {"replica-read-only", "yes", "yes"},
        {"requirepass", "", ""},
        {"requirepass", "s3cret", "s3cret"},
        {"dbfilename", "x.zdb", "x.zdb"},
        {"masteruser", "", ""},
        {"hz", "1000", "500"},
        {"hz", "0", "1"},
    };
    for (const auto &c : cases) {
        std::string err = configSet(c.name, c.value);
        // Cases marked (error) only check that the set was refused; there is no stored value to
        // read back.
        if (std::string(c.shown) == "(error)") {
            EXPECT_NE(err, "") << c.name << " " << c.value;
            continue;
        }
        EXPECT_EQ(err, "") << c.name << " " << c.value;
        EXPECT_EQ(getValue(c.name), c.shown) << c.name << " " << c.value;
    }
}

/* Every row's shown value parses back to the same stored value, at its
 * default and at a value away from it. */
TEST_F(Config, EveryRowRoundTripsThroughItsShownValue) {
    // For each row, pass 0 checks the default. Pass 1 first moves the row to another legal value:
    // the opposite bool, the second enum name (or the first if there is only one), the default
    // plus one (or the lower bound when the default equals the upper bound), or a template-like
    // string for string rows.
    for (const standardConfig *c = configs; c->name; c++) {
        for (int pass = 0; pass < 2; pass++) {
            if (pass == 1) {
                std::string other;
                switch (c->type) {
                case CONFIG_TYPE_BOOL: other = c->default_ll ? "no" : "yes"; break;
                case CONFIG_TYPE_ENUM: other = c->enum_names[1].name ? c->enum_names[1].name : c->enum_names[0].name; break;
                case CONFIG_TYPE_NUMERIC: other = std::to_string(c->default_ll == c->upper ? c->lower : c->default_ll + 1); break;
                // String rows get this value, which is also an acceptable process title template.
                default: other = "{title} x"; break;
                }
                sds v = sdsnew(other.c_str());
                const char *err;
                int ok = configSetValue(c, v, 0, &err);
                sdsfree(v);
                if (!ok) continue;  // refused by its check (activedefrag)
            }
            // The shown value is fed back through configSetValue without hooks. It must be
            // accepted and must show identically afterwards.
            sds shown = configGetValue(c);
            std::string before = shown;
            const char *err = nullptr;
            // shown is still owned here and is freed only after the call returns.
            EXPECT_EQ(configSetValue(c, shown, 0, &err), 1) << c->name << " " << before << ": " << str(err);
            sdsfree(shown);
            sds again = configGetValue(c);
            EXPECT_EQ(std::string(again), before) << c->name;
            sdsfree(again);
        }
    }
}

/* A refused CONFIG SET replies the exact text and changes nothing at all. */
TEST_F(Config, RefusedSetsReplyTheirErrorAndChangeNothing) {
    struct Case {
        const char *name, *value, *error;
    };
    // Three reply shapes appear. A row refusal gives "Invalid argument ... - reason". Unknown or
    // immutable names give "Unsupported CONFIG parameter". Several specials give the
    // invalid-argument prefix with no reason.
    const Case cases[] = {
        {"maxmemory", "-1", "Invalid argument '-1' for CONFIG SET 'maxmemory' - argument must be a memory value"},
        {"maxmemory", "12xb", "Invalid argument '12xb' for CONFIG SET 'maxmemory' - argument must be a memory value"},
        {"appendfsync", "sometimes",
         "Invalid argument 'sometimes' for CONFIG SET 'appendfsync' - argument must be one of the following: "
         "everysec, always, no"},
        {"SLAVE-READ-ONLY", "maybe",
         "Invalid argument 'maybe' for CONFIG SET 'SLAVE-READ-ONLY' - argument must be 'yes' or 'no'"},
        {"port", "70000", "Invalid argument '70000' for CONFIG SET 'port' - argument must be between 0 and 65535 inclusive"},
        {"maxclients", "0",
         "Invalid argument '0' for CONFIG SET 'maxclients' - argument must be between 1 and 4294967295 inclusive"},
        {"hz", "ten", "Invalid argument 'ten' for CONFIG SET 'hz' - argument couldn't be parsed into an integer"},
        {"proto-max-bulk-len", "1kb",
         "Invalid argument '1kb' for CONFIG SET 'proto-max-bulk-len' - argument must be between 1048576 and "
         "9223372036854775807 inclusive"},
        {"dbfilename", "a/b.zdb",
         "Invalid argument 'a/b.zdb' for CONFIG SET 'dbfilename' - dbfilename can't be a path, just a filename"},
        {"activedefrag", "yes",
         "Invalid argument 'yes' for CONFIG SET 'activedefrag' - Active defragmentation cannot be enabled: it requires "
         "a Zolva server compiled with a modified Jemalloc like the one shipped by default with the Zolva source "
         "distribution"},
        {"tls-port", "6380",
         "Invalid argument '6380' for CONFIG SET 'tls-port' - Unable to update TLS configuration. Check server logs."},
        {"daemonize", "no", "Unsupported CONFIG parameter: daemonize"},
        {"databases", "4", "Unsupported CONFIG parameter: databases"},
        {"logfile", "x.log", "Unsupported CONFIG parameter: logfile"},
        {"replicaof", "no one", "Unsupported CONFIG parameter: replicaof"},
        {"no-such-thing", "1", "Unsupported CONFIG parameter: no-such-thing"},
        {"save", "60", "Invalid argument '60' for CONFIG SET 'save'"},
        {"save", "0 10", "Invalid argument '0 10' for CONFIG SET 'save'"},
        {"save", "60 -1", "Invalid argument '60 -1' for CONFIG SET 'save'"},
        {"save", "60 10 x 1", "Invalid argument '60 10 x 1' for CONFIG SET 'save'"},
        {"client-output-buffer-limit", "master 0 0 0",
         "Invalid argument 'master 0 0 0' for CONFIG SET 'client-output-buffer-limit'"},
        {"client-output-buffer-limit", "normal 1mb 1mb",
         "Invalid argument 'normal 1mb 1mb' for CONFIG SET 'client-output-buffer-limit'"},
        {"client-output-buffer-limit", "normal 1mb 1mb 1 pubsub -1 0 0",
         "Invalid argument 'normal 1mb 1mb 1 pubsub -1 0 0' for CONFIG SET 'client-output-buffer-limit'"},
        {"oom-score-adj-values", "1 2", "Invalid argument '1 2' for CONFIG SET 'oom-score-adj-values'"},
        {"oom-score-adj-values", "0 0 3000",
         "Invalid argument '0 0 3000' for CONFIG SET 'oom-score-adj-values' - Invalid oom-score-adj-values, elements "
         "must be between -2000 and 2000."},
        {"notify-keyspace-events", "Kq", "Invalid argument 'Kq' for CONFIG SET 'notify-keyspace-events'"},
        {"watchdog-period", "-1", "Invalid argument '-1' for CONFIG SET 'watchdog-period'"},
        {"bind", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", "Too many bind addresses specified."},
        {"bind", "", "Too many bind addresses specified."},
        {"dir", "/nonexistent-zolva-dir", "Changing directory: No such file or directory"},
    };
    // Non-default specials first, so that a wrongly applied refusal shows.
    ASSERT_EQ(configSet("client-output-buffer-limit", "normal 1 2 3"), "");
    ASSERT_EQ(configSet("save", "100 1"), "");
    // Snapshot of every parameter. Each refused set must leave all of it equal, not only the
    // parameter it names.
    Pairs before = configGet("*");
    for (const auto &c : cases) {
        // Multi-class cases, such as normal followed by a bad pubsub, show that a later bad class
        // also throws away the earlier good one.
        EXPECT_EQ(configSet(c.name, c.value), c.error) << c.name << " " << c.value;
        EXPECT_EQ(configGet("*"), before) << c.name << " " << c.value;
    }
}

// Specials at run time: save takes pairs or an empty string, the limit list updates only the
// classes it names, keyspace events show in a canonical order, and bind and dir take effect with
// no live server.
TEST_F(Config, SpecialParametersAtRunTime) {
    EXPECT_EQ(configSet("save", ""), "");
    EXPECT_EQ(server.saveparamslen, 0);
    EXPECT_EQ(getValue("save"), "");
    EXPECT_EQ(configSet("save", "100 1 200 0"), "");
    EXPECT_EQ(getValue("save"), "100 1 200 0");

    EXPECT_EQ(configSet("client-output-buffer-limit", "NORMAL 1mb 2mb 3 replica 1gb 0 0"), "");
    // Values are shown in bytes, with the replica class under the name slave. pubsub keeps its
    // defaults, 33554432 (32 MiB) and 8388608 (8 MiB).
    EXPECT_EQ(getValue("client-output-buffer-limit"),
              "normal 1048576 2097152 3 slave 1073741824 0 0 pubsub 33554432 8388608 60");
    EXPECT_EQ(configSet("client-output-buffer-limit", ""), "");  // changes nothing
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_NORMAL].soft_limit_seconds, 3);

    // Input and shown pairs: KEA shows as AKE, Ex$ as $xE, and the long letter list collapses to
    // A.
    const std::pair<const char *, const char *> events[] = {
        {"KEA", "AKE"}, {"Ex$", "$xE"}, {"g$lshzxetd", "A"}, {"", ""}, {"Km", "Km"}, {"AK", "AK"}};
    for (auto &[in, shown] : events) {
        EXPECT_EQ(configSet("notify-keyspace-events", in), "") << in;
        EXPECT_EQ(getValue("notify-keyspace-events"), shown) << in;
    }

    EXPECT_EQ(configSet("oom-score-adj-values", "-10 0 2000"), "");
    EXPECT_EQ(getValue("oom-score-adj-values"), "-10 0 2000");
    EXPECT_EQ(configSet("watchdog-period", "250"), "");
    EXPECT_EQ(getValue("watchdog-period"), "250");
    EXPECT_EQ(configSet("watchdog-period", "0"), "");

    // Without a running server the new addresses are only stored.
    EXPECT_EQ(configSet("bind", "127.0.0.1 -::1"), "");
    // A leading '-' on an address is kept exactly as written.
    EXPECT_EQ(getValue("bind"), "127.0.0.1 -::1");

    // Changes the process working directory; TearDown's chdir undoes it.
    EXPECT_EQ(configSet("dir", dir_), "");
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
    // realpath resolves symlinks in the temporary path; both CONFIG GET dir and getcwd are
    // expected to report the resolved form.
    char *real = realpath(dir_.c_str(), nullptr);
    EXPECT_EQ(getValue("dir"), real);
    EXPECT_EQ(std::string(buf), real);
    free(real);
}

// CONFIG GET * lists every name and alias exactly once: table rows first, then the specials in a
// fixed order.
TEST_F(Config, GetMatchesGlobsOverNamesAndAliases) {
    Pairs all = configGet("*");
    std::set<std::string> names;
    for (auto &[n, v] : all) EXPECT_TRUE(names.insert(n).second) << "twice: " << n;
    int expected = 0;
    for (const standardConfig *c = configs; c->name; c++) {
        // Each row contributes its name, plus one more entry if it has an alias.
        expected += 1 + (c->alias != nullptr);
        EXPECT_TRUE(names.count(c->name)) << c->name;
        if (c->alias) {
            EXPECT_TRUE(names.count(c->alias)) << c->alias;
        }
    }
    const char *specials[] = {"logfile", "watchdog-period", "dir", "save", "client-output-buffer-limit",
                              "unixsocketperm", "slaveof", "notify-keyspace-events", "bind", "oom-score-adj-values"};
    for (const char *s : specials) EXPECT_TRUE(names.count(s)) << s;
    // The total is the table's names and aliases plus the ten specials.
    EXPECT_EQ(all.size(), size_t(expected) + std::size(specials));
    // The specials come last, in their fixed order.
    for (size_t j = 0; j < std::size(specials); j++) EXPECT_EQ(all[expected + j].first, specials[j]);

    // Globs match names and aliases alike. Results follow table order, so replica-read-only comes
    // before its alias.
    EXPECT_EQ(configGet("*read-only*"), (Pairs{{"replica-read-only", "yes"}, {"slave-read-only", "yes"}}));
    EXPECT_EQ(configGet("MAXMEMORY"), (Pairs{{"maxmemory", "0"}}));
    EXPECT_EQ(configGet("maxmemory-*").size(), 3u);
    // replicaof answers only to its exact name. A glob scan sees only slaveof, as the next line
    // shows.
    EXPECT_EQ(configGet("replicaof"), (Pairs{{"replicaof", ""}}));
    EXPECT_EQ(configGet("*of"), (Pairs{{"slaveof", ""}}));
    EXPECT_EQ(configGet("oom-score-adj-values"), (Pairs{{"oom-score-adj-values", "0 200 800"}}));
    EXPECT_EQ(configGet("OOM-SCORE-ADJ-VALUES"), Pairs{});  // the one name matched with case
    EXPECT_EQ(configGet("unixsocketperm"), (Pairs{{"unixsocketperm", "0"}}));
    EXPECT_EQ(configGet("nothing-like-this"), Pairs{});
    // The length is passed explicitly, so the embedded NUL is part of the pattern and maxmemory
    // does not match it.
    EXPECT_EQ(configGet(std::string("maxmemory\0x", 11)), Pairs{});

    // After a load, the specials show their stored values in the same forms the directives take.
    expectLoads("replicaof example.org 7000\nunixsocketperm 700\nbind 127.0.0.1 ::1\n");
    EXPECT_EQ(configGet("slaveof"), (Pairs{{"slaveof", "example.org 7000"}}));
    EXPECT_EQ(getValue("unixsocketperm"), "700");
    EXPECT_EQ(getValue("bind"), "127.0.0.1 ::1");
}

/* --- CONFIG REWRITE ---------------------------------------------------------- */

/* The rewrite of old (file content) from the current values. */
std::string rewritten(const std::string &old) {
    // Builds the rewrite state from old's bytes, merges in every option's current value and
    // renders the result. The state and the rendered content are both released here.
    rewriteConfigState *state = rewriteConfigCreateState(old.data(), old.size());
    rewriteConfigAllOptions(state);
    sds content = rewriteConfigGetContentFromState(state);
    std::string res(content, sdslen(content));
    sdsfree(content);
    rewriteConfigReleaseState(state);
    return res;
}

std::string cwdLine() {
    char buf[4096];
    EXPECT_NE(getcwd(buf, sizeof(buf)), nullptr);
    // The dir line that every rewrite ends with: the current working directory quoted by
    // sdscatrepr.
    sds repr = sdscatrepr(sdsnew("dir "), buf, strlen(buf));
    std::string line(repr);
    sdsfree(repr);
    return line;
}

/* What every rewrite from defaults appends: the options always written. */
std::string defaultTail() {
    // Even from defaults, a rewrite writes the three save lines and the dir line.
    return "save 3600 1\nsave 300 100\nsave 60 10000\n" + cwdLine() + "\n";
}

TEST_F(Config, RewriteKeepsCommentsUnknownLinesAndOrder) {
    const std::string old =
        "# my server\n"
        "   \n"
        "\n"
        "maxmemory 1mb\n"
        "include /etc/zolva/extra.conf\n"
        "# tuning below\n"
        "Slave-Read-Only no\n"
        "rename-command FLUSHALL \"\"\n"
        "maxmemory 2mb\n"
        "hz 20\n"
        "unbalanced \"quote\n"
        "loadmodule /x.so a b\n";
    // The alias slave-read-only comes back under its main name, replica-read-only. loglevel had no
    // old line, so it is appended.
    expectLoads("maxmemory 3gb\nslave-read-only no\nhz 20\nloglevel warning\n");
    EXPECT_EQ(rewritten(old),
              "# my server\n"
              "\n"  // three empty-ish lines fold into one
              "maxmemory 3gb\n"
              "include /etc/zolva/extra.conf\n"
              "# tuning below\n"
              "replica-read-only no\n"
              "rename-command FLUSHALL \"\"\n"
              "\n"  // the second maxmemory line is an orphan
              "hz 20\n"
              "# ??? unbalanced \"quote\n"
              "loadmodule /x.so a b\n"
              "# Generated by CONFIG REWRITE\n"
              "loglevel warning\n" +
                  defaultTail());

    // Back at their defaults the options lose their lines.
    initConfigValues();
    // Options back at their defaults have their old lines removed, and the run of removed lines
    // leaves one blank line.
    EXPECT_EQ(rewritten("# c\nslave-read-only no\nmaxmemory 1gb\nloglevel debug\n"),
              "# c\n\n# Generated by CONFIG REWRITE\n" + defaultTail());
}

// One option at a time: rewriting from an empty file must append exactly the expected lines after
// the marker.
TEST_F(Config, RewriteWritesEachKindOfValue) {
    struct Case {
        const char *load;     // configuration lines
        const char *written;  // the line(s) the rewrite appends, in order
    };
    // Memory values are written in the largest exact binary unit: 3072kb is 3 MiB and becomes 3mb,
    // while 1g is 10^9 bytes, no whole unit, and stays plain. String values are written quoted.
    // Aliases and other enum names come back under their main names.
    const Case cases[] = {
        {"maxmemory 1gb", "maxmemory 1gb\n"},
        {"maxmemory 1g", "maxmemory 1000000000\n"},
        {"maxmemory 3072kb", "maxmemory 3mb\n"},
        {"maxmemory 1025", "maxmemory 1025\n"},
        {"client-query-buffer-limit 2gb", "client-query-buffer-limit 2gb\n"},
        {"maxclients 4294967295", "maxclients 4294967295\n"},
        {"list-max-ziplist-size -1", "list-max-ziplist-size -1\n"},
        {"appendfsync always", "appendfsync always\n"},
        {"oom-score-adj relative", "oom-score-adj yes\n"},
        {"daemonize yes", "daemonize yes\n"},
        {"dbfilename \"my dump.zdb\"", "dbfilename \"my dump.zdb\"\n"},
        {"requirepass \"p\\x00w\\n\"", "requirepass \"p\\x00w\\n\"\n"},
        {"aclfile /etc/users.acl", "aclfile \"/etc/users.acl\"\n"},
        {"bind 127.0.0.1 -::1", "bind 127.0.0.1 -::1\n"},
        {"unixsocketperm 770", "unixsocketperm 770\n"},
        {"logfile \"\"", ""},
        {"replicaof example.org 7000", "replicaof example.org 7000\n"},
        {"cluster-config-file nodes-1.conf", "cluster-config-file \"nodes-1.conf\"\n"},
        {"notify-keyspace-events KEA", "notify-keyspace-events \"AKE\"\n"},
        {"client-output-buffer-limit slave 1gb 512mb 0",
         "client-output-buffer-limit replica 1gb 512mb 0\n"},
        {"oom-score-adj-values 0 100 900", "oom-score-adj-values 0 100 900\n"},
    };
    for (const auto &c : cases) {
        initConfigValues();
        expectLoads(c.load);
        std::string out = rewritten("");
        std::string save = "save 3600 1\nsave 300 100\nsave 60 10000\n";
        // Options are written in table order, then the specials: place the
        // expected line(s) accordingly.
        std::string expected = "# Generated by CONFIG REWRITE\n";
        std::string written = c.written;
        // bind and unixsocketperm are special, yet are written before save and dir.
        bool special_before_save = !strncmp(c.load, "bind", 4) || !strncmp(c.load, "unixsocketperm", 14);
        // The first word of the loaded line, looked up in the table, decides whether the option is
        // a table row.
        bool standard = lookupConfig(std::string(c.load, strcspn(c.load, " ")).c_str()) != nullptr;
        if (standard || special_before_save)
            expected += written + save + cwdLine() + "\n";
        else
            expected += save + cwdLine() + "\n" + written;
        EXPECT_EQ(out, expected) << c.load;
    }

    initConfigValues();
    expectLoads("save \"\"");
    // save "" must be written out, or the default points would return on the next load. It takes
    // the first old save line, and the second becomes blank.
    EXPECT_EQ(rewritten("save 1 1\nsave 2 2\n"), "save \"\"\n\n# Generated by CONFIG REWRITE\n" + cwdLine() + "\n");
}

TEST_F(Config, RewriteUserLines) {
    const std::string old = "user alice on >pw ~* +@all\nuser bob off\n";
    // Without the access-control layer the user lines are its business.
    if (!rewriteConfigUserOption) {
        EXPECT_EQ(rewritten(old), old + "# Generated by CONFIG REWRITE\n" + defaultTail());
    }
    // Users kept in an ACL file are not repeated here.
    expectLoads("aclfile /tmp/users.acl");
    EXPECT_EQ(rewritten(old), "\n# Generated by CONFIG REWRITE\naclfile \"/tmp/users.acl\"\n" + defaultTail());
}

/* Whatever the values, reading the rewritten file back gives them all again,
 * and rewriting that file changes nothing. */
TEST_F(Config, RewriteThenLoadRestoresEveryValue) {
    // Moves every row off its default and sets every special, captures all values, then checks two
    // things. Loading the rewrite must restore every value, and rewriting that file again must
    // change nothing.
    for (const standardConfig *c = configs; c->name; c++) {
        std::string other;
        switch (c->type) {
        case CONFIG_TYPE_BOOL: other = c->default_ll ? "no" : "yes"; break;
        case CONFIG_TYPE_ENUM: other = c->enum_names[1].name ? c->enum_names[1].name : c->enum_names[0].name; break;
        case CONFIG_TYPE_NUMERIC:
            other = std::to_string(c->default_ll == c->upper ? c->lower : c->default_ll + 1);
            if (c->flags & MEMORY_CONFIG) other = "2gb";
            break;
        // This value forces escaping on rewrite: a quote, a backslash and a tab must survive the
        // round trip.
        default: other = "{title} \"quoted\"\\ and\ttab"; break;
        }
        sds v = sdsnew(other.c_str());
        const char *err;
        configSetValue(c, v, 0, &err);  // a check may refuse it (activedefrag): the default stays
        sdsfree(v);
    }
    server.cluster_enabled = 0;  // a master is not allowed in cluster mode
    expectLoads(
        "bind 127.0.0.1\nunixsocketperm 700\nsave 10 1\nreplicaof host 1234\ncluster-config-file other.conf\n"
        "notify-keyspace-events Kx\nclient-output-buffer-limit pubsub 1mb 1kb 5\noom-score-adj-values 1 2 3\n");
    Pairs values = configGet("*");
    // The old content has a header and a normal limit line for the rewrite to replace in place.
    std::string first = rewritten("# header\nclient-output-buffer-limit normal 0 0 0\n");

    initConfigValues();
    expectLoads(first);
    EXPECT_EQ(configGet("*"), values);
    // Rewriting the file's own content must reproduce it byte for byte.
    EXPECT_EQ(rewritten(first), first);
}

// rewriteConfig keeps the file's comments, replaces the file whole, leaves mode 0644 minus the
// umask, and reports a failure as -1 with errno set.
TEST_F(Config, RewriteFileIsReplacedWhole) {
    std::string path = writeFile("zolva.conf", "# keep me\nhz 20\n");
    expectLoads("hz 30");
    ASSERT_EQ(rewriteConfig(path.c_str(), 0), 0);
    FILE *fp = fopen(path.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    char buf[8192];
    size_t n = fread(buf, 1, sizeof(buf), fp);
    fclose(fp);
    EXPECT_EQ(std::string(buf, n), "# keep me\nhz 30\n# Generated by CONFIG REWRITE\n" + defaultTail());

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~server.umask);
    std::string ls = "ls -A '" + dir_ + "'";
    FILE *p = popen(ls.c_str(), "r");
    n = fread(buf, 1, sizeof(buf), p);
    pclose(p);
    // Only the target is listed, so no temporary file was left behind.
    EXPECT_EQ(std::string(buf, n), "zolva.conf\n");  // no temporary file left

    // A missing file counts as empty; force_all writes even the defaults.
    std::string fresh = dir_ + "/fresh.conf";
    initConfigValues();
    // force_all 1 writes options even when they sit at their default values.
    ASSERT_EQ(rewriteConfig(fresh.c_str(), 1), 0);
    fp = fopen(fresh.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    n = fread(buf, 1, sizeof(buf), fp);
    fclose(fp);
    std::string all(buf, n);
    EXPECT_NE(all.find("\nhz 10\n"), std::string::npos);
    EXPECT_NE(all.find("\nmaxmemory 0\n"), std::string::npos);
    EXPECT_EQ(all.find("requirepass"), std::string::npos);  // none is not a value

    // A path that cannot be read or written fails, leaving nothing behind.
    errno = 0;
    // A directory can be neither read as a file nor replaced, so errno is EISDIR.
    EXPECT_EQ(rewriteConfig(dir_.c_str(), 0), -1);  // a directory
    EXPECT_EQ(errno, EISDIR);
    std::string nodir = dir_ + "/no/such/dir.conf";
    EXPECT_EQ(rewriteConfig(nodir.c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // A file name of 1100 characters is beyond the usual 255-byte name limit, so the overwrite
    // fails with ENAMETOOLONG.
    std::string longpath = dir_ + "/" + std::string(1100, 'x');
    sds empty = sdsempty();
    EXPECT_EQ(rewriteConfigOverwriteFile(longpath.c_str(), empty), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    sdsfree(empty);
}

TEST_F(Config, RewriteFormatsMemoryInTheLargestExactUnit) {
    // Worked cases: 1536 is 1.5 KiB, so it stays in bytes. 1049600 is 1025 × 1024, exact in kb but
    // not in mb. 1000000000 is not a multiple of 1024, and LLONG_MAX is odd, so both stay plain.
    const std::pair<long long, const char *> cases[] = {
        {0, "0"},         {1, "1"},           {1023, "1023"},     {1024, "1kb"},         {1536, "1536"},
        {2048, "2kb"},    {1048576, "1mb"},   {1049600, "1025kb"}, {1073741824, "1gb"}, {1000000000, "1000000000"},
        {3LL << 30, "3gb"}, {LLONG_MAX, "9223372036854775807"},
    };
    for (auto &[bytes, text] : cases) {
        sds s = rewriteConfigFormatMemory(bytes);
        EXPECT_EQ(std::string(s), text) << bytes;
        sdsfree(s);
    }
}

/* --- The command on a client -------------------------------------------------- */

class ConfigCommand : public Config {
  protected:
    // Runs once per process. The done flag keeps the server, shared objects and networking from
    // being set up again if the suite is set up a second time, for example with --gtest_repeat.
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            networkingInit();
            done = true;
        }
    }
    void SetUp() override {
        Config::SetUp();
        // Warning verbosity keeps the command's logging quiet. loading is cleared so that only
        // OnlyGetWhileLoading sees it set.
        server.verbosity = LL_WARNING;
        server.loading = 0;
    }
    void TearDown() override {
        server.loading = 0;
        // configfile is a zstrdup'ed path set by the rewrite test. Freeing and clearing it keeps
        // later tests from seeing a configuration file.
        zfree(server.configfile);
        server.configfile = nullptr;
        Config::TearDown();
    }
    /* Runs CONFIG with args on a fresh fake client; returns the raw reply. */
    std::string run(std::vector<std::string> args, int toka = 2) {
        // A client created without a connection. toka picks the reply protocol: 2 replies with
        // arrays, 3 with maps.
        client *c = createClient(nullptr);
        c->flags |= CLIENT_SCRIPT;  // collects replies without a connection
        c->toka = toka;
        args.insert(args.begin(), "config");
        // argv is replaced with a zmalloc array sized to the arguments, and argc grows as each
        // string object is added.
        c->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * args.size()));
        c->argv_sized = nullptr; /* not the parser's array any more */
        for (auto &a : args) c->argv[c->argc++] = createStringObject(a.data(), a.size());
        configCommand(c);
        // Replies fill the static buffer first and overflow into reply_list blocks. Both are
        // joined here in order.
        std::string out(c->static_buf, c->buf_used);
        listIter li;
        listNode *ln;
        listRewind(c->reply_list, &li);
        while ((ln = listNext(&li))) {
            auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
            // Null list values are skipped.
            if (b) out.append(b->buf, b->used);
        }
        freeClient(c);
        return out;
    }
};

// GET replies with name/value pairs, as an array under protocol 2 and a map under 3. SET replies
// +OK or one error line, in which CR and LF from the value become spaces: "1\r\n+OK" shows as "1
// +OK".
TEST_F(ConfigCommand, RepliesByProtocol) {
    EXPECT_EQ(run({"get", "maxmemory"}), "*2\r\n$9\r\nmaxmemory\r\n$1\r\n0\r\n");
    EXPECT_EQ(run({"get", "maxmemory"}, 3), "%1\r\n$9\r\nmaxmemory\r\n$1\r\n0\r\n");
    EXPECT_EQ(run({"GET", "*read-only*"}, 3),
              "%2\r\n$17\r\nreplica-read-only\r\n$3\r\nyes\r\n$15\r\nslave-read-only\r\n$3\r\nyes\r\n");
    EXPECT_EQ(run({"get", "none*"}), "*0\r\n");
    EXPECT_EQ(run({"get", "none*"}, 3), "%0\r\n");

    EXPECT_EQ(run({"set", "maxmemory", "100mb"}), "+OK\r\n");
    EXPECT_EQ(server.maxmemory, 104857600ull);
    EXPECT_EQ(run({"set", "maxmemory", "1\r\n+OK"}),
              "-ERR Invalid argument '1  +OK' for CONFIG SET 'maxmemory' - argument must be a memory value\r\n");
    EXPECT_EQ(run({"set", "daemonize", "yes"}), "-ERR Unsupported CONFIG parameter: daemonize\r\n");

    std::string help = run({"help"});
    // Help is an array of 11 simple strings, starting with the usage line and the GET line.
    EXPECT_EQ(help.rfind("*11\r\n+CONFIG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:\r\n+GET <pattern>\r\n", 0), 0u)
        << help;
    // Wrong argument counts and unknown subcommands share one error, which names the subcommand as
    // the client typed it.
    for (auto args : std::vector<std::vector<std::string>>{
             {"get"}, {"get", "a", "b"}, {"set", "hz"}, {"resetstat", "x"}, {"rewrite", "x"}, {"nope"}, {"help", "x"}})
        EXPECT_EQ(run(args), "-ERR Unknown subcommand or wrong number of arguments for '" + args[0] +
                                 "'. Try CONFIG HELP.\r\n");

    // rewrite needs server.configfile. A path in a missing directory fails with the system error
    // text, and a writable path succeeds.
    EXPECT_EQ(run({"rewrite"}), "-ERR The server is running without a config file\r\n");
    server.configfile = zstrdup((dir_ + "/no/such/dir/zolva.conf").c_str());
    EXPECT_EQ(run({"rewrite"}), "-ERR Rewriting config file: No such file or directory\r\n");
    zfree(server.configfile);
    server.configfile = zstrdup((dir_ + "/zolva.conf").c_str());
    EXPECT_EQ(run({"rewrite"}), "+OK\r\n");
}

TEST_F(ConfigCommand, OnlyGetWhileLoading) {
    // While loading, only GET runs. Every other subcommand, help included, is refused, and the
    // refused set leaves hz at 10.
    server.loading = 1;
    EXPECT_EQ(run({"get", "hz"}), "*2\r\n$2\r\nhz\r\n$2\r\n10\r\n");
    for (const char *sub : {"set", "resetstat", "rewrite", "help"})
        EXPECT_EQ(run({sub, "hz", "20"}), "-ERR Only CONFIG GET is allowed during loading\r\n") << sub;
    EXPECT_EQ(server.config_hz, 10);
}

TEST_F(ConfigCommand, ResetstatClearsTheStatistics) {
    // resetstat must clear the server-wide counters, the per-command counters and the error table.
    server.stat_numcommands = 10;
    server.stat_net_input_bytes = 20;
    server.stat_total_error_replies = 3;
    zolvaCommandTable[0].calls = 5;
    zolvaCommandTable[0].usec = 6;
    zolvaCommandTable[0].failed_calls = 7;
    resetErrorTableStats();  // earlier tests replied errors too
    // Adds one error prefix so that the table is non-empty before the reset.
    incrementErrorCount("WRONGTYPE x", 9);
    ASSERT_EQ(raxSize(server.errors), 1u);
    EXPECT_EQ(run({"resetstat"}), "+OK\r\n");
    EXPECT_EQ(server.stat_numcommands, 0);
    EXPECT_EQ(server.stat_net_input_bytes, 0);
    EXPECT_EQ(server.stat_total_error_replies, 0);
    EXPECT_EQ(zolvaCommandTable[0].calls, 0);
    EXPECT_EQ(zolvaCommandTable[0].usec, 0);
    EXPECT_EQ(zolvaCommandTable[0].failed_calls, 0);
    EXPECT_EQ(raxSize(server.errors), 0u);
}

}  // namespace
