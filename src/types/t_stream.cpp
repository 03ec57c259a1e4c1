/* Streams: see t_stream.h for the value's layout and guarantees.
 *
 * Node layout (every number goes through the listpack's integer rule):
 *   master: count deleted N field_1 .. field_N 0
 *   entry:  flags ms-diff seq-diff [n field value ...| value_1 .. value_N] lp-count
 * The ID differences are taken modulo 2^64 and stored as signed numbers. */
#include "types/t_stream.h"

#include <strings.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "base/util.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "net/monotonic.h"
#include "types/timeout.h"

namespace {

/* The biggest single entry (fields and values together). */
constexpr uint64_t STREAM_ENTRY_MAX_BYTES = 1ULL << 30;
/* Node byte limit when the configuration says 0 or more than this. */
constexpr size_t STREAM_NODE_BYTES_CEILING = 1ULL << 30;
/* Initial allocation of a new node. */
constexpr size_t STREAM_LISTPACK_MAX_PRE_ALLOCATE = 4096;

// The widest possible bounds. They serve as defaults when an iterator is given no start or end, as
// the values of "-" and "+" in the non-strict parser, and as the initial last_id of a new stream.
const streamID STREAM_ID_MIN = {0, 0};
const streamID STREAM_ID_MAX = {UINT64_MAX, UINT64_MAX};

/* A stored number that must be an integer: anything else is corruption. */
int64_t lpGetInteger(unsigned char *p) {
    // Every number in a node's layout was written as an integer, so a non-integer element here
    // means the node is damaged. The assert stops the server rather than letting a walk continue
    // on a wrong count or offset.
    long long v;
    int ok = lpGetIntegerValue(p, &v);
    serverAssert(ok);
    return v;
}

/* The bytes of a string argument (integer-encoded objects printed into buf). */
const char *objBytes(const robj *o, char *buf, size_t bufsize, size_t *len) {
    // sds-encoded objects hand back a pointer into their own string with no copy. Otherwise ptr
    // holds the integer itself, and its decimal text is written into buf. The result may therefore
    // point into buf, so buf must outlive every use of it.
    if (sdsEncodedObject(o)) {
        *len = sdslen((sds)o->ptr);
        return (const char *)o->ptr;
    }
    *len = (size_t)ll2string(buf, bufsize, (long)o->ptr);
    return buf;
}

/* An argument as a listpack element (buf holds an integer object's text). */
lpEntryArg lpArgOf(const robj *o, std::array<char, LONG_STR_SIZE> &buf) {
    // The returned element points either into the object's sds or into buf. buf must stay alive
    // until the batch append that consumes it, which is why streamAppendItem keeps one buffer per
    // argument. Integer elements elsewhere in this file are built as {nullptr, 0, value} instead.
    size_t len;
    const char *p = objBytes(o, buf.data(), buf.size(), &len);
    return {(const unsigned char *)p, (uint32_t)len, 0};
}

/* 1 when the listpack element at p holds exactly the bytes of o. */
bool lpEqualsObject(unsigned char *p, const robj *o) {
    // Compares text, not encodings. lpGet renders an integer-stored element into intbuf as
    // decimal, so a field stored as the integer 10 equals an argument "10", whether that argument
    // is sds- or integer-encoded.
    char buf[LONG_STR_SIZE];
    size_t len;
    const char *s = objBytes(o, buf, sizeof(buf), &len);
    unsigned char intbuf[LP_INTBUF_SIZE];
    int64_t elen;
    unsigned char *e = lpGet(p, &elen, intbuf);
    return (size_t)elen == len && memcmp(e, s, len) == 0;
}

size_t streamNodeMaxBytes() {
    // 0 and anything above the ceiling both mean 1 GiB. For example, a configured 0 gives 1<<30,
    // while 4096 stays 4096.
    size_t b = server.stream_node_max_bytes;
    return (b == 0 || b > STREAM_NODE_BYTES_CEILING) ? STREAM_NODE_BYTES_CEILING : b;
}

/* The first or last entry ID of a node (deleted or not). */
void lpGetEdgeStreamID(unsigned char *lp, int first, const streamID *master_id, streamID *edge_id) {
    unsigned char *p;
    if (first) {
        p = lpFirst(lp);                  /* count */
        p = lpNext(lp, p);                /* deleted */
        p = lpNext(lp, p);                /* N */
        int64_t n = lpGetInteger(p);
        // Starting on N, n+1 steps pass the n master fields and the 0 terminator. With n = 2, the
        // steps go field_1, field_2, terminator.
        for (int64_t j = 0; j <= n; j++) p = lpNext(lp, p); /* fields and the terminator */
        p = lpNext(lp, p);                /* flags */
    } else {
        // lp-count equals the number of elements in its entry before itself. Stepping back that
        // many lands on the entry's flags. For a same-fields entry with 2 values, lp-count is 5:
        // value_2, value_1, seq-diff, ms-diff, flags.
        p = lpLast(lp); /* lp-count */
        int64_t back = lpGetInteger(p);
        while (back--) p = lpPrev(lp, p);
    }
    p = lpNext(lp, p);
    // The diffs were stored as signed casts of a modulo-2^64 subtraction, so an unsigned add
    // restores the ID. For example, master seq 7 plus a stored -7 gives seq 0.
    edge_id->ms = master_id->ms + (uint64_t)lpGetInteger(p);
    p = lpNext(lp, p);
    edge_id->seq = master_id->seq + (uint64_t)lpGetInteger(p);
}

} // namespace

/* ------------------------------------------------------------------------ */
/* IDs                                                                      */
/* ------------------------------------------------------------------------ */

void streamEncodeID(void *buf, const streamID *id) {
    // Big-endian ms followed by big-endian seq makes memcmp order equal to ID order. Tree keys,
    // range checks and seeks all depend on this. 1-0 encodes as seven zero bytes, a 1, then eight
    // zero bytes.
    unsigned char *b = (unsigned char *)buf;
    for (int i = 0; i < 8; i++) {
        b[i] = (unsigned char)(id->ms >> (56 - 8 * i));
        b[8 + i] = (unsigned char)(id->seq >> (56 - 8 * i));
    }
}

void streamDecodeID(const void *buf, streamID *id) {
    const unsigned char *b = (const unsigned char *)buf;
    // The inverse of streamEncodeID. The 16 bytes are read back most significant first, into ms
    // and then seq.
    id->ms = id->seq = 0;
    for (int i = 0; i < 8; i++) {
        id->ms = (id->ms << 8) | b[i];
        id->seq = (id->seq << 8) | b[8 + i];
    }
}

int streamCompareID(const streamID *a, const streamID *b) {
    // Orders by ms first and uses seq only to break ties, so 5-9 sorts before 6-0.
    if (a->ms > b->ms) return 1;
    if (a->ms < b->ms) return -1;
    if (a->seq > b->seq) return 1;
    if (a->seq < b->seq) return -1;
    return 0;
}

int streamIncrID(streamID *id) {
    // A full seq carries into ms: 5-UINT64_MAX becomes 6-0. Only the largest ID has no successor.
    // It wraps to 0-0 and reports C_ERR, and exclusive-range parsing turns that into an error
    // reply.
    if (id->seq == UINT64_MAX) {
        if (id->ms == UINT64_MAX) {
            id->ms = id->seq = 0; /* wrapped: callers treat it as the end */
            return C_ERR;
        }
        id->ms++;
        id->seq = 0;
    } else {
        id->seq++;
    }
    return C_OK;
}

// The mirror of streamIncrID. 6-0 becomes 5-UINT64_MAX, and 0-0 has no predecessor, so it becomes
// the largest ID and returns C_ERR.
int streamDecrID(streamID *id) {
    if (id->seq == 0) {
        if (id->ms == 0) {
            id->ms = id->seq = UINT64_MAX;
            return C_ERR;
        }
        id->ms--;
        id->seq = UINT64_MAX;
    } else {
        id->seq--;
    }
    return C_OK;
}

namespace {
/* "ms-seq" into buf (at least 2 * 21 bytes); returns the length. */
size_t streamFormatID(char *buf, const streamID *id) {
    /* Consecutive IDs mostly share their millisecond. */
    static uint64_t last_ms = 0;
    // 21 bytes fit the 20 digits of UINT64_MAX plus the terminator. The cached text is reused
    // while consecutive IDs keep the same ms.
    static char last_ms_text[21] = "0";
    static size_t last_ms_len = 1;
    // Only a change of millisecond pays for a new conversion, so formatting many entries from one
    // millisecond converts ms once.
    if (id->ms != last_ms) {
        last_ms_len = (size_t)ull2string(last_ms_text, sizeof(last_ms_text), id->ms);
        last_ms = id->ms;
    }
    memcpy(buf, last_ms_text, last_ms_len);
    size_t len = last_ms_len;
    buf[len++] = '-';
    // The seq digits go right after the '-'. buf therefore needs room for the ms text, the dash
    // and 21 more bytes; the callers here pass 48.
    len += (size_t)ull2string(buf + len, 21, id->seq);
    return len;
}
} // namespace

void addReplyStreamID(client *c, streamID *id) {
    // 48 bytes covers the 20-digit ms, the dash and the 21 bytes given to the seq conversion.
    char buf[48];
    addReplyBulkCBuffer(c, buf, streamFormatID(buf, id));
}

robj *createObjectFromStreamID(streamID *id) {
    char buf[48];
    return createStringObject(buf, streamFormatID(buf, id));
}

int streamGenericParseIDOrReply(client *c, const robj *o, streamID *id, uint64_t missing_seq, int strict) {
    // IDs longer than 127 bytes are refused before copying. That is far above any valid text,
    // whose longest form is 41 characters.
    char buf[128];
    size_t len;
    char ibuf[LONG_STR_SIZE];
    const char *s = objBytes(o, ibuf, sizeof(ibuf), &len);
    // Parsing works on a NUL-terminated copy, because the '-' is overwritten in place to split ms
    // from seq.
    if (len > sizeof(buf) - 1) goto invalid;
    /* An embedded NUL would cut the number short: refuse it. */
    if (memchr(s, '\0', len)) goto invalid;
    memcpy(buf, s, len);
    buf[len] = '\0';

    // Only the non-strict form accepts a bare "-" or "+", as the smallest or largest ID. Strict
    // callers (XADD, XDEL, XACK, group creation) need a concrete ID.
    if (!strict && len == 1 && (buf[0] == '-' || buf[0] == '+')) {
        *id = buf[0] == '-' ? STREAM_ID_MIN : STREAM_ID_MAX;
        return C_OK;
    }
    {
        // The split happens at the first '-'. "5-3" gives ms "5" and seq "3", and "-5" leaves an
        // empty ms, which is refused.
        char *dot = strchr(buf, '-');
        if (dot) *dot = '\0';
        unsigned long long ms, seq;
        if (buf[0] == '\0' || !string2ull(buf, &ms)) goto invalid;
        if (dot) {
            // A trailing dash, as in "5-", is refused. A missing seq part is not refused: it takes
            // missing_seq instead.
            if (dot[1] == '\0' || !string2ull(dot + 1, &seq)) goto invalid;
        } else {
            // missing_seq lets range ends cover a whole millisecond. "5" parses as 5-0 for a start
            // (0), but as 5-UINT64_MAX for an end (UINT64_MAX).
            seq = missing_seq;
        }
        id->ms = ms;
        id->seq = seq;
        return C_OK;
    }

invalid:
    // A null client means a silent probe: XCLAIM uses it to find where its ID list ends without
    // replying an error.
    if (c) addReplyError(c, "Invalid stream ID specified as stream command argument");
    return C_ERR;
}

// Non-strict and silent: a bare ms gets seq 0, "-" and "+" are accepted, and nothing is replied on
// failure.
int streamParseID(const robj *o, streamID *id) { return streamGenericParseIDOrReply(nullptr, o, id, 0, 0); }

int streamParseIDOrReply(client *c, robj *o, streamID *id, uint64_t missing_seq) {
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 0);
}

// Strict: "-" and "+" are refused. A bare ms still takes missing_seq.
int streamParseStrictIDOrReply(client *c, robj *o, streamID *id, uint64_t missing_seq) {
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 1);
}

int streamParseIntervalIDOrReply(client *c, robj *o, streamID *id, int *exclude, uint64_t missing_seq) {
    // A null exclude pointer disables the '(' syntax entirely, so such an argument goes to the
    // non-strict parser unchanged.
    if (exclude) *exclude = 0;
    // Only sds strings can begin with '('; an integer-encoded argument is never exclusive. A lone
    // "(" is too short to qualify and fails later as an ordinary ID.
    if (exclude && sdsEncodedObject(o) && sdslen((sds)o->ptr) > 1 && ((char *)o->ptr)[0] == '(') {
        *exclude = 1;
        robj tmp;
        // The rest after '(' is parsed strictly, so "(-" and "(+" are rejected. The temporary sds
        // is freed right after parsing, whatever the result.
        initStaticStringObject(tmp, sdsnewlen((char *)o->ptr + 1, sdslen((sds)o->ptr) - 1));
        int ret = streamGenericParseIDOrReply(c, &tmp, id, missing_seq, 1);
        sdsfree((sds)tmp.ptr);
        return ret;
    }
    // No '(' prefix: the argument is an inclusive bound, and "-" and "+" are allowed.
    return streamGenericParseIDOrReply(c, o, id, missing_seq, 0);
}

/* ------------------------------------------------------------------------ */
/* The stream value                                                         */
/* ------------------------------------------------------------------------ */

stream *streamNew(void) {
    // An empty stream with no nodes, no groups, last_id 0-0 and no cached last node. The first
    // append finds the tree empty and opens a fresh node.
    stream *s = (stream *)zmalloc(sizeof(*s));
    s->rax = raxNew();
    s->length = 0;
    s->last_id = STREAM_ID_MIN;
    s->cgroups = nullptr;
    s->last_node = nullptr;
    return s;
}

namespace {
/* The node under key is about to be removed, replaced or reallocated by
 * something other than an append. */
void streamForgetLastNode(stream *s, const unsigned char *key) {
    // last_node caches the tree's last listpack for appends. Any removal, replacement or
    // reallocation outside streamAppendItem must clear the cache; otherwise the next append would
    // write through a stale pointer.
    if (s->last_node && memcmp(key, s->last_node_key, sizeof(s->last_node_key)) == 0) s->last_node = nullptr;
}

/* The tree's last node (null when empty) and its key. */
unsigned char *streamSeekLastNode(stream *s, unsigned char *key) {
    // Tree keys are the 16-byte encoded master IDs, so the "$" seek followed by one raxNext yields
    // the node with the greatest master ID.
    unsigned char *lp = nullptr;
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "$", nullptr, 0);
    if (raxNext(&ri)) {
        serverAssert(ri.key_len == 16);
        lp = (unsigned char *)ri.data;
        memcpy(key, ri.key, 16);
    }
    raxStop(&ri);
    return lp;
}
} // namespace

void freeStream(stream *s) {
    // Node listpacks are owned by the tree and each group owns its pending list and consumers, so
    // each callback frees one kind of record.
    raxFreeWithCallback(s->rax, [](void *lp) { lpFree((unsigned char *)lp); });
    if (s->cgroups) raxFreeWithCallback(s->cgroups, [](void *cg) { streamFreeCG((streamCG *)cg); });
    zfree(s);
}

unsigned long streamLength(const robj *subject) { return ((const stream *)subject->ptr)->length; }

