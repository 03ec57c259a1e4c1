/* Clients, request parsing, replies and the write path (see networking.h). */
#include "core/networking.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string_view>
#include <strings.h>
#include <sys/uio.h>
#include <vector>

#include "acl/acl.h"
#include "base/dict.h"
#include "base/rax.h"
#include "base/shortbytes.h"
#include "base/util.h"
#include "cluster/cluster.h"
#include "core/config.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/gopher.h"
#include "core/iothreads.h"
#include "messaging/multi.h"
#include "modules/module.h"
#include "net/anet.h"
#include "net/connection.h"
#include "net/tls.h"
#include "replication/replication.h"
#include "types/blocked.h"

#define NET_IP_STR_LEN 46 /* INET6_ADDRSTRLEN */
#define NET_ADDR_STR_LEN (NET_IP_STR_LEN + 32)
#define PROTO_DUMP_LEN 128  /* query-buffer sample in protocol error logs */
#define PROTO_RESIZE_THRESHOLD (1024 * 32)

/* ======================================================================== */
/* Start-up                                                                 */
/* ======================================================================== */

void networkingInit(void) {
    if (!server.clients) server.clients = listCreate();
    if (!server.clients_to_close) server.clients_to_close = listCreate();
    server.clients_index = raxNew();
    server.clients_pending_write = listCreate();
    server.clients_pending_read = listCreate();
    pthread_mutex_init(&server.clients_to_close_mutex, nullptr);
    server.current_client = nullptr;
    server.next_client_id = 1;
    server.errors = raxNew();
}

/* ======================================================================== */
/* Client creation and classes                                              */
/* ======================================================================== */

/* Replies that hold a value by reference, wherever they are queued: while
 * there are none, nothing has to be copied before the values leave the main
 * thread's hands. Blocks are freed by I/O threads too. */
static std::atomic<long> reply_refs_live{0};
/* Set in I/O threads: an object shared with the keyspace (and maybe with
 * other threads' clients) must not have its count changed there. */
static thread_local bool in_io_thread = false;
static std::mutex reply_refs_mutex;
static std::vector<robj *> reply_refs_to_release;

static void releaseReplyRef(robj *o) {
    if (in_io_thread) {
        std::lock_guard<std::mutex> lock(reply_refs_mutex);
        reply_refs_to_release.push_back(o);
        return;
    }
    decrRefCount(o);
}

static void freeClientReplyValue(void *o) {
    auto *b = static_cast<clientReplyBlock *>(o);
    if (b && b->ref) {
        releaseReplyRef(b->ref);
        reply_refs_live.fetch_sub(1, std::memory_order_relaxed);
    }
    zfree(o);
}

void networkingMarkIOThread(void) { in_io_thread = true; }

void releaseReplyRefsFromIOThreads(void) {
    std::vector<robj *> objs;
    {
        std::lock_guard<std::mutex> lock(reply_refs_mutex);
        if (reply_refs_to_release.empty()) return;
        objs.swap(reply_refs_to_release);
    }
    for (robj *o : objs) decrRefCount(o);
}

/* The client index is keyed by the id in big-endian order, so that the
 * radix tree iterates clients in id order. */
static void clientIdKey(uint64_t id, unsigned char key[8]) {
    for (int j = 7; j >= 0; j--) {
        key[j] = static_cast<unsigned char>(id & 0xff);
        id >>= 8;
    }
}

/* Clients need no AUTH when the default user is on and nopass; without the
 * access-control layer that is when no "requirepass" is configured. */
static int defaultUserIsNopass(void) {
    if (ACLDefaultUserIsOpen) return ACLDefaultUserIsOpen();
    return server.requirepass == nullptr || sdslen(server.requirepass) == 0;
}

int authRequired(client *c) { return !c->authenticated && !defaultUserIsNopass(); }

client *createClient(connection *conn) {
    client *c = static_cast<client *>(zmalloc(sizeof(client)));

    /* Every field starts at zero except the static buffer, which is large and
     * needs no clearing; fields other modules append are zeroed too. */
    const size_t buf_start = offsetof(client, static_buf);
    const size_t buf_end = buf_start + sizeof(c->static_buf);
    memset(reinterpret_cast<char *>(c), 0, buf_start);
    memset(reinterpret_cast<char *>(c) + buf_end, 0, sizeof(client) - buf_end);

    if (conn) {
        connNonBlock(conn);
        connEnableTcpNoDelay(conn);
        if (server.tcpkeepalive) connKeepAlive(conn, server.tcpkeepalive);
        connSetPrivateData(conn, c);
        if (connSetReadHandler(conn, readQueryFromClient) == C_ERR) {
            connSetPrivateData(conn, nullptr);
            zfree(c);
            return nullptr;
        }
    }

    c->id = server.next_client_id.fetch_add(1, std::memory_order_relaxed);
    c->conn = conn;
    c->toka = 2;
    c->repl.snapshot_fd = -1;
    c->db = server.db ? &server.db[0] : nullptr;
    c->querybuf = sdsempty();
    c->bulk_len = -1;
    c->created_at = c->last_interaction = server.unixtime;
    c->authenticated = defaultUserIsNopass();
    /* Internal clients (no connection) have no user: they may do anything. */
    if (conn && ACLSetClientDefaultUser) ACLSetClientDefaultUser(c);
    c->reply_list = listCreate();
    listSetFreeMethod(c->reply_list, freeClientReplyValue);
    c->mem_last_class = CLIENT_TYPE_NORMAL;
    if (conn) linkClient(c);
    return c;
}

void linkClient(client *c) {
    listAddNodeTail(server.clients, c);
    c->clients_node = listLast(server.clients);
    unsigned char key[8];
    clientIdKey(c->id, key);
    raxInsert(server.clients_index, key, sizeof(key), c, nullptr);
}

client *lookupClientByID(uint64_t id) {
    unsigned char key[8];
    clientIdKey(id, key);
    void *c = raxFind(server.clients_index, key, sizeof(key));
    return c == raxNotFound ? nullptr : static_cast<client *>(c);
}

int getClientType(client *c) {
    if (c->flags & CLIENT_MASTER) return CLIENT_TYPE_MASTER;
    /* Monitors carry the replica bit but take replies as normal clients. */
    if ((c->flags & CLIENT_REPLICA) && !(c->flags & CLIENT_MONITOR)) return CLIENT_TYPE_SLAVE;
    if (c->flags & CLIENT_PUBSUB) return CLIENT_TYPE_PUBSUB;
    return CLIENT_TYPE_NORMAL;
}

int getClientTypeByName(const char *name) {
    if (!strcasecmp(name, "normal")) return CLIENT_TYPE_NORMAL;
    if (!strcasecmp(name, "slave") || !strcasecmp(name, "replica")) return CLIENT_TYPE_SLAVE;
    if (!strcasecmp(name, "pubsub")) return CLIENT_TYPE_PUBSUB;
    if (!strcasecmp(name, "master")) return CLIENT_TYPE_MASTER;
    return -1;
}

const char *getClientTypeName(int cls) {
    switch (cls) {
    case CLIENT_TYPE_NORMAL: return "normal";
    case CLIENT_TYPE_SLAVE: return "slave";
    case CLIENT_TYPE_PUBSUB: return "pubsub";
    case CLIENT_TYPE_MASTER: return "master";
    default: return nullptr;
    }
}

/* ======================================================================== */
/* Accepting                                                                */
/* ======================================================================== */

static const char *protectedModeDeniedText =
    "-DENIED Zolva is running in protected mode because protected "
    "mode is enabled, no bind address was specified, no "
    "authentication password is requested to clients. In this mode "
    "connections are only accepted from the loopback interface. "
    "If you want to connect from external computers to Zolva you "
    "may adopt one of the following solutions: "
    "1) Just disable protected mode sending the command "
    "'CONFIG SET protected-mode no' from the loopback interface "
    "by connecting to Zolva from the same host the server is "
    "running, however MAKE SURE Zolva is not publicly accessible "
    "from internet if you do so. Use CONFIG REWRITE to make this "
    "change permanent. "
    "2) Alternatively you can just disable the protected mode by "
    "editing the Zolva configuration file, and setting the protected "
    "mode option to 'no', and then restarting the server. "
    "3) If you started the server manually just for testing, restart "
    "it with the '--protected-mode no' option. "
    "4) Setup a bind address or an authentication password. "
    "NOTE: You only need to do one of the above things in order for "
    "the server to start accepting connections from the outside.\r\n";

static void clientAcceptHandler(connection *conn) {
    client *c = static_cast<client *>(connGetPrivateData(conn));

    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_WARNING, "Error accepting a client connection: %s", connGetLastError(conn));
        freeClientAsync(c);
        return;
    }

    /* With no bind address and no password the server would be open to
     * anyone who can reach it: only the loopback interface gets in. */
    if (server.protected_mode && server.bindaddr_count == 0 && defaultUserIsNopass() &&
        !(c->flags & CLIENT_UNIX_SOCKET)) {
        char cip[NET_IP_STR_LEN + 1] = {0};
        connPeerToString(conn, cip, sizeof(cip) - 1, nullptr);
        if (strcmp(cip, "127.0.0.1") != 0 && strcmp(cip, "::1") != 0) {
            if (connWrite(c->conn, protectedModeDeniedText, strlen(protectedModeDeniedText)) == -1) {
                /* Nothing to do: the client is closed anyway. */
            }
            server.stat_rejected_conn++;
            freeClientAsync(c);
            return;
        }
    }

    server.stat_numconnections++;
    moduleServerEvent(MODULE_EVENT_CLIENT_CHANGE, MODULE_SUBEVENT_CLIENT_CONNECTED, c);
}

void acceptCommonHandler(connection *conn, uint64_t flags, const char *ip) {
    (void)ip;
    char conninfo[100];

    if (connGetState(conn) != CONN_STATE_ACCEPTING) {
        serverLog(LL_VERBOSE, "Accepted client connection in error state: %s (conn: %s)", connGetLastError(conn),
                  connGetInfo(conn, conninfo, sizeof(conninfo)));
        connClose(conn);
        return;
    }

    /* Refused before a client exists, so that a flood of connections costs
     * nothing but the error line. */
    if (listLength(server.clients) + clusterLinkCount() >= (unsigned long)server.maxclients) {
        const char *err = server.cluster_enabled ? "-ERR max number of clients + cluster connections reached\r\n"
                                                 : "-ERR max number of clients reached\r\n";
        if (connWrite(conn, err, strlen(err)) == -1) {
            /* Nothing to do: the connection is closed anyway. */
        }
        server.stat_rejected_conn++;
        connClose(conn);
        return;
    }

    client *c = createClient(conn);
    if (c == nullptr) {
        serverLog(LL_WARNING, "Error registering fd event for the new client: %s (conn: %s)", connGetLastError(conn),
                  connGetInfo(conn, conninfo, sizeof(conninfo)));
        connClose(conn);
        return;
    }
    c->flags |= flags;

    if (connAccept(conn, clientAcceptHandler) == C_ERR) {
        if (connGetState(conn) == CONN_STATE_ERROR)
            serverLog(LL_WARNING, "Error accepting a client connection: %s (conn: %s)", connGetLastError(conn),
                      connGetInfo(conn, conninfo, sizeof(conninfo)));
        freeClient(c);
        return;
    }
}

/* Accepts what the listening socket fd has waiting (a bounded number per
 * call), each wrapped in the connection kind that `wrap` makes. */
template <typename Wrap> static void acceptTcpConnections(int fd, Wrap wrap) {
    char cip[NET_IP_STR_LEN];
    char err[ANET_ERR_LEN];
    int cport;

    for (int max = MAX_ACCEPTS_PER_CALL; max > 0; max--) {
        int cfd = anetTcpAccept(err, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK && errno != EAGAIN) serverLog(LL_WARNING, "Accepting client connection: %s", err);
            return;
        }
        anetCloexec(cfd);
        serverLog(LL_VERBOSE, "Accepted %s:%d", cip, cport);
        acceptCommonHandler(wrap(cfd), 0, cip);
    }
}

void acceptTcpHandler(aeEventLoop *, int fd, void *, int) {
    acceptTcpConnections(fd, [](int cfd) { return connCreateAcceptedSocket(cfd); });
}

void acceptTLSHandler(aeEventLoop *, int fd, void *, int) {
    acceptTcpConnections(fd, [](int cfd) { return connCreateAcceptedTLS(cfd, server.tls_auth_clients); });
}

void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)privdata;
    (void)mask;
    char err[ANET_ERR_LEN];

    for (int max = MAX_ACCEPTS_PER_CALL; max > 0; max--) {
        int cfd = anetUnixAccept(err, fd);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK && errno != EAGAIN) serverLog(LL_WARNING, "Accepting client connection: %s", err);
            return;
        }
        anetCloexec(cfd);
        serverLog(LL_VERBOSE, "Accepted connection to %s", server.unixsocket);
        acceptCommonHandler(connCreateAcceptedSocket(cfd), CLIENT_UNIX_SOCKET, nullptr);
    }
}

/* ======================================================================== */
/* Releasing clients                                                        */
/* ======================================================================== */

