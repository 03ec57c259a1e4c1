/* The replica side of replication: REPLICAOF, the handshake with the master,
 * the payload of a full resynchronisation (to a temporary file, or parsed
 * straight from the socket), the master link that applies and relays the
 * stream, the cached master that lets a broken link, a restart or a
 * promotion continue partially, acknowledgements and time-outs.
 *
 * Everything the master sends is outside input. A reply or a payload that
 * does not fit ends the link and the cron (or the failure path itself)
 * connects again; the data set is replaced only by a payload that loaded
 * completely, and in swapdb mode the old one stays until then. */
#include "replication/replica.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/util.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "memory/bio.h"
#include "messaging/multi.h"
#include "modules/module.h"
#include "net/connection.h"
#include "net/tls.h"
#include "persist/aof.h"
#include "persist/rio.h"
#include "persist/snapshot.h"
#include "persist/zdb.h"
#include "replication/replication.h"
#include "types/blocked.h"

/* Sync the received payload to disk every this many bytes, so that the
 * final fsync does not stall for the whole file. */
#define REPL_MAX_WRITTEN_BEFORE_FSYNC (1024 * 1024 * 8)
#define REPL_TRANSFER_READ_BYTES (16 * 1024)
/* The line announcing the payload. */
#define REPL_LINE_BYTES (16 * 1024)

/* Results of slaveTryPartialResynchronization. */
#define PSYNC_WRITE_ERROR 0
#define PSYNC_WAIT_REPLY 1
#define PSYNC_CONTINUE 2
#define PSYNC_FULLRESYNC 3
#define PSYNC_NOT_SUPPORTED 4
#define PSYNC_TRY_LATER 5

/* ======================================================================== */
/* Parsers of the master's replies (pure)                                   */
/* ======================================================================== */

static bool hasPrefix(const char *s, size_t len, const char *prefix) {
    size_t plen = strlen(prefix);
    return len >= plen && memcmp(s, prefix, plen) == 0;
}

void replicaParsePsyncReply(const char *line, size_t len, replicaPsyncReply *r) {
    memset(r, 0, sizeof(*r));
    if (len == 0) {
        r->kind = PSYNC_REPLY_EMPTY;
        return;
    }
    if (hasPrefix(line, len, "+FULLRESYNC")) {
        /* "+FULLRESYNC <40-byte id> <offset>", nothing else. */
        r->kind = PSYNC_REPLY_FULLRESYNC_BAD;
        const size_t idpos = 12, offpos = idpos + REPLICA_RUN_ID_SIZE + 1;
        if (len <= offpos || line[11] != ' ' || line[offpos - 1] != ' ') return;
        if (memchr(line + idpos, ' ', REPLICA_RUN_ID_SIZE)) return;
        long long offset;
        if (!string2ll(line + offpos, len - offpos, &offset) || offset < 0) return;
        memcpy(r->replid, line + idpos, REPLICA_RUN_ID_SIZE);
        r->replid[REPLICA_RUN_ID_SIZE] = '\0';
        r->has_replid = true;
        r->offset = offset;
        r->kind = PSYNC_REPLY_FULLRESYNC;
        return;
    }
    if (hasPrefix(line, len, "+CONTINUE")) {
        /* An old master sends no id; an id of another length is no id. */
        r->kind = PSYNC_REPLY_CONTINUE;
        if (len == 10 + REPLICA_RUN_ID_SIZE && line[9] == ' ') {
            memcpy(r->replid, line + 10, REPLICA_RUN_ID_SIZE);
            r->replid[REPLICA_RUN_ID_SIZE] = '\0';
            r->has_replid = true;
        }
        return;
    }
    if (hasPrefix(line, len, "-NOMASTERLINK") || hasPrefix(line, len, "-LOADING")) {
        r->kind = PSYNC_REPLY_TRY_LATER;
        return;
    }
    r->kind = hasPrefix(line, len, "-ERR") ? PSYNC_REPLY_ERR : PSYNC_REPLY_UNEXPECTED;
}

void replicaParseBulkLine(const char *line, size_t len, replicaBulkLine *b) {
    memset(b, 0, sizeof(*b));
    if (len == 0) {
        b->kind = BULK_LINE_KEEPALIVE;
    } else if (line[0] == '-') {
        b->kind = BULK_LINE_ERROR;
    } else if (line[0] != '$') {
        b->kind = BULK_LINE_NOT_BULK;
    } else if (hasPrefix(line, len, "$EOF:") && len - 5 >= REPLICA_RUN_ID_SIZE) {
        b->kind = BULK_LINE_EOF_MARK;
        memcpy(b->eofmark, line + 5, REPLICA_RUN_ID_SIZE);
    } else {
        long long size;
        if (string2ll(line + 1, len - 1, &size) && size >= 0) {
            b->kind = BULK_LINE_SIZE;
            b->size = size;
        } else {
            b->kind = BULK_LINE_BAD_COUNT;
        }
    }
}

void replicaEofWindowReset(replicaEofWindow *w) { memset(w, 0, sizeof(*w)); }

void replicaEofWindowFeed(replicaEofWindow *w, const char *buf, size_t len) {
    const size_t n = REPLICA_RUN_ID_SIZE;
    if (len >= n) {
        memcpy(w->last, buf + len - n, n);
    } else if (len) {
        memmove(w->last, w->last + len, n - len);
        memcpy(w->last + n - len, buf, len);
    }
    w->seen += len;
}

bool replicaEofWindowMatches(const replicaEofWindow *w, const char *mark) {
    return w->seen >= REPLICA_RUN_ID_SIZE && memcmp(w->last, mark, REPLICA_RUN_ID_SIZE) == 0;
}

/* ======================================================================== */
/* Small helpers                                                            */
/* ======================================================================== */

static void syncWithMaster(connection *conn);
static void readSyncBulkPayload(connection *conn);
static void replicationCreateMasterClient(connection *conn, int dbid);
static void replicationResurrectCachedMaster(connection *conn);
static void replicationAbortSyncTransfer(void);

/* Progress of the payload being received, besides server_repl. */
static struct {
    bool diskless;                      /* parsed from the socket, not written to a file */
    bool usemark;                       /* the payload ends with eofmark, size unknown */
    char eofmark[REPLICA_RUN_ID_SIZE];
    replicaEofWindow window;
} transfer;

/* The master link's bytes applied so far that still sit at the front of its
 * unapplied_querybuf: trimming the buffer after every command would move
 * the rest of it each time. */
static size_t master_relayed_pos = 0;

static bool slaveIsInHandshakeState(void) {
    return server_repl.repl_state >= REPL_STATE_AWAIT_PING && server_repl.repl_state <= REPL_STATE_AWAIT_PSYNC;
}

/* Unlinks a file without the unlink's cost on the main thread: the last
 * descriptor, and with it the freeing of the blocks, goes to a job thread. */
static void bgUnlink(const char *filename) {
    int fd = open(filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) {
        unlink(filename);
        return;
    }
    if (unlink(filename) == -1) {
        close(fd);
        return;
    }
    bioCreateCloseJob(fd);
}

