/*
 * Tests the zdb snapshot format, the DUMP payload check, the rio I/O layer beneath them and the
 * loader's LZF decoder. Data sets are built in server.db through Zdb_add and the make* builders,
 * saved to an in-memory rio buffer by saveAll and read back by loadAll. Each data set is rendered
 * as a Snapshot, a map from "db/key" to the text from describe, so any change in type, encoding,
 * content, expiry or access data shows as unequal strings. Corrupt and legacy inputs are assembled
 * by hand from fileWith, str, savedLen, blob and related helpers. The fixture initialises server
 * globals once and resets per-test knobs in SetUp, and helpers that change limits restore them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <lzf.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/crc64.h"
#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/evict.h"
#include "memory/expire.h"
#include "net/connection.h"
#include "persist/dump.h"
#include "persist/rio.h"
#include "persist/zdb.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/t_stream.h"
#include "types/t_zset.h"

namespace {

// Renders bytes as uppercase hex pairs separated by spaces, so expected encodings read byte by
// byte. For example "12" gives "31 32".
std::string hex(const std::string &s) {
    static const char *digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Uses sdslen, not strlen, so embedded zero bytes survive, which matters for binary values and
// listpack dumps.
std::string bytesOf(sds s) { return std::string(s, sdslen(s)); }

std::string idText(const streamID &id) { return std::to_string(id.ms) + "-" + std::to_string(id.seq); }

std::string idText(const unsigned char *key) {
    streamID id;
    streamDecodeID(key, &id);
    return idText(id);
}

/* Entries in ID order, the nodes' bytes, and every group record. */
std::string describeStream(stream *s) {
    // Lists node keys with the raw listpack bytes, so a reload that rebuilds nodes differently
    // counts as a change even when the entries match.
    std::string out = "len " + std::to_string(s->length) + " last " + idText(s->last_id) + " nodes";
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", nullptr, 0);
    while (raxNext(&ri)) {
        unsigned char *lp = (unsigned char *)ri.data;
        out += " " + idText(ri.key) + "=" + std::to_string(lpBytes(lp)) + ":" + std::string((char *)lp, lpBytes(lp));
    }
    raxStop(&ri);
    out += " entries";
    streamIterator si;
    streamIteratorStart(&si, s, nullptr, nullptr, 0);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        out += " " + idText(id);
        while (numfields--) {
            unsigned char *f, *v;
            int64_t flen, vlen;
            streamIteratorGetField(&si, &f, &v, &flen, &vlen);
            out += " " + std::string((char *)f, flen) + "=" + std::string((char *)v, vlen);
        }
    }
    streamIteratorStop(&si);
    // A stream that never had a group has no cgroups tree at all, so the description ends here.
    if (s->cgroups == nullptr) return out;
    raxIterator gi;
    raxStart(&gi, s->cgroups);
    raxSeek(&gi, "^", nullptr, 0);
    while (raxNext(&gi)) {
        streamCG *cg = (streamCG *)gi.data;
        out += " group " + std::string((char *)gi.key, gi.key_len) + " last " + idText(cg->last_id) + " pel";
        raxIterator pi;
        raxStart(&pi, cg->pel);
        raxSeek(&pi, "^", nullptr, 0);
        while (raxNext(&pi)) {
            streamNACK *n = (streamNACK *)pi.data;
            // Each pending record is written as ID@delivery-time x delivery-count>owner, with NONE
            // when no consumer is attached.
            out += " " + idText(pi.key) + "@" + std::to_string(n->delivery_time) + "x" +
                   std::to_string(n->delivery_count) + ">" + (n->consumer ? bytesOf(n->consumer->name) : "NONE");
        }
        raxStop(&pi);
        raxIterator ci;
        raxStart(&ci, cg->consumers);
        raxSeek(&ci, "^", nullptr, 0);
        while (raxNext(&ci)) {
            streamConsumer *c = (streamConsumer *)ci.data;
            out += " consumer " + bytesOf(c->name) + " seen " + std::to_string(c->seen_time) + " [";
            raxIterator ei;
            raxStart(&ei, c->pel);
            raxSeek(&ei, "^", nullptr, 0);
            while (raxNext(&ei)) {
                /* The consumer's list shares the group's records. */
                void *shared = raxFind(cg->pel, ei.key, ei.key_len);
                out += idText(ei.key) + (shared == ei.data ? "," : "(NOT SHARED),");
            }
            raxStop(&ei);
            out += "]";
        }
        raxStop(&ci);
    }
    raxStop(&gi);
    return out;
}

// Puts val under key in database dbid and drops this function's own reference to the key object
// afterwards. An expire of -1 means no expiry.
void Zdb_add(int dbid, const std::string &key, robj *val, long long expire = -1) {
    robj *k = createStringObject(key.data(), key.size());
    dbAdd(server.db + dbid, k, val);
    if (expire != -1) setExpire(nullptr, server.db + dbid, k, expire);
    decrRefCount(k);
}

/* Everything observable about one value, as text, so that two data sets
 * compare with ==. */
std::string describe(robj *o) {
    // Prefixes the type number and encoding name, so a reload that picks another encoding is also
    // a difference. For example a plain string shows as "0/embstr:...".
    std::string out = std::to_string(o->type) + "/" + strEncoding(o->encoding) + ":";
    switch (o->type) {
    case OBJ_STRING: {
        // Integer-encoded strings are turned back into text so both encodings describe the same
        // way.
        robj *d = getDecodedObject(o);
        out += std::string((char *)d->ptr, sdslen((sds)d->ptr));
        decrRefCount(d);
        break;
    }
    case OBJ_LIST: {
        listTypeIterator *li = listTypeInitIterator(o, 0, LIST_TAIL);
        listTypeEntry e;
        while (listTypeNext(li, &e)) {
            robj *v = listTypeGet(&e), *d = getDecodedObject(v);
            out += std::string((char *)d->ptr, sdslen((sds)d->ptr)) + ",";
            decrRefCount(d);
            decrRefCount(v);
        }
        listTypeReleaseIterator(li);
        break;
    }
    case OBJ_SET: {
        std::vector<std::string> members;
        setTypeIterator *si = setTypeInitIterator(o);
        while (sds s = setTypeNextObject(si)) {
            members.push_back(bytesOf(s));
            sdsfree(s);
        }
        setTypeReleaseIterator(si);
        // Set and hash members are sorted because table iteration order depends on insertion
        // history and table size, which differ after a reload.
        std::sort(members.begin(), members.end());
        for (auto &m : members) out += m + ",";
        break;
    }
    case OBJ_ZSET: {
        robj *dup = zsetDup(o);
        // A copy is converted so compact and skiplist zsets are listed the same way, in score
        // order, without touching the stored value.
        if (dup->encoding == OBJ_ENCODING_ZIPLIST) zsetConvert(dup, OBJ_ENCODING_SKIPLIST);
        for (zskiplistNode *n = ((zset *)dup->ptr)->zsl->header->level[0].forward; n; n = n->level[0].forward) {
            char buf[64];
            // %.17g prints a double precisely enough to tell apart any two distinct values, so a
            // score that lost its 1e-9 part would show.
            snprintf(buf, sizeof(buf), "%.17g", n->score);
            out += bytesOf(n->ele) + "=" + buf + ",";
        }
        decrRefCount(dup);
        break;
    }
    case OBJ_HASH: {
        std::map<std::string, std::string> pairs;
        hashTypeIterator *hi = hashTypeInitIterator(o);
        while (hashTypeNext(hi) != -1) {
            sds f = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY), v = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE);
            pairs[bytesOf(f)] = bytesOf(v);
            sdsfree(f);
            sdsfree(v);
        }
        hashTypeReleaseIterator(hi);
        for (auto &[f, v] : pairs) out += f + "=" + v + ",";
        break;
    }
    case OBJ_STREAM: out += describeStream((stream *)o->ptr); break;
    }
    return out;
}

using Snapshot = std::map<std::string, std::string>; /* "db/key" -> description */

// Builds a map from "db/key" to its description plus TTL. getExpire gives -1 for keys without one.
// With with_access it also adds the LFU counter or the idle time, whichever the eviction policy
// keeps.
Snapshot snapshotOfServer(bool with_access) {
    Snapshot snap;
    for (int j = 0; j < server.dbnum; j++) {
        zolvaDb *db = server.db + j;
        dictIter di(db->dict, true); /* getExpire looks the key up */
        while (dictEntry *de = di.next()) {
            sds k = (sds)dictGetKey(de);
            robj key;
            initStaticStringObject(key, k);
            robj *o = dbEntryValue(de);
            std::string d = describe(o) + " ttl " + std::to_string(getExpire(db, &key));
            if (with_access) {
                // Under LFU the low 8 bits of lru are the counter, the layout
                // EveryTypeAndEncodingRoundTrips writes as (minutes << 8) | counter. Idle time is
                // in whole seconds so the milliseconds between save and reload do not change the
                // text.
                if (server.maxmemory_policy & MAXMEMORY_FLAG_LFU)
                    d += " freq " + std::to_string(o->lru & 255);
                else
                    d += " idle " + std::to_string(estimateObjectIdleTime(o) / 1000);
            }
            snap[std::to_string(j) + "/" + bytesOf(k)] = d;
        }
    }
    return snap;
}

