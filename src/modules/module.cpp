/* module: loading and unloading, contexts, automatic memory, the pool
 * allocator, command registration and dispatch, replies, strings, ZM_Call,
 * replication, the key API core and module data types with their I/O. */
#include "modules/module_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <sys/stat.h>

#include "base/util.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/networking.h"
#include "core/object.h"
#include "diag/debug.h"
#include "diag/latency.h"
#include "memory/evict.h"
#include "memory/expire.h"
#include "memory/lazyfree.h"
#include "messaging/multi.h"
#include "messaging/notify.h"
#include "messaging/pubsub.h"
#include "net/tls.h"
#include "persist/aof.h"
#include "persist/rio.h"
#include "persist/zdb.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/t_zset.h"

// Loaded modules by name. Keys are sds strings compared without case and freed by the dict; values
// are not, so unload frees the module structure itself. The dict stays null until
// moduleInitModulesSystem, and moduleCount and genModulesInfoString check for that.
dict *modules;                       /* name -> ZolvaModule */
// Set by ZM_SetModuleAttribs while OnLoad runs, and cleared by moduleLoad before and after it. It
// lets moduleTypeLookupModuleByName see types of a module that is not yet in the modules dict.
ZolvaModule *moduleLoading;
// Keys are the string literals added by moduleRegisterCoreAPI, so the dict frees no keys. Lookups
// are case-sensitive.
static dict *moduleApi;              /* "ZolvaModule_X" -> function */
// Keys are zstrdup'd names compared without case. Keys and moduleSharedApiEntry values are both
// zfree'd when an entry is deleted.
static dict *moduleSharedApi;        /* name -> moduleSharedApiEntry */
// Created on first use and never freed. ZM_Call, moduleLoad, moduleUnload and IO contexts all
// reuse it.
static client *moduleClient;         /* the shared internal client */
// Nonzero while a ZM_Call runs on the shared client. A ZM_Call nested inside that command sees it
// set and builds a private client instead.
static int moduleClientBusy;
// Ids handed out so far. Unregistering commands never lowers it, so a module command id is never
// reused.
static int moduleNextCommandId;

// The owner is kept so moduleUnregisterSharedAPI can drop a module's exports and ZM_GetSharedAPI
// can record who depends on whom.
struct moduleSharedApiEntry {
    void *func;
    ZolvaModule *module;
};

// Hashes and comparisons for plain C string keys. The case-insensitive pair backs the shared API
// dict; the exact pair backs the core API dict.
static uint64_t dictCStrCaseHash(const void *key) { return dictGenCaseHashFunction((const unsigned char *)key, strlen((const char *)key)); }
static int dictCStrKeyCaseCompare(void *, const void *a, const void *b) { return strcasecmp((const char *)a, (const char *)b) == 0; }
static uint64_t dictCStrHash(const void *key) { return dictGenHashFunction((const unsigned char *)key, strlen((const char *)key)); }
static int dictCStrKeyCompare(void *, const void *a, const void *b) { return strcmp((const char *)a, (const char *)b) == 0; }
static void dictZfreeDestructor(void *, void *p) { zfree(p); }

// Fields: hash, key dup, value dup, compare, key destructor, value destructor. Only the sds key is
// freed.
static dictType modulesDictType = {dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, nullptr, nullptr};
static dictType moduleApiDictType = {dictCStrHash, nullptr, nullptr, dictCStrKeyCompare, nullptr, nullptr, nullptr};
// Both key and value destructors are zfree, matching the zstrdup/zmalloc in ZM_ExportSharedAPI.
static dictType moduleSharedApiDictType = {dictCStrCaseHash, nullptr, nullptr, dictCStrKeyCaseCompare, dictZfreeDestructor, dictZfreeDestructor, nullptr};

// Returns 0 before the module system is set up.
size_t moduleCount(void) { return modules ? dictSize(modules) : 0; }

/* ------------------------------------------------------------------------ */
/* API lookup                                                               */
/* ------------------------------------------------------------------------ */

int ZM_GetApi(const char *funcname, void **targetPtrPtr) {
    // The name must be the full exported form, such as "ZolvaModule_Call". On a miss *targetPtrPtr
    // is left untouched.
    dictEntry *de = dictFind(moduleApi, funcname);
    if (!de) return ZOLVAMODULE_ERR;
    *targetPtrPtr = dictGetVal(de);
    return ZOLVAMODULE_OK;
}

static void moduleRegisterCoreAPI(void) {
    moduleApi = dictCreate(&moduleApiDictType, nullptr);
// Each entry of ZOLVAMODULE_API_LIST becomes one dictAdd, mapping "ZolvaModule_<name>" to
// ZM_<name>. The key is a literal joined at compile time, so nothing must free it.
#define ZOLVAMODULE_REGISTER(ret, name, args) dictAdd(moduleApi, (void *)"ZolvaModule_" #name, (void *)ZM_##name);
    ZOLVAMODULE_API_LIST(ZOLVAMODULE_REGISTER)
#undef ZOLVAMODULE_REGISTER
}

/* ------------------------------------------------------------------------ */
/* Contexts, automatic memory, pool allocator                               */
/* ------------------------------------------------------------------------ */

int moduleSharedClientBusy(void) { return moduleClientBusy; }

// The client has no connection and a null user, and CLIENT_MODULE makes ZM_GetClientId report 0
// for it. ZM_Call resets its flags to CLIENT_MODULE after each use.
client *moduleSharedClient(void) {
    if (!moduleClient) {
        moduleClient = createClient(nullptr);
        moduleClient->flags |= CLIENT_MODULE;
        moduleClient->user = nullptr;
    }
    return moduleClient;
}

void moduleCreateContext(ZolvaModuleCtx *ctx, ZolvaModule *module, int ctx_flags) {
    // Zeroing leaves the auto-memory queue, pool, postponed arrays, client and MULTI flags empty.
    // Callers set ctx->client afterwards when needed. The stored pointer to ZM_GetApi is how a
    // module resolves the rest of the API.
    memset(ctx, 0, sizeof(*ctx));
    ctx->getapifuncptr = (void *)(unsigned long)&ZM_GetApi;
    ctx->module = module;
    ctx->flags = ctx_flags;
}

// Blocks form a list, newest first, from ctx->pa_head. used counts bytes handed out from memory[].
// The alignas keeps memory[] on a 16-byte boundary, so the offsets rounded in ZM_PoolAlloc stay
// aligned in absolute terms.
struct modulePoolBlock {
    modulePoolBlock *next;
    size_t size, used;
    alignas(16) char memory[];
};

// Searches from the newest entry and marks the first match FREED, so autoMemoryCollect skips it.
// Only a match in the last slot shrinks the queue. With 5 entries, freeing index 4 leaves 4 used;
// freeing index 2 leaves a FREED hole and 5 used.
void autoMemoryFreed(ZolvaModuleCtx *ctx, int type, void *ptr) {
    if (!(ctx->flags & ZOLVAMODULE_CTX_AUTO_MEMORY)) return;
    for (int j = ctx->amqueue_used - 1; j >= 0; j--) {
        if (ctx->amqueue[j].type == type && ctx->amqueue[j].ptr == ptr) {
            ctx->amqueue[j].type = ZOLVAMODULE_AM_FREED;
            /* Keep the queue short when the last entries are the ones freed. */
            if (j == ctx->amqueue_used - 1) ctx->amqueue_used--;
            return;
        }
    }
}

// A null context, or one without automatic memory, records nothing, so the caller owns the object.
// Capacity grows 16, 32, 64 and so on.
void autoMemoryAdd(ZolvaModuleCtx *ctx, int type, void *ptr) {
    if (!ctx || !(ctx->flags & ZOLVAMODULE_CTX_AUTO_MEMORY)) return;
    if (ctx->amqueue_used == ctx->amqueue_len) {
        ctx->amqueue_len = ctx->amqueue_len ? ctx->amqueue_len * 2 : 16;
        ctx->amqueue = (autoMemEntry *)zrealloc(ctx->amqueue, sizeof(autoMemEntry) * ctx->amqueue_len);
    }
    ctx->amqueue[ctx->amqueue_used].type = type;
    ctx->amqueue[ctx->amqueue_used].ptr = ptr;
    ctx->amqueue_used++;
}

static void autoMemoryCollect(ZolvaModuleCtx *ctx) {
    if (!(ctx->flags & ZOLVAMODULE_CTX_AUTO_MEMORY)) return;
    // ZM_CloseKey and ZM_FreeCallReply call autoMemoryFreed, which would otherwise change amqueue
    // while this loop walks it. With the flag off they return at once. The context also stays
    // without automatic memory afterwards.
    ctx->flags &= ~ZOLVAMODULE_CTX_AUTO_MEMORY; /* the releases below must not look for themselves */
    // Releases run in creation order. FREED entries match no case and are skipped.
    for (int j = 0; j < ctx->amqueue_used; j++) {
        void *ptr = ctx->amqueue[j].ptr;
        switch (ctx->amqueue[j].type) {
        case ZOLVAMODULE_AM_STRING: decrRefCount((robj *)ptr); break;
        case ZOLVAMODULE_AM_REPLY: ZM_FreeCallReply((ZolvaModuleCallReply *)ptr); break;
        case ZOLVAMODULE_AM_KEY: ZM_CloseKey((ZolvaModuleKey *)ptr); break;
        case ZOLVAMODULE_AM_DICT: ZM_FreeDict(nullptr, (ZolvaModuleDict *)ptr); break;
        case ZOLVAMODULE_AM_INFO: ZM_FreeServerInfo(nullptr, (ZolvaModuleServerInfoData *)ptr); break;
        }
    }
    zfree(ctx->amqueue);
    ctx->amqueue = nullptr;
    ctx->amqueue_len = ctx->amqueue_used = 0;
}

// Only objects created after this call are queued. Earlier ones stay with the caller.
void ZM_AutoMemory(ZolvaModuleCtx *ctx) { ctx->flags |= ZOLVAMODULE_CTX_AUTO_MEMORY; }

void *ZM_PoolAlloc(ZolvaModuleCtx *ctx, size_t bytes) {
    // Rounds the offset up to the largest power of two not above the request, at most 8. 1 byte
    // aligns to 1, 3 to 2, 5 to 4, 20 to 8.
    if (bytes == 0) return nullptr;
    size_t align = bytes >= 8 ? 8 : (bytes >= 4 ? 4 : (bytes >= 2 ? 2 : 1));
    modulePoolBlock *b = ctx->pa_head;
    // Only the newest block is tried. When a request does not fit, any space left in that block is
    // never used.
    if (b) {
        // Works because align is a power of two. With used 13 and align 8, (13+7)&~7 gives 16, so
        // a 6-byte request ends at 22.
        size_t off = (b->used + align - 1) & ~(align - 1);
        if (off + bytes <= b->size) {
            b->used = off + bytes;
            return b->memory + off;
        }
    }
    // Blocks hold at least 8192 bytes. A bigger request gets a block of exactly its size, which is
    // full at once, so the next allocation opens yet another block.
    size_t size = bytes > 8192 ? bytes : 8192;
    b = (modulePoolBlock *)zmalloc(sizeof(modulePoolBlock) + size);
    b->size = size;
    b->used = bytes;
    b->next = ctx->pa_head;
    ctx->pa_head = b;
    return b->memory;
}

// Frees every block together. Single allocations are never released before the context is freed.
static void poolAllocRelease(ZolvaModuleCtx *ctx) {
    while (ctx->pa_head) {
        modulePoolBlock *next = ctx->pa_head->next;
        zfree(ctx->pa_head);
        ctx->pa_head = next;
    }
}

/* Closes the MULTI ... EXEC bracket a context opened for its replication. */
static void moduleCloseMultiIfNeeded(ZolvaModuleCtx *ctx) {
    // Clearing the flag first makes a second call do nothing.
    if (!(ctx->flags & ZOLVAMODULE_CTX_MULTI_EMITTED)) return;
    ctx->flags &= ~ZOLVAMODULE_CTX_MULTI_EMITTED;
    // EXEC is only added when the server is not propagating a transaction itself, not inside EXEC
    // and not running a script.
    if (!server.propagate_in_transaction || server.in_exec || server.lua_caller) return;
    // The database of the context's client, or 0 when there is none, as in
    // moduleReplicateMultiIfNeeded.
    int dbid = ctx->client && ctx->client->db ? ctx->client->db->id : 0;
    alsoPropagate(server.execCommand, dbid, &shared.exec, 1, PROP_AOF | PROP_REPL);
    afterPropagateExec();
    // Outside a module command call, moduleReplicateMultiIfNeeded swapped in a fresh
    // also_propagate array. Here it is propagated in order, freed, and the saved array is put
    // back, so operations queued before the context stay in place.
    if (!(ctx->flags & ZOLVAMODULE_CTX_MODULE_COMMAND_CALL)) {
        /* No call() around us to send what was queued: do it now. */
        for (int j = 0; j < server.also_propagate.numops; j++) {
            zolvaOp *op = &server.also_propagate.ops[j];
            propagate(op->cmd, op->dbid, op->argv, op->argc, op->target);
        }
        zolvaOpArrayFree(&server.also_propagate);
        server.also_propagate = ctx->saved_oparray;
    }
}

