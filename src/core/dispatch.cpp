/* Admission, execution and propagation of commands; PING, ECHO and TIME.
 *
 * The admission checks of processCommand() run in a fixed order, since the
 * first refusal decides the error a client sees. Checks whose subsystem is not
 * part of this server yet are kept in place as numbered, commented steps, so
 * each lands where it belongs when its subsystem arrives. */
#include "core/dispatch.h"

#include <strings.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "acl/acl.h"
#include "base/sds.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "cluster/cluster.h"
#include "core/clientadmin.h"
#include "core/commands.h"
#include "core/networking.h"
#include "core/object.h"
#include "diag/latency.h"
#include "diag/slowlog.h"
#include "memory/evict.h"
#include "messaging/multi.h"
#include "messaging/tracking.h"
#include "modules/module.h"
#include "net/monotonic.h"
#include "persist/aof.h"
#include "persist/snapshot.h"
#include "replication/replication.h"
#include "scripting/scripting.h"
#include "types/blocked.h"

static constexpr uint64_t CLIENT_PREVENT_PROP = CLIENT_PREVENT_AOF_PROP | CLIENT_PREVENT_REPL_PROP;

void initCommandDispatch(void) {
    populateCommandTable();
    zolvaOpArrayInit(&server.also_propagate);
    server.replication_allowed = 1;
    server.fixed_time_expire = 0;
    server.in_nested_call = 0;
    server.prev_err_count = 0;
}

/* ------------------------------------------------------------------------ */
/* Extra operations                                                         */
/* ------------------------------------------------------------------------ */

void zolvaOpArrayInit(zolvaOpArray *oa) {
    oa->ops = nullptr;
    oa->numops = 0;
}

int zolvaOpArrayAppend(zolvaOpArray *oa, zolvaCommand *cmd, int dbid, robj **argv, int argc, int target) {
    int prev = oa->numops;
    oa->ops = (zolvaOp *)zrealloc(oa->ops, sizeof(zolvaOp) * (oa->numops + 1));
    zolvaOp *op = oa->ops + oa->numops;
    op->cmd = cmd;
    op->dbid = dbid;
    op->argv = argv;
    op->argc = argc;
    op->target = target;
    oa->numops++;
    return prev;
}

void zolvaOpArrayFree(zolvaOpArray *oa) {
    while (oa->numops) {
        zolvaOp *op = oa->ops + oa->numops - 1;
        for (int j = 0; j < op->argc; j++) decrRefCount(op->argv[j]);
        zfree(op->argv);
        oa->numops--;
    }
    zfree(oa->ops);
    zolvaOpArrayInit(oa);
}

/* ------------------------------------------------------------------------ */
/* Propagation                                                              */
/* ------------------------------------------------------------------------ */

void propagate(zolvaCommand *cmd, int dbid, robj **argv, int argc, int targets) {
    if (!server.replication_allowed) return;

    /* Inside EXEC the first effect opens the MULTI ... EXEC bracket. */
    if (server.in_exec && !server.propagate_in_transaction) execCommandPropagateMulti(dbid);

    if (server_aof.state != AOF_OFF && (targets & PROP_AOF)) feedAppendOnlyFile(cmd, dbid, argv, argc);

    if (targets & PROP_REPL) replicationFeedSlaves(server.slaves, dbid, argv, argc);
}

bool propagationWanted(void) {
    return server.replication_allowed &&
           (server_aof.state != AOF_OFF || server_repl.backlog || (server.slaves && listLength(server.slaves)));
}

void alsoPropagate(zolvaCommand *cmd, int dbid, robj **argv, int argc, int targets) {
    if (server.loading) return; /* loading replays what was propagated already */
    robj **argvcopy = (robj **)zmalloc(sizeof(robj *) * argc);
    for (int j = 0; j < argc; j++) {
        argvcopy[j] = argv[j];
        incrRefCount(argv[j]);
    }
    zolvaOpArrayAppend(&server.also_propagate, cmd, dbid, argvcopy, argc, targets);
}

void forceCommandPropagation(client *c, int targets) {
    serverAssert(c->cmd->flags & (CMD_WRITE | CMD_MAY_REPLICATE));
    if (targets & PROP_REPL) c->flags |= CLIENT_FORCE_REPL;
    if (targets & PROP_AOF) c->flags |= CLIENT_FORCE_AOF;
}

