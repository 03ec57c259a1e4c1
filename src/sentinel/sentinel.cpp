/* Sentinel: monitoring, agreement, leader election and failover.
 *
 * Every monitored server is an instance record (`sentinelZolvaInstance`):
 * masters live in sentinel.masters by name, each master holds its replicas
 * (by "ip:port") and the other Sentinels watching it (by run id). An
 * instance talks through an `instanceLink`: a command connection and, for
 * masters and replicas, a pub/sub connection subscribed to the hello
 * channel. A link to another Sentinel is shared by the records of that
 * Sentinel under every master it watches (refcount).
 *
 * Invariants:
 *   - A reply callback's privdata is the instance that sent the command; an
 *     instance that goes away while a shared link still has its commands in
 *     flight rebinds them to a callback that ignores the reply.
 *   - link->cc / link->pc are null exactly when that connection is closed;
 *     a closed context never calls back into the link (its data is cleared
 *     before it is freed).
 *   - A master's promoted_slave is one of its replicas, and is set only
 *     while a failover is in progress.
 *
 * The commands that show and change this state are in sentinel_commands.cpp;
 * the records are in sentinel_int.h. */
#include "sentinel/sentinel.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/adlist.h"
#include "base/dict.h"
#include "base/sds.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "messaging/pubsub.h"
#include "net/anet.h"
#include "sentinel/sentinel_int.h"
#include "sentinel/sentinel_parse.h"
#include "rivuver_ae.h"
#include "rivuver_async.h"
#include "rivuver_tls.h"

// The process environment, handed unchanged by execve to each notification or reconfiguration
// script the children run.
extern char **environ;

// Process-wide Sentinel state read and changed by every function here: the masters table, the
// script queue and running count, the current epoch, tilt mode, and the announce, auth and
// hostname options. sentinelInitConfig gives it its defaults before any configuration line is
// applied.
sentinelState sentinel;

// Declared ahead because the instances dict type's value destructor must name it before the
// instance code appears.
static void releaseSentinelZolvaInstance(sentinelZolvaInstance *ri);
// Declared ahead because sentinelRefreshInstanceInfo, which precedes the failover section, sends
// SLAVEOF to replicas that follow the wrong master.
static int sentinelSendSlaveOf(sentinelZolvaInstance *ri, const sentinelAddr *addr);

/* name -> instance; the dict owns the name copy, the instance is released
 * when its entry goes. */
static void dictInstancesValDestructor(void *privdata, void *obj) {
    (void)privdata;
    // Releasing an instance also releases its own slaves and sentinels dicts, so deleting one
    // master entry tears down the whole subtree of records under it.
    releaseSentinelZolvaInstance(static_cast<sentinelZolvaInstance *>(obj));
}
// Keys hash and compare case-sensitively and are not copied on insert: createSentinelZolvaInstance
// adds ri->name itself as the key, and releaseSentinelZolvaInstance frees that name, so key and
// record go together.
static dictType instancesDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, dictInstancesValDestructor, nullptr,
};
/* Leader run id -> vote count. */
static dictType leaderVotesDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr,
};
/* Command name (any case) -> name to send instead. */
static dictType renamedCommandsDictType = {
    dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, dictSdsDestructor, nullptr,
};

/* ------------------------------------------------------------------------ */
/* Addresses                                                                */
/* ------------------------------------------------------------------------ */

/* accept_unresolved: with resolve-hostnames, a host that does not resolve
 * now still gets a record (ip "?"), to be resolved again on reconnection. */
static sentinelAddr *createSentinelAddr(const char *hostname, int port, int accept_unresolved) {
    // Receives the textual address that anetResolve produces; createSentinelAddr copies it into
    // the record's ip field.
    char ip[NET_IP_STR_LEN];
    // Port 0 passes this check. Elsewhere a Sentinel record whose port is set to 0 is treated as
    // invalid and is never dialled by sentinelReconnectInstance.
    if (port < 0 || port > 65535) {
        errno = EINVAL;
        return nullptr;
    }
    // A malformed host sets the same errno as an unresolvable one, so
    // sentinelCheckCreateInstanceErrors reports both as "Can't resolve instance hostname."
    if (!sentinelValidHost(hostname, strlen(hostname))) {
        errno = ENOENT;
        return nullptr;
    }
    // Without resolve-hostnames the ANET_IP_ONLY flag is passed. The resolved text goes into ip,
    // while hostname keeps what the caller gave.
    if (anetResolve(nullptr, hostname, ip, sizeof(ip), sentinel.resolve_hostnames ? ANET_NONE : ANET_IP_ONLY) ==
        ANET_ERR) {
        serverLog(LL_WARNING, "Failed to resolve hostname '%s'", hostname);
        // With resolve-hostnames and accept_unresolved, the record is kept with ip "?".
        // sentinelReconnectInstance resolves the name again before each new command connection.
        if (sentinel.resolve_hostnames && accept_unresolved) {
            strcpy(ip, "?");
        } else {
            errno = ENOENT;
            return nullptr;
        }
    }
    // The caller owns the new address and frees it with releaseSentinelAddr. Both strings are
    // fresh sds copies.
    auto *sa = static_cast<sentinelAddr *>(zmalloc(sizeof(sentinelAddr)));
    sa->hostname = sdsnew(hostname);
    sa->ip = sdsnew(ip);
    sa->port = port;
    return sa;
}

// Deep copy: the result stays valid after the source record is released, which
// sentinelResetMasterAndChangeAddress and the hello handler rely on when they reset a master.
static sentinelAddr *dupSentinelAddr(const sentinelAddr *src) {
    auto *sa = static_cast<sentinelAddr *>(zmalloc(sizeof(sentinelAddr)));
    sa->hostname = sdsdup(src->hostname);
    sa->ip = sdsdup(src->ip);
    sa->port = src->port;
    return sa;
}

// Null is accepted, so callers may release an address that was never created.
static void releaseSentinelAddr(sentinelAddr *sa) {
    if (!sa) return;
    sdsfree(sa->hostname);
    sdsfree(sa->ip);
    zfree(sa);
}

// A failed resolution counts as "not equal". Callers then treat a replica as following another
// master, or a hello as carrying a new master address.
static int sentinelAddrEqualsHostname(const sentinelAddr *a, const char *hostname) {
    char ip[NET_IP_STR_LEN];
    /* Compare by resolved address: the text may differ (a name and its IP). */
    if (anetResolve(nullptr, hostname, ip, sizeof(ip), sentinel.resolve_hostnames ? ANET_NONE : ANET_IP_ONLY) ==
        ANET_ERR)
        return 0;
    // Case-insensitive, so two spellings of the same IPv6 address in different letter case still
    // match.
    return !strcasecmp(a->ip, ip);
}

static int sentinelAddrOrHostnameEqual(const sentinelAddr *a, const sentinelAddr *b) {
    return a->port == b->port && (!strcasecmp(a->ip, b->ip) || !strcasecmp(a->hostname, b->hostname));
}

// With announce-hostnames the configured name goes into events, hellos and SLAVEOF; otherwise the
// resolved IP does.
const char *announceSentinelAddr(const sentinelAddr *a) {
    return sentinel.announce_hostnames ? a->hostname : a->ip;
}

/* The address of the first bind address worth binding to, or null. */
static const char *sentinelFirstBindAddr(void) {
    // Only the first bind address is considered. A leading '-' is skipped, and "*" or "::*" return
    // null so the outgoing connection picks its own source address.
    if (server.bindaddr_count == 0) return nullptr;
    const char *a = server.bindaddr[0];
    if (a[0] == '-') a++;
    if (!strcmp(a, "*") || !strcmp(a, "::*")) return nullptr;
    return a;
}

/* ------------------------------------------------------------------------ */
/* Events                                                                   */
/* ------------------------------------------------------------------------ */

static const char *sentinelZolvaInstanceTypeStr(const sentinelZolvaInstance *ri) {
    // The role flags are tested in the order master, slave, sentinel, and the first one set names
    // the type.
    if (ri->flags & SRI_MASTER) return "master";
    if (ri->flags & SRI_SLAVE) return "slave";
    if (ri->flags & SRI_SENTINEL) return "sentinel";
    return "unknown";
}

// Declared ahead because sentinelEvent queues scripts before the script section.
static void sentinelScheduleScriptExecution(const char *path, ...);

/* Logs, publishes on the channel named by type and, for warnings, hands the
 * event to the master's notification script. A format starting with "%@"
 * starts the text with the instance's description. */
void sentinelEvent(int level, const char *type, sentinelZolvaInstance *ri, const char *fmt, ...) {
    // Events are cut to 1024 bytes, both when logged and when published.
    char msg[1024];
    msg[0] = '\0';
    if (ri && fmt[0] == '%' && fmt[1] == '@') {
        sentinelZolvaInstance *master = (ri->flags & SRI_MASTER) ? nullptr : ri->master;
        if (master) {
            snprintf(msg, sizeof(msg), "%s %s %s %d @ %s %s %d", sentinelZolvaInstanceTypeStr(ri), ri->name,
                     announceSentinelAddr(ri->addr), ri->addr->port, master->name, announceSentinelAddr(master->addr),
                     master->addr->port);
        } else {
            snprintf(msg, sizeof(msg), "%s %s %s %d", sentinelZolvaInstanceTypeStr(ri), ri->name,
                     announceSentinelAddr(ri->addr), ri->addr->port);
        }
        // Skips the "%@" marker, so only what follows it is formatted and appended after the
        // prefix.
        fmt += 2;
    }
    // A format that was only "%@" adds nothing more. Otherwise vsnprintf writes after the prefix,
    // into the bytes that are left.
    if (fmt[0] != '\0') {
        va_list ap;
        va_start(ap, fmt);
        size_t used = strlen(msg);
        vsnprintf(msg + used, sizeof(msg) - used, fmt, ap);
        va_end(ap);
    }

    // Filtered by the configured verbosity, but the publish and the script below do not depend on
    // it.
    if (level >= server.verbosity) serverLog(level, "%s %s", type, msg);

    // Every non-debug event is published on a channel named after its type, such as "+sdown", for
    // clients subscribed to Sentinel events.
    if (level != LL_DEBUG) {
        robj *channel = createStringObject(type, strlen(type));
        robj *payload = createStringObject(msg, strlen(msg));
        pubsubPublishMessage(channel, payload);
        decrRefCount(channel);
        decrRefCount(payload);
    }

    // Only warnings about an instance reach a script. Replicas and Sentinels use their master's
    // notification script, called with the event type and text.
    if (level == LL_WARNING && ri != nullptr) {
        sentinelZolvaInstance *master = (ri->flags & SRI_MASTER) ? ri : ri->master;
        if (master && master->notification_script)
            sentinelScheduleScriptExecution(master->notification_script, type, msg, nullptr);
    }
}

/* ------------------------------------------------------------------------ */
/* Scripts                                                                  */
/* ------------------------------------------------------------------------ */

/* A script may be set only to an existing regular file we can execute. */
int sentinelScriptIsExecutable(const char *path) {
    // An empty path is refused at once. Because stat follows links, a link to an executable
    // regular file is accepted. access checks execute permission for the real user id.
    struct stat st;
    if (path[0] == '\0' || stat(path, &st) == -1 || !S_ISREG(st.st_mode)) return 0;
    return access(path, X_OK) == 0;
}

// argv ends with a null entry, which both this loop and execve need.
static void sentinelReleaseScriptJob(sentinelScriptJob *sj) {
    for (int j = 0; sj->argv[j]; j++) sdsfree(sj->argv[j]);
    zfree(sj->argv);
    zfree(sj);
}

/* Arguments: the path, then C strings up to a null. */
static void sentinelScheduleScriptExecution(const char *path, ...) {
    // argv[0] is the path, followed by at most SENTINEL_SCRIPT_MAX_ARGS - 1 arguments. Extra
    // arguments past the cap are dropped without reading any further.
    va_list ap;
    const char *argv[SENTINEL_SCRIPT_MAX_ARGS + 1];
    int argc = 1;
    argv[0] = path;
    va_start(ap, path);
    // Stops at the first null argument or at the cap, whichever comes first.
    while (argc < SENTINEL_SCRIPT_MAX_ARGS) {
        argv[argc] = va_arg(ap, const char *);
        if (!argv[argc]) break;
        argc++;
    }
    va_end(ap);

    // A new job is not running, has no retries and has start_time 0, which
    // sentinelRunPendingScripts takes to mean "run as soon as a slot is free".
    auto *sj = static_cast<sentinelScriptJob *>(zmalloc(sizeof(sentinelScriptJob)));
    sj->flags = SENTINEL_SCRIPT_NONE;
    sj->retry_num = 0;
    // One extra slot holds the terminating null.
    sj->argv = static_cast<char **>(zmalloc(sizeof(char *) * (argc + 1)));
    sj->start_time = 0;
    sj->pid = 0;
    for (int j = 0; j < argc; j++) sj->argv[j] = sdsnew(argv[j]);
    sj->argv[argc] = nullptr;
    listAddNodeTail(sentinel.scripts_queue, sj);

    /* Over the limit: drop the oldest job that is not running. */
    if (listLength(sentinel.scripts_queue) > SENTINEL_SCRIPT_MAX_QUEUE) {
        listIter li;
        listNode *ln;
        listRewind(sentinel.scripts_queue, &li);
        // The walk starts at the head, so the dropped job is the oldest one not running. It can be
        // the job just added, if every older one is running.
        while ((ln = listNext(&li)) != nullptr) {
            auto *job = static_cast<sentinelScriptJob *>(listNodeValue(ln));
            if (job->flags & SENTINEL_SCRIPT_RUNNING) continue;
            listDelNode(sentinel.scripts_queue, ln);
            sentinelReleaseScriptJob(job);
            break;
        }
        // Stops the process if every queued job was running, so that none could be dropped.
        serverAssert(listLength(sentinel.scripts_queue) <= SENTINEL_SCRIPT_MAX_QUEUE);
    }
}

/* The child: plain signal dispositions, none of our descriptors, then the
 * script itself with its arguments (no shell ever parses them). */
[[noreturn]] static void sentinelExecScript(char **argv) {
    // The child gets default signal dispositions, so the script does not inherit the server's
    // handling of these signals.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    sigset_t set;
    // An empty mask, so the script receives every signal the server had blocked.
    sigemptyset(&set);
    sigprocmask(SIG_SETMASK, &set, nullptr);
    // When the limit is unknown or above 65536, only descriptors below 65536 are closed.
    long maxfd = sysconf(_SC_OPEN_MAX);
    if (maxfd < 0 || maxfd > 65536) maxfd = 65536;
    // Descriptors 0 to 2 stay open, so the script writes to the server's standard streams. Every
    // listening socket and instance connection below the limit is closed.
    for (int fd = 3; fd < maxfd; fd++) close(fd);
    // The path and arguments go straight to execve, and the child keeps the server's environment.
    execve(argv[0], argv, environ);
    // execve returned, so the script could not start. _exit skips the parent's exit handlers and
    // stdio buffers. Exit code 2 is not retried by sentinelCollectTerminatedScripts and is
    // reported as -script-error.
    _exit(2);
}

// Started from the timer. It starts due jobs until SENTINEL_SCRIPT_MAX_RUNNING children exist.
// sentinelCollectTerminatedScripts frees the slots again.
static void sentinelRunPendingScripts(void) {
    listIter li;
    listNode *ln;
    long long now = mstime();

    listRewind(sentinel.scripts_queue, &li);
    // running_scripts counts children forked and not yet reaped. Here it only goes up; the reaper
    // lowers it.
    while (sentinel.running_scripts < SENTINEL_SCRIPT_MAX_RUNNING && (ln = listNext(&li)) != nullptr) {
        auto *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        if (sj->flags & SENTINEL_SCRIPT_RUNNING) continue;
        // start_time 0 means the job never ran. A future start_time is the retry delay set after a
        // failed attempt.
        if (sj->start_time && sj->start_time > now) continue;

        // retry_num counts attempts, the first one included, so the first run gives 1.
        sj->flags |= SENTINEL_SCRIPT_RUNNING;
        sj->start_time = mstime();
        sj->retry_num++;
        pid_t pid = fork();
        // fork failed. The job is kept, not running, and is tried again on a later tick. Its
        // attempt still counts toward the retry limit.
        if (pid == -1) {
            sentinelEvent(LL_WARNING, "-script-error", nullptr, "%s %d %d", sj->argv[0], 99, 0);
            sj->flags &= ~SENTINEL_SCRIPT_RUNNING;
            sj->pid = 0;
        } else if (pid == 0) {
            // Only the child gets here; sentinelExecScript never returns.
            sentinelExecScript(sj->argv);
        } else {
            // Only the parent counts the child and records its pid, which the reaper matches
            // later.
            sentinel.running_scripts++;
            sj->pid = pid;
            sentinelEvent(LL_DEBUG, "+script-child", nullptr, "%ld", (long)pid);
        }
    }
}

