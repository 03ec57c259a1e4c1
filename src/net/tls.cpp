/*
 * Implements the TLS connection type with OpenSSL on top of the plain socket type: CT_TLS reuses
 * the socket type for TCP connect and close, and wraps the descriptor in an SSL object that runs
 * the handshake and the record I/O. tlsInit sets up the library and creates the pending list that
 * the connections use; tlsConfigure then builds the server context and an optional client context,
 * which the two constructors draw from. A connection moves from accepting or connecting, through a
 * handshake that tlsHandleEvent advances with only the direction the library waits for registered,
 * to connected. Once connected, a read may need the socket writable or a write may need it
 * readable, and flags then route the other event to the right handler. Connections whose library
 * still holds decrypted bytes, or whose read was deferred, wait in the shared pending list until
 * tlsProcessPendingData replays them as readable.
 */
#include "net/tls.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/adlist.h"
#include "base/serverassert.h"
#include "base/zmalloc.h"
#include "net/anet.h"
#include "net/connhelpers.h"

namespace {

/* tls_connection.flags */
constexpr int TLS_CONN_FLAG_READ_WANT_WRITE = 1 << 0;
// WRITE_WANT_READ marks a write that stopped until the socket is readable, so a readable event
// runs the write handler; the flag above is the mirror case for reads.
constexpr int TLS_CONN_FLAG_WRITE_WANT_READ = 1 << 1;
// Set once SSL_set_fd has bound the descriptor, so the connecting path binds it only on its first
// event.
constexpr int TLS_CONN_FLAG_FD_SET = 1 << 2;

// Bits of the accepted protocol set; createSSLContext switches off every version whose bit is
// clear.
constexpr int TLS_PROTO_TLSv1 = 1 << 0;
constexpr int TLS_PROTO_TLSv1_1 = 1 << 1;
constexpr int TLS_PROTO_TLSv1_2 = 1 << 2;
constexpr int TLS_PROTO_TLSv1_3 = 1 << 3;
// Used when tls-protocols is unset: 4 | 8 = 12, TLSv1.2 and TLSv1.3.
constexpr int TLS_PROTO_DEFAULT = TLS_PROTO_TLSv1_2 | TLS_PROTO_TLSv1_3;

// Size of the stack buffers that hold one library error text before it is copied into ssl_error.
constexpr size_t TLS_ERROR_LEN = 512;

struct tls_connection {
    connection c;  // first: a tls_connection is used as a connection
    // TLS_CONN_FLAG_* bits.
    int flags;
    // Owned by the connection and freed in connTLSClose; null after close, or when SSL_new failed.
    SSL *ssl;
    char *ssl_error;  // zmalloc'ed text of the last library failure, or null
    // This connection's node in pending_list, kept so removal needs no search; null while not
    // listed.
    listNode *pending_list_node;
    unsigned reads;  // connTLSRead calls, to tell a read handler that deferred its read
};

// Server context for accepted connections, and for outgoing ones when no client context exists;
// replaced only by a successful tlsConfigure.
SSL_CTX *zolva_tls_ctx = nullptr;
// Built only when both a client certificate and a client key are configured.
SSL_CTX *zolva_tls_client_ctx = nullptr;
// Connections with decrypted bytes still inside the library, or with a deferred read; created by
// tlsInit.
list *pending_list = nullptr;
tlsLogProc tls_log = nullptr;

// Formats into a fixed 1024-byte buffer, so longer messages are cut; does nothing until tlsInit
// has been given a log function.
__attribute__((format(printf, 1, 2))) void tlsLog(const char *fmt, ...) {
    if (!tls_log) return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    tls_log(msg);
}

/* The library's text for its oldest queued error. */
const char *tlsErrorText(char *buf, size_t len) {
    // ERR_peek_last_error reads the newest entry on the thread's error queue without removing it;
    // callers clear the queue themselves.
    unsigned long e = ERR_peek_last_error();
    if (!e) {
        snprintf(buf, len, "unknown error");
    } else {
        ERR_error_string_n(e, buf, len);
    }
    return buf;
}

/* The words of "tls-protocols" as TLS_PROTO_* bits; -1 (reason logged) when
 * a word is not a version we know. */
int parseProtocolsConfig(const char *str) {
    // A null setting means the default set, TLSv1.2 plus TLSv1.3.
    if (!str) return TLS_PROTO_DEFAULT;
    int count = 0;
    // Splits on single spaces, so "TLSv1.2  TLSv1.3" yields three words, the middle one empty.
    sds *tokens = sdssplitlen(str, static_cast<ssize_t>(strlen(str)), " ", 1, &count);
    if (!tokens) {
        tlsLog("Invalid tls-protocols configuration string");
        return -1;
    }
    int protocols = 0;
    for (int i = 0; i < count; i++) {
        /* Runs of spaces give empty words: they name nothing. */
        if (sdslen(tokens[i]) == 0) continue;
        // Compared without regard to case: "tlsv1.2" and "TLSv1.2" both set bit 4; "TLSv1.2
        // TLSv1.3" gives 4 | 8 = 12.
        if (!strcasecmp(tokens[i], "tlsv1"))
            protocols |= TLS_PROTO_TLSv1;
        else if (!strcasecmp(tokens[i], "tlsv1.1"))
            protocols |= TLS_PROTO_TLSv1_1;
        else if (!strcasecmp(tokens[i], "tlsv1.2"))
            protocols |= TLS_PROTO_TLSv1_2;
        else if (!strcasecmp(tokens[i], "tlsv1.3"))
            protocols |= TLS_PROTO_TLSv1_3;
        else {
            tlsLog("Invalid tls-protocols specified. Use a combination of 'TLSv1', 'TLSv1.1', 'TLSv1.2' and "
                   "'TLSv1.3'.");
            // One unknown word voids the whole setting; the words are still freed below.
            protocols = -1;
            break;
        }
    }
    sdsfreesplitres(tokens, count);
    return protocols;
}

/* Hands the configured pass to the library, if it fits its buffer. */
int tlsPasswordCallback(char *buf, int size, int rwflag, void *u) {
    (void)rwflag;
    // u is the userdata set by createSSLContext: the configured key pass, or null.
    const char *pass = static_cast<const char *>(u);
    if (!pass) return -1;
    size_t pass_len = strlen(pass);
    // A pass of exactly size bytes still fits, because the library takes the returned length and
    // no terminator is written.
    if (pass_len > static_cast<size_t>(size)) return -1;
    memcpy(buf, pass, pass_len);
    return static_cast<int>(pass_len);
}

/* One context with everything both sides share; null (reason logged) on
 * failure. client selects the client certificate and key. */
SSL_CTX *createSSLContext(const tlsConfig *cfg, int protocols, int client) {
    const char *cert_file = client ? cfg->client_cert_file : cfg->cert_file;
    const char *key_file = client ? cfg->client_key_file : cfg->key_file;
    const char *key_file_pass = client ? cfg->client_key_file_pass : cfg->key_file_pass;
    char errbuf[256];

    // TLS_method can negotiate any version; the options below narrow it.
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (!ctx) {
        tlsLog("Failed to create TLS context: %s", tlsErrorText(errbuf, sizeof(errbuf)));
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
    // Each version without its bit in protocols is switched off; 12 switches off TLSv1 and
    // TLSv1.1.
    if (!(protocols & TLS_PROTO_TLSv1)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1);
    if (!(protocols & TLS_PROTO_TLSv1_1)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_1);
    if (!(protocols & TLS_PROTO_TLSv1_2)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_2);
    if (!(protocols & TLS_PROTO_TLSv1_3)) SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_3);
    /* The old versions are only available at the lowest security level; a
     * configuration that names them asks for them. */
    if (protocols & (TLS_PROTO_TLSv1 | TLS_PROTO_TLSv1_1)) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
        SSL_CTX_set_security_level(ctx, 0);
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    /* The write path retries from wherever its buffer has moved to. */
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Peers must present a certificate that verifies: outgoing links check the server, and
    // accepted links demand a client certificate unless connCreateAcceptedTLS relaxes this per
    // connection.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    // While the key file is decrypted, the callback reads the pass from the userdata set next.
    SSL_CTX_set_default_passwd_cb(ctx, tlsPasswordCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<char *>(key_file_pass));

    // Loads the leaf certificate together with any chain certificates that follow it in the file.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert_file) <= 0) {
        tlsLog("Failed to load certificate: %s: %s", cert_file, tlsErrorText(errbuf, sizeof(errbuf)));
        goto error;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key_file, SSL_FILETYPE_PEM) <= 0) {
        tlsLog("Failed to load private key: %s: %s", key_file, tlsErrorText(errbuf, sizeof(errbuf)));
        goto error;
    }
    /* The pass is only needed while loading; the text it points at may be
     * replaced by the next CONFIG SET. */
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);

    // Loaded only when a CA file or directory is set.
    if ((cfg->ca_cert_file || cfg->ca_cert_dir) &&
        SSL_CTX_load_verify_locations(ctx, cfg->ca_cert_file, cfg->ca_cert_dir) <= 0) {
        tlsLog("Failed to configure CA certificate(s) file/directory: %s", tlsErrorText(errbuf, sizeof(errbuf)));
        goto error;
    }
    // ciphers governs TLSv1.2 and below, ciphersuites governs TLSv1.3; each keeps the library
    // default when null.
    if (cfg->ciphers && !SSL_CTX_set_cipher_list(ctx, cfg->ciphers)) {
        tlsLog("Failed to configure ciphers: %s", cfg->ciphers);
        goto error;
    }
    if (cfg->ciphersuites && !SSL_CTX_set_ciphersuites(ctx, cfg->ciphersuites)) {
        tlsLog("Failed to configure ciphersuites: %s", cfg->ciphersuites);
        goto error;
    }
    return ctx;

