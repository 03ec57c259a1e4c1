/* rivuver: the client side of the request/reply protocol.
 *
 * Three layers, each usable alone:
 * - Reply objects (`zolvaReply`) and the reader that builds them
 *   (rivuver_read.h), for protocol versions 2 and 3.
 * - Command formatting: a printf-like format or an argument vector becomes
 *   the request array "*<n>\r\n" followed by "$<len>\r\n<bytes>\r\n" per
 *   argument.
 * - Contexts: a connection (TCP or Unix socket) with an output buffer of
 *   formatted commands and a reader. A blocking context writes the buffer and
 *   waits for the next reply; a non-blocking one is driven by its owner, or
 *   by the asynchronous layer (rivuver_async.h).
 *
 * Errors are recorded once in a context (code and text) and make it unusable
 * except for being freed or reconnected. Every function that can fail returns
 * ZOLVA_OK/ZOLVA_ERR or a pointer that may be null; the library never prints
 * and never ends the process on bad input. Not thread-safe: one context
 * belongs to one thread. */
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstddef>

#include "base/sds.h"
#include "rivuver_alloc.h"
#include "rivuver_read.h"

/* ---- Reply objects ------------------------------------------------------- */

struct zolvaReply {
    int type;            /* ZOLVA_REPLY_* */
    long long integer;   /* INTEGER; 0 or 1 for BOOL */
    double dval;         /* DOUBLE */
    size_t len;          /* length of str */
    char *str;           /* STRING, STATUS, ERROR, VERB, and DOUBLE's text;
                          * always NUL-terminated */
    char vtype[4];       /* VERB's content type, e.g. "txt" */
    size_t elements;     /* children of ARRAY, MAP (keys and values), SET, PUSH */
    zolvaReply **element;
};

/* Frees a reply and everything under it (iteratively: any depth). Null is
 * ignored. The argument is void * so it can serve as a callback. */
void freeReplyObject(void *reply);

/* A reader building zolvaReply objects (null when memory runs out). */
zolvaReader *zolvaReaderCreate(void);

/* ---- Command formatting -------------------------------------------------- */

/* Splits format into arguments at runs of spaces (interpolated text never
 * splits) with the directives "%s" (C string), "%b" (pointer and size_t
 * length, binary safe), "%%" and the printf integer ([hh|h|l|ll] diouxX) and
 * floating (eEfFgGaA) conversions with flags, width and precision. A
 * directive always makes its argument exist, even when it expands to nothing.
 * On success *target is a block to release with zolvaFreeCommand and the
 * result is its length; -1 when memory runs out, -2 for an invalid format. */
int zolvavFormatCommand(char **target, const char *format, va_list ap);
int zolvaFormatCommand(char **target, const char *format, ...);
/* argvlen may be null (every argument is then a C string). -1 on OOM. */
long long zolvaFormatCommandArgv(char **target, int argc, const char **argv, const size_t *argvlen);
long long zolvaFormatSdsCommandArgv(sds *target, int argc, const char **argv, const size_t *argvlen);
void zolvaFreeCommand(char *cmd);
void zolvaFreeSdsCommand(sds cmd);

/* ---- Contexts ------------------------------------------------------------ */

/* Context flags. */
#define ZOLVA_BLOCK 0x1         /* blocking I/O */
#define ZOLVA_CONNECTED 0x2
#define ZOLVA_DISCONNECTING 0x4 /* no new commands; close after the replies */
#define ZOLVA_FREEING 0x8       /* free once the running callback returns */
#define ZOLVA_IN_CALLBACK 0x10
#define ZOLVA_SUBSCRIBED 0x20
#define ZOLVA_MONITORING 0x40
#define ZOLVA_REUSEADDR 0x80    /* SO_REUSEADDR on the bound source address */
#define ZOLVA_NO_AUTO_FREE 0x200 /* an async context outlives its disconnect */

enum zolvaConnectionType {
    ZOLVA_CONN_TCP,
    ZOLVA_CONN_UNIX,
    ZOLVA_CONN_USERFD,
};

struct zolvaContext;
struct zolvaAsyncContext;

/* The I/O table: plain sockets by default, replaced by the TLS layer. read
 * and write return the bytes moved, 0 when the call should be retried later,
 * or -1 with the error recorded in the context. */
struct zolvaContextFuncs {
    void (*free_privctx)(void *privctx);
    void (*async_read)(zolvaAsyncContext *ac);
    void (*async_write)(zolvaAsyncContext *ac);
    ssize_t (*read)(zolvaContext *c, char *buf, size_t bufcap);
    ssize_t (*write)(zolvaContext *c);
};
extern const zolvaContextFuncs zolvaContextDefaultFuncs;

/* Receives push replies of a blocking context: (context privdata, reply);
 * the callback owns the reply. */
typedef void(zolvaPushFn)(void *privdata, void *reply);
/* Receives push replies of an async context that are not pub/sub frames;
 * the library frees the reply after the call. */
typedef void(zolvaAsyncPushFn)(zolvaAsyncContext *ac, void *reply);

struct zolvaContext {
    const zolvaContextFuncs *funcs;
    int err;          /* 0 or ZOLVA_ERR_* */
    char errstr[128]; /* description of err */
    int fd;           /* -1 when closed */
    int flags;
    sds obuf;         /* formatted commands not yet written */
    zolvaReader *reader;

    zolvaConnectionType connection_type;
    struct timeval connect_timeout; /* zero: none */
    struct timeval command_timeout; /* zero: none */

    struct {
        char *host;
        char *source_addr;
        int port;
    } tcp;
    struct {
        char *path;
    } unix_sock;

    struct sockaddr *saddr; /* the peer address of the last connect */
    size_t addrlen;

