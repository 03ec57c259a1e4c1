/* Publish/subscribe: the subscription tables of the server and of each
 * client, the message frames, and the commands. */
#include "messaging/pubsub.h"

#include <strings.h>

#include <cstring>

#include "base/dict.h"
#include "base/util.h"
#include "cluster/cluster.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/networking.h"
#include "core/object.h"

namespace {

/* Channel or pattern robj -> list of clients; the key holds one reference. */
dictType keylistEncDictType = {
    dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare, dictObjectDestructor, dictListDestructor, nullptr,
};

/* A client's own channel set: robj -> nothing. */
dictType objectSetDictType = {
    dictEncObjHash, nullptr, nullptr, dictEncObjKeyCompare, dictObjectDestructor, nullptr, nullptr,
};

void addReplyPubsubHeader(client *c, int n) {
    if (c->toka == 2)
        addReply(c, shared.mbulkhdr[n]);
    else
        addReplyPushLen(c, n);
}

void addReplyPubsubPatMessage(client *c, robj *pat, robj *channel, robj *msg) {
    addReplyPubsubHeader(c, 4);
    addReply(c, shared.pmessagebulk);
    addReplyBulk(c, pat);
    addReplyBulk(c, channel);
    addReplyBulk(c, msg);
}

void addReplySubscriptionFrame(client *c, robj *kind, robj *name) {
    addReplyPubsubHeader(c, 3);
    addReply(c, kind);
    if (name)
        addReplyBulk(c, name);
    else
        addReplyNull(c);
    addReplyLongLong(c, clientSubscriptionsCount(c));
}

bool stringObjectsEqual(robj *a, robj *b) { return dictEncObjKeyCompare(nullptr, a, b); }

listNode *findPattern(client *c, robj *pattern) {
    if (!c->pubsub_patterns) return nullptr;
    listIter li;
    listNode *ln;
    listRewind(c->pubsub_patterns, &li);
    while ((ln = listNext(&li)) != nullptr)
        if (stringObjectsEqual((robj *)listNodeValue(ln), pattern)) return ln;
    return nullptr;
}

/* Removes c from the server table's list for key, dropping the entry when
 * the list empties. */
void removeFromServerTable(dict *table, robj *key, client *c) {
    dictEntry *de = dictFind(table, key);
    serverAssert(de != NULL);
    list *clients = (list *)dictGetVal(de);
    listNode *ln = listSearchKey(clients, c);
    serverAssert(ln != NULL);
    listDelNode(clients, ln);
    if (listLength(clients) == 0) dictDelete(table, key);
}

void addToServerTable(dict *table, robj *key, client *c) {
    dictEntry *de = dictFind(table, key);
    list *clients;
    if (de == nullptr) {
        clients = listCreate();
        dictAdd(table, key, clients);
        incrRefCount(key);
    } else {
        clients = (list *)dictGetVal(de);
    }
    listAddNodeTail(clients, c);
}

} // namespace

void pubsubInit(void) {
    server.pubsub_channels = dictCreate(&keylistEncDictType, nullptr);
    server.pubsub_patterns = dictCreate(&keylistEncDictType, nullptr);
}

void addReplyPubsubMessage(client *c, robj *channel, robj *msg) {
    addReplyPubsubHeader(c, 3);
    addReply(c, shared.messagebulk);
    addReplyBulk(c, channel);
    if (msg) addReplyBulk(c, msg);
}

int clientSubscriptionsCount(client *c) {
    int n = c->pubsub_channels ? (int)dictSize(c->pubsub_channels) : 0;
    if (c->pubsub_patterns) n += (int)listLength(c->pubsub_patterns);
    return n;
}

unsigned long pubsubTotalChannels(void) { return server.pubsub_channels ? dictSize(server.pubsub_channels) : 0; }
unsigned long pubsubTotalPatterns(void) { return server.pubsub_patterns ? dictSize(server.pubsub_patterns) : 0; }

int pubsubSubscribeChannel(client *c, robj *channel) {
    int added = 0;
    if (!c->pubsub_channels) c->pubsub_channels = dictCreate(&objectSetDictType, nullptr);
    if (dictAdd(c->pubsub_channels, channel, nullptr) == DICT_OK) {
        incrRefCount(channel);
        addToServerTable(server.pubsub_channels, channel, c);
        added = 1;
    }
    addReplySubscriptionFrame(c, shared.subscribebulk, channel);
    return added;
}

