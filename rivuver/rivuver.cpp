/* Contexts: creation, connect entry points, and the blocking interface. */
#include "rivuver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rivuver_private.h"

// The default I/O table for plain sockets. zolvaContextInit and zolvaReconnect both install it.
// Its free_privctx is null, so privctx is never freed through this table.
const zolvaContextFuncs zolvaContextDefaultFuncs = {
    nullptr, /* no private state */
    zolvaAsyncRead,
    zolvaAsyncWrite,
    zolvaNetRead,
    zolvaNetWrite,
};

/* ---- Errors -------------------------------------------------------------- */

void zolvaSetError(zolvaContext *c, int type, const char *str) {
    // A null message falls back to the errno text, so copying a reader's missing errstr still
    // records a description.
    if (!str) {
        zolvaSetErrorFromErrno(c, type, nullptr);
        return;
    }
    c->err = type;
    snprintf(c->errstr, sizeof(c->errstr), "%s", str);
}

void zolvaSetErrorFromErrno(zolvaContext *c, int type, const char *prefix) {
    int errorno = errno; /* snprintf may change it */
    char msg[128], sysbuf[128];
    /* GNU strerror_r: returns the text, which may or may not be sysbuf. */
    const char *sys = strerror_r(errorno, sysbuf, sizeof(sysbuf));
    // For example, prefix "connect" with errno ECONNREFUSED gives "connect: Connection refused".
    // Text longer than the 128-byte msg is truncated before it is copied into errstr.
    if (prefix)
        snprintf(msg, sizeof(msg), "%s: %s", prefix, sys);
    else
        snprintf(msg, sizeof(msg), "%s", sys);
    // msg is never null here, so zolvaSetError stores it directly and does not call back into this
    // function.
    zolvaSetError(c, type, msg);
}

/* ---- Life cycle ------------------------------------------------------------ */

int zolvaContextInit(zolvaContext *c) {
    // Callers pass zeroed memory (rv_calloc in zolvaConnectWithOptions), so only the members that
    // must not start at zero are set here.
    c->funcs = &zolvaContextDefaultFuncs;
    c->fd = -1;
    c->obuf = sdstrynewlen("", 0);
    c->reader = zolvaReaderCreate();
    // On failure, whatever was allocated stays in c. zolvaConnectWithOptions then releases it with
    // zolvaFree.
    if (!c->obuf || !c->reader) return ZOLVA_ERR;
    return ZOLVA_OK;
}

// Frees everything the context owns except the struct itself. Each pointer is reset to null so a
// later release does not free it again.
void zolvaContextRelease(zolvaContext *c) {
    zolvaNetClose(c);
    sdsfree(c->obuf);
    c->obuf = nullptr;
    zolvaReaderFree(c->reader);
    c->reader = nullptr;
    rv_free(c->tcp.host);
    rv_free(c->tcp.source_addr);
    rv_free(c->unix_sock.path);
    rv_free(c->saddr);
    c->tcp.host = c->tcp.source_addr = c->unix_sock.path = nullptr;
    c->saddr = nullptr;
    // privctx is freed only through the table installed alongside it. With the default table
    // free_privctx is null, so nothing is called.
    if (c->privctx && c->funcs->free_privctx) c->funcs->free_privctx(c->privctx);
    c->privctx = nullptr;
}

