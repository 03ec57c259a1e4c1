/* Client-side caching: the tracking tables, the invalidation messages and
 * CLIENT TRACKING / CACHING / GETREDIR / TRACKINGINFO.
 *
 * TrackingTable maps a key name to the set of ids of the clients that read
 * it (each set a radix tree of 8-byte ids). PrefixTable maps a broadcast
 * prefix to its clients and the keys changed under it since the last
 * broadcast. Both are created with the first tracking client and live as
 * long as the process. */
#include "messaging/tracking.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/rax.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/networking.h"
#include "core/object.h"
#include "memory/lazyfree.h"
#include "messaging/pubsub.h"

namespace {

// Records which clients read which keys and sends them invalidation messages when those keys
// change, and backs the CLIENT TRACKING, CACHING, GETREDIR and TRACKINGINFO replies.
// trackingRememberKeys fills TrackingTable from each read, and trackingInvalidateKey empties a
// key's entry while messaging its readers. In broadcast mode a changed key is instead queued in
// every matching prefix's pending_keys, and trackingBroadcastInvalidationMessages sends the batch
// and clears it. Messages meant for the client whose command caused them wait in
// server.tracking_pending_keys until trackingHandlePendingKeyInvalidations runs. enableTracking
// must run first, since it creates both tables and the channel name that later calls rely on.
rax *TrackingTable = nullptr;
// Broadcast prefix bytes mapped to a bcastState; an empty prefix, registered by BCAST without
// PREFIX, matches every key.
rax *PrefixTable = nullptr;
// Sum of the sizes of all id sets in TrackingTable; trackingRememberKeys increments it only for a
// newly inserted id, and invalidation or flush subtracts it back.
uint64_t TrackingTableTotalItems = 0;
// Channel on which a redirected, subscribed client whose toka is 2 or below receives
// invalidations.
robj *TrackingChannelName = nullptr;

/* One broadcast prefix. pending_keys: key -> id of the client that changed
 * it last (0: the server itself); an id rather than the record, since the
 * client may be gone and its address reused by the time of the broadcast.
 * clients: the registered client records, by address. */
struct bcastState {
    // Replaced by a fresh empty tree after each broadcast, so it holds only keys changed since
    // then; raxInsert overwrites, so the last writer's id wins.
    rax *pending_keys;
    // Keys are the raw bytes of the client pointer and values are unused.
    rax *clients;
};

// Every tracking-related flag, cleared together by disableTracking.
constexpr uint64_t TRACKING_MODE_FLAGS = CLIENT_TRACKING | CLIENT_TRACKING_BROKEN_REDIR | CLIENT_TRACKING_BCAST |
                                         CLIENT_TRACKING_OPTIN | CLIENT_TRACKING_OPTOUT | CLIENT_TRACKING_CACHING |
                                         CLIENT_TRACKING_NOLOOP;

/* The bytes of a string object, integer-encoded or not. */
struct keyBytes {
    // Large enough for ll2string of any long, for integer-encoded objects.
    char buf[LONG_STR_SIZE];
    const char *ptr;
    size_t len;
    explicit keyBytes(robj *o) {
        if (sdsEncodedObject(o)) {
            ptr = (const char *)o->ptr;
            len = sdslen((sds)o->ptr);
        } else {
            len = (size_t)ll2string(buf, sizeof(buf), (long)o->ptr);
            ptr = buf;
        }
    }
    // ptr is re-aimed at the new copy's own buf when it pointed into the source's buf; a plain
    // member copy would leave it pointing into the source object.
    keyBytes(const keyBytes &o) : len(o.len) {
        memcpy(buf, o.buf, sizeof(buf));
        ptr = o.ptr == o.buf ? buf : o.ptr;
    }
    keyBytes &operator=(const keyBytes &) = delete;
};

// Value destructor for TrackingTable entries, each of which is a radix tree of client ids.
void freeIdSet(void *set) { raxFree((rax *)set); }

void freeTrackingRadixTree(rax *rt) { raxFreeWithCallback(rt, freeIdSet); }

// Creates the prefix's bcastState on first use. The client goes into its own tracking_prefixes
// only when it was newly added to the prefix's clients, so a repeated prefix adds nothing.
void enableBcastTrackingForPrefix(client *c, const char *prefix, size_t plen) {
    const unsigned char *p = (const unsigned char *)prefix;
    bcastState *bs = (bcastState *)raxFind(PrefixTable, p, plen);
    if (bs == raxNotFound) {
        bs = (bcastState *)zmalloc(sizeof(*bs));
        bs->pending_keys = raxNew();
        bs->clients = raxNew();
        raxTryInsert(PrefixTable, p, plen, bs, nullptr);
    }
    if (raxTryInsert(bs->clients, (unsigned char *)&c, sizeof(c), nullptr, nullptr)) {
        if (!c->tracking_prefixes) c->tracking_prefixes = raxNew();
        raxTryInsert(c->tracking_prefixes, p, plen, nullptr, nullptr);
    }
}

/* Invalidation message to c, or to the client it redirects to. With raw the
 * payload bytes are sent as they are, else as an array of one key. */
void sendTrackingMessage(client *c, const char *keyname, size_t keylen, int raw) {
    client *target = c;
    bool redirected = false;
    // A redirect id that no longer resolves marks the redirect as broken and drops the message, so
    // nothing reaches the redirect target.
    if (c->tracking_redirect_id) {
        target = lookupClientByID(c->tracking_redirect_id);
        if (!target) {
            c->flags |= CLIENT_TRACKING_BROKEN_REDIR;
            /* Only a protocol 3 client can be told out of band. */
            if (c->toka > 2) {
                addReplyPushLen(c, 2);
                addReplyBulkCBuffer(c, "tracking-redir-broken", 21);
                addReplyLongLong(c, (long long)c->tracking_redirect_id);
            }
            return;
        }
        redirected = true;
    }

    if (target->toka > 2) {
        addReplyPushLen(target, 2);
        addReplyBulkCBuffer(target, "invalidate", 10);
    } else if (redirected && (target->flags & CLIENT_PUBSUB)) {
        addReplyPubsubMessage(target, TrackingChannelName, nullptr);
    } else {
        /* A protocol 2 connection that is not subscribed cannot tell an
         * invalidation from a reply. */
        return;
    }

    if (raw) {
        addReplyProto(target, keyname, keylen);
    } else {
        addReplyArrayLen(target, 1);
        addReplyBulkCBuffer(target, keyname, keylen);
    }
}

// A flush is signalled by sending the shared null encoding, chosen by c's toka, as the raw payload
// in place of a key list.
void sendFlushInvalidation(client *c) {
    robj *null = shared.null[c->toka];
    sendTrackingMessage(c, (const char *)null->ptr, sdslen((sds)null->ptr), 1);
}

// Scans every prefix, so the cost grows with the number of prefixes. A prefix matches when it is
// no longer than the key and equals the key's start; the empty prefix skips memcmp and matches
// everything. For example, the key "user:1" is queued under "user:" and under "" but not under
// "users".
void trackingRememberKeyToBroadcast(client *c, const char *key, size_t keylen) {
    raxIterator ri;
    raxStart(&ri, PrefixTable);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        if (ri.key_len > keylen) continue;
        if (ri.key_len != 0 && memcmp(ri.key, key, ri.key_len) != 0) continue;
        bcastState *bs = (bcastState *)ri.data;
        // Id 0 stands for the server itself, which never equals a client id, so a NOLOOP client
        // still hears about these keys.
        uint64_t id = c ? c->id : 0;
        raxInsert(bs->pending_keys, (const unsigned char *)key, keylen, (void *)(uintptr_t)id, nullptr);
    }
    raxStop(&ri);
}