static bool useDisklessLoad(void) {
    return server.repl_diskless_load == REPL_DISKLESS_LOAD_SWAPDB ||
           (server.repl_diskless_load == REPL_DISKLESS_LOAD_WHEN_DB_EMPTY && dbTotalServerKeyCount() == 0);
}

const char *replicationStateName(int state) {
    switch (state) {
    case REPL_STATE_IDLE: return "none";
    case REPL_STATE_TO_CONNECT: return "connect";
    case REPL_STATE_CONNECT_WAIT: return "connecting";
    case REPL_STATE_TRANSFER: return "sync";
    case REPL_STATE_STREAMING: return "connected";
    default:
        if (state >= REPL_STATE_AWAIT_PING && state <= REPL_STATE_AWAIT_PSYNC) return "handshake";
        return "unknown";
    }
}

long long replicationGetSlaveOffset(void) {
    long long offset = 0;
    if (server.masterhost != nullptr) {
        if (server_repl.master) offset = server_repl.master->repl.applied_offset;
        else if (server_repl.cached_master) offset = server_repl.cached_master->repl.applied_offset;
    }
    return offset < 0 ? 0 : offset;
}

/* ======================================================================== */
/* Synchronous handshake I/O                                                */
/* ======================================================================== */

/* Writes one command; null, or the error text "-Writing to master: ...". */
static sds sendCommandArgv(connection *conn, int argc, const char **argv) {
    sds cmd = sdscatprintf(sdsempty(), "*%d\r\n", argc);
    for (int j = 0; j < argc; j++) {
        size_t len = strlen(argv[j]);
        cmd = sdscatprintf(cmd, "$%zu\r\n", len);
        cmd = sdscatlen(cmd, argv[j], len);
        cmd = sdscatlen(cmd, "\r\n", 2);
    }
    ssize_t written = connSyncWrite(conn, cmd, (ssize_t)sdslen(cmd), REPL_SYNCIO_TIMEOUT_MS);
    sdsfree(cmd);
    if (written == -1) return sdscatprintf(sdsempty(), "-Writing to master: %s", connGetLastError(conn));
    return nullptr;
}

/* Reads one reply line: the line, or "-Reading from master: ..."; *ioerr
 * tells the two apart when the caller must. */
static sds receiveSynchronousResponse(connection *conn, bool *ioerr = nullptr) {
    char buf[256];
    if (ioerr) *ioerr = false;
    if (connSyncReadLine(conn, buf, sizeof(buf), REPL_SYNCIO_TIMEOUT_MS) == -1) {
        if (ioerr) *ioerr = true;
        return sdscatprintf(sdsempty(), "-Reading from master: %s", strerror(errno));
    }
    server_repl.repl_transfer_lastio = server.unixtime;
    return sdsnew(buf);
}

/* ======================================================================== */
/* Connecting                                                               */
/* ======================================================================== */

/* The first bind address, if it names one address to connect from. */
static const char *replicationSourceAddr(void) {
    if (server.bindaddr_count == 0) return nullptr;
    const char *addr = server.bindaddr[0];
    if (addr[0] == '-') addr++; /* optional address: still a good source */
    if (!strcmp(addr, "*") || !strcmp(addr, "::*")) return nullptr;
    return addr;
}

int connectWithMaster(void) {
    connection *conn = server.tls_replication ? connCreateTLS() : connCreateSocket();
    if (conn == nullptr) {
        serverLog(LL_WARNING, "Unable to connect to MASTER: %s", "can't create the connection");
        return C_ERR;
    }
    server_repl.repl_transfer_s = conn;
    if (connConnect(conn, server.masterhost, server.masterport, replicationSourceAddr(), syncWithMaster) == -1) {
        serverLog(LL_WARNING, "Unable to connect to MASTER: %s", connGetLastError(conn));
        connClose(conn);
        server_repl.repl_transfer_s = nullptr;
        return C_ERR;
    }
    server_repl.repl_transfer_lastio = server.unixtime;
    server_repl.repl_state = REPL_STATE_CONNECT_WAIT;
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync started");
    return C_OK;
}

/* Drops a connect or handshake in progress; the cron starts a new one. */
static void undoConnectWithMaster(void) {
    if (server_repl.repl_transfer_s) connClose(server_repl.repl_transfer_s);
    server_repl.repl_transfer_s = nullptr;
    server_repl.repl_state = REPL_STATE_TO_CONNECT;
}

static void replicationAbortSyncTransfer(void) {
    serverAssert(server_repl.repl_state == REPL_STATE_TRANSFER);
    undoConnectWithMaster();
    if (server_repl.repl_transfer_fd != -1) {
        close(server_repl.repl_transfer_fd);
        server_repl.repl_transfer_fd = -1;
    }
    if (server_repl.repl_transfer_tmpfile) {
        bgUnlink(server_repl.repl_transfer_tmpfile);
        zfree(server_repl.repl_transfer_tmpfile);
        server_repl.repl_transfer_tmpfile = nullptr;
    }
}

/* Reconnects at once after a failure, but not twice within a second: a
 * master that refuses every attempt at once would otherwise be hammered in
 * a loop (the cron takes the next attempt). */
static void reconnectAfterFailure(bool failed) {
    static time_t last_attempt;
    if (server.masterhost == nullptr) return;
    if (failed)
        serverLog(LL_NOTICE, "Reconnecting to MASTER %s:%d after failure", server.masterhost, server.masterport);
    else
        serverLog(LL_NOTICE, "Reconnecting to MASTER %s:%d", server.masterhost, server.masterport);
    if (server.unixtime == last_attempt) return;
    last_attempt = server.unixtime;
    connectWithMaster();
}

int cancelReplicationHandshake(int reconnect) {
    if (server_repl.repl_state == REPL_STATE_TRANSFER) {
        replicationAbortSyncTransfer();
    } else if (server_repl.repl_state == REPL_STATE_CONNECT_WAIT || slaveIsInHandshakeState()) {
        undoConnectWithMaster();
    } else {
        return 0;
    }
    if (reconnect) reconnectAfterFailure(true);
    return 1;
}

/* ======================================================================== */
/* The master link and the cached master                                    */
/* ======================================================================== */

static void replicationCreateMasterClient(connection *conn, int dbid) {
    client *c = createClient(conn);
    serverAssert(c != nullptr);
    c->flags |= CLIENT_MASTER;
    c->authenticated = 1;
    c->user = nullptr; /* the master may run anything */
    c->repl.read_offset = server_repl.master_initial_offset;
    c->repl.applied_offset = server_repl.master_initial_offset;
    memcpy(c->repl.master_replid, server_repl.master_replid, sizeof(c->repl.master_replid));
    c->repl.master_replid[REPLICA_RUN_ID_SIZE] = '\0';
    /* Answered a plain SYNC: no offset, so nothing to acknowledge. */
    if (c->repl.applied_offset == -1) c->flags |= CLIENT_LEGACY_SYNC;
    if (dbid >= 0 && dbid < server.dbnum) selectDb(c, dbid);
    server_repl.master = c;
    master_relayed_pos = 0;
}

