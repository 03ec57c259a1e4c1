/* t_stream: the stream value, its consumer groups and every stream command.
 *
 * A stream is an append-only log of entries, each with a unique, increasing
 * ID (milliseconds, sequence) and an ordered list of field/value pairs.
 * Entries live in listpack nodes indexed by a radix tree keyed by the 16-byte
 * big-endian ID of each node's first entry (its master ID), so byte order is
 * ID order. A node starts with a master entry (live count, deleted count,
 * the master field names, 0); each entry then stores flags, its ID as a
 * difference from the master ID, its fields (or only values when they equal
 * the master fields) and lp-count, the number of its elements before it, so
 * a node can be walked backwards.
 *
 * Guarantees:
 * - `length` is the number of live entries; `last_id` never decreases and is
 *   at least the greatest ID ever stored, so a new ID is always greater.
 * - Deleting only flags an entry; a node whose live count reaches zero is
 *   freed. Trimming removes whole nodes, and at most one node partially.
 * - A consumer group hands each entry after its `last_id` to one consumer and
 *   keeps it in the group's pending list (and its consumer's) until acked;
 *   every pending entry has an owner that lists it.
 * - Node listpacks from outside (snapshots, RESTORE) must pass
 *   streamValidateListpackIntegrity(deep) before anything here walks them. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/listpack.h"
#include "base/rax.h"
#include "base/sds.h"
#include "core/server.h"
#include "types/blocked.h" /* streamID */

struct stream {
    ::rax *rax;       /* master ID (16 bytes, big-endian) -> listpack node */
    uint64_t length;  /* live entries */
    streamID last_id; /* greatest ID ever added or set */
    ::rax *cgroups;   /* group name -> streamCG; null until the first group */
    /* The last node as the tree holds it, so that an append does not walk
     * the tree; null when unknown. Whatever removes, replaces or reallocates
     * a node clears it (streamForgetLastNode); the sanitizer build checks it
     * against the tree at every use. */
    unsigned char *last_node;
    unsigned char last_node_key[16];
};

#define STREAM_ITEM_FLAG_NONE 0
#define STREAM_ITEM_FLAG_DELETED (1 << 0)
#define STREAM_ITEM_FLAG_SAMEFIELDS (1 << 1)

/* Iteration over a closed ID range, forwards or backwards. After GetID
 * returned 1, read exactly the returned number of fields with GetField (or
 * remove the entry) before the next GetID. */
struct streamIterator {
    ::stream *stream;
    streamID master_id;
    int64_t master_fields_count;
    unsigned char *master_fields_start;
    unsigned char *master_fields_ptr;
    int entry_flags;
    int rev;
    unsigned char start_key[16], end_key[16];
    raxIterator ri;
    unsigned char *lp;          /* current node */
    unsigned char *lp_ele;      /* current element */
    unsigned char *lp_flags;    /* flags of the current entry */
    unsigned char *rev_resume;  /* reverse: the lp-count before the entry just returned */
    unsigned char field_buf[LP_INTBUF_SIZE];
    unsigned char value_buf[LP_INTBUF_SIZE];
};

/* Consumer groups. */
struct streamConsumer;
struct streamCG {
    streamID last_id; /* last entry delivered to the group */
    rax *pel;         /* ID -> streamNACK, owned */
    rax *consumers;   /* name -> streamConsumer */
};

struct streamConsumer {
    long long seen_time; /* ms: last read or claim */
    sds name;
    rax *pel; /* ID -> the group's streamNACK records, not owned */
};

struct streamNACK {
    long long delivery_time; /* ms of the last delivery */
    uint64_t delivery_count;
    streamConsumer *consumer;
};

/* What a group read propagates for: the key and the group name. */
struct streamPropInfo {
    robj *keyname;
    robj *groupname;
};

#define TRIM_STRATEGY_NONE 0
#define TRIM_STRATEGY_MAXLEN 1
#define TRIM_STRATEGY_MINID 2

struct streamAddTrimArgs {
    int trim_strategy;
    int trim_strategy_arg_idx; /* index of the threshold argument, for rewriting */
    int approx_trim;
    long long limit; /* 0: none */
    long long maxlen;
    streamID minid;
    /* XADD only. */
    streamID id;
    int id_given;
    int no_mkstream;
};

/* streamLookupConsumer flags. */
#define SLC_DEFAULT 0
#define SLC_NOCREAT (1 << 0)
#define SLC_NO_REFRESH (1 << 1)

