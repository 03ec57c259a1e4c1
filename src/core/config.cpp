/*
 * Holds the server's settings: a constant table of typed rows, each pointing at one field of the
 * global server, plus special directives whose values do not fit in one field. At start-up
 * initConfigValues writes every default. loadServerConfig then joins the file, standard input and
 * command-line options into one text, which parseConfigText splits into lines and hands either to
 * table rows (without run-time hooks) or to directive procedures, stopping the process at the
 * first bad line. At run time CONFIG SET goes through configSetParameter: it checks the value,
 * stores it, runs the row's hook and puts the old value back when the hook refuses. CONFIG GET
 * formats values back through configGetMatching. CONFIG REWRITE loads the old file into a
 * rewriteConfigState, puts one line per option into an old slot or appends it, blanks old lines of
 * options now at their default, and swaps the file in through a temporary file and a rename.
 */
#include "core/config.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <type_traits>

#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/adlist.h"
#include "base/sds.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/clientadmin.h"
#include "core/commands.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/release.h"
#include "core/server.h"
#include "diag/latency.h"
#include "diag/metrics.h"
#include "diag/slowlog.h"
#include "memory/evict.h"
#include "messaging/notify.h"
#include "net/ae.h"
#include "net/listen.h"
#include "net/tls.h"
#include "persist/aof.h"
#include "replication/replication.h"

// One adjustment slot per process class (CONFIG_OOM_MASTER, CONFIG_OOM_REPLICA,
// CONFIG_OOM_BGCHILD). The defaults, the directive, the setter and the rewrite all loop exactly
// CONFIG_OOM_COUNT times over this array, so its size must match.
static_assert(sizeof(server.oom_score_adj_values) / sizeof(int) == CONFIG_OOM_COUNT);

/* Included files may include others; a cycle must end in an error, not in
 * unbounded recursion. */
#define CONFIG_MAX_INCLUDE_DEPTH 32

/* Error texts are capped like this when formatted (enumeration lists). */
#define CONFIG_ERRBUF_SIZE 256

// Lines kept whole for later: user, rename-command and sentinel lines are checked or recorded
// while the file is parsed, and applied once the code that owns them has started. initConfigValues
// replaces each of these with an empty list whose nodes free themselves through
// configDeferredLineFree.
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

// Every enumeration ends with a null name, and that row is what stops the lookups below. Names are
// matched without case, and the first row whose name or value matches wins.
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

// 'yes' and 'relative' share a value, so reading the setting back returns the first of them: after
// CONFIG SET oom-score-adj relative, CONFIG GET and the rewrite both show 'yes'.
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

// Linear scan without case. INT_MIN is the not-found answer, so no enumeration may use INT_MIN as
// a value: configSetValue would read it as an unknown word and report the list of names.
int configEnumGetValue(const configEnum *ce, const char *name) {
    for (; ce->name; ce++)
        if (!strcasecmp(ce->name, name)) return ce->val;
    return INT_MIN;
}

// Returns the first name whose value matches, or null when none does. Replies and rewrites use it
// through the wrapper below, so a stored value outside the list still gets some text.
const char *configEnumGetName(const configEnum *ce, int val) {
    for (; ce->name; ce++)
        if (ce->val == val) return ce->name;
    return nullptr;
}

const char *configEnumGetNameOrUnknown(const configEnum *ce, int val) {
    const char *name = configEnumGetName(ce, val);
    return name ? name : "unknown";
}

const char *evictPolicyToString(void) {
    return configEnumGetNameOrUnknown(maxmemory_policy_enum, server.maxmemory_policy);
}

// Tri-state answer: 1 for yes, 0 for no, in any case, and -1 for anything else. The boolean setter
// turns -1 into an error instead of storing it.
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
        // Any non-zero value is refused here, so 'no' is the only value this check lets through.
        // Turning the feature off always passes.
        return 0;
    }
    return 1;
}

// A null value has nothing to check. A value that pathIsBaseName rejects is refused before the
// field changes, so the dump name never carries a directory part of its own.
static int isValidDBfilename(configValue val, const char **err) {
    if (val.str && !pathIsBaseName(val.str)) {
        *err = "dbfilename can't be a path, just a filename";
        return 0;
    }
    return 1;
}

// Same rule as dbfilename, for the append-only file name. The row is immutable, so this check runs
// only while the file is read.
static int isValidAOFfilename(configValue val, const char **err) {
    if (val.str && !pathIsBaseName(val.str)) {
        *err = "appendfilename can't be a path, just a filename";
        return 0;
    }
    return 1;
}

static int isValidCommandLatencyPercentilesConfig(configValue val, const char **err) {
    return isValidCommandLatencyPercentiles(val.str, err);
}

// Unlike the file-name checks, a null template is refused here, because the title is always
// rendered from some template.
static int isValidProcTitleTemplate(configValue val, const char **err) {
    if (!val.str || !validateProcTitleTemplate(val.str)) {
        *err = "template format is invalid or contains unknown variables";
        return 0;
    }
    return 1;
}

/* hz is a hint: out-of-range values are accepted and capped. */
/* The log is trimmed to its length when either setting changes, not at
 * the next command. */
static int updateSlowlog(configValue, configValue, const char **) {
    // Shared by slowlog-max-len and slowlog-log-slower-than. By the time a hook runs the new value
    // is already in the server field, so slowlogTrim works with it.
    slowlogTrim();
    return 1;
}

// Clamps to [CONFIG_MIN_HZ, CONFIG_MAX_HZ] instead of refusing, writes the clamped value over the
// one setIntegerValue just stored, and copies it to server.hz so the running frequency changes at
// once.
static int updateHZ(configValue val, configValue, const char **) {
    long long hz = val.ll;
    if (hz < CONFIG_MIN_HZ) hz = CONFIG_MIN_HZ;
    if (hz > CONFIG_MAX_HZ) hz = CONFIG_MAX_HZ;
    server.config_hz = static_cast<int>(hz);
    server.hz = server.config_hz;
    return 1;
}

/* The hooks below touch the running server: listeners, the event loop,
 * signal handlers, the process title. Before initServer there is nothing to
 * update (the value is read when those are created), hence the checks of
 * server.el. */

static void configListenWarning(const char *msg) { serverLog(LL_WARNING, "%s", msg); }

// Redraws the process title, which may show the ports, only when titles are enabled and the
// original argv was kept.
static void refreshProcTitle(void) {
    if (server.set_proc_title && server.exec_argv) zolvaSetProcTitle(nullptr);
}

// An unchanged port, or a call before the event loop exists, needs no work. Otherwise
// changeListenPort swaps the sockets in server.ipfd. When it fails, this hook refuses and
// setIntegerValue writes the old port back.
static int updatePort(configValue val, configValue prev, const char **err) {
    if (val.ll == prev.ll || !server.el) return 1;
    if (changeListenPort(server.el, server.bindaddr, server.bindaddr_count, server.tcp_backlog,
                         static_cast<int>(val.ll), &server.ipfd, acceptTcpHandler, configListenWarning) == C_ERR) {
        *err = "Unable to listen on this port. Check server logs.";
        return 0;
    }
    refreshProcTitle();
    return 1;
}

// Copies the current TLS settings into one tlsConfig and hands it to tlsConfigure. Every TLS hook
// reaches this point after the setter has stored the new field, so the contexts are always built
// from the values being set.
int configureTLS(void) {
    const auto &t = server.tls_ctx_config;
    tlsConfig cfg = {t.cert_file,       t.key_file,        t.key_file_pass,
                     t.client_cert_file, t.client_key_file, t.client_key_file_pass,
                     t.dh_params_file,  t.ca_cert_file,    t.ca_cert_dir,
                     t.protocols,       t.ciphers,         t.ciphersuites,
                     t.prefer_server_ciphers, t.session_caching, t.session_cache_size,
                     t.session_cache_timeout, server.tls_auth_clients, server.tls_replication,
                     server.tls_cluster};
    return tlsConfigure(&cfg);
}

/* A port nobody could talk TLS on is refused: the contexts come first. */
static int updateTLSPort(configValue val, configValue prev, const char **err) {
    if (val.ll == prev.ll) return 1;
    // Going from port 0 to a non-zero port builds the contexts first, even before the event loop
    // exists. A bad certificate then refuses the port instead of leaving a listener with no
    // contexts.
    if (val.ll != 0 && !prev.ll && configureTLS() == C_ERR) {
        *err = "Unable to update TLS configuration. Check server logs.";
        return 0;
    }
    // Before initServer only the value is stored; the listener is created later from it.
    if (!server.el) return 1;
    if (changeListenPort(server.el, server.bindaddr, server.bindaddr_count, server.tcp_backlog,
                         static_cast<int>(val.ll), &server.tlsfd, acceptTLSHandler, configListenWarning) == C_ERR) {
        *err = "Unable to listen on this port. Check server logs.";
        return 0;
    }
    refreshProcTitle();
    return 1;
}

/* Any TLS parameter rebuilds the contexts while something uses them; a
 * failure keeps the old ones (and the old value, by refusing it). Also the
 * hook of "tls-auth-clients": asking for client certificates without a CA
 * to check them would refuse every client. */
static int updateTlsCfg(configValue, configValue, const char **err) {
    if (!server.el) return 1;
    // Nothing uses the contexts when no TLS port is open and neither replication nor cluster
    // traffic is encrypted. In that case the value is only stored, and it is read when TLS is next
    // configured.
    if (server.tls_port == 0 && !server.tls_replication && !server.tls_cluster) return 1;
    if (configureTLS() == C_ERR) {
        *err = "Unable to update TLS configuration. Check server logs.";
        return 0;
    }
    return 1;
}

// Forwards unchanged to updateTlsCfg; the same holds for the int variant below.
static int updateTlsCfgBool(configValue val, configValue prev, const char **err) {
    return updateTlsCfg(val, prev, err);
}

static int updateTlsCfgInt(configValue val, configValue prev, const char **err) {
    return updateTlsCfg(val, prev, err);
}

/* Replication: the good-replica count follows its two limits at once, and
 * a new backlog size takes effect (dropping the contents) when set. */
static int updateGoodSlaves(configValue, configValue, const char **) {
    // Both limits are already stored when this runs, so the recount uses the new value and the
    // other limit as it stands.
    refreshGoodSlavesCount();
    return 1;
}

static int updateReplBacklogSize(configValue val, configValue, const char **) {
    if (!server.el) return 1;
    // Only with a running event loop; before that the backlog is created at its configured size.
    resizeReplicationBacklog(val.ll);
    return 1;
}

/* The eviction subsystem warns about a limit below the usage and evicts at
 * once; without it the warning is ours and the limit is only stored. */
static int applyMaxmemory(configValue val, configValue, const char **) {
    if (!server.el) return 1;
    // When updateMaxmemory is present, it owns the whole job (the warning and the eviction) and
    // this hook does nothing more.
    if (updateMaxmemory) {
        updateMaxmemory();
        return 1;
    }
    // Otherwise there is only a warning. For example, setting 100mb while 150mb is allocated logs
    // both numbers. A value of 0 means no limit and never warns.
    auto maxmemory = static_cast<unsigned long long>(val.ll);
    size_t used = zmalloc_used_memory();
    if (maxmemory && maxmemory < used)
        serverLog(LL_WARNING,
                  "WARNING: the new maxmemory value set via CONFIG SET (%llu) is smaller than the current memory "
                  "usage (%zu). This will result in key eviction and/or the inability to accept new write "
                  "commands depending on the maxmemory-policy.",
                  maxmemory, used);
    return 1;
}