/* The link is gone: nothing is connected, and if a master is still
 * configured we try again at once. */
static void replicationHandleMasterDisconnection(void) {
    server_repl.master = nullptr;
    server_repl.repl_state = REPL_STATE_TO_CONNECT;
    server_repl.repl_down_since = server.unixtime;
    moduleServerEvent(MODULE_EVENT_MASTER_LINK_CHANGE, MODULE_SUBEVENT_MASTER_LINK_DOWN);
    reconnectAfterFailure(false);
}

/* Keeps the lost master link, without its connection and with every byte
 * not yet applied dropped, so that PSYNC can ask for what follows the last
 * command applied. Our replicas stay: they continue if our PSYNC does. */
static void replicationCacheMaster(client *c) {
    serverAssert(server_repl.master != nullptr && server_repl.cached_master == nullptr);
    serverLog(LL_NOTICE, "Caching the disconnected master state.");

    unlinkClient(c);
    sdsclear(c->querybuf);
    c->qb_pos = c->qb_plain_end = 0;
    if (c->unapplied_querybuf) {
        sdsfree(c->unapplied_querybuf);
        c->unapplied_querybuf = nullptr;
    }
    master_relayed_pos = 0;
    c->repl.read_offset = c->repl.applied_offset;
    if (c->flags & CLIENT_MULTI) discardTransaction(c);
    listEmpty(c->reply_list);
    c->reply_bytes = 0;
    c->buf_used = 0;
    c->sent_bytes = 0;
    resetClient(c);
    c->flags &= ~(CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY);
    sdsfree(c->peer_id_cache);
    c->peer_id_cache = nullptr;
    sdsfree(c->sock_name_cache);
    c->sock_name_cache = nullptr;

    server_repl.cached_master = c;
    replicationHandleMasterDisconnection();
}

bool replicationHandleMasterFree(client *c) {
    if (c != server_repl.master) return false;
    /* A stream we could not follow, or a link stuck in a command, cannot be
     * continued from: the next sync is a full one. */
    if (c->flags & (CLIENT_PROTOCOL_ERROR | CLIENT_BLOCKED)) {
        replicationHandleMasterDisconnection();
        return false;
    }
    replicationCacheMaster(c);
    return true;
}

void replicationDiscardCachedMaster(void) {
    if (server_repl.cached_master == nullptr) return;
    serverLog(LL_NOTICE, "Discarding previously cached master state.");
    client *c = server_repl.cached_master;
    server_repl.cached_master = nullptr;
    c->flags &= ~CLIENT_MASTER; /* a plain free, not a lost link */
    freeClient(c);
}

/* The cached master becomes the master link again, on the connection that
 * PSYNC just continued on. */
static void replicationResurrectCachedMaster(connection *conn) {
    client *c = server_repl.cached_master;
    server_repl.master = c;
    server_repl.cached_master = nullptr;
    c->conn = conn;
    connSetPrivateData(conn, c);
    connNonBlock(conn);
    connEnableTcpNoDelay(conn);
    if (server.tcpkeepalive) connKeepAlive(conn, server.tcpkeepalive);
    c->flags &= ~(CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP);
    c->authenticated = 1;
    c->last_interaction = server.unixtime;
    master_relayed_pos = 0;
    server_repl.repl_state = REPL_STATE_STREAMING;
    server_repl.repl_down_since = 0;
    linkClient(c);

    if (connSetReadHandler(conn, readQueryFromClient) == -1) {
        serverLog(LL_WARNING, "Error resurrecting the cached master, impossible to add the readable handler: %s",
                  strerror(errno));
        freeClientAsync(c);
        return;
    }
    if (clientHasPendingReplies(c) && connSetWriteHandler(conn, sendReplyToClient) == -1) {
        serverLog(LL_WARNING, "Error resurrecting the cached master, impossible to add the writable handler: %s",
                  strerror(errno));
        freeClientAsync(c);
        return;
    }
    moduleServerEvent(MODULE_EVENT_MASTER_LINK_CHANGE, MODULE_SUBEVENT_MASTER_LINK_UP);
}

void replicationCacheMasterUsingMyself(void) {
    serverLog(LL_NOTICE,
              "Before turning into a replica, using my own master parameters to synthesize a cached master: I may "
              "be able to synchronize with the new master with just a partial transfer.");
    /* Our own history, as if a master had streamed it to us. */
    server_repl.master_initial_offset = server_repl.master_repl_offset;
    replicationCreateMasterClient(nullptr, -1);
    memcpy(server_repl.master->repl.master_replid, server.replid, sizeof(server.replid));
    server_repl.cached_master = server_repl.master;
    server_repl.master = nullptr;
}

void replicationMasterCommandProcessed(client *c) {
    if (c->flags & CLIENT_MULTI) return; /* a transaction counts once EXEC ran */
    if (c != server_repl.master || c->unapplied_querybuf == nullptr) return;
    size_t total = sdslen(c->unapplied_querybuf);
    size_t pending = sdslen(c->querybuf) - c->qb_pos;
    serverAssert(total >= master_relayed_pos + pending);
    size_t applied = total - pending - master_relayed_pos;
    if (applied == 0) return;
    replicationFeedSlavesFromMasterStream(server.slaves, c->unapplied_querybuf + master_relayed_pos, applied);
    c->repl.applied_offset += (long long)applied;
    master_relayed_pos += applied;
    if (master_relayed_pos == total) {
        sdsclear(c->unapplied_querybuf);
        master_relayed_pos = 0;
    } else if (master_relayed_pos >= PROTO_IOBUF_LEN * 4) {
        sdsrange(c->unapplied_querybuf, (ssize_t)master_relayed_pos, -1);
        master_relayed_pos = 0;
    }
}

/* ======================================================================== */
/* Acknowledgements and keep-alives                                         */
/* ======================================================================== */

void replicationSendAck(void) {
    client *c = server_repl.master;
    if (c == nullptr) return;
    c->flags |= CLIENT_MASTER_FORCE_REPLY;
    addReplyArrayLen(c, 3);
    addReplyBulkCString(c, "REPLCONF");
    addReplyBulkCString(c, "ACK");
    addReplyBulkLongLong(c, c->repl.applied_offset);
    c->flags &= ~CLIENT_MASTER_FORCE_REPLY;
}

/* Tells the master we are alive while we are too busy to read from it. */
void replicationSendNewlineToMaster(void) {
    static time_t newline_sent;
    if (server_repl.repl_transfer_s == nullptr || time(nullptr) == newline_sent) return;
    newline_sent = time(nullptr);
    /* Nothing to do on failure: the link's own time-out handles it. */
    (void)connWrite(server_repl.repl_transfer_s, "\n", 1);
}

static void replicationEmptyDbCallback(void *) {
    if (server_repl.repl_state == REPL_STATE_TRANSFER) replicationSendNewlineToMaster();
}

