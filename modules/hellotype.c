/* hellotype: a data type (a list of integers) saved in snapshots, rewritten
 * in the append-only file, digested, measured and copied; the count of
 * inserts ever made travels in the snapshot as the module's aux data. It
 * also counts the unlink and free-effort callbacks of its values, and
 * watches string keys named "watched:*", counting their events with a
 * ZM_Call of its own. */
#include <stdint.h>
#include <string.h>
#include "zolvamodule.h"

static ZolvaModuleType *HelloType;
static uint64_t Inserts; /* hellotype.insert calls, kept across restarts */
static long long Unlinks, FreeEfforts;

struct HelloList {
    int64_t *items;
    size_t len;
};

static struct HelloList *helloListNew(void) {
    struct HelloList *l = ZM_Alloc(sizeof(*l));
    l->items = NULL;
    l->len = 0;
    return l;
}

static void helloListPush(struct HelloList *l, int64_t v) {
    l->items = ZM_Realloc(l->items, sizeof(int64_t) * (l->len + 1));
    l->items[l->len++] = v;
}

static void HelloFree(void *value) {
    struct HelloList *l = value;
    ZM_Free(l->items);
    ZM_Free(l);
}

/* hellotype.insert key value */
static int InsertCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    long long v;
    if (ZM_StringToLongLong(argv[2], &v) != ZOLVAMODULE_OK) return ZM_ReplyWithError(ctx, "ERR invalid value");
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ | ZOLVAMODULE_WRITE);
    int type = ZM_KeyType(key);
    if (type != ZOLVAMODULE_KEYTYPE_EMPTY && ZM_ModuleTypeGetType(key) != HelloType)
        return ZM_ReplyWithError(ctx, "WRONGTYPE Operation against a key holding the wrong kind of value");
    struct HelloList *l;
    if (type == ZOLVAMODULE_KEYTYPE_EMPTY) {
        l = helloListNew();
        ZM_ModuleTypeSetValue(key, HelloType, l);
    } else {
        l = ZM_ModuleTypeGetValue(key);
    }
    helloListPush(l, v);
    Inserts++;
    ZM_ReplicateVerbatim(ctx);
    return ZM_ReplyWithLongLong(ctx, (long long)l->len);
}

/* hellotype.range key: every item. */
static int RangeCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 2) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    ZolvaModuleKey *key = ZM_OpenKey(ctx, argv[1], ZOLVAMODULE_READ);
    if (!key) return ZM_ReplyWithEmptyArray(ctx);
    if (ZM_ModuleTypeGetType(key) != HelloType)
        return ZM_ReplyWithError(ctx, "WRONGTYPE Operation against a key holding the wrong kind of value");
    struct HelloList *l = ZM_ModuleTypeGetValue(key);
    ZM_ReplyWithArray(ctx, (long)l->len);
    for (size_t j = 0; j < l->len; j++) ZM_ReplyWithLongLong(ctx, l->items[j]);
    return ZOLVAMODULE_OK;
}

/* hellotype.inserts: how many inserts were ever made. */
static int InsertsCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return ZM_WrongArity(ctx);
    return ZM_ReplyWithLongLong(ctx, (long long)Inserts);
}

static void *HelloLoad(ZolvaModuleIO *io, int encver) {
    if (encver != 0) return NULL;
    uint64_t n = ZM_LoadUnsigned(io);
    if (ZM_IsIOError(io) || n > (1u << 24)) return NULL;
    struct HelloList *l = helloListNew();
    for (uint64_t j = 0; j < n; j++) {
        int64_t v = ZM_LoadSigned(io);
        if (ZM_IsIOError(io)) {
            HelloFree(l);
            return NULL;
        }
        helloListPush(l, v);
    }
    /* A trailing string and double check the other item kinds. */
    size_t len;
    char *tag = ZM_LoadStringBuffer(io, &len);
    double d = ZM_LoadDouble(io);
    int ok = !ZM_IsIOError(io) && tag && len == 5 && !memcmp(tag, "hello", 5) && d == 0.5;
    if (tag) ZM_Free(tag);
    if (!ok) {
        HelloFree(l);
        return NULL;
    }
    return l;
}

static void HelloSave(ZolvaModuleIO *io, void *value) {
    struct HelloList *l = value;
    ZM_SaveUnsigned(io, l->len);
    for (size_t j = 0; j < l->len; j++) ZM_SaveSigned(io, l->items[j]);
    ZM_SaveStringBuffer(io, "hello", 5);
    ZM_SaveDouble(io, 0.5);
}

/* Asked before and after the keyspace; only the "after" call writes, so a
 * snapshot holds one aux record of this type. */
static void HelloAuxSave(ZolvaModuleIO *io, int when) {
    if (when == ZOLVAMODULE_AUX_AFTER_ZDB) ZM_SaveUnsigned(io, Inserts);
}

static int HelloAuxLoad(ZolvaModuleIO *io, int encver, int when) {
    if (encver != 0 || when != ZOLVAMODULE_AUX_AFTER_ZDB) return ZOLVAMODULE_ERR;
    uint64_t n = ZM_LoadUnsigned(io);
    if (ZM_IsIOError(io)) return ZOLVAMODULE_ERR;
    Inserts = n;
    return ZOLVAMODULE_OK;
}

