/* Replication, master side: the stream and its backlog, SYNC / PSYNC, full
 * resynchronisation from a file or straight to sockets, REPLCONF, WAIT,
 * ROLE, FAILOVER, the cron, and the INFO section of both sides. The replica
 * side is replica.cpp. */
#include "replication/replication.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/dict.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/childproc.h"
#include "core/clientadmin.h"
#include "core/db.h"
#include "core/info.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/setproctitle.h"
#include "memory/bio.h"
#include "modules/module.h"
#include "net/anet.h"
#include "net/connection.h"
#include "persist/aof.h"
#include "persist/rio.h"
#include "persist/snapshot.h"
#include "types/blocked.h"
#include "types/timeout.h"

// Replication state shared by the master side here and the replica side; replicationInit
// value-initialises it and then sets the fields whose "none" value is -1 rather than zero.
replicationServerState server_repl;

namespace {

/* Longest announced address a replica may give (REPLCONF ip-address). */
constexpr size_t NET_HOST_STR_LEN = 256;
// Sizes the buffer replicationGetSlaveName formats into: a host of up to NET_HOST_STR_LEN bytes
// plus 32 bytes of room for the separator, the port or the "<unknown-replica-port>" text.
constexpr size_t NET_ADDR_STR_LEN = NET_HOST_STR_LEN + 32;
// Peer-address buffers in this file are this size. replicaAddress copies an announced address into
// them with snprintf, so a longer announced name is cut to fit.
constexpr size_t NET_IP_STR_LEN = 46; /* an IPv6 address in text */

/* One encoding buffer for every propagated command: the stream is built
 * once and the same bytes go to the backlog and to every replica. */
sds feed_buffer = nullptr;

// Used by REPLCONF ACK to accept acknowledgements only from a client flagged as a replica. A
// client that also carries CLIENT_MONITOR is excluded.
bool isReplica(const client *c) { return (c->flags & CLIENT_REPLICA) && !(c->flags & CLIENT_MONITOR); }

// Visits every client in server.slaves in list order, whatever its sync state, so each caller
// filters by state itself.
template <typename F>
void forEachReplica(F &&fn) {
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li)) != nullptr) fn(static_cast<client *>(listNodeValue(ln)));
}


/* Fed the stream unless it waits for its snapshot child to start or only
 * wants the snapshot. */
bool replicaTakesStream(const client *slave) {
    // Replicas in REPLICA_WAIT_SNAPSHOT_END, REPLICA_SEND_SNAPSHOT and REPLICA_ONLINE pass this
    // test. The stream written while their snapshot is made or sent piles up in their output
    // buffer, behind the payload that goes straight to the connection.
    return slave->repl.sync_state != REPLICA_WAIT_SNAPSHOT && !(slave->flags & CLIENT_SNAPSHOT_ONLY);
}

// Appends the same encoded bytes to the output buffer of each replica that takes the stream.
// Nothing is written to sockets here: the normal client writer sends them later, or putSlaveOnline
// installs it once the payload is through.
void writeToAllTakers(const char *buf, size_t len) {
    forEachReplica([&](client *slave) {
        if (replicaTakesStream(slave)) addReplyProto(slave, buf, len);
    });
}

// The offset announced in +FULLRESYNC is the offset at the moment the snapshot child is forked.
// Every stream byte fed after the fork carries a later offset, so replica and master agree on
// where the snapshot ends.
long long getPsyncInitialOffset(void) { return server_repl.master_repl_offset; }

/* Writes straight to the connection: the output buffer must stay for the
 * stream that accumulates behind these lines. */
int replicationSetupSlaveForFullResync(client *slave, long long offset) {
    // Recorded so a replica that later attaches to the same disk BGSAVE is announced the same
    // offset (syncCommand reuses it). From this state on the replica takes the stream.
    slave->repl.fullsync_offset = offset;
    slave->repl.sync_state = REPLICA_WAIT_SNAPSHOT_END;
    /* The snapshot's stream database is unknown to the replica. */
    server_repl.slaveseldb = -1;
    // A plain SYNC client gets no +FULLRESYNC line: its payload begins directly with the bulk
    // line.
    if (!(slave->flags & CLIENT_LEGACY_SYNC)) {
        char buf[128];
        // "+FULLRESYNC " plus a 40-character id, a space, at most 20 offset digits and CRLF fits
        // in 128 bytes.
        int buflen = snprintf(buf, sizeof(buf), "+FULLRESYNC %s %lld\r\n", server.replid, offset);
        // On a short or failed write the client is freed asynchronously and C_ERR is returned. The
        // state change above has already happened by then.
        if (connWrite(slave->conn, buf, buflen) != buflen) {
            freeClientAsync(slave);
            return C_ERR;
        }
    }
    return C_OK;
}

// Reject rule: the id must equal the current replid, or equal replid2 with an offset no greater
// than second_replid_offset. Example: after a shift at offset 1000, second_replid_offset is 1001;
// the old id with offset 1001 passes and 1002 is refused. A refusal makes syncCommand fall back to
// a full resync.
int masterTryPartialResynchronization(client *c, long long psync_offset) {
    const char *master_replid = static_cast<const char *>(c->argv[1]->ptr);
    char buf[128];

    if (strcasecmp(master_replid, server.replid) &&
        (strcasecmp(master_replid, server.replid2) || psync_offset > server.second_replid_offset)) {
        // A '?' id is a replica asking for a full resync on purpose. It is logged as such, and
        // syncCommand does not count it as a failed partial resync.
        if (master_replid[0] != '?') {
            if (strcasecmp(master_replid, server.replid) && strcasecmp(master_replid, server.replid2)) {
                serverLog(LL_NOTICE,
                          "Partial resynchronization not accepted: Replication ID mismatch (Replica asked for '%s', "
                          "my replication IDs are '%s' and '%s')",
                          master_replid, server.replid, server.replid2);
            } else {
                serverLog(LL_NOTICE,
                          "Partial resynchronization not accepted: Requested offset for second ID was %lld, but I can "
                          "reply up to %lld",
                          psync_offset, server.second_replid_offset);
            }
        } else {
            serverLog(LL_NOTICE, "Full resync requested by replica %s", replicationGetSlaveName(c));
        }
        return C_ERR;
    }

    // Accepted offsets run from backlog_off to backlog_off+histlen, the upper bound meaning the
    // replica already has everything. Example: backlog_off 101, histlen 50 (master offset 150)
    // accepts 101..151, and 151 replays zero bytes.
    if (!server_repl.backlog || psync_offset < server_repl.backlog_off ||
        psync_offset > server_repl.backlog_off + server_repl.backlog_histlen) {
        serverLog(LL_NOTICE, "Unable to partial resync with replica %s for lack of backlog (Replica request was: %lld).",
                  replicationGetSlaveName(c), psync_offset);
        // Logged only as a warning: the replica still gets a full resync.
        if (psync_offset > server_repl.master_repl_offset)
            serverLog(LL_WARNING,
                      "Warning: replica %s tried to PSYNC with an offset that is greater than the master replication "
                      "offset.",
                      replicationGetSlaveName(c));
        return C_ERR;
    }

    // The replica goes online at once and joins server.slaves before the +CONTINUE write. From
    // here on, fed stream bytes reach its output buffer after the backlog replay queued below.
    c->flags |= CLIENT_REPLICA;
    c->repl.sync_state = REPLICA_ONLINE;
    c->repl.acked_time = server.unixtime;
    c->repl.online_on_ack = false;
    listAddNodeTail(server.slaves, c);
    // Only a PSYNC2-capable replica gets the id. The id lets it adopt a replid that changed across
    // a failover.
    int buflen = (c->repl.capabilities & REPLICA_CAPA_PSYNC2)
                     ? snprintf(buf, sizeof(buf), "+CONTINUE %s\r\n", server.replid)
                     : snprintf(buf, sizeof(buf), "+CONTINUE\r\n");
    // On a failed write the client is freed asynchronously, but C_OK is returned so syncCommand
    // does not go on to start a full resync for a client that is being freed.
    if (connWrite(c->conn, buf, buflen) != buflen) {
        freeClientAsync(c);
        return C_OK;
    }
    // Queues the missing backlog bytes in the client's output buffer rather than writing them
    // directly. syncCommand has already refused clients with pending output, so the +CONTINUE line
    // sent above goes out first.
    long long psync_len = addReplyReplicationBacklog(c, psync_offset);
    serverLog(LL_NOTICE,
              "Partial resynchronization request from %s accepted. Sending %lld bytes of backlog starting from offset "
              "%lld.",
              replicationGetSlaveName(c), psync_len, psync_offset);
    // A new online replica can change the min-replicas good count at once, not only at the next
    // cron.
    refreshGoodSlavesCount();
    moduleServerEvent(MODULE_EVENT_REPLICA_CHANGE, MODULE_SUBEVENT_REPLICA_ONLINE);
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* Diskless transfer: the child writes to a pipe, we relay it to sockets     */
/* ------------------------------------------------------------------------ */

void zdbPipeReadHandler(aeEventLoop *el, int fd, void *privdata, int mask);

// Tears down all diskless-transfer state. Each fd is reset to -1, and the pointers and counters to
// null and zero. zdbSaveToSlavesSockets refuses to start while zdb_pipe_conns is set, so this must
// run before the next socket transfer.
void closeZdbPipes(void) {
    if (server_repl.zdb_pipe_read != -1) {
        aeDeleteFileEvent(server.el, server_repl.zdb_pipe_read, AE_READABLE);
        close(server_repl.zdb_pipe_read);
        server_repl.zdb_pipe_read = -1;
    }
    if (server_repl.zdb_child_exit_pipe != -1) {
        close(server_repl.zdb_child_exit_pipe);
        server_repl.zdb_child_exit_pipe = -1;
    }
    zfree(server_repl.zdb_pipe_conns);
    server_repl.zdb_pipe_conns = nullptr;
    server_repl.zdb_pipe_numconns = 0;
    server_repl.zdb_pipe_numconns_writing = 0;
    zfree(server_repl.zdb_pipe_buff);
    server_repl.zdb_pipe_buff = nullptr;
    server_repl.zdb_pipe_bufflen = 0;
}

// Called when a target finished its pending chunk or is being freed. Only connections with a write
// handler installed are counted in zdb_pipe_numconns_writing, so the guard keeps the count from
// being decremented twice.
void zdbPipeWriteHandlerConnRemoved(connection *conn) {
    // A target that had no write handler installed leaves the counter, its last_partial_write and
    // the pipe's read event untouched.
    if (!connHasWriteHandler(conn)) return;
    connSetWriteHandler(conn, nullptr);
    client *slave = static_cast<client *>(connGetPrivateData(conn));
    // Zero tells the cron's full-sync timeout check that nothing is pending for this replica.
    slave->repl.last_partial_write = 0;
    server_repl.zdb_pipe_numconns_writing--;
    /* Its share written or not, the others may go on reading. */
    if (server_repl.zdb_pipe_numconns_writing == 0 && server_repl.zdb_pipe_read != -1) {
        // The read handler removes its own read event while any target lags. This re-arms it when
        // the last slow target is done, because the shared chunk buffer may be overwritten only
        // then.
        if (aeCreateFileEvent(server.el, server_repl.zdb_pipe_read, AE_READABLE, zdbPipeReadHandler, nullptr) ==
            AE_ERR)
            serverPanic("Unrecoverable error creating server.zdb_pipe_read file event.");
    }
}

// Write handler for a diskless target that could not take the whole chunk at once. Here
// snapshot_sent counts bytes of the current chunk only: the read handler resets it for every
// chunk.
void zdbPipeWriteHandler(connection *conn) {
    serverAssert(server_repl.zdb_pipe_bufflen > 0);
    client *slave = static_cast<client *>(connGetPrivateData(conn));
    ssize_t nwritten = connWrite(conn, server_repl.zdb_pipe_buff + slave->repl.snapshot_sent,
                                 server_repl.zdb_pipe_bufflen - slave->repl.snapshot_sent);
    // Zero bytes, or an error while still connected, is treated as "try again later". Only a lost
    // connection frees the replica.
    if (nwritten <= 0) {
        if (connGetState(conn) != CONN_STATE_CONNECTED) {
            serverLog(LL_WARNING, "Write error sending DB to replica: %s", connGetLastError(conn));
            freeClient(slave);
        }
        return;
    }
    slave->repl.snapshot_sent += nwritten;
    server.stat_net_output_bytes.fetch_add(nwritten, std::memory_order_relaxed);
    // Stamped so replicationCron can drop a target whose pending chunk makes no progress for
    // longer than repl_timeout.
    if (slave->repl.snapshot_sent < server_repl.zdb_pipe_bufflen) {
        slave->repl.last_partial_write = server.unixtime;
        return;
    }
    zdbPipeWriteHandlerConnRemoved(conn);
}

// Relays the child's payload from the pipe. Each chunk is read into one shared buffer and written
// to every live target. If any target takes less, reading pauses until zdbPipeWriteHandler has
// pushed the rest to every slow target, so no target can miss bytes.
void zdbPipeReadHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el, (void)fd, (void)privdata, (void)mask;
    // Allocated on first use and reused for every chunk; closeZdbPipes frees it.
    if (!server_repl.zdb_pipe_buff) server_repl.zdb_pipe_buff = static_cast<char *>(zmalloc(PROTO_IOBUF_LEN));
    // Reading while a target still has part of the previous chunk pending would overwrite bytes it
    // has not received.
    serverAssert(server_repl.zdb_pipe_numconns_writing == 0);

    // Reads until the pipe is drained (EAGAIN, since the read end is non-blocking), until it hits
    // EOF, or until a slow target pauses reading.
    while (true) {
        ssize_t n = read(server_repl.zdb_pipe_read, server_repl.zdb_pipe_buff, PROTO_IOBUF_LEN);
        // EAGAIN leaves the read event armed for more data; EINTR retries. Any other read error
        // drops every target and kills the child, because the payload can no longer be completed.
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (errno == EINTR) continue;
            serverLog(LL_WARNING, "Diskless zdb transfer, read error sending DB to replicas: %s", strerror(errno));
            for (int i = 0; i < server_repl.zdb_pipe_numconns; i++) {
                connection *conn = server_repl.zdb_pipe_conns[i];
                if (!conn) continue;
                // The slot is cleared before freeClient, so the free path's search of
                // zdb_pipe_conns finds nothing left to undo for this connection.
                server_repl.zdb_pipe_conns[i] = nullptr;
                freeClient(static_cast<client *>(connGetPrivateData(conn)));
            }
            killZDBChild();
            return;
        }
        // EOF: the child has written everything and closed its end. The replicas stay in
        // WAIT_SNAPSHOT_END until the child's exit reaches updateSlavesWaitingBgsave.
        if (n == 0) {
            int stillup = 0;
            // Stops watching a pipe that will produce nothing more.
            aeDeleteFileEvent(server.el, server_repl.zdb_pipe_read, AE_READABLE);
            for (int i = 0; i < server_repl.zdb_pipe_numconns; i++)
                if (server_repl.zdb_pipe_conns[i]) stillup++;
            serverLog(LL_WARNING, "Diskless zdb transfer, done reading from pipe, %d replicas still up.", stillup);
            /* The child may exit now. */
            close(server_repl.zdb_child_exit_pipe);
            // Closing the write end of the exit pipe makes the child's blocking read return 0,
            // letting it exit only after every byte has been relayed.
            server_repl.zdb_child_exit_pipe = -1;
            return;
        }

        // Remembered for zdbPipeWriteHandler, which finishes this same chunk for targets that took
        // only part of it.
        server_repl.zdb_pipe_bufflen = (int)n;
        int stillalive = 0;
        for (int i = 0; i < server_repl.zdb_pipe_numconns; i++) {
            connection *conn = server_repl.zdb_pipe_conns[i];
            if (!conn) continue;
            client *slave = static_cast<client *>(connGetPrivateData(conn));
            // Each target is offered the whole chunk. How much it takes decides whether it needs
            // the write handler.
            ssize_t nwritten = connWrite(conn, server_repl.zdb_pipe_buff, n);
            if (nwritten == -1) {
                if (connGetState(conn) != CONN_STATE_CONNECTED) {
                    serverLog(LL_WARNING, "Diskless zdb transfer, write error sending DB to replica: %s",
                              connGetLastError(conn));
                    server_repl.zdb_pipe_conns[i] = nullptr;
                    freeClient(slave);
                    continue;
                }
                // Still connected, so the socket would block. It is counted as zero written, and
                // the whole chunk goes through zdbPipeWriteHandler.
                nwritten = 0; /* would block: the write handler goes on */
            }
            server.stat_net_output_bytes.fetch_add(nwritten, std::memory_order_relaxed);
            // Set rather than added: the write handler resumes inside this chunk from this
            // position.
            slave->repl.snapshot_sent = nwritten;
            // Example: with a 16 KB chunk and 6 KB accepted, the target joins
            // zdb_pipe_numconns_writing and its handler sends the remaining 10 KB.
            if (nwritten != n) {
                slave->repl.last_partial_write = server.unixtime;
                server_repl.zdb_pipe_numconns_writing++;
                connSetWriteHandler(conn, zdbPipeWriteHandler);
            }
            stillalive++;
        }
        // With every target gone, the payload has no reader left, so the child is killed instead
        // of letting it finish.
        if (stillalive == 0) {
            serverLog(LL_WARNING, "Diskless zdb transfer, last replica dropped, killing fork child.");
            killZDBChild();
        }
        /* Until the slow ones have their share, nothing more is read. */
        if (server_repl.zdb_pipe_numconns_writing || stillalive == 0) {
            // Reading pauses while any target lags, or for good once none is alive.
            // zdbPipeWriteHandlerConnRemoved re-arms the event when the last lagging target
            // finishes.
            aeDeleteFileEvent(server.el, server_repl.zdb_pipe_read, AE_READABLE);
            return;
        }
    }
}

