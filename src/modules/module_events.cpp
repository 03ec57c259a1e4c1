/* module_events: what modules do beside their commands: blocking clients
 * (and unblocking them from any thread), thread-safe contexts and the global
 * lock, keyspace-event subscriptions, timers, server events, command filters
 * and fork children. */
#include "modules/module_internal.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/rax.h"
#include "core/childproc.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "messaging/notify.h"
#include "net/ae.h"
#include "net/monotonic.h"
#include "replication/replication.h"
#include "types/blocked.h"

/* ------------------------------------------------------------------------ */
/* The global lock                                                          */
/* ------------------------------------------------------------------------ */

static pthread_mutex_t moduleGIL = PTHREAD_MUTEX_INITIALIZER;

// The main thread holds this mutex except while it sleeps in the event loop, so a module thread
// that locks it runs only between two loop iterations and never alongside command execution.
void moduleAcquireGIL(void) { pthread_mutex_lock(&moduleGIL); }
void moduleReleaseGIL(void) { pthread_mutex_unlock(&moduleGIL); }

// ctx is ignored: every context shares the one process-wide lock, so what is locked never depends
// on which context the thread holds.
void ZM_ThreadSafeContextLock(ZolvaModuleCtx *ctx) {
    (void)ctx;
    moduleAcquireGIL();
}

// Never waits: it returns ZOLVAMODULE_ERR with errno set to pthread_mutex_trylock's result (EBUSY
// while another thread, such as the main thread outside its sleep, holds the lock).
int ZM_ThreadSafeContextTryLock(ZolvaModuleCtx *ctx) {
    (void)ctx;
    int res = pthread_mutex_trylock(&moduleGIL);
    if (res != 0) errno = res;
    return res == 0 ? ZOLVAMODULE_OK : ZOLVAMODULE_ERR;
}

void ZM_ThreadSafeContextUnlock(ZolvaModuleCtx *ctx) {
    (void)ctx;
    moduleReleaseGIL();
}

/* ------------------------------------------------------------------------ */
/* Blocking                                                                 */
/* ------------------------------------------------------------------------ */

/* Handles unblocked from any thread, and fake clients of thread-safe
 * contexts freed off the main thread: both under this mutex, handed to the
 * main thread through the pipe. */
static pthread_mutex_t moduleUnblockedClientsMutex = PTHREAD_MUTEX_INITIALIZER;
// moduleUnblockedClients holds handles waiting for moduleHandleBlockedClients, and
// moduleClientsToFree holds fake clients of thread-safe contexts freed on other threads; both are
// read and written only under moduleUnblockedClientsMutex.
static list *moduleUnblockedClients;
static list *moduleClientsToFree;
// Self-pipe: any thread writes a byte to [1], so the event loop, watching [0], returns from its
// wait and runs beforeSleep, where the queues are served.
static int moduleBlockedPipe[2] = {-1, -1};

static void moduleBlockedClientPipeReadable(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)fd, (void)privdata, (void)mask;
    /* Drained and served in beforeSleep: waking the loop was the point. */
}

// Creates both queues and the pipe. Both ends are non-blocking, so a waking write never stalls a
// module thread on a full pipe, and the drain loop in moduleHandleBlockedClients stops at an empty
// pipe instead of hanging. Returns C_ERR only if the pipe cannot be made.
int moduleBlockedInitPipe(void) {
    moduleUnblockedClients = listCreate();
    moduleClientsToFree = listCreate();
    if (pipe2(moduleBlockedPipe, O_NONBLOCK | O_CLOEXEC) == -1) return C_ERR;
    return C_OK;
}

/* The read side joins the event loop once it exists (moduleLoadFromQueue's
 * caller runs after initServer). */
void moduleRegisterPipe(void) {
    // registered makes repeated calls cheap. While server.el is still null the call returns
    // without marking anything, so a later call registers the pipe, at the latest the first
    // blocking call.
    static bool registered = false;
    if (registered || !server.el) return;
    if (aeCreateFileEvent(server.el, moduleBlockedPipe[0], AE_READABLE, moduleBlockedClientPipeReadable, nullptr) ==
        AE_ERR)
        serverPanic("Error registering the readable event for the module blocked clients subsystem.");
    registered = true;
}

// One byte is enough: the reader drains every byte at once, so many wakes between two loop
// iterations cost a single iteration.
static void moduleWakeMainThread(void) {
    if (write(moduleBlockedPipe[1], "x", 1) != 1) {
        /* Full pipe: the main thread wakes anyway. */
    }
}

// Shared by both blocking calls, with keys non-null selecting the key-waiting mode. The handle is
// always allocated and counted on the module, even when the client cannot block: then bc->client
// is null, an error is replied at once, and the handle is still freed only after the module
// unblocks it.
static ZolvaModuleBlockedClient *moduleBlockClientGeneric(ZolvaModuleCtx *ctx, ZolvaModuleCmdFunc reply_callback,
                                                          ZolvaModuleCmdFunc timeout_callback,
                                                          void (*free_privdata)(ZolvaModuleCtx *, void *),
                                                          long long timeout_ms, robj **keys, int numkeys,
                                                          void *privdata) {
    client *c = ctx->client;
    moduleRegisterPipe();
    // A client running a script or inside MULTI/EXEC, or one flagged to deny blocking, must finish
    // its command now, so such calls get a detached handle instead of a blocked client.
    int islua = server.in_eval || (c->flags & CLIENT_SCRIPT);
    int ismulti = server.in_exec || (c->flags & CLIENT_MULTI);
    int denied = (c->flags & CLIENT_DENY_BLOCKING) != 0;

    auto *bc = (ZolvaModuleBlockedClient *)zcalloc(sizeof(ZolvaModuleBlockedClient));
    ctx->module->blocked_clients++;
    bc->client = (islua || ismulti || denied) ? nullptr : c;
    bc->module = ctx->module;
    bc->reply_callback = reply_callback;
    bc->timeout_callback = timeout_callback;
    bc->free_privdata = free_privdata;
    bc->privdata = privdata;
    // Replies written through the reply callback collect on this fake client and are copied to the
    // real client only in moduleHandleBlockedClients, after the callbacks ran.
    bc->reply_client = createClient(nullptr);
    bc->reply_client->flags |= CLIENT_MODULE;
    // Remembered so that ZM_GetThreadSafeContext on this handle selects the same database as the
    // blocked client.
    bc->dbid = c->db->id;
    bc->blocked_on_keys = keys != nullptr;

    if (bc->client == nullptr) {
        if (islua || (c->flags & CLIENT_SCRIPT))
            addReplyError(c, "Blocking module command called from Lua script");
        else
            addReplyError(c, "Blocking module command called from transaction");
        return bc;
    }
    c->bpop.module_blocked_handle = bc;
    // 0 means wait forever; otherwise this is an absolute deadline in ms, e.g. timeout_ms 500 at
    // mstime 10,000 gives 10,500.
    long long timeout = timeout_ms ? mstime() + timeout_ms : 0;
    // Key-waiting clients join the keys' blocking lists, so signalKeyAsReady on one of them leads
    // to serveClientsBlockedOnKeyByModule; the others block with only the deadline.
    if (keys) {
        blockForKeys(c, BLOCKED_MODULE, keys, numkeys, timeout, nullptr, nullptr, nullptr);
    } else {
        c->bpop.timeout = timeout;
        blockClient(c, BLOCKED_MODULE);
    }
    return bc;
}

