/* server: the process-wide record and the hub that ties the modules together.
 *
 * There is exactly one `server` record per process. Every subsystem owns a
 * group of its fields; the configuration parameters live in their own block,
 * which config.cpp maintains. Everything here is touched by the main thread
 * only, except the fields marked atomic, which background threads read. */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <csignal>
#include <pthread.h>
#include <sys/types.h>

#include "base/adlist.h"
#include "base/sds.h"
#include "base/serverassert.h"
#include "base/zmalloc.h"
#include "core/config.h" /* MAXMEMORY_FLAG_* */
#include "core/object.h"
#include "memory/evict.h" /* the LRU clock and the access field of values */
#include "net/ae.h"
#include "net/listen.h"

/* Log levels. Adding LL_RAW to a level writes the message without prefix. */
#define LL_DEBUG 0
#define LL_VERBOSE 1
#define LL_NOTICE 2
#define LL_WARNING 3
#define LL_RAW (1 << 10)
#define LOG_MAX_LEN 1024

/* Supervision modes ("supervised"). */
#define SUPERVISED_NONE 0
#define SUPERVISED_AUTODETECT 1
#define SUPERVISED_SYSTEMD 2
#define SUPERVISED_UPSTART 3

/* prepareForShutdown() flags. */
#define SHUTDOWN_NOFLAGS 0
#define SHUTDOWN_SAVE 1
#define SHUTDOWN_NOSAVE 2

/* restartServer() flags. */
#define RESTART_SERVER_NONE 0
#define RESTART_SERVER_GRACEFULLY (1 << 0)
#define RESTART_SERVER_CONFIG_REWRITE (1 << 1)

/* Kinds of forked child; in_fork_child holds one of these in the child. */
#define CHILD_TYPE_NONE 0
#define CHILD_TYPE_ZDB 1
#define CHILD_TYPE_AOF 2
#define CHILD_TYPE_LDB 3
#define CHILD_TYPE_MODULE 4

#define CONFIG_RUN_ID_SIZE 40
#define CONFIG_BINDADDR_MAX 16
#define CONFIG_DEFAULT_HZ 10
#define CONFIG_MIN_HZ 1
#define CONFIG_MAX_HZ 500
#define MAX_CLIENTS_PER_CLOCK_TICK 200
#define CONFIG_MIN_RESERVED_FDS 32
#define CONFIG_FDSET_INCR (CONFIG_MIN_RESERVED_FDS + 96)
#define CONFIG_DEFAULT_PID_FILE "/var/run/zolva.pid"
#define CONFIG_SENTINEL_PORT 26379
#define CONFIG_DEFAULT_PROC_TITLE_TEMPLATE "{title} {listen-addr} {server-mode}"

/* Instantaneous metrics: per-second rates sampled every 100 ms. */
#define STATS_METRIC_SAMPLES 16
#define STATS_METRIC_COMMAND 0
#define STATS_METRIC_NET_INPUT 1
#define STATS_METRIC_NET_OUTPUT 2
#define STATS_METRIC_COUNT 3

/* Peak client buffer use is kept per second over this many seconds. */
#define CLIENTS_PEAK_MEM_USAGE_SLOTS 8

/* Client memory classes for the per-class totals. */
#define CLIENT_TYPE_NORMAL 0
#define CLIENT_TYPE_SLAVE 1
#define CLIENT_TYPE_PUBSUB 2
#define CLIENT_TYPE_MASTER 3
#define CLIENT_TYPE_OBUF_COUNT 3
#define CLIENT_TYPE_COUNT 4

struct instMetric {
    long long last_sample_time; /* ms */
    long long last_sample_count;
    long long samples[STATS_METRIC_SAMPLES];
    int idx;
};

// --- client record (owned by networking.cpp) ---
struct connection;
struct zolvaDb;
struct zolvaCommand;
struct user;
struct rax;

/* Request and reply sizes of the TOKA protocol (see networking.cpp). */
#define PROTO_IOBUF_LEN (1024 * 16)          /* bytes per read call */
#define PROTO_REPLY_CHUNK_BYTES (16 * 1024)  /* static reply buffer, least block capacity */
#define PROTO_INLINE_MAX_SIZE (1024 * 64)    /* longest pending inline / count line */
#define PROTO_MBULK_BIG_ARG (1024 * 32)      /* arguments read without a copy from here on */
#define PROTO_MAX_MULTIBULK_LEN (1024 * 1024)
#define PROTO_UNAUTH_MAX_MULTIBULK_LEN 10
#define PROTO_UNAUTH_MAX_BULK_LEN 16384
#define NET_MAX_WRITES_PER_EVENT (1024 * 64)
#define MAX_ACCEPTS_PER_CALL 1000
#define CLIENT_ID_AOF (UINT64_MAX) /* the append-only loading client */

/* Arguments of a command that its client keeps to make those of the next
 * request out of (networking.cpp, keepSpareArgs). */
#define CLIENT_SPARE_ARGS 4

/* client.request_kind */
#define PROTO_REQ_INLINE 1
#define PROTO_REQ_MULTIBULK 2

