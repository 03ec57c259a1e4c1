/* helloblock: commands that block their client and are unblocked from a
 * thread, from a timer, or when a key is signalled; timers looked at and
 * stopped; work in a forked child; a shared API of hellocmd used. */
#include <pthread.h>
#include <string.h>
#include <unistd.h>
#include "zolvamodule.h"

static int BlockReply(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    long long *v = ZM_GetBlockedClientPrivateData(ctx);
    if (v == NULL) return ZOLVAMODULE_OK; /* the thread replied already */
    return ZM_ReplyWithLongLong(ctx, *v);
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
 * unblocks without privdata: the reply callback has nothing to add. */
static void *BlockThread(void *arg) {
    ZolvaModuleBlockedClient *bc = arg;
    ZolvaModuleCtx *ctx = ZM_GetThreadSafeContext(bc);
    ZM_ThreadSafeContextLock(ctx);
    ZM_ReplyWithArray(ctx, 2);
    ZM_ReplyWithCString(ctx, "from-thread");
    ZM_ReplyWithLongLong(ctx, 42);
    ZM_ThreadSafeContextUnlock(ctx);
    ZM_UnblockClient(bc, NULL);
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

/* hello.timerstart ms: a timer whose data is a tag; replies its id. */
static const char timerTag[] = "timer-data";
static long long timersFired;

static void CountTimer(ZolvaModuleCtx *ctx, void *data) {
    (void)ctx, (void)data;
    timersFired++;
}

static int TimerStartCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long ms;
    if (argc != 2 || ZM_StringToLongLong(argv[1], &ms) != ZOLVAMODULE_OK) return ZM_WrongArity(ctx);
    return ZM_ReplyWithLongLong(ctx, (long long)ZM_CreateTimer(ctx, ms, CountTimer, (void *)timerTag));
}

/* hello.timerinfo id: [ms remaining, data] of a pending timer. */
static int TimerInfoCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long id;
    if (argc != 2 || ZM_StringToLongLong(argv[1], &id) != ZOLVAMODULE_OK) return ZM_WrongArity(ctx);
    uint64_t remaining;
    void *data;
    if (ZM_GetTimerInfo(ctx, (ZolvaModuleTimerID)id, &remaining, &data) == ZOLVAMODULE_ERR)
        return ZM_ReplyWithError(ctx, "ERR no such timer");
    ZM_ReplyWithArray(ctx, 2);
    ZM_ReplyWithLongLong(ctx, (long long)remaining);
    return ZM_ReplyWithCString(ctx, data);
}

/* hello.timerstop id: stops a pending timer, replies its data. */
static int TimerStopCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long id;
    if (argc != 2 || ZM_StringToLongLong(argv[1], &id) != ZOLVAMODULE_OK) return ZM_WrongArity(ctx);
    void *data;
    if (ZM_StopTimer(ctx, (ZolvaModuleTimerID)id, &data) == ZOLVAMODULE_ERR)
        return ZM_ReplyWithError(ctx, "ERR no such timer");
    return ZM_ReplyWithCString(ctx, data);
}

/* hello.timersfired: how many of hello.timerstart's timers went off. */
static int TimersFiredCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    return ZM_ReplyWithLongLong(ctx, timersFired);
}

/* hello.fork exitcode [ms]: a child that works ms (reporting progress) and
 * exits with exitcode; replies its pid. hello.forkdone: [children ended,
 * last exit code, last signal]. hello.killfork pid: stops it. */
static long long forksDone, forkExitcode = -1, forkSignal = -1;

static void ForkDone(int exitcode, int bysignal, void *data) {
    (void)data;
    forksDone++;
    forkExitcode = exitcode;
    forkSignal = bysignal;
}

static int ForkCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long code, ms = 0;
    if (argc < 2 || argc > 3 || ZM_StringToLongLong(argv[1], &code) != ZOLVAMODULE_OK ||
        (argc == 3 && ZM_StringToLongLong(argv[2], &ms) != ZOLVAMODULE_OK))
        return ZM_WrongArity(ctx);
    int pid = ZM_Fork(ForkDone, NULL);
    if (pid == -1) return ZM_ReplyWithError(ctx, "ERR fork failed");
    if (pid == 0) {
        for (long long t = 0; t < ms; t += 10) {
            ZM_SendChildHeartbeat((double)t / (double)ms);
            usleep(10000);
        }
        ZM_ExitFromChild((int)code);
    }
    return ZM_ReplyWithLongLong(ctx, pid);
}

static int ForkDoneCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    ZM_ReplyWithArray(ctx, 3);
    ZM_ReplyWithLongLong(ctx, forksDone);
    ZM_ReplyWithLongLong(ctx, forkExitcode);
    return ZM_ReplyWithLongLong(ctx, forkSignal);
}

static int KillForkCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long pid;
    if (argc != 2 || ZM_StringToLongLong(argv[1], &pid) != ZOLVAMODULE_OK) return ZM_WrongArity(ctx);
    if (ZM_KillForkChild((int)pid) == ZOLVAMODULE_ERR) return ZM_ReplyWithError(ctx, "ERR no such child");
    return ZM_ReplyWithSimpleString(ctx, "OK");
}

/* hello.useapi: the answer of hellocmd's shared API; from then on hellocmd
 * cannot be unloaded before this module. */
static int UseApiCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    int (*answer)(void) = (int (*)(void))ZM_GetSharedAPI(ctx, "hellocmd.answer");
    if (answer == NULL) return ZM_ReplyWithError(ctx, "ERR hellocmd.answer is not exported");
    return ZM_ReplyWithLongLong(ctx, answer());
}

int ZolvaModule_OnLoad(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    if (ZolvaModule_Init(ctx, "helloblock", 1, ZOLVAMODULE_APIVER_1) == ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    if (ZM_CreateCommand(ctx, "hello.thread", ThreadCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.timer", TimerCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.never", NeverCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.waitkey", WaitKeyCommand, "readonly", 1, 1, 1) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.signal", SignalCommand, "write", 1, 1, 1) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.timerstart", TimerStartCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.timerinfo", TimerInfoCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.timerstop", TimerStopCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.timersfired", TimersFiredCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.fork", ForkCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.forkdone", ForkDoneCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.killfork", KillForkCommand, "", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hello.useapi", UseApiCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR)
        return ZOLVAMODULE_ERR;
    return ZOLVAMODULE_OK;
}
