/* clientadmin: CLIENT, HELLO, RESET, MONITOR and the client pause. */
#include "core/clientadmin.h"

#include <strings.h>
#include <sys/time.h>

#include <cstring>
#include <vector>

#include "acl/acl.h"
#include "base/util.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/release.h"
#include "messaging/multi.h"
#include "messaging/tracking.h"
#include "types/blocked.h"

/* Clients are remembered by id rather than by pointer: freeClient knows
 * nothing of these lists, and an id that no longer resolves is just skipped. */
static std::vector<uint64_t> monitor_ids;
// Mirrors monitor_ids.size() and is refreshed by each code path that changes that list:
// monitorCommand, stopMonitoring and the compaction in replicationFeedMonitors.
size_t monitorsListed = 0; /* monitor_ids.size(), for the command path */
// Written in the same statements that set pause_state.type (pauseClients and unpauseClients), so
// the two never disagree between calls.
int clientsPauseType = CLIENT_PAUSE_OFF; /* pause_state.type, for the command path */

// Holds the single server-wide pause. Overlapping pauses merge into this one record instead of
// stacking.
static struct {
    int type = CLIENT_PAUSE_OFF;
    // An absolute time from mstime(). A pause counts as active while end >= mstime(), so an end of
    // 0 means the pause is over at the first check.
    long long end = 0;                   /* ms */
    // Ids of clients that blockClientForPauseIfNeeded parked, appended in the order they were
    // blocked.
    std::vector<uint64_t> blocked;       /* in blocking order */
    // Filled by unpauseClients and drained by resumeUnpausedClientsProc, which replays each
    // command in this order.
    std::vector<uint64_t> to_resume;     /* unpaused, command not yet run */
    // Holds the id of the timer that ends the pause on schedule, or AE_TIMER_DELETED_ID when there
    // is none. The same applies to resume_timer_id for the resume timer.
    long long timer_id = AE_TIMER_DELETED_ID;
    long long resume_timer_id = AE_TIMER_DELETED_ID;
    // True only while pauseTimerProc is running. It stops unpauseClients from deleting the timer
    // that is currently executing; the timer instead ends by returning AE_TIMER_NOMORE.
    bool in_timer = false;
} pause_state;

/* ======================================================================== */
/* Client pause                                                             */
/* ======================================================================== */

/* Runs the commands of the clients the pause released, from the event loop
 * so that they never run nested inside the command that ended the pause. */
static int resumeUnpausedClientsProc(aeEventLoop *el, long long id, void *data) {
    (void)el, (void)id, (void)data;
    // Cleared first so that a pause started and ended by one of the replayed commands can schedule
    // a fresh resume timer.
    pause_state.resume_timer_id = AE_TIMER_DELETED_ID;
    std::vector<uint64_t> ids;
    // Swapping takes the whole batch out at once. Clients released again while this batch runs
    // land in a new to_resume, not in the vector being iterated.
    ids.swap(pause_state.to_resume);
    for (uint64_t cid : ids) {
        client *c = lookupClientByID(cid);
        // Only ids that still resolve and are still marked blocked are replayed. A client freed or
        // already unblocked since the pause ended is skipped.
        if (!c || !(c->flags & CLIENT_BLOCKED)) continue;
        c->flags &= ~CLIENT_BLOCKED;
        // The blocked bit is cleared even for a client that is closing, but its parked command is
        // dropped rather than run.
        if (c->flags & (CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY)) continue;
        /* The command may block again if another pause began meanwhile. */
        if (c->argc && processCommandAndResetClient(c) == C_ERR) continue;
        // Once the parked command has run, any pipelined commands that arrived during the pause
        // are parsed now. This is skipped if the replayed command blocked the client again.
        if (!(c->flags & CLIENT_BLOCKED) && sdslen(c->querybuf)) processInputBuffer(c);
    }
    // The timer is one-shot. A later unpause schedules a new one through scheduleResume.
    return AE_TIMER_NOMORE;
}

// Creates a 0 ms timer so the resume runs on the next event-loop pass. If one is already pending,
// or no event loop exists yet, nothing is created.
static void scheduleResume(void) {
    if (pause_state.resume_timer_id != AE_TIMER_DELETED_ID || !server.el) return;
    long long id = aeCreateTimeEvent(server.el, 0, resumeUnpausedClientsProc, nullptr, nullptr);
    if (id != AE_ERR) pause_state.resume_timer_id = id;
}

