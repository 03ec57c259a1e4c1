/*
 * Tests the configuration loader and its table of parameters, all of which act on the global
 * server struct. configLoadFromString applies text line by line; on the first failure it returns
 * C_ERR with the line number, line text and message in a configLoadError. Rows can also be set one
 * at a time through configSetValue, with or without their update hooks. Some directives are queued
 * in lists instead of applied. The fixture calls initConfigValues before and after each test to
 * restore defaults and empty queues, and gives each test a temporary directory for include files.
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

#include "adlist.h"
#include "config.h"
#include "sds.h"
#include "server.h"

namespace {

// Plain copy of a load outcome, so its strings survive the reset of the configLoadError they came
// from.
struct LoadResult {
    int rc;
    int linenum;
    std::string line;
    std::string msg;
};

// The std::string copies are taken before configLoadErrorReset runs. The null line and message of
// a successful load become empty strings.
LoadResult load(const std::string &text) {
    configLoadError e;
    int rc = configLoadFromString(text.c_str(), &e);
    LoadResult r{rc, e.linenum, e.line ? e.line : "", e.msg ? e.msg : ""};
    configLoadErrorReset(&e);
    return r;
}

// Maps null to "(null)", so a null parameter compares unequal to an empty one, and both print
// readably in failure messages.
std::string str(const char *s) { return s ? s : "(null)"; }

// configSetValue takes an sds, so the value is wrapped here and freed whatever the outcome.
// use_hook 1 takes the run-time path that calls the row's update hook; 0 takes the load path
// without it. The result is 1 when the value is taken and 0 when it is refused.
int setValue(const standardConfig *row, const char *value, int use_hook, const char **err) {
    sds v = sdsnew(value);
    int ok = configSetValue(row, v, use_hook, err);
    sdsfree(v);
    return ok;
}

class Config : public ::testing::Test {
  protected:
    // Sentinel mode is cleared first because one test turns it on and the server struct is shared
    // by all tests. The working directory is saved because the dir directive in LogfileAndDir
    // changes it.
    void SetUp() override {
        server.sentinel_mode = 0;
        initConfigValues();
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        cwd_ = buf;
        char tmpl[] = "/tmp/zolva-config-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl in place and creates the directory, so dir_ is a new
        // path of this test's own.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // The process returns to the saved directory before the removal, so it is not left inside
        // the directory being deleted. The path is single-quoted for the shell.
        ASSERT_EQ(chdir(cwd_.c_str()), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        server.sentinel_mode = 0;
        initConfigValues();
    }
    // Returns the full path under dir_, which the include tests paste into their lines.
    std::string writeFile(const std::string &name, const std::string &content) {
        std::string path = dir_ + "/" + name;
        FILE *fp = fopen(path.c_str(), "w");
        EXPECT_NE(fp, nullptr);
        fwrite(content.data(), 1, content.size(), fp);
        fclose(fp);
        return path;
    }
    void expectLoads(const std::string &text) {
        LoadResult r = load(text);
        EXPECT_EQ(r.rc, C_OK) << text << " -> line " << r.linenum << ": " << r.msg;
    }
    std::string cwd_, dir_;
};

// Every name and alias must be unique, all lowercase, and resolve back to its own row.
// lookupConfig itself ignores case, as the mixed-case alias lookup shows.
TEST_F(Config, TableNamesAreUniqueAndResolveByNameOrAlias) {
    std::set<std::string> seen;
    int rows = 0;
    // The walk ends at the first row whose name is null, which terminates the table.
    for (const standardConfig *c = configs; c->name; c++, rows++) {
        for (const char *n : {c->name, c->alias}) {
            if (!n) continue;
            EXPECT_TRUE(seen.insert(n).second) << "duplicate " << n;
            for (const char *p = n; *p; p++) EXPECT_FALSE(isupper((unsigned char)*p)) << n;
            EXPECT_EQ(lookupConfig(n), c);
        }
    }
    // The row count is pinned, so adding or removing a parameter means updating this number.
    EXPECT_EQ(rows, 146);
    EXPECT_EQ(lookupConfig("SLAVE-Read-Only"), lookupConfig("replica-read-only"));
    EXPECT_EQ(lookupConfig("save"), nullptr);  // special directives are not rows
    EXPECT_EQ(lookupConfig("nonexistent"), nullptr);
}

// Worked sizes: 512ll << 20 is 536870912 (512 MiB), size_t(1) << 30 is 1 GiB and 64 << 20 is 64
// MiB. Parameters with no default are null rather than empty, and str makes the difference
// visible: acl_filename is "" but pidfile is null.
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
    EXPECT_EQ(server.proto_max_bulk_len, 512ll << 20);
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
    EXPECT_EQ(server.pidfile, nullptr);
    EXPECT_EQ(server.unixsocket, nullptr);
    EXPECT_EQ(server.requirepass, nullptr);
    EXPECT_EQ(server.masterauth, nullptr);

    // These belong to special directives outside the table: three default save points, output
    // buffer limits for each client class, three oom score values and the master address.
    EXPECT_EQ(str(server.logfile), "");
    EXPECT_EQ(server.bindaddr_count, 0);
    EXPECT_EQ(server.unixsocketperm, 0u);
    ASSERT_EQ(server.saveparamslen, 3);
    EXPECT_EQ(server.saveparams[0].seconds, 3600);
    EXPECT_EQ(server.saveparams[0].changes, 1);
    EXPECT_EQ(server.saveparams[1].seconds, 300);
    EXPECT_EQ(server.saveparams[1].changes, 100);
    EXPECT_EQ(server.saveparams[2].seconds, 60);
    EXPECT_EQ(server.saveparams[2].changes, 10000);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_NORMAL].hard_limit_bytes, 0u);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].hard_limit_bytes, 256ull << 20);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].soft_limit_bytes, 64ull << 20);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].soft_limit_seconds, 60);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_PUBSUB].hard_limit_bytes, 32ull << 20);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_PUBSUB].soft_limit_bytes, 8ull << 20);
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
    // Each case pairs one line with a predicate that must hold after loading that line alone.
    struct Case {
        const char *line;
        std::function<bool()> stored;
    };
    // Memory units with a trailing b are powers of 1024, and without it powers of 1000: 1gb is
    // 1073741824 but 1g is 1000000000, and 1kb is 1024 but 1k is 1000. hz outside its range is
    // clamped to CONFIG_MIN_HZ or CONFIG_MAX_HZ, not refused. An empty quoted value makes pidfile
    // and requirepass null but leaves aclfile as an empty string. Inside double quotes, \x41
    // becomes 'A' and \n a newline, so masterauth is compared using sdslen.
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
             // The replica class sets hard, soft and seconds together: 1gb = 1 << 30 and 512mb =
             // 512 << 20. The upper-case SLAVE name is also accepted, and 2k in the pubsub line
             // gives 2000.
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
             // Each value may range from -2000 to 2000. A descending set such as 500 100 0 is
             // still stored.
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
    // Defaults are restored before each line, so a case like "# port 1" can expect 6379 and no
    // earlier case's value leaks in.
    for (const Case &c : cases) {
        initConfigValues();
        expectLoads(c.line);
        EXPECT_TRUE(c.stored()) << c.line;
    }
}

/* Each line must be refused with exactly this text, and leave the parameter
 * it names as it was. */