/* client.flags */
#define CLIENT_REPLICA (1ULL << 0)
#define CLIENT_MASTER (1ULL << 1)
#define CLIENT_MONITOR (1ULL << 2)
#define CLIENT_MULTI (1ULL << 3)
#define CLIENT_BLOCKED (1ULL << 4)
#define CLIENT_DIRTY_CAS (1ULL << 5)
#define CLIENT_CLOSE_AFTER_REPLY (1ULL << 6)
#define CLIENT_UNBLOCKED (1ULL << 7)
#define CLIENT_SCRIPT (1ULL << 8)
#define CLIENT_ASKING (1ULL << 9)
#define CLIENT_CLOSE_ASAP (1ULL << 10)
#define CLIENT_UNIX_SOCKET (1ULL << 11)
#define CLIENT_DIRTY_EXEC (1ULL << 12)
#define CLIENT_MASTER_FORCE_REPLY (1ULL << 13)
#define CLIENT_FORCE_AOF (1ULL << 14)
#define CLIENT_FORCE_REPL (1ULL << 15)
#define CLIENT_LEGACY_SYNC (1ULL << 16) /* replica that used SYNC; master link created without an offset */
#define CLIENT_READONLY (1ULL << 17)
#define CLIENT_PUBSUB (1ULL << 18)
#define CLIENT_PREVENT_AOF_PROP (1ULL << 19)
#define CLIENT_PREVENT_REPL_PROP (1ULL << 20)
#define CLIENT_PENDING_WRITE (1ULL << 21)
#define CLIENT_REPLY_OFF (1ULL << 22)
#define CLIENT_REPLY_SKIP_NEXT (1ULL << 23)
#define CLIENT_REPLY_SKIP (1ULL << 24)
#define CLIENT_LUA_DEBUG (1ULL << 25)      /* the next EVAL is a debugging session */
#define CLIENT_LUA_DEBUG_SYNC (1ULL << 26) /* ... run in the server, not in a child */
#define CLIENT_MODULE (1ULL << 27)
#define CLIENT_PROTECTED (1ULL << 28)
#define CLIENT_PENDING_READ (1ULL << 29)
#define CLIENT_PENDING_COMMAND (1ULL << 30)
#define CLIENT_TRACKING (1ULL << 31)
#define CLIENT_TRACKING_BROKEN_REDIR (1ULL << 32)
#define CLIENT_TRACKING_BCAST (1ULL << 33)
#define CLIENT_TRACKING_OPTIN (1ULL << 34)
#define CLIENT_TRACKING_OPTOUT (1ULL << 35)
#define CLIENT_TRACKING_CACHING (1ULL << 36)
#define CLIENT_TRACKING_NOLOOP (1ULL << 37)
#define CLIENT_IN_TO_TABLE (1ULL << 38) /* has an entry in server.clients_timeout_table */
#define CLIENT_PROTOCOL_ERROR (1ULL << 39)
#define CLIENT_CLOSE_AFTER_COMMAND (1ULL << 40)
#define CLIENT_DENY_BLOCKING (1ULL << 41) /* blocking commands answer as if timed out (MULTI, scripts) */
#define CLIENT_SNAPSHOT_ONLY (1ULL << 42) /* replica: the snapshot, then no command stream */

/* client.btype: what a blocked client waits for (blocked.h serves them). */
#define BLOCKED_NONE 0
#define BLOCKED_LIST 1
#define BLOCKED_WAIT 2
#define BLOCKED_MODULE 3
#define BLOCKED_STREAM 4
#define BLOCKED_ZSET 5
#define BLOCKED_PAUSE 6
#define BLOCKED_NUM 7

/* The ends a list operation pops from and pushes to (LIST_HEAD / LIST_TAIL). */
struct blockingListPos {
    int wherefrom, whereto;
};

/* What a client blocked on keys (or on replicas) waits with. */
struct blockingState {
    long long timeout;          /* deadline in Unix ms; 0: none */
    struct dict *keys;          /* key robj -> bkinfo; created on first use */
    robj *target;               /* BLMOVE / BRPOPLPUSH destination (referenced), or null */
    blockingListPos listpos;
    size_t xread_count;         /* streams: COUNT */
    robj *xread_group;          /* streams: group and consumer names (referenced) */
    robj *xread_consumer;
    int xread_group_noack;
    int numreplicas;            /* WAIT */
    long long reploffset;
    void *module_blocked_handle;
};

/* One block of the reply list: `size` is the usable capacity of buf. A block
 * with `ref` set has no buf of its own: its bytes are the string of that
 * object (held until written, size == used == its length), so a large value
 * goes out without being copied. */
struct clientReplyBlock {
    size_t size, used;
    robj *ref;
    char buf[];
};

/* The command a client looked up last, by the exact bytes of the name it
 * sent: valid while the command table keeps the generation it was found in
 * (lookupCommandCached, commands.h). Longer names are not cached. */
#define CMD_CACHE_NAME_MAX 23
struct commandLookupCache {
    zolvaCommand *cmd;
    uint64_t generation;        /* 0: empty */
    uint8_t len;
    char name[CMD_CACHE_NAME_MAX];
};

/* One queued command of a transaction (messaging/multi.h): argv holds one
 * reference per argument. */
struct multiCmd {
    robj **argv;
    int argc;
    zolvaCommand *cmd;
};

struct multiState {
    multiCmd *commands; /* in arrival order */
    int count;
    uint64_t cmd_flags;     /* OR of the queued commands' flags */
    uint64_t cmd_inv_flags; /* OR of their complements */
};

/* What a replica's client record holds on its master, and what the master
 * link holds on a replica (replication/replication.h has the states). */
