/* hellofilter: a command filter and event subscriptions. The filter turns
 * "hello.alias" into "PING" and drops every argument "@drop@"; keyspace
 * events on "watched:*" keys are counted into "events:count" (a change that
 * raises the same event again, so re-entry must not happen); every server
 * event but the cron tick is recorded as a line of text, which
 * hellofilter.events hands out (and forgets); cron ticks are counted. */
#include <stdio.h>
#include <string.h>
#include "zolvamodule.h"

/* moduleChanges counts the module-change events OnServerEvent sees, and cronTicks counts cron-loop
   callbacks. StatsCommand only reports whether cronTicks is above zero, because the tick rate
   varies. */
static long long moduleChanges, cronTicks;
/* A growable array of lines copied with ZM_Strdup. Record appends to it, and EventsCommand frees
   each line and empties it while keeping the capacity. */
static char **eventLog;
static size_t eventCount, eventCap;

static void Filter(ZolvaModuleCommandFilterCtx *fctx) {
    /* Walks from the last argument down, so a deletion at j only shifts entries already visited.
       With [SET, @drop@, @drop@], index 2 goes first, then index 1, and none is skipped. */
    for (int j = ZM_CommandFilterArgsCount(fctx) - 1; j >= 0; j--) {
        size_t len;
        const char *s = ZM_StringPtrLen(ZM_CommandFilterArgGet(fctx, j), &len);
        /* The length check comes first, so memcmp never compares past a shorter argument and
           "@drop@x" is kept. */
        if (len == 6 && !memcmp(s, "@drop@", 6)) ZM_CommandFilterArgDelete(fctx, j);
    }
    size_t len;
    const char *name = ZM_StringPtrLen(ZM_CommandFilterArgGet(fctx, 0), &len);
    /* The name compare ignores case and needs exactly 11 bytes, so "HELLO.ALIAS" becomes PING but
       "hello.aliases" does not. */
    if (len == 11 && !strncasecmp(name, "hello.alias", 11))
        ZM_CommandFilterArgReplace(fctx, 0, ZM_CreateString(NULL, "PING", 4));
}

static int OnKeyspace(ZolvaModuleCtx *ctx, int type, const char *event, ZolvaModuleString *key) {
    (void)type, (void)event;
    size_t len;
    const char *k = ZM_StringPtrLen(key, &len);
    /* Returns early for any key that lacks the "watched:" prefix, including keys shorter than it.
       This stops the INCR of "events:count" below from counting itself. */
    if (len < 8 || memcmp(k, "watched:", 8)) return ZOLVAMODULE_OK;
    /* A NULL reply is ignored, and any other reply is freed here at once. */
    ZolvaModuleCallReply *r = ZM_Call(ctx, "INCR", "c", "events:count");
    if (r) ZM_FreeCallReply(r);
    /* Raises "set" on a watched key again: must not re-enter us. */
    r = ZM_Call(ctx, "SET", "cc", "watched:echo", "1");
    if (r) ZM_FreeCallReply(r);
    return ZOLVAMODULE_OK;
}

static void Record(const char *line) {
    /* On the first call eventCap is 0 and becomes 16. After that it doubles (16, 32, 64), so
       appends stay cheap as the log grows. */
    if (eventCount == eventCap) {
        eventCap = eventCap ? eventCap * 2 : 16;
        eventLog = ZM_Realloc(eventLog, eventCap * sizeof(*eventLog));
    }
    /* The caller's line is a stack buffer, so a heap copy is stored. EventsCommand frees it. */
    eventLog[eventCount++] = ZM_Strdup(line);
}