void freeClientArgv(client *c) {
    /* Giving back a large request may take a while: not the next
     * command's time. */
    if (c->argv_bytes >= PROTO_MBULK_BIG_ARG) commandClockChainBreak();
    for (int j = 0; j < c->argc; j++)
        if (c->argv[j]) decrRefCount(c->argv[j]); /* null: kept as a spare */
    c->argc = 0;
    c->cmd = nullptr;
    c->argv_bytes = 0;
}

/* Pipelined requests mostly repeat the shapes of the one before: the first
 * argument objects of the command just run, those nothing else holds (short
 * strings, each one allocation), are rewritten in place with the arguments
 * of the next request of the same read, rather than freed and made again.
 * They live only between the end of one command and the parsing of the
 * next, so no command ever sees them, nor the memory they take. */
static void keepSpareArgs(client *c) {
    int n = std::min(c->argc, CLIENT_SPARE_ARGS), i = 0;
    for (; i < n; i++) {
        robj *o = c->argv[i];
        if (!o || o->refcount != 1 || o->encoding != OBJ_ENCODING_EMBSTR) break; /* embedded: a string */
        c->spare_args[i] = o;
        c->argv[i] = nullptr; /* ours now: freeClientArgv() passes it by */
    }
    c->spare_count = i;
}

static void dropSpareArgs(client *c) {
    for (int i = 0; i < c->spare_count; i++)
        if (c->spare_args[i]) decrRefCount(c->spare_args[i]);
    c->spare_count = 0;
}

/* Argument i made of the len bytes at p out of the spare at i, if there is
 * one of the right size; else null. The spare is used up either way. */
static inline robj *takeSpareArg(client *c, int i, const char *p, size_t len) {
    if (i >= c->spare_count) return nullptr;
    robj *o = c->spare_args[i];
    c->spare_args[i] = nullptr;
    if (!o) return nullptr;
    /* The usual case, as long as before: only the bytes change (an embedded
     * string's length is its capacity, its NUL stays where it is). */
    if (len <= SHORT_BYTES_MAX && reinterpret_cast<sdshdr8 *>(o + 1)->alloc == len) {
        copyShortBytes(static_cast<char *>(o->ptr), p, len);
        o->lru = objectInitialLRU();
        return o;
    }
    if (reuseEmbeddedStringObject(o, p, len)) return o;
    decrRefCount(o);
    return nullptr;
}

static void freeClientOrigArgv(client *c) {
    if (!c->orig_argv) return;
    for (int j = 0; j < c->orig_argc; j++) decrRefCount(c->orig_argv[j]);
    zfree(c->orig_argv);
    c->orig_argv = nullptr;
    c->orig_argc = 0;
}

static void removeFromList(list *l, client *c) {
    listNode *ln = listSearchKey(l, c);
    serverAssert(ln != nullptr);
    listDelNode(l, ln);
}

void unlinkClient(client *c) {
    /* Tells whoever runs the client's command that it is gone. */
    if (server.current_client == c) server.current_client = nullptr;

    if (c->clients_node) {
        unsigned char key[8];
        clientIdKey(c->id, key);
        raxRemove(server.clients_index, key, sizeof(key), nullptr);
        listDelNode(server.clients, c->clients_node);
        c->clients_node = nullptr;
    }
    if (c->conn) {
        connClose(c->conn);
        c->conn = nullptr;
    }

    if (c->flags & CLIENT_PENDING_WRITE) {
        listUnlinkNode(server.clients_pending_write, &c->pending_write_node);
        c->flags &= ~CLIENT_PENDING_WRITE;
    }
    if (c->flags & CLIENT_PENDING_READ) {
        listUnlinkNode(server.clients_pending_read, &c->pending_read_node);
        c->flags &= ~CLIENT_PENDING_READ;
    }
}

void freeClient(client *c) {
    /* Its buffers may be large: not the next command's time. */
    commandClockChainBreak();
    /* One of its handlers may be on the stack: let beforeSleep do it. */
    if (c->flags & CLIENT_PROTECTED) {
        freeClientAsync(c);
        return;
    }

    if (c->flags & CLIENT_CLOSE_ASAP) {
        pthread_mutex_lock(&server.clients_to_close_mutex);
        removeFromList(server.clients_to_close, c);
        pthread_mutex_unlock(&server.clients_to_close_mutex);
    }

    if (c->flags & CLIENT_MASTER) {
        serverLog(LL_WARNING, "Connection with master lost.");
        /* Kept as the cached master, for a partial resynchronisation. */
        if (replicationHandleMasterFree(c)) return;
    }
    if ((c->flags & CLIENT_REPLICA) && !(c->flags & CLIENT_MONITOR))
        serverLog(LL_WARNING, "Connection with replica %s lost.", replicationGetSlaveName(c));
    if (c->conn) moduleServerEvent(MODULE_EVENT_CLIENT_CHANGE, MODULE_SUBEVENT_CLIENT_DISCONNECTED, c);
    if (moduleNotifyUserChanged) moduleNotifyUserChanged(c);

    /* Out of every waiting list and time-out entry before anything goes. */
    freeClientBlockingState(c);

    sdsfree(c->querybuf);
    c->querybuf = nullptr;
    sdsfree(c->unapplied_querybuf);
    c->unapplied_querybuf = nullptr;

    listRelease(c->reply_list);
    c->reply_list = nullptr;
    freeClientArgv(c);
    dropSpareArgs(c);
    freeClientOrigArgv(c);
    if (c->deferred_errors) listRelease(c->deferred_errors);
    c->deferred_errors = nullptr;
    freeClientMessagingState(c);
    if (c->flags & CLIENT_REPLICA) replicationFreeReplicaState(c);

    unlinkClient(c);

    server.stat_clients_type_memory[c->mem_last_class] -= c->mem_last_counted;

    if (c->name) decrRefCount(c->name);
    zfree(c->argv);
    sdsfree(c->peer_id_cache);
    sdsfree(c->sock_name_cache);
    zfree(c);
}

void freeClientAsync(client *c) {
    /* The scripting client lives as long as the server. */
    if (c->flags & (CLIENT_CLOSE_ASAP | CLIENT_SCRIPT)) return;
    c->flags |= CLIENT_CLOSE_ASAP;
    if (server.io_threads_num <= 1) {
        listAddNodeTail(server.clients_to_close, c);
        return;
    }
    pthread_mutex_lock(&server.clients_to_close_mutex);
    listAddNodeTail(server.clients_to_close, c);
    pthread_mutex_unlock(&server.clients_to_close_mutex);
}

int freeClientsInAsyncFreeQueue(void) {
    int freed = 0;
    listIter li;
    listNode *ln;
    listRewind(server.clients_to_close, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (c->flags & CLIENT_PROTECTED) continue;
        /* Cleared first so that freeClient does not look for it in the queue. */
        c->flags &= ~CLIENT_CLOSE_ASAP;
        listDelNode(server.clients_to_close, ln);
        freeClient(c);
        freed++;
    }
    return freed;
}

void protectClient(client *c) {
    c->flags |= CLIENT_PROTECTED;
    if (c->conn) {
        connSetReadHandler(c->conn, nullptr);
        connSetWriteHandler(c->conn, nullptr);
    }
}

void unprotectClient(client *c) {
    if (!(c->flags & CLIENT_PROTECTED)) return;
    c->flags &= ~CLIENT_PROTECTED;
    if (c->conn) {
        connSetReadHandler(c->conn, readQueryFromClient);
        if (clientHasPendingReplies(c)) clientInstallWriteHandler(c);
    }
}

/* ======================================================================== */
/* Reading and parsing requests                                             */
/* ======================================================================== */

void resetClient(client *c) {
    zolvaCommand *prev = c->cmd;
    freeClientArgv(c);
    c->request_kind = 0;
    c->multibulklen = 0;
    c->bulk_len = -1;
    if (c->deferred_errors) listRelease(c->deferred_errors);
    c->deferred_errors = nullptr;

    /* ASKING and CLIENT CACHING apply to the one command that follows them,
     * or to the whole transaction they were given in. */
    if (!(c->flags & CLIENT_MULTI)) {
        /* The flags are rare: test them before comparing names, which would
         * otherwise cost two string compares per command. */
        if ((c->flags & CLIENT_ASKING) && (!prev || strcasecmp(prev->name, "asking") != 0)) c->flags &= ~CLIENT_ASKING;
        if ((c->flags & CLIENT_TRACKING_CACHING) && (!prev || strcasecmp(prev->name, "client") != 0))
            c->flags &= ~CLIENT_TRACKING_CACHING;
    }

    c->flags &= ~CLIENT_REPLY_SKIP;
    if (c->flags & CLIENT_REPLY_SKIP_NEXT) {
        c->flags |= CLIENT_REPLY_SKIP;
        c->flags &= ~CLIENT_REPLY_SKIP_NEXT;
    }
}

void setProtocolError(const char *reason, client *c) {
    if (server.verbosity <= LL_VERBOSE || (c->flags & CLIENT_MASTER)) {
        sds info = catClientInfoString(sdsempty(), c);
        char buf[256];
        size_t pending = sdslen(c->querybuf) - c->qb_pos;
        const char *p = c->querybuf + c->qb_pos;
        if (pending < PROTO_DUMP_LEN) {
            snprintf(buf, sizeof(buf), "Query buffer during protocol error: '%.*s'", (int)pending, p);
        } else {
            snprintf(buf, sizeof(buf), "Query buffer during protocol error: '%.*s' (... more %zu bytes ...) '%.*s'",
                     PROTO_DUMP_LEN / 2, p, pending - PROTO_DUMP_LEN, PROTO_DUMP_LEN / 2,
                     p + pending - PROTO_DUMP_LEN / 2);
        }
        for (char *q = buf; *q; q++)
            if (!isprint(static_cast<unsigned char>(*q))) *q = '.';
        serverLog((c->flags & CLIENT_MASTER) ? LL_WARNING : LL_VERBOSE, "Protocol error (%s) from client: %s. %s",
                  reason, info, buf);
        sdsfree(info);
    }
    c->flags |= (CLIENT_CLOSE_AFTER_REPLY | CLIENT_PROTOCOL_ERROR);
    /* Without an error reply to write (replies off, our master) nothing
     * would ever close it. */
    if (!clientHasPendingReplies(c)) freeClientAsync(c);
}

int processInlineBuffer(client *c) {
    const char *start = c->querybuf + c->qb_pos;
    size_t pending = sdslen(c->querybuf) - c->qb_pos;
    const char *newline = static_cast<const char *>(memchr(start, '\n', pending));
    size_t linefeed_chars = 1;

    if (newline == nullptr) {
        if (pending > PROTO_INLINE_MAX_SIZE) {
            addReplyError(c, "Protocol error: too big inline request");
            setProtocolError("too big inline request", c);
        }
        return C_ERR;
    }

    if (newline != start && newline[-1] == '\r') {
        newline--;
        linefeed_chars++;
    }
    size_t querylen = static_cast<size_t>(newline - start);
    sds aux = sdsnewlen(start, querylen);
    int argc;
    sds *argv = sdssplitargs(aux, &argc);
    sdsfree(aux);
    if (argv == nullptr) {
        addReplyError(c, "Protocol error: unbalanced quotes in request");
        setProtocolError("unbalanced quotes in inline request", c);
        return C_ERR;
    }

    /* Our master speaks multi-bulk only: anything else means the stream is
     * out of step and nothing after this point can be trusted. */
    if (querylen != 0 && (c->flags & CLIENT_MASTER)) {
        sdsfreesplitres(argv, argc);
        serverLog(LL_WARNING,
                  "WARNING: Receiving inline protocol from master, master stream corruption? Closing the master "
                  "connection and discarding the cached master.");
        setProtocolError("Master using the inline protocol. Desync?", c);
        return C_ERR;
    }

    c->qb_pos += querylen + linefeed_chars;

    if (argc) {
        zfree(c->argv);
        c->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * argc));
        c->argv_sized = nullptr;
        c->argv_bytes = 0;
    }
    for (c->argc = 0; c->argc < argc; c->argc++) {
        c->argv[c->argc] = createObject(OBJ_STRING, argv[c->argc]);
        c->argv_bytes += sdslen(argv[c->argc]);
    }
    zfree(argv);
    return C_OK;
}

/* string2ll() for the counts and lengths of a request: those of one or two
 * digits, nearly all of them, are read here without the general parser. */
static inline int parseRequestLength(const char *s, size_t len, long long *value) {
    unsigned d0 = static_cast<unsigned char>(s[0]) - static_cast<unsigned>('0');
    if (len == 1 && d0 <= 9) {
        *value = d0;
        return 1;
    }
    if (len == 2 && d0 >= 1 && d0 <= 9) {
        unsigned d1 = static_cast<unsigned char>(s[1]) - static_cast<unsigned>('0');
        if (d1 <= 9) {
            *value = d0 * 10 + d1;
            return 1;
        }
    }
    return string2ll(s, len, value);
}

/* memchr(p, '\r', len) for the header lines of a request: nearly all are a
 * type byte and one or two digits, which two byte tests find sooner than
 * the library call. */
static inline const char *findLineEnd(const char *p, size_t len) {
    if (len > 3 && p[0] != '\r' && p[1] != '\r') {
        if (p[2] == '\r') return p + 2;
        if (p[3] == '\r') return p + 3;
    }
    return static_cast<const char *>(memchr(p, '\r', len));
}