class Zdb : public ::testing::Test {
public:
    // The static flag keeps server setup to a single run per process even if the hook is entered
    // again.
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            initDatabases();
            server.verbosity = LL_WARNING + 1; /* loads and refusals log a lot */
            done = true;
        }
    }

    // Resets every knob that some test changes, so each test starts from the same state in any
    // order. masterhost null makes loads behave as a master's, dropping expired keys.
    void SetUp() override {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        server.masterhost = nullptr;
        server.loading = 0;
        server.zdb_compression = 1;
        server.zdb_checksum = 1;
        server.sanitize_dump_payload = SANITIZE_DUMP_YES;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        zdbSkipChecksumValidation = 0;
    }
    void TearDown() override { emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr); }

    // Saves all databases into a fresh sds and returns the rio's buffer. The caller owns it and
    // must sdsfree it.
    static sds saveAll() {
        rio r;
        rioInitWithBuffer(&r, sdsempty());
        int err = 0;
        EXPECT_EQ(zdbSaveRio(&r, &err, ZDBFLAGS_NONE, nullptr), C_OK);
        return r.io.buffer.ptr;
    }

    // Loads from file into the current databases and returns C_OK or C_ERR. The caller still frees
    // file afterwards.
    static int loadAll(sds file, int flags = ZDBFLAGS_NONE) {
        rio r;
        rioInitWithBuffer(&r, file);
        return zdbLoadRio(&r, flags, nullptr);
    }
};

/* --- Byte layout ---------------------------------------------------------- */

std::string savedString(const std::string &s) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    EXPECT_NE(zdbSaveRawString(&r, (const unsigned char *)s.data(), s.size()), -1);
    std::string out = bytesOf(r.io.buffer.ptr);
    sdsfree(r.io.buffer.ptr);
    return out;
}

// Checks that the returned count equals the bytes actually written, then returns those bytes.
std::string savedLen(uint64_t len) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    int n = zdbSaveLen(&r, len);
    EXPECT_EQ(n, (int)sdslen(r.io.buffer.ptr));
    std::string out = bytesOf(r.io.buffer.ptr);
    sdsfree(r.io.buffer.ptr);
    return out;
}

// The first four inputs get integer forms with 1, 2 or 4 value bytes after a marker byte. "007"
// and "+1" would not print back the same as numbers, and 2147483648 is past 32 bits, so those
// three are saved as length-prefixed text.
TEST_F(Zdb, StringAndLengthEncodings) {
    struct {
        std::string in, want;
    } strings[] = {
        {"12", "C0 0C"},
        {"-129", "C1 7F FF"},
        {"65536", "C2 00 00 01 00"},
        {"-2147483648", "C2 00 00 00 80"},
        {"007", "03 30 30 37"},
        {"+1", "02 2B 31"},
        {"2147483648", "0A 32 31 34 37 34 38 33 36 34 38"},
        {"", "00"},
    };
    for (auto &c : strings) EXPECT_EQ(hex(savedString(c.in)), c.want) << c.in;

    // Lengths sit on each side of every width change: 63 takes one byte, 64 to 16383 take two, up
    // to 4294967295 take five, and 2^32 takes nine.
    struct {
        uint64_t len;
        std::string want;
    } lens[] = {
        {63, "3F"}, {64, "40 40"}, {16383, "7F FF"}, {16384, "80 00 00 40 00"},
        {4294967295ULL, "80 FF FF FF FF"}, {1ULL << 32, "81 00 00 00 01 00 00 00 00"},
    };
    for (auto &c : lens) {
        EXPECT_EQ(hex(savedLen(c.len)), c.want) << c.len;
        // Each saved length is also read back with zdbLoadLen, so the saver and the loader must
        // agree at every boundary.
        sds s = sdsnewlen(savedLen(c.len).data(), savedLen(c.len).size());
        rio r;
        rioInitWithBuffer(&r, s);
        EXPECT_EQ(zdbLoadLen(&r, nullptr), c.len);
        sdsfree(s);
    }

    /* LZF only above 20 bytes, and only with compression on. */
    EXPECT_EQ(savedString(std::string(21, 'a'))[0], '\xC3');
    // At 20 bytes the string stays plain, and its first byte is simply the length 20, hex 14. With
    // compression off, 21 bytes likewise start with 21, hex 15.
    EXPECT_EQ(hex(savedString(std::string(20, 'a')).substr(0, 1)), "14");
    server.zdb_compression = 0;
    EXPECT_EQ(hex(savedString(std::string(21, 'a')).substr(0, 1)), "15");
}

/* Every string form reads back to its text, as sds, plain buffer and object. */
TEST_F(Zdb, StringFormsLoadBack) {
    std::mt19937 rng(3);
    std::string random(5000, '\0');
    for (auto &c : random) c = (char)rng();
    std::vector<std::string> cases = {"", "0", "-1", "127", "-128", "32767", "-32768", "2147483647", "-2147483648",
                                      "9223372036854775807", "007", std::string(100, 'x'), random};
    for (int compression : {0, 1}) {
        server.zdb_compression = compression;
        for (auto &s : cases) {
            sds buf = sdsempty();
            // Every value is read with each load flag. The SDS flag gives an sds, PLAIN gives a
            // raw buffer plus length, and the other two give an object whose describe text has its
            // "0/<encoding>:" prefix cut off.
            for (int flags : {ZDB_LOAD_SDS, ZDB_LOAD_PLAIN, ZDB_LOAD_ENC, ZDB_LOAD_NONE}) {
                rio w;
                rioInitWithBuffer(&w, sdsempty());
                ASSERT_NE(zdbSaveRawString(&w, (const unsigned char *)s.data(), s.size()), -1);
                rio r;
                rioInitWithBuffer(&r, w.io.buffer.ptr);
                size_t len = 0;
                void *p = zdbGenericLoadStringObject(&r, flags, &len);
                ASSERT_NE(p, nullptr);
                std::string got;
                if (flags == ZDB_LOAD_SDS) got = bytesOf((sds)p), sdsfree((sds)p);
                else if (flags == ZDB_LOAD_PLAIN) got = std::string((char *)p, len), zfree(p);
                else got = describe((robj *)p).substr(strlen("0/") + strlen(strEncoding(((robj *)p)->encoding)) + 1),
                     decrRefCount((robj *)p);
                EXPECT_EQ(got, s) << "flags " << flags;
                // The read must consume exactly the bytes written, no more and no less.
                EXPECT_EQ(rioBufferRemaining(&r), 0u);
                sdsfree(w.io.buffer.ptr);
            }
            sdsfree(buf);
        }
    }
}

// The file is the 9-byte magic and version, the metadata, the END opcode and an 8-byte crc64 of
// everything before it. The smallest possible file is therefore 9 + 1 + 8 = 18 bytes.
TEST_F(Zdb, EmptyDataSetLayout) {
    sds file = saveAll();
    std::string s = bytesOf(file);
    EXPECT_EQ(s.substr(0, 9), "ZOLVA0009");
    ASSERT_GE(s.size(), 18u);
    EXPECT_EQ((unsigned char)s[s.size() - 9], ZDB_OP_END);
    uint64_t stored;
    memcpy(&stored, s.data() + s.size() - 8, 8);
    EXPECT_EQ(stored, crc64(0, (const unsigned char *)s.data(), s.size() - 8));
    EXPECT_EQ(s.find("zolva-ver") != std::string::npos, true);
    EXPECT_EQ(s.find("aof-preamble") != std::string::npos, true);
    EXPECT_EQ(loadAll(file), C_OK);
    sdsfree(file);
}

/* --- Round trips ------------------------------------------------------------- */

robj *makeList(int n, const std::string &prefix) {
    robj *o = createQuicklistObject();
    quicklistSetOptions((quicklist *)o->ptr, server.list_max_ziplist_size, server.list_compress_depth);
    for (int i = 0; i < n; i++) {
        std::string v = (i % 3 == 0) ? std::to_string(i * 7919LL) : prefix + std::to_string(i);
        quicklistPushTail((quicklist *)o->ptr, v.data(), v.size());
    }
    return o;
}

// The first member decides the starting encoding. Integer members step by 1000003 from -500, so 10
// of them stay small and 600 exceed the intset limits. Non-integers force a table.
robj *makeSet(int n, bool integers) {
    robj *o = nullptr;
    for (int i = 0; i < n; i++) {
        std::string m = integers ? std::to_string(i * 1000003LL - 500) : "m" + std::to_string(i);
        sds s = sdsnewlen(m.data(), m.size());
        if (!o) o = setTypeCreate(s);
        setTypeAdd(o, s);
        sdsfree(s);
    }
    return o;
}

robj *makeZset(int n) {
    // The encoding is chosen up front from n. Odd members get an extra 1e-9, for example i = 1
    // scores -18.5 + 1e-9, so scores need every bit of precision to survive.
    robj *o = n > (int)server.zset_max_ziplist_entries ? createZsetObject() : createZsetZiplistObject();
    for (int i = 0; i < n; i++) {
        std::string m = "z" + std::to_string(i);
        sds s = sdsnewlen(m.data(), m.size());
        int out;
        zsetAdd(o, i * 1.5 - 20 + (i % 2 ? 1e-9 : 0), s, ZADD_IN_NONE, &out, nullptr);
        sdsfree(s);
    }
    return o;
}

