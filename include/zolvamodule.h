/* zolvamodule.h: the programming interface of zolva-server modules.
 *
 * A module is a shared library exporting
 *
 *     int ZolvaModule_OnLoad(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc);
 *
 * (and optionally ZolvaModule_OnUnload(ctx)). OnLoad must call
 * ZolvaModule_Init(ctx, name, version, ZOLVAMODULE_APIVER_1) first: it fills
 * every ZM_* function pointer below by asking the server for it by name, and
 * records the module. Then it registers its commands, types, timers and
 * listeners, and returns ZOLVAMODULE_OK (or ZOLVAMODULE_ERR, which undoes
 * everything it registered).
 *
 * Ownership, in general: what the server hands to a callback (argv, keys,
 * call replies of nested calls) belongs to the server; what a ZM_Create* or
 * ZM_Call returns belongs to the module until it frees it, unless the
 * context has automatic memory on (ZM_AutoMemory), in which case it is
 * released when the callback returns. Every function runs on the main thread
 * unless noted; other threads call the API only through a thread-safe
 * context while holding the global lock (ZM_ThreadSafeContextLock).
 *
 * Only libraries you trust may be loaded: a module runs inside the server,
 * with all its rights. */
#ifndef ZOLVAMODULE_H
#define ZOLVAMODULE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes, versions ------------------------------------------------ */

#define ZOLVAMODULE_OK 0
#define ZOLVAMODULE_ERR 1
#define ZOLVAMODULE_APIVER_1 1
#define ZOLVAMODULE_TYPE_METHOD_VERSION 3

/* ---- Keys ------------------------------------------------------------------- */

#define ZOLVAMODULE_READ (1 << 0)
#define ZOLVAMODULE_WRITE (1 << 1)
#define ZOLVAMODULE_OPEN_KEY_NOTOUCH (1 << 16)

#define ZOLVAMODULE_KEYTYPE_EMPTY 0
#define ZOLVAMODULE_KEYTYPE_STRING 1
#define ZOLVAMODULE_KEYTYPE_LIST 2
#define ZOLVAMODULE_KEYTYPE_HASH 3
#define ZOLVAMODULE_KEYTYPE_SET 4
#define ZOLVAMODULE_KEYTYPE_ZSET 5
#define ZOLVAMODULE_KEYTYPE_MODULE 6
#define ZOLVAMODULE_KEYTYPE_STREAM 7

#define ZOLVAMODULE_NO_EXPIRE -1

/* ---- Value functions ------------------------------------------------------------
 *
 * Every value function leaves the data as the equivalent command would:
 * the same encodings and conversions, a container left empty is deleted
 * with its key, the same keyspace events and the same count of changes
 * (the dirty counter). Nothing is propagated: a module replicates what it
 * did with ZM_Replicate / ZM_ReplicateVerbatim. A refusal changes nothing.
 * Functions documented "errno" also set errno on failure: EINVAL bad
 * arguments, ENOTSUP wrong value type, EBADF handle not writable or
 * iterator state wrong, ENOENT nothing found / nothing changed, EDOM bad
 * stream ID, EFBIG stream ID space exhausted. */

#define ZOLVAMODULE_LIST_HEAD 0
#define ZOLVAMODULE_LIST_TAIL 1

/* ZM_ZsetAdd / ZM_ZsetIncrby flags: XX, NX, GT, LT in; ADDED, UPDATED, NOP out. */
#define ZOLVAMODULE_ZADD_XX (1 << 0)
#define ZOLVAMODULE_ZADD_NX (1 << 1)
#define ZOLVAMODULE_ZADD_ADDED (1 << 2)
#define ZOLVAMODULE_ZADD_UPDATED (1 << 3)
#define ZOLVAMODULE_ZADD_NOP (1 << 4)
#define ZOLVAMODULE_ZADD_GT (1 << 5)
#define ZOLVAMODULE_ZADD_LT (1 << 6)

#define ZOLVAMODULE_POSITIVE_INFINITE (1.0 / 0.0)
#define ZOLVAMODULE_NEGATIVE_INFINITE (-1.0 / 0.0)

/* ZM_HashSet / ZM_HashGet flags. */
#define ZOLVAMODULE_HASH_NONE 0
#define ZOLVAMODULE_HASH_NX (1 << 0)
#define ZOLVAMODULE_HASH_XX (1 << 1)
#define ZOLVAMODULE_HASH_CFIELDS (1 << 2)
#define ZOLVAMODULE_HASH_EXISTS (1 << 3)
#define ZOLVAMODULE_HASH_COUNT_ALL (1 << 4)
/* As a ZM_HashSet value: delete the field. */
#define ZOLVAMODULE_HASH_DELETE ((ZolvaModuleString *)(long)1)

/* Streams. */
#define ZOLVAMODULE_STREAM_ADD_AUTOID (1 << 0)
#define ZOLVAMODULE_STREAM_ITERATOR_EXCLUSIVE (1 << 0)
#define ZOLVAMODULE_STREAM_ITERATOR_REVERSE (1 << 1)
#define ZOLVAMODULE_STREAM_TRIM_APPROX (1 << 0)

/* Cluster. */
#define ZOLVAMODULE_NODE_ID_LEN 40
#define ZOLVAMODULE_NODE_MYSELF (1 << 0)
#define ZOLVAMODULE_NODE_MASTER (1 << 1)
#define ZOLVAMODULE_NODE_SLAVE (1 << 2)
#define ZOLVAMODULE_NODE_PFAIL (1 << 3)
#define ZOLVAMODULE_NODE_FAIL (1 << 4)
#define ZOLVAMODULE_NODE_NOFAILOVER (1 << 5)
#define ZOLVAMODULE_CLUSTER_FLAG_NONE 0
#define ZOLVAMODULE_CLUSTER_FLAG_NO_FAILOVER (1 << 1)
#define ZOLVAMODULE_CLUSTER_FLAG_NO_REDIRECTION (1 << 2)

/* ---- Replies and call replies ------------------------------------------------ */

#define ZOLVAMODULE_POSTPONED_ARRAY_LEN -1

#define ZOLVAMODULE_REPLY_UNKNOWN -1
#define ZOLVAMODULE_REPLY_STRING 0
#define ZOLVAMODULE_REPLY_ERROR 1
#define ZOLVAMODULE_REPLY_INTEGER 2
#define ZOLVAMODULE_REPLY_ARRAY 3
#define ZOLVAMODULE_REPLY_NULL 4

/* ---- Logging ---------------------------------------------------------------- */

#define ZOLVAMODULE_LOGLEVEL_DEBUG "debug"
#define ZOLVAMODULE_LOGLEVEL_VERBOSE "verbose"
#define ZOLVAMODULE_LOGLEVEL_NOTICE "notice"
#define ZOLVAMODULE_LOGLEVEL_WARNING "warning"

/* ---- Context flags (ZM_GetContextFlags) --------------------------------------- */

