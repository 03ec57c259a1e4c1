/* The asynchronous context: command queuing, reply dispatch, pub/sub
 * routing, and the orderly and immediate ways a connection ends.
 *
 * Re-entrancy is the delicate part. Owner code (reply callbacks, onConnect,
 * onDisconnect, the push callback, the data cleanup) runs with
 * ZOLVA_IN_CALLBACK set, and may call zolvaAsyncFree or zolvaAsyncDisconnect:
 * both only raise a flag then, and the code that called the owner acts on
 * the flag once the owner returns, and touches the context no more after
 * freeing it. */
#include "rivuver_async.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/dict.h"
#include "base/serverassert.h"
#include "rivuver_private.h"

namespace {

/* ---- Subscription tables: sds name -> owned zolvaCallback ---------------- */

uint64_t callbackHash(const void *key) {
    return dictGenHashFunction(key, sdslen(static_cast<sds>(const_cast<void *>(key))));
}

int callbackKeyCompare(void *, const void *k1, const void *k2) {
    auto *a = static_cast<sds>(const_cast<void *>(k1));
    auto *b = static_cast<sds>(const_cast<void *>(k2));
    size_t l1 = sdslen(a), l2 = sdslen(b);
    return l1 == l2 && memcmp(a, b, l1) == 0;
}

void callbackKeyDestructor(void *, void *key) { sdsfree(static_cast<sds>(key)); }

void callbackValDestructor(void *, void *val) { rv_free(val); }

dictType callbackDictType = {
    callbackHash, nullptr, nullptr, callbackKeyCompare, callbackKeyDestructor, callbackValDestructor, nullptr,
};

/* ---- Callback FIFOs ------------------------------------------------------- */

int pushCallback(zolvaCallbackList *list, const zolvaCallback *source) {
    auto *cb = static_cast<zolvaCallback *>(rv_malloc(sizeof(zolvaCallback)));
    if (!cb) return ZOLVA_ERR;
    *cb = *source;
    cb->next = nullptr;
    if (list->tail)
        list->tail->next = cb;
    else
        list->head = cb;
    list->tail = cb;
    return ZOLVA_OK;
}

int shiftCallback(zolvaCallbackList *list, zolvaCallback *target) {
    zolvaCallback *cb = list->head;
    if (!cb) return ZOLVA_ERR;
    list->head = cb->next;
    if (!list->head) list->tail = nullptr;
    if (target) *target = *cb;
    rv_free(cb);
    return ZOLVA_OK;
}

/* ---- Owner calls and event hooks -------------------------------------------- */

/* Runs owner code with ZOLVA_IN_CALLBACK set (nesting keeps it set). */
template <class F>
void callOwner(zolvaAsyncContext *ac, F f) {
    int was = ac->c.flags & ZOLVA_IN_CALLBACK;
    ac->c.flags |= ZOLVA_IN_CALLBACK;
    f();
    if (!was) ac->c.flags &= ~ZOLVA_IN_CALLBACK;
}

void runCallback(zolvaAsyncContext *ac, zolvaCallback *cb, void *reply) {
    if (cb->fn) callOwner(ac, [&] { cb->fn(ac, reply, cb->privdata); });
}

void copyError(zolvaAsyncContext *ac) {
    ac->err = ac->c.err;
    ac->errstr = ac->c.errstr;
}

/* Asks the loop for a timer matching the phase of the connection. */
void refreshTimeout(zolvaAsyncContext *ac) {
    if (!ac->ev.scheduleTimer) return;
    const struct timeval &tv = (ac->c.flags & ZOLVA_CONNECTED) ? ac->c.command_timeout : ac->c.connect_timeout;
    if (zolvaTimevalIsSet(tv)) ac->ev.scheduleTimer(ac->ev.data, tv);
}

void elAddRead(zolvaAsyncContext *ac) {
    refreshTimeout(ac);
    if (ac->ev.addRead) ac->ev.addRead(ac->ev.data);
}

void elAddWrite(zolvaAsyncContext *ac) {
    refreshTimeout(ac);
    if (ac->ev.addWrite) ac->ev.addWrite(ac->ev.data);
}

void elDelWrite(zolvaAsyncContext *ac) {
    if (ac->ev.delWrite) ac->ev.delWrite(ac->ev.data);
}

/* Detaches from the loop; runs at most once, and no hook is called after. */
void elCleanup(zolvaAsyncContext *ac) {
    void (*cleanup)(void *) = ac->ev.cleanup;
    void *data = ac->ev.data;
    memset(&ac->ev, 0, sizeof(ac->ev));
    if (cleanup) cleanup(data);
}

/* ---- Ending a connection ------------------------------------------------------ */

void runSubscriptionCallbacks(zolvaAsyncContext *ac, dict *d) {
    if (!d) return;
    dictIter it(d, true);
    while (dictEntry *de = it.next()) runCallback(ac, static_cast<zolvaCallback *>(dictGetVal(de)), nullptr);
}

void asyncFreeNow(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    zolvaCallback cb;
    while (shiftCallback(&ac->replies, &cb) == ZOLVA_OK) runCallback(ac, &cb, nullptr);
    while (shiftCallback(&ac->sub.invalid, &cb) == ZOLVA_OK) runCallback(ac, &cb, nullptr);
    runSubscriptionCallbacks(ac, ac->sub.channels);
    runSubscriptionCallbacks(ac, ac->sub.patterns);
    if (ac->sub.channels) dictRelease(ac->sub.channels);
    if (ac->sub.patterns) dictRelease(ac->sub.patterns);
    ac->sub.channels = ac->sub.patterns = nullptr;

    elCleanup(ac);

    if ((c->flags & ZOLVA_CONNECTED) && ac->onDisconnect) {
        /* A free the owner asked for is not a failure. */
        int status = (c->flags & ZOLVA_FREEING) || ac->err == 0 ? ZOLVA_OK : ZOLVA_ERR;
        callOwner(ac, [&] { ac->onDisconnect(ac, status); });
    }
    if (ac->dataCleanup) callOwner(ac, [&] { ac->dataCleanup(ac->data); });

    zolvaContextRelease(c);
    rv_free(ac);
}

/* Ends the connection now. With no error, nothing may be pending. */
void asyncDisconnectNow(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    copyError(ac);
    if (ac->err == 0) {
        serverAssert(ac->replies.head == nullptr);
    } else {
        /* Callbacks run from here on must not queue new commands. */
        c->flags |= ZOLVA_DISCONNECTING;
    }
    elCleanup(ac);
    if (!(c->flags & ZOLVA_NO_AUTO_FREE) || (c->flags & ZOLVA_FREEING)) asyncFreeNow(ac);
}

/* ---- Pub/sub routing -------------------------------------------------------------- */

bool equalsNoCase(std::string_view s, const char *word) {
    size_t n = strlen(word);
    return s.size() == n && strncasecmp(s.data(), word, n) == 0;
}

/* The frame kind without its 'p' (pattern) prefix, when r is a pub/sub
 * frame: message, subscribe or unsubscribe. */
bool pubsubKind(const zolvaReply *r, std::string_view *kind, bool *pattern) {
    if ((r->type != ZOLVA_REPLY_ARRAY && r->type != ZOLVA_REPLY_PUSH) || r->elements < 2) return false;
    const zolvaReply *first = r->element[0];
    if (!first || first->type != ZOLVA_REPLY_STRING || first->len == 0) return false;
    std::string_view k(first->str, first->len);
    bool p = k[0] == 'p' || k[0] == 'P';
    if (p) k.remove_prefix(1);
    if (!equalsNoCase(k, "message") && !equalsNoCase(k, "subscribe") && !equalsNoCase(k, "unsubscribe"))
        return false;
    if (kind) *kind = k;
    if (pattern) *pattern = p;
    return true;
}

/* Picks the callback of a reply that arrived while subscribed. */
void getSubscribeCallback(zolvaAsyncContext *ac, zolvaReply *r, zolvaCallback *dstcb) {
    zolvaContext *c = &ac->c;
    std::string_view kind;
    bool pattern;
    if (!pubsubKind(r, &kind, &pattern)) {
        /* The reply of a command sent while subscribed. */
        shiftCallback(&ac->sub.invalid, dstcb);
        return;
    }
    dict *callbacks = pattern ? ac->sub.patterns : ac->sub.channels;
    const zolvaReply *name = r->element[1];
    /* Unsubscribing from nothing names no channel. */
    if (name && name->type == ZOLVA_REPLY_STRING) {
        sds sname = sdsnewlen(name->str, name->len);
        if (dictEntry *de = dictFind(callbacks, sname)) {
            auto *stored = static_cast<zolvaCallback *>(dictGetVal(de));
            if (equalsNoCase(kind, "subscribe")) stored->pending_subs -= 1;
            *dstcb = *stored;
            /* The last confirmation retires the entry, unless a later
             * SUBSCRIBE of the same name is still on its way. */
            if (equalsNoCase(kind, "unsubscribe") && stored->pending_subs == 0) dictDelete(callbacks, sname);
        }
        sdsfree(sname);
    }
    if (equalsNoCase(kind, "unsubscribe") && r->elements >= 3 && r->element[2] &&
        r->element[2]->type == ZOLVA_REPLY_INTEGER && r->element[2]->integer == 0 &&
        dictSize(ac->sub.channels) == 0 && dictSize(ac->sub.patterns) == 0)
        c->flags &= ~ZOLVA_SUBSCRIBED;
}

/* ---- Reply dispatch ---------------------------------------------------------------- */

void processCallbacksImpl(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    void *reply = nullptr;
    int status;
    while ((status = zolvaGetReplyFromReader(c, &reply)) == ZOLVA_OK) {
        if (!reply) {
            /* An orderly close waits for the last reply. */
            if ((c->flags & ZOLVA_DISCONNECTING) && sdslen(c->obuf) == 0 && !ac->replies.head) {
                asyncDisconnectNow(ac);
                return;
            }
            break;
        }
        auto *r = static_cast<zolvaReply *>(reply);

        if (r->type == ZOLVA_REPLY_PUSH && !pubsubKind(r, nullptr, nullptr)) {
            if (ac->push_cb) callOwner(ac, [&] { ac->push_cb(ac, reply); });
            freeReplyObject(reply);
            if (c->flags & ZOLVA_FREEING) {
                asyncFreeNow(ac);
                return;
            }
            continue;
        }

        zolvaCallback cb = {};
        bool fromReplies = shiftCallback(&ac->replies, &cb) == ZOLVA_OK;
        if (!fromReplies) {
            bool subscribed = c->flags & ZOLVA_SUBSCRIBED;
            if (r->type == ZOLVA_REPLY_ERROR && !(subscribed && ac->sub.invalid.head)) {
                /* Nobody asked: the server refuses the connection (too many
                 * clients, loading, ...). */
                zolvaSetError(c, ZOLVA_ERR_OTHER, r->str);
                freeReplyObject(reply);
                asyncDisconnectNow(ac);
                return;
            }
            if (!subscribed && !(c->flags & ZOLVA_MONITORING)) {
                /* A reply nobody can own: the stream is out of step, and a
                 * peer must not be able to stop the process with it. */
                zolvaSetError(c, ZOLVA_ERR_PROTOCOL, "Unexpected reply with no command pending");
                freeReplyObject(reply);
                asyncDisconnectNow(ac);
                return;
            }
            if (subscribed) getSubscribeCallback(ac, r, &cb);
        }

        if (cb.fn) {
            runCallback(ac, &cb, reply);
            freeReplyObject(reply);
            if (c->flags & ZOLVA_FREEING) {
                asyncFreeNow(ac);
                return;
            }
        } else {
            freeReplyObject(reply);
        }
        /* Every monitored command goes to the MONITOR callback. */
        if ((c->flags & ZOLVA_MONITORING) && fromReplies) pushCallback(&ac->replies, &cb);
    }
    if (status != ZOLVA_OK) asyncDisconnectNow(ac);
}

/* Completes a connect in progress. ZOLVA_ERR means the context may be gone. */
int handleConnect(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    int completed = 0;
    int rc = c->saddr ? zolvaNetCheckConnectDone(c, &completed) : (completed = 1, ZOLVA_OK);
    if (rc == ZOLVA_OK && completed && c->connection_type == ZOLVA_CONN_TCP) rc = zolvaNetSetTcpNoDelay(c);
    if (rc != ZOLVA_OK) {
        copyError(ac);
        if (ac->onConnect) callOwner(ac, [&] { ac->onConnect(ac, ZOLVA_ERR); });
        asyncDisconnectNow(ac);
        return ZOLVA_ERR;
    }
    if (!completed) return ZOLVA_OK;

    if (ac->onConnect) callOwner(ac, [&] { ac->onConnect(ac, ZOLVA_OK); });
    if (c->flags & ZOLVA_FREEING) {
        asyncFreeNow(ac);
        return ZOLVA_ERR;
    }
    c->flags |= ZOLVA_CONNECTED;
    if ((c->flags & ZOLVA_DISCONNECTING) && !ac->replies.head) {
        asyncDisconnectNow(ac);
        return ZOLVA_ERR;
    }
    return ZOLVA_OK;
}

/* Where a command's name and arguments sit inside a formatted request. */
struct RequestCursor {
    const char *p, *end;