void preventCommandPropagation(client *c) { c->flags |= CLIENT_PREVENT_PROP; }
void preventCommandAOF(client *c) { c->flags |= CLIENT_PREVENT_AOF_PROP; }
void preventCommandReplication(client *c) { c->flags |= CLIENT_PREVENT_REPL_PROP; }

/* ------------------------------------------------------------------------ */
/* Argument rewriting                                                       */
/* ------------------------------------------------------------------------ */

static size_t argLength(robj *o) {
    if (sdsEncodedObject(o)) return sdslen((sds)o->ptr);
    if (o->encoding == OBJ_ENCODING_INT) return sdigits10((long)o->ptr);
    return 0;
}

static void retainOriginalCommandVector(client *c) {
    if (c->orig_argv) return; /* rewritten before: the first received form stays */
    c->orig_argc = c->argc;
    c->orig_argv = (robj **)zmalloc(sizeof(robj *) * c->argc);
    for (int j = 0; j < c->argc; j++) {
        c->orig_argv[j] = c->argv[j];
        incrRefCount(c->argv[j]);
    }
}

static void lookupRewrittenCommand(client *c) {
    c->cmd = lookupCommandOrOriginal((sds)c->argv[0]->ptr);
    serverAssert(c->cmd != NULL);
}

void rewriteClientCommandVector(client *c, int argc, ...) {
    robj **argv = (robj **)zmalloc(sizeof(robj *) * argc);
    va_list ap;
    va_start(ap, argc);
    for (int j = 0; j < argc; j++) {
        robj *a = va_arg(ap, robj *);
        argv[j] = a;
        incrRefCount(a);
    }
    va_end(ap);
    replaceClientCommandVector(c, argc, argv);
}

void replaceClientCommandVector(client *c, int argc, robj **argv) {
    retainOriginalCommandVector(c);
    for (int j = 0; j < c->argc; j++)
        if (c->argv[j]) decrRefCount(c->argv[j]);
    zfree(c->argv);
    c->argv = argv;
    c->argv_sized = nullptr;
    c->argc = argc;
    c->argv_bytes = 0;
    for (int j = 0; j < c->argc; j++)
        if (c->argv[j]) c->argv_bytes += argLength(c->argv[j]);
    lookupRewrittenCommand(c);
}

void rewriteClientCommandArgument(client *c, int i, robj *newval) {
    retainOriginalCommandVector(c);
    if (i >= c->argc) {
        c->argv = (robj **)zrealloc(c->argv, sizeof(robj *) * (i + 1));
        c->argv_sized = nullptr;
        for (int j = c->argc; j <= i; j++) c->argv[j] = nullptr;
        c->argc = i + 1;
    }
    robj *oldval = c->argv[i];
    if (oldval) c->argv_bytes -= argLength(oldval);
    if (newval) {
        c->argv_bytes += argLength(newval);
        incrRefCount(newval);
    }
    c->argv[i] = newval;
    if (oldval) decrRefCount(oldval);
    if (i == 0) lookupRewrittenCommand(c);
}

static void freeOriginalArgv(client *c) {
    if (!c->orig_argv) return;
    for (int j = 0; j < c->orig_argc; j++) decrRefCount(c->orig_argv[j]);
    zfree(c->orig_argv);
    c->orig_argv = nullptr;
    c->orig_argc = 0;
}

/* ------------------------------------------------------------------------ */
/* Execution                                                                */
/* ------------------------------------------------------------------------ */

/* The wall time of commands, derived from one wall-clock read per event-loop
 * iteration and a counter that costs a fraction of the wall clock to read:
 * the hardware monotonic clock when it is the one installed, else the
 * time-stamp counter on its own where it can be trusted. Without either
 * (command_timer null) call() reads the wall clock around every command. */
static derivedWallClock command_clock;
static monotime (*command_timer)(void) = nullptr;
static constexpr long long COMMAND_CLOCK_REBASE_US = 1000;

/* Between two commands of one batch there is only the taking of the next
 * request off the buffer: the reading that ended one starts the next, so a
 * command costs one reading, not two. CommandClockChain opens a batch; what
 * may take long between two commands (evicting keys, freeing a large
 * request) breaks the link, and the next command reads the clock afresh. */
static thread_local struct {
    bool open;          /* inside a batch (of this thread: I/O threads parse, and run nothing) */
    bool linked;        /* last_end may start the next outermost command */
    long long last_end; /* the reading that ended the last outermost command */
} command_chain;

CommandClockChain::CommandClockChain() : outer_(command_chain.open) {
    command_chain.open = true;
}

