/* The cluster bus: listener, links, message building and processing,
 * gossip, handshakes and the cluster cron. Every received message is
 * checked by cluster_wire before any field of it is used. */
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "base/adlist.h"
#include "base/dict.h"
#include "base/util.h"
#include "cluster/cluster_internal.h"
#include "core/clientadmin.h"
#include "core/networking.h"
#include "messaging/pubsub.h"
#include "net/anet.h"
#include "net/connection.h"
#include "net/listen.h"
#include "net/tls.h"
#include "replication/replication.h"

// Listening sockets of the bus port, filled by clusterListen and handed to the accept handler.
static socketFds cluster_fds;
// Number of live links that have no node (accepted connections): createClusterLink adds one and
// freeClusterLink removes it, so clusterLinkCount need not walk those links.
static unsigned long cluster_inbound_links = 0;

/* ------------------------------------------------------------------------ */
/* Ports and listener                                                       */
/* ------------------------------------------------------------------------ */

int clusterBusPort(void) {
    // An announced bus port wins outright; otherwise the bus port is the client port (the TLS port
    // when the bus runs over TLS) plus CLUSTER_PORT_INCR, e.g. port 7000 gives 7000 +
    // CLUSTER_PORT_INCR.
    if (server.cluster_announce_bus_port) return server.cluster_announce_bus_port;
    int port = server.tls_cluster ? server.tls_port : server.port;
    return port + CLUSTER_PORT_INCR;
}

// Derives the three advertised ports from the current config: port is where clients connect, pport
// the plaintext port (0 unless the bus uses TLS), cport the bus port. With TLS, an announced TLS
// port replaces port and then an announced plain port replaces pport; without an announced TLS
// port, an announced port replaces port itself. Example: tls_port 7443, port 7000, announce_port
// 8000, no announced TLS port gives port 8000, pport 7000, cport 8000 + CLUSTER_PORT_INCR.
static void clusterDeriveAnnouncedPorts(int *port, int *pport, int *cport) {
    if (server.tls_cluster) {
        *port = server.tls_port;
        *pport = server.port;
        if (server.cluster_announce_tls_port) {
            *port = server.cluster_announce_tls_port;
            if (server.cluster_announce_port) *pport = server.cluster_announce_port;
        } else if (server.cluster_announce_port) {
            *port = server.cluster_announce_port;
        }
    } else {
        *port = server.cluster_announce_port ? server.cluster_announce_port : server.port;
        *pport = 0;
    }
    *cport = server.cluster_announce_bus_port ? server.cluster_announce_bus_port : *port + CLUSTER_PORT_INCR;
}

// Copies the derived ports into myself, so a changed announce setting shows up in this node's own
// entry; clusterCron calls it on every tick.
void clusterUpdateMyselfAnnouncedPorts(void) {
    clusterNode *myself = server_cluster->myself;
    clusterDeriveAnnouncedPorts(&myself->port, &myself->pport, &myself->cport);
}

// Adapter for the warning callback of listenToPort; the "%s" keeps the message from being read as
// a format string.
static void clusterListenWarning(const char *msg) { serverLog(LL_WARNING, "%s", msg); }

static void clusterAcceptHandler(aeEventLoop *el, int fd, void *privdata, int mask);

// Binds every configured address on clusterBusPort(); C_ERR when no listener could be set up,
// otherwise the result of installing clusterAcceptHandler on those sockets.
int clusterListen(void) {
    if (listenToPort((const char *const *)server.bindaddr, server.bindaddr_count, clusterBusPort(),
                     server.tcp_backlog, &cluster_fds, clusterListenWarning) == C_ERR)
        return C_ERR;
    return createSocketAcceptHandler(server.el, &cluster_fds, clusterAcceptHandler);
}

// Zero with cluster mode off. A node's own link is only set on outbound links this node opened, so
// walking the nodes counts those, and the counter adds the accepted ones.
unsigned long clusterLinkCount(void) {
    if (!server_cluster) return 0;
    unsigned long count = cluster_inbound_links;
    dictIter di(server_cluster->nodes, false);
    while (dictEntry *de = di.next())
        if (((clusterNode *)dictGetVal(de))->link) count++;
    return count;
}

/* ------------------------------------------------------------------------ */
/* Links                                                                    */
/* ------------------------------------------------------------------------ */

clusterLink *createClusterLink(clusterNode *node) {
    // zcalloc leaves conn null and rcvbuf_len at 0. The receive buffer starts at
    // CLUSTER_RCVBUF_INIT_LEN and clusterReadHandler grows and shrinks it. A link with a null node
    // counts as inbound until freeClusterLink, which must be the only way it is released.
    clusterLink *link = (clusterLink *)zcalloc(sizeof(*link));
    link->ctime = mstime();
    link->sndbuf = sdsempty();
    link->rcvbuf_alloc = CLUSTER_RCVBUF_INIT_LEN;
    link->rcvbuf = (unsigned char *)zmalloc(link->rcvbuf_alloc);
    link->node = node;
    if (!node) cluster_inbound_links++;
    return link;
}

void freeClusterLink(clusterLink *link) {
    // Clearing the private data before closing makes any handler that still fires for this
    // connection read null and return at once, since the read, write and connect handlers all
    // check for it.
    if (link->conn) {
        connSetPrivateData(link->conn, nullptr);
        connClose(link->conn);
        link->conn = nullptr;
    }
    sdsfree(link->sndbuf);
    zfree(link->rcvbuf);
    // The node is detached only while it still points at this link; an inbound link instead gives
    // back its count.
    if (link->node) {
        if (link->node->link == link) link->node->link = nullptr;
    } else {
        cluster_inbound_links--;
    }
    zfree(link);
}

// Single exit for I/O failures: the link is freed but the node stays, and a node whose link
// becomes null gets a new outbound one from the next cron. Callers must not touch the link
// afterwards.
static void handleLinkIOError(clusterLink *link) { freeClusterLink(link); }

static void clusterReadHandler(connection *conn);

// Runs when connAccept finishes, which for TLS may be after the handshake. The link has no node:
// messages on it are answered on the same link (PONG to PING and MEET), but this node reaches the
// peer through its own outbound link.
static void clusterConnAcceptHandler(connection *conn) {
    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_VERBOSE, "Error accepting cluster node connection: %s", connGetLastError(conn));
        connClose(conn);
        return;
    }
    clusterLink *link = createClusterLink(nullptr);
    link->conn = conn;
    connSetPrivateData(conn, link);
    connSetReadHandler(conn, clusterReadHandler);
}

static void clusterAcceptHandler(aeEventLoop *, int fd, void *, int) {
    // At most MAX_ACCEPTS_PER_CALL connections per event, so a burst cannot hold the event loop.
    int max = MAX_ACCEPTS_PER_CALL;
    char cip[CLUSTER_IPLEN];
    char err[ANET_ERR_LEN];
    int cport;
    /* A master loading its data would answer with an empty view. */
    if (server.masterhost == nullptr && server.loading) return;
    while (max--) {
        // ANET_ERR with EWOULDBLOCK just means the backlog is empty; other errors are logged, and
        // either way accepting stops until the next event.
        int cfd = anetTcpAccept(err, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK) serverLog(LL_VERBOSE, "Error accepting cluster node: %s", err);
            return;
        }
        // Over TLS the peer must present a client certificate (TLS_CLIENT_AUTH_YES).
        connection *conn = server.tls_cluster ? connCreateAcceptedTLS(cfd, TLS_CLIENT_AUTH_YES)
                                              : connCreateAcceptedSocket(cfd);
        // Nothing owns the raw descriptor when no connection object could be made, so it is closed
        // here.
        if (!conn) {
            close(cfd);
            continue;
        }
        connNonBlock(conn);
        connEnableTcpNoDelay(conn);
        // Keepalive of twice the node timeout, in seconds: a 15000 ms node timeout gives 30.
        connKeepAlive(conn, (int)(server.cluster_node_timeout * 2 / 1000));
        serverLog(LL_VERBOSE, "Accepting cluster node connection from %s:%d", cip, cport);
        // On success the link is created later, in clusterConnAcceptHandler; on an immediate
        // failure the connection is closed here.
        if (connAccept(conn, clusterConnAcceptHandler) == C_ERR) {
            if (connGetState(conn) == CONN_STATE_ERROR)
                serverLog(LL_VERBOSE, "Error accepting cluster node connection: %s", connGetLastError(conn));
            connClose(conn);
        }
    }
}