static int updateMaxclients(configValue val, configValue prev, const char **err) {
    auto wanted = static_cast<unsigned int>(val.ll), old = static_cast<unsigned int>(prev.ll);
    // Lowering the limit, or setting it before the event loop exists, needs nothing. Only a larger
    // value needs more descriptors and event-loop slots.
    if (wanted <= old || !server.el) return 1;

    // adjustOpenFilesLimit works from server.maxclients, which already holds the wanted value, and
    // lowers it when the process cannot get enough descriptors.
    adjustOpenFilesLimit();
    // Example: old 10000, wanted 20000, and the system allows only 15000. maxclients is now 15000,
    // the error names 15000, and because 15000 is above 10000 the limit goes back to 10000 and the
    // descriptors are adjusted again. The setter then restores 10000 as well.
    if (server.maxclients != wanted) {
        // Static so that *err still points at valid text after the function returns.
        static char msg[128];
        snprintf(msg, sizeof(msg),
                 "The operating system is not able to handle the specified number of clients, try with %u",
                 server.maxclients);
        *err = msg;
        if (server.maxclients > old) {
            /* Give back the descriptors raised for the refused value. */
            server.maxclients = old;
            adjustOpenFilesLimit();
        }
        return 0;
    }
    // The event loop needs room for the clients plus CONFIG_FDSET_INCR descriptors. It is only
    // grown, never shrunk, and a size above INT_MAX cannot be requested because aeResizeSetSize
    // takes an int.
    long long setsize = static_cast<long long>(server.maxclients) + CONFIG_FDSET_INCR;
    if (setsize > INT_MAX ||
        (aeGetSetSize(server.el) < setsize && aeResizeSetSize(server.el, static_cast<int>(setsize)) == AE_ERR)) {
        *err = "The event loop API used by Zolva is not able to handle the specified number of clients";
        return 0;
    }
    return 1;
}

static int updateRequirePass(configValue val, configValue, const char **) {
    /* The default user's password is the one truth once users exist; until
     * then authentication reads server.requirepass itself. */
    if (ACLUpdateDefaultUserPassword) ACLUpdateDefaultUserPassword(const_cast<sds>(val.str));
    return 1;
}

static int updateSighandlerEnabled(configValue val, configValue, const char **) {
    if (!server.el) return 1;
    // Installs or removes the handlers named by crash-log-enabled. Before the event loop exists,
    // start-up installs them from the stored value.
    if (val.ll)
        setupSignalHandlers();
    else
        removeSignalHandlers();
    return 1;
}

/* Before start-up ends the thread is not wanted yet: InitServerLast starts it
 * (after daemonising) from the value read in the configuration file. */
static int updateJemallocBgThread(configValue val, configValue, const char **) {
    if (server.el) set_jemalloc_bg_thread(static_cast<int>(val.ll));
    return 1;
}

static int updateOOMScoreAdj(configValue val, configValue prev, const char **err) {
    // Passing -1 lets setOOMScoreAdj pick the class from the current role, master or replica.
    if (val.ll == prev.ll || !server.el) return 1;
    if (setOOMScoreAdj(-1) == C_ERR) {
        *err = "Failed to set current oom_score_adj. Check server logs.";
        return 0;
    }
    return 1;
}

static int updateProcTitleTemplate(configValue, configValue, const char **err) {
    // Redraws the title with the template that is already stored. When titles are off, or argv was
    // not kept, there is nothing to redraw.
    if (!server.set_proc_title || !server.exec_argv) return 1;
    if (zolvaSetProcTitle(nullptr) == C_ERR) {
        *err = "failed to set process title";
        return 0;
    }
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
    // if constexpr picks the branch for each T at compile time. An unsigned field is widened
    // through unsigned long long, so a maxmemory of ULLONG_MAX travels as -1 and comes back
    // unchanged through storeField.
    if constexpr (std::is_unsigned_v<T>)
        return static_cast<long long>(static_cast<unsigned long long>(*static_cast<const T *>(field)));
    else
        return static_cast<long long>(*static_cast<const T *>(field));
}

// Narrowing cast back to the field's own type. numericParse checks the range before any numeric
// store, so a value set through the setters fits the field.
template <class T>
static void storeField(void *field, long long value) {
    *static_cast<T *>(field) = static_cast<T>(value);
}

// Same widening as loadField, applied at compile time, so defaults and bounds are kept in the row
// exactly as loadField would read them from the field.
template <class T>
static constexpr long long toBits(T v) {
    if constexpr (std::is_unsigned_v<T>)
        return static_cast<long long>(static_cast<unsigned long long>(v));
    else
        return static_cast<long long>(v);
}

// A boolean is an int field with the range 0..1. is_valid and update default to none, so most rows
// only name the field and its default.
static constexpr standardConfig createBoolConfig(const char *name, const char *alias, unsigned flags, int *field,
                                                 int dflt, configIsValidFn is_valid = nullptr,
                                                 configUpdateFn update = nullptr) {
    return {name,  alias,   flags,   CONFIG_TYPE_BOOL, field, loadField<int>, storeField<int>, false,
            nullptr, dflt, nullptr, 0,     1,                is_valid, update};
}

// A string row has no load/store functions and no range. The default is kept as a constant
// pointer, and the field owns a zmalloc'd copy made by replaceString or setStringValue.
static constexpr standardConfig createStringConfig(const char *name, const char *alias, unsigned flags, char **field,
                                                   const char *dflt, configIsValidFn is_valid = nullptr,
                                                   configUpdateFn update = nullptr) {
    return {name,    alias, flags, CONFIG_TYPE_STRING, field, nullptr,  nullptr, false,
            nullptr, 0,     dflt,  0,                  0,     is_valid, update};
}

// Same layout as a string row, but the field holds an sds; that tells replaceSds and
// setStringValue which allocator to use.
static constexpr standardConfig createSDSConfig(const char *name, const char *alias, unsigned flags, sds *field,
                                                const char *dflt, configIsValidFn is_valid = nullptr,
                                                configUpdateFn update = nullptr) {
    return {name,    alias, flags, CONFIG_TYPE_SDS, field, nullptr,  nullptr, false,
            nullptr, 0,     dflt,  0,               0,     is_valid, update};
}

// An enumeration stores an int like a boolean does, but keeps its name list; the range slots are
// not used.
static constexpr standardConfig createEnumConfig(const char *name, const char *alias, unsigned flags,
                                                 const configEnum *names, int *field, int dflt,
                                                 configIsValidFn is_valid = nullptr,
                                                 configUpdateFn update = nullptr) {
    return {name,  alias, flags,   CONFIG_TYPE_ENUM, field, loadField<int>, storeField<int>, false,
            names, dflt,  nullptr, 0,                0,     is_valid,       update};
}

// std::type_identity_t keeps lower, upper and dflt out of template deduction, so T comes only from
// the field pointer. For example, &server.maxclients with 1, UINT_MAX, 10000 builds an unsigned
// int row even though the literals are int, and is_unsigned tells numericParse which comparison to
// use.
template <class T>
static constexpr standardConfig createNumericConfig(const char *name, const char *alias, unsigned flags, T *field,
                                                    std::type_identity_t<T> lower, std::type_identity_t<T> upper,
                                                    std::type_identity_t<T> dflt, configIsValidFn is_valid = nullptr,
                                                    configUpdateFn update = nullptr) {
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
    createBoolConfig("jemalloc-bg-thread", nullptr, 0, &server.jemalloc_bg_thread, 1, nullptr, updateJemallocBgThread),
    createBoolConfig("activedefrag", nullptr, 0, &server.active_defrag_enabled, 0, isValidActiveDefrag),
    createBoolConfig("syslog-enabled", nullptr, IMMUTABLE_CONFIG, &server.syslog_enabled, 0),
    createBoolConfig("cluster-enabled", nullptr, IMMUTABLE_CONFIG, &server.cluster_enabled, 0),
    createBoolConfig("appendonly", nullptr, 0, &server.aof_enabled, 0, nullptr, updateAppendonly),
    createBoolConfig("cluster-allow-reads-when-down", nullptr, 0, &server.cluster_allow_reads_when_down, 0),
    createBoolConfig("crash-log-enabled", nullptr, 0, &server.crashlog_enabled, 1, nullptr, updateSighandlerEnabled),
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
                       isValidProcTitleTemplate, updateProcTitleTemplate),
    createSDSConfig("masterauth", nullptr, SENSITIVE_CONFIG | EMPTY_STRING_IS_NULL, &server.masterauth, nullptr),
    createSDSConfig("requirepass", nullptr, SENSITIVE_CONFIG | EMPTY_STRING_IS_NULL, &server.requirepass, nullptr, nullptr, updateRequirePass),

    createEnumConfig("supervised", nullptr, IMMUTABLE_CONFIG, supervised_mode_enum, &server.supervised_mode, SUPERVISED_NONE),
    createEnumConfig("syslog-facility", nullptr, IMMUTABLE_CONFIG, syslog_facility_enum, &server.syslog_facility, LOG_LOCAL0),
    createEnumConfig("repl-diskless-load", nullptr, 0, repl_diskless_load_enum, &server.repl_diskless_load, REPL_DISKLESS_LOAD_DISABLED),
    createEnumConfig("loglevel", nullptr, 0, loglevel_enum, &server.verbosity, LL_NOTICE),
    createEnumConfig("maxmemory-policy", nullptr, 0, maxmemory_policy_enum, &server.maxmemory_policy, MAXMEMORY_NO_EVICTION),
    createEnumConfig("appendfsync", nullptr, 0, aof_fsync_enum, &server.aof_fsync, AOF_FSYNC_EVERYSEC),
    createEnumConfig("oom-score-adj", nullptr, 0, oom_score_adj_enum, &server.oom_score_adj, OOM_SCORE_ADJ_NO, nullptr, updateOOMScoreAdj),
    createEnumConfig("acl-pubsub-default", nullptr, 0, acl_pubsub_default_enum, &server.acl_pubsub_default, ACL_PUBSUB_DEFAULT_ALLCHANNELS),
    createEnumConfig("sanitize-dump-payload", nullptr, 0, sanitize_dump_payload_enum, &server.sanitize_dump_payload, SANITIZE_DUMP_NO),

    /* int */
    createNumericConfig("databases", nullptr, IMMUTABLE_CONFIG, &server.dbnum, 1, INT_MAX, 16),
    createNumericConfig("port", nullptr, 0, &server.port, 0, 65535, 6379, nullptr, updatePort),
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
    createNumericConfig("min-replicas-to-write", "min-slaves-to-write", 0, &server.repl_min_slaves_to_write, 0, INT_MAX, 0, nullptr, updateGoodSlaves),
    createNumericConfig("min-replicas-max-lag", "min-slaves-max-lag", 0, &server.repl_min_slaves_max_lag, 0, INT_MAX, 10, nullptr, updateGoodSlaves),

    /* unsigned int */
    createNumericConfig("maxclients", nullptr, 0, &server.maxclients, 1, UINT_MAX, 10000, nullptr, updateMaxclients),

    /* long / long long / unsigned long long */
    createNumericConfig("active-defrag-max-scan-fields", nullptr, 0, &server.active_defrag_max_scan_fields, 1, LLONG_MAX, 1000),
    createNumericConfig("slowlog-max-len", nullptr, 0, &server.slowlog_max_len, 0, LLONG_MAX, 128, nullptr, updateSlowlog),
    createNumericConfig("acllog-max-len", nullptr, 0, &server.acllog_max_len, 0, LLONG_MAX, 128),
    createNumericConfig("lua-time-limit", nullptr, 0, &server.lua_time_limit, 0, LLONG_MAX, 5000),
    createNumericConfig("cluster-node-timeout", nullptr, 0, &server.cluster_node_timeout, 0, LLONG_MAX, 15000),
    createNumericConfig("slowlog-log-slower-than", nullptr, 0, &server.slowlog_log_slower_than, -1, LLONG_MAX, 10000, nullptr, updateSlowlog),
    createNumericConfig("latency-monitor-threshold", nullptr, 0, &server.latency_monitor_threshold, 0, LLONG_MAX, 0),
    createBoolConfig("command-latency-tracking", nullptr, 0, &command_latency_tracking, 1),
    createSDSConfig("command-latency-percentiles", nullptr, 0, &command_latency_percentiles, "50 99 99.9",
                    isValidCommandLatencyPercentilesConfig),
    createNumericConfig("metrics-port", nullptr, 0, &metrics_port, 0, 65535, 0, nullptr, metricsUpdatePort),
    createStringConfig("metrics-bind", nullptr, 0, &metrics_bind, "127.0.0.1", nullptr, metricsUpdateBind),
    createNumericConfig("proto-max-bulk-len", nullptr, MEMORY_CONFIG, &server.proto_max_bulk_len, 1024 * 1024, LLONG_MAX, 512ll * 1024 * 1024),
    createNumericConfig("lcs-max-table-size", nullptr, MEMORY_CONFIG, &server.lcs_max_table_size, 0, LLONG_MAX, 512ll * 1024 * 1024),
    createNumericConfig("stream-node-max-entries", nullptr, 0, &server.stream_node_max_entries, 0, LLONG_MAX, 100),
    createNumericConfig("repl-backlog-size", nullptr, MEMORY_CONFIG, &server.repl_backlog_size, 1, LLONG_MAX, 1024 * 1024, nullptr, updateReplBacklogSize),
    createNumericConfig("maxmemory", nullptr, MEMORY_CONFIG, &server.maxmemory, 0, ULLONG_MAX, 0, nullptr, applyMaxmemory),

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
    createNumericConfig("tls-port", nullptr, 0, &server.tls_port, 0, 65535, 0, nullptr, updateTLSPort),
    createNumericConfig("tls-session-cache-size", nullptr, 0, &server.tls_ctx_config.session_cache_size, 0, INT_MAX, 20 * 1024, nullptr, updateTlsCfgInt),
    createNumericConfig("tls-session-cache-timeout", nullptr, 0, &server.tls_ctx_config.session_cache_timeout, 0, INT_MAX, 300, nullptr, updateTlsCfgInt),
    createBoolConfig("tls-cluster", nullptr, 0, &server.tls_cluster, 0, nullptr, updateTlsCfgBool),
    createBoolConfig("tls-replication", nullptr, 0, &server.tls_replication, 0, nullptr, updateTlsCfgBool),
    createEnumConfig("tls-auth-clients", nullptr, 0, tls_auth_clients_enum, &server.tls_auth_clients, TLS_CLIENT_AUTH_YES, nullptr, updateTlsCfg),
    createBoolConfig("tls-prefer-server-ciphers", nullptr, 0, &server.tls_ctx_config.prefer_server_ciphers, 0, nullptr, updateTlsCfgBool),
    createBoolConfig("tls-session-caching", nullptr, 0, &server.tls_ctx_config.session_caching, 1, nullptr, updateTlsCfgBool),
    createStringConfig("tls-cert-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.cert_file, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-key-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.key_file, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-key-file-pass", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.key_file_pass, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-client-cert-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.client_cert_file, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-client-key-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.client_key_file, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-client-key-file-pass", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.client_key_file_pass, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-dh-params-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.dh_params_file, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-ca-cert-file", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.ca_cert_file, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-ca-cert-dir", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.ca_cert_dir, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-protocols", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.protocols, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-ciphers", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.ciphers, nullptr, nullptr, updateTlsCfg),
    createStringConfig("tls-ciphersuites", nullptr, EMPTY_STRING_IS_NULL, &server.tls_ctx_config.ciphersuites, nullptr, nullptr, updateTlsCfg),

    /* End of the table. */
    {nullptr, nullptr, 0, CONFIG_TYPE_BOOL, nullptr, nullptr, nullptr, false, nullptr, 0, nullptr, 0, 0, nullptr, nullptr},
};