int pubsubUnsubscribeChannel(client *c, robj *channel, int notify) {
    int removed = 0;
    /* channel may be the very key object the tables are about to release. */
    incrRefCount(channel);
    if (c->pubsub_channels && dictFind(c->pubsub_channels, channel)) {
        removed = 1;
        removeFromServerTable(server.pubsub_channels, channel, c);
        dictDelete(c->pubsub_channels, channel);
    }
    if (notify) addReplySubscriptionFrame(c, shared.unsubscribebulk, channel);
    decrRefCount(channel);
    return removed;
}

int pubsubSubscribePattern(client *c, robj *pattern) {
    int added = 0;
    if (!c->pubsub_patterns) c->pubsub_patterns = listCreate();
    /* Asked of the pattern's subscribers rather than of c's own list, which
     * a single PSUBSCRIBE can make a million patterns long. */
    dictEntry *de = dictFind(server.pubsub_patterns, pattern);
    if (!de || !listSearchKey((list *)dictGetVal(de), c)) {
        listAddNodeTail(c->pubsub_patterns, pattern);
        incrRefCount(pattern);
        addToServerTable(server.pubsub_patterns, pattern, c);
        added = 1;
    }
    addReplySubscriptionFrame(c, shared.psubscribebulk, pattern);
    return added;
}

int pubsubUnsubscribePattern(client *c, robj *pattern, int notify) {
    int removed = 0;
    incrRefCount(pattern);
    listNode *ln = findPattern(c, pattern);
    if (ln) {
        removed = 1;
        robj *own = (robj *)listNodeValue(ln);
        listDelNode(c->pubsub_patterns, ln);
        removeFromServerTable(server.pubsub_patterns, pattern, c);
        decrRefCount(own);
    }
    if (notify) addReplySubscriptionFrame(c, shared.punsubscribebulk, pattern);
    decrRefCount(pattern);
    return removed;
}

int pubsubUnsubscribeAllChannels(client *c, int notify) {
    int count = 0;
    if (c->pubsub_channels && dictSize(c->pubsub_channels)) {
        dictIter di(c->pubsub_channels, true);
        while (dictEntry *de = di.next()) count += pubsubUnsubscribeChannel(c, (robj *)dictGetKey(de), notify);
    }
    if (notify && count == 0) addReplySubscriptionFrame(c, shared.unsubscribebulk, nullptr);
    return count;
}

int pubsubUnsubscribeAllPatterns(client *c, int notify) {
    int count = 0;
    if (c->pubsub_patterns) {
        listIter li;
        listNode *ln;
        listRewind(c->pubsub_patterns, &li);
        while ((ln = listNext(&li)) != nullptr) count += pubsubUnsubscribePattern(c, (robj *)listNodeValue(ln), notify);
    }
    if (notify && count == 0) addReplySubscriptionFrame(c, shared.punsubscribebulk, nullptr);
    return count;
}

int pubsubPublishMessage(robj *channel, robj *message) {
    int receivers = 0;

    dictEntry *de = dictFind(server.pubsub_channels, channel);
    if (de) {
        listIter li;
        listNode *ln;
        listRewind((list *)dictGetVal(de), &li);
        while ((ln = listNext(&li)) != nullptr) {
            addReplyPubsubMessage((client *)listNodeValue(ln), channel, message);
            receivers++;
        }
    }

    if (dictSize(server.pubsub_patterns)) {
        robj *decoded = getDecodedObject(channel);
        const char *chan = (const char *)decoded->ptr;
        int chanlen = (int)sdslen((sds)decoded->ptr);
        /* A receiver may be freed by its buffer limit only asynchronously,
         * so the tables cannot change under this walk. */
        dictIter di(server.pubsub_patterns, false);
        while (dictEntry *pe = di.next()) {
            robj *pat = getDecodedObject((robj *)dictGetKey(pe));
            bool match = stringmatchlen((const char *)pat->ptr, (int)sdslen((sds)pat->ptr), chan, chanlen, 0);
            decrRefCount(pat);
            if (!match) continue;
            listIter li;
            listNode *ln;
            listRewind((list *)dictGetVal(pe), &li);
            while ((ln = listNext(&li)) != nullptr) {
                addReplyPubsubPatMessage((client *)listNodeValue(ln), (robj *)dictGetKey(pe), channel, message);
                receivers++;
            }
        }
        decrRefCount(decoded);
    }
    return receivers;
}

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