/* While a payload is parsed from the socket. */
static void replicationLoadProgressCallback(rio *r, const void *buf, size_t len) {
    zdbLoadProgressCallback(r, buf, len);
    if (server.masterhost && server_repl.repl_state == REPL_STATE_TRANSFER) replicationSendNewlineToMaster();
}

/* ======================================================================== */
/* Loading the payload                                                      */
/* ======================================================================== */

/* The append-only file was switched off for the load: it has to come back,
 * or this replica would silently run without the persistence asked for. */
static void restartAOFAfterSYNC(void) {
    for (int attempt = 0; attempt < 10; attempt++) {
        if (startAppendOnly() == C_OK) return;
        serverLog(LL_WARNING,
                  "Failed enabling the AOF after successful master synchronization! Trying it again in one second.");
        sleep(1);
    }
    serverLog(LL_WARNING,
              "FATAL: this replica instance finished the synchronization with its master, but the AOF can't be "
              "turned on. Exiting now.");
    exit(1);
}

/* As zdbLoad, except that the file came from the master: a file that does
 * not parse fails the sync (which is retried) instead of ending the process. */
static int replicationLoadFile(const char *filename, zdbSaveInfo *rsi) {
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return C_ERR;
    struct stat sb;
    if (fstat(fd, &sb) == -1) sb.st_size = 0;
    startLoading(sb.st_size, ZDBFLAGS_REPLICATION, 0);
    rio zdb;
    rioInitWithFdRead(&zdb, fd);
    zdb.checksum_fn = zdbLoadProgressCallback;
    zdb.max_chunk = server.loading_process_events_interval_bytes;
    int retval = zdbLoadRio(&zdb, ZDBFLAGS_REPLICATION, rsi);
    rioFreeFd(&zdb);
    close(fd);
    stopLoading(retval == C_OK);
    return retval;
}

static void initSaveInfo(zdbSaveInfo *rsi) {
    memset(rsi, 0, sizeof(*rsi));
    rsi->repl_stream_db = -1;
    memset(rsi->repl_id, '0', sizeof(rsi->repl_id) - 1);
    rsi->repl_offset = -1;
}

/* Reads the "$" line. Returns false when the transfer is over (failed). */
static bool readSyncBulkLine(connection *conn) {
    char buf[REPL_LINE_BYTES];
    if (connSyncReadLine(conn, buf, sizeof(buf), REPL_SYNCIO_TIMEOUT_MS) == -1) {
        serverLog(LL_WARNING, "I/O error reading bulk count from MASTER: %s", strerror(errno));
        cancelReplicationHandshake(1);
        return false;
    }
    replicaBulkLine line;
    replicaParseBulkLine(buf, strlen(buf), &line);
    switch (line.kind) {
    case BULK_LINE_ERROR:
        serverLog(LL_WARNING, "MASTER aborted replication with an error: %s", buf + 1);
        cancelReplicationHandshake(1);
        return false;
    case BULK_LINE_KEEPALIVE:
        server_repl.repl_transfer_lastio = server.unixtime;
        return true;
    case BULK_LINE_NOT_BULK:
        serverLog(LL_WARNING,
                  "Bad protocol from MASTER, the first byte is not '$' (we received '%s'), are you sure the host "
                  "and port are right?",
                  buf);
        cancelReplicationHandshake(1);
        return false;
    case BULK_LINE_BAD_COUNT:
        serverLog(LL_WARNING, "Bad protocol from MASTER, invalid payload length (we received '%s')", buf);
        cancelReplicationHandshake(1);
        return false;
    case BULK_LINE_EOF_MARK:
        transfer.usemark = true;
        memcpy(transfer.eofmark, line.eofmark, sizeof(transfer.eofmark));
        replicaEofWindowReset(&transfer.window);
        server_repl.repl_transfer_size = 0;
        serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: receiving streamed ZDB from master with EOF %s",
                  transfer.diskless ? "to parser" : "to disk");
        return true;
    case BULK_LINE_SIZE:
        transfer.usemark = false;
        server_repl.repl_transfer_size = line.size;
        serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: receiving %lld bytes from master %s",
                  (long long)server_repl.repl_transfer_size, transfer.diskless ? "to parser" : "to disk");
        return true;
    }
    return false;
}

/* Disk mode: one read into the temporary file. Returns true once the whole
 * payload is there. */
static bool readSyncBulkToDisk(connection *conn) {
    char buf[REPL_TRANSFER_READ_BYTES];
    size_t readlen = sizeof(buf);
    if (!transfer.usemark) {
        long long left = server_repl.repl_transfer_size - server_repl.repl_transfer_read;
        if (left < (long long)readlen) readlen = (size_t)left;
    }
    if (readlen == 0) return true; /* a zero-length payload: nothing to wait for */

    ssize_t nread = connRead(conn, buf, readlen);
    if (nread <= 0) {
        if (nread == -1 && connGetState(conn) == CONN_STATE_CONNECTED) return false; /* later */
        serverLog(LL_WARNING, "I/O error trying to sync with MASTER: %s",
                  nread == -1 ? connGetLastError(conn) : "connection lost");
        cancelReplicationHandshake(1);
        return false;
    }
    server.stat_net_input_bytes.fetch_add(nread, std::memory_order_relaxed);

    bool eof_reached = false;
    if (transfer.usemark) {
        replicaEofWindowFeed(&transfer.window, buf, (size_t)nread);
        eof_reached = replicaEofWindowMatches(&transfer.window, transfer.eofmark);
    }

    server_repl.repl_transfer_lastio = server.unixtime;
    ssize_t nwritten = write(server_repl.repl_transfer_fd, buf, (size_t)nread);
    if (nwritten != nread) {
        serverLog(LL_WARNING,
                  "Write error or short write writing to the DB dump file needed for MASTER <-> REPLICA "
                  "synchronization: %s",
                  nwritten == -1 ? strerror(errno) : "short write");
        cancelReplicationHandshake(1);
        return false;
    }
    server_repl.repl_transfer_read += nread;

    if (eof_reached && ftruncate(server_repl.repl_transfer_fd,
                                 (off_t)(server_repl.repl_transfer_read - REPLICA_RUN_ID_SIZE)) == -1) {
        serverLog(LL_WARNING, "Error truncating the ZDB file received from the master for SYNC: %s",
                  strerror(errno));
        cancelReplicationHandshake(1);
        return false;
    }

    /* Start the write-back now and then, without waiting for it. */
    if (server_repl.repl_transfer_read >= server_repl.repl_transfer_last_fsync_off + REPL_MAX_WRITTEN_BEFORE_FSYNC) {
        off_t from = (off_t)server_repl.repl_transfer_last_fsync_off;
        off_t len = (off_t)(server_repl.repl_transfer_read - server_repl.repl_transfer_last_fsync_off);
        sync_file_range(server_repl.repl_transfer_fd, from, len, SYNC_FILE_RANGE_WRITE);
        server_repl.repl_transfer_last_fsync_off = server_repl.repl_transfer_read;
    }

    if (transfer.usemark) return eof_reached;
    return server_repl.repl_transfer_read == server_repl.repl_transfer_size;
}