// Linear search without case over names and aliases in table order; the null-named end row stops
// it. File parsing, CONFIG SET and the redaction check all use it, so 'slave-read-only' reaches
// the same row as 'replica-read-only'.
const standardConfig *lookupConfig(const char *name) {
    for (const standardConfig *c = configs; c->name; c++)
        if (!strcasecmp(name, c->name) || (c->alias && !strcasecmp(name, c->alias))) return c;
    return nullptr;
}

/* ------------------------------------------------------------------------ */
/* Init and set, per type                                                   */
/* ------------------------------------------------------------------------ */

static void replaceString(const standardConfig *c, const char *value) {
    // Frees what the field held, which must be null or come from zmalloc, then stores a private
    // copy. A null value leaves the field null.
    char **field = static_cast<char **>(c->field);
    zfree(*field);
    *field = value ? zstrdup(value) : nullptr;
}

static void replaceSds(const standardConfig *c, const char *value) {
    sds *field = static_cast<sds *>(c->field);
    sdsfree(*field);
    *field = value ? sdsnew(value) : nullptr;
}

// Integer kinds store default_ll through the row's typed store function; strings get a fresh copy
// of the default. No check and no hook runs, so defaults are trusted as written.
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
    // Static buffer shared by every call: the returned text stays valid only until the next
    // enumeration error.
    static char buf[CONFIG_ERRBUF_SIZE];
    size_t len = static_cast<size_t>(snprintf(buf, sizeof(buf), "argument must be one of the following: "));
    // The loop stops when the buffer is full. snprintf cuts the last name short and returns the
    // length it wanted, which pushes len to the buffer size or beyond and ends the loop, while the
    // text stays terminated.
    for (const configEnum *e = ce; e->name && len < sizeof(buf) - 1; e++) {
        int n = snprintf(buf + len, sizeof(buf) - len, "%s%s", e == ce ? "" : ", ", e->name);
        if (n < 0) break;
        len += static_cast<size_t>(n);
    }
    return buf;
}

// Turns the text into a long long and checks it against the row's range. Memory rows accept unit
// suffixes through memtoll and refuse negative results; other rows need a strict decimal integer.
// The range message is built in a static buffer that *err points into.
static int numericParse(const standardConfig *c, sds value, long long *res, const char **err) {
    static char buf[CONFIG_ERRBUF_SIZE];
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

    // Unsigned rows compare as unsigned. "-1" for maxclients (1..UINT_MAX) becomes ULLONG_MAX and
    // is refused. maxmemory's upper bound ULLONG_MAX is stored as -1, so only an unsigned
    // comparison makes 0..ULLONG_MAX a usable range.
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
    // Order matters here. The check runs on the new value before anything changes. The field is
    // written before the hook, because hooks read the server fields (configureTLS,
    // adjustOpenFilesLimit). A refusing hook gets the previous value written back, so the field
    // never keeps a value its hook rejected.
    configValue nv, prev;
    nv.ll = v;
    if (c->is_valid && !c->is_valid(nv, err)) return 0;
    prev.ll = c->load(c->field);
    c->store(c->field, v);
    // use_hook is 0 while the configuration file is read: values are only stored, and take effect
    // when the code that reads them starts.
    if (use_hook && c->update && !c->update(nv, prev, err)) {
        c->store(c->field, prev.ll);
        return 0;
    }
    return 1;
}

static int setStringValue(const standardConfig *c, sds value, int use_hook, const char **err) {
    // With EMPTY_STRING_IS_NULL, "" is stored as null, which reads back as an empty string and is
    // skipped by the rewrite.
    if ((c->flags & EMPTY_STRING_IS_NULL) && sdslen(value) == 0) value = nullptr;
    configValue nv, prev;
    nv.str = value;
    if (c->is_valid && !c->is_valid(nv, err)) return 0;

    char **sfield = static_cast<char **>(c->field);
    sds *dfield = static_cast<sds *>(c->field);
    bool is_sds = c->type == CONFIG_TYPE_SDS;
    // The old pointer is kept alive until the hook has decided, so that it can be put back.
    prev.str = is_sds ? *dfield : *sfield;
    if (is_sds)
        *dfield = value ? sdsdup(value) : nullptr;
    else
        *sfield = value ? zstrdup(value) : nullptr;
    // The hook sees the stored copy, not the caller's buffer, so the caller may free its value
    // right after the call.
    nv.str = is_sds ? *dfield : *sfield;

    // A refusal frees the new copy and puts the old pointer back; the caller's error text comes
    // from the hook.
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
    // On success the old value is freed only now, after the hook no longer needs it as prev.
    if (is_sds)
        sdsfree(const_cast<sds>(prev.str));
    else
        zfree(const_cast<char *>(prev.str));
    return 1;
}