/* Only the outermost batch unlinks: an inner one runs either inside the
 * outer batch's loop or inside a running command, whose calls are nested
 * and neither use nor set the link. */
CommandClockChain::~CommandClockChain() {
    command_chain.open = outer_;
    if (!outer_) command_chain.linked = false;
}

void commandClockChainBreak(void) { command_chain.linked = false; }

void commandClockInit(void) {
    if (monotonicGetType() == MONOTONIC_CLOCK_HW)
        command_timer = getMonotonicUs;
    else if (tscClockInit())
        command_timer = tscClockUs;
    else
        command_timer = nullptr;
    command_clock = derivedWallClock{};
}

void commandClockRebase(bool may_step_back) {
    if (!command_timer) return;
    long long wall = ustime();
    derivedClockRebase(&command_clock, wall, command_timer(), may_step_back);
}

long long commandClockRefresh(void) {
    long long wall = ustime();
    if (!command_timer) return wall;
    monotime mono = command_timer();
    derivedClockRebase(&command_clock, wall, mono, false);
    return derivedClockAt(&command_clock, mono);
}

void call(client *c, int flags) {
    uint64_t client_old_flags = c->flags;
    zolvaCommand *real_cmd = c->cmd;

    /* 1. The command sets these on demand; the caller's values come back at
     *    the end, since calls nest. */
    c->flags &= ~(CLIENT_FORCE_AOF | CLIENT_FORCE_REPL | CLIENT_PREVENT_PROP);
    zolvaOpArray prev_also_propagate = server.also_propagate;
    zolvaOpArrayInit(&server.also_propagate);
    long long dirty = server.dirty;
    server.prev_err_count = server.stat_total_error_replies;

    /* 2. Keys expire relative to one instant during a command and
     *    everything it calls. With the counter that instant is derived from
     *    the iteration's wall-clock base, so a pipelined batch reads the wall
     *    clock once; without it the wall clock is read here. A command that
     *    follows another of the same batch starts at the reading that ended
     *    that one (see CommandClockChain). */
    monotime (*const timer)(void) = command_timer;
    bool hw_clock = timer != nullptr;
    bool outermost = server.fixed_time_expire++ == 0;
    bool chained = outermost && command_chain.linked;
    long long start = 0, now = 0;
    if (hw_clock) {
        start = chained ? command_chain.last_end : (long long)timer();
        if (outermost) {
            if (command_clock.base_mono == 0) derivedClockRebase(&command_clock, ustime(), (monotime)start, true);
            now = derivedClockAt(&command_clock, (monotime)start);
        }
    } else {
        start = now = chained ? command_chain.last_end : ustime();
    }
    if (outermost) {
        /* Other threads only read these; a fenced store per command would
         * buy them nothing. */
        server.ustime.store(now, std::memory_order_relaxed);
        server.mstime.store(now / 1000, std::memory_order_relaxed);
        server.unixtime.store((time_t)(now / 1000000), std::memory_order_relaxed);
    }
    server.in_nested_call++;

    /* 3. The counter, or without one the wall clock, read again after the
     *    handler. A wall clock stepped back during the command counts as
     *    zero, not as negative time. */
    c->cmd->proc(c);
    long long end = hw_clock ? (long long)timer() : ustime();
    long long duration = end - start;
    /* A long command (DEBUG SLEEP, a script) takes a fresh base, so the rest
     * of the batch does not lean on a long extrapolation. */
    if (hw_clock && outermost && duration >= COMMAND_CLOCK_REBASE_US)
        derivedClockRebase(&command_clock, ustime(), (monotime)end, false);
    if (outermost) {
        command_chain.last_end = end;
        command_chain.linked = command_chain.open;
    }
    if (duration < 0) duration = 0;
    c->duration = duration;
    server.in_nested_call--;
    dirty = server.dirty - dirty;
    if (dirty < 0) dirty = 0;

    /* 4. A nested call resets prev_err_count when it ends, so an error is
     *    counted once, on the command that replied it. */
    if (server.stat_total_error_replies - server.prev_err_count > 0) real_cmd->failed_calls++;

    /* 5. */
    if (c->flags & CLIENT_CLOSE_AFTER_COMMAND) {
        c->flags &= ~CLIENT_CLOSE_AFTER_COMMAND;
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    }

    /* 6. Commands a script replays while loading are neither logged nor
     *    counted. (With scripting: the scripting client's forced propagation
     *    is handed to the client that called the script.) */
    if (server.loading && (c->flags & CLIENT_SCRIPT)) flags &= ~(CALL_SLOWLOG | CALL_STATS);
    if ((c->flags & CLIENT_SCRIPT) && server.lua_caller) {
        if (c->flags & CLIENT_FORCE_REPL) forceCommandPropagation(server.lua_caller, PROPAGATE_REPL);
        if (c->flags & CLIENT_FORCE_AOF) forceCommandPropagation(server.lua_caller, PROPAGATE_AOF);
    }

    /* 7. A blocked command is logged when it completes, not now. */
    if ((flags & CALL_SLOWLOG) && !(c->flags & CLIENT_BLOCKED)) {
        if (server.latency_monitor_threshold)
            latencyAddSampleIfNeeded((real_cmd->flags & CMD_FAST) ? "fast-command" : "command", duration / 1000);
        if (slowlogWants(duration)) slowlogPushCurrentCommand(c, real_cmd, duration);
    }
    /* 8. Unless admin or no-monitor: feed the MONITOR clients the database
     *    and the original arguments (when rewritten) or the current ones.
     *    Skipped outright while nobody monitors; the count is linked
     *    whenever the feed is, so it is read only after that test. */
    if (&monitorsListed && monitorsListed && replicationFeedMonitors &&
        !(c->cmd->flags & (CMD_ADMIN | CMD_NO_MONITOR))) {
        robj **argv = c->orig_argv ? c->orig_argv : c->argv;
        int argc = c->orig_argv ? c->orig_argc : c->argc;
        replicationFeedMonitors(c, nullptr, c->db->id, argv, argc);
    }

    /* 9. A blocked client runs its command again later, as received. */
    if (!(c->flags & CLIENT_BLOCKED)) freeOriginalArgv(c);

    /* 10. */
    if (flags & CALL_STATS) {
        real_cmd->usec += duration;
        real_cmd->calls++;
        if (command_latency_tracking) commandLatencyRecord(real_cmd, duration);
    }

    /* 11. The command itself, if it changed data or asked to be sent. A
     *     read that did neither (the common case) has nothing to work out,
     *     nor has anything while no append-only file, backlog or replica
     *     takes commands (EXEC keeps its bracket whatever comes). */
    if ((flags & CALL_PROPAGATE) && (dirty || (c->flags & (CLIENT_FORCE_REPL | CLIENT_FORCE_AOF))) &&
        (c->flags & CLIENT_PREVENT_PROP) != CLIENT_PREVENT_PROP && (server.in_exec || propagationWanted())) {
        int targets = PROP_NONE;
        if (dirty) targets |= PROP_AOF | PROP_REPL;
        if (c->flags & CLIENT_FORCE_REPL) targets |= PROP_REPL;
        if (c->flags & CLIENT_FORCE_AOF) targets |= PROP_AOF;
        if ((c->flags & CLIENT_PREVENT_REPL_PROP) || !(flags & CALL_PROPAGATE_REPL)) targets &= ~PROP_REPL;
        if ((c->flags & CLIENT_PREVENT_AOF_PROP) || !(flags & CALL_PROPAGATE_AOF)) targets &= ~PROP_AOF;
        if (targets != PROP_NONE && !(c->cmd->flags & CMD_MODULE))
            propagate(c->cmd, c->db->id, c->argv, c->argc, targets);
    }

    /* 12. */
    c->flags &= ~(CLIENT_FORCE_AOF | CLIENT_FORCE_REPL | CLIENT_PREVENT_PROP);
    c->flags |= client_old_flags & (CLIENT_FORCE_AOF | CLIENT_FORCE_REPL | CLIENT_PREVENT_PROP);

    /* 13. Extra operations, the call flags overriding what each asked for.
     *     Several of them are wrapped in MULTI/EXEC, unless a module
     *     command, a client already in MULTI or CALL_NOWRAP. */
    if (server.also_propagate.numops) {
        if (flags & CALL_PROPAGATE) {
            bool multi_emitted = false;
            if (server.also_propagate.numops > 1 && !(c->cmd->flags & CMD_MODULE) && !(c->flags & CLIENT_MULTI) &&
                !(flags & CALL_NOWRAP)) {
                execCommandPropagateMulti(c->db->id);
                multi_emitted = true;
            }
            for (int j = 0; j < server.also_propagate.numops; j++) {
                zolvaOp *op = &server.also_propagate.ops[j];
                int target = op->target;
                if (!(flags & CALL_PROPAGATE_AOF)) target &= ~PROP_AOF;
                if (!(flags & CALL_PROPAGATE_REPL)) target &= ~PROP_REPL;
                if (target) propagate(op->cmd, op->dbid, op->argv, op->argc, target);
            }
            if (multi_emitted) execCommandPropagateExec(c->db->id);
        }
        zolvaOpArrayFree(&server.also_propagate);
    }
    server.also_propagate = prev_also_propagate;

    /* 14. With client pause and transactions: outside EXEC, a pause
     *     requested inside a transaction takes effect now
     *     (server.client_pause_in_transaction = 0).
     * 15. A tracking client remembers the keys its read-only commands read,
     *     unless in broadcast mode. (With scripting: the script's caller
     *     stands for the scripting client.) */
    if ((c->flags & CLIENT_TRACKING) && !(c->flags & CLIENT_TRACKING_BCAST) && (c->cmd->flags & CMD_READ_ONLY))
        trackingRememberKeys(c);

    /* 16. */
    server.fixed_time_expire--;
    server.stat_numcommands++;
    server.prev_err_count = server.stat_total_error_replies;
    size_t zmalloc_used = zmalloc_used_memory();
    if (zmalloc_used > server.stat_peak_memory) server.stat_peak_memory = zmalloc_used;
    /* After the whole reply, EXEC's included, of the outermost command. */
    if (outermost && server.tracking_pending_keys && listLength(server.tracking_pending_keys))
        trackingHandlePendingKeyInvalidations();
}

