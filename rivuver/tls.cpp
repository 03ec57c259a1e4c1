/* TLS: the I/O table of TLS contexts and the client-side configuration. */
#include "rivuver_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "rivuver_async.h"
#include "rivuver_private.h"

// A client TLS configuration that any number of sessions share. server_name is an owned copy, set
// as the SNI name of each session made by zolvaInitiateSSLWithContext.
struct zolvaSSLContext {
    SSL_CTX *ssl_ctx;
    char *server_name;
};

namespace {

// Per-connection TLS state, stored in the context's privctx once zolvaInitiateSSL succeeds.
struct rivuverSSL {
    SSL *ssl;
    /* Length of the write the library could not finish; it must be repeated
     * with this length. 0: none. */
    size_t lastLen;
    int wantRead;      /* the last read needs the socket writable first */
    int pendingWrite;  /* the last write needs the socket readable first */
};

// privctx stays null until zolvaInitiateSSL succeeds, so callers must not rely on a TLS state
// before that.
rivuverSSL *sslState(zolvaContext *c) { return static_cast<rivuverSSL *>(c->privctx); }

// Tolerates null. It serves as the I/O table's release hook, and also on a failed initiation, and
// frees the session along with the state.
void sslFree(void *privctx) {
    auto *rs = static_cast<rivuverSSL *>(privctx);
    if (!rs) return;
    if (rs->ssl) SSL_free(rs->ssl);
    rv_free(rs);
}

/* The library's reason for its last error, or text when it has none. */
void setLibraryError(zolvaContext *c, const char *prefix, const char *fallback) {
    char reason[96];
    // Reads the newest queued error without removing it. With no error queued, fallback is
    // reported; with an error that has no reason string, the error's full text is formatted into
    // reason instead.
    unsigned long e = ERR_peek_last_error();
    const char *r = e ? ERR_reason_error_string(e) : nullptr;
    if (!r) {
        if (e) {
            ERR_error_string_n(e, reason, sizeof(reason));
            r = reason;
        } else {
            r = fallback;
        }
    }
    char msg[256];  // cut to the context's size by zolvaSetError
    if (prefix)
        snprintf(msg, sizeof(msg), "%s: %s", prefix, r);
    else
        snprintf(msg, sizeof(msg), "%s", r);
    zolvaSetError(c, ZOLVA_ERR_IO, msg);
}

/* A failed read or write: 0 to retry later, -1 with the error recorded. */
ssize_t sslFailed(zolvaContext *c, rivuverSSL *rs, int rv, bool reading) {
    // Sorts a non-positive return of SSL_read or SSL_write into EOF, a retry, an I/O error or a
    // library error.
    int err = SSL_get_error(rs->ssl, rv);
    // The peer closed the TLS session cleanly.
    if (err == SSL_ERROR_ZERO_RETURN) {
        zolvaSetError(c, ZOLVA_ERR_EOF, "Server closed the connection");
        return -1;
    }
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (c->flags & ZOLVA_BLOCK) {
            /* A blocking socket only says "again" when its time limit ran out. */
            zolvaSetError(c, ZOLVA_ERR_TIMEOUT, "Timeout");
            return -1;
        }
        // A read that needs writability, or a write that needs readability, is recorded here. The
        // async handlers then resume it from the opposite readiness event.
        if (reading)
            rs->wantRead = err == SSL_ERROR_WANT_WRITE;
        else
            rs->pendingWrite = err == SSL_ERROR_WANT_READ;
        return 0;
    }
    if (err == SSL_ERROR_SYSCALL) {
        // errno still 0, or a read returning 0, means the socket closed without a TLS close; that
        // counts as EOF. EINTR is retried.
        if (errno == 0 || (reading && rv == 0)) {
            zolvaSetError(c, ZOLVA_ERR_EOF, "Server closed the connection");
        } else if (errno == EINTR) {
            return 0;
        } else {
            zolvaSetErrorFromErrno(c, ZOLVA_ERR_IO, nullptr);
        }
        return -1;
    }
    // Any other failure takes its text from the library's error queue.
    setLibraryError(c, nullptr, reading ? "SSL_read failed" : "SSL_write failed");
    return -1;
}

ssize_t sslRead(zolvaContext *c, char *buf, size_t bufcap) {
    rivuverSSL *rs = sslState(c);
    // Clearing the error queue and errno first means sslFailed classifies only this call's errors.
    ERR_clear_error();
    errno = 0;
    // SSL_read takes an int length, so larger capacities are clamped.
    int rv = SSL_read(rs->ssl, buf, bufcap > INT_MAX ? INT_MAX : static_cast<int>(bufcap));
    if (rv > 0) return rv;
    return sslFailed(c, rs, rv, true);
}