void unpauseClients(void) {
    // Ending the pause sets both the type and the end time back to their idle values, whatever the
    // previous pause was.
    pause_state.type = clientsPauseType = CLIENT_PAUSE_OFF;
    pause_state.end = 0;
    // When called from inside pauseTimerProc, the timer is left for pauseTimerProc itself to
    // retire.
    if (pause_state.timer_id != AE_TIMER_DELETED_ID && !pause_state.in_timer) {
        aeDeleteTimeEvent(server.el, pause_state.timer_id);
        pause_state.timer_id = AE_TIMER_DELETED_ID;
    }
    if (pause_state.blocked.empty()) return;
    // Appended, not replaced, so clients released by an earlier unpause whose resume has not yet
    // run keep their place at the front.
    pause_state.to_resume.insert(pause_state.to_resume.end(), pause_state.blocked.begin(),
                                 pause_state.blocked.end());
    pause_state.blocked.clear();
    scheduleResume();
}

/* 1 while paused; a pause whose end is past ends here. */
static int pauseStillOn(void) {
    // Returns 1 only when a pause is set and its end is not yet past. A pause whose end has passed
    // is ended here, as a side effect of the check.
    if (pause_state.type == CLIENT_PAUSE_OFF) return 0;
    if (pause_state.end >= mstime()) return 1;
    unpauseClients();
    return 0;
}

/* Ends the pause on time even when no command arrives to notice it. */
static int pauseTimerProc(aeEventLoop *el, long long id, void *data) {
    (void)el, (void)id, (void)data;
    // The flag brackets the check so that unpauseClients, if the pause has expired, leaves this
    // running timer alone.
    pause_state.in_timer = true;
    int on = pauseStillOn();
    pause_state.in_timer = false;
    if (on) {
        // The return value is the delay before the next run, in ms. For example, with end 6000 and
        // now 3500 the timer fires again in 2500.
        long long left = pause_state.end - mstime();
        // Large delays are clamped to 1000000 ms so the value fits an int; the pause is simply
        // re-checked then. When end equals now (left is 0), the pause is still on, so the timer
        // retries after 1 ms.
        return left > 0 ? (int)(left > 1000000 ? 1000000 : left) : 1;
    }
    // The pause has ended, so the id is forgotten before the event loop drops the timer.
    pause_state.timer_id = AE_TIMER_DELETED_ID;
    return AE_TIMER_NOMORE;
}

// Merges the request into the current pause instead of replacing it, and starts the expiry timer
// if none is running.
void pauseClients(long long end_ms, int type) {
    // The type only rises in the numeric order of the CLIENT_PAUSE_* values, so a WRITE request
    // never weakens a running ALL pause.
    if (type > pause_state.type) pause_state.type = clientsPauseType = type;
    // The end only moves later. With end 6000 already set, a request ending at 4000 changes
    // nothing.
    if (end_ms > pause_state.end) pause_state.end = end_ms;
    if (pause_state.timer_id == AE_TIMER_DELETED_ID && server.el) {
        long long left = pause_state.end - mstime();
        // The first delay is the time left until end, or 0 when the end is already past. An end_ms
        // of 0 therefore ends the pause on the first timer run.
        long long id = aeCreateTimeEvent(server.el, left > 0 ? left : 0, pauseTimerProc, nullptr, nullptr);
        if (id != AE_ERR) pause_state.timer_id = id;
    }
}

int areClientsPaused(void) { return pause_state.type != CLIENT_PAUSE_OFF; }

int checkClientPauseTimeoutAndReturnIfPaused(void) { return pauseStillOn(); }

// Returns 1 and parks the client when its command must wait for the pause. The caller must then
// not execute the command.
int blockClientForPauseIfNeeded(client *c, int may_replicate) {
    // Replicas are never parked by a pause.
    if (c->flags & CLIENT_REPLICA) return 0;
    if (!pauseStillOn()) return 0;
    // A WRITE pause holds only commands flagged may_replicate. An ALL pause holds every command.
    if (pause_state.type != CLIENT_PAUSE_ALL && !may_replicate) return 0;
    c->flags |= CLIENT_BLOCKED;
    pause_state.blocked.push_back(c->id);
    return 1;
}