// Starts a diskless full resync. Every replica in WAIT_SNAPSHOT becomes a target and is sent
// +FULLRESYNC before the fork. The child writes the snapshot with an EOF mark into a pipe, and the
// parent relays it through zdbPipeReadHandler. Returns C_ERR without a fork while any child runs
// or a previous socket transfer still holds its connection array.
int zdbSaveToSlavesSockets(zdbSaveInfo *rsi) {
    if (hasActiveChildProcess() || server_repl.zdb_pipe_conns) return C_ERR;

    // pipefds carries the payload from child to parent. safe_to_exit_pipe holds the child alive
    // until the parent has relayed everything.
    int pipefds[2], safe_to_exit_pipe[2];
    if (pipe(pipefds) == -1) return C_ERR;
    if (pipe(safe_to_exit_pipe) == -1) {
        close(pipefds[0]);
        close(pipefds[1]);
        return C_ERR;
    }
    server_repl.zdb_pipe_read = pipefds[0];
    // Non-blocking, so the read handler's loop ends on EAGAIN instead of stalling the event loop.
    anetNonBlock(nullptr, server_repl.zdb_pipe_read);
    server_repl.zdb_child_exit_pipe = safe_to_exit_pipe[1];

    // One slot per current replica plus one. Only WAIT_SNAPSHOT replicas fill slots, so the array
    // cannot overflow.
    server_repl.zdb_pipe_conns =
        static_cast<connection **>(zmalloc(sizeof(connection *) * (listLength(server.slaves) + 1)));
    server_repl.zdb_pipe_numconns = 0;
    server_repl.zdb_pipe_numconns_writing = 0;
    // Each target is told +FULLRESYNC with the current offset before the fork, so the offset
    // matches the snapshot the child will write.
    forEachReplica([&](client *slave) {
        if (slave->repl.sync_state != REPLICA_WAIT_SNAPSHOT) return;
        server_repl.zdb_pipe_conns[server_repl.zdb_pipe_numconns++] = slave->conn;
        replicationSetupSlaveForFullResync(slave, getPsyncInitialOffset());
    });

    pid_t childpid = zolvaFork(CHILD_TYPE_ZDB);
    if (childpid == 0) {
        // The child closes the ends it does not use. Keeping the exit pipe's write end open would
        // stop its own read below from ever seeing EOF.
        close(server_repl.zdb_pipe_read);
        close(safe_to_exit_pipe[1]);
        if (server.set_proc_title) zolvaSetProcTitle("zolva-zdb-to-slaves");
        rio zdb;
        rioInitWithFd(&zdb, pipefds[1]);
        int retval = zdbSaveRioWithEOFMark(ZDBFLAGS_REPLICATION, &zdb, nullptr, rsi);
        // rioFlush returning 0 means the flush failed, which makes the exit status non-zero.
        if (retval == C_OK && rioFlush(&zdb) == 0) retval = C_ERR;
        // Copy-on-write figures are reported only for a successful save.
        if (retval == C_OK) sendChildCowInfo(CHILD_INFO_TYPE_ZDB_COW_SIZE, "ZDB");
        rioFreeFd(&zdb);
        close(pipefds[1]);
        /* Until the parent read everything: an early exit would be seen as
         * the end of the transfer before the last bytes were relayed. */
        char dummy;
        ssize_t r;
        // Blocks until the parent closes its write end (read returns 0) or kills the child; EINTR
        // restarts the read.
        do {
            r = read(safe_to_exit_pipe[0], &dummy, 1);
        } while (r == -1 && errno == EINTR);
        // The exit status becomes the bgsaveerr that updateSlavesWaitingBgsave uses to drop or
        // keep the waiting replicas.
        exitFromChild(retval == C_OK ? 0 : 1);
    }

    // The parent must close the child's write end of the data pipe, or its own reads would never
    // see EOF after the child finished.
    close(safe_to_exit_pipe[0]);
    close(pipefds[1]);
    // After a failed fork the replicas already sent +FULLRESYNC return to WAIT_SNAPSHOT.
    // startBgsaveForReplication, seeing C_ERR, then drops exactly those WAIT_SNAPSHOT replicas
    // with an error.
    if (childpid == -1) {
        serverLog(LL_WARNING, "Can't save in background: fork: %s", strerror(errno));
        /* Back to waiting: the +FULLRESYNC they got is followed by nothing. */
        forEachReplica([](client *slave) {
            if (slave->repl.sync_state == REPLICA_WAIT_SNAPSHOT_END) slave->repl.sync_state = REPLICA_WAIT_SNAPSHOT;
        });
        closeZdbPipes();
        return C_ERR;
    }
    serverLog(LL_NOTICE, "Background ZDB transfer started by pid %ld", (long)childpid);
    server.zdb_save_time_start = time(nullptr);
    // Marks the running child as socket-bound. syncCommand then refuses to attach new replicas to
    // it, and the cron neither sends keep-alive newlines nor skips timeouts for its targets.
    server.zdb_child_type = ZDB_CHILD_TYPE_SOCKET;
    if (aeCreateFileEvent(server.el, server_repl.zdb_pipe_read, AE_READABLE, zdbPipeReadHandler, nullptr) == AE_ERR)
        serverPanic("Unrecoverable error creating server.zdb_pipe_read file event.");
    return C_OK;
}