/* The raw array of the pending keys; with c, without the keys c changed
 * last, and null when none is left. */
sds trackingBuildBroadcastReply(client *c, rax *keys) {
    raxIterator ri;
    uint64_t count = 0;
    // With no client every key goes out, so the count is the tree size. Otherwise a first pass
    // counts the keys c did not change last, and when that count is zero no reply is built at all.
    if (c == nullptr) {
        count = raxSize(keys);
    } else {
        raxStart(&ri, keys);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri))
            if ((uint64_t)(uintptr_t)ri.data != c->id) count++;
        raxStop(&ri);
        if (count == 0) return nullptr;
    }

    sds proto = sdsempty();
    // Preallocates an estimated 15 bytes per key; sds grows on demand if that is short.
    proto = sdsMakeRoomFor(proto, count * 15);
    // For keys "a" and "bc" the result is "*2\r\n$1\r\na\r\n$2\r\nbc\r\n".
    proto = sdscatlen(proto, "*", 1);
    proto = sdscatfmt(proto, "%U\r\n", (unsigned long long)count);
    raxStart(&ri, keys);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        if (c && (uint64_t)(uintptr_t)ri.data == c->id) continue;
        proto = sdscatfmt(proto, "$%U\r\n", (unsigned long long)ri.key_len);
        proto = sdscatlen(proto, ri.key, ri.key_len);
        proto = sdscatlen(proto, "\r\n", 2);
    }
    raxStop(&ri);
    return proto;
}

} // namespace