/* The header line "<type><count>\r\n" at p (p < end): where its CR is,
 * with the count read, or nullptr when the line is incomplete or the count
 * is no number. The usual one or two digits are read in place; the rest as
 * findLineEnd() and parseRequestLength() read them. The LF is not looked at
 * (nor is it by the parser). */
static inline const char *readHeaderLine(const char *p, const char *end, long long *value) {
    if (end - p > 3) {
        unsigned d0 = static_cast<unsigned char>(p[1]) - static_cast<unsigned>('0');
        if (d0 <= 9) {
            if (p[2] == '\r') {
                *value = d0;
                return p + 2;
            }
            unsigned d1 = static_cast<unsigned char>(p[2]) - static_cast<unsigned>('0');
            if (d1 <= 9 && d0 != 0 && p[3] == '\r') {
                *value = d0 * 10 + d1;
                return p + 3;
            }
        }
    }
    const char *nl = findLineEnd(p, static_cast<size_t>(end - p));
    if (!nl || !parseRequestLength(p + 1, static_cast<size_t>(nl - (p + 1)), value)) return nullptr;
    return nl;
}

/* Arguments a multi-bulk header may reserve room for before any arrives. */
static constexpr size_t PROTO_ARGV_INITIAL_MAX = 1024;

/* Slots of c->argv: known without asking the allocator when the parser
 * sized the array itself. */
static size_t argvSlots(const client *c) {
    if (!c->argv) return 0;
    if (c->argv == c->argv_sized) return c->argv_slots;
    return zmalloc_size(c->argv) / sizeof(robj *);
}

static void argvSized(client *c, size_t usable) {
    c->argv_sized = c->argv;
    c->argv_slots = usable / sizeof(robj *);
}

int processMultibulkBuffer(client *c) {
    const char *newline;
    long long ll;
    /* The buffer changes only where a big argument is arranged below. */
    size_t qblen = sdslen(c->querybuf);

    if (c->multibulklen == 0) {
        serverAssert(c->argc == 0);
        size_t pending = qblen - c->qb_pos;
        const char *start = c->querybuf + c->qb_pos;
        newline = findLineEnd(start, pending);
        if (newline == nullptr) {
            if (pending > PROTO_INLINE_MAX_SIZE) {
                addReplyError(c, "Protocol error: too big mbulk count string");
                setProtocolError("too big mbulk count string", c);
            }
            return C_ERR;
        }
        /* The LF must be there too. */
        if (static_cast<size_t>(newline - start) + 2 > pending) return C_ERR;

        serverAssert(start[0] == '*');
        if (!parseRequestLength(start + 1, newline - (start + 1), &ll) || ll > PROTO_MAX_MULTIBULK_LEN) {
            addReplyError(c, "Protocol error: invalid multibulk length");
            setProtocolError("invalid mbulk count", c);
            return C_ERR;
        } else if (ll > PROTO_UNAUTH_MAX_MULTIBULK_LEN && authRequired(c)) {
            addReplyError(c, "Protocol error: unauthenticated multibulk length");
            setProtocolError("unauth mbulk count", c);
            return C_ERR;
        }

        c->qb_pos = (newline - c->querybuf) + 2;
        if (ll <= 0) return C_OK;

        c->multibulklen = static_cast<int>(ll);
        /* Most clients send commands of the same few sizes: the previous
         * vector serves again unless it is too small, or much too large to
         * keep around. The count is only the client's word: the vector
         * starts bounded and grows as arguments really arrive. */
        size_t cap = argvSlots(c);
        size_t need = std::min(static_cast<size_t>(c->multibulklen), PROTO_ARGV_INITIAL_MAX);
        if (cap < need || (cap > 1024 && cap > 2 * need)) {
            zfree(c->argv);
            size_t usable;
            c->argv = static_cast<robj **>(zmalloc_usable(sizeof(robj *) * need, &usable));
            argvSized(c, usable);
        }
        c->argv_bytes = 0;
    }

    serverAssert(c->multibulklen > 0);
    while (c->multibulklen) {
        if (c->bulk_len == -1) {
            size_t pending = qblen - c->qb_pos;
            const char *start = c->querybuf + c->qb_pos;
            newline = findLineEnd(start, pending);
            if (newline == nullptr) {
                if (pending > PROTO_INLINE_MAX_SIZE) {
                    addReplyError(c, "Protocol error: too big bulk count string");
                    setProtocolError("too big bulk count string", c);
                    return C_ERR;
                }
                break;
            }
            if (static_cast<size_t>(newline - start) + 2 > pending) break;

            if (start[0] != '$') {
                addReplyErrorFormat(c, "Protocol error: expected '$', got '%c'", start[0]);
                setProtocolError("expected $ but got something else", c);
                return C_ERR;
            }
            if (!parseRequestLength(start + 1, newline - (start + 1), &ll) || ll < 0 ||
                (!(c->flags & CLIENT_MASTER) && ll > server.proto_max_bulk_len)) {
                addReplyError(c, "Protocol error: invalid bulk length");
                setProtocolError("invalid bulk length", c);
                return C_ERR;
            } else if (ll > PROTO_UNAUTH_MAX_BULK_LEN && authRequired(c)) {
                addReplyError(c, "Protocol error: unauthenticated bulk length");
                setProtocolError("unauth bulk length", c);
                return C_ERR;
            }

            c->qb_pos = (newline - c->querybuf) + 2;
            if (ll >= PROTO_MBULK_BIG_ARG) {
                /* A big argument: arrange for the buffer to hold exactly it,
                 * from offset 0, so that it can become the argument as is.
                 * Its room grows as its bytes arrive (readQueryFromClient),
                 * not on the word of the header. */
                if (qblen - c->qb_pos <= static_cast<size_t>(ll) + 2) {
                    sdsrange(c->querybuf, c->qb_pos, -1);
                    c->qb_pos = c->qb_plain_end = 0;
                    qblen = sdslen(c->querybuf);
                }
            }
            c->bulk_len = ll;
        }

        if (qblen - c->qb_pos < static_cast<size_t>(c->bulk_len + 2)) break;

        /* Counts up to PROTO_ARGV_INITIAL_MAX got their whole vector. */
        if (static_cast<size_t>(c->argc) >= PROTO_ARGV_INITIAL_MAX &&
            static_cast<size_t>(c->argc) == argvSlots(c)) {
            size_t cap = static_cast<size_t>(c->argc);
            size_t want = std::min(cap * 2, static_cast<size_t>(c->argc) + c->multibulklen);
            size_t usable;
            c->argv = static_cast<robj **>(zrealloc_usable(c->argv, sizeof(robj *) * want, &usable));
            argvSized(c, usable);
        }

        if (c->qb_pos == 0 && c->bulk_len >= PROTO_MBULK_BIG_ARG && qblen == static_cast<size_t>(c->bulk_len + 2)) {
            c->argv[c->argc++] = createObject(OBJ_STRING, c->querybuf);
            sdsIncrLen(c->querybuf, -2); /* drop the CR LF */
            /* Another big argument is likely to follow. */
            c->querybuf = sdsnewlen(SDS_NOINIT, c->bulk_len + 2);
            sdsclear(c->querybuf);
            qblen = 0;
        } else {
            const char *arg = c->querybuf + c->qb_pos;
            robj *o = takeSpareArg(c, c->argc, arg, static_cast<size_t>(c->bulk_len));
            c->argv[c->argc++] = o ? o : createStringObject(arg, c->bulk_len);
            c->qb_pos += c->bulk_len + 2;
        }
        c->argv_bytes += c->bulk_len;
        c->bulk_len = -1;
        c->multibulklen--;
    }

    return c->multibulklen == 0 ? C_OK : C_ERR;
}

/* Whether a complete request of argc arguments, the longest len bytes, is
 * plain: one that processMultibulkBuffer() would take whole whatever the
 * client's state (its authentication included), without a big argument. */
static bool requestIsPlain(long long argc, long long longest) {
    return argc >= 1 && argc <= PROTO_UNAUTH_MAX_MULTIBULK_LEN && longest <= PROTO_UNAUTH_MAX_BULK_LEN;
}

/* Parses the request at qb_pos, which the look-ahead has seen whole and
 * plain (qb_pos < qb_plain_end): the same arguments processMultibulkBuffer()
 * would make, without the checks such a request passes anyway and with the
 * positions kept in registers until the end. */
static void parsePlainRequest(client *c) {
    serverAssert(c->argc == 0 && c->multibulklen == 0);
    const char *end = c->querybuf + sdslen(c->querybuf);
    const char *p = c->querybuf + c->qb_pos;
    long long argc, len;
    p = readHeaderLine(p, end, &argc) + 2;
    size_t cap = argvSlots(c);
    if (cap < static_cast<size_t>(argc) || cap > 1024) {
        zfree(c->argv);
        size_t usable;
        c->argv = static_cast<robj **>(zmalloc_usable(sizeof(robj *) * argc, &usable));
        argvSized(c, usable);
    }
    size_t bytes = 0;
    for (int i = 0; i < argc; i++) {
        p = readHeaderLine(p, end, &len) + 2;
        robj *o = takeSpareArg(c, i, p, static_cast<size_t>(len));
        c->argv[i] = o ? o : createStringObject(p, static_cast<size_t>(len));
        p += len + 2;
        bytes += static_cast<size_t>(len);
    }
    c->argc = static_cast<int>(argc);
    c->argv_bytes = bytes;
    c->qb_pos = static_cast<size_t>(p - c->querybuf);
}

int processMultibulkRequest(client *c) {
    if (c->qb_pos >= c->qb_plain_end) return processMultibulkBuffer(c);
    parsePlainRequest(c);
    return C_OK;
}

void commandProcessed(client *c) {
    /* A blocked client keeps its arguments until it is served. */
    if (c->flags & CLIENT_BLOCKED) return;
    resetClient(c);
    if (c->flags & CLIENT_MASTER) replicationMasterCommandProcessed(c);
}

/* keep_spares: from processInputBuffer, which drops the spare arguments
 * before anything else runs. */
static int runCommandAndResetClient(client *c, bool keep_spares) {
    int deadclient = 0;
    client *old_client = server.current_client;
    server.current_client = c;
    if (processCommand(c) == C_OK) {
        if (keep_spares && !(c->flags & CLIENT_BLOCKED)) keepSpareArgs(c);
        commandProcessed(c);
    }
    if (server.current_client == nullptr) deadclient = 1;
    /* Commands may run nested (scripts, module calls, events processed while
     * blocked): restore the outer one. */
    server.current_client = old_client;
    return deadclient ? C_ERR : C_OK;
}

int processCommandAndResetClient(client *c) { return runCommandAndResetClient(c, false); }

int processPendingCommandsAndResetClient(client *c) {
    if (c->flags & CLIENT_PENDING_COMMAND) {
        c->flags &= ~CLIENT_PENDING_COMMAND;
        if (processCommandAndResetClient(c) == C_ERR) return C_ERR;
    }
    return C_OK;
}

/* Requests looked at per prefetch batch: with the command at hand, as many
 * keys as dbPrefetchKeys takes. Each batch waits twice on memory (buckets,
 * then entries) whatever its size, so the wider the fewer waits. */
static constexpr int PREFETCH_BATCH = 31;

/* Arguments of a request the look-ahead keeps: enough for a member behind
 * ZADD's options. */
static constexpr int PREFETCH_ARGS = 10;

/* Whether `s` spells the lower-case letters `lower` in any case. */
static bool prefetchNameIs(const char *s, size_t len, std::string_view lower) {
    if (len != lower.size()) return false;
    for (size_t i = 0; i < len; i++)
        if ((s[i] | 0x20) != lower[i]) return false;
    return true;
}

/* Where the member a command looks up inside its key's value sits: its
 * argument index, or 0 for commands that look none up. A wrong answer costs
 * a hash and a few loads, never a wrong reply. */
static int prefetchMemberIndex(const char *const *args, const size_t *lens, int nargs) {
    struct memberCommand {
        std::string_view name;
        int index;
    };
    /* By first letter, so a request scans a handful of names, not all. */
    static constexpr memberCommand hcmds[] = {
        {"hset", 2},    {"hget", 2},    {"hsetnx", 2},  {"hdel", 2},         {"hexists", 2},
        {"hstrlen", 2}, {"hincrby", 2}, {"hmget", 2},   {"hincrbyfloat", 2},
    };
    static constexpr memberCommand scmds[] = {{"sadd", 2}, {"srem", 2}, {"sismember", 2}, {"smismember", 2}};
    static constexpr memberCommand zcmds[] = {
        {"zadd", 3},  {"zscore", 2}, {"zrem", 2},     {"zincrby", 3},
        {"zrank", 2}, {"zmscore", 2}, {"zrevrank", 2},
    };
    size_t len = lens[0];
    /* Most requests leave here: no such command is this short or long, or
     * starts with another letter. */
    if (nargs < 3 || len < 4 || len > 12) return 0;
    const char first = static_cast<char>(args[0][0] | 0x20);
    std::span<const memberCommand> cmds;
    switch (first) {
    case 'h': cmds = hcmds; break;
    case 's': cmds = scmds; break;
    case 'z': cmds = zcmds; break;
    default: return 0;
    }
    for (const memberCommand &mc : cmds) {
        /* The length first: it needs no load from the name's bytes. */
        if (mc.name.size() != len || !prefetchNameIs(args[0], len, mc.name)) continue;
        int index = mc.index;
        if (&mc == &zcmds[0]) {
            /* ZADD key [NX|XX] [GT|LT] [CH] [INCR] score member */
            for (int i = 2; i < nargs; i++) {
                const char *a = args[i];
                size_t n = lens[i];
                if (n != 2 && n != 4) break; /* no score is an option word */
                if (!prefetchNameIs(a, n, "nx") && !prefetchNameIs(a, n, "xx") && !prefetchNameIs(a, n, "gt") &&
                    !prefetchNameIs(a, n, "lt") && !prefetchNameIs(a, n, "ch") && !prefetchNameIs(a, n, "incr"))
                    break;
                index++;
            }
        }
        return index < nargs ? index : 0;
    }
    return 0;
}