#define ZOLVAMODULE_CTX_FLAGS_LUA (1 << 0)
#define ZOLVAMODULE_CTX_FLAGS_MULTI (1 << 1)
#define ZOLVAMODULE_CTX_FLAGS_MASTER (1 << 2)
#define ZOLVAMODULE_CTX_FLAGS_SLAVE (1 << 3)
#define ZOLVAMODULE_CTX_FLAGS_READONLY (1 << 4)
#define ZOLVAMODULE_CTX_FLAGS_CLUSTER (1 << 5)
#define ZOLVAMODULE_CTX_FLAGS_AOF (1 << 6)
#define ZOLVAMODULE_CTX_FLAGS_ZDB (1 << 7)
#define ZOLVAMODULE_CTX_FLAGS_MAXMEMORY (1 << 8)
#define ZOLVAMODULE_CTX_FLAGS_EVICT (1 << 9)
#define ZOLVAMODULE_CTX_FLAGS_OOM (1 << 10)
#define ZOLVAMODULE_CTX_FLAGS_OOM_WARNING (1 << 11)
#define ZOLVAMODULE_CTX_FLAGS_REPLICATED (1 << 12)
#define ZOLVAMODULE_CTX_FLAGS_LOADING (1 << 13)
#define ZOLVAMODULE_CTX_FLAGS_REPLICA_IS_STALE (1 << 14)
#define ZOLVAMODULE_CTX_FLAGS_REPLICA_IS_CONNECTING (1 << 15)
#define ZOLVAMODULE_CTX_FLAGS_REPLICA_IS_TRANSFERRING (1 << 16)
#define ZOLVAMODULE_CTX_FLAGS_REPLICA_IS_ONLINE (1 << 17)
#define ZOLVAMODULE_CTX_FLAGS_ACTIVE_CHILD (1 << 18)
#define ZOLVAMODULE_CTX_FLAGS_MULTI_DIRTY (1 << 19)
#define ZOLVAMODULE_CTX_FLAGS_IS_CHILD (1 << 20)
#define ZOLVAMODULE_CTX_FLAGS_DENY_BLOCKING (1 << 21)
#define ZOLVAMODULE_CTX_FLAGS_ALL ((1 << 22) - 1)

/* ---- Keyspace event classes (ZM_SubscribeToKeyspaceEvents) --------------------- */

#define ZOLVAMODULE_NOTIFY_KEYSPACE (1 << 0)
#define ZOLVAMODULE_NOTIFY_KEYEVENT (1 << 1)
#define ZOLVAMODULE_NOTIFY_GENERIC (1 << 2)
#define ZOLVAMODULE_NOTIFY_STRING (1 << 3)
#define ZOLVAMODULE_NOTIFY_LIST (1 << 4)
#define ZOLVAMODULE_NOTIFY_SET (1 << 5)
#define ZOLVAMODULE_NOTIFY_HASH (1 << 6)
#define ZOLVAMODULE_NOTIFY_ZSET (1 << 7)
#define ZOLVAMODULE_NOTIFY_EXPIRED (1 << 8)
#define ZOLVAMODULE_NOTIFY_EVICTED (1 << 9)
#define ZOLVAMODULE_NOTIFY_STREAM (1 << 10)
#define ZOLVAMODULE_NOTIFY_KEY_MISS (1 << 11)
#define ZOLVAMODULE_NOTIFY_LOADED (1 << 12)
#define ZOLVAMODULE_NOTIFY_MODULE (1 << 13)
#define ZOLVAMODULE_NOTIFY_ALL 16383 /* every class above, K and E excluded */

/* ---- Module options (ZM_SetModuleOptions) -------------------------------------- */

#define ZOLVAMODULE_OPTIONS_HANDLE_IO_ERRORS (1 << 0)
#define ZOLVAMODULE_OPTION_NO_IMPLICIT_SIGNAL_MODIFIED (1 << 1)

/* ---- Command filters -------------------------------------------------------------- */

#define ZOLVAMODULE_CMDFILTER_NOSELF (1 << 0)

/* ---- Data type auxiliary save triggers --------------------------------------------- */

#define ZOLVAMODULE_AUX_BEFORE_ZDB (1 << 0)
#define ZOLVAMODULE_AUX_AFTER_ZDB (1 << 1)

/* ---- Server events ------------------------------------------------------------------ */

typedef struct ZolvaModuleEvent {
    uint64_t id;      /* ZOLVAMODULE_EVENT_* */
    uint64_t dataver; /* version of the structure passed as data */
} ZolvaModuleEvent;

#define ZOLVAMODULE_EVENT_REPLICATION_ROLE_CHANGED 0
#define ZOLVAMODULE_EVENT_PERSISTENCE 1
#define ZOLVAMODULE_EVENT_FLUSHDB 2
#define ZOLVAMODULE_EVENT_LOADING 3
#define ZOLVAMODULE_EVENT_CLIENT_CHANGE 4
#define ZOLVAMODULE_EVENT_SHUTDOWN 5
#define ZOLVAMODULE_EVENT_REPLICA_CHANGE 6
#define ZOLVAMODULE_EVENT_MASTER_LINK_CHANGE 7
#define ZOLVAMODULE_EVENT_CRON_LOOP 8
#define ZOLVAMODULE_EVENT_MODULE_CHANGE 9
#define ZOLVAMODULE_EVENT_LOADING_PROGRESS 10
#define ZOLVAMODULE_EVENT_SWAPDB 11
#define ZOLVAMODULE_EVENT_REPL_BACKUP 12
#define ZOLVAMODULE_EVENT_FORK_CHILD 13
#define _ZOLVAMODULE_EVENT_NEXT 14

static const ZolvaModuleEvent ZolvaModuleEvent_ReplicationRoleChanged = {ZOLVAMODULE_EVENT_REPLICATION_ROLE_CHANGED, 1},
                              ZolvaModuleEvent_Persistence = {ZOLVAMODULE_EVENT_PERSISTENCE, 1},
                              ZolvaModuleEvent_FlushDB = {ZOLVAMODULE_EVENT_FLUSHDB, 1},
                              ZolvaModuleEvent_Loading = {ZOLVAMODULE_EVENT_LOADING, 1},
                              ZolvaModuleEvent_ClientChange = {ZOLVAMODULE_EVENT_CLIENT_CHANGE, 1},
                              ZolvaModuleEvent_Shutdown = {ZOLVAMODULE_EVENT_SHUTDOWN, 1},
                              ZolvaModuleEvent_ReplicaChange = {ZOLVAMODULE_EVENT_REPLICA_CHANGE, 1},
                              ZolvaModuleEvent_MasterLinkChange = {ZOLVAMODULE_EVENT_MASTER_LINK_CHANGE, 1},
                              ZolvaModuleEvent_CronLoop = {ZOLVAMODULE_EVENT_CRON_LOOP, 1},
                              ZolvaModuleEvent_ModuleChange = {ZOLVAMODULE_EVENT_MODULE_CHANGE, 1},
                              ZolvaModuleEvent_LoadingProgress = {ZOLVAMODULE_EVENT_LOADING_PROGRESS, 1},
                              ZolvaModuleEvent_SwapDB = {ZOLVAMODULE_EVENT_SWAPDB, 1},
                              ZolvaModuleEvent_ReplBackup = {ZOLVAMODULE_EVENT_REPL_BACKUP, 1},
                              ZolvaModuleEvent_ForkChild = {ZOLVAMODULE_EVENT_FORK_CHILD, 1};

/* Sub-events. */
#define ZOLVAMODULE_EVENT_REPLROLECHANGED_NOW_MASTER 0
#define ZOLVAMODULE_EVENT_REPLROLECHANGED_NOW_REPLICA 1
#define ZOLVAMODULE_SUBEVENT_PERSISTENCE_ZDB_START 0
#define ZOLVAMODULE_SUBEVENT_PERSISTENCE_AOF_START 1
#define ZOLVAMODULE_SUBEVENT_PERSISTENCE_SYNC_ZDB_START 2
#define ZOLVAMODULE_SUBEVENT_PERSISTENCE_ENDED 3
#define ZOLVAMODULE_SUBEVENT_PERSISTENCE_FAILED 4
#define ZOLVAMODULE_SUBEVENT_FLUSHDB_START 0
#define ZOLVAMODULE_SUBEVENT_FLUSHDB_END 1
#define ZOLVAMODULE_SUBEVENT_LOADING_ZDB_START 0
#define ZOLVAMODULE_SUBEVENT_LOADING_AOF_START 1
#define ZOLVAMODULE_SUBEVENT_LOADING_REPL_START 2
#define ZOLVAMODULE_SUBEVENT_LOADING_ENDED 3
#define ZOLVAMODULE_SUBEVENT_LOADING_FAILED 4
#define ZOLVAMODULE_SUBEVENT_CLIENT_CHANGE_CONNECTED 0
#define ZOLVAMODULE_SUBEVENT_CLIENT_CHANGE_DISCONNECTED 1
#define ZOLVAMODULE_SUBEVENT_REPLICA_CHANGE_ONLINE 0
#define ZOLVAMODULE_SUBEVENT_REPLICA_CHANGE_OFFLINE 1
#define ZOLVAMODULE_SUBEVENT_MASTER_LINK_UP 0
#define ZOLVAMODULE_SUBEVENT_MASTER_LINK_DOWN 1
#define ZOLVAMODULE_SUBEVENT_MODULE_LOADED 0
#define ZOLVAMODULE_SUBEVENT_MODULE_UNLOADED 1
#define ZOLVAMODULE_SUBEVENT_LOADING_PROGRESS_ZDB 0
#define ZOLVAMODULE_SUBEVENT_LOADING_PROGRESS_AOF 1
#define ZOLVAMODULE_SUBEVENT_REPL_BACKUP_CREATE 0
#define ZOLVAMODULE_SUBEVENT_REPL_BACKUP_RESTORE 1
#define ZOLVAMODULE_SUBEVENT_REPL_BACKUP_DISCARD 2
#define ZOLVAMODULE_SUBEVENT_FORK_CHILD_BORN 0
#define ZOLVAMODULE_SUBEVENT_FORK_CHILD_DIED 1