/* ------------------------------------------------------------------------ */
/* Turning tracking on and off                                              */
/* ------------------------------------------------------------------------ */

void enableTracking(client *c, uint64_t redirect_to, uint64_t options, robj **prefix, size_t numprefix) {
    // Counts the client only on its first enable, so calling this again on an already tracking
    // client does not inflate server.tracking_clients.
    if (!(c->flags & CLIENT_TRACKING)) server.tracking_clients++;
    c->flags |= CLIENT_TRACKING;
    // Mode flags are reset so a repeated CLIENT TRACKING ON sets the modes from this call's
    // options alone.
    c->flags &= ~(CLIENT_TRACKING_BROKEN_REDIR | CLIENT_TRACKING_BCAST | CLIENT_TRACKING_OPTIN |
                  CLIENT_TRACKING_OPTOUT | CLIENT_TRACKING_NOLOOP);
    c->tracking_redirect_id = redirect_to;

    // Both tables and the channel name are created together on first use and never freed; later
    // functions test TrackingTable alone to see whether PrefixTable exists.
    if (TrackingTable == nullptr) {
        TrackingTable = raxNew();
        PrefixTable = raxNew();
        TrackingChannelName = createStringObject("__zolva__:invalidate", 20);
    }

    if (options & CLIENT_TRACKING_BCAST) {
        c->flags |= CLIENT_TRACKING_BCAST;
        // BCAST with no PREFIX registers the empty prefix, which matches every key.
        if (numprefix == 0) enableBcastTrackingForPrefix(c, "", 0);
        for (size_t j = 0; j < numprefix; j++) {
            keyBytes kb(prefix[j]);
            enableBcastTrackingForPrefix(c, kb.ptr, kb.len);
        }
    }
    c->flags |= options & (CLIENT_TRACKING_OPTIN | CLIENT_TRACKING_OPTOUT | CLIENT_TRACKING_NOLOOP);
}

// Ids in TrackingTable are left in place; trackingInvalidateKey later skips clients that no longer
// track or that track in BCAST mode.
void disableTracking(client *c) {
    if (c->flags & CLIENT_TRACKING_BCAST) {
        raxIterator ri;
        raxStart(&ri, c->tracking_prefixes);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            bcastState *bs = (bcastState *)raxFind(PrefixTable, ri.key, ri.key_len);
            serverAssert(bs != raxNotFound);
            raxRemove(bs->clients, (unsigned char *)&c, sizeof(c), nullptr);
            // A prefix whose last client leaves is freed together with its pending keys, which are
            // then never sent.
            if (raxSize(bs->clients) == 0) {
                raxFree(bs->clients);
                raxFree(bs->pending_keys);
                zfree(bs);
                raxRemove(PrefixTable, ri.key, ri.key_len, nullptr);
            }
        }
        raxStop(&ri);
        raxFree(c->tracking_prefixes);
        c->tracking_prefixes = nullptr;
    }

    if (c->flags & CLIENT_TRACKING) {
        server.tracking_clients--;
        c->flags &= ~TRACKING_MODE_FLAGS;
    }
}

