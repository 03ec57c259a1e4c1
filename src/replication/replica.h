/* replica: the parsers of what a master says to its replica.
 *
 * The replica side itself (handshake, payload transfer and load, the master
 * link, the cached master) lives in replica.cpp and is declared with the
 * rest of replication in replication.h. What is here are the pure pieces
 * that read the master's bytes: the reply to PSYNC, the line announcing the
 * payload ("$<count>" or "$EOF:<mark>") and the window that finds the end
 * mark of a streamed payload. They touch no server state, so that a fuzzer
 * can drive them with any bytes.
 *
 * Guarantees: every input gives a defined result; nothing is read beyond the
 * length given; an id is taken only when it is exactly 40 bytes long. */
#pragma once

#include <cstddef>

#define REPLICA_RUN_ID_SIZE 40

/* What a line read after PSYNC means. */
enum replicaPsyncReplyKind {
    PSYNC_REPLY_EMPTY,           /* a keep-alive newline: the reply is still to come */
    PSYNC_REPLY_FULLRESYNC,      /* "+FULLRESYNC <id> <offset>" */
    PSYNC_REPLY_FULLRESYNC_BAD,  /* "+FULLRESYNC" with anything else after it */
    PSYNC_REPLY_CONTINUE,        /* "+CONTINUE" or "+CONTINUE <id>" */
    PSYNC_REPLY_TRY_LATER,       /* "-NOMASTERLINK..." or "-LOADING..." */
    PSYNC_REPLY_ERR,             /* "-ERR...": no PSYNC there */
    PSYNC_REPLY_UNEXPECTED,      /* anything else */
};

struct replicaPsyncReply {
    replicaPsyncReplyKind kind;
    bool has_replid;                      /* FULLRESYNC always; CONTINUE when the id was given */
    char replid[REPLICA_RUN_ID_SIZE + 1]; /* terminated */
    long long offset;                     /* FULLRESYNC only */
};

void replicaParsePsyncReply(const char *line, size_t len, replicaPsyncReply *r);

/* What the line before the payload means. */
enum replicaBulkLineKind {
    BULK_LINE_KEEPALIVE, /* empty: the master is still preparing */
    BULK_LINE_ERROR,     /* "-...": the master gave up */
    BULK_LINE_NOT_BULK,  /* does not start with '$' */
    BULK_LINE_BAD_COUNT, /* '$' but neither a mark nor a valid length */
    BULK_LINE_EOF_MARK,  /* "$EOF:<at least 40 bytes>": streamed, ends with the mark */
    BULK_LINE_SIZE,      /* "$<decimal>": exactly that many bytes follow */
};

struct replicaBulkLine {
    replicaBulkLineKind kind;
    long long size;                     /* BULK_LINE_SIZE */
    char eofmark[REPLICA_RUN_ID_SIZE];  /* BULK_LINE_EOF_MARK: the first 40 bytes after "$EOF:" */
};

void replicaParseBulkLine(const char *line, size_t len, replicaBulkLine *b);

/* The last 40 bytes of a stream, fed piece by piece, to spot the end mark
 * whatever the cuts between reads. */
struct replicaEofWindow {
    char last[REPLICA_RUN_ID_SIZE];
    unsigned long long seen; /* bytes fed so far */
};

void replicaEofWindowReset(replicaEofWindow *w);
void replicaEofWindowFeed(replicaEofWindow *w, const char *buf, size_t len);
/* Whether the stream so far ends with the mark. */
bool replicaEofWindowMatches(const replicaEofWindow *w, const char *mark);