// The delay doubles with each attempt after the first. retry_num 1 gives the base delay, 2 gives
// twice it and 3 gives four times it.
static long long sentinelScriptRetryDelay(int retry_num) {
    long long delay = SENTINEL_SCRIPT_RETRY_DELAY;
    while (retry_num-- > 1) delay *= 2;
    return delay;
}

static void sentinelCollectTerminatedScripts(void) {
    int statloc;
    pid_t pid;
    // WNOHANG reaps every finished child without blocking the timer. Each pid is then matched to
    // its job.
    while ((pid = waitpid(-1, &statloc, WNOHANG)) > 0) {
        // A child killed by a signal gets exitcode 0 and a non-zero bysignal. A normal exit gets
        // bysignal 0.
        int exitcode = WIFEXITED(statloc) ? WEXITSTATUS(statloc) : 0;
        int bysignal = WIFSIGNALED(statloc) ? WTERMSIG(statloc) : 0;
        sentinelEvent(LL_DEBUG, "-script-child", nullptr, "%ld %d %d", (long)pid, exitcode, bysignal);

        listIter li;
        listNode *ln;
        sentinelScriptJob *sj = nullptr;
        listRewind(sentinel.scripts_queue, &li);
        while ((ln = listNext(&li)) != nullptr) {
            auto *job = static_cast<sentinelScriptJob *>(listNodeValue(ln));
            if ((job->flags & SENTINEL_SCRIPT_RUNNING) && job->pid == pid) {
                sj = job;
                break;
            }
        }
        // A pid with no running job in the queue is only logged. The job list and the running
        // count stay unchanged.
        if (!sj) {
            serverLog(LL_WARNING, "waitpid() returned a pid (%ld) we can't find in our scripts execution queue!",
                      (long)pid);
            continue;
        }

        // Exit code 1 or death by a signal is retried until retry_num reaches
        // SENTINEL_SCRIPT_MAX_RETRY. Example: after the first attempt fails, the job waits the
        // base delay and then runs again as attempt 2.
        if ((bysignal || exitcode == 1) && sj->retry_num != SENTINEL_SCRIPT_MAX_RETRY) {
            sj->flags &= ~SENTINEL_SCRIPT_RUNNING;
            sj->pid = 0;
            sj->start_time = mstime() + sentinelScriptRetryDelay(sj->retry_num);
        } else {
            // The job leaves the queue. An error event is raised only when it failed and will not
            // be retried.
            if (bysignal || exitcode != 0)
                sentinelEvent(LL_WARNING, "-script-error", nullptr, "%s %d %d", sj->argv[0], bysignal, exitcode);
            listDelNode(sentinel.scripts_queue, ln);
            sentinelReleaseScriptJob(sj);
        }
        // Both the retry branch and the removal branch free the running slot.
        sentinel.running_scripts--;
    }
}

// Kills scripts that ran longer than SENTINEL_SCRIPT_MAX_RUNTIME. The job stays in the queue as
// running until sentinelCollectTerminatedScripts reaps it. That pass then sees a signal death and
// retries the job unless its attempts are used up.
static void sentinelKillTimedoutScripts(void) {
    listIter li;
    listNode *ln;
    long long now = mstime();
    listRewind(sentinel.scripts_queue, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        // The runtime is measured from the start_time set when the job was forked.
        if ((sj->flags & SENTINEL_SCRIPT_RUNNING) && (now - sj->start_time) > SENTINEL_SCRIPT_MAX_RUNTIME) {
            sentinelEvent(LL_WARNING, "-script-timeout", nullptr, "%s %ld", sj->argv[0], (long)sj->pid);
            kill(sj->pid, SIGKILL);
        }
    }
}

// Replies with one map per queued job, in queue order, running jobs included.
void sentinelPendingScriptsCommand(client *c) {
    listIter li;
    listNode *ln;
    addReplyArrayLen(c, listLength(sentinel.scripts_queue));
    listRewind(sentinel.scripts_queue, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *sj = static_cast<sentinelScriptJob *>(listNodeValue(ln));
        // Five entries: argv, flags, pid, then either run-time or run-delay, then retry-num.
        addReplyMapLen(c, 5);
        addReplyBulkCString(c, "argv");
        int argc = 0;
        while (sj->argv[argc]) argc++;
        addReplyArrayLen(c, argc);
        for (int j = 0; j < argc; j++) addReplyBulkCString(c, sj->argv[j]);
        addReplyBulkCString(c, "flags");
        addReplyBulkCString(c, (sj->flags & SENTINEL_SCRIPT_RUNNING) ? "running" : "scheduled");
        addReplyBulkCString(c, "pid");
        addReplyBulkLongLong(c, sj->pid);
        if (sj->flags & SENTINEL_SCRIPT_RUNNING) {
            addReplyBulkCString(c, "run-time");
            addReplyBulkLongLong(c, mstime() - sj->start_time);
        } else {
            // A job never run has no delay. A job whose retry time has passed reports 0 rather
            // than a negative value.
            long long delay = sj->start_time ? (sj->start_time - mstime()) : 0;
            if (delay < 0) delay = 0;
            addReplyBulkCString(c, "run-delay");
            addReplyBulkLongLong(c, delay);
        }
        addReplyBulkCString(c, "retry-num");
        addReplyBulkLongLong(c, sj->retry_num);
    }
}

/* The client-reconfig script of master, if any: (name, role, state, from
 * ip, from port, to ip, to port). */
static void sentinelCallClientReconfScript(sentinelZolvaInstance *master, const char *role, const char *state,
                                           const sentinelAddr *from, const sentinelAddr *to) {
    // Without a configured script nothing is queued.
    if (master->client_reconfig_script == nullptr) return;
    char fromport[32], toport[32];
    ll2string(fromport, sizeof(fromport), from->port);
    ll2string(toport, sizeof(toport), to->port);
    // The script receives the master name, role, state, the old address and port, then the new
    // address and port, as announced.
    sentinelScheduleScriptExecution(master->client_reconfig_script, master->name, role, state,
                                    announceSentinelAddr(from), fromport, announceSentinelAddr(to), toport, nullptr);
}

/* ------------------------------------------------------------------------ */
/* Links                                                                    */
/* ------------------------------------------------------------------------ */

static instanceLink *createInstanceLink(void) {
    // The record that creates a link is its first user, so refcount starts at 1. The link counts
    // as disconnected until sentinelReconnectInstance has opened the connections the record needs.
    auto *link = static_cast<instanceLink *>(zmalloc(sizeof(instanceLink)));
    long long now = mstime();
    link->refcount = 1;
    link->disconnected = 1;
    link->pending_commands = 0;
    link->cc = nullptr;
    link->pc = nullptr;
    link->cc_conn_time = 0;
    link->pc_conn_time = 0;
    link->last_reconn_time = 0;
    link->pc_last_activity = 0;
    /* As if a PING had just been sent: a server that never answers goes
     * down after down-after-milliseconds from now. */
    link->act_ping_time = now;
    // No PING has been sent yet. sentinelReconnectInstance sends the first one as soon as the
    // command connection is opened.
    link->last_ping_time = 0;
    // Availability starts now, so a link that never connects is judged down only after
    // down-after-milliseconds from creation.
    link->last_avail_time = now;
    link->last_pong_time = now;
    return link;
}

/* Closes one connection of link (c may be null); the context will not call
 * back into the link again. */
static void instanceLinkCloseConnection(instanceLink *link, zolvaAsyncContext *c) {
    // Callers pass link->cc or link->pc directly, either of which may already be null.
    if (c == nullptr) return;
    // Replies still pending on this connection are dropped with it, so their count goes back to 0.
    if (link->cc == c) {
        link->cc = nullptr;
        link->pending_commands = 0;
    }
    if (link->pc == c) link->pc = nullptr;
    // Cleared before the free. Reply callbacks run while the context is freed see a null c->data
    // and return without touching any record.
    c->data = nullptr;
    // Marking the link disconnected makes sentinelReconnectInstance open the missing connection
    // again on a later tick.
    link->disconnected = 1;
    // Frees the context, which closes the connection.
    zolvaAsyncFree(c);
}

/* A connection failed or went away: the library frees the context itself. */
static void instanceLinkConnectionError(const zolvaAsyncContext *c) {
    // A null link means the connection was already closed and detached by
    // instanceLinkCloseConnection.
    auto *link = static_cast<instanceLink *>(c->data);
    if (!link) return;
    if (link->pc == c) {
        link->pc = nullptr;
    } else if (link->cc == c) {
        link->cc = nullptr;
        link->pending_commands = 0;
    }
    // The context is only forgotten here, never freed; the library frees it after this callback.
    link->disconnected = 1;
}

// A successful connect needs nothing; the commands queued at connect time simply go out.
static void sentinelLinkEstablishedCallback(const zolvaAsyncContext *c, int status) {
    if (status != ZOLVA_OK) instanceLinkConnectionError(c);
}

// Any disconnect, clean or not, is handled like a connection error.
static void sentinelDisconnectCallback(const zolvaAsyncContext *c, int status) {
    (void)status;
    instanceLinkConnectionError(c);
}

// The reply is ignored but still lowers the pending count. It also serves as the target for
// commands whose sender went away (privdata null).
static void sentinelDiscardReplyCallback(zolvaAsyncContext *c, void *reply, void *privdata) {
    (void)reply;
    (void)privdata;
    auto *link = static_cast<instanceLink *>(c->data);
    if (link && link->pending_commands > 0) link->pending_commands--;
}

/* Drops one user of link. An instance going away while the link lives on
 * (a shared Sentinel link) unbinds its commands still in flight. */
static instanceLink *releaseInstanceLink(instanceLink *link, sentinelZolvaInstance *ri) {
    // Each record sharing a link calls this once on release, so the count must still be positive.
    serverAssert(link->refcount > 0);
    link->refcount--;
    if (link->refcount != 0) {
        if (ri && link->cc) {
            // Walks the callbacks still waiting for replies on the command connection. Example: a
            // Sentinel known under masters A and B shares one link. If its record under A is
            // released with a PING in flight, the PING reply later only lowers the pending count.
            for (zolvaCallback *cb = link->cc->replies.head; cb; cb = cb->next) {
                if (cb->privdata == ri) {
                    cb->fn = sentinelDiscardReplyCallback;
                    cb->privdata = nullptr;
                }
            }
        }
        return link;
    }
    // The last user closes both connections and frees the link. Returning null tells the caller
    // the link is gone.
    instanceLinkCloseConnection(link, link->cc);
    instanceLinkCloseConnection(link, link->pc);
    zfree(link);
    return nullptr;
}

/* The name to send for command to this instance (rename-command of its
 * master). */
static const char *sentinelInstanceMapCommand(sentinelZolvaInstance *ri, const char *command) {
    // Sentinels are never sent renamed commands; replicas use their master's rename table.
    if (ri->flags & SRI_SENTINEL) return command;
    if (ri->flags & SRI_SLAVE) ri = ri->master;
    // No rename table, or an empty one, leaves the name as is without an allocation.
    if (ri == nullptr || dictSize(ri->renamed_commands) == 0) return command;
    sds sc = sdsnew(command);
    // The table compares case-insensitively, so "config" also finds a "CONFIG" rename. The result
    // is owned by the table and must not be freed.
    auto *renamed = static_cast<sds>(dictFetchValue(ri->renamed_commands, sc));
    sdsfree(sc);
    return renamed ? renamed : command;
}

/* Queues a command on the command connection, counting it as pending. */
static int sentinelLinkCommand(sentinelZolvaInstance *ri, zolvaCallbackFn *fn, const char *fmt, ...) {
    // Without a command connection nothing is queued, and C_ERR tells the caller.
    if (ri->link->cc == nullptr) return C_ERR;
    va_list ap;
    va_start(ap, fmt);
    // The instance is the privdata, so each reply callback knows which record sent the command.
    int retval = zolvavAsyncCommand(ri->link->cc, fn, ri, fmt, ap);
    va_end(ap);
    if (retval != ZOLVA_OK) return C_ERR;
    // Counted only once queued. Every reply callback for this connection lowers the count again.
    ri->link->pending_commands++;
    return C_OK;
}

// Credentials: a master uses its own auth-user and auth-pass, a replica uses its master's, and a
// Sentinel uses the global sentinel-user and sentinel-pass.
static void sentinelSendAuthIfNeeded(sentinelZolvaInstance *ri, zolvaAsyncContext *c) {
    const char *user = nullptr, *pass = nullptr;
    if (ri->flags & SRI_MASTER) {
        user = ri->auth_user;
        pass = ri->auth_pass;
    } else if (ri->flags & SRI_SLAVE) {
        user = ri->master->auth_user;
        pass = ri->master->auth_pass;
    } else {
        user = sentinel.sentinel_auth_user;
        pass = sentinel.sentinel_auth_pass;
    }
    // A user without a password sends no AUTH at all.
    if (pass == nullptr) return;
    int retval;
    if (user == nullptr)
        retval = zolvaAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s %s", sentinelInstanceMapCommand(ri, "AUTH"),
                                   pass);
    else
        retval = zolvaAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s %s %s",
                                   sentinelInstanceMapCommand(ri, "AUTH"), user, pass);
    // Only commands on the command connection are counted as pending; AUTH on the pub/sub
    // connection is not.
    if (retval == ZOLVA_OK && c == ri->link->cc) ri->link->pending_commands++;
}

static void sentinelSetClientName(sentinelZolvaInstance *ri, zolvaAsyncContext *c, const char *type) {
    char name[64];
    // The name takes the first 8 characters of our id and the connection type, as in
    // "sentinel-ab12cd34-cmd".
    snprintf(name, sizeof(name), "sentinel-%.8s-%s", sentinel.myid, type);
    if (zolvaAsyncCommand(c, sentinelDiscardReplyCallback, ri, "%s SETNAME %s",
                          sentinelInstanceMapCommand(ri, "CLIENT"), name) == ZOLVA_OK &&
        c == ri->link->cc)
        ri->link->pending_commands++;
}

static void sentinelPingReplyCallback(zolvaAsyncContext *c, void *reply, void *privdata);
static void sentinelReceiveHelloMessages(zolvaAsyncContext *c, void *reply, void *privdata);

// Returns 1 when a PING was queued and 0 when the command connection is missing or the queueing
// failed.
static int sentinelSendPing(sentinelZolvaInstance *ri) {
    if (sentinelLinkCommand(ri, sentinelPingReplyCallback, "%s", sentinelInstanceMapCommand(ri, "PING")) != C_OK)
        return 0;
    // last_ping_time is the most recent PING. It limits resending to once per half ping period in
    // sentinelSendPeriodicCommands.
    ri->link->last_ping_time = mstime();
    // act_ping_time is set only while no PING is outstanding. It marks the oldest unanswered PING,
    // so SDOWN counts from there. Example: PINGs at 0 and 500 ms with no answer keep act_ping_time
    // at 0 ms.
    if (ri->link->act_ping_time == 0) ri->link->act_ping_time = ri->link->last_ping_time;
    return 1;
}

/* Opens a connection to ri, attached to the event loop; null when it failed
 * at once (the reason goes to a debug event). */
static zolvaAsyncContext *sentinelConnect(sentinelZolvaInstance *ri, const char *event) {
    // The connection binds to the first bind address that names an actual address, if there is
    // one.
    zolvaAsyncContext *c = zolvaAsyncConnectBind(ri->addr->ip, ri->addr->port, sentinelFirstBindAddr());
    if (c == nullptr) {
        sentinelEvent(LL_DEBUG, event, ri, "%@ #Failed to establish connection");
        return nullptr;
    }
    // A context that failed at once is freed here, and the caller only sees null.
    if (c->err) {
        sentinelEvent(LL_DEBUG, event, ri, "%@ #%s", c->errstr);
        zolvaAsyncFree(c);
        return nullptr;
    }
    // The socket is closed on exec, so script children never inherit instance connections.
    anetCloexec(c->c.fd);
    // With TLS replication, a start-up that failed to build the TLS context makes every connection
    // fail here.
    if (server.tls_replication) {
        if (sentinel.tls_ctx == nullptr || zolvaInitiateSSLWithContext(&c->c, sentinel.tls_ctx) != ZOLVA_OK) {
            sentinelEvent(LL_DEBUG, event, ri, "%@ #Failed to initialize TLS");
            zolvaAsyncFree(c);
            return nullptr;
        }
    }
    // The link is attached before the event loop, so every callback can find it through c->data.
    c->data = ri->link;
    // Detached before the free, so no callback reaches the link from this context.
    if (zolvaAeAttach(server.el, c) != ZOLVA_OK) {
        c->data = nullptr;
        zolvaAsyncFree(c);
        return nullptr;
    }
    zolvaAsyncSetConnectCallback(c, sentinelLinkEstablishedCallback);
    zolvaAsyncSetDisconnectCallback(c, sentinelDisconnectCallback);
    return c;
}