struct replClientState {
    int sync_state;             /* REPLICA_* on a master */
    long long acked_offset;     /* highest offset the replica acknowledged */
    time_t acked_time;          /* Unix time of its last acknowledgement */
    long long fullsync_offset;  /* offset its full resynchronisation starts at */
    int snapshot_fd;            /* disk transfer: the snapshot file, -1 when none */
    off_t snapshot_sent;        /* disk: bytes of the file sent; socket: position in the pipe buffer */
    off_t snapshot_size;
    sds snapshot_preamble;      /* "$<size>\r\n" still to send, or null */
    bool online_on_ack;         /* socket transfer done: online at the first REPLCONF ACK */
    time_t last_partial_write;  /* socket transfer: last short write, 0 when none */
    int announced_port;         /* REPLCONF listening-port */
    sds announced_addr;         /* REPLCONF ip-address, or null */
    int capabilities;           /* REPLICA_CAPA_* */
    /* The master link (on a replica). */
    char master_replid[41];
    long long read_offset;      /* offset of the last byte read from the master */
    long long applied_offset;   /* offset of the end of the last command applied */
};

/* One connection (or a fake client without one). Other modules append the
 * fields they own at the end of the record. */
struct client {
    uint64_t id;
    connection *conn;
    int toka;                   /* reply protocol version: 2 or 3 */
    zolvaDb *db;
    robj *name;                 /* CLIENT SETNAME, or null */
    sds querybuf;               /* received, not yet consumed */
    size_t qb_pos;              /* parse position in querybuf */
    size_t qb_plain_end;        /* requests before this offset are plain (see parsePlainRequest) */
    sds unapplied_querybuf;     /* master only: stream read but not yet applied */
    size_t querybuf_recent_peak; /* largest querybuf length since the last cron visit */
    int argc;
    robj **argv;
    int orig_argc;
    robj **orig_argv;           /* as received, when the command rewrote argv */
    size_t argv_bytes;          /* sum of the argument lengths */
    robj **argv_sized;          /* the argv array the parser sized last, and its slots */
    size_t argv_slots;          /* (argvSlots): code that replaces argv resets argv_sized */
    zolvaCommand *cmd, *last_cmd;
    commandLookupCache cmd_cache;
    robj *spare_args[CLIENT_SPARE_ARGS]; /* the first arguments of the command just run,
                                            offered to the next request of the same read */
    int spare_count;                     /* spare_args[0 .. spare_count) are set or taken */
    struct user *user;
    int request_kind;           /* 0, PROTO_REQ_INLINE or PROTO_REQ_MULTIBULK */
    bool sent_multibulk;        /* has sent a request in the multi-bulk form */
    int multibulklen;           /* arguments still to read */
    long long bulk_len;         /* length of the bulk being read, -1 if unknown */
    list *reply_list;           /* clientReplyBlock; null values are deferred-length placeholders */
    unsigned long long reply_bytes; /* sum of the capacities of the blocks */
    list *deferred_errors;      /* module clients: error texts counted on hand-over */
    size_t sent_bytes;          /* written of the static buffer or the first block */
    time_t created_at;
    time_t last_interaction;
    time_t soft_limit_since;    /* output above the soft limit since, 0 if not */
    long long duration;         /* microseconds the last command ran, set by call */
    uint64_t flags;             /* CLIENT_* */
    int authenticated;
    sds peer_id_cache;          /* "ip:port" of the peer, or null until asked */
    sds sock_name_cache;
    listNode *clients_node;     /* our node in server.clients */
    listNode pending_write_node; /* in server.clients_pending_write while CLIENT_PENDING_WRITE */
    listNode pending_read_node;  /* in server.clients_pending_read while CLIENT_PENDING_READ */
    uint64_t mem_last_counted;  /* contribution to the per-class memory totals */
    int mem_last_class;
    int buf_used;
    char static_buf[PROTO_REPLY_CHUNK_BYTES];
    // --- messaging (pubsub, multi, tracking); all null/zero until first used ---
    struct dict *pubsub_channels; /* channel robj -> nothing */
    list *pubsub_patterns;        /* pattern robj, in subscription order */
    multiState mstate;            /* commands queued inside MULTI */
    list *watched_keys;           /* watchedKey (multi.cpp), in WATCH order */
    uint64_t tracking_redirect_id; /* 0: none */
    rax *tracking_prefixes;       /* broadcast prefixes, or null */
    // --- blocking (owned by blocked.cpp) ---
    int btype;                  /* BLOCKED_* while CLIENT_BLOCKED by a blocking command */
    blockingState bpop;
    // --- end blocking ---
    // --- replication (owned by replication/) ---
    long long woff;             /* master offset after this client's last write, for WAIT */
    replClientState repl;       /* replicas on a master, the master link on a replica */
    // --- end replication ---
};
// --- end client record ---

// --- commands (owned by dispatch) ---
struct dict;
/* Command flags: the bits a row's flag words parse into (commands.cpp). */
#define CMD_WRITE (1ULL << 0)
#define CMD_READ_ONLY (1ULL << 1)
#define CMD_USE_MEMORY (1ULL << 2)
#define CMD_MODULE (1ULL << 3)
#define CMD_ADMIN (1ULL << 4)
#define CMD_PUB_SUB (1ULL << 5)
#define CMD_NO_SCRIPT (1ULL << 6)
#define CMD_RANDOM (1ULL << 7)
#define CMD_TO_SORT (1ULL << 8)
#define CMD_OK_LOADING (1ULL << 9)
#define CMD_OK_STALE (1ULL << 10)
#define CMD_NO_MONITOR (1ULL << 11)
#define CMD_NO_SLOWLOG (1ULL << 12)
#define CMD_CLUSTER_ASKING (1ULL << 13)
#define CMD_FAST (1ULL << 14)
#define CMD_NO_AUTH (1ULL << 15)
#define CMD_MAY_REPLICATE (1ULL << 16)
#define CMD_MODULE_GETKEYS (1ULL << 17)
#define CMD_MODULE_NO_CLUSTER (1ULL << 18)