error:
    // Frees the partly configured context; the caller gets null and keeps its old contexts.
    SSL_CTX_free(ctx);
    return nullptr;
}

/* DH parameters from a PEM file into ctx; 0 or -1 (reason logged). */
int loadDHParams(SSL_CTX *ctx, const char *file) {
    char errbuf[256];
    // errno from the failed open gives the logged reason.
    BIO *bio = BIO_new_file(file, "r");
    if (!bio) {
        tlsLog("Failed to load %s: %s", file, strerror(errno));
        return -1;
    }
    EVP_PKEY *dh_params = nullptr;
    // The decoder accepts only DH domain parameters in PEM and writes the decoded key into
    // dh_params.
    OSSL_DECODER_CTX *dctx = OSSL_DECODER_CTX_new_for_pkey(&dh_params, "PEM", nullptr, "DH",
                                                           OSSL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, nullptr, nullptr);
    if (!dctx) {
        tlsLog("No decoder for DH params.");
        BIO_free(bio);
        return -1;
    }
    int ok = OSSL_DECODER_from_bio(dctx, bio);
    OSSL_DECODER_CTX_free(dctx);
    BIO_free(bio);
    // Decoding can report success without producing a key, hence both checks.
    if (!ok || !dh_params) {
        tlsLog("%s: failed to read DH params.", file);
        EVP_PKEY_free(dh_params);
        return -1;
    }
    /* On success the context owns the parameters. */
    if (SSL_CTX_set0_tmp_dh_pkey(ctx, dh_params) <= 0) {
        tlsLog("Failed to load DH params file: %s: %s", file, tlsErrorText(errbuf, sizeof(errbuf)));
        // Ownership passes only on success, so the parameters are still freed here.
        EVP_PKEY_free(dh_params);
        return -1;
    }
    return 0;
}