int streamAppendItem(stream *s, robj **argv, int64_t numfields, streamID *added_id, streamID *use_id) {
    streamID id;
    // A caller-chosen ID must be strictly greater than last_id. EDOM tells the caller which error
    // message to reply.
    if (use_id) {
        if (streamCompareID(use_id, &s->last_id) <= 0) {
            errno = EDOM;
            return C_ERR;
        }
        id = *use_id;
    } else {
        /* The command's own instant, as for expiry: no clock read per entry. */
        uint64_t ms = (uint64_t)(server.fixed_time_expire ? server.mstime.load(std::memory_order_relaxed) : mstime());
        // A clock ahead of last_id starts a new millisecond at seq 0. Otherwise the ID continues
        // from last_id: with last_id 1000-5, a clock reading 1000 or 999 both give 1000-6.
        if (ms > s->last_id.ms) {
            id = {ms, 0};
        } else {
            /* The clock did not move (or went back): continue after last_id. */
            id = s->last_id;
            // Only last_id UINT64_MAX-UINT64_MAX has no successor.
            if (streamIncrID(&id) == C_ERR) {
                errno = EDOM;
                return C_ERR;
            }
        }
    }

    /* Text of integer-encoded arguments, kept for the appends below. */
    std::array<char, LONG_STR_SIZE> localbufs[16];
    // Each argument gets its own buffer, because the listpack elements built below point into
    // these buffers until lpBatchAppend copies them. Up to 16 arguments (8 field/value pairs) stay
    // on the stack; more go to the heap.
    std::vector<std::array<char, LONG_STR_SIZE>> heapbufs;
    std::array<char, LONG_STR_SIZE> *bufs = localbufs;
    if (numfields * 2 > 16) {
        heapbufs.resize((size_t)numfields * 2);
        bufs = heapbufs.data();
    }
    uint64_t totelelen = 0;
    // The total counts integer-encoded arguments by the length of their decimal text, the same
    // bytes that lpArgOf later hands to the listpack.
    for (int64_t i = 0; i < numfields * 2; i++) {
        size_t len;
        objBytes(argv[i], bufs[i].data(), LONG_STR_SIZE, &len);
        totelelen += len;
    }
    // ERANGE lets the caller reply "too large" instead of the ID error.
    if (totelelen > STREAM_ENTRY_MAX_BYTES) {
        errno = ERANGE;
        return C_ERR;
    }

    /* The last node, unless it is full. */
    unsigned char *lp = nullptr;
    unsigned char nodekey[16];
    streamID master_id;
    // The cached node spares a tree seek per append. Address-sanitizer builds check that the cache
    // still matches the tree's real last node and key.
    if (s->last_node) {
        lp = s->last_node;
        memcpy(nodekey, s->last_node_key, sizeof(nodekey));
#if defined(__SANITIZE_ADDRESS__)
        unsigned char treekey[16];
        serverAssert(streamSeekLastNode(s, treekey) == lp && memcmp(treekey, nodekey, sizeof(nodekey)) == 0);
#endif
    } else if (raxSize(s->rax)) {
        // No valid cache but the tree has nodes, for example after a trim or delete cleared the
        // cache: find the last node by seeking.
        lp = streamSeekLastNode(s, nodekey);
    }

    // A stream_node_max_entries of 0 disables the entry limit below. The byte limit always
    // applies, through this clamped value.
    size_t node_max_bytes = streamNodeMaxBytes();
    /* The master entry's live and deleted counts, walked to once. */
    unsigned char *pcount = nullptr, *pdeleted = nullptr;
    if (lp) {
        // The check uses the node's current size plus the raw bytes of the new fields and values.
        // For example, with a 4096 limit, a 4000-byte node and 100 new bytes, 4100 >= 4096 and a
        // new node is opened.
        if (lpBytes(lp) + totelelen >= node_max_bytes) {
            lp = nullptr;
        } else if (server.stream_node_max_entries) {
            pcount = lpFirst(lp);
            pdeleted = lpNext(lp, pcount);
            // Deleted entries still occupy the node, so they count toward the entry limit. With a
            // limit of 100, a node of 90 live and 10 deleted entries is full.
            int64_t count = lpGetInteger(pcount) + lpGetInteger(pdeleted);
            if (count >= server.stream_node_max_entries) {
                /* Closed for good: give back the slack. */
                unsigned char *shrunk = lpShrinkToFit(lp);
                // lpShrinkToFit may reallocate the node, so the tree must learn the new address.
                // The cache is overwritten at the end with the node this append uses.
                if (shrunk != lp) raxInsert(s->rax, nodekey, sizeof(nodekey), shrunk, nullptr);
                lp = nullptr;
            }
        }
    }

    int flags = STREAM_ITEM_FLAG_NONE;
    unsigned char *node_in_tree; /* what the tree holds for nodekey */
    if (lp == nullptr) {
        // A new node's master ID is this entry's own ID, so its first entry stores the diffs 0 and
        // 0. Its tree key is that ID encoded.
        master_id = id;
        streamEncodeID(nodekey, &id);
        size_t prealloc = STREAM_LISTPACK_MAX_PRE_ALLOCATE;
        // Preallocation never exceeds a configured node byte limit smaller than 4096.
        if (server.stream_node_max_bytes > 0 && server.stream_node_max_bytes < prealloc)
            prealloc = server.stream_node_max_bytes;
        lp = lpNew(prealloc);
        lpEntryArg master_local[16];
        std::vector<lpEntryArg> master_heap;
        lpEntryArg *master = master_local;
        // The master entry has numfields + 4 elements: count, deleted, N, the N field names and
        // the 0 terminator.
        if ((size_t)numfields + 4 > 16) {
            master_heap.resize((size_t)numfields + 4);
            master = master_heap.data();
        }
        size_t m = 0;
        // The count starts at 1 because it already includes the entry appended below, so a new
        // node needs no separate increment.
        master[m++] = {nullptr, 0, 1}; /* count */
        master[m++] = {nullptr, 0, 0}; /* deleted */
        master[m++] = {nullptr, 0, numfields};
        for (int64_t i = 0; i < numfields; i++) master[m++] = lpArgOf(argv[i * 2], bufs[i * 2]);
        // The 0 terminator is what reverse iteration reads as a lp-count of 0. It marks the point
        // where the walk back has passed the node's first entry.
        master[m++] = {nullptr, 0, 0}; /* master terminator */
        lp = lpBatchAppend(lp, master, m);
        serverAssert(lp != nullptr);
        raxInsert(s->rax, nodekey, sizeof(nodekey), lp, nullptr);
        node_in_tree = lp;
        // A new node takes its master fields from this entry, so the entry trivially matches them.
        flags |= STREAM_ITEM_FLAG_SAMEFIELDS;
    } else {
        node_in_tree = lp;
        // An existing node's master ID is read back from its tree key, not from the entry being
        // appended.
        streamDecodeID(nodekey, &master_id);
        if (!pcount) {
            pcount = lpFirst(lp);
            pdeleted = lpNext(lp, pcount);
        }
        unsigned char *p = lpNext(lp, pdeleted); /* N */
        int64_t master_fields = lpGetInteger(p);
        // Same-fields needs the same number of fields and the same names in the same order. A
        // match drops the field names from the entry, which then stores only values. After the
        // comparison, pcount is rewritten to count + 1; that rewrite may move the node, so it
        // comes after the walk that held pointers into it.
        if (master_fields == numfields) {
            bool same = true;
            for (int64_t i = 0; i < numfields && same; i++) {
                p = lpNext(lp, p);
                same = lpEqualsObject(p, argv[i * 2]);
            }
            if (same) flags |= STREAM_ITEM_FLAG_SAMEFIELDS;
        }
        /* Last, as it may move the node. */
        lp = lpReplaceInteger(lp, &pcount, lpGetInteger(pcount) + 1);
    }

    /* The whole entry in one append: the node grows once. */
    const bool same = flags & STREAM_ITEM_FLAG_SAMEFIELDS;
    lpEntryArg local[16];
    std::vector<lpEntryArg> heap;
    // A same-fields entry has flags, ms-diff, seq-diff, N values and lp-count, for N + 4 elements.
    // Otherwise it has flags, two diffs, n, 2n fields and values, and lp-count, for 2n + 5. With 2
    // fields that is 6 or 9.
    size_t nargs = (size_t)(same ? numfields + 4 : numfields * 2 + 5);
    lpEntryArg *args = local;
    if (nargs > 16) {
        heap.resize(nargs);
        args = heap.data();
    }
    size_t k = 0;
    args[k++] = {nullptr, 0, flags};
    // The diffs are taken modulo 2^64 and cast to signed. With master 1000-7 and ID 1001-0, the
    // ms-diff is 1 and the seq-diff is 0 - 7, stored as -7.
    args[k++] = {nullptr, 0, (long long)(id.ms - master_id.ms)};
    args[k++] = {nullptr, 0, (long long)(id.seq - master_id.seq)};
    if (!same) args[k++] = {nullptr, 0, numfields};
    for (int64_t i = 0; i < numfields; i++) {
        if (!same) args[k++] = lpArgOf(argv[i * 2], bufs[i * 2]);
        args[k++] = lpArgOf(argv[i * 2 + 1], bufs[i * 2 + 1]);
    }
    // The lp-count excludes itself. It lets reverse iteration and lpGetEdgeStreamID jump from an
    // entry's end back to its flags. For 2 same-fields values it is 5; for 2 differing pairs it is
    // 8.
    args[k++] = {nullptr, 0, same ? 3 + numfields : 4 + numfields * 2}; /* lp-count */
    unsigned char *grown = lpBatchAppend(lp, args, k);
    serverAssert(grown != nullptr); /* entries and nodes stay far below the listpack limit */
    // Both the master-count rewrite and the append may have reallocated the node. The tree is
    // updated only when the final address differs from what it holds.
    if (grown != node_in_tree) raxInsert(s->rax, nodekey, sizeof(nodekey), grown, nullptr);
    // The node just appended to becomes the cached last node for the next append.
    s->last_node = grown;
    memcpy(s->last_node_key, nodekey, sizeof(nodekey));

    s->length++;
    // last_id only grows here. XSETID is the only command in this file that sets it directly.
    s->last_id = id;
    if (added_id) *added_id = id;
    return C_OK;
}

int64_t streamTrim(stream *s, streamAddTrimArgs *args) {
    // TRIM_STRATEGY_NONE removes nothing and returns 0, so callers need no check of their own.
    if (args->trim_strategy == TRIM_STRATEGY_NONE) return 0;
    const bool by_len = args->trim_strategy == TRIM_STRATEGY_MAXLEN;
    // A negative maxlen behaves as 0, meaning trim everything when the trim is exact.
    const uint64_t maxlen = args->maxlen < 0 ? 0 : (uint64_t)args->maxlen;
    // A limit of 0 means no cap on how many entries this call may remove.
    const long long limit = args->limit;

    raxIterator ri;
    raxStart(&ri, s->rax);
    // Trimming always works from the oldest node forwards.
    raxSeek(&ri, "^", nullptr, 0);
    int64_t deleted = 0;
    while (raxNext(&ri)) {
        // MAXLEN is met: stop before touching another node.
        if (by_len && s->length <= maxlen) break;

        unsigned char *lp = (unsigned char *)ri.data;
        unsigned char nodekey[16];
        serverAssert(ri.key_len == sizeof(nodekey));
        memcpy(nodekey, ri.key, sizeof(nodekey));
        streamID master_id;
        streamDecodeID(nodekey, &master_id);

        unsigned char *p = lpFirst(lp);
        // Only the live count matters here; deleted entries do not count toward the length.
        int64_t entries = lpGetInteger(p);
        // LIMIT is applied per whole node. With limit 100 and 80 already removed, a next node of
        // 30 stops the trim.
        if (limit && deleted + entries > limit) break;

        bool remove_node;
        if (by_len) {
            // A node goes whole only if the stream would still be at or above maxlen without it.
            // With length 250 and maxlen 200, a 40-entry node goes (210 remain). Once length is
            // 210, the next 40-entry node stays (170 < 200) and is trimmed entry by entry below.
            remove_node = s->length - (uint64_t)entries >= maxlen;
        } else {
            streamID last;
            // For MINID, the node's physical last entry decides, deleted or not. The whole node
            // goes only when even that entry is below minid.
            lpGetEdgeStreamID(lp, 0, &master_id, &last);
            remove_node = streamCompareID(&last, &args->minid) < 0;
        }
        if (remove_node) {
            // The node is about to be freed, so any cached pointer to it must go first.
            streamForgetLastNode(s, nodekey);
            lpFree(lp);
            raxRemove(s->rax, nodekey, sizeof(nodekey), nullptr);
            // Removing a key invalidates the iterator's position. Re-seeking at the removed key
            // with ">=" lands on the next node.
            raxSeek(&ri, ">=", nodekey, sizeof(nodekey));
            s->length -= (uint64_t)entries;
            deleted += entries;
            continue;
        }
        // Approximate trims stop at node granularity and may keep more entries than asked; the
        // exact threshold is propagated separately.
        if (args->approx_trim) break;

        /* Flag entries of this node until the threshold is met. */
        streamForgetLastNode(s, nodekey);
        // From here one node is trimmed in place, by flagging entries. The cache was cleared just
        // before, since the master counts are rewritten at the end and may move the node.
        int64_t flagged = 0;
        p = lpNext(lp, p); /* deleted */
        p = lpNext(lp, p); /* N */
        int64_t master_fields = lpGetInteger(p);
        // Starting on N, the walk passes the master fields and the 0 terminator, as in
        // lpGetEdgeStreamID.
        for (int64_t j = 0; j <= master_fields; j++) p = lpNext(lp, p); /* fields, terminator */
        p = lpNext(lp, p); /* first entry's flags */
        while (p) {
            unsigned char *pflags = p;
            int64_t flags = lpGetInteger(p);
            p = lpNext(lp, p);
            streamID cur;
            cur.ms = master_id.ms + (uint64_t)lpGetInteger(p);
            p = lpNext(lp, p);
            cur.seq = master_id.seq + (uint64_t)lpGetInteger(p);
            // The walk stops at the first entry that already satisfies the threshold: length down
            // to maxlen, or an ID at or above minid. Entries are in ID order, so none after it
            // need flagging.
            if (by_len ? s->length <= maxlen : streamCompareID(&cur, &args->minid) >= 0) break;
            // Entries that are already deleted are walked past without being counted again.
            if (!(flags & STREAM_ITEM_FLAG_DELETED)) {
                /* Flags 0..3 keep their one-byte size: the node does not move. */
                lp = lpReplaceInteger(lp, &pflags, flags | STREAM_ITEM_FLAG_DELETED);
                flagged++;
                s->length--;
                deleted++;
            }
            /* Past the rest of this entry: its fields, then lp-count. */
            p = lpNext(lp, pflags);
            // The walk goes from flags through ms-diff to the element after seq-diff. That element
            // is value_1 for a same-fields entry, or the field count n otherwise.
            p = lpNext(lp, p);
            p = lpNext(lp, p);
            int64_t rest;
            // A same-fields entry has master_fields values and no n. The loop's rest + 1 steps go
            // from value_1 past the last value and lp-count, and land on the next entry's flags.
            if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
                rest = master_fields;
            } else {
                // Here p is on n, so there are 2n elements. After this step p is on field_1, and
                // 2n + 1 steps pass the fields, values and lp-count. With n = 1: value, lp-count,
                // next flags.
                rest = lpGetInteger(p) * 2; /* p is on the field count */
                p = lpNext(lp, p);
            }
            // At the node's last entry the final step returns null, which ends the loop.
            for (int64_t j = 0; j <= rest; j++) p = lpNext(lp, p); /* values, lp-count, next flags */
        }

        // The master count is rewritten after flagging, because flag rewrites keep their size
        // while these two counts may not.
        p = lpFirst(lp);
        int64_t count = lpGetInteger(p) - flagged;
        // A node whose every entry is flagged is freed, as streamIteratorRemoveEntry frees a node
        // on its last live entry, so no empty node stays in the tree.
        if (count == 0) {
            /* Only flagged entries remain: the node goes, as a delete would free it. */
            lpFree(lp);
            raxRemove(s->rax, nodekey, sizeof(nodekey), nullptr);
        } else {
            // Live count down by flagged, deleted count up by the same amount. The first rewrite
            // may move the node, so p is taken from it afresh.
            lp = lpReplaceInteger(lp, &p, count);
            p = lpNext(lp, p);
            lp = lpReplaceInteger(lp, &p, lpGetInteger(p) + flagged);
            // The tree is given the node's address again, in case either rewrite reallocated it.
            raxInsert(s->rax, nodekey, sizeof(nodekey), lp, nullptr);
        }
        // Only one node is ever partly trimmed: by now the threshold has been met or the node's
        // entries are all flagged.
        break;
    }
    raxStop(&ri);
    return deleted;
}

int64_t streamTrimByLength(stream *s, long long maxlen, int approx) {
    streamAddTrimArgs args{};
    args.trim_strategy = TRIM_STRATEGY_MAXLEN;
    args.approx_trim = approx;
    // The approximate cap is 100 times the entries-per-node setting. A setting of 0 gives a limit
    // of 0, which means no cap.
    args.limit = approx ? 100 * server.stream_node_max_entries : 0;
    args.maxlen = maxlen;
    return streamTrim(s, &args);
}

int64_t streamTrimByID(stream *s, streamID minid, int approx) {
    streamAddTrimArgs args{};
    args.trim_strategy = TRIM_STRATEGY_MINID;
    args.approx_trim = approx;
    // Same cap rule as streamTrimByLength.
    args.limit = approx ? 100 * server.stream_node_max_entries : 0;
    args.minid = minid;
    return streamTrim(s, &args);
}