static void *HelloCopy(ZolvaModuleString *fromkey, ZolvaModuleString *tokey, const void *value) {
    (void)fromkey, (void)tokey;
    const struct HelloList *from = value;
    struct HelloList *l = helloListNew();
    for (size_t j = 0; j < from->len; j++) helloListPush(l, from->items[j]);
    return l;
}

static size_t HelloFreeEffort(ZolvaModuleString *key, const void *value) {
    (void)key;
    FreeEfforts++;
    return ((const struct HelloList *)value)->len;
}

static void HelloUnlink(ZolvaModuleString *key, const void *value) {
    (void)key, (void)value;
    Unlinks++;
}

/* hellotype.stats: [unlink callbacks, free-effort callbacks]. */
static int StatsCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv;
    if (argc != 1) return ZM_WrongArity(ctx);
    ZM_ReplyWithArray(ctx, 2);
    ZM_ReplyWithLongLong(ctx, Unlinks);
    return ZM_ReplyWithLongLong(ctx, FreeEfforts);
}

/* Every event of a "watched:*" key counts in hellotype:events, through a
 * call of its own: its reply must not mix into a call that raised it. */
static int OnKeyspaceEvent(ZolvaModuleCtx *ctx, int type, const char *event, ZolvaModuleString *key) {
    (void)type, (void)event;
    size_t len;
    const char *k = ZM_StringPtrLen(key, &len);
    if (len < 8 || memcmp(k, "watched:", 8) != 0) return ZOLVAMODULE_OK;
    ZolvaModuleCallReply *r = ZM_Call(ctx, "INCR", "c", "hellotype:events");
    if (r) ZM_FreeCallReply(r);
    return ZOLVAMODULE_OK;
}

/* hellotype.callset key value: SET through ZM_Call, replying its reply. */
static int CallSetCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 3) return ZM_WrongArity(ctx);
    ZolvaModuleCallReply *r = ZM_Call(ctx, "SET", "ss", argv[1], argv[2]);
    if (!r) return ZM_ReplyWithError(ctx, "ERR call failed");
    int rc = ZM_ReplyWithCallReply(ctx, r);
    ZM_FreeCallReply(r);
    return rc;
}

static void HelloRewrite(ZolvaModuleIO *aof, ZolvaModuleString *key, void *value) {
    struct HelloList *l = value;
    for (size_t j = 0; j < l->len; j++) ZM_EmitAOF(aof, "HELLOTYPE.INSERT", "sl", key, (long long)l->items[j]);
}

static size_t HelloMemUsage(const void *value) {
    const struct HelloList *l = value;
    return sizeof(*l) + sizeof(int64_t) * l->len;
}

static void HelloDigest(ZolvaModuleDigest *md, void *value) {
    struct HelloList *l = value;
    for (size_t j = 0; j < l->len; j++) ZM_DigestAddLongLong(md, l->items[j]);
    ZM_DigestEndSequence(md);
}

int ZolvaModule_OnLoad(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    if (ZolvaModule_Init(ctx, "hellotype", 1, ZOLVAMODULE_APIVER_1) == ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    ZolvaModuleTypeMethods tm = {
        .version = ZOLVAMODULE_TYPE_METHOD_VERSION,
        .zdb_load = HelloLoad,
        .zdb_save = HelloSave,
        .aof_rewrite = HelloRewrite,
        .mem_usage = HelloMemUsage,
        .digest = HelloDigest,
        .free = HelloFree,
        .aux_load = HelloAuxLoad,
        .aux_save = HelloAuxSave,
        .aux_save_triggers = ZOLVAMODULE_AUX_BEFORE_ZDB | ZOLVAMODULE_AUX_AFTER_ZDB,
        .free_effort = HelloFreeEffort,
        .unlink = HelloUnlink,
        .copy = HelloCopy,
    };
    /* Names and versions the server must refuse. */
    if (ZM_CreateDataType(ctx, "hellotyp", 0, &tm) || ZM_CreateDataType(ctx, "hello typ", 0, &tm) ||
        ZM_CreateDataType(ctx, "hellotyp2", 1024, &tm))
        return ZOLVAMODULE_ERR;
    HelloType = ZM_CreateDataType(ctx, "hellotype", 0, &tm);
    if (HelloType == NULL) return ZOLVAMODULE_ERR;
    if (ZM_CreateDataType(ctx, "hellotype", 1, &tm) != NULL) return ZOLVAMODULE_ERR; /* name taken */
    if (ZM_CreateCommand(ctx, "hellotype.insert", InsertCommand, "write deny-oom", 1, 1, 1) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hellotype.range", RangeCommand, "readonly", 1, 1, 1) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hellotype.inserts", InsertsCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hellotype.stats", StatsCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hellotype.callset", CallSetCommand, "write", 1, 1, 1) == ZOLVAMODULE_ERR ||
        ZM_SubscribeToKeyspaceEvents(ctx, ZOLVAMODULE_NOTIFY_STRING, OnKeyspaceEvent) == ZOLVAMODULE_ERR)
        return ZOLVAMODULE_ERR;
    return ZOLVAMODULE_OK;
}