/* ACL categories share the flag word, from bit 19 on. */
#define CMD_CATEGORY_KEYSPACE (1ULL << 19)
#define CMD_CATEGORY_READ (1ULL << 20)
#define CMD_CATEGORY_WRITE (1ULL << 21)
#define CMD_CATEGORY_SET (1ULL << 22)
#define CMD_CATEGORY_SORTEDSET (1ULL << 23)
#define CMD_CATEGORY_LIST (1ULL << 24)
#define CMD_CATEGORY_HASH (1ULL << 25)
#define CMD_CATEGORY_STRING (1ULL << 26)
#define CMD_CATEGORY_BITMAP (1ULL << 27)
#define CMD_CATEGORY_HYPERLOGLOG (1ULL << 28)
#define CMD_CATEGORY_GEO (1ULL << 29)
#define CMD_CATEGORY_STREAM (1ULL << 30)
#define CMD_CATEGORY_PUBSUB (1ULL << 31)
#define CMD_CATEGORY_ADMIN (1ULL << 32)
#define CMD_CATEGORY_FAST (1ULL << 33)
#define CMD_CATEGORY_SLOW (1ULL << 34)
#define CMD_CATEGORY_BLOCKING (1ULL << 35)
#define CMD_CATEGORY_DANGEROUS (1ULL << 36)
#define CMD_CATEGORY_CONNECTION (1ULL << 37)
#define CMD_CATEGORY_TRANSACTION (1ULL << 38)
#define CMD_CATEGORY_SCRIPTING (1ULL << 39)

/* call() flags. */
#define CALL_NONE 0
#define CALL_SLOWLOG (1 << 0)
#define CALL_STATS (1 << 1)
#define CALL_PROPAGATE_AOF (1 << 2)
#define CALL_PROPAGATE_REPL (1 << 3)
#define CALL_NOWRAP (1 << 4) /* extra operations are not wrapped in MULTI/EXEC */
#define CALL_PROPAGATE (CALL_PROPAGATE_AOF | CALL_PROPAGATE_REPL)
#define CALL_FULL (CALL_SLOWLOG | CALL_STATS | CALL_PROPAGATE)

/* Propagation targets. */
#define PROP_NONE 0
#define PROP_AOF 1
#define PROP_REPL 2
#define PROPAGATE_NONE PROP_NONE
#define PROPAGATE_AOF PROP_AOF
#define PROPAGATE_REPL PROP_REPL

/* Key positions of one command. Up to MAX_KEYS_BUFFER positions live in the
 * record itself; getKeysPrepareResult switches to a heap array beyond that,
 * which getKeysFreeResult (or the destructor) releases. */
#define MAX_KEYS_BUFFER 256
struct getKeysResult {
    int keysbuf[MAX_KEYS_BUFFER];
    int *keys = keysbuf;
    int numkeys = 0;
    int size = MAX_KEYS_BUFFER;

    getKeysResult() = default;
    getKeysResult(const getKeysResult &) = delete;
    getKeysResult &operator=(const getKeysResult &) = delete;
    ~getKeysResult();
};

typedef void zolvaCommandProc(client *c);
typedef int zolvaGetKeysProc(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result);

/* One row of the command table. What every call reads and writes (the
 * handler, the flags, the arity and the statistics) shares the first cache
 * line; the constructor keeps the table's column order. */
struct alignas(64) zolvaCommand {
    zolvaCommandProc *proc = nullptr; /* null: not built in this server, not registered */
    uint64_t flags = 0;               /* CMD_* and CMD_CATEGORY_* */
    long long usec = 0, calls = 0, rejected_calls = 0, failed_calls = 0;
    int arity = 0;                    /* exact argc if > 0, minimum argc as -arity if < 0 */
    int id = 0;                       /* ACL command id, the row's position in the table */
    int firstkey = 0;                 /* 0: no keys */
    int lastkey = 0;                  /* negative counts from the end: -1 is the last argument */
    const char *name = nullptr;       /* lower case */
    const char *sflags = nullptr;     /* flag words, parsed into flags at start-up */
    zolvaGetKeysProc *getkeys_proc = nullptr; /* keys not expressible by first/last/step */
    int keystep = 0;

    zolvaCommand() = default;
    constexpr zolvaCommand(const char *name_, zolvaCommandProc *proc_, int arity_, const char *sflags_,
                           uint64_t flags_, zolvaGetKeysProc *getkeys_proc_, int firstkey_, int lastkey_,
                           int keystep_, long long usec_, long long calls_, long long rejected_calls_,
                           long long failed_calls_, int id_)
        : proc(proc_), flags(flags_), usec(usec_), calls(calls_), rejected_calls(rejected_calls_),
          failed_calls(failed_calls_), arity(arity_), id(id_), firstkey(firstkey_), lastkey(lastkey_), name(name_),
          sflags(sflags_), getkeys_proc(getkeys_proc_), keystep(keystep_) {}
};
static_assert(offsetof(zolvaCommand, lastkey) + sizeof(int) <= 64, "hot command fields past the first line");

/* An operation queued by alsoPropagate(), sent after the current command. */
struct zolvaOp {
    robj **argv; /* each holds a reference */
    int argc, dbid, target;
    zolvaCommand *cmd;
};