    RequestCursor(const char *cmd, size_t len) : p(cmd), end(cmd + len) {
        if (p < end && *p == '*') skipLine();
    }
    void skipLine() {
        const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        p = nl ? nl + 1 : end;
    }
    bool next(std::string_view *arg) {
        if (p >= end || *p != '$') return false;
        size_t len = 0;
        const char *q = p + 1;
        /* The caller's bytes: a length beyond the buffer is a lie, and must
         * neither wrap around nor reach past the end. */
        while (q < end && *q >= '0' && *q <= '9') {
            len = len * 10 + static_cast<size_t>(*q++ - '0');
            if (len > static_cast<size_t>(end - p)) return false;
        }
        if (end - q < 2 || q[0] != '\r' || q[1] != '\n') return false;
        q += 2;
        if (static_cast<size_t>(end - q) < 2 || len > static_cast<size_t>(end - q) - 2) return false;
        *arg = std::string_view(q, len);
        p = q + len + 2;
        return true;
    }
};

int asyncCommand(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, const char *cmd, size_t len) {
    zolvaContext *c = &ac->c;
    if (c->flags & (ZOLVA_DISCONNECTING | ZOLVA_FREEING)) return ZOLVA_ERR;

    zolvaCallback cb = {nullptr, fn, 1, privdata};
    RequestCursor cursor(cmd, len);
    std::string_view name;
    if (!cursor.next(&name)) name = {};
    bool pattern = !name.empty() && (name[0] == 'p' || name[0] == 'P');
    std::string_view base = pattern ? name.substr(1) : name;

    std::string_view arg;
    RequestCursor probe = cursor;
    bool hasArgs = probe.next(&arg);

    if (hasArgs && equalsNoCase(base, "subscribe")) {
        c->flags |= ZOLVA_SUBSCRIBED;
        dict *table = pattern ? ac->sub.patterns : ac->sub.channels;
        while (cursor.next(&arg)) {
            auto *entry = static_cast<zolvaCallback *>(rv_malloc(sizeof(zolvaCallback)));
            if (!entry) {
                zolvaSetError(c, ZOLVA_ERR_OOM, "Out of memory");
                copyError(ac);
                return ZOLVA_ERR;
            }
            sds sname = sdsnewlen(arg.data(), arg.size());
            auto *existing = static_cast<zolvaCallback *>(dictFetchValue(table, sname));
            *entry = cb;
            /* One more confirmation to wait for before an unsubscribe
             * confirmation may retire the entry. */
            if (existing) entry->pending_subs = existing->pending_subs + 1;
            if (dictReplace(table, sname, entry) == 0) sdsfree(sname);
        }
    } else if (equalsNoCase(base, "unsubscribe")) {
        /* Answered through the subscriptions' own callbacks. */
        if (!(c->flags & ZOLVA_SUBSCRIBED)) return ZOLVA_ERR;
    } else {
        zolvaCallbackList *list = &ac->replies;
        if (!pattern && equalsNoCase(base, "monitor"))
            c->flags |= ZOLVA_MONITORING;
        else if (c->flags & ZOLVA_SUBSCRIBED)
            list = &ac->sub.invalid;
        if (pushCallback(list, &cb) != ZOLVA_OK) {
            zolvaSetError(c, ZOLVA_ERR_OOM, "Out of memory");
            copyError(ac);
            return ZOLVA_ERR;
        }
    }

    zolvaAppendFormattedCommand(c, cmd, len);
    elAddWrite(ac);
    return ZOLVA_OK;
}

zolvaOptions asyncTcpOptions(const char *ip, int port, const char *source_addr, int options) {
    zolvaOptions o{};
    o.type = ZOLVA_CONN_TCP;
    o.tcp.ip = ip;
    o.tcp.port = port;
    o.tcp.source_addr = source_addr;
    o.options = options;
    return o;
}

}  // namespace