TEST_F(Config, BadLinesReportTheirError) {
    // The refusal text expected for "activedefrag yes".
    const std::string defrag =
        "Active defragmentation cannot be enabled: it requires a Zolva server compiled with a modified Jemalloc "
        "like the one shipped by default with the Zolva source distribution";
    std::string seventeen = "bind";
    for (int i = 0; i < 17; i++) seventeen += " 127.0.0." + std::to_string(i + 1);
    struct Case {
        std::string line, msg;
    };
    // Integers are parsed strictly: a leading zero, a plus sign, a unit suffix or an empty quoted
    // value all fail. Memory values take units, but tb, fractions, signs and a run of 128 digits
    // are refused. Ranges come from each row, e.g. databases 1 to 2147483647. save seconds must be
    // positive, while changes may be 0, since "save 60 0" loads elsewhere. unixsocketperm refuses
    // 800 and 1000, though 700 is read as octal 0700.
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
        // A line such as "client-output-buffer-limit normal -1 0 0" fails on its first value and
        // must leave this hard limit at 0.
        EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_NORMAL].hard_limit_bytes, 0ull) << c.line;
        EXPECT_EQ(server.oom_score_adj_values[0], 0) << c.line;
        EXPECT_EQ(server.notify_keyspace_events, 0) << c.line;
        EXPECT_EQ(str(server.zdb_filename), "dump.zdb") << c.line;
        EXPECT_EQ(str(server.proc_title_template), "{title} {listen-addr} {server-mode}") << c.line;
        EXPECT_EQ(server.active_defrag_enabled, 0) << c.line;
    }
}