/* ------------------------------------------------------------------------ */
/* Iteration                                                                */
/* ------------------------------------------------------------------------ */

void streamIteratorStart(streamIterator *si, stream *s, const streamID *start, const streamID *end, int rev) {
    // The bounds are kept encoded, so every range check in streamIteratorGetID is a 16-byte
    // memcmp.
    streamEncodeID(si->start_key, start ? start : &STREAM_ID_MIN);
    streamEncodeID(si->end_key, end ? end : &STREAM_ID_MAX);

    raxStart(&si->ri, s->rax);
    if (!rev) {
        // The entry equal to start may sit inside a node whose master ID is lower. So the seek
        // goes to the last node keyed at or below start. If every node starts after start,
        // iteration begins at the first node.
        if (start && (start->ms || start->seq)) {
            raxSeek(&si->ri, "<=", si->start_key, sizeof(si->start_key));
            if (raxEOF(&si->ri)) raxSeek(&si->ri, "^", nullptr, 0);
        } else {
            raxSeek(&si->ri, "^", nullptr, 0);
        }
    } else {
        // A reverse walk begins at the last node keyed at or below end. If all nodes start after
        // end, the seek finds nothing and the first raxPrev ends the iteration with no entries.
        if (end && (end->ms != UINT64_MAX || end->seq != UINT64_MAX)) {
            raxSeek(&si->ri, "<=", si->end_key, sizeof(si->end_key));
            /* Every node starts after the end: nothing to return. */
        } else {
            raxSeek(&si->ri, "$", nullptr, 0);
        }
    }
    si->stream = s;
    // A null lp makes the first streamIteratorGetID call load a node from the tree position set
    // above.
    si->lp = nullptr;
    si->lp_ele = nullptr;
    si->lp_flags = nullptr;
    si->rev_resume = nullptr;
    si->rev = rev;
}

// The result is 1 with *id and *numfields set, or 0 when the range is exhausted. After a 1, the
// caller may read exactly *numfields pairs with streamIteratorGetField before the next call.
int streamIteratorGetID(streamIterator *si, streamID *id, int64_t *numfields) {
    for (;;) {
        if (si->lp == nullptr) {
            // Moves to the next node (forwards) or the previous node (reverse) from the position
            // the seek left.
            if (!si->rev ? !raxNext(&si->ri) : !raxPrev(&si->ri)) return 0;
            serverAssert(si->ri.key_len == sizeof(streamID));
            streamDecodeID(si->ri.key, &si->master_id);
            si->lp = (unsigned char *)si->ri.data;
            si->lp_ele = lpFirst(si->lp);          /* count */
            si->lp_ele = lpNext(si->lp, si->lp_ele); /* deleted */
            si->lp_ele = lpNext(si->lp, si->lp_ele); /* N */
            // Same-fields entries have no field names of their own. The master's field count and
            // the position of its first field are kept for reading them.
            si->master_fields_count = lpGetInteger(si->lp_ele);
            si->lp_ele = lpNext(si->lp, si->lp_ele);
            si->master_fields_start = si->lp_ele;
            if (!si->rev) {
                /* Stop on the terminator: each step moves to the next entry. */
                for (int64_t j = 0; j < si->master_fields_count; j++) si->lp_ele = lpNext(si->lp, si->lp_ele);
            } else {
                // A reverse walk starts on the last entry's lp-count and works back through the
                // node.
                si->lp_ele = lpLast(si->lp); /* the last entry's lp-count */
            }
            // A new node clears any resume point saved in the previous node.
            si->rev_resume = nullptr;
        }

        for (;;) {
            if (!si->rev) {
                // Forwards, lp_ele is on the master terminator or on the previous entry's
                // lp-count, so one step reaches the next flags. Null means the node is done.
                si->lp_ele = lpNext(si->lp, si->lp_ele);
                if (si->lp_ele == nullptr) break;
            } else {
                // After a reverse hit the caller has walked lp_ele through the entry's fields. The
                // saved position restores the element just before that entry.
                if (si->rev_resume) {
                    si->lp_ele = si->rev_resume;
                    si->rev_resume = nullptr;
                }
                int64_t lp_count = lpGetInteger(si->lp_ele);
                // Reverse: a lp-count of 0 can only be the master terminator, so every entry of
                // this node has been visited.
                if (lp_count == 0) break; /* the master terminator: node done */
                while (lp_count--) si->lp_ele = lpPrev(si->lp, si->lp_ele);
            }

            // The flags position is kept for streamIteratorRemoveEntry and for reverse stepping.
            si->lp_flags = si->lp_ele;
            int flags = (int)lpGetInteger(si->lp_ele);
            si->lp_ele = lpNext(si->lp, si->lp_ele);
            streamID cur;
            // The entry's ID is master ID plus stored diffs, wrapping modulo 2^64.
            cur.ms = si->master_id.ms + (uint64_t)lpGetInteger(si->lp_ele);
            si->lp_ele = lpNext(si->lp, si->lp_ele);
            cur.seq = si->master_id.seq + (uint64_t)lpGetInteger(si->lp_ele);
            si->lp_ele = lpNext(si->lp, si->lp_ele);
            // The encoded form is compared with the encoded range bounds.
            unsigned char buf[16];
            streamEncodeID(buf, &cur);

            if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
                *numfields = si->master_fields_count;
            } else {
                *numfields = lpGetInteger(si->lp_ele);
                si->lp_ele = lpNext(si->lp, si->lp_ele);
            }
            // A negative field count would make the skips below underflow, so it is treated as
            // corruption.
            serverAssert(*numfields >= 0);

            // Deleted entries are walked past but never returned.
            if (!(flags & STREAM_ITEM_FLAG_DELETED)) {
                if (!si->rev) {
                    // Forwards, an entry below start is skipped. The first entry above end ends
                    // the whole iteration, since every later entry is larger still.
                    if (memcmp(buf, si->start_key, 16) >= 0) {
                        if (memcmp(buf, si->end_key, 16) > 0) return 0;
                        *id = cur;
                        si->entry_flags = flags;
                        // Each returned entry resets the master field cursor, so same-fields reads
                        // start at field_1.
                        si->master_fields_ptr = si->master_fields_start;
                        return 1;
                    }
                } else {
                    // In reverse the roles swap: entries above end are skipped, and the first one
                    // below start ends the iteration. The element before flags, the previous
                    // entry's lp-count or the master terminator, is saved as the resume point.
                    if (memcmp(buf, si->end_key, 16) <= 0) {
                        if (memcmp(buf, si->start_key, 16) < 0) return 0;
                        *id = cur;
                        si->entry_flags = flags;
                        si->master_fields_ptr = si->master_fields_start;
                        /* The caller walks the fields forwards; the next step
                         * starts from the lp-count before this entry. */
                        si->rev_resume = lpPrev(si->lp, si->lp_flags);
                        return 1;
                    }
                }
            }

            if (!si->rev) {
                // A non-returned forward entry is skipped: same-fields entries hold N values,
                // others 2N fields and values. lp_ele ends on lp-count, so the next step reaches
                // the next flags.
                int64_t skip = (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? *numfields : *numfields * 2;
                while (skip--) si->lp_ele = lpNext(si->lp, si->lp_ele); /* ends on lp-count */
            } else {
                // A non-returned reverse entry steps back to the element before its flags, which
                // the loop reads as the next lp-count.
                si->lp_ele = lpPrev(si->lp, si->lp_flags); /* the previous lp-count */
            }
        }
        // This node is finished; the outer loop loads the next one.
        si->lp = nullptr; /* next node */
    }
}

void streamIteratorGetField(streamIterator *si, unsigned char **fieldptr, unsigned char **valueptr,
                            int64_t *fieldlen, int64_t *valuelen) {
    // Each call consumes one field/value pair. The field comes from the master entry for
    // same-fields entries and from the entry itself otherwise; the value always comes from the
    // entry. Integer-stored elements are rendered into field_buf and value_buf, so the pointers
    // last only until the next call.
    if (si->entry_flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
        *fieldptr = lpGet(si->master_fields_ptr, fieldlen, si->field_buf);
        si->master_fields_ptr = lpNext(si->lp, si->master_fields_ptr);
    } else {
        *fieldptr = lpGet(si->lp_ele, fieldlen, si->field_buf);
        si->lp_ele = lpNext(si->lp, si->lp_ele);
    }
    *valueptr = lpGet(si->lp_ele, valuelen, si->value_buf);
    si->lp_ele = lpNext(si->lp, si->lp_ele);
}

void streamIteratorRemoveEntry(streamIterator *si, streamID *current) {
    // The node is rewritten or freed here, so a cached pointer to it is dropped first.
    streamForgetLastNode(si->stream, si->ri.key);
    unsigned char *lp = si->lp;
    int64_t flags = lpGetInteger(si->lp_flags);
    // Flags stay within 0..3, which keeps their one-byte size, so lp_flags still points at the
    // same element after the rewrite.
    lp = lpReplaceInteger(lp, &si->lp_flags, flags | STREAM_ITEM_FLAG_DELETED);

    unsigned char *p = lpFirst(lp);
    int64_t count = lpGetInteger(p);
    // A count of 1 means this was the node's last live entry, so the whole node is freed and
    // removed from the tree.
    if (count == 1) {
        lpFree(lp);
        raxRemove(si->stream->rax, si->ri.key, si->ri.key_len, nullptr);
    } else {
        // Live count down by one, deleted count up by one. The node is re-inserted only if either
        // rewrite moved it.
        lp = lpReplaceInteger(lp, &p, count - 1);
        p = lpNext(lp, p);
        lp = lpReplaceInteger(lp, &p, lpGetInteger(p) + 1);
        if (lp != si->lp) raxInsert(si->stream->rax, si->ri.key, si->ri.key_len, lp, nullptr);
    }
    // The stream shrinks by one entry whether or not the node was freed.
    si->stream->length--;

    /* The tree may have changed under the iterator: start again from here. */
    streamID start, end;
    // The iterator is restarted from the removed entry's ID towards the original far bound. The
    // removed entry is now flagged or gone, so the next call skips it and continues with its
    // neighbour.
    if (si->rev) {
        streamDecodeID(si->start_key, &start);
        end = *current;
    } else {
        start = *current;
        streamDecodeID(si->end_key, &end);
    }
    stream *s = si->stream;
    int rev = si->rev;
    // The tree may have lost a node, so the old rax iterator is stopped and a fresh one seeks
    // again.
    streamIteratorStop(si);
    streamIteratorStart(si, s, &start, &end, rev);
}

void streamIteratorStop(streamIterator *si) { raxStop(&si->ri); }

int streamDeleteItem(stream *s, streamID *id) {
    int deleted = 0;
    streamIterator si;
    // The iterator covers the single-ID range [id, id]. Only a live entry is found and removed, so
    // deleting the same ID twice counts once.
    streamIteratorStart(&si, s, id, id, 0);
    streamID myid;
    int64_t numfields;
    if (streamIteratorGetID(&si, &myid, &numfields)) {
        streamIteratorRemoveEntry(&si, &myid);
        deleted = 1;
    }
    streamIteratorStop(&si);
    return deleted;
}

// This returns the node's physical first or last entry, deleted or not. An empty stream gives the
// largest ID for "first" and 0-0 for "last".
void streamGetEdgeID(stream *s, int first, streamID *edge_id) {
    raxIterator ri;
    raxStart(&ri, s->rax);
    // Seeks the first node ("^") or the last node ("$"); the raxNext below then reads it.
    raxSeek(&ri, first ? "^" : "$", nullptr, 0);
    if (raxNext(&ri)) {
        streamID master_id;
        streamDecodeID(ri.key, &master_id);
        lpGetEdgeStreamID((unsigned char *)ri.data, first, &master_id, edge_id);
    } else {
        *edge_id = first ? STREAM_ID_MAX : STREAM_ID_MIN;
    }
    raxStop(&ri);
}

void streamLastValidID(stream *s, streamID *maxid) {
    streamIterator si;
    // A reverse iteration over the whole stream skips deleted entries, so the first hit is the
    // greatest live ID.
    streamIteratorStart(&si, s, nullptr, nullptr, 1);
    int64_t numfields;
    if (!streamIteratorGetID(&si, maxid, &numfields)) {
        // No live entry while the length is nonzero means the length and the nodes disagree, so
        // the server panics. An empty stream yields 0-0.
        if (s->length) serverPanic("Corrupt stream, length is %llu, but no max id", (unsigned long long)s->length);
        *maxid = STREAM_ID_MIN;
    }
    streamIteratorStop(&si);
}

/* ------------------------------------------------------------------------ */
/* Validation of nodes from outside                                         */
/* ------------------------------------------------------------------------ */

namespace {

/* A cursor over an already validated listpack that refuses to read past
 * the end instead of asserting. */
struct lpCursor {
    unsigned char *lp;
    unsigned char *p;
    // Failure is sticky: once a step or read fails, every later call also fails, so a chain of
    // checks can end in one test.
    bool ok = true;

    bool next() {
        if (!ok || p == nullptr) return ok = false;
        // lpValidateIntegrity has already checked every element, so stepping forward cannot run
        // past the buffer.
        p = lpNext(lp, p); /* safe: every entry was checked by the deep walk */
        if (p == nullptr) ok = false;
        return ok;
    }
    bool integer(int64_t *v) {
        long long x;
        // The read fails when the element is not an integer, where streamIteratorGetID would
        // instead assert.
        if (!ok || p == nullptr || !lpGetIntegerValue(p, &x)) return ok = false;
        *v = x;
        return true;
    }
};

} // namespace

int streamValidateListpackIntegrity(unsigned char *lp, size_t size, int deep) {
    // Without deep checking only the listpack header is validated. The stream layout below is
    // checked only in deep mode.
    if (!lpValidateIntegrity(lp, size, deep, nullptr, nullptr)) return 0;
    if (!deep) return 1;

    // A listpack with no elements cannot hold a master entry, so it is rejected.
    lpCursor c{lp, lpFirst(lp)};
    if (c.p == nullptr) return 0;
    int64_t count, deleted, master_fields, zero;
    // The node starts with count, deleted and N, in that order.
    if (!c.integer(&count) || !c.next() || !c.integer(&deleted) || !c.next() || !c.integer(&master_fields))
        return 0;
    // Negative counts are refused. Counts larger than the node's byte size are impossible, since
    // every element takes at least one byte, and refusing them bounds the loops below.
    if (count < 0 || deleted < 0 || master_fields < 0 || master_fields > (int64_t)size) return 0;
    // Live plus deleted entries are bounded by the byte size too. The unsigned sum cannot wrap,
    // since both parts are non-negative.
    if ((uint64_t)count + (uint64_t)deleted > size) return 0;
    for (int64_t j = 0; j < master_fields; j++)
        if (!c.next()) return 0;
    // The master entry must end with the 0 terminator that reverse iteration relies on.
    if (!c.next() || !c.integer(&zero) || zero != 0) return 0;

    /* The entries: exactly count + deleted of them, nothing after. */
    uint64_t entries = (uint64_t)count + (uint64_t)deleted;
    // Live entries are counted so they can be checked against the master's count.
    int64_t live = 0;
    for (uint64_t e = 0; e < entries; e++) {
        int64_t flags, msdiff, seqdiff, n, lp_count;
        if (!c.next() || !c.integer(&flags)) return 0;
        // Only the deleted and same-fields bits may be set in an entry's flags.
        if (flags & ~(int64_t)(STREAM_ITEM_FLAG_DELETED | STREAM_ITEM_FLAG_SAMEFIELDS)) return 0;
        if (!(flags & STREAM_ITEM_FLAG_DELETED)) live++;
        if (!c.next() || !c.integer(&msdiff)) return 0;
        if (!c.next() || !c.integer(&seqdiff)) return 0;
        int64_t elements;
        if (flags & STREAM_ITEM_FLAG_SAMEFIELDS) {
            n = master_fields;
            elements = master_fields;
        } else {
            // A differing-fields entry carries its own non-negative count n, bounded like the
            // master counts.
            if (!c.next() || !c.integer(&n) || n < 0 || n > (int64_t)size) return 0;
            elements = n * 2;
        }
        for (int64_t j = 0; j < elements; j++)
            if (!c.next()) return 0;
        if (!c.next() || !c.integer(&lp_count)) return 0;
        // The lp-count must equal the element count before it, because reverse iteration and
        // lpGetEdgeStreamID jump back by exactly that amount. For 3 same-fields values it must be
        // 6.
        int64_t want = (flags & STREAM_ITEM_FLAG_SAMEFIELDS) ? 3 + master_fields : 4 + n * 2;
        if (lp_count != want) return 0;
    }
    /* The master's live count is what deletion relies on to free the node. */
    if (live != count) return 0;
    // After the last counted entry the listpack must end; trailing elements are refused.
    return lpNext(lp, c.p) == nullptr;
}