/* ------------------------------------------------------------------------ */
/* Disk transfer                                                            */
/* ------------------------------------------------------------------------ */

void putSlaveOnline(client *slave) {
    // Final step of a full resync: the replica counts as online, its ack clock starts now, and
    // online_on_ack is cleared so the stream may flow.
    slave->repl.sync_state = REPLICA_ONLINE;
    slave->repl.online_on_ack = false;
    slave->repl.acked_time = server.unixtime;
    // A snapshot-only replica wanted only the payload. It is freed after being marked online, and
    // because replicationFreeReplicaState excludes snapshot-only clients it produces no offline
    // event.
    if (slave->flags & CLIENT_SNAPSHOT_ONLY) {
        serverLog(LL_NOTICE, "Close the connection with replica %s as ZDB transfer is complete",
                  replicationGetSlaveName(slave));
        freeClientAsync(slave);
        return;
    }
    /* The stream accumulated meanwhile flows through the normal writer. */
    if (clientHasPendingReplies(slave)) clientInstallWriteHandler(slave);
    // A replica going online can raise the min-replicas good count at once.
    refreshGoodSlavesCount();
    serverLog(LL_NOTICE, "Synchronization with replica %s succeeded", replicationGetSlaveName(slave));
    moduleServerEvent(MODULE_EVENT_REPLICA_CHANGE, MODULE_SUBEVENT_REPLICA_ONLINE);
}

// Write handler of a disk-based full resync. Each call first sends whatever is left of the
// "$<size>\r\n" preamble, then at most one PROTO_IOBUF_LEN block of the file at offset
// snapshot_sent. The last block closes the file and puts the replica online.
void sendBulkToSlave(connection *conn) {
    client *slave = static_cast<client *>(connGetPrivateData(conn));
    char buf[PROTO_IOBUF_LEN];

    if (slave->repl.snapshot_preamble) {
        ssize_t nwritten = connWrite(conn, slave->repl.snapshot_preamble, sdslen(slave->repl.snapshot_preamble));
        if (nwritten == -1) {
            // Would block: the handler runs again when the socket is writable.
            if (connGetState(conn) == CONN_STATE_CONNECTED) return;
            serverLog(LL_VERBOSE, "Write error sending ZDB preamble to replica: %s", connGetLastError(conn));
            freeClient(slave);
            return;
        }
        server.stat_net_output_bytes.fetch_add(nwritten, std::memory_order_relaxed);
        // Drops the bytes already sent, so a partial write resumes with the rest of the preamble.
        sdsrange(slave->repl.snapshot_preamble, nwritten, -1);
        // File data goes out only after the whole preamble, in this call if the preamble completed
        // here.
        if (sdslen(slave->repl.snapshot_preamble) != 0) return;
        sdsfree(slave->repl.snapshot_preamble);
        slave->repl.snapshot_preamble = nullptr;
    }

    // pread at the replica's own offset: each replica has its own fd opened in
    // updateSlavesWaitingBgsave, so positions never interfere.
    ssize_t buflen = pread(slave->repl.snapshot_fd, buf, sizeof(buf), slave->repl.snapshot_sent);
    // A zero read before snapshot_size bytes were sent means the file is shorter than the fstat
    // size taken when the transfer began, and the replica is dropped.
    if (buflen <= 0) {
        serverLog(LL_WARNING, "Read error sending DB to replica: %s", buflen == 0 ? "premature EOF" : strerror(errno));
        freeClient(slave);
        return;
    }
    ssize_t nwritten = connWrite(conn, buf, buflen);
    if (nwritten == -1) {
        if (connGetState(conn) != CONN_STATE_CONNECTED) {
            serverLog(LL_WARNING, "Write error sending DB to replica: %s", connGetLastError(conn));
            freeClient(slave);
        }
        return;
    }
    slave->repl.snapshot_sent += nwritten;
    server.stat_net_output_bytes.fetch_add(nwritten, std::memory_order_relaxed);
    // Equality, not >=, ends the transfer: snapshot_sent grows only by bytes of this file, so it
    // cannot step past snapshot_size.
    if (slave->repl.snapshot_sent == slave->repl.snapshot_size) {
        close(slave->repl.snapshot_fd);
        slave->repl.snapshot_fd = -1;
        connSetWriteHandler(conn, nullptr);
        putSlaveOnline(slave);
    }
}

/* ------------------------------------------------------------------------ */
/* Script cache                                                             */
/* ------------------------------------------------------------------------ */

uint64_t scriptCacheHash(const void *key) {
    // Hashes case-insensitively over the sds length so keys that scriptCacheKeyCompare treats as
    // equal land in the same bucket.
    return dictGenCaseHashFunction(static_cast<const unsigned char *>(key), sdslen((sds)key));
}
// Returns 1 for equal keys, ignoring case.
int scriptCacheKeyCompare(void *, const void *a, const void *b) { return strcasecmp((const char *)a, (const char *)b) == 0; }
// Frees the sds key when the dict deletes it. replicationScriptCacheAdd relies on this when it
// evicts the oldest entry.
void scriptCacheKeyDestructor(void *, void *key) { sdsfree(static_cast<sds>(key)); }
// Keys are sds strings with no value stored. The FIFO list points to the same key objects, and the
// dict's destructor is what frees them.
dictType replScriptCacheDictType = {scriptCacheHash, nullptr, nullptr, scriptCacheKeyCompare, scriptCacheKeyDestructor,
                                    nullptr, nullptr};

/* ------------------------------------------------------------------------ */
/* FAILOVER                                                                 */
/* ------------------------------------------------------------------------ */

bool replicaMatches(client *slave, const char *host, long port) {
    // The port compared is the one the replica announced with REPLCONF listening-port, never its
    // peer port.
    if (slave->repl.announced_port != port) return false;
    // An announced address is the only one compared. The peer address is used just when none was
    // announced.
    if (slave->repl.announced_addr) return !strcasecmp(slave->repl.announced_addr, host);
    char ip[NET_IP_STR_LEN];
    int peerport;
    // Without a connection, or when the peer cannot be resolved, the replica does not match.
    if (!slave->conn || connPeerToString(slave->conn, ip, sizeof(ip), &peerport) == -1) return false;
    return !strcasecmp(ip, host);
}

/* The address a replica is known by: announced, else its peer address. */
bool replicaAddress(client *slave, char *ip, size_t iplen) {
    // Announced addresses are copied with snprintf, so one longer than iplen is cut to fit.
    if (slave->repl.announced_addr) {
        snprintf(ip, iplen, "%s", slave->repl.announced_addr);
        return true;
    }
    int port;
    // False without a connection or when the peer address cannot be read. Callers then skip the
    // replica.
    return slave->conn && connPeerToString(slave->conn, ip, iplen, &port) != -1;
}