void moduleFreeContext(ZolvaModuleCtx *ctx) {
    // The order matters. The MULTI bracket closes first, then auto memory runs, where closing keys
    // may signal modifications. The pool goes after, since the module may still point into it
    // until now.
    moduleCloseMultiIfNeeded(ctx);
    autoMemoryCollect(ctx);
    poolAllocRelease(ctx);
    // A pending entry means ZM_ReplyWithArray(POSTPONED) was called more often than
    // ZM_ReplySetArrayLength. Those deferred lengths stay unset.
    if (ctx->postponed_arrays) {
        zfree(ctx->postponed_arrays);
        ctx->postponed_arrays_count = 0;
        serverLog(LL_WARNING,
                  "API misuse detected in module %s: ZolvaModule_ReplyWithArray(ZOLVAMODULE_POSTPONED_ARRAY_LEN) not "
                  "matched by the same number of ZolvaModule_SetReplyArrayLen() calls.",
                  ctx->module ? ctx->module->name : "(none)");
    }
    // Only thread-safe contexts own their client. Command, load and IO contexts borrow theirs.
    if (ctx->flags & ZOLVAMODULE_CTX_THREAD_SAFE && ctx->client) freeClient(ctx->client);
}

/* ------------------------------------------------------------------------ */
/* Memory                                                                   */
/* ------------------------------------------------------------------------ */

void *ZM_Alloc(size_t bytes) { return zmalloc(bytes); }
void *ZM_Calloc(size_t nmemb, size_t size) { return zcalloc(nmemb * size); }
void *ZM_Realloc(void *ptr, size_t bytes) { return zrealloc(ptr, bytes); }
void ZM_Free(void *ptr) { zfree(ptr); }
char *ZM_Strdup(const char *str) { return zstrdup(str); }
size_t ZM_MallocSize(void *ptr) { return zmalloc_size(ptr); }
float ZM_GetUsedMemoryRatio(void) {
    // Without a maxmemory limit the ratio is 0. With 750 MB used of 1000 MB it is 0.75.
    if (!server.maxmemory) return 0;
    return (float)zmalloc_used_memory() / (float)server.maxmemory;
}

/* ------------------------------------------------------------------------ */
/* Module and context                                                       */
/* ------------------------------------------------------------------------ */

void ZM_SetModuleAttribs(ZolvaModuleCtx *ctx, const char *name, int ver, int apiver) {
    // A second call on a context that already has a module is ignored. moduleLoading is set so
    // types created later in OnLoad can be found by name before the module is in the modules dict.
    if (ctx->module != nullptr) return;
    auto *m = (ZolvaModule *)zcalloc(sizeof(ZolvaModule));
    m->name = zstrdup(name);
    m->ver = ver;
    m->apiver = apiver;
    m->types = listCreate();
    m->usedby = listCreate();
    m->using_ = listCreate();
    m->filters = listCreate();
    m->commands = listCreate();
    ctx->module = m;
    moduleLoading = m;
}

int ZM_IsModuleNameBusy(const char *name) {
    // The modules dict keys are sds, hence the temporary copy. The match ignores case.
    sds s = sdsnew(name);
    int busy = dictFind(modules, s) != nullptr;
    sdsfree(s);
    return busy;
}

void ZM_SetModuleOptions(ZolvaModuleCtx *ctx, int options) { ctx->module->options = options; }

int ZM_GetServerVersion(void) {
    int major = 0, minor = 0, patch = 0;
    // Parts missing from the version string stay 0. For a version "7.2.4" the result is
    // (7<<16)|(2<<8)|4 = 459268.
    sscanf(ZOLVA_VERSION, "%d.%d.%d", &major, &minor, &patch);
    return (major << 16) | (minor << 8) | patch;
}