// No keys and no privdata here: the module passes its privdata later, to ZM_UnblockClient.
ZolvaModuleBlockedClient *ZM_BlockClient(ZolvaModuleCtx *ctx, ZolvaModuleCmdFunc reply_callback,
                                         ZolvaModuleCmdFunc timeout_callback,
                                         void (*free_privdata)(ZolvaModuleCtx *, void *), long long timeout_ms) {
    return moduleBlockClientGeneric(ctx, reply_callback, timeout_callback, free_privdata, timeout_ms, nullptr, 0,
                                    nullptr);
}

ZolvaModuleBlockedClient *ZM_BlockClientOnKeys(ZolvaModuleCtx *ctx, ZolvaModuleCmdFunc reply_callback,
                                               ZolvaModuleCmdFunc timeout_callback,
                                               void (*free_privdata)(ZolvaModuleCtx *, void *), long long timeout_ms,
                                               ZolvaModuleString **keys, int numkeys, void *privdata) {
    return moduleBlockClientGeneric(ctx, reply_callback, timeout_callback, free_privdata, timeout_ms, keys, numkeys,
                                    privdata);
}

// Uses the database of ctx's client, so the key is marked ready in the database the calling
// command selected.
void ZM_SignalKeyAsReady(ZolvaModuleCtx *ctx, ZolvaModuleString *key) {
    signalKeyAsReady(ctx->client->db, key, OBJ_MODULE);
}

// Flag, queue and wake happen under one lock, so the main thread never finds the handle queued
// without the flag. The caller must not touch the handle afterwards, because the main thread frees
// it.
static void moduleQueueUnblocked(ZolvaModuleBlockedClient *bc) {
    pthread_mutex_lock(&moduleUnblockedClientsMutex);
    bc->unblocked = 1;
    listAddNodeTail(moduleUnblockedClients, bc);
    moduleWakeMainThread();
    pthread_mutex_unlock(&moduleUnblockedClientsMutex);
}

// For a keyed handle with a live client, the reply callback runs right here, on the calling
// thread, with privdata as blocked_privdata; the handle is then queued so the main thread unblocks
// the client and frees the handle. For other handles privdata is stored for the queued reply
// callback and for free_privdata.
int ZM_UnblockClient(ZolvaModuleBlockedClient *bc, void *privdata) {
    if (bc->blocked_on_keys) {
        /* Served by the reply callback when a key is signalled; unblocking
         * by hand gives up waiting: the callback sees the privdata once. */
        if (bc->client && bc->reply_callback) {
            ZolvaModuleCtx ctx;
            moduleCreateContext(&ctx, bc->module, ZOLVAMODULE_CTX_BLOCKED_REPLY);
            ctx.client = bc->client;
            ctx.blocked_client = bc;
            ctx.blocked_privdata = privdata;
            bc->reply_callback(&ctx, (ZolvaModuleString **)bc->client->argv, bc->client->argc);
            moduleFreeContext(&ctx);
        }
    } else {
        pthread_mutex_lock(&moduleUnblockedClientsMutex);
        bc->privdata = privdata;
        pthread_mutex_unlock(&moduleUnblockedClientsMutex);
    }
    moduleQueueUnblocked(bc);
    return ZOLVAMODULE_OK;
}

// With both callbacks cleared first, the main thread sends no reply and runs no disconnect
// callback. For a handle without keys privdata becomes null, so free_privdata is skipped too.
int ZM_AbortBlock(ZolvaModuleBlockedClient *bc) {
    bc->reply_callback = nullptr;
    bc->disconnect_callback = nullptr;
    return ZM_UnblockClient(bc, nullptr);
}

// Run when the blocked client goes away while the module still owns the handle; see
// unblockClientFromModule.
void ZM_SetDisconnectCallback(ZolvaModuleBlockedClient *bc, ZolvaModuleDisconnectFunc callback) {
    bc->disconnect_callback = callback;
}

// True inside every reply callback run from this file: moduleHandleBlockedClients,
// serveClientsBlockedOnKeyByModule and ZM_UnblockClient all build the context with
// ZOLVAMODULE_CTX_BLOCKED_REPLY.
int ZM_IsBlockedReplyRequest(ZolvaModuleCtx *ctx) { return (ctx->flags & ZOLVAMODULE_CTX_BLOCKED_REPLY) != 0; }
int ZM_IsBlockedTimeoutRequest(ZolvaModuleCtx *ctx) { return (ctx->flags & ZOLVAMODULE_CTX_BLOCKED_TIMEOUT) != 0; }
void *ZM_GetBlockedClientPrivateData(ZolvaModuleCtx *ctx) { return ctx->blocked_privdata; }
// Set in this file only by serveClientsBlockedOnKeyByModule, to the key that was signalled ready.
ZolvaModuleString *ZM_GetBlockedClientReadyKey(ZolvaModuleCtx *ctx) { return ctx->blocked_ready_key; }
ZolvaModuleBlockedClient *ZM_GetBlockedClientHandle(ZolvaModuleCtx *ctx) { return ctx->blocked_client; }
int ZM_BlockedClientDisconnected(ZolvaModuleCtx *ctx) {
    return (ctx->flags & ZOLVAMODULE_CTX_BLOCKED_DISCONNECTED) != 0;
}

