#include "cluster/migrate.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/dict.h"
#include "base/sha256.h"
#include "base/sds.h"
#include "base/util.h"
#include "core/clientadmin.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "net/connection.h"
#include "net/tls.h"
#include "persist/dump.h"
#include "persist/rio.h"

namespace {

constexpr size_t MIGRATE_SOCKET_CACHE_ITEMS = 64;
constexpr long MIGRATE_SOCKET_CACHE_TTL = 10; /* seconds */
constexpr size_t MIGRATE_WRITE_CHUNK = 64 * 1024;

struct migrateCachedSocket {
    connection *conn;
    long last_dbid; /* -1: not known (nothing selected yet, or after an error) */
    time_t last_use_time;
    /* Digest of the credentials the connection was opened with (all zero:
     * none). A MIGRATE that brings other credentials, or none, gets a
     * connection of its own: it must not act as the user a previous
     * MIGRATE logged in as on the target. */
    unsigned char credentials[SHA256_BLOCK_SIZE];
};

void migrateCachedSocketDestructor(void *privdata, void *val) {
    (void)privdata;
    auto *cs = static_cast<migrateCachedSocket *>(val);
    connClose(cs->conn);
    zfree(cs);
}

/* "host:port" (sds) -> migrateCachedSocket. */
dictType migrateCacheDictType = {
    dictSdsCaseHash, nullptr, nullptr, dictSdsKeyCaseCompare, dictSdsDestructor, migrateCachedSocketDestructor,
    nullptr};

dict *migrateCache(void) {
    static dict *cache = dictCreate(&migrateCacheDictType, nullptr);
    return cache;
}

sds cacheKey(robj *host, robj *port) {
    sds name = sdsdup(static_cast<sds>(host->ptr));
    name = sdscatlen(name, ":", 1);
    return sdscatsds(name, static_cast<sds>(port->ptr));
}

/* The digest of a request's credentials; all zero without AUTH. */
void credentialsDigest(robj *username, robj *password, unsigned char out[SHA256_BLOCK_SIZE]) {
    memset(out, 0, SHA256_BLOCK_SIZE);
    if (!password) return;
    SHA256_CTX ctx;
    sha256_init(&ctx);
    for (robj *o : {username, password}) {
        if (!o) continue;
        sds v = static_cast<sds>(o->ptr);
        unsigned char len[8];
        for (int i = 0; i < 8; i++) len[i] = (unsigned char)(sdslen(v) >> (8 * i));
        sha256_update(&ctx, len, sizeof(len));
        sha256_update(&ctx, reinterpret_cast<const unsigned char *>(v), sdslen(v));
    }
    sha256_final(&ctx, out);
}

/* The cached connection to host:port opened with the same credentials, or a
 * new one (replying the error and returning null when it cannot be made in
 * time). */
migrateCachedSocket *migrateGetSocket(client *c, robj *host, robj *port, long long timeout,
                                      const unsigned char credentials[SHA256_BLOCK_SIZE]) {
    sds name = cacheKey(host, port);
    if (auto *cs = static_cast<migrateCachedSocket *>(dictFetchValue(migrateCache(), name))) {
        if (memcmp(cs->credentials, credentials, SHA256_BLOCK_SIZE) == 0) {
            sdsfree(name);
            cs->last_use_time = server.unixtime;
            return cs;
        }
        dictDelete(migrateCache(), name);
    }

    if (dictSize(migrateCache()) >= MIGRATE_SOCKET_CACHE_ITEMS) {
        dictEntry *victim = dictGetRandomKey(migrateCache());
        dictDelete(migrateCache(), dictGetKey(victim));
    }

    long long portnum;
    connection *conn = server.tls_cluster ? connCreateTLS() : connCreateSocket();
    if (!string2ll(static_cast<sds>(port->ptr), sdslen(static_cast<sds>(port->ptr)), &portnum) || portnum < 1 ||
        portnum > 65535 || connBlockingConnect(conn, static_cast<sds>(host->ptr), (int)portnum, timeout) != C_OK) {
        addReplyError(c, "-IOERR error or timeout connecting to the client");
        connClose(conn);
        sdsfree(name);
        return nullptr;
    }
    connEnableTcpNoDelay(conn);

    auto *cs = static_cast<migrateCachedSocket *>(zmalloc(sizeof(migrateCachedSocket)));
    cs->conn = conn;
    cs->last_dbid = -1;
    cs->last_use_time = server.unixtime;
    memcpy(cs->credentials, credentials, SHA256_BLOCK_SIZE);
    dictAdd(migrateCache(), name, cs);
    return cs;
}

void migrateCloseSocket(robj *host, robj *port) {
    sds name = cacheKey(host, port);
    dictDelete(migrateCache(), name);
    sdsfree(name);
}

/* What the command line asked for. */
struct migrateRequest {
    robj *host, *port;
    long dbid;
    long long timeout;
    bool copy = false, replace = false;
    robj *username = nullptr, *password = nullptr;
    int first_key = 3, num_keys = 1;
};

/* Credentials for the target never reach the slow log or MONITOR. */
void migrateRedact(client *c, int j) {
    if (redactClientCommandArgument) redactClientCommandArgument(c, j);
}

/* Validates every argument before anything is sent; replies and returns
 * C_ERR on the first bad one. */
int migrateParseRequest(client *c, migrateRequest &req) {
    req.host = c->argv[1];
    req.port = c->argv[2];
    for (int j = 6; j < c->argc; j++) {
        int more = c->argc - j - 1;
        const char *opt = static_cast<const char *>(c->argv[j]->ptr);
        if (!strcasecmp(opt, "copy")) {
            req.copy = true;
        } else if (!strcasecmp(opt, "replace")) {
            req.replace = true;
        } else if (!strcasecmp(opt, "auth") && more >= 1) {
            req.username = nullptr;
            req.password = c->argv[++j];
            migrateRedact(c, j);
        } else if (!strcasecmp(opt, "auth2") && more >= 2) {
            req.username = c->argv[++j];
            redactClientCommandArgument(c, j);
            req.password = c->argv[++j];
            migrateRedact(c, j);
        } else if (!strcasecmp(opt, "keys")) {
            if (sdslen(static_cast<sds>(c->argv[3]->ptr)) != 0) {
                addReplyError(c,
                              "When using MIGRATE KEYS option, the key argument must be set to the empty string");
                return C_ERR;
            }
            req.first_key = j + 1;
            req.num_keys = c->argc - j - 1;
            break;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return C_ERR;
        }
    }
    if (getLongLongFromObjectOrReply(c, c->argv[5], &req.timeout, nullptr) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[4], &req.dbid, nullptr) != C_OK)
        return C_ERR;
    if (req.timeout <= 0) req.timeout = 1000;
    return C_OK;
}