TEST_F(Config, LoadStopsAtTheFirstBadLineKeepingEarlierOnes) {
    LoadResult r = load("port 7000\n\n# comment\r\nmaxmemory 1gb\r\n   port 70000  \nloglevel debug\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.linenum, 5);
    EXPECT_EQ(r.line, "port 70000");
    EXPECT_EQ(server.port, 7000);
    EXPECT_EQ(server.maxmemory, 1ull << 30);
    EXPECT_EQ(server.verbosity, LL_NOTICE);  // never reached
}

// A later bind replaces the whole address list instead of adding to it, and a later replicaof
// replaces host and port together.
TEST_F(Config, LaterLinesOverrideEarlierOnes) {
    expectLoads("port 7000\nport 7001\nbind 10.0.0.1 10.0.0.2\nbind 10.0.0.3\nreplicaof a 1\nreplicaof b 2\n");
    EXPECT_EQ(server.port, 7001);
    ASSERT_EQ(server.bindaddr_count, 1);
    EXPECT_EQ(str(server.bindaddr[0]), "10.0.0.3");
    EXPECT_EQ(str(server.masterhost), "b");
    EXPECT_EQ(server.masterport, 2);
}

// The first save line of a parse drops the default points, and later ones append. save "" empties
// the list built so far, so in the fourth text only 30 3 remains.
TEST_F(Config, SaveLinesReplaceTheDefaultPoints) {
    expectLoads("save 60 10\n");
    ASSERT_EQ(server.saveparamslen, 1);
    EXPECT_EQ(server.saveparams[0].seconds, 60);
    EXPECT_EQ(server.saveparams[0].changes, 10);

    initConfigValues();
    expectLoads("save 900 1\nport 1\nsave 60 0\n");
    ASSERT_EQ(server.saveparamslen, 2);
    EXPECT_EQ(server.saveparams[0].seconds, 900);
    EXPECT_EQ(server.saveparams[1].changes, 0);

    initConfigValues();
    expectLoads("save \"\"\n");
    EXPECT_EQ(server.saveparamslen, 0);

    initConfigValues();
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

// Single quotes keep the space inside one argument. Double quotes also process escapes, so \"
// gives a quote and \x00 a NUL byte.
TEST_F(Config, QuotedArguments) {
    expectLoads("ignore-warnings 'ARM64-COW-BUG other'\n"
                "syslog-ident \"my \\\"id\\\"\"\n"
                "masteruser \"\\x00\"\n"
                "bind \"127.0.0.1\" '::1'\n");
    EXPECT_EQ(str(server.ignore_warnings), "ARM64-COW-BUG other");
    EXPECT_EQ(str(server.syslog_ident), "my \"id\"");
    // A string parameter is a C string: an embedded NUL ends it.
    EXPECT_EQ(str(server.masteruser), "");
    EXPECT_EQ(server.bindaddr_count, 2);
}

TEST_F(Config, ClusterModeRefusesAConfiguredMaster) {
    LoadResult r = load("replicaof 10.0.0.1 6379\nport 7000\ncluster-enabled yes\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.msg, "replicaof directive not allowed in cluster mode");
    EXPECT_EQ(r.linenum, 1);
    EXPECT_EQ(r.line, "replicaof 10.0.0.1 6379");

    initConfigValues();
    expectLoads("replicaof 10.0.0.1 6379\nreplicaof no one\ncluster-enabled yes\n");
}

// These directives are not applied. Each is kept as a deferred line holding its line number, raw
// text and split arguments, with argv[0] being the directive name. The loadmodule entry holds the
// path separately, so its argv has only the two module arguments.
TEST_F(Config, DirectivesKeptForTheirSubsystem) {
    expectLoads("user alice on >secret ~* +@all\n"
                "rename-command FLUSHALL \"\"\n"
                "loadmodule /opt/mod.so arg1 'arg 2'\n"
                "user bob off\n");
    ASSERT_EQ(listLength(configUserLines), 2u);
    auto *u = static_cast<configDeferredLine *>(listNodeValue(listFirst(configUserLines)));
    EXPECT_EQ(u->linenum, 1);
    EXPECT_EQ(std::string(u->line), "user alice on >secret ~* +@all");
    ASSERT_EQ(u->argc, 6);
    EXPECT_EQ(std::string(u->argv[0]), "user");
    EXPECT_EQ(std::string(u->argv[3]), ">secret");
    auto *u2 = static_cast<configDeferredLine *>(listNodeValue(listLast(configUserLines)));
    EXPECT_EQ(u2->linenum, 4);

    ASSERT_EQ(listLength(configRenameCommandLines), 1u);
    auto *rc = static_cast<configDeferredLine *>(listNodeValue(listFirst(configRenameCommandLines)));
    ASSERT_EQ(rc->argc, 3);
    EXPECT_EQ(std::string(rc->argv[1]), "FLUSHALL");
    // An empty quoted argument is kept as an empty sds rather than dropped.
    EXPECT_EQ(sdslen(rc->argv[2]), 0u);

    ASSERT_EQ(listLength(server.loadmodule_queue), 1u);
    auto *m = static_cast<moduleLoadQueueEntry *>(listNodeValue(listFirst(server.loadmodule_queue)));
    EXPECT_EQ(std::string(m->path), "/opt/mod.so");
    ASSERT_EQ(m->argc, 2);
    EXPECT_EQ(std::string(m->argv[1]), "arg 2");

    EXPECT_EQ(listLength(configSentinelLines), 0u);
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

// include parses the named file in place, so port goes 1, 7000, then 7002 after inner.conf.
// Inner's "save 10 1" replaces outer's "save 900 1" instead of being appended to it.
TEST_F(Config, IncludeParsesTheFileInPlace) {
    std::string inner = writeFile("inner.conf", "maxmemory 2mb\nsave 10 1\n");
    std::string outer = writeFile("outer.conf", "save 900 1\nport 7000\ninclude " + inner + "\nport 7002\n");
    expectLoads("port 1\ninclude " + outer + "\n");
    EXPECT_EQ(server.port, 7002);
    EXPECT_EQ(server.maxmemory, 2ull << 20);
    // Each parsed file starts its own save list.
    ASSERT_EQ(server.saveparamslen, 1);
    EXPECT_EQ(server.saveparams[0].seconds, 10);
}

// An error inside nested includes reports the line number and text within the innermost file.
// Values set before it in that file, such as port 7000, stay applied.
TEST_F(Config, ErrorsInIncludedFilesNameTheirOwnLine) {
    std::string bad = writeFile("bad.conf", "# first\nport 7000\nloglevel shouty\n");
    std::string mid = writeFile("mid.conf", "include " + bad + "\n");
    LoadResult r = load("port 1\n\ninclude " + mid + "\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.linenum, 3);
    EXPECT_EQ(r.line, "loglevel shouty");
    EXPECT_EQ(r.msg, "argument must be one of the following: debug, verbose, notice, warning");
    EXPECT_EQ(server.port, 7000);

    // A missing include file fails on the including line, and the message carries the system error
    // text.
    r = load("include " + dir_ + "/missing.conf\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.linenum, 1);
    EXPECT_EQ(r.msg, "Fatal error, can't open config file '" + dir_ + "/missing.conf': No such file or directory");

    std::string self = dir_ + "/self.conf";
    writeFile("self.conf", "include " + self + "\n");
    // A file that includes itself is stopped by the nesting limit instead of looping.
    r = load("include " + self + "\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.msg, "Too many nested include directives (is a file including itself?)");
}

// logfile opens the file at load time, so the file exists afterwards. A failed open is refused and
// keeps the earlier path, and logfile "" resets it to empty. dir changes the working directory, so
// the relative include rel.conf is found under dir_; that is why TearDown changes back.
TEST_F(Config, LogfileAndDir) {
    std::string log = dir_ + "/server.log";
    expectLoads("logfile " + log + "\n");
    EXPECT_EQ(str(server.logfile), log);
    EXPECT_EQ(access(log.c_str(), F_OK), 0);

    LoadResult r = load("logfile " + dir_ + "/no/such/dir.log\n");
    EXPECT_EQ(r.rc, C_ERR);
    EXPECT_EQ(r.msg, "Can't open the log file: No such file or directory");
    EXPECT_EQ(str(server.logfile), log);

    expectLoads("logfile \"\"\n");
    EXPECT_EQ(str(server.logfile), "");

    writeFile("rel.conf", "port 7777\n");
    expectLoads("dir " + dir_ + "\ninclude rel.conf\n");
    EXPECT_EQ(server.port, 7777);
}

TEST_F(Config, LoadServerConfigOrdersFileThenOptions) {
    // No final newline: the options must still start on a line of their own.
    std::string file = writeFile("zolva.conf", "port 7000\nloglevel debug\nmaxmemory 1mb");
    // Options override the file, and a value set only in the file, such as maxmemory, survives. A
    // null filename then loads the options alone.
    loadServerConfig(file.c_str(), 0, "port \"7001\" \nloglevel \"warning\" ");
    EXPECT_EQ(server.port, 7001);
    EXPECT_EQ(server.verbosity, LL_WARNING);
    EXPECT_EQ(server.maxmemory, 1ull << 20);

    initConfigValues();
    loadServerConfig(nullptr, 0, "hz 50");
    EXPECT_EQ(server.config_hz, 50);

    // File, then standard input, then options.
    initConfigValues();
    std::string in = writeFile("stdin.conf", "port 7001\nmaxmemory 2mb\ntimeout 9");
    // freopen points stdin at a file so that passing 1 reads it. Its port 7001 and timeout 9
    // override the file's values, and its maxmemory 2mb loses to the option's 3mb.
    ASSERT_NE(freopen(in.c_str(), "r", stdin), nullptr);
    std::string file2 = writeFile("zolva2.conf", "port 7000\ntimeout 3");
    loadServerConfig(file2.c_str(), 1, "maxmemory 3mb");
    EXPECT_EQ(server.port, 7001);
    EXPECT_EQ(server.maxidletime, 9);
    EXPECT_EQ(server.maxmemory, 3ull << 20);
}

TEST_F(Config, FatalReportFormat) {
    // The report starts with a newline and quotes the line inside >>> '...'. The expected text is
    // built from the version macro, so it does not depend on the version number.
    sds report = configFormatLoadError(3, "port 70000", "argument must be between 0 and 65535 inclusive");
    EXPECT_EQ(std::string(report), std::string("\n*** FATAL CONFIG FILE ERROR (Zolva ") + ZOLVA_VERSION +
                                       ") ***\nReading the configuration file, at line 3\n>>> 'port 70000'\n"
                                       "argument must be between 0 and 65535 inclusive\n");
    sdsfree(report);
}

/* Not a fixture test: the death-test child must not leave a directory behind. */
TEST(ConfigDeath, FatalErrorsExitWithStatusOne) {
    // The threadsafe style runs each death test in a freshly started copy of the test binary. The
    // first call must exit with status 1 and print a report that matches the given regex.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    initConfigValues();
    EXPECT_EXIT(loadServerConfigFromString("port 1\nbogus\n"), ::testing::ExitedWithCode(1),
                "FATAL CONFIG FILE ERROR \\(Zolva .*\\) \\*\\*\\*\n"
                "Reading the configuration file, at line 2\n>>> 'bogus'\n"
                "Bad directive or wrong number of arguments");
    // An unreadable config file and a dir that cannot be entered also exit with status 1. The
    // empty regex accepts any output.
    EXPECT_EXIT(loadServerConfig("/nonexistent-zolva-dir/zolva.conf", 0, nullptr), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(loadServerConfigFromString("dir /nonexistent-zolva-dir\n"), ::testing::ExitedWithCode(1), "");
}

TEST_F(Config, EnumHelpers) {
    // Enum lookups ignore case and give INT_MIN for an unknown name. A value with several names
    // yields its first name, and an unknown value yields null or "unknown". yesnotoi takes only
    // yes or no, in any case, and gives -1 for anything else.
    EXPECT_EQ(configEnumGetValue(maxmemory_policy_enum, "ALLKEYS-LRU"), MAXMEMORY_ALLKEYS_LRU);
    EXPECT_EQ(configEnumGetValue(maxmemory_policy_enum, "lru"), INT_MIN);
    EXPECT_STREQ(configEnumGetName(oom_score_adj_enum, OOM_SCORE_RELATIVE), "yes");  // first name wins
    EXPECT_EQ(configEnumGetName(aof_fsync_enum, 42), nullptr);
    EXPECT_STREQ(configEnumGetNameOrUnknown(aof_fsync_enum, 42), "unknown");
    EXPECT_STREQ(evictPolicyToString(), "noeviction");
    server.maxmemory_policy = MAXMEMORY_VOLATILE_TTL;
    EXPECT_STREQ(evictPolicyToString(), "volatile-ttl");
    const std::pair<const char *, int> yesno[] = {{"yes", 1}, {"YES", 1}, {"No", 0}, {"y", -1}, {"", -1}, {"yess", -1}};
    for (auto &[s, v] : yesno) EXPECT_EQ(yesnotoi(s), v) << s;
}

TEST_F(Config, EnumErrorTextIsCapped) {
    static std::vector<std::string> names;
    static std::vector<configEnum> table;
    for (int i = 0; i < 40; i++) names.push_back("a-rather-long-value-name-" + std::to_string(i));
    // names is fully built before table takes c_str pointers into it, so no later growth of names
    // can move those strings. The null-named row ends the table.
    for (auto &n : names) table.push_back({n.c_str(), (int)table.size()});
    table.push_back({nullptr, 0});
    int field = 0;
    // A row that borrows loglevel's load and store functions over a 40-name table, so listing
    // every name in the refusal would run long.
    standardConfig row{};
    row.name = "long-enum";
    row.type = CONFIG_TYPE_ENUM;
    row.field = &field;
    row.load = lookupConfig("loglevel")->load;
    row.store = lookupConfig("loglevel")->store;
    row.enum_names = table.data();
    const char *err = nullptr;
    EXPECT_EQ(setValue(&row, "nope", 0, &err), 0);
    ASSERT_NE(err, nullptr);
    // The message is cut to 255 characters but still starts with the usual text and the first
    // name. Matching the last name in upper case still works.
    EXPECT_EQ(strlen(err), 255u);
    EXPECT_EQ(std::string(err).rfind("argument must be one of the following: a-rather-long-value-name-0, ", 0), 0u);
    EXPECT_EQ(setValue(&row, "A-RATHER-LONG-VALUE-NAME-39", 0, &err), 1);
    EXPECT_EQ(field, 39);
}

/* The run-time path: hooks run only when asked, and a failing one puts the
 * previous value back. */
int hookCalls = 0;
// Refuses the value 13 with a message and accepts anything else. Every call is counted in
// hookCalls.
int failingNumericHook(configValue val, configValue prev, const char **err) {
    hookCalls++;
    if (val.ll == 13) {
        *err = "unlucky";
        return 0;
    }
    (void)prev;
    return 1;
}
// Checks that the hook sees a different pointer from the previous value, and refuses "bad" without
// giving any message.
int failingStringHook(configValue val, configValue prev, const char **err) {
    hookCalls++;
    EXPECT_NE(val.str, prev.str);
    if (val.str && !strcmp(val.str, "bad")) return 0;  // no error text
    (void)err;
    return 1;
}

// With use_hook 0 the hook is skipped. When the hook refuses, the field keeps its previous value,
// so 7 survives the refused 13, and only the two run-time calls reach the hook.
TEST_F(Config, RunTimeHooksRestoreThePreviousValue) {
    long long num = 5;
    standardConfig nrow = *lookupConfig("lua-time-limit");
    nrow.field = &num;
    nrow.update = failingNumericHook;
    const char *err = nullptr;
    hookCalls = 0;
    EXPECT_EQ(setValue(&nrow, "7", 0, &err), 1);  // load time: no hook
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(num, 7);
    EXPECT_EQ(setValue(&nrow, "13", 1, &err), 0);
    EXPECT_STREQ(err, "unlucky");
    EXPECT_EQ(num, 7);
    EXPECT_EQ(setValue(&nrow, "8", 1, &err), 1);
    EXPECT_EQ(num, 8);
    EXPECT_EQ(hookCalls, 2);

    char *text = nullptr;
    standardConfig srow = *lookupConfig("tls-ciphers");
    srow.field = &text;
    srow.update = failingStringHook;
    EXPECT_EQ(setValue(&srow, "good", 1, &err), 1);
    EXPECT_EQ(str(text), "good");
    EXPECT_EQ(setValue(&srow, "bad", 1, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(str(text), "good");
    // An empty value stores null in a plain string row.
    EXPECT_EQ(setValue(&srow, "", 1, &err), 1);
    EXPECT_EQ(text, nullptr);

    sds secret = nullptr;
    standardConfig drow = *lookupConfig("requirepass");
    drow.field = &secret;
    drow.update = failingStringHook;
    EXPECT_EQ(setValue(&drow, "pw", 1, &err), 1);
    // An sds row refused by its hook keeps its earlier "pw".
    EXPECT_EQ(setValue(&drow, "bad", 1, &err), 0);
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(std::string(secret), "pw");
    sdsfree(secret);

    // The real hz hook caps and applies at once.
    EXPECT_EQ(setValue(lookupConfig("hz"), "1000", 1, &err), 1);
    EXPECT_EQ(server.config_hz, CONFIG_MAX_HZ);
    EXPECT_EQ(server.hz, CONFIG_MAX_HZ);
}

TEST_F(Config, RowFlags) {
    // Checks the IMMUTABLE_CONFIG and SENSITIVE_CONFIG marks on named rows. Exactly 10 rows carry
    // MEMORY_CONFIG, so changing that set means updating the count.
    for (const char *n : {"daemonize", "databases", "aclfile", "appendfilename", "supervised", "io-threads"})
        EXPECT_TRUE(lookupConfig(n)->flags & IMMUTABLE_CONFIG) << n;
    for (const char *n : {"port", "maxmemory", "dbfilename", "appendonly"})
        EXPECT_FALSE(lookupConfig(n)->flags & IMMUTABLE_CONFIG) << n;
    for (const char *n : {"masterauth", "masteruser", "requirepass"})
        EXPECT_TRUE(lookupConfig(n)->flags & SENSITIVE_CONFIG) << n;
    int memory = 0;
    for (const standardConfig *c = configs; c->name; c++) memory += (c->flags & MEMORY_CONFIG) != 0;
    EXPECT_EQ(memory, 10);
}

}  // namespace
