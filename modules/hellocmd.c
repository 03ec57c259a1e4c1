/* hellocmd: commands replying every kind of reply, calling server commands
 * and replicating what they do. */
#include <string.h>
#include "zolvamodule.h"

/* hello.reply <kind>: one reply of the kind named. */
static int ReplyCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 2) return ZM_WrongArity(ctx);
    const char *kind = ZM_StringPtrLen(argv[1], NULL);
    if (!strcmp(kind, "longlong")) return ZM_ReplyWithLongLong(ctx, -42);
    if (!strcmp(kind, "error")) return ZM_ReplyWithError(ctx, "ERR something went wrong");
    if (!strcmp(kind, "simple")) return ZM_ReplyWithSimpleString(ctx, "fine");
    if (!strcmp(kind, "string")) return ZM_ReplyWithString(ctx, argv[1]);
    if (!strcmp(kind, "empty")) return ZM_ReplyWithEmptyString(ctx);
    if (!strcmp(kind, "verbatim")) return ZM_ReplyWithVerbatimString(ctx, "txtval", 6);
    if (!strcmp(kind, "buffer")) return ZM_ReplyWithStringBuffer(ctx, "a\0b", 3);
    if (!strcmp(kind, "cstring")) return ZM_ReplyWithCString(ctx, "cstr");
    if (!strcmp(kind, "null")) return ZM_ReplyWithNull(ctx);
    if (!strcmp(kind, "nullarray")) return ZM_ReplyWithNullArray(ctx);
    if (!strcmp(kind, "emptyarray")) return ZM_ReplyWithEmptyArray(ctx);
    if (!strcmp(kind, "double")) return ZM_ReplyWithDouble(ctx, 3.5);
    if (!strcmp(kind, "longdouble")) return ZM_ReplyWithLongDouble(ctx, 2.25L);
    if (!strcmp(kind, "array")) {
        ZM_ReplyWithArray(ctx, 2);
        ZM_ReplyWithLongLong(ctx, 1);
        ZM_ReplyWithCString(ctx, "two");
        return ZOLVAMODULE_OK;
    }
    if (!strcmp(kind, "postponed")) {
        /* Nested deferred lengths, closed innermost first. */
        ZM_ReplyWithArray(ctx, ZOLVAMODULE_POSTPONED_ARRAY_LEN);
        ZM_ReplyWithLongLong(ctx, 1);
        ZM_ReplyWithArray(ctx, ZOLVAMODULE_POSTPONED_ARRAY_LEN);
        ZM_ReplyWithLongLong(ctx, 2);
        ZM_ReplyWithLongLong(ctx, 3);
        ZM_ReplySetArrayLength(ctx, 2);
        ZM_ReplySetArrayLength(ctx, 2);
        return ZOLVAMODULE_OK;
    }
    return ZM_ReplyWithError(ctx, "ERR unknown reply kind");
}

/* hello.call <format> <command> [args...]: runs the command with ZM_Call and
 * replies its reply, or an error naming errno's meaning. Format "v" passes
 * the arguments as a vector, "!v" replicates as well. */
static int CallCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc < 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    const char *fmt = ZM_StringPtrLen(argv[1], NULL);
    const char *cmd = ZM_StringPtrLen(argv[2], NULL);
    ZolvaModuleCallReply *reply = ZM_Call(ctx, cmd, fmt, argv + 3, (size_t)(argc - 3));
    if (!reply) return ZM_ReplyWithError(ctx, "ERR call failed");
    return ZM_ReplyWithCallReply(ctx, reply);
}