robj *makeHash(int n, size_t valuelen) {
    robj *o = createHashObject();
    for (int i = 0; i < n; i++) {
        std::string f = "f" + std::to_string(i), v = std::string(valuelen, 'a' + i % 26) + std::to_string(i);
        // The hash is converted to a table before storing the first value that breaks a ziplist
        // limit. HASH_SET_TAKE_* hands the freshly made sds strings over to the hash.
        if (v.size() > server.hash_max_ziplist_value || i >= (int)server.hash_max_ziplist_entries)
            if (o->encoding == OBJ_ENCODING_ZIPLIST) hashTypeConvert(o, OBJ_ENCODING_HT);
        hashTypeSet(o, sdsnewlen(f.data(), f.size()), sdsnewlen(v.data(), v.size()),
                    HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
    }
    return o;
}

/* n entries from 1000-0 on, in nodes of at most node_entries; the field set
 * changes every fourth entry so nodes hold both entry forms. */
robj *makeStream(int n, long long node_entries, int delete_every = 0) {
    long long saved = server.stream_node_max_entries;
    // The node size limit is a server global, so it is set for this build and restored before
    // returning.
    server.stream_node_max_entries = node_entries;
    robj *o = createStreamObject();
    stream *s = (stream *)o->ptr;
    for (int i = 0; i < n; i++) {
        std::vector<robj *> argv;
        // Every fourth entry carries three pairs named field1 to field3 instead of field0 and
        // field1. The field set therefore changes inside a node.
        int pairs = (i % 4 == 3) ? 3 : 2;
        for (int f = 0; f < pairs; f++) {
            std::string field = "field" + std::to_string(f + (i % 4 == 3)), value = "v" + std::to_string(i * 31 + f);
            argv.push_back(createStringObject(field.data(), field.size()));
            argv.push_back(createStringObject(value.data(), value.size()));
        }
        // Two IDs per millisecond: i = 5 gives 1002-1. Deletion below uses the same mapping and
        // removes i = 0, delete_every, 2 * delete_every and so on.
        streamID id = {1000 + (uint64_t)i / 2, (uint64_t)i % 2}, added;
        EXPECT_EQ(streamAppendItem(s, argv.data(), pairs, &added, &id), 0);
        for (robj *a : argv) decrRefCount(a);
    }
    for (int i = 0; delete_every && i < n; i += delete_every) {
        streamID id = {1000 + (uint64_t)i / 2, (uint64_t)i % 2};
        EXPECT_EQ(streamDeleteItem(s, &id), 1);
    }
    server.stream_node_max_entries = saved;
    return o;
}

// Returns the consumer for name, with a fixed seen time so snapshots are deterministic.
streamConsumer *addConsumer(streamCG *cg, const char *name, long long seen) {
    sds n = sdsnew(name);
    streamConsumer *c = streamLookupConsumer(cg, n, SLC_NO_REFRESH, nullptr);
    sdsfree(n);
    c->seen_time = seen;
    return c;
}

// One NACK goes into both the group's and the consumer's pending trees, the sharing that
// describeStream checks after a reload.
void addPending(streamCG *cg, streamConsumer *c, streamID id, long long time, uint64_t count) {
    unsigned char key[16];
    streamEncodeID(key, &id);
    streamNACK *nack = streamCreateNACK(c);
    nack->delivery_time = time;
    nack->delivery_count = count;
    raxInsert(cg->pel, key, sizeof(key), nack, nullptr);
    raxInsert(c->pel, key, sizeof(key), nack, nullptr);
}

/* Two groups: one with consumers holding pending entries (one of them
 * deleted from the stream meanwhile) and an idle consumer, one empty. */
robj *makeStreamWithGroups(int n) {
    // Nodes of 5 entries with every third entry deleted. Odd i are pending: i % 4 == 1 go to
    // alice, i % 4 == 3 to bob. With n = 30 alice holds 1, 5, …, 29, that is 8 entries. Some
    // pending IDs, such as i = 3, are among the deleted ones.
    robj *o = makeStream(n, 5, 3);
    stream *s = (stream *)o->ptr;
    streamID last = {1000 + (uint64_t)(n / 2), 0}, zero = {0, 0};
    streamCG *cg = streamCreateCG(s, "workers", 7, &last);
    streamConsumer *alice = addConsumer(cg, "alice", 1700000000123LL);
    streamConsumer *bob = addConsumer(cg, "bob", 1700000000456LL);
    addConsumer(cg, "idle", 1700000000789LL);
    for (int i = 0; i < n; i++) {
        streamID id = {1000 + (uint64_t)i / 2, (uint64_t)i % 2};
        if (i % 2) addPending(cg, i % 4 == 1 ? alice : bob, id, 1700000000000LL + i, 1 + (uint64_t)i * 1000);
    }
    streamCreateCG(s, "empty", 5, &zero);
    return o;
}

/* The key of a stream trimmed to nothing, and one with only a group, stay. */
robj *makeEmptyStream(bool with_group) {
    robj *o = makeStream(3, 100);
    stream *s = (stream *)o->ptr;
    EXPECT_EQ(streamTrimByLength(s, 0, 0), 3);
    if (with_group) {
        streamID id = {5, 5};
        streamCG *cg = streamCreateCG(s, "g", 1, &id);
        addConsumer(cg, "c", 42);
    }
    return o;
}

// Keys go round-robin over all databases, starting at database 1. The integers sit at the 8-, 16-
// and 32-bit limits and at the long long extremes, and a few keys expire relative to now.
void fillEveryType(long long now) {
    std::mt19937 rng(11);
    std::string random(3000, '\0');
    for (auto &c : random) c = (char)rng();
    int db = 0;
    auto next = [&]() { return db = (db + 1) % server.dbnum; };
    for (long long v : {0LL, 1LL, -1LL, 127LL, -128LL, 300LL, -40000LL, 70000LL, 2147483647LL, -2147483648LL,
                        2147483648LL, LLONG_MAX, LLONG_MIN})
        Zdb_add(next(), "int:" + std::to_string(v), createStringObjectFromLongLongForValue(v));
    Zdb_add(next(), "str:empty", createStringObject("", 0));
    Zdb_add(next(), "str:short", createStringObject("hello", 5));
    Zdb_add(next(), "str:007", createStringObject("007", 3));
    Zdb_add(next(), "str:compressible", createStringObject(std::string(5000, 'q').data(), 5000));
    Zdb_add(next(), "str:random", createStringObject(random.data(), random.size()), now + 100000);
    Zdb_add(next(), "list:small", makeList(5, "e"));
    Zdb_add(next(), "list:large", makeList(3000, "element-with-some-length-"), now + 5000);
    Zdb_add(next(), "set:intset", makeSet(10, true));
    Zdb_add(next(), "set:bigintset", makeSet(600, true));
    Zdb_add(next(), "set:table", makeSet(50, false));
    Zdb_add(next(), "zset:ziplist", makeZset(10));
    Zdb_add(next(), "zset:skiplist", makeZset(500), now + 1000000);
    Zdb_add(next(), "hash:ziplist", makeHash(10, 5));
    Zdb_add(next(), "hash:table", makeHash(1000, 10));
    Zdb_add(next(), "hash:longvalue", makeHash(3, 200));
    Zdb_add(next(), "stream:small", makeStream(3, 100));
    Zdb_add(next(), "stream:nodes", makeStream(700, 100, 7), now + 100000);
    Zdb_add(next(), "stream:groups", makeStreamWithGroups(40));
    Zdb_add(next(), "stream:empty", makeEmptyStream(false));
    Zdb_add(next(), "stream:emptygroup", makeEmptyStream(true));
}


TEST_F(Zdb, EveryTypeAndEncodingRoundTrips) {
    // Variants toggle compression and checksums, compress list nodes and switch to LRU or LFU. The
    // last two make access data part of the snapshot.
    struct {
        int compression, checksum, compress_depth;
        int policy;
    } variants[] = {
        {1, 1, 0, MAXMEMORY_NO_EVICTION},
        {0, 0, 0, MAXMEMORY_ALLKEYS_LRU},
        {1, 1, 1, MAXMEMORY_ALLKEYS_LFU}, /* compressed list nodes saved as they lie */
    };
    for (auto &v : variants) {
        server.zdb_compression = v.compression;
        server.zdb_checksum = v.checksum;
        server.list_compress_depth = v.compress_depth;
        server.maxmemory_policy = v.policy;
        long long now = mstime();
        fillEveryType(now);
        // Gives each value in database 1 a distinct LFU counter, i * 37 % 256, over the current
        // minute, so a load that resets counters would show.
        if (v.policy == MAXMEMORY_ALLKEYS_LFU) {
            dictIter di(server.db[1].dict, false);
            int i = 0;
            while (dictEntry *de = di.next()) dbEntryValue(de)->lru = (LFUGetTimeInMinutes() << 8) | (i++ * 37 % 256);
        }
        Snapshot before = snapshotOfServer(v.policy != MAXMEMORY_NO_EVICTION);
        sds file = saveAll();
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        ASSERT_EQ(loadAll(file), C_OK);
        Snapshot after = snapshotOfServer(v.policy != MAXMEMORY_NO_EVICTION);
        EXPECT_EQ(after.size(), before.size());
        // after[k] inserts an empty string for a missing key, which fails the comparison and
        // prints the original.
        for (auto &[k, d] : before)
            EXPECT_TRUE(after[k] == d) << "variant " << &v - variants << " key " << k << "\n  was " << d.substr(0, 120)
                                       << "\n  now " << after[k].substr(0, 120);
        sdsfree(file);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }
    // Put back the depth the last variant set, because makeList in later tests reads it.
    server.list_compress_depth = 0;
}

/* A failing target fails the save with its errno, and stays failed. */
TEST_F(Zdb, WriteErrorsPropagate) {
    fillEveryType(mstime());
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    rio r;
    rioInitWithFd(&r, fd);
    int err = 0;
    EXPECT_EQ(zdbSaveRio(&r, &err, ZDBFLAGS_NONE, nullptr), C_ERR);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_TRUE(rioGetWriteError(&r));
    // Once the write fails, later writes return 0 too: the error is sticky.
    EXPECT_EQ(rioWrite(&r, "x", 1), 0u);
    rioFreeFd(&r);
    close(fd);
}

/* Expired keys are dropped by a master and kept by a replica; a key already
 * present is an error unless duplicates are allowed. */
TEST_F(Zdb, ExpiryOnLoadAndDuplicates) {
    long long now = mstime();
    Zdb_add(0, "past", createStringObject("x", 1), now - 10000);
    Zdb_add(0, "future", createStringObject("y", 1), now + 100000);
    sds file = saveAll();

    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    ASSERT_EQ(loadAll(file), C_OK);
    EXPECT_EQ(dictSize(server.db[0].dict), 1u);

    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    // masterhost is set, so this load acts as a replica's and keeps the already expired key.
    char host[] = "127.0.0.1";
    server.masterhost = host;
    ASSERT_EQ(loadAll(file), C_OK);
    EXPECT_EQ(dictSize(server.db[0].dict), 2u);
    server.masterhost = nullptr;

    /* Loading again over the same keys. */
    EXPECT_EQ(loadAll(file), C_ERR);
    // With ZDBFLAGS_ALLOW_DUP the file's copies replace the present keys, so the count stays 2.
    EXPECT_EQ(loadAll(file, ZDBFLAGS_ALLOW_DUP), C_OK);
    EXPECT_EQ(dictSize(server.db[0].dict), 2u);
    sdsfree(file);
}

TEST_F(Zdb, HeaderAndTrailerChecks) {
    Zdb_add(0, "k", createStringObject("v", 1));
    sds good = saveAll();
    std::string g = bytesOf(good);
    sdsfree(good);
    auto load = [&](const std::string &s) {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        sds f = sdsnewlen(s.data(), s.size());
        int r = loadAll(f);
        sdsfree(f);
        return r;
    };
    EXPECT_EQ(load(g), C_OK);
    // A zero trailer means the file was saved without a checksum, so it is accepted without
    // checking.
    std::string zero_trailer = g.substr(0, g.size() - 8) + std::string(8, '\0');
    EXPECT_EQ(load(zero_trailer), C_OK); /* saved with checksums off */
    std::string bad_trailer = g;
    // Flipping the lowest bit of the last checksum byte must be refused, unless validation is
    // switched off.
    bad_trailer[bad_trailer.size() - 1] ^= 1;
    EXPECT_EQ(load(bad_trailer), C_ERR);
    zdbSkipChecksumValidation = 1;
    EXPECT_EQ(load(bad_trailer), C_OK);
    zdbSkipChecksumValidation = 0;
    EXPECT_EQ(load("ZOLVA0010" + g.substr(9)), C_ERR);
    EXPECT_EQ(load("ZOLVX0009" + g.substr(9)), C_ERR);
    /* Before version 5 there is no trailer to read. */
    EXPECT_EQ(load("ZOLVA0003" + g.substr(9, g.size() - 9 - 8)), C_OK);
    EXPECT_EQ(dictSize(server.db[0].dict), 1u);
    /* A database number beyond the configured count. */
    std::string select = std::string("ZOLVA0009") + (char)ZDB_OP_SELECT + (char)63 + (char)ZDB_OP_END;
    EXPECT_EQ(load(select + std::string(8, '\0')), C_ERR);
}

/* --- Old encodings, read only --------------------------------------------- */

/* Builds a file holding one key of the given raw type and body. */
std::string fileWith(int type, const std::string &body) {
    // Magic and version, the type byte, key "k" with a one-byte length, the body, END, and a zero
    // trailer. HeaderAndTrailerChecks shows that trailer skips checksum validation.
    return std::string("ZOLVA0009") + (char)type + (char)1 + "k" + body + (char)ZDB_OP_END + std::string(8, '\0');
}

// A one-byte length prefix, valid only below 64, where StringAndLengthEncodings shows lengths take
// a single byte.
std::string str(const std::string &s) { return std::string(1, (char)s.size()) + s; }

/* Keys go into the keyspace in batches: many keys over several databases,
 * with expiries, come back whole; a key the file repeats is refused wherever
 * it falls (in the same batch, a later one, just before the end) and
 * replaces the first with ZDBFLAGS_ALLOW_DUP; the same name in two
 * databases is no repeat. */
TEST_F(Zdb, BatchedLoadKeepsEveryKeyAndRefusesRepeats) {
    long long now = mstime();
    // Three databases of 100 keys each. Every tenth key is a 200-field hash, every tenth-plus-one
    // a 300-member set, and every third expires.
    for (int dbid : {0, 3, 15}) {
        for (int i = 0; i < 100; i++) {
            std::string k = "key:" + std::to_string(i);
            robj *v = i % 10 == 0 ? makeHash(200, 8) : i % 10 == 1 ? makeSet(300, false)
                                                                   : createStringObject(k.data(), k.size());
            Zdb_add(dbid, k, v, i % 3 == 0 ? now + 100000 + i : -1);
        }
    }
    Snapshot before = snapshotOfServer(false);
    sds file = saveAll();
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    ASSERT_EQ(loadAll(file), C_OK);
    EXPECT_TRUE(snapshotOfServer(false) == before);
    sdsfree(file);

    auto kv = [](const std::string &k, const std::string &v) { return std::string(1, (char)ZDB_VAL_STRING) + str(k) + str(v); };
    auto fileOf = [&](const std::vector<std::string> &keys) {
        // Database 0 gets the given keys. Database 1 then gets its own k0, which must not count as
        // a repeat of database 0's k0.
        std::string f = std::string("ZOLVA0009") + (char)ZDB_OP_SELECT + (char)0;
        for (size_t i = 0; i < keys.size(); i++) f += kv(keys[i], "v" + std::to_string(i));
        return f + (char)ZDB_OP_SELECT + (char)1 + kv("k0", "other db") + (char)ZDB_OP_END + std::string(8, '\0');
    };
    // Repeats sit right after the first key, a little later, further on, and last before the
    // switch to database 1.
    for (int repeat_at : {1, 3, 40, 49}) {
        std::vector<std::string> keys;
        for (int i = 0; i < 50; i++) keys.push_back("k" + std::to_string(i));
        // Renaming key repeat_at leaves 49 distinct names. With duplicates allowed the later copy
        // wins, so k0 holds "v" plus repeat_at.
        keys[repeat_at] = "k0";
        std::string f = fileOf(keys);
        sds s = sdsnewlen(f.data(), f.size());
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        EXPECT_EQ(loadAll(s), C_ERR) << repeat_at;
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        ASSERT_EQ(loadAll(s, ZDBFLAGS_ALLOW_DUP), C_OK) << repeat_at;
        EXPECT_EQ(dictSize(server.db[0].dict), 49u);
        sds k0 = sdsnew("k0");
        robj *v = dbFindValue(server.db[0].dict, k0);
        sdsfree(k0);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(bytesOf((sds)v->ptr), "v" + std::to_string(repeat_at));
        EXPECT_EQ(dictSize(server.db[1].dict), 1u);
        sdsfree(s);
    }
}

TEST_F(Zdb, LegacyTypesConvert) {
    // Loads a one-key file of the given raw type and returns "error", "absent", or the key's
    // description.
    auto loadOne = [&](int type, const std::string &body) -> std::string {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        std::string f = fileWith(type, body);
        sds s = sdsnewlen(f.data(), f.size());
        int r = loadAll(s);
        sdsfree(s);
        if (r != C_OK) return "error";
        sds k = sdsnew("k");
        dictEntry *de = dictFind(server.db[0].dict, k);
        sdsfree(k);
        return de ? describe(dbEntryValue(de)) : "absent";
    };
    EXPECT_EQ(loadOne(ZDB_VAL_LIST_LEGACY, "\x02" + str("a") + str("b")), "1/quicklist:a,b,");
    // The expected text shows the second score, a single marker byte with no text, loading as inf.
    EXPECT_EQ(loadOne(ZDB_VAL_ZSET_TEXT, "\x02" + str("a") + str("1.5") + str("b") + "\xFE"),
              "3/ziplist:a=1.5,b=inf,");
    /* A zipmap: two pairs, the second with one spare byte after its value. */
    std::string zipmap("\x02\x01" "a\x01\x00" "1\x02" "bb\x02\x01" "22X\xFF", 15);
    EXPECT_EQ(loadOne(ZDB_VAL_HASH_ZIPMAP, str(zipmap)), "4/ziplist:a=1,bb=22,");
    std::string dupmap = std::string("\x02\x01" "a\x01\x00" "1\x01" "a\x01\x00" "2\xFF", 13);
    // The same field twice in a zipmap is refused.
    EXPECT_EQ(loadOne(ZDB_VAL_HASH_ZIPMAP, str(dupmap)), "error");

    /* A set of 10 integers is an intset; one non-integer makes it a table. */
    std::string ints = "\x0A";
    for (int i = 0; i < 10; i++) ints += str(std::to_string(i));
    EXPECT_EQ(loadOne(ZDB_VAL_SET, ints), "2/intset:0,1,2,3,4,5,6,7,8,9,");
    std::string mixed = "\x0A";
    for (int i = 0; i < 9; i++) mixed += str(std::to_string(i));
    mixed += str("x");
    EXPECT_EQ(loadOne(ZDB_VAL_SET, mixed).substr(0, 9), "2/hashtab");
    /* Aggregates without elements are skipped, not errors. */
    EXPECT_EQ(loadOne(ZDB_VAL_SET, std::string(1, '\0')), "absent");
    EXPECT_EQ(loadOne(ZDB_VAL_HASH, std::string(1, '\0')), "absent");
    /* No module system: module values and aux records are refused. */
    EXPECT_EQ(loadOne(ZDB_VAL_MODULE_V2, "\x05"), "error");
    EXPECT_EQ(loadOne(8, ""), "error");
    /* A stream body cut short after its node count. */
    EXPECT_EQ(loadOne(ZDB_VAL_STREAM, std::string(1, '\0')), "error");
}

/* --- Hostile values --------------------------------------------------------------- */

TEST_F(Zdb, CorruptValuesAreRefused) {
    // Each case must fail, and database 0 must stay empty. A half-built value must never become a
    // key.
    struct {
        const char *what;
        int type;
        std::string body;
    } cases[] = {
        {"duplicate set member", ZDB_VAL_SET, "\x02" + str("a") + str("a")},
        {"duplicate intset member", ZDB_VAL_SET, "\x02" + str("1") + str("1")},
        {"duplicate zset member", ZDB_VAL_ZSET_BINARY, "\x02" + str("a") + std::string(8, '\0') + str("a") + std::string(8, '\0')},
        {"NaN score", ZDB_VAL_ZSET_TEXT, "\x01" + str("a") + "\xFD"},
        {"duplicate hash field", ZDB_VAL_HASH, "\x02" + str("a") + str("1") + str("a") + str("2")},
        {"count beyond the input", ZDB_VAL_LIST_QUICKLIST, "\x80\x7F\xFF\xFF\xFF"},
        {"string beyond the input", ZDB_VAL_STRING, "\x81\x00\x00\x10\x00\x00\x00\x00\x00"},
        {"unknown length form", ZDB_VAL_STRING, "\x82"},
        {"unknown string form", ZDB_VAL_STRING, "\xC4"},
        {"LZF claiming a huge size", ZDB_VAL_STRING, "\xC3\x02\x80\x7F\xFF\xFF\xFF\x00\x61"},
        {"LZF with wrong size", ZDB_VAL_STRING, "\xC3\x02\x05\x01" "ab"},
        {"garbage ziplist node", ZDB_VAL_LIST_QUICKLIST, "\x01" + str("garbage-garbage")},
        {"garbage intset", ZDB_VAL_SET_INTSET, str("\x02\x00\x00\x00\x05\x00\x00\x00\x01\x00")},
        {"garbage hash ziplist", ZDB_VAL_HASH_ZIPLIST, str("not a ziplist at all")},
        {"garbage zset ziplist", ZDB_VAL_ZSET_ZIPLIST, str("\x0b\x00\x00\x00\x0a\x00\x00\x00\x00\x00\xff")},
        {"truncated zipmap", ZDB_VAL_HASH_ZIPMAP, str(std::string("\x01\x05" "ab\xFF", 5))},
    };
    for (auto &c : cases) {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        std::string f = fileWith(c.type, c.body);
        sds s = sdsnewlen(f.data(), f.size());
        EXPECT_EQ(loadAll(s), C_ERR) << c.what;
        EXPECT_EQ(dictSize(server.db[0].dict), 0u) << c.what;
        sdsfree(s);
    }
}

/* A hash ziplist with a repeated field passes the shallow check but not the
 * deep one; the deep check is what sanitize-dump-payload turns on. */
TEST_F(Zdb, DeepSanitizationCatchesDuplicateZiplistFields) {
    // A ziplist with field f twice is well formed as a ziplist. Only the deep check sees the
    // repeat, and only it increments the sanitization counter, exactly once.
    unsigned char *zl = ziplistNew();
    for (const char *s : {"f", "1", "f", "2"}) zl = ziplistPush(zl, (unsigned char *)s, 1, ZIPLIST_TAIL);
    std::string blob((char *)zl, ziplistBlobLen(zl));
    zfree(zl);
    std::string f = fileWith(ZDB_VAL_HASH_ZIPLIST, str(blob));
    for (int mode : {SANITIZE_DUMP_YES, SANITIZE_DUMP_NO}) {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        server.sanitize_dump_payload = mode;
        long long before = zdbStatDumpPayloadSanitizations;
        sds s = sdsnewlen(f.data(), f.size());
        EXPECT_EQ(loadAll(s), mode == SANITIZE_DUMP_YES ? C_ERR : C_OK);
        EXPECT_EQ(zdbStatDumpPayloadSanitizations - before, mode == SANITIZE_DUMP_YES ? 1 : 0);
        sdsfree(s);
    }
}

/* A small file holding every encoding: small limits make small values take
 * the large encodings. */
std::string smallFileWithEveryEncoding() {
    // Limits of 3 entries and a list fill of 2 make 2-member sets, zsets and hashes stay compact
    // while 4-member ones convert. The file therefore holds every encoding while staying small.
    // All limits are restored before returning.
    size_t saved[] = {server.hash_max_ziplist_entries, server.zset_max_ziplist_entries, server.set_max_intset_entries};
    int saved_fill = server.list_max_ziplist_size, saved_depth = server.list_compress_depth;
    server.hash_max_ziplist_entries = server.zset_max_ziplist_entries = server.set_max_intset_entries = 3;
    server.list_max_ziplist_size = 2;
    server.list_compress_depth = 1;
    long long now = mstime();
    Zdb_add(0, "i", createStringObjectFromLongLongForValue(-300));
    Zdb_add(0, "s", createStringObject(std::string(40, 'c').data(), 40), now + 100000);
    Zdb_add(1, "l", makeList(9, std::string(60, 'e')));
    Zdb_add(1, "si", makeSet(2, true));
    Zdb_add(1, "st", makeSet(4, false));
    Zdb_add(2, "zz", makeZset(2));
    Zdb_add(2, "zs", makeZset(4));
    Zdb_add(2, "hz", makeHash(2, 3));
    Zdb_add(2, "ht", makeHash(4, 3));
    Zdb_add(3, "x", makeStreamWithGroups(6));
    sds file = Zdb::saveAll();
    std::string out = bytesOf(file);
    sdsfree(file);
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    server.hash_max_ziplist_entries = saved[0];
    server.zset_max_ziplist_entries = saved[1];
    server.set_max_intset_entries = saved[2];
    server.list_max_ziplist_size = saved_fill;
    server.list_compress_depth = saved_depth;
    return out;
}

/* Every truncation is refused; random byte damage past the checksum either
 * is refused or loads a data set that saves and loads again. */
TEST_F(Zdb, TruncatedAndDamagedFilesNeverCrash) {
    std::string file = smallFileWithEveryEncoding();
    ASSERT_EQ(file.substr(0, 5), "ZOLVA");
    // Every proper prefix must fail, including cuts that fall inside the checksum.
    for (size_t len = 0; len < file.size(); len++) {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        sds s = sdsnewlen(file.data(), len);
        ASSERT_EQ(loadAll(s), C_ERR) << "truncated to " << len;
        sdsfree(s);
    }
    // Checksums are skipped so that damage reaches the value parsers instead of being caught by
    // the trailer.
    zdbSkipChecksumValidation = 1;
    std::mt19937 rng(5);
    int loaded = 0;
    for (int round = 0; round < 3000; round++) {
        std::string damaged = file;
        int flips = 1 + rng() % 3;
        for (int f = 0; f < flips; f++) {
            // Positions start after the 9-byte header. Each round makes 1 to 3 changes, each
            // either one flipped bit or one random byte.
            size_t pos = 9 + rng() % (damaged.size() - 9);
            if (rng() % 2) damaged[pos] ^= (char)(1 << (rng() % 8));
            else damaged[pos] = (char)rng();
        }
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        sds s = sdsnewlen(damaged.data(), damaged.size());
        // Whatever a damaged file loads into must save and reload to the same snapshot. This
        // catches values that are accepted but internally inconsistent.
        if (loadAll(s) == C_OK) {
            loaded++;
            Snapshot before = snapshotOfServer(false);
            sds again = saveAll();
            emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
            char master[] = "x";
            server.masterhost = master; /* keeps keys that expired meanwhile */
            ASSERT_EQ(loadAll(again), C_OK);
            server.masterhost = nullptr;
            ASSERT_EQ(snapshotOfServer(false), before);
            sdsfree(again);
        }
        sdsfree(s);
    }
    EXPECT_GT(loaded, 0); /* some damage is harmless (a byte of a value) */
}

/* --- DUMP payloads --------------------------------------------------------- */

TEST_F(Zdb, DumpPayloadRoundTripAndChecks) {
    robj *v = makeHash(20, 4);
    // The payload must end in ten bytes: two for the version, the high one zero, then eight
    // checksum bytes.
    sds payload = createDumpPayload(v, nullptr);
    std::string p = bytesOf(payload);
    ASSERT_GE(p.size(), 10u);
    EXPECT_EQ((unsigned char)p[p.size() - 10], ZDB_VERSION);
    EXPECT_EQ(p[p.size() - 9], 0);
    EXPECT_EQ(verifyDumpPayload((unsigned char *)payload, sdslen(payload), nullptr), C_OK);

    rio r;
    rioInitWithBuffer(&r, payload);
    // The body starts with a type byte. Twenty short fields keep this hash a ziplist.
    int type = zdbLoadObjectType(&r);
    ASSERT_EQ(type, ZDB_VAL_HASH_ZIPLIST);
    robj *back = zdbLoadObject(type, &r, nullptr, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(describe(back), describe(v));
    decrRefCount(back);

    // The bad payloads are: too short for the trailer, a version byte of 10, a bit flipped in the
    // body, and a bit flipped in the last checksum byte. With checksum validation skipped, bad[2],
    // the body flip, passes.
    struct {
        const char *what;
        std::string payload;
    } bad[] = {
        {"short", p.substr(0, 9)},
        {"newer version", p.substr(0, p.size() - 10) + "\x0A" + p.substr(p.size() - 9)},
        {"flipped body bit", std::string(1, p[0] ^ 1) + p.substr(1)},
        {"flipped crc bit", p.substr(0, p.size() - 1) + std::string(1, p.back() ^ 0x80)},
    };
    for (auto &b : bad)
        EXPECT_EQ(verifyDumpPayload((unsigned char *)b.payload.data(), b.payload.size(), nullptr), C_ERR) << b.what;
    zdbSkipChecksumValidation = 1;
    EXPECT_EQ(verifyDumpPayload((unsigned char *)bad[2].payload.data(), bad[2].payload.size(), nullptr), C_OK);
    zdbSkipChecksumValidation = 0;
    sdsfree(payload);
    decrRefCount(v);
}

/* --- Streams ------------------------------------------------------------------- */

std::string rawId(uint64_t ms, uint64_t seq) {
    unsigned char k[16];
    streamID id = {ms, seq};
    streamEncodeID(k, &id);
    return std::string((char *)k, sizeof(k));
}

// Eight little-endian bytes, the form used below for pending delivery times, consumer seen times
// and key expiry times.
std::string ms8(long long t) {
    int64_t le = htole64(t);
    return std::string((char *)&le, 8);
}

// Length-prefixed raw bytes, never an integer or LZF form, so IDs and listpacks go into the file
// unchanged.
std::string blob(const std::string &b) { return savedLen(b.size()) + b; }

// Group name, last delivered ID 1000-0, a zero field, then the pending and consumer sections,
// which carry their own counts.
std::string groupBody(const std::string &name, const std::string &pel, const std::string &consumers) {
    return blob(name) + savedLen(1000) + savedLen(0) + pel + consumers;
}

// A pending record for 1000-seq, with a fixed delivery time and a delivery count of 2.
std::string pelEntry(uint64_t seq) { return rawId(1000, seq) + ms8(1700000000000LL) + savedLen(2); }

// Consumer name, seen time, the count n, then n raw IDs.
std::string consumerBody(const std::string &name, const std::string &ids, int n) {
    return blob(name) + ms8(1700000000001LL) + savedLen(n) + ids;
}

/* Hand-built stream bodies around one real node (entries 1000-0 and 1000-1):
 * the well-formed ones load, and every broken invariant is refused, with or
 * without deep sanitization, leaving nothing behind. */
TEST_F(Zdb, CorruptStreamsAreRefused) {
    robj *two = makeStream(2, 100);
    stream *st = (stream *)two->ptr;
    ASSERT_EQ(raxSize(st->rax), 1u);
    // The node really built for entries 1000-0 and 1000-1, copied so broken variants can reuse it.
    unsigned char *first = (unsigned char *)raxFind(st->rax, (unsigned char *)rawId(1000, 0).data(), 16);
    ASSERT_NE(first, raxNotFound);
    std::string node((char *)first, lpBytes(first));
    decrRefCount(two);
    unsigned char *lp = lpNew(0);
    std::string empty_lp((char *)lp, lpBytes(lp));
    lp = lpAppend(lp, (const unsigned char *)"a", 1);
    lp = lpAppend(lp, (const unsigned char *)"b", 1);
    std::string plain_lp((char *)lp, lpBytes(lp));
    lpFree(lp);
    /* One same-fields entry one millisecond after the node's key. */
    auto handNode = [](const char *first_ms_diff) {
        unsigned char *n = lpNew(0);
        for (const char *e : {"1", "0", "1", "f", "0", "2", first_ms_diff, "0", "v", "4"})
            n = lpAppend(n, (const unsigned char *)e, strlen(e));
        std::string out((char *)n, lpBytes(n));
        lpFree(n);
        return out;
    };

    // meta is length 2, last ID 1000-1, and a first-ID field of 1, the values the real node is
    // consistent with.
    std::string one_node = savedLen(1) + blob(rawId(1000, 0)) + blob(node);
    std::string meta = savedLen(2) + savedLen(1000) + savedLen(1);
    std::string head = one_node + meta;
    // Two pending entries, 1000-0 and 1000-1, both owned by consumer c in owners01.
    std::string pel01 = savedLen(2) + pelEntry(0) + pelEntry(1);
    std::string owners01 = savedLen(1) + consumerBody("c", rawId(1000, 0) + rawId(1000, 1), 2);
    struct {
        const char *what;
        std::string body;
        int expect;
    } cases[] = {
        {"well formed, no groups", head + savedLen(0), C_OK},
        {"well formed, groups", head + savedLen(2) + groupBody("g", pel01, owners01) + groupBody("h", savedLen(0), savedLen(0)), C_OK},
        {"no entries, a group with an idle consumer",
         savedLen(0) + savedLen(0) + savedLen(7) + savedLen(7) + savedLen(1) +
             groupBody("g", savedLen(0), savedLen(1) + consumerBody("c", "", 0)),
         C_OK},
        {"node key of 15 bytes", savedLen(1) + blob(rawId(1000, 0).substr(1)) + blob(node) + meta + savedLen(0), C_ERR},
        {"garbage node", savedLen(1) + blob(rawId(1000, 0)) + blob("garbage-garbage") + meta + savedLen(0), C_ERR},
        {"empty listpack", savedLen(1) + blob(rawId(1000, 0)) + blob(empty_lp) + meta + savedLen(0), C_ERR},
        {"listpack that is not a node", savedLen(1) + blob(rawId(1000, 0)) + blob(plain_lp) + meta + savedLen(0), C_ERR},
        {"hand-built node", savedLen(1) + blob(rawId(1000, 0)) + blob(handNode("0")) + savedLen(1) + savedLen(1000) + savedLen(0) + savedLen(0), C_OK},
        {"first entry not at the node's key", savedLen(1) + blob(rawId(1000, 0)) + blob(handNode("1")) + savedLen(1) + savedLen(1001) + savedLen(0) + savedLen(0), C_ERR},
        {"two nodes under one key", savedLen(2) + blob(rawId(1000, 0)) + blob(node) + blob(rawId(1000, 0)) + blob(node) + meta + savedLen(0), C_ERR},
        {"length the nodes do not hold", one_node + savedLen(3) + savedLen(1000) + savedLen(1) + savedLen(0), C_ERR},
        {"last ID below a live entry", one_node + savedLen(2) + savedLen(1000) + savedLen(0) + savedLen(0), C_ERR},
        {"entries with no node", savedLen(0) + meta + savedLen(0), C_ERR},
        {"group name twice", head + savedLen(2) + groupBody("g", savedLen(0), savedLen(0)) + groupBody("g", savedLen(0), savedLen(0)), C_ERR},
        {"group pending entry twice", head + savedLen(1) + groupBody("g", savedLen(2) + pelEntry(0) + pelEntry(0), savedLen(0)), C_ERR},
        {"consumer entry missing from the group", head + savedLen(1) + groupBody("g", savedLen(1) + pelEntry(0), savedLen(1) + consumerBody("c", rawId(1000, 0) + rawId(1000, 1), 2)), C_ERR},
        {"consumer lists an entry twice", head + savedLen(1) + groupBody("g", savedLen(1) + pelEntry(0), savedLen(1) + consumerBody("c", rawId(1000, 0) + rawId(1000, 0), 2)), C_ERR},
        {"two consumers own one entry", head + savedLen(1) + groupBody("g", savedLen(1) + pelEntry(0), savedLen(2) + consumerBody("c", rawId(1000, 0), 1) + consumerBody("d", rawId(1000, 0), 1)), C_ERR},
        {"consumer name twice", head + savedLen(1) + groupBody("g", savedLen(0), savedLen(2) + consumerBody("c", "", 0) + consumerBody("c", "", 0)), C_ERR},
        {"pending entry without owner", head + savedLen(1) + groupBody("g", pel01, savedLen(1) + consumerBody("c", rawId(1000, 0), 1)), C_ERR},
        {"short pending entry", head + savedLen(1) + blob("g") + savedLen(1000) + savedLen(0) + savedLen(1) + rawId(1000, 0).substr(0, 9), C_ERR},
    };
    // Each case must give the same result with and without deep sanitization, so the stream checks
    // below do not depend on it.
    for (int mode : {SANITIZE_DUMP_YES, SANITIZE_DUMP_NO}) {
        server.sanitize_dump_payload = mode;
        for (auto &c : cases) {
            emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
            std::string f = fileWith(ZDB_VAL_STREAM, c.body);
            sds s = sdsnewlen(f.data(), f.size());
            EXPECT_EQ(loadAll(s), c.expect) << c.what << " (sanitize " << mode << ")";
            EXPECT_EQ(dictSize(server.db[0].dict), c.expect == C_OK ? 1u : 0u) << c.what;
            sdsfree(s);
        }
    }
}

/* A loaded stream keeps working: new IDs follow the saved last ID, and the
 * group records are the ones the commands walk. */
/* A file of tens of thousands of keys (some long), with and without a
 * resize hint (so with a keyspace that grows during the load), with
 * expiries (past ones dropped) and idle times, comes back whole; a repeated
 * key is refused, or with ZDBFLAGS_ALLOW_DUP its later copy wins, near or
 * far from the first copy. */
TEST_F(Zdb, LargeLoadKeepsEveryKeyAndItsFields) {
    constexpr int N = 40000;
    long long now = mstime();
    server.maxmemory_policy = MAXMEMORY_VOLATILE_LRU;
    // Every seventh key name is over 2000 bytes long.
    auto keyName = [](int i) {
        return i % 7 == 0 ? "long:" + std::to_string(i) + std::string(2000, 'x') : "key:" + std::to_string(i);
    };
    // Keys with i % 3 != 0 never expire, even multiples of 3 expire in the future and odd
    // multiples in the past. For example i = 6 survives while i = 3 is dropped on load.
    auto expiryOf = [&](int i) -> long long {
        return i % 3 != 0 ? -1 : i % 6 == 0 ? now + 1000000 + i : now - 1000 - i;
    };
    struct Case {
        bool hint;
        int first, repeat; /* key `repeat` takes the name of key `first` */
    };
    // A repeat pair placed near, far, and close to the end, some without a resize hint, so the
    // keyspace grows during the load.
    const Case cases[] = {{true, -1, -1},   {false, -1, -1},    {true, 101, 1001},
                          {true, 10, 30001}, {false, 10, 30001}, {true, 29000, 39998}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hint) + " " + std::to_string(c.first) + " " + std::to_string(c.repeat));
        std::string f = std::string("ZOLVA0009") + (char)ZDB_OP_SELECT + savedLen(0);
        // The hint gives N keys and N / 3 + 1 expiring ones.
        if (c.hint) f += (char)ZDB_OP_RESIZE_HINT + savedLen(N) + savedLen(N / 3 + 1);
        /* What the keyspace must hold with duplicates allowed: name -> the
         * copy that wins, in file order. */
        std::map<std::string, int> expect;
        for (int i = 0; i < N; i++) {
            std::string k = keyName(i == c.repeat ? c.first : i), v = "v" + std::to_string(i);
            if (expiryOf(i) != -1) f += (char)ZDB_OP_EXPIRE_MS + ms8(expiryOf(i));
            if (i % 5 == 0) f += (char)ZDB_OP_IDLE + savedLen(100000 + i);
            f += (char)ZDB_VAL_STRING + savedString(k) + savedString(v);
            // Only keys still alive go in expect. A later live copy overwrites the entry for its
            // name, mirroring ZDBFLAGS_ALLOW_DUP.
            if (expiryOf(i) == -1 || expiryOf(i) > now) expect[k] = i;
        }
        f += (char)ZDB_OP_END + std::string(8, '\0');
        sds file = sdsnewlen(f.data(), f.size());

        if (c.repeat != -1) {
            emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
            EXPECT_EQ(loadAll(file), C_ERR); /* the sanitizer build checks that nothing leaks */
        }
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        ASSERT_EQ(loadAll(file, ZDBFLAGS_ALLOW_DUP), C_OK);
        sdsfree(file);
        zolvaDb *db = server.db;
        ASSERT_EQ(dictSize(db->dict), expect.size());
        EXPECT_EQ(dictSize(db->expires), (size_t)std::count_if(expect.begin(), expect.end(), [&](const auto &e) {
                      return expiryOf(e.second) != -1;
                  }));
        for (int i = 0; i < N; i++) {
            std::string k = keyName(i);
            auto it = expect.find(k);
            robj keyobj;
            sds ks = sdsnewlen(k.data(), k.size());
            initStaticStringObject(keyobj, ks);
            robj *v = dbFindValue(db->dict, ks);
            if (it == expect.end()) {
                EXPECT_EQ(v, nullptr) << k;
            } else if (v == nullptr) {
                ADD_FAILURE() << "missing " << k;
            } else {
                int w = it->second;
                EXPECT_EQ(describe(v), "0/embstr:v" + std::to_string(w)) << k;
                // The expiry must be the winning copy's, not the first copy's.
                EXPECT_EQ(getExpire(db, &keyobj), expiryOf(w)) << k;
                /* The idle time of the file, not of the load. */
                if (w % 5 == 0) {
                    // Idle time is saved in seconds, at least 100000, and estimated in
                    // milliseconds, hence at least 100000000.
                    EXPECT_GE(estimateObjectIdleTime(v), 100000000ull) << k;
                }
            }
            sdsfree(ks);
        }
    }
}

