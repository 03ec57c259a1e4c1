/* pubsub: channel and pattern subscriptions and message delivery.
 *
 * A client is in the server's list of a channel exactly when the channel is
 * in the client's own set (likewise for patterns), and a channel or pattern
 * whose list empties leaves the server table at once, so PUBSUB reports only
 * live subscriptions. Delivery only appends to the receivers' reply buffers;
 * a receiver over its output-buffer limit is closed later by the write path,
 * never by the publisher. */
#pragma once

#include "core/server.h"

void pubsubInit(void);

/* Message frames: array headers in protocol 2, push headers in protocol 3.
 * With msg null the caller writes the payload element itself. */
void addReplyPubsubMessage(client *c, robj *channel, robj *msg);

int pubsubSubscribeChannel(client *c, robj *channel);
int pubsubUnsubscribeChannel(client *c, robj *channel, int notify);
int pubsubSubscribePattern(client *c, robj *pattern);
int pubsubUnsubscribePattern(client *c, robj *pattern, int notify);
int pubsubUnsubscribeAllChannels(client *c, int notify);
int pubsubUnsubscribeAllPatterns(client *c, int notify);
/* Deliveries made: one per matching subscription. */
int pubsubPublishMessage(robj *channel, robj *message);
int clientSubscriptionsCount(client *c);
unsigned long pubsubTotalChannels(void);
unsigned long pubsubTotalPatterns(void);

void subscribeCommand(client *c);
void unsubscribeCommand(client *c);
void psubscribeCommand(client *c);
void punsubscribeCommand(client *c);
void publishCommand(client *c);
void pubsubCommand(client *c);