/* ---- Shared with the TLS layer -------------------------------------------------------- */

void zolvaProcessCallbacks(zolvaAsyncContext *ac) { processCallbacksImpl(ac); }
void zolvaAsyncDisconnectNow(zolvaAsyncContext *ac) { asyncDisconnectNow(ac); }
void zolvaElAddRead(zolvaAsyncContext *ac) { elAddRead(ac); }
void zolvaElAddWrite(zolvaAsyncContext *ac) { elAddWrite(ac); }
void zolvaElDelWrite(zolvaAsyncContext *ac) { elDelWrite(ac); }

/* ---- Plain-socket async I/O (the default table's entries) ------------------------- */

void zolvaAsyncRead(zolvaAsyncContext *ac) {
    if (zolvaBufferRead(&ac->c) == ZOLVA_ERR) {
        asyncDisconnectNow(ac);
        return;
    }
    elAddRead(ac);
    zolvaProcessCallbacks(ac);
}

void zolvaAsyncWrite(zolvaAsyncContext *ac) {
    int done = 0;
    if (zolvaBufferWrite(&ac->c, &done) == ZOLVA_ERR) {
        asyncDisconnectNow(ac);
        return;
    }
    if (done)
        elDelWrite(ac);
    else
        elAddWrite(ac);
    /* Whatever was written will be answered. */
    elAddRead(ac);
}