struct zolvaOpArray {
    zolvaOp *ops;
    int numops;
};
// --- end commands ---

// --- databases (owned by db.cpp) ---
struct dict;
/* One numbered database (db.h has its functions). blocking_keys, ready_keys
 * and watched_keys belong to the number, not to the contents: SWAPDB moves
 * only the keyspace, the expiries and their statistics, so clients blocked
 * on or watching database n keep doing so. */
struct zolvaDb {
    struct dict *dict;          /* key sds -> value robj */
    struct dict *expires;       /* the keyspace's key sds -> expiry, ms since the epoch */
    struct dict *blocking_keys; /* key robj -> list of clients blocked on it */
    struct dict *ready_keys;    /* keys that received data while clients wait on them */
    struct dict *watched_keys;  /* key robj -> list of clients WATCHing it */
    int id;                     /* the database number */
    long long avg_ttl;          /* running estimate of the TTL of volatile keys */
    unsigned long expires_cursor; /* where the active expire cycle resumes */
    list *defrag_later;         /* key sds queued for defragmentation (stays empty) */
};
// --- end databases ---


struct zolvaServer {
    /* General */
    pid_t pid;
    pthread_t main_thread_id;
    char *configfile;  /* absolute path, or NULL */
    char *executable;  /* absolute path of argv[0] */
    char **exec_argv;  /* copy of argv, NULL terminated */
    int hz;            /* effective timer frequency */
    mode_t umask;
    int in_fork_child;
    aeEventLoop *el;
    std::atomic<unsigned int> lruclock;
    volatile sig_atomic_t shutdown_asap;
    char runid[CONFIG_RUN_ID_SIZE + 1];
    /* Replication identity: the id naming the current history and the
     * previous one, valid up to second_replid_offset (-1: none). */
    char replid[CONFIG_RUN_ID_SIZE + 1];
    char replid2[CONFIG_RUN_ID_SIZE + 1];
    long long second_replid_offset;
    int sentinel_mode;
    size_t initial_memory_usage;
    int cronloops;
    int daemonized; /* we forked into the background ourselves */
    int supervised; /* running under a supervisor (resolved mode) */
    int loading;    /* loading the data set; a shutdown signal exits at once */
    int arch_bits;
    long long stat_numcommands;
    std::atomic<long long> stat_net_input_bytes;  /* I/O threads add to these */
    std::atomic<long long> stat_net_output_bytes;
    long long stat_starttime;
    time_t lastsave;
    pid_t child_pid;
    int child_type;

    /* Cached time, read by background threads. */
    std::atomic<long long> ustime;
    std::atomic<long long> mstime;
    std::atomic<time_t> unixtime;
    int daylight_active;
    long timezone;

    /* Memory */
    size_t stat_peak_memory;
    size_t stat_peak_memory_time;
    struct {
        size_t process_rss;
        size_t zmalloc_used;
        size_t allocator_allocated;
        size_t allocator_active;
        size_t allocator_resident;
    } cron_malloc_stats;
    unsigned long long system_memory_size;
    instMetric inst_metric[STATS_METRIC_COUNT];

    /* Long blocking operations */
    long long events_processed_while_blocked;
    long long blocked_last_cron;
    int blocking_op_nesting;
    int processing_events_while_blocked;
    int pause_cron;
    int watchdog_period;

    /* Listeners */
    socketFds ipfd;  /* TCP */
    socketFds tlsfd; /* TLS */
    int sofd;        /* Unix socket, -1 when none */

    /* Clients (lists are filled in once the client layer exists) */
    list *clients;
    list *slaves;
    list *clients_to_close;
    size_t stat_clients_type_memory[CLIENT_TYPE_COUNT];
    size_t clients_peak_mem_input[CLIENTS_PEAK_MEM_USAGE_SLOTS];
    size_t clients_peak_mem_output[CLIENTS_PEAK_MEM_USAGE_SLOTS];

    // --- clients (owned by networking.cpp) ---
    rax *clients_index;              /* client id (big endian) -> client */
    list *clients_pending_write;     /* clients with output not yet handed to the socket */
    list *clients_pending_read;      /* clients queued for a threaded read, or read with their
                                        first command waiting for the batch */
    pthread_mutex_t clients_to_close_mutex; /* taken when I/O threads may queue frees */
    client *current_client;          /* whose command runs now; null once freed */
    std::atomic<uint64_t> next_client_id;
    long long stat_numconnections;
    long long stat_rejected_conn;
    std::atomic<long long> stat_total_reads_processed;
    std::atomic<long long> stat_total_writes_processed;
    long long stat_total_error_replies;
    long long stat_unexpected_error_replies;
    rax *errors;                     /* error code -> errorStat */
    // --- end clients ---

    // --- dispatch (owned by dispatch) ---
    dict *commands;      /* name -> zolvaCommand; rename-command acts here */
    dict *orig_commands; /* the built-in names, never renamed */
    /* Rows other modules use by address, cached at start-up (null when the
     * command is not built). */
    zolvaCommand *delCommand, *multiCommand, *lpushCommand, *lpopCommand, *rpopCommand, *zpopminCommand,
        *zpopmaxCommand, *sremCommand, *execCommand, *expireCommand, *pexpireCommand, *xclaimCommand,
        *xgroupCommand, *rpoplpushCommand, *lmoveCommand;
    zolvaOpArray also_propagate; /* extra operations of the command being called */
    int replication_allowed;     /* when clear, propagate() sends nothing */
    int fixed_time_expire;       /* depth of call(): the cached time is frozen while > 0 */
    int in_nested_call;          /* depth of call() inside the handler being run */
    long long prev_err_count;    /* stat_total_error_replies when the last call() ended */
    // --- end dispatch ---