/* ---- Connections ---------------------------------------------------------- */

void updatePendingData(tls_connection *conn, bool read_deferred);

/* Events are only registered while a loop is set (blocking users have none). */
int tlsAddEvent(tls_connection *conn, int mask) {
    // Without a loop nothing is registered and AE_ERR comes back; updateSSLEvent and
    // registerSSLEvent ignore that result.
    aeEventLoop *el = connGetEventLoop();
    if (!el) return AE_ERR;
    // Registers CT_TLS's event callback with the connection as client data, so tlsEventHandler
    // receives it back.
    return aeCreateFileEvent(el, conn->c.fd, mask, CT_TLS.ae_handler, conn);
}

void tlsDelEvent(tls_connection *conn, int mask) {
    aeEventLoop *el = connGetEventLoop();
    // Skips closed descriptors (fd -1).
    if (el && conn->c.fd != -1) aeDeleteFileEvent(el, conn->c.fd, mask);
}

int tlsEventMask(tls_connection *conn) {
    aeEventLoop *el = connGetEventLoop();
    // 0 means no interest, also when there is no loop or no descriptor.
    return (el && conn->c.fd != -1) ? aeGetFileEvents(el, conn->c.fd) : 0;
}

connection *createTLSConnection(SSL_CTX *ctx) {
    // zcalloc leaves flags, ssl_error, pending_list_node and reads at zero.
    auto *conn = static_cast<tls_connection *>(zcalloc(sizeof(tls_connection)));
    conn->c.type = &CT_TLS;
    conn->c.fd = -1;
    conn->c.state = CONN_STATE_NONE;
    // SSL_new can fail, for instance with a null context, so callers check ssl.
    conn->ssl = SSL_new(ctx);
    return &conn->c;
}

void setSSLError(tls_connection *conn, const char *text) {
    // Replaces the previous text; null clears it, so connTLSGetLastError falls back to errno.
    zfree(conn->ssl_error);
    conn->ssl_error = text ? zstrdup(text) : nullptr;
}

/* Maps a failed library call: the direction it waits for (returned, with
 * no error recorded), or 0 with the error recorded. */
int handleSSLReturnCode(tls_connection *conn, int ret_value, int *want) {
    *want = 0;
    // Classifies ret from the thread's error queue, which is why callers clear that queue before
    // each library call.
    int ssl_err = SSL_get_error(conn->ssl, ret_value);
    switch (ssl_err) {
    case SSL_ERROR_WANT_WRITE:
        *want = AE_WRITABLE;
        return ssl_err;
    case SSL_ERROR_WANT_READ:
        *want = AE_READABLE;
        return ssl_err;
    // A failed system call, or, with errno 0, a peer that closed without a TLS close; last_errno 0
    // marks that case for tlsIOFailed.
    case SSL_ERROR_SYSCALL:
        conn->c.last_errno = errno;
        setSSLError(conn, errno ? strerror(errno) : nullptr);
        return ssl_err;
    // Protocol and library errors: the earliest queued entry becomes the connection's error text,
    // or the bare code when the queue is empty.
    default: {
        conn->c.last_errno = 0;
        char buf[TLS_ERROR_LEN];
        unsigned long e = ERR_peek_error();
        if (e) {
            ERR_error_string_n(e, buf, sizeof(buf));
        } else {
            snprintf(buf, sizeof(buf), "TLS error %d", ssl_err);
        }
        setSSLError(conn, buf);
        return ssl_err;
    }
    }
}

/* Interest as the handlers and the library's pending wishes need it. */
void updateSSLEvent(tls_connection *conn) {
    if (conn->c.fd == -1) return;
    int mask = tlsEventMask(conn);
    // A wish from the other direction keeps an event registered even without a handler; a read
    // that needs the socket writable keeps AE_WRITABLE.
    int need_read = conn->c.read_handler || (conn->flags & TLS_CONN_FLAG_WRITE_WANT_READ);
    int need_write = conn->c.write_handler || (conn->flags & TLS_CONN_FLAG_READ_WANT_WRITE);

    if (need_read && !(mask & AE_READABLE)) tlsAddEvent(conn, AE_READABLE);
    if (!need_read && (mask & AE_READABLE)) tlsDelEvent(conn, AE_READABLE);
    if (need_write && !(mask & AE_WRITABLE)) tlsAddEvent(conn, AE_WRITABLE);
    if (!need_write && (mask & AE_WRITABLE)) tlsDelEvent(conn, AE_WRITABLE);
}