namespace {

// True when one of the two strings is a prefix of the other, by comparing only the length of the
// shorter one; for example "ab" and "abc" overlap, while "ab" and "ac" do not.
bool overlaps(const keyBytes &a, const char *b, size_t blen) { return memcmp(a.ptr, b, std::min(a.len, blen)) == 0; }

/* The first of the client's prefixes, in ascending order, that overlaps p.
 * A client's prefixes never overlap each other, so at most one of them is a
 * prefix of p, and it is the greatest one not above p; the others that
 * overlap start with p, the first of them being the least one not below. */
bool findExistingOverlap(client *c, const keyBytes &p, sds *found) {
    if (!c->tracking_prefixes) return false;
    raxIterator ri;
    raxStart(&ri, c->tracking_prefixes);
    bool hit = false;
    const unsigned char *k = (const unsigned char *)p.ptr;
    // Example: with existing prefixes {"ab", "x"}, p "abc" seeks <= to "ab", which is no longer
    // than p and overlaps, so it hits. For p "a", the <= seek finds nothing that qualifies, and
    // the >= seek finds "ab", which starts with "a", so it hits as well.
    if (raxSeek(&ri, "<=", k, p.len) && raxNext(&ri) && ri.key_len <= p.len && overlaps(p, (char *)ri.key, ri.key_len))
        hit = true;
    else if (raxSeek(&ri, ">=", k, p.len) && raxNext(&ri) && overlaps(p, (char *)ri.key, ri.key_len))
        hit = true;
    // The caller owns the returned sds; replyExistingOverlap frees it.
    if (hit) *found = sdsnewlen(ri.key, ri.key_len);
    raxStop(&ri);
    return hit;
}

void replyExistingOverlap(client *c, const keyBytes &p, sds existing) {
    addReplyErrorFormat(c,
                        "Prefix '%.*s' overlaps with an existing prefix '%s'. Prefixes for a single client must "
                        "not overlap.",
                        (int)p.len, p.ptr, existing);
    sdsfree(existing);
}

void replyGivenOverlap(client *c, const keyBytes &earlier, const keyBytes &later) {
    addReplyErrorFormat(c,
                        "Prefix '%.*s' overlaps with another provided prefix '%.*s'. Prefixes for a single client "
                        "must not overlap.",
                        (int)earlier.len, earlier.ptr, (int)later.len, later.ptr);
}

/* Pairwise comparison of the given prefixes costs n squared; a request may
 * carry a million of them. Beyond this many they are sorted instead, and the
 * overlap reported is one found between neighbours. */
constexpr size_t PREFIX_PAIRWISE_MAX = 64;

} // namespace

// Returns 1 when the given prefixes overlap neither each other nor the client's current prefixes.
// Otherwise it sends an error reply and returns 0. Prefixes are checked against the client's
// current ones before they are compared with each other.
int checkPrefixCollisionsOrReply(client *c, robj **prefixes, size_t numprefix) {
    std::vector<keyBytes> given;
    given.reserve(numprefix);
    // reserve keeps the vector from reallocating, and the copy constructor re-aims ptr in case a
    // copy does happen.
    for (size_t i = 0; i < numprefix; i++) given.emplace_back(prefixes[i]);

    if (numprefix <= PREFIX_PAIRWISE_MAX) {
        for (size_t i = 0; i < numprefix; i++) {
            sds existing;
            if (findExistingOverlap(c, given[i], &existing)) {
                replyExistingOverlap(c, given[i], existing);
                return 0;
            }
            for (size_t j = i + 1; j < numprefix; j++) {
                if (overlaps(given[i], given[j].ptr, given[j].len)) {
                    replyGivenOverlap(c, given[i], given[j]);
                    return 0;
                }
            }
        }
        return 1;
    }

    for (size_t i = 0; i < numprefix; i++) {
        sds existing;
        if (findExistingOverlap(c, given[i], &existing)) {
            replyExistingOverlap(c, given[i], existing);
            return 0;
        }
    }
    /* If a is a prefix of b, everything sorted between them starts with a
     * too: an overlap always shows between neighbours. */
    std::vector<size_t> order(numprefix);
    for (size_t i = 0; i < numprefix; i++) order[i] = i;
    // Orders by bytes, with a shorter string before any longer string that it is a prefix of. For
    // example "b", "a", "ab" sorts to "a", "ab", "b".
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        int cmp = memcmp(given[x].ptr, given[y].ptr, std::min(given[x].len, given[y].len));
        return cmp < 0 || (cmp == 0 && given[x].len < given[y].len);
    });
    for (size_t k = 0; k + 1 < numprefix; k++) {
        size_t a = order[k], b = order[k + 1];
        if (overlaps(given[a], given[b].ptr, given[b].len)) {
            // The lower original index is reported as the earlier prefix. In the example above,
            // "a" (index 1) and "ab" (index 2) are neighbours, so "a" is named first.
            replyGivenOverlap(c, given[std::min(a, b)], given[std::max(a, b)]);
            return 0;
        }
    }
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Reads and invalidations                                                  */
/* ------------------------------------------------------------------------ */