    // --- keyspace (owned by db.cpp) ---
    zolvaDb *db;                    /* server.dbnum databases */
    long long dirty;                /* changes to the data set since the last save */
    long long stat_keyspace_hits;   /* read lookups that found the key */
    long long stat_keyspace_misses;
    long long stat_expiredkeys;     /* keys deleted because their time was up */
    // --- end keyspace ---

    // --- blocking operations (owned by blocked.cpp and timeout.cpp) ---
    unsigned int blocked_clients;                    /* by blocking commands, pause excluded */
    unsigned int blocked_clients_by_type[BLOCKED_NUM];
    list *ready_keys;            /* readyList items awaiting service, in signalling order */
    list *unblocked_clients;     /* clients to run again before the next sleep */
    rax *clients_timeout_table;  /* big-endian deadline + client address -> nothing */
    // --- end blocking operations ---

    // --- eviction and background jobs (owned by evict.cpp and bio.cpp) ---
    long long stat_evictedkeys;     /* keys deleted to stay under maxmemory */
    /* Outcome of the last background fsync of the append-only file: C_OK or
     * C_ERR with its errno; written by the fsync thread. */
    std::atomic<int> aof_bio_fsync_status;
    std::atomic<int> aof_bio_fsync_errno;
    // --- end eviction and background jobs ---

    // --- messaging (owned by messaging/) ---
    struct dict *pubsub_channels; /* channel robj -> list of subscribed clients */
    struct dict *pubsub_patterns; /* pattern robj -> list of subscribed clients */
    int in_exec;                  /* EXEC is running its queue */
    int propagate_in_transaction; /* MULTI propagated, EXEC not yet */
    int tracking_clients;         /* clients with CLIENT_TRACKING */
    list *tracking_pending_keys;  /* invalidations for the current client, sent after its reply */
    // --- end messaging ---

    // --- scripting (owned by scripting/) ---
    struct lua_State *lua;        /* the interpreter */
    client *lua_client;           /* the fake client scripts run commands through */
    client *lua_caller;           /* whose EVAL/EVALSHA runs now, or null */
    char *lua_cur_script;         /* "f_" + SHA1 of the running script, or null */
    struct dict *lua_scripts;     /* SHA1 sds -> body robj */
    unsigned long long lua_scripts_mem; /* bytes of the cache's keys and bodies */
    uint64_t lua_time_start;      /* monotonic us at the start of the running script */
    long long lua_time_snapshot;  /* its wall-clock start, ms: keys expire against it */
    int lua_timedout;             /* the running script passed lua-time-limit (BUSY) */
    int lua_kill;                 /* SCRIPT KILL asked */
    int lua_write_dirty;          /* the running script called a write command */
    int lua_random_dirty;         /* ... or a random one */
    int lua_replicate_commands;   /* effects replication for the running script */
    int lua_multi_emitted;        /* its MULTI has been propagated */
    int lua_repl;                 /* PROPAGATE_* targets of its effects */
    int lua_oom;                  /* over maxmemory when the EVAL was admitted */
    int in_eval;                  /* a script runs */
    // --- end scripting ---

    // --- snapshots and child processes (owned by persist/snapshot.cpp and core/childproc.cpp) ---
    long long dirty_before_bgsave; /* dirty when the running background save began */
    time_t lastbgsave_try;         /* when the last background save was attempted */
    int lastbgsave_status;         /* C_OK or C_ERR */
    int bgsave_scheduled;          /* BGSAVE SCHEDULE waits for the running child */
    int zdb_child_type;            /* ZDB_CHILD_TYPE_* of the running snapshot child */
    time_t zdb_save_time_start;    /* start of the running snapshot child, -1 none */
    time_t zdb_save_time_last;     /* seconds the last background save took, -1 never */
    time_t loading_start_time;
    off_t loading_total_bytes;
    off_t loading_loaded_bytes;
    size_t loading_process_events_interval_bytes;
    int child_info_pipe[2];        /* the child writes [1]; our end [0] is non-blocking */
    size_t stat_current_cow_bytes; /* as the running child last reported */
    uint64_t stat_current_cow_updated; /* monotonic us of that sample, 0 never */
    size_t stat_current_save_keys_processed;
    size_t stat_current_save_keys_total;
    double stat_module_progress;   /* fraction the child reported, 0 none */
    size_t stat_zdb_cow_bytes;     /* copy-on-write of the last child of each kind */
    size_t stat_aof_cow_bytes;
    size_t stat_module_cow_bytes;
    long long stat_fork_time;      /* microseconds the last fork took */
    double stat_fork_rate;         /* GB per second of the last fork */
    long long stat_total_forks;
    // --- end snapshots and child processes ---

    /* server.cpp reads these configuration fields by name, so the block below
     * is expected to define them: verbosity ("loglevel"), logfile (char *,
     * "" = standard output), syslog_enabled, syslog_ident, syslog_facility
     * (the syslog LOG_* value), daemonize, pidfile (char *, NULL = none),
     * supervised_mode (SUPERVISED_*), config_hz ("hz"), dynamic_hz,
     * set_proc_title, proc_title_template, always_show_logo, ignore_warnings,
     * crashlog_enabled, maxclients (unsigned int), port, tls_port,
     * tcp_backlog, bindaddr (char *[CONFIG_BINDADDR_MAX]) with
     * bindaddr_count, unixsocket (char *, NULL = none), unixsocketperm,
     * maxmemory (unsigned long long), dbnum ("databases"), activerehashing,
     * active_expire_enabled, cluster_enabled. watchdog_period and configfile
     * are fields of this record outside the block. */
    // --- configuration parameters (owned by config.cpp) ---
    /* Every field here is a configuration parameter (or the storage of a
     * special directive); config.cpp sets the defaults and parses them. */