// Called each tick for every instance. It opens any missing connection, at most once per PING
// period.
static void sentinelReconnectInstance(sentinelZolvaInstance *ri) {
    instanceLink *link = ri->link;
    // Already fully connected.
    if (link->disconnected == 0) return;
    if (ri->addr->port == 0) return; /* marked invalid: never connect */
    long long now = mstime();
    // The attempt time is stored before connecting, so a failed attempt also waits a full PING
    // period before the next one.
    if (now - link->last_reconn_time < SENTINEL_PING_PERIOD) return;
    link->last_reconn_time = now;

    // The command connection is restored first; the pub/sub connection is opened only if this one
    // exists or is not needed.
    if (link->cc == nullptr) {
        /* The host may have moved: resolve its name again. */
        if (sentinel.resolve_hostnames) {
            // accept_unresolved is 0, so a name that does not resolve now keeps the old address
            // instead of replacing it with "?".
            sentinelAddr *fresh = createSentinelAddr(ri->addr->hostname, ri->addr->port, 0);
            if (fresh) {
                releaseSentinelAddr(ri->addr);
                ri->addr = fresh;
            }
        }
        zolvaAsyncContext *c = sentinelConnect(ri, "-cmd-link-reconnection");
        if (c == nullptr) return;
        // A new connection has no pending replies yet.
        link->cc = c;
        link->pending_commands = 0;
        link->cc_conn_time = mstime();
        // AUTH, CLIENT SETNAME and PING go out in this order on one connection, so the server
        // authenticates before it handles the others.
        sentinelSendAuthIfNeeded(ri, c);
        sentinelSetClientName(ri, c, "cmd");
        sentinelSendPing(ri);
    }

    // Only masters and replicas get a pub/sub connection for hello messages. Sentinels are sent
    // hellos by PUBLISH on the command connection.
    if ((ri->flags & (SRI_MASTER | SRI_SLAVE)) && link->pc == nullptr) {
        zolvaAsyncContext *c = sentinelConnect(ri, "-pubsub-link-reconnection");
        if (c == nullptr) return;
        link->pc = c;
        link->pc_conn_time = mstime();
        link->pc_last_activity = mstime();
        sentinelSendAuthIfNeeded(ri, c);
        sentinelSetClientName(ri, c, "pubsub");
        // Hellos arrive as replies to this SUBSCRIBE, all handled by sentinelReceiveHelloMessages
        // with ri as privdata.
        if (zolvaAsyncCommand(c, sentinelReceiveHelloMessages, ri, "%s %s", sentinelInstanceMapCommand(ri, "SUBSCRIBE"),
                              SENTINEL_HELLO_CHANNEL) != ZOLVA_OK) {
            instanceLinkCloseConnection(link, c);
            return;
        }
    }

    // Fully connected means a command connection, plus a pub/sub connection for non-Sentinel
    // records. Otherwise the link stays disconnected and the next tick tries again.
    if (link->cc && ((ri->flags & SRI_SENTINEL) || link->pc)) link->disconnected = 0;
}

/* ------------------------------------------------------------------------ */
/* Instances                                                                */
/* ------------------------------------------------------------------------ */

/* errno on failure: EINVAL bad port, ENOENT unresolvable host, EBUSY a
 * duplicate name. */
sentinelZolvaInstance *createSentinelZolvaInstance(const char *name, int flags, const char *hostname, int port,
                                                          unsigned int quorum, sentinelZolvaInstance *master) {
    // Every record has exactly one role chosen from master, replica or Sentinel, and only masters
    // have no master.
    serverAssert(flags & (SRI_MASTER | SRI_SLAVE | SRI_SENTINEL));
    serverAssert((flags & SRI_MASTER) || master != nullptr);

    // accept_unresolved is 1, so configured or reported hosts that do not resolve yet still get a
    // record.
    sentinelAddr *addr = createSentinelAddr(hostname, port, 1);
    if (addr == nullptr) return nullptr;

    char slavename[NET_HOST_PORT_STR_LEN];
    if (flags & SRI_SLAVE) {
        anetFormatAddr(slavename, sizeof(slavename), announceSentinelAddr(addr), addr->port);
        name = slavename;
    }

    // Masters go into the global table, replicas into their master's slaves, and Sentinels into
    // their master's sentinels.
    dict *table = (flags & SRI_MASTER) ? sentinel.masters : (flags & SRI_SLAVE) ? master->slaves : master->sentinels;
    sds sname = sdsnew(name);
    // A duplicate name fails with EBUSY and leaves nothing allocated.
    if (dictFind(table, sname)) {
        sdsfree(sname);
        releaseSentinelAddr(addr);
        errno = EBUSY;
        return nullptr;
    }

    // Zeroed memory gives every pointer field null and every counter 0.
    // releaseSentinelZolvaInstance relies on that for fields never set.
    auto *ri = static_cast<sentinelZolvaInstance *>(zcalloc(sizeof(sentinelZolvaInstance)));
    long long now = mstime();
    ri->flags = flags;
    ri->name = sname;
    ri->addr = addr;
    ri->link = createInstanceLink();
    // Publish, hello and down-reply times start now, so a new record does not look overdue at
    // once.
    ri->last_pub_time = now;
    ri->last_hello_time = now;
    ri->last_master_down_reply_time = now;
    // Replicas and Sentinels take the master's down-after-milliseconds. Later changes reach them
    // through sentinelPropagateDownAfterPeriod.
    ri->down_after_period = master ? master->down_after_period : SENTINEL_DEFAULT_DOWN_AFTER;
    ri->renamed_commands = dictCreate(&renamedCommandsDictType, nullptr);
    // Until the first INFO reply, the reported role is assumed to be the configured one.
    ri->role_reported = ri->flags & (SRI_MASTER | SRI_SLAVE);
    ri->role_reported_time = now;
    ri->slave_conf_change_time = now;
    ri->sentinels = dictCreate(&instancesDictType, nullptr);
    ri->slaves = dictCreate(&instancesDictType, nullptr);
    ri->quorum = quorum;
    ri->parallel_syncs = SENTINEL_DEFAULT_PARALLEL_SYNCS;
    ri->master = master;
    ri->slave_priority = SENTINEL_DEFAULT_SLAVE_PRIORITY;
    ri->replica_announced = 1;
    ri->slave_master_link_status = SENTINEL_MASTER_LINK_STATUS_DOWN;
    ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    ri->failover_timeout = SENTINEL_DEFAULT_FAILOVER_TIMEOUT;

    // The table's key is ri->name, not a copy.
    dictAdd(table, ri->name, ri);
    return ri;
}

// The child records are released first, while ri is still valid. A promoted replica then clears
// ri->promoted_slave in live memory.
static void releaseSentinelZolvaInstance(sentinelZolvaInstance *ri) {
    dictRelease(ri->sentinels);
    dictRelease(ri->slaves);
    // Passing ri rebinds any of its commands still in flight on a shared link before ri is freed.
    releaseInstanceLink(ri->link, ri);
    /* ri->name is the dict's key, freed here since the dicts have no key
     * destructor. */
    sdsfree(ri->name);
    sdsfree(ri->runid);
    sdsfree(ri->notification_script);
    sdsfree(ri->client_reconfig_script);
    sdsfree(ri->slave_master_host);
    sdsfree(ri->leader);
    sdsfree(ri->auth_pass);
    sdsfree(ri->auth_user);
    sdsfree(ri->info);
    releaseSentinelAddr(ri->addr);
    dictRelease(ri->renamed_commands);
    /* A replica that was being promoted is gone: the failover cannot use it. */
    if ((ri->flags & SRI_SLAVE) && (ri->flags & SRI_PROMOTED) && ri->master) ri->master->promoted_slave = nullptr;
    zfree(ri);
}

// Master names match exactly, case included.
sentinelZolvaInstance *sentinelGetMasterByName(const char *name) {
    sds sname = sdsnew(name);
    auto *ri = static_cast<sentinelZolvaInstance *>(dictFetchValue(sentinel.masters, sname));
    sdsfree(sname);
    return ri;
}

static sentinelZolvaInstance *sentinelLookupSlave(sentinelZolvaInstance *master, const char *ip, int port) {
    char buf[NET_HOST_PORT_STR_LEN];
    serverAssert(master->flags & SRI_MASTER);
    /* Replicas are named by the address as announced; look both up. */
    sentinelAddr *addr = createSentinelAddr(ip, port, 0);
    if (!addr) return nullptr;
    anetFormatAddr(buf, sizeof(buf), announceSentinelAddr(addr), addr->port);
    releaseSentinelAddr(addr);
    sds key = sdsnew(buf);
    auto *slave = static_cast<sentinelZolvaInstance *>(dictFetchValue(master->slaves, key));
    sdsfree(key);
    return slave;
}

/* The Sentinel record matching a run id and/or an address (either may be
 * null to match any). */
static sentinelZolvaInstance *getSentinelByAddrAndRunID(dict *instances, const char *ip, int port,
                                                        const char *runid) {
    // Returns the first match in dict order. A record without a run id never matches a query that
    // gives one.
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    sentinelZolvaInstance *found = nullptr;
    while ((de = dictNext(di)) != nullptr) {
        auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        if (runid && (!ri->runid || strcmp(ri->runid, runid) != 0)) continue;
        if (ip && (strcmp(ri->addr->ip, ip) != 0 || ri->addr->port != port)) continue;
        found = ri;
        break;
    }
    dictReleaseIterator(di);
    return found;
}

// Copies the master's down-after-milliseconds to all its replicas and Sentinels, so each one's
// SDOWN check uses the new value.
void sentinelPropagateDownAfterPeriod(sentinelZolvaInstance *master) {
    dict *d[] = {master->slaves, master->sentinels};
    for (dict *table : d) {
        dictIterator *di = dictGetIterator(table);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr)
            static_cast<sentinelZolvaInstance *>(dictGetVal(de))->down_after_period = master->down_after_period;
        dictReleaseIterator(di);
    }
}

/* Closes the connections of a master and its replicas (new credentials). */
void dropInstanceConnections(sentinelZolvaInstance *ri) {
    // Only the master and its replicas are disconnected; Sentinel links keep their connections.
    // The next reconnection pass sends the new credentials.
    serverAssert(ri->flags & SRI_MASTER);
    instanceLinkCloseConnection(ri->link, ri->link->cc);
    instanceLinkCloseConnection(ri->link, ri->link->pc);
    dictIterator *di = dictGetIterator(ri->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *slave = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        instanceLinkCloseConnection(slave->link, slave->link->cc);
        instanceLinkCloseConnection(slave->link, slave->link->pc);
    }
    dictReleaseIterator(di);
}

/* Shares the link of the same Sentinel (same run id) known under another
 * master, so that one Sentinel gets one connection. */
static int sentinelTryConnectionSharing(sentinelZolvaInstance *ri) {
    // Returns C_OK when ri now uses the link of the same run id found under another master.
    serverAssert(ri->flags & SRI_SENTINEL);
    // Without a run id there is nothing to match by.
    if (ri->runid == nullptr) return C_ERR;
    // A link already shared is kept as it is.
    if (ri->link->refcount > 1) return C_ERR;
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    int retval = C_ERR;
    while ((de = dictNext(di)) != nullptr) {
        auto *master = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // Only records under other masters are searched, since run ids are unique within one
        // master's table.
        if (master == ri->master) continue;
        sentinelZolvaInstance *match = getSentinelByAddrAndRunID(master->sentinels, nullptr, 0, ri->runid);
        // Skips a match that already uses this link.
        if (match == nullptr || match->link == ri->link) continue;
        // refcount is 1 here, so the record's own link, and any connection it had opened, is
        // freed.
        releaseInstanceLink(ri->link, nullptr);
        ri->link = match->link;
        match->link->refcount++;
        retval = C_OK;
        break;
    }
    dictReleaseIterator(di);
    return retval;
}

/* A Sentinel at ip:port now has another run id: the old records at that
 * address are stale; mark them invalid (port 0) under every master. */
static void sentinelInvalidateSentinelsAtAddr(const char *ip, int port, const char *runid) {
    // Walks the Sentinels under every master, since one address can appear under several masters.
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *master = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        dictIterator *si = dictGetIterator(master->sentinels);
        dictEntry *se;
        while ((se = dictNext(si)) != nullptr) {
            auto *s = static_cast<sentinelZolvaInstance *>(dictGetVal(se));
            // Only records at exactly this address and port are touched.
            if (s->addr->port != port || strcmp(s->addr->ip, ip) != 0) continue;
            // The record that already has this run id is kept.
            if (s->runid && !strcmp(s->runid, runid)) continue;
            // Port 0 stops sentinelReconnectInstance from ever dialling this record again. Closing
            // the command connection stops its commands.
            s->addr->port = 0;
            instanceLinkCloseConnection(s->link, s->link->cc);
            sentinelEvent(LL_NOTICE, "+sentinel-invalid-addr", s, "%@");
        }
        dictReleaseIterator(si);
    }
    dictReleaseIterator(di);
}

/* Clears what a master learnt: replicas, the failover, the links (and the
 * other Sentinels unless SENTINEL_KEEP_SENTINELS). */
static void sentinelResetMaster(sentinelZolvaInstance *ri, int flags) {
    // Clears what a master has learned and restarts its link timers, keeping its name, address and
    // configuration.
    serverAssert(ri->flags & SRI_MASTER);
    // Releasing the replicas also clears promoted_slave through the release of the promoted one.
    dictRelease(ri->slaves);
    ri->slaves = dictCreate(&instancesDictType, nullptr);
    if (!(flags & SENTINEL_KEEP_SENTINELS)) {
        dictRelease(ri->sentinels);
        ri->sentinels = dictCreate(&instancesDictType, nullptr);
    } else {
        /* What the other Sentinels said was about the old address: stale
         * opinions must not make the new master look down. */
        dictIterator *di = dictGetIterator(ri->sentinels);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            auto *s = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
            s->flags &= ~SRI_MASTER_DOWN;
            sdsfree(s->leader);
            s->leader = nullptr;
        }
        dictReleaseIterator(di);
    }
    // Both connections are closed, so the next tick reconnects with fresh state.
    instanceLinkCloseConnection(ri->link, ri->link->cc);
    instanceLinkCloseConnection(ri->link, ri->link->pc);
    /* Closed on purpose: connect again at once, not a period later, or a
     * short down-after-milliseconds could expire before the first PING. */
    ri->link->last_reconn_time = 0;
    // Keeps only the master role flag, which clears SDOWN, ODOWN, failover and force flags.
    ri->flags &= SRI_MASTER;
    sdsfree(ri->leader);
    ri->leader = nullptr;
    ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    ri->failover_state_change_time = 0;
    ri->failover_start_time = 0;
    ri->promoted_slave = nullptr;
    sdsfree(ri->runid);
    ri->runid = nullptr;
    sdsfree(ri->slave_master_host);
    ri->slave_master_host = nullptr;
    // The timers restart now, so the reset master is not judged down for time that passed before.
    long long now = mstime();
    ri->link->act_ping_time = now;
    ri->link->last_ping_time = 0;
    ri->link->last_avail_time = now;
    ri->link->last_pong_time = now;
    ri->role_reported_time = now;
    // The master is assumed to report the master role until its next INFO reply.
    ri->role_reported = SRI_MASTER;
    // info_refresh 0 makes the next periodic pass send INFO at once.
    ri->info_refresh = 0;
    if (flags & SENTINEL_GENERATE_EVENT) sentinelEvent(LL_WARNING, "+reset-master", ri, "%@");
}

// Glob match on the master name, case-sensitive. Returns the number of masters reset.
int sentinelResetMastersByPattern(const char *pattern, int flags) {
    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    int reset = 0;
    while ((de = dictNext(di)) != nullptr) {
        auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // Each master whose name matches is reset with the caller's flags, and the count goes up.
        if (stringmatchlen(pattern, (int)strlen(pattern), ri->name, (int)sdslen(ri->name), 0)) {
            sentinelResetMaster(ri, flags);
            reset++;
        }
    }
    dictReleaseIterator(di);
    return reset;
}

/* The master keeps its name and takes the new address; its old replicas
 * (but the new master) and the old master become its replicas. */