// A client with no module handle gives 0.
int moduleClientIsBlockedOnKeys(client *c) {
    auto *bc = (ZolvaModuleBlockedClient *)c->bpop.module_blocked_handle;
    return bc && bc->blocked_on_keys;
}

/* The client leaves its blocked state: unblocked by the module (the handle
 * is already queued), timed out, or disconnected. */
void unblockClientFromModule(client *c) {
    auto *bc = (ZolvaModuleBlockedClient *)c->bpop.module_blocked_handle;
    if (!bc) return;
    // The disconnect callback runs only while the module has not yet unblocked the handle; once it
    // has, it already gave the handle up and is not called. A timeout clears the callback
    // beforehand, in moduleBlockedClientTimedOut.
    if (!bc->unblocked && bc->disconnect_callback) {
        ZolvaModuleCtx ctx;
        moduleCreateContext(&ctx, bc->module, 0);
        ctx.blocked_privdata = bc->privdata;
        ctx.client = bc->client;
        ctx.blocked_client = bc;
        bc->disconnect_callback(&ctx, bc);
        moduleFreeContext(&ctx);
    }
    // Detaching the client tells moduleHandleBlockedClients to skip the reply and to free privdata
    // with a DISCONNECTED context, and it leaves no pointer to a client that may now be freed.
    bc->client = nullptr;
    c->bpop.module_blocked_handle = nullptr;
    /* Waiting on keys, nobody else will hand the handle back: do it here.
     * Without keys the module's thread still holds it and unblocks it. */
    if (bc->blocked_on_keys && !bc->unblocked) moduleQueueUnblocked(bc);
}

// Unlike the queued reply path, the context's client here is the real client c, not a fake reply
// client.
void moduleBlockedClientTimedOut(client *c) {
    auto *bc = (ZolvaModuleBlockedClient *)c->bpop.module_blocked_handle;
    if (!bc) return;
    if (bc->timeout_callback) {
        ZolvaModuleCtx ctx;
        moduleCreateContext(&ctx, bc->module, ZOLVAMODULE_CTX_BLOCKED_TIMEOUT);
        ctx.client = c;
        ctx.blocked_client = bc;
        ctx.blocked_privdata = bc->privdata;
        bc->timeout_callback(&ctx, (ZolvaModuleString **)c->argv, c->argc);
        moduleFreeContext(&ctx);
    }
    /* Timed out is not disconnected: no disconnect callback. */
    bc->disconnect_callback = nullptr;
}

// For each client waiting on rl->key, the reply callback decides whether it can serve now.
// ZOLVAMODULE_OK means served, and the handle is queued for unblocking; any other result leaves
// the client waiting for the next signal or its deadline.
void serveClientsBlockedOnKeyByModule(readyList *rl) {
    dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
    if (!de) return;
    list *clients = (list *)dictGetVal(de);
    listIter li;
    listNode *ln;
    listRewind(clients, &li);
    while ((ln = listNext(&li))) {
        client *c = (client *)listNodeValue(ln);
        // Clients of other blocking types on the same key are served by their own code.
        if (c->btype != BLOCKED_MODULE) continue;
        auto *bc = (ZolvaModuleBlockedClient *)c->bpop.module_blocked_handle;
        // Handles already queued are skipped, so a client is not served twice before the main
        // thread unblocks it.
        if (!bc || bc->unblocked || !bc->reply_callback) continue;
        ZolvaModuleCtx ctx;
        moduleCreateContext(&ctx, bc->module, ZOLVAMODULE_CTX_BLOCKED_REPLY);
        ctx.client = c;
        ctx.blocked_client = bc;
        ctx.blocked_ready_key = rl->key;
        ctx.blocked_privdata = bc->privdata;
        int served = bc->reply_callback(&ctx, (ZolvaModuleString **)c->argv, c->argc) == ZOLVAMODULE_OK;
        moduleFreeContext(&ctx);
        if (served) moduleQueueUnblocked(bc);
    }
}

// Runs on the main thread before sleeping. The mutex is released around each freeClient and each
// handle's callbacks, so module threads can keep queueing, and callbacks can call
// ZM_UnblockClient, without deadlock; each loop re-checks the list length after relocking.
void moduleHandleBlockedClients(void) {
    char buf[64];
    // Drained first: a byte written after this point wakes the next iteration, so no item queued
    // later goes unseen.
    while (read(moduleBlockedPipe[0], buf, sizeof(buf)) > 0) {
    }
    pthread_mutex_lock(&moduleUnblockedClientsMutex);
    while (listLength(moduleClientsToFree)) {
        listNode *ln = listFirst(moduleClientsToFree);
        client *c = (client *)listNodeValue(ln);
        listDelNode(moduleClientsToFree, ln);
        pthread_mutex_unlock(&moduleUnblockedClientsMutex);
        freeClient(c);
        pthread_mutex_lock(&moduleUnblockedClientsMutex);
    }
    while (listLength(moduleUnblockedClients)) {
        listNode *ln = listFirst(moduleUnblockedClients);
        auto *bc = (ZolvaModuleBlockedClient *)listNodeValue(ln);
        listDelNode(moduleUnblockedClients, ln);
        pthread_mutex_unlock(&moduleUnblockedClientsMutex);

        client *c = bc->client;
        // Keyed handles already got their reply in serveClientsBlockedOnKeyByModule or
        // ZM_UnblockClient; here the reply callback runs only for handles without keys, and only
        // while the client is still there.
        if (c && !bc->blocked_on_keys && bc->reply_callback) {
            ZolvaModuleCtx ctx;
            moduleCreateContext(&ctx, bc->module, ZOLVAMODULE_CTX_BLOCKED_REPLY);
            ctx.client = c;
            ctx.blocked_client = bc;
            ctx.blocked_privdata = bc->privdata;
            bc->reply_callback(&ctx, (ZolvaModuleString **)c->argv, c->argc);
            moduleFreeContext(&ctx);
        }
        // Privdata is released after the reply callback used it. With the client gone, the context
        // carries BLOCKED_DISCONNECTED and the shared module client stands in.
        if (bc->free_privdata && bc->privdata) {
            ZolvaModuleCtx ctx;
            moduleCreateContext(&ctx, bc->module, c ? 0 : ZOLVAMODULE_CTX_BLOCKED_DISCONNECTED);
            ctx.client = c ? c : moduleSharedClient();
            bc->free_privdata(&ctx, bc->privdata);
            moduleFreeContext(&ctx);
        }
        if (c) {
            // The collected replies reach the client before unblockClient, which may let it go on
            // to its next command; the CLIENT_BLOCKED test avoids unblocking a client that already
            // left its blocked state.
            AddReplyFromClient(c, bc->reply_client);
            if (c->flags & CLIENT_BLOCKED) unblockClient(c);
        }
        freeClient(bc->reply_client);
        // Balances the increment in moduleBlockClientGeneric; the handle is not used after zfree.
        bc->module->blocked_clients--;
        zfree(bc);

        pthread_mutex_lock(&moduleUnblockedClientsMutex);
    }
    pthread_mutex_unlock(&moduleUnblockedClientsMutex);
}