/* ------------------------------------------------------------------------ */
/* Reading and writing                                                      */
/* ------------------------------------------------------------------------ */

static void clusterWriteHandler(connection *conn) {
    // Null when the link was freed while this handler was still registered.
    clusterLink *link = (clusterLink *)connGetPrivateData(conn);
    if (!link) return;
    // Writes as much of the queued data as the socket takes in one call.
    ssize_t nwritten = connWrite(conn, link->sndbuf, sdslen(link->sndbuf));
    if (nwritten <= 0) {
        // -1 on a still connected socket means it would block, so the rest waits for the next
        // writable event; 0 or a broken connection frees the link and whatever was still queued on
        // it.
        if (nwritten == -1 && connGetState(conn) == CONN_STATE_CONNECTED) return;
        serverLog(LL_DEBUG, "I/O error writing to node link: %s",
                  nwritten == -1 ? connGetLastError(conn) : "short write");
        handleLinkIOError(link);
        return;
    }
    // Drops the bytes sent: 300 queued and 200 written leave 100. An empty buffer removes the
    // handler so the loop does not spin on a writable socket; clusterSendMessage installs it
    // again.
    sdsrange(link->sndbuf, nwritten, -1);
    if (sdslen(link->sndbuf) == 0) connSetWriteHandler(link->conn, nullptr);
}

// Frames messages from the stream: it first reads CLUSTERMSG_MIN_LEN bytes to learn the total
// length, then the rest in chunks of at most CLUSTER_READ_CHUNK, and hands each complete message
// to clusterProcessPacket before reading on. Loops until a read would block.
static void clusterReadHandler(connection *conn) {
    clusterLink *link = (clusterLink *)connGetPrivateData(conn);
    if (!link) return;
    unsigned char buf[CLUSTER_READ_CHUNK];
    while (true) {
        size_t rcvbuflen = link->rcvbuf_len;
        size_t readlen;
        uint32_t totlen = 0;
        // Until the prefix is complete it reads exactly what is missing, so it never takes bytes
        // of the next message.
        if (rcvbuflen < CLUSTERMSG_MIN_LEN) {
            readlen = CLUSTERMSG_MIN_LEN - rcvbuflen;
        } else {
            // The signature and total length are checked before the length sizes any read; a bad
            // prefix closes the link.
            if (!clusterMsgPrefixIsValid(link->rcvbuf, &totlen)) {
                serverLog(LL_WARNING, "Bad message length or signature received from Cluster bus.");
                handleLinkIOError(link);
                return;
            }
            // Asks only for the rest of this message, capped at the stack buffer: totlen 5000 with
            // 2000 buffered asks for 3000, or sizeof(buf) if that is less.
            readlen = totlen - rcvbuflen;
            if (readlen > sizeof(buf)) readlen = sizeof(buf);
        }

        ssize_t nread = connRead(conn, buf, readlen);
        // -1 on a live connection means no data now; the partial message stays in rcvbuf for the
        // next event.
        if (nread == -1 && connGetState(conn) == CONN_STATE_CONNECTED) return; /* nothing more now */
        // 0 means the peer closed; any other failure also frees the link.
        if (nread <= 0) {
            serverLog(LL_DEBUG, "I/O error reading from node link: %s",
                      nread == 0 ? "connection closed" : connGetLastError(conn));
            handleLinkIOError(link);
            return;
        }

        // Growth: below 1 MiB the buffer becomes twice what is needed, above it 1 MiB more. Need
        // 3000 gives 6000; need 2 MiB gives 3 MiB.
        size_t need = link->rcvbuf_len + (size_t)nread;
        if (need > link->rcvbuf_alloc) {
            size_t alloc = need < 1024 * 1024 ? need * 2 : need + 1024 * 1024;
            link->rcvbuf = (unsigned char *)zrealloc(link->rcvbuf, alloc);
            link->rcvbuf_alloc = alloc;
        }
        memcpy(link->rcvbuf + link->rcvbuf_len, buf, (size_t)nread);
        link->rcvbuf_len = need;

        // Because reads never pass totlen, the message is complete exactly when the buffered
        // length equals it; it must also hold at least a full header.
        if (link->rcvbuf_len >= CLUSTERMSG_MIN_LEN) {
            clusterMsgPrefixIsValid(link->rcvbuf, &totlen);
            if (totlen >= CLUSTERMSG_HDRLEN && link->rcvbuf_len == totlen) {
                // clusterProcessPacket returns 0 only after freeing this link, so nothing of the
                // link may be touched then.
                if (!clusterProcessPacket(link)) return;
                // A buffer grown for one large message is swapped back to the initial size, so an
                // idle link does not keep it.
                if (link->rcvbuf_alloc > CLUSTER_RCVBUF_INIT_LEN) {
                    zfree(link->rcvbuf);
                    link->rcvbuf = (unsigned char *)zmalloc(CLUSTER_RCVBUF_INIT_LEN);
                    link->rcvbuf_alloc = CLUSTER_RCVBUF_INIT_LEN;
                }
                link->rcvbuf_len = 0;
            }
        }
    }
}

// Only queues the bytes; clusterWriteHandler sends them. The handler is installed when the buffer
// goes from empty to non-empty on a connected link; a link still connecting gets it from
// clusterLinkConnectHandler. Sent counts are kept per type.
static void clusterSendMessage(clusterLink *link, const uint8_t *msg, size_t len) {
    // A null link, or one without a connection, drops the message silently.
    if (!link || !link->conn) return;
    if (sdslen(link->sndbuf) == 0 && len != 0 && connGetState(link->conn) == CONN_STATE_CONNECTED)
        connSetWriteHandlerWithBarrier(link->conn, clusterWriteHandler, 1);
    link->sndbuf = sdscatlen(link->sndbuf, msg, len);
    uint16_t type = clusterGet16(msg + CLUSTERMSG_OFF_TYPE);
    if (type < CLUSTERMSG_TYPE_COUNT) server_cluster->stats_bus_messages_sent[type]++;
}

// Same bytes to every node that has a link, except this node and nodes still in handshake; nodes
// without a link miss the message.
static void clusterBroadcastMessage(const uint8_t *msg, size_t len) {
    dictIter di(server_cluster->nodes, true);
    while (dictEntry *de = di.next()) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (!node->link) continue;
        if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE)) continue;
        clusterSendMessage(node->link, msg, len);
    }
}

/* ------------------------------------------------------------------------ */
/* Building messages                                                        */
/* ------------------------------------------------------------------------ */

/* A message being built; the buffer is zeroed. */
struct clusterMsgOut {
    // Owns a zeroed outgoing buffer and frees it on scope exit; copying is deleted so it is freed
    // exactly once. The zeroing matters: fields left unwritten, such as the master name of a
    // master or MYIP without an announced IP, go out as zero bytes.
    uint8_t *buf;
    size_t len;
    explicit clusterMsgOut(size_t l) : buf((uint8_t *)zcalloc(l)), len(l) {}
    ~clusterMsgOut() { zfree(buf); }
    clusterMsgOut(const clusterMsgOut &) = delete;
    clusterMsgOut &operator=(const clusterMsgOut &) = delete;
};