/* Diskless mode: parses the payload straight from the socket. On failure
 * the old data set is back (swapdb) or the databases are empty, never half
 * of a payload. */
static bool loadSyncPayloadFromSocket(connection *conn, dbBackup *backup, int empty_db_flags, zdbSaveInfo *rsi,
                                      sds *remaining) {
    rio zdb;
    rioInitWithConn(&zdb, conn, transfer.usemark ? 0 : (size_t)server_repl.repl_transfer_size);
    zdb.checksum_fn = replicationLoadProgressCallback;
    zdb.max_chunk = server.loading_process_events_interval_bytes;

    /* The parser reads as it needs: block, but never longer than the link
     * may stay silent. */
    connBlock(conn);
    connRecvTimeout(conn, (long long)server.repl_timeout * 1000);
    startLoading(transfer.usemark ? 0 : (size_t)server_repl.repl_transfer_size, ZDBFLAGS_REPLICATION, 0);

    bool ok = zdbLoadRio(&zdb, ZDBFLAGS_REPLICATION, rsi) == C_OK;
    if (!ok) {
        serverLog(LL_WARNING, "Failed trying to load the MASTER synchronization DB from socket");
    } else if (transfer.usemark) {
        /* A payload whose end mark is wrong may be short of the master's or
         * hold something else: it is refused like one that did not parse. */
        char mark[REPLICA_RUN_ID_SIZE];
        if (!rioRead(&zdb, mark, sizeof(mark)) || memcmp(mark, transfer.eofmark, sizeof(mark)) != 0) {
            serverLog(LL_WARNING, "Replication stream EOF marker is broken");
            ok = false;
        }
    } else if ((long long)rioTell(&zdb) != server_repl.repl_transfer_size) {
        /* What is left of the announced length would be taken for the
         * command stream. */
        serverLog(LL_WARNING,
                  "Failed trying to load the MASTER synchronization DB from socket: it ended %lld bytes before its "
                  "announced length",
                  server_repl.repl_transfer_size - (long long)rioTell(&zdb));
        ok = false;
    }
    stopLoading(ok);
    rioFreeConn(&zdb, ok ? remaining : nullptr);

    if (!ok) {
        cancelReplicationHandshake(1);
        /* The half-loaded data goes before the old one comes back. */
        emptyDb(-1, empty_db_flags, replicationEmptyDbCallback);
        if (backup) restoreDbBackup(backup);
        return false;
    }
    if (backup) discardDbBackup(backup, empty_db_flags, replicationEmptyDbCallback);
    connNonBlock(conn);
    connRecvTimeout(conn, 0);
    return true;
}

/* Disk mode: the received file is loaded, then replaces our snapshot. Only
 * a file that loaded takes the place of the one we had: a broken payload
 * must not cost us the snapshot we could restart from. */
