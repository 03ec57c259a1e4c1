/* slowlog: the most recent commands that ran at least
 * "slowlog-log-slower-than" microseconds, newest first.
 *
 * Guarantees: an entry's size is bounded (at most SLOWLOG_ENTRY_MAX_ARGC
 * arguments of at most SLOWLOG_ENTRY_MAX_STRING bytes plus a short note);
 * entry ids grow for the life of the process, SLOWLOG RESET included; the
 * log holds at most "slowlog-max-len" entries after every push. Main thread
 * only; nothing here survives a restart. */
#pragma once

#include "base/adlist.h"
#include "core/server.h"

#define SLOWLOG_ENTRY_MAX_ARGC 32
#define SLOWLOG_ENTRY_MAX_STRING 128

struct slowlogEntry {
    robj **argv;
    int argc;
    long long id;
    long long duration; /* microseconds */
    long long time;     /* Unix seconds at creation */
    sds cname;          /* "" when the client has no name */
    sds peerid;         /* "ip:port" */
};

void slowlogInit(void);
void slowlogPushEntryIfNeeded(client *c, robj **argv, int argc, long long duration);
void slowlogTrim(void);
/* Whether a command of this duration (microseconds) is logged: tested
 * before the call, so that a fast command costs a compare. */
inline bool slowlogWants(long long duration) {
    return server.slowlog_log_slower_than >= 0 && duration >= server.slowlog_log_slower_than;
}
void slowlogPushCurrentCommand(client *c, zolvaCommand *cmd, long long duration);
void slowlogReset(void);
unsigned long slowlogLength(void);
void slowlogCommand(client *c);