// Fills the common header. A replica puts its master's slot bitmap and configEpoch in it, so peers
// see one slot map per shard whichever node speaks.
static void clusterBuildMessageHdr(uint8_t *hdr, int type, size_t totlen) {
    clusterNode *myself = server_cluster->myself;
    clusterNode *master = (nodeIsSlave(myself) && myself->slaveof) ? myself->slaveof : myself;

    memcpy(hdr, "ZCmb", 4);
    clusterPut32(hdr + CLUSTERMSG_OFF_TOTLEN, (uint32_t)totlen);
    clusterPut16(hdr + CLUSTERMSG_OFF_VER, CLUSTER_BUS_VERSION);
    clusterPut16(hdr + CLUSTERMSG_OFF_TYPE, (uint16_t)type);
    memcpy(hdr + CLUSTERMSG_OFF_SENDER, myself->name, CLUSTER_NAMELEN);
    // Without an announced IP the field stays zero and receivers use the link's peer address
    // (nodeIp2String). strncpy does not terminate a full-length string, hence the forced last
    // byte.
    if (server.cluster_announce_ip) {
        strncpy((char *)hdr + CLUSTERMSG_OFF_MYIP, server.cluster_announce_ip, CLUSTER_IPLEN);
        hdr[CLUSTERMSG_OFF_MYIP + CLUSTER_IPLEN - 1] = '\0';
    }
    int port, pport, cport;
    // Ports are derived from the config at each send, not taken from myself.
    clusterDeriveAnnouncedPorts(&port, &pport, &cport);
    clusterPut16(hdr + CLUSTERMSG_OFF_PORT, (uint16_t)port);
    clusterPut16(hdr + CLUSTERMSG_OFF_PPORT, (uint16_t)pport);
    clusterPut16(hdr + CLUSTERMSG_OFF_CPORT, (uint16_t)cport);
    memcpy(hdr + CLUSTERMSG_OFF_MYSLOTS, master->slots, CLUSTERMSG_SLOTBYTES);
    // Left zero when this node has no master.
    if (myself->slaveof) memcpy(hdr + CLUSTERMSG_OFF_SLAVEOF, myself->slaveof->name, CLUSTER_NAMELEN);
    clusterPut16(hdr + CLUSTERMSG_OFF_FLAGS, (uint16_t)myself->flags);
    hdr[CLUSTERMSG_OFF_STATE] = (uint8_t)server_cluster->state;
    clusterPut64(hdr + CLUSTERMSG_OFF_CURRENTEPOCH, server_cluster->currentEpoch);
    clusterPut64(hdr + CLUSTERMSG_OFF_CONFIGEPOCH, master->configEpoch);
    // A replica sends the offset it has processed from its master, a master its own replication
    // offset; the receiver stores it as the sender's repl_offset.
    long long offset = nodeIsSlave(myself) ? replicationGetSlaveOffset() : server_repl.master_repl_offset;
    clusterPut64(hdr + CLUSTERMSG_OFF_OFFSET, (uint64_t)offset);
    // Set while a manual failover is running on a master, so the replica can record the offset at
    // which writes were paused.
    if (nodeIsMaster(myself) && server_cluster->mf_end) hdr[CLUSTERMSG_OFF_MFLAGS] |= CLUSTERMSG_FLAG0_PAUSED;
}

// Writes one gossip entry; its offsets must match what clusterMsgGossipAt decodes. Times go as
// seconds in 32 bits and the receiver multiplies the pong time back by 1000, so sub-second
// precision is lost.
static void clusterSetGossipEntry(uint8_t *p, clusterNode *n) {
    memcpy(p, n->name, CLUSTER_NAMELEN);
    clusterPut32(p + 40, (uint32_t)(n->ping_sent / 1000));
    clusterPut32(p + 44, (uint32_t)(n->pong_received / 1000));
    memcpy(p + 48, n->ip, CLUSTER_IPLEN);
    clusterPut16(p + 94, (uint16_t)n->port);
    clusterPut16(p + 96, (uint16_t)n->cport);
    clusterPut16(p + 98, (uint16_t)n->flags);
    clusterPut16(p + 100, (uint16_t)n->pport);
}

// Builds a PING, PONG or MEET with gossip: about a tenth of the nodes, at least 3, at most all
// nodes but this one and the receiver, picked at random among healthy ones, then every PFAIL node
// so failure reports spread fast. With 25 nodes, wanted is 2, raised to 3; with 100 nodes it is
// 10.
void clusterSendPing(clusterLink *link, int type) {
    int gossipcount = 0;
    int freshnodes = (int)dictSize(server_cluster->nodes) - 2;
    int wanted = (int)(dictSize(server_cluster->nodes) / 10);
    if (wanted < 3) wanted = 3;
    if (wanted > freshnodes) wanted = freshnodes;
    if (wanted < 0) wanted = 0;
    // Counted by the last cron. The buffer has room for wanted plus this many entries and the
    // PFAIL loop stops after this many, so a node turned PFAIL since then cannot overflow it.
    int pfail_wanted = (int)server_cluster->stats_pfail_nodes;
    /* The count field has 16 bits. */
    if (wanted > 32767) wanted = 32767;
    if (pfail_wanted > 32767) pfail_wanted = 32767;

    clusterMsgOut msg(CLUSTERMSG_HDRLEN + (size_t)CLUSTERMSG_GOSSIPLEN * (wanted + pfail_wanted));
    // ping_sent is stamped only for a PING on a link with a node; cron measures failure from it
    // and a PONG resets it to 0.
    if (link->node && type == CLUSTERMSG_TYPE_PING) link->node->ping_sent = mstime();

    // Linear check against the names already written, so repeated random picks are not gossiped
    // twice.
    auto already = [&](const clusterNode *n) {
        for (int i = 0; i < gossipcount; i++)
            if (!memcmp(msg.buf + CLUSTERMSG_HDRLEN + (size_t)i * CLUSTERMSG_GOSSIPLEN, n->name, CLUSTER_NAMELEN))
                return true;
        return false;
    };

    // Random picks can repeat or be skipped, so at most three tries per wanted entry; fewer
    // entries than wanted may go out.
    int maxiterations = wanted * 3;
    while (freshnodes > 0 && gossipcount < wanted && maxiterations--) {
        dictEntry *de = dictGetRandomKey(server_cluster->nodes);
        clusterNode *n = (clusterNode *)dictGetVal(de);
        if (n == server_cluster->myself) continue;
        // PFAIL nodes are left to the loop below; handshake and address-less nodes, and nodes with
        // neither link nor slots, are never gossiped and count against the fresh ones.
        if (n->flags & CLUSTER_NODE_PFAIL) continue;
        if ((n->flags & (CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_NOADDR)) || (n->link == nullptr && n->numslots == 0)) {
            freshnodes--;
            continue;
        }
        if (already(n)) continue;
        clusterSetGossipEntry(msg.buf + CLUSTERMSG_HDRLEN + (size_t)gossipcount * CLUSTERMSG_GOSSIPLEN, n);
        freshnodes--;
        gossipcount++;
    }

    if (pfail_wanted > 0) {
        dictIter di(server_cluster->nodes, true);
        while (dictEntry *de = di.next()) {
            if (pfail_wanted <= 0) break;
            clusterNode *n = (clusterNode *)dictGetVal(de);
            if (n->flags & (CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_NOADDR)) continue;
            if (!(n->flags & CLUSTER_NODE_PFAIL)) continue;
            clusterSetGossipEntry(msg.buf + CLUSTERMSG_HDRLEN + (size_t)gossipcount * CLUSTERMSG_GOSSIPLEN, n);
            gossipcount++;
            pfail_wanted--;
        }
    }

    // The length counts only the entries written, so the unused zeroed tail is not sent; the
    // header is written last because only now is its total length known.
    size_t totlen = CLUSTERMSG_HDRLEN + (size_t)CLUSTERMSG_GOSSIPLEN * gossipcount;
    clusterBuildMessageHdr(msg.buf, type, totlen);
    clusterPut16(msg.buf + CLUSTERMSG_OFF_COUNT, (uint16_t)gossipcount);
    clusterSendMessage(link, msg.buf, totlen);
}

// Sends a PONG at once instead of waiting for the cron, to every linked node or, with
// CLUSTER_BROADCAST_LOCAL_SLAVES, only to replicas of this node and to replicas of the same master
// as this node.
void clusterBroadcastPong(int target) {
    dictIter di(server_cluster->nodes, true);
    while (dictEntry *de = di.next()) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (!node->link) continue;
        if (node == server_cluster->myself || nodeInHandshake(node)) continue;
        if (target == CLUSTER_BROADCAST_LOCAL_SLAVES) {
            clusterNode *myself = server_cluster->myself;
            int local_slave = nodeIsSlave(node) && node->slaveof &&
                              (node->slaveof == myself || node->slaveof == myself->slaveof);
            if (!local_slave) continue;
        }
        clusterSendPing(node->link, CLUSTERMSG_TYPE_PONG);
    }
}