/* One key to send: its name, value and absolute expire time (-1: none). */
struct migrateKey {
    robj *key;
    robj *val;
    long long expire;
};

/* The commands for the target, in the request protocol. */
sds migrateBuildPayload(const migrateRequest &req, const std::vector<migrateKey> &keys, bool select) {
    rio cmd;
    rioInitWithBuffer(&cmd, sdsempty());
    auto bulk = [&cmd](robj *o) {
        sds s = static_cast<sds>(o->ptr);
        serverAssert(rioWriteBulkString(&cmd, s, sdslen(s)));
    };
    if (req.password) {
        serverAssert(rioWriteBulkCount(&cmd, '*', req.username ? 3 : 2));
        serverAssert(rioWriteBulkString(&cmd, "AUTH", 4));
        if (req.username) bulk(req.username);
        bulk(req.password);
    }
    if (select) {
        serverAssert(rioWriteBulkCount(&cmd, '*', 2));
        serverAssert(rioWriteBulkString(&cmd, "SELECT", 6));
        serverAssert(rioWriteBulkLongLong(&cmd, req.dbid));
    }
    long long now = mstime();
    for (const migrateKey &k : keys) {
        long long ttl = 0;
        /* A key about to expire still has its expire sent: a TTL of 0
         * would make it live forever on the target. */
        if (k.expire != -1) ttl = k.expire > now ? k.expire - now : 1;
        serverAssert(rioWriteBulkCount(&cmd, '*', req.replace ? 5 : 4));
        if (server.cluster_enabled)
            serverAssert(rioWriteBulkString(&cmd, "RESTORE-ASKING", 14));
        else
            serverAssert(rioWriteBulkString(&cmd, "RESTORE", 7));
        bulk(k.key);
        serverAssert(rioWriteBulkLongLong(&cmd, ttl));
        sds payload = createDumpPayload(k.val, k.key);
        serverAssert(rioWriteBulkString(&cmd, payload, sdslen(payload)));
        sdsfree(payload);
        if (req.replace) serverAssert(rioWriteBulkString(&cmd, "REPLACE", 7));
    }
    return cmd.io.buffer.ptr;
}

int migrateWriteAll(connection *conn, sds buf, long long timeout) {
    size_t pos = 0, len = sdslen(buf);
    while (pos < len) {
        size_t chunk = len - pos < MIGRATE_WRITE_CHUNK ? len - pos : MIGRATE_WRITE_CHUNK;
        ssize_t n = connSyncWrite(conn, buf + pos, (ssize_t)chunk, timeout);
        if (n != (ssize_t)chunk) return C_ERR;
        pos += chunk;
    }
    return C_OK;
}

/* How one attempt ended. */
enum class migrateOutcome {
    DONE,        /* replied (OK or the target's error) */
    RETRY,       /* an I/O error early enough to try once more on a new connection */
    IO_ERROR,    /* replied IOERR */
    NO_SOCKET,   /* replied the connection error */
};

void migrateReplyIOError(client *c, const char *what) {
    addReplyErrorSds(c, sdscatprintf(sdsempty(), "-IOERR error or timeout %s to target instance", what));
}