/* One line per event: its name, the sub-event's, and what its data says. */
static void OnServerEvent(ZolvaModuleCtx *ctx, ZolvaModuleEvent e, uint64_t sub, void *data) {
    /* Rows are indexed by event id through designated initializers, so any id or sub-event not
       listed holds NULL. */
    static const char *const subs[][5] = {
        [ZOLVAMODULE_EVENT_PERSISTENCE] = {"zdb-start", "aof-start", "sync-zdb-start", "ended", "failed"},
        [ZOLVAMODULE_EVENT_FLUSHDB] = {"start", "end"},
        [ZOLVAMODULE_EVENT_LOADING] = {"zdb-start", "aof-start", "repl-start", "ended", "failed"},
        [ZOLVAMODULE_EVENT_CLIENT_CHANGE] = {"connected", "disconnected"},
        [ZOLVAMODULE_EVENT_REPLICA_CHANGE] = {"online", "offline"},
        [ZOLVAMODULE_EVENT_MASTER_LINK_CHANGE] = {"up", "down"},
        [ZOLVAMODULE_EVENT_MODULE_CHANGE] = {"loaded", "unloaded"},
        [ZOLVAMODULE_EVENT_LOADING_PROGRESS] = {"zdb", "aof"},
        [ZOLVAMODULE_EVENT_REPL_BACKUP] = {"create", "restore", "discard"},
        [ZOLVAMODULE_EVENT_FORK_CHILD] = {"born", "died"},
    };
    char line[256];
    /* Out-of-range ids, a sub-event of 5 or more, or a NULL entry give "". For example, FLUSHDB
       with sub 1 gives "end", and with sub 2 it gives "". */
    const char *subname = (e.id < sizeof(subs) / sizeof(subs[0]) && sub < 5 && subs[e.id][sub]) ? subs[e.id][sub] : "";
    switch (e.id) {
    /* The data pointer's type depends on the event, so each case casts it to the struct of its own
       event. */
    case ZOLVAMODULE_EVENT_REPLICATION_ROLE_CHANGED: {
        ZolvaModuleReplicationInfo *ri = data;
        if (sub == ZOLVAMODULE_EVENT_REPLROLECHANGED_NOW_MASTER)
            snprintf(line, sizeof(line), "role master master=%d", ri->master);
        else
            snprintf(line, sizeof(line), "role replica master=%d port=%d", ri->master, ri->masterport);
        break;
    }
    case ZOLVAMODULE_EVENT_PERSISTENCE: snprintf(line, sizeof(line), "persistence %s", subname); break;
    case ZOLVAMODULE_EVENT_FLUSHDB: {
        ZolvaModuleFlushInfo *fi = data;
        snprintf(line, sizeof(line), "flushdb %s db=%d sync=%d", subname, fi->dbnum, fi->sync);
        break;
    }
    case ZOLVAMODULE_EVENT_LOADING: snprintf(line, sizeof(line), "loading %s", subname); break;
    case ZOLVAMODULE_EVENT_CLIENT_CHANGE: {
        ZolvaModuleClientInfo *ci = data;
        snprintf(line, sizeof(line), "client %s id=%llu", subname, (unsigned long long)ci->id);
        break;
    }
    case ZOLVAMODULE_EVENT_SHUTDOWN:
        /* Nobody will ask for the record: the log outlives us. */
        ZM_Log(ctx, "notice", "hellofilter saw the shutdown event");
        snprintf(line, sizeof(line), "shutdown");
        break;
    case ZOLVAMODULE_EVENT_REPLICA_CHANGE: snprintf(line, sizeof(line), "replica %s", subname); break;
    case ZOLVAMODULE_EVENT_MASTER_LINK_CHANGE: snprintf(line, sizeof(line), "masterlink %s", subname); break;
    case ZOLVAMODULE_EVENT_MODULE_CHANGE: {
        ZolvaModuleModuleChange *mc = data;
        moduleChanges++;
        snprintf(line, sizeof(line), "module %s %s %d", subname, mc->module_name, (int)mc->module_version);
        break;
    }
    case ZOLVAMODULE_EVENT_LOADING_PROGRESS: {
        ZolvaModuleLoadingProgress *lp = data;
        /* A reading counts as valid when hz is positive and progress lies from -1 to 100. Anything
           else adds " invalid" to the line. */
        int valid = lp->hz > 0 && lp->progress >= -1 && lp->progress <= 100;
        snprintf(line, sizeof(line), "progress %s%s", subname, valid ? "" : " invalid");
        /* Once per load: how often it comes depends on the file's size. */
        if (eventCount && !strcmp(eventLog[eventCount - 1], line)) return;
        break;
    }
    case ZOLVAMODULE_EVENT_SWAPDB: {
        ZolvaModuleSwapDbInfo *si = data;
        snprintf(line, sizeof(line), "swapdb %d %d", si->dbnum_first, si->dbnum_second);
        break;
    }
    case ZOLVAMODULE_EVENT_REPL_BACKUP: snprintf(line, sizeof(line), "backup %s", subname); break;
    case ZOLVAMODULE_EVENT_FORK_CHILD: snprintf(line, sizeof(line), "fork %s", subname); break;
    /* Events without a case of their own are recorded by their numeric id and sub-event. */
    default: snprintf(line, sizeof(line), "event %llu %llu", (unsigned long long)e.id, (unsigned long long)sub);
    }
    Record(line);
}