// The body is only the failing node's name; peers receiving it mark that node FAIL at once (see
// the FAIL branch below).
void clusterSendFail(const char *nodename) {
    clusterMsgOut msg(CLUSTERMSG_FAIL_LEN);
    clusterBuildMessageHdr(msg.buf, CLUSTERMSG_TYPE_FAIL, msg.len);
    memcpy(msg.buf + CLUSTERMSG_HDRLEN, nodename, CLUSTER_NAMELEN);
    clusterBroadcastMessage(msg.buf, msg.len);
}

// Carries the node's configEpoch, name and slot bitmap so a peer with a stale view adopts the
// newer ownership; a null link sends nothing.
void clusterSendUpdate(clusterLink *link, clusterNode *node) {
    if (link == nullptr) return;
    clusterMsgOut msg(CLUSTERMSG_UPDATE_LEN);
    clusterBuildMessageHdr(msg.buf, CLUSTERMSG_TYPE_UPDATE, msg.len);
    clusterPut64(msg.buf + CLUSTERMSG_HDRLEN, node->configEpoch);
    memcpy(msg.buf + CLUSTERMSG_HDRLEN + 8, node->name, CLUSTER_NAMELEN);
    memcpy(msg.buf + CLUSTERMSG_HDRLEN + 8 + CLUSTER_NAMELEN, node->slots, CLUSTERMSG_SLOTBYTES);
    clusterSendMessage(link, msg.buf, msg.len);
}

// Does nothing with cluster mode off. Both objects are decoded to plain strings first, so
// integer-encoded values get their text length; the body holds the two 32-bit lengths, then
// channel and message back to back.
void clusterPropagatePublish(robj *channel, robj *message) {
    if (!server_cluster) return;
    robj *ch = getDecodedObject(channel);
    robj *m = getDecodedObject(message);
    size_t clen = sdslen((sds)ch->ptr), mlen = sdslen((sds)m->ptr);
    clusterMsgOut msg(CLUSTERMSG_PUBLISH_MIN + clen + mlen);
    clusterBuildMessageHdr(msg.buf, CLUSTERMSG_TYPE_PUBLISH, msg.len);
    clusterPut32(msg.buf + CLUSTERMSG_HDRLEN, (uint32_t)clen);
    clusterPut32(msg.buf + CLUSTERMSG_HDRLEN + 4, (uint32_t)mlen);
    memcpy(msg.buf + CLUSTERMSG_PUBLISH_MIN, ch->ptr, clen);
    memcpy(msg.buf + CLUSTERMSG_PUBLISH_MIN + clen, m->ptr, mlen);
    clusterBroadcastMessage(msg.buf, msg.len);
    decrRefCount(ch);
    decrRefCount(m);
}

// The module id is copied raw, in host order, not through clusterPut64; then the 32-bit length,
// one type byte and the payload.
void clusterSendModule(clusterLink *link, uint64_t module_id, uint8_t type, const unsigned char *payload,
                       uint32_t len) {
    clusterMsgOut msg(CLUSTERMSG_MODULE_MIN + (size_t)len);
    clusterBuildMessageHdr(msg.buf, CLUSTERMSG_TYPE_MODULE, msg.len);
    memcpy(msg.buf + CLUSTERMSG_HDRLEN, &module_id, 8);
    clusterPut32(msg.buf + CLUSTERMSG_HDRLEN + 8, len);
    msg.buf[CLUSTERMSG_HDRLEN + 12] = type;
    // Skipped for an empty payload, whose pointer may then be null.
    if (len) memcpy(msg.buf + CLUSTERMSG_MODULE_MIN, payload, len);
    if (link)
        clusterSendMessage(link, msg.buf, msg.len);
    else
        clusterBroadcastMessage(msg.buf, msg.len);
}

// The target is looked up by its name string; an unknown or unlinked target fails before anything
// is built. A null target broadcasts and succeeds whenever cluster mode is on.
int clusterSendModuleMessageToTarget(const char *target, uint64_t module_id, uint8_t type,
                                     const unsigned char *payload, uint32_t len) {
    if (!server_cluster) return C_ERR;
    clusterNode *node = nullptr;
    if (target != nullptr) {
        node = clusterLookupNode(target, strlen(target));
        if (node == nullptr || node->link == nullptr) return C_ERR;
    }
    clusterSendModule(target ? node->link : nullptr, module_id, type, payload, len);
    return C_OK;
}

// Header only: voters take this node's epochs and its master's slots from it.
void clusterRequestFailoverAuth(void) {
    clusterMsgOut msg(CLUSTERMSG_HDRLEN);
    clusterBuildMessageHdr(msg.buf, CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST, msg.len);
    /* A manual failover asks for votes even if the master is up. */
    if (server_cluster->mf_end) msg.buf[CLUSTERMSG_OFF_MFLAGS] |= CLUSTERMSG_FLAG0_FORCEACK;
    clusterBroadcastMessage(msg.buf, msg.len);
}

// Header only: the voter's currentEpoch in it is compared with the election epoch on receipt.
void clusterSendFailoverAuth(clusterNode *node) {
    if (!node->link) return;
    clusterMsgOut msg(CLUSTERMSG_HDRLEN);
    clusterBuildMessageHdr(msg.buf, CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK, msg.len);
    clusterSendMessage(node->link, msg.buf, msg.len);
}

// Header only, sent by a replica to its master to start a manual failover.
void clusterSendMFStart(clusterNode *node) {
    if (!node->link) return;
    clusterMsgOut msg(CLUSTERMSG_HDRLEN);
    clusterBuildMessageHdr(msg.buf, CLUSTERMSG_TYPE_MFSTART, msg.len);
    clusterSendMessage(node->link, msg.buf, msg.len);
}

/* ------------------------------------------------------------------------ */
/* Handshake and addresses                                                  */
/* ------------------------------------------------------------------------ */

static int clusterHandshakeInProgress(const char *ip, int port, int cport) {
    // Read-only walk, so a plain iterator. IPs compare case-insensitively, as IPv6 text may differ
    // in case.
    dictIter di(server_cluster->nodes, false);
    while (dictEntry *de = di.next()) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (!nodeInHandshake(node)) continue;
        if (!strcasecmp(node->ip, ip) && node->port == port && node->cport == cport) return 1;
    }
    return 0;
}

// Returns 1 after adding a handshake node, else 0 with errno EINVAL for an unparsable IP or a port
// outside 1..65535, or EAGAIN when a handshake to the same address is already pending. The IP goes
// through inet_pton and inet_ntop so that spellings like "::0001" and "::1" both become "::1" and
// match in the duplicate check.
int clusterStartHandshake(const char *ip, int port, int cport) {
    unsigned char addr[sizeof(struct in6_addr)];
    char norm_ip[CLUSTER_IPLEN];
    int family;
    if (inet_pton(AF_INET, ip, addr) == 1)
        family = AF_INET;
    else if (inet_pton(AF_INET6, ip, addr) == 1)
        family = AF_INET6;
    else {
        errno = EINVAL;
        return 0;
    }
    if (port <= 0 || port > 65535 || cport <= 0 || cport > 65535) {
        errno = EINVAL;
        return 0;
    }
    inet_ntop(family, addr, norm_ip, sizeof(norm_ip));
    if (clusterHandshakeInProgress(norm_ip, port, cport)) {
        errno = EAGAIN;
        return 0;
    }
    // A null name gives the node a random one; HANDSHAKE|MEET make the cron connect and send MEET,
    // and the real name is taken from the first reply.
    clusterNode *n = createClusterNode(nullptr, CLUSTER_NODE_HANDSHAKE | CLUSTER_NODE_MEET);
    memcpy(n->ip, norm_ip, sizeof(norm_ip));
    n->port = port;
    n->cport = cport;
    clusterAddNode(n);
    return 1;
}

/* The address of a node as seen from here: the announced one, else the
 * peer address of the link. */
