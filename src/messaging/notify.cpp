/* Keyspace notifications: the class letters of "notify-keyspace-events" and
 * the publication of events on the keyspace and keyevent channels. */
#include "messaging/notify.h"

#include <cstring>

#include "base/dict.h"
#include "base/sds.h"
#include "base/util.h"
#include "core/object.h"
#include "messaging/pubsub.h"

/* Bound when the module system is part of the server: module subscribers
 * hear every event, whatever "notify-keyspace-events" says, and every event
 * moves the epoch of the modules' walks over values (modules/module.h). */
__attribute__((weak)) void moduleNotifyKeyspaceEvent(int type, const char *event, robj *key, int dbid);
__attribute__((weak)) extern size_t moduleKeyspaceSubscribersListed;
__attribute__((weak)) extern uint64_t moduleKeyspaceEpoch;

namespace {

constexpr int KEYSPACE_EVENTS_ALL = NOTIFY_ALL;
static_assert(KEYSPACE_EVENTS_ALL == 10236, "A is every class but m and loaded");

/* Printing order: the classes, then the selectors and m. */
constexpr struct {
    char letter;
    int bits;
} eventLetters[] = {{'g', NOTIFY_GENERIC}, {'$', NOTIFY_STRING},  {'l', NOTIFY_LIST},     {'s', NOTIFY_SET},
                    {'h', NOTIFY_HASH},    {'z', NOTIFY_ZSET},    {'x', NOTIFY_EXPIRED},  {'e', NOTIFY_EVICTED},
                    {'t', NOTIFY_STREAM},  {'d', NOTIFY_MODULE},  {'K', NOTIFY_KEYSPACE}, {'E', NOTIFY_KEYEVENT},
                    {'m', NOTIFY_KEY_MISS}};

sds channelName(const char *prefix, int dbid, const char *name, size_t len) {
    char buf[24];
    int dblen = ll2string(buf, sizeof(buf), dbid);
    sds chan = sdsnewlen(prefix, strlen(prefix));
    chan = sdscatlen(chan, buf, dblen);
    chan = sdscatlen(chan, "__:", 3);
    return sdscatlen(chan, name, len);
}

} // namespace

int keyspaceEventsStringToFlags(const char *classes) {
    int flags = 0;
    for (const char *p = classes; *p; p++) {
        if (*p == 'A') {
            flags |= KEYSPACE_EVENTS_ALL;
            continue;
        }
        int bits = 0;
        for (const auto &t : eventLetters)
            if (t.letter == *p) bits = t.bits;
        if (!bits) return -1;
        flags |= bits;
    }
    return flags;
}

sds keyspaceEventsFlagsToString(int flags) {
    sds res = sdsempty();
    bool all = (flags & KEYSPACE_EVENTS_ALL) == KEYSPACE_EVENTS_ALL;
    if (all) res = sdscatlen(res, "A", 1);
    for (const auto &t : eventLetters) {
        if (all && (t.bits & KEYSPACE_EVENTS_ALL)) continue;
        if (flags & t.bits) res = sdscatlen(res, &t.letter, 1);
    }
    return res;
}

void notifyKeyspaceEvent(int type, const char *event, robj *key, int dbid) {
    if (&moduleKeyspaceEpoch) moduleKeyspaceEpoch++;
    if (&moduleKeyspaceSubscribersListed && moduleKeyspaceSubscribersListed)
        moduleNotifyKeyspaceEvent(type, event, key, dbid);
    if (!(server.notify_keyspace_events & type)) return;
    /* Nothing is stored: with nobody subscribed at all there is nothing to
     * build either. */
    if (!server.pubsub_channels || (dictSize(server.pubsub_channels) == 0 && dictSize(server.pubsub_patterns) == 0))
        return;

    robj *eventobj = createStringObject(event, strlen(event));
    if (server.notify_keyspace_events & NOTIFY_KEYSPACE) {
        robj *k = getDecodedObject(key);
        robj *chan = createObject(OBJ_STRING, channelName("__keyspace@", dbid, (const char *)k->ptr, sdslen((sds)k->ptr)));
        pubsubPublishMessage(chan, eventobj);
        decrRefCount(chan);
        decrRefCount(k);
    }
    if (server.notify_keyspace_events & NOTIFY_KEYEVENT) {
        robj *chan = createObject(OBJ_STRING, channelName("__keyevent@", dbid, event, strlen(event)));
        pubsubPublishMessage(chan, key);
        decrRefCount(chan);
    }
    decrRefCount(eventobj);
}