/* ------------------------------------------------------------------------ */
/* Consumer groups                                                          */
/* ------------------------------------------------------------------------ */

streamNACK *streamCreateNACK(streamConsumer *consumer) {
    // A new pending record counts one delivery at the current time. Its consumer may be null, for
    // a forced XCLAIM or a copy, until it is assigned.
    streamNACK *nack = (streamNACK *)zmalloc(sizeof(*nack));
    nack->delivery_time = mstime();
    nack->delivery_count = 1;
    nack->consumer = consumer;
    return nack;
}

void streamFreeNACK(streamNACK *na) { zfree(na); }

void streamFreeConsumer(streamConsumer *sc) {
    // A consumer's list shares its records with the group's list, so only the tree is freed here.
    // The records are freed through the group.
    raxFree(sc->pel); /* the records belong to the group's list */
    sdsfree(sc->name);
    zfree(sc);
}

void streamFreeCG(streamCG *cg) {
    // Pending records go first, through the group's list; then each consumer frees its name and
    // its own tree.
    raxFreeWithCallback(cg->pel, [](void *na) { streamFreeNACK((streamNACK *)na); });
    raxFreeWithCallback(cg->consumers, [](void *sc) { streamFreeConsumer((streamConsumer *)sc); });
    zfree(cg);
}

streamCG *streamCreateCG(stream *s, const char *name, size_t namelen, streamID *id) {
    // The group table is created on first use, so a stream without groups keeps cgroups null.
    if (s->cgroups == nullptr) s->cgroups = raxNew();
    // A duplicate group name returns null and changes nothing.
    if (raxFind(s->cgroups, (const unsigned char *)name, namelen) != raxNotFound) return nullptr;
    streamCG *cg = (streamCG *)zmalloc(sizeof(*cg));
    cg->pel = raxNew();
    cg->consumers = raxNew();
    cg->last_id = *id;
    raxInsert(s->cgroups, (const unsigned char *)name, namelen, cg, nullptr);
    return cg;
}

streamCG *streamLookupCG(stream *s, sds groupname) {
    if (s->cgroups == nullptr) return nullptr;
    // Group names are raw bytes compared by length, so names containing NUL bytes are distinct
    // keys.
    void *cg = raxFind(s->cgroups, (unsigned char *)groupname, sdslen(groupname));
    return cg == raxNotFound ? nullptr : (streamCG *)cg;
}

streamConsumer *streamLookupConsumer(streamCG *cg, sds name, int flags, int *created) {
    // *created reports whether this call made the consumer.
    if (created) *created = 0;
    void *found = raxFind(cg->consumers, (unsigned char *)name, sdslen(name));
    streamConsumer *consumer;
    if (found == raxNotFound) {
        // SLC_NOCREAT turns a miss into a null result; otherwise the consumer is created with an
        // empty pending list.
        if (flags & SLC_NOCREAT) return nullptr;
        consumer = (streamConsumer *)zmalloc(sizeof(*consumer));
        consumer->name = sdsdup(name);
        consumer->pel = raxNew();
        consumer->seen_time = mstime();
        raxInsert(cg->consumers, (unsigned char *)name, sdslen(name), consumer, nullptr);
        if (created) *created = 1;
    } else {
        consumer = (streamConsumer *)found;
        // Without SLC_NO_REFRESH a lookup also counts as the consumer being seen now.
        if (!(flags & SLC_NO_REFRESH)) consumer->seen_time = mstime();
    }
    return consumer;
}

uint64_t streamDelConsumer(streamCG *cg, sds name) {
    // A missing consumer has nothing pending, so the reply is 0 and nothing changes.
    streamConsumer *consumer = streamLookupConsumer(cg, name, SLC_NOCREAT | SLC_NO_REFRESH, nullptr);
    if (consumer == nullptr) return 0;
    // The returned count is the number of pending entries dropped with the consumer.
    uint64_t retval = raxSize(consumer->pel);

    raxIterator ri;
    raxStart(&ri, consumer->pel);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        streamNACK *nack = (streamNACK *)ri.data;
        // Each record is removed from the group's list and freed. The consumer's tree is freed
        // afterwards with the consumer.
        raxRemove(cg->pel, ri.key, ri.key_len, nullptr);
        streamFreeNACK(nack);
    }
    raxStop(&ri);

    raxRemove(cg->consumers, (unsigned char *)name, sdslen(name), nullptr);
    streamFreeConsumer(consumer);
    return retval;
}

/* ------------------------------------------------------------------------ */
/* Copy and size                                                            */
/* ------------------------------------------------------------------------ */

robj *streamDup(robj *o) {
    serverAssert(o->type == OBJ_STREAM);
    stream *s = (stream *)o->ptr;
    // streamNew leaves the cached last node null, so the copy's first append seeks its own tree.
    stream *ns = streamNew();

    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        unsigned char *lp = (unsigned char *)ri.data;
        size_t bytes = lpBytes(lp);
        // Nodes are copied byte for byte; the same 16-byte keys point at the new buffers.
        unsigned char *copy = (unsigned char *)zmalloc(bytes);
        memcpy(copy, lp, bytes);
        raxInsert(ns->rax, ri.key, ri.key_len, copy, nullptr);
    }
    raxStop(&ri);
    ns->length = s->length;
    ns->last_id = s->last_id;

    if (s->cgroups) {
        raxIterator gi;
        raxStart(&gi, s->cgroups);
        raxSeek(&gi, "^", nullptr, 0);
        while (raxNext(&gi)) {
            streamCG *cg = (streamCG *)gi.data;
            // Group names are copied with their byte length. The new stream cannot hold a
            // duplicate, so a null result would be an inconsistency.
            streamCG *ncg = streamCreateCG(ns, (const char *)gi.key, gi.key_len, &cg->last_id);
            serverAssert(ncg != nullptr);

            raxIterator pi;
            raxStart(&pi, cg->pel);
            raxSeek(&pi, "^", nullptr, 0);
            while (raxNext(&pi)) {
                streamNACK *nack = (streamNACK *)pi.data;
                // Records are copied first with no owner. The consumer pass below links each one
                // to its owner.
                streamNACK *nn = streamCreateNACK(nullptr);
                nn->delivery_time = nack->delivery_time;
                nn->delivery_count = nack->delivery_count;
                raxInsert(ncg->pel, pi.key, pi.key_len, nn, nullptr);
            }
            raxStop(&pi);

            raxIterator ci;
            raxStart(&ci, cg->consumers);
            raxSeek(&ci, "^", nullptr, 0);
            while (raxNext(&ci)) {
                streamConsumer *consumer = (streamConsumer *)ci.data;
                // SLC_DEFAULT creates the consumer in the copy, and the line below then overwrites
                // the seen time the creation set.
                streamConsumer *nc = streamLookupConsumer(ncg, consumer->name, SLC_DEFAULT, nullptr);
                nc->seen_time = consumer->seen_time;
                raxIterator ei;
                raxStart(&ei, consumer->pel);
                raxSeek(&ei, "^", nullptr, 0);
                while (raxNext(&ei)) {
                    // Every ID a consumer owns must also be in its group's list. The copied record
                    // is found there, re-owned, and shared with the new consumer's tree.
                    void *nn = raxFind(ncg->pel, ei.key, ei.key_len);
                    serverAssert(nn != raxNotFound);
                    ((streamNACK *)nn)->consumer = nc;
                    raxInsert(nc->pel, ei.key, ei.key_len, nn, nullptr);
                }
                raxStop(&ei);
            }
            raxStop(&ci);
        }
        raxStop(&gi);
    }

    robj *no = createObject(OBJ_STREAM, ns);
    no->encoding = OBJ_ENCODING_STREAM;
    return no;
}

namespace {
/* A radix tree costs about one small node per element plus its record. */
size_t raxEstimate(rax *r, size_t per_element) {
    // An estimate rather than a measurement: per tree node, a node header, two pointers and 8
    // bytes, plus per_element for each stored record.
    return sizeof(rax) + r->numnodes * (sizeof(raxNode) + 2 * sizeof(void *) + 8) + raxSize(r) * per_element;
}
} // namespace

size_t streamComputeSize(robj *o, size_t samples) {
    stream *s = (stream *)o->ptr;
    // The node tree itself, with no per-element record cost, since its records are the listpacks
    // measured below.
    size_t asize = sizeof(*o) + sizeof(*s) + raxEstimate(s->rax, 0);

    /* The nodes by sampling from the start; the last one is usually fuller. */
    size_t lpsize = 0, seen = 0;
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    // Only the first `samples` nodes are measured. Their average is scaled to all nodes: samples 2
    // with 4000 and 6000 bytes over 10 nodes gives 50000.
    while (seen < samples && raxNext(&ri)) {
        lpsize += zmalloc_usable_size(ri.data);
        seen++;
    }
    raxStop(&ri);
    // Zero samples (or an empty tree) add nothing for the listpacks.
    if (seen) asize += (size_t)((double)lpsize / seen * raxSize(s->rax));

    if (s->cgroups) {
        // Group tables, pending records and consumers are walked in full; only the node listpacks
        // are sampled.
        asize += raxEstimate(s->cgroups, sizeof(streamCG));
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", nullptr, 0);
        while (raxNext(&ri)) {
            streamCG *cg = (streamCG *)ri.data;
            asize += raxEstimate(cg->pel, sizeof(streamNACK));
            raxIterator ci;
            raxStart(&ci, cg->consumers);
            raxSeek(&ci, "^", nullptr, 0);
            asize += raxEstimate(cg->consumers, 0);
            while (raxNext(&ci)) {
                streamConsumer *consumer = (streamConsumer *)ci.data;
                asize += sizeof(*consumer) + sdsAllocSize(consumer->name) + raxEstimate(consumer->pel, 0);
            }
            raxStop(&ci);
        }
        raxStop(&ri);
    }
    return asize;
}

/* ------------------------------------------------------------------------ */
/* Propagation of group state                                               */
/* ------------------------------------------------------------------------ */

namespace {

/* XCLAIM key group owner 0 id TIME t RETRYCOUNT n FORCE JUSTID LASTID id:
 * the replica ends with the same owner, time, count and group ID. */
void streamPropagateXCLAIM(client *c, robj *key, streamCG *group, robj *groupname, robj *id, streamNACK *nack) {
    // The propagated XCLAIM recreates the local claim. Min-idle 0 always claims, FORCE creates the
    // record if the replica lacks it, TIME and RETRYCOUNT set the exact time and count, and JUSTID
    // keeps the replica from incrementing that count. LASTID carries the group's ID.
    robj *argv[14];
    argv[0] = shared.xclaim;
    argv[1] = key;
    argv[2] = groupname;
    argv[3] = createStringObject(nack->consumer->name, sdslen(nack->consumer->name));
    // The owner's name is a fresh string object, released after alsoPropagate along with the other
    // objects created here.
    argv[4] = shared.integers[0];
    argv[5] = id;
    argv[6] = shared.time;
    argv[7] = createStringObjectFromLongLong(nack->delivery_time);
    argv[8] = shared.retrycount;
    argv[9] = createStringObjectFromLongLong((long long)nack->delivery_count);
    argv[10] = shared.force;
    argv[11] = shared.justid;
    argv[12] = shared.lastid;
    argv[13] = createObjectFromStreamID(&group->last_id);
    // The command goes to both the append-only log and replicas.
    alsoPropagate(server.xclaimCommand, c->db->id, argv, 14, PROPAGATE_AOF | PROPAGATE_REPL);
    decrRefCount(argv[3]);
    decrRefCount(argv[7]);
    decrRefCount(argv[9]);
    decrRefCount(argv[13]);
}

void streamPropagateGroupID(client *c, robj *key, streamCG *group, robj *groupname) {
    robj *argv[5];
    argv[0] = shared.xgroup;
    argv[1] = shared.setid;
    argv[2] = key;
    argv[3] = groupname;
    // XGROUP SETID key group id carries the group's current last_id. It is used when no XCLAIM was
    // sent that could carry it through LASTID.
    argv[4] = createObjectFromStreamID(&group->last_id);
    alsoPropagate(server.xgroupCommand, c->db->id, argv, 5, PROPAGATE_AOF | PROPAGATE_REPL);
    decrRefCount(argv[4]);
}

void streamPropagateConsumerCreation(client *c, robj *key, robj *groupname, sds consumername) {
    robj *argv[5];
    argv[0] = shared.xgroup;
    argv[1] = shared.createconsumer;
    argv[2] = key;
    argv[3] = groupname;
    // XGROUP CREATECONSUMER; needed under NOACK, where no XCLAIM would otherwise create the
    // consumer on the other side.
    argv[4] = createObject(OBJ_STRING, sdsdup(consumername));
    alsoPropagate(server.xgroupCommand, c->db->id, argv, 5, PROPAGATE_AOF | PROPAGATE_REPL);
    decrRefCount(argv[4]);
}

size_t streamReplyWithRangeFromConsumerPEL(client *c, stream *s, streamID *start, streamID *end, size_t count,
                                           streamConsumer *consumer) {
    unsigned char startkey[16], endkey[16];
    streamEncodeID(startkey, start);
    // A null end means no upper bound, and endkey is then never read.
    if (end) streamEncodeID(endkey, end);

    size_t arraylen = 0;
    void *arraylen_ptr = addReplyDeferredLen(c);
    raxIterator ri;
    raxStart(&ri, consumer->pel);
    // A history read walks the consumer's own pending list from start, not the stream.
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    // A count of 0 means no limit.
    while ((!count || arraylen < count) && raxNext(&ri)) {
        if (end && memcmp(ri.key, endkey, ri.key_len) > 0) break;
        streamID thisid;
        streamDecodeID(ri.key, &thisid);
        // RAWENTRIES writes one entry without an outer array, as the [id, fields] pair. A return
        // of 0 means the entry is no longer in the stream.
        if (streamReplyWithRange(c, s, &thisid, &thisid, 1, 0, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) ==
            0) {
            /* Deleted or trimmed since delivery: the ID alone. */
            addReplyArrayLen(c, 2);
            addReplyStreamID(c, &thisid);
            addReplyNullArray(c);
        } else {
            // Only entries that still exist count as delivered again, with a fresh time and one
            // more delivery.
            streamNACK *nack = (streamNACK *)ri.data;
            nack->delivery_time = mstime();
            nack->delivery_count++;
        }
        arraylen++;
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, (long)arraylen);
    return arraylen;
}

} // namespace

