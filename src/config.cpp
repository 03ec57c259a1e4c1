/*
 * Holds the server's configuration: a constant table binding each option name (and an optional
 * alias) to a field of the global server struct, with its type, default, bounds, optional
 * validator and optional run-time hook, plus a parser for configuration text. initConfigValues
 * must run first: it writes every default and creates the lists that some directives append to.
 * loadServerConfig joins the file, standard input and command-line options into one text, and
 * parseConfigText splits it into lines. Each line goes either to a table row through
 * configSetValue with hooks off, or to a special directive handler. The first error stops parsing,
 * is recorded with its line, and the process exits.
 */
#include "config.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <type_traits>

#include "adlist.h"
#include "release.h"
#include "sds.h"
#include "server.h"
#include "util.h"
#include "zmalloc.h"

// Code that loops up to CONFIG_OOM_COUNT over oom_score_adj_values stays inside the array only
// while its size matches, so a mismatch fails the build.
static_assert(sizeof(server.oom_score_adj_values) / sizeof(int) == CONFIG_OOM_COUNT);

/* Included files may include others; a cycle must end in an error, not in
 * unbounded recursion. */
#define CONFIG_MAX_INCLUDE_DEPTH 32

/* Error texts are capped like this when formatted (enumeration lists). */
#define CONFIG_ERRBUF_SIZE 256

// Lines that the parser keeps aside for a later stage (user, rename-command, sentinel);
// initConfigValues replaces each with an empty list before any line can be added.
list *configUserLines = nullptr;
list *configRenameCommandLines = nullptr;
list *configSentinelLines = nullptr;

/* ------------------------------------------------------------------------ */
/* Enumerations                                                             */
/* ------------------------------------------------------------------------ */

const configEnum maxmemory_policy_enum[] = {
    {"volatile-lru", MAXMEMORY_VOLATILE_LRU},
    {"volatile-lfu", MAXMEMORY_VOLATILE_LFU},
    {"volatile-random", MAXMEMORY_VOLATILE_RANDOM},
    {"volatile-ttl", MAXMEMORY_VOLATILE_TTL},
    {"allkeys-lru", MAXMEMORY_ALLKEYS_LRU},
    {"allkeys-lfu", MAXMEMORY_ALLKEYS_LFU},
    {"allkeys-random", MAXMEMORY_ALLKEYS_RANDOM},
    {"noeviction", MAXMEMORY_NO_EVICTION},
    {nullptr, 0},
};

// The values are the facility constants from syslog.h, so the chosen one can be passed to the
// system logger as is.
const configEnum syslog_facility_enum[] = {
    {"user", LOG_USER},
    {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2},
    {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6},
    {"local7", LOG_LOCAL7},
    {nullptr, 0},
};

const configEnum loglevel_enum[] = {
    {"debug", LL_DEBUG},
    {"verbose", LL_VERBOSE},
    {"notice", LL_NOTICE},
    {"warning", LL_WARNING},
    {nullptr, 0},
};

const configEnum supervised_mode_enum[] = {
    {"upstart", SUPERVISED_UPSTART},
    {"systemd", SUPERVISED_SYSTEMD},
    {"auto", SUPERVISED_AUTODETECT},
    {"no", SUPERVISED_NONE},
    {nullptr, 0},
};

const configEnum aof_fsync_enum[] = {
    {"everysec", AOF_FSYNC_EVERYSEC},
    {"always", AOF_FSYNC_ALWAYS},
    {"no", AOF_FSYNC_NO},
    {nullptr, 0},
};

const configEnum repl_diskless_load_enum[] = {
    {"disabled", REPL_DISKLESS_LOAD_DISABLED},
    {"on-empty-db", REPL_DISKLESS_LOAD_WHEN_DB_EMPTY},
    {"swapdb", REPL_DISKLESS_LOAD_SWAPDB},
    {nullptr, 0},
};

const configEnum tls_auth_clients_enum[] = {
    {"no", TLS_CLIENT_AUTH_NO},
    {"yes", TLS_CLIENT_AUTH_YES},
    {"optional", TLS_CLIENT_AUTH_OPTIONAL},
    {nullptr, 0},
};

// "yes" and "relative" share a value, so a reverse lookup of OOM_SCORE_RELATIVE returns "yes", the
// first match in the table.
const configEnum oom_score_adj_enum[] = {
    {"no", OOM_SCORE_ADJ_NO},
    {"yes", OOM_SCORE_RELATIVE},
    {"relative", OOM_SCORE_RELATIVE},
    {"absolute", OOM_SCORE_ADJ_ABSOLUTE},
    {nullptr, 0},
};

const configEnum acl_pubsub_default_enum[] = {
    {"allchannels", ACL_PUBSUB_DEFAULT_ALLCHANNELS},
    {"resetchannels", ACL_PUBSUB_DEFAULT_RESETCHANNELS},
    {nullptr, 0},
};

const configEnum sanitize_dump_payload_enum[] = {
    {"no", SANITIZE_DUMP_NO},
    {"yes", SANITIZE_DUMP_YES},
    {"clients", SANITIZE_DUMP_CLIENTS},
    {nullptr, 0},
};

// Linear scan up to the null-name sentinel, matching without regard to case, so "AllKeys-LRU"
// finds MAXMEMORY_ALLKEYS_LRU; INT_MIN signals no match, so no table may use INT_MIN as a value.
int configEnumGetValue(const configEnum *ce, const char *name) {
    for (; ce->name; ce++)
        if (!strcasecmp(ce->name, name)) return ce->val;
    return INT_MIN;
}

// Returns the first name whose value matches, so aliases listed later are never returned; null
// when no entry has the value.
const char *configEnumGetName(const configEnum *ce, int val) {
    for (; ce->name; ce++)
        if (ce->val == val) return ce->name;
    return nullptr;
}

// The "unknown" fallback lets callers print the result without a null check.
const char *configEnumGetNameOrUnknown(const configEnum *ce, int val) {
    const char *name = configEnumGetName(ce, val);
    return name ? name : "unknown";
}

// Reports the current eviction policy by its configuration name, for example "noeviction" at the
// default.
const char *evictPolicyToString(void) {
    return configEnumGetNameOrUnknown(maxmemory_policy_enum, server.maxmemory_policy);
}

// Only "yes" and "no" are accepted, in any case; "1", "true" or "" return -1, which callers turn
// into an error.
int yesnotoi(const char *s) {
    if (!strcasecmp(s, "yes")) return 1;
    if (!strcasecmp(s, "no")) return 0;
    return -1;
}

/* ------------------------------------------------------------------------ */
/* Checks and run-time hooks of the table                                   */
/* ------------------------------------------------------------------------ */

static int isValidActiveDefrag(configValue val, const char **err) {
    /* The system allocator cannot move live blocks, so there is nothing to
     * defragment with. */
    if (val.ll) {
        *err = "Active defragmentation cannot be enabled: it requires a Zolva server compiled with a "
               "modified Jemalloc like the one shipped by default with the Zolva source distribution";
        return 0;
    }
    return 1;
}

// A null value passes; otherwise the text is refused if pathIsBaseName rejects it, so the file
// name cannot point outside the working directory.
static int isValidDBfilename(configValue val, const char **err) {
    if (val.str && !pathIsBaseName(val.str)) {
        *err = "dbfilename can't be a path, just a filename";
        return 0;
    }
    return 1;
}

static int isValidAOFfilename(configValue val, const char **err) {
    if (val.str && !pathIsBaseName(val.str)) {
        *err = "appendfilename can't be a path, just a filename";
        return 0;
    }
    return 1;
}

// Unlike the file-name checks, a null template is refused here as well as one
// validateProcTitleTemplate rejects.
static int isValidProcTitleTemplate(configValue val, const char **err) {
    if (!val.str || !validateProcTitleTemplate(val.str)) {
        *err = "template format is invalid or contains unknown variables";
        return 0;
    }
    return 1;
}