/* During a handshake exactly the direction the library waits for. */
void registerSSLEvent(tls_connection *conn, int want) {
    // Only the wanted direction stays registered, so a handshake waiting to read is not woken by a
    // writable socket.
    int mask = tlsEventMask(conn);
    if (want == AE_WRITABLE) {
        if (mask & AE_READABLE) tlsDelEvent(conn, AE_READABLE);
        if (!(mask & AE_WRITABLE)) tlsAddEvent(conn, AE_WRITABLE);
    } else if (want == AE_READABLE) {
        if (mask & AE_WRITABLE) tlsDelEvent(conn, AE_WRITABLE);
        if (!(mask & AE_READABLE)) tlsAddEvent(conn, AE_READABLE);
    }
}

/* One handshake step: 1 done, 0 waiting (registered), -1 failed (state
 * error). */
int tlsHandshakeStep(tls_connection *conn, int client) {
    // Outgoing connections take the client side of the handshake, accepted ones the server side.
    int ret = client ? SSL_connect(conn->ssl) : SSL_accept(conn->ssl);
    if (ret > 0) {
        conn->c.state = CONN_STATE_CONNECTED;
        return 1;
    }
    int want;
    // The result is ignored: want alone decides between waiting and failing, and on failure the
    // error text has already been recorded.
    handleSSLReturnCode(conn, ret, &want);
    if (want) {
        registerSSLEvent(conn, want);
        return 0;
    }
    conn->c.state = CONN_STATE_ERROR;
    return -1;
}

// Dispatches one loop event by state: it finishes the TCP connect, advances a handshake, or runs
// the handlers of a connected link. A false result from callHandler ends the event at once, before
// conn is used again.
void tlsHandleEvent(tls_connection *conn, int mask) {
    // Starts from an empty error queue so that SSL_get_error classifies only this event's calls.
    ERR_clear_error();

    switch (conn->c.state) {
    case CONN_STATE_CONNECTING: {
        // The non-blocking TCP connect has completed or failed; a socket error goes straight to
        // the connect handler, with the state set to error.
        int conn_error = connGetSocketError(&conn->c);
        if (conn_error) {
            conn->c.last_errno = conn_error;
            conn->c.state = CONN_STATE_ERROR;
        } else {
            if (!(conn->flags & TLS_CONN_FLAG_FD_SET)) {
                SSL_set_fd(conn->ssl, conn->c.fd);
                conn->flags |= TLS_CONN_FLAG_FD_SET;
            }
            // 0 means the handshake waits for another event; success and failure both fall through
            // to the handler.
            if (tlsHandshakeStep(conn, 1) == 0) return;
        }
        // The connect handler runs once and is cleared after it returns, so later events in the
        // connected state never call it.
        if (!callHandler(&conn->c, conn->c.conn_handler)) return;
        conn->c.conn_handler = nullptr;
        break;
    }
    case CONN_STATE_ACCEPTING:
        if (tlsHandshakeStep(conn, 0) == 0) return;
        if (!callHandler(&conn->c, conn->c.conn_handler)) return;
        conn->c.conn_handler = nullptr;
        break;
    case CONN_STATE_CONNECTED: {
        // The read handler runs on a readable event, or on a writable one when the last SSL_read
        // needed to write; the write handler is the mirror case.
        int call_read = ((mask & AE_READABLE) && conn->c.read_handler) ||
                        ((mask & AE_WRITABLE) && (conn->flags & TLS_CONN_FLAG_READ_WANT_WRITE));
        int call_write = ((mask & AE_WRITABLE) && conn->c.write_handler) ||
                         ((mask & AE_READABLE) && (conn->flags & TLS_CONN_FLAG_WRITE_WANT_READ));
        // With the write barrier, the write handler runs before the read handler within the same
        // event.
        int invert = conn->c.flags & CONN_FLAG_WRITE_BARRIER;
        // Snapshot of connTLSRead calls: if the count is unchanged after the read handler ran, the
        // handler did not read.
        unsigned reads = conn->reads;

        if (!invert && call_read) {
            // Cleared before the call; a read that still needs to write sets the flag again in
            // tlsIOFailed.
            conn->flags &= ~TLS_CONN_FLAG_READ_WANT_WRITE;
            if (!callHandler(&conn->c, conn->c.read_handler)) return;
        }
        if (call_write) {
            conn->flags &= ~TLS_CONN_FLAG_WRITE_WANT_READ;
            if (!callHandler(&conn->c, conn->c.write_handler)) return;
        }
        if (invert && call_read) {
            conn->flags &= ~TLS_CONN_FLAG_READ_WANT_WRITE;
            if (!callHandler(&conn->c, conn->c.read_handler)) return;
        }
        /* The record just read may hold more than the handler took: those
         * bytes will never make the socket readable again. A handler that
         * left the read to an I/O thread gets looked at again after it. */
        if (mask & AE_READABLE) updatePendingData(conn, call_read && conn->reads == reads);
        break;
    }
    default:
        break;
    }
    // Reached in every state unless a handler call returned false; interest is recomputed from the
    // handlers and flags as they now stand.
    updateSSLEvent(conn);
}

