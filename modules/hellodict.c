/* hellodict: the service families of the API. A module dictionary of
 * strings with ordered walks (also while it changes), INFO sections of its
 * own, server-info snapshots, client authentication through a module user
 * and through ACL users, with the user-changed callback recorded, and
 * module messages between the nodes of a cluster. */
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include "zolvamodule.h"

static ZolvaModuleDict *Dict;    /* key -> value copy (ZM_Alloc'ed, with its length first) */
static ZolvaModuleUser *User;    /* "hellouser": on, every command and key */
static long long UserChanges;    /* user-changed callbacks run */
static unsigned long long LastChangedId;
static long long InfoCalls;

static int argIs(ZolvaModuleString *arg, const char *word) {
    size_t len;
    const char *p = ZM_StringPtrLen(arg, &len);
    return strlen(word) == len && !strncasecmp(p, word, len);
}

/* A stored value: its length, then its bytes. */
static void *valueNew(ZolvaModuleString *s) {
    size_t len;
    const char *p = ZM_StringPtrLen(s, &len);
    char *v = ZM_Alloc(sizeof(size_t) + len);
    memcpy(v, &len, sizeof(size_t));
    memcpy(v + sizeof(size_t), p, len);
    return v;
}

static int replyValue(ZolvaModuleCtx *ctx, void *v) {
    size_t len;
    memcpy(&len, v, sizeof(size_t));
    return ZM_ReplyWithStringBuffer(ctx, (char *)v + sizeof(size_t), len);
}

/* hd.set key value: 1 new, 0 replaced (DictReplace) | hd.setnx key value:
 * 1 set, 0 exists (DictSet) */
static int SetCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 3) return ZM_WrongArity(ctx);
    void *v = valueNew(argv[2]);
    if (argIs(argv[0], "hd.setnx")) {
        if (ZM_DictSet(Dict, argv[1], v) == ZOLVAMODULE_OK) return ZM_ReplyWithLongLong(ctx, 1);
        ZM_Free(v);
        return ZM_ReplyWithLongLong(ctx, 0);
    }
    int nokey;
    void *old = ZM_DictGet(Dict, argv[1], &nokey);
    int ret = ZM_DictReplace(Dict, argv[1], v);
    if (!nokey) ZM_Free(old);
    return ZM_ReplyWithLongLong(ctx, ret == ZOLVAMODULE_OK);
}

/* hd.get key | hd.del key | hd.size */
static int GetCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argIs(argv[0], "hd.size")) return ZM_ReplyWithLongLong(ctx, (long long)ZM_DictSize(Dict));
    if (argc != 2) return ZM_WrongArity(ctx);
    if (argIs(argv[0], "hd.del")) {
        void *old = NULL;
        if (ZM_DictDel(Dict, argv[1], &old) != ZOLVAMODULE_OK) return ZM_ReplyWithLongLong(ctx, 0);
        ZM_Free(old);
        return ZM_ReplyWithLongLong(ctx, 1);
    }
    int nokey;
    void *v = ZM_DictGet(Dict, argv[1], &nokey);
    return nokey ? ZM_ReplyWithNull(ctx) : replyValue(ctx, v);
}

/* hd.range op key count [rev] [delete|insert]: up to count keys from the
 * seek, forwards or backwards. "delete" removes each key as it is
 * returned, "insert" adds a key just after it: the walk goes on. */