size_t streamReplyWithRange(client *c, stream *s, streamID *start, streamID *end, size_t count, int rev,
                            streamCG *group, streamConsumer *consumer, int flags, streamPropInfo *spi) {
    // An explicit-ID read by a group consumer re-reads that consumer's own pending entries instead
    // of the stream.
    if (group && (flags & STREAM_RWR_HISTORY))
        return streamReplyWithRangeFromConsumerPEL(c, s, start, end, count, consumer);

    // The result is the number of entries written; count 0 means no limit.
    void *arraylen_ptr = nullptr;
    size_t arraylen = 0;
    bool propagate_last_id = false;
    const bool noack = flags & STREAM_RWR_NOACK;
    // With RAWENTRIES the caller supplies the surrounding structure, so no array length is
    // deferred here.
    if (!(flags & STREAM_RWR_RAWENTRIES)) arraylen_ptr = addReplyDeferredLen(c);

    streamIterator si;
    streamIteratorStart(&si, s, start, end, rev);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        // Reading moves the group's last_id forward past each delivered entry and never back.
        if (group && streamCompareID(&id, &group->last_id) > 0) {
            group->last_id = id;
            // Under NOACK no XCLAIM is propagated to carry the new group ID, so a separate SETID
            // is sent at the end.
            if (noack) propagate_last_id = true;
        }

        addReplyArrayLen(c, 2);
        addReplyStreamID(c, &id);
        addReplyArrayLen(c, numfields * 2);
        while (numfields--) {
            unsigned char *field, *value;
            int64_t field_len, value_len;
            streamIteratorGetField(&si, &field, &value, &field_len, &value_len);
            addReplyBulkCBuffer(c, field, (size_t)field_len);
            addReplyBulkCBuffer(c, value, (size_t)value_len);
        }

        // Without NOACK each delivered entry becomes pending, in both the group's list and the
        // consumer's list, sharing one record.
        if (group && !noack) {
            unsigned char buf[16];
            streamEncodeID(buf, &id);
            streamNACK *nack = streamCreateNACK(consumer);
            int group_inserted = raxTryInsert(group->pel, buf, sizeof(buf), nack, nullptr);
            int consumer_inserted = raxTryInsert(consumer->pel, buf, sizeof(buf), nack, nullptr);
            // The group list already had this ID, for example after SETID moved the group back.
            // The existing record changes owner and restarts its delivery count at 1.
            if (group_inserted == 0) {
                /* Delivered before (the group's ID was moved back): the
                 * existing record moves to this consumer, as a new delivery. */
                streamFreeNACK(nack);
                nack = (streamNACK *)raxFind(group->pel, buf, sizeof(buf));
                serverAssert(nack != raxNotFound);
                raxRemove(nack->consumer->pel, buf, sizeof(buf), nullptr);
                nack->consumer = consumer;
                nack->delivery_time = mstime();
                nack->delivery_count = 1;
                raxInsert(consumer->pel, buf, sizeof(buf), nack, nullptr);
            } else if (consumer_inserted == 0) {
                serverPanic("NACK half-created. Should not be possible.");
            }
            // With propagation info, each delivery is propagated as an XCLAIM that reproduces the
            // record's owner, time and count.
            if (spi) {
                robj *idarg = createObjectFromStreamID(&id);
                streamPropagateXCLAIM(c, spi->keyname, group, spi->groupname, idarg, nack);
                decrRefCount(idarg);
            }
        }

        arraylen++;
        // count 0 never equals the incremented arraylen, so a zero count reads to the end of the
        // range.
        if (count && count == arraylen) break;
    }
    streamIteratorStop(&si);

    // One SETID after the loop covers all NOACK deliveries, carrying the final group ID.
    if (spi && propagate_last_id) streamPropagateGroupID(c, spi->keyname, group, spi->groupname);
    if (arraylen_ptr) setDeferredArrayLen(c, arraylen_ptr, (long)arraylen);
    return arraylen;
}

/* ------------------------------------------------------------------------ */
/* XADD, XTRIM, XDEL, XLEN, XRANGE, XREVRANGE, XSETID                       */
/* ------------------------------------------------------------------------ */

namespace {

/* Our master's stream and the append-only loader replay what already
 * happened: their trims are always complete. */
bool mustObeyClient(client *c) { return (c->flags & CLIENT_MASTER) || c->id == CLIENT_ID_AOF; }

// Case-insensitive, and integer-encoded arguments never match, so "123" can never be taken for an
// option name.
bool argIs(robj *o, const char *s) { return sdsEncodedObject(o) && !strcasecmp((const char *)o->ptr, s); }

/* The options of XADD (xadd) or XTRIM. Returns the index of XADD's ID
 * argument (or the end of the options), -1 after replying an error. */
int streamParseAddOrTrimArgsOrReply(client *c, streamAddTrimArgs *args, bool xadd) {
    memset(args, 0, sizeof(*args));
    bool limit_given = false;
    // Options start after the key in argv[1].
    int i = 2;
    for (; i < c->argc; i++) {
        int moreargs = (c->argc - 1) - i;
        robj *arg = c->argv[i];
        const char *opt = (const char *)arg->ptr;
        // XADD's "*" (auto ID) ends the options. The returned index points at it, and the fields
        // begin right after.
        if (xadd && sdsEncodedObject(arg) && opt[0] == '*' && opt[1] == '\0') {
            break;
        } else if ((argIs(arg, "maxlen") || argIs(arg, "minid")) && moreargs) {
            int strategy = argIs(arg, "maxlen") ? TRIM_STRATEGY_MAXLEN : TRIM_STRATEGY_MINID;
            if (args->trim_strategy != TRIM_STRATEGY_NONE) {
                addReplyError(c, "syntax error, MAXLEN and MINID options at the same time are not compatible");
                return -1;
            }
            // Exact unless the sign says "~". A second strategy keyword is refused above, so only
            // one strategy can be set.
            args->approx_trim = 0;
            robj *next = c->argv[i + 1];
            // A lone "~" or "=" is taken as the sign only when another argument follows it as the
            // value. Otherwise it is parsed as the threshold itself.
            if (moreargs >= 2 && sdsEncodedObject(next) && sdslen((sds)next->ptr) == 1) {
                char sign = ((const char *)next->ptr)[0];
                if (sign == '~' || sign == '=') {
                    args->approx_trim = sign == '~';
                    i++;
                }
            }
            if (strategy == TRIM_STRATEGY_MAXLEN) {
                // After a sign, i points at the sign, so argv[i + 1] is the value in both forms.
                if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &args->maxlen, nullptr) != C_OK) return -1;
                if (args->maxlen < 0) {
                    addReplyError(c, "The MAXLEN argument must be >= 0.");
                    return -1;
                }
            } else {
                // The MINID threshold uses the non-strict parser, so "-" and "+" are accepted and
                // a bare ms means seq 0.
                if (streamParseIDOrReply(c, c->argv[i + 1], &args->minid, 0) != C_OK) return -1;
            }
            i++;
            args->trim_strategy = strategy;
            // Records the threshold's index. The rewrite after an approximate trim replaces that
            // value and the "~" just before it.
            args->trim_strategy_arg_idx = i;
        } else if (argIs(arg, "limit") && moreargs) {
            if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &args->limit, nullptr) != C_OK) return -1;
            if (args->limit < 0) {
                addReplyError(c, "The LIMIT argument must be >= 0.");
                return -1;
            }
            limit_given = true;
            i++;
        } else if (xadd && argIs(arg, "nomkstream")) {
            args->no_mkstream = 1;
        } else if (xadd) {
            // Any other XADD argument must be the ID; its parse ends the options. Strict parsing
            // refuses "-" and "+".
            if (streamParseStrictIDOrReply(c, arg, &args->id, 0) != C_OK) return -1;
            args->id_given = 1;
            break;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return -1;
        }
    }

    // LIMIT only makes sense with a strategy to limit.
    if (limit_given && args->trim_strategy == TRIM_STRATEGY_NONE) {
        addReplyError(c, "syntax error, LIMIT cannot be used without specifying a trimming strategy");
        return -1;
    }
    if (!xadd && args->trim_strategy == TRIM_STRATEGY_NONE) {
        addReplyError(c, "syntax error, XTRIM must be called with a trimming strategy");
        return -1;
    }
    // Replayed commands from the master or the log run with no cap, so their trim is never cut
    // short by LIMIT.
    if (mustObeyClient(c)) {
        args->limit = 0;
    } else if (limit_given) {
        // LIMIT is refused on an exact trim.
        if (!args->approx_trim) {
            addReplyError(c, "syntax error, LIMIT cannot be used without the special ~ option");
            return -1;
        }
    } else {
        // Approximate trims without LIMIT get 100 times the entries-per-node setting as their cap;
        // exact trims get none. A negative product is clamped to 0, which means no cap.
        args->limit = args->approx_trim ? 100 * server.stream_node_max_entries : 0;
        if (args->limit < 0) args->limit = 0;
    }
    // For XADD this is the index of "*" or of the ID, or argc when neither appeared. That case
    // makes xaddCommand's argument count check fail.
    return i;
}

/* After an approximate trim, what is propagated is the exact threshold that
 * was reached, so replicas and the log end with the same entries. */
void streamRewriteTrimArguments(client *c, stream *s, const streamAddTrimArgs &args) {
    // Only approximate trims are rewritten; an exact threshold already reproduces itself on
    // replay.
    if (!args.approx_trim) return;
    // The "~" becomes "=", so the replica performs an exact trim to the threshold reached here.
    rewriteClientCommandArgument(c, args.trim_strategy_arg_idx - 1, shared.special_equals);
    robj *arg;
    if (args.trim_strategy == TRIM_STRATEGY_MAXLEN) {
        // MAXLEN becomes the length that actually remains: "MAXLEN ~ 1000" leaving 1080 entries
        // becomes "MAXLEN = 1080".
        arg = createStringObjectFromLongLong((long long)s->length);
    } else {
        streamID first;
        // MINID becomes the ID of the oldest entry still stored. An emptied stream gives the
        // largest ID, so the replica also trims everything.
        streamGetEdgeID(s, 1, &first);
        arg = createObjectFromStreamID(&first);
    }
    rewriteClientCommandArgument(c, args.trim_strategy_arg_idx, arg);
    decrRefCount(arg);
}

robj *createStreamObjectFor(client *c, robj *key) {
    robj *o = createStreamObject();
    dbAdd(c->db, key, o);
    return o;
}

} // namespace

void xaddCommand(client *c) {
    streamAddTrimArgs args;
    int idpos = streamParseAddOrTrimArgsOrReply(c, &args, true);
    if (idpos < 0) return;
    int field_pos = idpos + 1;
    // After the ID at least one field/value pair must follow, and the arguments must pair up.
    if (c->argc - field_pos < 2 || (c->argc - field_pos) % 2 == 1) {
        addReplyError(c, "wrong number of arguments for XADD");
        return;
    }
    // 0-0 is refused even on a new stream, since last_id starts at 0-0 and the ID must exceed it.
    if (args.id_given && args.id.ms == 0 && args.id.seq == 0) {
        addReplyError(c, "The ID specified in XADD must be greater than 0-0");
        return;
    }
    /* Refused before the key is created, so a refusal leaves nothing behind. */
    uint64_t totelelen = 0;
    // The size check happens before the key is created, so a refused XADD never leaves an empty
    // stream behind.
    for (int j = field_pos; j < c->argc; j++) totelelen += stringObjectLen(c->argv[j]);
    if (totelelen > STREAM_ENTRY_MAX_BYTES) {
        addReplyError(c, "Elements are too large to be stored");
        return;
    }

    // checkType replies on a wrong type. A missing key passes through as null and is handled
    // below.
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STREAM)) return;
    if (o == nullptr) {
        // NOMKSTREAM on a missing key replies null and creates nothing.
        if (args.no_mkstream) {
            addReplyNull(c);
            return;
        }
    } else {
        stream *s = (stream *)o->ptr;
        // A stream whose last_id is the largest possible ID can take no more entries, given or
        // generated.
        if (s->last_id.ms == UINT64_MAX && s->last_id.seq == UINT64_MAX) {
            addReplyError(c, "The stream has exhausted the last possible ID, unable to add more items");
            return;
        }
        // An explicit ID must exceed last_id, checked here so that no key is created for a refused
        // command.
        if (args.id_given && streamCompareID(&args.id, &s->last_id) <= 0) {
            addReplyError(c, "The ID specified in XADD is equal or smaller than the target stream top item");
            return;
        }
    }
    if (o == nullptr) o = createStreamObjectFor(c, c->argv[1]);
    stream *s = (stream *)o->ptr;

    streamID id;
    // The argument count was checked to be even, so half of the remaining arguments is the number
    // of pairs.
    if (streamAppendItem(s, c->argv + field_pos, (c->argc - field_pos) / 2, &id,
                         args.id_given ? &args.id : nullptr) == C_ERR) {
        /* Checked above; only a clock at the very last ID gets here. */
        if (errno == EDOM)
            addReplyError(c, "The ID specified in XADD is equal or smaller than the target stream top item");
        else
            addReplyError(c, "Elements are too large to be stored");
        return;
    }
    char idtext[48];
    // The ID text is formatted once and used for both the reply and the propagated argument.
    size_t idlen = streamFormatID(idtext, &id);
    addReplyBulkCBuffer(c, idtext, idlen);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STREAM, "xadd", c->argv[1], c->db->id);
    server.dirty++;

    // The trim runs after the append, so the new entry counts toward MAXLEN. With MAXLEN 3 and
    // three entries, the stream reaches 4 and is trimmed back to 3.
    if (args.trim_strategy != TRIM_STRATEGY_NONE) {
        if (streamTrim(s, &args)) notifyKeyspaceEvent(NOTIFY_STREAM, "xtrim", c->argv[1], c->db->id);
        // The rewrite happens even when nothing was removed, so the propagated threshold is exact
        // either way.
        streamRewriteTrimArguments(c, s, args);
    }

    /* Replicas and the log store the ID that was assigned. The rewrite is
     * seen nowhere else (MONITOR and the slow log show what was received). */
    if (propagationWanted()) {
        // A generated "*" or a given ID is replaced by the assigned ID text, so replicas and the
        // log store the same entry.
        robj *idarg = createStringObject(idtext, idlen);
        rewriteClientCommandArgument(c, idpos, idarg);
        decrRefCount(idarg);
    }

    // Clients blocked on this key are woken to be served with the new entry.
    signalKeyAsReady(c->db, c->argv[1], OBJ_STREAM);
}

void xtrimCommand(client *c) {
    // The type is checked before parsing, so a wrong-type key replies that error first.
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STREAM)) return;
    streamAddTrimArgs args;
    // Syntax is checked before the missing-key answer, so a bad XTRIM fails even on a missing key.
    if (streamParseAddOrTrimArgsOrReply(c, &args, false) < 0) return;
    if (o == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    stream *s = (stream *)o->ptr;
    // The dirty counter grows by the number removed, and the rewrite only happens when something
    // was removed.
    int64_t deleted = streamTrim(s, &args);
    if (deleted) {
        notifyKeyspaceEvent(NOTIFY_STREAM, "xtrim", c->argv[1], c->db->id);
        streamRewriteTrimArguments(c, s, args);
        signalModifiedKey(c, c->db, c->argv[1]);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void xdelCommand(client *c) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = (stream *)o->ptr;

    // Every ID is parsed before the first delete, so an invalid ID leaves the stream untouched.
    int n = c->argc - 2;
    streamID *ids = (streamID *)zmalloc(sizeof(streamID) * (size_t)n);
    for (int j = 0; j < n; j++) {
        if (streamParseStrictIDOrReply(c, c->argv[j + 2], &ids[j], 0) != C_OK) {
            zfree(ids);
            return;
        }
    }
    long long deleted = 0;
    // Each streamDeleteItem returns 0 or 1, so a repeated or missing ID adds nothing.
    for (int j = 0; j < n; j++) deleted += streamDeleteItem(s, &ids[j]);
    zfree(ids);

    if (deleted) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_STREAM, "xdel", c->argv[1], c->db->id);
        server.dirty += deleted;
    }
    addReplyLongLong(c, deleted);
}

void xlenCommand(client *c) {
    // A missing key replies 0.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    addReplyLongLong(c, (long long)streamLength(o));
}

static void xrangeGenericCommand(client *c, int rev) {
    // XREVRANGE takes end before start, so the arguments are swapped into start and end here.
    robj *startarg = rev ? c->argv[3] : c->argv[2];
    robj *endarg = rev ? c->argv[2] : c->argv[3];
    streamID startid, endid;
    int startex, endex;

    // A bare start ms means seq 0, and "(" makes it exclusive by moving one ID up. "(5-3" becomes
    // 5-4; "(" before the largest ID cannot move and is an error.
    if (streamParseIntervalIDOrReply(c, startarg, &startid, &startex, 0) != C_OK) return;
    if (startex && streamIncrID(&startid) != C_OK) {
        addReplyError(c, "invalid start ID for the interval");
        return;
    }
    // A bare end ms means seq UINT64_MAX, so "5" covers all of millisecond 5. An exclusive end
    // moves one ID down, and "(0-0" is an error.
    if (streamParseIntervalIDOrReply(c, endarg, &endid, &endex, UINT64_MAX) != C_OK) return;
    if (endex && streamDecrID(&endid) != C_OK) {
        addReplyError(c, "invalid end ID for the interval");
        return;
    }

    long long count = -1;
    // COUNT is the only option after the two IDs.
    for (int j = 4; j < c->argc; j++) {
        int additional = c->argc - j - 1;
        if (argIs(c->argv[j], "count") && additional >= 1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &count, nullptr) != C_OK) return;
            // A negative count becomes 0, which replies a null array once the key is known to
            // exist.
            if (count < 0) count = 0;
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    // A missing key replies an empty array before the count is considered.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    if (count == 0) {
        addReplyNullArray(c);
        return;
    }
    // count -1 (no COUNT given) becomes 0, which streamReplyWithRange reads as no limit.
    streamReplyWithRange(c, (stream *)o->ptr, &startid, &endid, count == -1 ? 0 : (size_t)count, rev, nullptr,
                         nullptr, 0, nullptr);
}