// Lists conn when it has a read handler and either its read was deferred or the library holds
// decrypted bytes; otherwise unlists it. The stored node prevents adding it twice.
void updatePendingData(tls_connection *conn, bool read_deferred) {
    if (conn->c.read_handler && conn->ssl && (read_deferred || SSL_pending(conn->ssl) > 0)) {
        if (!conn->pending_list_node) {
            // listLast right after the append is the new node.
            listAddNodeTail(pending_list, conn);
            conn->pending_list_node = listLast(pending_list);
        }
    } else if (conn->pending_list_node) {
        listDelNode(pending_list, conn->pending_list_node);
        conn->pending_list_node = nullptr;
    }
}

// Adapts the loop's callback signature; clientData is the tls_connection given to
// aeCreateFileEvent.
void tlsEventHandler(aeEventLoop *el, int fd, void *clientData, int mask) {
    (void)el;
    (void)fd;
    tlsHandleEvent(static_cast<tls_connection *>(clientData), mask);
}

int connTLSConnect(connection *conn_, const char *addr, int port, const char *src_addr,
                   ConnectionCallbackFunc connect_handler) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    // Only a fresh connection may connect.
    if (conn->c.state != CONN_STATE_NONE) return C_ERR;
    ERR_clear_error();
    /* The handshake starts from the event handler once the socket connects. */
    return CT_Socket.connect(conn_, addr, port, src_addr, connect_handler);
}

/* Descriptor into blocking mode with the limit as send and receive
 * time-outs, for the synchronous calls. */
void tlsBlockingMode(connection *conn, long long timeout) {
    // Both directions get the same limit; tlsNonBlockingMode undoes the three steps.
    connBlock(conn);
    connSendTimeout(conn, timeout);
    connRecvTimeout(conn, timeout);
}

void tlsNonBlockingMode(connection *conn) {
    connNonBlock(conn);
    connSendTimeout(conn, 0);
    connRecvTimeout(conn, 0);
}

int connTLSBlockingConnect(connection *conn_, const char *addr, int port, long long timeout) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    if (conn->c.state != CONN_STATE_NONE) return C_ERR;
    // The TCP connect completes first, within the same time limit.
    if (CT_Socket.blocking_connect(conn_, addr, port, timeout) == C_ERR) return C_ERR;

    tlsBlockingMode(conn_, timeout);
    // Bound here directly because no event will run the connecting branch of tlsHandleEvent.
    SSL_set_fd(conn->ssl, conn->c.fd);
    conn->flags |= TLS_CONN_FLAG_FD_SET;
    ERR_clear_error();
    int ret = SSL_connect(conn->ssl);
    // Any failure leaves the connection in the error state; the descriptor stays open until
    // connTLSClose.
    if (ret <= 0) {
        int want;
        handleSSLReturnCode(conn, ret, &want);
        /* In blocking mode a wish to wait means the time-out expired. */
        if (want) {
            conn->c.last_errno = ETIMEDOUT;
            setSSLError(conn, nullptr);
        }
        conn->c.state = CONN_STATE_ERROR;
        return C_ERR;
    }
    // The descriptor returns to non-blocking mode only on success, ready for the event loop.
    tlsNonBlockingMode(conn_);
    conn->c.state = CONN_STATE_CONNECTED;
    return C_OK;
}

/* Shared tail of read and write failures. */
ssize_t tlsIOFailed(tls_connection *conn, int ret, int want_flag_if_other_direction, int own_direction) {
    int want;
    int ssl_err = handleSSLReturnCode(conn, ret, &want);
    // A TLS close from the peer, or an end of stream without one (SYSCALL with errno 0), sets the
    // state to closed and returns 0, as a plain socket read does.
    if (ssl_err == SSL_ERROR_ZERO_RETURN || (ssl_err == SSL_ERROR_SYSCALL && !conn->c.last_errno)) {
        conn->c.state = CONN_STATE_CLOSED;
        return 0;
    }
    if (want) {
        // When SSL_read wants AE_WRITABLE it sets READ_WANT_WRITE, so updateSSLEvent keeps the
        // writable event and the next writable event calls the read handler.
        if (want != own_direction) conn->flags |= want_flag_if_other_direction;
        updateSSLEvent(conn);
        // EAGAIN tells the caller to retry later, as a non-blocking socket does.
        errno = EAGAIN;
        return -1;
    }
    conn->c.state = CONN_STATE_ERROR;
    return -1;
}

ssize_t connTLSWrite(connection *conn_, const void *data, size_t data_len) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    if (conn->c.state != CONN_STATE_CONNECTED) return -1;
    if (data_len == 0) return 0;
    ERR_clear_error();
    // SSL_write takes an int length, so a larger buffer is written in part; with partial writes
    // enabled, the return value tells how much was written.
    int len = data_len > INT_MAX ? INT_MAX : static_cast<int>(data_len);
    int ret = SSL_write(conn->ssl, data, len);
    if (ret > 0) return ret;
    return tlsIOFailed(conn, ret, TLS_CONN_FLAG_WRITE_WANT_READ, AE_WRITABLE);
}

ssize_t connTLSRead(connection *conn_, void *buf, size_t buf_len) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    if (conn->c.state != CONN_STATE_CONNECTED) return -1;
    if (buf_len == 0) return 0;
    // Counted before the call, so tlsHandleEvent sees that the handler attempted a read even when
    // the read fails.
    conn->reads++;
    ERR_clear_error();
    int len = buf_len > INT_MAX ? INT_MAX : static_cast<int>(buf_len);
    int ret = SSL_read(conn->ssl, buf, len);
    if (ret > 0) return ret;
    return tlsIOFailed(conn, ret, TLS_CONN_FLAG_READ_WANT_WRITE, AE_READABLE);
}