static bool loadSyncPayloadFromFile(zdbSaveInfo *rsi) {
    if (server.child_type == CHILD_TYPE_ZDB) {
        serverLog(LL_WARNING,
                  "Replica is about to load the ZDB file received from the master, but there is a pending ZDB child "
                  "running. Killing process %ld and removing its temp file to avoid any race",
                  (long)server.child_pid);
        killZDBChild();
    }
    if (fsync(server_repl.repl_transfer_fd) == -1) {
        serverLog(LL_WARNING, "Failed trying to sync the temp DB to disk in MASTER <-> REPLICA synchronization: %s",
                  strerror(errno));
        cancelReplicationHandshake(1);
        return false;
    }
    if (replicationLoadFile(server_repl.repl_transfer_tmpfile, rsi) != C_OK) {
        serverLog(LL_WARNING, "Failed trying to load the MASTER synchronization DB from disk");
        /* Removes the temporary file too. */
        cancelReplicationHandshake(1);
        /* Nothing of a payload that did not load stays. */
        emptyDb(-1, server.repl_slave_lazy_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS, replicationEmptyDbCallback);
        return false;
    }

    /* The old file may be large: let a job thread drop its blocks. */
    int old_fd = open(server.zdb_filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (rename(server_repl.repl_transfer_tmpfile, server.zdb_filename) == -1) {
        serverLog(LL_WARNING, "Failed trying to rename the temp DB into %s in MASTER <-> REPLICA synchronization: %s",
                  server.zdb_filename, strerror(errno));
        cancelReplicationHandshake(1);
        if (old_fd != -1) close(old_fd);
        return false;
    }
    if (old_fd != -1) bioCreateCloseJob(old_fd);
    if (server.zdb_del_sync_files && server.saveparamslen == 0 && !server.aof_enabled) {
        serverLog(LL_NOTICE, "Removing the ZDB file obtained from the master. This replica has persistence disabled");
        bgUnlink(server.zdb_filename);
    }
    zfree(server_repl.repl_transfer_tmpfile);
    server_repl.repl_transfer_tmpfile = nullptr;
    close(server_repl.repl_transfer_fd);
    server_repl.repl_transfer_fd = -1;
    return true;
}

static void readSyncBulkPayload(connection *conn) {
    if (server_repl.repl_transfer_size == -1) {
        readSyncBulkLine(conn);
        return;
    }

    bool diskless = transfer.diskless;
    /* A payload written to disk is read in full before anything changes. */
    if (!diskless && !readSyncBulkToDisk(conn)) return;

    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Flushing old data");
    /* The load rewrites the data set under the file's feet: stopped now,
     * rewritten from the new data once the load is over. */
    if (server_aof.state != AOF_OFF) stopAppendOnly();

    int empty_db_flags = server.repl_slave_lazy_flush ? EMPTYDB_ASYNC : EMPTYDB_NO_FLAGS;
    dbBackup *backup = nullptr;
    if (diskless && server.repl_diskless_load == REPL_DISKLESS_LOAD_SWAPDB) backup = backupDb();
    emptyDb(-1, empty_db_flags, replicationEmptyDbCallback);

    connSetReadHandler(conn, nullptr);
    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Loading DB in memory");
    zdbSaveInfo rsi;
    initSaveInfo(&rsi);
    sds remaining = nullptr;
    /* On failure the append-only file stays off until a sync succeeds: what
     * it holds is the data set before this one. */
    if (diskless) {
        if (!loadSyncPayloadFromSocket(conn, backup, empty_db_flags, &rsi, &remaining)) return;
    } else if (!loadSyncPayloadFromFile(&rsi)) {
        return;
    }

    /* The transfer connection is the master link from now on. */
    replicationCreateMasterClient(conn, rsi.repl_stream_db);
    server_repl.repl_transfer_s = nullptr;
    server_repl.repl_state = REPL_STATE_STREAMING;
    server_repl.repl_down_since = 0;

    /* The master's history is ours now; our replicas were dropped before
     * the transfer and will ask for it from us. */
    memcpy(server.replid, server_repl.master->repl.master_replid, sizeof(server.replid));
    server_repl.master_repl_offset = server_repl.master->repl.applied_offset;
    clearReplicationId2();
    if (server_repl.backlog == nullptr) createReplicationBacklog();

    serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Finished with success");
    moduleServerEvent(MODULE_EVENT_MASTER_LINK_CHANGE, MODULE_SUBEVENT_MASTER_LINK_UP);

    /* A streamed payload: the master waits for this before streaming. */
    if (transfer.usemark) replicationSendAck();
    if (server.aof_enabled) restartAOFAfterSYNC();

    if (remaining) {
        /* Stream bytes that came in with the payload's tail. */
        client *m = server_repl.master;
        m->querybuf = sdscatsds(m->querybuf, remaining);
        if (!m->unapplied_querybuf) m->unapplied_querybuf = sdsempty();
        m->unapplied_querybuf = sdscatsds(m->unapplied_querybuf, remaining);
        m->repl.read_offset += (long long)sdslen(remaining);
        sdsfree(remaining);
        processInputBuffer(m);
    }
}

/* ======================================================================== */
/* PSYNC                                                                    */
/* ======================================================================== */

/* read_reply 0: sends PSYNC. 1: reads and acts on the reply. */
static int slaveTryPartialResynchronization(connection *conn, int read_reply) {
    if (!read_reply) {
        server_repl.master_initial_offset = -1;
        const char *replid = "?";
        char offset[32] = "-1";
        if (server_repl.cached_master) {
            replid = server_repl.cached_master->repl.master_replid;
            snprintf(offset, sizeof(offset), "%lld", server_repl.cached_master->repl.applied_offset + 1);
            serverLog(LL_NOTICE, "Trying a partial resynchronization (request %s:%s).", replid, offset);
        } else {
            serverLog(LL_NOTICE, "Partial resynchronization not possible (no cached master)");
        }
        const char *argv[4] = {"PSYNC", replid, offset, "FAILOVER"};
        int argc = server_repl.failover_state == FAILOVER_IN_PROGRESS ? 4 : 3;
        sds err = sendCommandArgv(conn, argc, argv);
        if (err) {
            serverLog(LL_WARNING, "Unable to send PSYNC to master: %s", err);
            sdsfree(err);
            connSetReadHandler(conn, nullptr);
            return PSYNC_WRITE_ERROR;
        }
        return PSYNC_WAIT_REPLY;
    }

    bool ioerr;
    sds reply = receiveSynchronousResponse(conn, &ioerr);
    if (ioerr) {
        /* The link broke, the master said nothing: what we hold still counts. */
        serverLog(LL_WARNING, "I/O error reading PSYNC reply from MASTER: %s", reply + 1);
        sdsfree(reply);
        connSetReadHandler(conn, nullptr);
        return PSYNC_TRY_LATER;
    }
    replicaPsyncReply r;
    replicaParsePsyncReply(reply, sdslen(reply), &r);
    if (r.kind == PSYNC_REPLY_EMPTY) {
        sdsfree(reply);
        return PSYNC_WAIT_REPLY;
    }
    connSetReadHandler(conn, nullptr);

    int result;
    switch (r.kind) {
    case PSYNC_REPLY_FULLRESYNC:
        memcpy(server_repl.master_replid, r.replid, sizeof(server_repl.master_replid));
        server_repl.master_initial_offset = r.offset;
        serverLog(LL_NOTICE, "Full resync from master: %s:%lld", server_repl.master_replid,
                  server_repl.master_initial_offset);
        replicationDiscardCachedMaster();
        result = PSYNC_FULLRESYNC;
        break;
    case PSYNC_REPLY_FULLRESYNC_BAD:
        serverLog(LL_WARNING, "Master replied with wrong +FULLRESYNC syntax.");
        memset(server_repl.master_replid, 0, sizeof(server_repl.master_replid));
        replicationDiscardCachedMaster();
        result = PSYNC_FULLRESYNC;
        break;
    case PSYNC_REPLY_CONTINUE:
        if (server_repl.cached_master == nullptr) {
            /* We asked for a full resync: there is nothing to continue. */
            serverLog(LL_WARNING, "Unexpected reply to PSYNC from master: %s", reply);
            result = PSYNC_TRY_LATER;
            break;
        }
        serverLog(LL_NOTICE, "Successful partial resynchronization with master.");
        if (r.has_replid && strcmp(r.replid, server_repl.cached_master->repl.master_replid) != 0) {
            /* The master's history got a new name (it was promoted): what we
             * hold stays valid under the old one, up to where we are. */
            serverLog(LL_NOTICE, "Master replication ID changed to %s", r.replid);
            memcpy(server.replid2, server_repl.cached_master->repl.master_replid, sizeof(server.replid2));
            server.replid2[REPLICA_RUN_ID_SIZE] = '\0';
            server.second_replid_offset = server_repl.master_repl_offset + 1;
            memcpy(server.replid, r.replid, sizeof(server.replid));
            memcpy(server_repl.cached_master->repl.master_replid, r.replid,
                   sizeof(server_repl.cached_master->repl.master_replid));
            disconnectSlaves();
        }
        replicationResurrectCachedMaster(conn);
        if (server_repl.backlog == nullptr) createReplicationBacklog();
        result = PSYNC_CONTINUE;
        break;
    case PSYNC_REPLY_TRY_LATER:
        serverLog(LL_NOTICE, "Master is currently unable to PSYNC but should be in the future: %s", reply);
        result = PSYNC_TRY_LATER;
        break;
    case PSYNC_REPLY_ERR:
        serverLog(LL_WARNING, "Master does not support PSYNC or is in error state (reply: %s)", reply);
        replicationDiscardCachedMaster();
        result = PSYNC_NOT_SUPPORTED;
        break;
    default:
        serverLog(LL_WARNING, "Unexpected reply to PSYNC from master: %s", reply);
        replicationDiscardCachedMaster();
        result = PSYNC_NOT_SUPPORTED;
        break;
    }
    sdsfree(reply);
    return result;
}

/* ======================================================================== */
/* The handshake                                                            */
/* ======================================================================== */

/* Reads one handshake reply; false when it was an error. */
static bool readHandshakeReply(connection *conn, const char *what) {
    sds err = receiveSynchronousResponse(conn);
    bool ok = err[0] != '-';
    if (!ok) serverLog(LL_NOTICE, "(Non critical) Master does not understand REPLCONF %s: %s", what, err);
    sdsfree(err);
    return ok;
}

static void syncWithMasterFailed(void) {
    if (server_repl.repl_transfer_s) connClose(server_repl.repl_transfer_s);
    server_repl.repl_transfer_s = nullptr;
    if (server_repl.repl_transfer_fd != -1) close(server_repl.repl_transfer_fd);
    server_repl.repl_transfer_fd = -1;
    if (server_repl.repl_transfer_tmpfile) {
        unlink(server_repl.repl_transfer_tmpfile);
        zfree(server_repl.repl_transfer_tmpfile);
    }
    server_repl.repl_transfer_tmpfile = nullptr;
    server_repl.repl_state = REPL_STATE_TO_CONNECT;
}

static void syncWithMaster(connection *conn) {
    /* REPLICAOF NO ONE came while we were connecting. */
    if (server_repl.repl_state == REPL_STATE_IDLE || conn != server_repl.repl_transfer_s) {
        connClose(conn);
        return;
    }
    sds err = nullptr;
    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_WARNING, "Error condition on socket for SYNC: %s", connGetLastError(conn));
        syncWithMasterFailed();
        return;
    }

    if (server_repl.repl_state == REPL_STATE_CONNECT_WAIT) {
        serverLog(LL_NOTICE, "Non blocking connect for SYNC fired the event.");
        /* Replies come one per readable event; writes are synchronous. */
        connSetReadHandler(conn, syncWithMaster);
        connSetWriteHandler(conn, nullptr);
        server_repl.repl_state = REPL_STATE_AWAIT_PING;
        const char *argv[] = {"PING"};
        if ((err = sendCommandArgv(conn, 1, argv))) goto write_error;
        return;
    }

    if (server_repl.repl_state == REPL_STATE_AWAIT_PING) {
        sds reply = receiveSynchronousResponse(conn);
        /* A master that wants a password refuses PING but still lets us
         * authenticate next. */
        bool ok = reply[0] == '+' || !strncmp(reply, "-NOAUTH", 7) || !strncmp(reply, "-NOPERM", 7) ||
                  !strncmp(reply, "-ERR operation not permitted", 28);
        if (!ok) {
            serverLog(LL_WARNING, "Error reply to PING from master: '%s'", reply);
            sdsfree(reply);
            syncWithMasterFailed();
            return;
        }
        sdsfree(reply);
        serverLog(LL_NOTICE, "Master replied to PING, replication can continue...");
        server_repl.repl_state = REPL_STATE_SEND_CONF;
    }

    if (server_repl.repl_state == REPL_STATE_SEND_CONF) {
        if (server.masterauth) {
            const char *argv[3] = {"AUTH"};
            int argc = 1;
            if (server.masteruser) argv[argc++] = server.masteruser;
            argv[argc++] = server.masterauth;
            if ((err = sendCommandArgv(conn, argc, argv))) goto write_error;
        }
        int port = server.slave_announce_port ? server.slave_announce_port
                   : (server.tls_replication && server.tls_port) ? server.tls_port
                                                                  : server.port;
        char portstr[16];
        snprintf(portstr, sizeof(portstr), "%d", port);
        const char *portargv[] = {"REPLCONF", "listening-port", portstr};
        if ((err = sendCommandArgv(conn, 3, portargv))) goto write_error;
        if (server.slave_announce_ip) {
            const char *ipargv[] = {"REPLCONF", "ip-address", server.slave_announce_ip};
            if ((err = sendCommandArgv(conn, 3, ipargv))) goto write_error;
        }
        const char *capaargv[] = {"REPLCONF", "capa", "eof", "capa", "psync2"};
        if ((err = sendCommandArgv(conn, 5, capaargv))) goto write_error;
        server_repl.repl_state = REPL_STATE_AWAIT_AUTH;
        return;
    }

    if (server_repl.repl_state == REPL_STATE_AWAIT_AUTH && !server.masterauth)
        server_repl.repl_state = REPL_STATE_AWAIT_PORT;
    if (server_repl.repl_state == REPL_STATE_AWAIT_AUTH) {
        sds reply = receiveSynchronousResponse(conn);
        if (reply[0] == '-') {
            serverLog(LL_WARNING, "Unable to AUTH to MASTER: %s", reply);
            sdsfree(reply);
            syncWithMasterFailed();
            return;
        }
        sdsfree(reply);
        server_repl.repl_state = REPL_STATE_AWAIT_PORT;
        return;
    }

    if (server_repl.repl_state == REPL_STATE_AWAIT_PORT) {
        readHandshakeReply(conn, "listening-port");
        server_repl.repl_state = REPL_STATE_AWAIT_IP;
        return;
    }

    if (server_repl.repl_state == REPL_STATE_AWAIT_IP && !server.slave_announce_ip)
        server_repl.repl_state = REPL_STATE_AWAIT_CAPA;
    if (server_repl.repl_state == REPL_STATE_AWAIT_IP) {
        readHandshakeReply(conn, "ip-address");
        server_repl.repl_state = REPL_STATE_AWAIT_CAPA;
        return;
    }

    if (server_repl.repl_state == REPL_STATE_AWAIT_CAPA) {
        readHandshakeReply(conn, "capa");
        server_repl.repl_state = REPL_STATE_PSYNC_READY;
    }

    if (server_repl.repl_state == REPL_STATE_PSYNC_READY) {
        if (slaveTryPartialResynchronization(conn, 0) == PSYNC_WRITE_ERROR) {
            err = sdsnew("Write error sending the PSYNC command.");
            abortFailover("Write error to failover target");
            goto write_error;
        }
        server_repl.repl_state = REPL_STATE_AWAIT_PSYNC;
        return;
    }

    if (server_repl.repl_state != REPL_STATE_AWAIT_PSYNC) {
        serverLog(LL_WARNING, "syncWithMaster(): state machine error, state should be RECEIVE_PSYNC but is %d",
                  server_repl.repl_state);
        syncWithMasterFailed();
        return;
    }

    {
        int psync_result = slaveTryPartialResynchronization(conn, 1);
        if (psync_result == PSYNC_WAIT_REPLY) return;

        if (server_repl.failover_state == FAILOVER_IN_PROGRESS) {
            if (psync_result == PSYNC_CONTINUE || psync_result == PSYNC_FULLRESYNC) {
                clearFailoverState();
            } else {
                abortFailover("Failover target rejected psync request");
                return;
            }
        }

        if (psync_result == PSYNC_TRY_LATER) {
            syncWithMasterFailed();
            return;
        }
        if (psync_result == PSYNC_CONTINUE) {
            serverLog(LL_NOTICE, "MASTER <-> REPLICA sync: Master accepted a Partial Resynchronization.");
            server_repl.repl_transfer_s = nullptr; /* now the master link's */
            return;
        }

        /* A full payload follows: our replicas must take it from us anew. */
        disconnectSlaves();
        freeReplicationBacklog();

        if (psync_result == PSYNC_NOT_SUPPORTED) {
            serverLog(LL_NOTICE, "Retrying with SYNC...");
            if (connSyncWrite(conn, "SYNC\r\n", 6, REPL_SYNCIO_TIMEOUT_MS) == -1) {
                serverLog(LL_WARNING, "I/O error writing to MASTER: %s", strerror(errno));
                syncWithMasterFailed();
                return;
            }
        }

        int dfd = -1;
        /* Decided once: the key count may change before the payload comes. */
        transfer.diskless = useDisklessLoad();
        if (!transfer.diskless) {
            char tmpfile[256];
            for (int tries = 0; tries < 5; tries++) {
                snprintf(tmpfile, sizeof(tmpfile), "temp-%d.%ld.zdb", (int)server.unixtime, (long)getpid());
                dfd = open(tmpfile, O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0644);
                if (dfd != -1) break;
                sleep(1);
            }
            if (dfd == -1) {
                serverLog(LL_WARNING, "Opening the temp file needed for MASTER <-> REPLICA synchronization: %s",
                          strerror(errno));
                syncWithMasterFailed();
                return;
            }
            server_repl.repl_transfer_tmpfile = zstrdup(tmpfile);
            server_repl.repl_transfer_fd = dfd;
        }

        if (connSetReadHandler(conn, readSyncBulkPayload) == -1) {
            char conninfo[CONN_INFO_LEN];
            serverLog(LL_WARNING, "Can't create readable event for SYNC: %s (%s)", strerror(errno),
                      connGetInfo(conn, conninfo, sizeof(conninfo)));
            syncWithMasterFailed();
            return;
        }
        server_repl.repl_state = REPL_STATE_TRANSFER;
        server_repl.repl_transfer_size = -1;
        server_repl.repl_transfer_read = 0;
        server_repl.repl_transfer_last_fsync_off = 0;
        server_repl.repl_transfer_lastio = server.unixtime;
        transfer.usemark = false;
        return;
    }