static void nodeIp2String(char *buf, clusterLink *link, const char *announced_ip) {
    if (announced_ip[0] != '\0') {
        memcpy(buf, announced_ip, CLUSTER_IPLEN);
        buf[CLUSTER_IPLEN - 1] = '\0';
    } else {
        int port;
        if (connPeerToString(link->conn, buf, CLUSTER_IPLEN, &port) == -1) buf[0] = '\0';
    }
}

// Updates a node's address from a message header when it differs. A message on the node's own
// outbound link is skipped, as that link was opened to the stored address. A change frees the old
// link so the cron reconnects to the new address, and a replica of this node retargets
// replication.
void nodeUpdateAddressIfNeeded(clusterNode *node, clusterLink *link, const char *announced_ip, int port, int cport,
                               int pport) {
    char ip[CLUSTER_IPLEN] = {0};
    if (link == node->link) return;
    nodeIp2String(ip, link, announced_ip);
    // No usable IP leaves the stored address alone.
    if (ip[0] == '\0') return;
    if (node->port == port && node->cport == cport && node->pport == pport && strcmp(ip, node->ip) == 0) return;
    memcpy(node->ip, ip, sizeof(ip));
    node->port = port;
    node->pport = pport;
    node->cport = cport;
    if (node->link) freeClusterLink(node->link);
    node->flags &= ~CLUSTER_NODE_NOADDR;
    serverLog(LL_WARNING, "Address updated for node %.40s, now %s:%d", node->name, node->ip, node->port);
    if (nodeIsSlave(server_cluster->myself) && server_cluster->myself->slaveof == node)
        replicationSetMaster(node->ip, node->port);
}

/* ------------------------------------------------------------------------ */
/* Processing                                                               */
/* ------------------------------------------------------------------------ */

static void clusterProcessGossipSection(const clusterMsgHeader &h, const uint8_t *buf, clusterLink *link) {
    // Entries are decoded one by one; one that fails clusterMsgGossipAt is skipped, the rest are
    // still used.
    clusterNode *sender = link->node ? link->node : clusterLookupNode(h.sender, CLUSTER_NAMELEN);
    for (int i = 0; i < h.count; i++) {
        clusterMsgGossip g;
        if (!clusterMsgGossipAt(buf, i, &g)) continue; /* lies about its name or address */
        int flags = g.flags;
        clusterNode *node = clusterLookupNode(g.nodename, CLUSTER_NAMELEN);
        if (node) {
            // Only masters' opinions count as failure reports, and never about this node; a PFAIL
            // or FAIL entry adds a report, a healthy one withdraws it, and
            // markNodeAsFailingIfNeeded may then promote the node to FAIL.
            if (sender && nodeIsMaster(sender) && node != server_cluster->myself) {
                if (flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) {
                    if (clusterNodeAddFailureReport(node, sender))
                        serverLog(LL_VERBOSE, "Node %.40s reported node %.40s as not reachable.", sender->name,
                                  node->name);
                    markNodeAsFailingIfNeeded(node);
                } else {
                    if (clusterNodeDelFailureReport(node, sender))
                        serverLog(LL_VERBOSE, "Node %.40s reported node %.40s is back online.", sender->name,
                                  node->name);
                }
            }
            /* Somebody heard from it lately: its pong time ages with theirs. */
            if (!(flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) && node->ping_sent == 0 &&
                clusterNodeFailureReportsCount(node) == 0) {
                // Seconds back to milliseconds: 12 becomes 12000. Accepted only if at most 500 ms
                // ahead of this node's clock and newer than what is stored.
                long long pongtime = (long long)g.pong_received * 1000;
                if (pongtime <= (server.mstime + 500) && pongtime > node->pong_received) node->pong_received = pongtime;
            }
            /* We cannot reach it, the others can at another address. Never
             * about the link this message came on: a node speaks for its own
             * address in its header, not in its gossip. */
            if (node != sender && node->link != link && (node->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) && !(flags & CLUSTER_NODE_NOADDR) &&
                !(flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_PFAIL)) && g.ip[0] &&
                (strcasecmp(node->ip, g.ip) || node->port != g.port || node->cport != g.cport)) {
                // The old link is freed so the cron reconnects at the gossiped address.
                if (node->link) freeClusterLink(node->link);
                memcpy(node->ip, g.ip, CLUSTER_IPLEN);
                node->port = g.port;
                node->pport = g.pport;
                node->cport = g.cport;
                node->flags &= ~CLUSTER_NODE_NOADDR;
            }
        } else {
            /* Trusted only from a member, and never one just forgotten. */
            if (sender && !(flags & CLUSTER_NODE_NOADDR) && !clusterBlacklistExists(g.nodename) && g.ip[0]) {
                // Only an unknown node reported by a known sender, with an address and not
                // blacklisted, is created; it starts without a link and the cron connects to it.
                clusterNode *n = createClusterNode(g.nodename, flags & ~(CLUSTER_NODE_MYSELF | CLUSTER_NODE_MEET |
                                                                          CLUSTER_NODE_HANDSHAKE));
                /* Only the role is taken from hearsay; failure flags come
                 * from our own view and the reports. */
                n->flags &= CLUSTER_NODE_MASTER | CLUSTER_NODE_SLAVE | CLUSTER_NODE_NOFAILOVER;
                // An entry with no role at all is taken as a master.
                if (!(n->flags & (CLUSTER_NODE_MASTER | CLUSTER_NODE_SLAVE))) n->flags |= CLUSTER_NODE_MASTER;
                memcpy(n->ip, g.ip, CLUSTER_IPLEN);
                n->port = g.port;
                n->pport = g.pport;
                n->cport = g.cport;
                clusterAddNode(n);
            }
        }
    }
}

// Names of the known message types for the logs; anything else is "unknown".
const char *clusterGetMessageTypeString(int type) {
    switch (type) {
    case CLUSTERMSG_TYPE_PING: return "ping";
    case CLUSTERMSG_TYPE_PONG: return "pong";
    case CLUSTERMSG_TYPE_MEET: return "meet";
    case CLUSTERMSG_TYPE_FAIL: return "fail";
    case CLUSTERMSG_TYPE_PUBLISH: return "publish";
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST: return "auth-req";
    case CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK: return "auth-ack";
    case CLUSTERMSG_TYPE_UPDATE: return "update";
    case CLUSTERMSG_TYPE_MFSTART: return "mfstart";
    case CLUSTERMSG_TYPE_MODULE: return "module";
    }
    return "unknown";
}