// Runs from the cron and before each sleep while a FAILOVER waits for its target to catch up. When
// the target's acked offset equals master_repl_offset, this server becomes a replica of the
// target.
void updateFailoverStatus(void) {
    // Only the waiting state has work. FAILOVER_IN_PROGRESS is left to the replica side.
    if (server_repl.failover_state != FAILOVER_WAIT_FOR_SYNC) return;
    long long now = mstime();
    // A zero end time means no timeout was given, so the wait can go on until the replica catches
    // up or FAILOVER ABORT.
    if (server_repl.failover_end_time && server_repl.failover_end_time <= now) {
        // Without FORCE the timeout aborts. With FORCE, failoverCommand guarantees a target host,
        // and the switch happens even though the target is not caught up.
        if (!server_repl.force_failover) {
            abortFailover("Replica never caught up before timeout");
            return;
        }
        serverLog(LL_NOTICE, "FAILOVER to %s:%d time out exceeded, failing over.", server_repl.target_replica_host,
                  server_repl.target_replica_port);
        server_repl.failover_state = FAILOVER_IN_PROGRESS;
        replicationSetMaster(server_repl.target_replica_host, server_repl.target_replica_port);
        return;
    }

    // With a named target the matching replica is looked up afresh on each call, since it may have
    // reconnected as a different client.
    client *replica = nullptr;
    if (server_repl.target_replica_host) {
        forEachReplica([&](client *slave) {
            if (!replica && replicaMatches(slave, server_repl.target_replica_host, server_repl.target_replica_port))
                replica = slave;
        });
    } else {
        // Without a target, the first replica whose acked offset equals master_repl_offset is
        // chosen, and its address and announced port are fixed as the target for the rest of the
        // failover.
        forEachReplica([&](client *slave) {
            if (!replica && slave->repl.acked_offset == server_repl.master_repl_offset) replica = slave;
        });
        if (replica) {
            char ip[NET_HOST_STR_LEN];
            // An unreadable address leaves no target set; the search runs again on the next call.
            if (!replicaAddress(replica, ip, sizeof(ip))) return;
            server_repl.target_replica_host = zstrdup(ip);
            server_repl.target_replica_port = replica->repl.announced_port;
        }
    }
    // A named target that is not connected or not caught up leaves the state unchanged until the
    // next call or the timeout.
    if (replica && replica->repl.acked_offset == server_repl.master_repl_offset) {
        server_repl.failover_state = FAILOVER_IN_PROGRESS;
        serverLog(LL_NOTICE, "Failover target %s:%d is synced, failing over.", server_repl.target_replica_host,
                  server_repl.target_replica_port);
        replicationSetMaster(server_repl.target_replica_host, server_repl.target_replica_port);
    }
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Identity and backlog                                                     */
/* ------------------------------------------------------------------------ */

void replicationInit(void) {
    // Clears every field first, then sets those whose "none" value is -1. Starts the script cache
    // used to track scripts sent to replicas.
    server_repl = replicationServerState{};
    server_repl.slaveseldb = -1;
    server_repl.clients_waiting_acks = listCreate();
    server_repl.zdb_pipe_read = -1;
    server_repl.zdb_child_exit_pipe = -1;
    server_repl.no_slaves_since = time(nullptr);
    server_repl.failover_state = NO_FAILOVER;
    // A configured master makes this server start as a replica waiting to connect.
    server_repl.repl_state = server.masterhost ? REPL_STATE_TO_CONNECT : REPL_STATE_IDLE;
    server_repl.repl_transfer_fd = -1;
    server_repl.repl_transfer_size = -1;
    server_repl.master_initial_offset = -1;
    replicationScriptCacheInit();
}

// A fresh random hex id of CONFIG_RUN_ID_SIZE characters. Offsets under the old id can no longer
// be continued with it.
void changeReplicationId(void) {
    getRandomHexChars(server.replid, CONFIG_RUN_ID_SIZE);
    server.replid[CONFIG_RUN_ID_SIZE] = '\0';
}

// With the offset at -1, the replid2 branch of masterTryPartialResynchronization rejects any
// non-negative offset, so no PSYNC is accepted against the second id.
void clearReplicationId2(void) {
    memset(server.replid2, '0', CONFIG_RUN_ID_SIZE);
    server.replid2[CONFIG_RUN_ID_SIZE] = '\0';
    server.second_replid_offset = -1;
}

// Moves the current id to the second slot and draws a new one. Example: at master_repl_offset
// 1000, second_replid_offset becomes 1001, and a replica that followed the old id up to 1000 can
// still continue with PSYNC.
void shiftReplicationId(void) {
    memcpy(server.replid2, server.replid, sizeof(server.replid));
    /* Offsets up to ours are valid under the old id; the next byte was never
     * sent under it. */
    server.second_replid_offset = server_repl.master_repl_offset + 1;
    changeReplicationId();
    serverLog(LL_WARNING, "Setting secondary replication ID to %s, valid up to offset: %lld. New replication ID is %s",
              server.replid2, server.second_replid_offset, server.replid);
}

// Creates an empty backlog. backlog_off is one past master_repl_offset, so the first byte fed is
// the backlog's first byte. Sizes below the minimum are raised, and the raised value is written
// back to the configuration.
void createReplicationBacklog(void) {
    serverAssert(server_repl.backlog == nullptr);
    if (server.repl_backlog_size < CONFIG_REPL_BACKLOG_MIN_SIZE) server.repl_backlog_size = CONFIG_REPL_BACKLOG_MIN_SIZE;
    server_repl.backlog_size = server.repl_backlog_size;
    server_repl.backlog = static_cast<char *>(zmalloc(server_repl.backlog_size));
    server_repl.backlog_histlen = 0;
    server_repl.backlog_idx = 0;
    server_repl.backlog_off = server_repl.master_repl_offset + 1;
}

// The configured size is updated even with no backlog allocated, so a later
// createReplicationBacklog uses it. The same size keeps the current contents.
void resizeReplicationBacklog(long long newsize) {
    if (newsize < CONFIG_REPL_BACKLOG_MIN_SIZE) newsize = CONFIG_REPL_BACKLOG_MIN_SIZE;
    server.repl_backlog_size = newsize;
    if (!server_repl.backlog || server_repl.backlog_size == newsize) return;
    /* The contents go: a replica that asks for them gets a full resync. */
    zfree(server_repl.backlog);
    server_repl.backlog_size = newsize;
    server_repl.backlog = static_cast<char *>(zmalloc(newsize));
    server_repl.backlog_histlen = 0;
    server_repl.backlog_idx = 0;
    server_repl.backlog_off = server_repl.master_repl_offset + 1;
}

// Only valid with no replicas attached. replicationFeedSlaves asserts that connected replicas
// imply a backlog.
void freeReplicationBacklog(void) {
    serverAssert(listLength(server.slaves) == 0);
    zfree(server_repl.backlog);
    server_repl.backlog = nullptr;
}

// Appends stream bytes to the circular backlog and advances master_repl_offset by len, even with
// no backlog allocated. Example: size 100, idx 90, 30 bytes fed: 10 go to positions 90..99, idx
// wraps to 0, 20 go to 0..19, histlen is capped at 100 and backlog_off becomes master_repl_offset
// - 99.
void feedReplicationBacklog(const void *ptr, size_t len) {
    const char *p = static_cast<const char *>(ptr);
    server_repl.master_repl_offset += len;
    if (!server_repl.backlog) return;
    long long size = server_repl.backlog_size;
    /* Only the last `size` bytes can stay. */
    if ((long long)len > size) {
        // Input longer than the backlog keeps only its last size bytes. Example: 250 bytes into a
        // 100-byte backlog skip the first 150, and the remaining 100 fill it completely.
        p += len - size;
        server_repl.backlog_histlen += len - size;
        len = size;
    }
    while (len) {
        size_t thislen = size - server_repl.backlog_idx;
        if (thislen > len) thislen = len;
        memcpy(server_repl.backlog + server_repl.backlog_idx, p, thislen);
        server_repl.backlog_idx += thislen;
        if (server_repl.backlog_idx == size) server_repl.backlog_idx = 0;
        len -= thislen;
        p += thislen;
        server_repl.backlog_histlen += thislen;
    }
    // Caps histlen at size after wraps, so backlog_off always names the oldest byte still held.
    if (server_repl.backlog_histlen > size) server_repl.backlog_histlen = size;
    server_repl.backlog_off = server_repl.master_repl_offset - server_repl.backlog_histlen + 1;
}

// Queues the backlog bytes from offset to the end into c's output buffer and returns how many. The
// caller must have checked that offset lies between backlog_off and backlog_off+histlen.
long long addReplyReplicationBacklog(client *c, long long offset) {
    serverLog(LL_DEBUG, "[PSYNC] Replica request offset: %lld", offset);
    if (server_repl.backlog_histlen == 0) {
        serverLog(LL_DEBUG, "[PSYNC] Backlog history len is zero");
        return 0;
    }
    long long size = server_repl.backlog_size;
    serverLog(LL_DEBUG, "[PSYNC] Backlog size: %lld", size);
    serverLog(LL_DEBUG, "[PSYNC] First byte: %lld", server_repl.backlog_off);
    serverLog(LL_DEBUG, "[PSYNC] History len: %lld", server_repl.backlog_histlen);
    serverLog(LL_DEBUG, "[PSYNC] Current index: %lld", server_repl.backlog_idx);

    long long skip = offset - server_repl.backlog_off;
    serverLog(LL_DEBUG, "[PSYNC] Skipping: %lld", skip);
    // Ring index of the oldest held byte. Example: size 100, idx 20, histlen 100 gives j = 20.
    long long j = (server_repl.backlog_idx + (size - server_repl.backlog_histlen)) % size;
    serverLog(LL_DEBUG, "[PSYNC] Index of first byte: %lld", j);
    // Continuing the example, offset = backlog_off + 30 gives skip 30, j = 50 and len 70.
    j = (j + skip) % size;
    long long len = server_repl.backlog_histlen - skip;
    serverLog(LL_DEBUG, "[PSYNC] Reply total length: %lld", len);
    long long total = len;
    while (len) {
        // The first chunk runs to the end of the ring (50 bytes, 50..99 in the example). After it
        // j restarts at 0 for the wrapped part (20 bytes, 0..19).
        long long thislen = (size - j) < len ? (size - j) : len;
        serverLog(LL_DEBUG, "[PSYNC] addReply() length: %lld", thislen);
        addReplyProto(c, server_repl.backlog + j, thislen);
        len -= thislen;
        j = 0;
    }
    return total;
}

/* ------------------------------------------------------------------------ */
/* Feeding the stream                                                       */
/* ------------------------------------------------------------------------ */

void replicationFeedSlaves(list *slaves, int dictid, robj **argv, int argc) {
    /* A replica relays its master's bytes instead, so that its offsets and id
     * stay the master's. */
    if (server.masterhost != nullptr || slaves == nullptr) return;
    // With neither backlog nor replicas nothing is encoded and master_repl_offset does not
    // advance.
    if (server_repl.backlog == nullptr && listLength(slaves) == 0) return;
    // Replicas without a backlog break this file's rule that syncCommand creates the backlog
    // before the first replica is served.
    serverAssert(!(listLength(slaves) != 0 && server_repl.backlog == nullptr));

    // Created on first use and emptied for every command, so only this command's bytes are fed.
    if (!feed_buffer) feed_buffer = sdsempty();
    sdsclear(feed_buffer);
    // SELECT is emitted only when the database differs from the last one sent; slaveseldb at -1
    // forces it. Example: dictid 3 prepends "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n".
    if (server_repl.slaveseldb != dictid) {
        char dbbuf[LONG_STR_SIZE];
        int dblen = ll2string(dbbuf, sizeof(dbbuf), dictid);
        feed_buffer = sdscatprintf(feed_buffer, "*2\r\n$6\r\nSELECT\r\n$%d\r\n%s\r\n", dblen, dbbuf);
        server_repl.slaveseldb = dictid;
    }
    feed_buffer = catRequestArgv(feed_buffer, argv, argc);
    // The backlog is fed first and advances the offset once. The same bytes then go to every
    // replica taking the stream.
    feedReplicationBacklog(feed_buffer, sdslen(feed_buffer));
    writeToAllTakers(feed_buffer, sdslen(feed_buffer));
    /* A huge value must not pin its size in the buffer for good. */
    if (sdsalloc(feed_buffer) > 64 * 1024) {
        // Dropped once it exceeds 64 KiB of allocation and created anew on the next call.
        sdsfree(feed_buffer);
        feed_buffer = nullptr;
    }
}

// A replica relays its master's bytes unchanged through its own backlog to its sub-replicas.
// Offsets therefore advance exactly as on the master. The list argument is ignored in favour of
// server.slaves.
void replicationFeedSlavesFromMasterStream(list *slaves, const char *buf, size_t buflen) {
    (void)slaves;
    // Advances master_repl_offset by the relayed length, keeping this server's offset equal to its
    // master's.
    feedReplicationBacklog(buf, buflen);
    writeToAllTakers(buf, buflen);
}

// MONITOR clients may always be written to. A replica may only once online and, after a diskless
// transfer, once its first ACK has arrived.
bool replicationReplicaMayWrite(client *c) {
    if (c->flags & CLIENT_MONITOR) return true;
    // Online replicas with online_on_ack still set are excluded: they have not yet acknowledged
    // loading the payload.
    return c->repl.sync_state == REPLICA_ONLINE && !c->repl.online_on_ack;
}

// Releases everything a replica client holds and removes it from server.slaves. Modules hear of it
// going offline only if it was online and not snapshot-only. A no-op for MONITOR clients.
void replicationFreeReplicaState(client *c) {
    if (c->flags & CLIENT_MONITOR) return;
    /* Offline is told only of a replica that was told online. */
    bool was_online = replicationReplicaMayWrite(c) && !(c->flags & CLIENT_SNAPSHOT_ONLY);
    // Releases the disk snapshot descriptor and any unsent preamble of an interrupted disk
    // transfer.
    if (c->repl.snapshot_fd != -1) {
        close(c->repl.snapshot_fd);
        c->repl.snapshot_fd = -1;
    }
    sdsfree(c->repl.snapshot_preamble);
    c->repl.snapshot_preamble = nullptr;
    sdsfree(c->repl.announced_addr);
    c->repl.announced_addr = nullptr;
    /* A target of the running diskless transfer drops out of it. */
    if (c->conn && server_repl.zdb_pipe_conns) {
        // Leaving a diskless transfer uncounts the client from the lagging targets, possibly
        // re-arming the pipe read, and clears its slot so the read handler skips it.
        for (int i = 0; i < server_repl.zdb_pipe_numconns; i++) {
            if (server_repl.zdb_pipe_conns[i] == c->conn) {
                zdbPipeWriteHandlerConnRemoved(c->conn);
                server_repl.zdb_pipe_conns[i] = nullptr;
                break;
            }
        }
    }
    // Clients not in server.slaves are simply not found.
    listNode *ln = listSearchKey(server.slaves, c);
    if (ln) listDelNode(server.slaves, ln);
    c->repl.sync_state = REPLICA_STATE_NONE;
    // Starts the idle clock the cron uses to free the backlog after repl_backlog_time_limit
    // without replicas.
    if (listLength(server.slaves) == 0) server_repl.no_slaves_since = server.unixtime;
    refreshGoodSlavesCount();
    if (was_online) moduleServerEvent(MODULE_EVENT_REPLICA_CHANGE, MODULE_SUBEVENT_REPLICA_OFFLINE);
}

char *replicationGetSlaveName(client *c) {
    static char buf[NET_ADDR_STR_LEN];
    char ip[NET_IP_STR_LEN];
    ip[0] = '\0';
    buf[0] = '\0';
    int port;
    // An announced address wins; the peer address is used only when none was announced and the
    // connection can report it.
    if (c->repl.announced_addr || (c->conn && connPeerToString(c->conn, ip, sizeof(ip), &port) != -1)) {
        const char *addr = c->repl.announced_addr ? c->repl.announced_addr : ip;
        if (c->repl.announced_port)
            anetFormatAddr(buf, sizeof(buf), addr, c->repl.announced_port);
        else
            snprintf(buf, sizeof(buf), "%s:<unknown-replica-port>", addr);
    } else {
        snprintf(buf, sizeof(buf), "client id #%llu", (unsigned long long)c->id);
    }
    return buf;
}

// Frees every replica. freeClient removes each node from server.slaves, after the iterator has
// already moved past it.
void disconnectSlaves(void) {
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li)) != nullptr) freeClient(static_cast<client *>(listNodeValue(ln)));
}