/* The score a ZADD at member index m stores, for the look-ahead of its
 * insert; NaN for other commands, INCR and text that is no score. */
static double prefetchZaddScore(const char *const *args, const size_t *lens, int m) {
    if (!prefetchNameIs(args[0], lens[0], "zadd")) return NAN;
    for (int i = 2; i < m - 1; i++)
        if (prefetchNameIs(args[i], lens[i], "incr")) return NAN;
    long long ll;
    if (string2ll(args[m - 1], lens[m - 1], &ll)) return static_cast<double>(ll);
    double d; /* a longer text is not worth copying for a hint */
    if (lens[m - 1] > 64 || !string2d(args[m - 1], lens[m - 1], &d)) return NAN;
    return d;
}

/* Adds the key (and member, and a ZADD's score) of the command parsed into
 * c->argv, if it has one, to a prefetch batch. */
static void prefetchAddParsedKey(client *c, const char **keys, size_t *lens, const char **members, size_t *mlens,
                                 double *zscores, int &nkeys, bool &anymember) {
    if (c->argc <= 1 || !sdsEncodedObject(c->argv[1])) return;
    const char *args[PREFETCH_ARGS];
    size_t arglens[PREFETCH_ARGS];
    keys[nkeys] = static_cast<const char *>(c->argv[1]->ptr);
    lens[nkeys] = sdslen(static_cast<sds>(c->argv[1]->ptr));
    members[nkeys] = nullptr;
    zscores[nkeys] = NAN;
    int nargs = 0;
    for (; nargs < c->argc && nargs < PREFETCH_ARGS && sdsEncodedObject(c->argv[nargs]); nargs++) {
        args[nargs] = static_cast<const char *>(c->argv[nargs]->ptr);
        arglens[nargs] = sdslen(static_cast<sds>(c->argv[nargs]->ptr));
    }
    if (int m = nargs ? prefetchMemberIndex(args, arglens, nargs) : 0) {
        members[nkeys] = args[m];
        mlens[nkeys] = arglens[m];
        zscores[nkeys] = prefetchZaddScore(args, arglens, m);
        anymember = true;
    }
    nkeys++;
}

/* With requests pipelined, the keyspace lookups of the command about to run
 * and of the next few requests are started together (dbPrefetchKeys), so
 * that their cache misses overlap instead of coming one after another; for
 * commands that look a member up inside the key's value, that lookup too.
 * Only complete multi-bulk requests are looked at, and their second argument
 * is taken as the key: a wrong guess costs a hash, nothing else. Returns the
 * offset up to which the buffer was looked at. */
size_t prefetchPipelinedKeys(client *c) {
    const char *p = c->querybuf + c->qb_pos, *end = c->querybuf + sdslen(c->querybuf);
    const char *keys[PREFETCH_BATCH + 1], *members[PREFETCH_BATCH + 1];
    size_t lens[PREFETCH_BATCH + 1], mlens[PREFETCH_BATCH + 1];
    double zscores[PREFETCH_BATCH + 1];
    const char *args[PREFETCH_ARGS];
    size_t arglens[PREFETCH_ARGS];
    int nkeys = 0;
    bool anymember = false, plain = true;
    prefetchAddParsedKey(c, keys, lens, members, mlens, zscores, nkeys, anymember);
    for (int req = 0; req < PREFETCH_BATCH && p < end && *p == '*'; req++) {
        long long argc, len;
        const char *nl = readHeaderLine(p, end, &argc);
        if (!nl || end - nl < 2 || argc < 1 || argc > 64) break;
        const char *q = nl + 2;
        long long i = 0, longest = 0;
        for (; i < argc; i++) {
            if (q >= end || *q != '$') break;
            nl = readHeaderLine(q, end, &len);
            if (!nl || end - nl < 2 || len < 0) break;
            q = nl + 2;
            if (end - q < 2 || len > (end - q) - 2) break;
            if (len > longest) longest = len;
            if (i < PREFETCH_ARGS) {
                args[i] = q;
                arglens[i] = static_cast<size_t>(len);
            }
            q += len + 2;
        }
        if (i < argc) break; /* incomplete: the next read brings the rest */
        p = q;
        /* Plain requests from the start on can be parsed without checks. */
        plain = plain && requestIsPlain(argc, longest);
        if (plain) c->qb_plain_end = static_cast<size_t>(p - c->querybuf);
        if (argc > 1) {
            keys[nkeys] = args[1];
            lens[nkeys] = arglens[1];
            members[nkeys] = nullptr;
            zscores[nkeys] = NAN;
            if (int m = prefetchMemberIndex(args, arglens, static_cast<int>(std::min<long long>(argc, PREFETCH_ARGS)))) {
                members[nkeys] = args[m];
                mlens[nkeys] = arglens[m];
                zscores[nkeys] = prefetchZaddScore(args, arglens, m);
                anymember = true;
            }
            nkeys++;
        }
    }
    if (nkeys > 1)
        dbPrefetchKeys(c->db, keys, lens, nkeys, anymember ? members : nullptr, anymember ? mlens : nullptr,
                       anymember ? zscores : nullptr);
    return static_cast<size_t>(p - c->querybuf);
}

int processInputBuffer(client *c) {
    CommandClockChain batch;
    size_t prefetched_to = 0;
    while (c->qb_pos < sdslen(c->querybuf)) {
        if (c->flags & (CLIENT_BLOCKED | CLIENT_PENDING_COMMAND)) break;
        /* While a script is timed out the master's stream waits in the
         * buffer (refused as BUSY it would be lost); the script's end
         * queues the master client again. */
        if (server.lua_timedout && (c->flags & CLIENT_MASTER)) break;
        /* The output of a closing client will not be read: stop parsing. */
        if (c->flags & (CLIENT_CLOSE_AFTER_REPLY | CLIENT_CLOSE_ASAP)) break;

        if (!c->request_kind)
            c->request_kind = c->querybuf[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;

        if (c->request_kind == PROTO_REQ_INLINE) {
            if (processInlineBuffer(c) != C_OK) break;
            if (isGopherRequest(c)) {
                processGopherRequest(c);
                resetClient(c);
                break;
            }
        } else {
            c->sent_multibulk = true;
            if (processMultibulkRequest(c) != C_OK) break;
        }

        if (c->argc == 0) {
            resetClient(c);
        } else {
            /* Parsed by an I/O thread, or read for this iteration's batch:
             * the main thread runs it later. */
            if (c->flags & CLIENT_PENDING_READ) {
                c->flags |= CLIENT_PENDING_COMMAND;
                break;
            }
            /* More requests wait behind this one: time to look ahead. */
            if (c->qb_pos >= prefetched_to && c->qb_pos < sdslen(c->querybuf))
                prefetched_to = prefetchPipelinedKeys(c);
            /* Spares the parser did not take must not outlive the parse. */
            dropSpareArgs(c);
            if (runCommandAndResetClient(c, true) == C_ERR) return C_ERR;
        }
    }

    dropSpareArgs(c);
    /* Consumed bytes go once per buffer, not once per command. */
    if (c->qb_pos) {
        sdsrange(c->querybuf, c->qb_pos, -1);
        c->qb_pos = c->qb_plain_end = 0;
    }
    return C_OK;
}


/* Whether the commands read from this client may wait for the batch of the
 * iteration (processClientsWithPendingReads, from beforeSleep): only plain
 * connections of ordinary clients that nothing else holds or steers. TLS
 * keeps the immediate path, since its buffered bytes are served from
 * beforeSleep after the batch; the master's stream, replicas, and the nested
 * rounds of a long operation too. */
static bool deferClientCommands(client *c) {
    if (in_io_thread || server.processing_events_while_blocked) return false;
    if (c->flags & (CLIENT_MASTER | CLIENT_REPLICA | CLIENT_BLOCKED | CLIENT_UNBLOCKED | CLIENT_PROTECTED |
                    CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY | CLIENT_PENDING_READ | CLIENT_PENDING_COMMAND))
        return false;
    if (!c->conn || c->conn->type != &CT_Socket) return false;
    /* Served as it is parsed. */
    if (server.gopher_enabled && !c->sent_multibulk) return false;
    /* With the threads running, their read phase batches already. */
    if (server.io_threads_num > 1 && ioThreadsActive()) return false;
    return true;
}

/* Takes a client out of the pending reads and counts the errors its parse
 * replied, which wait while it is pending. */
static void endPendingRead(client *c) {
    c->flags &= ~CLIENT_PENDING_READ;
    listUnlinkNode(server.clients_pending_read, &c->pending_read_node);
    if (c->deferred_errors) {
        deferredAfterErrorReply(c, c->deferred_errors);
        listRelease(c->deferred_errors);
        c->deferred_errors = nullptr;
    }
    if (!(c->flags & (CLIENT_PENDING_WRITE | CLIENT_CLOSE_ASAP)) && clientHasPendingReplies(c))
        clientInstallWriteHandler(c);
}

/* The keys of the first commands of the next few pending clients, fetched
 * together so that their cache misses overlap: one request per connection
 * leaves nothing to overlap within a connection. Returns how many clients
 * were looked at. */
static int prefetchPendingReadKeys(listNode *ln) {
    const char *keys[PREFETCH_BATCH], *members[PREFETCH_BATCH];
    size_t lens[PREFETCH_BATCH], mlens[PREFETCH_BATCH];
    double zscores[PREFETCH_BATCH];
    int nkeys = 0, seen = 0;
    bool anymember = false;
    zolvaDb *db = nullptr;
    for (; ln && seen < PREFETCH_BATCH; ln = listNextNode(ln), seen++) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (!(c->flags & CLIENT_PENDING_COMMAND)) continue;
        /* One database per batch: the usual case, and a hint anyway. */
        if (!db) db = c->db;
        if (c->db != db) continue;
        prefetchAddParsedKey(c, keys, lens, members, mlens, zscores, nkeys, anymember);
    }
    if (nkeys > 1)
        dbPrefetchKeys(db, keys, lens, nkeys, anymember ? members : nullptr, anymember ? mlens : nullptr,
                       anymember ? zscores : nullptr);
    return seen;
}

int processClientsWithPendingReads(void) {
    int processed = 0, prefetched = 0;
    /* Between two clients only list keeping: one chain for them all. */
    CommandClockChain batch;
    /* Always the first: a command may free or close any client after it. */
    while (listLength(server.clients_pending_read)) {
        listNode *ln = listFirst(server.clients_pending_read);
        client *c = static_cast<client *>(listNodeValue(ln));
        if (prefetched-- <= 0) prefetched = prefetchPendingReadKeys(ln) - 1;
        endPendingRead(c);
        processed++;
        serverAssert(!(c->flags & CLIENT_BLOCKED));
        /* Read failed, killed or over its output limit meanwhile. */
        if (c->flags & CLIENT_CLOSE_ASAP) continue;
        if (processPendingCommandsAndResetClient(c) == C_ERR) continue; /* freed */
        if (processInputBuffer(c) == C_ERR) continue;
        if (!(c->flags & CLIENT_PENDING_WRITE) && clientHasPendingReplies(c)) clientInstallWriteHandler(c);
    }
    return processed;
}