static int sentinelResetMasterAndChangeAddress(sentinelZolvaInstance *master, const char *hostname, int port) {
    // On a resolution failure nothing changes and the old address stays.
    sentinelAddr *newaddr = createSentinelAddr(hostname, port, 0);
    if (newaddr == nullptr) return C_ERR;

    // Room for every replica plus the old master.
    unsigned long cap = dictSize(master->slaves) + 1, numslaves = 0;
    auto **slaves = static_cast<sentinelAddr **>(zmalloc(sizeof(sentinelAddr *) * cap));
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *slave = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // The replica at the new address is left out, since it becomes the master.
        if (sentinelAddrOrHostnameEqual(slave->addr, newaddr)) continue;
        slaves[numslaves++] = dupSentinelAddr(slave->addr);
    }
    dictReleaseIterator(di);
    if (!sentinelAddrOrHostnameEqual(newaddr, master->addr)) slaves[numslaves++] = dupSentinelAddr(master->addr);
    serverAssert(numslaves <= cap);

    // Other Sentinels are kept, with their opinions cleared, because they still watch the same
    // master name.
    sentinelResetMaster(master, SENTINEL_KEEP_SENTINELS);
    sentinelAddr *oldaddr = master->addr;
    master->addr = newaddr;
    // Down times are cleared, so the new address starts with no SDOWN or ODOWN history.
    master->o_down_since_time = 0;
    master->s_down_since_time = 0;

    for (unsigned long j = 0; j < numslaves; j++) {
        // A replica whose record cannot be created, because of a duplicate or a bad address, is
        // skipped without an event.
        sentinelZolvaInstance *slave = createSentinelZolvaInstance(nullptr, SRI_SLAVE, slaves[j]->hostname,
                                                                   slaves[j]->port, master->quorum, master);
        releaseSentinelAddr(slaves[j]);
        if (slave) sentinelEvent(LL_NOTICE, "+slave", slave, "%@");
    }
    zfree(slaves);
    releaseSentinelAddr(oldaddr);
    // The new address and replica list are written to disk before returning.
    sentinelFlushConfig();
    return C_OK;
}

/* Where clients should go now: the promoted replica once the others are
 * being reconfigured, else the master's address. */
const sentinelAddr *sentinelGetCurrentMasterAddress(sentinelZolvaInstance *master) {
    // From RECONF_SLAVES on, failover states compare higher, so the promoted replica's address is
    // reported from that state until the switch.
    if ((master->flags & SRI_FAILOVER_IN_PROGRESS) && master->promoted_slave &&
        master->failover_state >= SENTINEL_FAILOVER_STATE_RECONF_SLAVES)
        return master->promoted_slave->addr;
    return master->addr;
}

static void sentinelForceHelloUpdateForMaster(sentinelZolvaInstance *master) {
    // Subtracting one more than the publish period makes every record's next periodic pass send a
    // hello at once.
    master->last_pub_time -= (SENTINEL_PUBLISH_PERIOD + 1);
    dict *d[] = {master->slaves, master->sentinels};
    for (dict *table : d) {
        dictIterator *di = dictGetIterator(table);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr)
            static_cast<sentinelZolvaInstance *>(dictGetVal(de))->last_pub_time -= (SENTINEL_PUBLISH_PERIOD + 1);
        dictReleaseIterator(di);
    }
}

/* ------------------------------------------------------------------------ */
/* Configuration                                                            */
/* ------------------------------------------------------------------------ */

int sentinelValidMasterName(const char *name, size_t len) {
    // Allows 1 to SENTINEL_MAX_NAME_LEN printable ASCII characters, no space. The comma is refused
    // because the hello payload is comma-separated, and quotes and backslash are refused as well.
    if (len == 0 || len > SENTINEL_MAX_NAME_LEN) return 0;
    for (size_t j = 0; j < len; j++) {
        unsigned char c = (unsigned char)name[j];
        if (c <= ' ' || c >= 127 || c == ',' || c == '"' || c == '\'' || c == '\\') return 0;
    }
    return 1;
}

// Must run right after the failed creation, before anything else can change errno.
const char *sentinelCheckCreateInstanceErrors(int role) {
    switch (errno) {
    case EBUSY:
        switch (role) {
        case SRI_MASTER: return "Duplicate master name.";
        case SRI_SLAVE: return "Duplicate hostname and port for replica.";
        default: return "Duplicate runid for sentinel.";
        }
    case ENOENT: return "Can't resolve instance hostname.";
    case EINVAL: return "Invalid port number.";
    default: return "Unknown Error for creating instances.";
    }
}

// Rejects text that is not an integer, and values outside 0 to 65535.
static int parseConfigPort(const char *s, int *port) {
    long long v;
    if (!string2ll(s, strlen(s), &v) || v < 0 || v > 65535) return 0;
    *port = (int)v;
    return 1;
}

static int parseConfigEpoch(const char *s, uint64_t *epoch) {
    return sentinelParseEpoch(s, strlen(s), epoch) ? 1 : 0;
}

// Accepts only values from 1 to SENTINEL_MAX_TIME_PARAM.
static int parseConfigPositive(const char *s, long long *v) {
    return string2ll(s, strlen(s), v) && *v > 0 && *v <= SENTINEL_MAX_TIME_PARAM;
}

/* One "sentinel ..." line (argv without the leading "sentinel"): null, or
 * the error text. */
static const char *sentinelHandleConfiguration(char **argv, int argc) {
    // Returns null on success. Each branch checks its own word count, so a known option with the
    // wrong count falls through to "Unrecognized".
    sentinelZolvaInstance *ri;
    long long ll;

    // monitor creates the master. Its quorum must be at least 1.
    if (!strcasecmp(argv[0], "monitor") && argc == 5) {
        long long quorum;
        int port;
        if (!string2ll(argv[4], strlen(argv[4]), &quorum) || quorum <= 0) return "Quorum must be 1 or greater.";
        if (!sentinelValidMasterName(argv[1], strlen(argv[1]))) return "Invalid master name.";
        if (!parseConfigPort(argv[3], &port)) return "Invalid port number.";
        // The errno left by the failed creation picks the message.
        if (createSentinelZolvaInstance(argv[1], SRI_MASTER, argv[2], port, (unsigned)quorum, nullptr) == nullptr)
            return sentinelCheckCreateInstanceErrors(SRI_MASTER);
    } else if (!strcasecmp(argv[0], "down-after-milliseconds") && argc == 3) {
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        if (!parseConfigPositive(argv[2], &ll)) return "negative or zero time parameter.";
        // Runs in the last pass. Replicas and Sentinels listed before this line take the value
        // through propagation; later ones inherit it when created.
        ri->down_after_period = ll;
        sentinelPropagateDownAfterPeriod(ri);
    } else if (!strcasecmp(argv[0], "failover-timeout") && argc == 3) {
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        if (!parseConfigPositive(argv[2], &ll)) return "negative or zero time parameter.";
        ri->failover_timeout = ll;
    } else if (!strcasecmp(argv[0], "parallel-syncs") && argc == 3) {
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        if (!string2ll(argv[2], strlen(argv[2]), &ll) || ll <= 0 || ll > INT_MAX) return "Invalid parallel-syncs.";
        ri->parallel_syncs = (int)ll;
    } else if ((!strcasecmp(argv[0], "notification-script") || !strcasecmp(argv[0], "client-reconfig-script")) &&
               argc == 3) {
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        // The script must be executable when the configuration is loaded.
        if (!sentinelScriptIsExecutable(argv[2]))
            return !strcasecmp(argv[0], "notification-script")
                       ? "Notification script seems non existing or non executable."
                       : "Client reconfiguration script seems non existing or non executable.";
        // Both script options share this code and differ only in which field they replace.
        sds *target = !strcasecmp(argv[0], "notification-script") ? &ri->notification_script
                                                                  : &ri->client_reconfig_script;
        sdsfree(*target);
        *target = sdsnew(argv[2]);
    } else if (!strcasecmp(argv[0], "auth-pass") && argc == 3) {
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        sdsfree(ri->auth_pass);
        ri->auth_pass = sdsnew(argv[2]);
    } else if (!strcasecmp(argv[0], "auth-user") && argc == 3) {
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        sdsfree(ri->auth_user);
        ri->auth_user = sdsnew(argv[2]);
    } else if (!strcasecmp(argv[0], "current-epoch") && argc == 2) {
        uint64_t e;
        if (!parseConfigEpoch(argv[1], &e)) return "Invalid epoch.";
        // current-epoch only ever raises the epoch. A lower value than one already learned is
        // ignored.
        if (e > sentinel.current_epoch) sentinel.current_epoch = e;
    } else if (!strcasecmp(argv[0], "myid") && argc == 2) {
        if (!sentinelValidRunId(argv[1], strlen(argv[1]))) return "Malformed Sentinel id in myid option.";
        // The id was validated first, so copying exactly CONFIG_RUN_ID_SIZE characters and ending
        // the string is enough.
        memcpy(sentinel.myid, argv[1], CONFIG_RUN_ID_SIZE);
        sentinel.myid[CONFIG_RUN_ID_SIZE] = '\0';
    } else if (!strcasecmp(argv[0], "config-epoch") && argc == 3) {
        uint64_t e;
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        if (!parseConfigEpoch(argv[2], &e)) return "Invalid epoch.";
        ri->config_epoch = e;
        // Loading a config epoch also raises the current epoch, so the current epoch is never
        // below any master's config epoch.
        if (e > sentinel.current_epoch) sentinel.current_epoch = e;
    } else if (!strcasecmp(argv[0], "leader-epoch") && argc == 3) {
        uint64_t e;
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        if (!parseConfigEpoch(argv[2], &e)) return "Invalid epoch.";
        ri->leader_epoch = e;
    } else if ((!strcasecmp(argv[0], "known-slave") || !strcasecmp(argv[0], "known-replica")) && argc == 4) {
        int port;
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        if (!parseConfigPort(argv[3], &port)) return "Invalid port number.";
        if (createSentinelZolvaInstance(nullptr, SRI_SLAVE, argv[2], port, ri->quorum, ri) == nullptr)
            return sentinelCheckCreateInstanceErrors(SRI_SLAVE);
    } else if (!strcasecmp(argv[0], "known-sentinel") && argc == 5) {
        int port;
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        if (!parseConfigPort(argv[3], &port)) return "Invalid port number.";
        // Sentinel records are keyed by run id, so the run id must be valid before it becomes the
        // name.
        if (!sentinelValidRunId(argv[4], strlen(argv[4]))) return "Malformed Sentinel id in known-sentinel option.";
        sentinelZolvaInstance *si =
            createSentinelZolvaInstance(argv[4], SRI_SENTINEL, argv[2], port, ri->quorum, ri);
        if (si == nullptr) return sentinelCheckCreateInstanceErrors(SRI_SENTINEL);
        // The run id is set before sharing is tried, because sentinelTryConnectionSharing matches
        // by it.
        si->runid = sdsnew(argv[4]);
        sentinelTryConnectionSharing(si);
    } else if (!strcasecmp(argv[0], "rename-command") && argc == 4) {
        ri = sentinelGetMasterByName(argv[1]);
        if (!ri) return "No such master with specified name.";
        sds oldname = sdsnew(argv[2]);
        sds newname = sdsnew(argv[3]);
        // Empty names and a second rename of the same command are refused. Since the table ignores
        // case, "config" and "CONFIG" count as the same command.
        if (sdslen(oldname) == 0 || sdslen(newname) == 0 || dictFind(ri->renamed_commands, oldname)) {
            sdsfree(oldname);
            sdsfree(newname);
            return "Same command renamed multiple times with rename-command.";
        }
        // The table now owns both strings.
        dictAdd(ri->renamed_commands, oldname, newname);
    } else if (!strcasecmp(argv[0], "announce-ip") && argc == 2) {
        // An empty value clears announce-ip, and hellos then use the socket's local address.
        zfree(sentinel.announce_ip);
        sentinel.announce_ip = nullptr;
        if (strlen(argv[1])) {
            if (!sentinelValidHost(argv[1], strlen(argv[1]))) return "Invalid announce-ip.";
            sentinel.announce_ip = zstrdup(argv[1]);
        }
    } else if (!strcasecmp(argv[0], "announce-port") && argc == 2) {
        int port;
        if (!parseConfigPort(argv[1], &port)) return "Invalid port number.";
        sentinel.announce_port = port;
    } else if (!strcasecmp(argv[0], "deny-scripts-reconfig") && argc == 2) {
        int v = yesnotoi(argv[1]);
        if (v == -1) return "Please specify yes or no for the deny-scripts-reconfig options.";
        sentinel.deny_scripts_reconfig = v;
    } else if (!strcasecmp(argv[0], "sentinel-user") && argc == 2) {
        zfree(sentinel.sentinel_auth_user);
        // An empty value clears the setting, so no AUTH is sent to other Sentinels.
        sentinel.sentinel_auth_user = strlen(argv[1]) ? zstrdup(argv[1]) : nullptr;
    } else if (!strcasecmp(argv[0], "sentinel-pass") && argc == 2) {
        zfree(sentinel.sentinel_auth_pass);
        sentinel.sentinel_auth_pass = strlen(argv[1]) ? zstrdup(argv[1]) : nullptr;
    } else if (!strcasecmp(argv[0], "resolve-hostnames") && argc == 2) {
        int v = yesnotoi(argv[1]);
        if (v == -1) return "Please specify yes or no for the resolve-hostnames option.";
        sentinel.resolve_hostnames = v;
    } else if (!strcasecmp(argv[0], "announce-hostnames") && argc == 2) {
        int v = yesnotoi(argv[1]);
        if (v == -1) return "Please specify yes or no for the announce-hostnames option.";
        sentinel.announce_hostnames = v;
    } else {
        return "Unrecognized sentinel configuration statement.";
    }
    return nullptr;
}

/* Which pass applies a line: the global options first (they change how
 * addresses are resolved and announced), then the masters, then the rest. */
static int sentinelConfigLinePass(const char *option) {
    // The options of pass 0.
    static const char *first[] = {"announce-ip",   "announce-port", "deny-scripts-reconfig",
                                  "sentinel-user", "sentinel-pass", "current-epoch",
                                  "myid",          "resolve-hostnames", "announce-hostnames"};
    for (const char *o : first)
        if (!strcasecmp(option, o)) return 0;
    // Masters are created in pass 1, so every per-master line in pass 2 finds its master whatever
    // its place in the file.
    if (!strcasecmp(option, "monitor")) return 1;
    return 2;
}

void sentinelApplyConfig(void) {
    // Nothing to do when the configuration had no sentinel lines.
    if (configSentinelLines == nullptr) return;
    for (int pass = 0; pass < 3; pass++) {
        listIter li;
        listNode *ln;
        listRewind(configSentinelLines, &li);
        while ((ln = listNext(&li)) != nullptr) {
            auto *l = static_cast<configDeferredLine *>(listNodeValue(ln));
            // argv[1] is the option word after "sentinel". Lines with no option are skipped.
            if (l->argc < 2 || sentinelConfigLinePass(l->argv[1]) != pass) continue;
            const char *err = sentinelHandleConfiguration(l->argv + 1, l->argc - 1);
            // Each bad line is handed to configReportLoadError with its line number, text and
            // message.
            if (err) configReportLoadError(l->linenum, l->line, err);
        }
    }
}

/* A value as written in a configuration line: as it is when it reads back
 * as one word, else quoted, so that no value can start a line of its own. */
static sds sentinelCatConfigValue(sds line, const char *value) {
    // Empty values, or values with spaces, control bytes, non-ASCII bytes, quotes or backslashes,
    // are written quoted by sdscatrepr. Example: "/opt/notify.sh" stays plain, while "/opt/my
    // notify.sh" is quoted.
    size_t len = strlen(value);
    bool plain = len > 0;
    for (size_t j = 0; j < len && plain; j++) {
        unsigned char c = (unsigned char)value[j];
        if (c <= ' ' || c >= 127 || c == '"' || c == '\'' || c == '\\') plain = false;
    }
    return plain ? sdscatlen(line, value, len) : sdscatrepr(line, value, len);
}

// force defaults to 1 for lines that are written unconditionally.
static void sentinelRewriteLine(rewriteConfigState *state, const char *option, sds line, int force = 1) {
    rewriteConfigRewriteLine(state, option, line, force);
}