static void OnCron(ZolvaModuleCtx *ctx, ZolvaModuleEvent e, uint64_t sub, void *data) {
    (void)ctx, (void)e, (void)sub, (void)data;
    cronTicks++;
}

/* hellofilter.events: the events recorded since the last call, oldest first. */
static int EventsCommand(ZolvaModuleCtx *ctx, ZolvaModuleString **argv, int argc) {
    (void)argv, (void)argc;
    /* The count is known in advance, so the array length is fixed before any element. Each line is
       freed right after it is replied. */
    ZM_ReplyWithArray(ctx, (long)eventCount);
    for (size_t j = 0; j < eventCount; j++) {
        ZM_ReplyWithCString(ctx, eventLog[j]);
        ZM_Free(eventLog[j]);
    }
    /* Resetting the count makes each call return only the lines recorded since the previous call. */
    eventCount = 0;
    return ZOLVAMODULE_OK;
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
    /* NOSELF leaves commands this module calls itself unfiltered. A zero result fails the load. */
    if (!ZM_RegisterCommandFilter(ctx, Filter, ZOLVAMODULE_CMDFILTER_NOSELF)) return ZOLVAMODULE_ERR;
    ZM_SubscribeToKeyspaceEvents(ctx, ZOLVAMODULE_NOTIFY_STRING, OnKeyspace);
    /* Every event id below _ZOLVAMODULE_EVENT_NEXT is subscribed with version 1. The cron loop
       goes to OnCron and every other event to OnServerEvent, and any refusal fails the load. */
    for (uint64_t id = 0; id < _ZOLVAMODULE_EVENT_NEXT; id++) {
        ZolvaModuleEvent e = {id, 1};
        if (ZM_SubscribeToServerEvent(ctx, e, id == ZOLVAMODULE_EVENT_CRON_LOOP ? OnCron : OnServerEvent) ==
            ZOLVAMODULE_ERR)
            return ZOLVAMODULE_ERR;
    }
    ZolvaModuleEvent beyond = {_ZOLVAMODULE_EVENT_NEXT, 1};
    /* An id at _ZOLVAMODULE_EVENT_NEXT must be refused, and if the server accepts it the load
       fails. */
    if (ZM_SubscribeToServerEvent(ctx, beyond, OnServerEvent) != ZOLVAMODULE_ERR) return ZOLVAMODULE_ERR;
    ZM_SetModuleOptions(ctx, ZOLVAMODULE_OPTIONS_HANDLE_IO_ERRORS);
    if (ZM_CreateCommand(ctx, "hellofilter.stats", StatsCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR ||
        ZM_CreateCommand(ctx, "hellofilter.events", EventsCommand, "readonly", 0, 0, 0) == ZOLVAMODULE_ERR)
        return ZOLVAMODULE_ERR;
    return ZOLVAMODULE_OK;
}