void trackingRememberKeys(client *c) {
    uint64_t optin = c->flags & CLIENT_TRACKING_OPTIN;
    uint64_t optout = c->flags & CLIENT_TRACKING_OPTOUT;
    uint64_t caching = c->flags & CLIENT_TRACKING_CACHING;
    // In OPTIN mode keys are remembered only after CACHING yes; in OPTOUT mode they are skipped
    // after CACHING no. This function never clears CACHING.
    if ((optin && !caching) || (optout && caching)) return;

    getKeysResult result;
    int numkeys = getKeysFromCommand(c->cmd, c->argv, c->argc, &result);
    for (int j = 0; j < numkeys; j++) {
        keyBytes kb(c->argv[result.keys[j]]);
        const unsigned char *k = (const unsigned char *)kb.ptr;
        rax *ids = (rax *)raxFind(TrackingTable, k, kb.len);
        if (ids == raxNotFound) {
            ids = raxNew();
            int inserted = raxTryInsert(TrackingTable, k, kb.len, ids, nullptr);
            serverAssert(inserted == 1);
        }
        // The id set is keyed by the raw 8 bytes of the id, so a repeated read by the same client
        // inserts nothing and does not change the total.
        if (raxTryInsert(ids, (unsigned char *)&c->id, sizeof(c->id), nullptr, nullptr)) TrackingTableTotalItems++;
    }
}

void trackingInvalidateKey(client *c, robj *keyobj, int bcast) {
    if (TrackingTable == nullptr) return;
    keyBytes kb(keyobj);

    // Broadcast queuing happens before the TrackingTable lookup, so broadcast clients hear of a
    // key even when no client read it.
    if (bcast && raxSize(PrefixTable) > 0) trackingRememberKeyToBroadcast(c, kb.ptr, kb.len);

    rax *ids = (rax *)raxFind(TrackingTable, (const unsigned char *)kb.ptr, kb.len);
    if (ids == raxNotFound) return;

    raxIterator ri;
    raxStart(&ri, ids);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        uint64_t id;
        memcpy(&id, ri.key, sizeof(id));
        client *target = lookupClientByID(id);
        /* Stale ids: the client left, or stopped tracking, or switched to
         * broadcast mode, since it read the key. */
        if (target == nullptr || !(target->flags & CLIENT_TRACKING) || (target->flags & CLIENT_TRACKING_BCAST))
            continue;
        // A NOLOOP client is not told about its own writes.
        if ((target->flags & CLIENT_TRACKING_NOLOOP) && target == server.current_client) continue;

        /* Never inside the reply of the command that caused it. */
        if (target == server.current_client && server.fixed_time_expire) {
            listAddNodeTail(server.tracking_pending_keys, createStringObject(kb.ptr, kb.len));
        } else {
            sendTrackingMessage(target, kb.ptr, kb.len, 0);
        }
    }
    raxStop(&ri);

    // The whole entry is dropped after notifying, so a reader is tracked again only when it next
    // reads the key.
    TrackingTableTotalItems -= raxSize(ids);
    raxFree(ids);
    raxRemove(TrackingTable, (const unsigned char *)kb.ptr, kb.len, nullptr);
}