/* ---- Public interface ---------------------------------------------------------------- */

zolvaAsyncContext *zolvaAsyncConnectWithOptions(const zolvaOptions *options) {
    auto *ac = static_cast<zolvaAsyncContext *>(rv_calloc(1, sizeof(zolvaAsyncContext)));
    if (!ac) return nullptr;
    if (zolvaContextInit(&ac->c) != ZOLVA_OK) {
        zolvaContextRelease(&ac->c);
        rv_free(ac);
        return nullptr;
    }
    ac->sub.channels = dictCreate(&callbackDictType, nullptr);
    ac->sub.patterns = dictCreate(&callbackDictType, nullptr);
    zolvaOptions o = *options;
    o.options |= ZOLVA_OPT_NONBLOCK;
    zolvaContextConnect(&ac->c, &o);
    /* Connected means "seen completed by the event loop". */
    ac->c.flags &= ~ZOLVA_CONNECTED;
    ac->push_cb = o.async_push_cb;
    copyError(ac);
    return ac;
}

zolvaAsyncContext *zolvaAsyncConnect(const char *ip, int port) {
    zolvaOptions o = asyncTcpOptions(ip, port, nullptr, 0);
    return zolvaAsyncConnectWithOptions(&o);
}

zolvaAsyncContext *zolvaAsyncConnectBind(const char *ip, int port, const char *source_addr) {
    zolvaOptions o = asyncTcpOptions(ip, port, source_addr, 0);
    return zolvaAsyncConnectWithOptions(&o);
}