// Handles one complete message in link->rcvbuf. Returns 0 only when the link has been freed, so
// the caller must stop using it; dropped, unknown and ignored messages return 1. clusterMsgCheck
// decodes the header into h before any field is read.
int clusterProcessPacket(clusterLink *link) {
    const uint8_t *buf = link->rcvbuf;
    clusterMsgHeader h;
    clusterNode *myself = server_cluster->myself;

    clusterMsgVerdict verdict = clusterMsgCheck(buf, link->rcvbuf_len, &h);
    if (verdict == CLUSTERMSG_DROP) return 1;
    if (verdict == CLUSTERMSG_UNKNOWN_TYPE) {
        serverLog(LL_WARNING, "Received unknown packet type: %d", h.type);
        return 1;
    }
    uint16_t type = h.type;
    // Indexed by type, which clusterMsgCheck has accepted as known.
    server_cluster->stats_bus_messages_received[type]++;
    uint16_t flags = h.flags;
    uint64_t senderCurrentEpoch = h.currentEpoch, senderConfigEpoch = h.configEpoch;

    clusterNode *sender = clusterLookupNode(h.sender, CLUSTER_NAMELEN);
    /* Nobody else speaks in our name; our own PING after a MEET of our
     * own address ends here too (the handshake then times out). */
    if (sender == myself) return 1;
    // Epochs only move up: currentEpoch takes the larger value, and a higher configEpoch for the
    // sender is saved with fsync before the next sleep.
    if (sender && !nodeInHandshake(sender)) {
        if (senderCurrentEpoch > server_cluster->currentEpoch) server_cluster->currentEpoch = senderCurrentEpoch;
        if (senderConfigEpoch > sender->configEpoch) {
            sender->configEpoch = senderConfigEpoch;
            clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        }
        sender->repl_offset = (long long)h.offset;
        sender->repl_offset_time = mstime();
        // Recorded once per manual failover (-1 means not yet known): the first header from our
        // master carrying PAUSED gives the offset this replica must reach.
        if (server_cluster->mf_end && nodeIsSlave(myself) && myself->slaveof == sender &&
            (h.mflags0 & CLUSTERMSG_FLAG0_PAUSED) && server_cluster->mf_master_offset == -1) {
            server_cluster->mf_master_offset = (long long)h.offset;
            clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_MANUALFAILOVER);
            serverLog(LL_WARNING, "Received replication offset for paused master manual failover: %lld",
                      server_cluster->mf_master_offset);
        }
    }
    // Any message from a known node counts as liveness; the cron compares data_received with
    // ping_sent before marking PFAIL.
    if (sender) sender->data_received = mstime();

    if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_MEET) {
        /* Learn our own address from the way the peer reached us. */
        if ((type == CLUSTERMSG_TYPE_MEET || myself->ip[0] == '\0') && server.cluster_announce_ip == nullptr) {
            char ip[CLUSTER_IPLEN];
            int port;
            // The local address the peer dialed; saved only when it differs from what is stored.
            if (connSockName(link->conn, ip, sizeof(ip), &port) != -1 && strcmp(ip, myself->ip)) {
                memcpy(myself->ip, ip, CLUSTER_IPLEN);
                serverLog(LL_WARNING, "IP address for this node updated to %s", myself->ip);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            }
        }
        if (!sender && type == CLUSTERMSG_TYPE_MEET) {
            /* One handshake per address, however many MEETs arrive. */
            char ip[CLUSTER_IPLEN];
            nodeIp2String(ip, link, h.myip);
            if (ip[0] && !clusterHandshakeInProgress(ip, h.port, h.cport)) {
                // Created with a random name and without MEET, so the cron sends a plain PING; the
                // inbound link stays nodeless and this node talks to the peer on its own outbound
                // link.
                clusterNode *node = createClusterNode(nullptr, CLUSTER_NODE_HANDSHAKE);
                memcpy(node->ip, ip, CLUSTER_IPLEN);
                node->port = h.port;
                node->pport = h.pport;
                node->cport = h.cport;
                clusterAddNode(node);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            }
        }
        // Every PING and MEET gets a PONG on the same link, even from an unknown sender.
        clusterSendPing(link, CLUSTERMSG_TYPE_PONG);
    }

    if (type == CLUSTERMSG_TYPE_PING || type == CLUSTERMSG_TYPE_PONG || type == CLUSTERMSG_TYPE_MEET) {
        serverLog(LL_DEBUG, "%s packet received: %.40s", clusterGetMessageTypeString(type),
                  link->node ? link->node->name : "NULL");
        // Only links this node opened carry a node.
        if (link->node) {
            if (nodeInHandshake(link->node)) {
                // The reply names a node already known, so the handshake node was a duplicate: the
                // known node's address is refreshed and the handshake node is deleted with its
                // link, hence 0.
                if (sender) {
                    serverLog(LL_VERBOSE,
                              "Handshake: we already know node %.40s, updating the address if needed.",
                              sender->name);
                    nodeUpdateAddressIfNeeded(sender, link, h.myip, h.port, h.cport, h.pport);
                    clusterDelNode(link->node); /* frees the link too */
                    return 0;
                }
                // Otherwise the handshake node takes the real name and the role the sender claims.
                clusterRenameNode(link->node, h.sender);
                serverLog(LL_DEBUG, "Handshake with node %.40s completed.", link->node->name);
                link->node->flags &= ~CLUSTER_NODE_HANDSHAKE;
                link->node->flags |= flags & (CLUSTER_NODE_MASTER | CLUSTER_NODE_SLAVE);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
            } else if (memcmp(link->node->name, h.sender, CLUSTER_NAMELEN) != 0) {
                serverLog(LL_DEBUG, "PONG contains mismatching sender ID. About node %.40s added %d ms ago, having "
                                    "flags %d",
                          link->node->name, (int)(mstime() - link->node->ctime), link->node->flags);
                link->node->flags |= CLUSTER_NODE_NOADDR;
                link->node->ip[0] = '\0';
                link->node->port = 0;
                link->node->pport = 0;
                link->node->cport = 0;
                freeClusterLink(link);
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
                return 0;
            }
        }

        if (sender) {
            // NOFAILOVER mirrors whatever the sender now claims.
            int nofailover = flags & CLUSTER_NODE_NOFAILOVER;
            sender->flags &= ~CLUSTER_NODE_NOFAILOVER;
            sender->flags |= nofailover;
        }

        // Only inbound PINGs update the address, since an outbound link was dialed to the stored
        // address.
        if (!link->node && sender && type == CLUSTERMSG_TYPE_PING)
            nodeUpdateAddressIfNeeded(sender, link, h.myip, h.port, h.cport, h.pport);

        // A PONG on our outbound link ends the wait: ping_sent back to 0 stops failure aging.
        // PFAIL is cleared at once; FAIL is left to clearNodeFailureIfNeeded.
        if (link->node && type == CLUSTERMSG_TYPE_PONG) {
            link->node->pong_received = mstime();
            link->node->ping_sent = 0;
            if (nodeTimedOut(link->node)) {
                link->node->flags &= ~CLUSTER_NODE_PFAIL;
                clusterDoBeforeSleep(CLUSTER_TODO_UPDATE_STATE);
            } else if (nodeFailed(link->node)) {
                clearNodeFailureIfNeeded(link->node);
            }
        }

        /* Role changes. */
        if (sender) {
            // No master in the header makes the sender a master; otherwise a former master loses
            // its slots and becomes a replica.
            if (!h.has_master) {
                clusterSetNodeAsMaster(sender);
            } else {
                clusterNode *master = clusterLookupNode(h.slaveof, CLUSTER_NAMELEN);
                if (nodeIsMaster(sender)) {
                    clusterDelNodeSlots(sender);
                    sender->flags &= ~(CLUSTER_NODE_MASTER | CLUSTER_NODE_MIGRATE_TO);
                    sender->flags |= CLUSTER_NODE_SLAVE;
                    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
                }
                /* A node may not be its own master, nor the master of its
                 * own master. */
                if (master && sender->slaveof != master && master != sender && master->slaveof != sender) {
                    // The sender moves from its old master's replica list to the new one.
                    if (sender->slaveof) clusterNodeRemoveSlave(sender->slaveof, sender);
                    clusterNodeAddSlave(master, sender);
                    sender->slaveof = master;
                    clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG);
                }
            }
        }

        /* Slots. */
        clusterNode *sender_master = nullptr;
        int dirty_slots = 0;
        if (sender) {
            sender_master = nodeIsMaster(sender) ? sender : sender->slaveof;
            if (sender_master) dirty_slots = memcmp(sender_master->slots, h.myslots, CLUSTERMSG_SLOTBYTES) != 0;
        }
        // Only a master's own claim, with its configEpoch, can change the slot table; a replica's
        // differing bitmap only triggers the check below.
        if (sender && nodeIsMaster(sender) && dirty_slots)
            clusterUpdateSlotsConfigWith(sender, senderConfigEpoch, h.myslots);

        // If the sender claims a slot held here by a node of higher configEpoch, its view is
        // stale: sender epoch 5 claiming slot 100 owned at epoch 7 gets an UPDATE about that
        // owner. One UPDATE per message; later messages fix the rest.
        if (sender && dirty_slots) {
            for (int j = 0; j < CLUSTER_SLOTS; j++) {
                if (!clusterBitmapTest(h.myslots, j)) continue;
                clusterNode *owner = server_cluster->slots[j];
                if (owner == sender || owner == nullptr) continue;
                if (owner->configEpoch > senderConfigEpoch) {
                    serverLog(LL_VERBOSE,
                              "Node %.40s has old slots configuration, sending an UPDATE message about %.40s",
                              sender->name, owner->name);
                    clusterSendUpdate(sender->link, owner);
                    break;
                }
            }
        }

        // Two masters with equal configEpoch are resolved by clusterHandleConfigEpochCollision.
        if (sender && nodeIsMaster(myself) && nodeIsMaster(sender) && senderConfigEpoch == myself->configEpoch)
            clusterHandleConfigEpochCollision(sender);

        // Gossip is only read from known senders.
        if (sender) clusterProcessGossipSection(h, buf, link);
    } else if (type == CLUSTERMSG_TYPE_FAIL) {
        char name[CLUSTER_NAMELEN];
        // A malformed body is dropped. A known sender's FAIL marks the node failed at once,
        // without local reports; nodes already FAIL and this node are left as they are.
        if (!clusterMsgFailNode(buf, name)) return 1;
        if (sender) {
            clusterNode *failing = clusterLookupNode(name, CLUSTER_NAMELEN);
            if (failing && !(failing->flags & (CLUSTER_NODE_FAIL | CLUSTER_NODE_MYSELF))) {
                serverLog(LL_NOTICE, "FAIL message received from %.40s about %.40s", h.sender, name);
                failing->flags |= CLUSTER_NODE_FAIL;
                failing->fail_time = mstime();
                failing->flags &= ~CLUSTER_NODE_PFAIL;
                clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_UPDATE_STATE);
            }
        } else {
            serverLog(LL_NOTICE, "Ignoring FAIL message from unknown node %.40s about %.40s", h.sender, name);
        }
    } else if (type == CLUSTERMSG_TYPE_PUBLISH) {
        /* Only from members: anyone else reaching the port could inject
         * messages into every subscriber. */
        if (!sender) return 1;
        // Decoded and delivered only when someone here subscribes to a channel or pattern.
        if (dictSize(server.pubsub_channels) || dictSize(server.pubsub_patterns)) {
            const uint8_t *c, *m;
            uint32_t clen, mlen;
            clusterMsgPublishBody(buf, &c, &clen, &m, &mlen);
            robj *channel = createStringObject((const char *)c, clen);
            robj *message = createStringObject((const char *)m, mlen);
            pubsubPublishMessage(channel, message);
            decrRefCount(channel);
            decrRefCount(message);
        }
    } else if (type == CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST) {
        // Only known nodes may ask for a vote; clusterSendFailoverAuthIfNeeded decides using the
        // epochs and slots from the header.
        if (!sender) return 1;
        clusterSendFailoverAuthIfNeeded(sender, senderCurrentEpoch, senderConfigEpoch, h.myslots,
                                        h.mflags0 & CLUSTERMSG_FLAG0_FORCEACK);
    } else if (type == CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK) {
        if (!sender) return 1;
        // An ack counts only from a master serving slots whose currentEpoch is at least our
        // election epoch, so acks from an older election are ignored: election epoch 12 ignores an
        // ack carrying 11.
        if (nodeIsMaster(sender) && sender->numslots > 0 &&
            senderCurrentEpoch >= server_cluster->failover_auth_epoch) {
            server_cluster->failover_auth_count++;
            clusterDoBeforeSleep(CLUSTER_TODO_HANDLE_FAILOVER);
        }
    } else if (type == CLUSTERMSG_TYPE_MFSTART) {
        // Only a replica of this node can start a manual failover here. Writes pause for
        // CLUSTER_MF_TIMEOUT times CLUSTER_MF_PAUSE_MULT, and mf_end makes every header carry
        // PAUSED.
        if (!sender || sender->slaveof != myself) return 1;
        resetManualFailover();
        server_cluster->mf_end = mstime() + CLUSTER_MF_TIMEOUT;
        server_cluster->mf_slave = sender;
        pauseClients(mstime() + (CLUSTER_MF_TIMEOUT * CLUSTER_MF_PAUSE_MULT), CLIENT_PAUSE_WRITE);
        serverLog(LL_WARNING, "Manual failover requested by replica %.40s.", sender->name);
        /* The replica learns our paused offset at once. */
        clusterSendPing(link, CLUSTERMSG_TYPE_PING);
    } else if (type == CLUSTERMSG_TYPE_UPDATE) {
        uint64_t reportedConfigEpoch;
        char name[CLUSTER_NAMELEN];
        const uint8_t *slots;
        // Ignored unless from a known node, well formed, about another known node, and newer than
        // its stored epoch; a replica named as owner becomes master, and the epoch is saved with
        // fsync before the slots are taken over.
        if (!sender) return 1;
        if (!clusterMsgUpdateBody(buf, &reportedConfigEpoch, name, &slots)) return 1;
        clusterNode *n = clusterLookupNode(name, CLUSTER_NAMELEN);
        if (!n) return 1;
        if (n == myself) {
            serverLog(LL_NOTICE, "Discarding UPDATE message about myself.");
            return 1;
        }
        if (n->configEpoch >= reportedConfigEpoch) return 1;
        if (nodeIsSlave(n)) clusterSetNodeAsMaster(n);
        n->configEpoch = reportedConfigEpoch;
        clusterDoBeforeSleep(CLUSTER_TODO_SAVE_CONFIG | CLUSTER_TODO_FSYNC_CONFIG);
        clusterUpdateSlotsConfigWith(n, reportedConfigEpoch, slots);
    } else if (type == CLUSTERMSG_TYPE_MODULE) {
        if (!sender) return 1;
        uint64_t module_id;
        uint8_t mtype;
        const uint8_t *payload;
        uint32_t len;
        clusterMsgModuleBody(buf, &module_id, &mtype, &payload, &len);
        // The receiver is a weak symbol: when nothing defines it the message is dropped.
        if (moduleCallClusterReceivers) moduleCallClusterReceivers(sender->name, module_id, mtype, payload, len);
    }
    // The link is still alive.
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Outbound links                                                           */
/* ------------------------------------------------------------------------ */