write_error:
    serverLog(LL_WARNING, "Sending command to master in replication handshake: %s", err);
    sdsfree(err);
    syncWithMasterFailed();
}

/* ======================================================================== */
/* Becoming a replica, becoming a master                                    */
/* ======================================================================== */

void replicationSetMaster(char *ip, int port) {
    bool was_master = server.masterhost == nullptr;

    /* Cleared first: freeing the old link must not reconnect to it. */
    zfree(server.masterhost);
    server.masterhost = nullptr;
    if (server_repl.master) freeClient(server_repl.master);
    disconnectAllBlockedClients();

    server.masterhost = zstrdup(ip);
    server.masterport = port;
    setOOMScoreAdj(-1);
    disconnectSlaves();
    cancelReplicationHandshake(0);
    /* Our own history may be what the new master continues. */
    if (was_master) {
        replicationDiscardCachedMaster();
        replicationCacheMasterUsingMyself();
    }

    server_repl.repl_state = REPL_STATE_TO_CONNECT;
    if (was_master) moduleServerEvent(MODULE_EVENT_REPLICATION_ROLE_CHANGED, MODULE_SUBEVENT_ROLE_NOW_REPLICA);
    serverLog(LL_NOTICE, "Connecting to MASTER %s:%d", server.masterhost, server.masterport);
    connectWithMaster();
}

