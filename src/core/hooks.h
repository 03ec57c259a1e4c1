/* hooks: what the keyspace tells the subsystems that watch it.
 *
 * Every function here has the name and the contract of the subsystem that
 * owns it. Until that subsystem is part of the server, its body is what a
 * server without it does: nobody is blocked, watching, tracking or
 * subscribed, there is no cluster, no module and no background freeing.
 * When the owner arrives it takes the function over (declaration into its
 * own header, body into its module) and deletes it here; the callers do not
 * change. */
#pragma once

#include "acl/acl.h"       /* ACLUpdateDefaultUserPassword */
#include "core/db.h"
#include "core/object.h"
#include "core/server.h"
#include "diag/latency.h"   /* latencyAddSample, latencyAddSampleIfNeeded */
#include "memory/evict.h"    /* LFU access updates, overMaxmemoryAfterAlloc (started here) */
#include "memory/lazyfree.h" /* dbAsyncDelete, freeObjAsync, emptyDbAsync (started here) */
#include "messaging/multi.h"
#include "messaging/notify.h"
#include "modules/module.h"  /* moduleGetFreeEffort, ModuleForkDoneHandler, moduleNotifyKeyUnlink */
#include "messaging/tracking.h"
#include "types/blocked.h"   /* signalKeyAsReady */
#include "types/t_stream.h"  /* streamDup */

/* --- Entry points of subsystems not built yet -------------------------------- */

/* Weak: a null address until the owning module is linked, and every caller
 * tests the address first. The owner moves its declaration into its own
 * header, weak as well, so the signature is checked where it is defined. */
__attribute__((weak)) void enableWatchdog(int period);                              /* debug */
__attribute__((weak)) void disableWatchdog(void);                                   /* debug */

/* --- Keyspace events, transactions, client-side caching -------------------- */

/* notifyKeyspaceEvent and the NOTIFY_* classes, touchWatchedKey,
 * touchAllWatchedKeysInDb, trackingInvalidateKey and
 * trackingInvalidateKeysOnFlush live in messaging/; signalKeyAsReady in
 * types/blocked. */

/* --- Cluster slot index ----------------------------------------------------- */

/* slotToKeyAdd, slotToKeyDel and slotToKeyFlush live in cluster/. */
#include "cluster/cluster.h"