int ZM_GetTypeMethodVersion(void) { return ZOLVAMODULE_TYPE_METHOD_VERSION; }
int ZM_GetContextFlagsAll(void) { return ZOLVAMODULE_CTX_FLAGS_ALL; }
// Always 0: nothing ever asks modules to hold back replica traffic.
int ZM_AvoidReplicaTraffic(void) { return 0; } /* no client pause that holds replica traffic yet */
long long ZM_Milliseconds(void) { return mstime(); }
// Needs a context with a client; ctx->client is read without a check.
int ZM_GetSelectedDb(ZolvaModuleCtx *ctx) { return ctx->client->db->id; }
int ZM_SelectDb(ZolvaModuleCtx *ctx, int newid) {
    return selectDb(ctx->client, newid) == C_OK ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

// A null context, or one without a client, gets only the server-wide flags. MULTI is set either by
// the client's own transaction or by the server running EXEC.
int ZM_GetContextFlags(ZolvaModuleCtx *ctx) {
    int flags = 0;
    client *c = ctx ? ctx->client : nullptr;
    if (c) {
        if (c->flags & CLIENT_DENY_BLOCKING) flags |= ZOLVAMODULE_CTX_FLAGS_DENY_BLOCKING;
        if (c->flags & CLIENT_MULTI) flags |= ZOLVAMODULE_CTX_FLAGS_MULTI;
        if (c->flags & CLIENT_MASTER) flags |= ZOLVAMODULE_CTX_FLAGS_REPLICATED;
        if (c->flags & CLIENT_DIRTY_EXEC) flags |= ZOLVAMODULE_CTX_FLAGS_MULTI_DIRTY;
    }
    if (server.in_eval || (c && (c->flags & CLIENT_SCRIPT))) flags |= ZOLVAMODULE_CTX_FLAGS_LUA;
    if (server.in_exec) flags |= ZOLVAMODULE_CTX_FLAGS_MULTI;
    if (server_aof.state != AOF_OFF) flags |= ZOLVAMODULE_CTX_FLAGS_AOF;
    if (server.saveparamslen > 0) flags |= ZOLVAMODULE_CTX_FLAGS_ZDB;
    if (server.masterhost == nullptr) {
        flags |= ZOLVAMODULE_CTX_FLAGS_MASTER;
    } else {
        flags |= ZOLVAMODULE_CTX_FLAGS_SLAVE;
        if (server.repl_slave_ro) flags |= ZOLVAMODULE_CTX_FLAGS_READONLY;
    }
    if (server.maxmemory) {
        flags |= ZOLVAMODULE_CTX_FLAGS_MAXMEMORY;
        if (server.maxmemory_policy != MAXMEMORY_NO_EVICTION) flags |= ZOLVAMODULE_CTX_FLAGS_EVICT;
        // Both thresholds are checked, so OOM always comes with OOM_WARNING. A ratio of 0.8 sets
        // only the warning, 1.2 sets both.
        float ratio = ZM_GetUsedMemoryRatio();
        if (ratio > 1) flags |= ZOLVAMODULE_CTX_FLAGS_OOM;
        if (ratio > 0.75) flags |= ZOLVAMODULE_CTX_FLAGS_OOM_WARNING;
    }
    if (server.loading) flags |= ZOLVAMODULE_CTX_FLAGS_LOADING;
    if (server.child_pid != -1) flags |= ZOLVAMODULE_CTX_FLAGS_ACTIVE_CHILD;
    if (server.in_fork_child) flags |= ZOLVAMODULE_CTX_FLAGS_IS_CHILD;
    return flags;
}

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

/* The flag words of ZM_CreateCommand; -1 for an unknown word. */
static int64_t commandFlagsFromString(const char *s) {
    // The flag words accepted in strflags, matched without case.
    static const struct {
        const char *word;
        uint64_t flag;
    } words[] = {
        {"write", CMD_WRITE},          {"readonly", CMD_READ_ONLY},   {"admin", CMD_ADMIN},
        {"deny-oom", CMD_USE_MEMORY},  {"deny-script", CMD_NO_SCRIPT}, {"allow-loading", CMD_OK_LOADING},
        {"pubsub", CMD_PUB_SUB},       {"random", CMD_RANDOM},         {"allow-stale", CMD_OK_STALE},
        {"no-monitor", CMD_NO_MONITOR}, {"no-slowlog", CMD_NO_SLOWLOG}, {"fast", CMD_FAST},
        {"no-auth", CMD_NO_AUTH},      {"may-replicate", CMD_MAY_REPLICATE}, {"getkeys-api", CMD_MODULE_GETKEYS},
        {"no-cluster", CMD_MODULE_NO_CLUSTER},
    };
    int count;
    // Words are split on single spaces. The empty tokens from repeated spaces are skipped.
    sds *tokens = sdssplitlen(s, strlen(s), " ", 1, &count);
    uint64_t flags = 0;
    int64_t result = 0;
    // The first unknown word sets result to -1 and stops the loop. "write deny-oom" gives
    // CMD_WRITE|CMD_USE_MEMORY, while "write bogus" gives -1 whatever came before.
    for (int j = 0; j < count && result == 0; j++) {
        if (sdslen(tokens[j]) == 0) continue;
        bool found = false;
        for (auto &w : words) {
            if (!strcasecmp(tokens[j], w.word)) {
                flags |= w.flag;
                found = true;
                break;
            }
        }
        if (!found) result = -1;
    }
    sdsfreesplitres(tokens, count);
    return result == -1 ? -1 : (int64_t)flags;
}

void ZolvaModuleCommandDispatcher(client *c) {
    // c->cmd is &cp->cmd as registered by ZM_CreateCommand, and this takes it back to its proxy to
    // reach the module and its function.
    auto *cp = reinterpret_cast<moduleCommandProxy *>(c->cmd);
    ZolvaModuleCtx ctx;
    // MODULE_COMMAND_CALL tells the replication helpers that call() around this command will flush
    // also_propagate. The context lives only for this one call, so its auto memory and pool are
    // released as soon as the function returns.
    moduleCreateContext(&ctx, cp->module, ZOLVAMODULE_CTX_MODULE_COMMAND_CALL);
    ctx.client = c;
    cp->func(&ctx, (ZolvaModuleString **)c->argv, c->argc);
    moduleFreeContext(&ctx);

    /* Arguments the module kept may hold a large spare buffer from parsing. */
    for (int j = 0; j < c->argc; j++) {
        robj *o = c->argv[j];
        if (o->refcount > 1 && o->type == OBJ_STRING && o->encoding == OBJ_ENCODING_RAW) trimStringObjectIfNeeded(o);
    }
}

int ZM_CreateCommand(ZolvaModuleCtx *ctx, const char *name, ZolvaModuleCmdFunc cmdfunc, const char *strflags,
                     int firstkey, int lastkey, int keystep) {
    // Only works with a context whose module is set, which in practice means during or after
    // ZM_SetModuleAttribs.
    if (!ctx->module) return ZOLVAMODULE_ERR;
    int64_t flags = strflags ? commandFlagsFromString(strflags) : 0;
    if (flags == -1) return ZOLVAMODULE_ERR;
    // Commands flagged no-cluster are refused when cluster mode is on.
    if ((flags & CMD_MODULE_NO_CLUSTER) && server.cluster_enabled) return ZOLVAMODULE_ERR;
    sds cmdname = sdsnew(name);
    // Names are stored lowercase. The original table is checked too, so a name still blocks
    // registration after rename-command has moved it.
    sdstolower(cmdname);
    if (lookupCommand(cmdname) != nullptr || dictFind(server.orig_commands, cmdname) != nullptr) {
        sdsfree(cmdname);
        return ZOLVAMODULE_ERR;
    }
    // Module ids follow the built-in ones. With 240 built-in commands and 10 module commands made
    // so far, the next id is 250. Id 1023 and above are refused.
    int id = zolvaCommandTableSize + moduleNextCommandId;
    if (id >= 1023) { /* the last ACL bit stands for commands yet to come */
        sdsfree(cmdname);
        return ZOLVAMODULE_ERR;
    }
    moduleNextCommandId++;
    // Allocated with new and released with delete in moduleUnregisterCommands. The name is a
    // separate zstrdup copy.
    auto *cp = new moduleCommandProxy();
    cp->module = ctx->module;
    cp->func = cmdfunc;
    cp->cmd.name = zstrdup(cmdname);
    cp->cmd.proc = ZolvaModuleCommandDispatcher;
    // Arity -1 means at least one argument, the name itself. Argument counts are left to the
    // module, for example through ZM_WrongArity.
    cp->cmd.arity = -1;
    cp->cmd.flags = (uint64_t)flags | CMD_MODULE;
    cp->cmd.firstkey = firstkey;
    cp->cmd.lastkey = lastkey;
    cp->cmd.keystep = keystep;
    cp->cmd.id = id;
    // server.commands gets its own sds copy, while orig_commands takes ownership of cmdname.
    dictAdd(server.commands, sdsdup(cmdname), &cp->cmd);
    dictAdd(server.orig_commands, cmdname, &cp->cmd);
    commandTableChanged();
    listAddNodeTail(ctx->module->commands, cp);
    return ZOLVAMODULE_OK;
}

// For each command of the module, every reference is removed before the proxy is freed: both
// command tables, and the cmd and last_cmd of each client.
static void moduleUnregisterCommands(ZolvaModule *module) {
    listIter li;
    listNode *ln;
    listRewind(module->commands, &li);
    while ((ln = listNext(&li))) {
        auto *cp = (moduleCommandProxy *)listNodeValue(ln);
        sds name = sdsnew(cp->cmd.name);
        /* By its current name too: rename-command may have moved it. */
        dictIter di(server.commands, true);
        while (dictEntry *de = di.next())
            if (dictGetVal(de) == &cp->cmd) dictDelete(server.commands, dictGetKey(de));
        dictDelete(server.orig_commands, name);
        sdsfree(name);
        listIter ci;
        listNode *cn;
        listRewind(server.clients, &ci);
        while ((cn = listNext(&ci))) {
            client *c = (client *)listNodeValue(cn);
            if (c->last_cmd == &cp->cmd) c->last_cmd = nullptr;
            if (c->cmd == &cp->cmd) c->cmd = nullptr;
        }
        zfree((void *)cp->cmd.name);
        delete cp;
        // Removing the current node is safe here, since listNext has already moved past it.
        listDelNode(module->commands, ln);
    }
    commandTableChanged();
}

int ZM_WrongArity(ZolvaModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    // The command name always comes from ctx->client, even when the reply goes to another client.
    // The result is always OK.
    if (c) addReplyErrorFormat(c, "wrong number of arguments for '%s' command", (char *)ctx->client->argv[0]->ptr);
    return ZOLVAMODULE_OK;
}

int ZM_IsKeysPositionRequest(ZolvaModuleCtx *ctx) { return (ctx->flags & ZOLVAMODULE_CTX_KEYS_POS_REQUEST) != 0; }

void ZM_KeyAtPos(ZolvaModuleCtx *ctx, int pos) {
    // Outside a key-position request, or without a result buffer, the call does nothing. Positions
    // of 0 or below are ignored.
    if (!(ctx->flags & ZOLVAMODULE_CTX_KEYS_POS_REQUEST) || !ctx->keys_result) return;
    if (pos <= 0) return;
    getKeysResult *res = ctx->keys_result;
    if (res->numkeys == res->size) {
        // Capacity doubles until it passes 8192 and then grows by 8192: 256 becomes 512, 10000
        // becomes 18192.
        int newsize = res->size + (res->size > 8192 ? 8192 : res->size);
        int *keys = res->keys;
        getKeysPrepareResult(res, newsize);
        if (res->keys != keys && keys != res->keysbuf) { /* prepare moved them already */
        }
    }
    res->keys[res->numkeys++] = pos;
}

// The module's own command function is run in key-position mode. moduleGetReplyClient returns null
// there, so any reply it writes is dropped. The buffer starts at MAX_KEYS_BUFFER, and the count of
// positions added by ZM_KeyAtPos is returned.
int moduleGetCommandKeysViaAPI(zolvaCommand *cmd, robj **argv, int argc, getKeysResult *result) {
    auto *cp = reinterpret_cast<moduleCommandProxy *>(cmd);
    ZolvaModuleCtx ctx;
    moduleCreateContext(&ctx, cp->module, ZOLVAMODULE_CTX_KEYS_POS_REQUEST);
    getKeysPrepareResult(result, MAX_KEYS_BUFFER);
    result->numkeys = 0;
    ctx.keys_result = result;
    cp->func(&ctx, (ZolvaModuleString **)argv, argc);
    moduleFreeContext(&ctx);
    return result->numkeys;
}

const char *ZM_GetCurrentCommandName(ZolvaModuleCtx *ctx) {
    // Null when there is no client or no command running, such as in a load or IO context.
    if (!ctx || !ctx->client || !ctx->client->cmd) return nullptr;
    return ctx->client->cmd->name;
}

unsigned long long ZM_GetClientId(ZolvaModuleCtx *ctx) {
    // Internal clients, including the ZM_Call client and the shared client, report 0, as does a
    // context without a client.
    if (!ctx->client || (ctx->client->flags & CLIENT_MODULE)) return 0;
    return ctx->client->id;
}

void moduleFillClientInfo(client *c, ZolvaModuleClientInfo *info) {
    info->version = 1;
    info->flags = 0;
    if (c->flags & CLIENT_PUBSUB) info->flags |= ZOLVAMODULE_CLIENTINFO_FLAG_PUBSUB;
    if (c->flags & CLIENT_UNIX_SOCKET) info->flags |= ZOLVAMODULE_CLIENTINFO_FLAG_UNIXSOCKET;
    if (c->flags & CLIENT_TRACKING) info->flags |= ZOLVAMODULE_CLIENTINFO_FLAG_TRACKING;
    if (c->flags & CLIENT_BLOCKED) info->flags |= ZOLVAMODULE_CLIENTINFO_FLAG_BLOCKED;
    if (c->flags & CLIENT_MULTI) info->flags |= ZOLVAMODULE_CLIENTINFO_FLAG_MULTI;
    info->id = c->id;
    info->addr[0] = '\0';
    info->port = 0;
    if (c->conn) {
        if (c->conn->type == &CT_TLS) info->flags |= ZOLVAMODULE_CLIENTINFO_FLAG_SSL;
        char *peer = getClientPeerId(c);
        const char *colon = strrchr(peer, ':');
        if (colon) {
            size_t n = (size_t)(colon - peer) < sizeof(info->addr) - 1 ? (size_t)(colon - peer) : sizeof(info->addr) - 1;
            memcpy(info->addr, peer, n);
            info->addr[n] = '\0';
            info->port = (uint16_t)atoi(colon + 1);
        }
    }
    info->db = (uint16_t)(c->db ? c->db->id : 0);
}

int ZM_GetClientInfoById(void *ci, uint64_t id) {
    client *c = lookupClientByID(id);
    if (!c) return ZOLVAMODULE_ERR;
    // With a null ci the call only tests whether the id exists.
    if (!ci) return ZOLVAMODULE_OK;
    auto *info = (ZolvaModuleClientInfo *)ci;
    // The caller must preset version to 1; any other version is refused and ci is left unfilled.
    if (info->version != 1) return ZOLVAMODULE_ERR;
    moduleFillClientInfo(c, info);
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Replies                                                                  */
/* ------------------------------------------------------------------------ */

client *moduleGetReplyClient(ZolvaModuleCtx *ctx) {
    // The reply target of a context. Thread-safe contexts reply through their blocked client, or
    // not at all. Key-position requests never reply. Every ZM_ReplyWith* function skips writing
    // when this is null but still returns OK.
    if (ctx->flags & ZOLVAMODULE_CTX_THREAD_SAFE) return ctx->blocked_client ? ctx->blocked_client->reply_client : nullptr;
    if (ctx->flags & ZOLVAMODULE_CTX_KEYS_POS_REQUEST) return nullptr;
    return ctx->client;
}

int ZM_ReplyWithLongLong(ZolvaModuleCtx *ctx, long long ll) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyLongLong(c, ll);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithError(ZolvaModuleCtx *ctx, const char *err) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyErrorFormat(c, "-%s", err);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithSimpleString(ZolvaModuleCtx *ctx, const char *msg) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyStatus(c, msg);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithArray(ZolvaModuleCtx *ctx, long len) {
    client *c = moduleGetReplyClient(ctx);
    if (!c) return ZOLVAMODULE_OK;
    // Each postponed array pushes a deferred length handle. ZM_ReplySetArrayLength pops the
    // newest, so nested postponed arrays are closed innermost first: after two postponed openings,
    // the first SetArrayLength sets the inner one.
    if (len == ZOLVAMODULE_POSTPONED_ARRAY_LEN) {
        ctx->postponed_arrays =
            (void **)zrealloc(ctx->postponed_arrays, sizeof(void *) * (ctx->postponed_arrays_count + 1));
        ctx->postponed_arrays[ctx->postponed_arrays_count++] = addReplyDeferredLen(c);
    } else {
        addReplyArrayLen(c, len);
    }
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithNullArray(ZolvaModuleCtx *ctx) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyNullArray(c);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithEmptyArray(ZolvaModuleCtx *ctx) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyArrayLen(c, 0);
    return ZOLVAMODULE_OK;
}

void ZM_ReplySetArrayLength(ZolvaModuleCtx *ctx, long len) {
    client *c = moduleGetReplyClient(ctx);
    if (!c) return;
    // A call without a matching postponed array is only logged, and the reply is left as it is.
    if (ctx->postponed_arrays_count == 0) {
        serverLog(LL_WARNING,
                  "API misuse detected in module %s: ZolvaModule_ReplySetArrayLength() called without previous "
                  "ZolvaModule_ReplyWithArray(ctx,ZOLVAMODULE_POSTPONED_ARRAY_LEN) call.",
                  ctx->module ? ctx->module->name : "(none)");
        return;
    }
    ctx->postponed_arrays_count--;
    setDeferredArrayLen(c, ctx->postponed_arrays[ctx->postponed_arrays_count], len);
    // The stack is freed once empty, so moduleFreeContext only warns about arrays left unmatched.
    if (ctx->postponed_arrays_count == 0) {
        zfree(ctx->postponed_arrays);
        ctx->postponed_arrays = nullptr;
    }
}

int ZM_ReplyWithString(ZolvaModuleCtx *ctx, ZolvaModuleString *str) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyBulk(c, str);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithEmptyString(ZolvaModuleCtx *ctx) {
    // Zero-length bulk string, distinct from ZM_ReplyWithNull.
    if (client *c = moduleGetReplyClient(ctx)) addReplyBulkCBuffer(c, "", 0);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithVerbatimString(ZolvaModuleCtx *ctx, const char *buf, size_t len) {
    // Sent as a verbatim string with the "txt" format.
    if (client *c = moduleGetReplyClient(ctx)) addReplyVerbatim(c, buf, len, "txt");
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithStringBuffer(ZolvaModuleCtx *ctx, const char *buf, size_t len) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyBulkCBuffer(c, buf, len);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithCString(ZolvaModuleCtx *ctx, const char *buf) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyBulkCBuffer(c, buf, strlen(buf));
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithNull(ZolvaModuleCtx *ctx) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyNull(c);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithDouble(ZolvaModuleCtx *ctx, double d) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyDouble(c, d);
    return ZOLVAMODULE_OK;
}

int ZM_ReplyWithLongDouble(ZolvaModuleCtx *ctx, long double ld) {
    if (client *c = moduleGetReplyClient(ctx)) addReplyHumanLongDouble(c, ld);
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Strings                                                                  */
/* ------------------------------------------------------------------------ */

static robj *moduleStringResult(ZolvaModuleCtx *ctx, robj *o) {
    autoMemoryAdd(ctx, ZOLVAMODULE_AM_STRING, o);
    return o;
}

ZolvaModuleString *ZM_CreateString(ZolvaModuleCtx *ctx, const char *ptr, size_t len) {
    return moduleStringResult(ctx, createStringObject(ptr, len));
}

ZolvaModuleString *ZM_CreateStringFromLongLong(ZolvaModuleCtx *ctx, long long ll) {
    char buf[LONG_STR_SIZE];
    size_t len = ll2string(buf, sizeof(buf), ll);
    return ZM_CreateString(ctx, buf, len);
}

ZolvaModuleString *ZM_CreateStringFromDouble(ZolvaModuleCtx *ctx, double d) {
    char buf[128];
    size_t len = d2string(buf, sizeof(buf), d);
    return ZM_CreateString(ctx, buf, len);
}

ZolvaModuleString *ZM_CreateStringFromLongDouble(ZolvaModuleCtx *ctx, long double ld, int humanfriendly) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    int len = ld2string(buf, sizeof(buf), ld, humanfriendly ? LD_STR_HUMAN : LD_STR_AUTO);
    return ZM_CreateString(ctx, buf, (size_t)len);
}

ZolvaModuleString *ZM_CreateStringFromString(ZolvaModuleCtx *ctx, const ZolvaModuleString *str) {
    size_t len;
    const char *p = ZM_StringPtrLen(str, &len);
    return ZM_CreateString(ctx, p, len);
}

// The formatted sds is wrapped directly as a string object, without the encoding choice of
// createStringObject.
ZolvaModuleString *ZM_CreateStringPrintf(ZolvaModuleCtx *ctx, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    return moduleStringResult(ctx, createObject(OBJ_STRING, s));
}

void ZM_FreeString(ZolvaModuleCtx *ctx, ZolvaModuleString *str) {
    // The reference is dropped first. The context is then used only to drop the queue entry, so a
    // queued string must be freed with its context, or autoMemoryCollect would release it a second
    // time.
    decrRefCount(str);
    if (ctx) autoMemoryFreed(ctx, ZOLVAMODULE_AM_STRING, str);
}

void ZM_RetainString(ZolvaModuleCtx *ctx, ZolvaModuleString *str) {
    // Without automatic memory, retaining simply adds a reference.
    if (ctx == nullptr || !(ctx->flags & ZOLVAMODULE_CTX_AUTO_MEMORY)) {
        incrRefCount(str);
        return;
    }
    /* Under automatic memory: taking the string out of the queue keeps it. */
    for (int j = 0; j < ctx->amqueue_used; j++) {
        if (ctx->amqueue[j].type == ZOLVAMODULE_AM_STRING && ctx->amqueue[j].ptr == str) {
            ctx->amqueue[j].type = ZOLVAMODULE_AM_FREED;
            return;
        }
    }
    incrRefCount(str);
}

ZolvaModuleString *ZM_HoldString(ZolvaModuleCtx *ctx, ZolvaModuleString *str) {
    // A string with a static refcount cannot be counted, so a copy is made. Callers must keep the
    // returned pointer, which may differ from str.
    if (str->refcount == OBJ_STATIC_REFCOUNT) return ZM_CreateStringFromString(ctx, str);
    ZM_RetainString(ctx, str);
    return str;
}

const char *ZM_StringPtrLen(const ZolvaModuleString *str, size_t *len) {
    // A null string yields a fixed error text rather than a crash.
    if (str == nullptr) {
        static const char errmsg[] = "(NULL string reply referenced in module)";
        if (len) *len = strlen(errmsg);
        return errmsg;
    }
    if (str->encoding == OBJ_ENCODING_INT) {
        /* Strings the API hands out are never integer-encoded; one the
         * server made (a shared integer) is read through a small buffer. */
        static thread_local char buf[LONG_STR_SIZE];
        // The buffer is per thread and overwritten by the next such call on that thread. A shared
        // integer 42 reads as "42" with length 2.
        size_t l = ll2string(buf, sizeof(buf), (long)str->ptr);
        if (len) *len = l;
        return buf;
    }
    if (len) *len = sdslen((sds)str->ptr);
    return (const char *)str->ptr;
}

int ZM_StringToLongLong(const ZolvaModuleString *str, long long *ll) {
    size_t len;
    const char *p = ZM_StringPtrLen(str, &len);
    // Fails unless the whole buffer is one valid integer.
    return string2ll(p, len, ll) ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

int ZM_StringToDouble(const ZolvaModuleString *str, double *d) {
    return getDoubleFromObject(str, d) == C_OK ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

int ZM_StringToLongDouble(const ZolvaModuleString *str, long double *ld) {
    return getLongDoubleFromObject((robj *)str, ld) == C_OK ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

int ZM_StringCompare(ZolvaModuleString *a, ZolvaModuleString *b) { return compareStringObjects(a, b); }

int ZM_StringAppendBuffer(ZolvaModuleCtx *ctx, ZolvaModuleString *str, const char *buf, size_t len) {
    (void)ctx;
    // Only a string with one reference may grow, so nobody else sees it change.
    if (str->refcount != 1 || str->type != OBJ_STRING) return ZOLVAMODULE_ERR;
    // Integer-encoded strings are turned into a new raw sds and then appended to: 12 plus "ab"
    // gives "12ab".
    if (str->encoding != OBJ_ENCODING_RAW) {
        size_t l;
        const char *p = ZM_StringPtrLen(str, &l);
        sds s = sdsnewlen(p, l);
        if (str->encoding == OBJ_ENCODING_EMBSTR) {
            /* The bytes live inside the record: it cannot become raw in place. */
            sdsfree(s);
            return ZOLVAMODULE_ERR;
        }
        str->ptr = s;
        str->encoding = OBJ_ENCODING_RAW;
    }
    str->ptr = sdscatlen((sds)str->ptr, buf, len);
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Calling commands                                                         */
/* ------------------------------------------------------------------------ */

struct ZolvaModuleCallReply {
    // The context strings built from this reply are tied to, for automatic memory.
    ZolvaModuleCtx *ctx;
    int type;
    // Top replies are parsed on first access. Elements are parsed together with their parent array
    // and get parsed set at once.
    int parsed;
    // Only the reply returned by ZM_Call has this set. Elements come from zcalloc arrays and have
    // it 0.
    int owned;                  /* the top reply owns proto and the elements */
    sds proto;                  /* owned by the top reply */
    // For an element, the start of its own bytes inside the parent's proto.
    const char *p;              /* this reply's bytes within proto */
    // The byte count from p, covering nested elements too.
    size_t protolen;
    long long integer;
    const char *str;
    size_t len;
    // A contiguous array of len entries, owned by the array reply it belongs to.
    ZolvaModuleCallReply *elements;
};

static const char *callReplyParse(ZolvaModuleCallReply *r, const char *p);

/* Skips one reply; returns the byte after it. An element keeps the context
 * of its top reply: strings made from it (ZM_CreateStringFromCallReply) are
 * released with that context's automatic memory like any other. */
static const char *callReplyParseElement(ZolvaModuleCallReply *r, ZolvaModuleCtx *ctx, const char *p) {
    // Zeroing leaves owned and elements at 0, so the element never frees anything itself. p and
    // protolen bound exactly this element, so ZM_ReplyWithCallReply on it resends just that
    // element.
    memset(r, 0, sizeof(*r));
    r->ctx = ctx;
    r->p = p;
    const char *end = callReplyParse(r, p);
    r->protolen = (size_t)(end - p);
    return end;
}

// Expects well-formed protocol as produced by the server. The number after the type byte is read
// for every case but only used by ':', '$' and '*'. "$3\r\nfoo\r\n" sets str to "foo" and len to
// 3, and returns eol+2+3+2, the byte after the reply.
static const char *callReplyParse(ZolvaModuleCallReply *r, const char *p) {
    const char *eol = strchr(p, '\r');
    long long n = 0;
    string2ll(p + 1, (size_t)(eol - p - 1), &n);
    switch (*p) {
    case '+':
        r->type = ZOLVAMODULE_REPLY_STRING;
        r->str = p + 1;
        r->len = (size_t)(eol - p - 1);
        return eol + 2;
    case '-':
        r->type = ZOLVAMODULE_REPLY_ERROR;
        r->str = p + 1;
        r->len = (size_t)(eol - p - 1);
        return eol + 2;
    case ':':
        r->type = ZOLVAMODULE_REPLY_INTEGER;
        r->integer = n;
        return eol + 2;
    case '$':
        // A negative length, as in "$-1\r\n", is a null reply with no payload.
        if (n < 0) {
            r->type = ZOLVAMODULE_REPLY_NULL;
            return eol + 2;
        }
        r->type = ZOLVAMODULE_REPLY_STRING;
        r->str = eol + 2;
        r->len = (size_t)n;
        return eol + 2 + n + 2;
    case '*': {
        if (n < 0) {
            r->type = ZOLVAMODULE_REPLY_NULL;
            return eol + 2;
        }
        r->type = ZOLVAMODULE_REPLY_ARRAY;
        r->len = (size_t)n;
        r->elements = n ? (ZolvaModuleCallReply *)zcalloc(sizeof(ZolvaModuleCallReply) * n) : nullptr;
        const char *q = eol + 2;
        // Elements are parsed in order, each starting where the previous ended.
        // "*2\r\n:1\r\n:2\r\n" gives two integer elements.
        for (long long j = 0; j < n; j++) {
            q = callReplyParseElement(&r->elements[j], r->ctx, q);
            r->elements[j].parsed = 1;
        }
        return q;
    }
    // An unrecognized type byte becomes UNKNOWN and only its header line is skipped.
    default: r->type = ZOLVAMODULE_REPLY_UNKNOWN; return eol + 2;
    }
}

static void callReplyEnsureParsed(ZolvaModuleCallReply *r) {
    if (r->parsed) return;
    callReplyParse(r, r->p);
    r->parsed = 1;
}

// Recurses through nested arrays. Elements live inside their parent's array, so only the arrays
// are freed.
static void callReplyFreeElements(ZolvaModuleCallReply *r) {
    if (r->type == ZOLVAMODULE_REPLY_ARRAY && r->elements) {
        for (size_t j = 0; j < r->len; j++) callReplyFreeElements(&r->elements[j]);
        zfree(r->elements);
    }
}

void ZM_FreeCallReply(ZolvaModuleCallReply *reply) {
    // Freeing an element is a no-op, since elements are released with their top reply. An unparsed
    // reply has no element arrays yet.
    if (!reply || !reply->owned) return; /* elements go with their top reply */
    ZolvaModuleCtx *ctx = reply->ctx;
    if (reply->parsed) callReplyFreeElements(reply);
    sdsfree(reply->proto);
    zfree(reply);
    // Drops the queue entry so autoMemoryCollect does not free the reply again.
    if (ctx) autoMemoryFreed(ctx, ZOLVAMODULE_AM_REPLY, reply);
}

const char *ZM_CallReplyProto(ZolvaModuleCallReply *reply, size_t *len) {
    // Raw bytes, without parsing. For an element, only that element's bytes.
    if (len) *len = reply->protolen;
    return reply->p;
}

int ZM_CallReplyType(ZolvaModuleCallReply *reply) {
    if (!reply) return ZOLVAMODULE_REPLY_UNKNOWN;
    callReplyEnsureParsed(reply);
    return reply->type;
}

long long ZM_CallReplyInteger(ZolvaModuleCallReply *reply) {
    callReplyEnsureParsed(reply);
    // LLONG_MIN when the reply is not an integer.
    return reply->type == ZOLVAMODULE_REPLY_INTEGER ? reply->integer : LLONG_MIN;
}

// Strings and errors give their byte count, arrays their element count, and other types 0.
size_t ZM_CallReplyLength(ZolvaModuleCallReply *reply) {
    callReplyEnsureParsed(reply);
    switch (reply->type) {
    case ZOLVAMODULE_REPLY_STRING:
    case ZOLVAMODULE_REPLY_ERROR:
    case ZOLVAMODULE_REPLY_ARRAY: return reply->len;
    default: return 0;
    }
}

ZolvaModuleCallReply *ZM_CallReplyArrayElement(ZolvaModuleCallReply *reply, size_t idx) {
    callReplyEnsureParsed(reply);
    // Out of range or not an array gives null. The pointer stays valid only until the top reply is
    // freed.
    if (reply->type != ZOLVAMODULE_REPLY_ARRAY || idx >= reply->len) return nullptr;
    return &reply->elements[idx];
}

const char *ZM_CallReplyStringPtr(ZolvaModuleCallReply *reply, size_t *len) {
    callReplyEnsureParsed(reply);
    if (reply->type != ZOLVAMODULE_REPLY_STRING && reply->type != ZOLVAMODULE_REPLY_ERROR) return nullptr;
    if (len) *len = reply->len;
    return reply->str;
}

ZolvaModuleString *ZM_CreateStringFromCallReply(ZolvaModuleCallReply *reply) {
    callReplyEnsureParsed(reply);
    switch (reply->type) {
    case ZOLVAMODULE_REPLY_STRING:
    // The new string is tied to the reply's context. A reply made on a context with automatic
    // memory yields strings released with it.
    case ZOLVAMODULE_REPLY_ERROR: return ZM_CreateString(reply->ctx, reply->str, reply->len);
    case ZOLVAMODULE_REPLY_INTEGER: return ZM_CreateStringFromLongLong(reply->ctx, reply->integer);
    default: return nullptr;
    }
}

int ZM_ReplyWithCallReply(ZolvaModuleCtx *ctx, ZolvaModuleCallReply *reply) {
    // The stored bytes are copied as they are, nested elements included, without being parsed.
    if (client *c = moduleGetReplyClient(ctx)) addReplyProto(c, reply->p, reply->protolen);
    return ZOLVAMODULE_OK;
}

void moduleFreeArgv(robj **argv, int argc) {
    for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
    zfree(argv);
}

// Flags from the format letters '!', 'A' and 'R'.
#define ZOLVAMODULE_ARGV_REPLICATE (1 << 0)
#define ZOLVAMODULE_ARGV_NO_AOF (1 << 1)
#define ZOLVAMODULE_ARGV_NO_REPLICAS (1 << 2)

/* The arguments of ZM_Call / ZM_Replicate / ZM_EmitAOF from the format
 * letters; null (errno EBADF) for an unknown letter. */
robj **moduleCreateArgvFromUserFormat(const char *cmdname, const char *fmt, int *argcp, int *flags, va_list ap) {
    // One slot for the name plus one per format letter. Only 'v' can add more. For "clv" with a
    // 3-item vector: 4 slots, grown to 7, and argc ends at 6.
    int argv_size = (int)strlen(fmt) + 1;
    auto **argv = (robj **)zmalloc(sizeof(robj *) * argv_size);
    int argc = 0;
    argv[argc++] = createStringObject(cmdname, strlen(cmdname));
    if (flags) *flags = 0;
    for (const char *p = fmt; *p; p++) {
        if (*p == 'c') {
            char *cstr = va_arg(ap, char *);
            argv[argc++] = createStringObject(cstr, strlen(cstr));
        } else if (*p == 's') {
            robj *obj = va_arg(ap, robj *);
            // A static-refcount string is copied. Any other string is shared with one more
            // reference, released by moduleFreeArgv.
            if (obj->refcount == OBJ_STATIC_REFCOUNT) {
                size_t len;
                const char *s = ZM_StringPtrLen(obj, &len);
                obj = createStringObject(s, len);
            } else {
                incrRefCount(obj);
            }
            argv[argc++] = obj;
        } else if (*p == 'b') {
            char *buf = va_arg(ap, char *);
            size_t len = va_arg(ap, size_t);
            argv[argc++] = createStringObject(buf, len);
        } else if (*p == 'l') {
            long long ll = va_arg(ap, long long);
            argv[argc++] = createStringObjectFromLongLongWithOptions(ll, 1);
        } else if (*p == 'v') {
            robj **v = va_arg(ap, robj **);
            size_t vlen = va_arg(ap, size_t);
            argv_size += (int)vlen;
            argv = (robj **)zrealloc(argv, sizeof(robj *) * argv_size);
            for (size_t i = 0; i < vlen; i++) {
                incrRefCount(v[i]);
                argv[argc++] = v[i];
            }
        } else if (*p == '!') {
            if (flags) *flags |= ZOLVAMODULE_ARGV_REPLICATE;
        } else if (*p == 'A') {
            if (flags) *flags |= ZOLVAMODULE_ARGV_NO_AOF;
        } else if (*p == 'R') {
            if (flags) *flags |= ZOLVAMODULE_ARGV_NO_REPLICAS;
        } else {
            // On an unknown letter the arguments built so far are freed and errno says why.
            moduleFreeArgv(argv, argc);
            errno = EBADF;
            return nullptr;
        }
    }
    *argcp = argc;
    return argv;
}

/* Opens the MULTI bracket for what this context replicates, once. */
static void moduleReplicateMultiIfNeeded(ZolvaModuleCtx *ctx) {
    // Runs once per context. Thread-safe contexts propagate directly and get no bracket. Inside
    // EXEC, a script, or a transaction the server already propagates, no MULTI is added.
    if (ctx->flags & (ZOLVAMODULE_CTX_MULTI_EMITTED | ZOLVAMODULE_CTX_THREAD_SAFE)) return;
    if (server.in_exec || server.lua_caller || server.propagate_in_transaction) return;
    // Outside a module command, no call() will flush also_propagate, so the current array is saved
    // and a fresh one is started. moduleCloseMultiIfNeeded flushes it and puts the saved one back.
    if (!(ctx->flags & ZOLVAMODULE_CTX_MODULE_COMMAND_CALL)) {
        ctx->saved_oparray = server.also_propagate;
        zolvaOpArrayInit(&server.also_propagate);
    }
    execCommandPropagateMulti(ctx->client && ctx->client->db ? ctx->client->db->id : 0);
    ctx->flags |= ZOLVAMODULE_CTX_MULTI_EMITTED;
}

/* What a client captured as its reply, emptied. */
static sds moduleTakeClientReply(client *c) {
    // The static buffer comes first, then the list blocks in order. A block with ref set holds its
    // bytes in that object's sds.
    sds reply = sdsnewlen(c->static_buf, c->buf_used);
    c->buf_used = 0;
    while (listLength(c->reply_list)) {
        listNode *ln = listFirst(c->reply_list);
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        if (b) {
            if (b->ref)
                reply = sdscatlen(reply, b->ref->ptr, sdslen(static_cast<sds>(b->ref->ptr)));
            else
                reply = sdscatlen(reply, b->buf, b->used);
        }
        listDelNode(c->reply_list, ln);
    }
    // Counters and deferred errors are reset so nothing from this command stays on the client for
    // the next one.
    c->reply_bytes = 0;
    c->sent_bytes = 0;
    if (c->deferred_errors) {
        listRelease(c->deferred_errors);
        c->deferred_errors = nullptr;
    }
    return reply;
}

ZolvaModuleCallReply *ZM_Call(ZolvaModuleCtx *ctx, const char *cmdname, const char *fmt, ...) {
    int argc = 0, flags = 0;
    va_list ap;
    va_start(ap, fmt);
    robj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, &flags, ap);
    va_end(ap);
    if (argv == nullptr) return nullptr;

    client *c;
    // A nested ZM_Call, made from a command that a ZM_Call is running, finds the shared client
    // busy and gets a private client that is freed on return.
    bool shared_client = !moduleClientBusy;
    if (shared_client) {
        c = moduleSharedClient();
        moduleClientBusy = 1;
    } else {
        c = createClient(nullptr);
        c->flags |= CLIENT_MODULE;
        c->user = nullptr;
    }
    // Commands run here must not block. The assert after call() checks that none did.
    c->flags |= CLIENT_DENY_BLOCKING;
    c->user = nullptr;
    // Runs in the caller client's database, or in db 0 for contexts without a client.
    c->db = ctx->client ? ctx->client->db : &server.db[0];
    c->argv = argv;
    c->argc = argc;
    c->argv_sized = nullptr;
    if (ctx->module) ctx->module->in_call++;

    ZolvaModuleCallReply *reply = nullptr;
    zolvaCommand *cmd;
    // Filters run before the lookup so they can rewrite the command and arguments.
    if (moduleCallCommandFilters) moduleCallCommandFilters(c);
    cmd = lookupCommand((sds)c->argv[0]->ptr);
    // Unknown command: null with ENOENT. Wrong arity: null with EINVAL. Arity 3 needs exactly 3
    // arguments, -2 needs at least 2.
    if (!cmd) {
        errno = ENOENT;
    } else if ((cmd->arity > 0 && cmd->arity != c->argc) || (c->argc < -cmd->arity)) {
        errno = EINVAL;
    } else {
        c->cmd = c->last_cmd = cmd;
        int call_flags = CALL_SLOWLOG | CALL_STATS;
        // Nothing is propagated unless '!' was given. 'A' and 'R' then take away the AOF or
        // replica target.
        if (flags & ZOLVAMODULE_ARGV_REPLICATE) {
            moduleReplicateMultiIfNeeded(ctx);
            if (!(flags & ZOLVAMODULE_ARGV_NO_AOF)) call_flags |= CALL_PROPAGATE_AOF;
            if (!(flags & ZOLVAMODULE_ARGV_NO_REPLICAS)) call_flags |= CALL_PROPAGATE_REPL;
        }
        call(c, call_flags);
        serverAssert(!(c->flags & CLIENT_BLOCKED));

        // The captured reply is kept as one sds owned by this top reply and parsed lazily.
        reply = (ZolvaModuleCallReply *)zcalloc(sizeof(ZolvaModuleCallReply));
        reply->ctx = ctx;
        reply->owned = 1;
        reply->proto = moduleTakeClientReply(c);
        reply->p = reply->proto;
        reply->protolen = sdslen(reply->proto);
        autoMemoryAdd(ctx, ZOLVAMODULE_AM_REPLY, reply);
    }

    if (ctx->module) ctx->module->in_call--;
    if (shared_client) {
        // The shared client is put back in its idle state: open MULTI discarded, subscriptions
        // dropped, any leftover reply thrown away, arguments freed, flags back to CLIENT_MODULE.
        // Only then is it marked free again.
        if (c->flags & CLIENT_MULTI) discardTransaction(c);
        pubsubUnsubscribeAllChannels(c, 0);
        pubsubUnsubscribeAllPatterns(c, 0);
        sdsfree(moduleTakeClientReply(c));
        freeClientArgv(c);
        zfree(c->argv);
        c->argv = nullptr;
        c->argc = 0;
        c->cmd = nullptr;
        c->toka = 2;
        c->flags = CLIENT_MODULE;
        moduleClientBusy = 0;
    } else {
        freeClient(c);
    }
    return reply;
}

/* ------------------------------------------------------------------------ */
/* Replication                                                              */
/* ------------------------------------------------------------------------ */

int ZM_Replicate(ZolvaModuleCtx *ctx, const char *cmdname, const char *fmt, ...) {
    // Fails for unknown commands and for bad format letters, both before anything is queued.
    zolvaCommand *cmd = lookupCommandByCString(cmdname);
    if (!cmd) return ZOLVAMODULE_ERR;
    int argc = 0, flags = 0;
    va_list ap;
    va_start(ap, fmt);
    robj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, &flags, ap);
    va_end(ap);
    if (!argv) return ZOLVAMODULE_ERR;
    int target = 0;
    if (!(flags & ZOLVAMODULE_ARGV_NO_AOF)) target |= PROP_AOF;
    if (!(flags & ZOLVAMODULE_ARGV_NO_REPLICAS)) target |= PROP_REPL;
    int dbid = ctx->client && ctx->client->db ? ctx->client->db->id : 0;
    // A thread-safe context propagates at once. Others open the MULTI bracket and queue the
    // command, to be sent by call() or at context free.
    if (ctx->flags & ZOLVAMODULE_CTX_THREAD_SAFE) {
        propagate(cmd, dbid, argv, argc, target);
    } else {
        moduleReplicateMultiIfNeeded(ctx);
        alsoPropagate(cmd, dbid, argv, argc, target);
    }
    moduleFreeArgv(argv, argc);
    // Counted as a change for save triggers whichever path was taken.
    server.dirty++;
    return ZOLVAMODULE_OK;
}

// Propagates the running command exactly as received, to both AOF and replicas, with no MULTI
// bracket.
int ZM_ReplicateVerbatim(ZolvaModuleCtx *ctx) {
    client *c = ctx->client;
    if (!c || !c->cmd) return ZOLVAMODULE_ERR;
    alsoPropagate(c->cmd, c->db->id, c->argv, c->argc, PROP_AOF | PROP_REPL);
    server.dirty++;
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Keys                                                                     */
/* ------------------------------------------------------------------------ */

ZolvaModuleKey *ZM_OpenKey(ZolvaModuleCtx *ctx, ZolvaModuleString *keyname, int mode) {
    client *c = ctx->client;
    // Contexts without a client use db 0.
    zolvaDb *db = c ? c->db : &server.db[0];
    int flags = (mode & ZOLVAMODULE_OPEN_KEY_NOTOUCH) ? LOOKUP_NOTOUCH : LOOKUP_NONE;
    robj *value;
    // A write open returns a handle even for a missing key, with value null, so the module can
    // create it. A read open returns null when the key is missing.
    if (mode & ZOLVAMODULE_WRITE) {
        value = lookupKeyWriteWithFlags(db, keyname, flags);
    } else {
        value = lookupKeyReadWithFlags(db, keyname, flags);
        if (value == nullptr) return nullptr;
    }
    auto *kp = (ZolvaModuleKey *)zmalloc(sizeof(ZolvaModuleKey));
    kp->ctx = ctx;
    kp->db = db;
    /* The handle reads the table by the key's bytes: never an integer. */
    kp->key = getDecodedObject(keyname);
    kp->value = value;
    kp->mode = mode;
    kp->zr = nullptr;
    kp->si = nullptr;
    kp->stream_added = 0;
    // Under automatic memory the handle is closed at context free if the module does not close it.
    autoMemoryAdd(ctx, ZOLVAMODULE_AM_KEY, kp);
    return kp;
}

void ZM_CloseKey(ZolvaModuleKey *kp) {
    if (kp == nullptr) return;
    ZolvaModuleCtx *ctx = kp->ctx;
    moduleKeyReleaseState(kp);
    // Write handles signal a modification on close, unless the module set
    // NO_IMPLICIT_SIGNAL_MODIFIED with ZM_SetModuleOptions.
    int signal = !(ctx->module && (ctx->module->options & ZOLVAMODULE_OPTION_NO_IMPLICIT_SIGNAL_MODIFIED));
    if ((kp->mode & ZOLVAMODULE_WRITE) && signal) signalModifiedKey(ctx->client, kp->db, kp->key);
    decrRefCount(kp->key);
    // The queue entry is dropped before the handle is freed, so autoMemoryCollect never sees a
    // closed handle.
    autoMemoryFreed(ctx, ZOLVAMODULE_AM_KEY, kp);
    zfree(kp);
}

int ZM_KeyType(ZolvaModuleKey *kp) {
    // A null handle, or a key with no value, reads as EMPTY.
    if (kp == nullptr || moduleKeyValue(kp) == nullptr) return ZOLVAMODULE_KEYTYPE_EMPTY;
    switch (kp->value->type) {
    case OBJ_STRING: return ZOLVAMODULE_KEYTYPE_STRING;
    case OBJ_LIST: return ZOLVAMODULE_KEYTYPE_LIST;
    case OBJ_SET: return ZOLVAMODULE_KEYTYPE_SET;
    case OBJ_ZSET: return ZOLVAMODULE_KEYTYPE_ZSET;
    case OBJ_HASH: return ZOLVAMODULE_KEYTYPE_HASH;
    case OBJ_MODULE: return ZOLVAMODULE_KEYTYPE_MODULE;
    case OBJ_STREAM: return ZOLVAMODULE_KEYTYPE_STREAM;
    default: return ZOLVAMODULE_KEYTYPE_EMPTY;
    }
}

/* The value and service functions: module_values.cpp, module_services.cpp. */

const ZolvaModuleString *ZM_GetKeyNameFromModuleKey(ZolvaModuleKey *kp) { return kp ? kp->key : nullptr; }

/* ------------------------------------------------------------------------ */
/* Module data types                                                        */
/* ------------------------------------------------------------------------ */

static const char ModuleTypeNameCharSet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/* The 64-bit id of a type name and encoding version; 0 when invalid. */
static uint64_t moduleTypeEncodeId(const char *name, int encver) {
    // Names must be exactly 9 charset characters and encver must fit in 10 bits. 9×6 = 54 name
    // bits plus 10 fill the 64-bit id. "AAAAAAAAB" at encver 2 gives (1<<10)|2 = 1026.
    if (strlen(name) != 9 || encver < 0 || encver > 1023) return 0;
    uint64_t id = 0;
    for (int j = 0; j < 9; j++) {
        const char *p = strchr(ModuleTypeNameCharSet, name[j]);
        if (!p || name[j] == '\0') return 0;
        id = (id << 6) | (uint64_t)(p - ModuleTypeNameCharSet);
    }
    return (id << 10) | (uint64_t)encver;
}

/* The first data type of a loaded module for which pred is true, or null. */
template <class Pred>
static moduleType *moduleFindType(Pred pred) {
    // Modules are walked in dict order and each module's types in creation order.
    if (!modules) return nullptr;
    dictIter di(modules, false);
    while (dictEntry *de = di.next()) {
        listIter li;
        listNode *ln;
        listRewind(((ZolvaModule *)dictGetVal(de))->types, &li);
        while ((ln = listNext(&li)))
            if (auto *mt = (moduleType *)listNodeValue(ln); pred(mt)) return mt;
    }
    return nullptr;
}

static moduleType *moduleTypeLookupModuleByName(const char *name) {
    // Compares the whole name field, NUL included. Callers pass a name already checked to be 9
    // characters.
    if (moduleType *mt = moduleFindType([name](moduleType *t) { return memcmp(name, t->name, sizeof(t->name)) == 0; }))
        return mt;
    /* The module being loaded is not in the dict yet. */
    if (moduleLoading) {
        listIter li;
        listNode *ln;
        listRewind(moduleLoading->types, &li);
        while ((ln = listNext(&li))) {
            auto *mt = (moduleType *)listNodeValue(ln);
            if (memcmp(name, mt->name, sizeof(mt->name)) == 0) return mt;
        }
    }
    return nullptr;
}

moduleType *moduleTypeLookupModuleByID(uint64_t id) {
    static struct {
        uint64_t id;
        moduleType *mt;
    } cache[3];
    // Only the top 54 bits, the name, are compared, so a value saved at another encoding version
    // still finds its type.
    uint64_t wanted = id >> 10;
    // Three recent lookups are kept, newest first. A hit is returned without reordering, and a
    // miss that finds a type shifts the others down.
    for (auto &e : cache)
        if (e.mt && (e.id >> 10) == wanted) return e.mt;
    moduleType *found = moduleFindType([wanted](moduleType *t) { return (t->id >> 10) == wanted; });
    if (found) {
        cache[2] = cache[1];
        cache[1] = cache[0];
        cache[0].id = id;
        cache[0].mt = found;
    }
    return found;
}


ZolvaModuleType *ZM_CreateDataType(ZolvaModuleCtx *ctx, const char *name, int encver,
                                   ZolvaModuleTypeMethods *typemethods) {
    // A missing module, missing methods or method version 0 fail with null.
    if (!ctx->module || !typemethods || typemethods->version == 0) return nullptr;
    uint64_t id = moduleTypeEncodeId(name, encver);
    if (id == 0) return nullptr;
    if (moduleTypeLookupModuleByName(name) != nullptr) return nullptr;
    auto *mt = (moduleType *)zcalloc(sizeof(moduleType));
    mt->id = id;
    mt->module = ctx->module;
    mt->zdb_load = typemethods->zdb_load;
    mt->zdb_save = typemethods->zdb_save;
    mt->aof_rewrite = typemethods->aof_rewrite;
    mt->mem_usage = typemethods->mem_usage;
    mt->digest = typemethods->digest;
    mt->free = typemethods->free;
    // Methods are copied by version. Fields from newer versions stay null from zcalloc, so type
    // code must test them before calling.
    if (typemethods->version >= 2) {
        mt->aux_load = typemethods->aux_load;
        mt->aux_save = typemethods->aux_save;
        mt->aux_save_triggers = typemethods->aux_save_triggers;
    }
    if (typemethods->version >= 3) {
        mt->free_effort = typemethods->free_effort;
        mt->unlink = typemethods->unlink;
        mt->copy = typemethods->copy;
        mt->defrag = typemethods->defrag;
    }
    // The name, already 9 characters, is stored NUL-terminated.
    memcpy(mt->name, name, 9);
    mt->name[9] = '\0';
    listAddNodeTail(ctx->module->types, mt);
    return mt;
}

robj *createModuleObject(moduleType *mt, void *value) {
    auto *mv = (moduleValue *)zmalloc(sizeof(moduleValue));
    mv->type = mt;
    mv->value = value;
    return createObject(OBJ_MODULE, mv);
}

void moduleFreeValue(robj *o) {
    auto *mv = (moduleValue *)o->ptr;
    // The module's free method may be absent, in which case only the wrapper is freed.
    if (mv->type->free) mv->type->free(mv->value);
    zfree(mv);
}

void moduleTypeFreeValueOf(moduleType *mt, void *value) {
    if (mt->free && value) mt->free(value);
}

size_t moduleMemUsage(robj *key, robj *o) {
    (void)key;
    auto *mv = (moduleValue *)o->ptr;
    return mv->type->mem_usage ? mv->type->mem_usage(mv->value) : 0;
}

const char *moduleTypeName(robj *o) { return ((moduleValue *)o->ptr)->type->name; }

size_t moduleGetFreeEffort(robj *key, robj *val) {
    auto *mv = (moduleValue *)val->ptr;
    // Types without a free_effort method report an effort of 1.
    if (!mv->type->free_effort) return 1;
    return mv->type->free_effort(key, mv->value);
}

void moduleNotifyKeyUnlink(robj *key, robj *val) {
    if (val->type != OBJ_MODULE) return;
    auto *mv = (moduleValue *)val->ptr;
    if (mv->type->unlink) mv->type->unlink(key, mv->value);
}

int ZM_ModuleTypeSetValue(ZolvaModuleKey *kp, ZolvaModuleType *mt, void *value) {
    if (!moduleKeyWritable(kp)) return ZOLVAMODULE_ERR;
    // The reference this function made is dropped after moduleKeySet.
    robj *o = createModuleObject(mt, value);
    moduleKeySet(kp, o);
    decrRefCount(o);
    return ZOLVAMODULE_OK;
}

int ZM_ModuleTypeReplaceValue(ZolvaModuleKey *kp, ZolvaModuleType *mt, void *new_value, void **old_value) {
    // The key must be writable and already hold a value of exactly this type. The old value is
    // handed back, not freed; without old_value the caller loses it.
    if (!moduleKeyWritable(kp) || !moduleKeyValue(kp) || kp->value->type != OBJ_MODULE) return ZOLVAMODULE_ERR;
    auto *mv = (moduleValue *)kp->value->ptr;
    if (mv->type != mt) return ZOLVAMODULE_ERR;
    if (old_value) *old_value = mv->value;
    mv->value = new_value;
    return ZOLVAMODULE_OK;
}

ZolvaModuleType *ZM_ModuleTypeGetType(ZolvaModuleKey *kp) {
    if (!kp || !moduleKeyValue(kp) || kp->value->type != OBJ_MODULE) return nullptr;
    return ((moduleValue *)kp->value->ptr)->type;
}

void *ZM_ModuleTypeGetValue(ZolvaModuleKey *kp) {
    if (!kp || !moduleKeyValue(kp) || kp->value->type != OBJ_MODULE) return nullptr;
    return ((moduleValue *)kp->value->ptr)->value;
}

/* ---- I/O of module values -------------------------------------------------- */

struct ZolvaModuleIO {
    // Bytes written so far, the type id included on snapshot saves.
    size_t bytes;
    struct rio *rio;
    moduleType *type;
    // Sticky: once set, every later save or load through this IO does nothing.
    int error;
    int with_opcodes;           /* values of type 7 (and aux data) tag every item */
    ZolvaModuleCtx *ctx;
    // Null for aux data and string round trips.
    robj *key;
};

static void moduleInitIO(ZolvaModuleIO *io, moduleType *mt, rio *r, robj *key) {
    memset(io, 0, sizeof(*io));
    io->rio = r;
    io->type = mt;
    io->key = key;
    // Tags on by default. Only moduleTypeLoadValue can turn them off, for data written without
    // tags.
    io->with_opcodes = 1;
}

// The context that ZM_GetContextFromIO may have created is freed after each module callback.
static void moduleIOFreeContext(ZolvaModuleIO *io) {
    if (io->ctx) {
        moduleFreeContext(io->ctx);
        zfree(io->ctx);
        io->ctx = nullptr;
    }
}

int ZM_IsIOError(ZolvaModuleIO *io) { return io->error; }

static void moduleIOSaved(ZolvaModuleIO *io, ssize_t n) {
    // A write of -1 marks the error. Any other count adds to the running total.
    if (n == -1)
        io->error = 1;
    else
        io->bytes += (size_t)n;
}

/* A read failed: with handle-io-errors the module sees the error; either
 * way the value is refused when the loader returns. */
static void moduleIOLoadError(ZolvaModuleIO *io) {
    // Only the first read failure is logged.
    if (!io->error)
        serverLog(LL_WARNING, "Error loading data from the snapshot for the module type '%s' (short read or bad tag)",
                  io->type->name);
    io->error = 1;
}

// Reads and checks the tag before each value. After an error it returns false without reading
// further, so every later load yields 0 or null.
static bool moduleIOExpect(ZolvaModuleIO *io, uint64_t opcode) {
    if (io->error) return false;
    if (!io->with_opcodes) return true;
    uint64_t got = zdbLoadLen(io->rio, nullptr);
    if (got != opcode) {
        moduleIOLoadError(io);
        return false;
    }
    return true;
}

static void moduleIOSaveOpcode(ZolvaModuleIO *io, uint64_t opcode) {
    if (io->error || !io->with_opcodes) return;
    moduleIOSaved(io, zdbSaveLen(io->rio, opcode));
}

void ZM_SaveUnsigned(ZolvaModuleIO *io, uint64_t value) {
    if (io->error) return;
    // Tag and value go through moduleIOSaved separately, so bytes counts both.
    moduleIOSaveOpcode(io, ZDB_MODULE_OPCODE_UINT);
    if (!io->error) moduleIOSaved(io, zdbSaveLen(io->rio, value));
}

uint64_t ZM_LoadUnsigned(ZolvaModuleIO *io) {
    if (!moduleIOExpect(io, ZDB_MODULE_OPCODE_UINT)) return 0;
    uint64_t value;
    if (zdbLoadLenByRef(io->rio, nullptr, &value) == -1) {
        moduleIOLoadError(io);
        return 0;
    }
    return value;
}

void ZM_SaveSigned(ZolvaModuleIO *io, int64_t value) {
    /* Signed integers are written with the unsigned tag, as their bits. */
    uint64_t u;
    // The bits are kept as they are: -1 is saved as 0xFFFFFFFFFFFFFFFF and ZM_LoadSigned turns it
    // back into -1.
    memcpy(&u, &value, sizeof(u));
    ZM_SaveUnsigned(io, u);
}

int64_t ZM_LoadSigned(ZolvaModuleIO *io) {
    uint64_t u = ZM_LoadUnsigned(io);
    int64_t v;
    memcpy(&v, &u, sizeof(v));
    return v;
}

void ZM_SaveStringBuffer(ZolvaModuleIO *io, const char *str, size_t len) {
    if (io->error) return;
    moduleIOSaveOpcode(io, ZDB_MODULE_OPCODE_STRING);
    if (!io->error) moduleIOSaved(io, zdbSaveRawString(io->rio, (const unsigned char *)str, len));
}

void ZM_SaveString(ZolvaModuleIO *io, ZolvaModuleString *s) {
    size_t len;
    const char *p = ZM_StringPtrLen(s, &len);
    ZM_SaveStringBuffer(io, p, len);
}

static void *moduleLoadStringGeneric(ZolvaModuleIO *io, int plain, size_t *lenptr) {
    if (!moduleIOExpect(io, ZDB_MODULE_OPCODE_STRING)) return nullptr;
    // Plain mode returns a bare buffer, for ZM_LoadStringBuffer. Otherwise a string object is
    // returned.
    void *s = zdbGenericLoadStringObject(io->rio, plain ? ZDB_LOAD_PLAIN : ZDB_LOAD_NONE, lenptr);
    if (s == nullptr) moduleIOLoadError(io);
    return s;
}

ZolvaModuleString *ZM_LoadString(ZolvaModuleIO *io) { return (robj *)moduleLoadStringGeneric(io, 0, nullptr); }

char *ZM_LoadStringBuffer(ZolvaModuleIO *io, size_t *lenptr) {
    return (char *)moduleLoadStringGeneric(io, 1, lenptr);
}

void ZM_SaveDouble(ZolvaModuleIO *io, double value) {
    if (io->error) return;
    moduleIOSaveOpcode(io, ZDB_MODULE_OPCODE_DOUBLE);
    if (!io->error) moduleIOSaved(io, zdbSaveBinaryDoubleValue(io->rio, value));
}

double ZM_LoadDouble(ZolvaModuleIO *io) {
    if (!moduleIOExpect(io, ZDB_MODULE_OPCODE_DOUBLE)) return 0;
    double value = 0;
    if (zdbLoadBinaryDoubleValue(io->rio, &value) == -1) moduleIOLoadError(io);
    return value;
}

void ZM_SaveFloat(ZolvaModuleIO *io, float value) {
    if (io->error) return;
    moduleIOSaveOpcode(io, ZDB_MODULE_OPCODE_FLOAT);
    if (!io->error) moduleIOSaved(io, zdbSaveBinaryFloatValue(io->rio, value));
}

float ZM_LoadFloat(ZolvaModuleIO *io) {
    if (!moduleIOExpect(io, ZDB_MODULE_OPCODE_FLOAT)) return 0;
    float value = 0;
    if (zdbLoadBinaryFloatValue(io->rio, &value) == -1) moduleIOLoadError(io);
    return value;
}

void ZM_SaveLongDouble(ZolvaModuleIO *io, long double value) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    // Saved as hex text in a string record, so the value reads back exactly.
    int len = ld2string(buf, sizeof(buf), value, LD_STR_HEX);
    ZM_SaveStringBuffer(io, buf, (size_t)len);
}

long double ZM_LoadLongDouble(ZolvaModuleIO *io) {
    size_t len;
    char *s = ZM_LoadStringBuffer(io, &len);
    if (!s) return 0;
    char buf[MAX_LONG_DOUBLE_CHARS];
    long double ld = 0;
    // Text that does not fit the buffer is treated as a load error and gives 0.
    if (len < sizeof(buf)) {
        memcpy(buf, s, len);
        buf[len] = '\0';
        ld = strtold(buf, nullptr);
    } else {
        moduleIOLoadError(io);
    }
    zfree(s);
    return ld;
}

// A value record is the type id, the module's fields, then an EOF tag. The result counts all
// three, or is -1 on any write error.
ssize_t moduleTypeSaveValue(rio *zdb, robj *o, robj *key) {
    auto *mv = (moduleValue *)o->ptr;
    ssize_t n = zdbSaveLen(zdb, mv->type->id);
    if (n == -1) return -1;
    ZolvaModuleIO io;
    moduleInitIO(&io, mv->type, zdb, key);
    io.bytes = (size_t)n;
    if (mv->type->zdb_save) mv->type->zdb_save(&io, mv->value);
    moduleIOFreeContext(&io);
    if (io.error) return -1;
    ssize_t eof = zdbSaveLen(zdb, ZDB_MODULE_OPCODE_EOF);
    if (eof == -1) return -1;
    return (ssize_t)io.bytes + eof;
}

void *moduleTypeLoadValue(rio *zdb, moduleType *mt, uint64_t moduleid, int with_opcodes) {
    if (!mt->zdb_load) return nullptr;
    ZolvaModuleIO io;
    moduleInitIO(&io, mt, zdb, nullptr);
    io.with_opcodes = with_opcodes;
    // The low 10 bits of the stored id are the encoding version the value was written with: id
    // 1026 gives 2.
    void *value = mt->zdb_load(&io, (int)(moduleid & 1023));
    moduleIOFreeContext(&io);
    // A value returned despite an error is freed and null is returned instead.
    if (io.error && value) {
        /* A loader that ignored the error must not leave a half value. */
        moduleTypeFreeValueOf(mt, value);
        value = nullptr;
    }
    return value;
}

static_assert(MODULE_AUX_BEFORE_KEYSPACE == ZOLVAMODULE_AUX_BEFORE_ZDB &&
              MODULE_AUX_AFTER_KEYSPACE == ZOLVAMODULE_AUX_AFTER_ZDB);

int moduleSaveAuxRecords(rio *zdb, int when) {
    bool failed = false;
    // moduleFindType serves as a walk over every type, and the predicate returns true only to stop
    // on a failed write.
    moduleFindType([zdb, when, &failed](moduleType *mt) {
        if (!mt->aux_save || !(mt->aux_save_triggers & when)) return false;
        /* Written aside first: a type with nothing to say writes no record. */
        rio payload;
        rioInitWithBuffer(&payload, sdsempty());
        ZolvaModuleIO io;
        moduleInitIO(&io, mt, &payload, nullptr);
        mt->aux_save(&io, when);
        moduleIOFreeContext(&io);
        sds data = payload.io.buffer.ptr;
        bool ok = !io.error;
        // Record layout: AUX opcode, type id, UINT tag, when, the module's payload, EOF tag. A
        // type whose aux_save wrote nothing gets no record.
        if (ok && sdslen(data) > 0)
            ok = zdbSaveType(zdb, ZDB_OP_MODULE_AUX) != -1 && zdbSaveLen(zdb, mt->id) != -1 &&
                 zdbSaveLen(zdb, ZDB_MODULE_OPCODE_UINT) != -1 && zdbSaveLen(zdb, (uint64_t)when) != -1 &&
                 rioWrite(zdb, data, sdslen(data)) && zdbSaveLen(zdb, ZDB_MODULE_OPCODE_EOF) != -1;
        sdsfree(data);
        failed = !ok;
        return failed; /* a write error stops the walk */
    });
    return failed ? C_ERR : C_OK;
}

moduleAuxLoad moduleLoadAuxData(rio *zdb, moduleType *mt, uint64_t moduleid, int when) {
    if (!mt->aux_load) return MODULE_AUX_NO_LOADER;
    ZolvaModuleIO io;
    moduleInitIO(&io, mt, zdb, nullptr);
    int rc = mt->aux_load(&io, (int)(moduleid & 1023), when);
    moduleIOFreeContext(&io);
    // Loaded only when the module reports OK and no read failed.
    return rc == ZOLVAMODULE_OK && !io.error ? MODULE_AUX_LOADED : MODULE_AUX_FAILED;
}

robj *moduleTypeDupOrReply(client *c, robj *fromkey, robj *tokey, robj *value) {
    auto *mv = (moduleValue *)value->ptr;
    // Types without a copy method, or whose copy returns null, get an error reply and null.
    if (!mv->type->copy) {
        addReplyError(c, "not supported for this module key");
        return nullptr;
    }
    void *copy = mv->type->copy(fromkey, tokey, mv->value);
    if (!copy) {
        addReplyError(c, "module key failed to copy");
        return nullptr;
    }
    return createModuleObject(mv->type, copy);
}

ZolvaModuleString *ZM_SaveDataTypeToString(ZolvaModuleCtx *ctx, void *data, const ZolvaModuleType *mt) {
    rio payload;
    rioInitWithBuffer(&payload, sdsempty());
    ZolvaModuleIO io;
    moduleInitIO(&io, (moduleType *)mt, &payload, nullptr);
    // Written with tags but without the type id and EOF that moduleTypeSaveValue adds. The buffer
    // becomes the returned string's sds.
    mt->zdb_save(&io, data);
    moduleIOFreeContext(&io);
    if (io.error) {
        sdsfree(payload.io.buffer.ptr);
        return nullptr;
    }
    robj *str = createObject(OBJ_STRING, payload.io.buffer.ptr);
    autoMemoryAdd(ctx, ZOLVAMODULE_AM_STRING, str);
    return str;
}

void *ZM_LoadDataTypeFromString(const ZolvaModuleString *str, const ZolvaModuleType *mt) {
    rio payload;
    size_t len;
    const char *p = ZM_StringPtrLen(str, &len);
    sds buf = sdsnewlen(p, len);
    rioInitWithBuffer(&payload, buf);
    // Read with tags, matching ZM_SaveDataTypeToString, using the type's own encoding version.
    void *ret = moduleTypeLoadValue(&payload, (moduleType *)mt, mt->id, 1);
    sdsfree(buf);
    return ret;
}

ZolvaModuleCtx *ZM_GetContextFromIO(ZolvaModuleIO *io) {
    if (io->ctx) return io->ctx;
    // Created on first request and freed by moduleIOFreeContext after the callback. It borrows the
    // shared client.
    io->ctx = (ZolvaModuleCtx *)zmalloc(sizeof(ZolvaModuleCtx));
    moduleCreateContext(io->ctx, io->type->module, 0);
    io->ctx->client = moduleSharedClient();
    return io->ctx;
}

const ZolvaModuleString *ZM_GetKeyNameFromIO(ZolvaModuleIO *io) { return io->key; }

void ZM_EmitAOF(ZolvaModuleIO *io, const char *cmdname, const char *fmt, ...) {
    if (io->error) return;
    // An unknown command or bad format marks the IO failed, so moduleRewriteValue reports the
    // value as not rewritten.
    if (!lookupCommandByCString(cmdname)) {
        serverLog(LL_WARNING, "Fatal: AOF method for module data type '%s' tried to emit unknown command '%s'",
                  io->type->name, cmdname);
        io->error = 1;
        errno = EINVAL;
        return;
    }
    int argc = 0, flags = 0;
    va_list ap;
    va_start(ap, fmt);
    robj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, &flags, ap);
    va_end(ap);
    if (!argv) {
        serverLog(LL_WARNING, "Fatal: AOF method for module data type '%s' failed (bad format for '%s')",
                  io->type->name, cmdname);
        io->error = 1;
        return;
    }
    // Written as a protocol array, one bulk string per argument. '!', 'A' and 'R' in fmt have no
    // effect here.
    if (rioWriteBulkCount(io->rio, '*', argc) == 0) io->error = 1;
    for (int j = 0; j < argc && !io->error; j++) {
        size_t len;
        const char *p = ZM_StringPtrLen(argv[j], &len);
        if (rioWriteBulkString(io->rio, p, len) == 0) io->error = 1;
    }
    moduleFreeArgv(argv, argc);
}

// -1 when the type has no rewrite method, 0 on error, 1 on success.
int moduleRewriteValue(rio *aof, robj *key, robj *o) {
    auto *mv = (moduleValue *)o->ptr;
    if (!mv->type->aof_rewrite) return -1;
    ZolvaModuleIO io;
    moduleInitIO(&io, mv->type, aof, key);
    mv->type->aof_rewrite(&io, key, mv->value);
    moduleIOFreeContext(&io);
    if (io.error) {
        serverLog(LL_WARNING, "Error rewriting the value of the module type '%s' in the append-only file",
                  mv->type->name);
        return 0;
    }
    return 1;
}

struct ZolvaModuleDigest {
    // Mixing is order-dependent inside a sequence. The XOR makes finished sequences count in any
    // order.
    unsigned char o[20]; /* the ordered sequence being mixed */
    unsigned char x[20]; /* xor of the finished sequences */
};

void ZM_DigestAddStringBuffer(ZolvaModuleDigest *md, unsigned char *ele, size_t len) { mixDigest(md->o, ele, len); }

void ZM_DigestAddLongLong(ZolvaModuleDigest *md, long long ll) {
    char buf[LONG_STR_SIZE];
    size_t len = ll2string(buf, sizeof(buf), ll);
    mixDigest(md->o, buf, len);
}

// Ends a sequence: it is folded into x and o is reset for the next one.
void ZM_DigestEndSequence(ZolvaModuleDigest *md) {
    xorDigest(md->x, md->o, sizeof(md->o));
    memset(md->o, 0, sizeof(md->o));
}

void moduleDigestValue(unsigned char *digest, robj *o) {
    auto *mv = (moduleValue *)o->ptr;
    if (!mv->type->digest) return;
    ZolvaModuleDigest md;
    memset(&md, 0, sizeof(md));
    mv->type->digest(&md, mv->value);
    // Only finished sequences count. Elements added after the last ZM_DigestEndSequence are left
    // out of the digest.
    xorDigest(digest, md.x, sizeof(md.x));
}

/* ------------------------------------------------------------------------ */
/* Logging, random, pub/sub, shared APIs                                    */
/* ------------------------------------------------------------------------ */

static int moduleLogLevel(const char *levelstr) {
    // Unknown level names fall back to notice.
    if (!strcasecmp(levelstr, "debug")) return LL_DEBUG;
    if (!strcasecmp(levelstr, "verbose")) return LL_VERBOSE;
    if (!strcasecmp(levelstr, "warning")) return LL_WARNING;
    return LL_NOTICE;
}

static void moduleLogRaw(ZolvaModule *module, const char *levelstr, const char *fmt, va_list ap) {
    int level = moduleLogLevel(levelstr);
    // Messages below the configured verbosity are dropped before formatting.
    if (level < server.verbosity) return;
    char msg[LOG_MAX_LEN];
    // Prefixed with "<name> ". If the prefix fills the buffer it is dropped, and the text is cut
    // to fit.
    int name_len = snprintf(msg, sizeof(msg), "<%s> ", module ? module->name : "module");
    if (name_len < 0 || (size_t)name_len >= sizeof(msg)) name_len = 0;
    vsnprintf(msg + name_len, sizeof(msg) - name_len, fmt, ap);
    serverLogRaw(level, msg);
}

void ZM_Log(ZolvaModuleCtx *ctx, const char *levelstr, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    moduleLogRaw(ctx ? ctx->module : nullptr, levelstr, fmt, ap);
    va_end(ap);
}

void ZM_LogIOError(ZolvaModuleIO *io, const char *levelstr, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    moduleLogRaw(io->type->module, levelstr, fmt, ap);
    va_end(ap);
}

void ZM__Assert(const char *estr, const char *file, int line) { _serverAssert(estr, file, line); }

void ZM_LatencyAddSample(const char *event, long long latency) {
    // Samples below the monitor threshold are not recorded.
    if (latencyAddSample && latency >= server.latency_monitor_threshold) latencyAddSample(event, latency);
}

void ZM_GetRandomBytes(unsigned char *dst, size_t len) { getRandomBytes(dst, len); }
void ZM_GetRandomHexChars(char *dst, size_t len) { getRandomHexChars(dst, len); }

int ZM_PublishMessage(ZolvaModuleCtx *ctx, ZolvaModuleString *channel, ZolvaModuleString *message) {
    (void)ctx;
    return pubsubPublishMessage(channel, message);
}

int ZM_ExportSharedAPI(ZolvaModuleCtx *ctx, const char *apiname, void *func) {
    // Needs a module, and a name not yet exported by any module; names are compared without case.
    if (!ctx->module || dictFind(moduleSharedApi, apiname)) return ZOLVAMODULE_ERR;
    auto *e = (moduleSharedApiEntry *)zmalloc(sizeof(moduleSharedApiEntry));
    e->func = func;
    e->module = ctx->module;
    dictAdd(moduleSharedApi, zstrdup(apiname), e);
    return ZOLVAMODULE_OK;
}

void *ZM_GetSharedAPI(ZolvaModuleCtx *ctx, const char *apiname) {
    dictEntry *de = dictFind(moduleSharedApi, apiname);
    if (!de) return nullptr;
    auto *e = (moduleSharedApiEntry *)dictGetVal(de);
    // Lookups from another module record the dependency both ways, once. The usedby list then
    // blocks unloading the exporter.
    if (ctx->module && e->module != ctx->module) {
        if (!listSearchKey(e->module->usedby, ctx->module)) {
            listAddNodeTail(e->module->usedby, ctx->module);
            listAddNodeTail(ctx->module->using_, e->module);
        }
    }
    return e->func;
}

// Deletes while iterating, hence the safe iterator.
static void moduleUnregisterSharedAPI(ZolvaModule *module) {
    dictIter di(moduleSharedApi, true);
    while (dictEntry *de = di.next()) {
        auto *e = (moduleSharedApiEntry *)dictGetVal(de);
        if (e->module == module) dictDelete(moduleSharedApi, dictGetKey(de));
    }
}

// The module is removed from the usedby list of every module it used, so those can be unloaded
// again.
static void moduleUnregisterUsedAPI(ZolvaModule *module) {
    listIter li;
    listNode *ln;
    listRewind(module->using_, &li);
    while ((ln = listNext(&li))) {
        auto *used = (ZolvaModule *)listNodeValue(ln);
        listNode *n = listSearchKey(used->usedby, module);
        if (n) listDelNode(used->usedby, n);
    }
}

/* ------------------------------------------------------------------------ */
/* Loading and unloading                                                    */
/* ------------------------------------------------------------------------ */

static void moduleFreeModuleStructure(ZolvaModule *module) {
    listRelease(module->types);
    listRelease(module->filters);
    listRelease(module->usedby);
    listRelease(module->using_);
    listRelease(module->commands);
    zfree(module->name);
    zfree(module);
}

/* Everything a module registered, removed (a failed load or an unload). */
static void moduleUnregisterAll(ZolvaModule *module) {
    // Services, commands, shared APIs, dependencies and events go first, then the type records
    // themselves.
    moduleUnregisterServicesOf(module);
    moduleUnregisterCommands(module);
    moduleUnregisterSharedAPI(module);
    moduleUnregisterUsedAPI(module);
    moduleUnregisterEventsOf(module); /* filters, subscriptions, listeners, timers */
    listIter li;
    listNode *ln;
    listRewind(module->types, &li);
    while ((ln = listNext(&li))) zfree(listNodeValue(ln));
    listEmpty(module->types);
}

int moduleLoad(const char *path, void **module_argv, int module_argc) {
    struct stat st;
    if (stat(path, &st) == 0) {
        // The execute-bit check only applies when stat succeeds. Otherwise dlopen reports the
        // failure.
        if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) {
            serverLog(LL_WARNING, "Module %s failed to load: It does not have execute permissions.", path);
            return C_ERR;
        }
    }
    // RTLD_NOW resolves every symbol here, so a library with missing symbols fails now and not
    // later mid-command.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        serverLog(LL_WARNING, "Module %s failed to load: %s", path, dlerror());
        return C_ERR;
    }
    auto onload = (int (*)(void *, void **, int))(unsigned long)dlsym(handle, "ZolvaModule_OnLoad");
    if (onload == nullptr) {
        dlclose(handle);
        serverLog(LL_WARNING, "Module %s does not export ZolvaModule_OnLoad() symbol. Module not loaded.", path);
        return C_ERR;
    }
    ZolvaModuleCtx ctx;
    moduleCreateContext(&ctx, nullptr, 0);
    ctx.client = moduleSharedClient();
    selectDb(ctx.client, 0);
    // Cleared so types of a previous module are not seen by this OnLoad.
    moduleLoading = nullptr;
    int ret = onload((void *)&ctx, module_argv, module_argc);
    ZolvaModule *m = ctx.module;
    // The name is only known after OnLoad, so a clash with a loaded module is caught here.
    // Everything the module registered is undone before the library is closed.
    if (ret == ZOLVAMODULE_ERR || m == nullptr || ZM_IsModuleNameBusy(m->name)) {
        if (m) {
            moduleUnregisterAll(m);
            // Cleared so moduleFreeContext does not read the module record that is freed next.
            ctx.module = nullptr;
        }
        moduleFreeContext(&ctx);
        moduleLoading = nullptr;
        if (m) moduleFreeModuleStructure(m);
        dlclose(handle);
        serverLog(LL_WARNING, "Module %s initialization failed. Module not loaded", path);
        return C_ERR;
    }
    m->handle = handle;
    // The dict gets its own sds copy of the name.
    dictAdd(modules, sdsnew(m->name), m);
    moduleLoading = nullptr;
    moduleFreeContext(&ctx);
    serverLog(LL_NOTICE, "Module '%s' loaded from %s", m->name, path);

    ZolvaModuleModuleChange info = {1, m->name, m->ver};
    moduleFireServerEvent(ZOLVAMODULE_EVENT_MODULE_CHANGE, ZOLVAMODULE_SUBEVENT_MODULE_LOADED, &info);
    return C_OK;
}

/* C_ERR with errno: ENOENT unknown, EBUSY types or users of its APIs or
 * blocked clients, ECANCELED its OnUnload refused. */
static int moduleUnload(sds name, const char **errmsg) {
    dictEntry *de = dictFind(modules, name);
    if (!de) {
        *errmsg = "no such module with that name";
        return C_ERR;
    }
    auto *m = (ZolvaModule *)dictGetVal(de);
    if (listLength(m->types)) {
        *errmsg = "the module exports one or more module-side data types, can't unload";
        return C_ERR;
    }
    if (listLength(m->usedby)) {
        *errmsg = "the module exports APIs used by other modules. Please unload them first and try again";
        return C_ERR;
    }
    if (m->blocked_clients) {
        *errmsg = "the module has blocked clients. Please wait them unblocked and try again";
        return C_ERR;
    }
    auto onunload = (int (*)(void *))(unsigned long)dlsym(m->handle, "ZolvaModule_OnUnload");
    if (onunload) {
        ZolvaModuleCtx ctx;
        moduleCreateContext(&ctx, m, 0);
        ctx.client = moduleSharedClient();
        int ret = onunload(&ctx);
        moduleFreeContext(&ctx);
        if (ret == ZOLVAMODULE_ERR) {
            serverLog(LL_WARNING, "Module %s OnUnload failed.  Unload canceled.", name);
            *errmsg = "operation not possible.";
            return C_ERR;
        }
    }
    // Registrations are removed before dlclose, since they point into the library's code. A failed
    // dlclose is only logged.
    moduleUnregisterAll(m);
    if (dlclose(m->handle) == -1) {
        const char *error = dlerror();
        serverLog(LL_WARNING, "Error when trying to close the %s module: %s", m->name, error ? error : "unknown error");
    }
    // The event fires before the module record is freed, so m->name is still valid for listeners.
    ZolvaModuleModuleChange info = {1, m->name, m->ver};
    moduleFireServerEvent(ZOLVAMODULE_EVENT_MODULE_CHANGE, ZOLVAMODULE_SUBEVENT_MODULE_UNLOADED, &info);
    serverLog(LL_NOTICE, "Module %s unloaded", m->name);
    // The name given by the caller is only a lookup key. The dict frees its own copy.
    dictDelete(modules, name);
    moduleFreeModuleStructure(m);
    return C_OK;
}

void moduleInitModulesSystem(void) {
    modules = dictCreate(&modulesDictType, nullptr);
    moduleSharedApi = dictCreate(&moduleSharedApiDictType, nullptr);
    moduleRegisterCoreAPI();
    moduleEventsInit();
    // A missing pipe ends the process. The main thread then holds the GIL from here on.
    if (moduleBlockedInitPipe() == C_ERR) {
        serverLog(LL_WARNING, "Can't create the pipe for module blocking commands: %s", strerror(errno));
        exit(1);
    }
    moduleAcquireGIL();
}

void moduleLoadFromQueue(void) {
    moduleRegisterPipe();
    if (!server.loadmodule_queue) return;
    listIter li;
    listNode *ln;
    listRewind(server.loadmodule_queue, &li);
    while ((ln = listNext(&li))) {
        auto *e = (moduleLoadQueueEntry *)listNodeValue(ln);
        // Queued arguments become raw string objects for OnLoad and are released after it. At
        // least one slot is allocated even with no arguments.
        robj **argv = (robj **)zmalloc(sizeof(robj *) * (e->argc ? e->argc : 1));
        for (int j = 0; j < e->argc; j++) argv[j] = createRawStringObject(e->argv[j], sdslen(e->argv[j]));
        int ret = moduleLoad(e->path, (void **)argv, e->argc);
        for (int j = 0; j < e->argc; j++) decrRefCount(argv[j]);
        zfree(argv);
        // Any module that fails to load at startup stops the server.
        if (ret == C_ERR) {
            serverLog(LL_WARNING, "Can't load module from %s: server aborting", e->path);
            exit(1);
        }
        listDelNode(server.loadmodule_queue, ln);
    }
}

/* ------------------------------------------------------------------------ */
/* MODULE and INFO                                                          */
/* ------------------------------------------------------------------------ */

static sds genModulesList(sds output, list *l) {
    listIter li;
    listNode *ln;
    listRewind(l, &li);
    bool first = true;
    while ((ln = listNext(&li))) {
        auto *m = (ZolvaModule *)listNodeValue(ln);
        output = sdscatfmt(output, first ? "%s" : "|%s", m->name);
        first = false;
    }
    return output;
}

// One line per module, for example
// "module:name=foo,ver=1,api=1,filters=0,usedby=[],using=[bar],options=[handle-io-errors]".
sds genModulesInfoString(sds info) {
    if (!modules) return info;
    dictIter di(modules, false);
    while (dictEntry *de = di.next()) {
        auto *m = (ZolvaModule *)dictGetVal(de);
        sds usedby = genModulesList(sdsempty(), m->usedby);
        sds using_ = genModulesList(sdsempty(), m->using_);
        sds options = sdsempty();
        if (m->options & ZOLVAMODULE_OPTIONS_HANDLE_IO_ERRORS) options = sdscat(options, "handle-io-errors");
        if (m->options & ZOLVAMODULE_OPTION_NO_IMPLICIT_SIGNAL_MODIFIED)
            options = sdscatfmt(options, "%sno-implicit-signal-modified", sdslen(options) ? "|" : "");
        info = sdscatfmt(info, "module:name=%s,ver=%i,api=%i,filters=%i,usedby=[%S],using=[%S],options=[%S]\r\n",
                         m->name, m->ver, m->apiver, (int)listLength(m->filters), usedby, using_, options);
        sdsfree(usedby);
        sdsfree(using_);
        sdsfree(options);
    }
    return info;
}

void moduleCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        const char *help[] = {"LIST",
                              "    Return a list of loaded modules.",
                              "LOAD <path> [<arg> ...]",
                              "    Load a module library from <path>, passing to it any optional arguments.",
                              "UNLOAD <name>",
                              "    Unload a module.",
                              nullptr};
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "load") && c->argc >= 3) {
        // Arguments after the path are passed to OnLoad as they are. With none, a null pointer and
        // a count of 0 are passed.
        robj **argv = c->argc > 3 ? &c->argv[3] : nullptr;
        if (moduleLoad((const char *)c->argv[2]->ptr, (void **)argv, c->argc - 3) == C_OK)
            addReply(c, shared.ok);
        else
            addReplyError(c, "Error loading the extension. Please check the server logs.");
    } else if (!strcasecmp(sub, "unload") && c->argc == 3) {
        const char *errmsg = nullptr;
        if (moduleUnload((sds)c->argv[2]->ptr, &errmsg) == C_OK)
            addReply(c, shared.ok);
        else
            addReplyErrorFormat(c, "Error unloading module: %s", errmsg);
    } else if (!strcasecmp(sub, "list") && c->argc == 2) {
        // Each module is one map with its name and version.
        addReplyArrayLen(c, (long)dictSize(modules));
        dictIter di(modules, false);
        while (dictEntry *de = di.next()) {
            auto *m = (ZolvaModule *)dictGetVal(de);
            addReplyMapLen(c, 2);
            addReplyBulkCString(c, "name");
            addReplyBulkCString(c, m->name);
            addReplyBulkCString(c, "ver");
            addReplyLongLong(c, m->ver);
        }
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