void readQueryFromClient(connection *conn) {
    client *c = static_cast<client *>(connGetPrivateData(conn));
    size_t readlen = PROTO_IOBUF_LEN;

    /* With threaded reads the next read phase does the reading. */
    if (postponeClientRead && postponeClientRead(c)) return;

    server.stat_total_reads_processed.fetch_add(1, std::memory_order_relaxed);

    /* While a big argument streams in, read exactly what it still misses so
     * the buffer ends up holding it alone and it can be used without a copy.
     * Its room doubles as its bytes arrive, up to its full size: what is
     * reserved stays within twice what was received. */
    if (c->request_kind == PROTO_REQ_MULTIBULK && c->multibulklen && c->bulk_len != -1 &&
        c->bulk_len >= PROTO_MBULK_BIG_ARG) {
        size_t full = static_cast<size_t>(c->bulk_len) + 2, have = sdslen(c->querybuf);
        if (full > have) {
            size_t remaining = full - have;
            if (remaining < readlen) readlen = remaining;
            if (sdsavail(c->querybuf) < readlen) {
                size_t target = std::min(full, std::max(2 * sdsalloc(c->querybuf), have + readlen));
                c->querybuf = sdsResize(c->querybuf, target, 1);
            }
            /* Whatever room is reserved already is filled in one call: a
             * 256 KiB value in a few reads rather than sixteen. */
            readlen = std::min(remaining, std::max(readlen, sdsavail(c->querybuf)));
        }
    }

    size_t qblen = sdslen(c->querybuf);
    if (c->querybuf_recent_peak < qblen) c->querybuf_recent_peak = qblen;
    c->querybuf = sdsMakeRoomFor(c->querybuf, readlen);
    ssize_t nread = connRead(c->conn, c->querybuf + qblen, readlen);
    if (nread == -1) {
        if (connGetState(conn) == CONN_STATE_CONNECTED) return;
        serverLog(LL_VERBOSE, "Reading from client: %s", connGetLastError(c->conn));
        freeClientAsync(c);
        return;
    } else if (nread == 0) {
        serverLog(LL_VERBOSE, "Client closed connection");
        freeClientAsync(c);
        return;
    }

    if (c->flags & CLIENT_MASTER) {
        /* Kept until applied, so that it can be forwarded as received. */
        if (!c->unapplied_querybuf) c->unapplied_querybuf = sdsempty();
        c->unapplied_querybuf = sdscatlen(c->unapplied_querybuf, c->querybuf + qblen, nread);
        c->repl.read_offset += nread;
    }

    sdsIncrLen(c->querybuf, nread);
    c->last_interaction = server.unixtime;
    server.stat_net_input_bytes.fetch_add(nread, std::memory_order_relaxed);

    if (sdslen(c->querybuf) > server.client_max_querybuf_len) {
        sds ci = catClientInfoString(sdsempty(), c);
        sds bytes = sdscatrepr(sdsempty(), c->querybuf, 64);
        serverLog(LL_WARNING, "Closing client that reached max query buffer length: %s (qbuf initial bytes: %s)", ci,
                  bytes);
        sdsfree(ci);
        sdsfree(bytes);
        freeClientAsync(c);
        return;
    }

    if (!deferClientCommands(c)) {
        processInputBuffer(c);
        return;
    }
    /* Parse only: the first complete command waits for the batch, which runs
     * once every readable socket of this iteration has been read. */
    c->flags |= CLIENT_PENDING_READ;
    c->pending_read_node.value = c;
    listLinkNodeTail(server.clients_pending_read, &c->pending_read_node);
    processInputBuffer(c);
    if (!(c->flags & CLIENT_PENDING_COMMAND)) endPendingRead(c); /* nothing to run: not worth a place */
}

/* ======================================================================== */
/* Output buffers                                                           */
/* ======================================================================== */

int clientHasPendingReplies(client *c) { return c->buf_used || listLength(c->reply_list); }

void clientInstallWriteHandler(client *c) {
    if (!(c->flags & CLIENT_PENDING_WRITE)) {
        c->flags |= CLIENT_PENDING_WRITE;
        /* The node lives in the client: no allocation per reply burst. */
        c->pending_write_node.value = c;
        listLinkNodeHead(server.clients_pending_write, &c->pending_write_node);
    }
}

int prepareClientToWrite(client *c) {
    /* Fake clients of scripts and modules collect replies without a socket. */
    if (c->flags & (CLIENT_SCRIPT | CLIENT_MODULE)) return C_OK;

    if (c->flags & (CLIENT_CLOSE_ASAP | CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP)) return C_ERR;
    if ((c->flags & CLIENT_MASTER) && !(c->flags & CLIENT_MASTER_FORCE_REPLY)) return C_ERR;
    if (!c->conn) return C_ERR;
    /* A replica's stream accumulates until its snapshot has been delivered. */
    if ((c->flags & CLIENT_REPLICA) && !replicationReplicaMayWrite(c)) return C_OK;

    /* An I/O thread serving the client schedules the write itself. */
    if (!clientHasPendingReplies(c) && !(c->flags & CLIENT_PENDING_READ)) clientInstallWriteHandler(c);
    return C_OK;
}

static int _addReplyToBuffer(client *c, const char *s, size_t len) {
    /* Once anything waits in the list, the static buffer would reorder it. */
    if (listLength(c->reply_list) > 0) return C_ERR;
    size_t available = sizeof(c->static_buf) - c->buf_used;
    if (len > available) return C_ERR;
    memcpy(c->static_buf + c->buf_used, s, len);
    c->buf_used += static_cast<int>(len);
    return C_OK;
}

static clientReplyBlock *newReplyBlock(size_t capacity) {
    size_t usable;
    auto *b = static_cast<clientReplyBlock *>(zmalloc_usable(capacity + sizeof(clientReplyBlock), &usable));
    b->size = usable - sizeof(clientReplyBlock);
    b->used = 0;
    b->ref = nullptr;
    return b;
}

static void _addReplyProtoToList(client *c, const char *s, size_t len) {
    listNode *ln = listLast(c->reply_list);
    clientReplyBlock *tail = ln ? static_cast<clientReplyBlock *>(listNodeValue(ln)) : nullptr;

    if (tail && !tail->ref) {
        size_t avail = tail->size - tail->used;
        size_t copy = avail >= len ? len : avail;
        memcpy(tail->buf + tail->used, s, copy);
        tail->used += copy;
        s += copy;
        len -= copy;
    }
    if (len) {
        tail = newReplyBlock(len < PROTO_REPLY_CHUNK_BYTES ? PROTO_REPLY_CHUNK_BYTES : len);
        memcpy(tail->buf, s, len);
        tail->used = len;
        listAddNodeTail(c->reply_list, tail);
        c->reply_bytes += tail->size;
        closeClientOnOutputBufferLimitReached(c, 1);
    }
}

/* The append rule, without the gate. */
static void _addReplyToBufferOrList(client *c, const char *s, size_t len) {
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) return;
    if (_addReplyToBuffer(c, s, len) != C_OK) _addReplyProtoToList(c, s, len);
}

/* The bytes of a string object, as its text (integers in decimal). */
static void _addReplyObject(client *c, robj *obj) {
    if (sdsEncodedObject(obj)) {
        _addReplyToBufferOrList(c, static_cast<const char *>(obj->ptr), sdslen(static_cast<sds>(obj->ptr)));
    } else if (obj->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        size_t len = ll2string(buf, sizeof(buf), reinterpret_cast<long>(obj->ptr));
        _addReplyToBufferOrList(c, buf, len);
    } else {
        serverPanic("Wrong obj->encoding in addReply()");
    }
}

/* Clients whose replies prepareClientToWrite() or the append rule treat
 * apart: any of these takes the general path. */
static constexpr uint64_t REPLY_SLOW_PATH_FLAGS = CLIENT_SCRIPT | CLIENT_MODULE | CLIENT_CLOSE_ASAP | CLIENT_REPLY_OFF |
                                                  CLIENT_REPLY_SKIP | CLIENT_MASTER | CLIENT_REPLICA |
                                                  CLIENT_CLOSE_AFTER_REPLY;

/* "<prefix><n>\r\n" written at p, which has room for it; returns the end. */
static inline char *writeLengthLine(char *p, char prefix, size_t n) {
    *p++ = prefix;
    if (n < 10) {
        *p++ = static_cast<char>('0' + n);
    } else if (n < 100) {
        *p++ = static_cast<char>('0' + n / 10);
        *p++ = static_cast<char>('0' + n % 10);
    } else {
        p += ll2string(p, LONG_STR_SIZE, static_cast<long long>(n));
    }
    *p++ = '\r';
    *p++ = '\n';
    return p;
}

/* Arguments encoded from a table of their bytes on the stack; a longer
 * command is encoded in slices of this many. */
static constexpr int REQUEST_ARGV_SLICE = 16;

sds catRequestArgv(sds buf, robj **argv, int argc) {
    /* The size first (a length line takes at most LONG_STR_SIZE + 3 bytes),
     * then one pass of plain stores into room made once per slice. */
    char digits[REQUEST_ARGV_SLICE][LONG_STR_SIZE];
    const char *bytes[REQUEST_ARGV_SLICE];
    size_t lens[REQUEST_ARGV_SLICE];
    for (int first = 0; first == 0 || first < argc; first += REQUEST_ARGV_SLICE) {
        int n = std::min(argc - first, REQUEST_ARGV_SLICE);
        size_t room = first == 0 ? LONG_STR_SIZE + 3 : 0; /* the count line */
        for (int j = 0; j < n; j++) {
            robj *o = argv[first + j];
            if (sdsEncodedObject(o)) {
                bytes[j] = static_cast<const char *>(o->ptr);
                lens[j] = sdslen(static_cast<sds>(o->ptr));
            } else {
                lens[j] = static_cast<size_t>(ll2string(digits[j], sizeof(digits[j]), (long)o->ptr));
                bytes[j] = digits[j];
            }
            room += LONG_STR_SIZE + 3 + lens[j] + 2;
        }
        buf = sdsMakeRoomFor(buf, room);
        char *start = buf + sdslen(buf), *p = start;
        if (first == 0) p = writeLengthLine(p, '*', static_cast<size_t>(argc));
        for (int j = 0; j < n; j++) {
            p = writeLengthLine(p, '$', lens[j]);
            if (lens[j] <= SHORT_BYTES_MAX)
                copyShortBytes(p, bytes[j], lens[j]);
            else
                memcpy(p, bytes[j], lens[j]);
            p += lens[j];
            *p++ = '\r';
            *p++ = '\n';
        }
        sdsIncrLen(buf, static_cast<ssize_t>(p - start));
    }
    return buf;
}

/* Whether a reply may go straight behind those in the static buffer, with
 * nothing for prepareClientToWrite() to do: in a pipelined batch the reply
 * so far sits there (so the write handler is installed already); the fake
 * clients of scripts and modules collect every reply. The caller checks
 * that it fits. */
static inline bool replyGoesStraightToBuffer(const client *c) {
    uint64_t flags = c->flags;
    bool direct = (flags & (CLIENT_SCRIPT | CLIENT_MODULE)) ? !(flags & CLIENT_CLOSE_AFTER_REPLY)
                                                            : !(flags & REPLY_SLOW_PATH_FLAGS) && c->buf_used && c->conn;
    return direct && !listLength(c->reply_list);
}

void addReply(client *c, robj *obj) {
    if (sdsEncodedObject(obj) && replyGoesStraightToBuffer(c)) {
        size_t len = sdslen(static_cast<sds>(obj->ptr));
        if (len <= sizeof(c->static_buf) - c->buf_used) {
            if (len <= SHORT_BYTES_MAX)
                copyShortBytes(c->static_buf + c->buf_used, static_cast<const char *>(obj->ptr), len);
            else
                memcpy(c->static_buf + c->buf_used, obj->ptr, len);
            c->buf_used += static_cast<int>(len);
            return;
        }
    }
    if (prepareClientToWrite(c) != C_OK) return;
    _addReplyObject(c, obj);
}

void addReplySds(client *c, sds s) {
    if (prepareClientToWrite(c) == C_OK) _addReplyToBufferOrList(c, s, sdslen(s));
    sdsfree(s);
}

void addReplyProto(client *c, const char *s, size_t len) {
    if (prepareClientToWrite(c) != C_OK) return;
    _addReplyToBufferOrList(c, s, len);
}

/* "<prefix><ll>\r\n", from the shared headers when there is one. */
static void _addReplyLongLongWithPrefix(client *c, long long ll, char prefix) {
    if (ll >= 0 && ll < OBJ_SHARED_BULKHDR_LEN) {
        robj *hdr = nullptr;
        switch (prefix) {
        case '*': hdr = shared.mbulkhdr[ll]; break;
        case '$': hdr = shared.bulkhdr[ll]; break;
        case '%': hdr = shared.maphdr[ll]; break;
        case '~': hdr = shared.sethdr[ll]; break;
        }
        if (hdr) {
            _addReplyObject(c, hdr);
            return;
        }
    }
    char buf[128];
    buf[0] = prefix;
    int len = ll2string(buf + 1, sizeof(buf) - 1, ll);
    buf[len + 1] = '\r';
    buf[len + 2] = '\n';
    _addReplyToBufferOrList(c, buf, len + 3);
}

void addReplyLongLongWithPrefix(client *c, long long ll, char prefix) {
    if (prepareClientToWrite(c) != C_OK) return;
    _addReplyLongLongWithPrefix(c, ll, prefix);
}

void addReplyLongLong(client *c, long long ll) {
    if (ll == 0)
        addReply(c, shared.czero);
    else if (ll == 1)
        addReply(c, shared.cone);
    else
        addReplyLongLongWithPrefix(c, ll, ':');
}

void addReplyAggregateLen(client *c, long length, int prefix) {
    serverAssert(length >= 0);
    if (prepareClientToWrite(c) != C_OK) return;
    _addReplyLongLongWithPrefix(c, length, static_cast<char>(prefix));
}

void addReplyArrayLen(client *c, long length) { addReplyAggregateLen(c, length, '*'); }

void addReplyMapLen(client *c, long length) {
    int prefix = c->toka == 2 ? '*' : '%';
    if (c->toka == 2) length *= 2;
    addReplyAggregateLen(c, length, prefix);
}