void rewriteConfigSentinelOption(rewriteConfigState *state) {
    sds line;

    // myid is written on every rewrite, so a restart keeps the same id.
    sentinelRewriteLine(state, "sentinel myid", sdscatprintf(sdsempty(), "sentinel myid %s", sentinel.myid));
    // For the three yes/no options, force is true only when the value differs from its default.
    sentinelRewriteLine(state, "sentinel deny-scripts-reconfig",
                        sdscatprintf(sdsempty(), "sentinel deny-scripts-reconfig %s",
                                     sentinel.deny_scripts_reconfig ? "yes" : "no"),
                        sentinel.deny_scripts_reconfig != SENTINEL_DEFAULT_DENY_SCRIPTS_RECONFIG);
    sentinelRewriteLine(state, "sentinel resolve-hostnames",
                        sdscatprintf(sdsempty(), "sentinel resolve-hostnames %s",
                                     sentinel.resolve_hostnames ? "yes" : "no"),
                        sentinel.resolve_hostnames != SENTINEL_DEFAULT_RESOLVE_HOSTNAMES);
    sentinelRewriteLine(state, "sentinel announce-hostnames",
                        sdscatprintf(sdsempty(), "sentinel announce-hostnames %s",
                                     sentinel.announce_hostnames ? "yes" : "no"),
                        sentinel.announce_hostnames != SENTINEL_DEFAULT_ANNOUNCE_HOSTNAMES);

    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *master = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // During a failover past promotion this is the promoted replica, so a restart resumes with
        // the new master.
        const sentinelAddr *master_addr = sentinelGetCurrentMasterAddress(master);

        // Addresses are written as host names, so a restart resolves them again under
        // resolve-hostnames.
        sentinelRewriteLine(state, "sentinel monitor",
                            sdscatprintf(sdsempty(), "sentinel monitor %s %s %d %u", master->name,
                                         master_addr->hostname, master_addr->port, master->quorum));
        // Per-master settings equal to their default are not written.
        if (master->down_after_period != SENTINEL_DEFAULT_DOWN_AFTER)
            sentinelRewriteLine(state, "sentinel down-after-milliseconds",
                                sdscatprintf(sdsempty(), "sentinel down-after-milliseconds %s %lld", master->name,
                                             master->down_after_period));
        if (master->failover_timeout != SENTINEL_DEFAULT_FAILOVER_TIMEOUT)
            sentinelRewriteLine(state, "sentinel failover-timeout",
                                sdscatprintf(sdsempty(), "sentinel failover-timeout %s %lld", master->name,
                                             master->failover_timeout));
        if (master->parallel_syncs != SENTINEL_DEFAULT_PARALLEL_SYNCS)
            sentinelRewriteLine(state, "sentinel parallel-syncs",
                                sdscatprintf(sdsempty(), "sentinel parallel-syncs %s %d", master->name,
                                             master->parallel_syncs));
        if (master->notification_script) {
            line = sdscatprintf(sdsempty(), "sentinel notification-script %s ", master->name);
            sentinelRewriteLine(state, "sentinel notification-script",
                                sentinelCatConfigValue(line, master->notification_script));
        }
        if (master->client_reconfig_script) {
            line = sdscatprintf(sdsempty(), "sentinel client-reconfig-script %s ", master->name);
            sentinelRewriteLine(state, "sentinel client-reconfig-script",
                                sentinelCatConfigValue(line, master->client_reconfig_script));
        }
        if (master->auth_pass) {
            line = sdscatprintf(sdsempty(), "sentinel auth-pass %s ", master->name);
            sentinelRewriteLine(state, "sentinel auth-pass", sentinelCatConfigValue(line, master->auth_pass));
        }
        if (master->auth_user) {
            line = sdscatprintf(sdsempty(), "sentinel auth-user %s ", master->name);
            sentinelRewriteLine(state, "sentinel auth-user", sentinelCatConfigValue(line, master->auth_user));
        }
        // Both epochs are written even when zero, so votes and configuration survive a restart.
        sentinelRewriteLine(state, "sentinel config-epoch",
                            sdscatprintf(sdsempty(), "sentinel config-epoch %s %llu", master->name,
                                         (unsigned long long)master->config_epoch));
        sentinelRewriteLine(state, "sentinel leader-epoch",
                            sdscatprintf(sdsempty(), "sentinel leader-epoch %s %llu", master->name,
                                         (unsigned long long)master->leader_epoch));

        dictIterator *si = dictGetIterator(master->slaves);
        dictEntry *se;
        while ((se = dictNext(si)) != nullptr) {
            auto *slave = static_cast<sentinelZolvaInstance *>(dictGetVal(se));
            const sentinelAddr *slave_addr = slave->addr;
            /* During a failover the promoted replica is written as the
             * master: the old master takes its place among the replicas. */
            if (sentinelAddrOrHostnameEqual(slave_addr, master_addr)) slave_addr = master->addr;
            sentinelRewriteLine(state, "sentinel known-replica",
                                sdscatprintf(sdsempty(), "sentinel known-replica %s %s %d", master->name,
                                             slave_addr->hostname, slave_addr->port));
        }
        dictReleaseIterator(si);

        si = dictGetIterator(master->sentinels);
        while ((se = dictNext(si)) != nullptr) {
            auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(se));
            // A Sentinel without a run id could not be loaded back, because known-sentinel needs
            // one.
            if (ri->runid == nullptr) continue;
            sentinelRewriteLine(state, "sentinel known-sentinel",
                                sdscatprintf(sdsempty(), "sentinel known-sentinel %s %s %d %s", master->name,
                                             ri->addr->hostname, ri->addr->port, ri->runid));
        }
        dictReleaseIterator(si);

        si = dictGetIterator(master->renamed_commands);
        while ((se = dictNext(si)) != nullptr) {
            line = sdscatprintf(sdsempty(), "sentinel rename-command %s ", master->name);
            // Both names are quoted the same way as other values.
            line = sentinelCatConfigValue(line, static_cast<sds>(dictGetKey(se)));
            line = sdscat(line, " ");
            line = sentinelCatConfigValue(line, static_cast<sds>(dictGetVal(se)));
            sentinelRewriteLine(state, "sentinel rename-command", line);
        }
        dictReleaseIterator(si);
    }
    dictReleaseIterator(di);

    sentinelRewriteLine(state, "sentinel current-epoch",
                        sdscatprintf(sdsempty(), "sentinel current-epoch %llu",
                                     (unsigned long long)sentinel.current_epoch));
    if (sentinel.announce_ip) {
        line = sentinelCatConfigValue(sdsnew("sentinel announce-ip "), sentinel.announce_ip);
        sentinelRewriteLine(state, "sentinel announce-ip", line);
    }
    if (sentinel.announce_port)
        sentinelRewriteLine(state, "sentinel announce-port",
                            sdscatprintf(sdsempty(), "sentinel announce-port %d", sentinel.announce_port));
    if (sentinel.sentinel_auth_user)
        sentinelRewriteLine(state, "sentinel sentinel-user",
                            sentinelCatConfigValue(sdsnew("sentinel sentinel-user "), sentinel.sentinel_auth_user));
    if (sentinel.sentinel_auth_pass)
        sentinelRewriteLine(state, "sentinel sentinel-pass",
                            sentinelCatConfigValue(sdsnew("sentinel sentinel-pass "), sentinel.sentinel_auth_pass));

    /* Old lines of every Sentinel option not written above go. */
    static const char *options[] = {
        "monitor",        "down-after-milliseconds", "failover-timeout", "parallel-syncs",
        "notification-script", "client-reconfig-script", "auth-pass",   "auth-user",
        "config-epoch",   "leader-epoch",            "known-replica",    "known-slave",
        "known-sentinel", "rename-command",          "current-epoch",    "myid",
        "announce-ip",    "announce-port",           "deny-scripts-reconfig", "sentinel-user",
        "sentinel-pass",  "resolve-hostnames",       "announce-hostnames",
    };
    // Each name fits the 64-byte buffer; the longest is "sentinel deny-scripts-reconfig".
    for (const char *o : options) {
        char name[64];
        snprintf(name, sizeof(name), "sentinel %s", o);
        rewriteConfigMarkAsProcessed(state, name);
    }
}

/* Writes the state to the configuration file and syncs it. */
void sentinelFlushConfig(void) {
    // Without a configuration file the state lives only in memory.
    if (server.configfile == nullptr) return;
    // sentinelTimer sets server.hz to a random value each tick. The default is restored during the
    // rewrite so that random value is not what the rewrite sees.
    int saved_hz = server.hz;
    server.hz = CONFIG_DEFAULT_HZ;
    int retval = rewriteConfig(server.configfile, 0);
    server.hz = saved_hz;
    if (retval != -1) {
        // The rewritten file is reopened and fsynced, so the new state is on disk before callers
        // continue.
        int fd = open(server.configfile, O_RDONLY | O_CLOEXEC);
        if (fd == -1 || fsync(fd) == -1) retval = -1;
        if (fd != -1) close(fd);
    }
    // errno reports the last failure, from the rewrite, the open or the fsync.
    if (retval == -1)
        serverLog(LL_WARNING, "WARNING: Sentinel was not able to save the new configuration on disk!!!: %s",
                  strerror(errno));
}

/* ------------------------------------------------------------------------ */
/* INFO replies                                                             */
/* ------------------------------------------------------------------------ */

static int sentinelMasterLooksSane(sentinelZolvaInstance *master) {
    // Sane means the record is a master, reports the master role, is neither SDOWN nor ODOWN, and
    // sent INFO within two INFO periods.
    return (master->flags & SRI_MASTER) && master->role_reported == SRI_MASTER &&
           (master->flags & (SRI_S_DOWN | SRI_O_DOWN)) == 0 &&
           (mstime() - master->info_refresh) < SENTINEL_INFO_PERIOD * 2;
}

/* Neither SDOWN nor ODOWN started in the last ms milliseconds. */
static int sentinelZolvaInstanceNoDownFor(sentinelZolvaInstance *ri, long long ms) {
    // Takes the later of the two down start times. Example: SDOWN since 1000, ODOWN 0, now 5000
    // and ms 3000 give 4000 > 3000, so the result is true.
    long long most_recent = ri->s_down_since_time;
    if (ri->o_down_since_time > most_recent) most_recent = ri->o_down_since_time;
    return most_recent == 0 || (mstime() - most_recent) > ms;
}

// Parses an INFO reply, keeps the raw text, and acts on role, replicas and replication fields.
static void sentinelRefreshInstanceInfo(sentinelZolvaInstance *ri, const char *info, size_t len) {
    sentinelInfoReply r;
    sentinelParseInfo(info, len, &r);

    // The full text replaces the previous reply.
    sdsfree(ri->info);
    ri->info = sdsnewlen(info, len);

    // A changed run id means the server restarted. The first run id learned raises no event.
    if (r.has_run_id && (ri->runid == nullptr || strcmp(ri->runid, r.run_id.c_str()) != 0)) {
        if (ri->runid) {
            sentinelEvent(LL_NOTICE, "+reboot", ri, "%@");
            sdsfree(ri->runid);
        }
        ri->runid = sdsnew(r.run_id.c_str());
    }

    // Each replica a master lists that has no record yet gets one, with an event and a
    // configuration flush per new replica.
    if ((ri->flags & SRI_MASTER) && r.role == SENTINEL_INFO_ROLE_MASTER) {
        for (const sentinelInfoReplica &rep : r.replicas) {
            if (sentinelLookupSlave(ri, rep.ip.c_str(), rep.port) != nullptr) continue;
            sentinelZolvaInstance *slave =
                createSentinelZolvaInstance(nullptr, SRI_SLAVE, rep.ip.c_str(), rep.port, ri->quorum, ri);
            if (slave) {
                sentinelEvent(LL_NOTICE, "+slave", slave, "%@");
                sentinelFlushConfig();
            }
        }
    }

    // The link-down time reported in seconds is stored in milliseconds.
    if (r.has_link_down_since) ri->master_link_down_time = r.link_down_since_seconds * 1000;

    // role stays 0 when the reply names no known role, and then no role change is recorded.
    int role = 0;
    if (r.role == SENTINEL_INFO_ROLE_MASTER) role = SRI_MASTER;
    else if (r.role == SENTINEL_INFO_ROLE_SLAVE) role = SRI_SLAVE;

    // For replicas, a change of master host or port resets slave_conf_change_time, which delays
    // the fix-slave-config step below.
    if (role == SRI_SLAVE) {
        if (r.has_master_host &&
            (ri->slave_master_host == nullptr || strcasecmp(r.master_host.c_str(), ri->slave_master_host) != 0)) {
            sdsfree(ri->slave_master_host);
            ri->slave_master_host = sdsnew(r.master_host.c_str());
            ri->slave_conf_change_time = mstime();
        }
        if (r.has_master_port && ri->slave_master_port != r.master_port) {
            ri->slave_master_port = r.master_port;
            ri->slave_conf_change_time = mstime();
        }
        if (r.has_link_status) {
            ri->slave_master_link_status =
                r.master_link_up ? SENTINEL_MASTER_LINK_STATUS_UP : SENTINEL_MASTER_LINK_STATUS_DOWN;
            /* A link that is up again has no down time. */
            if (r.master_link_up) ri->master_link_down_time = 0;
        }
        if (r.has_priority) ri->slave_priority = r.slave_priority;
        if (r.has_repl_offset) ri->slave_repl_offset = (unsigned long long)r.slave_repl_offset;
        if (r.has_replica_announced) ri->replica_announced = r.replica_announced;
    }
    // Counts as a fresh reply for sentinelMasterLooksSane and replica selection.
    ri->info_refresh = mstime();

    // "+role-change" means the reported role now matches the configured one; "-role-change" means
    // it differs. Example: a replica record reporting master raises "-role-change".
    if (role != 0 && role != ri->role_reported) {
        ri->role_reported_time = mstime();
        ri->role_reported = role;
        if (role == SRI_SLAVE) ri->slave_conf_change_time = mstime();
        sentinelEvent(LL_VERBOSE, ((ri->flags & (SRI_MASTER | SRI_SLAVE)) == role) ? "+role-change" : "-role-change",
                      ri, "%@ new reported role is %s", role == SRI_MASTER ? "master" : "slave");
    }

    // In tilt mode the reply is recorded but no corrective command is sent.
    if (sentinel.tilt) return;

    /* A replica that reports the master role. */
    if ((ri->flags & SRI_SLAVE) && role == SRI_MASTER) {
        // A replica's master pointer is never null, by the creation asserts.
        sentinelZolvaInstance *master = ri->master;
        // Only our own promotion, in the WAIT_PROMOTION state, advances the failover.
        if ((ri->flags & SRI_PROMOTED) && (master->flags & SRI_FAILOVER_IN_PROGRESS) &&
            master->failover_state == SENTINEL_FAILOVER_STATE_WAIT_PROMOTION) {
            /* Our promotion worked: from now on this is the master. */
            master->config_epoch = master->failover_epoch;
            master->failover_state = SENTINEL_FAILOVER_STATE_RECONF_SLAVES;
            master->failover_state_change_time = mstime();
            // The new epoch reaches disk before the events and scripts announce it.
            sentinelFlushConfig();
            sentinelEvent(LL_WARNING, "+promoted-slave", ri, "%@");
            if (sentinel.simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_PROMOTION) {
                serverLog(LL_WARNING, "Sentinel CRASH because of SENTINEL simulate-failure");
                exit(99);
            }
            sentinelEvent(LL_WARNING, "+failover-state-reconf-slaves", master, "%@");
            sentinelCallClientReconfScript(master, SENTINEL_LEADER, "start", master->addr, ri->addr);
            // Others learn the new master address on the next tick instead of a publish period
            // later.
            sentinelForceHelloUpdateForMaster(master);
        } else {
            /* Someone else promoted it, or it restarted as a master: turn
             * it back into a replica once the picture is stable. */
            long long wait_time = SENTINEL_PUBLISH_PERIOD * 4;
            // Waits four publish periods with a sane master and no recent down state before
            // demoting, so a failover that others are still spreading is not undone.
            if (!(ri->flags & SRI_PROMOTED) && sentinelMasterLooksSane(master) &&
                sentinelZolvaInstanceNoDownFor(ri, wait_time) && mstime() - ri->role_reported_time > wait_time) {
                if (sentinelSendSlaveOf(ri, master->addr) == C_OK)
                    sentinelEvent(LL_NOTICE, "+convert-to-slave", ri, "%@");
            }
        }
    }

    /* A replica following another master. */
    if ((ri->flags & SRI_SLAVE) && role == SRI_SLAVE && ri->slave_master_host &&
        (ri->slave_master_port != ri->master->addr->port ||
         !sentinelAddrEqualsHostname(ri->master->addr, ri->slave_master_host))) {
        // A replica pointing elsewhere is given failover_timeout since its last master change,
        // which gives an ongoing reconfiguration time to finish.
        long long wait_time = ri->master->failover_timeout;
        if (sentinelMasterLooksSane(ri->master) && sentinelZolvaInstanceNoDownFor(ri, wait_time) &&
            mstime() - ri->slave_conf_change_time > wait_time) {
            if (sentinelSendSlaveOf(ri, ri->master->addr) == C_OK)
                sentinelEvent(LL_NOTICE, "+fix-slave-config", ri, "%@");
        }
    }

    /* A replica being reconfigured moves on. */
    if ((ri->flags & SRI_SLAVE) && role == SRI_SLAVE && (ri->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG)) &&
        ri->master->promoted_slave) {
        // The replica's target is the promoted replica's address.
        const sentinelAddr *target = ri->master->promoted_slave->addr;
        // SENT becomes INPROG once the replica reports the promoted replica as its master. INPROG
        // becomes DONE once its link is up, and both steps can happen in one reply.
        if ((ri->flags & SRI_RECONF_SENT) && ri->slave_master_host &&
            sentinelAddrEqualsHostname(target, ri->slave_master_host) && ri->slave_master_port == target->port) {
            ri->flags &= ~SRI_RECONF_SENT;
            ri->flags |= SRI_RECONF_INPROG;
            sentinelEvent(LL_NOTICE, "+slave-reconf-inprog", ri, "%@");
        }
        if ((ri->flags & SRI_RECONF_INPROG) && ri->slave_master_link_status == SENTINEL_MASTER_LINK_STATUS_UP) {
            ri->flags &= ~SRI_RECONF_INPROG;
            ri->flags |= SRI_RECONF_DONE;
            sentinelEvent(LL_NOTICE, "+slave-reconf-done", ri, "%@");
        }
    }
}