/* ======================================================================== */
/* Descriptions, names, redaction                                           */
/* ======================================================================== */

sds getAllClientsInfoString(int type) {
    // Builds one newline-terminated line per client. A type of -1 lists every client. The caller
    // frees the returned sds.
    sds o = sdsempty();
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (type != -1 && getClientType(c) != type) continue;
        o = catClientInfoString(o, c);
        o = sdscatlen(o, "\n", 1);
    }
    return o;
}

// Returns C_OK after setting or clearing the name. On C_ERR the error reply has already been sent
// and the old name is kept.
int clientSetNameOrReply(client *c, robj *name) {
    robj *n = getDecodedObject(name);
    const char *p = static_cast<const char *>(n->ptr);
    size_t len = sdslen(static_cast<sds>(n->ptr));
    // An empty name clears the current name instead of storing an empty one.
    if (len == 0) {
        decrRefCount(n);
        if (c->name) decrRefCount(c->name);
        c->name = nullptr;
        return C_OK;
    }
    for (size_t j = 0; j < len; j++) {
        // Only printable ASCII from '!' to '~' is accepted. For example, "my name" is rejected at
        // its space, and the old name stays.
        if (p[j] < '!' || p[j] > '~') {
            decrRefCount(n);
            addReplyError(c, "Client names cannot contain spaces, newlines or special characters.");
            return C_ERR;
        }
    }
    if (c->name) decrRefCount(c->name);
    c->name = n; /* the reference getDecodedObject gave us */
    return C_OK;
}

void redactClientCommandArgument(client *c, int argc) {
    // argc here is the index of the argument to hide. An index past the command's arguments is
    // ignored.
    if (argc >= c->argc) return;
    /* The command itself still needs the secret: only the copy that
     * listings and monitors read is redacted. */
    if (!c->orig_argv) {
        // On the first redaction, argv is copied into orig_argv with an extra reference per
        // object. Later calls reuse that copy, so several arguments can be hidden one after
        // another.
        c->orig_argc = c->argc;
        c->orig_argv = static_cast<robj **>(zmalloc(sizeof(robj *) * c->argc));
        for (int j = 0; j < c->argc; j++) {
            c->orig_argv[j] = c->argv[j];
            incrRefCount(c->argv[j]);
        }
    }
    // Checked again against orig_argc, since a copy made earlier may be shorter than the current
    // argv.
    if (argc >= c->orig_argc) return;
    decrRefCount(c->orig_argv[argc]);
    // The copy's slot now holds its own reference to the shared placeholder; the real argument's
    // extra reference was dropped just above.
    c->orig_argv[argc] = shared.redacted;
    incrRefCount(shared.redacted);
}

/* ======================================================================== */
/* MONITOR                                                                  */
/* ======================================================================== */