/* ------------------------------------------------------------------------ */
/* Thread-safe contexts                                                     */
/* ------------------------------------------------------------------------ */

ZolvaModuleCtx *ZM_GetThreadSafeContext(ZolvaModuleBlockedClient *bc) {
    // With a handle, the context belongs to its module and its fake client selects the blocked
    // client's database; with null bc there is no module and the client keeps its default
    // database. The caller owns the context and releases it with ZM_FreeThreadSafeContext.
    auto *ctx = (ZolvaModuleCtx *)zmalloc(sizeof(ZolvaModuleCtx));
    moduleCreateContext(ctx, bc ? bc->module : nullptr, ZOLVAMODULE_CTX_THREAD_SAFE);
    ctx->blocked_client = bc;
    ctx->client = createClient(nullptr);
    ctx->client->flags |= CLIENT_MODULE;
    if (bc) ctx->client->db = &server.db[bc->dbid];
    return ctx;
}

// Only ctx's module is carried over: no blocked client and the default database, so the new
// context does not depend on the command that created it.
ZolvaModuleCtx *ZM_GetDetachedThreadSafeContext(ZolvaModuleCtx *ctx) {
    auto *new_ctx = (ZolvaModuleCtx *)zmalloc(sizeof(ZolvaModuleCtx));
    moduleCreateContext(new_ctx, ctx->module, ZOLVAMODULE_CTX_THREAD_SAFE);
    new_ctx->client = createClient(nullptr);
    new_ctx->client->flags |= CLIENT_MODULE;
    return new_ctx;
}

void ZM_FreeThreadSafeContext(ZolvaModuleCtx *ctx) {
    // The client is taken out of the context before moduleFreeContext, so it is freed exactly
    // once, by one of the two branches below.
    client *c = ctx->client;
    ctx->client = nullptr;
    moduleFreeContext(ctx);
    zfree(ctx);
    /* Freeing a client touches server state: on the main thread only. */
    if (pthread_equal(pthread_self(), server.main_thread_id)) {
        freeClient(c);
    } else {
        // Off the main thread the client is queued for moduleHandleBlockedClients, which frees it
        // on the main thread after the wake.
        pthread_mutex_lock(&moduleUnblockedClientsMutex);
        listAddNodeTail(moduleClientsToFree, c);
        moduleWakeMainThread();
        pthread_mutex_unlock(&moduleUnblockedClientsMutex);
    }
}


/* ------------------------------------------------------------------------ */
/* Keyspace notifications                                                   */
/* ------------------------------------------------------------------------ */

struct moduleKeyspaceSubscriber {
    ZolvaModule *module;
    ZolvaModuleNotificationFunc notify_callback;
    int event_mask;
    // Set while this subscriber's callback runs: events raised from inside that callback are not
    // delivered to the same subscriber again, which stops recursion.
    int active;
};

static list *moduleKeyspaceSubscribers;
size_t moduleKeyspaceSubscribersListed = 0; /* its length, for the write path */

// Every call adds a new subscriber, even for a callback already subscribed; only unloading the
// module removes them, in moduleUnregisterEventsOf.
int ZM_SubscribeToKeyspaceEvents(ZolvaModuleCtx *ctx, int types, ZolvaModuleNotificationFunc callback) {
    auto *sub = (moduleKeyspaceSubscriber *)zmalloc(sizeof(moduleKeyspaceSubscriber));
    sub->module = ctx->module;
    sub->event_mask = types;
    sub->notify_callback = callback;
    sub->active = 0;
    listAddNodeTail(moduleKeyspaceSubscribers, sub);
    // Kept equal to the list length after each change, so the write path tests a plain counter.
    moduleKeyspaceSubscribersListed = listLength(moduleKeyspaceSubscribers);
    return ZOLVAMODULE_OK;
}

int ZM_GetNotifyKeyspaceEvents(void) { return server.notify_keyspace_events; }
int ZM_GetKeyspaceNotificationFlagsAll(void) { return ZOLVAMODULE_NOTIFY_ALL; }

// Needs a context with a client, for its database number; otherwise it returns ZOLVAMODULE_ERR and
// raises nothing.
int ZM_NotifyKeyspaceEvent(ZolvaModuleCtx *ctx, int type, const char *event, ZolvaModuleString *key) {
    if (!ctx || !ctx->client) return ZOLVAMODULE_ERR;
    notifyKeyspaceEvent(type, event, key, ctx->client->db->id);
    return ZOLVAMODULE_OK;
}