TEST_F(Zdb, LoadedStreamTakesNewEntries) {
    Zdb_add(0, "s", makeStreamWithGroups(30));
    sds file = saveAll();
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    ASSERT_EQ(loadAll(file), C_OK);
    sdsfree(file);
    sds k = sdsnew("s");
    dictEntry *de = dictFind(server.db[0].dict, k);
    sdsfree(k);
    ASSERT_NE(de, nullptr);
    stream *s = (stream *)dbEntryValue(de)->ptr;
    robj *argv[2] = {createStringObject("f", 1), createStringObject("v", 1)};
    streamID added, before = s->last_id;
    uint64_t length = s->length;
    // A new entry must get an ID above the saved last ID, so the last ID came back.
    ASSERT_EQ(streamAppendItem(s, argv, 1, &added, nullptr), 0);
    EXPECT_EQ(streamCompareID(&added, &before), 1);
    EXPECT_EQ(s->length, length + 1);
    for (robj *a : argv) decrRefCount(a);
    sds group = sdsnew("workers"), alice = sdsnew("alice");
    streamCG *cg = streamLookupCG(s, group);
    ASSERT_NE(cg, nullptr);
    uint64_t pending = raxSize(cg->pel);
    // alice owns the 8 pending entries from makeStreamWithGroups(30). The group's pending list
    // shrinks by the same 8, which shows both lists hold the same records.
    EXPECT_EQ(streamDelConsumer(cg, alice), 8u);
    EXPECT_EQ(raxSize(cg->pel), pending - 8);
    sdsfree(group);
    sdsfree(alice);
}