void addReplySetLen(client *c, long length) { addReplyAggregateLen(c, length, c->toka == 2 ? '*' : '~'); }

void addReplyAttributeLen(client *c, long length) {
    serverAssert(c->toka >= 3);
    addReplyAggregateLen(c, length, '|');
}

void addReplyPushLen(client *c, long length) {
    serverAssert(c->toka >= 3);
    addReplyAggregateLen(c, length, '>');
}

void addReplyNull(client *c) { addReply(c, shared.null[c->toka]); }

void addReplyNullArray(client *c) { addReply(c, shared.nullarray[c->toka]); }

void addReplyBool(client *c, int b) {
    if (c->toka == 2)
        addReply(c, b ? shared.cone : shared.czero);
    else
        addReplyProto(c, b ? "#t\r\n" : "#f\r\n", 4);
}

void addReplyStatusLength(client *c, const char *s, size_t len) {
    if (prepareClientToWrite(c) != C_OK) return;
    _addReplyToBufferOrList(c, "+", 1);
    _addReplyToBufferOrList(c, s, len);
    _addReplyToBufferOrList(c, "\r\n", 2);
}

void addReplyStatus(client *c, const char *status) { addReplyStatusLength(c, status, strlen(status)); }

void addReplyStatusFormat(client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    /* A line break inside a status would end the reply early. */
    s = sdsmapchars(s, "\r\n", "  ", 2);
    addReplyStatusLength(c, s, sdslen(s));
    sdsfree(s);
}

void addReplyErrorLength(client *c, const char *s, size_t len) {
    if (prepareClientToWrite(c) != C_OK) return;
    if (!len || s[0] != '-') _addReplyToBufferOrList(c, "-ERR ", 5);
    _addReplyToBufferOrList(c, s, len);
    _addReplyToBufferOrList(c, "\r\n", 2);
}

void addReplyError(client *c, const char *err) {
    size_t len = strlen(err);
    addReplyErrorLength(c, err, len);
    afterErrorReply(c, err, len);
}

void addReplyErrorSds(client *c, sds err) {
    addReplyErrorLength(c, err, sdslen(err));
    afterErrorReply(c, err, sdslen(err));
    sdsfree(err);
}

void addReplyErrorObject(client *c, robj *err) {
    addReply(c, err);
    sds s = static_cast<sds>(err->ptr);
    afterErrorReply(c, s, sdslen(s) - 2); /* without the CR LF */
}

void addReplyErrorFormat(client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    /* A line break would end the error early and desync the client. */
    s = sdstrim(s, "\r\n");
    s = sdsmapchars(s, "\r\n", "  ", 2);
    addReplyErrorLength(c, s, sdslen(s));
    afterErrorReply(c, s, sdslen(s));
    sdsfree(s);
}

void addReplySubcommandSyntaxError(client *c) {
    sds cmd = sdsnew(static_cast<const char *>(c->argv[0]->ptr));
    sdstoupper(cmd);
    addReplyErrorFormat(c, "Unknown subcommand or wrong number of arguments for '%s'. Try %s HELP.",
                        static_cast<const char *>(c->argv[1]->ptr), cmd);
    sdsfree(cmd);
}

void addReplyHelp(client *c, const char **help) {
    sds cmd = sdsnew(static_cast<const char *>(c->argv[0]->ptr));
    void *blenp = addReplyDeferredLen(c);
    long blen = 0;

    sdstoupper(cmd);
    addReplyStatusFormat(c, "%s <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", cmd);
    sdsfree(cmd);
    while (help[blen]) addReplyStatus(c, help[blen++]);
    addReplyStatus(c, "HELP");
    addReplyStatus(c, "    Prints this help.");
    setDeferredArrayLen(c, blenp, blen + 3); /* header and the two footer lines */
}

void addReplyDouble(client *c, double d) {
    if (std::isinf(d)) {
        if (c->toka == 2)
            addReplyBulkCString(c, d > 0 ? "inf" : "-inf");
        else
            addReplyProto(c, d > 0 ? ",inf\r\n" : ",-inf\r\n", d > 0 ? 6 : 7);
        return;
    }
    char dbuf[MAX_D2STRING_CHARS + 8];
    if (c->toka == 2) {
        int dlen = snprintf(dbuf, sizeof(dbuf), "%.17g", d);
        addReplyBulkCBuffer(c, dbuf, dlen);
    } else {
        int dlen = snprintf(dbuf, sizeof(dbuf), ",%.17g\r\n", d);
        addReplyProto(c, dbuf, dlen);
    }
}

void addReplyHumanLongDouble(client *c, long double d) {
    char buf[MAX_LONG_DOUBLE_CHARS + 3];
    int len = ld2string(buf + 1, sizeof(buf) - 3, d, LD_STR_HUMAN);
    if (c->toka == 2) {
        addReplyBulkCBuffer(c, buf + 1, len);
    } else {
        buf[0] = ',';
        buf[len + 1] = '\r';
        buf[len + 2] = '\n';
        addReplyProto(c, buf, len + 3);
    }
}

void addReplyBigNum(client *c, const char *num, size_t len) {
    if (c->toka == 2) {
        addReplyBulkCBuffer(c, num, len);
        return;
    }
    if (prepareClientToWrite(c) != C_OK) return;
    _addReplyToBufferOrList(c, "(", 1);
    _addReplyToBufferOrList(c, num, len);
    _addReplyToBufferOrList(c, "\r\n", 2);
}

void addReplyVerbatim(client *c, const char *s, size_t len, const char *ext) {
    if (c->toka == 2) {
        addReplyBulkCBuffer(c, s, len);
        return;
    }
    if (prepareClientToWrite(c) != C_OK) return;
    char buf[32];
    int preflen = snprintf(buf, sizeof(buf), "=%zu\r\nxxx:", len + 4);
    char *p = buf + preflen - 4;
    for (int i = 0; i < 3; i++) p[i] = *ext ? *ext++ : ' ';
    _addReplyToBufferOrList(c, buf, preflen);
    _addReplyToBufferOrList(c, s, len);
    _addReplyToBufferOrList(c, "\r\n", 2);
}

static size_t stringObjectLength(robj *obj) {
    if (sdsEncodedObject(obj)) return sdslen(static_cast<sds>(obj->ptr));
    if (obj->encoding == OBJ_ENCODING_INT) return sdigits10(reinterpret_cast<long>(obj->ptr));
    serverPanic("Wrong obj->encoding in addReply()");
}

void addReplyBulkLen(client *c, robj *obj) { addReplyLongLongWithPrefix(c, stringObjectLength(obj), '$'); }

/* A short string that fits the static buffer whole, the usual reply of a
 * read, written there in place: the same bytes as the three appends of
 * addReplyBulk(). False when it does not fit. */
static inline bool addShortBulkInPlace(client *c, robj *obj) {
    size_t len = sdslen(static_cast<sds>(obj->ptr));
    char *p = c->static_buf + c->buf_used;
    if (len >= 1000 || sizeof(c->static_buf) - c->buf_used < len + 8) return false;
    *p++ = '$';
    if (len >= 100) *p++ = static_cast<char>('0' + len / 100);
    if (len >= 10) *p++ = static_cast<char>('0' + len / 10 % 10);
    *p++ = static_cast<char>('0' + len % 10);
    *p++ = '\r';
    *p++ = '\n';
    if (len <= SHORT_BYTES_MAX)
        copyShortBytes(p, static_cast<const char *>(obj->ptr), len);
    else
        memcpy(p, obj->ptr, len);
    p += len;
    *p++ = '\r';
    *p++ = '\n';
    c->buf_used = static_cast<int>(p - c->static_buf);
    return true;
}

void addReplyBulk(client *c, robj *obj) {
    if (sdsEncodedObject(obj) && replyGoesStraightToBuffer(c) && addShortBulkInPlace(c, obj)) return;
    if (prepareClientToWrite(c) != C_OK) return;
    if (sdsEncodedObject(obj) && !(c->flags & CLIENT_CLOSE_AFTER_REPLY) && listLength(c->reply_list) == 0 &&
        addShortBulkInPlace(c, obj))
        return;
    _addReplyLongLongWithPrefix(c, stringObjectLength(obj), '$');
    _addReplyObject(c, obj);
    _addReplyToBufferOrList(c, "\r\n", 2);
}

/* Below this, copying the bytes costs less than the block that would hold
 * the reference (and its write vector entry). */
#define REPLY_REF_MIN_BYTES 4096

/* addReplyBulkByRef() for a string that may be long enough to hold. */
[[gnu::noinline]] static void addReplyBulkByRefRaw(client *c, robj *obj) {
    size_t len = sdslen(static_cast<sds>(obj->ptr));
    if (len < REPLY_REF_MIN_BYTES ||
        (listLength(c->reply_list) == 0 && sizeof(c->static_buf) - c->buf_used >= len + 32)) {
        addReplyBulk(c, obj);
        return;
    }
    if (prepareClientToWrite(c) != C_OK) return;
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) return;
    _addReplyLongLongWithPrefix(c, static_cast<long long>(len), '$');

    auto *b = static_cast<clientReplyBlock *>(zmalloc(sizeof(clientReplyBlock)));
    b->size = b->used = len; /* counted whole against the output limits */
    b->ref = obj;
    incrRefCount(obj);
    reply_refs_live.fetch_add(1, std::memory_order_relaxed);
    listAddNodeTail(c->reply_list, b);
    c->reply_bytes += len;
    closeClientOnOutputBufferLimitReached(c, 1);
    _addReplyToBufferOrList(c, "\r\n", 2);
}

void addReplyBulkByRef(client *c, robj *obj) {
    /* Only a plain string can be held (embedded and integer ones are short);
     * clients without a connection (scripts, modules) read their replies
     * back from the buffers, and a static or shared object can't be held. */
    if (obj->encoding != OBJ_ENCODING_RAW || !c->conn || obj->type != OBJ_STRING ||
        obj->refcount >= OBJ_FIRST_SPECIAL_REFCOUNT) {
        addReplyBulk(c, obj);
        return;
    }
    addReplyBulkByRefRaw(c, obj);
}

void replyCopyReferencedValues(void) {
    if (reply_refs_live.load(std::memory_order_relaxed) == 0) return;
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        if (!c->reply_list) continue;
        listIter bi;
        listNode *bn;
        listRewind(c->reply_list, &bi);
        while ((bn = listNext(&bi)) != nullptr) {
            auto *b = static_cast<clientReplyBlock *>(listNodeValue(bn));
            if (!b || !b->ref) continue;
            /* The same bytes at the same offsets: a partly written block
             * continues where it stopped. */
            clientReplyBlock *copy = newReplyBlock(b->used);
            memcpy(copy->buf, b->ref->ptr, b->used);
            copy->used = b->used;
            c->reply_bytes = c->reply_bytes - b->size + copy->size;
            listNodeValue(bn) = copy;
            freeClientReplyValue(b);
        }
    }
}

void addReplyBulkCBuffer(client *c, const void *p, size_t len) {
    if (prepareClientToWrite(c) != C_OK) return;
    _addReplyLongLongWithPrefix(c, len, '$');
    _addReplyToBufferOrList(c, static_cast<const char *>(p), len);
    _addReplyToBufferOrList(c, "\r\n", 2);
}

void addReplyBulkSds(client *c, sds s) {
    if (prepareClientToWrite(c) == C_OK) {
        _addReplyLongLongWithPrefix(c, sdslen(s), '$');
        _addReplyToBufferOrList(c, s, sdslen(s));
        _addReplyToBufferOrList(c, "\r\n", 2);
    }
    sdsfree(s);
}

void addReplyBulkCString(client *c, const char *s) {
    if (s == nullptr)
        addReplyNull(c);
    else
        addReplyBulkCBuffer(c, s, strlen(s));
}

void addReplyBulkLongLong(client *c, long long ll) {
    char buf[64];
    int len = ll2string(buf, sizeof(buf), ll);
    addReplyBulkCBuffer(c, buf, len);
}

/* ======================================================================== */
/* Deferred lengths                                                         */
/* ======================================================================== */

void *addReplyDeferredLen(client *c) {
    if (prepareClientToWrite(c) != C_OK) return nullptr;
    /* Nothing may follow a reply that ends the connection. */
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) return nullptr;
    trimReplyUnusedTailSpace(c);
    listAddNodeTail(c->reply_list, nullptr);
    return listLast(c->reply_list);
}

/* Fills a placeholder: into the free space of the block before it, then in
 * front of the block after it when that is small and has room, and only
 * otherwise as a block of its own, so that many small deferred replies are
 * still written with few system calls. */