// Writes pending output synchronously to online, streaming replicas not marked for closing.
// Replicas still waiting for their first ACK are skipped.
void flushSlavesOutputBuffers(void) {
    forEachReplica([](client *slave) {
        if (slave->repl.sync_state == REPLICA_ONLINE && !slave->repl.online_on_ack && clientHasPendingReplies(slave) &&
            !(slave->flags & CLIENT_CLOSE_ASAP))
            writeToClient(slave, 0);
    });
}

/* ------------------------------------------------------------------------ */
/* SYNC and PSYNC                                                           */
/* ------------------------------------------------------------------------ */

void syncCommand(client *c) {
    // A client already flagged as a replica gets no answer to a repeated SYNC or PSYNC.
    if (c->flags & CLIENT_REPLICA) return;

    // PSYNC <id> <offset> FAILOVER comes from a master handing over to this replica. If the id
    // equals ours, this server stops being a replica and falls through to serve the sender as an
    // ordinary PSYNC client.
    if (c->argc > 3 && !strcasecmp(static_cast<const char *>(c->argv[0]->ptr), "psync") &&
        !strcasecmp(static_cast<const char *>(c->argv[3]->ptr), "failover")) {
        serverLog(LL_WARNING, "Failover request received for replid %s.", static_cast<const char *>(c->argv[1]->ptr));
        // Only a replica can take over, so a master answers with an error.
        if (!server.masterhost) {
            addReplyError(c, "PSYNC FAILOVER can't be sent to a master.");
            return;
        }
        if (!strcasecmp(static_cast<const char *>(c->argv[1]->ptr), server.replid)) {
            replicationUnsetMaster();
            sds client = catClientInfoString(sdsempty(), c);
            serverLog(LL_NOTICE, "MASTER MODE enabled (failover request from '%s')", client);
            sdsfree(client);
        } else {
            addReplyError(c, "PSYNC FAILOVER replid must match my replid.");
            return;
        }
    }

    // Any failover state, waiting or in progress, refuses new replicas.
    if (server_repl.failover_state != NO_FAILOVER) {
        addReplyError(c, "-NOMASTERLINK Can't SYNC while failing over");
        return;
    }
    // A replica serves sub-replicas only while streaming from its own master; otherwise it has no
    // consistent history to offer.
    if (server.masterhost && server_repl.repl_state != REPL_STATE_STREAMING) {
        addReplyError(c, "-NOMASTERLINK Can't SYNC while not connected with my master");
        return;
    }
    // Pending output would be interleaved with the +FULLRESYNC or +CONTINUE lines written straight
    // to the connection.
    if (clientHasPendingReplies(c)) {
        addReplyError(c, "SYNC and PSYNC are invalid with pending output");
        return;
    }

    serverLog(LL_NOTICE, "Replica %s asks for synchronization", replicationGetSlaveName(c));

    if (!strcasecmp(static_cast<const char *>(c->argv[0]->ptr), "psync")) {
        long long psync_offset;
        // A non-numeric offset is answered with an error reply and no resync starts.
        if (getLongLongFromObjectOrReply(c, c->argv[2], &psync_offset, nullptr) != C_OK) {
            serverLog(LL_WARNING, "Replica %s asks for synchronization but with a wrong offset",
                      replicationGetSlaveName(c));
            return;
        }
        // A partial resync leaves the client online and done. Every other path falls through to a
        // full resync.
        if (masterTryPartialResynchronization(c, psync_offset) == C_OK) {
            server_repl.stat_sync_partial_ok++;
            return;
        }
        const char *master_replid = static_cast<const char *>(c->argv[1]->ptr);
        // A '?' id is a deliberate full-resync request, so it is not counted as a failed partial
        // resync.
        if (master_replid[0] != '?') server_repl.stat_sync_partial_err++;
    } else {
        // Marks a plain SYNC client: it gets no +FULLRESYNC line, and the cron skips ack timeouts
        // for it.
        c->flags |= CLIENT_LEGACY_SYNC;
    }

    server_repl.stat_sync_full++;
    // Waiting for a snapshot child; until replicationSetupSlaveForFullResync it receives no
    // stream.
    c->repl.sync_state = REPLICA_WAIT_SNAPSHOT;
    if (server.repl_disable_tcp_nodelay) connDisableTcpNoDelay(c->conn);
    c->repl.snapshot_fd = -1;
    c->flags |= CLIENT_REPLICA;
    listAddNodeTail(server.slaves, c);

    if (listLength(server.slaves) == 1 && server_repl.backlog == nullptr) {
        /* A new history starts: nobody could continue the old one. */
        changeReplicationId();
        // The second id is cleared too, so no replica can continue any history from before this
        // backlog existed.
        clearReplicationId2();
        createReplicationBacklog();
        serverLog(LL_NOTICE, "Replication backlog created, my new replication IDs are '%s' and '%s'", server.replid,
                  server.replid2);
    }

    // A disk BGSAVE already running can serve this replica too. It copies the output buffer of a
    // replica in WAIT_SNAPSHOT_END, which holds every stream byte since the fork, and is announced
    // that replica's offset.
    if (server.child_type == CHILD_TYPE_ZDB && server.zdb_child_type == ZDB_CHILD_TYPE_DISK) {
        client *attach = nullptr;
        forEachReplica([&](client *slave) {
            if (attach || slave == c || slave->repl.sync_state != REPLICA_WAIT_SNAPSHOT_END) return;
            // A snapshot-only replica takes no stream, so its buffer lacks the stream bytes. Only
            // another snapshot-only client may attach to it.
            if ((slave->flags & CLIENT_SNAPSHOT_ONLY) && !(c->flags & CLIENT_SNAPSHOT_ONLY)) return;
            // The newcomer's capabilities must include all of the existing replica's. Example:
            // existing {EOF}, new {EOF, PSYNC2} attaches; existing {EOF, PSYNC2}, new {EOF} does
            // not.
            if ((c->repl.capabilities & slave->repl.capabilities) != slave->repl.capabilities) return;
            attach = slave;
        });
        if (attach) {
            // A snapshot-only newcomer takes no stream, so there is no buffer to copy.
            if (!(c->flags & CLIENT_SNAPSHOT_ONLY)) copyClientOutputBuffer(c, attach);
            replicationSetupSlaveForFullResync(c, attach->repl.fullsync_offset);
            serverLog(LL_NOTICE, "Waiting for end of BGSAVE for SYNC");
        } else {
            serverLog(LL_NOTICE, "Can't attach the replica to the current BGSAVE. Waiting for next BGSAVE for SYNC");
        }
    } else if (server.child_type == CHILD_TYPE_ZDB && server.zdb_child_type == ZDB_CHILD_TYPE_SOCKET) {
        // A socket child's targets are fixed at fork time, so this replica waits in WAIT_SNAPSHOT
        // for the next fork.
        serverLog(LL_NOTICE, "Current BGSAVE has socket target. Waiting for next BGSAVE for SYNC");
    } else {
        // With a diskless delay the fork is left to replicationStartPendingFork in the cron, so
        // more replicas can share one transfer.
        if (server.repl_diskless_sync && (c->repl.capabilities & REPLICA_CAPA_EOF) &&
            server.repl_diskless_sync_delay) {
            serverLog(LL_NOTICE, "Delay next BGSAVE for diskless SYNC");
        } else if (!hasActiveChildProcess()) {
            // The fork starts now, with this replica's capabilities deciding between socket and
            // disk target.
            startBgsaveForReplication(c->repl.capabilities);
        } else {
            serverLog(LL_NOTICE,
                      "No BGSAVE in progress, but another BG operation is active. BGSAVE for replication delayed");
        }
    }
}

// Forks a snapshot child for the replicas in WAIT_SNAPSHOT. The target is sockets only if diskless
// sync is on and every waiting replica supports EOF-marked payloads. On failure those replicas are
// dropped with an error; on a disk save they are announced +FULLRESYNC after the fork.
int startBgsaveForReplication(int mincapa) {
    int socket_target = server.repl_diskless_sync && (mincapa & REPLICA_CAPA_EOF);
    serverLog(LL_NOTICE, "Starting BGSAVE for SYNC with target: %s", socket_target ? "replicas sockets" : "disk");

    int retval;
    // No save info (no stream database known) means no snapshot can carry a resumable offset, so
    // the attempt fails.
    zdbSaveInfo rsi, *rsiptr = replicationPopulateSaveInfo(&rsi);
    if (rsiptr) {
        if (socket_target) {
            retval = zdbSaveToSlavesSockets(rsiptr);
        } else {
            retval = zdbSaveBackground(server.zdb_filename, rsiptr);
            // Flags the file as made for replication so the cron may delete it on a server without
            // persistence.
            if (retval == C_OK && server.zdb_del_sync_files) server_repl.zdb_file_for_replication = 1;
        }
    } else {
        serverLog(LL_WARNING,
                  "BGSAVE for replication: replication information not available, can't generate the ZDB file right "
                  "now. Try later.");
        retval = C_ERR;
    }

    if (retval == C_ERR) {
        serverLog(LL_WARNING, "BGSAVE for replication failed");
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li)) != nullptr) {
            client *slave = static_cast<client *>(listNodeValue(ln));
            // Only replicas waiting for this fork are dropped. Those already attached to a running
            // child keep it.
            if (slave->repl.sync_state != REPLICA_WAIT_SNAPSHOT) continue;
            slave->repl.sync_state = REPLICA_STATE_NONE;
            slave->flags &= ~CLIENT_REPLICA;
            listDelNode(server.slaves, ln);
            addReplyError(slave, "BGSAVE failed, replication can't continue");
            // The error is delivered before the connection closes; the client is no longer in
            // server.slaves.
            slave->flags |= CLIENT_CLOSE_AFTER_REPLY;
        }
        return retval;
    }

    // Socket targets were announced before the fork. Disk targets are announced now, still before
    // any new stream byte is fed.
    if (!socket_target) {
        forEachReplica([](client *slave) {
            if (slave->repl.sync_state == REPLICA_WAIT_SNAPSHOT)
                replicationSetupSlaveForFullResync(slave, getPsyncInitialOffset());
        });
    }
    // A new snapshot forgets which scripts replicas were recorded as knowing.
    replicationScriptCacheFlush();
    return retval;
}

// Starts the pending snapshot for replicas in WAIT_SNAPSHOT when no child runs. In diskless mode
// it waits until the longest-idle waiter has been idle for repl_diskless_sync_delay. mincapa is
// the intersection of their capabilities: {EOF, PSYNC2} and {EOF} give {EOF}, so a socket target
// stays possible.
void replicationStartPendingFork(void) {
    if (hasActiveChildProcess()) return;
    int idle, max_idle = 0, slaves_waiting = 0, mincapa = -1;
    forEachReplica([&](client *slave) {
        if (slave->repl.sync_state != REPLICA_WAIT_SNAPSHOT) return;
        idle = (int)(server.unixtime - slave->last_interaction);
        if (idle > max_idle) max_idle = idle;
        slaves_waiting++;
        mincapa = mincapa == -1 ? slave->repl.capabilities : (mincapa & slave->repl.capabilities);
    });
    // Disk mode starts at once; diskless mode waits out the delay to batch replicas.
    if (slaves_waiting && (!server.repl_diskless_sync || max_idle >= server.repl_diskless_sync_delay))
        startBgsaveForReplication(mincapa);
}