/* ------------------------------------------------------------------------ */
/* Admission                                                                */
/* ------------------------------------------------------------------------ */

/* Both refusals flag the transaction as failed, and a refused EXEC aborts
 * it with the error instead of replying. */
static bool isExec(const zolvaCommand *cmd) { return cmd && cmd->proc == execCommand; }

void rejectCommand(client *c, robj *reply) {
    flagTransaction(c);
    if (c->cmd) c->cmd->rejected_calls++;
    if (isExec(c->cmd))
        execCommandAbort(c, (const char *)reply->ptr);
    else
        addReplyErrorObject(c, reply);
}

void rejectCommandFormat(client *c, const char *fmt, ...) {
    flagTransaction(c);
    if (c->cmd) c->cmd->rejected_calls++;
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    /* The arguments come from the client and may hold any byte; a line end
     * would break the reply framing. */
    sdsmapchars(s, "\r\n", "  ", 2);
    if (isExec(c->cmd)) {
        execCommandAbort(c, s);
        sdsfree(s);
    } else {
        addReplyErrorSds(c, s);
    }
}

static bool cmdNamed(const zolvaCommand *cmd, const char *name) { return !strcmp(cmd->name, name); }

/* "with args beginning with: " and at most about 128 characters of them. */
static sds unknownCommandArgs(client *c) {
    sds args = sdsempty();
    for (int i = 1; i < c->argc && sdslen(args) < 128; i++) {
        robj *a = c->argv[i];
        if (sdsEncodedObject(a)) {
            args = sdscatprintf(args, "`%.*s`, ", 128 - (int)sdslen(args), (const char *)a->ptr);
        } else {
            char buf[LONG_STR_SIZE];
            ll2string(buf, sizeof(buf), (long)a->ptr);
            args = sdscatprintf(args, "`%.*s`, ", 128 - (int)sdslen(args), buf);
        }
    }
    return args;
}