    void *privdata;  /* handed to push_cb */
    void *privctx;   /* the TLS layer's state */
    zolvaPushFn *push_cb; /* null: push replies are dropped */
};

/* Connect options: one entry point for every way to open a context. */
#define ZOLVA_OPT_NONBLOCK 0x01
#define ZOLVA_OPT_REUSEADDR 0x02
#define ZOLVA_OPT_NOAUTOFREE 0x04 /* async only: keep the context after a disconnect */

struct zolvaOptions {
    zolvaConnectionType type;
    int options; /* ZOLVA_OPT_* */
    const struct timeval *connect_timeout;
    const struct timeval *command_timeout;
    struct {
        const char *ip; /* host name or address */
        int port;
        const char *source_addr; /* optional local address to bind */
    } tcp;
    const char *unix_socket;
    int fd; /* ZOLVA_CONN_USERFD: an already connected descriptor */
    void *privdata;
    zolvaPushFn *push_cb;
    zolvaAsyncPushFn *async_push_cb;
};

/* Every connect returns a context unless memory runs out; check c->err. */
zolvaContext *zolvaConnectWithOptions(const zolvaOptions *options);
zolvaContext *zolvaConnect(const char *ip, int port);
zolvaContext *zolvaConnectWithTimeout(const char *ip, int port, const struct timeval tv);
zolvaContext *zolvaConnectNonBlock(const char *ip, int port);
zolvaContext *zolvaConnectBindNonBlock(const char *ip, int port, const char *source_addr);
zolvaContext *zolvaConnectBindNonBlockWithReuse(const char *ip, int port, const char *source_addr);
zolvaContext *zolvaConnectUnix(const char *path);
zolvaContext *zolvaConnectUnixWithTimeout(const char *path, const struct timeval tv);
zolvaContext *zolvaConnectUnixNonBlock(const char *path);
/* Wraps a connected descriptor; the context closes it when freed. */
zolvaContext *zolvaConnectFd(int fd);

/* Closes the socket, drops buffered input and output and the recorded
 * error, and connects again to the same endpoint. */
int zolvaReconnect(zolvaContext *c);
/* Read and write timeout of a blocking context (zero: none). */
int zolvaSetTimeout(zolvaContext *c, const struct timeval tv);
/* Installs fn and returns the previous callback. */
zolvaPushFn *zolvaSetPushCallback(zolvaContext *c, zolvaPushFn *fn);
void zolvaFree(zolvaContext *c);
/* Frees the context but leaves the socket open; returns it. */
int zolvaFreeKeepFd(zolvaContext *c);

/* One read of at most 16 KiB into the reader. */
int zolvaBufferRead(zolvaContext *c);
/* One write of the output buffer; *done (may be null) tells whether it is empty. */
int zolvaBufferWrite(zolvaContext *c, int *done);
/* The next reply: from the reader only for a non-blocking context (*reply
 * may then be null), else after writing all output and reading as needed.
 * Push replies go to the push callback and are never returned. */
int zolvaGetReply(zolvaContext *c, void **reply);
int zolvaGetReplyFromReader(zolvaContext *c, void **reply);

/* Queue commands without waiting (pipelining). */
int zolvaAppendFormattedCommand(zolvaContext *c, const char *cmd, size_t len);
int zolvavAppendCommand(zolvaContext *c, const char *format, va_list ap);
int zolvaAppendCommand(zolvaContext *c, const char *format, ...);
int zolvaAppendCommandArgv(zolvaContext *c, int argc, const char **argv, const size_t *argvlen);

/* Queue and, in blocking mode, wait: the reply or null on error (and always
 * null in non-blocking mode). */
void *zolvavCommand(zolvaContext *c, const char *format, va_list ap);
void *zolvaCommand(zolvaContext *c, const char *format, ...);
void *zolvaCommandArgv(zolvaContext *c, int argc, const char **argv, const size_t *argvlen);

/* ---- Cluster redirections ------------------------------------------------ */

/* A cluster node that does not serve a key answers "MOVED <slot> <host>:<port>"
 * (the slot lives there now) or "ASK <slot> <host>:<port>" (this one command
 * must go there, preceded by ASKING). These helpers let a blocking client
 * follow them; an asynchronous client parses with zolvaParseRedirect and
 * reconnects by itself. */
enum { ZOLVA_REDIRECT_NONE = 0, ZOLVA_REDIRECT_MOVED, ZOLVA_REDIRECT_ASK };

struct zolvaRedirect {
    int kind;        /* ZOLVA_REDIRECT_* */
    int slot;        /* 0 .. 16383 */
    char host[256];  /* NUL-terminated; an IPv6 address without brackets */
    int port;
};

/* Fills *out from an error reply; ZOLVA_REDIRECT_NONE (and *out untouched
 * but for kind) for any other reply or a malformed redirection. */
int zolvaParseRedirect(const zolvaReply *r, zolvaRedirect *out);

/* The cluster slot of a key ({hash tags} honoured), as the server computes it. */
unsigned int zolvaKeyHashSlot(const char *key, size_t len);

/* Runs one command on *c (blocking, plain TCP), following at most
 * max_redirects redirections. MOVED moves *c to the named node (the old
 * context is freed; the new one gets the same timeout, tv): later commands go
 * there too. ASK sends ASKING and the command on a context of its own,
 * closed afterwards. Returns the final reply (possibly an error reply), or
 * null when a connection or a transfer failed; when that was the connection
 * to a MOVED target, *c is that context, holding the error. */
void *zolvaClusterCommandArgv(zolvaContext **c, int argc, const char **argv, const size_t *argvlen,
                              int max_redirects, const struct timeval *tv);