void xrangeCommand(client *c) { xrangeGenericCommand(c, 0); }
void xrevrangeCommand(client *c) { xrangeGenericCommand(c, 1); }

void xsetidCommand(client *c) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    streamID id;
    // Strict parsing: "-" and "+" are not accepted as a new last ID.
    if (streamParseStrictIDOrReply(c, c->argv[2], &id, 0) != C_OK) return;

    stream *s = (stream *)o->ptr;
    // The new ID may not go below the greatest live entry. It may go below last_id when newer
    // entries were deleted: with live entries up to 10-0 and last_id 12-0, 11-0 is accepted.
    if (s->length > 0) {
        streamID maxid;
        streamLastValidID(s, &maxid);
        if (streamCompareID(&id, &maxid) < 0) {
            addReplyError(c, "The ID specified in XSETID is smaller than the target stream top item");
            return;
        }
    }
    // An empty stream accepts any ID, even 0-0.
    s->last_id = id;
    addReply(c, shared.ok);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STREAM, "xsetid", c->argv[1], c->db->id);
    server.dirty++;
}

/* ------------------------------------------------------------------------ */
/* XREAD, XREADGROUP and their blocked readers                              */
/* ------------------------------------------------------------------------ */

namespace {

/* Entries handed to a blocked reader at once when it gave no COUNT. */
constexpr size_t XREAD_BLOCKED_DEFAULT_COUNT = 1000;

/* Inside MULTI or a script a blocking read answers as if timed out; so does
 * our master's stream, which must never stall on our data. */
bool clientMayBlock(client *c) {
    // When blocking is not allowed the read replies as if it had timed out.
    return !(c->flags & (CLIENT_DENY_BLOCKING | CLIENT_MULTI | CLIENT_SCRIPT | CLIENT_MASTER));
}

// Exact and case-sensitive, unlike argIs; used for the special IDs "$" and ">".
bool argIsExactly(robj *o, const char *s) { return sdsEncodedObject(o) && !strcmp((const char *)o->ptr, s); }

} // namespace

void xreadCommand(client *c) {
    // A ten-byte command name is taken as XREADGROUP, anything else as XREAD.
    const bool xreadgroup = sdslen((sds)c->argv[0]->ptr) == 10;
    long long timeout = 0;
    bool block = false;
    long long count = 0;
    int streams_arg = 0, streams_count = 0;
    robj *groupname = nullptr, *consumername = nullptr;
    bool noack = false;

    // Options are read up to STREAMS, which consumes every remaining argument.
    for (int i = 1; i < c->argc; i++) {
        int moreargs = c->argc - i - 1;
        robj *arg = c->argv[i];
        if (argIs(arg, "block") && moreargs) {
            // Scripts may not block, so BLOCK from a script is refused outright.
            if (c->flags & CLIENT_SCRIPT) {
                addReplyErrorFormat(c, "%s command is not allowed with BLOCK option from scripts",
                                    (const char *)c->argv[0]->ptr);
                return;
            }
            i++;
            // The timeout is in milliseconds; 0 is passed on unchanged to blockForKeys.
            if (getTimeoutFromObjectOrReply(c, c->argv[i], &timeout, UNIT_MILLISECONDS) != C_OK) return;
            block = true;
        } else if (argIs(arg, "count") && moreargs) {
            i++;
            if (getLongLongFromObjectOrReply(c, c->argv[i], &count, nullptr) != C_OK) return;
            // A negative count becomes 0, meaning no limit on entries per stream.
            if (count < 0) count = 0;
        } else if (argIs(arg, "streams") && moreargs) {
            // After STREAMS the first half of the arguments are keys and the second half their
            // IDs. "STREAMS a b 0 $" gives two keys, with a at 0 and b at $.
            streams_arg = i + 1;
            streams_count = c->argc - streams_arg;
            if (streams_count % 2 != 0) {
                addReplyError(c, "Unbalanced XREAD list of streams: for each stream key an ID or '$' must be "
                                 "specified.");
                return;
            }
            streams_count /= 2;
            break;
        } else if (argIs(arg, "group") && moreargs >= 2) {
            if (!xreadgroup) {
                addReplyError(c, "The GROUP option is only supported by XREADGROUP. You called XREAD instead.");
                return;
            }
            groupname = c->argv[i + 1];
            consumername = c->argv[i + 2];
            i += 2;
        } else if (argIs(arg, "noack")) {
            if (!xreadgroup) {
                addReplyError(c, "The NOACK option is only supported by XREADGROUP. You called XREAD instead.");
                return;
            }
            noack = true;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }
    if (streams_arg == 0) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (xreadgroup && groupname == nullptr) {
        addReplyError(c, "Missing GROUP option for XREADGROUP");
        return;
    }

    streamID *ids = (streamID *)zmalloc(sizeof(streamID) * (size_t)streams_count);
    // zcalloc starts every group slot null until the first pass fills it.
    streamCG **groups = groupname ? (streamCG **)zcalloc(sizeof(streamCG *) * (size_t)streams_count) : nullptr;
    size_t arraylen = 0;
    void *arraylen_ptr = nullptr;

    // The first pass resolves every key, group and ID before anything is replied or changed. An
    // error here replies once and leaves no partial reply.
    for (int i = 0; i < streams_count; i++) {
        robj *key = c->argv[streams_arg + i];
        robj *idarg = c->argv[streams_arg + streams_count + i];
        robj *o = lookupKeyRead(c->db, key);
        if (checkType(c, o, OBJ_STREAM)) goto cleanup;
        if (groupname) {
            // A missing key and a missing group give the same NOGROUP error.
            streamCG *group = o ? streamLookupCG((stream *)o->ptr, (sds)groupname->ptr) : nullptr;
            if (group == nullptr) {
                addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s' in XREADGROUP with GROUP option",
                                    (const char *)key->ptr, (const char *)groupname->ptr);
                goto cleanup;
            }
            groups[i] = group;
        }
        if (argIsExactly(idarg, "$")) {
            if (xreadgroup) {
                addReplyError(c, "The $ ID is meaningless in the context of XREADGROUP: you want to read the history "
                                 "of this consumer by specifying a proper ID, or use the > ID to get new messages. "
                                 "The $ ID would just return an empty result");
                goto cleanup;
            }
            // "$" means only entries added after this call; for a missing key that is everything
            // above 0-0.
            ids[i] = o ? ((stream *)o->ptr)->last_id : STREAM_ID_MIN;
        } else if (argIsExactly(idarg, ">")) {
            if (!xreadgroup) {
                addReplyError(c, "The > ID can be specified only when calling XREADGROUP using the GROUP <group> "
                                 "<consumer> option.");
                goto cleanup;
            }
            // ">" reads from the group's last delivered ID.
            ids[i] = groups[i]->last_id;
        } else if (streamParseStrictIDOrReply(c, idarg, &ids[i], 0) != C_OK) {
            goto cleanup;
        }
    }

    for (int i = 0; i < streams_count; i++) {
        robj *key = c->argv[streams_arg + i];
        // Keys are looked up again, and a missing one is left out of the reply.
        robj *o = lookupKeyRead(c->db, key);
        if (o == nullptr) continue;
        stream *s = (stream *)o->ptr;
        streamID *gt = &ids[i];
        bool serve = false, history = false;
        if (groups) {
            // ">" is served only when a live entry lies past the group's last ID, and reads from
            // that ID.
            if (argIsExactly(c->argv[streams_arg + streams_count + i], ">")) {
                if (s->length) {
                    streamID maxid;
                    streamLastValidID(s, &maxid);
                    if (streamCompareID(&maxid, &groups[i]->last_id) > 0) {
                        serve = true;
                        *gt = groups[i]->last_id;
                    }
                }
            } else {
                // An explicit ID in a group read replays the consumer's pending history. It is
                // always served, even when the list is empty.
                serve = history = true;
            }
        } else if (s->length) {
            streamID maxid;
            streamLastValidID(s, &maxid);
            // Plain XREAD is served only when the greatest live entry exceeds the given ID.
            serve = streamCompareID(&maxid, gt) > 0;
        }
        if (!serve) continue;

        // The outer length is deferred on the first served stream, so a read that serves nothing
        // can still block or reply null.
        if (++arraylen == 1) arraylen_ptr = addReplyDeferredLen(c);
        streamID start = *gt;
        // Reading starts just after the given ID. 5-3 starts at 5-4.
        streamIncrID(&start);
        // When c->toka is 2 each stream is a two-element [key, entries] array. Otherwise key and
        // entries form one map pair, matching the map length set at the end.
        if (c->toka == 2) addReplyArrayLen(c, 2);
        addReplyBulk(c, key);

        streamConsumer *consumer = nullptr;
        // Propagation info lets each delivery go out as an XCLAIM, or as a SETID under NOACK.
        streamPropInfo spi = {key, groupname};
        if (groups) {
            int created = 0;
            consumer = streamLookupConsumer(groups[i], (sds)consumername->ptr, SLC_DEFAULT, &created);
            // Under NOACK no XCLAIM would create the consumer on replicas, so its creation is
            // propagated explicitly.
            if (created && noack) streamPropagateConsumerCreation(c, key, groupname, consumer->name);
        }
        int flags = (noack ? STREAM_RWR_NOACK : 0) | (history ? STREAM_RWR_HISTORY : 0);
        streamReplyWithRange(c, s, &start, nullptr, (size_t)count, 0, groups ? groups[i] : nullptr, consumer, flags,
                             &spi);
        // Group reads change group state, so they mark the dataset dirty.
        if (groups) server.dirty++;
    }

    if (arraylen) {
        // The deferred outer length becomes an array or a map, in the same shape chosen per stream
        // above.
        if (c->toka == 2)
            setDeferredArrayLen(c, arraylen_ptr, (long)arraylen);
        else
            setDeferredMapLen(c, arraylen_ptr, (long)arraylen);
        goto cleanup;
    }

    if (block && clientMayBlock(c)) {
        // The parsed IDs are handed over as the per-key thresholds. "$" has already been resolved
        // to the current last ID, so only later entries wake the client.
        blockForKeys(c, BLOCKED_STREAM, c->argv + streams_arg, streams_count, timeout, nullptr, nullptr, ids);
        // Without COUNT, one wake-up delivers at most 1000 entries.
        c->bpop.xread_count = count ? (size_t)count : XREAD_BLOCKED_DEFAULT_COUNT;
        if (groupname) {
            // Group and consumer names are retained past this command for use when the client is
            // served.
            incrRefCount(groupname);
            incrRefCount(consumername);
            c->bpop.xread_group = groupname;
            c->bpop.xread_consumer = consumername;
            c->bpop.xread_group_noack = noack;
        } else {
            c->bpop.xread_group = nullptr;
            c->bpop.xread_consumer = nullptr;
        }
        goto cleanup;
    }
    // Nothing to serve and no blocking: the reply is a null array.
    addReplyNullArray(c);

cleanup:
    /* What changed is propagated as XCLAIM / XGROUP forms, never as is. */
    preventCommandPropagation(c);
    // Every exit, error or not, passes through cleanup, so the arrays are freed and the command
    // itself is never propagated.
    zfree(ids);
    zfree(groups);
}

void serveClientsBlockedOnStreamKey(robj *o, readyList *rl) {
    // No entry means no client is blocked on this key in this database.
    dictEntry *de = dictFind(rl->db->blocking_keys, rl->key);
    if (de == nullptr) return;
    list *clients = (list *)dictGetVal(de);
    stream *s = (stream *)o->ptr;

    /* Each pass serves or rotates the first waiter; the list is freed by
     * unblockClient when its last client leaves, which is also the last pass. */
    unsigned long numclients = listLength(clients);
    // The waiter count is fixed at the start, so each waiter is visited at most once per call even
    // as the list rotates.
    while (numclients--) {
        client *receiver = (client *)listNodeValue(listFirst(clients));
        // Clients blocked for other value types on the same key are rotated to the back and left
        // blocked.
        if (receiver->btype != BLOCKED_STREAM) {
            listRotateHeadToTail(clients);
            continue;
        }
        // Every stream-blocked client keeps a threshold ID for each key it waits on.
        bkinfo *bki = (bkinfo *)dictFetchValue(receiver->bpop.keys, rl->key);
        serverAssert(bki != nullptr);
        streamID *gt = &bki->stream_id;

        streamCG *group = nullptr;
        robj *groupname = receiver->bpop.xread_group;
        if (groupname) {
            group = streamLookupCG(s, (sds)groupname->ptr);
            // A group destroyed while the client waited gets a NOGROUP error and is unblocked.
            if (group == nullptr) {
                addReplyError(receiver, "-NOGROUP the consumer group this client was blocked on no longer exists");
                unblockClient(receiver);
                continue;
            }
            *gt = group->last_id;
        }
        // The comparison is with the stream's last_id. A waiter whose threshold is not below it
        // stays blocked and moves to the back.
        if (streamCompareID(&s->last_id, gt) <= 0) {
            listRotateHeadToTail(clients);
            continue;
        }

        // Serving starts just after the threshold, as in xreadCommand.
        streamID start = *gt;
        streamIncrID(&start);

        /* The served read propagates like a command of its own. */
        zolvaOpArray outer = server.also_propagate;
        // The outer propagation queue is set aside, so the XCLAIM and SETID forms from this read
        // are gathered separately and propagated on their own.
        zolvaOpArrayInit(&server.also_propagate);
        // The receiver is made the current client while it is served, then the previous one is
        // restored.
        client *old_client = server.current_client;
        server.current_client = receiver;
        monotime reply_start = getMonotonicUs();

        bool noack = false;
        streamConsumer *consumer = nullptr;
        if (group) {
            noack = receiver->bpop.xread_group_noack;
            int created = 0;
            consumer = streamLookupConsumer(group, (sds)receiver->bpop.xread_consumer->ptr, SLC_DEFAULT, &created);
            if (created && noack) streamPropagateConsumerCreation(receiver, rl->key, groupname, consumer->name);
        }
        // One stream per wake-up, shaped by the receiver's toka like xreadCommand's reply: [[key,
        // entries]] when it is 2, otherwise a one-pair map.
        if (receiver->toka == 2) {
            addReplyArrayLen(receiver, 1);
            addReplyArrayLen(receiver, 2);
        } else {
            addReplyMapLen(receiver, 1);
        }
        addReplyBulk(receiver, rl->key);
        streamPropInfo spi = {rl->key, groupname};
        // The count stored at blocking time applies. Group readers served here always read new
        // entries, never history.
        streamReplyWithRange(receiver, s, &start, nullptr, receiver->bpop.xread_count, 0, group, consumer,
                             noack ? STREAM_RWR_NOACK : 0, &spi);
        if (group) server.dirty++;

        updateStatsOnUnblock(receiver, 0, (long)(getMonotonicUs() - reply_start));
        // Unblocking removes the receiver from this list, so the next pass finds a new first
        // waiter. The list itself may be freed when this was its last client.
        unblockClient(receiver);
        server.current_client = old_client;

        // The operations queued while serving this client are propagated now, then the outer queue
        // is restored.
        for (int j = 0; j < server.also_propagate.numops; j++) {
            zolvaOp *op = &server.also_propagate.ops[j];
            propagate(op->cmd, op->dbid, op->argv, op->argc, op->target);
        }
        zolvaOpArrayFree(&server.also_propagate);
        server.also_propagate = outer;
    }
}

/* ------------------------------------------------------------------------ */
/* XGROUP, XACK, XPENDING, XCLAIM, XAUTOCLAIM                               */
/* ------------------------------------------------------------------------ */