zolvaAsyncContext *zolvaAsyncConnectBindWithReuse(const char *ip, int port, const char *source_addr) {
    zolvaOptions o = asyncTcpOptions(ip, port, source_addr, ZOLVA_OPT_REUSEADDR);
    return zolvaAsyncConnectWithOptions(&o);
}

zolvaAsyncContext *zolvaAsyncConnectUnix(const char *path) {
    zolvaOptions o{};
    o.type = ZOLVA_CONN_UNIX;
    o.unix_socket = path;
    return zolvaAsyncConnectWithOptions(&o);
}

int zolvaAsyncSetConnectCallback(zolvaAsyncContext *ac, zolvaConnectCallback *fn) {
    if (ac->onConnect) return ZOLVA_ERR;
    ac->onConnect = fn;
    /* Write readiness is how a non-blocking connect reports its end. */
    elAddWrite(ac);
    return ZOLVA_OK;
}

int zolvaAsyncSetDisconnectCallback(zolvaAsyncContext *ac, zolvaDisconnectCallback *fn) {
    if (ac->onDisconnect) return ZOLVA_ERR;
    ac->onDisconnect = fn;
    return ZOLVA_OK;
}

zolvaAsyncPushFn *zolvaAsyncSetPushCallback(zolvaAsyncContext *ac, zolvaAsyncPushFn *fn) {
    zolvaAsyncPushFn *old = ac->push_cb;
    ac->push_cb = fn;
    return old;
}