/* What the admission checks know of the command about to run. EXEC is what
 * its queued commands are. */
struct admissionFacts {
    uint64_t cmd_flags;
    bool deny_loading, is_read, is_write, may_replicate;
};

static admissionFacts admissionFactsOf(const client *c) {
    admissionFacts f;
    f.cmd_flags = c->cmd->flags;
    f.deny_loading = !(f.cmd_flags & CMD_OK_LOADING);
    if (isExec(c->cmd) && (c->flags & CLIENT_MULTI)) {
        f.cmd_flags = c->mstate.cmd_flags;
        f.deny_loading = (c->mstate.cmd_inv_flags & CMD_OK_LOADING) != 0;
    }
    f.is_read = (f.cmd_flags & CMD_READ_ONLY) != 0;
    f.is_write = (f.cmd_flags & CMD_WRITE) != 0;
    f.may_replicate = (f.cmd_flags & (CMD_WRITE | CMD_MAY_REPLICATE)) != 0;
    return f;
}

/* Each admission check below either lets the command go on (ADMIT) or has
 * replied its refusal (REFUSED: processCommand returns C_OK, the client goes
 * on reading) or ended the client's reading (STOP: processCommand returns
 * C_ERR, the client closes or was freed). */
enum admission { ADMIT, REFUSED, STOP };