// INFO reply: it lowers the pending count and is parsed only when it is text.
static void sentinelInfoReplyCallback(zolvaAsyncContext *c, void *reply, void *privdata) {
    auto *ri = static_cast<sentinelZolvaInstance *>(privdata);
    auto *link = static_cast<instanceLink *>(c->data);
    auto *r = static_cast<zolvaReply *>(reply);
    // A null reply comes from a closed or freed context, a null link from a detached one, and null
    // privdata from a sender that was released.
    if (!reply || !link || !ri) return;
    if (link->pending_commands > 0) link->pending_commands--;
    if (r->type == ZOLVA_REPLY_STRING || r->type == ZOLVA_REPLY_VERB)
        sentinelRefreshInstanceInfo(ri, r->str, r->len);
}

// PING reply: any reply counts as a pong, but only some of them count as the server being
// available.
static void sentinelPingReplyCallback(zolvaAsyncContext *c, void *reply, void *privdata) {
    auto *ri = static_cast<sentinelZolvaInstance *>(privdata);
    auto *link = static_cast<instanceLink *>(c->data);
    auto *r = static_cast<zolvaReply *>(reply);
    if (!reply || !link || !ri) return;
    if (link->pending_commands > 0) link->pending_commands--;
    if (r->type == ZOLVA_REPLY_STATUS || r->type == ZOLVA_REPLY_ERROR) {
        // PONG, LOADING and MASTERDOWN all show the server is alive. Clearing act_ping_time ends
        // the unanswered-PING clock that SDOWN measures.
        if (strncmp(r->str, "PONG", 4) == 0 || strncmp(r->str, "LOADING", 7) == 0 ||
            strncmp(r->str, "MASTERDOWN", 10) == 0) {
            link->last_avail_time = mstime();
            link->act_ping_time = 0;
        } else if (strncmp(r->str, "BUSY", 4) == 0 && (ri->flags & SRI_S_DOWN) &&
                   !(ri->flags & SRI_SCRIPT_KILL_SENT)) {
            /* A script keeps it busy: stop it so that it can answer again. */
            sentinelLinkCommand(ri, sentinelDiscardReplyCallback, "%s KILL", sentinelInstanceMapCommand(ri, "SCRIPT"));
            ri->flags |= SRI_SCRIPT_KILL_SENT;
        }
    }
    // Any reply, error or not, updates the pong time that sentinelSendPeriodicCommands uses to
    // pace PINGs.
    link->last_pong_time = mstime();
}

// PUBLISH reply: only a successful publish delays the next hello.
static void sentinelPublishReplyCallback(zolvaAsyncContext *c, void *reply, void *privdata) {
    auto *ri = static_cast<sentinelZolvaInstance *>(privdata);
    auto *link = static_cast<instanceLink *>(c->data);
    auto *r = static_cast<zolvaReply *>(reply);
    if (!reply || !link || !ri) return;
    if (link->pending_commands > 0) link->pending_commands--;
    if (r->type != ZOLVA_REPLY_ERROR) ri->last_pub_time = mstime();
}

/* ------------------------------------------------------------------------ */
/* Hello messages                                                           */
/* ------------------------------------------------------------------------ */

void sentinelProcessHelloMessage(const char *hello, size_t len) {
    // Handles one hello payload, whether it came from a master's or replica's pub/sub channel or
    // from a Sentinel directly.
    sentinelHelloMsg h;
    if (!sentinelParseHello(hello, len, &h)) return;
    // Our own hellos come back on the channel and are ignored.
    if (!strcmp(h.runid.c_str(), sentinel.myid)) return;

    sentinelZolvaInstance *master = sentinelGetMasterByName(h.master_name.c_str());
    // Hellos about masters we do not monitor are dropped.
    if (!master) return;

    const char *ip = h.ip.c_str(), *runid = h.runid.c_str();
    // Matches on both run id and address. Either one changing creates a new record below.
    sentinelZolvaInstance *si = getSentinelByAddrAndRunID(master->sentinels, ip, h.port, runid);
    if (!si) {
        /* The same run id at another address: it moved. */
        int removed = 0;
        // Sentinel records are keyed by run id, so the old record under that id is found directly.
        sds key = sdsnew(runid);
        sentinelZolvaInstance *old = static_cast<sentinelZolvaInstance *>(dictFetchValue(master->sentinels, key));
        if (old) {
            sentinelEvent(LL_NOTICE, "+sentinel-address-switch", master, "%@ ip %s port %d for %s", ip, h.port, runid);
            // Deleting the entry releases the old record through the value destructor, along with
            // its share of the link.
            dictDelete(master->sentinels, key);
            removed = 1;
        }
        sdsfree(key);
        /* Another run id at this address: that record is stale. */
        sentinelInvalidateSentinelsAtAddr(ip, h.port, runid);

        si = createSentinelZolvaInstance(runid, SRI_SENTINEL, ip, h.port, master->quorum, master);
        if (si) {
            // An address switch already raised its own event, so "+sentinel" is only raised for a
            // Sentinel never seen before.
            if (!removed) sentinelEvent(LL_NOTICE, "+sentinel", si, "%@");
            si->runid = sdsnew(runid);
            // Shares the link of the same Sentinel under another master if there is one, then
            // saves the new record.
            sentinelTryConnectionSharing(si);
            sentinelFlushConfig();
        }
    }

    // A higher epoch from any Sentinel is adopted and saved.
    if (h.current_epoch > sentinel.current_epoch) {
        sentinel.current_epoch = h.current_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", (unsigned long long)sentinel.current_epoch);
    }

    // Only a hello from a known Sentinel with a newer config epoch can move the master.
    if (si && master->config_epoch < h.master_config_epoch) {
        master->config_epoch = h.master_config_epoch;
        // Same address: only the epoch is newer, so only the configuration is saved.
        if (h.master_port != master->addr->port || !sentinelAddrEqualsHostname(master->addr, h.master_ip.c_str())) {
            sentinelAddr *old_addr;
            sentinelEvent(LL_WARNING, "+config-update-from", si, "%@");
            sentinelEvent(LL_WARNING, "+switch-master", master, "%s %s %d %s %d", master->name,
                          announceSentinelAddr(master->addr), master->addr->port, h.master_ip.c_str(), h.master_port);
            // Copied because the reset replaces and frees master->addr.
            old_addr = dupSentinelAddr(master->addr);
            if (sentinelResetMasterAndChangeAddress(master, h.master_ip.c_str(), h.master_port) == C_OK)
                sentinelCallClientReconfScript(master, SENTINEL_OBSERVER, "start", old_addr, master->addr);
            releaseSentinelAddr(old_addr);
            /* si may be gone with the reset of the master: look it up. */
            si = getSentinelByAddrAndRunID(master->sentinels, ip, h.port, runid);
        } else {
            sentinelFlushConfig();
        }
    }

    // si is null only when the record could not be created or was lost with the reset.
    if (si) si->last_hello_time = mstime();
}

static void sentinelReceiveHelloMessages(zolvaAsyncContext *c, void *reply, void *privdata) {
    auto *ri = static_cast<sentinelZolvaInstance *>(privdata);
    auto *r = static_cast<zolvaReply *>(reply);
    // A null c->data means the connection was closed by us.
    if (!reply || !ri || !c->data) return;
    // Every reply counts as activity, the subscribe confirmation included, which keeps
    // sentinelCheckSubjectivelyDown from closing the connection.
    ri->link->pc_last_activity = mstime();
    // Only three-element "message" pushes carry a hello; the subscribe confirmation and anything
    // else are skipped.
    if (r->type != ZOLVA_REPLY_ARRAY || r->elements != 3 || r->element[0]->type != ZOLVA_REPLY_STRING ||
        r->element[1]->type != ZOLVA_REPLY_STRING || r->element[2]->type != ZOLVA_REPLY_STRING ||
        strcmp(r->element[0]->str, "message") != 0)
        return;
    /* Nothing may touch ri after this: the master may be reset. */
    sentinelProcessHelloMessage(r->element[2]->str, r->element[2]->len);
}

static int sentinelSendHello(sentinelZolvaInstance *ri) {
    char ip[NET_IP_STR_LEN];
    char payload[NET_IP_STR_LEN + 1024];
    // Replicas and Sentinels publish about their master.
    sentinelZolvaInstance *master = (ri->flags & SRI_MASTER) ? ri : ri->master;
    // During a failover past promotion the hello already carries the promoted replica's address.
    const sentinelAddr *master_addr = sentinelGetCurrentMasterAddress(master);

    // Hellos need a working command connection.
    if (ri->link->disconnected || ri->link->cc == nullptr) return C_ERR;

    const char *announce_ip;
    if (sentinel.announce_ip) {
        announce_ip = sentinel.announce_ip;
    } else {
        // Without announce-ip, the local address of the socket to this instance is announced.
        if (anetFdToString(ri->link->cc->c.fd, ip, sizeof(ip), nullptr, FD_TO_SOCK_NAME) == -1) return C_ERR;
        announce_ip = ip;
    }
    // announce-port wins. Otherwise the TLS port is used when replication runs over TLS and a TLS
    // port is set, else the plain port.
    int announce_port = sentinel.announce_port ? sentinel.announce_port
                        : (server.tls_replication && server.tls_port) ? server.tls_port
                                                                      : server.port;
    snprintf(payload, sizeof(payload), "%s,%d,%s,%llu,%s,%s,%d,%llu", announce_ip, announce_port, sentinel.myid,
             (unsigned long long)sentinel.current_epoch, master->name, announceSentinelAddr(master_addr),
             master_addr->port, (unsigned long long)master->config_epoch);
    return sentinelLinkCommand(ri, sentinelPublishReplyCallback, "%s %s %s", sentinelInstanceMapCommand(ri, "PUBLISH"),
                               SENTINEL_HELLO_CHANNEL, payload);
}

/* ------------------------------------------------------------------------ */
/* Periodic commands                                                        */
/* ------------------------------------------------------------------------ */

static void sentinelSendPeriodicCommands(sentinelZolvaInstance *ri) {
    // Sends INFO, PING and hello as each one falls due. The link must be fully connected.
    long long now = mstime();
    if (ri->link->disconnected || ri->link->cc == nullptr) return;
    /* A stalled server must not pile up our requests. */
    if (ri->link->pending_commands >= SENTINEL_MAX_PENDING_COMMANDS * ri->link->refcount) return;

    // Replicas of a master that is ODOWN or failing over, and replicas whose own master link is
    // down, are polled every second.
    long long info_period = SENTINEL_INFO_PERIOD;
    if ((ri->flags & SRI_SLAVE) &&
        ((ri->master->flags & (SRI_O_DOWN | SRI_FAILOVER_IN_PROGRESS)) || ri->master_link_down_time != 0))
        info_period = 1000;
    // PINGs go out at least once per down-after period, so a short down-after is still detected in
    // time.
    long long ping_period = ri->down_after_period;
    if (ping_period > SENTINEL_PING_PERIOD) ping_period = SENTINEL_PING_PERIOD;

    // Sentinels are never sent INFO. Others get it when they have never answered or their last
    // reply is older than the period.
    if ((ri->flags & SRI_SENTINEL) == 0 && (ri->info_refresh == 0 || (now - ri->info_refresh) > info_period))
        sentinelLinkCommand(ri, sentinelInfoReplyCallback, "%s", sentinelInstanceMapCommand(ri, "INFO"));

    // Example with ping_period 1000: last pong 1200 ms ago and last PING 400 ms ago sends nothing.
    // At 600 ms since the last PING, a PING goes out.
    if ((now - ri->link->last_pong_time) > ping_period && (now - ri->link->last_ping_time) > ping_period / 2)
        sentinelSendPing(ri);

    // Hellos go to masters, replicas and Sentinels alike, once per publish period.
    if ((now - ri->last_pub_time) > SENTINEL_PUBLISH_PERIOD) sentinelSendHello(ri);
}

/* ------------------------------------------------------------------------ */
/* SDOWN, ODOWN and the other Sentinels' opinion                            */
/* ------------------------------------------------------------------------ */

static void sentinelCheckSubjectivelyDown(sentinelZolvaInstance *ri) {
    // Decides SDOWN, and closes connections that look stuck so they are reopened.
    long long elapsed = 0, now = mstime();
    instanceLink *link = ri->link;

    // Time counts from the oldest unanswered PING, or, with none outstanding, from the last
    // availability while disconnected. A connected, answering link counts 0.
    if (link->act_ping_time)
        elapsed = now - link->act_ping_time;
    else if (link->disconnected)
        elapsed = now - link->last_avail_time;

    /* A command connection that stopped answering may be stuck in a
     * half-open socket: reconnect rather than wait for the kernel. */
    if (link->cc && (now - link->cc_conn_time) > SENTINEL_MIN_LINK_RECONNECT_PERIOD && link->act_ping_time != 0 &&
        (now - link->act_ping_time) > (ri->down_after_period / 2) &&
        (now - link->last_pong_time) > (ri->down_after_period / 2))
        instanceLinkCloseConnection(link, link->cc);
    /* The pub/sub connection hears our own hellos every two seconds. */
    if (link->pc && (now - link->pc_conn_time) > SENTINEL_MIN_LINK_RECONNECT_PERIOD &&
        (now - link->pc_last_activity) > (SENTINEL_PUBLISH_PERIOD * 3))
        instanceLinkCloseConnection(link, link->pc);

    // A master also goes SDOWN when it has reported the replica role for longer than down-after
    // plus two INFO periods.
    if (elapsed > ri->down_after_period ||
        ((ri->flags & SRI_MASTER) && ri->role_reported == SRI_SLAVE &&
         now - ri->role_reported_time > (ri->down_after_period + SENTINEL_INFO_PERIOD * 2))) {
        // The event and start time are recorded only on entering SDOWN, not on every tick.
        if ((ri->flags & SRI_S_DOWN) == 0) {
            sentinelEvent(LL_WARNING, "+sdown", ri, "%@");
            ri->s_down_since_time = now;
            ri->flags |= SRI_S_DOWN;
        }
    } else if (ri->flags & SRI_S_DOWN) {
        sentinelEvent(LL_WARNING, "-sdown", ri, "%@");
        // Clearing the kill flag lets a later SDOWN send SCRIPT KILL again.
        ri->flags &= ~(SRI_S_DOWN | SRI_SCRIPT_KILL_SENT);
    }
}

static void sentinelCheckObjectivelyDown(sentinelZolvaInstance *master) {
    // Counts our own SDOWN as one vote, plus each Sentinel whose last answer said down. Example:
    // quorum 2, our SDOWN and one other Sentinel saying down give 2, so the master is ODOWN.
    unsigned int quorum = 0;
    int odown = 0;
    if (master->flags & SRI_S_DOWN) {
        quorum = 1;
        dictIterator *di = dictGetIterator(master->sentinels);
        dictEntry *de;
        while ((de = dictNext(di)) != nullptr) {
            auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
            if (ri->flags & SRI_MASTER_DOWN) quorum++;
        }
        dictReleaseIterator(di);
        if (quorum >= master->quorum) odown = 1;
    }
    if (odown) {
        if ((master->flags & SRI_O_DOWN) == 0) {
            sentinelEvent(LL_WARNING, "+odown", master, "%@ #quorum %u/%u", quorum, master->quorum);
            master->flags |= SRI_O_DOWN;
            // ODOWN start time, used by sentinelZolvaInstanceNoDownFor.
            master->o_down_since_time = mstime();
        }
    } else if (master->flags & SRI_O_DOWN) {
        sentinelEvent(LL_WARNING, "-odown", master, "%@");
        master->flags &= ~SRI_O_DOWN;
    }
}