void xgroupCommand(client *c) {
    const char *opt = (const char *)c->argv[1]->ptr;
    stream *s = nullptr;
    streamCG *cg = nullptr;
    sds grpname = nullptr;
    bool mkstream = false;
    robj *o = nullptr;

    // Six arguments are valid only as CREATE with MKSTREAM.
    if (c->argc == 6) {
        if (!argIs(c->argv[1], "create") || !argIs(c->argv[5], "mkstream")) {
            addReplySubcommandSyntaxError(c);
            return;
        }
        mkstream = true;
    }

    // Every subcommand with a key looks it up; only CREATE with MKSTREAM may proceed when it is
    // missing.
    if (c->argc >= 4) {
        o = lookupKeyWrite(c->db, c->argv[2]);
        if (o) {
            if (checkType(c, o, OBJ_STREAM)) return;
            s = (stream *)o->ptr;
        }
        grpname = (sds)c->argv[3]->ptr;
        if (s == nullptr && !mkstream) {
            addReplyError(c, "The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to "
                             "use the MKSTREAM option to create an empty stream automatically.");
            return;
        }
        // SETID, CREATECONSUMER and DELCONSUMER need the group to exist. DESTROY replies 0 for a
        // missing group instead, and CREATE requires it to be new.
        if (s && (cg = streamLookupCG(s, grpname)) == nullptr &&
            (argIs(c->argv[1], "setid") || argIs(c->argv[1], "createconsumer") || argIs(c->argv[1], "delconsumer"))) {
            addReplyErrorFormat(c, "-NOGROUP No such consumer group '%s' for key name '%s'", grpname,
                                (const char *)c->argv[2]->ptr);
            return;
        }
    }

    // HELP is answered only with no other arguments.
    if (c->argc == 2 && !strcasecmp(opt, "help")) {
        const char *help[] = {
            "CREATE <key> <groupname> <id|$> [option]",
            "    Create a new consumer group. Options are:",
            "    * MKSTREAM",
            "      Create the empty stream if it does not exist.",
            "CREATECONSUMER <key> <groupname> <consumer>",
            "    Create a new consumer in the specified group.",
            "DELCONSUMER <key> <groupname> <consumer>",
            "    Remove the specified consumer.",
            "DESTROY <key> <groupname>    Remove the specified group.",
            "SETID <key> <groupname> <id|$>",
            "    Set the current group ID.",
            nullptr,
        };
        addReplyHelp(c, help);
    } else if (!strcasecmp(opt, "create") && (c->argc == 5 || c->argc == 6)) {
        streamID id;
        // "$" starts the group at the stream's current last ID, or at 0-0 when MKSTREAM creates
        // the stream.
        if (argIsExactly(c->argv[4], "$")) {
            id = s ? s->last_id : STREAM_ID_MIN;
        } else if (streamParseStrictIDOrReply(c, c->argv[4], &id, 0) != C_OK) {
            return;
        }
        // The stream is created only after the ID parsed, so a bad ID leaves no key behind.
        if (s == nullptr) {
            serverAssert(mkstream);
            o = createStreamObjectFor(c, c->argv[2]);
            s = (stream *)o->ptr;
            signalModifiedKey(c, c->db, c->argv[2]);
        }
        // An existing name replies BUSYGROUP and leaves the group as it was.
        if (streamCreateCG(s, grpname, sdslen(grpname), &id)) {
            addReply(c, shared.ok);
            server.dirty++;
            notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-create", c->argv[2], c->db->id);
        } else {
            addReplyError(c, "-BUSYGROUP Consumer Group name already exists");
        }
    } else if (!strcasecmp(opt, "setid") && c->argc == 5) {
        streamID id;
        // "$" moves the group to the stream's current last ID.
        if (argIsExactly(c->argv[4], "$")) {
            id = s->last_id;
        } else if (streamParseIDOrReply(c, c->argv[4], &id, 0) != C_OK) {
            return;
        }
        // The group ID may move backwards; later reads then meet the pending-record reuse in
        // streamReplyWithRange.
        cg->last_id = id;
        addReply(c, shared.ok);
        server.dirty++;
        notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-setid", c->argv[2], c->db->id);
    } else if (!strcasecmp(opt, "destroy") && c->argc == 4) {
        // The group's pending records and consumers are freed with it.
        if (cg) {
            raxRemove(s->cgroups, (unsigned char *)grpname, sdslen(grpname), nullptr);
            streamFreeCG(cg);
            addReply(c, shared.cone);
            server.dirty++;
            notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-destroy", c->argv[2], c->db->id);
            /* Readers blocked on the group learn that it is gone. */
            signalKeyAsReady(c->db, c->argv[2], OBJ_STREAM);
        } else {
            addReply(c, shared.czero);
        }
    } else if (!strcasecmp(opt, "createconsumer") && c->argc == 5) {
        int created = 0;
        // The reply is 1 when the consumer was made and 0 when it already existed. An existing
        // consumer's seen time is left alone.
        streamLookupConsumer(cg, (sds)c->argv[4]->ptr, SLC_NO_REFRESH, &created);
        if (created) {
            server.dirty++;
            notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-createconsumer", c->argv[2], c->db->id);
        }
        addReplyLongLong(c, created);
    } else if (!strcasecmp(opt, "delconsumer") && c->argc == 5) {
        // The reply is the number of pending entries dropped, 0 for a missing consumer. The dirty
        // counter grows and the event fires either way.
        long long pending = (long long)streamDelConsumer(cg, (sds)c->argv[4]->ptr);
        addReplyLongLong(c, pending);
        server.dirty++;
        notifyKeyspaceEvent(NOTIFY_STREAM, "xgroup-delconsumer", c->argv[2], c->db->id);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

void xackCommand(client *c) {
    streamCG *group = nullptr;
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o) {
        if (checkType(c, o, OBJ_STREAM)) return;
        group = streamLookupCG((stream *)o->ptr, (sds)c->argv[2]->ptr);
    }
    // A missing key or group is not an error: nothing is acknowledged.
    if (o == nullptr || group == nullptr) {
        addReply(c, shared.czero);
        return;
    }

    /* All or nothing: every ID is checked before the first is acked. */
    int n = c->argc - 3;
    streamID *ids = (streamID *)zmalloc(sizeof(streamID) * (size_t)n);
    // All IDs are parsed before any is acknowledged, so one bad ID leaves every record in place.
    for (int j = 0; j < n; j++) {
        if (streamParseStrictIDOrReply(c, c->argv[j + 3], &ids[j], 0) != C_OK) {
            zfree(ids);
            return;
        }
    }
    long long acknowledged = 0;
    for (int j = 0; j < n; j++) {
        unsigned char buf[16];
        streamEncodeID(buf, &ids[j]);
        void *found = raxFind(group->pel, buf, sizeof(buf));
        // IDs not pending in the group, including repeats already acknowledged in this call, are
        // skipped.
        if (found == raxNotFound) continue;
        streamNACK *nack = (streamNACK *)found;
        // The record leaves both the group's list and its owner's list before it is freed, since
        // both hold the same pointer.
        raxRemove(group->pel, buf, sizeof(buf), nullptr);
        raxRemove(nack->consumer->pel, buf, sizeof(buf), nullptr);
        streamFreeNACK(nack);
        acknowledged++;
        server.dirty++;
    }
    zfree(ids);
    addReplyLongLong(c, acknowledged);
}

namespace {

/* The consumer group a command names by its key and group arguments, or null
 * once the error is replied: wrong type, or no such key or group. */
streamCG *lookupGroupOrReply(client *c, robj *key, robj *groupname, stream **s) {
    robj *o = lookupKeyRead(c->db, key);
    if (checkType(c, o, OBJ_STREAM)) return nullptr;
    streamCG *group = o ? streamLookupCG((stream *)o->ptr, (sds)groupname->ptr) : nullptr;
    // A missing key and a missing group give the same NOGROUP error.
    if (group == nullptr) {
        addReplyErrorFormat(c, "-NOGROUP No such key '%s' or consumer group '%s'", (const char *)key->ptr,
                            (const char *)groupname->ptr);
        return nullptr;
    }
    *s = (stream *)o->ptr;
    return group;
}

} // namespace

void xpendingCommand(client *c) {
    // Three arguments ask for the summary; the extended form needs at least start, end and count.
    const bool justinfo = c->argc == 3;
    robj *key = c->argv[1];
    robj *groupname = c->argv[2];
    robj *consumername = nullptr;
    streamID startid = STREAM_ID_MIN, endid = STREAM_ID_MAX;
    long long count = 0, minidle = 0;

    // The extended form takes six to nine arguments.
    if (c->argc != 3 && (c->argc < 6 || c->argc > 9)) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (c->argc >= 6) {
        int startidx = 3;
        // IDLE shifts the range arguments two places: "XPENDING k g IDLE 5000 - + 10 alice" has
        // start at 5, count at 7 and the consumer at 8.
        if (argIs(c->argv[3], "idle")) {
            if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, nullptr) != C_OK) return;
            if (c->argc < 8) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            startidx += 2;
        }
        // At most one consumer name may follow the count.
        if (c->argc > startidx + 4) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (getLongLongFromObjectOrReply(c, c->argv[startidx + 2], &count, nullptr) != C_OK) return;
        // A negative count becomes 0, and the loop below then replies nothing.
        if (count < 0) count = 0;
        int startex, endex;
        // Range bounds follow XRANGE's rules: "(" is exclusive, and a bare ms means seq 0 at the
        // start and UINT64_MAX at the end.
        if (streamParseIntervalIDOrReply(c, c->argv[startidx], &startid, &startex, 0) != C_OK) return;
        if (startex && streamIncrID(&startid) != C_OK) {
            addReplyError(c, "invalid start ID for the interval");
            return;
        }
        if (streamParseIntervalIDOrReply(c, c->argv[startidx + 1], &endid, &endex, UINT64_MAX) != C_OK) return;
        if (endex && streamDecrID(&endid) != C_OK) {
            addReplyError(c, "invalid end ID for the interval");
            return;
        }
        // An argument after the count names the consumer whose list is read.
        if (startidx + 3 < c->argc) consumername = c->argv[startidx + 3];
    }

    stream *s;
    streamCG *group = lookupGroupOrReply(c, key, groupname, &s);
    if (group == nullptr) return;

    if (justinfo) {
        addReplyArrayLen(c, 4);
        addReplyLongLong(c, (long long)raxSize(group->pel));
        // An empty list replies 0, two nulls and a null array.
        if (raxSize(group->pel) == 0) {
            addReplyNull(c);
            addReplyNull(c);
            addReplyNullArray(c);
            return;
        }
        raxIterator ri;
        raxStart(&ri, group->pel);
        streamID edge;
        // The pending list is sorted by encoded ID, so its first and last keys are the smallest
        // and greatest pending IDs.
        raxSeek(&ri, "^", nullptr, 0);
        raxNext(&ri);
        streamDecodeID(ri.key, &edge);
        addReplyStreamID(c, &edge);
        raxSeek(&ri, "$", nullptr, 0);
        raxNext(&ri);
        streamDecodeID(ri.key, &edge);
        addReplyStreamID(c, &edge);
        raxStop(&ri);

        raxIterator ci;
        raxStart(&ci, group->consumers);
        raxSeek(&ci, "^", nullptr, 0);
        void *arraylen_ptr = addReplyDeferredLen(c);
        long arraylen = 0;
        while (raxNext(&ci)) {
            streamConsumer *consumer = (streamConsumer *)ci.data;
            // Consumers with nothing pending are left out of the summary.
            if (raxSize(consumer->pel) == 0) continue;
            addReplyArrayLen(c, 2);
            addReplyBulkCBuffer(c, ci.key, ci.key_len);
            addReplyBulkLongLong(c, (long long)raxSize(consumer->pel));
            arraylen++;
        }
        raxStop(&ci);
        setDeferredArrayLen(c, arraylen_ptr, arraylen);
        return;
    }

    streamConsumer *consumer = nullptr;
    if (consumername) {
        consumer = streamLookupConsumer(group, (sds)consumername->ptr, SLC_NOCREAT | SLC_NO_REFRESH, nullptr);
        // An unknown consumer gives an empty array, not an error, and is not created.
        if (consumer == nullptr) {
            addReply(c, shared.emptyarray);
            return;
        }
    }
    // Without a consumer the group's whole list is read.
    rax *pel = consumer ? consumer->pel : group->pel;
    unsigned char startkey[16], endkey[16];
    streamEncodeID(startkey, &startid);
    streamEncodeID(endkey, &endid);
    raxIterator ri;
    raxStart(&ri, pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    void *arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    long long now = mstime();
    // The walk ends at the count, at the end of the list, or past the end ID.
    while (count && raxNext(&ri) && memcmp(ri.key, endkey, ri.key_len) <= 0) {
        streamNACK *nack = (streamNACK *)ri.data;
        // A delivery time in the future reads as idle 0.
        long long idle = now - nack->delivery_time;
        if (idle < 0) idle = 0;
        // Records younger than the IDLE minimum are skipped without using up the count.
        if (minidle && idle < minidle) continue;
        arraylen++;
        count--;
        addReplyArrayLen(c, 4);
        streamID id;
        streamDecodeID(ri.key, &id);
        addReplyStreamID(c, &id);
        addReplyBulkCBuffer(c, nack->consumer->name, sdslen(nack->consumer->name));
        addReplyLongLong(c, idle);
        addReplyLongLong(c, (long long)nack->delivery_count);
    }
    raxStop(&ri);
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
}

namespace {

/* Moves a pending entry to `consumer` (creating the claimer on first use). */
void streamClaimNACK(streamCG *group, streamNACK *nack, const unsigned char *key, streamConsumer *consumer) {
    (void)group;
    // Re-claiming by the current owner changes no list. A record with no owner yet (forced or
    // copied) is only added to the claimer's list.
    if (nack->consumer == consumer) return;
    if (nack->consumer) raxRemove(nack->consumer->pel, key, 16, nullptr);
    nack->consumer = consumer;
    raxInsert(consumer->pel, key, 16, nack, nullptr);
}

/* One claimed entry: its ID (JUSTID) or the entry, null when it is gone. */
void streamReplyClaimed(client *c, stream *s, streamID *id, bool justid) {
    // JUSTID replies the bare ID. Otherwise the entry is replied, or null when it is no longer in
    // the stream.
    if (justid) {
        addReplyStreamID(c, id);
    } else if (streamReplyWithRange(c, s, id, id, 1, 0, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) == 0) {
        addReplyNull(c);
    }
}

} // namespace

void xclaimCommand(client *c) {
    stream *s;
    streamCG *group = lookupGroupOrReply(c, c->argv[1], c->argv[2], &s);
    if (group == nullptr) return;

    long long minidle;
    // min-idle-time is argv[4], after the key, the group and the consumer.
    if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, "Invalid min-idle-time argument for XCLAIM") != C_OK)
        return;
    if (minidle < 0) minidle = 0;

    int j;
    // IDs run from argv[5] to the first argument that does not parse as one. The silent parse
    // replies nothing, so options such as FORCE simply end the list.
    for (j = 5; j < c->argc; j++) {
        streamID id;
        if (streamParseStrictIDOrReply(nullptr, c->argv[j], &id, 0) != C_OK) break;
    }
    // last_id_arg is the index of the last ID. For "XCLAIM k g c 0 1-1 2-2 FORCE" it is 6.
    int last_id_arg = j - 1;

    long long now = mstime();
    // -1 marks both values as not given.
    long long deliverytime = -1, retrycount = -1;
    bool force = false, justid = false;
    streamID last_id = STREAM_ID_MIN;
    for (; j < c->argc; j++) {
        int moreargs = (c->argc - 1) - j;
        robj *arg = c->argv[j];
        // The option loop continues from the first non-ID argument.
        if (argIs(arg, "force")) {
            force = true;
        } else if (argIs(arg, "justid")) {
            justid = true;
        } else if (argIs(arg, "idle") && moreargs) {
            j++;
            // IDLE is turned into a delivery time counted back from now; a negative IDLE becomes
            // now.
            if (getLongLongFromObjectOrReply(c, c->argv[j], &deliverytime, "Invalid IDLE option argument for XCLAIM") !=
                C_OK)
                return;
            /* A negative idle time would be a delivery in the future, made
             * "now" below anyway; so it never reaches the subtraction, where
             * the most negative one would overflow. */
            deliverytime = deliverytime < 0 ? now : now - deliverytime;
        } else if (argIs(arg, "time") && moreargs) {
            j++;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &deliverytime, "Invalid TIME option argument for XCLAIM") !=
                C_OK)
                return;
        } else if (argIs(arg, "retrycount") && moreargs) {
            j++;
            if (getLongLongFromObjectOrReply(c, c->argv[j], &retrycount,
                                             "Invalid RETRYCOUNT option argument for XCLAIM") != C_OK)
                return;
            // A negative RETRYCOUNT is refused.
            if (retrycount < 0) {
                /* A delivery count is never negative. */
                addReplyError(c, "Invalid RETRYCOUNT option argument for XCLAIM");
                return;
            }
        } else if (argIs(arg, "lastid") && moreargs) {
            j++;
            // LASTID is parsed strictly and only ever moves the group's ID forwards, never back.
            if (streamParseStrictIDOrReply(c, c->argv[j], &last_id, 0) != C_OK) return;
        } else {
            addReplyErrorFormat(c, "Unrecognized XCLAIM option '%s'", (const char *)arg->ptr);
            return;
        }
    }
    // A missing or future delivery time becomes now.
    if (deliverytime < 0 || deliverytime > now) deliverytime = now;

    bool propagate_last_id = false;
    if (streamCompareID(&last_id, &group->last_id) > 0) {
        group->last_id = last_id;
        propagate_last_id = true;
    }

    // The consumer is looked up on the first actual claim, so a claim that takes nothing creates
    // no consumer.
    streamConsumer *consumer = nullptr;
    void *arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;
    for (j = 5; j <= last_id_arg; j++) {
        streamID id;
        // These IDs parsed in the first scan, so this parse cannot fail.
        int ok = streamParseStrictIDOrReply(nullptr, c->argv[j], &id, 0);
        serverAssert(ok == C_OK);
        unsigned char buf[16];
        streamEncodeID(buf, &id);

        void *found = raxFind(group->pel, buf, sizeof(buf));
        // FORCE creates a record for an ID not pending in the group, but only when a live entry
        // with that ID exists.
        if (found == raxNotFound && force) {
            /* Only an entry the stream still holds can be forced in. */
            streamIterator it;
            streamIteratorStart(&it, s, &id, &id, 0);
            streamID item;
            int64_t numfields;
            bool exists = streamIteratorGetID(&it, &item, &numfields);
            streamIteratorStop(&it);
            if (exists) {
                // A forced record starts with no owner, so it is claimed below regardless of
                // min-idle.
                found = streamCreateNACK(nullptr);
                raxInsert(group->pel, buf, sizeof(buf), found, nullptr);
            }
        }
        if (found == raxNotFound) continue;
        streamNACK *nack = (streamNACK *)found;

        // Owned records idle less than min-idle-time stay with their owner.
        if (nack->consumer && minidle && now - nack->delivery_time < minidle) continue;

        if (consumer == nullptr) consumer = streamLookupConsumer(group, (sds)c->argv[3]->ptr, SLC_DEFAULT, nullptr);
        streamClaimNACK(group, nack, buf, consumer);
        nack->delivery_time = deliverytime;
        // RETRYCOUNT replaces the delivery count. Without it, a claim counts one more delivery
        // unless JUSTID is set.
        if (retrycount >= 0)
            nack->delivery_count = (uint64_t)retrycount;
        else if (!justid)
            nack->delivery_count++;
        streamReplyClaimed(c, s, &id, justid);
        arraylen++;

        /* Carries LASTID: no separate group ID propagation is needed. */
        streamPropagateXCLAIM(c, c->argv[1], group, c->argv[2], c->argv[j], nack);
        // Each propagated XCLAIM carries LASTID, so no separate SETID is needed.
        propagate_last_id = false;
        server.dirty++;
    }
    // LASTID moved the group but nothing was claimed, so the group's new ID is propagated on its
    // own.
    if (propagate_last_id) {
        streamPropagateGroupID(c, c->argv[1], group, c->argv[2]);
        server.dirty++;
    }
    setDeferredArrayLen(c, arraylen_ptr, arraylen);
    // Only the XCLAIM forms built above are propagated, not this command as received.
    preventCommandPropagation(c);
}