// Handles the end of a snapshot child for the replicas in WAIT_SNAPSHOT_END. A failure drops them;
// a socket transfer leaves them online awaiting their ACK; a disk save starts sending the file.
// Replicas still in WAIT_SNAPSHOT get a new fork at the end.
void updateSlavesWaitingBgsave(int bgsaveerr, int type) {
    // Socket transfer state is torn down first, so the next diskless fork can start.
    if (type == ZDB_CHILD_TYPE_SOCKET) closeZdbPipes();
    if (server.slaves == nullptr) return; /* a snapshot child outside a running server */
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *slave = static_cast<client *>(listNodeValue(ln));
        if (slave->repl.sync_state != REPLICA_WAIT_SNAPSHOT_END) continue;
        // A failed child means the payload they received, or would receive, is unusable.
        if (bgsaveerr != C_OK) {
            freeClientAsync(slave);
            serverLog(LL_WARNING, "SYNC failed. BGSAVE child returned an error");
            continue;
        }
        if (type == ZDB_CHILD_TYPE_SOCKET) {
            serverLog(LL_NOTICE,
                      "Streamed ZDB transfer with replica %s succeeded (socket). Waiting for REPLCONF ACK from slave "
                      "to enable streaming",
                      replicationGetSlaveName(slave));
            /* Online, but the stream flows only once the replica acknowledges
             * that it loaded the payload: before that it could not tell the
             * stream from the payload's tail. */
            slave->repl.sync_state = REPLICA_ONLINE;
            // Set together with REPLICA_ONLINE: the replica counts as online, but
            // replicationReplicaMayWrite holds the stream back until its first ACK reaches
            // replconfCommand.
            slave->repl.online_on_ack = true;
            slave->repl.acked_time = server.unixtime;
            continue;
        }
        struct stat buf;
        // Each replica opens the file itself, so sendBulkToSlave's pread offsets stay per replica.
        slave->repl.snapshot_fd = open(server.zdb_filename, O_RDONLY | O_CLOEXEC);
        if (slave->repl.snapshot_fd == -1 || fstat(slave->repl.snapshot_fd, &buf) == -1) {
            freeClientAsync(slave);
            serverLog(LL_WARNING, "SYNC failed. Can't open/stat DB after BGSAVE: %s", strerror(errno));
            continue;
        }
        slave->repl.snapshot_sent = 0;
        slave->repl.snapshot_size = buf.st_size;
        slave->repl.sync_state = REPLICA_SEND_SNAPSHOT;
        // The preamble announces the exact file size, matching the "$<count>" line that
        // replicaParseBulkLine reads on the replica side.
        slave->repl.snapshot_preamble = sdscatprintf(sdsempty(), "$%lld\r\n", (long long)buf.st_size);
        connSetWriteHandler(slave->conn, nullptr);
        // Failing to install the handler drops the replica instead of leaving it stuck in
        // REPLICA_SEND_SNAPSHOT.
        if (connSetWriteHandler(slave->conn, sendBulkToSlave) == C_ERR) {
            freeClientAsync(slave);
            continue;
        }
    }
    // Replicas that arrived while this child ran are served by the next fork.
    replicationStartPendingFork();
}

// Fills rsi with the stream database and offset a snapshot should record. A master with a backlog
// uses the last SELECTed database (0 if none). A replica uses its master link or cached master.
// Any other case returns null, and no snapshot for replication can be made.
zdbSaveInfo *replicationPopulateSaveInfo(zdbSaveInfo *rsi) {
    zdbSaveInfo init = ZDB_SAVE_INFO_INIT;
    *rsi = init;
    if (!server.masterhost && server_repl.backlog) {
        rsi->repl_stream_db = server_repl.slaveseldb == -1 ? 0 : server_repl.slaveseldb;
    } else if (server_repl.master) {
        rsi->repl_stream_db = server_repl.master->db->id;
    } else if (server_repl.cached_master) {
        rsi->repl_stream_db = server_repl.cached_master->db->id;
    } else {
        return nullptr;
    }
    // The offset stored is master_repl_offset at save time, which is also what +FULLRESYNC
    // announces.
    rsi->repl_offset = server_repl.master_repl_offset;
    return rsi;
}

// On a replica loading its own snapshot, restores the id and offset it recorded and builds a
// cached master from them. This lets the next connection to the master try PSYNC instead of a full
// resync.
void replicationRestoreFromSaveInfo(const zdbSaveInfo *rsi, bool from_aof) {
    (void)from_aof;
    // Masters ignore this, as do files without an id, offset or stream database.
    if (!server.masterhost || !rsi->repl_id_is_set || rsi->repl_offset == -1 || rsi->repl_stream_db == -1) return;
    /* The file is ours but not beyond doubt: a database out of range makes
     * the resumption worthless, not the server unsafe. */
    if (rsi->repl_stream_db < 0 || rsi->repl_stream_db >= server.dbnum || rsi->repl_offset < 0) return;
    // Copies the recorded id whole and terminates it, whatever the file held.
    memcpy(server.replid, rsi->repl_id, sizeof(server.replid));
    server.replid[CONFIG_RUN_ID_SIZE] = '\0';
    server_repl.master_repl_offset = rsi->repl_offset;
    replicationCacheMasterUsingMyself();
    // The cached master starts in the database the stream had selected, so later stream commands
    // without SELECT apply to the right one.
    if (server_repl.cached_master) selectDb(server_repl.cached_master, rsi->repl_stream_db);
}

/* ------------------------------------------------------------------------ */
/* REPLCONF, WAIT, ROLE                                                     */
/* ------------------------------------------------------------------------ */

void replconfCommand(client *c) {
    // Options come in name/value pairs after the command name, so argc must be odd. Example:
    // REPLCONF listening-port 6380 capa eof has argc 5.
    if ((c->argc % 2) == 0) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // Pairs are applied in order. An error in a later pair leaves earlier ones applied but sends
    // no +OK.
    for (int j = 1; j < c->argc; j += 2) {
        const char *opt = static_cast<const char *>(c->argv[j]->ptr);
        if (!strcasecmp(opt, "listening-port")) {
            long port;
            if (getLongFromObjectOrReply(c, c->argv[j + 1], &port, nullptr) != C_OK) return;
            c->repl.announced_port = (int)port;
        } else if (!strcasecmp(opt, "ip-address")) {
            sds addr = static_cast<sds>(c->argv[j + 1]->ptr);
            // Accepted only below NET_HOST_STR_LEN bytes; the previous announced address is
            // replaced.
            if (sdslen(addr) < NET_HOST_STR_LEN) {
                sdsfree(c->repl.announced_addr);
                c->repl.announced_addr = sdsdup(addr);
            } else {
                addReplyErrorFormat(c, "REPLCONF ip-address provided by replica instance is too long: %zd bytes",
                                    sdslen(addr));
                return;
            }
        } else if (!strcasecmp(opt, "capa")) {
            const char *capa = static_cast<const char *>(c->argv[j + 1]->ptr);
            // Unknown capabilities are ignored silently, so a replica may announce ones this
            // master lacks.
            if (!strcasecmp(capa, "eof"))
                c->repl.capabilities |= REPLICA_CAPA_EOF;
            else if (!strcasecmp(capa, "psync2"))
                c->repl.capabilities |= REPLICA_CAPA_PSYNC2;
        } else if (!strcasecmp(opt, "ack")) {
            /* Only from a replica, and never answered: the master link
             * suppresses replies anyway. */
            if (!isReplica(c)) return;
            long long offset;
            // An unparsable offset is dropped silently.
            if (getLongLongFromObject(c->argv[j + 1], &offset) != C_OK) return;
            // The acked offset only grows, so a stale or reordered ACK cannot move it back.
            if (offset > c->repl.acked_offset) c->repl.acked_offset = offset;
            // The ack time moves even when the offset does not, keeping a replica with no new data
            // from timing out.
            c->repl.acked_time = server.unixtime;
            /* The child may have exited already; whoever waits for it goes on. */
            if (server.child_type == CHILD_TYPE_ZDB && c->repl.sync_state == REPLICA_WAIT_SNAPSHOT_END)
                checkChildrenDone();
            // The first ACK after a diskless load turns on the stream that piled up in the output
            // buffer during the transfer.
            if (c->repl.online_on_ack && c->repl.sync_state == REPLICA_ONLINE) putSlaveOnline(c);
            return;
        } else if (!strcasecmp(opt, "getack")) {
            // GETACK arrives from this server's own master. It is answered with an ACK only while
            // that link exists.
            if (server.masterhost && server_repl.master) replicationSendAck();
            return;
        } else if (!strcasecmp(opt, "zdb-only")) {
            long zdb_only;
            // Only 0 or 1; anything else gets an error reply.
            if (getRangeLongFromObjectOrReply(c, c->argv[j + 1], 0, 1, &zdb_only, nullptr) != C_OK) return;
            if (zdb_only)
                c->flags |= CLIENT_SNAPSHOT_ONLY;
            else
                c->flags &= ~CLIENT_SNAPSHOT_ONLY;
        } else {
            addReplyErrorFormat(c, "Unrecognized REPLCONF option: %s", opt);
            return;
        }
    }
    // One +OK covers all pairs; ACK and GETACK returned earlier without a reply.
    addReply(c, shared.ok);
}

// Counts online replicas whose last ACK is within repl_min_slaves_max_lag seconds. Example: max
// lag 10, now 1000, ack at 992 gives lag 8, which counts. Skipped when the min-replicas check is
// off.
void refreshGoodSlavesCount(void) {
    if (!server.repl_min_slaves_to_write || !server.repl_min_slaves_max_lag) return;
    int good = 0;
    forEachReplica([&](client *slave) {
        time_t lag = server.unixtime - slave->repl.acked_time;
        if (slave->repl.sync_state == REPLICA_ONLINE && lag <= server.repl_min_slaves_max_lag) good++;
    });
    server_repl.good_slaves_count = good;
}

// Only a master with both min-replicas settings enabled can be short of replicas. The count is the
// cached value refreshed by the cron and replica state changes.
bool replicationTooFewGoodReplicas(void) {
    return server.masterhost == nullptr && server.repl_min_slaves_to_write && server.repl_min_slaves_max_lag &&
           server_repl.good_slaves_count < server.repl_min_slaves_to_write;
}

// Online replicas whose acked offset reached offset. WAIT and processClientsWaitingReplicas use
// this count.
int replicationCountAcksByOffset(long long offset) {
    int count = 0;
    forEachReplica([&](client *slave) {
        if (slave->repl.sync_state == REPLICA_ONLINE && slave->repl.acked_offset >= offset) count++;
    });
    return count;
}

// Only raises a flag: replicationBeforeSleep sends a single GETACK for all requests made in one
// event-loop iteration.
void replicationRequestAckFromSlaves(void) { server_repl.get_ack_from_slaves = 1; }

// Blocks until numreplicas replicas acknowledge everything this client had written (its woff), or
// until the timeout. Replies with the count reached.
void waitCommand(client *c) {
    if (server.masterhost) {
        addReplyError(c,
                      "WAIT cannot be used with replica instances. Please also note that since Zolva 4.0 if a replica "
                      "is configured to be writable (which is not the default) writes to replicas are just local and "
                      "are not propagated.");
        return;
    }
    long numreplicas;
    long long timeout;
    if (getLongFromObjectOrReply(c, c->argv[1], &numreplicas, nullptr) != C_OK) return;
    if (getTimeoutFromObjectOrReply(c, c->argv[2], &timeout, UNIT_MILLISECONDS) != C_OK) return;

    long long offset = c->woff;
    int ackreplicas = replicationCountAcksByOffset(offset);
    // Already satisfied, or a client that may not block (in MULTI or denied blocking), gets the
    // current count at once.
    if (ackreplicas >= numreplicas || (c->flags & (CLIENT_MULTI | CLIENT_DENY_BLOCKING))) {
        addReplyLongLong(c, ackreplicas);
        return;
    }
    c->bpop.timeout = timeout;
    c->bpop.reploffset = offset;
    c->bpop.numreplicas = (int)numreplicas;
    // Newest waiters go first, so processClientsWaitingReplicas visits them from newest to oldest.
    listAddNodeHead(server_repl.clients_waiting_acks, c);
    blockClient(c, BLOCKED_WAIT);
    // A GETACK makes replicas report their offsets promptly instead of at their own pace.
    replicationRequestAckFromSlaves();
}