static int RangeCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc < 4) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    long long count;
    if (ZM_StringToLongLong(argv[3], &count) != ZOLVAMODULE_OK) return ZM_ReplyWithError(ctx, "ERR bad count");
    int rev = 0, del = 0, ins = 0;
    for (int j = 4; j < argc; j++) {
        if (argIs(argv[j], "rev")) rev = 1;
        if (argIs(argv[j], "delete")) del = 1;
        if (argIs(argv[j], "insert")) ins = 1;
    }
    size_t oplen;
    const char *op = ZM_StringPtrLen(argv[1], &oplen);
    char opbuf[4];
    if (oplen >= sizeof(opbuf)) return ZM_ReplyWithError(ctx, "ERR bad op");
    memcpy(opbuf, op, oplen);
    opbuf[oplen] = 0;
    ZolvaModuleDictIter *it = ZM_DictIteratorStart(Dict, opbuf, argv[2]);
    ZM_ReplyWithArray(ctx, ZOLVAMODULE_POSTPONED_ARRAY_LEN);
    long n = 0;
    void *data;
    ZolvaModuleString *k;
    while (n < count && (k = rev ? ZM_DictPrev(ctx, it, &data) : ZM_DictNext(ctx, it, &data)) != NULL) {
        /* The iterator stands on the key it returned. */
        if (ZM_DictCompare(it, "==", k) != ZOLVAMODULE_OK) return ZM_ReplyWithError(ctx, "ERR compare");
        ZM_ReplyWithString(ctx, k);
        n++;
        if (del) {
            void *old;
            if (ZM_DictDel(Dict, k, &old) == ZOLVAMODULE_OK) ZM_Free(old);
        }
        if (ins) {
            ZolvaModuleString *nk = ZM_CreateStringPrintf(ctx, "%s~", ZM_StringPtrLen(k, NULL));
            void *v = valueNew(nk);
            if (ZM_DictSet(Dict, nk, v) != ZOLVAMODULE_OK) ZM_Free(v);
        }
    }
    ZM_DictIteratorStop(it);
    ZM_ReplySetArrayLength(ctx, n);
    return ZOLVAMODULE_OK;
}

/* ---- INFO -------------------------------------------------------------------- */

static void InfoFunc(ZolvaModuleInfoCtx *ctx, int for_crash_report) {
    (void)for_crash_report;
    InfoCalls++;
    ZM_InfoAddSection(ctx, "");
    ZM_InfoAddFieldLongLong(ctx, "keys", (long long)ZM_DictSize(Dict));
    ZM_InfoAddFieldCString(ctx, "name", "hello");
    ZM_InfoAddSection(ctx, "stats");
    ZM_InfoAddFieldULongLong(ctx, "user_changes", (unsigned long long)UserChanges);
    ZM_InfoAddFieldDouble(ctx, "ratio", 0.5);
    ZM_InfoBeginDictField(ctx, "shape");
    ZM_InfoAddFieldLongLong(ctx, "a", 1);
    ZM_InfoAddFieldCString(ctx, "b", "two");
    ZM_InfoEndDictField(ctx);
    /* Left open: closed by the server after the call. */
    ZM_InfoBeginDictField(ctx, "open");
    ZM_InfoAddFieldLongLong(ctx, "x", 9);
}

/* hd.serverinfo section field: [text, signed, unsigned, double] (null for
 * a field missing or not a number of that kind) */
static int ServerInfoCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc != 3) return ZM_WrongArity(ctx);
    ZM_AutoMemory(ctx);
    const char *section = ZM_StringPtrLen(argv[1], NULL);
    const char *field = ZM_StringPtrLen(argv[2], NULL);
    ZolvaModuleServerInfoData *data = ZM_GetServerInfo(ctx, section);
    ZolvaModuleString *text = ZM_ServerInfoGetField(ctx, data, field);
    const char *ctext = ZM_ServerInfoGetFieldC(data, field);
    if ((text == NULL) != (ctext == NULL)) return ZM_ReplyWithError(ctx, "ERR field views disagree");
    int err;
    ZM_ReplyWithArray(ctx, 4);
    if (text) ZM_ReplyWithString(ctx, text); else ZM_ReplyWithNull(ctx);
    long long s = ZM_ServerInfoGetFieldSigned(data, field, &err);
    if (err) ZM_ReplyWithNull(ctx); else ZM_ReplyWithLongLong(ctx, s);
    unsigned long long u = ZM_ServerInfoGetFieldUnsigned(data, field, &err);
    if (err) ZM_ReplyWithNull(ctx); else ZM_ReplyWithLongLong(ctx, (long long)u);
    double d = ZM_ServerInfoGetFieldDouble(data, field, &err);
    if (err) ZM_ReplyWithNull(ctx); else ZM_ReplyWithDouble(ctx, d);
    return ZOLVAMODULE_OK;
}

/* ---- Users ---------------------------------------------------------------------- */

static void UserChanged(uint64_t client_id, void *privdata) {
    (void)privdata;
    UserChanges++;
    LastChangedId = client_id;
}

/* hd.auth [aclname]: authenticates the caller as the module user, or as the
 * ACL user named; the client id */
