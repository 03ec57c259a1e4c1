/* module_internal: the records shared by the files of the module system
 * (module.cpp: loading, contexts, commands, replies, calls, keys, types;
 * module_events.cpp: blocking, threads, notifications, timers, events,
 * filters, fork). Nothing outside src/modules includes it. */
#pragma once

#define ZOLVAMODULE_CORE
#include "../../include/zolvamodule.h"

#include "core/db.h"
#include "core/networking.h"
#include "core/server.h"
#include "modules/module.h"

struct ZolvaModule {
    void *handle;               /* dlopen handle; null while OnLoad has not set the attributes */
    char *name;
    int ver, apiver;
    list *types;                /* moduleType */
    list *usedby;               /* ZolvaModule using our shared APIs */
    list *using_;               /* ZolvaModule whose shared APIs we use */
    list *filters;              /* ZolvaModuleCommandFilter */
    list *commands;             /* moduleCommandProxy */
    int in_call;                /* ZM_Call nesting */
    int in_hook;                /* server event callback nesting */
    int options;                /* ZOLVAMODULE_OPTIONS_* */
    int blocked_clients;
    ZolvaModuleInfoFunc info_cb; /* ZM_RegisterInfoFunc; null: none */
};

struct ZolvaModuleType {
    uint64_t id;
    ZolvaModule *module;
    ZolvaModuleTypeLoadFunc zdb_load;
    ZolvaModuleTypeSaveFunc zdb_save;
    ZolvaModuleTypeRewriteFunc aof_rewrite;
    ZolvaModuleTypeMemUsageFunc mem_usage;
    ZolvaModuleTypeDigestFunc digest;
    ZolvaModuleTypeFreeFunc free;
    ZolvaModuleTypeAuxLoadFunc aux_load;
    ZolvaModuleTypeAuxSaveFunc aux_save;
    int aux_save_triggers;
    ZolvaModuleTypeFreeEffortFunc free_effort;
    ZolvaModuleTypeUnlinkFunc unlink;
    ZolvaModuleTypeCopyFunc copy;
    ZolvaModuleTypeDefragFunc defrag;
    char name[10];
};

/* A module command: the command-table row first, so the dispatcher gets
 * back here from c->cmd. */
struct moduleCommandProxy {
    zolvaCommand cmd;
    ZolvaModule *module;
    ZolvaModuleCmdFunc func;
};

#define ZOLVAMODULE_AM_KEY 0
#define ZOLVAMODULE_AM_STRING 1
#define ZOLVAMODULE_AM_REPLY 2
#define ZOLVAMODULE_AM_FREED 3
#define ZOLVAMODULE_AM_DICT 4
#define ZOLVAMODULE_AM_INFO 5

struct autoMemEntry {
    void *ptr;
    int type;
};

struct modulePoolBlock;

#define ZOLVAMODULE_CTX_AUTO_MEMORY (1 << 0)
#define ZOLVAMODULE_CTX_KEYS_POS_REQUEST (1 << 1)
#define ZOLVAMODULE_CTX_BLOCKED_REPLY (1 << 2)
#define ZOLVAMODULE_CTX_BLOCKED_TIMEOUT (1 << 3)
#define ZOLVAMODULE_CTX_THREAD_SAFE (1 << 4)
#define ZOLVAMODULE_CTX_BLOCKED_DISCONNECTED (1 << 5)
#define ZOLVAMODULE_CTX_MODULE_COMMAND_CALL (1 << 6)
#define ZOLVAMODULE_CTX_MULTI_EMITTED (1 << 7)

struct ZolvaModuleCtx {
    void *getapifuncptr;        /* first: modules reach the API through any context */
    ZolvaModule *module;
    struct client *client;
    ZolvaModuleBlockedClient *blocked_client;
    autoMemEntry *amqueue;
    int amqueue_len, amqueue_used;
    int flags;
    void **postponed_arrays;
    int postponed_arrays_count;
    void *blocked_privdata;
    robj *blocked_ready_key;
    getKeysResult *keys_result;
    modulePoolBlock *pa_head;
    zolvaOpArray saved_oparray;
};

struct moduleZsetRange;
struct moduleStreamIter;