// The client must be in the waiting list; the assertion stops on a missing entry.
void unblockClientWaitingReplicas(client *c) {
    listNode *ln = listSearchKey(server_repl.clients_waiting_acks, c);
    serverAssert(ln != nullptr);
    listDelNode(server_repl.clients_waiting_acks, ln);
}

// Unblocks WAIT clients whose requirement is now met, replying with the number of replicas
// counted. Example: a client waiting at offset 500 for 2 is met with 3 replicas. A later client
// waiting at offset 400 for 2 is then released with 3 without recounting.
void processClientsWaitingReplicas(void) {
    long long last_offset = 0;
    int last_numreplicas = 0;
    listIter li;
    listNode *ln;
    listRewind(server_repl.clients_waiting_acks, &li);
    while ((ln = listNext(&li)) != nullptr) {
        // Unblocking removes the current node from the list after the iterator has moved past it.
        client *c = static_cast<client *>(listNodeValue(ln));
        /* A requirement met for a later offset with as many replicas is
         * met for this one too. */
        if (last_offset && last_offset >= c->bpop.reploffset && last_numreplicas >= c->bpop.numreplicas) {
            unblockClient(c);
            addReplyLongLong(c, last_numreplicas);
            continue;
        }
        // Only a satisfied client updates the shortcut values; an unsatisfied one stays blocked.
        int numreplicas = replicationCountAcksByOffset(c->bpop.reploffset);
        if (numreplicas >= c->bpop.numreplicas) {
            last_offset = c->bpop.reploffset;
            last_numreplicas = numreplicas;
            unblockClient(c);
            addReplyLongLong(c, numreplicas);
        }
    }
}

// A master answers ["master", offset, [[ip, port, acked offset], ...]]. A replica answers
// ["slave", master host, master port, link state, applied offset, or -1 without a master link].
void roleCommand(client *c) {
    if (server.masterhost == nullptr) {
        addReplyArrayLen(c, 3);
        addReplyBulkCBuffer(c, "master", 6);
        addReplyLongLong(c, server_repl.master_repl_offset);
        // The replica count is deferred because replicas that are not online, or have no readable
        // address, are left out.
        void *mbcount = addReplyDeferredLen(c);
        long slaves = 0;
        forEachReplica([&](client *slave) {
            char ip[NET_IP_STR_LEN];
            if (slave->repl.sync_state != REPLICA_ONLINE) return;
            if (!replicaAddress(slave, ip, sizeof(ip))) return;
            addReplyArrayLen(c, 3);
            addReplyBulkCString(c, ip);
            // Port and acked offset are sent as bulk strings, not integers.
            addReplyBulkLongLong(c, slave->repl.announced_port);
            addReplyBulkLongLong(c, slave->repl.acked_offset);
            slaves++;
        });
        setDeferredArrayLen(c, mbcount, slaves);
        return;
    }
    addReplyArrayLen(c, 5);
    addReplyBulkCBuffer(c, "slave", 5);
    addReplyBulkCString(c, server.masterhost);
    addReplyLongLong(c, server.masterport);
    addReplyBulkCString(c, replicationStateName(server_repl.repl_state));
    addReplyLongLong(c, server_repl.master ? server_repl.master->repl.applied_offset : -1);
}

/* ------------------------------------------------------------------------ */
/* Replication script cache                                                 */
/* ------------------------------------------------------------------------ */

void replicationScriptCacheInit(void) {
    // The dict answers membership and owns the sds keys. The FIFO list holds the same pointers in
    // insertion order, newest at the head, for eviction.
    server_repl.repl_scriptcache_dict = dictCreate(&replScriptCacheDictType, nullptr);
    server_repl.repl_scriptcache_fifo = listCreate();
}

void replicationScriptCacheFlush(void) {
    // The dict is emptied first, freeing the keys the list also points to, and then the list is
    // replaced by a new empty one.
    dictEmpty(server_repl.repl_scriptcache_dict, nullptr);
    listRelease(server_repl.repl_scriptcache_fifo);
    server_repl.repl_scriptcache_fifo = listCreate();
}

// Records a script digest as known to replicas, keeping at most REPL_SCRIPT_CACHE_MAX entries by
// evicting the oldest.
void replicationScriptCacheAdd(sds sha1) {
    if (listLength(server_repl.repl_scriptcache_fifo) == REPL_SCRIPT_CACHE_MAX) {
        listNode *ln = listLast(server_repl.repl_scriptcache_fifo);
        sds oldest = static_cast<sds>(listNodeValue(ln));
        // Deleting from the dict frees the key, so the list node is removed without touching its
        // now-freed value.
        dictDelete(server_repl.repl_scriptcache_dict, oldest); /* frees the key */
        listDelNode(server_repl.repl_scriptcache_fifo, ln);
    }
    sds key = sdsdup(sha1);
    // A digest already present leaves the cache unchanged, and the copy is freed.
    if (dictAdd(server_repl.repl_scriptcache_dict, key, nullptr) != DICT_OK) {
        sdsfree(key);
        return;
    }
    listAddNodeHead(server_repl.repl_scriptcache_fifo, key);
}

// Lookups ignore case, like the dict's compare function.
int replicationScriptCacheExists(sds sha1) { return dictFind(server_repl.repl_scriptcache_dict, sha1) != nullptr; }

/* ------------------------------------------------------------------------ */
/* FAILOVER                                                                 */
/* ------------------------------------------------------------------------ */

const char *getFailoverStateString(void) {
    // These strings appear as master_failover_state in INFO.
    switch (server_repl.failover_state) {
    case NO_FAILOVER: return "no-failover";
    case FAILOVER_IN_PROGRESS: return "failover-in-progress";
    case FAILOVER_WAIT_FOR_SYNC: return "waiting-for-sync";
    default: return "unknown";
    }
}

void clearFailoverState(void) {
    server_repl.failover_end_time = 0;
    server_repl.force_failover = 0;
    zfree(server_repl.target_replica_host);
    server_repl.target_replica_host = nullptr;
    server_repl.target_replica_port = 0;
    server_repl.failover_state = NO_FAILOVER;
    // Resumes the writes failoverCommand paused.
    unpauseClients();
}

// Cancels any failover. One already in progress (this server was set to replicate its target) is
// turned back into a master first; then the state is cleared and writes resume.
void abortFailover(const char *err) {
    if (server_repl.failover_state == NO_FAILOVER) return;
    if (server_repl.target_replica_host)
        serverLog(LL_NOTICE, "FAILOVER to %s:%d aborted: %s", server_repl.target_replica_host,
                  server_repl.target_replica_port, err);
    else
        serverLog(LL_NOTICE, "FAILOVER to any replica aborted: %s", err);
    if (server_repl.failover_state == FAILOVER_IN_PROGRESS) replicationUnsetMaster();
    clearFailoverState();
}