/* Cluster mode: unless the client is our master (or a script it runs), a
 * command with keys, movable keys or EXEC goes where its keys are served. */
static admission admitByCluster(client *c) {
    if (c->flags & CLIENT_MASTER) return ADMIT;
    if ((c->flags & CLIENT_SCRIPT) && server.lua_caller && (server.lua_caller->flags & CLIENT_MASTER)) return ADMIT;
    zolvaCommand *cmd = c->cmd;
    bool movable = (cmd->getkeys_proc && !(cmd->flags & CMD_MODULE)) || (cmd->flags & CMD_MODULE_GETKEYS);
    if (!movable && !cmd->firstkey && !isExec(cmd)) return ADMIT;
    if (!isExec(cmd) && clusterServesSingleKeyHere(cmd, c->argv, c->argc)) return ADMIT;
    int hashslot = 0, error_code;
    clusterNode *n = getNodeByQuery(c, cmd, c->argv, c->argc, &hashslot, &error_code);
    if (n != nullptr && clusterNodeIsMyself(n)) return ADMIT;
    if (isExec(cmd))
        discardTransaction(c);
    else
        flagTransaction(c);
    clusterRedirectClient(c, n, hashslot, error_code);
    cmd->rejected_calls++;
    return REFUSED;
}

/* QUIT answers and closes even inside MULTI. (The length test spares every
 * other command a string compare.) */
static admission admitQuit(client *c) {
    if (sdslen((sds)c->argv[0]->ptr) == 4 && !strcasecmp((const char *)c->argv[0]->ptr, "quit")) {
        addReply(c, shared.ok);
        c->flags |= CLIENT_CLOSE_AFTER_REPLY;
        return STOP;
    }
    return ADMIT;
}

static admission admitKnownCommand(client *c) {
    c->cmd = c->last_cmd = lookupCommandCached(&c->cmd_cache, (sds)c->argv[0]->ptr);
    if (!c->cmd) {
        sds args = unknownCommandArgs(c);
        rejectCommandFormat(c, "unknown command `%s`, with args beginning with: %s", (const char *)c->argv[0]->ptr,
                            args);
        sdsfree(args);
        return REFUSED;
    }
    return ADMIT;
}

static admission admitArity(client *c) {
    if ((c->cmd->arity > 0 && c->cmd->arity != c->argc) || c->argc < -c->cmd->arity) {
        rejectCommandFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return REFUSED;
    }
    return ADMIT;
}

static admission admitAuthenticated(client *c, const admissionFacts &f) {
    if (authRequired(c) && !(f.cmd_flags & CMD_NO_AUTH)) {
        rejectCommand(c, shared.noautherr);
        return REFUSED;
    }
    return ADMIT;
}

/* The user's rules for the command, its keys and its channels; a refusal
 * is logged. */
static admission admitByACL(client *c) {
    if (!ACLCheckAllPerm) return ADMIT;
    int argpos = 0;
    int res = ACLCheckAllPerm(c, &argpos);
    if (res == ACL_OK) return ADMIT;
    addACLLogEntry(c, res, argpos, nullptr);
    switch (res) {
    case ACL_DENIED_CMD:
        rejectCommandFormat(c, "-NOPERM this user has no permissions to run the '%s' command or its subcommand",
                            c->cmd->name);
        break;
    case ACL_DENIED_KEY:
        rejectCommandFormat(c, "-NOPERM this user has no permissions to access one of the keys used as arguments");
        break;
    case ACL_DENIED_CHANNEL:
        rejectCommandFormat(c,
                            "-NOPERM this user has no permissions to access one of the channels used as arguments");
        break;
    default: rejectCommandFormat(c, "no permission"); break;
    }
    return REFUSED;
}

/* Frees memory before the command rather than after it, so that a command
 * is refused while it still can be. (With scripting this is skipped while a
 * script is timed out, and EVAL / EVALSHA remember the state for the
 * script's own writes.) */
