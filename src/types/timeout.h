/* timeout: deadlines of blocked clients.
 *
 * The table is a radix tree keyed by the deadline (big-endian, so that key
 * order is time order) followed by the client's address: the earliest
 * deadline is always the first key, and finding that nothing is due costs
 * one seek. A client is in the table (CLIENT_IN_TO_TABLE) from blockClient
 * until it is unblocked or times out. */
#pragma once

#include "core/server.h"

/* Time-out argument units (the same as the string commands' expiry units). */
#define UNIT_SECONDS 0
#define UNIT_MILLISECONDS 1

void addClientToTimeoutTable(client *c);
void removeClientFromTimeoutTable(client *c);
/* From beforeSleep: every client whose deadline has passed gets the time-out
 * reply and is unblocked. */
void handleBlockedClientsTimeout(void);
/* 1 when c was blocked past its deadline and has now been timed out. */
int checkBlockedClientTimeout(client *c, long long now_ms);
/* Parses a time-out argument (seconds as a float, or integer milliseconds)
 * into an absolute deadline in ms, 0 meaning none. Replies the error and
 * returns C_ERR when it is not a number, negative or too far away. */
int getTimeoutFromObjectOrReply(client *c, robj *object, long long *timeout, int unit);
