/* notify: keyspace notifications, published on "__keyspace@<db>__:<key>"
 * (message: the event) and "__keyevent@<db>__:<event>" (message: the key)
 * for the classes enabled by "notify-keyspace-events".
 *
 * Every data-changing command calls notifyKeyspaceEvent after its change;
 * when the event's class is off the call costs one bit test. Notifications
 * are delivered locally only: every node raises its own. */
#pragma once

#include "core/server.h"

#define NOTIFY_KEYSPACE (1 << 0) /* K */
#define NOTIFY_KEYEVENT (1 << 1) /* E */
#define NOTIFY_GENERIC (1 << 2)  /* g */
#define NOTIFY_STRING (1 << 3)   /* $ */
#define NOTIFY_LIST (1 << 4)     /* l */
#define NOTIFY_SET (1 << 5)      /* s */
#define NOTIFY_HASH (1 << 6)     /* h */
#define NOTIFY_ZSET (1 << 7)     /* z */
#define NOTIFY_EXPIRED (1 << 8)  /* x */
#define NOTIFY_EVICTED (1 << 9)  /* e */
#define NOTIFY_STREAM (1 << 10)  /* t */
#define NOTIFY_KEY_MISS (1 << 11) /* m */
#define NOTIFY_LOADED (1 << 12)  /* module subscribers only */
#define NOTIFY_MODULE (1 << 13)  /* d */
#define NOTIFY_ALL                                                                                        \
    (NOTIFY_GENERIC | NOTIFY_STRING | NOTIFY_LIST | NOTIFY_SET | NOTIFY_HASH | NOTIFY_ZSET | NOTIFY_EXPIRED | \
     NOTIFY_EVICTED | NOTIFY_STREAM | NOTIFY_MODULE)

/* Class letters to bits; -1 when a character is outside the set. */
int keyspaceEventsStringToFlags(const char *classes);
/* The canonical spelling (a new sds): "A" for all classes, else the class
 * letters in table order, then K, E and m. */
sds keyspaceEventsFlagsToString(int flags);

void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid);
