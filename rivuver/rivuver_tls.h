/* rivuver_tls: TLS for blocking and asynchronous contexts.
 *
 * A context becomes a TLS one by zolvaInitiateSSL (a session object the
 * caller made, e.g. from the server's client context) or
 * zolvaInitiateSSLWithContext (from a zolvaSSLContext of this layer). From
 * then on its I/O table is the TLS one and everything else (commands, the
 * reader, the async layer and its adapters) works unchanged.
 *
 * Guarantees:
 * - A non-blocking context may be initiated while its connect is still in
 *   progress: the handshake then completes during the first reads and writes.
 * - A write the library could not finish is retried with the same length, as
 *   the library requires, even if more commands were queued meanwhile.
 * - The library's types stay inside tls.cpp: sessions and contexts are passed
 *   as opaque pointers.
 * Unlike plain writes, TLS writes may raise SIGPIPE when the peer has gone:
 * programs using TLS ignore that signal (the server and the tools do). */
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "rivuver.h"

/* A client-side TLS configuration, shared by any number of connections. */
struct zolvaSSLContext;

/* Loads the library once per process (further calls do nothing). */
void zolvaInitOpenSSL(void);

/* A context trusting cacert_filename and/or capath (both null: the system's
 * default locations), presenting cert_filename/private_key_filename when
 * given (both or neither), and naming server_name (may be null) in the
 * handshake. Peers are always verified against the trusted certificates.
 * Null on failure, with a static description in *error (may be null). */
zolvaSSLContext *zolvaCreateSSLContext(const char *cacert_filename, const char *capath,
                                       const char *cert_filename, const char *private_key_filename,
                                       const char *server_name, const char **error);
void zolvaFreeSSLContext(zolvaSSLContext *ctx);

/* Makes c a TLS context over its socket with ssl (the library's session
 * object, owned by c from now on, also when this fails). ZOLVA_OK, or
 * ZOLVA_ERR with the reason in c (the context is then unusable). */
int zolvaInitiateSSL(zolvaContext *c, void *ssl);
/* The same with a session made from ctx. */
int zolvaInitiateSSLWithContext(zolvaContext *c, zolvaSSLContext *ctx);

/* Writes from a caller's buffer instead of the output buffer, for programs
 * that manage their own (a load generator, say): bytes written, 0 when the
 * call must be repeated later with the same buffer and length, or -1 with
 * the error in c. Reads go through c->funcs->read. */
ssize_t zolvaSSLWriteRaw(zolvaContext *c, const char *buf, size_t len);
/* Whether the library holds decrypted bytes not yet read. */
int zolvaSSLPending(zolvaContext *c);
