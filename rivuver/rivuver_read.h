/* rivuver_read: the incremental reply parser (protocol versions 2 and 3).
 *
 * Bytes are fed in pieces of any size; a reply is handed out only once all
 * of it has arrived, so the result never depends on how the input was split.
 * Objects are built through a table of functions, so a caller may build its
 * own representation; the default table builds `zolvaReply` trees.
 *
 * Guarantees:
 * - Nesting depth is limited only by memory: the parser keeps an explicit
 *   stack of open aggregates and never recurses.
 * - Malformed input never crashes: it records ZOLVA_ERR_PROTOCOL with its
 *   text, drops the partial reply, and makes the reader refuse every later
 *   feed and read.
 * - A failed allocation records ZOLVA_ERR_OOM ("Out of memory") the same way.
 * - Consumed input is dropped once more than 1 KiB of it accumulates, and an
 *   idle buffer with more than `maxbuf` spare bytes is given back. */
#pragma once

#include <cstddef>

#include "base/sds.h"

#define ZOLVA_ERR -1
#define ZOLVA_OK 0

/* Error codes of readers and contexts. */
#define ZOLVA_ERR_IO 1       /* system error; the text is the system's */
#define ZOLVA_ERR_OTHER 2    /* everything else (resolver, bad format, refusal) */
#define ZOLVA_ERR_EOF 3      /* the peer closed the connection */
#define ZOLVA_ERR_PROTOCOL 4 /* malformed reply */
#define ZOLVA_ERR_OOM 5      /* "Out of memory" */
#define ZOLVA_ERR_TIMEOUT 6  /* connect, read or write timed out */

/* Reply types, with the type byte that introduces each. */
#define ZOLVA_REPLY_STRING 1  /* '$' */
#define ZOLVA_REPLY_ARRAY 2   /* '*' */
#define ZOLVA_REPLY_INTEGER 3 /* ':' */
#define ZOLVA_REPLY_NIL 4     /* '_', and "$-1" / "*-1" */
#define ZOLVA_REPLY_STATUS 5  /* '+' */
#define ZOLVA_REPLY_ERROR 6   /* '-' */
#define ZOLVA_REPLY_DOUBLE 7  /* ',' */
#define ZOLVA_REPLY_BOOL 8    /* '#' */
#define ZOLVA_REPLY_MAP 9     /* '%' */
#define ZOLVA_REPLY_SET 10    /* '~' */
#define ZOLVA_REPLY_PUSH 12   /* '>' */
#define ZOLVA_REPLY_VERB 14   /* '=' */

/* Default limits. */
#define ZOLVA_READER_MAX_BUF (1024 * 16)
/* The most children the reader can index; their slots are allocated as they
 * arrive, not on the count's word. */
#define ZOLVA_READER_MAX_ARRAY_ELEMENTS 2147483647LL

/* One open level of the reply being parsed. The object functions get the
 * task of the item they build: its type, its index in the parent and the
 * parent's task (null for the top level), whose `obj` is the parent. */
struct zolvaReadTask {
    int type;           /* -1 until the type byte has been read */
    long long elements; /* children of an aggregate, -1 otherwise */
    int idx;            /* index in the parent, -1 at the top level */
    void *obj;          /* the aggregate built so far */
    zolvaReadTask *parent;
    void *privdata;     /* the reader's privdata */
};

/* Object builders. A builder returns null when memory runs out. The string
 * builder serves STRING, STATUS, ERROR and VERB (task->type tells which; a
 * VERB's text still holds its "xxx:" prefix). createArray serves every
 * aggregate; a map's count is already doubled. createDouble also receives the
 * textual form. freeObject must accept partial aggregates whose unfilled
 * children are null. A builder left null only validates its items: the
 * reader then hands out a non-null placeholder that must not be freed. */
struct zolvaReplyObjectFunctions {
    void *(*createString)(const zolvaReadTask *task, char *str, size_t len);
    void *(*createArray)(const zolvaReadTask *task, size_t elements);
    void *(*createInteger)(const zolvaReadTask *task, long long value);
    void *(*createDouble)(const zolvaReadTask *task, double value, char *str, size_t len);
    void *(*createNil)(const zolvaReadTask *task);
    void *(*createBool)(const zolvaReadTask *task, int bval);
    void (*freeObject)(void *obj);
};

struct zolvaReader {
    int err;          /* 0 or a ZOLVA_ERR_* code; sticky */
    char errstr[128]; /* NUL-terminated description of err */

    sds buf;            /* input not yet discarded */
    size_t pos;         /* first unparsed byte of buf */
    size_t len;         /* sdslen(buf) */
    size_t maxbuf;      /* spare capacity kept by an empty buffer (0: no limit) */
    long long maxelements; /* largest aggregate count accepted (0: no limit) */

    zolvaReadTask **task; /* stack of open levels, grown by 9 slots */
    int tasks;            /* slots allocated */
    int ridx;             /* index of the current level, -1 when idle */
    void *reply;          /* the top-level object being built */

    const zolvaReplyObjectFunctions *fn;
    void *privdata;
};

/* Null when memory runs out. fn = null selects the default zolvaReply table. */
zolvaReader *zolvaReaderCreateWithFunctions(const zolvaReplyObjectFunctions *fn);
void zolvaReaderFree(zolvaReader *r);
/* Appends buf[0..len). ZOLVA_ERR when an error is recorded (before or now). */
int zolvaReaderFeed(zolvaReader *r, const char *buf, size_t len);
/* *reply = the next complete reply, or null when it has not fully arrived
 * (reply may be null to discard it). ZOLVA_ERR on a recorded error. */
int zolvaReaderGetReply(zolvaReader *r, void **reply);

/* The functions behind the default table, for readers that extend it. */
extern const zolvaReplyObjectFunctions zolvaDefaultReplyFunctions;
