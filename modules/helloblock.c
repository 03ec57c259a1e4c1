/* helloblock: commands that block their client and are unblocked from a
 * thread, from a timer, or when a key is signalled. */
#include <pthread.h>
#include <string.h>
#include <unistd.h>
#include "zolvamodule.h"

static int BlockReply(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    long long *v = ZM_GetBlockedClientPrivateData(ctx);
    return ZM_ReplyWithLongLong(ctx, v ? *v : -1);
}

static int BlockTimeout(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    return ZM_ReplyWithSimpleString(ctx, "Request timedout");
}

static void BlockFree(ZolvaModuleCtx *ctx, void *privdata) {
    (void)ctx;
    ZM_Free(privdata);
}

/* The thread replies through a thread-safe context (under the lock), then
 * unblocks with its result. */
static void *BlockThread(void *arg) {
    ZolvaModuleBlockedClient *bc = arg;
    ZolvaModuleCtx *ctx = ZM_GetThreadSafeContext(bc);
    ZM_ThreadSafeContextLock(ctx);
    ZM_ReplyWithArray(ctx, 2);
    ZM_ReplyWithCString(ctx, "from-thread");
    ZM_ThreadSafeContextUnlock(ctx);
    long long *v = ZM_Alloc(sizeof(*v));
    *v = 42;
    ZM_UnblockClient(bc, v);
    ZM_FreeThreadSafeContext(ctx);
    return NULL;
}

/* hello.thread: a thread replies "from-thread" and 42. */
static int ThreadCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    ZolvaModuleBlockedClient *bc = ZM_BlockClient(ctx, BlockReply, BlockTimeout, BlockFree, 0);
    pthread_t tid;
    if (pthread_create(&tid, NULL, BlockThread, bc) != 0) {
        ZM_AbortBlock(bc);
        return ZM_ReplyWithError(ctx, "ERR can't start thread");
    }
    pthread_detach(tid);
    return ZOLVAMODULE_OK;
}

static void UnblockTimer(ZolvaModuleCtx *ctx, void *data) {
    (void)ctx;
    ZolvaModuleBlockedClient *bc = data;
    long long *v = ZM_Alloc(sizeof(*v));
    *v = 7;
    ZM_UnblockClient(bc, v);
}

/* hello.timer ms: unblocked by a timer after ms. */
static int TimerCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long ms;
    if (argc != 2 || ZM_StringToLongLong(argv[1], &ms) != ZOLVAMODULE_OK) return ZM_WrongArity(ctx);
    ZolvaModuleBlockedClient *bc = ZM_BlockClient(ctx, BlockReply, BlockTimeout, BlockFree, 0);
    ZM_CreateTimer(ctx, ms, UnblockTimer, bc);
    return ZOLVAMODULE_OK;
}

/* hello.never ms: nobody unblocks it; the time-out replies. The module then
 * gives the handle back (as a thread would) from a timer. */
static void ReleaseTimer(ZolvaModuleCtx *ctx, void *data) {
    (void)ctx;
    ZM_UnblockClient(data, NULL);
}

static int NeverCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long ms;
    if (argc != 2 || ZM_StringToLongLong(argv[1], &ms) != ZOLVAMODULE_OK) return ZM_WrongArity(ctx);
    ZolvaModuleBlockedClient *bc = ZM_BlockClient(ctx, BlockReply, BlockTimeout, BlockFree, ms);
    ZM_CreateTimer(ctx, ms + 200, ReleaseTimer, bc);
    return ZOLVAMODULE_OK;
}

/* hello.waitkey key: blocks until the key holds a string, replies its value. */
static int WaitKeyReply(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argc;
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ);
    if (!key || ZM_KeyType(key) != ZOLVAMODULE_KEYTYPE_STRING) {
        ZM_CloseKey(key);
        return ZOLVAMODULE_ERR; /* keep waiting */
    }
    size_t len;
    char *p = ZM_StringDMA(key, &len, ZOLVAMODULE_READ);
    ZM_ReplyWithStringBuffer(ctx, p, len);
    ZM_CloseKey(key);
    return ZOLVAMODULE_OK;
}

static int WaitKeyCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 2) return ZM_WrongArity(ctx);
    if (WaitKeyReply(ctx, argv, argc) == ZOLVAMODULE_OK) return ZOLVAMODULE_OK;
    ZM_BlockClientOnKeys(ctx, WaitKeyReply, BlockTimeout, NULL, 0, argv + 1, 1, NULL);
    return ZOLVAMODULE_OK;
}

/* hello.signal key value: sets the key and signals it as ready. */
static int SignalCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 3) return ZM_WrongArity(ctx);
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_WRITE);
    ZM_StringSet(key, argv[2]);
    ZM_CloseKey(key);
    ZM_SignalKeyAsReady(ctx, argv[1]);
    return ZM_ReplyWithSimpleString(ctx, "OK");
}

int ZolvaModule_OnLoad(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    if (ZolvaModule_Init(ctx, "helloblock", 1, ZOLVAMODULE_APIVER_1) == ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    if (ZM_CreateCommand(ctx, "hello.thread", ThreadCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.timer", TimerCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.never", NeverCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.waitkey", WaitKeyCommand, "readonly", 1, 1, 1) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.signal", SignalCommand, "write", 1, 1, 1) == ZOLVAMODULE_ERR)
        return ZOLVAMODULE_ERR;
    return ZOLVAMODULE_OK;
}