static void clusterLinkConnectHandler(connection *conn) {
    // Null when the link was freed while connecting.
    clusterLink *link = (clusterLink *)connGetPrivateData(conn);
    if (!link) return;
    clusterNode *node = link->node;
    // A failed connect frees the link, leaving node->link null, so the next cron tries again.
    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_VERBOSE, "Connection with Node %.40s at %s:%d failed: %s", node->name, node->ip, node->cport,
                  connGetLastError(conn));
        /* An unreachable node still ages towards PFAIL. */
        if (node->ping_sent == 0) node->ping_sent = mstime();
        freeClusterLink(link);
        return;
    }
    // The read handler is attached only once connected.
    connSetReadHandler(conn, clusterReadHandler);
    /* Anything queued while connecting goes out now. */
    if (sdslen(link->sndbuf)) connSetWriteHandlerWithBarrier(conn, clusterWriteHandler, 1);
    // The first message is MEET for a node added by a handshake from this side, else PING.
    // clusterSendPing stamps ping_sent, so an older pending value is restored and a reconnect does
    // not restart the failure clock; MEET is cleared so later reconnects send PING.
    long long old_ping_sent = node->ping_sent;
    clusterSendPing(link, (node->flags & CLUSTER_NODE_MEET) ? CLUSTERMSG_TYPE_MEET : CLUSTERMSG_TYPE_PING);
    if (old_ping_sent) node->ping_sent = old_ping_sent;
    node->flags &= ~CLUSTER_NODE_MEET;
    serverLog(LL_DEBUG, "Connecting with Node %.40s at %s:%d", node->name, node->ip, node->cport);
}