    /* Process, logging, supervision */
    int verbosity;              /* loglevel: LL_* */
    char *logfile;              /* "" = standard output */
    int syslog_enabled;
    char *syslog_ident;
    int syslog_facility;        /* syslog LOG_* value */
    int daemonize;
    char *pidfile;              /* NULL = none */
    int supervised_mode;        /* SUPERVISED_* as configured */
    int config_hz;              /* "hz", clamped to CONFIG_MIN_HZ..CONFIG_MAX_HZ */
    int dynamic_hz;
    int set_proc_title;
    char *proc_title_template;
    int always_show_logo;
    char *ignore_warnings;
    int crashlog_enabled;
    int memcheck_enabled;
    int use_exit_on_panic;
    int disable_thp;
    int jemalloc_bg_thread;
    int oom_score_adj;          /* OOM_SCORE_* (config.h) */
    int oom_score_adj_values[3]; /* master, replica, background child */
    char *server_cpulist;       /* processor lists, NULL = none */
    char *bio_cpulist;
    char *aof_rewrite_cpulist;
    char *bgsave_cpulist;
    int active_expire_enabled;  /* not a parameter (DEBUG switch); on by default */
    int active_expire_effort;

    /* Listeners and clients */
    int port;
    int tls_port;
    int tcp_backlog;
    char *bindaddr[CONFIG_BINDADDR_MAX];
    int bindaddr_count;         /* 0 = the default listening addresses */
    char *unixsocket;           /* NULL = none */
    mode_t unixsocketperm;
    int tcpkeepalive;
    int protected_mode;
    unsigned int maxclients;
    int maxidletime;            /* "timeout", seconds; 0 = never */
    int gopher_enabled;
    int io_threads_num;
    int io_threads_do_reads;
    long long proto_max_bulk_len;
    long long lcs_max_table_size; /* bytes an STRALGO LCS table may take */
    size_t client_max_querybuf_len;
    struct clientBufferLimitsConfig {
        unsigned long long hard_limit_bytes;
        unsigned long long soft_limit_bytes;
        time_t soft_limit_seconds;
    } client_obuf_limits[CLIENT_TYPE_OBUF_COUNT];
    size_t tracking_table_max_keys;

    /* TLS */
    struct tlsContextConfig {
        char *cert_file;        /* every text NULL = none */
        char *key_file;
        char *key_file_pass;
        char *client_cert_file;
        char *client_key_file;
        char *client_key_file_pass;
        char *dh_params_file;
        char *ca_cert_file;
        char *ca_cert_dir;
        char *protocols;
        char *ciphers;
        char *ciphersuites;
        int prefer_server_ciphers;
        int session_caching;
        int session_cache_size;
        int session_cache_timeout;
    } tls_ctx_config;
    int tls_cluster;
    int tls_replication;
    int tls_auth_clients;       /* TLS_CLIENT_AUTH_* */

    /* Keyspace and compact encodings */
    int dbnum;                  /* "databases" */
    int activerehashing;
    size_t hash_max_ziplist_entries;
    size_t hash_max_ziplist_value;
    size_t set_max_intset_entries;
    size_t zset_max_ziplist_entries;
    size_t zset_max_ziplist_value;
    size_t hll_sparse_max_bytes;
    size_t stream_node_max_bytes;
    long long stream_node_max_entries;
    int list_max_ziplist_size;
    int list_compress_depth;
    int sanitize_dump_payload;  /* SANITIZE_DUMP_* */
    int notify_keyspace_events; /* keyspace-notification class bits */

    /* Memory, eviction, lazy freeing, defragmentation */
    unsigned long long maxmemory;
    int maxmemory_policy;       /* MAXMEMORY_* */
    int maxmemory_samples;
    int maxmemory_eviction_tenacity;
    int lfu_log_factor;
    int lfu_decay_time;
    int lazyfree_lazy_eviction;
    int lazyfree_lazy_expire;
    int lazyfree_lazy_server_del;
    int lazyfree_lazy_user_del;
    int lazyfree_lazy_user_flush;
    int active_defrag_enabled;
    int active_defrag_cycle_min;
    int active_defrag_cycle_max;
    int active_defrag_threshold_lower;
    int active_defrag_threshold_upper;
    size_t active_defrag_ignore_bytes;
    long active_defrag_max_scan_fields;

    /* Snapshots and the append-only file */
    struct saveparam {
        time_t seconds;
        int changes;
    } *saveparams;
    int saveparamslen;
    char *zdb_filename;
    int zdb_compression;
    int zdb_checksum;
    int zdb_del_sync_files;
    int stop_writes_on_bgsave_err;
    int zdb_save_incremental_fsync;
    int zdb_key_save_delay;
    int key_load_delay;
    int aof_enabled;            /* "appendonly" as configured */
    char *aof_filename;
    int aof_fsync;              /* AOF_FSYNC_* */
    int aof_no_fsync_on_rewrite;
    int aof_rewrite_perc;
    off_t aof_rewrite_min_size;
    int aof_rewrite_incremental_fsync;
    int aof_load_truncated;
    int aof_use_zdb_preamble;