void failoverCommand(client *c) {
    if (server.cluster_enabled) {
        addReplyError(c, "FAILOVER not allowed in cluster mode. Use CLUSTER FAILOVER command instead.");
        return;
    }
    // ABORT is accepted only alone and only while a failover is active.
    if (c->argc == 2 && !strcasecmp(static_cast<const char *>(c->argv[1]->ptr), "abort")) {
        if (server_repl.failover_state == NO_FAILOVER) {
            addReplyError(c, "No failover in progress.");
            return;
        }
        abortFailover("Failover manually aborted");
        addReply(c, shared.ok);
        return;
    }

    // The zero and null defaults double as "not given yet", so each option is accepted once; a
    // repeated one is a syntax error.
    long timeout_in_ms = 0;
    int force_flag = 0;
    long port = 0;
    char *host = nullptr;
    for (int j = 1; j < c->argc; j++) {
        const char *arg = static_cast<const char *>(c->argv[j]->ptr);
        bool more = j + 1 < c->argc;
        // A TIMEOUT of zero or below is refused.
        if (!strcasecmp(arg, "timeout") && more && timeout_in_ms == 0) {
            if (getLongFromObjectOrReply(c, c->argv[j + 1], &timeout_in_ms, nullptr) != C_OK) return;
            if (timeout_in_ms <= 0) {
                addReplyError(c, "FAILOVER timeout must be greater than 0");
                return;
            }
            j++;
        } else if (!strcasecmp(arg, "to") && j + 2 < c->argc && !host) {
            // The port is parsed first, so a bad port leaves host unset. host points into the
            // argument and is copied only once accepted.
            if (getLongFromObjectOrReply(c, c->argv[j + 2], &port, nullptr) != C_OK) return;
            host = static_cast<char *>(c->argv[j + 1]->ptr);
            j += 2;
        } else if (!strcasecmp(arg, "force") && !force_flag) {
            // FORCE takes no value.
            force_flag = 1;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    // Arguments are parsed before state is checked, so syntax errors are reported first.
    if (server_repl.failover_state != NO_FAILOVER) {
        addReplyError(c, "FAILOVER already in progress.");
        return;
    }
    if (server.masterhost) {
        addReplyError(c, "FAILOVER is not valid when server is a replica.");
        return;
    }
    if (listLength(server.slaves) == 0) {
        addReplyError(c, "FAILOVER requires connected replicas.");
        return;
    }
    // FORCE needs a timeout to expire and a host to switch to without a caught-up replica.
    if (force_flag && (!timeout_in_ms || !host)) {
        addReplyError(c, "FAILOVER with force option requires both a timeout and target HOST and IP.");
        return;
    }

    if (host) {
        client *replica = nullptr;
        forEachReplica([&](client *slave) {
            if (!replica && replicaMatches(slave, host, port)) replica = slave;
        });
        if (!replica) {
            addReplyError(c, "FAILOVER target HOST and PORT is not a replica.");
            return;
        }
        // The target must be fully online, since its acked offset is what decides the switch.
        if (replica->repl.sync_state != REPLICA_ONLINE) {
            addReplyError(c, "FAILOVER target replica is not online.");
            return;
        }
        server_repl.target_replica_host = zstrdup(host);
        server_repl.target_replica_port = (int)port;
        serverLog(LL_NOTICE, "FAILOVER requested to %s:%ld.", host, port);
    } else {
        serverLog(LL_NOTICE, "FAILOVER requested to any replica.");
    }

    long long now = mstime();
    // The deadline is absolute, in milliseconds, and compared with mstime() by
    // updateFailoverStatus.
    if (timeout_in_ms) server_repl.failover_end_time = now + timeout_in_ms;
    server_repl.force_failover = force_flag;
    server_repl.failover_state = FAILOVER_WAIT_FOR_SYNC;
    /* Writes stop so that the replica can catch up with a fixed offset. */
    pauseClients(LLONG_MAX, CLIENT_PAUSE_WRITE);
    // The failover runs from the cron and before-sleep hooks from here. +OK means only that it
    // started.
    addReply(c, shared.ok);
}

/* ------------------------------------------------------------------------ */
/* Cron and the before-sleep duties                                         */
/* ------------------------------------------------------------------------ */

void replicationBeforeSleep(void) {
    // Acks that arrived during this event-loop iteration may release WAIT clients.
    if (listLength(server_repl.clients_waiting_acks)) processClientsWaitingReplicas();
    // GETACK enters the stream and moves the offset, so it is held back while clients are paused.
    // The flag stays set until writes resume.
    if (server_repl.get_ack_from_slaves && !areClientsPaused()) {
        robj *argv[3];
        argv[0] = createStringObject("REPLCONF", 8);
        argv[1] = createStringObject("GETACK", 6);
        argv[2] = createStringObject("*", 1);
        // Passing the current slaveseldb as the database means no SELECT is added before GETACK.
        replicationFeedSlaves(server.slaves, server_repl.slaveseldb, argv, 3);
        for (robj *o : argv) decrRefCount(o);
        server_repl.get_ack_from_slaves = 0;
    }
    updateFailoverStatus();
}

// Periodic master- and replica-side duties. Each run counts one loop, and repl_ping_slave_period
// is measured in these loops: with period 10, pings go out on loops 0, 10, 20 and so on.
void replicationCron(void) {
    static long long replication_cron_loops = 0;

    // Checked here too, so a failover timeout expires even when nothing else wakes the server.
    updateFailoverStatus();
    if (server.masterhost) replicationReplicaCron();

    /* Pings enter the stream, so that replicas can tell a silent master from
     * a dead one; not while a failover holds the offset still. */
    if (server.repl_ping_slave_period && (replication_cron_loops % server.repl_ping_slave_period) == 0 &&
        listLength(server.slaves)) {
        // Pings are skipped only while a failover with a timeout has writes paused, so the
        // target's offset can match.
        bool failover_holding = server_repl.failover_end_time && areClientsPaused();
        if (!failover_holding) {
            robj *ping_argv[1] = {createStringObject("PING", 4)};
            replicationFeedSlaves(server.slaves, server_repl.slaveseldb, ping_argv, 1);
            decrRefCount(ping_argv[0]);
        }
    }

    /* Replicas waiting for a snapshot get a newline that keeps their link
     * alive without entering the stream. */
    forEachReplica([](client *slave) {
        // Pre-sync replicas get a newline, which the replica's parsers take as a keep-alive. A
        // socket transfer is excluded because the newline would land inside the payload.
        bool is_presync = slave->repl.sync_state == REPLICA_WAIT_SNAPSHOT ||
                          (slave->repl.sync_state == REPLICA_WAIT_SNAPSHOT_END &&
                           server.zdb_child_type != ZDB_CHILD_TYPE_SOCKET);
        if (is_presync && slave->conn) {
            // The result is ignored; a broken link shows up through other paths.
            if (connWrite(slave->conn, "\n", 1) == -1) { /* the cron will see it fail */
            }
        }
    });

    if (listLength(server.slaves)) {
        listIter li;
        listNode *ln;
        listRewind(server.slaves, &li);
        while ((ln = listNext(&li)) != nullptr) {
            client *slave = static_cast<client *>(listNodeValue(ln));
            if (slave->repl.sync_state == REPLICA_ONLINE) {
                // Plain SYNC clients never acknowledge, so they are exempt from the ack timeout.
                if (slave->flags & CLIENT_LEGACY_SYNC) continue;
                // Includes replicas waiting for their first ACK after a diskless load: acked_time
                // was set when the transfer ended, so they must ACK within repl_timeout.
                if ((server.unixtime - slave->repl.acked_time) > server.repl_timeout) {
                    serverLog(LL_WARNING, "Disconnecting timedout replica (streaming sync): %s",
                              replicationGetSlaveName(slave));
                    freeClient(slave);
                    continue;
                }
            }
            // last_partial_write is non-zero only while a diskless target has part of a chunk
            // pending, so only a stalled write is timed out.
            if (slave->repl.sync_state == REPLICA_WAIT_SNAPSHOT_END &&
                server.zdb_child_type == ZDB_CHILD_TYPE_SOCKET && slave->repl.last_partial_write &&
                (server.unixtime - slave->repl.last_partial_write) > server.repl_timeout) {
                serverLog(LL_WARNING, "Disconnecting timedout replica (full sync): %s", replicationGetSlaveName(slave));
                freeClient(slave);
            }
        }
    }

    // A master alone for longer than repl_backlog_time_limit frees its backlog; a zero limit
    // disables this.
    if (listLength(server.slaves) == 0 && server.repl_backlog_time_limit && server_repl.backlog &&
        server.masterhost == nullptr) {
        time_t idle = server.unixtime - server_repl.no_slaves_since;
        if (idle > server.repl_backlog_time_limit) {
            /* Nobody can continue the history we no longer keep. */
            changeReplicationId();
            // Both ids change with the backlog gone, so no returning replica can ask for history
            // that no longer exists.
            clearReplicationId2();
            freeReplicationBacklog();
            serverLog(LL_NOTICE, "Replication backlog freed after %d seconds without connected replicas.",
                      (int)server.repl_backlog_time_limit);
        }
    }

    // With no replicas and no AOF, no one needs the record of scripts already propagated.
    if (listLength(server.slaves) == 0 && server_aof.state == AOF_OFF &&
        listLength(server_repl.repl_scriptcache_fifo) != 0)
        replicationScriptCacheFlush();

    // Starts any delayed diskless fork whose delay has expired.
    replicationStartPendingFork();

    /* A file made only to feed replicas of a persistence-less server goes. */
    if (server_repl.zdb_file_for_replication && server.zdb_del_sync_files && server.saveparamslen == 0 &&
        server_aof.state == AOF_OFF && !hasActiveChildProcess()) {
        // The file is kept while any replica may still read it: waiting for a snapshot, waiting
        // for its end, or being sent one.
        bool in_use = false;
        forEachReplica([&](client *slave) {
            if (slave->repl.sync_state == REPLICA_WAIT_SNAPSHOT || slave->repl.sync_state == REPLICA_WAIT_SNAPSHOT_END ||
                slave->repl.sync_state == REPLICA_SEND_SNAPSHOT)
                in_use = true;
        });
        if (!in_use) {
            serverLog(LL_NOTICE, "Removing the ZDB file used to feed replicas in a persistence-less instance");
            // Opened before the unlink so the last close, and with it the release of the file's
            // blocks, can be handed to a background close job instead of this thread.
            int fd = open(server.zdb_filename, O_RDONLY | O_NONBLOCK);
            unlink(server.zdb_filename);
            if (fd != -1) bioCreateCloseJob(fd);
            server_repl.zdb_file_for_replication = 0;
        }
    }

    // Refreshed every run so replicas that stop acking drop out of the good count as their lag
    // grows.
    refreshGoodSlavesCount();
    replication_cron_loops++;
}

/* ------------------------------------------------------------------------ */
/* INFO                                                                     */
/* ------------------------------------------------------------------------ */

sds genReplicationInfoString(sds info) {
    // Builds the replication section of INFO: the role, replica-side link and transfer fields on a
    // replica, the replica list on both roles, then ids, offsets and backlog figures.
    info = infoAppendFields(info, {{"role", server.masterhost ? "slave" : "master"}});
    if (server.masterhost) {
        client *link = server_repl.master ? server_repl.master : server_repl.cached_master;
        // Offsets come from the live master link or, failing that, the cached master; 1 is
        // reported when there is neither.
        long long slave_read_repl_offset = link ? link->repl.read_offset : 1;
        long long slave_repl_offset = link ? link->repl.applied_offset : 1;
        bool up = server_repl.repl_state == REPL_STATE_STREAMING;
        info = infoAppendFields(
            info, {
                      {"master_host", server.masterhost},
                      {"master_port", server.masterport},
                      {"master_link_status", up ? "up" : "down"},
                      {"master_last_io_seconds_ago",
                       server_repl.master ? (long long)(server.unixtime - server_repl.master->last_interaction) : -1LL},
                      {"master_sync_in_progress", server_repl.repl_state == REPL_STATE_TRANSFER},
                      {"slave_read_repl_offset", slave_read_repl_offset},
                      {"slave_repl_offset", slave_repl_offset},
                  });
        // Transfer fields appear only while a payload is loading. The percentage is 0 when the
        // size is unknown; example: size 200 and 50 read give 25%, with 150 left.
        if (server_repl.repl_state == REPL_STATE_TRANSFER) {
            long long total = server_repl.repl_transfer_size, read = server_repl.repl_transfer_read;
            double perc = total > 0 ? (double)read * 100 / (double)total : 0;
            info = infoAppendFields(info, {
                                              {"master_sync_total_bytes", total},
                                              {"master_sync_read_bytes", read},
                                              {"master_sync_left_bytes", total - read},
                                              infoField::percent("master_sync_perc", perc),
                                              {"master_sync_last_io_seconds_ago",
                                               (long long)(server.unixtime - server_repl.repl_transfer_lastio)},
                                          });
        }
        // -1 means the link has never been recorded as going down.
        if (!up) {
            info = infoAppendFields(
                info, {{"master_link_down_since_seconds",
                        server_repl.repl_down_since ? (long long)(server.unixtime - server_repl.repl_down_since)
                                                    : -1LL}});
        }
        info = infoAppendFields(info, {
                                          {"slave_priority", server.slave_priority},
                                          {"slave_read_only", server.repl_slave_ro},
                                          {"replica_announced", server.replica_announced},
                                      });
    }
    info = infoAppendFields(info, {{"connected_slaves", (long long)listLength(server.slaves)}});
    // The good-replica count is shown only when the min-replicas check is enabled.
    if (server.repl_min_slaves_to_write && server.repl_min_slaves_max_lag)
        info = infoAppendFields(info, {{"min_slaves_good_slaves", server_repl.good_slaves_count}});

    // Numbering counts only listed replicas, so skipped ones leave no gaps in slave0, slave1 and
    // so on.
    int slaveid = 0;
    forEachReplica([&](client *slave) {
        char ip[NET_IP_STR_LEN];
        if (!replicaAddress(slave, ip, sizeof(ip))) return;
        const char *state;
        switch (slave->repl.sync_state) {
        case REPLICA_WAIT_SNAPSHOT:
        case REPLICA_WAIT_SNAPSHOT_END: state = "wait_bgsave"; break;
        case REPLICA_SEND_SNAPSHOT: state = "send_bulk"; break;
        case REPLICA_ONLINE: state = "online"; break;
        default: return;
        }
        // Lag is shown only for online replicas, in seconds since their last ACK; others show 0.
        long lag = slave->repl.sync_state == REPLICA_ONLINE ? (long)(server.unixtime - slave->repl.acked_time) : 0;
        info = sdscatprintf(info, "slave%d:ip=%s,port=%d,state=%s,offset=%lld,lag=%ld\r\n", slaveid, ip,
                            slave->repl.announced_port, state, slave->repl.acked_offset, lag);
        slaveid++;
    });

    // Without a backlog the first-byte offset and history length are reported as 0, while
    // repl_backlog_size shows the configured size.
    bool backlog = server_repl.backlog != nullptr;
    return infoAppendFields(info, {
                                      {"master_failover_state", getFailoverStateString()},
                                      {"master_replid", server.replid},
                                      {"master_replid2", server.replid2},
                                      {"master_repl_offset", server_repl.master_repl_offset},
                                      {"second_repl_offset", server.second_replid_offset},
                                      {"repl_backlog_active", backlog},
                                      {"repl_backlog_size", server.repl_backlog_size},
                                      {"repl_backlog_first_byte_offset", backlog ? server_repl.backlog_off : 0},
                                      {"repl_backlog_histlen", backlog ? server_repl.backlog_histlen : 0},
                                  });
}