/* hello.calltypes: reply types of a few calls, read through the call reply API. */
static int CallTypesCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZolvaModuleCallReply *r[5];
    r[0] = ZM_Call(ctx, "PING", "");
    r[1] = ZM_Call(ctx, "INCRBY", "cl", "hello:counter", 5LL);
    r[2] = ZM_Call(ctx, "GET", "c", "hello:missing");
    r[3] = ZM_Call(ctx, "MGET", "cc", "hello:counter", "hello:missing");
    r[4] = ZM_Call(ctx, "LPUSH", "cc", "hello:counter", "x");
    ZM_ReplyWithArray(ctx, 7);
    for (int j = 0; j < 5; j++) ZM_ReplyWithLongLong(ctx, ZM_CallReplyType(r[j]));
    ZM_ReplyWithLongLong(ctx, ZM_CallReplyInteger(r[1]));
    ZolvaModuleCallReply *e = ZM_CallReplyArrayElement(r[3], 0);
    ZolvaModuleString *s = ZM_CreateStringFromCallReply(e);
    return ZM_ReplyWithString(ctx, s);
}

/* hello.badcall: the errno of failed calls: unknown command, wrong arity, bad format. */
#include <errno.h>
static int BadCallCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    int codes[3];
    errno = 0;
    codes[0] = ZM_Call(ctx, "NOSUCHCOMMAND", "") == NULL && errno == ENOENT;
    errno = 0;
    codes[1] = ZM_Call(ctx, "GET", "") == NULL && errno == EINVAL;
    errno = 0;
    codes[2] = ZM_Call(ctx, "GET", "x", "k") == NULL && errno == EBADF;
    ZM_ReplyWithArray(ctx, 3);
    for (int j = 0; j < 3; j++) ZM_ReplyWithLongLong(ctx, codes[j]);
    return ZOLVAMODULE_OK;
}

/* hello.repl key value: sets through ZM_Call with "!" and replicates an INCR. */
static int ReplCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZM_Call(ctx, "SET", "!ss", argv[1], argv[2]);
    ZM_Call(ctx, "INCR", "c", "hello:unreplicated");
    ZM_Replicate(ctx, "INCR", "c", "hello:replicated");
    ZM_Call(ctx, "INCR", "c", "hello:replicated");
    return ZM_ReplyWithSimpleString(ctx, "OK");
}

/* hello.get key: one read through the key API (the benchmark's command). */
static int GetCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 2) return ZM_WrongArity(ctx);
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ);
    if (!key) return ZM_ReplyWithNull(ctx);
    if (ZM_KeyType(key) != ZOLVAMODULE_KEYTYPE_STRING) {
        ZM_CloseKey(key);
        return ZM_ReplyWithError(ctx, "WRONGTYPE Operation against a key holding the wrong kind of value");
    }
    size_t len;
    char *p = ZM_StringDMA(key, &len, ZOLVAMODULE_READ);
    ZM_ReplyWithStringBuffer(ctx, p, len);
    ZM_CloseKey(key);
    return ZOLVAMODULE_OK;
}

/* hello.set key value: a write through the key API; a read-only handle refuses. */
static int SetCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZolvaModuleKey *ro = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ);
    int refused = ro ? ZM_StringSet(ro, argv[2]) == ZOLVAMODULE_ERR : 1;
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_WRITE);
    ZM_StringSet(key, argv[2]);
    ZM_ReplicateVerbatim(ctx);
    return ZM_ReplyWithLongLong(ctx, refused);
}

/* hello.keys <n> key1 .. keyn rest...: keys reported through the key API. */
static int KeysCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long n;
    if (argc < 2 || ZM_StringToLongLong(argv[1], &n) != ZOLVAMODULE_OK || n < 0 || n > argc - 2)
        return ZM_IsKeysPositionRequest(ctx) ? ZOLVAMODULE_OK : ZM_WrongArity(ctx);
    if (ZM_IsKeysPositionRequest(ctx)) {
        for (int j = 0; j < n; j++) ZM_KeyAtPos(ctx, 2 + j);
        return ZOLVAMODULE_OK;
    }
    return ZM_ReplyWithLongLong(ctx, n);
}

/* hello.pool: pool allocations of odd sizes, freed with the context. */
static int PoolCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    size_t total = 0;
    for (int j = 1; j < 2000; j += 7) {
        char *p = ZM_PoolAlloc(ctx, (size_t)j);
        memset(p, 'x', (size_t)j);
        total += (size_t)j;
    }
    return ZM_ReplyWithLongLong(ctx, (long long)total);
}