static admission admitMemory(client *c, const admissionFacts &f) {
    if (!server.maxmemory || server.lua_timedout) return ADMIT;
    client *current = server.current_client;
    int out_of_memory = performEvictions() == EVICTION_FAILED;
    /* The invalidations of evicted keys go out now. */
    trackingHandlePendingKeyInvalidations();
    if (current && server.current_client == nullptr) return STOP; /* freed by the eviction */
    /* Queuing inside MULTI takes memory whatever the command. */
    int reject_cmd_on_oom = (f.cmd_flags & CMD_USE_MEMORY) != 0;
    if ((c->flags & CLIENT_MULTI) && !cmdNamed(c->cmd, "exec") && !cmdNamed(c->cmd, "discard") &&
        !cmdNamed(c->cmd, "reset"))
        reject_cmd_on_oom = 1;
    if (out_of_memory && reject_cmd_on_oom) {
        rejectCommand(c, shared.oomerr);
        return REFUSED;
    }
    /* A script may still read; its own writes decide later (scripting/). */
    if (c->cmd->proc == evalCommand || c->cmd->proc == evalshaCommand) server.lua_oom = out_of_memory;
    return ADMIT;
}

/* On a master, writes (and PING, which monitors use as a health check) are
 * refused while the data set cannot be persisted. */
static admission admitDespiteDiskErrors(client *c, const admissionFacts &f) {
    if (server.masterhost != nullptr || (!f.is_write && c->cmd->proc != pingCommand)) return ADMIT;
    int deny = writeCommandsDeniedByDiskError();
    if (deny == DISK_ERROR_TYPE_NONE) return ADMIT;
    if (deny == DISK_ERROR_TYPE_ZDB)
        rejectCommand(c, shared.bgsaveerr);
    else
        rejectCommandFormat(c, "-MISCONF Errors writing to the AOF file: %s", strerror(aofLastWriteErrno()));
    return REFUSED;
}

static admission admitWithGoodReplicas(client *c, const admissionFacts &f) {
    if (f.is_write && server.repl_min_slaves_to_write && replicationTooFewGoodReplicas()) {
        rejectCommand(c, shared.noreplicaserr);
        return REFUSED;
    }
    return ADMIT;
}

/* A replica whose link is down serves only ok-stale commands when told not
 * to serve stale data. */
static admission admitWhileMasterDown(client *c, const admissionFacts &f) {
    if (server.masterhost && server_repl.repl_state != REPL_STATE_STREAMING && !server.repl_serve_stale_data &&
        !(f.cmd_flags & CMD_OK_STALE)) {
        rejectCommand(c, shared.masterdownerr);
        return REFUSED;
    }
    return ADMIT;
}

static admission admitOnReadOnlyReplica(client *c, const admissionFacts &f) {
    if (server.masterhost && server.repl_slave_ro && !(c->flags & CLIENT_MASTER) && f.is_write) {
        rejectCommand(c, shared.roslaveerr);
        return REFUSED;
    }
    return ADMIT;
}

/* A protocol-2 subscriber's connection carries messages: only the commands
 * that manage subscriptions may share it. */
static admission admitInPubSubContext(client *c) {
    if ((c->flags & CLIENT_PUBSUB) && c->toka == 2 && !cmdNamed(c->cmd, "ping") && !cmdNamed(c->cmd, "subscribe") &&
        !cmdNamed(c->cmd, "unsubscribe") && !cmdNamed(c->cmd, "psubscribe") && !cmdNamed(c->cmd, "punsubscribe") &&
        !cmdNamed(c->cmd, "reset")) {
        rejectCommandFormat(c,
                            "Can't execute '%s': only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT / RESET are allowed "
                            "in this context",
                            c->cmd->name);
        return REFUSED;
    }
    return ADMIT;
}

static admission admitWhileLoading(client *c, const admissionFacts &f) {
    if (server.loading && f.deny_loading) {
        rejectCommand(c, shared.loadingerr);
        return REFUSED;
    }
    return ADMIT;
}

static admission admitFromReplica(client *c, const admissionFacts &f) {
    if ((c->flags & CLIENT_REPLICA) && (f.may_replicate || f.is_write || f.is_read)) {
        rejectCommandFormat(c, "Replica can't interract with the keyspace");
        return REFUSED;
    }
    return ADMIT;
}

/* Not for replicas: when all clients are paused, or writes are and the
 * command may replicate, the client blocks until the pause ends (counted as
 * refused here: the command runs later). */
static admission admitUnlessPaused(client *c, const admissionFacts &f) {
    if (&clientsPauseType && clientsPauseType != CLIENT_PAUSE_OFF && blockClientForPauseIfNeeded(c, f.may_replicate))
        return REFUSED;
    return ADMIT;
}