int zolvaAsyncSetTimeout(zolvaAsyncContext *ac, struct timeval tv) {
    ac->c.command_timeout = tv;
    return ZOLVA_OK;
}

void zolvaAsyncDisconnect(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    c->flags |= ZOLVA_DISCONNECTING;
    /* An owner who asks to disconnect does not keep the context. */
    c->flags &= ~ZOLVA_NO_AUTO_FREE;
    if (!(c->flags & ZOLVA_IN_CALLBACK) && !ac->replies.head) asyncDisconnectNow(ac);
}

void zolvaAsyncFree(zolvaAsyncContext *ac) {
    ac->c.flags |= ZOLVA_FREEING;
    if (!(ac->c.flags & ZOLVA_IN_CALLBACK)) asyncFreeNow(ac);
}

void zolvaAsyncHandleRead(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    serverAssert(!(c->flags & ZOLVA_IN_CALLBACK));
    if (!(c->flags & ZOLVA_CONNECTED)) {
        if (handleConnect(ac) != ZOLVA_OK) return;
        if (!(c->flags & ZOLVA_CONNECTED)) return;
    }
    c->funcs->async_read(ac);
}

void zolvaAsyncHandleWrite(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    serverAssert(!(c->flags & ZOLVA_IN_CALLBACK));
    if (!(c->flags & ZOLVA_CONNECTED)) {
        if (handleConnect(ac) != ZOLVA_OK) return;
        if (!(c->flags & ZOLVA_CONNECTED)) return;
    }
    c->funcs->async_write(ac);
}

void zolvaAsyncHandleTimeout(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    serverAssert(!(c->flags & ZOLVA_IN_CALLBACK));
    /* An idle connection has nothing to time out. */
    if ((c->flags & ZOLVA_CONNECTED) && !ac->replies.head && !ac->sub.invalid.head) return;

    if (!c->err) zolvaSetError(c, ZOLVA_ERR_TIMEOUT, "Timeout");
    copyError(ac);
    if (!(c->flags & ZOLVA_CONNECTED) && ac->onConnect) callOwner(ac, [&] { ac->onConnect(ac, ZOLVA_ERR); });
    zolvaCallback cb;
    while (shiftCallback(&ac->replies, &cb) == ZOLVA_OK) runCallback(ac, &cb, nullptr);
    asyncDisconnectNow(ac);
}

int zolvavAsyncCommand(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, const char *format,
                       va_list ap) {
    char *cmd;
    int len = zolvavFormatCommand(&cmd, format, ap);
    if (len < 0) return ZOLVA_ERR;
    int status = asyncCommand(ac, fn, privdata, cmd, static_cast<size_t>(len));
    zolvaFreeCommand(cmd);
    return status;
}

int zolvaAsyncCommand(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int status = zolvavAsyncCommand(ac, fn, privdata, format, ap);
    va_end(ap);
    return status;
}

int zolvaAsyncCommandArgv(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, int argc,
                          const char **argv, const size_t *argvlen) {
    sds cmd;
    long long len = zolvaFormatSdsCommandArgv(&cmd, argc, argv, argvlen);
    if (len < 0) return ZOLVA_ERR;
    int status = asyncCommand(ac, fn, privdata, cmd, static_cast<size_t>(len));
    zolvaFreeSdsCommand(cmd);
    return status;
}

int zolvaAsyncFormattedCommand(zolvaAsyncContext *ac, zolvaCallbackFn *fn, void *privdata, const char *cmd,
                               size_t len) {
    return asyncCommand(ac, fn, privdata, cmd, len);
}