void zolvaContextConnect(zolvaContext *c, const zolvaOptions *o) {
    // Flags are only ever OR-ed in, never cleared. A context is blocking unless ZOLVA_OPT_NONBLOCK
    // is given.
    if (!(o->options & ZOLVA_OPT_NONBLOCK)) c->flags |= ZOLVA_BLOCK;
    if (o->options & ZOLVA_OPT_REUSEADDR) c->flags |= ZOLVA_REUSEADDR;
    if (o->options & ZOLVA_OPT_NOAUTOFREE) c->flags |= ZOLVA_NO_AUTO_FREE;
    c->privdata = o->privdata;
    c->push_cb = o->push_cb;
    // The timeouts are copied by value, so the caller's timeval only has to live for the duration
    // of this call.
    if (o->connect_timeout) c->connect_timeout = *o->connect_timeout;
    if (o->command_timeout) c->command_timeout = *o->command_timeout;

    // Each early return leaves the message in c->err and errstr. The context is still returned to
    // the caller, who must check c->err.
    switch (o->type) {
    case ZOLVA_CONN_TCP:
        if (!o->tcp.ip) {
            zolvaSetError(c, ZOLVA_ERR_OTHER, "No address given");
            return;
        }
        zolvaNetConnectTcp(c, o->tcp.ip, o->tcp.port, o->tcp.source_addr);
        break;
    case ZOLVA_CONN_UNIX:
        if (!o->unix_socket) {
            zolvaSetError(c, ZOLVA_ERR_OTHER, "No socket path given");
            return;
        }
        zolvaNetConnectUnix(c, o->unix_socket);
        break;
    // The descriptor is taken as already connected and no host or path is stored. zolvaReconnect
    // therefore refuses such a context.
    case ZOLVA_CONN_USERFD:
        c->connection_type = ZOLVA_CONN_USERFD;
        c->fd = o->fd;
        c->flags |= ZOLVA_CONNECTED;
        break;
    default: zolvaSetError(c, ZOLVA_ERR_OTHER, "Invalid connection type"); return;
    }
    // The command timeout goes on the socket only after a blocking connect succeeded with an open
    // fd. For example, tv {2, 0} becomes a 2 s read/write timeout. A non-blocking context keeps
    // the value but gets no socket timeout.
    if (c->err == 0 && (c->flags & ZOLVA_BLOCK) && c->fd >= 0 && zolvaTimevalIsSet(c->command_timeout))
        zolvaSetTimeout(c, c->command_timeout);
}

// Returns null only when allocation or initialisation fails. Connection failures come back inside
// the returned context.
zolvaContext *zolvaConnectWithOptions(const zolvaOptions *options) {
    auto *c = static_cast<zolvaContext *>(rv_calloc(1, sizeof(zolvaContext)));
    if (!c) return nullptr;
    if (zolvaContextInit(c) != ZOLVA_OK) {
        zolvaFree(c);
        return nullptr;
    }
    zolvaContextConnect(c, options);
    return c;
}

namespace {

// Value-initialisation leaves the timeouts, source_addr, privdata and push_cb null, so
// zolvaContextConnect skips them.
zolvaOptions tcpOptions(const char *ip, int port, int options) {
    zolvaOptions o{};
    o.type = ZOLVA_CONN_TCP;
    o.tcp.ip = ip;
    o.tcp.port = port;
    o.options = options;
    return o;
}

zolvaOptions unixOptions(const char *path, int options) {
    zolvaOptions o{};
    o.type = ZOLVA_CONN_UNIX;
    o.unix_socket = path;
    o.options = options;
    return o;
}

}  // namespace

zolvaContext *zolvaConnect(const char *ip, int port) {
    zolvaOptions o = tcpOptions(ip, port, 0);
    return zolvaConnectWithOptions(&o);
}

zolvaContext *zolvaConnectWithTimeout(const char *ip, int port, const struct timeval tv) {
    zolvaOptions o = tcpOptions(ip, port, 0);
    // tv is this function's own parameter, and the pointer is read only while the call runs, when
    // zolvaContextConnect copies it.
    o.connect_timeout = &tv;
    return zolvaConnectWithOptions(&o);
}

zolvaContext *zolvaConnectNonBlock(const char *ip, int port) {
    zolvaOptions o = tcpOptions(ip, port, ZOLVA_OPT_NONBLOCK);
    return zolvaConnectWithOptions(&o);
}

