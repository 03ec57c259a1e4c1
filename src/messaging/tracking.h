/* tracking: client-side caching invalidations.
 *
 * Default mode remembers, per key name (across databases), the ids of the
 * clients that read it, and forgets the key at its first change after
 * telling them. Broadcast mode remembers nothing per read: keys changed
 * under a registered prefix are collected and sent once per event-loop
 * iteration. Invalidations for the client whose command is running wait
 * until after its reply (tracking_pending_keys). Ids in the table may
 * outlive their clients; sending skips them. */
#pragma once

#include "core/server.h"

void enableTracking(client *c, uint64_t redirect_to, uint64_t options, robj **prefix, size_t numprefix);
void disableTracking(client *c);
int checkPrefixCollisionsOrReply(client *c, robj **prefix, size_t numprefix);
void trackingRememberKeys(client *c);
void trackingInvalidateKey(client *c, robj *keyobj, int bcast);
void trackingHandlePendingKeyInvalidations(void);
void trackingInvalidateKeysOnFlush(int async);
void trackingLimitUsedSlots(void);
void trackingBroadcastInvalidationMessages(void);
uint64_t trackingGetTotalKeys(void);
uint64_t trackingGetTotalItems(void);
uint64_t trackingGetTotalPrefixes(void);

/* CLIENT TRACKING / CACHING / GETREDIR / TRACKINGINFO. */
void clientTrackingCommand(client *c);
void clientCachingCommand(client *c);
void clientGetredirCommand(client *c);
void clientTrackingInfoCommand(client *c);