// Every queued entry goes to server.current_client, the client whose command queued it. A null
// entry, queued by trackingInvalidateKeysOnFlush, means a whole flush rather than one key.
void trackingHandlePendingKeyInvalidations(void) {
    if (!server.tracking_pending_keys || listLength(server.tracking_pending_keys) == 0) return;
    listIter li;
    listNode *ln;
    listRewind(server.tracking_pending_keys, &li);
    while ((ln = listNext(&li)) != nullptr) {
        robj *key = (robj *)listNodeValue(ln);
        /* Without a current client it was freed: nobody left to tell. */
        client *c = server.current_client;
        if (c && (c->flags & CLIENT_TRACKING)) {
            if (key == nullptr)
                sendFlushInvalidation(c);
            else
                sendTrackingMessage(c, (const char *)key->ptr, sdslen((sds)key->ptr), 0);
        }
        // Each queued key object is released whether or not it was sent; the null flush entries
        // have nothing to release.
        if (key) decrRefCount(key);
    }
    listEmpty(server.tracking_pending_keys);
}

void trackingInvalidateKeysOnFlush(int async) {
    if (server.tracking_clients) {
        listIter li;
        listNode *ln;
        listRewind(server.clients, &li);
        while ((ln = listNext(&li)) != nullptr) {
            client *c = (client *)listNodeValue(ln);
            if (!(c->flags & CLIENT_TRACKING)) continue;
            // A flush caused by the current client is queued like a key invalidation, so it does
            // not land inside that command's reply.
            if (c == server.current_client)
                listAddNodeTail(server.tracking_pending_keys, nullptr);
            else
                sendFlushInvalidation(c);
        }
    }

    // Readers are notified before the table is replaced, and the new empty table keeps
    // TrackingTable non-null for later calls. PrefixTable and its pending keys are not touched.
    if (TrackingTable) {
        if (async)
            freeTrackingRadixTreeAsync(TrackingTable);
        else
            freeTrackingRadixTree(TrackingTable);
        TrackingTable = raxNew();
        TrackingTableTotalItems = 0;
    }
}

// Evicts randomly chosen keys from TrackingTable until it is back within tracking_table_max_keys.
// Each eviction invalidates the key for its readers. A limit of 0 turns eviction off.
void trackingLimitUsedSlots(void) {
    static unsigned int timeout_counter = 0;
    if (TrackingTable == nullptr || server.tracking_table_max_keys == 0) return;
    if (raxSize(TrackingTable) <= server.tracking_table_max_keys) {
        timeout_counter = 0;
        return;
    }

    /* Each run that ends still over the limit makes the next one work harder. */
    int effort = 100 * (timeout_counter + 1);
    while (effort--) {
        raxIterator ri;
        raxStart(&ri, TrackingTable);
        raxSeek(&ri, "^", nullptr, 0);
        raxRandomWalk(&ri, 0);
        if (raxEOF(&ri)) {
            raxStop(&ri);
            break;
        }
        robj *keyobj = createStringObject((const char *)ri.key, ri.key_len);
        raxStop(&ri);
        // A null client records server id 0 and takes no part in the NOLOOP checks; bcast 0 keeps
        // the evicted key out of broadcast queues.
        trackingInvalidateKey(nullptr, keyobj, 0);
        decrRefCount(keyobj);
        if (raxSize(TrackingTable) <= server.tracking_table_max_keys) {
            timeout_counter = 0;
            return;
        }
    }
    timeout_counter++;
}