// Dispatches on the row's type. Each branch parses the text first and only then calls the common
// setter, so a parse error leaves the field untouched with *err set. *err is cleared first, so
// callers can tell a refusal with a message from one without.
int configSetValue(const standardConfig *c, sds value, int use_hook, const char **err) {
    *err = nullptr;
    switch (c->type) {
    case CONFIG_TYPE_BOOL: {
        // yesnotoi ignores case: "YES" stores 1.
        int v = yesnotoi(value);
        if (v == -1) {
            *err = "argument must be 'yes' or 'no'";
            return 0;
        }
        return setIntegerValue(c, v, use_hook, err);
    }
    case CONFIG_TYPE_ENUM: {
        // The name is matched without case, so "ALLKEYS-LRU" stores MAXMEMORY_ALLKEYS_LRU.
        int v = configEnumGetValue(c->enum_names, value);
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
    // Reached only for a type value that no case handles.
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Save points, deferred lines, module queue                                */
/* ------------------------------------------------------------------------ */

void appendServerSaveParams(time_t seconds, int changes) {
    // Grows the array by one entry per call, so points stay in the order they were added.
    // initConfigValues adds three: 3600/1, 300/100, 60/10000.
    server.saveparams = static_cast<zolvaServer::saveparam *>(
        zrealloc(server.saveparams, sizeof(zolvaServer::saveparam) * (server.saveparamslen + 1)));
    server.saveparams[server.saveparamslen].seconds = seconds;
    server.saveparams[server.saveparamslen].changes = changes;
    server.saveparamslen++;
}

// Leaves no save points at all, until points are added again.
void resetServerSaveParams(void) {
    zfree(server.saveparams);
    server.saveparams = nullptr;
    server.saveparamslen = 0;
}

static sds *dupArgv(sds *argv, int argc) {
    // At least one slot, so zmalloc is never asked for zero bytes. Each word is duplicated, so the
    // array owns its copies.
    sds *copy = static_cast<sds *>(zmalloc(sizeof(sds) * (argc > 0 ? argc : 1)));
    for (int j = 0; j < argc; j++) copy[j] = sdsdup(argv[j]);
    return copy;
}

static void freeArgv(sds *argv, int argc) {
    for (int j = 0; j < argc; j++) sdsfree(argv[j]);
    zfree(argv);
}

// Frees the text of the line, each copied word and the node itself; this is the free method of the
// deferred-line lists.
void configDeferredLineFree(void *ptr) {
    auto *l = static_cast<configDeferredLine *>(ptr);
    sdsfree(l->line);
    freeArgv(l->argv, l->argc);
    zfree(l);
}

static void deferLine(list *to, int linenum, const char *line, sds *argv, int argc) {
    // The line and its words are copied because parseConfigText frees its own after each line. The
    // copies live until the list is released.
    auto *l = static_cast<configDeferredLine *>(zmalloc(sizeof(configDeferredLine)));
    l->linenum = linenum;
    l->line = sdsnew(line);
    l->argc = argc;
    l->argv = dupArgv(argv, argc);
    listAddNodeTail(to, l);
}

void moduleLoadQueueEntryFree(void *ptr) {
    auto *e = static_cast<moduleLoadQueueEntry *>(ptr);
    sdsfree(e->path);
    freeArgv(e->argv, e->argc);
    zfree(e);
}

/* Takes ownership of path; the arguments are copied. */
void queueLoadModule(sds path, sds *argv, int argc) {
    // The entry takes ownership of path; the arguments are duplicated. Entries are appended, so
    // modules queue in the order their lines appear.
    auto *e = static_cast<moduleLoadQueueEntry *>(zmalloc(sizeof(moduleLoadQueueEntry)));
    e->path = path;
    e->argc = argc;
    e->argv = dupArgv(argv, argc);
    listAddNodeTail(server.loadmodule_queue, e);
}

// Releasing the old list runs its free method on every entry, so an earlier parse's deferred lines
// are dropped before the new list starts empty.
static list *freshList(list *old, void (*free_method)(void *)) {
    if (old) listRelease(old);
    list *l = listCreate();
    listSetFreeMethod(l, free_method);
    return l;
}

/* ------------------------------------------------------------------------ */
/* Defaults                                                                 */
/* ------------------------------------------------------------------------ */

static const zolvaServer::clientBufferLimitsConfig clientBufferLimitsDefaults[CLIENT_TYPE_OBUF_COUNT] = {
    {0, 0, 0},                      /* normal */
    {256ull << 20, 64ull << 20, 60}, /* replica */
    {32ull << 20, 8ull << 20, 60},   /* pubsub */
};

// Default adjustments in CONFIG_OOM_* order. The rewrite compares against this same array to
// decide whether the line is needed.
static const int configOOMScoreAdjValuesDefaults[CONFIG_OOM_COUNT] = {0, 200, 800};

// Sets all three limits of one client class at once; the caller has already checked the class and
// the values.
static void setClientBufferLimits(int cls, unsigned long long hard, unsigned long long soft, time_t seconds) {
    server.client_obuf_limits[cls].hard_limit_bytes = hard;
    server.client_obuf_limits[cls].soft_limit_bytes = soft;
    server.client_obuf_limits[cls].soft_limit_seconds = seconds;
}

// Puts every setting back at its default: table rows first, then the special values the table
// cannot describe. It frees what the fields held, so it can run again before a reload. Replacing
// the lists also drops any deferred lines from an earlier parse.
void initConfigValues(void) {
    for (const standardConfig *c = configs; c->name; c++) configInitValue(c);

    zfree(server.logfile);
    server.logfile = zstrdup("");
    for (int j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
    server.bindaddr_count = 0;
    server.unixsocketperm = 0;

    // Three built-in points: after 3600 s with at least 1 change, 300 s with 100, or 60 s with
    // 10000. The first save line of a file drops them.
    resetServerSaveParams();
    appendServerSaveParams(60 * 60, 1);
    appendServerSaveParams(300, 100);
    appendServerSaveParams(60, 10000);

    for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++) server.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
    for (int j = 0; j < CONFIG_OOM_COUNT; j++) server.oom_score_adj_values[j] = configOOMScoreAdjValuesDefaults[j];
    server.notify_keyspace_events = 0;

    zfree(server.masterhost);
    server.masterhost = nullptr;
    server.masterport = CONFIG_DEFAULT_MASTER_PORT;
    zfree(server.cluster_configfile);
    server.cluster_configfile = zstrdup(CONFIG_DEFAULT_CLUSTER_CONFIG_FILE);
    server.active_expire_enabled = 1;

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
    int depth;              // include nesting, 0 for the main text
    int replicaof_linenum;  // where the master now configured was set
    // Text of that line, owned by the state and freed by configLoadFromString. It is kept so the
    // cluster check after the parse can point at the line that set the master.
    sds replicaof_line;
};

/* What a special directive sees of its line. */
struct configDirectiveLine {
    sds *argv;
    int argc;
    int linenum;
    const char *line;
    // The same state is passed into included texts, so a replicaof line inside an include still
    // counts for the cluster check.
    configParseState *state;
    bool *save_seen;  // per parsed text: the first "save" line drops the earlier points
    // Filled by lineError; the first error ends the parse of every enclosing text.
    configLoadError *error;
};

/* C_OK, or C_ERR with the error filled (see lineError). */
typedef int (*configDirectiveProc)(const configDirectiveLine &l);

// Declared ahead because directiveInclude recurses into the parser, and lineError needs
// setLoadError.
static int parseConfigText(const char *config, configParseState *state, configLoadError *error);
static void setLoadError(configLoadError *e, int linenum, const char *line, sds msg);

/* Reports msg (a new sds, consumed) against the directive's own line. */
static int lineError(const configDirectiveLine &l, sds msg) {
    // Takes ownership of msg and always returns C_ERR, so a directive can return this call
    // directly.
    setLoadError(l.error, l.linenum, l.line, msg);
    return C_ERR;
}

/* Strict decimal integer within [lo, hi]. */
static bool parseBoundedLL(const char *s, long long lo, long long hi, long long *out) {
    // The whole string must be a decimal integer within the range: "10s" or "5 " is refused, as is
    // a value outside [lo, hi].
    long long v;
    if (!string2ll(s, strlen(s), &v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

static int directiveBind(const configDirectiveLine &l) {
    // The words after "bind"; at least one, by the directive table.
    int count = l.argc - 1;
    if (count > CONFIG_BINDADDR_MAX) return lineError(l, sdsnew("Too many bind addresses specified"));
    /* The addresses are kept and rewritten as one space-separated value: a
     * quoted address with a blank in it would come back as several. No
     * address has one. */
    for (int j = 1; j <= count; j++)
        if (strpbrk(l.argv[j], " \t\r\n"))
            return lineError(l, sdsnew("Invalid bind address specified"));
    // The old addresses are freed only after every check has passed, so a refused line keeps the
    // previous list.
    for (int j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
    for (int j = 0; j < count; j++) server.bindaddr[j] = zstrdup(l.argv[j + 1]);
    server.bindaddr_count = count;
    return C_OK;
}

static int directiveUnixsocketperm(const configDirectiveLine &l) {
    const char *s = l.argv[1];
    char *end;
    errno = 0;
    // Base 8. "770" gives 0770. "8" or "999" stop strtol at a digit that is not octal, so *end is
    // not the terminator and the line is refused; an empty word is refused as well.
    long perm = strtol(s, &end, 8);
    if (s[0] == '\0' || *end != '\0' || errno || perm < 0 || perm > 0777)
        return lineError(l, sdsnew("Invalid socket file permissions"));
    server.unixsocketperm = static_cast<mode_t>(perm);
    return C_OK;
}

// Example: "save 900 1" then "save 300 10" leaves two points, because the first line dropped the
// defaults. A later `save ""` in the same text leaves none.
static int directiveSave(const configDirectiveLine &l) {
    long long seconds = 0, changes = 0;
    // With two values, seconds must be at least 1 and changes must lie in 0..INT_MAX; nothing
    // changes when either is bad.
    if (l.argc == 3 && (!parseBoundedLL(l.argv[1], 1, LLONG_MAX, &seconds) ||
                        !parseBoundedLL(l.argv[2], 0, INT_MAX, &changes)))
        return lineError(l, sdsnew("Invalid save parameters"));

    if (!*l.save_seen) {
        /* Save lines replace the defaults rather than adding to them. */
        *l.save_seen = true;
        resetServerSaveParams();
    }
    // Only a two-value line adds a point. An empty single word also clears points added by earlier
    // lines of the same text.
    if (l.argc == 3)
        appendServerSaveParams(static_cast<time_t>(seconds), static_cast<int>(changes));
    else if (l.argv[1][0] == '\0')
        resetServerSaveParams();
    return C_OK;
}

static int directiveDir(const configDirectiveLine &l) {
    // The process exits here instead of reporting the line. The working directory changes at once,
    // so later relative paths in the same text (include, logfile) resolve against it.
    if (chdir(l.argv[1]) == -1) {
        serverLog(LL_WARNING, "Can't chdir to '%s': %s", l.argv[1], strerror(errno));
        exit(1);
    }
    return C_OK;
}

// A non-empty path is opened for append and closed again, only to prove it can be written. An
// empty path skips the check.
static int directiveLogfile(const configDirectiveLine &l) {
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
    // Reads in 4096-byte chunks until end of file or an error. A text containing a NUL byte is
    // kept whole here, but parsing stops at that byte.
    sds content = sdsempty();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) content = sdscatlen(content, buf, n);
    if (ferror(fp)) {
        int saved = errno;
        sdsfree(content);
        // A failed read that leaves errno at 0 reports EIO, so callers always have a reason to
        // print.
        errno = saved ? saved : EIO;
        return nullptr;
    }
    return content;
}

// errno is saved across fclose, so the caller's strerror reports the open or read failure and not
// the close.
static sds readConfigFileByName(const char *filename) {
    FILE *fp = fopen(filename, "r");
    if (!fp) return nullptr;
    sds content = readConfigFile(fp);
    int saved = errno;
    fclose(fp);
    errno = saved;
    return content;
}

/* Errors inside the included file are reported with its own line numbers. */
static int directiveInclude(const configDirectiveLine &l) {
    // A file that includes itself stops at CONFIG_MAX_INCLUDE_DEPTH levels with this message
    // instead of recursing without end.
    if (l.state->depth >= CONFIG_MAX_INCLUDE_DEPTH)
        return lineError(l, sdsnew("Too many nested include directives (is a file including itself?)"));
    sds content = readConfigFileByName(l.argv[1]);
    if (!content)
        return lineError(l, sdscatprintf(sdsempty(), "Fatal error, can't open config file '%s': %s", l.argv[1],
                                         strerror(errno)));
    // The included text shares the state and the error record. A failure inside it leaves that
    // file's own line in the error, and the outer loop stops on the C_ERR returned here.
    l.state->depth++;
    int res = parseConfigText(content, l.state, l.error);
    l.state->depth--;
    sdsfree(content);
    return res;
}

static int directiveReplicaof(const configDirectiveLine &l) {
    configParseState *st = l.state;
    // "no one", matched without case, clears the master. The remembered line is left as it is; it
    // is read only while a master is set.
    if (!strcasecmp(l.argv[1], "no") && !strcasecmp(l.argv[2], "one")) {
        zfree(server.masterhost);
        server.masterhost = nullptr;
        return C_OK;
    }
    long long port;
    // The port is checked before the current master is touched, so a bad line keeps the previous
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

// Obsolete settings accepted with one argument and discarded, so older files still load.
static int directiveIgnored(const configDirectiveLine &) { return C_OK; }

static int directiveRenameCommand(const configDirectiveLine &l) {
    // Only recorded; applyRenameCommandLines applies the renames later, in file order.
    deferLine(configRenameCommandLines, l.linenum, l.line, l.argv, l.argc);
    return C_OK;
}

static int directiveClusterConfigFile(const configDirectiveLine &l) {
    zfree(server.cluster_configfile);
    server.cluster_configfile = zstrdup(l.argv[1]);
    return C_OK;
}

static int directiveClientOutputBufferLimit(const configDirectiveLine &l) {
    // Normal, replica and pubsub classes are accepted. The master class, or an unknown name, is
    // refused.
    int cls = getClientTypeByName(l.argv[1]);
    if (cls == -1 || cls == CLIENT_TYPE_MASTER)
        return lineError(l, sdsnew("Unrecognized client limit class: the user specified an invalid one, or 'master' which has no "
                      "buffer limits."));
    int hard_err = 0, soft_err = 0;
    // Both limits take unit suffixes, such as "256mb"; negative or unparsable values are refused.
    long long hard = memtoll(l.argv[2], &hard_err);
    long long soft = memtoll(l.argv[3], &soft_err);
    if (hard_err || soft_err || hard < 0 || soft < 0) return lineError(l, sdsnew("argument must be a memory value"));
    long long seconds;
    if (!string2ll(l.argv[4], strlen(l.argv[4]), &seconds))
        return lineError(l, sdsnew("argument couldn't be parsed into an integer"));
    // Seconds is a plain integer; 0 is accepted.
    if (seconds < 0) return lineError(l, sdsnew("Negative number of seconds in soft limit is invalid"));
    setClientBufferLimits(cls, static_cast<unsigned long long>(hard), static_cast<unsigned long long>(soft),
                          static_cast<time_t>(seconds));
    return C_OK;
}

static int directiveOomScoreAdjValues(const configDirectiveLine &l) {
    int values[CONFIG_OOM_COUNT];
    // All three values are parsed before any is stored, so a bad third value leaves the old set in
    // place.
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
    // Stored only; the new values take effect at the next setOOMScoreAdj call.
    for (int j = 0; j < CONFIG_OOM_COUNT; j++) server.oom_score_adj_values[j] = values[j];
    return C_OK;
}

static int directiveNotifyKeyspaceEvents(const configDirectiveLine &l) {
    // keyspaceEventsStringToFlags returns -1 for a character outside the class letters named in
    // the message.
    int flags = keyspaceEventsStringToFlags(l.argv[1]);
    if (flags == -1) return lineError(l, sdsnew("Invalid event class character. Use 'g$lshzxeA'."));
    server.notify_keyspace_events = flags;
    return C_OK;
}

static int directiveUser(const configDirectiveLine &l) {
    /* Checked now, so the error names the line; applied after start-up. */
    if (ACLCheckConfigUserLine) {
        sds err = ACLCheckConfigUserLine(l.argv, l.argc);
        if (err) return lineError(l, err);
    }
    // Copied into configUserLines in file order; the copies outlive the parse.
    deferLine(configUserLines, l.linenum, l.line, l.argv, l.argc);
    return C_OK;
}

static int directiveLoadmodule(const configDirectiveLine &l) {
    // The first word is the module path, which the queue owns through this sdsdup copy; the rest
    // are its arguments.
    queueLoadModule(sdsdup(l.argv[1]), l.argv + 2, l.argc - 2);
    return C_OK;
}

static int directiveSentinel(const configDirectiveLine &l) {
    // A bare "sentinel" line is accepted and ignored. Any other sentinel line needs sentinel mode
    // and is kept for later.
    if (l.argc == 1) return C_OK;
    if (!server.sentinel_mode) return lineError(l, sdsnew("sentinel directive while not in sentinel mode"));
    deferLine(configSentinelLines, l.linenum, l.line, l.argv, l.argc);
    return C_OK;
}

/* Argument counts exclude the directive; max -1 means no limit. A line with
 * another count is not this directive. */
static const struct {
    // Compared with strcmp against the directive word, which the parser has already lower-cased,
    // so the names here must stay lower case.
    const char *name;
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
    // Frees and clears the record; sdsfree accepts null, so a record with nothing set is reset
    // without checks.
    sdsfree(e->line);
    sdsfree(e->msg);
    e->line = nullptr;
    e->msg = nullptr;
    e->linenum = 0;
}

// Replaces any earlier error, copies the line text and takes ownership of msg.
static void setLoadError(configLoadError *e, int linenum, const char *line, sds msg) {
    configLoadErrorReset(e);
    e->linenum = linenum;
    e->line = line ? sdsnew(line) : nullptr;
    e->msg = msg;
}

/* Applies one split line: C_OK, or C_ERR with the error filled. */
static int applyConfigLine(const configDirectiveLine &l) {
    // Table rows come first: a word that names a row never reaches the special directives. A row
    // needs exactly one value, and immutable rows are accepted here because the file is where they
    // are set.
    if (const standardConfig *c = lookupConfig(l.argv[0])) {
        if (l.argc != 2) return lineError(l, sdsnew("wrong number of arguments"));
        const char *err = nullptr;
        // use_hook is 0: hooks act on a running server, which does not exist while the file is
        // read.
        if (!configSetValue(c, l.argv[1], 0, &err)) return lineError(l, sdsnew(err ? err : "Invalid argument"));
        return C_OK;
    }
    for (const auto &d : specialDirectives) {
        if (strcmp(l.argv[0], d.name)) continue;
        int nargs = l.argc - 1;
        // A known directive with the wrong number of words breaks out to the generic error. For
        // example, "replicaof host" with no port is reported as a bad directive.
        if (nargs < d.min_args || (d.max_args != -1 && nargs > d.max_args)) break;
        return d.proc(l);
    }
    return lineError(l, sdsnew("Bad directive or wrong number of arguments"));
}

// Splits the text on newlines, trims each line, skips blank and '#' lines, splits the rest into
// words with quoting, lower-cases the first word and applies the line. The first failing line
// stops the loop. Line numbers count from 1 within this text, so an included file reports its own
// numbers.
static int parseConfigText(const char *config, configParseState *state, configLoadError *error) {
    int totlines;
    sds *lines = sdssplitlen(config, static_cast<ssize_t>(strlen(config)), "\n", 1, &totlines);
    // Local to this call, so the first save line of an included file drops the points set by the
    // including file too.
    bool save_seen = false;
    int result = C_OK;

    for (int i = 0; i < totlines && result == C_OK; i++) {
        int linenum = i + 1;
        // Trimming "\r" lets files with CRLF line ends parse like plain ones.
        lines[i] = sdstrim(lines[i], " \t\r\n");
        if (lines[i][0] == '#' || lines[i][0] == '\0') continue;

        int argc;
        sds *argv = sdssplitargs(lines[i], &argc);
        // sdssplitargs returns null for unbalanced quotes; the raw trimmed line is reported.
        if (argv == nullptr) {
            setLoadError(error, linenum, lines[i], sdsnew("Unbalanced quotes in configuration line"));
            result = C_ERR;
            break;
        }
        if (argc > 0) {
            // Only the directive word is lower-cased; values keep their case.
            sdstolower(argv[0]);
            configDirectiveLine l = {argv, argc, linenum, lines[i], state, &save_seen, error};
            result = applyConfigLine(l);
        }
        sdsfreesplitres(argv, argc);
    }
    sdsfreesplitres(lines, totlines);
    return result;
}

// The error fields are set without freeing, so the caller may pass an uninitialised record; it
// owns the fields once they are filled.
int configLoadFromString(const char *config, configLoadError *error) {
    configParseState state = {0, 0, nullptr};
    error->linenum = 0;
    error->line = nullptr;
    error->msg = nullptr;

    int result = parseConfigText(config, &state, error);
    // Checked after the whole text, because cluster-enabled may come after the replicaof line. The
    // error then points back at the remembered replicaof line.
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

// Builds the fatal report: the version banner, the line number, the offending line in quotes and
// the message. An empty line text stands in for a null one.
sds configFormatLoadError(int linenum, const char *line, const char *msg) {
    sds s = sdscatprintf(sdsempty(), "\n*** FATAL CONFIG FILE ERROR (Zolva %s) ***\n", ZOLVA_VERSION);
    s = sdscatprintf(s, "Reading the configuration file, at line %d\n", linenum);
    s = sdscatprintf(s, ">>> '%s'\n", line ? line : "");
    s = sdscatprintf(s, "%s\n", msg);
    return s;
}

// Prints the report to stderr and ends the process with status 1; it does not return.
void configReportLoadError(int linenum, const char *line, const char *msg) {
    sds report = configFormatLoadError(linenum, line, msg);
    fwrite(report, 1, sdslen(report), stderr);
    fflush(stderr);
    sdsfree(report);
    exit(1);
}

// Load from text, or print the report and exit; on success, error holds nothing to free.
void loadServerConfigFromString(const char *config) {
    configLoadError error;
    if (configLoadFromString(config, &error) == C_ERR)
        configReportLoadError(error.linenum, error.line, error.msg);
}

// Joins the file, then standard input, then the command-line options into one text and parses it
// once. Later lines override earlier ones: a file with "port 7000" and options "port 7001" ends
// with 7001.
void loadServerConfig(const char *filename, int config_from_stdin, const char *options) {
    sds config = sdsempty();

    if (filename) {
        sds content = readConfigFileByName(filename);
        // A missing or unreadable main file is fatal before any line is parsed.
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
        // The newline makes the first option start its own line even when the file lacks a final
        // one.
        config = sdscatlen(config, "\n", 1);
        config = sdscat(config, options);
    }

    loadServerConfigFromString(config);
    sdsfree(config);
}

/* ------------------------------------------------------------------------ */
/* Reading values back                                                      */
/* ------------------------------------------------------------------------ */

sds configGetValue(const standardConfig *c) {
    // Always returns a new sds the caller frees. Numbers print with the row's signedness:
    // maxmemory at ULLONG_MAX prints as 18446744073709551615, not -1.
    switch (c->type) {
    case CONFIG_TYPE_BOOL: return sdsnew(c->load(c->field) ? "yes" : "no");
    case CONFIG_TYPE_ENUM:
        return sdsnew(configEnumGetNameOrUnknown(c->enum_names, static_cast<int>(c->load(c->field))));
    case CONFIG_TYPE_NUMERIC: {
        long long v = c->load(c->field);
        if (c->is_unsigned) return sdscatprintf(sdsempty(), "%llu", static_cast<unsigned long long>(v));
        return sdsfromlonglong(v);
    }
    case CONFIG_TYPE_STRING: {
        const char *v = *static_cast<char **>(c->field);
        // A null string or sds field reads back as an empty string.
        return sdsnew(v ? v : "");
    }
    case CONFIG_TYPE_SDS: {
        sds v = *static_cast<sds *>(c->field);
        return v ? sdsdup(v) : sdsempty();
    }
    }
    return sdsempty();
}

// With the defaults this gives "3600 1 300 100 60 10000", the form CONFIG SET save accepts.
static sds saveParamsToString(void) {
    sds s = sdsempty();
    for (int j = 0; j < server.saveparamslen; j++) {
        s = sdscatprintf(s, "%s%jd %d", j ? " " : "", static_cast<intmax_t>(server.saveparams[j].seconds),
                         server.saveparams[j].changes);
    }
    return s;
}

// One "class hard soft seconds" group per class with space between groups; byte counts are printed
// in full, without unit suffixes.
static sds clientBufferLimitsToString(void) {
    sds s = sdsempty();
    for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++) {
        const auto &l = server.client_obuf_limits[j];
        s = sdscatprintf(s, "%s%s %llu %llu %ld", j ? " " : "", getClientTypeName(j), l.hard_limit_bytes,
                         l.soft_limit_bytes, static_cast<long>(l.soft_limit_seconds));
    }
    return s;
}

static sds oomScoreAdjValuesToString(void) {
    sds s = sdsempty();
    for (int j = 0; j < CONFIG_OOM_COUNT; j++) s = sdscatprintf(s, "%s%d", j ? " " : "", server.oom_score_adj_values[j]);
    return s;
}

static sds currentDirectory(void) {
    char buf[PATH_MAX];
    // Null when getcwd fails, for example when the path does not fit PATH_MAX; callers then use an
    // empty value or keep the old lines.
    if (getcwd(buf, sizeof(buf)) == nullptr) return nullptr;
    return sdsnew(buf);
}

// Calls emit for every setting whose name matches the glob and returns how many pairs it emitted:
// table rows first, then the special values. emit receives the name and value; the value is freed
// right after it returns.
int configGetMatching(const char *pattern, size_t patternlen, configGetEmitFn emit, void *ctx) {
    int matches = 0;
    // stringmatchlen takes int lengths, so a longer pattern matches nothing.
    if (patternlen > INT_MAX) return 0;
    auto match = [&](const char *name, int nocase) {
        return stringmatchlen(pattern, static_cast<int>(patternlen), name, static_cast<int>(strlen(name)), nocase);
    };
    auto reply = [&](const char *name, sds value) {
        emit(ctx, name, value, sdslen(value));
        sdsfree(value);
        matches++;
    };

    // A row's name and alias are tested separately, so "*read-only" returns both
    // "replica-read-only" and "slave-read-only", each with the same value.
    for (const standardConfig *c = configs; c->name; c++) {
        if (match(c->name, 1)) reply(c->name, configGetValue(c));
        if (c->alias && match(c->alias, 1)) reply(c->alias, configGetValue(c));
    }

    if (match("logfile", 1)) reply("logfile", sdsnew(server.logfile ? server.logfile : ""));
    if (match("watchdog-period", 1)) reply("watchdog-period", sdsfromlonglong(server.watchdog_period));
    if (match("dir", 1)) {
        sds dir = currentDirectory();
        reply("dir", dir ? dir : sdsempty());
    }
    if (match("save", 1)) reply("save", saveParamsToString());
    if (match("client-output-buffer-limit", 1)) reply("client-output-buffer-limit", clientBufferLimitsToString());
    if (match("unixsocketperm", 1))
        reply("unixsocketperm", sdscatprintf(sdsempty(), "%lo", static_cast<unsigned long>(server.unixsocketperm)));
    // One entry at most for the master setting: "*of" matches both names, and the single entry is
    // named "slaveof".
    int slaveof = match("slaveof", 1), replicaof = match("replicaof", 1);
    if (slaveof || replicaof) {
        sds master = server.masterhost ? sdscatprintf(sdsempty(), "%s %d", server.masterhost, server.masterport)
                                       : sdsempty();
        reply(slaveof ? "slaveof" : "replicaof", master);
    }
    if (match("notify-keyspace-events", 1))
        reply("notify-keyspace-events", keyspaceEventsFlagsToString(server.notify_keyspace_events));
    if (match("bind", 1)) reply("bind", sdsjoin(server.bindaddr, server.bindaddr_count, " "));
    if (match("oom-score-adj-values", 0)) reply("oom-score-adj-values", oomScoreAdjValuesToString());
    return matches;
}

/* ------------------------------------------------------------------------ */
/* Setting values at run time                                               */
/* ------------------------------------------------------------------------ */

static sds invalidArgument(const char *name, sds value, const char *err) {
    // Builds a new sds; the err text is added when the check gave one.
    if (err) return sdscatprintf(sdsempty(), "Invalid argument '%s' for CONFIG SET '%s' - %s", value, name, err);
    return sdscatprintf(sdsempty(), "Invalid argument '%s' for CONFIG SET '%s'", value, name);
}

/* A special value split at single spaces, released when it goes out of scope. */
struct splitValue {
    int argc = 0;  // before argv: the split below sets it
    sds *argv;
    explicit splitValue(sds value) : argv(sdssplitlen(value, static_cast<ssize_t>(sdslen(value)), " ", 1, &argc)) {}
    // A failed split leaves argv null and nothing to free.
    ~splitValue() {
        if (argv) sdsfreesplitres(argv, argc);
    }
    splitValue(const splitValue &) = delete;
    splitValue &operator=(const splitValue &) = delete;
};

static sds setBindValue(const char *, sds value) {
    splitValue v(value);
    // Before the event loop only the addresses are stored; listeners are created from them later.
    if (!v.argv || v.argc < 1 || v.argc > CONFIG_BINDADDR_MAX) return sdsnew("Too many bind addresses specified.");
    if (!server.el) {
        for (int j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
        for (int j = 0; j < v.argc; j++) server.bindaddr[j] = zstrdup(v.argv[j]);
        server.bindaddr_count = v.argc;
        return nullptr;
    }
    listenerConfig cfg = {server.el,          server.bindaddr, &server.bindaddr_count, server.tcp_backlog,
                          server.port,        &server.ipfd,    acceptTcpHandler,       server.tls_port,
                          &server.tlsfd,      acceptTLSHandler, configListenWarning};
    // changeBindAddr rebinds the plain and TLS listeners on the current ports, then the title is
    // redrawn whether or not it succeeded.
    int res = changeBindAddr(&cfg, v.argv, v.argc);
    refreshProcTitle();
    return res == C_OK ? nullptr : sdsnew("Failed to bind to specified addresses.");
}

// Pairs of "seconds changes": "900 1 300 10" gives two points. Every pair is checked before the
// old points are dropped, so a bad value keeps the current points.
static sds setSaveValue(const char *name, sds value) {
    splitValue v(value);
    bool ok = v.argv && v.argc % 2 == 0;
    std::vector<long long> parsed;
    for (int j = 0; ok && j < v.argc; j++) {
        long long n;
        // Even positions are seconds, at least 1; odd positions are changes, 0..INT_MAX. The loop
        // stops at the first bad word.
        ok = string2ll(v.argv[j], sdslen(v.argv[j]), &n) && (j % 2 == 0 ? n >= 1 : (n >= 0 && n <= INT_MAX));
        parsed.push_back(n);
    }
    if (!ok) return invalidArgument(name, value, nullptr);
    resetServerSaveParams();
    for (size_t j = 0; j < parsed.size(); j += 2)
        appendServerSaveParams(static_cast<time_t>(parsed[j]), static_cast<int>(parsed[j + 1]));
    return nullptr;
}

static sds setDirValue(const char *, sds value) {
    if (chdir(value) == -1) return sdscatprintf(sdsempty(), "Changing directory: %s", strerror(errno));
    return nullptr;
}

// Groups of four: class, hard, soft, seconds, as in "replica 256mb 64mb 60". Every group is
// checked before any is applied, so one bad group changes nothing.
static sds setClientOutputBufferLimitValue(const char *name, sds value) {
    splitValue v(value);
    if (!v.argv || v.argc % 4 != 0) return invalidArgument(name, value, nullptr);
    std::vector<long long> mem(static_cast<size_t>(v.argc));
    for (int j = 0; j < v.argc; j++) {
        if (j % 4 == 0) {
            int cls = getClientTypeByName(v.argv[j]);
            if (cls == -1 || cls == CLIENT_TYPE_MASTER) return invalidArgument(name, value, nullptr);
        } else {
            int err = 0;
            mem[j] = memtoll(v.argv[j], &err);
            if (err || mem[j] < 0) return invalidArgument(name, value, nullptr);
        }
    }
    // The class name is looked up again here; the check loop above has already accepted it.
    for (int j = 0; j < v.argc; j += 4)
        setClientBufferLimits(getClientTypeByName(v.argv[j]), static_cast<unsigned long long>(mem[j + 1]),
                              static_cast<unsigned long long>(mem[j + 2]), static_cast<time_t>(mem[j + 3]));
    return nullptr;
}

static sds setOOMScoreAdjValuesValue(const char *name, sds value) {
    splitValue v(value);
    // Exactly CONFIG_OOM_COUNT numbers in class order.
    if (!v.argv || v.argc != CONFIG_OOM_COUNT) return invalidArgument(name, value, nullptr);
    int values[CONFIG_OOM_COUNT], old[CONFIG_OOM_COUNT];
    for (int j = 0; j < CONFIG_OOM_COUNT; j++) {
        long long n;
        if (!string2ll(v.argv[j], sdslen(v.argv[j]), &n) || n < -2000 || n > 2000)
            return invalidArgument(name, value, "Invalid oom-score-adj-values, elements must be between -2000 and 2000.");
        values[j] = static_cast<int>(n);
    }
    if (values[CONFIG_OOM_REPLICA] < values[CONFIG_OOM_MASTER] ||
        values[CONFIG_OOM_BGCHILD] < values[CONFIG_OOM_REPLICA])
        serverLog(LL_WARNING, "The oom-score-adj-values configuration may not work for non-privileged processes! "
                              "Please consult the documentation.");
    bool changed = false;
    for (int j = 0; j < CONFIG_OOM_COUNT; j++) {
        old[j] = server.oom_score_adj_values[j];
        changed |= old[j] != values[j];
        server.oom_score_adj_values[j] = values[j];
    }
    // The process score is rewritten only when a value changed, the event loop runs and the
    // feature is on. A write failure restores all old values.
    if (changed && server.el && server.oom_score_adj != OOM_SCORE_ADJ_NO && setOOMScoreAdj(-1) == C_ERR) {
        for (int j = 0; j < CONFIG_OOM_COUNT; j++) server.oom_score_adj_values[j] = old[j];
        return invalidArgument(name, value, "Failed to apply oom-score-adj-values configuration, check server logs.");
    }
    return nullptr;
}

static sds setNotifyKeyspaceEventsValue(const char *name, sds value) {
    int flags = keyspaceEventsStringToFlags(value);
    // A value containing a NUL byte has a strlen shorter than its sdslen and is refused, because
    // the flag parser would stop at that byte.
    if (flags == -1 || strlen(value) != sdslen(value)) return invalidArgument(name, value, nullptr);
    server.notify_keyspace_events = flags;
    return nullptr;
}

static sds setWatchdogPeriodValue(const char *name, sds value) {
    long long period;
    // Accepts 0..INT_MAX. When enableWatchdog and disableWatchdog are present they own the period;
    // otherwise the value is only stored.
    if (!string2ll(value, sdslen(value), &period) || period < 0 || period > INT_MAX)
        return invalidArgument(name, value, nullptr);
    /* The watchdog keeps its own period when it is part of the server. */
    if (period && enableWatchdog)
        enableWatchdog(static_cast<int>(period));
    else if (!period && disableWatchdog)
        disableWatchdog();
    else
        server.watchdog_period = static_cast<int>(period);
    return nullptr;
}

// Reached only when the name is not a mutable table row; names are matched without case.
static const struct {
    const char *name;
    sds (*set)(const char *name, sds value);
} specialSetters[] = {
    {"bind", setBindValue},
    {"save", setSaveValue},
    {"dir", setDirValue},
    {"client-output-buffer-limit", setClientOutputBufferLimitValue},
    {"oom-score-adj-values", setOOMScoreAdjValuesValue},
    {"notify-keyspace-events", setNotifyKeyspaceEventsValue},
    {"watchdog-period", setWatchdogPeriodValue},
};

// Returns null on success, or a new error sds the caller frees. An immutable row falls through to
// the special setters, which do not know it, and ends with "Unsupported CONFIG parameter".
sds configSetParameter(const char *name, sds value) {
    const standardConfig *c = lookupConfig(name);
    if (c && !(c->flags & IMMUTABLE_CONFIG)) {
        const char *err = nullptr;
        if (configSetValue(c, value, 1, &err)) return nullptr;
        return invalidArgument(name, value, err);
    }
    for (const auto &s : specialSetters)
        if (!strcasecmp(name, s.name)) return s.set(name, value);
    return sdscatprintf(sdsempty(), "Unsupported CONFIG parameter: %s", name);
}

/* ------------------------------------------------------------------------ */
/* Process priority                                                         */
/* ------------------------------------------------------------------------ */

int setOOMScoreAdj(int process_class) {
    /* Whether we changed the score, and the one the process had before, so
     * that turning the feature off gives the original back. */
    static bool adjusted = false;
    static int base = 0;
    static const char *path = "/proc/self/oom_score_adj";

    // -1 picks the class from the role: a server with a master uses the replica value. Any other
    // class must be a valid index.
    if (process_class == -1) process_class = server.masterhost ? CONFIG_OOM_REPLICA : CONFIG_OOM_MASTER;
    serverAssert(process_class >= 0 && process_class < CONFIG_OOM_COUNT);

    int val;
    char buf[64];
    if (server.oom_score_adj != OOM_SCORE_ADJ_NO) {
        // The score found before the first change is read once and kept, so relative mode and
        // turning the feature off both work from the original score.
        if (!adjusted) {
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            ssize_t n = fd == -1 ? -1 : read(fd, buf, sizeof(buf) - 1);
            int saved = errno;
            if (fd != -1) close(fd);
            if (n < 0) {
                serverLog(LL_WARNING, "Unable to read oom_score_adj: %s", strerror(saved));
                return C_ERR;
            }
            buf[n] = '\0';
            base = atoi(buf);
            adjusted = true;
        }
        val = server.oom_score_adj_values[process_class];
        // Example: base 100 in relative mode, replica value 200, gives 300. A base of 900 plus the
        // child's 800 gives 1700, written as 1000.
        if (server.oom_score_adj == OOM_SCORE_RELATIVE) val += base;
        if (val > 1000) val = 1000;
        if (val < -1000) val = -1000;
    } else if (adjusted) {
        adjusted = false;
        val = base;
    } else {
        return C_OK;
    }

    int len = snprintf(buf, sizeof(buf), "%d\n", val);
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    // A short write counts as failure. The descriptor is closed on every path.
    if (fd == -1 || write(fd, buf, static_cast<size_t>(len)) != len) {
        serverLog(LL_WARNING, "Unable to write oom_score_adj: %s", strerror(errno));
        if (fd != -1) close(fd);
        return C_ERR;
    }
    close(fd);
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* CONFIG REWRITE                                                           */
/* ------------------------------------------------------------------------ */

struct rewriteConfigState {
    /* Option name -> indexes of its old lines in file order; a rewritten
     * line takes the first one left. */
    std::unordered_map<std::string, std::deque<int>> option_to_line;
    std::unordered_set<std::string> rewritten;  // options produced by this rewrite
    // One owned sds per line of the new file; the index is the line number that option_to_line
    // records.
    std::vector<sds> lines;
    bool has_tail = false;  // the signature line is already there
    // CONFIG REWRITE passes 0; when set, every option is written even at its default value.
    bool force_all = false;

    rewriteConfigState() = default;
    rewriteConfigState(const rewriteConfigState &) = delete;
    rewriteConfigState &operator=(const rewriteConfigState &) = delete;
    ~rewriteConfigState() {
        for (sds l : lines) sdsfree(l);
    }
};

// Builds the state from the old file's text. Each line is kept, and each option line is indexed
// under its option name, so rewritten lines can later replace those exact slots.
rewriteConfigState *rewriteConfigCreateState(const char *content, size_t len) {
    auto *state = new rewriteConfigState();
    int total;
    sds *pieces = sdssplitlen(content, static_cast<ssize_t>(len), "\n", 1, &total);
    serverAssert(pieces != nullptr);
    /* The newline that ends the last line does not start another one. */
    int count = total;
    // Checked only when count is positive, so an empty text never reads content[len - 1].
    if (count > 0 && content[len - 1] == '\n') count--;

    for (int i = 0; i < count; i++) {
        sds line = sdstrim(pieces[i], "\r\n\t ");
        pieces[i] = nullptr;
        int linenum = static_cast<int>(state->lines.size());

        // Comments and blank lines are kept as they are; the first exact signature line marks the
        // tail as present.
        if (line[0] == '#' || line[0] == '\0') {
            if (!state->has_tail && !strcmp(line, CONFIG_REWRITE_SIGNATURE)) state->has_tail = true;
            state->lines.push_back(line);
            continue;
        }

        int argc;
        sds *argv = sdssplitargs(line, &argc);
        if (argv == nullptr) {
            /* Keep what we cannot parse, but where it can do no harm. */
            sds aux = sdscatsds(sdsnew("# ??? "), line);
            sdsfree(line);
            state->lines.push_back(aux);
            continue;
        }
        state->lines.push_back(line);
        if (argc > 0) {
            sdstolower(argv[0]);
            std::string option(argv[0], sdslen(argv[0]));
            /* Old spellings count as the current name of the option. */
            size_t p = option.find("slave");
            // Old spellings map to the current name: "slaveof" is indexed as "replicaof" and
            // "slave-read-only" as "replica-read-only", so those lines are replaced or blanked
            // like current ones.
            if (p != std::string::npos) option.replace(p, 5, "replica");
            // Sentinel lines are indexed with their second word as well, such as "sentinel
            // monitor", so each kind is rewritten on its own.
            if (server.sentinel_mode && argc > 1 && option == "sentinel") {
                option += ' ';
                option.append(argv[1], sdslen(argv[1]));
            }
            state->option_to_line[option].push_back(linenum);
        }
        sdsfreesplitres(argv, argc);
    }
    sdsfreesplitres(pieces, total); /* the lines taken are null there */
    return state;
}

// A missing file gives an empty state, so the rewrite creates the file. Any other open or read
// failure returns null with errno set.
rewriteConfigState *rewriteConfigReadOldFile(const char *path) {
    FILE *fp = fopen(path, "r");
    if (!fp && errno != ENOENT) return nullptr;
    sds content = fp ? readConfigFile(fp) : sdsempty();
    if (fp) {
        int saved = errno;
        fclose(fp);
        errno = saved;
    }
    if (!content) return nullptr;
    rewriteConfigState *state = rewriteConfigCreateState(content, sdslen(content));
    sdsfree(content);
    return state;
}

void rewriteConfigReleaseState(rewriteConfigState *state) { delete state; }

void rewriteConfigMarkAsProcessed(rewriteConfigState *state, const char *option) { state->rewritten.insert(option); }

// Records the option as rewritten, then places line. The first old line of the option is replaced;
// if there is none, the line is appended after the signature, which is added once if needed.
// Example: "port 7000" at index 3 while port is back at 6379 is not forced, so the line is dropped
// and RemoveOrphaned later blanks index 3.
void rewriteConfigRewriteLine(rewriteConfigState *state, const char *option, sds line, int force) {
    std::string name(option);
    state->rewritten.insert(name);

    /* A value at its default needs no line: the old ones become orphans. */
    if (!force && !state->force_all) {
        sdsfree(line);
        return;
    }
    auto it = state->option_to_line.find(name);
    if (it != state->option_to_line.end()) {
        int linenum = it->second.front();
        it->second.pop_front();
        if (it->second.empty()) state->option_to_line.erase(it);
        sdsfree(state->lines[linenum]);
        state->lines[linenum] = line;
        return;
    }
    if (!state->has_tail) {
        state->lines.push_back(sdsnew(CONFIG_REWRITE_SIGNATURE));
        state->has_tail = true;
    }
    state->lines.push_back(line);
}

// Blanks only the leftover old lines of options this rewrite produced. Options nothing in this
// file marks, such as include or rename-command, keep their lines and are logged at debug level.
void rewriteConfigRemoveOrphaned(rewriteConfigState *state) {
    for (auto it = state->option_to_line.begin(); it != state->option_to_line.end();) {
        if (!state->rewritten.count(it->first)) {
            serverLog(LL_DEBUG, "Not rewritten option: %s", it->first.c_str());
            ++it;
            continue;
        }
        for (int linenum : it->second) {
            sdsfree(state->lines[linenum]);
            state->lines[linenum] = sdsempty();
        }
        it = state->option_to_line.erase(it);
    }
}

// Joins the lines with newlines and collapses each run of empty lines into one, so blanked orphans
// leave at most one gap.
sds rewriteConfigGetContentFromState(rewriteConfigState *state) {
    sds content = sdsempty();
    bool was_empty = false;
    for (sds line : state->lines) {
        bool empty = sdslen(line) == 0;
        if (empty && was_empty) continue;
        was_empty = empty;
        content = sdscatsds(content, line);
        content = sdscatlen(content, "\n", 1);
    }
    return content;
}

// Uses the largest unit that divides exactly: 1073741824 gives "1gb", 3072 gives "3kb", 1536 stays
// "1536", and 0 stays "0".
sds rewriteConfigFormatMemory(long long bytes) {
    const long long gb = 1024LL * 1024 * 1024, mb = 1024 * 1024, kb = 1024;
    if (bytes && bytes % gb == 0) return sdscatprintf(sdsempty(), "%lldgb", bytes / gb);
    if (bytes && bytes % mb == 0) return sdscatprintf(sdsempty(), "%lldmb", bytes / mb);
    if (bytes && bytes % kb == 0) return sdscatprintf(sdsempty(), "%lldkb", bytes / kb);
    return sdsfromlonglong(bytes);
}

/* "<option> <value>" with the value quoted and escaped. */
static sds quotedLine(const char *option, const char *value, size_t len) {
    // sdscatrepr quotes and escapes the value, so a path with spaces reads back as one word
    // through sdssplitargs.
    sds line = sdscatlen(sdsnew(option), " ", 1);
    return sdscatrepr(line, value, len);
}

static void rewriteConfigStringOption(rewriteConfigState *state, const char *option, const char *value,
                                      const char *defvalue) {
    // A null value writes nothing but still marks the option, so its old lines are blanked.
    if (!value) {
        rewriteConfigMarkAsProcessed(state, option);
        return;
    }
    // Without a default every value counts as changed and is written.
    int force = !defvalue || strcmp(value, defvalue) != 0;
    rewriteConfigRewriteLine(state, option, quotedLine(option, value, strlen(value)), force);
}

static void rewriteConfigStandardOption(rewriteConfigState *state, const standardConfig *c) {
    switch (c->type) {
    case CONFIG_TYPE_BOOL:
    case CONFIG_TYPE_ENUM: {
        long long v = c->load(c->field);
        const char *word = c->type == CONFIG_TYPE_BOOL ? (v ? "yes" : "no")
                                                        : configEnumGetNameOrUnknown(c->enum_names, static_cast<int>(v));
        // A line such as "appendonly yes" is forced only when the value differs from the row's
        // default.
        rewriteConfigRewriteLine(state, c->name, sdscatprintf(sdsempty(), "%s %s", c->name, word), v != c->default_ll);
        break;
    }
    case CONFIG_TYPE_NUMERIC: {
        long long v = c->load(c->field);
        sds line;
        // Memory rows are written with unit suffixes, so 1073741824 becomes "maxmemory 1gb".
        if (c->flags & MEMORY_CONFIG) {
            sds mem = rewriteConfigFormatMemory(v);
            line = sdscatprintf(sdsempty(), "%s %s", c->name, mem);
            sdsfree(mem);
        } else if (c->is_unsigned) {
            line = sdscatprintf(sdsempty(), "%s %llu", c->name, static_cast<unsigned long long>(v));
        } else {
            line = sdscatprintf(sdsempty(), "%s %lld", c->name, v);
        }
        rewriteConfigRewriteLine(state, c->name, line, v != c->default_ll);
        break;
    }
    case CONFIG_TYPE_STRING:
        rewriteConfigStringOption(state, c->name, *static_cast<char **>(c->field), c->default_str);
        break;
    case CONFIG_TYPE_SDS: {
        sds v = *static_cast<sds *>(c->field);
        if (!v) {
            rewriteConfigMarkAsProcessed(state, c->name);
            break;
        }
        // Compared by bytes and length, since an sds may contain bytes strcmp would stop at.
        int force = !c->default_str || strlen(c->default_str) != sdslen(v) || memcmp(c->default_str, v, sdslen(v));
        rewriteConfigRewriteLine(state, c->name, quotedLine(c->name, v, sdslen(v)), force);
        break;
    }
    }
}

static void rewriteConfigBindOption(rewriteConfigState *state) {
    // With no addresses there is no line, and old bind lines are blanked.
    if (server.bindaddr_count == 0) {
        rewriteConfigMarkAsProcessed(state, "bind");
        return;
    }
    sds addresses = sdsjoin(server.bindaddr, server.bindaddr_count, " ");
    sds line = sdscatsds(sdsnew("bind "), addresses);
    sdsfree(addresses);
    rewriteConfigRewriteLine(state, "bind", line, 1);
}

// With no points, `save ""` must be written, or a restart would bring the built-in points back; it
// is not forced in sentinel mode. Each point is one forced line, filling old save slots in order.
static void rewriteConfigSaveOption(rewriteConfigState *state) {
    /* With no points an explicit empty line is needed, or a restart would
     * bring the built-in points back. */
    if (server.saveparamslen == 0) rewriteConfigRewriteLine(state, "save", sdsnew("save \"\""), !server.sentinel_mode);
    for (int j = 0; j < server.saveparamslen; j++) {
        sds line = sdscatprintf(sdsempty(), "save %ld %d", static_cast<long>(server.saveparams[j].seconds),
                                server.saveparams[j].changes);
        rewriteConfigRewriteLine(state, "save", line, 1);
    }
    // Marked here as well, so leftover old save lines are blanked even when nothing was written.
    rewriteConfigMarkAsProcessed(state, "save");
}

// When an ACL file is set, the user lines are only marked, so their old copies here are blanked.
static void rewriteConfigUserLines(rewriteConfigState *state) {
    /* Users kept in an ACL file must not be duplicated here. */
    if (server.acl_filename && server.acl_filename[0]) {
        rewriteConfigMarkAsProcessed(state, "user");
        return;
    }
    /* Without the access-control layer the user lines stay as written. */
    if (rewriteConfigUserOption) {
        // Marked after the option writes its lines, so old user lines it did not reuse are
        // blanked.
        rewriteConfigUserOption(state);
        rewriteConfigMarkAsProcessed(state, "user");
    }
}

// Always forced, so the file records the absolute working directory.
static void rewriteConfigDirOption(rewriteConfigState *state) {
    sds cwd = currentDirectory();
    if (!cwd) return; /* keep the old lines rather than lose the directory */
    rewriteConfigRewriteLine(state, "dir", quotedLine("dir", cwd, sdslen(cwd)), 1);
    sdsfree(cwd);
}

static void rewriteConfigReplicaofOption(rewriteConfigState *state) {
    // In cluster mode, or with no master, the option is marked only and old replicaof or slaveof
    // lines are blanked.
    if (server.cluster_enabled || !server.masterhost) {
        rewriteConfigMarkAsProcessed(state, "replicaof");
        return;
    }
    sds line = sdscatprintf(sdsempty(), "%s %s %d", "replicaof", server.masterhost, server.masterport);
    rewriteConfigRewriteLine(state, "replicaof", line, 1);
}

static void rewriteConfigNotifyKeyspaceEventsOption(rewriteConfigState *state) {
    sds flags = keyspaceEventsFlagsToString(server.notify_keyspace_events);
    sds line = quotedLine("notify-keyspace-events", flags, sdslen(flags));
    sdsfree(flags);
    // Forced only when some event class is enabled.
    rewriteConfigRewriteLine(state, "notify-keyspace-events", line, server.notify_keyspace_events != 0);
}

// One line per class, filling the old slots in order. A class at its defaults is not forced, so
// its line is dropped; leftover old lines are blanked later.
static void rewriteConfigClientOutputBufferLimitOption(rewriteConfigState *state) {
    for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++) {
        const auto &l = server.client_obuf_limits[j], &d = clientBufferLimitsDefaults[j];
        int force = l.hard_limit_bytes != d.hard_limit_bytes || l.soft_limit_bytes != d.soft_limit_bytes ||
                    l.soft_limit_seconds != d.soft_limit_seconds;
        sds hard = rewriteConfigFormatMemory(static_cast<long long>(l.hard_limit_bytes));
        sds soft = rewriteConfigFormatMemory(static_cast<long long>(l.soft_limit_bytes));
        // The replica class is always written as "replica".
        const char *cls = j == CLIENT_TYPE_SLAVE ? "replica" : getClientTypeName(j);
        sds line = sdscatprintf(sdsempty(), "%s %s %s %s %ld", "client-output-buffer-limit", cls, hard, soft,
                                static_cast<long>(l.soft_limit_seconds));
        sdsfree(hard);
        sdsfree(soft);
        rewriteConfigRewriteLine(state, "client-output-buffer-limit", line, force);
    }
}

static void rewriteConfigOOMScoreAdjValuesOption(rewriteConfigState *state) {
    int force = 0;
    for (int j = 0; j < CONFIG_OOM_COUNT; j++)
        if (server.oom_score_adj_values[j] != configOOMScoreAdjValuesDefaults[j]) force = 1;
    sds values = oomScoreAdjValuesToString();
    sds line = sdscatsds(sdsnew("oom-score-adj-values "), values);
    sdsfree(values);
    rewriteConfigRewriteLine(state, "oom-score-adj-values", line, force);
}

// Table rows first, then the special options. Orphan removal must come last, because it depends on
// every option having been marked by then.
void rewriteConfigAllOptions(rewriteConfigState *state) {
    for (const standardConfig *c = configs; c->name; c++) rewriteConfigStandardOption(state, c);

    rewriteConfigBindOption(state);
    rewriteConfigRewriteLine(state, "unixsocketperm",
                             sdscatprintf(sdsempty(), "unixsocketperm %o", static_cast<unsigned>(server.unixsocketperm)),
                             server.unixsocketperm != 0);
    rewriteConfigStringOption(state, "logfile", server.logfile, "");
    rewriteConfigSaveOption(state);
    rewriteConfigUserLines(state);
    rewriteConfigDirOption(state);
    rewriteConfigReplicaofOption(state);
    rewriteConfigStringOption(state, "cluster-config-file", server.cluster_configfile,
                              CONFIG_DEFAULT_CLUSTER_CONFIG_FILE);
    rewriteConfigNotifyKeyspaceEventsOption(state);
    rewriteConfigClientOutputBufferLimitOption(state);
    rewriteConfigOOMScoreAdjValuesOption(state);
    if (server.sentinel_mode && rewriteConfigSentinelOption) rewriteConfigSentinelOption(state);

    rewriteConfigRemoveOrphaned(state);
}

// Writes the content to a temporary file in the same directory, syncs it, sets mode 0644 masked by
// the umask and renames it over the config file, so readers see either the old file or the whole
// new one. Returns -1 with errno set when any step fails.
int rewriteConfigOverwriteFile(const char *configfile, sds content) {
    char tmp[1024];
    int n = snprintf(tmp, sizeof(tmp), "%s.XXXXXX", configfile);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(tmp)) {
        serverLog(LL_WARNING, "Config file full path is too long");
        errno = ENAMETOOLONG;
        return -1;
    }
    // mkostemp replaces the XXXXXX suffix with a unique name and opens the file with O_CLOEXEC, so
    // forked children do not inherit it.
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd == -1) {
        serverLog(LL_WARNING, "Could not create tmp config file (%s)", strerror(errno));
        return -1;
    }

    int retval = -1;
    size_t offset = 0, len = sdslen(content);
    while (offset < len) {
        ssize_t written = write(fd, content + offset, len - offset);
        // A write interrupted by a signal is retried.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of zero bytes would loop forever, so it is treated as an I/O error.
            if (written == 0) errno = EIO;
            serverLog(LL_WARNING, "Failed after writing (%zd) bytes to tmp config file (%s)",
                      static_cast<ssize_t>(offset), strerror(errno));
            goto cleanup;
        }
        offset += static_cast<size_t>(written);
    }
    if (fsync(fd) == -1)
        serverLog(LL_WARNING, "Could not sync tmp config file to disk (%s)", strerror(errno));
    else if (fchmod(fd, 0644 & ~server.umask) == -1)
        serverLog(LL_WARNING, "Could not chmod config file (%s)", strerror(errno));
    else if (rename(tmp, configfile) == -1)
        serverLog(LL_WARNING, "Could not rename tmp config file (%s)", strerror(errno));
    else
        retval = 0;

// errno is saved across close and unlink, so callers see the failing step's reason. The temporary
// file is removed only when the rename did not happen.
cleanup: {
    int saved = errno;
    close(fd);
    if (retval == -1) unlink(tmp);
    errno = saved;
}
    if (retval == 0) serverLog(LL_DEBUG, "Rewritten config file (%s) successfully", configfile);
    return retval;
}

// Reads the old file, applies every option, builds the text and swaps the file in. errno is kept
// across the frees, so configRewriteCommand can report the failure.
int rewriteConfig(const char *path, int force_all) {
    rewriteConfigState *state = rewriteConfigReadOldFile(path);
    if (!state) return -1;
    state->force_all = force_all;
    rewriteConfigAllOptions(state);
    sds content = rewriteConfigGetContentFromState(state);
    int retval = rewriteConfigOverwriteFile(path, content);
    int saved = errno;
    sdsfree(content);
    rewriteConfigReleaseState(state);
    errno = saved;
    return retval;
}

/* ------------------------------------------------------------------------ */
/* The CONFIG command                                                       */
/* ------------------------------------------------------------------------ */

static void replyConfigPair(void *ctx, const char *name, const char *value, size_t len) {
    // Adds one name/value pair to the map reply; the value is sent with its length.
    auto *c = static_cast<client *>(ctx);
    addReplyBulkCString(c, name);
    addReplyBulkCBuffer(c, value, len);
}

void configGetCommand(client *c) {
    // Decoding gives an sds pattern even when the argument is stored as an integer.
    robj *o = getDecodedObject(c->argv[2]);
    sds pattern = static_cast<sds>(o->ptr);
    // The number of pairs is known only after matching, so the map length is set after emitting
    // them.
    void *replylen = addReplyDeferredLen(c);
    int matches = configGetMatching(pattern, sdslen(pattern), replyConfigPair, c);
    setDeferredMapLen(c, replylen, matches);
    decrRefCount(o);
}

void configSetCommand(client *c) {
    /* Our own references: redacting the value may release the client's. */
    robj *name = getDecodedObject(c->argv[2]);
    robj *value = getDecodedObject(c->argv[3]);
    const char *namestr = static_cast<const char *>(name->ptr);

    const standardConfig *config = lookupConfig(namestr);
    // Only mutable sensitive rows are redacted from the client's stored command, and only when
    // redactClientCommandArgument is present.
    if (config && (config->flags & SENSITIVE_CONFIG) && !(config->flags & IMMUTABLE_CONFIG) &&
        redactClientCommandArgument)
        redactClientCommandArgument(c, 3);

    // Either OK, or the error text from configSetParameter sent once and freed.
    sds err = configSetParameter(namestr, static_cast<sds>(value->ptr));
    if (err) {
        addReplyErrorFormat(c, "%s", err);
        sdsfree(err);
    } else {
        addReply(c, shared.ok);
    }
    decrRefCount(name);
    decrRefCount(value);
}

static void configRewriteCommand(client *c) {
    // Without a config file there is nothing to rewrite.
    if (!server.configfile) {
        addReplyError(c, "The server is running without a config file");
        return;
    }
    // CONFIG REWRITE writes only values that differ from their defaults.
    if (rewriteConfig(server.configfile, 0) == -1) {
        int err = errno;
        serverLog(LL_WARNING, "CONFIG REWRITE failed: %s", strerror(err));
        addReplyErrorFormat(c, "Rewriting config file: %s", strerror(err));
        return;
    }
    serverLog(LL_WARNING, "CONFIG REWRITE executed with success.");
    addReply(c, shared.ok);
}

void configCommand(client *c) {
    robj *sub = c->argv[1];
    serverAssert(sdsEncodedObject(sub));
    const char *subcmd = static_cast<const char *>(sub->ptr);

    // While a dataset is loading, every subcommand except GET is refused.
    if (server.loading && strcasecmp(subcmd, "get")) {
        addReplyError(c, "Only CONFIG GET is allowed during loading");
        return;
    }

    // Each subcommand needs its exact argument count; any other form gets the subcommand syntax
    // error.
    if (c->argc == 2 && !strcasecmp(subcmd, "help")) {
        static const char *help[] = {
            "GET <pattern>",
            "    Return parameters matching the glob-like <pattern> and their values.",
            "SET <directive> <value>",
            "    Set the configuration <directive> to <value>.",
            "RESETSTAT",
            "    Reset statistics reported by the INFO command.",
            "REWRITE",
            "    Rewrite the configuration file.",
            nullptr,
        };
        addReplyHelp(c, help);
    } else if (c->argc == 4 && !strcasecmp(subcmd, "set")) {
        configSetCommand(c);
    } else if (c->argc == 3 && !strcasecmp(subcmd, "get")) {
        configGetCommand(c);
    } else if (c->argc == 2 && !strcasecmp(subcmd, "resetstat")) {
        // Clears the server, per-command, latency and error statistics before replying OK.
        resetServerStats();
        resetCommandTableStats();
        commandLatencyReset();
        resetErrorTableStats();
        addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(subcmd, "rewrite")) {
        configRewriteCommand(c);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