static int AuthCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    uint64_t id = 0;
    int ret;
    if (argc == 2) {
        size_t len;
        const char *name = ZM_StringPtrLen(argv[1], &len);
        ret = ZM_AuthenticateClientWithACLUser(ctx, name, len, UserChanged, NULL, &id);
    } else {
        ret = ZM_AuthenticateClientWithUser(ctx, User, UserChanged, NULL, &id);
    }
    if (ret != ZOLVAMODULE_OK) return ZM_ReplyWithError(ctx, "ERR authentication refused");
    return ZM_ReplyWithLongLong(ctx, (long long)id);
}

/* hd.user acl <rule> | hd.user revoke (frees the user: its clients are
 * closed; a new one takes its place) | hd.user changes: [count, last id] |
 * hd.user deauth <client id> */
static int UserCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc < 2) return ZM_WrongArity(ctx);
    if (argIs(argv[1], "acl") && argc == 3) {
        return ZM_ReplyWithLongLong(ctx, ZM_SetModuleUserACL(User, ZM_StringPtrLen(argv[2], NULL)));
    }
    if (argIs(argv[1], "revoke")) {
        ZM_FreeModuleUser(User);
        User = ZM_CreateModuleUser("hellouser");
        return ZM_ReplyWithSimpleString(ctx, "OK");
    }
    if (argIs(argv[1], "changes")) {
        ZM_ReplyWithArray(ctx, 2);
        ZM_ReplyWithLongLong(ctx, UserChanges);
        return ZM_ReplyWithLongLong(ctx, (long long)LastChangedId);
    }
    if (argIs(argv[1], "deauth") && argc == 3) {
        long long id;
        if (ZM_StringToLongLong(argv[2], &id) != ZOLVAMODULE_OK) return ZM_ReplyWithError(ctx, "ERR bad id");
        return ZM_ReplyWithLongLong(ctx, ZM_DeauthenticateAndCloseClient(ctx, (uint64_t)id));
    }
    return ZM_ReplyWithError(ctx, "ERR unknown subcommand");
}

/* ---- Cluster ------------------------------------------------------------------------ */

#define MSG_TYPE 7
#define MAX_MSGS 16

static struct {
    char sender[ZOLVAMODULE_NODE_ID_LEN];
    uint8_t type;
    char payload[64];
    uint32_t len;
} Msgs[MAX_MSGS];
static int NumMsgs;

static void Receiver(ZolvaModuleCtx *ctx, const char *sender_id, uint8_t type, const unsigned char *payload,
                     uint32_t len) {
    (void)ctx;
    if (NumMsgs == MAX_MSGS) return;
    memcpy(Msgs[NumMsgs].sender, sender_id, ZOLVAMODULE_NODE_ID_LEN);
    Msgs[NumMsgs].type = type;
    Msgs[NumMsgs].len = len < sizeof(Msgs[0].payload) ? len : (uint32_t)sizeof(Msgs[0].payload);
    memcpy(Msgs[NumMsgs].payload, payload, Msgs[NumMsgs].len);
    NumMsgs++;
}

/* hd.cluster: [send to all, cluster size, my id or null, visible nodes] |
 * hd.cluster send <target|*> <payload> | hd.cluster received: [sender,
 * type, payload] each | hd.cluster nodes: [id, ip, port, flags, master id]
 * each | hd.cluster nofailover */