void xautoclaimCommand(client *c) {
    long long minidle;
    if (getLongLongFromObjectOrReply(c, c->argv[4], &minidle, "Invalid min-idle-time argument for XAUTOCLAIM") !=
        C_OK)
        return;
    // A negative min-idle-time means every pending record qualifies.
    if (minidle < 0) minidle = 0;

    streamID startid;
    int startex;
    // The start may be exclusive: "(5-3" scans from 5-4, and "(" before the largest ID is an
    // error.
    if (streamParseIntervalIDOrReply(c, c->argv[5], &startid, &startex, 0) != C_OK) return;
    if (startex && streamIncrID(&startid) != C_OK) {
        addReplyError(c, "invalid start ID for the interval");
        return;
    }

    // COUNT defaults to 100 and must be at least 1.
    long count = 100;
    bool justid = false;
    for (int j = 6; j < c->argc; j++) {
        int moreargs = (c->argc - 1) - j;
        if (argIs(c->argv[j], "count") && moreargs) {
            if (getRangeLongFromObjectOrReply(c, c->argv[j + 1], 1, LONG_MAX, &count, "COUNT must be > 0") != C_OK)
                return;
            j++;
        } else if (argIs(c->argv[j], "justid")) {
            justid = true;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    stream *s;
    // The group is looked up only after the options parsed, so syntax errors come first.
    streamCG *group = lookupGroupOrReply(c, c->argv[1], c->argv[2], &s);
    if (group == nullptr) return;

    // At most ten times COUNT records are examined per call; with COUNT 100 that is 1000. Huge
    // counts saturate at LONG_MAX instead of overflowing.
    long attempts = count > LONG_MAX / 10 ? LONG_MAX : count * 10;
    long long now = mstime();
    streamConsumer *consumer = nullptr;

    // The reply is [next start ID, claimed entries]. Both lengths are deferred until the scan
    // ends.
    addReplyArrayLen(c, 2);
    void *endid_ptr = addReplyDeferredLen(c);
    void *arraylen_ptr = addReplyDeferredLen(c);
    long arraylen = 0;

    unsigned char startkey[16];
    streamEncodeID(startkey, &startid);
    raxIterator ri;
    raxStart(&ri, group->pel);
    raxSeek(&ri, ">=", startkey, sizeof(startkey));
    // attempts is tested first, so a scan that runs out of attempts does not consume a record that
    // the cursor below must report.
    while (attempts-- > 0 && count > 0 && raxNext(&ri)) {
        streamNACK *nack = (streamNACK *)ri.data;
        // Records younger than min-idle-time are passed over but still use an attempt.
        if (minidle && now - nack->delivery_time < minidle) continue;

        streamID id;
        streamDecodeID(ri.key, &id);
        if (consumer == nullptr) consumer = streamLookupConsumer(group, (sds)c->argv[3]->ptr, SLC_DEFAULT, nullptr);
        // The record keeps its pending list entry and changes owner, moving to the claimer's list.
        streamClaimNACK(group, nack, ri.key, consumer);
        nack->delivery_time = now;
        // Unless JUSTID is set, the claim counts as one more delivery.
        if (!justid) nack->delivery_count++;
        streamReplyClaimed(c, s, &id, justid);
        arraylen++;
        count--;

        // Each claim is propagated as an XCLAIM that sets the exact owner, time and count on
        // replicas.
        robj *idarg = createObjectFromStreamID(&id);
        streamPropagateXCLAIM(c, c->argv[1], group, c->argv[2], idarg, nack);
        decrRefCount(idarg);
        server.dirty++;
    }
    /* Where the next call should start: the next pending entry, or 0-0 at the end. */
    streamID endid = STREAM_ID_MIN;
    // The cursor is the next unexamined pending ID, or 0-0 when the list was exhausted, which
    // tells the caller the scan is complete.
    if (raxNext(&ri)) streamDecodeID(ri.key, &endid);
    raxStop(&ri);

    setDeferredArrayLen(c, arraylen_ptr, arraylen);
    // The cursor is formatted as "ms-seq" into the deferred first element.
    setDeferredReplyBulkSds(c, endid_ptr, sdscatfmt(sdsempty(), "%U-%U", endid.ms, endid.seq));
    // As in XCLAIM, only the XCLAIM forms are propagated.
    preventCommandPropagation(c);
}

/* ------------------------------------------------------------------------ */
/* XINFO                                                                    */
/* ------------------------------------------------------------------------ */

namespace {

/* One reply element per consumer group, in name order: the loop GROUPS and
 * STREAM FULL share, each with its own form of a group. */
template <typename F> void xinfoReplyGroups(client *c, stream *s, F replyGroup) {
    // A stream that never had a group replies an empty array.
    if (s->cgroups == nullptr) {
        addReplyArrayLen(c, 0);
        return;
    }
    // Groups come out in tree order, which is byte order of their names.
    addReplyArrayLen(c, (long)raxSize(s->cgroups));
    raxIterator ri;
    raxStart(&ri, s->cgroups);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) replyGroup(ri.key, ri.key_len, (streamCG *)ri.data);
    raxStop(&ri);
}

/* The first count entries of a pending list (all with count 0), each as
 * [id, (consumer,) delivery time, delivery count]: a group's list names the
 * owner, a consumer's own list does not need to. */
void xinfoReplyPending(client *c, rax *pel, long long count, bool with_consumer) {
    long long n = 0;
    void *len_ptr = addReplyDeferredLen(c);
    raxIterator ri;
    raxStart(&ri, pel);
    raxSeek(&ri, "^", nullptr, 0);
    // A count of 0 lists every record.
    while ((count == 0 || n < count) && raxNext(&ri)) {
        streamNACK *nack = (streamNACK *)ri.data;
        streamID id;
        streamDecodeID(ri.key, &id);
        // A group's list names each record's owner; a consumer's own list leaves it out.
        addReplyArrayLen(c, with_consumer ? 4 : 3);
        addReplyStreamID(c, &id);
        if (with_consumer) {
            // Records in a group's list are expected to have an owner by the time they are shown.
            serverAssert(nack->consumer);
            addReplyBulkCBuffer(c, nack->consumer->name, sdslen(nack->consumer->name));
        }
        addReplyLongLong(c, nack->delivery_time);
        addReplyLongLong(c, (long long)nack->delivery_count);
        n++;
    }
    raxStop(&ri);
    setDeferredArrayLen(c, len_ptr, n);
}

/* The first four fields of both forms of XINFO STREAM. */
void xinfoReplyStreamHead(client *c, stream *s) {
    // Both XINFO STREAM forms begin with these four fields, so their map lengths count them.
    addReplyBulkCString(c, "length");
    addReplyLongLong(c, (long long)s->length);
    addReplyBulkCString(c, "radix-tree-keys");
    addReplyLongLong(c, (long long)raxSize(s->rax));
    addReplyBulkCString(c, "radix-tree-nodes");
    addReplyLongLong(c, (long long)s->rax->numnodes);
    addReplyBulkCString(c, "last-generated-id");
    addReplyStreamID(c, &s->last_id);
}

void xinfoReplyStreamFull(client *c, stream *s, long long count) {
    // Six fields: the four head fields, then "entries" and "groups".
    addReplyMapLen(c, 6);
    xinfoReplyStreamHead(c, s);

    addReplyBulkCString(c, "entries");
    // Up to count entries from the start of the stream; count 0 lists them all.
    streamReplyWithRange(c, s, nullptr, nullptr, (size_t)count, 0, nullptr, nullptr, 0, nullptr);

    addReplyBulkCString(c, "groups");
    xinfoReplyGroups(c, s, [&](const unsigned char *name, size_t namelen, streamCG *cg) {
        addReplyMapLen(c, 5);
        addReplyBulkCString(c, "name");
        addReplyBulkCBuffer(c, name, namelen);
        addReplyBulkCString(c, "last-delivered-id");
        addReplyStreamID(c, &cg->last_id);
        addReplyBulkCString(c, "pel-count");
        addReplyLongLong(c, (long long)raxSize(cg->pel));
        addReplyBulkCString(c, "pending");
        // Each group's and each consumer's pending list is cut to the same count.
        xinfoReplyPending(c, cg->pel, count, true);

        addReplyBulkCString(c, "consumers");
        addReplyArrayLen(c, (long)raxSize(cg->consumers));
        raxIterator ri_cons;
        raxStart(&ri_cons, cg->consumers);
        raxSeek(&ri_cons, "^", nullptr, 0);
        while (raxNext(&ri_cons)) {
            streamConsumer *consumer = (streamConsumer *)ri_cons.data;
            addReplyMapLen(c, 4);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, consumer->name, sdslen(consumer->name));
            addReplyBulkCString(c, "seen-time");
            addReplyLongLong(c, consumer->seen_time);
            addReplyBulkCString(c, "pel-count");
            addReplyLongLong(c, (long long)raxSize(consumer->pel));
            addReplyBulkCString(c, "pending");
            xinfoReplyPending(c, consumer->pel, count, false);
        }
        raxStop(&ri_cons);
    });
}

void xinfoReplyStream(client *c, stream *s) {
    // Seven fields: the four head fields, the group count, and the first and last entry.
    addReplyMapLen(c, 7);
    xinfoReplyStreamHead(c, s);
    addReplyBulkCString(c, "groups");
    addReplyLongLong(c, s->cgroups ? (long long)raxSize(s->cgroups) : 0);

    for (int rev = 0; rev <= 1; rev++) {
        addReplyBulkCString(c, rev ? "last-entry" : "first-entry");
        // The first live entry (rev 0) and the last (rev 1), each written as a raw [id, fields]
        // pair, or null when the stream has no live entry.
        if (streamReplyWithRange(c, s, nullptr, nullptr, 1, rev, nullptr, nullptr, STREAM_RWR_RAWENTRIES, nullptr) ==
            0)
            addReplyNull(c);
    }
}

} // namespace

void xinfoCommand(client *c) {
    if (c->argc == 2 && argIs(c->argv[1], "help")) {
        const char *help[] = {
            "CONSUMERS <key> <groupname>",
            "    Show consumers of <groupname>.",
            "GROUPS <key>",
            "    Show the stream consumer groups.",
            "STREAM <key> [FULL [COUNT <count>]",
            "    Show information about the stream.",
            nullptr,
        };
        addReplyHelp(c, help);
        return;
    }
    // Every subcommand other than HELP needs a key.
    if (c->argc < 3) {
        addReplySubcommandSyntaxError(c);
        return;
    }

    robj *key = c->argv[2];
    // A missing key replies the no-such-key error for every subcommand.
    robj *o = lookupKeyReadOrReply(c, key, shared.nokeyerr);
    if (o == nullptr || checkType(c, o, OBJ_STREAM)) return;
    stream *s = (stream *)o->ptr;

    if (argIs(c->argv[1], "consumers") && c->argc == 4) {
        streamCG *cg = streamLookupCG(s, (sds)c->argv[3]->ptr);
        if (cg == nullptr) {
            addReplyErrorFormat(c, "-NOGROUP No such consumer group '%s' for key name '%s'",
                                (const char *)c->argv[3]->ptr, (const char *)key->ptr);
            return;
        }
        addReplyArrayLen(c, (long)raxSize(cg->consumers));
        raxIterator ri;
        raxStart(&ri, cg->consumers);
        raxSeek(&ri, "^", nullptr, 0);
        long long now = mstime();
        while (raxNext(&ri)) {
            streamConsumer *consumer = (streamConsumer *)ri.data;
            // Idle is the time since the consumer was last seen, clamped to 0 if that time lies in
            // the future.
            long long idle = now - consumer->seen_time;
            if (idle < 0) idle = 0;
            addReplyMapLen(c, 3);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, consumer->name, sdslen(consumer->name));
            addReplyBulkCString(c, "pending");
            addReplyLongLong(c, (long long)raxSize(consumer->pel));
            addReplyBulkCString(c, "idle");
            addReplyLongLong(c, idle);
        }
        raxStop(&ri);
    } else if (argIs(c->argv[1], "groups") && c->argc == 3) {
        // GROUPS gives each group's name, consumer count, pending count and last delivered ID.
        xinfoReplyGroups(c, s, [c](const unsigned char *name, size_t namelen, streamCG *cg) {
            addReplyMapLen(c, 4);
            addReplyBulkCString(c, "name");
            addReplyBulkCBuffer(c, name, namelen);
            addReplyBulkCString(c, "consumers");
            addReplyLongLong(c, (long long)raxSize(cg->consumers));
            addReplyBulkCString(c, "pending");
            addReplyLongLong(c, (long long)raxSize(cg->pel));
            addReplyBulkCString(c, "last-delivered-id");
            addReplyStreamID(c, &cg->last_id);
        });
    } else if (argIs(c->argv[1], "stream")) {
        // Plain STREAM gives the summary; FULL, optionally with COUNT, gives the detailed form.
        if (c->argc == 3) {
            xinfoReplyStream(c, s);
            return;
        }
        // Without COUNT, FULL shows 10 entries and 10 pending records per list.
        long long count = 10;
        if ((c->argc == 4 || c->argc == 6) && argIs(c->argv[3], "full")) {
            if (c->argc == 6) {
                if (!argIs(c->argv[4], "count")) {
                    addReplySubcommandSyntaxError(c);
                    return;
                }
                if (getLongLongFromObjectOrReply(c, c->argv[5], &count, nullptr) != C_OK) return;
                // A negative COUNT falls back to 10, while 0 lists everything.
                if (count < 0) count = 10;
            }
            xinfoReplyStreamFull(c, s, count);
        } else {
            addReplySubcommandSyntaxError(c);
        }
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