/* The data passed with the events. Each record starts with its version;
 * fields are only ever added at the end. */
typedef struct ZolvaModuleClientInfo {
    uint64_t version; /* 1 */
    uint64_t flags;   /* ZOLVAMODULE_CLIENTINFO_FLAG_* */
    uint64_t id;
    char addr[46];
    uint16_t port;
    uint16_t db;
} ZolvaModuleClientInfo;
#define ZOLVAMODULE_CLIENTINFO_FLAG_SSL (1 << 0)
#define ZOLVAMODULE_CLIENTINFO_FLAG_PUBSUB (1 << 1)
#define ZOLVAMODULE_CLIENTINFO_FLAG_BLOCKED (1 << 2)
#define ZOLVAMODULE_CLIENTINFO_FLAG_TRACKING (1 << 3)
#define ZOLVAMODULE_CLIENTINFO_FLAG_UNIXSOCKET (1 << 4)
#define ZOLVAMODULE_CLIENTINFO_FLAG_MULTI (1 << 5)

typedef struct ZolvaModuleReplicationInfo {
    uint64_t version; /* 1 */
    int master;       /* true when this server is a master */
    char *masterhost; /* replicas: the master's host */
    int masterport;
    char *replid1, *replid2;
    uint64_t repl1_offset, repl2_offset;
} ZolvaModuleReplicationInfo;

typedef struct ZolvaModuleFlushInfo {
    uint64_t version; /* 1 */
    int32_t sync;     /* 1: synchronous flush */
    int32_t dbnum;    /* -1: all databases */
} ZolvaModuleFlushInfo;

typedef struct ZolvaModuleModuleChange {
    uint64_t version; /* 1 */
    const char *module_name;
    int32_t module_version;
} ZolvaModuleModuleChange;

typedef struct ZolvaModuleCronLoop {
    uint64_t version; /* 1 */
    int32_t hz;
} ZolvaModuleCronLoop;

typedef struct ZolvaModuleLoadingProgress {
    uint64_t version; /* 1 */
    int32_t hz;
    int32_t progress; /* percent, -1 when unknown */
} ZolvaModuleLoadingProgress;

typedef struct ZolvaModuleSwapDbInfo {
    uint64_t version; /* 1 */
    int32_t dbnum_first;
    int32_t dbnum_second;
} ZolvaModuleSwapDbInfo;

/* ---- Opaque handles -------------------------------------------------------------- */

typedef struct ZolvaModuleCtx ZolvaModuleCtx;
typedef struct ZolvaModuleKey ZolvaModuleKey;
typedef struct ZolvaModuleCallReply ZolvaModuleCallReply;
typedef struct ZolvaModuleIO ZolvaModuleIO;
typedef struct ZolvaModuleType ZolvaModuleType;
typedef struct ZolvaModuleDigest ZolvaModuleDigest;
typedef struct ZolvaModuleBlockedClient ZolvaModuleBlockedClient;
typedef struct ZolvaModuleCommandFilterCtx ZolvaModuleCommandFilterCtx;
typedef struct ZolvaModuleCommandFilter ZolvaModuleCommandFilter;
#ifdef ZOLVAMODULE_CORE
/* Inside the server a module string is a value object. */
typedef struct robj ZolvaModuleString;
#else
typedef struct ZolvaModuleString ZolvaModuleString;
#endif
typedef uint64_t ZolvaModuleTimerID;
typedef struct ZolvaModuleDict ZolvaModuleDict;
typedef struct ZolvaModuleDictIter ZolvaModuleDictIter;
typedef struct ZolvaModuleInfoCtx ZolvaModuleInfoCtx;
typedef struct ZolvaModuleServerInfoData ZolvaModuleServerInfoData;
typedef struct ZolvaModuleScanCursor ZolvaModuleScanCursor;
typedef struct ZolvaModuleUser ZolvaModuleUser;
typedef struct ZolvaModuleStreamID {
    uint64_t ms;
    uint64_t seq;
} ZolvaModuleStreamID;

/* ---- Callbacks --------------------------------------------------------------------- */

typedef int (*ZolvaModuleCmdFunc)(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc);
typedef void (*ZolvaModuleDisconnectFunc)(ZolvaModuleCtx *ctx, ZolvaModuleBlockedClient *bc);
typedef int (*ZolvaModuleNotificationFunc)(ZolvaModuleCtx *ctx, int type, const char *event, ZolvaModuleString *key);
typedef void (*ZolvaModuleTimerProc)(ZolvaModuleCtx *ctx, void *data);
typedef void (*ZolvaModuleEventCallback)(ZolvaModuleCtx *ctx, ZolvaModuleEvent eid, uint64_t subevent, void *data);
typedef void (*ZolvaModuleCommandFilterFunc)(ZolvaModuleCommandFilterCtx *filter);
typedef void (*ZolvaModuleForkDoneHandler)(int exitcode, int bysignal, void *user_data);
/* INFO: adds the module's sections and fields (ZM_InfoAddSection ...). */
typedef void (*ZolvaModuleInfoFunc)(ZolvaModuleInfoCtx *ctx, int for_crash_report);
/* ZM_Scan: keyname and key (read-only) belong to the server and are released
 * when the callback returns (ZM_RetainString keeps the name). */
typedef void (*ZolvaModuleScanCB)(ZolvaModuleCtx *ctx, ZolvaModuleString *keyname, ZolvaModuleKey *key,
                                  void *privdata);
/* ZM_ScanKey: field and value (null for set members) belong to the server
 * and are released when the callback returns. */
typedef void (*ZolvaModuleScanKeyCB)(ZolvaModuleKey *key, ZolvaModuleString *field, ZolvaModuleString *value,
                                     void *privdata);
/* A client authenticated by a module changed user (or went away): called
 * once, then forgotten. */
typedef void (*ZolvaModuleUserChangedFunc)(uint64_t client_id, void *privdata);
typedef void (*ZolvaModuleClusterMessageReceiver)(ZolvaModuleCtx *ctx, const char *sender_id, uint8_t type,
                                                  const unsigned char *payload, uint32_t len);