static int ClusterCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    if (argc >= 4 && argIs(argv[1], "send")) {
        size_t tlen, plen;
        const char *target = ZM_StringPtrLen(argv[2], &tlen);
        const char *payload = ZM_StringPtrLen(argv[3], &plen);
        int all = tlen == 1 && target[0] == '*';
        return ZM_ReplyWithLongLong(ctx, ZM_SendClusterMessage(ctx, all ? NULL : target, MSG_TYPE,
                                                               (const unsigned char *)payload, (uint32_t)plen));
    }
    if (argc == 2 && argIs(argv[1], "received")) {
        ZM_ReplyWithArray(ctx, NumMsgs);
        for (int j = 0; j < NumMsgs; j++) {
            ZM_ReplyWithArray(ctx, 3);
            ZM_ReplyWithStringBuffer(ctx, Msgs[j].sender, ZOLVAMODULE_NODE_ID_LEN);
            ZM_ReplyWithLongLong(ctx, Msgs[j].type);
            ZM_ReplyWithStringBuffer(ctx, Msgs[j].payload, Msgs[j].len);
        }
        return ZOLVAMODULE_OK;
    }
    if (argc == 2 && argIs(argv[1], "nofailover")) {
        ZM_SetClusterFlags(ctx, ZOLVAMODULE_CLUSTER_FLAG_NO_FAILOVER);
        return ZM_ReplyWithSimpleString(ctx, "OK");
    }
    size_t n = 7;
    char **ids = ZM_GetClusterNodesList(ctx, &n);
    if (argc == 2 && argIs(argv[1], "nodes")) {
        ZM_ReplyWithArray(ctx, (long)n);
        for (size_t j = 0; j < n; j++) {
            char ip[46], master[ZOLVAMODULE_NODE_ID_LEN];
            int port = 0, flags = 0;
            if (ZM_GetClusterNodeInfo(ctx, ids[j], ip, master, &port, &flags) != ZOLVAMODULE_OK) {
                ZM_ReplyWithNull(ctx);
                continue;
            }
            ZM_ReplyWithArray(ctx, 5);
            ZM_ReplyWithStringBuffer(ctx, ids[j], ZOLVAMODULE_NODE_ID_LEN);
            ZM_ReplyWithCString(ctx, ip);
            ZM_ReplyWithLongLong(ctx, port);
            ZM_ReplyWithLongLong(ctx, flags);
            ZM_ReplyWithStringBuffer(ctx, master, master[0] ? ZOLVAMODULE_NODE_ID_LEN : 0);
        }
        ZM_FreeClusterNodesList(ids);
        return ZOLVAMODULE_OK;
    }
    ZM_FreeClusterNodesList(ids);
    const char *myid = ZM_GetMyClusterID();
    ZM_ReplyWithArray(ctx, 4);
    ZM_ReplyWithLongLong(ctx, ZM_SendClusterMessage(ctx, NULL, MSG_TYPE, (const unsigned char *)"x", 1));
    ZM_ReplyWithLongLong(ctx, (long long)ZM_GetClusterSize());
    if (myid) ZM_ReplyWithStringBuffer(ctx, myid, ZOLVAMODULE_NODE_ID_LEN); else ZM_ReplyWithNull(ctx);
    return ZM_ReplyWithLongLong(ctx, (long long)n);
}

int ZolvaModule_OnLoad(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv;
    (void)argc;
    if (ZolvaModule_Init(ctx, "hellodict", 1, ZOLVAMODULE_APIVER_1) == ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    Dict = ZM_CreateDict(NULL);
    User = ZM_CreateModuleUser("hellouser");
    ZM_SetModuleUserACL(User, "on");
    ZM_SetModuleUserACL(User, "allcommands");
    ZM_SetModuleUserACL(User, "allkeys");
    if (ZM_RegisterInfoFunc(ctx, InfoFunc) == ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    ZM_RegisterClusterMessageReceiver(ctx, MSG_TYPE, Receiver); /* nothing outside cluster mode */
    struct {
        const char *name;
        ZolvaModuleCmdFunc fn;
        const char *flags;
    } cmds[] = {
        {"hd.set", SetCommand, "readonly"},    {"hd.setnx", SetCommand, "readonly"},
        {"hd.get", GetCommand, "readonly"},    {"hd.del", GetCommand, "readonly"},
        {"hd.size", GetCommand, "readonly"},   {"hd.range", RangeCommand, "readonly"},
        {"hd.serverinfo", ServerInfoCommand, "readonly"},
        {"hd.auth", AuthCommand, "readonly no-auth"}, {"hd.user", UserCommand, "readonly"},
        {"hd.cluster", ClusterCommand, "readonly"},
    };
    for (size_t j = 0; j < sizeof(cmds) / sizeof(cmds[0]); j++)
        if (ZM_CreateCommand(ctx, cmds[j].name, cmds[j].fn, cmds[j].flags, 0, 0, 0) == ZOLVAMODULE_ERR)
            return ZOLVAMODULE_ERR;
    return ZOLVAMODULE_OK;
}

/* The dictionary's values go with the module; its clients were told. */
int ZolvaModule_OnUnload(ZolvaModuleCtx *ctx) {
    (void)ctx;
    ZolvaModuleDictIter *it = ZM_DictIteratorStartC(Dict, "^", NULL, 0);
    void *data;
    while (ZM_DictNextC(it, NULL, &data)) ZM_Free(data);
    ZM_DictIteratorStop(it);
    ZM_FreeDict(NULL, Dict);
    return ZOLVAMODULE_OK;
}