TEST(Rio, ChunkedTransfersFeedTheChecksumHook) {
    struct Ctx {
        size_t calls = 0, biggest = 0;
    };
    static Ctx ctx;
    rio w;
    rioInitWithBuffer(&w, sdsempty());
    // 100 bytes in chunks of at most 7 make 14 full chunks plus one of 2, so the hook is called 15
    // times.
    w.max_chunk = 7;
    w.checksum_fn = [](rio *r, const void *buf, size_t len) {
        ctx.calls++;
        ctx.biggest = std::max(ctx.biggest, len);
        rioGenericUpdateChecksum(r, buf, len);
    };
    std::string data(100, 'z');
    ASSERT_EQ(rioWrite(&w, data.data(), data.size()), 1u);
    EXPECT_EQ(ctx.biggest, 7u);
    EXPECT_EQ(ctx.calls, 15u);
    EXPECT_EQ(w.processed_bytes, 100u);
    EXPECT_EQ(w.cksum, crc64(0, (const unsigned char *)data.data(), data.size()));

    rio r;
    rioInitWithBuffer(&r, w.io.buffer.ptr);
    char buf[101];
    // Reading 60 leaves 40, so asking for 41 fails, and the failure sticks for later reads.
    EXPECT_EQ(rioRead(&r, buf, 60), 1u);
    EXPECT_EQ(rioRead(&r, buf, 41), 0u); /* only 40 left */
    EXPECT_TRUE(rioGetReadError(&r));
    EXPECT_EQ(rioRead(&r, buf, 1), 0u); /* the error sticks */
    sdsfree(w.io.buffer.ptr);
}

