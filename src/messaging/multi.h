/* multi: MULTI/EXEC transactions and optimistic locking with WATCH.
 *
 * Queued commands run back to back inside EXEC, with nothing of another
 * client's in between. A command refused while queuing marks the transaction
 * to abort (CLIENT_DIRTY_EXEC); a change to a watched key, its expiry or a
 * flush that removes it marks it to fail (CLIENT_DIRTY_CAS). Effects of EXEC
 * are propagated inside one MULTI ... EXEC bracket, and only when something
 * was propagated at all. */
#pragma once

#include "core/server.h"

void initClientMultiState(client *c);
void freeClientMultiState(client *c);
void queueMultiCommand(client *c);
void discardTransaction(client *c);
void flagTransaction(client *c);
/* Discards the transaction and replies EXECABORT carrying error (a reply
 * text, with or without its leading '-' and line end). */
void execCommandAbort(client *c, const char *error);

void watchForKey(client *c, robj *key);
void unwatchAllKeys(client *c);
int isWatchedKeyExpired(client *c);
void touchWatchedKey(zolvaDb *db, robj *key);
/* Keys watched in `emptied` that exist there, or in `replaced_with` when it
 * is given, are marked touched. */
void touchAllWatchedKeysInDb(zolvaDb *emptied, zolvaDb *replaced_with);

void execCommandPropagateMulti(int dbid);
void execCommandPropagateExec(int dbid);
void beforePropagateMulti(void);
void afterPropagateExec(void);

/* Messaging state a client holds (subscriptions, transaction, watches,
 * tracking): dropped without notifications by RESET, released when the
 * client is freed. */
void resetClientMessagingState(client *c);
void freeClientMessagingState(client *c);

void multiCommand(client *c);
void execCommand(client *c);
void discardCommand(client *c);
void watchCommand(client *c);
void unwatchCommand(client *c);