// Handshake nodes older than the timeout are deleted. Otherwise a node without a link gets a new
// outbound one, set on the node before connecting so the failure path clears node->link through
// freeClusterLink.
static void clusterNodeCronHandleReconnect(clusterNode *node, long long handshake_timeout, long long now) {
    if (nodeInHandshake(node) && now - node->ctime > handshake_timeout) {
        clusterDelNode(node);
        return;
    }
    if (node->link != nullptr) return;
    clusterLink *link = createClusterLink(node);
    link->conn = server.tls_cluster ? connCreateTLS() : connCreateSocket();
    connSetPrivateData(link->conn, link);
    node->link = link;
    // Outgoing connections bind to the first bind address: a leading '-' is stripped and the
    // wildcards "*" and "::*" mean no source address.
    const char *source = server.bindaddr_count ? server.bindaddr[0] : nullptr;
    if (source && source[0] == '-') source++;
    if (source && (!strcmp(source, "*") || !strcmp(source, "::*"))) source = nullptr;
    if (connConnect(link->conn, node->ip, node->cport, source, clusterLinkConnectHandler) == -1) {
        /* An unreachable node still ages towards PFAIL. */
        if (node->ping_sent == 0) node->ping_sent = mstime();
        serverLog(LL_DEBUG, "Unable to connect to Cluster Node [%s]:%d -> %s", node->ip, node->cport,
                  connGetLastError(link->conn));
        freeClusterLink(link);
    }
}

/* ------------------------------------------------------------------------ */
/* Cron                                                                     */
/* ------------------------------------------------------------------------ */

void clusterCron(void) {
    // Counts ticks, so every tenth one (about once a second at the 100 ms period) samples a node
    // to ping; prev_ip is this function's copy of the last announced IP it saw.
    static unsigned long long iteration = 0;
    static char *prev_ip = nullptr;
    clusterNode *myself = server_cluster->myself;
    long long now = mstime();
    int update_state = 0;
    int orphaned_masters = 0, max_slaves = 0, this_slaves = 0;

    iteration++;

    /* A changed announced address applies at once. */
    const char *curr_ip = server.cluster_announce_ip;
    // Changed when exactly one of the two is null, or both are set with different text.
    int changed = (prev_ip == nullptr) != (curr_ip == nullptr) || (prev_ip && curr_ip && strcmp(prev_ip, curr_ip));
    if (changed) {
        zfree(prev_ip);
        prev_ip = curr_ip ? zstrdup(curr_ip) : nullptr;
        if (curr_ip) {
            // snprintf truncates to fit and terminates.
            snprintf(myself->ip, CLUSTER_IPLEN, "%s", curr_ip);
        } else {
            myself->ip[0] = '\0'; /* learnt again from the next MEET or PING */
        }
    }
    // Ports and NOFAILOVER are re-derived from the config on every tick.
    clusterUpdateMyselfAnnouncedPorts();
    if (server.cluster_slave_no_failover)
        myself->flags |= CLUSTER_NODE_NOFAILOVER;
    else
        myself->flags &= ~CLUSTER_NODE_NOFAILOVER;

    // Handshake timeout is the node timeout, but never under 1000 ms.
    long long handshake_timeout = server.cluster_node_timeout;
    if (handshake_timeout < 1000) handshake_timeout = 1000;

    // Recounted each tick; clusterSendPing sizes its PFAIL gossip by it. Reconnect may delete
    // handshake nodes, hence the safe iterator.
    server_cluster->stats_pfail_nodes = 0;
    {
        dictIter di(server_cluster->nodes, true);
        while (dictEntry *de = di.next()) {
            clusterNode *node = (clusterNode *)dictGetVal(de);
            if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR)) continue;
            if (node->flags & CLUSTER_NODE_PFAIL) server_cluster->stats_pfail_nodes++;
            clusterNodeCronHandleReconnect(node, handshake_timeout, now);
        }
    }

    /* Once a second, a random node with the oldest pong gets a PING. */
    if (!(iteration % 10)) {
        // Of 5 random picks, the linked node not waiting for a pong, other than this node or a
        // handshake one, with the oldest pong gets the PING; there may be none.
        clusterNode *min_pong_node = nullptr;
        long long min_pong = 0;
        for (int j = 0; j < 5 && dictSize(server_cluster->nodes); j++) {
            dictEntry *de = dictGetRandomKey(server_cluster->nodes);
            clusterNode *this_node = (clusterNode *)dictGetVal(de);
            if (this_node->link == nullptr || this_node->ping_sent != 0) continue;
            if (this_node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE)) continue;
            if (min_pong_node == nullptr || min_pong > this_node->pong_received) {
                min_pong_node = this_node;
                min_pong = this_node->pong_received;
            }
        }
        if (min_pong_node) clusterSendPing(min_pong_node->link, CLUSTERMSG_TYPE_PING);
    }

    {
        dictIter di(server_cluster->nodes, true);
        while (dictEntry *de = di.next()) {
            clusterNode *node = (clusterNode *)dictGetVal(de);
            // Re-read per node so delays are measured against the present moment.
            now = mstime();
            if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_NOADDR | CLUSTER_NODE_HANDSHAKE)) continue;

            // A replica gathers, over healthy masters: orphaned ones (serving slots, no working
            // replica, flagged MIGRATE_TO), the largest number of working replicas any has, and
            // how many its own master has.
            if (nodeIsSlave(myself) && nodeIsMaster(node) && !nodeFailed(node)) {
                int okslaves = clusterCountNonFailingSlaves(node);
                if (okslaves == 0 && node->numslots > 0 && (node->flags & CLUSTER_NODE_MIGRATE_TO)) orphaned_masters++;
                if (okslaves > max_slaves) max_slaves = okslaves;
                if (myself->slaveof == node) this_slaves = okslaves;
            }

            /* A link that stays silent gets a second chance on a new one. */
            long long ping_delay = now - node->ping_sent;
            long long data_delay = now - node->data_received;
            // A link older than the node timeout with a ping pending and no data for half the
            // timeout is freed and rebuilt on the next tick; ping_sent is kept, so with a 15000 ms
            // timeout the link is replaced after 7.5 s and PFAIL still comes at 15 s.
            if (node->link && now - node->link->ctime > server.cluster_node_timeout && node->ping_sent &&
                ping_delay > server.cluster_node_timeout / 2 && data_delay > server.cluster_node_timeout / 2) {
                freeClusterLink(node->link);
            }

            // No ping pending and the last pong older than half the timeout: ping now, so no node
            // waits on the random sampling above.
            if (node->link && node->ping_sent == 0 && (now - node->pong_received) > server.cluster_node_timeout / 2) {
                clusterSendPing(node->link, CLUSTERMSG_TYPE_PING);
                continue;
            }

            // During a manual failover the master pings its replica every tick so the paused
            // offset arrives quickly.
            if (server_cluster->mf_end && nodeIsMaster(myself) && server_cluster->mf_slave == node && node->link) {
                clusterSendPing(node->link, CLUSTERMSG_TYPE_PING);
                continue;
            }

            // Nothing pending, nothing to time out.
            if (node->ping_sent == 0) continue;
            // The smaller delay decides, so any recent data keeps a node alive: with a 15000 ms
            // timeout, a ping 20000 ms old but data 3000 ms old gives 3000 and no PFAIL.
            long long node_delay = ping_delay < data_delay ? ping_delay : data_delay;
            if (node_delay > server.cluster_node_timeout) {
                if (!(node->flags & (CLUSTER_NODE_PFAIL | CLUSTER_NODE_FAIL))) {
                    serverLog(LL_DEBUG, "*** NODE %.40s possibly failing", node->name);
                    node->flags |= CLUSTER_NODE_PFAIL;
                    update_state = 1;
                }
            }
        }
    }

    /* A replica whose replication is not pointed at its master yet. */
    if (nodeIsSlave(myself) && server.masterhost == nullptr && myself->slaveof && nodeHasAddr(myself->slaveof) &&
        myself->slaveof->ip[0]) {
        replicationSetMaster(myself->slaveof->ip, myself->slaveof->port);
    }

    // Runs every tick on masters and replicas alike.
    manualFailoverCheckTimeout();

    if (nodeIsSlave(myself)) {
        clusterHandleManualFailover();
        clusterHandleSlaveFailover();
        // Migrates only with an orphaned master around, some master holding at least two working
        // replicas, this node's master among those with the most, and replica migration allowed.
        if (orphaned_masters && max_slaves >= 2 && this_slaves == max_slaves && server.cluster_allow_replica_migration)
            clusterHandleSlaveMigration(max_slaves);
    }

    // State is recomputed when a node newly went PFAIL, and on every tick while failed so the
    // cluster can return to OK.
    if (update_state || server_cluster->state == CLUSTER_FAIL) clusterUpdateState();
}