/* Targets that hand out bytes from a window show the checksum hook every
 * byte once, in order, in pieces of at most max_chunk, each with the count
 * of the moment it was read, however the folds fall (the descriptor's
 * reading thread has whole windows' checksums ready); a failed read
 * consumes nothing. The file is long enough for the thread's ring of
 * windows to go round. */
TEST(Rio, ReadWindowsFeedTheHookInOrder) {
    std::mt19937 rng(7);
    std::string data(6 * RIO_FD_READ_BYTES + 12345, '\0');
    for (auto &c : data) c = (char)rng();
    char path[] = "/tmp/zolva-rio-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());

    struct Hook {
        size_t seen = 0, biggest = 0;
        bool in_order = true;
    };
    static Hook hook;
    struct Case {
        const char *name;
        bool file;
        size_t max_chunk;
    } cases[] = {{"buffer", false, 0}, {"buffer, chunked", false, 100000}, {"descriptor", true, 0},
                 {"descriptor, chunked", true, 300000}};
    for (auto &c : cases) {
        hook = Hook();
        rio r;
        sds buf = nullptr;
        if (c.file) {
            lseek(fd, 0, SEEK_SET);
            rioInitWithFdRead(&r, fd);
        } else {
            buf = sdsnewlen(data.data(), data.size());
            rioInitWithBuffer(&r, buf);
        }
        r.max_chunk = c.max_chunk;
        r.checksum_fn = [](rio *r, const void *p, size_t len) {
            // Each call must see processed_bytes equal to the bytes already handed to the hook,
            // which shows chunks arrive once and in order.
            hook.in_order &= r->processed_bytes == hook.seen;
            hook.seen += len;
            hook.biggest = std::max(hook.biggest, len);
            rioGenericUpdateChecksum(r, p, len);
        };
        std::string back;
        // 100 bytes are left unread so the over-read at the end can be checked.
        size_t total = data.size() - 100; /* leave some unread */
        while (back.size() < total) {
            // One request in four asks for up to 400000 bytes and the rest for under 13. Reads
            // therefore cross window edges both in large jumps and byte by byte.
            size_t want = std::min<size_t>(rng() % 4 == 0 ? rng() % 400000 : rng() % 13, total - back.size());
            std::string piece(want, '\0');
            // Bytes come in place when the target can lend them, otherwise they are copied.
            if (const char *p = rioReadInPlace(&r, want)) {
                piece.assign(p, want);
            } else {
                ASSERT_EQ(rioRead(&r, piece.data(), want), 1u) << c.name;
            }
            back += piece;
            ASSERT_EQ(r.processed_bytes, back.size()) << c.name;
            ASSERT_EQ(rioTell(&r), (off_t)back.size()) << c.name;
            if (rng() % 64 == 0) rioFoldChecksum(&r);
        }
        EXPECT_TRUE(back == data.substr(0, total)) << c.name;
        rioFoldChecksum(&r);
        EXPECT_TRUE(hook.in_order) << c.name;
        EXPECT_EQ(hook.seen, total) << c.name;
        if (c.max_chunk) {
            EXPECT_LE(hook.biggest, c.max_chunk) << c.name;
        }
        EXPECT_EQ(r.cksum, crc64(0, (const unsigned char *)back.data(), back.size())) << c.name;
        if (!c.file) {
            EXPECT_EQ(rioBufferRemaining(&r), 100u) << c.name;
        }

        char tail[200];
        EXPECT_EQ(rioRead(&r, tail, 101), 0u) << c.name; /* only 100 left */
        EXPECT_EQ(r.processed_bytes, total) << c.name;
        EXPECT_EQ(rioRead(&r, tail, 1), 0u) << c.name; /* the error sticks */
        if (c.file) {
            rioFreeFd(&r);
            lseek(fd, 0, SEEK_SET);
            rioInitWithFdRead(&r, fd);
            // A fresh reader that takes 10 bytes must leave the descriptor at offset 10, even
            // though it reads ahead internally.
            ASSERT_EQ(rioRead(&r, tail, 10), 1u);
            rioFreeFd(&r);
            /* The descriptor is left just after what was consumed. */
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10);
        } else {
            sdsfree(buf);
        }
    }
    close(fd);
    unlink(path);
}