static void setDeferredReply(client *c, void *node, const char *s, size_t length) {
    listNode *ln = static_cast<listNode *>(node);
    clientReplyBlock *next, *prev;

    serverAssert(!listNodeValue(ln));

    if (ln->prev != nullptr && (prev = static_cast<clientReplyBlock *>(listNodeValue(ln->prev))) != nullptr &&
        !prev->ref && prev->size - prev->used > 0) {
        size_t len_to_copy = prev->size - prev->used;
        if (len_to_copy > length) len_to_copy = length;
        memcpy(prev->buf + prev->used, s, len_to_copy);
        prev->used += len_to_copy;
        length -= len_to_copy;
        if (length == 0) {
            listDelNode(c->reply_list, ln);
            return;
        }
        s += len_to_copy;
    }

    if (ln->next != nullptr && (next = static_cast<clientReplyBlock *>(listNodeValue(ln->next))) != nullptr &&
        !next->ref && next->size - next->used >= length && next->used < PROTO_REPLY_CHUNK_BYTES * 4) {
        memmove(next->buf + length, next->buf, next->used);
        memcpy(next->buf, s, length);
        next->used += length;
        listDelNode(c->reply_list, ln);
    } else {
        size_t usable;
        auto *buf = static_cast<clientReplyBlock *>(zmalloc_usable(length + sizeof(clientReplyBlock), &usable));
        buf->size = usable - sizeof(clientReplyBlock);
        buf->used = length;
        buf->ref = nullptr;
        memcpy(buf->buf, s, length);
        listNodeValue(ln) = buf;
        c->reply_bytes += buf->size;
        closeClientOnOutputBufferLimitReached(c, 1);
    }
}

void setDeferredAggregateLen(client *c, void *node, long length, char prefix) {
    serverAssert(length >= 0);
    if (node == nullptr) return;

    robj *hdr = nullptr;
    if (length < OBJ_SHARED_BULKHDR_LEN) {
        if (prefix == '*')
            hdr = shared.mbulkhdr[length];
        else if (prefix == '%')
            hdr = shared.maphdr[length];
        else if (prefix == '~')
            hdr = shared.sethdr[length];
    }
    if (hdr) {
        sds s = static_cast<sds>(hdr->ptr);
        setDeferredReply(c, node, s, sdslen(s));
        return;
    }
    char lenstr[128];
    int lenstr_len = snprintf(lenstr, sizeof(lenstr), "%c%ld\r\n", prefix, length);
    setDeferredReply(c, node, lenstr, lenstr_len);
}

void setDeferredArrayLen(client *c, void *node, long length) { setDeferredAggregateLen(c, node, length, '*'); }

void setDeferredMapLen(client *c, void *node, long length) {
    char prefix = c->toka == 2 ? '*' : '%';
    if (c->toka == 2) length *= 2;
    setDeferredAggregateLen(c, node, length, prefix);
}

void setDeferredSetLen(client *c, void *node, long length) {
    setDeferredAggregateLen(c, node, length, c->toka == 2 ? '*' : '~');
}

void setDeferredAttributeLen(client *c, void *node, long length) {
    serverAssert(c->toka >= 3);
    setDeferredAggregateLen(c, node, length, '|');
}

void setDeferredPushLen(client *c, void *node, long length) {
    serverAssert(c->toka >= 3);
    setDeferredAggregateLen(c, node, length, '>');
}

void setDeferredReplyBulkSds(client *c, void *node, sds s) {
    if (node != nullptr) {
        char hdr[32];
        int hdrlen = snprintf(hdr, sizeof(hdr), "$%zu\r\n", sdslen(s));
        sds reply = sdsnewlen(hdr, hdrlen);
        reply = sdscatlen(reply, s, sdslen(s));
        reply = sdscatlen(reply, "\r\n", 2);
        setDeferredReply(c, node, reply, sdslen(reply));
        sdsfree(reply);
    }
    sdsfree(s);
}

void trimReplyUnusedTailSpace(client *c) {
    listNode *ln = listLast(c->reply_list);
    clientReplyBlock *tail = ln ? static_cast<clientReplyBlock *>(listNodeValue(ln)) : nullptr;
    if (!tail || tail->ref) return;

    /* Only small blocks with much waste: reallocating big ones costs more
     * than the memory it saves. */
    if (tail->size - tail->used > tail->size / 4 && tail->used < PROTO_REPLY_CHUNK_BYTES) {
        size_t old_size = tail->size;
        size_t usable;
        tail = static_cast<clientReplyBlock *>(
            zrealloc_usable(tail, tail->used + sizeof(clientReplyBlock), &usable));
        tail->size = usable - sizeof(clientReplyBlock);
        c->reply_bytes = c->reply_bytes + tail->size - old_size;
        listNodeValue(ln) = tail;
    }
}

/* ======================================================================== */
/* Moving output between clients                                            */
/* ======================================================================== */

void AddReplyFromClient(client *dst, client *src) {
    /* src went over its limits while the reply was built: a partial reply
     * must never reach dst, so dst goes too. */
    if (src->flags & CLIENT_CLOSE_ASAP) {
        sds ci = catClientInfoString(sdsempty(), dst);
        freeClientAsync(dst);
        serverLog(LL_WARNING, "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.", ci);
        sdsfree(ci);
        return;
    }

    addReplyProto(dst, src->static_buf, src->buf_used);

    /* The append above may have changed what dst accepts. */
    if (prepareClientToWrite(dst) != C_OK) return;
    if (dst->flags & CLIENT_CLOSE_AFTER_REPLY) return;

    if (listLength(src->reply_list)) listJoin(dst->reply_list, src->reply_list);
    dst->reply_bytes += src->reply_bytes;
    src->reply_bytes = 0;
    src->buf_used = 0;

    if (src->deferred_errors) {
        deferredAfterErrorReply(dst, src->deferred_errors);
        listRelease(src->deferred_errors);
        src->deferred_errors = nullptr;
    }

    closeClientOnOutputBufferLimitReached(dst, 1);
}

void copyClientOutputBuffer(client *dst, client *src) {
    listEmpty(dst->reply_list);
    listIter li;
    listNode *ln;
    listRewind(src->reply_list, &li);
    while ((ln = listNext(&li)) != nullptr) {
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        clientReplyBlock *copy = nullptr;
        if (b && b->ref) {
            copy = static_cast<clientReplyBlock *>(zmalloc(sizeof(clientReplyBlock)));
            memcpy(copy, b, sizeof(clientReplyBlock));
            incrRefCount(b->ref);
            reply_refs_live.fetch_add(1, std::memory_order_relaxed);
        } else if (b) {
            size_t bytes = sizeof(clientReplyBlock) + b->size;
            copy = static_cast<clientReplyBlock *>(zmalloc(bytes));
            memcpy(copy, b, bytes);
        }
        listAddNodeTail(dst->reply_list, copy);
    }
    memcpy(dst->static_buf, src->static_buf, src->buf_used);
    dst->buf_used = src->buf_used;
    dst->reply_bytes = src->reply_bytes;
    dst->sent_bytes = 0;
}

/* ======================================================================== */
/* Error statistics                                                         */
/* ======================================================================== */

void incrementErrorCount(const char *fullerr, size_t namelen) {
    const auto *key = reinterpret_cast<const unsigned char *>(fullerr);
    void *found = raxFind(server.errors, const_cast<unsigned char *>(key), namelen);
    errorStat *e;
    if (found == raxNotFound) {
        e = static_cast<errorStat *>(zmalloc(sizeof(errorStat)));
        e->count = 0;
        raxInsert(server.errors, const_cast<unsigned char *>(key), namelen, e, nullptr);
    } else {
        e = static_cast<errorStat *>(found);
    }
    e->count++;
}

void resetErrorTableStats(void) {
    if (server.errors) raxFreeWithCallback(server.errors, zfree);
    server.errors = raxNew();
}

void afterErrorReply(client *c, const char *s, size_t len) {
    /* A module's reply is counted when it reaches the real client; one an
     * I/O thread produced (protocol errors) when the main thread takes the
     * client back, since the error table is not shared between threads. */
    if (c->flags & (CLIENT_MODULE | CLIENT_PENDING_READ)) {
        if (!c->deferred_errors) {
            c->deferred_errors = listCreate();
            listSetFreeMethod(c->deferred_errors, [](void *p) { sdsfree(static_cast<sds>(p)); });
        }
        listAddNodeTail(c->deferred_errors, sdsnewlen(s, len));
        return;
    }

    server.stat_total_error_replies++;
    /* The code is the first word after "-"; a text without one counts as
     * ERR, which is what the client sees in front of it. */
    const char *spaceloc = nullptr;
    if (len && s[0] == '-') spaceloc = static_cast<const char *>(memchr(s, ' ', len < 32 ? len : 32));
    if (spaceloc)
        incrementErrorCount(s + 1, static_cast<size_t>(spaceloc - s) - 1);
    else
        incrementErrorCount("ERR", 3);

    /* An error sent along a replication link or while loading the
     * append-only file means the two sides disagree about the data. */
    int ctype = getClientType(c);
    if (ctype == CLIENT_TYPE_MASTER || ctype == CLIENT_TYPE_SLAVE || c->id == CLIENT_ID_AOF) {
        const char *to, *from;
        if (c->id == CLIENT_ID_AOF) {
            to = "AOF-loading-client";
            from = "server";
        } else if (ctype == CLIENT_TYPE_MASTER) {
            to = "master";
            from = "replica";
        } else {
            to = "replica";
            from = "master";
        }
        if (len > 4096) len = 4096;
        const char *cmdname = c->last_cmd ? c->last_cmd->name : "<unknown>";
        serverLog(LL_WARNING,
                  "== CRITICAL == This %s is sending an error to its %s: '%.*s' after processing the command '%s'",
                  from, to, static_cast<int>(len), s, cmdname);
        server.stat_unexpected_error_replies++;
    }
}

void deferredAfterErrorReply(client *c, list *errors) {
    listIter li;
    listNode *ln;
    listRewind(errors, &li);
    while ((ln = listNext(&li)) != nullptr) {
        sds err = static_cast<sds>(listNodeValue(ln));
        afterErrorReply(c, err, sdslen(err));
    }
}

/* ======================================================================== */
/* Writing                                                                  */
/* ======================================================================== */

/* Pieces handed to one system call: enough for the headers, values and
 * trailers of a pipelined batch of large replies. */
#define REPLY_IOV_MAX 64

/* One gathered write. Plain sockets take the whole vector; other kinds of
 * connection get its first piece, the rest on the next turn. */
static ssize_t writeReplyVector(connection *conn, const struct iovec *iov, int cnt) {
    if (conn->type != &CT_Socket) {
        /* Empty blocks in front count as written along with the piece. */
        int i = 0;
        while (i < cnt - 1 && iov[i].iov_len == 0) i++;
        return connWrite(conn, iov[i].iov_base, iov[i].iov_len);
    }
    if (cnt == 1) return connWrite(conn, iov[0].iov_base, iov[0].iov_len);
    ssize_t ret = writev(conn->fd, iov, cnt);
    if (ret < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        conn->last_errno = errno;
        if (conn->state == CONN_STATE_CONNECTED) conn->state = CONN_STATE_ERROR;
    }
    return ret;
}

int writeToClient(client *c, int handler_installed) {
    ssize_t nwritten = 0, totwritten = 0;

    server.stat_total_writes_processed.fetch_add(1, std::memory_order_relaxed);

    while (clientHasPendingReplies(c)) {
        /* The static buffer, then the blocks up to the first length still
         * to be filled in: nothing after one of those can go yet. */
        struct iovec iov[REPLY_IOV_MAX];
        int cnt = 0;
        size_t bytes = 0, skip = c->sent_bytes;
        if (c->buf_used > 0) {
            iov[cnt].iov_base = c->static_buf + skip;
            iov[cnt].iov_len = static_cast<size_t>(c->buf_used) - skip;
            bytes += iov[cnt++].iov_len;
            skip = 0;
        }
        listIter li;
        listNode *ln;
        listRewind(c->reply_list, &li);
        while (cnt < REPLY_IOV_MAX && bytes < NET_MAX_WRITES_PER_EVENT && (ln = listNext(&li)) != nullptr) {
            auto *o = static_cast<clientReplyBlock *>(listNodeValue(ln));
            if (o == nullptr) break;
            const char *p = o->ref ? static_cast<const char *>(o->ref->ptr) : o->buf;
            iov[cnt].iov_base = const_cast<char *>(p) + skip;
            iov[cnt].iov_len = o->used - skip;
            bytes += iov[cnt++].iov_len;
            skip = 0;
        }
        if (cnt == 0) break;
        if (bytes > 0) {
            nwritten = writeReplyVector(c->conn, iov, cnt);
            if (nwritten <= 0) break;
        } else {
            nwritten = 0; /* only empty blocks: drop them */
        }
        totwritten += nwritten;

        size_t left = static_cast<size_t>(nwritten);
        int from_static = c->buf_used > 0;
        if (from_static) {
            size_t rest = static_cast<size_t>(c->buf_used) - c->sent_bytes;
            if (left < rest) {
                c->sent_bytes += left;
                left = 0;
                continue;
            }
            left -= rest;
            c->buf_used = 0;
            c->sent_bytes = 0;
        }
        for (int i = from_static; i < cnt; i++) {
            listNode *first = listFirst(c->reply_list);
            auto *o = static_cast<clientReplyBlock *>(listNodeValue(first));
            size_t rest = o->used - c->sent_bytes;
            if (left < rest) {
                c->sent_bytes += left;
                break;
            }
            left -= rest;
            c->reply_bytes -= o->size;
            c->sent_bytes = 0;
            listDelNode(c->reply_list, first);
            if (listLength(c->reply_list) == 0) serverAssert(c->reply_bytes == 0);
        }
        /* Fairness: one client does not hold the loop for long, unless it is
         * a replica or freeing memory by draining output is what we need. */
        if (totwritten > NET_MAX_WRITES_PER_EVENT &&
            (server.maxmemory == 0 || zmalloc_used_memory() < server.maxmemory) && !(c->flags & CLIENT_REPLICA))
            break;
    }
    server.stat_net_output_bytes.fetch_add(totwritten, std::memory_order_relaxed);

    if (nwritten == -1 && connGetState(c->conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_VERBOSE, "Error writing to client: %s", connGetLastError(c->conn));
        freeClientAsync(c);
        return C_ERR;
    }
    /* Replies to our master are not the master talking to us. */
    if (totwritten > 0 && !(c->flags & CLIENT_MASTER)) c->last_interaction = server.unixtime;

    if (!clientHasPendingReplies(c)) {
        c->sent_bytes = 0;
        if (handler_installed) connSetWriteHandler(c->conn, nullptr);
        if (c->flags & CLIENT_CLOSE_AFTER_REPLY) {
            freeClientAsync(c);
            return C_ERR;
        }
    }
    return C_OK;
}