void trackingBroadcastInvalidationMessages(void) {
    // The TrackingTable check also guarantees that PrefixTable exists, since both are created
    // together.
    if (TrackingTable == nullptr || !server.tracking_clients) return;

    raxIterator ri;
    raxStart(&ri, PrefixTable);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        bcastState *bs = (bcastState *)ri.data;
        if (raxSize(bs->pending_keys) == 0) continue;

        // One reply is built per prefix and shared by every client except the NOLOOP ones.
        sds proto = trackingBuildBroadcastReply(nullptr, bs->pending_keys);
        raxIterator ci;
        raxStart(&ci, bs->clients);
        raxSeek(&ci, "^", nullptr, 0);
        while (raxNext(&ci)) {
            client *c;
            memcpy(&c, ci.key, sizeof(c));
            if (c->flags & CLIENT_TRACKING_NOLOOP) {
                // A NOLOOP client gets a copy without the keys it changed last, and nothing at all
                // when every pending key is its own.
                sds own = trackingBuildBroadcastReply(c, bs->pending_keys);
                if (own) {
                    sendTrackingMessage(c, own, sdslen(own), 1);
                    sdsfree(own);
                }
            } else {
                sendTrackingMessage(c, proto, sdslen(proto), 1);
            }
        }
        raxStop(&ci);
        sdsfree(proto);
        raxFree(bs->pending_keys);
        bs->pending_keys = raxNew();
    }
    raxStop(&ri);
}

uint64_t trackingGetTotalKeys(void) { return TrackingTable ? raxSize(TrackingTable) : 0; }
uint64_t trackingGetTotalItems(void) { return TrackingTableTotalItems; }
uint64_t trackingGetTotalPrefixes(void) { return PrefixTable ? raxSize(PrefixTable) : 0; }

/* ------------------------------------------------------------------------ */
/* CLIENT subcommands                                                       */
/* ------------------------------------------------------------------------ */