// Subscribers run in subscription order, each with a fresh context whose client comes from a
// callbackClient built for dbid.
void moduleNotifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) {
    if (!moduleKeyspaceSubscribers || listLength(moduleKeyspaceSubscribers) == 0) return;
    // The keyspace and keyevent channel bits are dropped, so a subscriber's mask is matched
    // against the event class alone.
    type &= ~(NOTIFY_KEYEVENT | NOTIFY_KEYSPACE);
    listIter li;
    listNode *ln;
    listRewind(moduleKeyspaceSubscribers, &li);
    while ((ln = listNext(&li))) {
        auto *sub = (moduleKeyspaceSubscriber *)listNodeValue(ln);
        if (!(sub->event_mask & type) || sub->active) continue;
        callbackClient cc(false, dbid);
        ZolvaModuleCtx ctx;
        moduleCreateContext(&ctx, sub->module, 0);
        ctx.client = cc.c;
        sub->active = 1;
        sub->notify_callback(&ctx, type, event, key);
        sub->active = 0;
        moduleFreeContext(&ctx);
    }
}

/* ------------------------------------------------------------------------ */
/* Timers                                                                   */
/* ------------------------------------------------------------------------ */

struct ZolvaModuleTimer {
    ZolvaModule *module;
    ZolvaModuleTimerProc callback;
    void *data;
    int dbid;
};

static rax *moduleTimers;           /* 8-byte big-endian due time (us) -> ZolvaModuleTimer */
static long long aeTimer = -1;      /* the event-loop timer armed for the earliest */

// Big-endian, so the rax's byte order equals numeric order and the first key a "^" seek finds is
// the earliest due time; e.g. 0x0102 becomes six zero bytes, then 01, 02.
static void timerKey(uint64_t id, unsigned char *key) {
    for (int j = 7; j >= 0; j--) {
        key[j] = (unsigned char)(id & 0xff);
        id >>= 8;
    }
}

// The inverse of timerKey: eight big-endian bytes back to the due time.
static uint64_t timerId(const unsigned char *key) {
    uint64_t id = 0;
    for (int j = 0; j < 8; j++) id = (id << 8) | key[j];
    return id;
}

// Fires every due timer, earliest first, then returns the ms until the next one, which re-arms
// this event-loop timer.
static int moduleTimerHandler(aeEventLoop *el, long long id, void *clientData) {
    (void)el, (void)id, (void)clientData;
    uint64_t now = (uint64_t)ustime();
    long long next_period = 0;
    // The iterator is restarted for every timer because a callback may create or stop timers,
    // changing the rax under any open iterator.
    while (true) {
        raxIterator ri;
        raxStart(&ri, moduleTimers);
        raxSeek(&ri, "^", nullptr, 0);
        if (!raxNext(&ri)) {
            raxStop(&ri);
            break;
        }
        uint64_t expiretime = timerId(ri.key);
        auto *timer = (ZolvaModuleTimer *)ri.data;
        unsigned char key[8];
        // Copied before raxStop, since the key is needed for raxRemove after the iterator is gone.
        memcpy(key, ri.key, 8);
        raxStop(&ri);
        if (expiretime > now) {
            // Whole ms, rounded down: 2,500 us left gives 2, and 500 us gives 0, which the return
            // raises to 1 so the loop does not spin.
            next_period = (long long)((expiretime - now) / 1000);
            break;
        }
        // Removed before the callback runs, so each timer fires once, and a ZM_StopTimer on its
        // own id inside the callback returns ZOLVAMODULE_ERR.
        raxRemove(moduleTimers, key, 8, nullptr);
        {
            callbackClient cc(false, timer->dbid);
            ZolvaModuleCtx ctx;
            moduleCreateContext(&ctx, timer->module, 0);
            ctx.client = cc.c;
            timer->callback(&ctx, timer->data);
            moduleFreeContext(&ctx);
        }
        zfree(timer);
    }
    // Nothing left: the event-loop timer ends and aeTimer is cleared, so the next ZM_CreateTimer
    // arms a fresh one.
    if (raxSize(moduleTimers) == 0) {
        aeTimer = -1;
        return AE_TIMER_NOMORE;
    }
    return next_period < 1 ? 1 : (int)next_period;
}

// The returned id is the due time in microseconds, which is also the rax key; period is in ms.
// ustime 1,000,000 and period 50 give 1,050,000; if that key is taken the time moves up 1 us at a
// time, to 1,050,001 and on, so ids stay unique and timers due together fire in creation order.
// The context's database, or 0 without a client, is kept for the callback.
ZolvaModuleTimerID ZM_CreateTimer(ZolvaModuleCtx *ctx, long long period, ZolvaModuleTimerProc callback, void *data) {
    auto *timer = (ZolvaModuleTimer *)zmalloc(sizeof(ZolvaModuleTimer));
    timer->module = ctx->module;
    timer->callback = callback;
    timer->data = data;
    timer->dbid = ctx->client ? ctx->client->db->id : 0;
    uint64_t expiretime = (uint64_t)ustime() + (uint64_t)period * 1000;
    uint64_t key;
    while (true) {
        key = expiretime;
        unsigned char k[8];
        timerKey(key, k);
        if (raxTryInsert(moduleTimers, k, 8, timer, nullptr)) break;
        expiretime++;
    }
    /* The armed timer fires for the earliest only: re-arm if this one is. */
    raxIterator ri;
    raxStart(&ri, moduleTimers);
    raxSeek(&ri, "^", nullptr, 0);
    raxNext(&ri);
    // The new key is earliest when the seek finds it first; the event is then armed with period
    // ms, this timer's own delay.
    bool earliest = timerId(ri.key) == key;
    raxStop(&ri);
    if (earliest || aeTimer == -1) {
        if (aeTimer != -1) aeDeleteTimeEvent(server.el, aeTimer);
        aeTimer = aeCreateTimeEvent(server.el, period, moduleTimerHandler, nullptr, nullptr);
    }
    return key;
}

// Only the module that created the timer may stop it. data, if not null, receives the timer's
// data, whose release is the caller's. The event-loop timer stays armed and, when it fires, serves
// whatever is due then.
int ZM_StopTimer(ZolvaModuleCtx *ctx, ZolvaModuleTimerID id, void **data) {
    unsigned char k[8];
    timerKey(id, k);
    void *found = raxFind(moduleTimers, k, 8);
    if (found == raxNotFound) return ZOLVAMODULE_ERR;
    auto *timer = (ZolvaModuleTimer *)found;
    if (timer->module != ctx->module) return ZOLVAMODULE_ERR;
    if (data) *data = timer->data;
    raxRemove(moduleTimers, k, 8, nullptr);
    zfree(timer);
    return ZOLVAMODULE_OK;
}