/* hello.info: the module's view of the server. */
static int InfoCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    ZM_ReplyWithArray(ctx, 4);
    ZM_ReplyWithLongLong(ctx, ZM_GetServerVersion());
    ZM_ReplyWithLongLong(ctx, ZM_GetContextFlags(ctx));
    ZM_ReplyWithLongLong(ctx, ZM_GetContextFlagsAll());
    ZM_ReplyWithLongLong(ctx, ZM_GetKeyspaceNotificationFlagsAll());
    return ZOLVAMODULE_OK;
}

/* hello.stoptimer id: another module's timer is not ours to stop (1: refused). */
static int StopTimerCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    long long id;
    if (argc != 2 || ZM_StringToLongLong(argv[1], &id) != ZOLVAMODULE_OK) return ZM_WrongArity(ctx);
    int refused = ZM_StopTimer(ctx, (ZolvaModuleTimerID)id, NULL) == ZOLVAMODULE_ERR &&
                  ZM_GetTimerInfo(ctx, (ZolvaModuleTimerID)id, NULL, NULL) == ZOLVAMODULE_ERR;
    return ZM_ReplyWithLongLong(ctx, refused);
}

/* The shared API other modules may use (helloblock's hello.useapi). */
static int Answer(void) { return 42; }

int ZolvaModule_OnLoad(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (ZolvaModule_Init(ctx, "hellocmd", 3, ZOLVAMODULE_APIVER_1) == ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    /* Arguments: "fail" makes the load fail after registering a command. */
    if (argc == 1 && !strcmp(ZM_StringPtrLen(argv[0], NULL), "fail")) {
        ZM_CreateCommand(ctx, "hello.orphan", ReplyCommand, "", 0, 0, 0);
        return ZOLVAMODULE_ERR;
    }
    struct {
        const char *name;
        ZolvaModuleCmdFunc f;
        const char *flags;
        int first, last, step;
    } cmds[] = {
        {"hello.reply", ReplyCommand, "fast", 0, 0, 0},
        {"hello.call", CallCommand, "write", 0, 0, 0},
        {"hello.calltypes", CallTypesCommand, "write", 0, 0, 0},
        {"hello.badcall", BadCallCommand, "readonly", 0, 0, 0},
        {"hello.repl", ReplCommand, "write deny-oom", 1, 1, 1},
        {"hello.get", GetCommand, "readonly fast", 1, 1, 1},
        {"hello.set", SetCommand, "write deny-oom", 1, 1, 1},
        {"hello.keys", KeysCommand, "readonly getkeys-api", 0, 0, 0},
        {"hello.pool", PoolCommand, "readonly", 0, 0, 0},
        {"hello.info", InfoCommand, "readonly", 0, 0, 0},
        {"hello.stoptimer", StopTimerCommand, "", 0, 0, 0},
    };
    for (size_t j = 0; j < sizeof(cmds) / sizeof(cmds[0]); j++)
        if (ZM_CreateCommand(ctx, cmds[j].name, cmds[j].f, cmds[j].flags, cmds[j].first, cmds[j].last,
                             cmds[j].step) == ZOLVAMODULE_ERR)
            return ZOLVAMODULE_ERR;
    if (ZM_ExportSharedAPI(ctx, "hellocmd.answer", (void *)Answer) == ZOLVAMODULE_ERR ||
        ZM_ExportSharedAPI(ctx, "hellocmd.answer", (void *)Answer) != ZOLVAMODULE_ERR) /* the name is taken */
        return ZOLVAMODULE_ERR;
    /* What must be refused: a taken name, an unknown flag word. */
    if (ZM_CreateCommand(ctx, "get", GetCommand, "readonly", 1, 1, 1) != ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    if (ZM_CreateCommand(ctx, "hello.bad", GetCommand, "readonly bogus", 1, 1, 1) != ZOLVAMODULE_ERR)
        return ZOLVAMODULE_ERR;
    return ZOLVAMODULE_OK;
}