/* The load's LZF decoder gives liblzf's result on every input: the output
 * of lzf_compress for data of each kind of redundancy, cut short, with bytes
 * flipped, and into too small or too large an output buffer. Buffers are of
 * the exact size, so the sanitizers see any access past them. */
TEST(Lzf, DecoderMatchesLiblzf) {
    std::mt19937 rng(3);
    // Runs both decoders on the same input with exactly sized output buffers. They must agree on
    // the returned size and, when it is non-zero, on the bytes.
    auto check = [](const std::string &in, size_t out_len) {
        std::vector<unsigned char> a(out_len), b(out_len);
        size_t ra = lzf_decompress(in.data(), (unsigned)in.size(), a.data(), (unsigned)out_len);
        size_t rb = zdbLzfDecompress(in.data(), in.size(), b.data(), out_len);
        EXPECT_EQ(ra, rb);
        if (ra && ra == rb) {
            EXPECT_EQ(memcmp(a.data(), b.data(), ra), 0);
        }
    };
    const size_t periods[] = {0, 1, 2, 3, 7, 8, 9, 31, 100, 300, 9000};
    for (size_t len : {1, 2, 3, 21, 64, 100, 264, 265, 1000, 5000, 70000}) {
        for (size_t period : periods) {
            std::string data(len, '\0');
            for (size_t i = 0; i < len; i++) {
                /* period 0: random; else a random pattern of that period,
                 * with a byte changed now and then. */
                data[i] = period == 0 || i < period ? (char)rng() : data[i - period];
                if (period && rng() % 97 == 0) data[i] = (char)rng();
            }
            std::vector<unsigned char> comp(len + 64);
            size_t clen = lzf_compress(data.data(), (unsigned)len, comp.data(), (unsigned)comp.size());
            if (clen == 0) continue; /* lzf_compress gives up on some tiny inputs */
            std::string c((char *)comp.data(), clen);
            std::vector<unsigned char> out(len);
            ASSERT_EQ(zdbLzfDecompress(c.data(), c.size(), out.data(), len), len);
            ASSERT_EQ(memcmp(out.data(), data.data(), len), 0) << len << " " << period;
            // Output buffers exactly sized, one byte short, and five bytes spare.
            for (size_t out_len : {len, len - 1, len + 5}) check(c, out_len);
            for (size_t cut : {clen / 2, clen - 1, (size_t)1}) check(c.substr(0, cut), len);
            for (int flips = 0; flips < 8; flips++) {
                std::string bad = c;
                bad[rng() % bad.size()] ^= (char)(1 + rng() % 255);
                check(bad, len);
            }
        }
    }
}