ssize_t sslWriteFrom(zolvaContext *c, const char *buf, size_t len) {
    rivuverSSL *rs = sslState(c);
    // The retry rule: a previous write of 100 bytes that could not finish, with 150 bytes now
    // queued, writes exactly 100 again. A shorter buffer keeps its own length.
    if (rs->lastLen && rs->lastLen <= len) len = rs->lastLen;
    // An empty buffer returns 0 without calling the library.
    if (len == 0) return 0;
    if (len > INT_MAX) len = INT_MAX;
    ERR_clear_error();
    errno = 0;
    int rv = SSL_write(rs->ssl, buf, static_cast<int>(len));
    // A success ends the pending retry; rv is the count of bytes written.
    if (rv > 0) {
        rs->lastLen = 0;
        return rv;
    }
    // The failed length is recorded for every failure, so the next call repeats it.
    rs->lastLen = len;
    return sslFailed(c, rs, rv, false);
}

// Writes from the context's output buffer.
ssize_t sslWrite(zolvaContext *c) { return sslWriteFrom(c, c->obuf, sdslen(c->obuf)); }

// Declared ahead because the write handler may hand over to the read handler.
void sslAsyncRead(zolvaAsyncContext *ac);

// Runs when the socket is writable: it either resumes a stalled read or continues writing the
// output buffer.
void sslAsyncWrite(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    rivuverSSL *rs = sslState(c);
    if (rs->wantRead) {
        /* The socket became writable for a read that needed it. */
        rs->wantRead = 0;
        sslAsyncRead(ac);
        return;
    }
    // Cleared first, so only this write's outcome can set it again.
    rs->pendingWrite = 0;
    int done = 0;
    // Any write error ends the connection at once.
    if (zolvaBufferWrite(c, &done) == ZOLVA_ERR) {
        zolvaAsyncDisconnectNow(ac);
        return;
    }
    if (done || rs->pendingWrite)
        zolvaElDelWrite(ac);  // with pendingWrite: readability resumes it
    else
        zolvaElAddWrite(ac);
    // Read interest stays registered after every write.
    zolvaElAddRead(ac);
}

// Runs when the socket is readable: it first resumes a write that needed readability, then reads.
void sslAsyncRead(zolvaAsyncContext *ac) {
    zolvaContext *c = &ac->c;
    rivuverSSL *rs = sslState(c);
    if (rs->pendingWrite) {
        rs->pendingWrite = 0;
        int done = 0;
        if (zolvaBufferWrite(c, &done) == ZOLVA_ERR) {
            zolvaAsyncDisconnectNow(ac);
            return;
        }
        // Write interest is registered again only when bytes remain and the write is not waiting
        // for readability.
        if (!done && !rs->pendingWrite) zolvaElAddWrite(ac);
    }
    /* Decrypted bytes left inside the library never make the socket
     * readable again: take them all now. */
    do {
        if (zolvaBufferRead(c) == ZOLVA_ERR) {
            zolvaAsyncDisconnectNow(ac);
            return;
        }
    } while (SSL_pending(rs->ssl) > 0);
    // A read stalled on writability asks for a write event, which sslAsyncWrite turns back into a
    // read.
    if (rs->wantRead) zolvaElAddWrite(ac);
    zolvaElAddRead(ac);
    // Delivers the replies read; the context may be freed by the time this returns.
    zolvaProcessCallbacks(ac);
}

// Installed by zolvaInitiateSSL. Its address is how zolvaSSLWriteRaw and zolvaSSLPending recognise
// a TLS context.
const zolvaContextFuncs zolvaContextSSLFuncs = {
    sslFree, sslAsyncRead, sslAsyncWrite, sslRead, sslWrite,
};

}  // namespace

void zolvaInitOpenSSL(void) {
    static std::once_flag once;
    // std::call_once runs the initialisation once, even when several threads call at the same
    // moment.
    std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr); });
}

zolvaSSLContext *zolvaCreateSSLContext(const char *cacert_filename, const char *capath,
                                       const char *cert_filename, const char *private_key_filename,
                                       const char *server_name, const char **error) {
    // Lets every error path write *error, even when the caller passed null.
    const char *dummy;
    if (!error) error = &dummy;
    zolvaInitOpenSSL();
    // Both the certificate and the key must be given, or neither.
    if ((cert_filename != nullptr) != (private_key_filename != nullptr)) {
        *error = "Client cert and key must both be specified or skipped";
        return nullptr;
    }
    // Zeroed, so the error path frees only what has been set.
    auto *ctx = static_cast<zolvaSSLContext *>(rv_calloc(1, sizeof(zolvaSSLContext)));
    if (!ctx) {
        *error = "Out of memory";
        return nullptr;
    }
    ctx->ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx->ssl_ctx) {
        *error = "Failed to create SSL_CTX";
        goto error;
    }
    // Disables SSLv2 and SSLv3 on every session made from this context.
    SSL_CTX_set_options(ctx->ssl_ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    // Without a verify callback, a peer whose certificate does not verify makes the handshake
    // fail.
    SSL_CTX_set_verify(ctx->ssl_ctx, SSL_VERIFY_PEER, nullptr);
    // Given locations replace the system defaults; they are not added to them.
    if (cacert_filename || capath) {
        if (!SSL_CTX_load_verify_locations(ctx->ssl_ctx, cacert_filename, capath)) {
            *error = "Invalid CA Certificate File/Directory";
            goto error;
        }
    } else if (!SSL_CTX_set_default_verify_paths(ctx->ssl_ctx)) {
        *error = "Failed to use default CA paths";
        goto error;
    }
    if (cert_filename) {
        if (!SSL_CTX_use_certificate_chain_file(ctx->ssl_ctx, cert_filename)) {
            *error = "Invalid client certificate";
            goto error;
        }
        // The key is read in PEM form, after the certificate chain.
        if (!SSL_CTX_use_PrivateKey_file(ctx->ssl_ctx, private_key_filename, SSL_FILETYPE_PEM)) {
            *error = "Invalid private key";
            goto error;
        }
    }
    if (server_name) {
        ctx->server_name = rv_strdup(server_name);
        if (!ctx->server_name) {
            *error = "Out of memory";
            goto error;
        }
    }
    // Clears errors left over from setup, so they cannot be mistaken for later I/O errors.
    ERR_clear_error();
    return ctx;

error:
    ERR_clear_error();
    zolvaFreeSSLContext(ctx);
    return nullptr;
}