void replicationFeedMonitors(client *c, list *monitors, int dictid, robj **argv, int argc) {
    // Nothing is fed while a data load is in progress.
    if (server.loading) return;
    // With an explicit monitors list, that list is fed; otherwise the remembered monitor ids are
    // used. Either way, no monitors means no work.
    if (monitors ? listLength(monitors) == 0 : monitor_ids.empty()) return;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Each line starts with "+" and the wall-clock time as seconds and six-digit microseconds.
    sds cmdrepr = sdscatprintf(sdsempty(), "+%ld.%06ld ", (long)tv.tv_sec, (long)tv.tv_usec);
    // The bracket holds the db number and a source tag: "lua" for script calls, "unix:" plus the
    // socket path for local socket clients, or the peer id otherwise.
    if (c->flags & CLIENT_SCRIPT)
        cmdrepr = sdscatprintf(cmdrepr, "[%d lua] ", dictid);
    else if (c->flags & CLIENT_UNIX_SOCKET)
        cmdrepr = sdscatprintf(cmdrepr, "[%d unix:%s] ", dictid, server.unixsocket ? server.unixsocket : "");
    else
        cmdrepr = sdscatprintf(cmdrepr, "[%d %s] ", dictid, getClientPeerId(c));

    for (int j = 0; j < argc; j++) {
        // Integer-encoded arguments keep the number in the pointer itself, so it is printed as a
        // quoted long. Any other argument is quoted with escapes by sdscatrepr.
        if (argv[j]->encoding == OBJ_ENCODING_INT) {
            cmdrepr = sdscatprintf(cmdrepr, "\"%ld\"", (long)argv[j]->ptr);
        } else {
            sds s = static_cast<sds>(argv[j]->ptr);
            cmdrepr = sdscatrepr(cmdrepr, s, sdslen(s));
        }
        // Arguments are separated by single spaces, with none after the last.
        if (j != argc - 1) cmdrepr = sdscatlen(cmdrepr, " ", 1);
    }
    cmdrepr = sdscatlen(cmdrepr, "\r\n", 2);
    // One object is built for the whole line and handed to every monitor.
    robj *line = createObject(OBJ_STRING, cmdrepr);

    if (monitors) {
        listIter li;
        listNode *ln;
        listRewind(monitors, &li);
        while ((ln = listNext(&li)) != nullptr) addReply(static_cast<client *>(listNodeValue(ln)), line);
    } else {
        // Compacts monitor_ids in place while feeding. For example, with ids [4, 7, 9] where 7 no
        // longer resolves, the list becomes [4, 9] and monitorsListed becomes 2.
        size_t kept = 0;
        for (size_t j = 0; j < monitor_ids.size(); j++) {
            client *m = lookupClientByID(monitor_ids[j]);
            if (!m || !(m->flags & CLIENT_MONITOR)) continue; /* gone or reset */
            addReply(m, line);
            // Surviving ids keep their order.
            monitor_ids[kept++] = monitor_ids[j];
        }
        monitor_ids.resize(kept);
        monitorsListed = kept;
    }
    // Drops this function's own reference to the line; any further lifetime is up to the replies
    // that received it.
    decrRefCount(line);
}

void monitorCommand(client *c) {
    if (c->flags & (CLIENT_MULTI | CLIENT_SCRIPT)) {
        addReplyError(c, "MONITOR isn't allowed for DENY BLOCKING client");
        return;
    }
    if (c->flags & CLIENT_REPLICA) return;
    // A monitor is marked both as replica and as monitor. resetCommand and stopMonitoring take
    // this pairing into account.
    c->flags |= CLIENT_REPLICA | CLIENT_MONITOR;
    monitor_ids.push_back(c->id);
    monitorsListed = monitor_ids.size();
    addReply(c, shared.ok);
}

static void stopMonitoring(client *c) {
    for (size_t j = 0; j < monitor_ids.size(); j++) {
        if (monitor_ids[j] == c->id) {
            // Only the first matching id is removed, after which the stored count is refreshed.
            monitor_ids.erase(monitor_ids.begin() + (long)j);
            monitorsListed = monitor_ids.size();
            break;
        }
    }
    // Both bits are cleared even when the id was not in the list.
    c->flags &= ~(CLIENT_MONITOR | CLIENT_REPLICA);
}

/* ======================================================================== */
/* Users (until access control exists there is one user, "default")         */
/* ======================================================================== */

static int defaultUserIsNopass(void) {
    // Uses the access-control hook when it is linked in. Otherwise the default user needs no
    // password when requirepass is unset or empty.
    if (ACLDefaultUserIsOpen) return ACLDefaultUserIsOpen();
    return server.requirepass == nullptr || sdslen(server.requirepass) == 0;
}

static int authenticateDefaultUser(client *c, robj *username, robj *password) {
    if (ACLAuthenticateUser) return ACLAuthenticateUser(c, username, password);
    robj *u = getDecodedObject(username), *p = getDecodedObject(password);
    // Succeeds only for the user "default", and then either with no password configured or with a
    // password of the same length and bytes as requirepass.
    int ok = !strcmp(static_cast<char *>(u->ptr), "default") &&
             (defaultUserIsNopass() ||
              (sdslen(static_cast<sds>(p->ptr)) == sdslen(server.requirepass) &&
               !memcmp(p->ptr, server.requirepass, sdslen(server.requirepass))));
    decrRefCount(u);
    decrRefCount(p);
    // On success, only the authenticated flag changes.
    if (ok) c->authenticated = 1;
    return ok ? C_OK : C_ERR;
}

/* ======================================================================== */
/* CLIENT                                                                   */
/* ======================================================================== */