zolvaContext *zolvaConnectBindNonBlock(const char *ip, int port, const char *source_addr) {
    zolvaOptions o = tcpOptions(ip, port, ZOLVA_OPT_NONBLOCK);
    o.tcp.source_addr = source_addr;
    return zolvaConnectWithOptions(&o);
}

zolvaContext *zolvaConnectBindNonBlockWithReuse(const char *ip, int port, const char *source_addr) {
    zolvaOptions o = tcpOptions(ip, port, ZOLVA_OPT_NONBLOCK | ZOLVA_OPT_REUSEADDR);
    o.tcp.source_addr = source_addr;
    return zolvaConnectWithOptions(&o);
}

zolvaContext *zolvaConnectUnix(const char *path) {
    zolvaOptions o = unixOptions(path, 0);
    return zolvaConnectWithOptions(&o);
}

zolvaContext *zolvaConnectUnixWithTimeout(const char *path, const struct timeval tv) {
    zolvaOptions o = unixOptions(path, 0);
    o.connect_timeout = &tv;
    return zolvaConnectWithOptions(&o);
}

zolvaContext *zolvaConnectUnixNonBlock(const char *path) {
    zolvaOptions o = unixOptions(path, ZOLVA_OPT_NONBLOCK);
    return zolvaConnectWithOptions(&o);
}

// options stays 0, so the wrapped descriptor is used in blocking mode.
zolvaContext *zolvaConnectFd(int fd) {
    zolvaOptions o{};
    o.type = ZOLVA_CONN_USERFD;
    o.fd = fd;
    return zolvaConnectWithOptions(&o);
}

int zolvaReconnect(zolvaContext *c) {
    c->err = 0;
    c->errstr[0] = '\0';
    // The TLS state is dropped and the default table restored, so the new connection uses plain
    // socket I/O.
    if (c->privctx && c->funcs->free_privctx) c->funcs->free_privctx(c->privctx);
    c->privctx = nullptr;
    c->funcs = &zolvaContextDefaultFuncs;
    zolvaNetClose(c);
    c->flags &= ~ZOLVA_CONNECTED;

    /* A fresh reader with the same settings: the old one may hold half a
     * reply or a sticky error. */
    zolvaReader *old = c->reader;
    // The new reader keeps the old one's reply functions, limits and privdata. Only buffered input
    // and any sticky error are lost.
    zolvaReader *fresh = zolvaReaderCreateWithFunctions(old->fn);
    if (!fresh) {
        zolvaSetError(c, ZOLVA_ERR_OOM, "Out of memory");
        return ZOLVA_ERR;
    }
    fresh->maxbuf = old->maxbuf;
    fresh->maxelements = old->maxelements;
    fresh->privdata = old->privdata;
    // The old reader is freed only after the new one exists, so an OOM failure leaves c->reader
    // intact.
    zolvaReaderFree(old);
    c->reader = fresh;
    sdsfree(c->obuf);
    c->obuf = sdsempty();

    int rc;
    // Uses the host, port and path stored by the earlier connect. USERFD contexts and contexts
    // that never stored an endpoint take the error branch.
    if (c->connection_type == ZOLVA_CONN_TCP && c->tcp.host) {
        rc = zolvaNetConnectTcp(c, c->tcp.host, c->tcp.port, c->tcp.source_addr);
    } else if (c->connection_type == ZOLVA_CONN_UNIX && c->unix_sock.path) {
        rc = zolvaNetConnectUnix(c, c->unix_sock.path);
    } else {
        zolvaSetError(c, ZOLVA_ERR_OTHER, "Not enough information to reconnect");
        return ZOLVA_ERR;
    }
    // The new socket does not inherit the old one's timeout, so the stored command timeout is
    // applied again.
    if (rc == ZOLVA_OK && (c->flags & ZOLVA_BLOCK) && zolvaTimevalIsSet(c->command_timeout))
        rc = zolvaSetTimeout(c, c->command_timeout);
    return rc;
}