// Reply to is-master-down-by-addr: it stores the Sentinel's down opinion and its vote.
static void sentinelReceiveIsMasterDownReply(zolvaAsyncContext *c, void *reply, void *privdata) {
    auto *ri = static_cast<sentinelZolvaInstance *>(privdata);
    auto *link = static_cast<instanceLink *>(c->data);
    auto *r = static_cast<zolvaReply *>(reply);
    if (!reply || !link || !ri) return;
    if (link->pending_commands > 0) link->pending_commands--;

    /* [down (integer), voted leader or "*", its epoch]; anything else is
     * not an answer. */
    if (r->type != ZOLVA_REPLY_ARRAY || r->elements != 3 || r->element[0]->type != ZOLVA_REPLY_INTEGER ||
        r->element[1]->type != ZOLVA_REPLY_STRING || r->element[2]->type != ZOLVA_REPLY_INTEGER)
        return;
    const zolvaReply *leader = r->element[1];
    // "*" means the Sentinel gave an opinion but no vote.
    bool vote = strcmp(leader->str, "*") != 0;
    // A vote that is not a valid run id, or has a negative epoch, makes the whole reply ignored,
    // the down flag included.
    if (vote && (!sentinelValidRunId(leader->str, leader->len) || r->element[2]->integer < 0)) return;

    // The reply time keeps the opinion fresh; sentinelAskMasterStateToOtherSentinels forgets
    // opinions older than five ask periods.
    ri->last_master_down_reply_time = mstime();
    if (r->element[0]->integer == 1)
        ri->flags |= SRI_MASTER_DOWN;
    else
        ri->flags &= ~SRI_MASTER_DOWN;
    if (vote) {
        // A vote in a new epoch is logged once; repeating the same epoch is not.
        if ((long long)ri->leader_epoch != r->element[2]->integer)
            serverLog(LL_NOTICE, "%s voted for %s %llu", ri->name, leader->str,
                      (unsigned long long)r->element[2]->integer);
        sdsfree(ri->leader);
        ri->leader = sdsnew(leader->str);
        ri->leader_epoch = (uint64_t)r->element[2]->integer;
    }
}

// Asks each Sentinel of an SDOWN master for its opinion, and for its vote once our failover has
// started.
static void sentinelAskMasterStateToOtherSentinels(sentinelZolvaInstance *master, int flags) {
    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        long long elapsed = mstime() - ri->last_master_down_reply_time;

        /* An old opinion is no opinion. */
        if (elapsed > SENTINEL_ASK_PERIOD * 5) {
            ri->flags &= ~SRI_MASTER_DOWN;
            sdsfree(ri->leader);
            ri->leader = nullptr;
        }
        // Old opinions are expired for every master, but questions are only sent while the master
        // is SDOWN.
        if ((master->flags & SRI_S_DOWN) == 0) continue;
        if (ri->link->disconnected || ri->link->cc == nullptr) continue;
        // Unless forced right after a failover starts, a Sentinel is asked at most once per ask
        // period since its last reply.
        if (!(flags & SENTINEL_ASK_FORCED) && mstime() - ri->last_master_down_reply_time < SENTINEL_ASK_PERIOD)
            continue;

        char port[32], epoch[32];
        ll2string(port, sizeof(port), master->addr->port);
        ull2string(epoch, sizeof(epoch), sentinel.current_epoch);
        // Our run id asks for a vote, which happens only while our failover is past NONE. "*" only
        // asks whether the master is down.
        sentinelLinkCommand(ri, sentinelReceiveIsMasterDownReply, "%s is-master-down-by-addr %s %s %s %s",
                            sentinelInstanceMapCommand(ri, "SENTINEL"), announceSentinelAddr(master->addr), port,
                            epoch, (master->failover_state > SENTINEL_FAILOVER_STATE_NONE) ? sentinel.myid : "*");
    }
    dictReleaseIterator(di);
}

/* ------------------------------------------------------------------------ */
/* Leader election                                                          */
/* ------------------------------------------------------------------------ */

/* Votes for req_runid in req_epoch unless we voted in that epoch already.
 * Returns our vote (a new sds, or null) and its epoch. */
sds sentinelVoteLeader(sentinelZolvaInstance *master, uint64_t req_epoch, const char *req_runid,
                              uint64_t *leader_epoch) {
    // A request from a later epoch moves ours forward first.
    if (req_epoch > sentinel.current_epoch) {
        sentinel.current_epoch = req_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", (unsigned long long)sentinel.current_epoch);
    }

    // One vote per epoch. Example: having voted in epoch 4, a request for 5 gets a vote and
    // leader_epoch becomes 5. A second request for 5 gets back the first vote.
    if (master->leader_epoch < req_epoch && sentinel.current_epoch <= req_epoch) {
        sdsfree(master->leader);
        master->leader = sdsnew(req_runid);
        // The current epoch equals req_epoch here, because it was raised to at least req_epoch and
        // the condition bounds it from above.
        master->leader_epoch = sentinel.current_epoch;
        sentinelFlushConfig();
        sentinelEvent(LL_WARNING, "+vote-for-leader", master, "%s %llu", master->leader,
                      (unsigned long long)master->leader_epoch);
        /* We voted for another Sentinel: give it time before trying our own
         * failover. */
        if (strcasecmp(master->leader, sentinel.myid))
            master->failover_start_time = mstime() + rand() % SENTINEL_MAX_DESYNC;
    }

    *leader_epoch = master->leader_epoch;
    // The caller frees the returned copy.
    return master->leader ? sdsnew(master->leader) : nullptr;
}

// Adds one vote for runid, creating its counter on the first vote.
static void sentinelLeaderIncr(dict *counters, const char *runid) {
    sds key = sdsnew(runid);
    // When the key exists the existing entry is returned and the new key freed. Otherwise the dict
    // keeps the key, which sentinelGetLeader frees at the end.
    dictEntry *existing, *de = dictAddRaw(counters, key, &existing);
    if (existing) {
        dictIncrUnsignedIntegerVal(existing, 1);
        sdsfree(key);
    } else {
        serverAssert(de);
        dictSetUnsignedIntegerVal(de, 1);
    }
}

/* The winner of the election of epoch, or null: it needs the votes of a
 * majority of the known Sentinels (us included) and at least quorum. */
static sds sentinelGetLeader(sentinelZolvaInstance *master, uint64_t epoch) {
    // Only called while the master is ODOWN or a failover runs.
    serverAssert(master->flags & (SRI_O_DOWN | SRI_FAILOVER_IN_PROGRESS));
    dict *counters = dictCreate(&leaderVotesDictType, nullptr);
    // Every known Sentinel plus ourselves can vote.
    unsigned long voters = dictSize(master->sentinels) + 1;

    dictIterator *di = dictGetIterator(master->sentinels);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // Only votes cast in the election's epoch count.
        if (ri->leader != nullptr && ri->leader_epoch == epoch) sentinelLeaderIncr(counters, ri->leader);
    }
    dictReleaseIterator(di);

    // On a tie the first counter in dict order wins.
    auto mostVoted = [&](uint64_t *max_votes) {
        const char *winner = nullptr;
        *max_votes = 0;
        dictIterator *it = dictGetIterator(counters);
        dictEntry *e;
        while ((e = dictNext(it)) != nullptr) {
            uint64_t votes = dictGetUnsignedIntegerVal(e);
            if (votes > *max_votes) {
                *max_votes = votes;
                winner = static_cast<const char *>(dictGetKey(e));
            }
        }
        dictReleaseIterator(it);
        return winner;
    };

    uint64_t max_votes;
    const char *winner = mostVoted(&max_votes);
    uint64_t leader_epoch;
    // We vote for the current front-runner, or for ourselves when nobody has voted yet.
    // sentinelVoteLeader keeps an earlier vote from the same epoch.
    sds myvote = sentinelVoteLeader(master, epoch, winner ? winner : sentinel.myid, &leader_epoch);
    // Our vote counts only if it was cast in this epoch.
    if (myvote && leader_epoch == epoch) sentinelLeaderIncr(counters, myvote);
    winner = mostVoted(&max_votes);

    // Example: 4 other Sentinels make 5 voters, so a winner needs 3 votes and at least the
    // master's quorum.
    unsigned long voters_quorum = voters / 2 + 1;
    sds result = nullptr;
    if (winner && max_votes >= voters_quorum && max_votes >= master->quorum) result = sdsnew(winner);
    sdsfree(myvote);
    /* The keys are the counters' own. */
    di = dictGetIterator(counters);
    while ((de = dictNext(di)) != nullptr) sdsfree(static_cast<sds>(dictGetKey(de)));
    dictReleaseIterator(di);
    dictRelease(counters);
    return result;
}

/* ------------------------------------------------------------------------ */
/* Failover                                                                 */
/* ------------------------------------------------------------------------ */

/* SLAVEOF (NO ONE when addr is null) in one transaction with a rewrite of
 * the instance's configuration and the disconnection of its clients, so
 * that they find the new master. */
static int sentinelSendSlaveOf(sentinelZolvaInstance *ri, const sentinelAddr *addr) {
    // SLAVEOF is wrapped in MULTI and EXEC, so the instance applies it together with CONFIG
    // REWRITE and the client kills.
    char portstr[32];
    const char *host;
    // A null address sends "SLAVEOF NO ONE", which promotes the instance.
    if (addr == nullptr) {
        host = "NO";
        memcpy(portstr, "ONE", 4);
    } else {
        host = announceSentinelAddr(addr);
        ll2string(portstr, sizeof(portstr), addr->port);
    }
    // No command connection, nothing queued.
    if (ri->link->cc == nullptr) return C_ERR;

    // A failure to queue MULTI or SLAVEOF is reported. The replies of all the queued commands are
    // ignored.
    if (sentinelLinkCommand(ri, sentinelDiscardReplyCallback, "%s", sentinelInstanceMapCommand(ri, "MULTI")) != C_OK)
        return C_ERR;
    if (sentinelLinkCommand(ri, sentinelDiscardReplyCallback, "%s %s %s", sentinelInstanceMapCommand(ri, "SLAVEOF"),
                            host, portstr) != C_OK)
        return C_ERR;
    // Every command name passes through the master's rename table, so renamed commands still work.
    sentinelLinkCommand(ri, sentinelDiscardReplyCallback, "%s REWRITE", sentinelInstanceMapCommand(ri, "CONFIG"));
    sentinelLinkCommand(ri, sentinelDiscardReplyCallback, "%s KILL TYPE %s", sentinelInstanceMapCommand(ri, "CLIENT"),
                        "normal");
    sentinelLinkCommand(ri, sentinelDiscardReplyCallback, "%s KILL TYPE %s", sentinelInstanceMapCommand(ri, "CLIENT"),
                        "pubsub");
    sentinelLinkCommand(ri, sentinelDiscardReplyCallback, "%s", sentinelInstanceMapCommand(ri, "EXEC"));
    return C_OK;
}

// Starts our failover attempt in a new epoch. The election happens in the WAIT_START state.
void sentinelStartFailover(sentinelZolvaInstance *master) {
    serverAssert(master->flags & SRI_MASTER);
    master->failover_state = SENTINEL_FAILOVER_STATE_WAIT_START;
    master->flags |= SRI_FAILOVER_IN_PROGRESS;
    // The failover epoch is a fresh current epoch, saved before it is announced.
    master->failover_epoch = ++sentinel.current_epoch;
    sentinelFlushConfig();
    sentinelEvent(LL_WARNING, "+new-epoch", master, "%llu", (unsigned long long)sentinel.current_epoch);
    sentinelEvent(LL_WARNING, "+try-failover", master, "%@");
    // A random offset below SENTINEL_MAX_DESYNC shifts the election clock, so Sentinels seldom run
    // for leader at the same moment.
    master->failover_start_time = mstime() + rand() % SENTINEL_MAX_DESYNC;
    master->failover_state_change_time = mstime();
}

// Returns 1 when a failover was just started, so the caller asks the other Sentinels at once.
static int sentinelStartFailoverIfNeeded(sentinelZolvaInstance *master) {
    if (!(master->flags & SRI_O_DOWN)) return 0;
    if (master->flags & SRI_FAILOVER_IN_PROGRESS) return 0;
    // No new attempt until twice failover_timeout after the last start or vote. Example:
    // failover_timeout 60000 ms waits 120000 ms.
    if (mstime() - master->failover_start_time < master->failover_timeout * 2) {
        // The delay is logged once per start time, not on every tick.
        if (master->failover_delay_logged != master->failover_start_time) {
            time_t clock = (master->failover_start_time + master->failover_timeout * 2) / 1000;
            char ctimebuf[26];
            ctime_r(&clock, ctimebuf);
            // ctime_r writes a 26-byte string ending in a newline at index 24; the newline is cut.
            ctimebuf[24] = '\0';
            master->failover_delay_logged = master->failover_start_time;
            serverLog(LL_WARNING, "Next failover delay: I will not start a failover before %s", ctimebuf);
        }
        return 0;
    }
    sentinelStartFailover(master);
    return 1;
}

/* The best replica to promote: healthy, recently heard from, in sync
 * within bounds; then by priority, offset and run id. */
sentinelZolvaInstance *sentinelSelectSlave(sentinelZolvaInstance *master) {
    // Returns null when the master has no replicas or none qualifies.
    unsigned long n = dictSize(master->slaves), count = 0;
    if (n == 0) return nullptr;
    auto **instance = static_cast<sentinelZolvaInstance **>(zmalloc(sizeof(sentinelZolvaInstance *) * n));
    long long now = mstime();
    long long max_master_down_time = 0;
    // Allowed master-link down time is the time the master has been SDOWN plus ten down periods.
    // Example: down-after 5000 and 20000 ms SDOWN give 70000 ms.
    if (master->flags & SRI_S_DOWN) max_master_down_time += now - master->s_down_since_time;
    max_master_down_time += master->down_after_period * 10;

    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *slave = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // Replicas that are down, disconnected, silent for five PING periods, priority 0, stale in
        // INFO, or too long cut off from the master are skipped.
        if (slave->flags & (SRI_S_DOWN | SRI_O_DOWN)) continue;
        if (slave->link->disconnected) continue;
        if (now - slave->link->last_avail_time > SENTINEL_PING_PERIOD * 5) continue;
        if (slave->slave_priority == 0) continue;
        // While the master is SDOWN, INFO is polled every second, so a tighter freshness limit
        // applies.
        long long info_validity = (master->flags & SRI_S_DOWN) ? SENTINEL_PING_PERIOD * 5 : SENTINEL_INFO_PERIOD * 3;
        if (now - slave->info_refresh > info_validity) continue;
        if (slave->master_link_down_time > max_master_down_time) continue;
        instance[count++] = slave;
    }
    dictReleaseIterator(di);

    sentinelZolvaInstance *best = nullptr;
    // The best replica has the lowest priority, then the largest replication offset, then the
    // smallest run id, with a missing run id ranked last. Example: priorities 100 and 100 with
    // offsets 500 and 800 pick the one at 800.
    for (unsigned long j = 0; j < count; j++) {
        sentinelZolvaInstance *s = instance[j];
        if (best == nullptr) {
            best = s;
            continue;
        }
        int cmp;
        if (s->slave_priority != best->slave_priority)
            cmp = s->slave_priority - best->slave_priority;
        else if (s->slave_repl_offset != best->slave_repl_offset)
            cmp = s->slave_repl_offset > best->slave_repl_offset ? -1 : 1;
        else if (s->runid == nullptr || best->runid == nullptr)
            cmp = s->runid == best->runid ? 0 : (s->runid == nullptr ? 1 : -1);
        else
            cmp = strcasecmp(s->runid, best->runid);
        if (cmp < 0) best = s;
    }
    zfree(instance);
    return best;
}

// Aborting is allowed only before replicas are being reconfigured, which the assert enforces.
static void sentinelAbortFailover(sentinelZolvaInstance *ri) {
    serverAssert(ri->flags & SRI_FAILOVER_IN_PROGRESS);
    serverAssert(ri->failover_state <= SENTINEL_FAILOVER_STATE_WAIT_PROMOTION);
    // A forced failover also stops being forced.
    ri->flags &= ~(SRI_FAILOVER_IN_PROGRESS | SRI_FORCE_FAILOVER);
    ri->failover_state = SENTINEL_FAILOVER_STATE_NONE;
    ri->failover_state_change_time = mstime();
    if (ri->promoted_slave) {
        // The chosen replica is no longer marked for promotion.
        ri->promoted_slave->flags &= ~SRI_PROMOTED;
        ri->promoted_slave = nullptr;
    }
}