// Sends a close_notify only for an established session, without waiting for the reply. It then
// frees the library object and unlinks the connection from the pending list, so the drain never
// reaches a freed connection, and finally closes the descriptor as a socket does.
void connTLSClose(connection *conn_) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    if (conn->ssl) {
        if (conn->c.state == CONN_STATE_CONNECTED) {
            ERR_clear_error();
            SSL_shutdown(conn->ssl);
        }
        SSL_free(conn->ssl);
        conn->ssl = nullptr;
    }
    ERR_clear_error();
    setSSLError(conn, nullptr);
    if (conn->pending_list_node) {
        listDelNode(pending_list, conn->pending_list_node);
        conn->pending_list_node = nullptr;
    }
    CT_Socket.close(conn_);
}

int connTLSAccept(connection *conn_, ConnectionCallbackFunc accept_handler) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    // Only connCreateAcceptedTLS puts connections in this state; one whose SSL object failed is in
    // the error state and is refused.
    if (conn->c.state != CONN_STATE_ACCEPTING) return C_ERR;
    ERR_clear_error();
    conn->c.conn_handler = accept_handler;
    // The handshake may finish at once if the client's bytes have already arrived; otherwise
    // tlsHandleEvent continues it and calls accept_handler, stored just above.
    int done = tlsHandshakeStep(conn, 0);
    if (done == 0) return C_OK;  // the event handler finishes it
    // A failed first step returns C_ERR without calling the handler.
    if (done < 0) return C_ERR;
    /* As for sockets: the extra reference keeps the object for the caller
     * even if the handler closes it. */
    int ret = C_OK;
    connIncrRefs(conn_);
    if (!callHandler(conn_, accept_handler)) ret = C_ERR;
    connDecrRefs(conn_);
    if (ret == C_OK) {
        conn->c.conn_handler = nullptr;
        // The handshake chose the event direction until now; from here on the handlers decide it.
        updateSSLEvent(conn);
    }
    return ret;
}

int connTLSSetWriteHandler(connection *conn_, ConnectionCallbackFunc func, int barrier) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    // Installing a handler needs a descriptor; removing one does not.
    if (func && conn->c.fd == -1) return C_ERR;
    conn->c.write_handler = func;
    if (barrier)
        conn->c.flags |= CONN_FLAG_WRITE_BARRIER;
    else
        conn->c.flags &= ~CONN_FLAG_WRITE_BARRIER;
    /* While handshaking the interest follows the library, not the handlers. */
    if (conn->c.state == CONN_STATE_CONNECTED) updateSSLEvent(conn);
    return C_OK;
}

int connTLSSetReadHandler(connection *conn_, ConnectionCallbackFunc func) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    if (func && conn->c.fd == -1) return C_ERR;
    conn->c.read_handler = func;
    if (conn->c.state == CONN_STATE_CONNECTED) updateSSLEvent(conn);
    return C_OK;
}

const char *connTLSGetLastError(connection *conn_) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    // The library's text takes precedence over errno; with neither set, the result is "Unknown
    // error".
    if (conn->ssl_error) return conn->ssl_error;
    return conn->c.last_errno ? strerror(conn->c.last_errno) : "Unknown error";
}

ssize_t connTLSSyncWrite(connection *conn_, const char *ptr, ssize_t size, long long timeout) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    // Sizes above INT_MAX are refused because SSL_write takes an int.
    if (conn->c.state != CONN_STATE_CONNECTED || size < 0 || size > INT_MAX) return -1;
    tlsBlockingMode(conn_, timeout);
    /* In blocking mode without partial writes the library writes it all. */
    SSL_clear_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    ERR_clear_error();
    // Zero bytes return 0 without calling the library.
    int ret = size ? SSL_write(conn->ssl, ptr, static_cast<int>(size)) : 0;
    // Restored for the non-blocking path, which relies on partial writes.
    SSL_set_mode(conn->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
    tlsNonBlockingMode(conn_);
    // SSL_write returning 0 for a non-empty buffer also counts as a failure.
    if (ret < 0 || (size && ret == 0)) {
        int want;
        handleSSLReturnCode(conn, ret, &want);
        // In blocking mode, a wish to wait means the socket time-out expired.
        if (want) errno = ETIMEDOUT;
        return -1;
    }
    return ret;
}

ssize_t connTLSSyncRead(connection *conn_, char *ptr, ssize_t size, long long timeout) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    if (conn->c.state != CONN_STATE_CONNECTED || size < 0 || size > INT_MAX) return -1;
    tlsBlockingMode(conn_, timeout);
    ERR_clear_error();
    ssize_t ret = size;
    ssize_t done = 0;
    // SSL_read returns at most one record's data, so the loop gathers until size bytes have
    // arrived; a 0 from the library (end of stream) also fails the call.
    while (done < size) {
        int n = SSL_read(conn->ssl, ptr + done, static_cast<int>(size - done));
        if (n <= 0) {
            int want;
            handleSSLReturnCode(conn, n, &want);
            if (want) errno = ETIMEDOUT;
            ret = -1;
            break;
        }
        done += n;
    }
    tlsNonBlockingMode(conn_);
    return ret;
}