void subscribeCommand(client *c) {
    if ((c->flags & CLIENT_DENY_BLOCKING) && !(c->flags & CLIENT_MULTI)) {
        addReplyError(c, "SUBSCRIBE isn't allowed for a DENY BLOCKING client");
        return;
    }
    for (int j = 1; j < c->argc; j++) pubsubSubscribeChannel(c, c->argv[j]);
    c->flags |= CLIENT_PUBSUB;
}

void unsubscribeCommand(client *c) {
    if (c->argc == 1) {
        pubsubUnsubscribeAllChannels(c, 1);
    } else {
        for (int j = 1; j < c->argc; j++) pubsubUnsubscribeChannel(c, c->argv[j], 1);
    }
    if (clientSubscriptionsCount(c) == 0) c->flags &= ~CLIENT_PUBSUB;
}

void psubscribeCommand(client *c) {
    if ((c->flags & CLIENT_DENY_BLOCKING) && !(c->flags & CLIENT_MULTI)) {
        addReplyError(c, "PSUBSCRIBE isn't allowed for a DENY BLOCKING client");
        return;
    }
    for (int j = 1; j < c->argc; j++) pubsubSubscribePattern(c, c->argv[j]);
    c->flags |= CLIENT_PUBSUB;
}

void punsubscribeCommand(client *c) {
    if (c->argc == 1) {
        pubsubUnsubscribeAllPatterns(c, 1);
    } else {
        for (int j = 1; j < c->argc; j++) pubsubUnsubscribePattern(c, c->argv[j], 1);
    }
    if (clientSubscriptionsCount(c) == 0) c->flags &= ~CLIENT_PUBSUB;
}

void publishCommand(client *c) {
    int receivers = pubsubPublishMessage(c->argv[1], c->argv[2]);
    /* Every node of a cluster delivers it, each to its own subscribers;
     * otherwise replicas deliver to theirs. The file has no use for it. */
    if (server.cluster_enabled)
        clusterPropagatePublish(c->argv[1], c->argv[2]);
    else
        forceCommandPropagation(c, PROP_REPL);
    addReplyLongLong(c, receivers);
}

void pubsubCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        const char *help[] = {
            "CHANNELS [<pattern>]",
            "    Return the currently active channels matching a <pattern> (default: '*').",
            "NUMPAT",
            "    Return number of subscriptions to patterns.",
            "NUMSUB [<channel> ...]",
            "    Return the number of subscribers for the specified channels, excluding",
            "    pattern subscriptions(default: no channels).",
            nullptr};
        addReplyHelp(c, help);
    } else if (!strcasecmp(sub, "channels") && (c->argc == 2 || c->argc == 3)) {
        robj *pat = c->argc == 3 ? getDecodedObject(c->argv[2]) : nullptr;
        void *replylen = addReplyDeferredLen(c);
        long mblen = 0;
        dictIter di(server.pubsub_channels, false);
        while (dictEntry *de = di.next()) {
            robj *cobj = getDecodedObject((robj *)dictGetKey(de));
            sds channel = (sds)cobj->ptr;
            if (!pat || stringmatchlen((const char *)pat->ptr, (int)sdslen((sds)pat->ptr), channel,
                                       (int)sdslen(channel), 0)) {
                addReplyBulk(c, cobj);
                mblen++;
            }
            decrRefCount(cobj);
        }
        if (pat) decrRefCount(pat);
        setDeferredArrayLen(c, replylen, mblen);
    } else if (!strcasecmp(sub, "numsub") && c->argc >= 2) {
        addReplyArrayLen(c, (long)(c->argc - 2) * 2);
        for (int j = 2; j < c->argc; j++) {
            dictEntry *de = dictFind(server.pubsub_channels, c->argv[j]);
            addReplyBulk(c, c->argv[j]);
            addReplyLongLong(c, de ? (long long)listLength((list *)dictGetVal(de)) : 0);
        }
    } else if (!strcasecmp(sub, "numpat") && c->argc == 2) {
        addReplyLongLong(c, (long long)dictSize(server.pubsub_patterns));
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