typedef void *(*ZolvaModuleTypeLoadFunc)(ZolvaModuleIO *zdb, int encver);
typedef void (*ZolvaModuleTypeSaveFunc)(ZolvaModuleIO *zdb, void *value);
typedef int (*ZolvaModuleTypeAuxLoadFunc)(ZolvaModuleIO *zdb, int encver, int when);
typedef void (*ZolvaModuleTypeAuxSaveFunc)(ZolvaModuleIO *zdb, int when);
typedef void (*ZolvaModuleTypeRewriteFunc)(ZolvaModuleIO *aof, ZolvaModuleString *key, void *value);
typedef size_t (*ZolvaModuleTypeMemUsageFunc)(const void *value);
typedef void (*ZolvaModuleTypeDigestFunc)(ZolvaModuleDigest *digest, void *value);
typedef void (*ZolvaModuleTypeFreeFunc)(void *value);
typedef size_t (*ZolvaModuleTypeFreeEffortFunc)(ZolvaModuleString *key, const void *value);
typedef void (*ZolvaModuleTypeUnlinkFunc)(ZolvaModuleString *key, const void *value);
typedef void *(*ZolvaModuleTypeCopyFunc)(ZolvaModuleString *fromkey, ZolvaModuleString *tokey, const void *value);
typedef int (*ZolvaModuleTypeDefragFunc)(void *ctx, ZolvaModuleString *key, void **value);

/* The methods of a module data type. Set version to
 * ZOLVAMODULE_TYPE_METHOD_VERSION; the fields after a version's last one are
 * not read for older versions. zdb_load must return null on error. */
typedef struct ZolvaModuleTypeMethods {
    uint64_t version;
    ZolvaModuleTypeLoadFunc zdb_load;
    ZolvaModuleTypeSaveFunc zdb_save;
    ZolvaModuleTypeRewriteFunc aof_rewrite;
    ZolvaModuleTypeMemUsageFunc mem_usage;
    ZolvaModuleTypeDigestFunc digest;
    ZolvaModuleTypeFreeFunc free;
    /* version >= 2 */
    ZolvaModuleTypeAuxLoadFunc aux_load;
    ZolvaModuleTypeAuxSaveFunc aux_save;
    int aux_save_triggers;
    /* version >= 3 */
    ZolvaModuleTypeFreeEffortFunc free_effort;
    ZolvaModuleTypeUnlinkFunc unlink;
    ZolvaModuleTypeCopyFunc copy;
    ZolvaModuleTypeDefragFunc defrag;
} ZolvaModuleTypeMethods;

/* ---- The API --------------------------------------------------------------------------
 *
 * One row per function: X(return type, name, (parameters)). Modules get a
 * pointer ZM_<name> filled by ZolvaModule_Init from "ZolvaModule_<name>". */