void clientTrackingCommand(client *c) {
    long long redir = 0;
    uint64_t options = 0;
    std::vector<robj *> prefixes;

    // Options are parsed before ON/OFF is examined, so an OFF request is still rejected for a bad
    // option or a missing redirect target, even though OFF ignores the options.
    for (int j = 3; j < c->argc; j++) {
        int moreargs = (c->argc - 1) - j;
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "redirect") && moreargs) {
            j++;
            // Zero means no redirect yet, which is why a second REDIRECT is rejected; it also
            // explains why an id of 0 or below is refused just below.
            if (redir != 0) {
                addReplyError(c, "A client can only redirect to a single other client");
                return;
            }
            if (getLongLongFromObjectOrReply(c, c->argv[j], &redir, nullptr) != C_OK) return;
            if (redir <= 0 || lookupClientByID((uint64_t)redir) == nullptr) {
                addReplyError(c, "The client ID you want redirect to does not exist");
                return;
            }
        } else if (!strcasecmp(opt, "bcast")) {
            options |= CLIENT_TRACKING_BCAST;
        } else if (!strcasecmp(opt, "optin")) {
            options |= CLIENT_TRACKING_OPTIN;
        } else if (!strcasecmp(opt, "optout")) {
            options |= CLIENT_TRACKING_OPTOUT;
        } else if (!strcasecmp(opt, "noloop")) {
            options |= CLIENT_TRACKING_NOLOOP;
        } else if (!strcasecmp(opt, "prefix") && moreargs) {
            j++;
            prefixes.push_back(c->argv[j]);
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    const char *onoff = (const char *)c->argv[2]->ptr;
    if (!strcasecmp(onoff, "on")) {
        if (!(options & CLIENT_TRACKING_BCAST) && !prefixes.empty()) {
            addReplyError(c, "PREFIX option requires BCAST mode to be enabled");
            return;
        }
        // An already tracking client may call ON again only with the same BCAST setting.
        if (c->flags & CLIENT_TRACKING) {
            bool was_bcast = (c->flags & CLIENT_TRACKING_BCAST) != 0;
            bool wants_bcast = (options & CLIENT_TRACKING_BCAST) != 0;
            if (was_bcast != wants_bcast) {
                addReplyError(c,
                              "You can't switch BCAST mode on/off before disabling tracking for this client, and "
                              "then re-enabling it with a different mode.");
                return;
            }
        }
        if ((options & CLIENT_TRACKING_BCAST) && (options & (CLIENT_TRACKING_OPTIN | CLIENT_TRACKING_OPTOUT))) {
            addReplyError(c, "OPTIN and OPTOUT are not compatible with BCAST");
            return;
        }
        if ((options & CLIENT_TRACKING_OPTIN) && (options & CLIENT_TRACKING_OPTOUT)) {
            addReplyError(c, "You can't specify both OPTIN mode and OPTOUT mode");
            return;
        }
        if (((options & CLIENT_TRACKING_OPTIN) && (c->flags & CLIENT_TRACKING_OPTOUT)) ||
            ((options & CLIENT_TRACKING_OPTOUT) && (c->flags & CLIENT_TRACKING_OPTIN))) {
            addReplyError(c,
                          "You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, and then "
                          "re-enabling it with a different mode.");
            return;
        }
        // Overlap checks apply only to BCAST, since PREFIX without BCAST was rejected above.
        if ((options & CLIENT_TRACKING_BCAST) && !checkPrefixCollisionsOrReply(c, prefixes.data(), prefixes.size()))
            return;
        enableTracking(c, (uint64_t)redir, options, prefixes.data(), prefixes.size());
    } else if (!strcasecmp(onoff, "off")) {
        disableTracking(c);
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    addReply(c, shared.ok);
}

// YES and NO both set the same CACHING flag; whether it includes or excludes the next reads
// depends on OPTIN or OPTOUT, as trackingRememberKeys shows.
void clientCachingCommand(client *c) {
    if (!(c->flags & CLIENT_TRACKING)) {
        addReplyError(c,
                      "CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or OPTOUT "
                      "mode enabled");
        return;
    }
    const char *opt = (const char *)c->argv[2]->ptr;
    if (!strcasecmp(opt, "yes")) {
        if (!(c->flags & CLIENT_TRACKING_OPTIN)) {
            addReplyError(c, "CLIENT CACHING YES is only valid when tracking is enabled in OPTIN mode.");
            return;
        }
    } else if (!strcasecmp(opt, "no")) {
        if (!(c->flags & CLIENT_TRACKING_OPTOUT)) {
            addReplyError(c, "CLIENT CACHING NO is only valid when tracking is enabled in OPTOUT mode.");
            return;
        }
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    c->flags |= CLIENT_TRACKING_CACHING;
    addReply(c, shared.ok);
}

void clientGetredirCommand(client *c) {
    // -1 when tracking is off; 0 when tracking is on without a redirect.
    addReplyLongLong(c, (c->flags & CLIENT_TRACKING) ? (long long)c->tracking_redirect_id : -1);
}

void clientTrackingInfoCommand(client *c) {
    std::vector<const char *> flags;
    uint64_t f = c->flags;
    flags.push_back((f & CLIENT_TRACKING) ? "on" : "off");
    if (f & CLIENT_TRACKING_BCAST) flags.push_back("bcast");
    if (f & CLIENT_TRACKING_OPTIN) {
        flags.push_back("optin");
        // The single CACHING flag is shown as caching-yes or caching-no, depending on the mode.
        if (f & CLIENT_TRACKING_CACHING) flags.push_back("caching-yes");
    }
    if (f & CLIENT_TRACKING_OPTOUT) {
        flags.push_back("optout");
        if (f & CLIENT_TRACKING_CACHING) flags.push_back("caching-no");
    }
    if (f & CLIENT_TRACKING_NOLOOP) flags.push_back("noloop");
    if (f & CLIENT_TRACKING_BROKEN_REDIR) flags.push_back("broken_redirect");

    addReplyMapLen(c, 3);
    addReplyBulkCString(c, "flags");
    addReplySetLen(c, (long)flags.size());
    for (const char *s : flags) addReplyBulkCString(c, s);
    addReplyBulkCString(c, "redirect");
    // Reuses the CLIENT GETREDIR reply as the map value.
    clientGetredirCommand(c);
    addReplyBulkCString(c, "prefixes");
    // Prefixes are listed in the radix tree's ascending byte order.
    if (c->tracking_prefixes) {
        addReplyArrayLen(c, (long)raxSize(c->tracking_prefixes));
        raxIterator ri;
        raxStart(&ri, c->tracking_prefixes);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) addReplyBulkCBuffer(c, ri.key, ri.key_len);
        raxStop(&ri);
    } else {
        addReplyArrayLen(c, 0);
    }
}
