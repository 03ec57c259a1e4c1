/*
 * Implements DUMP and RESTORE. A payload is the value in the zdb object encoding, followed by a
 * 10-byte trailer. The trailer holds the 2-byte format version, least significant byte first, and
 * then a CRC64 over every byte before it, stored through memrev64ifbe. createDumpPayload builds a
 * payload and verifyDumpPayload checks its trailer. RESTORE verifies the payload, strips the
 * trailer, loads the value through the zdb loader and installs it under the key, with an optional
 * TTL and access data.
 */
#include "persist/dump.h"

#include <cstring>

#include "base/crc64.h"
#include "base/endianconv.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/server.h"
#include "memory/evict.h"
#include "memory/expire.h"
#include "persist/rio.h"
#include "persist/zdb.h"

// A value that serializes into n bytes gives a payload of n + 10 bytes. The assertions stop the
// process if writing into the memory buffer fails.
sds createDumpPayload(robj *o, robj *key) {
    rio payload;
    rioInitWithBuffer(&payload, sdsempty());
    serverAssert(zdbSaveObjectType(&payload, o) != -1);
    serverAssert(zdbSaveObject(&payload, o, key) != -1);

    unsigned char trailer[10];
    trailer[0] = ZDB_VERSION & 0xff;
    trailer[1] = (ZDB_VERSION >> 8) & 0xff;
    sds p = sdscatlen(payload.io.buffer.ptr, trailer, 2);
    // The CRC covers the value and the two version bytes, but not the CRC itself.
    uint64_t crc = crc64(0, (unsigned char *)p, sdslen(p));
    memrev64ifbe(&crc);
    return sdscatlen(p, &crc, 8);
}

// Fails for payloads shorter than 10 bytes and for payloads of a newer version. *zdbver_ptr is set
// even when a later check fails. With zdbSkipChecksumValidation set, only the version is checked.
int verifyDumpPayload(const unsigned char *p, size_t len, uint16_t *zdbver_ptr) {
    if (len < 10) return C_ERR;
    const unsigned char *footer = p + len - 10;
    uint16_t zdbver = (uint16_t)(footer[0] | (footer[1] << 8));
    if (zdbver_ptr) *zdbver_ptr = zdbver;
    if (zdbver > ZDB_VERSION) return C_ERR;
    if (zdbSkipChecksumValidation) return C_OK;
    // Hashes len - 8 bytes, which are the value and the version bytes, the same bytes
    // createDumpPayload hashed.
    uint64_t crc = crc64(0, p, len - 8), stored;
    memcpy(&stored, footer + 2, 8);
    memrev64ifbe(&stored);
    return crc == stored ? C_OK : C_ERR;
}

/* DUMP key */
void dumpCommand(client *c) {
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o == nullptr) {
        addReplyNull(c);
        return;
    }
    addReplyBulkSds(c, createDumpPayload(o, c->argv[1]));
}

/* RESTORE key ttl payload [REPLACE] [ABSTTL] [IDLETIME seconds] [FREQ frequency] */
void restoreCommand(client *c) {
    // A value of -1 marks an option that was not given.
    long long ttl, lfu_freq = -1, lru_idle = -1, lru_clock = -1;
    int replace = 0, absttl = 0;

    for (int j = 4; j < c->argc; j++) {
        int additional = c->argc - j - 1;
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "replace")) {
            replace = 1;
        } else if (!strcasecmp(opt, "absttl")) {
            absttl = 1;
        } else if (!strcasecmp(opt, "idletime") && additional >= 1 && lfu_freq == -1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &lru_idle, nullptr) != C_OK) return;
            if (lru_idle < 0) {
                addReplyError(c, "Invalid IDLETIME value, must be >= 0");
                return;
            }
            lru_clock = LRU_CLOCK();
            j++;
        } else if (!strcasecmp(opt, "freq") && additional >= 1 && lru_idle == -1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &lfu_freq, nullptr) != C_OK) return;
            if (lfu_freq < 0 || lfu_freq > 255) {
                addReplyError(c, "Invalid FREQ value, must be >= 0 and <= 255");
                return;
            }
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    robj *key = c->argv[1];
    // Checked before the payload is decoded, so an existing key is refused without loading
    // anything.
    if (!replace && lookupKeyWrite(c->db, key) != nullptr) {
        addReplyErrorObject(c, shared.busykeyerr);
        return;
    }

    if (getLongLongFromObjectOrReply(c, c->argv[2], &ttl, nullptr) != C_OK) return;
    if (ttl < 0) {
        addReplyError(c, "Invalid TTL value, must be >= 0");
        return;
    }

    sds payload = (sds)c->argv[3]->ptr;
    if (verifyDumpPayload((unsigned char *)payload, sdslen(payload), nullptr) == C_ERR) {
        addReplyError(c, "DUMP payload version or checksum are wrong");
        return;
    }

    /* The loader sees only the value, never the trailer. */
    sds body = sdsnewlen(payload, sdslen(payload) - 10);
    rio r;
    rioInitWithBuffer(&r, body);
    int type = zdbLoadObjectType(&r);
    robj *obj = type == -1 ? nullptr : zdbLoadObject(type, &r, (sds)key->ptr, nullptr);
    /* Trailing bytes after the value mean the payload is not what it says. */
    if (obj && rioBufferRemaining(&r) != 0) {
        decrRefCount(obj);
        obj = nullptr;
    }
    sdsfree(body);
    if (obj == nullptr) {
        addReplyError(c, "Bad data format");
        return;
    }

    int deleted = 0;
    if (replace) deleted = dbDelete(c->db, key);

    // A relative TTL becomes an absolute deadline in milliseconds, while ABSTTL values are used as
    // given. A ttl of 0 means no expire.
    if (ttl && !absttl) {
        /* An overflowing relative TTL would wrap into the past. */
        long long now = mstime();
        ttl = ttl > LLONG_MAX - now ? LLONG_MAX : ttl + now;
    }
    // A deadline that has already passed adds no key. If REPLACE removed an old key, the command
    // is rewritten to DEL key so it is propagated as a deletion.
    if (ttl && checkAlreadyExpired(ttl)) {
        if (deleted) {
            rewriteClientCommandVector(c, 2, shared.del, key);
            signalModifiedKey(c, c->db, key);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
            server.dirty++;
        }
        decrRefCount(obj);
        addReply(c, shared.ok);
        return;
    }

    // Applies whichever of FREQ or IDLETIME was given. lru_clock is the clock read when IDLETIME
    // was parsed.
    objectSetLRUOrLFU(obj, lfu_freq, lru_idle, lru_clock, 1000);
    dbAdd(c->db, key, obj);
    if (ttl) setExpire(c, c->db, key, ttl);
    signalModifiedKey(c, c->db, key);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "restore", key, c->db->id);
    addReply(c, shared.ok);
    server.dirty++;
}