ssize_t connTLSSyncReadLine(connection *conn_, char *ptr, ssize_t size, long long timeout) {
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    // size must leave room for the terminator.
    if (conn->c.state != CONN_STATE_CONNECTED || size <= 0) return -1;
    tlsBlockingMode(conn_, timeout);
    ssize_t nread = 0;
    ssize_t ret = -1;
    // Reserves the terminator's byte: size 4 stores at most 3 bytes.
    size--;
    while (size) {
        char c;
        ERR_clear_error();
        int n = SSL_read(conn->ssl, &c, 1);
        if (n <= 0) {
            int want;
            handleSSLReturnCode(conn, n, &want);
            if (want) errno = ETIMEDOUT;
            goto done;
        }
        // With size 8 and input "ab\r\n", the bytes a, b and \r are stored and nread is 3; the \r
        // then becomes the terminator and 3 is returned.
        if (c == '\n') {
            *ptr = '\0';
            // The nread check avoids looking before the buffer when the line is empty.
            if (nread && *(ptr - 1) == '\r') *(ptr - 1) = '\0';
            ret = nread;
            goto done;
        }
        *ptr++ = c;
        *ptr = '\0';
        nread++;
        size--;
    }
    // The buffer filled before a newline arrived: the bytes so far are returned and the rest of
    // the line stays unread.
    ret = nread;
done:
    *ptr = '\0';
    tlsNonBlockingMode(conn_);
    return ret;
}

int connTLSGetType(connection *conn) {
    (void)conn;
    return CONN_TYPE_TLS;
}

}  // namespace

// Positional initialisation, so the callbacks must follow the member order of ConnectionType.
ConnectionType CT_TLS = {
    tlsEventHandler,
    connTLSConnect,
    connTLSWrite,
    connTLSRead,
    connTLSClose,
    connTLSAccept,
    connTLSSetWriteHandler,
    connTLSSetReadHandler,
    connTLSGetLastError,
    connTLSBlockingConnect,
    connTLSSyncWrite,
    connTLSSyncRead,
    connTLSSyncReadLine,
    connTLSGetType,
};

// The pending list is created only if missing, so a repeated call keeps the existing one.
void tlsInit(tlsLogProc log) {
    tls_log = log;
    /* The library's buffers count in used_memory like everything else. The
     * library refuses the change once it has allocated, and then keeps its
     * own functions consistently. */
    CRYPTO_set_mem_functions([](size_t n, const char *, int) { return ztrymalloc(n); },
                             [](void *p, size_t n, const char *, int) { return ztryrealloc(p, n); },
                             [](void *p, const char *, int) { zfree(p); });
    // Loads the library's error strings for the texts logged here, and the library's configuration
    // file.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // A failed seed is only logged; initialisation continues.
    if (!RAND_poll()) tlsLog("OpenSSL: Failed to seed random number generator.");
    if (!pending_list) pending_list = listCreate();
}

// Builds both contexts in locals and swaps them in only at the end, so each failure path frees the
// new ones and leaves the running contexts in use.
int tlsConfigure(const tlsConfig *cfg) {
    SSL_CTX *ctx = nullptr;
    SSL_CTX *client_ctx = nullptr;
    int protocols;

    if (!cfg->cert_file) {
        tlsLog("No tls-cert-file configured!");
        goto error;
    }
    if (!cfg->key_file) {
        tlsLog("No tls-key-file configured!");
        goto error;
    }
    // Verifying peers needs trust anchors whenever clients are checked, or when cluster or
    // replication links use TLS.
    if ((cfg->auth_clients != TLS_CLIENT_AUTH_NO || cfg->cluster || cfg->replication) && !cfg->ca_cert_file &&
        !cfg->ca_cert_dir) {
        tlsLog("Either tls-ca-cert-file or tls-ca-cert-dir must be specified when tls-cluster, tls-replication or "
               "tls-auth-clients are enabled!");
        goto error;
    }
    protocols = parseProtocolsConfig(cfg->protocols);
    if (protocols == -1) goto error;

    ctx = createSSLContext(cfg, protocols, 0);
    if (!ctx) goto error;

    // Enables the server-side session cache with the configured size and lifetime; the session id
    // context below scopes cached sessions to this context.
    if (cfg->session_caching) {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
        SSL_CTX_sess_set_cache_size(ctx, cfg->session_cache_size);
        SSL_CTX_set_timeout(ctx, cfg->session_cache_timeout);
        static const unsigned char sid_ctx[] = "zolva";
        // sizeof - 1 leaves out the string's terminating zero.
        SSL_CTX_set_session_id_context(ctx, sid_ctx, sizeof(sid_ctx) - 1);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
        /* Tickets would resume sessions all the same. */
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    if (cfg->prefer_server_ciphers) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);

    if (cfg->dh_params_file) {
        if (loadDHParams(ctx, cfg->dh_params_file) != 0) goto error;
    } else {
        // Without a file, the library chooses DH parameters to match the certificate's key size.
        SSL_CTX_set_dh_auto(ctx, 1);
    }

    // With only one of the two set, no client context is built and outgoing links use the server
    // context.
    if (cfg->client_cert_file && cfg->client_key_file) {
        client_ctx = createSSLContext(cfg, protocols, 1);
        if (!client_ctx) goto error;
    }

    // SSL_CTX_free accepts null and is reference counted, so connections already created keep
    // their contexts through their SSL objects.
    SSL_CTX_free(zolva_tls_ctx);
    SSL_CTX_free(zolva_tls_client_ctx);
    zolva_tls_ctx = ctx;
    zolva_tls_client_ctx = client_ctx;
    return C_OK;

error:
    SSL_CTX_free(ctx);
    SSL_CTX_free(client_ctx);
    // Drops errors queued by the failed step so they do not reach later classifications.
    ERR_clear_error();
    return C_ERR;
}