migrateOutcome migrateAttempt(client *c, const migrateRequest &req, const std::vector<migrateKey> &keys,
                              bool may_retry) {
    unsigned char credentials[SHA256_BLOCK_SIZE];
    credentialsDigest(req.username, req.password, credentials);
    migrateCachedSocket *cs = migrateGetSocket(c, req.host, req.port, req.timeout, credentials);
    if (cs == nullptr) return migrateOutcome::NO_SOCKET;

    bool select = cs->last_dbid != req.dbid;
    sds buf = migrateBuildPayload(req, keys, select);
    int written = migrateWriteAll(cs->conn, buf, req.timeout);
    sdsfree(buf);
    if (written != C_OK) {
        bool timed_out = errno == ETIMEDOUT;
        migrateCloseSocket(req.host, req.port);
        if (!timed_out && may_retry) return migrateOutcome::RETRY;
        migrateReplyIOError(c, "writing");
        return migrateOutcome::IO_ERROR;
    }

    char line[1024];
    sds first_error = nullptr;
    auto note_reply = [&first_error, &line]() {
        if (line[0] == '+') return true;
        if (!first_error) first_error = sdsnew(line[0] == '-' ? line + 1 : line);
        return false;
    };

    /* The AUTH and SELECT replies: an I/O error here (not a time-out) means
     * the cached connection went stale; nothing was restored yet. */
    int preamble = (req.password ? 1 : 0) + (select ? 1 : 0);
    for (int i = 0; i < preamble; i++) {
        if (connSyncReadLine(cs->conn, line, sizeof(line), req.timeout) <= 0) {
            bool timed_out = errno == ETIMEDOUT;
            migrateCloseSocket(req.host, req.port);
            sdsfree(first_error);
            if (!timed_out && may_retry) return migrateOutcome::RETRY;
            migrateReplyIOError(c, "reading");
            return migrateOutcome::IO_ERROR;
        }
        note_reply();
    }

    /* One reply per key; only the keys the target confirmed are deleted. */
    std::vector<robj *> restored;
    for (const migrateKey &k : keys) {
        if (connSyncReadLine(cs->conn, line, sizeof(line), req.timeout) <= 0) {
            migrateCloseSocket(req.host, req.port);
            sdsfree(first_error);
            migrateReplyIOError(c, "reading");
            return migrateOutcome::IO_ERROR;
        }
        if (note_reply() && !req.copy) restored.push_back(k.key);
    }

    for (robj *key : restored) {
        dbDelete(c->db, key);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        server.dirty++;
    }
    if (!restored.empty()) {
        /* Replicas and the append-only file see a DEL of what left. */
        auto **argv = static_cast<robj **>(zmalloc(sizeof(robj *) * (restored.size() + 1)));
        argv[0] = createStringObject("DEL", 3);
        for (size_t i = 0; i < restored.size(); i++) {
            argv[i + 1] = restored[i];
            incrRefCount(restored[i]);
        }
        replaceClientCommandVector(c, (int)restored.size() + 1, argv);
    }

    if (first_error) {
        cs->last_dbid = -1;
        addReplyErrorSds(c, sdscatprintf(sdsempty(), "Target instance replied with error: %s", first_error));
        sdsfree(first_error);
    } else {
        cs->last_dbid = req.dbid;
        addReply(c, shared.ok);
    }
    return migrateOutcome::DONE;
}

}  // namespace

/* MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH password]
 *         [AUTH2 username password] [KEYS key [key ...]] */
void migrateCommand(client *c) {
    migrateRequest req;
    if (migrateParseRequest(c, req) != C_OK) return;

    std::vector<migrateKey> keys;
    keys.reserve(req.num_keys);
    for (int j = 0; j < req.num_keys; j++) {
        robj *key = c->argv[req.first_key + j];
        robj *val = lookupKeyRead(c->db, key);
        if (val == nullptr) continue;
        keys.push_back({key, val, getExpire(c->db, key)});
    }
    if (keys.empty()) {
        addReplySds(c, sdsnew("+NOKEY\r\n"));
        return;
    }

    /* The key and value objects stay valid: nothing runs between the
     * lookups and the end of the attempt but this command. */
    if (migrateAttempt(c, req, keys, true) == migrateOutcome::RETRY) migrateAttempt(c, req, keys, false);
}

void migrateCloseTimedoutSockets(void) {
    dictIterator *di = dictGetSafeIterator(migrateCache());
    dictEntry *de;
    while ((de = dictNext(di)) != nullptr) {
        auto *cs = static_cast<migrateCachedSocket *>(dictGetVal(de));
        if (server.unixtime - cs->last_use_time > MIGRATE_SOCKET_CACHE_TTL) dictDelete(migrateCache(), dictGetKey(de));
    }
    dictReleaseIterator(di);
}

size_t migrateCachedSocketCount(void) { return dictSize(migrateCache()); }