int ZM_GetTimerInfo(ZolvaModuleCtx *ctx, ZolvaModuleTimerID id, uint64_t *remaining, void **data) {
    unsigned char k[8];
    timerKey(id, k);
    void *found = raxFind(moduleTimers, k, 8);
    if (found == raxNotFound) return ZOLVAMODULE_ERR;
    auto *timer = (ZolvaModuleTimer *)found;
    if (timer->module != ctx->module) return ZOLVAMODULE_ERR;
    if (remaining) {
        // The id is the due time in us, so remaining derives from it: id 1,050,000 at ustime
        // 1,020,000 gives 30 ms, and a past due time gives 0.
        long long rem = (long long)id - ustime();
        *remaining = rem <= 0 ? 0 : (uint64_t)(rem / 1000);
    }
    if (data) *data = timer->data;
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Server events                                                            */
/* ------------------------------------------------------------------------ */

struct moduleEventListener {
    ZolvaModule *module;
    ZolvaModuleEvent event;
    ZolvaModuleEventCallback callback;
};

static list *moduleEventListeners;

// One listener per module and event id: a second subscription replaces the callback, a null
// callback removes it, and a null callback with no listener does nothing. Ids at or past
// _ZOLVAMODULE_EVENT_NEXT are refused.
int ZM_SubscribeToServerEvent(ZolvaModuleCtx *ctx, ZolvaModuleEvent event, ZolvaModuleEventCallback callback) {
    if (event.id >= _ZOLVAMODULE_EVENT_NEXT) return ZOLVAMODULE_ERR;
    listIter li;
    listNode *ln;
    listRewind(moduleEventListeners, &li);
    while ((ln = listNext(&li))) {
        auto *el = (moduleEventListener *)listNodeValue(ln);
        if (el->module == ctx->module && el->event.id == event.id) {
            if (callback == nullptr) {
                zfree(el);
                listDelNode(moduleEventListeners, ln);
            } else {
                el->callback = callback;
            }
            return ZOLVAMODULE_OK;
        }
    }
    if (callback) {
        auto *el = (moduleEventListener *)zmalloc(sizeof(moduleEventListener));
        el->module = ctx->module;
        el->event = event;
        el->callback = callback;
        listAddNodeTail(moduleEventListeners, el);
    }
    return ZOLVAMODULE_OK;
}

int ZM_IsSubEventSupported(ZolvaModuleEvent event, uint64_t subevent) {
    // For each event id, how many subevents it has; 0 marks an event without subevents, for which
    // only 0 is accepted. An id with 5 accepts 0 through 4 and refuses 5.
    static const int subevents[_ZOLVAMODULE_EVENT_NEXT] = {2, 5, 2, 5, 2, 0, 2, 2, 0, 2, 2, 0, 3, 2};
    if (event.id >= _ZOLVAMODULE_EVENT_NEXT) return 0;
    int n = subevents[event.id];
    if (n == 0) return subevent == 0;
    return subevent < (uint64_t)n;
}

/* The record a listener of the event gets, built from what the core passed
 * (module.h says what that is) and from the server's state. */
union moduleEventData {
    ZolvaModuleClientInfo client;
    ZolvaModuleReplicationInfo repl;
    ZolvaModuleFlushInfo flush;
    ZolvaModuleCronLoop cron;
    ZolvaModuleLoadingProgress progress;
    ZolvaModuleSwapDbInfo swapdb;
};

static void *moduleEventDataFor(uint64_t eid, void *data, moduleEventData *out) {
    switch (eid) {
    case ZOLVAMODULE_EVENT_CLIENT_CHANGE: moduleFillClientInfo((client *)data, &out->client); return &out->client;
    case ZOLVAMODULE_EVENT_REPLICATION_ROLE_CHANGED:
        out->repl.version = 1;
        out->repl.master = server.masterhost == nullptr;
        // Empty string rather than null when this server has no master.
        out->repl.masterhost = server.masterhost ? server.masterhost : (char *)"";
        out->repl.masterport = server.masterport;
        out->repl.replid1 = server.replid;
        out->repl.replid2 = server.replid2;
        out->repl.repl1_offset = (uint64_t)server_repl.master_repl_offset;
        out->repl.repl2_offset = (uint64_t)server.second_replid_offset;
        return &out->repl;
    case ZOLVAMODULE_EVENT_FLUSHDB: {
        auto *fe = (moduleFlushEvent *)data;
        out->flush = {1, fe->sync, fe->dbnum};
        return &out->flush;
    }
    case ZOLVAMODULE_EVENT_CRON_LOOP: out->cron = {1, server.hz}; return &out->cron;
    case ZOLVAMODULE_EVENT_LOADING_PROGRESS: {
        // Percent of the bytes loaded, rounded down: 250 of 1,000 gives 25; with a total of 0 it
        // is -1.
        int progress = server.loading_total_bytes
                           ? (int)(server.loading_loaded_bytes * 100 / server.loading_total_bytes)
                           : -1;
        out->progress = {1, server.hz, progress};
        return &out->progress;
    }
    case ZOLVAMODULE_EVENT_SWAPDB: {
        int *dbs = (int *)data;
        out->swapdb = {1, dbs[0], dbs[1]};
        return &out->swapdb;
    }
    default: return data; /* module change: the record itself; the others: none */
    }
}

// Reached through moduleServerEvent. The record is built at most once per event, only when a first
// listener matches, and every listener gets the same pointer.
void moduleFireServerEvent(uint64_t eid, int subid, void *data) {
    // Incremented on every event, before the early return, even when no module listens.
    moduleKeyspaceEpoch++; /* flushes, loads and swaps replace values */
    if (!moduleEventListeners || listLength(moduleEventListeners) == 0) return;
    moduleEventData record;
    void *moduledata = nullptr;
    bool built = false;
    listIter li;
    listNode *ln;
    listRewind(moduleEventListeners, &li);
    while ((ln = listNext(&li))) {
        auto *el = (moduleEventListener *)listNodeValue(ln);
        if (el->event.id != eid) continue;
        if (eid == ZOLVAMODULE_EVENT_MODULE_CHANGE) {
            /* Not sent to the module loaded or unloaded. */
            auto *mc = (ZolvaModuleModuleChange *)data;
            if (!strcmp(mc->module_name, el->module->name)) continue;
        }
        if (!built) {
            moduledata = moduleEventDataFor(eid, data, &record);
            built = true;
        }
        /* Nested events get a client of their own too. */
        callbackClient cc(el->module->in_hook > 0, 0);
        ZolvaModuleCtx ctx;
        moduleCreateContext(&ctx, el->module, 0);
        ctx.client = cc.c;
        /* The callback may unsubscribe, freeing el. */
        ZolvaModule *module = el->module;
        // Counts this module's hook callbacks in progress, so an event raised from inside the
        // callback builds a nested callback client for it.
        module->in_hook++;
        // Every listener of the event gets the same moduledata; subid is widened to the callback's
        // uint64_t.
        el->callback(&ctx, el->event, (uint64_t)subid, moduledata);
        module->in_hook--;
        moduleFreeContext(&ctx);
    }
}

/* ------------------------------------------------------------------------ */
/* Command filters                                                          */
/* ------------------------------------------------------------------------ */

struct ZolvaModuleCommandFilter {
    ZolvaModule *module;
    ZolvaModuleCommandFilterFunc callback;
    int flags;
};

// What filter callbacks see: the client's argv and argc, which the ZM_CommandFilterArg* calls edit
// and moduleCallCommandFilters writes back.
struct ZolvaModuleCommandFilterCtx {
    robj **argv;
    int argc;
};

static list *moduleCommandFilters;
size_t moduleCommandFiltersListed = 0; /* its length, for the command path */

// The filter goes on the global list, run in registration order, and on the module's list; both
// hold the same pointer, freed once on unregister or unload.
ZolvaModuleCommandFilter *ZM_RegisterCommandFilter(ZolvaModuleCtx *ctx, ZolvaModuleCommandFilterFunc callback,
                                                   int flags) {
    auto *filter = (ZolvaModuleCommandFilter *)zmalloc(sizeof(ZolvaModuleCommandFilter));
    filter->module = ctx->module;
    filter->callback = callback;
    filter->flags = flags;
    listAddNodeTail(moduleCommandFilters, filter);
    moduleCommandFiltersListed = listLength(moduleCommandFilters);
    listAddNodeTail(ctx->module->filters, filter);
    return filter;
}

// Only the owning module may unregister; a filter not on the list returns ZOLVAMODULE_ERR.
int ZM_UnregisterCommandFilter(ZolvaModuleCtx *ctx, ZolvaModuleCommandFilter *filter) {
    if (filter->module != ctx->module) return ZOLVAMODULE_ERR;
    listNode *ln = listSearchKey(moduleCommandFilters, filter);
    if (!ln) return ZOLVAMODULE_ERR;
    listDelNode(moduleCommandFilters, ln);
    moduleCommandFiltersListed = listLength(moduleCommandFilters);
    ln = listSearchKey(ctx->module->filters, filter);
    if (ln) listDelNode(ctx->module->filters, ln);
    zfree(filter);
    return ZOLVAMODULE_OK;
}

// Each filter runs in order on one shared argv, so each sees the edits of those before it; the
// result then replaces the client's argv and argc.
void moduleCallCommandFilters(client *c) {
    if (!moduleCommandFilters || listLength(moduleCommandFilters) == 0) return;
    ZolvaModuleCommandFilterCtx filter = {c->argv, c->argc};
    listIter li;
    listNode *ln;
    listRewind(moduleCommandFilters, &li);
    while ((ln = listNext(&li))) {
        auto *f = (ZolvaModuleCommandFilter *)listNodeValue(ln);
        // A NOSELF filter is skipped while its own module's in_call is set.
        if ((f->flags & ZOLVAMODULE_CMDFILTER_NOSELF) && f->module->in_call) continue;
        f->callback(&filter);
    }
    if (filter.argv != c->argv) c->argv_sized = nullptr;
    c->argv = filter.argv;
    c->argc = filter.argc;
}

int ZM_CommandFilterArgsCount(ZolvaModuleCommandFilterCtx *fctx) { return fctx->argc; }

const ZolvaModuleString *ZM_CommandFilterArgGet(ZolvaModuleCommandFilterCtx *fctx, int pos) {
    // Out-of-range positions give null rather than an error.
    if (pos < 0 || pos >= fctx->argc) return nullptr;
    return fctx->argv[pos];
}

// pos may equal argc, to append. With argc 3 and pos 1 the new array is a0, arg, a1, a2 and argc
// becomes 4. arg is stored as given, with no reference added, and the old array is freed.
int ZM_CommandFilterArgInsert(ZolvaModuleCommandFilterCtx *fctx, int pos, ZolvaModuleString *arg) {
    if (pos < 0 || pos > fctx->argc) return ZOLVAMODULE_ERR;
    /* A fresh array: the parser may be recycling the old one's slots. */
    auto **argv = (robj **)zmalloc(sizeof(robj *) * (fctx->argc + 1));
    memcpy(argv, fctx->argv, sizeof(robj *) * pos);
    argv[pos] = arg;
    memcpy(argv + pos + 1, fctx->argv + pos, sizeof(robj *) * (fctx->argc - pos));
    zfree(fctx->argv);
    fctx->argv = argv;
    fctx->argc++;
    return ZOLVAMODULE_OK;
}

// The old argument loses a reference; the new one is stored without adding one.
int ZM_CommandFilterArgReplace(ZolvaModuleCommandFilterCtx *fctx, int pos, ZolvaModuleString *arg) {
    if (pos < 0 || pos >= fctx->argc) return ZOLVAMODULE_ERR;
    decrRefCount(fctx->argv[pos]);
    fctx->argv[pos] = arg;
    return ZOLVAMODULE_OK;
}

// Later arguments shift down one: argc 3, deleting position 0, leaves a1, a2 and argc 2. The array
// keeps its allocated size.
int ZM_CommandFilterArgDelete(ZolvaModuleCommandFilterCtx *fctx, int pos) {
    if (pos < 0 || pos >= fctx->argc) return ZOLVAMODULE_ERR;
    decrRefCount(fctx->argv[pos]);
    for (int j = pos; j < fctx->argc - 1; j++) fctx->argv[j] = fctx->argv[j + 1];
    fctx->argc--;
    return ZOLVAMODULE_OK;
}

/* ------------------------------------------------------------------------ */
/* Fork                                                                     */
/* ------------------------------------------------------------------------ */

static ZolvaModuleForkDoneHandler moduleForkDone;
static void *moduleForkDoneData;

// Returns the child's pid in the parent, 0 in the child, -1 on failure. Only the parent of a
// successful fork records cb and user_data, called once when the child ends.
int ZM_Fork(ZolvaModuleForkDoneHandler cb, void *user_data) {
    pid_t childpid = zolvaFork(CHILD_TYPE_MODULE);
    if (childpid == 0) {
        /* The child. */
    } else if (childpid == -1) {
        serverLog(LL_WARNING, "Can't fork for module: %s", strerror(errno));
    } else {
        serverLog(LL_VERBOSE, "Module fork started pid: %ld ", (long)childpid);
        moduleForkDone = cb;
        moduleForkDoneData = user_data;
    }
    return childpid;
}

// Reports progress to the parent over the child-info channel, from the child.
void ZM_SendChildHeartbeat(double progress) {
    sendChildInfoGeneric(CHILD_INFO_TYPE_CURRENT_INFO, 0, progress, "Module fork");
}

// Sends the child's copy-on-write size before leaving, so the parent can report it.
int ZM_ExitFromChild(int retcode) {
    sendChildCowInfo(CHILD_INFO_TYPE_MODULE_COW_SIZE, "Module fork");
    exitFromChild(retcode);
}

// Only a module-type child is killed; child_pid 0 or below means whichever module child runs. The
// wait loop reaps exactly that child, and the done handler is dropped, not called.
int ZM_KillForkChild(int child_pid) {
    if (server.child_type != CHILD_TYPE_MODULE || (child_pid > 0 && server.child_pid != child_pid))
        return ZOLVAMODULE_ERR;
    int statloc;
    kill(server.child_pid, SIGUSR1);
    while (waitpid(server.child_pid, &statloc, 0) != server.child_pid) {
    }
    resetChildState();
    moduleForkDone = nullptr;
    moduleForkDoneData = nullptr;
    return ZOLVAMODULE_OK;
}

// The recorded handler runs at most once, since it is cleared right after.
void ModuleForkDoneHandler(int exitcode, int bysignal) {
    serverLog(LL_NOTICE, "Module fork exited pid: %ld, retcode: %d, bysignal: %d", (long)server.child_pid, exitcode,
              bysignal);
    if (moduleForkDone) moduleForkDone(exitcode, bysignal, moduleForkDoneData);
    moduleForkDone = nullptr;
    moduleForkDoneData = nullptr;
}

/* ------------------------------------------------------------------------ */
/* Set-up and removal                                                       */
/* ------------------------------------------------------------------------ */

void moduleEventsInit(void) {
    // Must run before any module registers: the subscribe, timer, listener and filter calls use
    // these containers without null checks.
    moduleKeyspaceSubscribers = listCreate();
    moduleTimers = raxNew();
    moduleEventListeners = listCreate();
    moduleCommandFilters = listCreate();
}

/* Whether code lies in the module's library. */
static bool moduleOwnsCode(ZolvaModule *module, void *code) {
    // Compares the load base of the object holding ZolvaModule_OnLoad with that of the object
    // holding code; without a handle or that symbol the answer is false.
    void *entry = module->handle ? dlsym(module->handle, "ZolvaModule_OnLoad") : nullptr;
    Dl_info a, b;
    return entry && dladdr(entry, &a) && dladdr(code, &b) && a.dli_fbase == b.dli_fbase;
}

// Removes everything of the module held in this file: its fork child, keyspace subscribers,
// server-event listeners, command filters and timers, refreshing both exported counters.
void moduleUnregisterEventsOf(ZolvaModule *module) {
    /* Nobody would be told how the module's fork child ended: it ends now. */
    if (moduleForkDone && moduleOwnsCode(module, (void *)moduleForkDone)) ZM_KillForkChild(-1);
    listIter li;
    listNode *ln;
    listRewind(moduleKeyspaceSubscribers, &li);
    while ((ln = listNext(&li))) {
        auto *sub = (moduleKeyspaceSubscriber *)listNodeValue(ln);
        if (sub->module == module) {
            zfree(sub);
            listDelNode(moduleKeyspaceSubscribers, ln);
        }
    }
    moduleKeyspaceSubscribersListed = listLength(moduleKeyspaceSubscribers);
    listRewind(moduleEventListeners, &li);
    while ((ln = listNext(&li))) {
        auto *el = (moduleEventListener *)listNodeValue(ln);
        if (el->module == module) {
            zfree(el);
            listDelNode(moduleEventListeners, ln);
        }
    }
    listRewind(moduleCommandFilters, &li);
    while ((ln = listNext(&li))) {
        auto *f = (ZolvaModuleCommandFilter *)listNodeValue(ln);
        if (f->module == module) {
            zfree(f);
            listDelNode(moduleCommandFilters, ln);
        }
    }
    moduleCommandFiltersListed = listLength(moduleCommandFilters);
    // The filter records were freed by the loop above, so the module's own list is only emptied.
    listEmpty(module->filters);
    /* Timers of the module: their callbacks live in the library. */
    bool removed = true;
    // A rax iterator cannot go on after raxRemove, so each removal restarts the walk from the
    // first key; the loop ends after a walk that removes nothing.
    while (removed) {
        removed = false;
        raxIterator ri;
        raxStart(&ri, moduleTimers);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            auto *t = (ZolvaModuleTimer *)ri.data;
            if (t->module == module) {
                unsigned char k[8];
                memcpy(k, ri.key, 8);
                raxStop(&ri);
                raxRemove(moduleTimers, k, 8, nullptr);
                zfree(t);
                removed = true;
                break;
            }
        }
        if (!removed) raxStop(&ri);
    }
}