#define ZOLVAMODULE_API_LIST(X)                                                                                    \
    /* memory: accounted in the server's used memory; never null (out of memory ends the server) */               \
    X(void *, Alloc, (size_t bytes))                                                                               \
    X(void *, Calloc, (size_t nmemb, size_t size))                                                                 \
    X(void *, Realloc, (void *ptr, size_t bytes))                                                                  \
    X(void, Free, (void *ptr))                                                                                     \
    X(char *, Strdup, (const char *str))                                                                           \
    /* freed with the context: for short-lived scratch memory of one callback */                                 \
    X(void *, PoolAlloc, (ZolvaModuleCtx * ctx, size_t bytes))                                                     \
    X(size_t, MallocSize, (void *ptr))                                                                             \
    X(float, GetUsedMemoryRatio, (void))                                                                           \
    /* module and context */                                                                                      \
    X(void, SetModuleAttribs, (ZolvaModuleCtx * ctx, const char *name, int ver, int apiver))                       \
    X(int, IsModuleNameBusy, (const char *name))                                                                   \
    X(void, SetModuleOptions, (ZolvaModuleCtx * ctx, int options))                                                 \
    X(int, GetServerVersion, (void))                                                                               \
    X(int, GetTypeMethodVersion, (void))                                                                           \
    X(int, GetContextFlags, (ZolvaModuleCtx * ctx))                                                                \
    X(int, GetContextFlagsAll, (void))                                                                             \
    X(int, AvoidReplicaTraffic, (void))                                                                            \
    X(long long, Milliseconds, (void))                                                                             \
    X(int, GetSelectedDb, (ZolvaModuleCtx * ctx))                                                                  \
    X(int, SelectDb, (ZolvaModuleCtx * ctx, int newid))                                                            \
    /* commands */                                                                                                \
    X(int, CreateCommand,                                                                                          \
      (ZolvaModuleCtx * ctx, const char *name, ZolvaModuleCmdFunc cmdfunc, const char *strflags, int firstkey,     \
       int lastkey, int keystep))                                                                                  \
    X(int, WrongArity, (ZolvaModuleCtx * ctx))                                                                     \
    X(int, IsKeysPositionRequest, (ZolvaModuleCtx * ctx))                                                          \
    X(void, KeyAtPos, (ZolvaModuleCtx * ctx, int pos))                                                             \
    /* the name of the command being run, owned by the server */                                                 \
    X(const char *, GetCurrentCommandName, (ZolvaModuleCtx * ctx))                                                 \
    /* clients */                                                                                                 \
    X(unsigned long long, GetClientId, (ZolvaModuleCtx * ctx))                                                     \
    X(int, GetClientInfoById, (void *ci, uint64_t id))                                                             \
    /* replies: each returns ZOLVAMODULE_OK */                                                                    \
    X(int, ReplyWithLongLong, (ZolvaModuleCtx * ctx, long long ll))                                                \
    X(int, ReplyWithError, (ZolvaModuleCtx * ctx, const char *err))                                                \
    X(int, ReplyWithSimpleString, (ZolvaModuleCtx * ctx, const char *msg))                                         \
    X(int, ReplyWithArray, (ZolvaModuleCtx * ctx, long len))                                                       \
    X(int, ReplyWithNullArray, (ZolvaModuleCtx * ctx))                                                             \
    X(int, ReplyWithEmptyArray, (ZolvaModuleCtx * ctx))                                                            \
    X(void, ReplySetArrayLength, (ZolvaModuleCtx * ctx, long len))                                                 \
    X(int, ReplyWithString, (ZolvaModuleCtx * ctx, ZolvaModuleString * str))                                      \
    X(int, ReplyWithEmptyString, (ZolvaModuleCtx * ctx))                                                           \
    X(int, ReplyWithVerbatimString, (ZolvaModuleCtx * ctx, const char *buf, size_t len))                           \
    X(int, ReplyWithStringBuffer, (ZolvaModuleCtx * ctx, const char *buf, size_t len))                             \
    X(int, ReplyWithCString, (ZolvaModuleCtx * ctx, const char *buf))                                              \
    X(int, ReplyWithNull, (ZolvaModuleCtx * ctx))                                                                  \
    X(int, ReplyWithCallReply, (ZolvaModuleCtx * ctx, ZolvaModuleCallReply * reply))                               \
    X(int, ReplyWithDouble, (ZolvaModuleCtx * ctx, double d))                                                      \
    X(int, ReplyWithLongDouble, (ZolvaModuleCtx * ctx, long double ld))                                            \
    /* strings: the module owns what these return (ZM_FreeString), unless automatic memory is on */              \
    X(ZolvaModuleString *, CreateString, (ZolvaModuleCtx * ctx, const char *ptr, size_t len))                      \
    X(ZolvaModuleString *, CreateStringFromLongLong, (ZolvaModuleCtx * ctx, long long ll))                         \
    X(ZolvaModuleString *, CreateStringFromDouble, (ZolvaModuleCtx * ctx, double d))                               \
    X(ZolvaModuleString *, CreateStringFromLongDouble, (ZolvaModuleCtx * ctx, long double ld, int humanfriendly))  \
    X(ZolvaModuleString *, CreateStringFromString, (ZolvaModuleCtx * ctx, const ZolvaModuleString *str))           \
    X(ZolvaModuleString *, CreateStringPrintf, (ZolvaModuleCtx * ctx, const char *fmt, ...))                       \
    X(ZolvaModuleString *, CreateStringFromCallReply, (ZolvaModuleCallReply * reply))                              \
    X(void, FreeString, (ZolvaModuleCtx * ctx, ZolvaModuleString * str))                                           \
    /* one more reference, kept past the callback (released with ZM_FreeString) */                               \
    X(void, RetainString, (ZolvaModuleCtx * ctx, ZolvaModuleString * str))                                         \
    X(ZolvaModuleString *, HoldString, (ZolvaModuleCtx * ctx, ZolvaModuleString * str))                            \
    /* the bytes stay owned by the string */                                                                     \
    X(const char *, StringPtrLen, (const ZolvaModuleString *str, size_t *len))                                     \
    X(int, StringToLongLong, (const ZolvaModuleString *str, long long *ll))                                        \
    X(int, StringToDouble, (const ZolvaModuleString *str, double *d))                                              \
    X(int, StringToLongDouble, (const ZolvaModuleString *str, long double *ld))                                    \
    X(int, StringCompare, (ZolvaModuleString * a, ZolvaModuleString * b))                                          \
    X(int, StringAppendBuffer, (ZolvaModuleCtx * ctx, ZolvaModuleString * str, const char *buf, size_t len))       \
    X(void, AutoMemory, (ZolvaModuleCtx * ctx))                                                                    \
    /* calling commands: format letters c s b l v, options ! A R; null and errno set on failure */              \
    X(ZolvaModuleCallReply *, Call, (ZolvaModuleCtx * ctx, const char *cmdname, const char *fmt, ...))             \
    X(const char *, CallReplyProto, (ZolvaModuleCallReply * reply, size_t *len))                                   \
    X(void, FreeCallReply, (ZolvaModuleCallReply * reply))                                                         \
    X(long long, CallReplyInteger, (ZolvaModuleCallReply * reply))                                                 \
    X(int, CallReplyType, (ZolvaModuleCallReply * reply))                                                          \
    X(size_t, CallReplyLength, (ZolvaModuleCallReply * reply))                                                     \
    /* owned by the parent reply */                                                                              \
    X(ZolvaModuleCallReply *, CallReplyArrayElement, (ZolvaModuleCallReply * reply, size_t idx))                   \
    X(const char *, CallReplyStringPtr, (ZolvaModuleCallReply * reply, size_t *len))                               \
    /* replication */                                                                                             \
    X(int, Replicate, (ZolvaModuleCtx * ctx, const char *cmdname, const char *fmt, ...))                           \
    X(int, ReplicateVerbatim, (ZolvaModuleCtx * ctx))                                                              \
    /* keys: the handle is closed with ZM_CloseKey (or with the context under automatic memory) */               \
    X(ZolvaModuleKey *, OpenKey, (ZolvaModuleCtx * ctx, ZolvaModuleString * keyname, int mode))                    \
    X(void, CloseKey, (ZolvaModuleKey * kp))                                                                       \
    X(int, KeyType, (ZolvaModuleKey * kp))                                                                         \
    /* string length, list length, set / sorted set / hash size, stream length; 0 when empty. A handle      \
     * always sees what the key holds now, also after commands run through ZM_Call changed it */             \
    X(size_t, ValueLength, (ZolvaModuleKey * kp))                                                                  \
    /* write mode required (ERR); DEL / UNLINK (freed in the background) of the key if present */             \
    X(int, DeleteKey, (ZolvaModuleKey * kp))                                                                       \
    X(int, UnlinkKey, (ZolvaModuleKey * kp))                                                                       \
    X(long long, GetExpire, (ZolvaModuleKey * kp))                                                                 \
    X(int, SetExpire, (ZolvaModuleKey * kp, long long expire))                                                     \
    X(unsigned long long, DbSize, (ZolvaModuleCtx * ctx))                                                          \
    /* a new string the module frees (or the context, under automatic memory); null when empty */            \
    X(ZolvaModuleString *, RandomKey, (ZolvaModuleCtx * ctx))                                                      \
    X(int, SignalModifiedKey, (ZolvaModuleCtx * ctx, ZolvaModuleString * keyname))                                 \
    /* remaining / absolute (Unix ms) expiry; ZOLVAMODULE_NO_EXPIRE (-1) for none. Set needs write mode  \
     * and an existing key; -1 removes the expiry */                                                            \
    X(long long, GetAbsExpire, (ZolvaModuleKey * kp))                                                              \
    X(int, SetAbsExpire, (ZolvaModuleKey * kp, long long expire))                                                  \
    /* empties every database (FLUSHALL); restart_aof: the append-only file is restarted around it */        \
    X(void, ResetDataset, (int restart_aof, int async))                                                           \
    /* access-time metadata: ERR on an empty handle; Set* change it only under a policy of that kind          \
     * (LRU: every policy but the LFU ones) and return OK only then; Get* report -1 under the other kind */   \
    X(int, SetLRU, (ZolvaModuleKey * kp, long long lru_idle))                                                      \
    X(int, GetLRU, (ZolvaModuleKey * kp, long long *lru_idle))                                                     \
    X(int, SetLFU, (ZolvaModuleKey * kp, long long lfu_freq))                                                      \
    X(int, GetLFU, (ZolvaModuleKey * kp, long long *lfu_freq))                                                     \
    /* strings */                                                                                                 \
    X(int, StringSet, (ZolvaModuleKey * kp, ZolvaModuleString * str))                                              \
    /* the value's bytes, made private and raw first (also for reading, unless already so); valid until the  \
     * key changes by other means; an empty handle gives a non-null pointer to no bytes and *len 0; a value   \
     * of another type gives null. Writing through it raises no event: notify yourself */                     \
    X(char *, StringDMA, (ZolvaModuleKey * kp, size_t *len, int mode))                                             \
    /* grows with zero bytes or shrinks; at most 512 MB; an empty handle gets a new string if newlen > 0 */  \
    X(int, StringTruncate, (ZolvaModuleKey * kp, size_t newlen))                                                   \
    /* lists: where is ZOLVAMODULE_LIST_HEAD or _TAIL; ListPop returns a new string (the module frees it),   \
     * or null for an empty handle, another type or a read-only handle */                                     \
    X(int, ListPush, (ZolvaModuleKey * kp, int where, ZolvaModuleString * ele))                                    \
    X(ZolvaModuleString *, ListPop, (ZolvaModuleKey * kp, int where))                                              \
    /* sorted sets: flags in/out as ZOLVAMODULE_ZADD_*; a NaN result is ERR with *flags 0 */                   \
    X(int, ZsetAdd, (ZolvaModuleKey * kp, double score, ZolvaModuleString * ele, int *flagsptr))                   \
    X(int, ZsetIncrby,                                                                                             \
      (ZolvaModuleKey * kp, double score, ZolvaModuleString * ele, int *flagsptr, double *newscore))               \
    X(int, ZsetRem, (ZolvaModuleKey * kp, ZolvaModuleString * ele, int *deleted))                                  \
    X(int, ZsetScore, (ZolvaModuleKey * kp, ZolvaModuleString * ele, double *score))                               \
    /* range cursor of the handle: positioned by the First/Last calls, released by Stop or by closing the   \
     * handle. Safe against changes made in between: a walk continues from the element it stood on;         \
     * CurrentElement gives null once that element is gone. CurrentElement returns a new string */          \
    X(void, ZsetRangeStop, (ZolvaModuleKey * kp))                                                                  \
    X(int, ZsetFirstInScoreRange, (ZolvaModuleKey * kp, double min, double max, int minex, int maxex))             \
    X(int, ZsetLastInScoreRange, (ZolvaModuleKey * kp, double min, double max, int minex, int maxex))              \
    X(int, ZsetFirstInLexRange, (ZolvaModuleKey * kp, ZolvaModuleString * min, ZolvaModuleString * max))          \
    X(int, ZsetLastInLexRange, (ZolvaModuleKey * kp, ZolvaModuleString * min, ZolvaModuleString * max))           \
    X(ZolvaModuleString *, ZsetRangeCurrentElement, (ZolvaModuleKey * kp, double *score))                          \
    X(int, ZsetRangeNext, (ZolvaModuleKey * kp))                                                                   \
    X(int, ZsetRangePrev, (ZolvaModuleKey * kp))                                                                   \
    X(int, ZsetRangeEndReached, (ZolvaModuleKey * kp))                                                             \
    /* hashes: pairs of field and value (ZOLVAMODULE_HASH_DELETE deletes), ended by a null field; fields are  \
     * C strings with ZOLVAMODULE_HASH_CFIELDS. HashSet returns the count and sets errno (ENOENT for 0);      \
     * HashGet stores a new string (or null) per field, or an int with ZOLVAMODULE_HASH_EXISTS */           \
    X(int, HashSet, (ZolvaModuleKey * kp, int flags, ...))                                                         \
    X(int, HashGet, (ZolvaModuleKey * kp, int flags, ...))                                                         \
    /* streams (errno on every failure). StreamAdd: argv holds numfields pairs; id in (unless AUTOID) and out.\
     * The iterator lives in the handle; it continues after the last entry it returned even when the stream \
     * changed in between; NextField returns new strings (the module frees them). Trims return the count   \
     * removed or -1 */                                                                                       \
    X(int, StreamAdd, (ZolvaModuleKey * kp, int flags, ZolvaModuleStreamID *id, ZolvaModuleString **argv,          \
                       int64_t numfields))                                                                         \
    X(int, StreamDelete, (ZolvaModuleKey * kp, ZolvaModuleStreamID * id))                                          \
    X(int, StreamIteratorStart, (ZolvaModuleKey * kp, int flags, ZolvaModuleStreamID *startid,                     \
                                 ZolvaModuleStreamID *endid))                                                      \
    X(int, StreamIteratorStop, (ZolvaModuleKey * kp))                                                              \
    X(int, StreamIteratorNextID, (ZolvaModuleKey * kp, ZolvaModuleStreamID * id, long *numfields))                 \
    X(int, StreamIteratorNextField, (ZolvaModuleKey * kp, ZolvaModuleString * *field_ptr,                          \
                                     ZolvaModuleString * *value_ptr))                                              \
    X(int, StreamIteratorDelete, (ZolvaModuleKey * kp))                                                            \
    X(long long, StreamTrimByLength, (ZolvaModuleKey * kp, int flags, long long length))                          \
    X(long long, StreamTrimByID, (ZolvaModuleKey * kp, int flags, ZolvaModuleStreamID * id))                       \
    X(ZolvaModuleString *, CreateStringFromStreamID, (ZolvaModuleCtx * ctx, const ZolvaModuleStreamID *id))        \
    X(int, StringToStreamID, (const ZolvaModuleString *str, ZolvaModuleStreamID *id))                             \
    /* scanning: the cursor is the whole state; keys and fields added or removed between steps are safe      \
     * (SCAN's guarantees). Scan and ScanKey return 1 while more remains, else 0 (errno ENOENT for a cursor  \
     * already done, EINVAL for ScanKey on a value that is not a set, hash or sorted set) */                 \
    X(ZolvaModuleScanCursor *, ScanCursorCreate, (void))                                                           \
    X(void, ScanCursorRestart, (ZolvaModuleScanCursor * cursor))                                                   \
    X(void, ScanCursorDestroy, (ZolvaModuleScanCursor * cursor))                                                   \
    X(int, Scan, (ZolvaModuleCtx * ctx, ZolvaModuleScanCursor * cursor, ZolvaModuleScanCB fn, void *privdata))     \
    X(int, ScanKey, (ZolvaModuleKey * kp, ZolvaModuleScanCursor * cursor, ZolvaModuleScanKeyCB fn, void *privdata)) \
    /* data types */                                                                                              \
    X(ZolvaModuleType *, CreateDataType,                                                                           \
      (ZolvaModuleCtx * ctx, const char *name, int encver, ZolvaModuleTypeMethods *typemethods))                   \
    X(int, ModuleTypeSetValue, (ZolvaModuleKey * kp, ZolvaModuleType * mt, void *value))                           \
    X(int, ModuleTypeReplaceValue, (ZolvaModuleKey * kp, ZolvaModuleType * mt, void *new_value, void **old_value)) \
    X(ZolvaModuleType *, ModuleTypeGetType, (ZolvaModuleKey * kp))                                                 \
    X(void *, ModuleTypeGetValue, (ZolvaModuleKey * kp))                                                           \
    X(int, IsIOError, (ZolvaModuleIO * io))                                                                        \
    X(void, SaveUnsigned, (ZolvaModuleIO * io, uint64_t value))                                                    \
    X(uint64_t, LoadUnsigned, (ZolvaModuleIO * io))                                                                \
    X(void, SaveSigned, (ZolvaModuleIO * io, int64_t value))                                                       \
    X(int64_t, LoadSigned, (ZolvaModuleIO * io))                                                                   \
    X(void, SaveString, (ZolvaModuleIO * io, ZolvaModuleString * s))                                               \
    X(void, SaveStringBuffer, (ZolvaModuleIO * io, const char *str, size_t len))                                   \
    X(ZolvaModuleString *, LoadString, (ZolvaModuleIO * io))                                                       \
    /* the module frees the buffer with ZM_Free */                                                               \
    X(char *, LoadStringBuffer, (ZolvaModuleIO * io, size_t *lenptr))                                              \
    X(void, SaveDouble, (ZolvaModuleIO * io, double value))                                                        \
    X(double, LoadDouble, (ZolvaModuleIO * io))                                                                    \
    X(void, SaveFloat, (ZolvaModuleIO * io, float value))                                                          \
    X(float, LoadFloat, (ZolvaModuleIO * io))                                                                      \
    X(void, SaveLongDouble, (ZolvaModuleIO * io, long double value))                                               \
    X(long double, LoadLongDouble, (ZolvaModuleIO * io))                                                           \
    X(ZolvaModuleString *, SaveDataTypeToString, (ZolvaModuleCtx * ctx, void *data, const ZolvaModuleType *mt))    \
    X(void *, LoadDataTypeFromString, (const ZolvaModuleString *str, const ZolvaModuleType *mt))                   \
    X(void, EmitAOF, (ZolvaModuleIO * io, const char *cmdname, const char *fmt, ...))                              \
    X(void, DigestAddStringBuffer, (ZolvaModuleDigest * md, unsigned char *ele, size_t len))                       \
    X(void, DigestAddLongLong, (ZolvaModuleDigest * md, long long ll))                                             \
    X(void, DigestEndSequence, (ZolvaModuleDigest * md))                                                           \
    X(ZolvaModuleCtx *, GetContextFromIO, (ZolvaModuleIO * io))                                                    \
    X(const ZolvaModuleString *, GetKeyNameFromIO, (ZolvaModuleIO * io))                                           \
    X(const ZolvaModuleString *, GetKeyNameFromModuleKey, (ZolvaModuleKey * kp))                                   \
    /* logging: level one of the ZOLVAMODULE_LOGLEVEL_* words; ctx may be null */                                \
    X(void, Log, (ZolvaModuleCtx * ctx, const char *level, const char *fmt, ...))                                  \
    X(void, LogIOError, (ZolvaModuleIO * io, const char *levelstr, const char *fmt, ...))                          \
    X(void, _Assert, (const char *estr, const char *file, int line))                                               \
    X(void, LatencyAddSample, (const char *event, long long latency))                                              \
    /* blocking */                                                                                                \
    X(ZolvaModuleBlockedClient *, BlockClient,                                                                     \
      (ZolvaModuleCtx * ctx, ZolvaModuleCmdFunc reply_callback, ZolvaModuleCmdFunc timeout_callback,               \
       void (*free_privdata)(ZolvaModuleCtx *, void *), long long timeout_ms))                                     \
    X(ZolvaModuleBlockedClient *, BlockClientOnKeys,                                                               \
      (ZolvaModuleCtx * ctx, ZolvaModuleCmdFunc reply_callback, ZolvaModuleCmdFunc timeout_callback,               \
       void (*free_privdata)(ZolvaModuleCtx *, void *), long long timeout_ms, ZolvaModuleString **keys, int numkeys, \
       void *privdata))                                                                                            \
    X(void, SignalKeyAsReady, (ZolvaModuleCtx * ctx, ZolvaModuleString * key))                                     \
    X(ZolvaModuleString *, GetBlockedClientReadyKey, (ZolvaModuleCtx * ctx))                                       \
    /* any thread; privdata goes to the reply callback and then to free_privdata */                              \
    X(int, UnblockClient, (ZolvaModuleBlockedClient * bc, void *privdata))                                         \
    X(int, IsBlockedReplyRequest, (ZolvaModuleCtx * ctx))                                                          \
    X(int, IsBlockedTimeoutRequest, (ZolvaModuleCtx * ctx))                                                        \
    X(void *, GetBlockedClientPrivateData, (ZolvaModuleCtx * ctx))                                                 \
    X(ZolvaModuleBlockedClient *, GetBlockedClientHandle, (ZolvaModuleCtx * ctx))                                  \
    X(int, AbortBlock, (ZolvaModuleBlockedClient * bc))                                                            \
    X(int, BlockedClientDisconnected, (ZolvaModuleCtx * ctx))                                                      \
    X(void, SetDisconnectCallback, (ZolvaModuleBlockedClient * bc, ZolvaModuleDisconnectFunc callback))            \
    /* threads */                                                                                                 \
    X(ZolvaModuleCtx *, GetThreadSafeContext, (ZolvaModuleBlockedClient * bc))                                     \
    X(ZolvaModuleCtx *, GetDetachedThreadSafeContext, (ZolvaModuleCtx * ctx))                                      \
    X(void, FreeThreadSafeContext, (ZolvaModuleCtx * ctx))                                                         \
    X(void, ThreadSafeContextLock, (ZolvaModuleCtx * ctx))                                                         \
    X(int, ThreadSafeContextTryLock, (ZolvaModuleCtx * ctx))                                                       \
    X(void, ThreadSafeContextUnlock, (ZolvaModuleCtx * ctx))                                                       \
    /* notifications and pub/sub */                                                                               \
    X(int, NotifyKeyspaceEvent, (ZolvaModuleCtx * ctx, int type, const char *event, ZolvaModuleString *key))       \
    X(int, GetNotifyKeyspaceEvents, (void))                                                                        \
    X(int, SubscribeToKeyspaceEvents, (ZolvaModuleCtx * ctx, int types, ZolvaModuleNotificationFunc callback))     \
    X(int, GetKeyspaceNotificationFlagsAll, (void))                                                                \
    X(int, PublishMessage, (ZolvaModuleCtx * ctx, ZolvaModuleString * channel, ZolvaModuleString * message))       \
    /* timers */                                                                                                  \
    X(ZolvaModuleTimerID, CreateTimer, (ZolvaModuleCtx * ctx, long long period, ZolvaModuleTimerProc callback, void *data)) \
    X(int, StopTimer, (ZolvaModuleCtx * ctx, ZolvaModuleTimerID id, void **data))                                  \
    X(int, GetTimerInfo, (ZolvaModuleCtx * ctx, ZolvaModuleTimerID id, uint64_t *remaining, void **data))          \
    /* random */                                                                                                  \
    X(void, GetRandomBytes, (unsigned char *dst, size_t len))                                                      \
    X(void, GetRandomHexChars, (char *dst, size_t len))                                                            \
    /* shared APIs */                                                                                             \
    X(int, ExportSharedAPI, (ZolvaModuleCtx * ctx, const char *apiname, void *func))                               \
    X(void *, GetSharedAPI, (ZolvaModuleCtx * ctx, const char *apiname))                                           \
    /* command filters */                                                                                         \
    X(ZolvaModuleCommandFilter *, RegisterCommandFilter, (ZolvaModuleCtx * ctx, ZolvaModuleCommandFilterFunc cb, int flags)) \
    X(int, UnregisterCommandFilter, (ZolvaModuleCtx * ctx, ZolvaModuleCommandFilter * filter))                     \
    X(int, CommandFilterArgsCount, (ZolvaModuleCommandFilterCtx * fctx))                                           \
    X(const ZolvaModuleString *, CommandFilterArgGet, (ZolvaModuleCommandFilterCtx * fctx, int pos))               \
    /* the filter hands its reference of arg to the command */                                                   \
    X(int, CommandFilterArgInsert, (ZolvaModuleCommandFilterCtx * fctx, int pos, ZolvaModuleString *arg))          \
    X(int, CommandFilterArgReplace, (ZolvaModuleCommandFilterCtx * fctx, int pos, ZolvaModuleString *arg))         \
    X(int, CommandFilterArgDelete, (ZolvaModuleCommandFilterCtx * fctx, int pos))                                  \
    /* fork: ZM_Fork returns the child's pid in the parent, 0 in the child, -1 on failure (another child           \
     * runs); cb runs in the parent when the child ends by itself, not after ZM_KillForkChild nor when             \
     * the module is unloaded (the child is stopped then) */                                                       \
    X(int, Fork, (ZolvaModuleForkDoneHandler cb, void *user_data))                                                 \
    X(void, SendChildHeartbeat, (double progress))                                                                 \
    X(int, ExitFromChild, (int retcode))                                                                           \
    X(int, KillForkChild, (int child_pid))                                                                         \
    /* server events: one listener per module and event; a null callback unsubscribes; the data                    \
     * record belongs to the server and lives for the callback only */                                             \
    X(int, SubscribeToServerEvent, (ZolvaModuleCtx * ctx, ZolvaModuleEvent event, ZolvaModuleEventCallback callback)) \
    X(int, IsSubEventSupported, (ZolvaModuleEvent event, uint64_t subevent))                                       \
    /* dictionaries: a radix tree of byte keys to the module's pointers (never freed by the server). The      \
     * C variants take a key as bytes and length; the others a module string. DictReplace stores the value in \
     * any case and returns ERR when it replaced one. Iterators (stopped with DictIteratorStop) stay valid     \
     * when the dictionary changes: they continue after the key they stand on. DictNext/DictPrev return the  \
     * key: the C variant's bytes belong to the iterator until its next step, the other is a new string */   \
    X(ZolvaModuleDict *, CreateDict, (ZolvaModuleCtx * ctx))                                                       \
    X(void, FreeDict, (ZolvaModuleCtx * ctx, ZolvaModuleDict * d))                                                 \
    X(uint64_t, DictSize, (ZolvaModuleDict * d))                                                                   \
    X(int, DictSetC, (ZolvaModuleDict * d, void *key, size_t keylen, void *ptr))                                   \
    X(int, DictReplaceC, (ZolvaModuleDict * d, void *key, size_t keylen, void *ptr))                               \
    X(int, DictSet, (ZolvaModuleDict * d, ZolvaModuleString * key, void *ptr))                                     \
    X(int, DictReplace, (ZolvaModuleDict * d, ZolvaModuleString * key, void *ptr))                                 \
    X(void *, DictGetC, (ZolvaModuleDict * d, void *key, size_t keylen, int *nokey))                               \
    X(void *, DictGet, (ZolvaModuleDict * d, ZolvaModuleString * key, int *nokey))                                 \
    X(int, DictDelC, (ZolvaModuleDict * d, void *key, size_t keylen, void *oldval))                                \
    X(int, DictDel, (ZolvaModuleDict * d, ZolvaModuleString * key, void *oldval))                                  \
    X(ZolvaModuleDictIter *, DictIteratorStartC, (ZolvaModuleDict * d, const char *op, void *key, size_t keylen))  \
    X(ZolvaModuleDictIter *, DictIteratorStart, (ZolvaModuleDict * d, const char *op, ZolvaModuleString *key))     \
    X(void, DictIteratorStop, (ZolvaModuleDictIter * di))                                                          \
    X(int, DictIteratorReseekC, (ZolvaModuleDictIter * di, const char *op, void *key, size_t keylen))              \
    X(int, DictIteratorReseek, (ZolvaModuleDictIter * di, const char *op, ZolvaModuleString *key))                 \
    X(void *, DictNextC, (ZolvaModuleDictIter * di, size_t *keylen, void **dataptr))                               \
    X(void *, DictPrevC, (ZolvaModuleDictIter * di, size_t *keylen, void **dataptr))                               \
    X(ZolvaModuleString *, DictNext, (ZolvaModuleCtx * ctx, ZolvaModuleDictIter * di, void **dataptr))             \
    X(ZolvaModuleString *, DictPrev, (ZolvaModuleCtx * ctx, ZolvaModuleDictIter * di, void **dataptr))             \
    X(int, DictCompareC, (ZolvaModuleDictIter * di, const char *op, void *key, size_t keylen))                     \
    X(int, DictCompare, (ZolvaModuleDictIter * di, const char *op, ZolvaModuleString *key))                        \
    /* INFO: the function registered is called by INFO "everything", "modules", the module's name or one of  \
     * its sections; fields outside a section that was asked for are dropped */                              \
    X(int, RegisterInfoFunc, (ZolvaModuleCtx * ctx, ZolvaModuleInfoFunc cb))                                       \
    X(int, InfoAddSection, (ZolvaModuleInfoCtx * ctx, const char *name))                                           \
    X(int, InfoBeginDictField, (ZolvaModuleInfoCtx * ctx, const char *name))                                       \
    X(int, InfoEndDictField, (ZolvaModuleInfoCtx * ctx))                                                           \
    X(int, InfoAddFieldString, (ZolvaModuleInfoCtx * ctx, const char *field, ZolvaModuleString *value))            \
    X(int, InfoAddFieldCString, (ZolvaModuleInfoCtx * ctx, const char *field, const char *value))                  \
    X(int, InfoAddFieldDouble, (ZolvaModuleInfoCtx * ctx, const char *field, double value))                        \
    X(int, InfoAddFieldLongLong, (ZolvaModuleInfoCtx * ctx, const char *field, long long value))                   \
    X(int, InfoAddFieldULongLong, (ZolvaModuleInfoCtx * ctx, const char *field, unsigned long long value))         \
    /* a snapshot of INFO <section> (null: default) as name -> value; the module frees it with FreeServerInfo \
     * (ctx may be null), or the context does under automatic memory. GetFieldC's text belongs to the data; \
     * the numeric getters report a missing or non-numeric field through *out_err */                         \
    X(ZolvaModuleServerInfoData *, GetServerInfo, (ZolvaModuleCtx * ctx, const char *section))                     \
    X(void, FreeServerInfo, (ZolvaModuleCtx * ctx, ZolvaModuleServerInfoData * data))                              \
    X(ZolvaModuleString *, ServerInfoGetField, (ZolvaModuleCtx * ctx, ZolvaModuleServerInfoData * data,             \
                                                const char *field))                                                \
    X(const char *, ServerInfoGetFieldC, (ZolvaModuleServerInfoData * data, const char *field))                    \
    X(long long, ServerInfoGetFieldSigned, (ZolvaModuleServerInfoData * data, const char *field, int *out_err))   \
    X(unsigned long long, ServerInfoGetFieldUnsigned,                                                             \
      (ZolvaModuleServerInfoData * data, const char *field, int *out_err))                                         \
    X(double, ServerInfoGetFieldDouble, (ZolvaModuleServerInfoData * data, const char *field, int *out_err))      \
    /* users: a module user is not in the ACL table; it starts off with no permissions. Freeing it closes    \
     * every client authenticated as it. The authenticate calls report the client id; the callback is called \
     * once when that client's user changes or the client goes away */                                        \
    X(ZolvaModuleUser *, CreateModuleUser, (const char *name))                                                     \
    X(int, FreeModuleUser, (ZolvaModuleUser * user))                                                               \
    X(int, SetModuleUserACL, (ZolvaModuleUser * user, const char *acl))                                            \
    X(int, AuthenticateClientWithUser, (ZolvaModuleCtx * ctx, ZolvaModuleUser * user,                              \
                                        ZolvaModuleUserChangedFunc callback, void *privdata, uint64_t *client_id)) \
    X(int, AuthenticateClientWithACLUser, (ZolvaModuleCtx * ctx, const char *name, size_t len,                     \
                                           ZolvaModuleUserChangedFunc callback, void *privdata,                    \
                                           uint64_t *client_id))                                                   \
    X(int, DeauthenticateAndCloseClient, (ZolvaModuleCtx * ctx, uint64_t client_id))                               \
    /* cluster: outside cluster mode every member fails (ERR, 0, null) or does nothing. A receiver gets the  \
     * messages of its type sent by the same module (by name) on other nodes; a null callback removes it.   \
     * Node ids are 40 bytes, not terminated; the list is freed with FreeClusterNodesList; ip holds 46     \
     * bytes, master_id 40 (zeros unless a replica of a known master); flags are ZOLVAMODULE_NODE_*;       \
     * SetClusterFlags only ever adds ZOLVAMODULE_CLUSTER_FLAG_* */                                         \
    X(void, RegisterClusterMessageReceiver, (ZolvaModuleCtx * ctx, uint8_t type,                                   \
                                             ZolvaModuleClusterMessageReceiver callback))                          \
    X(int, SendClusterMessage, (ZolvaModuleCtx * ctx, const char *target_id, uint8_t type,                         \
                                const unsigned char *msg, uint32_t len))                                           \
    X(int, GetClusterNodeInfo, (ZolvaModuleCtx * ctx, const char *id, char *ip, char *master_id, int *port,        \
                                int *flags))                                                                       \
    X(char **, GetClusterNodesList, (ZolvaModuleCtx * ctx, size_t *numnodes))                                      \
    X(void, FreeClusterNodesList, (char **ids))                                                                    \
    X(const char *, GetMyClusterID, (void))                                                                        \
    X(size_t, GetClusterSize, (void))                                                                              \
    X(void, SetClusterFlags, (ZolvaModuleCtx * ctx, uint64_t flags))