    /* Replication */
    char *masterhost;           /* "replicaof": NULL = this is a master */
    int masterport;
    sds masterauth;             /* NULL = none */
    char *masteruser;
    char *slave_announce_ip;
    int slave_announce_port;
    int repl_serve_stale_data;
    int repl_slave_ro;
    int repl_slave_ignore_maxmemory;
    int repl_slave_lazy_flush;
    int repl_disable_tcp_nodelay;
    int repl_diskless_sync;
    int repl_diskless_sync_delay;
    int repl_diskless_load;     /* REPL_DISKLESS_LOAD_* */
    int repl_timeout;
    int repl_ping_slave_period;
    int slave_priority;
    int replica_announced;
    int repl_min_slaves_to_write;
    int repl_min_slaves_max_lag;
    long long repl_backlog_size;
    time_t repl_backlog_time_limit;

    /* Cluster */
    int cluster_enabled;
    char *cluster_configfile;
    long long cluster_node_timeout;
    char *cluster_announce_ip;
    int cluster_announce_port;
    int cluster_announce_tls_port;
    int cluster_announce_bus_port;
    int cluster_slave_validity_factor;
    int cluster_migration_barrier;
    int cluster_require_full_coverage;
    int cluster_slave_no_failover;
    int cluster_allow_reads_when_down;
    int cluster_allow_replica_migration;

    /* Scripting, access control, modules, diagnostics */
    long long lua_time_limit;
    int lua_always_replicate_commands;
    char *acl_filename;         /* "" = none */
    long acllog_max_len;
    int acl_pubsub_default;
    sds requirepass;            /* NULL = none */
    list *loadmodule_queue;     /* moduleLoadQueueEntry (config.h) */
    long long slowlog_log_slower_than;
    long slowlog_max_len;
    long long latency_monitor_threshold;
    // --- end configuration parameters ---
};

extern zolvaServer server;

/* Run the enclosing block only every _ms_ milliseconds of cron time. */
#define run_with_period(_ms_) \
    if (((_ms_) <= 1000 / server.hz) || !(server.cronloops % ((_ms_) / (1000 / server.hz))))

/* Start-up and the main loop. */
int serverMain(int argc, char **argv);
void initServerConfig(void);
void initServer(void);
void InitServerLast(void);
int serverCron(aeEventLoop *eventLoop, long long id, void *clientData);
/* The effective hz for that many clients when dynamic-hz is on. */
int serverDynamicHz(int config_hz, unsigned long numclients);
void beforeSleep(aeEventLoop *eventLoop);
void afterSleep(aeEventLoop *eventLoop);
void clientsCron(void);
void databasesCron(void);
void updateDictResizePolicy(void);
/* Whether a forked child (snapshot, rewrite, module) runs: every lookup asks. */
inline int hasActiveChildProcess(void) { return server.child_pid != -1; }

/* Long operations that keep serving clients (loading, slow scripts). */
void blockingOperationStarts(void);
void blockingOperationEnds(void);
void whileBlockedCron(void);
void processEventsWhileBlocked(void);

/* Shutdown and restart. Return C_OK, or C_ERR when the process must go on. */
int prepareForShutdown(int flags);
int restartServer(int flags, long long delay_ms);
void closeListeningSockets(int unlink_unix_socket);

/* Time. The cached values are refreshed by the cron; hot paths read them
 * instead of asking the kernel. */
long long ustime(void);
long long mstime(void);
void updateCachedTime(int update_daylight_info);

/* Statistics. */
void trackInstantaneousMetric(int metric, long long current_reading);
long long getInstantaneousMetric(int metric);
void getExpansiveClientsInfo(size_t *in_usage, size_t *out_usage);
void resetServerStats(void);

/* Process. */
void adjustOpenFilesLimit(void);
void createPidFile(void);
void daemonize(void);
int zolvaIsSupervised(int mode);
[[noreturn]] void version(void);
[[noreturn]] void usage(void);
int checkIgnoreWarning(const char *warning);
void zolvaOutOfMemoryHandler(size_t allocation_size);
void setupSignalHandlers(void);
void removeSignalHandlers(void);
void setupChildSignalHandlers(void);
int zolvaSetProcTitle(const char *title);
int validateProcTitleTemplate(const char *tmpl);
sds zolvaProcTitleGetVariable(const sds varname, void *arg);

/* Logging. Callers of serverLog need not test the level: the macro does it
 * before the arguments are evaluated. */
void _serverLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void serverLogRaw(int level, const char *msg);
void serverLogFromHandler(int level, const char *msg);
#define serverLog(level, ...)                                        \
    do {                                                             \
        if (((level) & 0xff) < server.verbosity) break;              \
        _serverLog(level, __VA_ARGS__);                              \
    } while (0)

/* The cron refreshes the cached clock at least once per resolution period;
 * with a slower cron the fresh value is needed. The cron's period,
 * 1000 / hz ms, is within the resolution from this hz on: one compare for
 * every object made, not a division. */
inline constexpr int LRU_CLOCK_CACHED_MIN_HZ = 1000 / (LRU_CLOCK_RESOLUTION + 1) + 1;

inline unsigned int LRU_CLOCK(void) {
    if (server.hz >= LRU_CLOCK_CACHED_MIN_HZ) return server.lruclock.load(std::memory_order_relaxed);
    return getLRUClock();
}

inline unsigned int objectInitialLRU(void) {
    if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU) return objectInitialLFU();
    return LRU_CLOCK();
}