/* hz is a hint: out-of-range values are accepted and capped. */
static int updateHZ(configValue val, configValue, const char **) {
    // setIntegerValue stores the raw value before calling this hook; the hook then overwrites
    // config_hz with the capped value and copies it to server.hz, and it never fails, so no
    // rollback follows.
    long long hz = val.ll;
    if (hz < CONFIG_MIN_HZ) hz = CONFIG_MIN_HZ;
    if (hz > CONFIG_MAX_HZ) hz = CONFIG_MAX_HZ;
    server.config_hz = static_cast<int>(hz);
    server.hz = server.config_hz;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* The table                                                                */
/* ------------------------------------------------------------------------ */

/* Numeric fields of any width are read and written through these, so a row
 * cannot disagree with the type of the field it points at. Unsigned values
 * travel bit-cast in a long long. */
template <class T>
static long long loadField(const void *field) {
    // Unsigned values go through unsigned long long first, so a field holding ULLONG_MAX comes
    // back as the long long with the same bits (-1) instead of being converted by value.
    if constexpr (std::is_unsigned_v<T>)
        return static_cast<long long>(static_cast<unsigned long long>(*static_cast<const T *>(field)));
    else
        return static_cast<long long>(*static_cast<const T *>(field));
}

// Truncates the long long back to T, which is lossless for values that loadField produced or that
// numericParse checked against the row's bounds.
template <class T>
static void storeField(void *field, long long value) {
    *static_cast<T *>(field) = static_cast<T>(value);
}

// Encodes defaults and bounds the same way loadField encodes field contents, so lower, upper and
// default_ll can be compared with loaded values; maxclients' UINT_MAX stays 4294967295 and
// maxmemory's ULLONG_MAX becomes -1.
template <class T>
static constexpr long long toBits(T v) {
    if constexpr (std::is_unsigned_v<T>)
        return static_cast<long long>(static_cast<unsigned long long>(v));
    else
        return static_cast<long long>(v);
}

// Booleans are stored as int with bounds 0 and 1; configSetValue parses them with yesnotoi and
// never consults those bounds.
static constexpr standardConfig createBoolConfig(const char *name, const char *alias, unsigned flags, int *field,
                                                 int dflt, configIsValidFn is_valid = nullptr,
                                                 configUpdateFn update = nullptr) {
    return {name,  alias,   flags,   CONFIG_TYPE_BOOL, field, loadField<int>, storeField<int>, false,
            nullptr, dflt, nullptr, 0,     1,                is_valid, update};
}

// String rows carry no load or store functions: replaceString and setStringValue handle the char*
// field directly, with ownership through zmalloc.
static constexpr standardConfig createStringConfig(const char *name, const char *alias, unsigned flags, char **field,
                                                   const char *dflt, configIsValidFn is_valid = nullptr,
                                                   configUpdateFn update = nullptr) {
    return {name,    alias, flags, CONFIG_TYPE_STRING, field, nullptr,  nullptr, false,
            nullptr, 0,     dflt,  0,                  0,     is_valid, update};
}

// Same as the string rows except that the field holds an sds, so copies and frees go through the
// sds functions.
static constexpr standardConfig createSDSConfig(const char *name, const char *alias, unsigned flags, sds *field,
                                                const char *dflt, configIsValidFn is_valid = nullptr,
                                                configUpdateFn update = nullptr) {
    return {name,    alias, flags, CONFIG_TYPE_SDS, field, nullptr,  nullptr, false,
            nullptr, 0,     dflt,  0,               0,     is_valid, update};
}

// The enumeration table is kept in the row so configSetValue can map a name to its int and
// enumErrorText can list the accepted names.
static constexpr standardConfig createEnumConfig(const char *name, const char *alias, unsigned flags,
                                                 const configEnum *names, int *field, int dflt,
                                                 configIsValidFn is_valid = nullptr,
                                                 configUpdateFn update = nullptr) {
    return {name,  alias, flags,   CONFIG_TYPE_ENUM, field, loadField<int>, storeField<int>, false,
            names, dflt,  nullptr, 0,                0,     is_valid,       update};
}

// type_identity_t keeps lower, upper and the default out of template deduction, so T comes only
// from the field pointer and literals such as 1024 * 1024 convert to the field's type.
template <class T>
static constexpr standardConfig createNumericConfig(const char *name, const char *alias, unsigned flags, T *field,
                                                    std::type_identity_t<T> lower, std::type_identity_t<T> upper,
                                                    std::type_identity_t<T> dflt, configIsValidFn is_valid = nullptr,
                                                    configUpdateFn update = nullptr) {
    // is_unsigned tells numericParse to compare the bit-cast bounds as unsigned values.
    return {name,    alias,       flags,   CONFIG_TYPE_NUMERIC, field,       loadField<T>, storeField<T>,
            std::is_unsigned_v<T>, nullptr, toBits(dflt), nullptr, toBits(lower), toBits(upper), is_valid, update};
}

/* Rows whose run-time application belongs to another subsystem name their
 * hook in a comment; the hook is wired in when that subsystem exists. Until
 * then CONFIG SET stores the value and it takes effect where it is read. */
constinit const standardConfig configs[] = {
    createBoolConfig("zdbchecksum", nullptr, IMMUTABLE_CONFIG, &server.zdb_checksum, 1),
    createBoolConfig("daemonize", nullptr, IMMUTABLE_CONFIG, &server.daemonize, 0),
    createBoolConfig("io-threads-do-reads", nullptr, IMMUTABLE_CONFIG, &server.io_threads_do_reads, 0),
    createBoolConfig("lua-replicate-commands", nullptr, 0, &server.lua_always_replicate_commands, 1),
    createBoolConfig("always-show-logo", nullptr, IMMUTABLE_CONFIG, &server.always_show_logo, 0),
    createBoolConfig("protected-mode", nullptr, 0, &server.protected_mode, 1),
    createBoolConfig("zdbcompression", nullptr, 0, &server.zdb_compression, 1),
    createBoolConfig("zdb-del-sync-files", nullptr, 0, &server.zdb_del_sync_files, 0),
    createBoolConfig("activerehashing", nullptr, 0, &server.activerehashing, 1),
    createBoolConfig("stop-writes-on-bgsave-error", nullptr, 0, &server.stop_writes_on_bgsave_err, 1),
    createBoolConfig("set-proc-title", nullptr, IMMUTABLE_CONFIG, &server.set_proc_title, 1),
    createBoolConfig("dynamic-hz", nullptr, 0, &server.dynamic_hz, 1),
    createBoolConfig("lazyfree-lazy-eviction", nullptr, 0, &server.lazyfree_lazy_eviction, 0),
    createBoolConfig("lazyfree-lazy-expire", nullptr, 0, &server.lazyfree_lazy_expire, 0),
    createBoolConfig("lazyfree-lazy-server-del", nullptr, 0, &server.lazyfree_lazy_server_del, 0),
    createBoolConfig("lazyfree-lazy-user-del", nullptr, 0, &server.lazyfree_lazy_user_del, 0),
    createBoolConfig("lazyfree-lazy-user-flush", nullptr, 0, &server.lazyfree_lazy_user_flush, 0),
    createBoolConfig("repl-disable-tcp-nodelay", nullptr, 0, &server.repl_disable_tcp_nodelay, 0),
    createBoolConfig("repl-diskless-sync", nullptr, 0, &server.repl_diskless_sync, 0),
    createBoolConfig("gopher-enabled", nullptr, 0, &server.gopher_enabled, 0),
    createBoolConfig("aof-rewrite-incremental-fsync", nullptr, 0, &server.aof_rewrite_incremental_fsync, 1),
    createBoolConfig("no-appendfsync-on-rewrite", nullptr, 0, &server.aof_no_fsync_on_rewrite, 0),
    createBoolConfig("cluster-require-full-coverage", nullptr, 0, &server.cluster_require_full_coverage, 1),
    createBoolConfig("zdb-save-incremental-fsync", nullptr, 0, &server.zdb_save_incremental_fsync, 1),
    createBoolConfig("aof-load-truncated", nullptr, 0, &server.aof_load_truncated, 1),
    createBoolConfig("aof-use-zdb-preamble", nullptr, 0, &server.aof_use_zdb_preamble, 1),
    createBoolConfig("cluster-replica-no-failover", "cluster-slave-no-failover", 0, &server.cluster_slave_no_failover, 0),
    createBoolConfig("replica-lazy-flush", "slave-lazy-flush", 0, &server.repl_slave_lazy_flush, 0),
    createBoolConfig("replica-serve-stale-data", "slave-serve-stale-data", 0, &server.repl_serve_stale_data, 1),
    createBoolConfig("replica-read-only", "slave-read-only", 0, &server.repl_slave_ro, 1),
    createBoolConfig("replica-ignore-maxmemory", "slave-ignore-maxmemory", 0, &server.repl_slave_ignore_maxmemory, 1),
    createBoolConfig("jemalloc-bg-thread", nullptr, 0, &server.jemalloc_bg_thread, 1), /* hook: updateJemallocBgThread */
    createBoolConfig("activedefrag", nullptr, 0, &server.active_defrag_enabled, 0, isValidActiveDefrag),
    createBoolConfig("syslog-enabled", nullptr, IMMUTABLE_CONFIG, &server.syslog_enabled, 0),
    createBoolConfig("cluster-enabled", nullptr, IMMUTABLE_CONFIG, &server.cluster_enabled, 0),
    createBoolConfig("appendonly", nullptr, 0, &server.aof_enabled, 0), /* hook: updateAppendonly */
    createBoolConfig("cluster-allow-reads-when-down", nullptr, 0, &server.cluster_allow_reads_when_down, 0),
    createBoolConfig("crash-log-enabled", nullptr, 0, &server.crashlog_enabled, 1), /* hook: updateSighandlerEnabled */
    createBoolConfig("crash-memcheck-enabled", nullptr, 0, &server.memcheck_enabled, 1),
    createBoolConfig("use-exit-on-panic", nullptr, 0, &server.use_exit_on_panic, 0),
    createBoolConfig("disable-thp", nullptr, 0, &server.disable_thp, 1),
    createBoolConfig("cluster-allow-replica-migration", nullptr, 0, &server.cluster_allow_replica_migration, 1),
    createBoolConfig("replica-announced", nullptr, 0, &server.replica_announced, 1),

    createStringConfig("aclfile", nullptr, IMMUTABLE_CONFIG, &server.acl_filename, ""),
    createStringConfig("unixsocket", nullptr, IMMUTABLE_CONFIG | EMPTY_STRING_IS_NULL, &server.unixsocket, nullptr),
    createStringConfig("pidfile", nullptr, IMMUTABLE_CONFIG | EMPTY_STRING_IS_NULL, &server.pidfile, nullptr),
    createStringConfig("replica-announce-ip", "slave-announce-ip", EMPTY_STRING_IS_NULL, &server.slave_announce_ip, nullptr),
    createStringConfig("masteruser", nullptr, SENSITIVE_CONFIG | EMPTY_STRING_IS_NULL, &server.masteruser, nullptr),
    createStringConfig("cluster-announce-ip", nullptr, EMPTY_STRING_IS_NULL, &server.cluster_announce_ip, nullptr),
    createStringConfig("syslog-ident", nullptr, IMMUTABLE_CONFIG, &server.syslog_ident, "zolva"),
    createStringConfig("dbfilename", nullptr, 0, &server.zdb_filename, "dump.zdb", isValidDBfilename),
    createStringConfig("appendfilename", nullptr, IMMUTABLE_CONFIG, &server.aof_filename, "appendonly.aof", isValidAOFfilename),
    createStringConfig("server_cpulist", nullptr, IMMUTABLE_CONFIG | EMPTY_STRING_IS_NULL, &server.server_cpulist, nullptr),
    createStringConfig("bio_cpulist", nullptr, IMMUTABLE_CONFIG | EMPTY_STRING_IS_NULL, &server.bio_cpulist, nullptr),
    createStringConfig("aof_rewrite_cpulist", nullptr, IMMUTABLE_CONFIG | EMPTY_STRING_IS_NULL, &server.aof_rewrite_cpulist, nullptr),
    createStringConfig("bgsave_cpulist", nullptr, IMMUTABLE_CONFIG | EMPTY_STRING_IS_NULL, &server.bgsave_cpulist, nullptr),
    createStringConfig("ignore-warnings", nullptr, 0, &server.ignore_warnings, ""),
    createStringConfig("proc-title-template", nullptr, 0, &server.proc_title_template, CONFIG_DEFAULT_PROC_TITLE_TEMPLATE,
                       isValidProcTitleTemplate), /* hook: updateProcTitleTemplate */
    createSDSConfig("masterauth", nullptr, SENSITIVE_CONFIG | EMPTY_STRING_IS_NULL, &server.masterauth, nullptr),
    createSDSConfig("requirepass", nullptr, SENSITIVE_CONFIG | EMPTY_STRING_IS_NULL, &server.requirepass, nullptr), /* hook: updateRequirePass */

    createEnumConfig("supervised", nullptr, IMMUTABLE_CONFIG, supervised_mode_enum, &server.supervised_mode, SUPERVISED_NONE),
    createEnumConfig("syslog-facility", nullptr, IMMUTABLE_CONFIG, syslog_facility_enum, &server.syslog_facility, LOG_LOCAL0),
    createEnumConfig("repl-diskless-load", nullptr, 0, repl_diskless_load_enum, &server.repl_diskless_load, REPL_DISKLESS_LOAD_DISABLED),
    createEnumConfig("loglevel", nullptr, 0, loglevel_enum, &server.verbosity, LL_NOTICE),
    createEnumConfig("maxmemory-policy", nullptr, 0, maxmemory_policy_enum, &server.maxmemory_policy, MAXMEMORY_NO_EVICTION),
    createEnumConfig("appendfsync", nullptr, 0, aof_fsync_enum, &server.aof_fsync, AOF_FSYNC_EVERYSEC),
    createEnumConfig("oom-score-adj", nullptr, 0, oom_score_adj_enum, &server.oom_score_adj, OOM_SCORE_ADJ_NO), /* hook: updateOOMScoreAdj */
    createEnumConfig("acl-pubsub-default", nullptr, 0, acl_pubsub_default_enum, &server.acl_pubsub_default, ACL_PUBSUB_DEFAULT_ALLCHANNELS),
    createEnumConfig("sanitize-dump-payload", nullptr, 0, sanitize_dump_payload_enum, &server.sanitize_dump_payload, SANITIZE_DUMP_NO),

    /* int */
    createNumericConfig("databases", nullptr, IMMUTABLE_CONFIG, &server.dbnum, 1, INT_MAX, 16),
    createNumericConfig("port", nullptr, 0, &server.port, 0, 65535, 6379), /* hook: updatePort */
    createNumericConfig("io-threads", nullptr, IMMUTABLE_CONFIG, &server.io_threads_num, 1, 128, 1),
    createNumericConfig("auto-aof-rewrite-percentage", nullptr, 0, &server.aof_rewrite_perc, 0, INT_MAX, 100),
    createNumericConfig("cluster-replica-validity-factor", "cluster-slave-validity-factor", 0, &server.cluster_slave_validity_factor, 0, INT_MAX, 10),
    createNumericConfig("list-max-ziplist-size", nullptr, 0, &server.list_max_ziplist_size, INT_MIN, INT_MAX, -2),
    createNumericConfig("tcp-keepalive", nullptr, 0, &server.tcpkeepalive, 0, INT_MAX, 300),
    createNumericConfig("cluster-migration-barrier", nullptr, 0, &server.cluster_migration_barrier, 0, INT_MAX, 1),
    createNumericConfig("active-defrag-cycle-min", nullptr, 0, &server.active_defrag_cycle_min, 1, 99, 1),
    createNumericConfig("active-defrag-cycle-max", nullptr, 0, &server.active_defrag_cycle_max, 1, 99, 25),
    createNumericConfig("active-defrag-threshold-lower", nullptr, 0, &server.active_defrag_threshold_lower, 0, 1000, 10),
    createNumericConfig("active-defrag-threshold-upper", nullptr, 0, &server.active_defrag_threshold_upper, 0, 1000, 100),
    createNumericConfig("lfu-log-factor", nullptr, 0, &server.lfu_log_factor, 0, INT_MAX, 10),
    createNumericConfig("lfu-decay-time", nullptr, 0, &server.lfu_decay_time, 0, INT_MAX, 1),
    createNumericConfig("replica-priority", "slave-priority", 0, &server.slave_priority, 0, INT_MAX, 100),
    createNumericConfig("repl-diskless-sync-delay", nullptr, 0, &server.repl_diskless_sync_delay, 0, INT_MAX, 5),
    createNumericConfig("maxmemory-samples", nullptr, 0, &server.maxmemory_samples, 1, INT_MAX, 5),
    createNumericConfig("maxmemory-eviction-tenacity", nullptr, 0, &server.maxmemory_eviction_tenacity, 0, 100, 10),
    createNumericConfig("timeout", nullptr, 0, &server.maxidletime, 0, INT_MAX, 0),
    createNumericConfig("replica-announce-port", "slave-announce-port", 0, &server.slave_announce_port, 0, 65535, 0),
    createNumericConfig("tcp-backlog", nullptr, IMMUTABLE_CONFIG, &server.tcp_backlog, 0, INT_MAX, 511),
    createNumericConfig("cluster-announce-bus-port", nullptr, 0, &server.cluster_announce_bus_port, 0, 65535, 0),
    createNumericConfig("cluster-announce-port", nullptr, 0, &server.cluster_announce_port, 0, 65535, 0),
    createNumericConfig("cluster-announce-tls-port", nullptr, 0, &server.cluster_announce_tls_port, 0, 65535, 0),
    createNumericConfig("repl-timeout", nullptr, 0, &server.repl_timeout, 1, INT_MAX, 60),
    createNumericConfig("repl-ping-replica-period", "repl-ping-slave-period", 0, &server.repl_ping_slave_period, 1, INT_MAX, 10),
    createNumericConfig("list-compress-depth", nullptr, 0, &server.list_compress_depth, 0, INT_MAX, 0),
    createNumericConfig("zdb-key-save-delay", nullptr, 0, &server.zdb_key_save_delay, INT_MIN, INT_MAX, 0),
    createNumericConfig("key-load-delay", nullptr, 0, &server.key_load_delay, INT_MIN, INT_MAX, 0),
    createNumericConfig("active-expire-effort", nullptr, 0, &server.active_expire_effort, 1, 10, 1),
    createNumericConfig("hz", nullptr, 0, &server.config_hz, 0, INT_MAX, CONFIG_DEFAULT_HZ, nullptr, updateHZ),
    createNumericConfig("min-replicas-to-write", "min-slaves-to-write", 0, &server.repl_min_slaves_to_write, 0, INT_MAX, 0), /* hook: updateGoodSlaves */
    createNumericConfig("min-replicas-max-lag", "min-slaves-max-lag", 0, &server.repl_min_slaves_max_lag, 0, INT_MAX, 10), /* hook: updateGoodSlaves */

    /* unsigned int */
    createNumericConfig("maxclients", nullptr, 0, &server.maxclients, 1, UINT_MAX, 10000), /* hook: updateMaxclients */

    /* long / long long / unsigned long long */
    createNumericConfig("active-defrag-max-scan-fields", nullptr, 0, &server.active_defrag_max_scan_fields, 1, LLONG_MAX, 1000),
    createNumericConfig("slowlog-max-len", nullptr, 0, &server.slowlog_max_len, 0, LLONG_MAX, 128),
    createNumericConfig("acllog-max-len", nullptr, 0, &server.acllog_max_len, 0, LLONG_MAX, 128),
    createNumericConfig("lua-time-limit", nullptr, 0, &server.lua_time_limit, 0, LLONG_MAX, 5000),
    createNumericConfig("cluster-node-timeout", nullptr, 0, &server.cluster_node_timeout, 0, LLONG_MAX, 15000),
    createNumericConfig("slowlog-log-slower-than", nullptr, 0, &server.slowlog_log_slower_than, -1, LLONG_MAX, 10000),
    createNumericConfig("latency-monitor-threshold", nullptr, 0, &server.latency_monitor_threshold, 0, LLONG_MAX, 0),
    createNumericConfig("proto-max-bulk-len", nullptr, MEMORY_CONFIG, &server.proto_max_bulk_len, 1024 * 1024, LLONG_MAX, 512ll * 1024 * 1024),
    createNumericConfig("stream-node-max-entries", nullptr, 0, &server.stream_node_max_entries, 0, LLONG_MAX, 100),
    createNumericConfig("repl-backlog-size", nullptr, MEMORY_CONFIG, &server.repl_backlog_size, 1, LLONG_MAX, 1024 * 1024), /* hook: updateReplBacklogSize */
    createNumericConfig("maxmemory", nullptr, MEMORY_CONFIG, &server.maxmemory, 0, ULLONG_MAX, 0), /* hook: updateMaxmemory */

    /* size_t */
    createNumericConfig("hash-max-ziplist-entries", nullptr, 0, &server.hash_max_ziplist_entries, 0, LLONG_MAX, 512),
    createNumericConfig("set-max-intset-entries", nullptr, 0, &server.set_max_intset_entries, 0, LLONG_MAX, 512),
    createNumericConfig("zset-max-ziplist-entries", nullptr, 0, &server.zset_max_ziplist_entries, 0, LLONG_MAX, 128),
    createNumericConfig("active-defrag-ignore-bytes", nullptr, MEMORY_CONFIG, &server.active_defrag_ignore_bytes, 1, LLONG_MAX, 100 << 20),
    createNumericConfig("hash-max-ziplist-value", nullptr, MEMORY_CONFIG, &server.hash_max_ziplist_value, 0, LLONG_MAX, 64),
    createNumericConfig("stream-node-max-bytes", nullptr, MEMORY_CONFIG, &server.stream_node_max_bytes, 0, LLONG_MAX, 4096),
    createNumericConfig("zset-max-ziplist-value", nullptr, MEMORY_CONFIG, &server.zset_max_ziplist_value, 0, LLONG_MAX, 64),
    createNumericConfig("hll-sparse-max-bytes", nullptr, MEMORY_CONFIG, &server.hll_sparse_max_bytes, 0, LLONG_MAX, 3000),
    createNumericConfig("tracking-table-max-keys", nullptr, 0, &server.tracking_table_max_keys, 0, LLONG_MAX, 1000000),
    createNumericConfig("client-query-buffer-limit", nullptr, MEMORY_CONFIG, &server.client_max_querybuf_len, 1024 * 1024, LLONG_MAX, 1024 * 1024 * 1024),

    /* time_t, off_t */
    createNumericConfig("repl-backlog-ttl", nullptr, 0, &server.repl_backlog_time_limit, 0, LLONG_MAX, 60 * 60),
    createNumericConfig("auto-aof-rewrite-min-size", nullptr, MEMORY_CONFIG, &server.aof_rewrite_min_size, 0, LLONG_MAX, 64 * 1024 * 1024),

    /* TLS */
    createNumericConfig("tls-port", nullptr, 0, &server.tls_port, 0, 65535, 0), /* hook: updateTLSPort */
    createNumericConfig("tls-session-cache-size", nullptr, 0, &server.tls_ctx_config.session_cache_size, 0, INT_MAX, 20 * 1024), /* hook: updateTlsCfgInt */
    createNumericConfig("tls-session-cache-timeout", nullptr, 0, &server.tls_ctx_config.session_cache_timeout, 0, INT_MAX, 300), /* hook: updateTlsCfgInt */
    createBoolConfig("tls-cluster", nullptr, 0, &server.tls_cluster, 0), /* hook: updateTlsCfgBool */
    createBoolConfig("tls-replication", nullptr, 0, &server.tls_replication, 0), /* hook: updateTlsCfgBool */
    createEnumConfig("tls-auth-clients", nullptr, 0, tls_auth_clients_enum, &server.tls_auth_clients, TLS_CLIENT_AUTH_YES),
    createBoolConfig("tls-prefer-server-ciphers", nullptr, 0, &server.tls_ctx_config.prefer_server_ciphers, 0), /* hook: updateTlsCfgBool */
    createBoolConfig("tls-session-caching", nullptr, 0, &server.tls_ctx_config.session_caching, 1), /* hook: updateTlsCfgBool */
    /* hook of every TLS text: updateTlsCfg */
    createStringConfig("tls-cert-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.cert_file, nullptr),
    createStringConfig("tls-key-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.key_file, nullptr),
    createStringConfig("tls-key-file-pass", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.key_file_pass, nullptr),
    createStringConfig("tls-client-cert-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.client_cert_file, nullptr),
    createStringConfig("tls-client-key-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.client_key_file, nullptr),
    createStringConfig("tls-client-key-file-pass", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.client_key_file_pass, nullptr),
    createStringConfig("tls-dh-params-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.dh_params_file, nullptr),
    createStringConfig("tls-ca-cert-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.ca_cert_file, nullptr),
    createStringConfig("tls-ca-cert-dir", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.ca_cert_dir, nullptr),
    createStringConfig("tls-protocols", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.protocols, nullptr),
    createStringConfig("tls-ciphers", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.ciphers, nullptr),
    createStringConfig("tls-ciphersuites", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.ciphersuites, nullptr),

    /* End of the table. */
    {nullptr, nullptr, 0, CONFIG_TYPE_BOOL, nullptr, nullptr, nullptr, false, nullptr, 0, nullptr, 0, 0, nullptr, nullptr},
};

// Linear search that ignores case, matching either the name or the alias, so "slave-read-only" and
// "replica-read-only" return the same row; null for a name not in the table.
const standardConfig *lookupConfig(const char *name) {
    for (const standardConfig *c = configs; c->name; c++)
        if (!strcasecmp(name, c->name) || (c->alias && !strcasecmp(name, c->alias))) return c;
    return nullptr;
}

/* ------------------------------------------------------------------------ */
/* Init and set, per type                                                   */
/* ------------------------------------------------------------------------ */

static void replaceString(const standardConfig *c, const char *value) {
    // The previous string is freed before the copy is stored, so configInitValue can run again on
    // an initialised field.
    char **field = static_cast<char **>(c->field);
    zfree(*field);
    *field = value ? zstrdup(value) : nullptr;
}

// The sds counterpart of replaceString; a null value leaves the field null.
static void replaceSds(const standardConfig *c, const char *value) {
    sds *field = static_cast<sds *>(c->field);
    sdsfree(*field);
    *field = value ? sdsnew(value) : nullptr;
}

// Integer-like types go through the row's store function, so the field's real width is respected;
// a null default_str leaves a string field null.
void configInitValue(const standardConfig *c) {
    switch (c->type) {
    case CONFIG_TYPE_BOOL:
    case CONFIG_TYPE_ENUM:
    case CONFIG_TYPE_NUMERIC: c->store(c->field, c->default_ll); break;
    case CONFIG_TYPE_STRING: replaceString(c, c->default_str); break;
    case CONFIG_TYPE_SDS: replaceSds(c, c->default_str); break;
    }
}

/* "argument must be one of the following: " and every name, cut to fit the
 * error buffer. */
static const char *enumErrorText(const configEnum *ce) {
    // The text lives in a static buffer, so each call overwrites what an earlier call returned;
    // callers use it before another error is built.
    static char buf[CONFIG_ERRBUF_SIZE];
    size_t len = static_cast<size_t>(snprintf(buf, sizeof(buf), "argument must be one of the following: "));
    // Stops once the buffer is full; snprintf truncates the last name written, so a long list ends
    // mid-name instead of overflowing.
    for (const configEnum *e = ce; e->name && len < sizeof(buf) - 1; e++) {
        int n = snprintf(buf + len, sizeof(buf) - len, "%s%s", e == ce ? "" : ", ", e->name);
        if (n < 0) break;
        len += static_cast<size_t>(n);
    }
    return buf;
}

// Parses into *res and checks the row's bounds; on failure *err points at a literal or at a static
// buffer that the next failing call overwrites.
static int numericParse(const standardConfig *c, sds value, long long *res, const char **err) {
    static char buf[CONFIG_ERRBUF_SIZE];
    // Memory rows accept unit suffixes via memtoll, so "64mb" gives 67108864; a negative result is
    // refused even where the row's lower bound would allow it.
    if (c->flags & MEMORY_CONFIG) {
        int memerr = 0;
        *res = memtoll(value, &memerr);
        if (memerr || *res < 0) {
            *err = "argument must be a memory value";
            return 0;
        }
    } else if (!string2ll(value, sdslen(value), res)) {
        *err = "argument couldn't be parsed into an integer";
        return 0;
    }

    // Unsigned rows compare as unsigned: maxmemory's upper bound is stored as -1, but cast back it
    // is ULLONG_MAX, so 4gb passes where a signed compare would reject it.
    if (c->is_unsigned) {
        auto v = static_cast<unsigned long long>(*res);
        auto lo = static_cast<unsigned long long>(c->lower), hi = static_cast<unsigned long long>(c->upper);
        if (v < lo || v > hi) {
            snprintf(buf, sizeof(buf), "argument must be between %llu and %llu inclusive", lo, hi);
            *err = buf;
            return 0;
        }
    } else if (*res < c->lower || *res > c->upper) {
        snprintf(buf, sizeof(buf), "argument must be between %lld and %lld inclusive", c->lower, c->upper);
        *err = buf;
        return 0;
    }
    return 1;
}

/* Common tail of the yes/no, enumeration and numeric setters. */
static int setIntegerValue(const standardConfig *c, long long v, int use_hook, const char **err) {
    // The validator sees the new value before anything is written, so a refused value leaves the
    // field untouched.
    configValue nv, prev;
    nv.ll = v;
    if (c->is_valid && !c->is_valid(nv, err)) return 0;
    prev.ll = c->load(c->field);
    c->store(c->field, v);
    // Hooks run only when use_hook is set; file loading passes 0, so a hook's side effects happen
    // only on run-time changes.
    if (use_hook && c->update && !c->update(nv, prev, err)) {
        // A failing hook gets the old value put back, so the field never keeps a value its
        // subsystem refused.
        c->store(c->field, prev.ll);
        return 0;
    }
    return 1;
}

// Ownership: on success the field owns a fresh copy of value and the old string is freed; on
// failure the field is back to its old string and the copy is freed.
static int setStringValue(const standardConfig *c, sds value, int use_hook, const char **err) {
    // With EMPTY_STRING_IS_NULL, an empty argument clears the option, so `pidfile ""` leaves
    // server.pidfile null rather than empty.
    if ((c->flags & EMPTY_STRING_IS_NULL) && sdslen(value) == 0) value = nullptr;
    configValue nv, prev;
    nv.str = value;
    if (c->is_valid && !c->is_valid(nv, err)) return 0;

    char **sfield = static_cast<char **>(c->field);
    sds *dfield = static_cast<sds *>(c->field);
    bool is_sds = c->type == CONFIG_TYPE_SDS;
    prev.str = is_sds ? *dfield : *sfield;
    if (is_sds)
        *dfield = value ? sdsdup(value) : nullptr;
    else
        *sfield = value ? zstrdup(value) : nullptr;
    // The hook is given the field's own copy rather than the caller's sds, so a pointer it keeps
    // stays valid after the caller frees its argument.
    nv.str = is_sds ? *dfield : *sfield;

    if (use_hook && c->update && !c->update(nv, prev, err)) {
        if (is_sds) {
            sdsfree(*dfield);
            *dfield = const_cast<sds>(prev.str);
        } else {
            zfree(*sfield);
            *sfield = const_cast<char *>(prev.str);
        }
        return 0;
    }
    // The old string is freed only after the hook has accepted the new one, because the rollback
    // above needs it.
    if (is_sds)
        sdsfree(const_cast<sds>(prev.str));
    else
        zfree(const_cast<char *>(prev.str));
    return 1;
}

// Dispatches on the row's type to a parser and then to the shared setter; *err is cleared first,
// so a null error after a failure means no message was given.
int configSetValue(const standardConfig *c, sds value, int use_hook, const char **err) {
    *err = nullptr;
    switch (c->type) {
    case CONFIG_TYPE_BOOL: {
        int v = yesnotoi(value);
        if (v == -1) {
            *err = "argument must be 'yes' or 'no'";
            return 0;
        }
        return setIntegerValue(c, v, use_hook, err);
    }
    case CONFIG_TYPE_ENUM: {
        int v = configEnumGetValue(c->enum_names, value);
        // INT_MIN is the not-found result of configEnumGetValue, so the error lists every accepted
        // name.
        if (v == INT_MIN) {
            *err = enumErrorText(c->enum_names);
            return 0;
        }
        return setIntegerValue(c, v, use_hook, err);
    }
    case CONFIG_TYPE_NUMERIC: {
        long long v;
        if (!numericParse(c, value, &v, err)) return 0;
        return setIntegerValue(c, v, use_hook, err);
    }
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_SDS: return setStringValue(c, value, use_hook, err);
    }
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Save points, deferred lines, module queue                                */
/* ------------------------------------------------------------------------ */

void appendServerSaveParams(time_t seconds, int changes) {
    // The array grows by one entry per call, and entries keep the order in which they were added.
    server.saveparams = static_cast<zolvaServer::saveparam *>(
        zrealloc(server.saveparams, sizeof(zolvaServer::saveparam) * (server.saveparamslen + 1)));
    server.saveparams[server.saveparamslen].seconds = seconds;
    server.saveparams[server.saveparamslen].changes = changes;
    server.saveparamslen++;
}

// The pointer and the count are reset together so appendServerSaveParams starts from an empty
// array.
void resetServerSaveParams(void) {
    zfree(server.saveparams);
    server.saveparams = nullptr;
    server.saveparamslen = 0;
}

// At least one slot is allocated, so a line with no extra arguments still yields a valid pointer
// that freeArgv can free.
static sds *dupArgv(sds *argv, int argc) {
    sds *copy = static_cast<sds *>(zmalloc(sizeof(sds) * (argc > 0 ? argc : 1)));
    for (int j = 0; j < argc; j++) copy[j] = sdsdup(argv[j]);
    return copy;
}

static void freeArgv(sds *argv, int argc) {
    for (int j = 0; j < argc; j++) sdsfree(argv[j]);
    zfree(argv);
}

// Destroys a deferred line together with its own copies of the text and the arguments.
void configDeferredLineFree(void *ptr) {
    auto *l = static_cast<configDeferredLine *>(ptr);
    sdsfree(l->line);
    freeArgv(l->argv, l->argc);
    zfree(l);
}

// The line and its arguments are copied because parseConfigText frees its split strings as soon as
// the line has been applied.
static void deferLine(list *to, int linenum, const char *line, sds *argv, int argc) {
    auto *l = static_cast<configDeferredLine *>(zmalloc(sizeof(configDeferredLine)));
    l->linenum = linenum;
    l->line = sdsnew(line);
    l->argc = argc;
    l->argv = dupArgv(argv, argc);
    listAddNodeTail(to, l);
}

// Destroys a queued module load together with its path and argument copies.
void moduleLoadQueueEntryFree(void *ptr) {
    auto *e = static_cast<moduleLoadQueueEntry *>(ptr);
    sdsfree(e->path);
    freeArgv(e->argv, e->argc);
    zfree(e);
}

/* Takes ownership of path; the arguments are copied. */
void queueLoadModule(sds path, sds *argv, int argc) {
    // Entries keep the order of the loadmodule lines, since each is appended at the tail.
    auto *e = static_cast<moduleLoadQueueEntry *>(zmalloc(sizeof(moduleLoadQueueEntry)));
    e->path = path;
    e->argc = argc;
    e->argv = dupArgv(argv, argc);
    listAddNodeTail(server.loadmodule_queue, e);
}

// Any earlier list is released and a new empty one gets the free method, so a second
// initConfigValues starts from empty lists.
static list *freshList(list *old, void (*free_method)(void *)) {
    if (old) listRelease(old);
    list *l = listCreate();
    listSetFreeMethod(l, free_method);
    return l;
}

/* ------------------------------------------------------------------------ */
/* Defaults                                                                 */
/* ------------------------------------------------------------------------ */

static void setClientBufferLimits(int cls, unsigned long long hard, unsigned long long soft, time_t seconds) {
    // Sets one client class's hard, soft and soft-duration output limits in one step.
    server.client_obuf_limits[cls].hard_limit_bytes = hard;
    server.client_obuf_limits[cls].soft_limit_bytes = soft;
    server.client_obuf_limits[cls].soft_limit_seconds = seconds;
}

// Rewrites every default, freeing strings left by an earlier run, so it can be called again to
// start from a clean state before parsing.
void initConfigValues(void) {
    for (const standardConfig *c = configs; c->name; c++) configInitValue(c);

    zfree(server.logfile);
    server.logfile = zstrdup("");
    // Freeing the old bind addresses before zeroing the count keeps a second call from losing
    // them.
    for (int j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
    server.bindaddr_count = 0;
    server.unixsocketperm = 0;

    // Default snapshot points: 3600 seconds with 1 change, 300 seconds with 100 changes, 60
    // seconds with 10000 changes; the first save line of a text drops them.
    resetServerSaveParams();
    appendServerSaveParams(60 * 60, 1);
    appendServerSaveParams(300, 100);
    appendServerSaveParams(60, 10000);

    // Normal clients get zero limits; replicas get 256 MiB hard and 64 MiB soft for 60 seconds;
    // pub/sub clients get 32 MiB hard and 8 MiB soft for 60 seconds.
    setClientBufferLimits(CLIENT_TYPE_NORMAL, 0, 0, 0);
    setClientBufferLimits(CLIENT_TYPE_SLAVE, 256ull << 20, 64ull << 20, 60);
    setClientBufferLimits(CLIENT_TYPE_PUBSUB, 32ull << 20, 8ull << 20, 60);

    // These ascend from master to replica to background child, which is the order
    // directiveOomScoreAdjValues warns about when a line breaks it.
    server.oom_score_adj_values[CONFIG_OOM_MASTER] = 0;
    server.oom_score_adj_values[CONFIG_OOM_REPLICA] = 200;
    server.oom_score_adj_values[CONFIG_OOM_BGCHILD] = 800;
    server.notify_keyspace_events = 0;

    zfree(server.masterhost);
    server.masterhost = nullptr;
    server.masterport = CONFIG_DEFAULT_MASTER_PORT;
    zfree(server.cluster_configfile);
    server.cluster_configfile = zstrdup(CONFIG_DEFAULT_CLUSTER_CONFIG_FILE);
    server.active_expire_enabled = 1;

    // These lists must exist before parsing, because directives append to them without checking
    // for null.
    server.loadmodule_queue = freshList(server.loadmodule_queue, moduleLoadQueueEntryFree);
    configUserLines = freshList(configUserLines, configDeferredLineFree);
    configRenameCommandLines = freshList(configRenameCommandLines, configDeferredLineFree);
    configSentinelLines = freshList(configSentinelLines, configDeferredLineFree);
}

/* ------------------------------------------------------------------------ */
/* Special directives                                                       */
/* ------------------------------------------------------------------------ */

/* State of one parse, shared with the files it includes. */
struct configParseState {
    // Raised and lowered around each include, so it counts only the files open at the moment.
    int depth;              // include nesting, 0 for the main text
    // Line of the last replicaof that set a master, kept so the cluster-mode check can blame it
    // after the whole text has been read.
    int replicaof_linenum;  // where the master now configured was set
    // Owned copy of that line's text, replaced on each replicaof and freed by
    // configLoadFromString.
    sds replicaof_line;
};

/* What a special directive sees of its line. */
struct configDirectiveLine {
    sds *argv;
    int argc;
    int linenum;
    const char *line;
    configParseState *state;
    // Points at a flag local to one parseConfigText call, so an included file's first save line
    // also drops the points set before the include.
    bool *save_seen;  // per parsed text: the first "save" line drops the earlier points
    // Shared with every nested parse, so an error in an included file reaches the top-level caller
    // unchanged.
    configLoadError *error;
};

/* C_OK, or C_ERR with the error filled (see lineError). */
typedef int (*configDirectiveProc)(const configDirectiveLine &l);

// Declared ahead because directiveInclude calls back into the parser to read included files.
static int parseConfigText(const char *config, configParseState *state, configLoadError *error);
static void setLoadError(configLoadError *e, int linenum, const char *line, sds msg);

/* Reports msg (a new sds, consumed) against the directive's own line. */
static int lineError(const configDirectiveLine &l, sds msg) {
    // Always returns C_ERR, so a handler can report a failure and return in one statement.
    setLoadError(l.error, l.linenum, l.line, msg);
    return C_ERR;
}

/* Strict decimal integer within [lo, hi]. */
static bool parseBoundedLL(const char *s, long long lo, long long hi, long long *out) {
    // string2ll rejects signs, spaces or trailing text it does not accept, and the range check
    // comes after, so "65536" fails with bounds 0 and 65535.
    long long v;
    if (!string2ll(s, strlen(s), &v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

/* Class names accepted by client-output-buffer-limit. */
static int clientTypeByName(const char *name) {
    // "slave" and "replica" name the same class; "master" is recognised here only so the caller
    // can refuse it with its own message.
    if (!strcasecmp(name, "normal")) return CLIENT_TYPE_NORMAL;
    if (!strcasecmp(name, "slave") || !strcasecmp(name, "replica")) return CLIENT_TYPE_SLAVE;
    if (!strcasecmp(name, "pubsub")) return CLIENT_TYPE_PUBSUB;
    if (!strcasecmp(name, "master")) return CLIENT_TYPE_MASTER;
    return -1;
}

/* Keyspace-notification class letters; -1 for a letter outside the set. */
static int keyspaceEventsFromString(const char *classes) {
    static const struct {
        char letter;
        int bits;
    } table[] = {{'K', 1},   {'E', 2},   {'g', 4},    {'$', 8},    {'l', 16},   {'s', 32},    {'h', 64},
                 {'z', 128}, {'x', 256}, {'e', 512},  {'t', 1024}, {'m', 2048}, {'d', 8192}, {'A', 10236}};
    // Letters are OR-ed together, so repeated letters are harmless and an empty string yields 0;
    // any letter outside the table makes the whole string invalid.
    int flags = 0;
    for (const char *p = classes; *p; p++) {
        bool found = false;
        for (const auto &t : table) {
            if (t.letter == *p) {
                flags |= t.bits;
                found = true;
                break;
            }
        }
        if (!found) return -1;
    }
    return flags;
}

// The table entry guarantees at least one address; the count is checked before anything is freed,
// so a line with too many addresses keeps the old list.
static int directiveBind(const configDirectiveLine &l) {
    int count = l.argc - 1;
    if (count > CONFIG_BINDADDR_MAX) return lineError(l, sdsnew("Too many bind addresses specified"));
    // The previous addresses are freed first, so a later bind line replaces an earlier one instead
    // of adding to it.
    for (int j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
    for (int j = 0; j < count; j++) server.bindaddr[j] = zstrdup(l.argv[j + 1]);
    server.bindaddr_count = count;
    return C_OK;
}

static int directiveUnixsocketperm(const configDirectiveLine &l) {
    const char *s = l.argv[1];
    char *end;
    errno = 0;
    // Base 8, so "700" gives 0700; an empty string, trailing characters, overflow or a value above
    // 0777 is refused.
    long perm = strtol(s, &end, 8);
    if (s[0] == '\0' || *end != '\0' || errno || perm < 0 || perm > 0777)
        return lineError(l, sdsnew("Invalid socket file permissions"));
    server.unixsocketperm = static_cast<mode_t>(perm);
    return C_OK;
}

static int directiveSave(const configDirectiveLine &l) {
    long long seconds = 0, changes = 0;
    // Both numbers are checked before any state changes, so a bad save line leaves the save points
    // as they were.
    if (l.argc == 3 && (!parseBoundedLL(l.argv[1], 1, LLONG_MAX, &seconds) ||
                        !parseBoundedLL(l.argv[2], 0, INT_MAX, &changes)))
        return lineError(l, sdsnew("Invalid save parameters"));

    if (!*l.save_seen) {
        /* Save lines replace the defaults rather than adding to them. */
        *l.save_seen = true;
        resetServerSaveParams();
    }
    // With one argument, only an empty string clears the points.
    if (l.argc == 3)
        appendServerSaveParams(static_cast<time_t>(seconds), static_cast<int>(changes));
    else if (l.argv[1][0] == '\0')
        resetServerSaveParams();
    return C_OK;
}

static int directiveDir(const configDirectiveLine &l) {
    // The working directory changes during the parse, so relative paths in later lines, such as
    // include and logfile, resolve against it; a failure here ends the process instead of
    // reporting a line error.
    if (chdir(l.argv[1]) == -1) {
        serverLog(LL_WARNING, "Can't chdir to '%s': %s", l.argv[1], strerror(errno));
        exit(1);
    }
    return C_OK;
}

static int directiveLogfile(const configDirectiveLine &l) {
    // An empty name skips the check and is stored as is, the same as the default set by
    // initConfigValues.
    if (l.argv[1][0] != '\0') {
        /* Fail now rather than lose every log line later. */
        FILE *fp = fopen(l.argv[1], "a");
        if (!fp) return lineError(l, sdscatprintf(sdsempty(), "Can't open the log file: %s", strerror(errno)));
        fclose(fp);
    }
    zfree(server.logfile);
    server.logfile = zstrdup(l.argv[1]);
    return C_OK;
}

/* Whole file as one string, or null with errno set. */
static sds readConfigFile(FILE *fp) {
    // Reads in 4 KiB blocks until end of file; an empty file yields an empty string rather than
    // null.
    sds content = sdsempty();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) content = sdscatlen(content, buf, n);
    if (ferror(fp)) {
        int saved = errno;
        sdsfree(content);
        // ferror can be set with errno still 0, so EIO stands in to give callers a message for
        // strerror.
        errno = saved ? saved : EIO;
        return nullptr;
    }
    return content;
}

static sds readConfigFileByName(const char *filename) {
    FILE *fp = fopen(filename, "r");
    if (!fp) return nullptr;
    sds content = readConfigFile(fp);
    // fclose may change errno, so the value from the open or the read is saved and restored for
    // the caller's message.
    int saved = errno;
    fclose(fp);
    errno = saved;
    return content;
}

/* Errors inside the included file are reported with its own line numbers. */
static int directiveInclude(const configDirectiveLine &l) {
    // With a depth cap of 32, a file that includes itself fails with a line error instead of
    // recursing without end.
    if (l.state->depth >= CONFIG_MAX_INCLUDE_DEPTH)
        return lineError(l, sdsnew("Too many nested include directives (is a file including itself?)"));
    sds content = readConfigFileByName(l.argv[1]);
    if (!content)
        return lineError(l, sdscatprintf(sdsempty(), "Fatal error, can't open config file '%s': %s", l.argv[1],
                                         strerror(errno)));
    // The included text shares the parse state, so a replicaof inside it counts for the
    // cluster-mode check made after the main text.
    l.state->depth++;
    // The inner parse fills the error itself, so returning its result keeps the included file's
    // line and text in the report.
    int res = parseConfigText(content, l.state, l.error);
    l.state->depth--;
    sdsfree(content);
    return res;
}

static int directiveReplicaof(const configDirectiveLine &l) {
    configParseState *st = l.state;
    // "no one", in any case, clears the master; the port is left as it was, and the recorded
    // replicaof line is kept, but the cluster check only looks at it while a master is set.
    if (!strcasecmp(l.argv[1], "no") && !strcasecmp(l.argv[2], "one")) {
        zfree(server.masterhost);
        server.masterhost = nullptr;
        return C_OK;
    }
    long long port;
    // The port is checked before the host is replaced, so an invalid line keeps the previous
    // master.
    if (!parseBoundedLL(l.argv[2], 0, 65535, &port)) return lineError(l, sdsnew("Invalid master port"));
    zfree(server.masterhost);
    server.masterhost = zstrdup(l.argv[1]);
    server.masterport = static_cast<int>(port);
    st->replicaof_linenum = l.linenum;
    sdsfree(st->replicaof_line);
    st->replicaof_line = sdsnew(l.line);
    return C_OK;
}

// Accepted and discarded, so a text containing these lines still loads.
static int directiveIgnored(const configDirectiveLine &) { return C_OK; }

// Only stored here; the commands are renamed when the deferred list is processed.
static int directiveRenameCommand(const configDirectiveLine &l) {
    deferLine(configRenameCommandLines, l.linenum, l.line, l.argv, l.argc);
    return C_OK;
}

// Replaces the default name set by initConfigValues.
static int directiveClusterConfigFile(const configDirectiveLine &l) {
    zfree(server.cluster_configfile);
    server.cluster_configfile = zstrdup(l.argv[1]);
    return C_OK;
}

static int directiveClientOutputBufferLimit(const configDirectiveLine &l) {
    int cls = clientTypeByName(l.argv[1]);
    // Unknown names and "master" are refused alike, since master clients have no buffer limits
    // here.
    if (cls == -1 || cls == CLIENT_TYPE_MASTER)
        return lineError(l, sdsnew("Unrecognized client limit class: the user specified an invalid one, or 'master' which has no "
                      "buffer limits."));
    int hard_err = 0, soft_err = 0;
    // Both limits accept memory units, so "256mb" gives 268435456; the seconds field is a plain
    // integer.
    long long hard = memtoll(l.argv[2], &hard_err);
    long long soft = memtoll(l.argv[3], &soft_err);
    if (hard_err || soft_err || hard < 0 || soft < 0) return lineError(l, sdsnew("argument must be a memory value"));
    long long seconds;
    if (!string2ll(l.argv[4], strlen(l.argv[4]), &seconds))
        return lineError(l, sdsnew("argument couldn't be parsed into an integer"));
    if (seconds < 0) return lineError(l, sdsnew("Negative number of seconds in soft limit is invalid"));
    setClientBufferLimits(cls, static_cast<unsigned long long>(hard), static_cast<unsigned long long>(soft),
                          static_cast<time_t>(seconds));
    return C_OK;
}

static int directiveOomScoreAdjValues(const configDirectiveLine &l) {
    // The values are collected in a local array and copied only after all have parsed, so one bad
    // value leaves the stored ones unchanged.
    int values[CONFIG_OOM_COUNT];
    for (int j = 0; j < CONFIG_OOM_COUNT; j++) {
        long long v;
        if (!parseBoundedLL(l.argv[j + 1], -2000, 2000, &v))
            return lineError(l, sdsnew("Invalid oom-score-adj-values, elements must be between -2000 and 2000."));
        values[j] = static_cast<int>(v);
    }
    /* Unprivileged processes may only raise their score, so the child of a
     * replica must not end up below the replica itself, and so on. */
    if (values[CONFIG_OOM_REPLICA] < values[CONFIG_OOM_MASTER] ||
        values[CONFIG_OOM_BGCHILD] < values[CONFIG_OOM_REPLICA])
        serverLog(LL_WARNING, "The oom-score-adj-values configuration may not work for non-privileged processes! "
                              "Please consult the documentation.");
    for (int j = 0; j < CONFIG_OOM_COUNT; j++) server.oom_score_adj_values[j] = values[j];
    return C_OK;
}

static int directiveNotifyKeyspaceEvents(const configDirectiveLine &l) {
    // The mask replaces any earlier value; "" gives 0.
    int flags = keyspaceEventsFromString(l.argv[1]);
    if (flags == -1) return lineError(l, sdsnew("Invalid event class character. Use 'g$lshzxeA'."));
    server.notify_keyspace_events = flags;
    return C_OK;
}

// Kept whole for a later stage; the arguments are not checked here.
static int directiveUser(const configDirectiveLine &l) {
    deferLine(configUserLines, l.linenum, l.line, l.argv, l.argc);
    return C_OK;
}

static int directiveLoadmodule(const configDirectiveLine &l) {
    // The path is copied because queueLoadModule takes ownership of it; the arguments after it are
    // copied by the queue.
    queueLoadModule(sdsdup(l.argv[1]), l.argv + 2, l.argc - 2);
    return C_OK;
}

static int directiveSentinel(const configDirectiveLine &l) {
    // A bare "sentinel" line is accepted and ignored, even outside sentinel mode.
    if (l.argc == 1) return C_OK;
    if (!server.sentinel_mode) return lineError(l, sdsnew("sentinel directive while not in sentinel mode"));
    deferLine(configSentinelLines, l.linenum, l.line, l.argv, l.argc);
    return C_OK;
}

/* Argument counts exclude the directive; max -1 means no limit. A line with
 * another count is not this directive. */
static const struct {
    const char *name;
    // A directive whose argument count is outside these bounds falls through to the generic error
    // in applyConfigLine rather than reaching its handler.
    int min_args, max_args;
    configDirectiveProc proc;
} specialDirectives[] = {
    {"bind", 1, -1, directiveBind},
    {"unixsocketperm", 1, 1, directiveUnixsocketperm},
    {"save", 1, 2, directiveSave},
    {"dir", 1, 1, directiveDir},
    {"logfile", 1, 1, directiveLogfile},
    {"include", 1, 1, directiveInclude},
    {"replicaof", 2, 2, directiveReplicaof},
    {"slaveof", 2, 2, directiveReplicaof},
    {"list-max-ziplist-entries", 1, 1, directiveIgnored},
    {"list-max-ziplist-value", 1, 1, directiveIgnored},
    {"rename-command", 2, 2, directiveRenameCommand},
    {"cluster-config-file", 1, 1, directiveClusterConfigFile},
    {"client-output-buffer-limit", 4, 4, directiveClientOutputBufferLimit},
    {"oom-score-adj-values", 3, 3, directiveOomScoreAdjValues},
    {"notify-keyspace-events", 1, 1, directiveNotifyKeyspaceEvents},
    {"user", 1, -1, directiveUser},
    {"loadmodule", 1, -1, directiveLoadmodule},
    {"sentinel", 0, -1, directiveSentinel},
};

/* ------------------------------------------------------------------------ */
/* Parsing                                                                  */
/* ------------------------------------------------------------------------ */

void configLoadErrorReset(configLoadError *e) {
    // Callers must start from null fields: configLoadFromString sets them before the first parse,
    // since this frees whatever the fields hold.
    sdsfree(e->line);
    sdsfree(e->msg);
    e->line = nullptr;
    e->msg = nullptr;
    e->linenum = 0;
}

// Replaces any earlier error, so the report reflects the last failure set, which is the one that
// stopped parsing.
static void setLoadError(configLoadError *e, int linenum, const char *line, sds msg) {
    configLoadErrorReset(e);
    e->linenum = linenum;
    e->line = line ? sdsnew(line) : nullptr;
    e->msg = msg;
}

/* Applies one split line: C_OK, or C_ERR with the error filled. */
static int applyConfigLine(const configDirectiveLine &l) {
    // Table rows are looked up first, so a name in both the table and specialDirectives is handled
    // as a table option; a row takes exactly one argument.
    if (const standardConfig *c = lookupConfig(l.argv[0])) {
        if (l.argc != 2) return lineError(l, sdsnew("wrong number of arguments"));
        const char *err = nullptr;
        // Hooks are off (use_hook 0), so values are only stored while loading and take effect
        // where they are read.
        if (!configSetValue(c, l.argv[1], 0, &err)) return lineError(l, sdsnew(err ? err : "Invalid argument"));
        return C_OK;
    }
    for (const auto &d : specialDirectives) {
        // Matching is case-sensitive here, which works because parseConfigText lower-cases argv[0]
        // before calling.
        if (strcmp(l.argv[0], d.name)) continue;
        int nargs = l.argc - 1;
        // A bad count stops the search, so the line ends with the generic error below.
        if (nargs < d.min_args || (d.max_args != -1 && nargs > d.max_args)) break;
        return d.proc(l);
    }
    return lineError(l, sdsnew("Bad directive or wrong number of arguments"));
}

static int parseConfigText(const char *config, configParseState *state, configLoadError *error) {
    int totlines;
    sds *lines = sdssplitlen(config, static_cast<ssize_t>(strlen(config)), "\n", 1, &totlines);
    bool save_seen = false;
    int result = C_OK;

    // Parsing stops at the first failing line; lines are numbered from 1 within this text only.
    for (int i = 0; i < totlines && result == C_OK; i++) {
        int linenum = i + 1;
        // Trimming comes first, so indented comments and blank lines with spaces or carriage
        // returns are skipped.
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (lines[i][0] == '#' || lines[i][0] == '\0') continue;

        int argc;
        // sdssplitargs handles quoting; null means unbalanced quotes, reported against the trimmed
        // line.
        sds *argv = sdssplitargs(lines[i], &argc);
        if (argv == nullptr) {
            setLoadError(error, linenum, lines[i], sdsnew("Unbalanced quotes in configuration line"));
            result = C_ERR;
            break;
        }
        if (argc > 0) {
            // Lower-casing the directive lets "BIND" and "bind" both match the special directives,
            // whose names are compared case-sensitively.
            sdstolower(argv[0]);
            configDirectiveLine l = {argv, argc, linenum, lines[i], state, &save_seen, error};
            result = applyConfigLine(l);
        }
        sdsfreesplitres(argv, argc);
    }
    sdsfreesplitres(lines, totlines);
    return result;
}

int configLoadFromString(const char *config, configLoadError *error) {
    // The replicaof tracking starts empty; depth 0 marks the main text.
    configParseState state = {0, 0, nullptr};
    error->linenum = 0;
    error->line = nullptr;
    error->msg = nullptr;

    int result = parseConfigText(config, &state, error);
    // Checked after the whole text, so a replicaof placed before or after cluster-enabled is
    // caught either way, and the error names the replicaof line.
    if (result == C_OK && server.cluster_enabled && server.masterhost) {
        setLoadError(error, state.replicaof_linenum, state.replicaof_line,
                     sdsnew("replicaof directive not allowed in cluster mode"));
        result = C_ERR;
    }
    sdsfree(state.replicaof_line);

    /* hz is a hint: out-of-range values are capped, not refused. */
    if (server.config_hz < CONFIG_MIN_HZ) server.config_hz = CONFIG_MIN_HZ;
    if (server.config_hz > CONFIG_MAX_HZ) server.config_hz = CONFIG_MAX_HZ;
    return result;
}

sds configFormatLoadError(int linenum, const char *line, const char *msg) {
    // Builds the multi-line fatal report with the version, line number, line text (empty when
    // absent) and message; the caller frees it.
    sds s = sdscatprintf(sdsempty(), "\n*** FATAL CONFIG FILE ERROR (Zolva %s) ***\n", ZOLVA_VERSION);
    s = sdscatprintf(s, "Reading the configuration file, at line %d\n", linenum);
    s = sdscatprintf(s, ">>> '%s'\n", line ? line : "");
    s = sdscatprintf(s, "%s\n", msg);
    return s;
}

// Writes the report to standard error and ends the process, so it does not return.
void configReportLoadError(int linenum, const char *line, const char *msg) {
    sds report = configFormatLoadError(linenum, line, msg);
    fwrite(report, 1, sdslen(report), stderr);
    fflush(stderr);
    sdsfree(report);
    exit(1);
}

void loadServerConfigFromString(const char *config) {
    // On success the error fields stay null; on failure the process exits before they would need
    // freeing.
    configLoadError error;
    if (configLoadFromString(config, &error) == C_ERR)
        configReportLoadError(error.linenum, error.line, error.msg);
}

void loadServerConfig(const char *filename, int config_from_stdin, const char *options) {
    // Text is joined in a fixed order: file, then standard input, then command-line options, so
    // later lines override earlier ones for the same option.
    sds config = sdsempty();

    if (filename) {
        sds content = readConfigFileByName(filename);
        // An unreadable file is fatal here, logged with the reason from errno.
        if (!content) {
            serverLog(LL_WARNING, "Fatal error, can't open config file '%s': %s", filename, strerror(errno));
            exit(1);
        }
        config = sdscatsds(config, content);
        sdsfree(content);
    }

    if (config_from_stdin) {
        serverLog(LL_WARNING, "Reading config from stdin");
        /* A file without a final newline must not glue its last line to the
         * first line read from standard input. */
        if (sdslen(config) && config[sdslen(config) - 1] != '\n') config = sdscatlen(config, "\n", 1);
        sds content = readConfigFile(stdin);
        if (!content) {
            serverLog(LL_WARNING, "Fatal error, can't read config from stdin: %s", strerror(errno));
            exit(1);
        }
        config = sdscatsds(config, content);
        sdsfree(content);
    }

    if (options) {
        // The newline keeps the options from joining the last line of the file or of standard
        // input.
        config = sdscatlen(config, "\n", 1);
        config = sdscat(config, options);
    }

    // Either returns with everything loaded or exits on the first error.
    loadServerConfigFromString(config);
    sdsfree(config);
}