void replicationUnsetMaster(void) {
    if (server.masterhost == nullptr) return;
    zfree(server.masterhost);
    server.masterhost = nullptr;
    if (server_repl.master) freeClient(server_repl.master);
    replicationDiscardCachedMaster();
    cancelReplicationHandshake(0);
    /* Our history forks here: former siblings may continue under the old
     * id, up to our offset, and nothing we write later claims to be it. */
    shiftReplicationId();
    disconnectSlaves();
    server_repl.repl_state = REPL_STATE_IDLE;
    server_repl.slaveseldb = -1;
    setOOMScoreAdj(-1);
    server_repl.no_slaves_since = server.unixtime;
    server_repl.repl_down_since = 0;
    if (server.aof_enabled && server_aof.state == AOF_OFF) restartAOFAfterSYNC();
    moduleServerEvent(MODULE_EVENT_REPLICATION_ROLE_CHANGED, MODULE_SUBEVENT_ROLE_NOW_MASTER);
}

void replicationStartupConnect(void) {
    if (server.masterhost == nullptr) return;
    /* The cron connects once the loop runs. */
    server_repl.repl_state = REPL_STATE_TO_CONNECT;
}

void replicaofCommand(client *c) {
    if (server.cluster_enabled) {
        addReplyError(c, "REPLICAOF not allowed in cluster mode.");
        return;
    }
    if (server_repl.failover_state != NO_FAILOVER) {
        addReplyError(c, "REPLICAOF not allowed while failing over.");
        return;
    }

    const char *host = static_cast<const char *>(c->argv[1]->ptr);
    const char *portarg = static_cast<const char *>(c->argv[2]->ptr);
    if (!strcasecmp(host, "no") && !strcasecmp(portarg, "one")) {
        if (server.masterhost) {
            replicationUnsetMaster();
            sds client = catClientInfoString(sdsempty(), c);
            serverLog(LL_NOTICE, "MASTER MODE enabled (user request from '%s')", client);
            sdsfree(client);
        }
        addReply(c, shared.ok);
        return;
    }

    if (c->flags & CLIENT_REPLICA) {
        addReplyError(c, "Command is not valid when client is a replica.");
        return;
    }
    long port;
    if (getLongFromObjectOrReply(c, c->argv[2], &port, nullptr) != C_OK) return;
    if (port < 0 || port > 65535) {
        addReplyError(c, "Invalid master port");
        return;
    }
    if (server.masterhost && !strcasecmp(server.masterhost, host) && server.masterport == port) {
        serverLog(LL_NOTICE,
                  "REPLICAOF would result into synchronization with the master we are already connected with. No "
                  "operation performed.");
        addReplySds(c, sdsnew("+OK Already connected to specified master\r\n"));
        return;
    }
    replicationSetMaster(const_cast<char *>(host), (int)port);
    sds client = catClientInfoString(sdsempty(), c);
    serverLog(LL_NOTICE, "REPLICAOF %s:%d enabled (user request from '%s')", server.masterhost, server.masterport,
              client);
    sdsfree(client);
    addReply(c, shared.ok);
}

/* ======================================================================== */
/* Cron                                                                     */
/* ======================================================================== */

void replicationReplicaCron(void) {
    if (server.masterhost == nullptr) return;

    if ((server_repl.repl_state == REPL_STATE_CONNECT_WAIT || slaveIsInHandshakeState()) &&
        time(nullptr) - server_repl.repl_transfer_lastio > server.repl_timeout) {
        serverLog(LL_WARNING, "Timeout connecting to the MASTER...");
        cancelReplicationHandshake(1);
    }

    if (server_repl.repl_state == REPL_STATE_TRANSFER &&
        time(nullptr) - server_repl.repl_transfer_lastio > server.repl_timeout) {
        serverLog(LL_WARNING,
                  "Timeout receiving bulk data from MASTER... If the problem persists try to set the 'repl-timeout' "
                  "parameter in zolva.conf to a larger value.");
        cancelReplicationHandshake(1);
    }

    if (server_repl.master && server_repl.repl_state == REPL_STATE_STREAMING &&
        time(nullptr) - server_repl.master->last_interaction > server.repl_timeout) {
        serverLog(LL_WARNING, "MASTER timeout: no data nor PING received...");
        freeClient(server_repl.master);
    }

    if (server_repl.repl_state == REPL_STATE_TO_CONNECT) {
        serverLog(LL_NOTICE, "Connecting to MASTER %s:%d", server.masterhost, server.masterport);
        connectWithMaster();
    }

    if (server_repl.master && !(server_repl.master->flags & CLIENT_LEGACY_SYNC)) replicationSendAck();
}