#ifdef ZOLVAMODULE_CORE
/* The server defines every function of the list under the name ZM_<name>. */
#define ZOLVAMODULE_DECLARE(ret, name, args) ret ZM_##name args;
ZOLVAMODULE_API_LIST(ZOLVAMODULE_DECLARE)
#undef ZOLVAMODULE_DECLARE
int ZM_GetApi(const char *funcname, void **targetPtrPtr);
#else
/* The API lookup: the first field of every context. */
#define ZOLVAMODULE_POINTER(ret, name, args) __attribute__((unused)) static ret(*ZM_##name) args;
ZOLVAMODULE_API_LIST(ZOLVAMODULE_POINTER)
#undef ZOLVAMODULE_POINTER

#define ZolvaModule_Assert(_e) ((_e) ? (void)0 : (ZM__Assert(#_e, __FILE__, __LINE__), __builtin_unreachable()))

/* Fills every ZM_* pointer and records the module. A name the server does
 * not know leaves its pointer null (an older server): test optional ones. */
__attribute__((unused)) static int ZolvaModule_Init(ZolvaModuleCtx *ctx, const char *name, int ver, int apiver) {
    int (*getapi)(const char *, void **) = *(int (**)(const char *, void **))ctx;
#define ZOLVAMODULE_FILL(ret, fname, args) getapi("ZolvaModule_" #fname, (void **)&ZM_##fname);
    ZOLVAMODULE_API_LIST(ZOLVAMODULE_FILL)
#undef ZOLVAMODULE_FILL
    if (ZM_SetModuleAttribs == NULL || ZM_IsModuleNameBusy == NULL) return ZOLVAMODULE_ERR;
    if (ZM_IsModuleNameBusy(name)) return ZOLVAMODULE_ERR;
    ZM_SetModuleAttribs(ctx, name, ver, apiver);
    return ZOLVAMODULE_OK;
}
#endif

#ifdef __cplusplus
}
#endif

#endif /* ZOLVAMODULE_H */