// Checks each tick whether we won the election for this failover's epoch.
static void sentinelFailoverWaitStart(sentinelZolvaInstance *ri) {
    sds leader = sentinelGetLeader(ri, ri->failover_epoch);
    // Compared ignoring case, like the other run id comparisons.
    int isleader = leader && strcasecmp(leader, sentinel.myid) == 0;
    sdsfree(leader);

    // A forced failover goes on without winning.
    if (!isleader && !(ri->flags & SRI_FORCE_FAILOVER)) {
        long long election_timeout = SENTINEL_ELECTION_TIMEOUT;
        // The election may take at most SENTINEL_ELECTION_TIMEOUT, or failover_timeout when that
        // is shorter, measured from the start time that includes the random offset.
        if (election_timeout > ri->failover_timeout) election_timeout = ri->failover_timeout;
        if (mstime() - ri->failover_start_time > election_timeout) {
            sentinelEvent(LL_WARNING, "-failover-abort-not-elected", ri, "%@");
            sentinelAbortFailover(ri);
        }
        return;
    }
    sentinelEvent(LL_WARNING, "+elected-leader", ri, "%@");
    if (sentinel.simfailure_flags & SENTINEL_SIMFAILURE_CRASH_AFTER_ELECTION) {
        serverLog(LL_WARNING, "Sentinel CRASH because of SENTINEL simulate-failure");
        exit(99);
    }
    // Elected: the replica is selected on the next tick.
    ri->failover_state = SENTINEL_FAILOVER_STATE_SELECT_SLAVE;
    ri->failover_state_change_time = mstime();
    sentinelEvent(LL_WARNING, "+failover-state-select-slave", ri, "%@");
}

// Picks the replica and marks it; SLAVEOF NO ONE is sent on the next tick.
static void sentinelFailoverSelectSlave(sentinelZolvaInstance *ri) {
    sentinelZolvaInstance *slave = sentinelSelectSlave(ri);
    if (slave == nullptr) {
        sentinelEvent(LL_WARNING, "-failover-abort-no-good-slave", ri, "%@");
        sentinelAbortFailover(ri);
        return;
    }
    sentinelEvent(LL_WARNING, "+selected-slave", slave, "%@");
    // The promoted flag is what releaseSentinelZolvaInstance and sentinelRefreshInstanceInfo look
    // for.
    slave->flags |= SRI_PROMOTED;
    ri->promoted_slave = slave;
    ri->failover_state = SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE;
    ri->failover_state_change_time = mstime();
    sentinelEvent(LL_NOTICE, "+failover-state-send-slaveof-noone", slave, "%@");
}

// Sends SLAVEOF NO ONE once the chosen replica is connected.
static void sentinelFailoverSendSlaveOfNoOne(sentinelZolvaInstance *ri) {
    // A missing or disconnected replica is waited for, up to failover_timeout after entering this
    // state.
    if (ri->promoted_slave == nullptr || ri->promoted_slave->link->disconnected) {
        if (mstime() - ri->failover_state_change_time > ri->failover_timeout) {
            sentinelEvent(LL_WARNING, "-failover-abort-slave-timeout", ri, "%@");
            sentinelAbortFailover(ri);
        }
        return;
    }
    // A failed send is tried again on the next tick.
    if (sentinelSendSlaveOf(ri->promoted_slave, nullptr) != C_OK) return;
    sentinelEvent(LL_NOTICE, "+failover-state-wait-promotion", ri->promoted_slave, "%@");
    ri->failover_state = SENTINEL_FAILOVER_STATE_WAIT_PROMOTION;
    ri->failover_state_change_time = mstime();
}

// The promotion itself is seen in sentinelRefreshInstanceInfo; here only the timeout is checked.
static void sentinelFailoverWaitPromotion(sentinelZolvaInstance *ri) {
    if (ri->promoted_slave == nullptr || mstime() - ri->failover_state_change_time > ri->failover_timeout) {
        sentinelEvent(LL_WARNING, "-failover-abort-slave-timeout", ri, "%@");
        sentinelAbortFailover(ri);
    }
}

// Ends the reconfiguration when every replica is done, or when it has run out of time.
static void sentinelFailoverDetectEnd(sentinelZolvaInstance *master) {
    int not_reconfigured = 0, timeout = 0;
    // Nothing ends while the promoted replica is SDOWN.
    if (master->promoted_slave == nullptr || (master->promoted_slave->flags & SRI_S_DOWN)) return;

    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *slave = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // Replicas that are promoted, done or SDOWN do not hold up the end.
        if (slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE)) continue;
        if (slave->flags & SRI_S_DOWN) continue;
        not_reconfigured++;
    }
    dictReleaseIterator(di);

    long long elapsed = mstime() - master->failover_state_change_time;
    // failover_timeout counts from the moment reconfiguration began.
    if (elapsed > master->failover_timeout) {
        not_reconfigured = 0;
        timeout = 1;
        sentinelEvent(LL_WARNING, "+failover-end-for-timeout", master, "%@");
    }
    // UPDATE_CONFIG makes sentinelHandleDictOfInstances switch the master's address after its
    // walk.
    if (not_reconfigured == 0) {
        sentinelEvent(LL_WARNING, "+failover-end", master, "%@");
        master->failover_state = SENTINEL_FAILOVER_STATE_UPDATE_CONFIG;
        master->failover_state_change_time = mstime();
    }
    /* Out of time: tell every remaining replica at once, best effort. */
    if (timeout) {
        // On timeout every replica not yet sent SLAVEOF gets it at once, ignoring parallel-syncs.
        di = dictGetIterator(master->slaves);
        while ((de = dictNext(di)) != nullptr) {
            auto *slave = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
            // Replicas already promoted, done or sent SLAVEOF are skipped.
            if (slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE | SRI_RECONF_SENT)) continue;
            if (slave->link->disconnected) continue;
            if (sentinelSendSlaveOf(slave, master->promoted_slave->addr) == C_OK) {
                sentinelEvent(LL_NOTICE, "+slave-reconf-sent-be", slave, "%@");
                slave->flags |= SRI_RECONF_SENT;
            }
        }
        dictReleaseIterator(di);
    }
}

// Sends SLAVEOF toward the promoted replica to at most parallel_syncs replicas at a time, then
// checks whether the failover ended.
static void sentinelFailoverReconfNextSlave(sentinelZolvaInstance *master) {
    int in_progress = 0;
    dictIterator *di = dictGetIterator(master->slaves);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *slave = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // Replicas already sent SLAVEOF or in progress take slots from the parallel-syncs budget.
        if (slave->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG)) in_progress++;
    }
    dictReleaseIterator(di);

    di = dictGetIterator(master->slaves);
    // Example: with parallel-syncs 1, one replica is sent SLAVEOF and the others wait until it is
    // done.
    while (in_progress < master->parallel_syncs && (de = dictNext(di)) != nullptr) {
        auto *slave = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        if (slave->flags & (SRI_PROMOTED | SRI_RECONF_DONE)) continue;
        // A replica that stays in SENT past SENTINEL_SLAVE_RECONF_TIMEOUT counts as done, so it
        // stops holding a slot.
        if ((slave->flags & SRI_RECONF_SENT) && (mstime() - slave->slave_reconf_sent_time) > SENTINEL_SLAVE_RECONF_TIMEOUT) {
            sentinelEvent(LL_NOTICE, "-slave-reconf-sent-timeout", slave, "%@");
            slave->flags &= ~SRI_RECONF_SENT;
            slave->flags |= SRI_RECONF_DONE;
        }
        if (slave->flags & (SRI_RECONF_SENT | SRI_RECONF_INPROG | SRI_RECONF_DONE)) continue;
        if (slave->link->disconnected) continue;
        // Only connected replicas are sent SLAVEOF. The sent time starts their reconfiguration
        // timeout.
        if (sentinelSendSlaveOf(slave, master->promoted_slave->addr) == C_OK) {
            slave->flags |= SRI_RECONF_SENT;
            slave->slave_reconf_sent_time = mstime();
            sentinelEvent(LL_NOTICE, "+slave-reconf-sent", slave, "%@");
            in_progress++;
        }
    }
    dictReleaseIterator(di);
    // Runs after every reconfiguration pass.
    sentinelFailoverDetectEnd(master);
}

// Runs one step per tick for a master whose failover is in progress.
static void sentinelFailoverStateMachine(sentinelZolvaInstance *ri) {
    serverAssert(ri->flags & SRI_MASTER);
    if (!(ri->flags & SRI_FAILOVER_IN_PROGRESS)) return;
    switch (ri->failover_state) {
    case SENTINEL_FAILOVER_STATE_WAIT_START: sentinelFailoverWaitStart(ri); break;
    case SENTINEL_FAILOVER_STATE_SELECT_SLAVE: sentinelFailoverSelectSlave(ri); break;
    case SENTINEL_FAILOVER_STATE_SEND_SLAVEOF_NOONE: sentinelFailoverSendSlaveOfNoOne(ri); break;
    case SENTINEL_FAILOVER_STATE_WAIT_PROMOTION: sentinelFailoverWaitPromotion(ri); break;
    case SENTINEL_FAILOVER_STATE_RECONF_SLAVES:
        // Reconfiguration needs the promoted replica; without one this state does nothing.
        if (ri->promoted_slave) sentinelFailoverReconfNextSlave(ri);
        break;
    }
}

// Moves the master record to the promoted replica's address, which ends the failover.
static void sentinelFailoverSwitchToPromotedSlave(sentinelZolvaInstance *master) {
    // With no promoted replica the master's own address is used.
    sentinelZolvaInstance *ref = master->promoted_slave ? master->promoted_slave : master;
    // Copied because the reset releases the replica records, ref included.
    sds newhost = sdsdup(ref->addr->hostname);
    int newport = ref->addr->port;
    sentinelEvent(LL_WARNING, "+switch-master", master, "%s %s %d %s %d", master->name,
                  announceSentinelAddr(master->addr), master->addr->port, announceSentinelAddr(ref->addr),
                  ref->addr->port);
    sentinelResetMasterAndChangeAddress(master, newhost, newport);
    sdsfree(newhost);
}

/* ------------------------------------------------------------------------ */
/* The timer                                                                */
/* ------------------------------------------------------------------------ */

static void sentinelHandleZolvaInstance(sentinelZolvaInstance *ri) {
    // Reconnecting and periodic commands go on even in tilt mode; only the down checks and
    // failover wait.
    sentinelReconnectInstance(ri);
    sentinelSendPeriodicCommands(ri);

    if (sentinel.tilt) {
        // Tilt lasts SENTINEL_TILT_PERIOD from its last start; a new trigger restarts it.
        if (mstime() - sentinel.tilt_start_time < SENTINEL_TILT_PERIOD) return;
        sentinel.tilt = 0;
        sentinelEvent(LL_WARNING, "-tilt", nullptr, "#tilt mode exited");
    }

    sentinelCheckSubjectivelyDown(ri);
    // ODOWN, failover and asking the other Sentinels apply only to masters.
    if (ri->flags & SRI_MASTER) {
        sentinelCheckObjectivelyDown(ri);
        // A failover that just started asks the other Sentinels at once, ignoring the ask period.
        if (sentinelStartFailoverIfNeeded(ri)) sentinelAskMasterStateToOtherSentinels(ri, SENTINEL_ASK_FORCED);
        sentinelFailoverStateMachine(ri);
        sentinelAskMasterStateToOtherSentinels(ri, SENTINEL_NO_FLAGS);
    }
}

// Handles masters and, recursively, their replicas and Sentinels.
static void sentinelHandleDictOfInstances(dict *instances) {
    // Masters ready to switch are collected and switched only after the iterator is released, so
    // no master's tables are rebuilt while the walk runs.
    std::vector<sentinelZolvaInstance *> switch_to_promoted;
    dictIterator *di = dictGetIterator(instances);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        sentinelHandleZolvaInstance(ri);
        if (ri->flags & SRI_MASTER) {
            sentinelHandleDictOfInstances(ri->slaves);
            sentinelHandleDictOfInstances(ri->sentinels);
            if (ri->failover_state == SENTINEL_FAILOVER_STATE_UPDATE_CONFIG) switch_to_promoted.push_back(ri);
        }
    }
    dictReleaseIterator(di);
    for (sentinelZolvaInstance *ri : switch_to_promoted) sentinelFailoverSwitchToPromotedSlave(ri);
}

// A clock that moved backward, or a tick delayed by more than SENTINEL_TILT_TRIGGER, puts Sentinel
// in tilt mode.
static void sentinelCheckTiltCondition(void) {
    long long now = mstime();
    long long delta = now - sentinel.previous_time;
    if (delta < 0 || delta > SENTINEL_TILT_TRIGGER) {
        sentinel.tilt = 1;
        sentinel.tilt_start_time = mstime();
        sentinelEvent(LL_WARNING, "+tilt", nullptr, "#tilt mode entered");
    }
    // The time is stored on every tick, so the next delta measures one tick.
    sentinel.previous_time = mstime();
}

// Runs each tick: the tilt check, instances, then starting, reaping and killing scripts.
void sentinelTimer(void) {
    sentinelCheckTiltCondition();
    sentinelHandleDictOfInstances(sentinel.masters);
    sentinelRunPendingScripts();
    sentinelCollectTerminatedScripts();
    sentinelKillTimedoutScripts();
    /* Sentinels that tick at different rates do not act in lock step, so
     * they rarely start elections at the same moment. */
    server.hz = CONFIG_DEFAULT_HZ + rand() % CONFIG_DEFAULT_HZ;
}

/* ------------------------------------------------------------------------ */
/* Start-up                                                                 */
/* ------------------------------------------------------------------------ */

void sentinelInitConfig(void) {
    // Sets the defaults before configuration lines are applied. The masters table gets the
    // instances type, so deleting a master releases its records.
    sentinel.masters = dictCreate(&instancesDictType, nullptr);
    sentinel.scripts_queue = listCreate();
    sentinel.current_epoch = 0;
    sentinel.tilt = 0;
    sentinel.tilt_start_time = 0;
    sentinel.previous_time = mstime();
    sentinel.running_scripts = 0;
    sentinel.announce_ip = nullptr;
    sentinel.announce_port = 0;
    sentinel.simfailure_flags = SENTINEL_SIMFAILURE_NONE;
    sentinel.deny_scripts_reconfig = SENTINEL_DEFAULT_DENY_SCRIPTS_RECONFIG;
    sentinel.sentinel_auth_user = nullptr;
    sentinel.sentinel_auth_pass = nullptr;
    sentinel.resolve_hostnames = SENTINEL_DEFAULT_RESOLVE_HOSTNAMES;
    sentinel.announce_hostnames = SENTINEL_DEFAULT_ANNOUNCE_HOSTNAMES;
    // sentinelStart creates a random id when no myid line filled this buffer.
    memset(sentinel.myid, 0, sizeof(sentinel.myid));
    // Installs the Sentinel command table.
    sentinelInstallCommandTable();
}

void sentinelStart(void) {
    int j;
    // Looks for any byte set by a myid line.
    for (j = 0; j < CONFIG_RUN_ID_SIZE; j++)
        if (sentinel.myid[j] != 0) break;
    if (j == CONFIG_RUN_ID_SIZE) {
        // A new id of CONFIG_RUN_ID_SIZE random hex characters.
        getRandomHexChars(sentinel.myid, CONFIG_RUN_ID_SIZE);
        sentinel.myid[CONFIG_RUN_ID_SIZE] = '\0';
    }
    /* Always written at start: the file then holds the state in its
     * canonical form. */
    sentinelFlushConfig();
    // Logged at warning level so it always reaches the log.
    serverLog(LL_WARNING, "Sentinel ID is %s", sentinel.myid);
    if (server.tls_replication) {
        /* Outbound links present the client certificate when there is one,
         * else the server's, and trust the configured authorities. */
        const auto &t = server.tls_ctx_config;
        // A client certificate and its key go together, falling back to the server's certificate
        // and key.
        const char *cert = t.client_cert_file ? t.client_cert_file : t.cert_file;
        const char *key = t.client_cert_file ? t.client_key_file : t.key_file;
        const char *err = nullptr;
        zolvaInitOpenSSL();
        // When this fails, tls_ctx stays null and every TLS connection fails in sentinelConnect.
        sentinel.tls_ctx = zolvaCreateSSLContext(t.ca_cert_file, t.ca_cert_dir, cert, key, nullptr, &err);
        if (sentinel.tls_ctx == nullptr)
            serverLog(LL_WARNING, "Sentinel cannot make TLS connections: %s", err ? err : "unknown error");
    }
    // Resets the tick clock, so start-up time does not trigger tilt on the first tick.
    sentinel.previous_time = mstime();

    dictIterator *di = dictGetIterator(sentinel.masters);
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *ri = static_cast<sentinelZolvaInstance *>(dictGetVal(de));
        // Announces each monitored master with its quorum.
        sentinelEvent(LL_WARNING, "+monitor", ri, "%@ quorum %u", ri->quorum);
    }
    dictReleaseIterator(di);
}