int tlsIsConfigured(void) { return zolva_tls_ctx != nullptr; }

// Frees both contexts and releases the pending list without touching the connections on it, then
// shuts the library down.
void tlsCleanup(void) {
    SSL_CTX_free(zolva_tls_ctx);
    SSL_CTX_free(zolva_tls_client_ctx);
    zolva_tls_ctx = nullptr;
    zolva_tls_client_ctx = nullptr;
    if (pending_list) {
        listRelease(pending_list);
        pending_list = nullptr;
    }
    OPENSSL_cleanup();
}

connection *connCreateTLS(void) {
    // When built, the client context makes outgoing links present the client certificate.
    SSL_CTX *ctx = zolva_tls_client_ctx ? zolva_tls_client_ctx : zolva_tls_ctx;
    if (!ctx) return nullptr;
    connection *conn = createTLSConnection(ctx);
    auto *tc = reinterpret_cast<tls_connection *>(conn);
    // SSL_new failed: the bare connection is freed and null is returned.
    if (!tc->ssl) {
        zfree(conn);
        return nullptr;
    }
    // Marks the SSL object as the client side of the handshake.
    SSL_set_connect_state(tc->ssl);
    return conn;
}

connection *connCreateAcceptedTLS(int fd, int auth_mode) {
    auto *conn = reinterpret_cast<tls_connection *>(
        zolva_tls_ctx ? createTLSConnection(zolva_tls_ctx) : createTLSConnection(nullptr));
    conn->c.fd = fd;
    conn->c.state = CONN_STATE_ACCEPTING;
    if (!conn->ssl) {
        char buf[TLS_ERROR_LEN];
        // The connection is still returned, in the error state with a reason, so the caller treats
        // it like any failed accept.
        setSSLError(conn, zolva_tls_ctx ? tlsErrorText(buf, sizeof(buf)) : "TLS is not configured");
        conn->c.state = CONN_STATE_ERROR;
        ERR_clear_error();
        return &conn->c;
    }
    switch (auth_mode) {
    // Per-connection override of the context's certificate requirement: NO skips verification,
    // OPTIONAL checks a certificate only if the client sends one, and any other mode keeps the
    // requirement.
    case TLS_CLIENT_AUTH_NO:
        SSL_set_verify(conn->ssl, SSL_VERIFY_NONE, nullptr);
        break;
    case TLS_CLIENT_AUTH_OPTIONAL:
        SSL_set_verify(conn->ssl, SSL_VERIFY_PEER, nullptr);
        break;
    default:
        break;  // the context requires a certificate
    }
    // The descriptor is bound now, because the accepting branch of tlsHandleEvent does not bind
    // it.
    SSL_set_fd(conn->ssl, fd);
    SSL_set_accept_state(conn->ssl);
    conn->flags |= TLS_CONN_FLAG_FD_SET;
    return &conn->c;
}

// Lets the loop skip sleeping while connections remain on the list.
int tlsHasPendingData(void) { return pending_list && listLength(pending_list) > 0; }

int tlsProcessPendingData(void) {
    if (!pending_list) return 0;
    /* Each connection leaves the list before its turn and goes back to the
     * tail only if bytes are still waiting; a handler may close any
     * connection meanwhile, which unlinks it. So the list stays consistent
     * and the count bounds this round. One listed only because its read was
     * deferred has been read by now (the threaded reads come first) and
     * needs nothing if the library holds nothing. */
    unsigned long round = listLength(pending_list);
    int processed = 0;
    while (round-- && listLength(pending_list)) {
        listNode *node = listFirst(pending_list);
        auto *conn = static_cast<tls_connection *>(listNodeValue(node));
        listDelNode(pending_list, node);
        conn->pending_list_node = nullptr;
        if (!conn->ssl || SSL_pending(conn->ssl) <= 0) continue;
        tlsHandleEvent(conn, AE_READABLE);
        processed++;
    }
    return processed;
}

// Non-TLS connections, and TLS connections without an SSL object, give null.
sds connTLSGetPeerCert(connection *conn_) {
    if (!conn_ || connGetType(conn_) != CONN_TYPE_TLS) return nullptr;
    auto *conn = reinterpret_cast<tls_connection *>(conn_);
    if (!conn->ssl) return nullptr;
    // get1 takes a reference, which X509_free releases below.
    X509 *cert = SSL_get1_peer_certificate(conn->ssl);
    if (!cert) return nullptr;
    BIO *bio = BIO_new(BIO_s_mem());
    sds pem = nullptr;
    if (bio && PEM_write_bio_X509(bio, cert)) {
        char *data;
        // The memory BIO keeps ownership of data, which BIO_free releases, so the PEM text is
        // copied into a new sds first.
        long len = BIO_get_mem_data(bio, &data);
        if (len > 0) pem = sdsnewlen(data, static_cast<size_t>(len));
    }
    BIO_free(bio);
    X509_free(cert);
    return pem;
}