static const char *clientHelp[] = {
    "CACHING (YES|NO)",
    "    Enable/disable tracking of the keys for next command in OPTIN/OPTOUT modes.",
    "GETREDIR",
    "    Return the client ID we are redirecting to when tracking is enabled.",
    "GETNAME",
    "    Return the name of the current connection.",
    "ID",
    "    Return the ID of the current connection.",
    "INFO",
    "    Return information about the current client connection.",
    "KILL <ip:port>",
    "    Kill connection made from <ip:port>.",
    "KILL <option> <value> [<option> <value> [...]]",
    "    Kill connections. Options are:",
    "    * ADDR <ip:port>",
    "      Kill connection made from <ip:port>",
    "    * LADDR <ip:port>",
    "      Kill connection made to <ip:port>",
    "    * TYPE (normal|master|replica|pubsub)",
    "      Kill connections by type.",
    "    * USER <username>",
    "      Kill connections authenticated by <username>.",
    "    * SKIPME (YES|NO)",
    "      Skip killing current connection (default: yes).",
    "LIST [options ...]",
    "    Return information about client connections. Options:",
    "    * TYPE (NORMAL|MASTER|REPLICA|PUBSUB)",
    "      Return clients of specified type.",
    "UNPAUSE",
    "    Stop the current client pause, resuming traffic.",
    "PAUSE <timeout> [WRITE|ALL]",
    "    Suspend all, or just write, clients for <timeout> milliseconds.",
    "REPLY (ON|OFF|SKIP)",
    "    Control the replies sent to the current connection.",
    "SETNAME <name>",
    "    Assign the name <name> to the current connection.",
    "UNBLOCK <clientid> [TIMEOUT|ERROR]",
    "    Unblock the specified blocked client.",
    "TRACKING (ON|OFF) [REDIRECT <id>] [BCAST] [PREFIX <prefix> [...]]",
    "         [OPTIN] [OPTOUT]",
    "    Control server assisted client side caching.",
    "TRACKINGINFO",
    "    Report tracking status for the current connection.",
    nullptr};