/* Inside MULTI every command but the transaction's own is queued. */
static admission queueInsideMulti(client *c) {
    if ((c->flags & CLIENT_MULTI) && c->cmd->proc != execCommand && c->cmd->proc != discardCommand &&
        c->cmd->proc != multiCommand && c->cmd->proc != watchCommand && !cmdNamed(c->cmd, "reset")) {
        queueMultiCommand(c);
        addReply(c, shared.queued);
        return REFUSED;
    }
    return ADMIT;
}

int processCommand(client *c) {
    /* No command is admitted from inside another, except the few a timed
     * out script lets other clients run meanwhile. */
    if (!server.lua_timedout)
        serverAssert(!server.propagate_in_transaction && !server.in_exec && !server.in_eval);

    /* The checks in order; the first that does not admit decides. Those of
     * subsystems not built yet have their place marked where they go.
     * The modules' command filters run first and may rewrite argv. */
    if (&moduleCommandFiltersListed && moduleCommandFiltersListed) moduleCallCommandFilters(c);
    admission a = admitQuit(c);
    if (a == ADMIT) a = admitKnownCommand(c);
    if (a == ADMIT) a = admitArity(c);
    if (a != ADMIT) return a == STOP ? C_ERR : C_OK;

    admissionFacts f = admissionFactsOf(c);
    a = admitAuthenticated(c, f);
    if (a == ADMIT) a = admitByACL(c);
    if (a == ADMIT && server.cluster_enabled) a = admitByCluster(c);
    if (a == ADMIT) a = admitMemory(c, f);
    if (a == ADMIT && server.tracking_clients) trackingLimitUsedSlots();
    if (a == ADMIT) a = admitDespiteDiskErrors(c, f);
    if (a == ADMIT) a = admitWithGoodReplicas(c, f);
    if (a == ADMIT) a = admitOnReadOnlyReplica(c, f);
    if (a == ADMIT) a = admitInPubSubContext(c);
    if (a == ADMIT) a = admitWhileMasterDown(c, f);
    if (a == ADMIT) a = admitWhileLoading(c, f);
    /* While a script is timed out only AUTH, HELLO, REPLCONF, MULTI,
     * DISCARD, WATCH, UNWATCH, RESET, SHUTDOWN NOSAVE and SCRIPT KILL run. */
    if (a == ADMIT && server.lua_timedout && !scriptingBusyAllows(c)) {
        rejectCommand(c, shared.slowscripterr);
        a = REFUSED;
    }
    if (a == ADMIT) a = admitFromReplica(c, f);
    if (a == ADMIT) a = admitUnlessPaused(c, f);
    if (a == ADMIT) a = queueInsideMulti(c);
    if (a != ADMIT) return a == STOP ? C_ERR : C_OK;

    /* WAIT counts the replicas that have seen this client's writes. Clients
     * whose keys the command made ready are served after it. */
    call(c, CALL_FULL);
    c->woff = server_repl.master_repl_offset;
    if (server.ready_keys && listLength(server.ready_keys)) handleClientsBlockedOnKeys();
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* Connection-level commands                                                */
/* ------------------------------------------------------------------------ */

void pingCommand(client *c) {
    if (c->argc > 2) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }

    /* A version 2 subscriber can only receive arrays. */
    if ((c->flags & CLIENT_PUBSUB) && c->toka == 2) {
        addReply(c, shared.mbulkhdr[2]);
        addReplyBulkCBuffer(c, "pong", 4);
        if (c->argc == 1)
            addReplyBulkCBuffer(c, "", 0);
        else
            addReplyBulk(c, c->argv[1]);
    } else if (c->argc == 1) {
        addReply(c, shared.pong);
    } else {
        addReplyBulk(c, c->argv[1]);
    }
}

void echoCommand(client *c) { addReplyBulk(c, c->argv[1]); }

void timeCommand(client *c) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    addReplyArrayLen(c, 2);
    addReplyBulkLongLong(c, tv.tv_sec);
    addReplyBulkLongLong(c, tv.tv_usec);
}

void securityWarningCommand(client *c) {
    static time_t logged_time = 0;
    time_t now = time(nullptr);

    if (llabs((long long)(now - logged_time)) > 60) {
        serverLog(LL_WARNING,
                  "Possible SECURITY ATTACK detected. It looks like somebody is sending POST or Host: commands to "
                  "Zolva. This is likely due to an attacker attempting to use Cross Protocol Scripting to compromise "
                  "your Zolva instance. Connection aborted.");
        logged_time = now;
    }
    freeClientAsync(c);
}