/* A descriptor that is no regular file (a pipe) is read without the
 * reading thread, with the same bytes and checksum. */
TEST(Rio, PipeIsReadInPlace) {
    std::string data(3 * RIO_FD_READ_BYTES + 77, '\0');
    std::mt19937 rng(5);
    for (auto &c : data) c = (char)rng();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The writer needs its own thread because the pipe only drains as the reader consumes it.
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = write(p[1], data.data() + off, data.size() - off);
            if (n <= 0) break;
            off += (size_t)n;
        }
        close(p[1]);
    });
    rio r;
    rioInitWithFdRead(&r, p[0]);
    r.checksum_fn = rioGenericUpdateChecksum;
    std::string back(data.size(), '\0');
    ASSERT_EQ(rioRead(&r, back.data(), back.size()), 1u);
    EXPECT_TRUE(back == data);
    char more;
    EXPECT_EQ(rioRead(&r, &more, 1), 0u);
    rioFoldChecksum(&r);
    EXPECT_EQ(r.cksum, crc64(0, (const unsigned char *)data.data(), data.size()));
    rioFreeFd(&r);
    writer.join();
    close(p[0]);
}

/* A write buffer changes nothing but the size of the pieces: same bytes,
 * same checksum, same count and position; an error still sticks. */
TEST(Rio, WriteBufferGathersSmallWrites) {
    std::mt19937 rng(11);
    rio w;
    rioInitWithBuffer(&w, sdsempty());
    w.checksum_fn = rioGenericUpdateChecksum;
    // Gathers writes in a 64-byte buffer. Piece sizes run up to 199 bytes, so some pieces fit
    // inside it and others overflow it.
    rioSetWriteBuffer(&w, 64);
    std::string sent;
    for (int i = 0; i < 500; i++) {
        std::string piece(rng() % 4 == 0 ? rng() % 200 : rng() % 10, (char)('a' + i % 26));
        ASSERT_EQ(rioWrite(&w, piece.data(), piece.size()), 1u);
        sent += piece;
        // Counts and position include gathered bytes at once, before any flush.
        ASSERT_EQ(w.processed_bytes, sent.size());
        ASSERT_EQ(rioTell(&w), (off_t)sent.size());
    }
    ASSERT_EQ(rioFlushWriteBuffer(&w), 1);
    EXPECT_EQ(w.cksum, crc64(0, (const unsigned char *)sent.data(), sent.size()));
    ASSERT_EQ(rioWrite(&w, "tail", 4), 1u);
    // Setting the size to 0 flushes and drops the buffer, and returns 1 on success.
    ASSERT_EQ(rioSetWriteBuffer(&w, 0), 1);
    EXPECT_EQ(bytesOf(w.io.buffer.ptr), sent + "tail");
    sdsfree(w.io.buffer.ptr);

    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    rio f;
    rioInitWithFd(&f, fd);
    rioSetWriteBuffer(&f, 64);
    // The first byte is only gathered and the flush lands in the descriptor target's own buffer,
    // so neither reaches /dev/full. A write of RIO_FD_BUFFER_BYTES + 1 bytes does, fails, and the
    // error sticks.
    EXPECT_EQ(rioWrite(&f, "x", 1), 1u); /* only gathered so far */
    EXPECT_EQ(rioFlushWriteBuffer(&f), 1); /* into the target's own buffer */
    std::string big(RIO_FD_BUFFER_BYTES + 1, 'y');
    EXPECT_EQ(rioWrite(&f, big.data(), big.size()), 0u);
    EXPECT_TRUE(rioGetWriteError(&f));
    EXPECT_EQ(rioWrite(&f, "z", 1), 0u);
    EXPECT_EQ(rioSetWriteBuffer(&f, 0), 0);
    rioFreeFd(&f);
    close(fd);
}

TEST(Rio, FileAndDescriptorTargets) {
    char path[] = "/tmp/zolva-rio-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::string big(40000, 'b');

    rio w;
    rioInitWithFd(&w, fd);
    // A descriptor set up for writing refuses reads.
    EXPECT_EQ(rioRead(&w, path, 1), 0u); /* write only */
    ASSERT_EQ(rioWrite(&w, "small", 5), 1u);
    ASSERT_EQ(rioWrite(&w, big.data(), big.size()), 1u);
    EXPECT_EQ(rioTell(&w), (off_t)(5 + big.size()));
    ASSERT_EQ(rioFlush(&w), 1);
    rioFreeFd(&w);
    close(fd);

    FILE *fp = fopen(path, "r+");
    ASSERT_NE(fp, nullptr);
    rio f;
    rioInitWithFile(&f, fp);
    std::string back(5 + big.size(), '\0');
    ASSERT_EQ(rioRead(&f, back.data(), back.size()), 1u);
    EXPECT_EQ(back, "small" + big);
    EXPECT_EQ(rioRead(&f, back.data(), 1), 0u);
    rio a;
    rioInitWithFile(&a, fp);
    // With auto-sync every 1000 bytes, a 3000-byte write leaves nothing buffered.
    rioSetAutoSync(&a, 1000);
    EXPECT_EQ(rioWrite(&a, big.data(), 3000), 1u);
    EXPECT_EQ(a.io.file.buffered, 0);
    // Each return is a byte count: 4 for the count of 3, and 9 for each of the three-character
    // bulks abc, -12 and 0.5.
    EXPECT_EQ(rioWriteBulkCount(&a, '*', 3), 4u);
    EXPECT_EQ(rioWriteBulkString(&a, "abc", 3), 9u);
    EXPECT_EQ(rioWriteBulkLongLong(&a, -12), 9u);
    EXPECT_EQ(rioWriteBulkDouble(&a, 0.5), 9u);
    fclose(fp);
    unlink(path);
}

/* Reads from a connection: a read limit refuses what would pass it, the
 * bytes read ahead are handed back, a silent peer is a timeout. */
TEST(Rio, ConnectionTarget) {
    // Runs once with no read limit and once with a limit of 50, each time with 40 bytes waiting.
    for (size_t limit : {0, 50}) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::string sent(40, 'x');
        ASSERT_EQ(write(fds[1], sent.data(), sent.size()), (ssize_t)sent.size());
        connection *conn = connCreateAcceptedSocket(fds[0]);
        rio r;
        rioInitWithConn(&r, conn, limit);
        char buf[64];
        EXPECT_EQ(rioWrite(&r, "no", 2), 0u); /* read only */
        ASSERT_EQ(rioRead(&r, buf, 10), 1u);
        EXPECT_EQ(rioTell(&r), 10);
        if (limit) {
            // 10 bytes are read and 45 more would reach 55, past the limit of 50, so the read
            // fails with EOVERFLOW.
            EXPECT_EQ(rioRead(&r, buf, 45), 0u);
            EXPECT_EQ(errno, EOVERFLOW);
        } else {
            // Without a limit the socket is made non-blocking. Only 30 bytes can arrive, so the
            // read ends with ETIMEDOUT.
            fcntl(fds[0], F_SETFL, O_NONBLOCK);
            EXPECT_EQ(rioRead(&r, buf, 45), 0u); /* only 30 can come */
            EXPECT_EQ(errno, ETIMEDOUT);
        }
        sds rest;
        // In both cases the 30 unread bytes come back in rest, so a failed read discards nothing
        // that was read ahead.
        rioFreeConn(&r, &rest);
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(bytesOf(rest), std::string(30, 'x'));
        sdsfree(rest);
        close(fds[0]);
        close(fds[1]);
        zfree(conn);
    }
}

} // namespace