void zolvaFreeSSLContext(zolvaSSLContext *ctx) {
    if (!ctx) return;
    SSL_CTX_free(ctx->ssl_ctx);
    rv_free(ctx->server_name);
    rv_free(ctx);
}

// ssl is owned from here on: every failure path frees it, and success stores it in the context.
int zolvaInitiateSSL(zolvaContext *c, void *ssl_) {
    SSL *ssl = static_cast<SSL *>(ssl_);
    // A context that already has private state is refused.
    if (c->privctx) {
        SSL_free(ssl);
        zolvaSetError(c, ZOLVA_ERR_OTHER, "zolvaContext was already associated");
        return ZOLVA_ERR;
    }
    if (!ssl) {
        zolvaSetError(c, ZOLVA_ERR_OTHER, "No TLS session to initiate");
        return ZOLVA_ERR;
    }
    auto *rs = static_cast<rivuverSSL *>(rv_calloc(1, sizeof(rivuverSSL)));
    if (!rs) {
        SSL_free(ssl);
        zolvaSetError(c, ZOLVA_ERR_OOM, "Out of memory");
        return ZOLVA_ERR;
    }
    rs->ssl = ssl;
    /* The output buffer may be reallocated between a write and its retry. */
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The session runs over the context's socket, as the client side of the handshake.
    SSL_set_fd(ssl, c->fd);
    SSL_set_connect_state(ssl);

    ERR_clear_error();
    errno = 0;
    int rv = SSL_connect(ssl);
    if (rv != 1) {
        int err = SSL_get_error(ssl, rv);
        // On a non-blocking context an unfinished handshake is not an error; the first SSL_read or
        // SSL_write continues it.
        bool later = !(c->flags & ZOLVA_BLOCK) && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE);
        if (!later) {
            char msg[128];
            // A system error with errno set uses the system's text; any other failure uses the
            // library's reason.
            if (err == SSL_ERROR_SYSCALL && errno) {
                snprintf(msg, sizeof(msg), "SSL_connect failed: %s", strerror(errno));
                zolvaSetError(c, ZOLVA_ERR_IO, msg);
            } else {
                setLibraryError(c, "SSL_connect failed", "unknown error");
            }
            ERR_clear_error();
            // Frees the session as well, keeping the ownership promise.
            sslFree(rs);
            return ZOLVA_ERR;
        }
    }
    // The TLS table and state are installed only on success; a failure leaves the old I/O table in
    // place.
    c->funcs = &zolvaContextSSLFuncs;
    c->privctx = rs;
    return ZOLVA_OK;
}

int zolvaInitiateSSLWithContext(zolvaContext *c, zolvaSSLContext *ctx) {
    // Null arguments fail without recording anything, since c may be the null one.
    if (!c || !ctx) return ZOLVA_ERR;
    if (c->privctx) {
        zolvaSetError(c, ZOLVA_ERR_OTHER, "zolvaContext was already associated");
        return ZOLVA_ERR;
    }
    SSL *ssl = SSL_new(ctx->ssl_ctx);
    if (!ssl) {
        zolvaSetError(c, ZOLVA_ERR_OTHER, "Couldn't create new SSL instance");
        return ZOLVA_ERR;
    }
    // The SNI name is set before the handshake begins.
    if (ctx->server_name && !SSL_set_tlsext_host_name(ssl, ctx->server_name)) {
        SSL_free(ssl);
        zolvaSetError(c, ZOLVA_ERR_OTHER, "Failed to set server_name/SNI");
        return ZOLVA_ERR;
    }
    return zolvaInitiateSSL(c, ssl);
}

ssize_t zolvaSSLWriteRaw(zolvaContext *c, const char *buf, size_t len) {
    // Refuses contexts not running the TLS table, without recording an error.
    if (!sslState(c) || c->funcs != &zolvaContextSSLFuncs) return -1;
    return sslWriteFrom(c, buf, len);
}

int zolvaSSLPending(zolvaContext *c) {
    rivuverSSL *rs = sslState(c);
    // False for contexts that are not TLS.
    return rs && c->funcs == &zolvaContextSSLFuncs && SSL_pending(rs->ssl) > 0;
}
