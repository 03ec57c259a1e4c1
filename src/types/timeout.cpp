/* Deadlines of blocked clients: the time-out table and time-out parsing. */
#include "types/timeout.h"

#include <climits>
#include <cmath>
#include <cstring>

#include "base/rax.h"
#include "core/networking.h"
#include "core/object.h"
#include "types/blocked.h"

// The key is the 8-byte deadline followed by the client pointer's bytes; the pointer keeps keys
// unique when two clients share a deadline.
#define CLIENT_ST_KEYLEN 16 /* deadline + client address */

// Writes the deadline most significant byte first, so byte-wise key order is time order: 0x0102
// becomes six zero bytes then 01 02 and sorts before 0x0201.
static void encodeTimeoutKey(unsigned char *buf, uint64_t timeout, client *c) {
    for (int i = 7; i >= 0; i--) {
        buf[i] = static_cast<unsigned char>(timeout & 0xff);
        timeout >>= 8;
    }
    memcpy(buf + 8, &c, sizeof(c));
}

static void decodeTimeoutKey(const unsigned char *buf, uint64_t *timeout, client **c) {
    uint64_t t = 0;
    for (int i = 0; i < 8; i++) t = (t << 8) | buf[i];
    *timeout = t;
    memcpy(c, buf + 8, sizeof(*c));
}

void addClientToTimeoutTable(client *c) {
    // A zero deadline means waiting without limit, so such a client never enters the table.
    if (c->bpop.timeout == 0) return;
    unsigned char buf[CLIENT_ST_KEYLEN];
    encodeTimeoutKey(buf, static_cast<uint64_t>(c->bpop.timeout), c);
    // The flag is set only when the key was inserted, so removal never looks for an absent key.
    if (raxTryInsert(server.clients_timeout_table, buf, sizeof(buf), nullptr, nullptr)) c->flags |= CLIENT_IN_TO_TABLE;
}

void removeClientFromTimeoutTable(client *c) {
    if (!(c->flags & CLIENT_IN_TO_TABLE)) return;
    c->flags &= ~CLIENT_IN_TO_TABLE;
    unsigned char buf[CLIENT_ST_KEYLEN];
    // The key is rebuilt from the current bpop.timeout, so the deadline must not change while the
    // client is in the table.
    encodeTimeoutKey(buf, static_cast<uint64_t>(c->bpop.timeout), c);
    raxRemove(server.clients_timeout_table, buf, sizeof(buf), nullptr);
}

int checkBlockedClientTimeout(client *c, long long now_ms) {
    // The deadline must be strictly earlier than now_ms, and paused clients are never timed out
    // here.
    if ((c->flags & CLIENT_BLOCKED) && c->btype != BLOCKED_NONE && c->btype != BLOCKED_PAUSE &&
        c->bpop.timeout != 0 && c->bpop.timeout < now_ms) {
        replyToBlockedClientTimedOut(c);
        unblockClient(c);
        return 1;
    }
    return 0;
}

void handleBlockedClientsTimeout(void) {
    if (raxSize(server.clients_timeout_table) == 0) return;
    long long now = mstime();
    raxIterator ri;
    raxStart(&ri, server.clients_timeout_table);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        uint64_t timeout;
        client *c;
        decodeTimeoutKey(ri.key, &timeout, &c);
        // A deadline equal to now waits for a later call, matching the strict test in
        // checkBlockedClientTimeout.
        if (timeout >= static_cast<uint64_t>(now)) break; /* the rest is later still */
        /* The entry goes here, so unblocking must not look for it. */
        c->flags &= ~CLIENT_IN_TO_TABLE;
        checkBlockedClientTimeout(c, now);
        // The entry goes even if the check did not time the client out, and the walk restarts from
        // the smallest key because the tree changed under the iterator.
        raxRemove(server.clients_timeout_table, ri.key, ri.key_len, nullptr);
        raxSeek(&ri, "^", nullptr, 0);
    }
    raxStop(&ri);
}

int getTimeoutFromObjectOrReply(client *c, robj *object, long long *timeout, int unit) {
    long long tval;
    if (unit == UNIT_SECONDS) {
        long double ftval;
        if (getLongDoubleFromObjectOrReply(c, object, &ftval, "timeout is not a float or out of range") != C_OK)
            return C_ERR;
        // Seconds become milliseconds: 1.5 gives 1500.
        ftval *= 1000.0L;
        if (std::isnan(ftval)) {
            addReplyError(c, "timeout is not a float or out of range");
            return C_ERR;
        }
        /* Converting a value beyond long long would be undefined. */
        if (ftval <= static_cast<long double>(LLONG_MIN)) {
            addReplyError(c, "timeout is negative");
            return C_ERR;
        }
        if (ftval >= static_cast<long double>(LLONG_MAX)) {
            addReplyError(c, "timeout is out of range");
            return C_ERR;
        }
        tval = static_cast<long long>(ftval); /* toward zero: below 1 ms waits forever */
    } else {
        if (getLongLongFromObjectOrReply(c, object, &tval, "timeout is not an integer or out of range") != C_OK)
            return C_ERR;
    }

    if (tval < 0) {
        addReplyError(c, "timeout is negative");
        return C_ERR;
    }
    if (tval > 0) {
        long long now = mstime();
        if (tval > LLONG_MAX - now) {
            addReplyError(c, "timeout is out of range");
            return C_ERR;
        }
        // A relative wait becomes absolute: 1500 at now = 1000000 gives 1001500; zero stays zero,
        // meaning no deadline.
        tval += now;
    }
    *timeout = tval;
    return C_OK;
}