// Two forms exist. With exactly one argument it is an address, and the reply is OK or an error.
// With option/value pairs, every given filter must match, and the reply is the number of clients
// killed.
static void clientKill(client *c) {
    const char *addr = nullptr, *laddr = nullptr;
    // type -1 and id 0 mean no filter on type or id. skipme starts at 1, so the new form spares
    // the caller unless SKIPME NO is given.
    int type = -1, skipme = 1, filter_user = 0;
    struct user *only_user = nullptr;
    uint64_t id = 0;

    if (c->argc == 3) {
        addr = static_cast<char *>(c->argv[2]->ptr);
        skipme = 0; /* the old form may kill the caller */
    } else if (c->argc > 3) {
        int i = 2;
        // Options are read in pairs. An option with no value following it is a syntax error, and
        // nothing is killed.
        while (i < c->argc) {
            int moreargs = c->argc > i + 1;
            const char *opt = static_cast<char *>(c->argv[i]->ptr);
            if (!moreargs) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            robj *val = c->argv[i + 1];
            if (!strcasecmp(opt, "id")) {
                long long tmp;
                if (getLongLongFromObjectOrReply(c, val, &tmp, nullptr) != C_OK) return;
                // The id is taken as an unsigned value, so ID 0 leaves the id filter off.
                id = (uint64_t)tmp;
            } else if (!strcasecmp(opt, "type")) {
                type = getClientTypeByName(static_cast<char *>(val->ptr));
                if (type == -1) {
                    addReplyErrorFormat(c, "Unknown client type '%s'", static_cast<char *>(val->ptr));
                    return;
                }
            } else if (!strcasecmp(opt, "addr")) {
                addr = static_cast<char *>(val->ptr);
            } else if (!strcasecmp(opt, "laddr")) {
                laddr = static_cast<char *>(val->ptr);
            } else if (!strcasecmp(opt, "user")) {
                const char *name = static_cast<char *>(val->ptr);
                if (ACLGetUserByName) only_user = ACLGetUserByName(name, sdslen(static_cast<sds>(val->ptr)));
                // With the access-control hook, the user must exist. Without it, only the name
                // "default" is accepted.
                if (ACLGetUserByName ? !only_user : strcmp(name, "default") != 0) {
                    addReplyErrorFormat(c, "No such user '%s'", name);
                    return;
                }
                filter_user = 1; /* without users of its own every client is default's */
            } else if (!strcasecmp(opt, "skipme")) {
                const char *v = static_cast<char *>(val->ptr);
                if (!strcasecmp(v, "yes")) {
                    skipme = 1;
                } else if (!strcasecmp(v, "no")) {
                    skipme = 0;
                } else {
                    addReplyErrorObject(c, shared.syntaxerr);
                    return;
                }
            } else {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            // Moves past the option and its value.
            i += 2;
        }
    } else {
        addReplySubcommandSyntaxError(c);
        return;
    }
    (void)filter_user;

    int killed = 0, close_this_client = 0;
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    // Other clients are freed immediately while the list is walked.
    while ((ln = listNext(&li)) != nullptr) {
        client *other = static_cast<client *>(listNodeValue(ln));
        if (addr && strcmp(getClientPeerId(other), addr) != 0) continue;
        if (laddr && strcmp(getClientSockname(other), laddr) != 0) continue;
        if (type != -1 && getClientType(other) != type) continue;
        if (id != 0 && other->id != id) continue;
        if (only_user && other->user != only_user) continue;
        if (other == c && skipme) continue;
        killed++;
        /* Our own command is running: close once its reply is out. */
        if (other == c)
            close_this_client = 1;
        else
            freeClient(other);
    }

    // The one-argument form reports success or failure rather than a count.
    if (c->argc == 3) {
        if (killed == 0)
            addReplyError(c, "No such client");
        else
            addReply(c, shared.ok);
    } else {
        addReplyLongLong(c, killed);
    }
    // Set after the reply is queued, so the caller receives its answer before the connection
    // closes.
    if (close_this_client) c->flags |= CLIENT_CLOSE_AFTER_REPLY;
}

// Accepts three shapes: TYPE with a name, ID with one or more ids, or no options. Any other
// argument count is a syntax error.
static void clientList(client *c) {
    sds o = nullptr;
    if (c->argc == 4 && !strcasecmp(static_cast<char *>(c->argv[2]->ptr), "type")) {
        int type = getClientTypeByName(static_cast<char *>(c->argv[3]->ptr));
        if (type == -1) {
            addReplyErrorFormat(c, "Unknown client type '%s'", static_cast<char *>(c->argv[3]->ptr));
            return;
        }
        o = getAllClientsInfoString(type);
    } else if (c->argc > 3 && !strcasecmp(static_cast<char *>(c->argv[2]->ptr), "id")) {
        /* Checked all first: an error must come before any output. */
        for (int j = 3; j < c->argc; j++) {
            long long cid;
            if (getLongLongFromObject(c->argv[j], &cid) != C_OK) {
                addReplyError(c, "Invalid client ID");
                return;
            }
        }
        // Ids that no longer resolve are skipped silently, so the output can be empty.
        o = sdsempty();
        for (int j = 3; j < c->argc; j++) {
            long long cid;
            getLongLongFromObject(c->argv[j], &cid);
            client *cl = lookupClientByID((uint64_t)cid);
            if (!cl) continue;
            o = catClientInfoString(o, cl);
            o = sdscatlen(o, "\n", 1);
        }
    } else if (c->argc != 2) {
        addReplySubcommandSyntaxError(c);
        return;
    } else {
        // With no options, every client is listed.
        o = getAllClientsInfoString(-1);
    }
    addReplyVerbatim(c, o, sdslen(o), "txt");
    sdsfree(o);
}

static void clientPause(client *c) {
    int type = CLIENT_PAUSE_ALL;
    // The mode is optional and defaults to ALL.
    if (c->argc == 4) {
        const char *mode = static_cast<char *>(c->argv[3]->ptr);
        if (!strcasecmp(mode, "write")) {
            type = CLIENT_PAUSE_WRITE;
        } else if (!strcasecmp(mode, "all")) {
            type = CLIENT_PAUSE_ALL;
        } else {
            addReplyError(c, "CLIENT PAUSE mode must be WRITE or ALL");
            return;
        }
    }
    long long tval;
    if (getLongLongFromObjectOrReply(c, c->argv[2], &tval, "timeout is not an integer or out of range") != C_OK)
        return;
    if (tval < 0) {
        addReplyError(c, "timeout is negative");
        return;
    }
    // The relative timeout becomes an absolute end. For example, 5000 at mstime 1000 gives 6000. A
    // timeout of 0 stays 0, which ends the pause at the first check.
    if (tval > 0) tval += mstime();
    pauseClients(tval, type);
    addReply(c, shared.ok);
}

// Most subcommands match only at their exact argument count; a name with the wrong count falls
// through to the syntax error. LIST and KILL check their own arguments.
void clientCommand(client *c) {
    const char *sub = static_cast<char *>(c->argv[1]->ptr);

    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        addReplyHelp(c, clientHelp);
    } else if (c->argc == 2 && !strcasecmp(sub, "id")) {
        addReplyLongLong(c, (long long)c->id);
    } else if (c->argc == 2 && !strcasecmp(sub, "info")) {
        sds o = catClientInfoString(sdsempty(), c);
        o = sdscatlen(o, "\n", 1);
        addReplyVerbatim(c, o, sdslen(o), "txt");
        sdsfree(o);
    } else if (!strcasecmp(sub, "list")) {
        clientList(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "reply")) {
        const char *mode = static_cast<char *>(c->argv[2]->ptr);
        if (!strcasecmp(mode, "on")) {
            c->flags &= ~(CLIENT_REPLY_SKIP | CLIENT_REPLY_OFF);
            addReply(c, shared.ok);
        } else if (!strcasecmp(mode, "off")) {
            // OFF and SKIP send no reply at all, not even an error.
            c->flags |= CLIENT_REPLY_OFF;
        } else if (!strcasecmp(mode, "skip")) {
            // SKIP has no effect while replies are already off.
            if (!(c->flags & CLIENT_REPLY_OFF)) c->flags |= CLIENT_REPLY_SKIP_NEXT;
        } else {
            addReplySubcommandSyntaxError(c);
        }
    } else if (!strcasecmp(sub, "kill")) {
        clientKill(c);
    } else if ((c->argc == 3 || c->argc == 4) && !strcasecmp(sub, "unblock")) {
        long long id;
        if (getLongLongFromObjectOrReply(c, c->argv[2], &id, nullptr) != C_OK) return;
        if (c->argc == 4) {
            const char *reason = static_cast<char *>(c->argv[3]->ptr);
            if (strcasecmp(reason, "timeout") != 0 && strcasecmp(reason, "error") != 0) {
                addReplyError(c, "CLIENT UNBLOCK reason should be TIMEOUT or ERROR");
                return;
            }
        }
        // Without a reason, the unblock is treated as a timeout.
        int error = c->argc == 4 && !strcasecmp(static_cast<char *>(c->argv[3]->ptr), "error");
        client *target = lookupClientByID((uint64_t)id);
        /* A paused client is not waiting in an operation that may time out. */
        addReply(c, target && unblockClientByRequest(target, error) ? shared.cone : shared.czero);
    } else if (c->argc == 3 && !strcasecmp(sub, "setname")) {
        if (clientSetNameOrReply(c, c->argv[2]) == C_OK) addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "getname")) {
        if (c->name)
            addReplyBulk(c, c->name);
        else
            addReplyNull(c);
    } else if ((c->argc == 3 || c->argc == 4) && !strcasecmp(sub, "pause")) {
        clientPause(c);
    } else if (c->argc == 2 && !strcasecmp(sub, "unpause")) {
        unpauseClients();
        addReply(c, shared.ok);
    } else if (c->argc >= 3 && !strcasecmp(sub, "tracking")) {
        clientTrackingCommand(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "caching")) {
        clientCachingCommand(c);
    } else if (c->argc == 2 && !strcasecmp(sub, "getredir")) {
        clientGetredirCommand(c);
    } else if (c->argc == 2 && !strcasecmp(sub, "trackinginfo")) {
        clientTrackingInfoCommand(c);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

/* ======================================================================== */
/* HELLO and RESET                                                          */
/* ======================================================================== */

void helloCommand(client *c) {
    // A version of 0 means none was given, and the client's current protocol is kept.
    long long ver = 0;
    int next_arg = 1;

    // The first argument, when present, must be the protocol version, either 2 or 3.
    if (c->argc >= 2) {
        if (getLongLongFromObjectOrReply(c, c->argv[next_arg++], &ver,
                                         "Protocol version is not an integer or out of range") != C_OK)
            return;
        if (ver < 2 || ver > 3) {
            addReplyError(c, "-NOPROTO unsupported protocol version");
            return;
        }
    }

    for (int j = next_arg; j < c->argc; j++) {
        // moreargs counts the arguments that follow option j. AUTH needs two and SETNAME needs
        // one.
        int moreargs = (c->argc - 1) - j;
        const char *opt = static_cast<char *>(c->argv[j]->ptr);
        if (!strcasecmp(opt, "AUTH") && moreargs >= 2) {
            // The user name and password are hidden from listings and monitors before
            // authentication is attempted.
            redactClientCommandArgument(c, j + 1);
            redactClientCommandArgument(c, j + 2);
            if (authenticateDefaultUser(c, c->argv[j + 1], c->argv[j + 2]) == C_ERR) {
                addReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
                return;
            }
            j += 2;
        } else if (!strcasecmp(opt, "SETNAME") && moreargs) {
            if (clientSetNameOrReply(c, c->argv[j + 1]) == C_ERR) return;
            j++;
        } else {
            addReplyErrorFormat(c, "Syntax error in HELLO option '%s'", opt);
            return;
        }
    }

    // Checked only after the options, so an AUTH inside this HELLO can satisfy it. Options handled
    // earlier, such as SETNAME, stay applied even if this check fails.
    if (authRequired(c)) {
        addReplyError(c,
                      "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO AUTH "
                      "<user> <pass> option can be used to authenticate the client and select the TOKA protocol "
                      "version at the same time");
        return;
    }

    // The protocol switch happens before the reply map is written, so the map is encoded in the
    // new protocol.
    if (ver) c->toka = (int)ver;

    // There are six fixed pairs (server, version, proto, id, mode, modules), plus role when not in
    // sentinel mode.
    addReplyMapLen(c, 6 + !server.sentinel_mode);
    addReplyBulkCString(c, "server");
    addReplyBulkCString(c, "zolva");
    addReplyBulkCString(c, "version");
    addReplyBulkCString(c, ZOLVA_VERSION);
    addReplyBulkCString(c, "proto");
    addReplyLongLong(c, c->toka);
    addReplyBulkCString(c, "id");
    addReplyLongLong(c, (long long)c->id);
    addReplyBulkCString(c, "mode");
    if (server.sentinel_mode)
        addReplyBulkCString(c, "sentinel");
    else if (server.cluster_enabled)
        addReplyBulkCString(c, "cluster");
    else
        addReplyBulkCString(c, "standalone");
    if (!server.sentinel_mode) {
        addReplyBulkCString(c, "role");
        addReplyBulkCString(c, server.masterhost ? "replica" : "master");
    }
    addReplyBulkCString(c, "modules");
    addReplyArrayLen(c, 0); /* no module loader in this server */
}

// Refused for replicas, masters and module clients. Everything else returns to a fresh
// connection's state: db 0, protocol 2, no name, default authentication.
void resetCommand(client *c) {
    /* A monitor carries the replica bit too, yet may be reset. */
    uint64_t flags = c->flags;
    // Only the working copy is changed here. The real flags are cleared later by stopMonitoring.
    if (flags & CLIENT_MONITOR) flags &= ~(CLIENT_MONITOR | CLIENT_REPLICA);
    if (flags & (CLIENT_REPLICA | CLIENT_MASTER | CLIENT_MODULE)) {
        addReplyError(c, "can only reset normal client connections");
        return;
    }

    if (c->flags & CLIENT_MONITOR) stopMonitoring(c);
    /* Tracking off, transaction discarded, subscriptions dropped silently. */
    resetClientMessagingState(c);
    // Selects the first database, when databases exist.
    if (server.db) c->db = &server.db[0];
    c->toka = 2;
    c->user = nullptr;
    // The client stays authenticated only if the default user needs no password. The
    // access-control hook, when present, may then assign its default user.
    c->authenticated = defaultUserIsNopass();
    if (ACLSetClientDefaultUser) ACLSetClientDefaultUser(c);
    if (c->name) {
        decrRefCount(c->name);
        c->name = nullptr;
    }
    // Clears the per-connection modes that a fresh connection would not have.
    c->flags &= ~(CLIENT_ASKING | CLIENT_READONLY | CLIENT_PUBSUB | CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP_NEXT);
    addReplyStatus(c, "RESET");
}