/* streamReplyWithRange flags. */
#define STREAM_RWR_NOACK (1 << 0)
#define STREAM_RWR_RAWENTRIES (1 << 1)
#define STREAM_RWR_HISTORY (1 << 2)

/* The stream layer. */
stream *streamNew(void);
void freeStream(stream *s);
unsigned long streamLength(const robj *subject);
/* 0 with *added_id, or -1 with errno EDOM (ID not greater than last_id, or
 * none left) or ERANGE (entry above 1 GiB). argv holds numfields pairs. */
int streamAppendItem(stream *s, robj **argv, int64_t numfields, streamID *added_id, streamID *use_id);
int64_t streamTrim(stream *s, streamAddTrimArgs *args);
int64_t streamTrimByLength(stream *s, long long maxlen, int approx);
int64_t streamTrimByID(stream *s, streamID minid, int approx);
void streamIteratorStart(streamIterator *si, stream *s, const streamID *start, const streamID *end, int rev);
int streamIteratorGetID(streamIterator *si, streamID *id, int64_t *numfields);
void streamIteratorGetField(streamIterator *si, unsigned char **fieldptr, unsigned char **valueptr,
                            int64_t *fieldlen, int64_t *valuelen);
void streamIteratorRemoveEntry(streamIterator *si, streamID *current);
void streamIteratorStop(streamIterator *si);
int streamDeleteItem(stream *s, streamID *id);
void streamGetEdgeID(stream *s, int first, streamID *edge_id);
void streamLastValidID(stream *s, streamID *maxid);
int streamIncrID(streamID *id);
int streamDecrID(streamID *id);
int streamCompareID(const streamID *a, const streamID *b);
void streamEncodeID(void *buf, const streamID *id);
void streamDecodeID(const void *buf, streamID *id);
/* Deep copy for COPY: nodes, groups, consumers and pending lists. Weak:
 * COPY tests the address in builds without this module. */
__attribute__((weak)) robj *streamDup(robj *o);
/* Validation of a node listpack from outside: shallow checks the listpack
 * header only; deep also checks the node's whole structure. */
int streamValidateListpackIntegrity(unsigned char *lp, size_t size, int deep);
/* MEMORY USAGE: the tree and nodes (sampled), and the groups. */
size_t streamComputeSize(robj *o, size_t samples);

/* ID parsing. -1 after replying the error (when c is given). */
int streamGenericParseIDOrReply(client *c, const robj *o, streamID *id, uint64_t missing_seq, int strict);
int streamParseID(const robj *o, streamID *id);
int streamParseIDOrReply(client *c, robj *o, streamID *id, uint64_t missing_seq);
int streamParseStrictIDOrReply(client *c, robj *o, streamID *id, uint64_t missing_seq);
int streamParseIntervalIDOrReply(client *c, robj *o, streamID *id, int *exclude, uint64_t missing_seq);

size_t streamReplyWithRange(client *c, stream *s, streamID *start, streamID *end, size_t count, int rev,
                            streamCG *group, streamConsumer *consumer, int flags, streamPropInfo *spi);
void addReplyStreamID(client *c, streamID *id);
robj *createObjectFromStreamID(streamID *id);

/* The group layer. */
streamCG *streamCreateCG(stream *s, const char *name, size_t namelen, streamID *id);
streamCG *streamLookupCG(stream *s, sds groupname);
streamConsumer *streamLookupConsumer(streamCG *cg, sds name, int flags, int *created);
uint64_t streamDelConsumer(streamCG *cg, sds name);
streamNACK *streamCreateNACK(streamConsumer *consumer);
void streamFreeCG(streamCG *cg);
void streamFreeNACK(streamNACK *na);
void streamFreeConsumer(streamConsumer *sc);

/* Served by handleClientsBlockedOnKeys for a ready stream key: every reader
 * of rl->key that the stream can now serve, in waiting order. Weak: the
 * blocking code tests the address in builds without this module. */
__attribute__((weak)) void serveClientsBlockedOnStreamKey(robj *o, readyList *rl);

void xaddCommand(client *c);
void xrangeCommand(client *c);
void xrevrangeCommand(client *c);
void xlenCommand(client *c);
void xreadCommand(client *c);
void xgroupCommand(client *c);
void xsetidCommand(client *c);
void xackCommand(client *c);
void xpendingCommand(client *c);
void xclaimCommand(client *c);
void xautoclaimCommand(client *c);
void xinfoCommand(client *c);
void xdelCommand(client *c);
void xtrimCommand(client *c);