/* A key handle. `value` is a cache of what the keyspace holds: every value
 * function first calls moduleKeyValue, which reads the table again, so a
 * handle never points at a value that a command run in between replaced or
 * deleted. A sorted-set range and a stream iterator keep a reference to the
 * value they walk and their position as data (score and member, entry ID),
 * never as a bare pointer across calls (module_values.cpp). */
struct ZolvaModuleKey {
    ZolvaModuleCtx *ctx;
    zolvaDb *db;
    robj *key;                  /* referenced */
    robj *value;                /* null: empty */
    int mode;
    moduleZsetRange *zr;        /* null: no range active */
    moduleStreamIter *si;       /* null: no stream iterator active */
    int stream_added;           /* an entry was added to an existing stream: wake readers on close */
};

struct ZolvaModuleBlockedClient {
    struct client *client;      /* null when blocking was not possible or the client left */
    ZolvaModule *module;
    ZolvaModuleCmdFunc reply_callback, timeout_callback;
    ZolvaModuleDisconnectFunc disconnect_callback;
    void (*free_privdata)(ZolvaModuleCtx *, void *);
    void *privdata;
    struct client *reply_client;      /* replies produced by thread-safe contexts */
    int dbid;
    int blocked_on_keys;
    int unblocked;
};

/* Shared between the files. */
/* Counts every change that may have touched a value in place: keyspace
 * events, server events (flushes, loads, swaps) and writes through the
 * value API. A walk that finds it unchanged may trust its cached position. */
extern uint64_t moduleKeyspaceEpoch;
/* The value now stored under the handle's key (straight from the table,
 * no expiry, no access update), also cached in kp->value. */
robj *moduleKeyValue(ZolvaModuleKey *kp);
/* Closing a handle: its range, its stream iterator, the wake-up of stream
 * readers it owes. */
void moduleKeyReleaseState(ZolvaModuleKey *kp);
/* Write mode, else a logged misuse and 0. */
int moduleKeyWritable(ZolvaModuleKey *kp);
/* Stores val under the key as SET does (the keyspace takes its own
 * reference) and points the handle at what the keyspace holds. */
void moduleKeySet(ZolvaModuleKey *kp, robj *val);
void autoMemoryAdd(ZolvaModuleCtx *ctx, int type, void *ptr);
void autoMemoryFreed(ZolvaModuleCtx *ctx, int type, void *ptr);
/* Unloading: the module's users are freed (their clients closed), the
 * clients it authenticated are told and forgotten, its cluster message
 * receivers removed. */
void moduleUnregisterServicesOf(ZolvaModule *module);
extern client *moduleFreeContextReusedClient;
extern dict *modules;
extern ZolvaModule *moduleLoading;  /* the module whose OnLoad runs */
void moduleCreateContext(ZolvaModuleCtx *ctx, ZolvaModule *module, int ctx_flags);
void moduleFreeContext(ZolvaModuleCtx *ctx);
client *moduleSharedClient(void);    /* the shared internal client */
int moduleSharedClientBusy(void);    /* a ZM_Call runs on it */

/* Keyspace events, timers, server events and cluster messages may fire while a ZM_Call runs a
 * command on the shared client (they are raised by that command, or served
 * while it waits): their replies must not land in that call's reply, so the
 * callback then gets a client of its own, freed afterwards. `own` asks for
 * one in any case. The shared client gets its database back. */
struct callbackClient {
    client *c;
    bool own;
    zolvaDb *saved;

    callbackClient(bool want_own, int dbid) : own(want_own || moduleSharedClientBusy()) {
        c = own ? createClient(nullptr) : moduleSharedClient();
        if (own) c->flags |= CLIENT_MODULE;
        saved = c->db;
        selectDb(c, dbid);
    }
    ~callbackClient() {
        if (own)
            freeClient(c);
        else
            c->db = saved;
    }
    callbackClient(const callbackClient &) = delete;
    callbackClient &operator=(const callbackClient &) = delete;
};
void moduleFillClientInfo(client *c, ZolvaModuleClientInfo *info);
client *moduleGetReplyClient(ZolvaModuleCtx *ctx);
void moduleEventsInit(void);
void moduleUnregisterEventsOf(ZolvaModule *module);
int moduleBlockedInitPipe(void);
void moduleRegisterPipe(void);  /* once the event loop exists */
robj **moduleCreateArgvFromUserFormat(const char *cmdname, const char *fmt, int *argcp, int *flags, va_list ap);
void moduleFreeArgv(robj **argv, int argc);
