/* hellofilter: a command filter and event subscriptions. The filter turns
 * "hello.alias" into "PING" and drops every argument "@drop@"; keyspace
 * events on "watched:*" keys are counted into "events:count" (a change that
 * raises the same event again, so re-entry must not happen); module loads
 * and cron ticks are counted. */
#include <string.h>
#include "zolvamodule.h"

static long long moduleChanges, cronTicks;

static void Filter(ZolvaModuleCommandFilterCtx *fctx) {
    for (int j = ZM_CommandFilterArgsCount(fctx) - 1; j >= 0; j--) {
        size_t len;
        const char *s = ZM_StringPtrLen(ZM_CommandFilterArgGet(fctx, j), &len);
        if (len == 6 && !memcmp(s, "@drop@", 6)) ZM_CommandFilterArgDelete(fctx, j);
    }
    size_t len;
    const char *name = ZM_StringPtrLen(ZM_CommandFilterArgGet(fctx, 0), &len);
    if (len == 11 && !strncasecmp(name, "hello.alias", 11))
        ZM_CommandFilterArgReplace(fctx, 0, ZM_CreateString(NULL, "PING", 4));
}

static int OnKeyspace(ZolvaModuleCtx *ctx, int type, const char *event, ZolvaModuleString *key) {
    (void)type, (void)event;
    size_t len;
    const char *k = ZM_StringPtrLen(key, &len);
    if (len < 8 || memcmp(k, "watched:", 8)) return ZOLVAMODULE_OK;
    ZolvaModuleCallReply *r = ZM_Call(ctx, "INCR", "c", "events:count");
    if (r) ZM_FreeCallReply(r);
    /* Raises "set" on a watched key again: must not re-enter us. */
    r = ZM_Call(ctx, "SET", "cc", "watched:echo", "1");
    if (r) ZM_FreeCallReply(r);
    return ZOLVAMODULE_OK;
}

static void OnModuleChange(ZolvaModuleCtx *ctx, ZolvaModuleEvent e, uint64_t sub, void *data) {
    (void)ctx, (void)e, (void)sub, (void)data;
    moduleChanges++;
}

static void OnCron(ZolvaModuleCtx *ctx, ZolvaModuleEvent e, uint64_t sub, void *data) {
    (void)ctx, (void)e, (void)sub, (void)data;
    cronTicks++;
}

/* hellofilter.stats: module changes seen, whether cron ticks arrived. */
static int StatsCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    ZM_ReplyWithArray(ctx, 2);
    ZM_ReplyWithLongLong(ctx, moduleChanges);
    ZM_ReplyWithLongLong(ctx, cronTicks > 0);
    return ZOLVAMODULE_OK;
}

int ZolvaModule_OnLoad(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    if (ZolvaModule_Init(ctx, "hellofilter", 1, ZOLVAMODULE_APIVER_1) == ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    if (!ZM_RegisterCommandFilter(ctx, Filter, ZOLVAMODULE_CMDFILTER_NOSELF)) return ZOLVAMODULE_ERR;
    ZM_SubscribeToKeyspaceEvents(ctx, ZOLVAMODULE_NOTIFY_STRING, OnKeyspace);
    ZM_SubscribeToServerEvent(ctx, ZolvaModuleEvent_ModuleChange, OnModuleChange);
    ZM_SubscribeToServerEvent(ctx, ZolvaModuleEvent_CronLoop, OnCron);
    ZM_SetModuleOptions(ctx, ZOLVAMODULE_OPTIONS_HANDLE_IO_ERRORS);
    if (ZM_CreateCommand(ctx, "hellofilter.stats", StatsCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR)
        return ZOLVAMODULE_ERR;
    return ZOLVAMODULE_OK;
}