int zolvaSetTimeout(zolvaContext *c, const struct timeval tv) {
    // On a non-blocking context the timeout is neither stored nor applied.
    if (!(c->flags & ZOLVA_BLOCK)) return ZOLVA_ERR;
    c->command_timeout = tv;
    return zolvaNetSetTimeout(c, tv);
}

zolvaPushFn *zolvaSetPushCallback(zolvaContext *c, zolvaPushFn *fn) {
    zolvaPushFn *old = c->push_cb;
    c->push_cb = fn;
    return old;
}

void zolvaFree(zolvaContext *c) {
    if (!c) return;
    zolvaContextRelease(c);
    rv_free(c);
}

int zolvaFreeKeepFd(zolvaContext *c) {
    // c->fd is set to -1 before freeing, so the context no longer refers to the descriptor handed
    // back to the caller.
    int fd = c->fd;
    c->fd = -1;
    zolvaFree(c);
    return fd;
}

/* ---- I/O ------------------------------------------------------------------ */

int zolvaBufferRead(zolvaContext *c) {
    // Once an error is recorded, every later read fails immediately without touching the socket.
    if (c->err) return ZOLVA_ERR;
    char buf[1024 * 16];
    // A result of 0 means retry later. It counts as success, with nothing fed to the reader.
    ssize_t nread = c->funcs->read(c, buf, sizeof(buf));
    if (nread < 0) return ZOLVA_ERR;
    // A protocol error is copied from the reader into the context, so c->err is set from then on.
    if (nread > 0 && zolvaReaderFeed(c->reader, buf, static_cast<size_t>(nread)) != ZOLVA_OK) {
        zolvaSetError(c, c->reader->err, c->reader->errstr);
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

int zolvaBufferWrite(zolvaContext *c, int *done) {
    if (c->err) return ZOLVA_ERR;
    if (sdslen(c->obuf) > 0) {
        ssize_t nwritten = c->funcs->write(c);
        if (nwritten < 0) return ZOLVA_ERR;
        // With a partial write, sdsrange drops the written prefix. For example, 100 queued bytes
        // with 40 written leave the last 60. Writing 0 bytes leaves the buffer unchanged.
        if (static_cast<size_t>(nwritten) == sdslen(c->obuf)) {
            /* Start over small rather than keep a large pipeline's room. */
            sdsfree(c->obuf);
            c->obuf = sdsempty();
        } else if (nwritten > 0) {
            sdsrange(c->obuf, nwritten, -1);
        }
    }
    if (done) *done = sdslen(c->obuf) == 0;
    return ZOLVA_OK;
}

int zolvaGetReplyFromReader(zolvaContext *c, void **reply) {
    if (zolvaReaderGetReply(c->reader, reply) == ZOLVA_ERR) {
        zolvaSetError(c, c->reader->err, c->reader->errstr);
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

namespace {

bool isPushReply(const zolvaContext *c, void *reply) {
    // Only the default reply functions build zolvaReply objects. With custom functions no reply is
    // treated as a push.
    return c->reader->fn == &zolvaDefaultReplyFunctions &&
           static_cast<zolvaReply *>(reply)->type == ZOLVA_REPLY_PUSH;
}

}  // namespace

int zolvaGetReply(zolvaContext *c, void **reply) {
    void *aux = nullptr;
    for (;;) {
        if (zolvaGetReplyFromReader(c, &aux) == ZOLVA_ERR) return ZOLVA_ERR;
        // In blocking mode with nothing parsed yet, all queued output is flushed first, then input
        // is read until one whole reply parses. In non-blocking mode aux may stay null and is
        // returned as null.
        if (!aux && (c->flags & ZOLVA_BLOCK)) {
            int wdone = 0;
            do {
                if (zolvaBufferWrite(c, &wdone) == ZOLVA_ERR) return ZOLVA_ERR;
            } while (!wdone);
            // One read may deliver only part of a reply, so reading repeats until the reader
            // yields one.
            do {
                if (zolvaBufferRead(c) == ZOLVA_ERR) return ZOLVA_ERR;
                if (zolvaGetReplyFromReader(c, &aux) == ZOLVA_ERR) return ZOLVA_ERR;
            } while (!aux);
        }
        if (aux && isPushReply(c, aux)) {
            /* Out-of-band data must not pass for the reply of a command. */
            if (c->push_cb)
                c->push_cb(c->privdata, aux);
            else
                freeReplyObject(aux);
            aux = nullptr;
            // The push reply is consumed, and the loop fetches the next reply in its place.
            continue;
        }
        break;
    }
    // With a null reply pointer, the reply is discarded through the reader's own free function,
    // the one matching how it was built.
    if (reply)
        *reply = aux;
    else if (aux)
        c->reader->fn->freeObject(aux);
    return ZOLVA_OK;
}

/* ---- Commands ---------------------------------------------------------------- */

int zolvaAppendFormattedCommand(zolvaContext *c, const char *cmd, size_t len) {
    // Only queues bytes. Nothing is sent until zolvaBufferWrite runs, directly or through a
    // blocking zolvaGetReply.
    c->obuf = sdscatlen(c->obuf, cmd, len);
    return ZOLVA_OK;
}

int zolvavAppendCommand(zolvaContext *c, const char *format, va_list ap) {
    char *cmd;
    int len = zolvavFormatCommand(&cmd, format, ap);
    // The formatter's -1 maps to ZOLVA_ERR_OOM and its -2 to ZOLVA_ERR_OTHER. In both cases
    // nothing is queued.
    if (len == -1) {
        zolvaSetError(c, ZOLVA_ERR_OOM, "Out of memory");
        return ZOLVA_ERR;
    }
    if (len == -2) {
        zolvaSetError(c, ZOLVA_ERR_OTHER, "Invalid format string");
        return ZOLVA_ERR;
    }
    zolvaAppendFormattedCommand(c, cmd, static_cast<size_t>(len));
    // The bytes were already copied into obuf, so the formatted block can be released.
    zolvaFreeCommand(cmd);
    return ZOLVA_OK;
}

int zolvaAppendCommand(zolvaContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = zolvavAppendCommand(c, format, ap);
    va_end(ap);
    return rc;
}

int zolvaAppendCommandArgv(zolvaContext *c, int argc, const char **argv, const size_t *argvlen) {
    char *cmd;
    long long len = zolvaFormatCommandArgv(&cmd, argc, argv, argvlen);
    // Any negative length is reported as out of memory.
    if (len < 0) {
        zolvaSetError(c, ZOLVA_ERR_OOM, "Out of memory");
        return ZOLVA_ERR;
    }
    zolvaAppendFormattedCommand(c, cmd, static_cast<size_t>(len));
    zolvaFreeCommand(cmd);
    return ZOLVA_OK;
}

namespace {

void *blockForReply(zolvaContext *c) {
    // In non-blocking mode the command stays queued and null is returned; the owner must drive the
    // I/O.
    if (!(c->flags & ZOLVA_BLOCK)) return nullptr;
    void *reply;
    if (zolvaGetReply(c, &reply) != ZOLVA_OK) return nullptr;
    return reply;
}

}  // namespace

void *zolvavCommand(zolvaContext *c, const char *format, va_list ap) {
    if (zolvavAppendCommand(c, format, ap) != ZOLVA_OK) return nullptr;
    return blockForReply(c);
}

void *zolvaCommand(zolvaContext *c, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    void *reply = zolvavCommand(c, format, ap);
    va_end(ap);
    return reply;
}

void *zolvaCommandArgv(zolvaContext *c, int argc, const char **argv, const size_t *argvlen) {
    if (zolvaAppendCommandArgv(c, argc, argv, argvlen) != ZOLVA_OK) return nullptr;
    return blockForReply(c);
}