void sendReplyToClient(connection *conn) {
    client *c = static_cast<client *>(connGetPrivateData(conn));
    writeToClient(c, 1);
}

int handleClientsWithPendingWrites(void) {
    int processed = static_cast<int>(listLength(server.clients_pending_write));
    listIter li;
    listNode *ln;
    listRewind(server.clients_pending_write, &li);
    while ((ln = listNext(&li)) != nullptr) {
        client *c = static_cast<client *>(listNodeValue(ln));
        c->flags &= ~CLIENT_PENDING_WRITE;
        listUnlinkNode(server.clients_pending_write, ln);

        if (c->flags & (CLIENT_PROTECTED | CLIENT_CLOSE_ASAP)) continue;
        if (writeToClient(c, 0) == C_ERR) continue;

        if (clientHasPendingReplies(c)) {
            /* With fsync always the reply must wait until the next
             * beforeSleep has synced the file: the barrier orders the write
             * after the read handler's commands are flushed. */
            int barrier = server.aof_enabled && server.aof_fsync == AOF_FSYNC_ALWAYS;
            if (connSetWriteHandlerWithBarrier(c->conn, sendReplyToClient, barrier) == C_ERR) freeClientAsync(c);
        }
    }
    return processed;
}

/* ======================================================================== */
/* Output limits                                                            */
/* ======================================================================== */

size_t getClientOutputBufferMemoryUsage(client *c) {
    const size_t list_item_size = sizeof(listNode) + sizeof(clientReplyBlock);
    return c->reply_bytes + list_item_size * listLength(c->reply_list);
}

size_t getClientMemoryUsage(client *c) {
    size_t mem = getClientOutputBufferMemoryUsage(c);
    mem += zmalloc_size(c);
    if (c->querybuf) mem += zmalloc_size(sdsAllocPtr(c->querybuf));
    mem += c->argv_bytes;
    if (c->argv) mem += zmalloc_size(c->argv);
    return mem;
}

int checkClientOutputBufferLimits(client *c) {
    int cls = getClientType(c);
    if (cls == CLIENT_TYPE_MASTER) cls = CLIENT_TYPE_NORMAL;
    const auto &limits = server.client_obuf_limits[cls];
    unsigned long long used = getClientOutputBufferMemoryUsage(c);

    int hard = limits.hard_limit_bytes && used >= limits.hard_limit_bytes;
    int soft = limits.soft_limit_bytes && used >= limits.soft_limit_bytes;

    if (soft) {
        if (c->soft_limit_since == 0) {
            c->soft_limit_since = server.unixtime;
            soft = 0; /* the clock only starts now */
        } else if (server.unixtime - c->soft_limit_since <= limits.soft_limit_seconds) {
            soft = 0;
        }
    } else {
        c->soft_limit_since = 0;
    }
    return soft || hard;
}

int closeClientOnOutputBufferLimitReached(client *c, int async) {
    /* Fake clients have nobody to disconnect. */
    if (!c->conn) return 0;
    serverAssert(c->reply_bytes < SIZE_MAX - (1024 * 64));
    if (c->reply_bytes == 0 || (c->flags & CLIENT_CLOSE_ASAP)) return 0;
    if (!checkClientOutputBufferLimits(c)) return 0;

    sds ci = catClientInfoString(sdsempty(), c);
    if (async) {
        freeClientAsync(c);
        serverLog(LL_WARNING, "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.", ci);
    } else {
        freeClient(c);
        serverLog(LL_WARNING, "Client %s closed for overcoming of output buffer limits.", ci);
    }
    sdsfree(ci);
    return 1;
}

/* Random draws with repetition (HRANDFIELD, SRANDMEMBER, ZRANDMEMBER with a
 * negative count) build a reply whose length the client picks, up to 2^63
 * elements: no memory holds it, and with the default "no limit" for normal
 * clients nothing would end the command before the server runs out of
 * memory. Such a reply stops past this size (or the client's own hard limit,
 * whichever comes first) and the client is closed as for an output limit. */
static constexpr size_t DRAW_REPLY_MAX_BYTES = 1ULL << 30;

int clientDrawReplyMustStop(client *c) {
    if (c->flags & CLIENT_CLOSE_ASAP) return 1;
    if (getClientOutputBufferMemoryUsage(c) < DRAW_REPLY_MAX_BYTES) return 0;
    if (c->conn) {
        sds ci = catClientInfoString(sdsempty(), c);
        freeClientAsync(c);
        serverLog(LL_WARNING, "Client %s scheduled to be closed ASAP for overcoming of output buffer limits.", ci);
        sdsfree(ci);
    }
    return 1;
}

/* ======================================================================== */
/* Description                                                              */
/* ======================================================================== */

static sds genClientAddrString(client *c, int fd_to_str_type) {
    if (c->flags & CLIENT_UNIX_SOCKET) {
        /* Unix socket peers have no address of their own. */
        return sdscatfmt(sdsempty(), "%s:0", server.unixsocket ? server.unixsocket : "");
    }
    char addr[NET_ADDR_STR_LEN] = "?:0";
    if (c->conn) connFormatFdAddr(c->conn, addr, sizeof(addr), fd_to_str_type);
    return sdsnew(addr);
}

char *getClientPeerId(client *c) {
    if (c->peer_id_cache == nullptr) c->peer_id_cache = genClientAddrString(c, FD_TO_PEER_NAME);
    return c->peer_id_cache;
}

char *getClientSockname(client *c) {
    if (c->sock_name_cache == nullptr) c->sock_name_cache = genClientAddrString(c, FD_TO_SOCK_NAME);
    return c->sock_name_cache;
}

sds catClientInfoString(sds s, client *c) {
    char flags[16], events[3], conninfo[CONN_INFO_LEN];
    char *p = flags;

    if (c->flags & CLIENT_REPLICA) *p++ = (c->flags & CLIENT_MONITOR) ? 'O' : 'S';
    if (c->flags & CLIENT_MASTER) *p++ = 'M';
    if (c->flags & CLIENT_PUBSUB) *p++ = 'P';
    if (c->flags & CLIENT_MULTI) *p++ = 'x';
    if (c->flags & CLIENT_BLOCKED) *p++ = 'b';
    if (c->flags & CLIENT_TRACKING) *p++ = 't';
    if (c->flags & CLIENT_TRACKING_BROKEN_REDIR) *p++ = 'R';
    if (c->flags & CLIENT_TRACKING_BCAST) *p++ = 'B';
    if (c->flags & CLIENT_DIRTY_CAS) *p++ = 'd';
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) *p++ = 'c';
    if (c->flags & CLIENT_UNBLOCKED) *p++ = 'u';
    if (c->flags & CLIENT_CLOSE_ASAP) *p++ = 'A';
    if (c->flags & CLIENT_UNIX_SOCKET) *p++ = 'U';
    if (c->flags & CLIENT_READONLY) *p++ = 'r';
    if (p == flags) *p++ = 'N';
    *p = '\0';

    p = events;
    if (c->conn) {
        if (connHasReadHandler(c->conn)) *p++ = 'r';
        if (connHasWriteHandler(c->conn)) *p++ = 'w';
    }
    *p = '\0';

    int dbid = c->db ? c->db->id : 0;
    int sub = c->pubsub_channels ? (int)dictSize(c->pubsub_channels) : 0;
    int psub = c->pubsub_patterns ? (int)listLength(c->pubsub_patterns) : 0;
    int multi = (c->flags & CLIENT_MULTI) ? c->mstate.count : -1;
    long long redir = (c->flags & CLIENT_TRACKING) ? (long long)c->tracking_redirect_id : -1;
    /* "(superuser)" is for internal clients, which have no user; without
     * the access-control layer every connection is default's. */
    const char *username = c->user                                ? ACLClientUserName(c)
                           : (c->conn && !ACLSetClientDefaultUser) ? "default"
                                                                   : "(superuser)";

    return sdscatfmt(
        s,
        "id=%U addr=%s laddr=%s %s name=%s age=%I idle=%I flags=%s db=%i sub=%i psub=%i multi=%i qbuf=%U "
        "qbuf-free=%U argv-mem=%U obl=%U oll=%U omem=%U tot-mem=%U events=%s cmd=%s user=%s redir=%I",
        (unsigned long long)c->id, getClientPeerId(c), getClientSockname(c),
        connGetInfo(c->conn, conninfo, sizeof(conninfo)), c->name ? static_cast<char *>(c->name->ptr) : "",
        (long long)(server.unixtime - c->created_at), (long long)(server.unixtime - c->last_interaction), flags, dbid,
        sub, psub, multi, (unsigned long long)(c->querybuf ? sdslen(c->querybuf) : 0),
        (unsigned long long)(c->querybuf ? sdsavail(c->querybuf) : 0), (unsigned long long)c->argv_bytes,
        (unsigned long long)c->buf_used, (unsigned long long)listLength(c->reply_list),
        (unsigned long long)getClientOutputBufferMemoryUsage(c), (unsigned long long)getClientMemoryUsage(c), events,
        c->last_cmd ? c->last_cmd->name : "NULL", username, redir);
}

/* ======================================================================== */
/* Client cron duties                                                       */
/* ======================================================================== */

int clientsCronHandleIdleTimeout(client *c, long long now_ms) {
    time_t now = now_ms / 1000;
    /* A client blocked on keys that are no longer served here is told where
     * they went. */
    if (server.cluster_enabled && clusterRedirectBlockedClientIfNeeded(c)) unblockClient(c);
    if (server.maxidletime && !(c->flags & (CLIENT_REPLICA | CLIENT_MASTER | CLIENT_BLOCKED | CLIENT_PUBSUB)) &&
        (now - c->last_interaction > server.maxidletime)) {
        serverLog(LL_VERBOSE, "Closing idle client");
        freeClient(c);
        return 1;
    }
    return 0;
}

int clientsCronResizeQueryBuffer(client *c) {
    size_t querybuf_size = sdsAllocSize(c->querybuf);
    time_t idletime = server.unixtime - c->last_interaction;

    /* Not while a big argument streams in: its buffer is sized for it on
     * purpose, and shrinking it would only cost a copy on the next read. */
    int receiving_big_arg = c->bulk_len >= PROTO_MBULK_BIG_ARG;
    if (!receiving_big_arg && querybuf_size > PROTO_RESIZE_THRESHOLD &&
        (querybuf_size / (c->querybuf_recent_peak + 1) > 2 || idletime > 2)) {
        if (sdsavail(c->querybuf) > 1024 * 4) c->querybuf = sdsRemoveFreeSpace(c->querybuf, 1);
    }
    c->querybuf_recent_peak = 0;

    if ((c->flags & CLIENT_MASTER) && c->unapplied_querybuf) {
        size_t alloc = sdsAllocSize(c->unapplied_querybuf);
        if (alloc > 4 * 1024 * 1024 && sdslen(c->unapplied_querybuf) < alloc / 2)
            c->unapplied_querybuf = sdsRemoveFreeSpace(c->unapplied_querybuf, 1);
    }
    return 0;
}

int clientsCronTrackExpansiveClients(client *c, int time_idx) {
    size_t in_usage = zmalloc_size(sdsAllocPtr(c->querybuf)) + c->argv_bytes;
    if (c->argv) in_usage += zmalloc_size(c->argv);
    size_t out_usage = getClientOutputBufferMemoryUsage(c);

    if (in_usage > server.clients_peak_mem_input[time_idx]) server.clients_peak_mem_input[time_idx] = in_usage;
    if (out_usage > server.clients_peak_mem_output[time_idx]) server.clients_peak_mem_output[time_idx] = out_usage;
    return 0;
}

int clientsCronTrackClientsMemUsage(client *c) {
    size_t mem = getClientMemoryUsage(c);
    int type = getClientType(c);
    /* The class may have changed since the last visit. */
    server.stat_clients_type_memory[c->mem_last_class] -= c->mem_last_counted;
    server.stat_clients_type_memory[type] += mem;
    c->mem_last_counted = mem;
    c->mem_last_class = type;
    return 0;
}
