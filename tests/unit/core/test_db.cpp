#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <functional>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/bio.h"
#include "memory/expire.h"
#include "types/t_hash.h"
#include "types/t_set.h"
#include "types/t_zset.h"

namespace {

/* A decoded reply: a string (bulk, status, integer text or error), or an
 * array of replies. */
struct Reply {
    char kind = 0; /* '$', '+', '-', ':', '*', or 'n' for a null */
    std::string str;
    std::vector<Reply> elems;
};

Reply parseReply(const std::string &buf, size_t &pos) {
    Reply r;
    r.kind = buf.at(pos);
    size_t eol = buf.find("\r\n", pos);
    std::string line = buf.substr(pos + 1, eol - pos - 1);
    pos = eol + 2;
    switch (r.kind) {
    case '+':
    case '-':
    case ':': r.str = line; break;
    case '$': {
        long len = std::stol(line);
        if (len < 0) {
            r.kind = 'n';
            break;
        }
        r.str = buf.substr(pos, len);
        pos += len + 2;
        break;
    }
    case '*': {
        long n = std::stol(line);
        if (n < 0) {
            r.kind = 'n';
            break;
        }
        for (long j = 0; j < n; j++) r.elems.push_back(parseReply(buf, pos));
        break;
    }
    default: ADD_FAILURE() << "bad reply byte " << r.kind;
    }
    return r;
}

robj *str(const std::string &s) { return createStringObject(s.data(), s.size()); }

std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

class Db : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            networkingInit();
            initDatabases();
            bioInit(); /* asynchronous flushes */
            done = true;
        }
    }

    void SetUp() override {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        server.masterhost = nullptr;
        c = createClient(nullptr);
        c->flags |= CLIENT_MODULE; /* collects replies without a socket */
        selectDb(c, 0);
        db = c->db;
    }

    void TearDown() override {
        freeClient(c);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }

    /* Runs a command handler directly and returns its decoded reply. */
    Reply run(void (*proc)(client *), const std::vector<std::string> &args) {
        c->argv = (robj **)zrealloc(c->argv, sizeof(robj *) * args.size());
        c->argv_sized = nullptr; /* not the parser's array any more */
        c->argc = 0;
        for (const auto &a : args) c->argv[c->argc++] = str(a);
        proc(c);
        freeClientArgv(c);

        std::string out(c->static_buf, c->buf_used);
        c->buf_used = 0;
        while (listLength(c->reply_list)) {
            listNode *ln = listFirst(c->reply_list);
            auto *b = (clientReplyBlock *)listNodeValue(ln);
            out.append(b->buf, b->used);
            listDelNode(c->reply_list, ln);
        }
        c->reply_bytes = 0;
        size_t pos = 0;
        Reply r = parseReply(out, pos);
        EXPECT_EQ(pos, out.size()) << "one reply expected";
        return r;
    }

    void add(zolvaDb *d, const std::string &key, const std::string &val) {
        robj *k = str(key);
        dbAdd(d, k, str(val));
        decrRefCount(k);
    }

    std::string valueOf(zolvaDb *d, const std::string &key) {
        robj *k = str(key);
        robj *v = lookupKey(d, k, LOOKUP_NOTOUCH);
        decrRefCount(k);
        return v ? text(v) : "<none>";
    }

    long long expireOf(zolvaDb *d, const std::string &key) {
        robj *k = str(key);
        long long when = getExpire(d, k);
        decrRefCount(k);
        return when;
    }

    void expireAt(zolvaDb *d, const std::string &key, long long when) {
        robj *k = str(key);
        setExpire(nullptr, d, k, when);
        decrRefCount(k);
    }

    client *c = nullptr;
    zolvaDb *db = nullptr;
};

using DbDeathTest = Db;

/* ---- Adding, overwriting, deleting --------------------------------------- */

TEST_F(Db, AddLookupDeleteGiveBackEveryByte) {
    size_t before = zmalloc_used_memory();
    robj *k = str("key");
    robj *v = createRawStringObject("a raw string keeps its object", 29);
    dbAdd(db, k, v); /* takes over our reference */
    EXPECT_EQ(v->refcount, 1);
    EXPECT_TRUE(dbExists(db, k));
    EXPECT_EQ(lookupKey(db, k, LOOKUP_NONE), v);

    /* The keyspace holds its own copy of the name. */
    dictEntry *de = dictFind(db->dict, k->ptr);
    ASSERT_NE(de, nullptr);
    EXPECT_NE(dictGetKey(de), k->ptr);
    EXPECT_FALSE(dbEntryHoldsValue(de));

    EXPECT_EQ(dbSyncDelete(db, k), 1);
    EXPECT_EQ(dbSyncDelete(db, k), 0);
    EXPECT_FALSE(dbExists(db, k));
    decrRefCount(k);
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

/* Small strings live in their key's entry: one block of at most 64 bytes
 * for a 16-byte name and a 10-byte value, read back as the same string,
 * and every byte given back on delete. */
TEST_F(Db, SmallStringsLiveInTheEntry) {
    robj *k = str("key:000000000001");
    struct {
        robj *val;
        const char *encoding;
        std::string text;
    } cases[] = {
        {str("0123456789"), "embstr", "0123456789"},
        {createStringObjectFromLongLongForValue(-1234567890123LL), "int", "-1234567890123"},
        {str(std::string(OBJ_EMBSTR_SIZE_LIMIT, 'x')), "embstr", std::string(OBJ_EMBSTR_SIZE_LIMIT, 'x')},
        {str(""), "embstr", ""},
    };
    for (auto &t : cases) {
        size_t before = zmalloc_used_memory() - zmalloc_size(t.val);
        dbAdd(db, k, t.val); /* copied; our reference given up */
        dictEntry *de = dictFind(db->dict, k->ptr);
        ASSERT_NE(de, nullptr);
        EXPECT_TRUE(dbEntryHoldsValue(de)) << t.text;
        robj *o = lookupKey(db, k, LOOKUP_NONE);
        EXPECT_EQ(o, dbEntryValue(de));
        EXPECT_EQ(text(o), t.text);
        EXPECT_STREQ(strEncoding(o->encoding), t.encoding);
        EXPECT_EQ(objectVisibleRefCount(o), 1);
        if (t.text == "0123456789") {
            EXPECT_LE(zmalloc_size(de), 64u);
        }
        /* Held for the length of a command, as the string helpers do. */
        incrRefCount(o);
        EXPECT_EQ(objectVisibleRefCount(o), 2);
        decrRefCount(o);
        EXPECT_EQ(dbSyncDelete(db, k), 1);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr); /* the bucket array */
        EXPECT_EQ(zmalloc_used_memory(), before) << t.text;
    }
    decrRefCount(k);
}

/* Overwrites move an entry between its layouts: a new small string goes in
 * place while it fits the block, anything else behind a pointer; an entry
 * made for a pointer keeps one. Each step reads back, and nothing leaks. */
TEST_F(Db, OverwritesAcrossLayouts) {
    struct Step {
        std::function<robj *()> make;
        bool embedded;
        std::string text;
    } steps[] = {
        {[] { return str("short"); }, true, "short"}, /* smaller: in place */
        {[] { return createStringObjectFromLongLongForValue(42); }, true, "42"},
        {[] { return str("abcdefghij"); }, true, "abcdefghij"},                    /* as long as the first: fits */
        {[] { return str(std::string(40, 'y')); }, false, std::string(40, 'y')}, /* too long for this block */
        {[] { return str("back"); }, true, "back"},                                /* the room is still there */
        {[] { return createRawStringObject("raw", 3); }, false, "raw"},
        {[] { return createQuicklistObject(); }, false, ""},
        {[] { return str("again"); }, true, "again"},
    };
    size_t before = zmalloc_used_memory(); /* the table's strings are ours too */
    robj *k = str("k");
    auto holds = [&]() { return dbEntryHoldsValue(dictFind(db->dict, k->ptr)); };
    dbAdd(db, k, str("0123456789"));
    EXPECT_TRUE(holds());
    for (auto &st : steps) {
        robj *val = st.make();
        bool list = val->type == OBJ_LIST;
        dbOverwrite(db, k, val);
        EXPECT_EQ(holds(), st.embedded) << st.text;
        robj *o = lookupKey(db, k, LOOKUP_NONE);
        if (!list) {
            EXPECT_EQ(text(o), st.text);
        }
    }
    dbSyncDelete(db, k);

    /* Born with a pointer: small strings stay behind one. */
    robj *l = createQuicklistObject();
    dbAdd(db, k, l);
    EXPECT_FALSE(holds());
    dbOverwrite(db, k, str("tiny"));
    EXPECT_FALSE(holds());
    EXPECT_EQ(valueOf(db, "k"), "tiny");
    dbSyncDelete(db, k);

    /* Another key's embedded value stored elsewhere is copied, not pointed at. */
    add(db, "src", "source value");
    robj *src = str("src");
    robj *sv = lookupKey(db, src, LOOKUP_NONE);
    dbAdd(db, k, createQuicklistObject());
    incrRefCount(sv);
    dbOverwrite(db, k, sv);
    dbSyncDelete(db, src);
    EXPECT_EQ(valueOf(db, "k"), "source value");
    decrRefCount(src);
    dbSyncDelete(db, k);

    decrRefCount(k);
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

/* The word-wise compare of short keys against a byte-wise model: every
 * length around its bounds, a difference at every position, and bytes past
 * the end that differ (only the length counts). */
TEST(DbKeyCompare, MatchesByteCompare) {
    for (size_t len = 0; len <= 24; len++) {
        std::string base;
        for (size_t i = 0; i < len; i++) base.push_back(static_cast<char>('a' + i));
        sds a = sdsnewlen(base.data(), len);
        sds same = sdsnewlen(base.data(), len);
        sds longer = sdsnewlen((base + "x").data(), len + 1);
        EXPECT_TRUE(dictSdsKeyCompare(nullptr, a, same)) << len;
        EXPECT_FALSE(dictSdsKeyCompare(nullptr, a, longer)) << len;
        for (size_t pos = 0; pos < len; pos++) {
            for (char delta : {'\x01', '\x80'}) {
                std::string other = base;
                other[pos] = static_cast<char>(other[pos] ^ delta);
                sds b = sdsnewlen(other.data(), len);
                EXPECT_FALSE(dictSdsKeyCompare(nullptr, a, b)) << len << " at " << pos;
                EXPECT_FALSE(dictSdsKeyCompare(nullptr, b, a)) << len << " at " << pos;
                sdsfree(b);
            }
        }
        /* Room after the bytes holds something else: still equal. */
        sds roomy = sdsMakeRoomFor(sdsnewlen(base.data(), len), 16);
        memset(roomy + len, 'z', 16);
        EXPECT_TRUE(dictSdsKeyCompare(nullptr, roomy, a)) << len;
        sdsfree(roomy);
        sdsfree(a);
        sdsfree(same);
        sdsfree(longer);
    }
}

TEST_F(Db, PrefetchChangesNothing) {
    /* Present and absent keys, an empty key, more than one batch, on an
     * empty database and on tables caught in the middle of growing: the
     * hint reads but never moves a table, an entry or a rehash step. */
    std::vector<std::string> names;
    for (int i = 0; i < 40; i++) names.push_back(i % 3 ? "key:" + std::to_string(i) : "absent:" + std::to_string(i));
    names.push_back("");
    std::vector<const char *> keys;
    std::vector<size_t> lens;
    for (const auto &n : names) {
        keys.push_back(n.data());
        lens.push_back(n.size());
    }
    dbPrefetchKeys(db, keys.data(), lens.data(), (int)keys.size());
    EXPECT_EQ(dictSize(db->dict), 0u);

    for (int i = 1; i < 40; i += 3) {
        add(db, "key:" + std::to_string(i), "v" + std::to_string(i));
        expireAt(db, "key:" + std::to_string(i), mstime() + 100000);
    }
    dictExpand(db->dict, 1024);
    dictExpand(db->expires, 1024);
    ASSERT_TRUE(dictIsRehashing(db->dict));
    long rehashidx = db->dict->rehashidx, erehashidx = db->expires->rehashidx;
    unsigned long size = dictSize(db->dict);
    for (int n : {0, 1, 2, 16, 32, (int)keys.size()}) dbPrefetchKeys(db, keys.data(), lens.data(), n);
    EXPECT_EQ(db->dict->rehashidx, rehashidx);
    EXPECT_EQ(db->expires->rehashidx, erehashidx);
    EXPECT_EQ(dictSize(db->dict), size);
    for (int i = 1; i < 40; i += 3) EXPECT_EQ(valueOf(db, "key:" + std::to_string(i)), "v" + std::to_string(i));
}

TEST_F(Db, MemberPrefetchChangesNothing) {
    /* Member hints against every kind of value: hash, set and sorted set in
     * both encodings, a string, a missing key, member tables caught growing,
     * and members present and absent. Nothing moves, nothing is found twice. */
    robj *h = createHashObject(), *hz = createHashObject(), *s = createSetObject(), *is = createIntsetObject(),
         *z = createZsetObject(), *zz = createZsetZiplistObject();
    hashTypeConvert(h, OBJ_ENCODING_HT);
    for (int i = 0; i < 200; i++) {
        std::string m = "m:" + std::to_string(i);
        sds f = sdsnew(m.c_str());
        hashTypeSet(h, f, f, HASH_SET_COPY);
        if (i < 3) hashTypeSet(hz, f, f, HASH_SET_COPY);
        setTypeAdd(s, f);
        int out;
        zsetAdd(z, i, f, ZADD_IN_NONE, &out, nullptr);
        if (i < 3) zsetAdd(zz, i, f, ZADD_IN_NONE, &out, nullptr);
        sdsfree(f);
    }
    sds seven = sdsnew("7");
    setTypeAdd(is, seven);
    sdsfree(seven);
    const char *names[] = {"h", "hz", "s", "is", "z", "zz"};
    robj *vals[] = {h, hz, s, is, z, zz};
    for (int i = 0; i < 6; i++) {
        robj *k = str(names[i]);
        dbAdd(db, k, vals[i]);
        decrRefCount(k);
    }
    add(db, "str", "m:1");
    dict *tables[] = {(dict *)h->ptr, (dict *)s->ptr, ((zset *)z->ptr)->dict};
    for (dict *d : tables) {
        dictExpand(d, 1024);
        ASSERT_TRUE(dictIsRehashing(d));
    }
    long rehashidx[3];
    for (int i = 0; i < 3; i++) rehashidx[i] = tables[i]->rehashidx;

    std::vector<const char *> keys, members;
    std::vector<size_t> lens, mlens;
    const char *keynames[] = {"h", "hz", "s", "is", "z", "zz", "str", "absent"};
    const char *membernames[] = {"m:1", "m:150", "m:999", "", "7", nullptr};
    for (const char *k : keynames)
        for (const char *m : membernames) {
            keys.push_back(k);
            lens.push_back(strlen(k));
            members.push_back(m);
            mlens.push_back(m ? strlen(m) : 0);
        }
    for (size_t at = 0; at < keys.size(); at += 16)
        dbPrefetchKeys(db, keys.data() + at, lens.data() + at, (int)std::min<size_t>(16, keys.size() - at),
                       members.data() + at, mlens.data() + at);
    /* And with ZADD scores, whose inserts are walked ahead: scores equal to
     * a member's own, others, and none. */
    std::vector<double> zscores;
    for (size_t i = 0; i < keys.size(); i++) zscores.push_back(i % 4 == 3 ? NAN : (double)(i % 4) * 75);
    for (size_t at = 0; at < keys.size(); at += 16)
        dbPrefetchKeys(db, keys.data() + at, lens.data() + at, (int)std::min<size_t>(16, keys.size() - at),
                       members.data() + at, mlens.data() + at, zscores.data() + at);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(tables[i]->rehashidx, rehashidx[i]);
        EXPECT_EQ(dictSize(tables[i]), 200u);
    }
    EXPECT_EQ(hashTypeLength(h), 200u);
    EXPECT_EQ(hz->encoding, OBJ_ENCODING_ZIPLIST);
    EXPECT_EQ(is->encoding, OBJ_ENCODING_INTSET);
    EXPECT_EQ(zz->encoding, OBJ_ENCODING_ZIPLIST);
    EXPECT_EQ(dictSize(db->dict), 7u);
    sds m = sdsnew("m:150");
    EXPECT_TRUE(hashTypeExists(h, m));
    EXPECT_TRUE(setTypeIsMember(s, m));
    double score;
    EXPECT_EQ(zsetScore(z, m, &score), C_OK);
    EXPECT_EQ(score, 150);
    sdsfree(m);
}

TEST_F(Db, ExpiryFollowsTheKeyspaceEntry) {
    add(db, "k", "v1");
    expireAt(db, "k", mstime() + 100000);
    robj *k = str("k");

    /* The expiry entry shares the keyspace's sds. */
    EXPECT_EQ(dictGetKey(dictFind(db->expires, k->ptr)), dictGetKey(dictFind(db->dict, k->ptr)));

    dbOverwrite(db, k, str("v2")); /* keeps the expiry */
    EXPECT_EQ(valueOf(db, "k"), "v2");
    EXPECT_GT(expireOf(db, "k"), 0);

    robj *v3 = str("v3");
    genericSetKey(nullptr, db, k, v3, 1, 0); /* keepttl */
    EXPECT_EQ(v3->refcount, 1);              /* ours: the keyspace copied it */
    decrRefCount(v3);
    EXPECT_EQ(valueOf(db, "k"), "v3");
    EXPECT_GT(expireOf(db, "k"), 0);

    robj *v4 = str("v4");
    setKey(nullptr, db, k, v4); /* clears it */
    decrRefCount(v4);
    EXPECT_EQ(expireOf(db, "k"), -1);
    EXPECT_EQ(valueOf(db, "k"), "v4");

    /* Deleting the key takes its expiry along. */
    expireAt(db, "k", mstime() + 100000);
    EXPECT_EQ(dictSize(db->expires), 1u);
    EXPECT_EQ(dbDelete(db, k), 1);
    EXPECT_EQ(dictSize(db->expires), 0u);
    decrRefCount(k);
}

TEST_F(Db, ReadLookupCountsAndExpires) {
    add(db, "live", "x");
    add(db, "old", "y");
    expireAt(db, "old", mstime() - 1000);
    robj *live = str("live"), *old = str("old"), *missing = str("missing");

    long long hits = server.stat_keyspace_hits, misses = server.stat_keyspace_misses;
    EXPECT_NE(lookupKeyRead(db, live), nullptr);
    EXPECT_EQ(lookupKeyRead(db, missing), nullptr);
    EXPECT_EQ(server.stat_keyspace_hits, hits + 1);
    EXPECT_EQ(server.stat_keyspace_misses, misses + 1);

    /* A replica keeps the expired key: writes and the master's stream see it. */
    char host[] = "127.0.0.1";
    server.masterhost = host;
    EXPECT_NE(lookupKeyWrite(db, old), nullptr);
    EXPECT_NE(lookupKeyRead(db, old), nullptr); /* no client: not a read-only command */
    EXPECT_EQ(dictSize(db->dict), 2u);

    /* A master deletes it on access. */
    server.masterhost = nullptr;
    EXPECT_EQ(lookupKeyRead(db, old), nullptr);
    EXPECT_EQ(dictSize(db->dict), 1u);
    EXPECT_EQ(dictSize(db->expires), 0u);

    /* No lookup flag leaves the access field alone... */
    robj *v = lookupKey(db, live, LOOKUP_NONE);
    v->lru = 0;
    lookupKey(db, live, LOOKUP_NOTOUCH);
    EXPECT_EQ(v->lru, 0u);
    lookupKey(db, live, LOOKUP_NONE);
    EXPECT_NE(v->lru, 0u);

    decrRefCount(live);
    decrRefCount(old);
    decrRefCount(missing);
}

TEST_F(Db, UnshareStringValue) {
    robj *k = str("k");
    /* An integer, an embedded string and a shared raw string all become a
     * private raw copy; a private raw string stays as it is. */
    robj *cases[] = {createStringObjectFromLongLongForValue(12345), str("short"),
                     createRawStringObject("shared raw", 10)};
    for (robj *v : cases) {
        std::string expect = text(v);
        incrRefCount(v); /* somebody else holds it too */
        dbAdd(db, k, v);
        robj *stored = lookupKey(db, k, LOOKUP_NOTOUCH);
        robj *u = dbUnshareStringValue(db, k, stored);
        EXPECT_NE(u, stored);
        EXPECT_EQ(u->encoding, (unsigned)OBJ_ENCODING_RAW);
        EXPECT_EQ(u->refcount, 1);
        EXPECT_EQ(lookupKey(db, k, LOOKUP_NOTOUCH), u);
        EXPECT_EQ(text(u), expect);
        EXPECT_EQ(dbUnshareStringValue(db, k, u), u);
        decrRefCount(v);
        dbSyncDelete(db, k);
    }
    decrRefCount(k);
}

TEST_F(DbDeathTest, BrokenInvariantsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    add(db, "k", "v");
    robj *k = str("k"), *missing = str("missing");
    EXPECT_DEATH(dbAdd(db, k, str("again")), "added != nullptr");
    EXPECT_DEATH(dbOverwrite(db, missing, str("x")), "de != NULL");
    EXPECT_DEATH(setExpire(nullptr, db, missing, 1), "kde != NULL");
    decrRefCount(k);
    decrRefCount(missing);
}

/* ---- Whole databases ----------------------------------------------------- */

TEST_F(Db, EmptyDbCountsAndValidates) {
    for (int i = 0; i < 5; i++) add(&server.db[0], "a" + std::to_string(i), "v");
    for (int i = 0; i < 3; i++) add(&server.db[2], "b" + std::to_string(i), "v");
    expireAt(&server.db[2], "b0", mstime() + 100000);
    server.db[2].avg_ttl = 77;

    EXPECT_EQ(emptyDb(2, EMPTYDB_NO_FLAGS, nullptr), 3);
    EXPECT_EQ(dictSize(server.db[2].expires), 0u);
    EXPECT_EQ(server.db[2].avg_ttl, 0);
    EXPECT_EQ(dbTotalServerKeyCount(), 5);

    for (int bad : {-2, server.dbnum, server.dbnum + 1}) {
        errno = 0;
        EXPECT_EQ(emptyDb(bad, EMPTYDB_NO_FLAGS, nullptr), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(emptyDb(-1, EMPTYDB_ASYNC, nullptr), 5);
    EXPECT_EQ(dbTotalServerKeyCount(), 0);
}

TEST_F(Db, SwapMovesContentsNotClients) {
    zolvaDb *d0 = &server.db[0], *d1 = &server.db[1];
    add(d0, "only0", "zero");
    expireAt(d0, "only0", mstime() + 50000);
    add(d1, "only1", "one");
    d0->avg_ttl = 10;
    d1->avg_ttl = 20;
    dict *blocking0 = d0->blocking_keys, *watched1 = d1->watched_keys;

    EXPECT_EQ(dbSwapDatabases(0, 1), C_OK);
    EXPECT_EQ(valueOf(d0, "only1"), "one");
    EXPECT_EQ(valueOf(d1, "only0"), "zero");
    EXPECT_EQ(valueOf(d0, "only0"), "<none>");
    EXPECT_GT(expireOf(d1, "only0"), 0);
    EXPECT_EQ(dictSize(d0->expires), 0u);
    EXPECT_EQ(d0->avg_ttl, 20);
    EXPECT_EQ(d1->avg_ttl, 10);
    EXPECT_EQ(d0->id, 0);
    EXPECT_EQ(d0->blocking_keys, blocking0);
    EXPECT_EQ(d1->watched_keys, watched1);

    EXPECT_EQ(dbSwapDatabases(1, 1), C_OK);
    EXPECT_EQ(valueOf(d1, "only0"), "zero");
    for (auto ids : {std::pair{-1, 0}, std::pair{0, server.dbnum}})
        EXPECT_EQ(dbSwapDatabases(ids.first, ids.second), C_ERR);
}

TEST_F(Db, BackupAndRestore) {
    add(&server.db[0], "k", "v");
    add(&server.db[3], "k3", "v3");
    dbBackup *b = backupDb();
    EXPECT_EQ(dbTotalServerKeyCount(), 0);
    add(&server.db[0], "loaded", "x");
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    restoreDbBackup(b);
    EXPECT_EQ(valueOf(&server.db[0], "k"), "v");
    EXPECT_EQ(valueOf(&server.db[3], "k3"), "v3");

    b = backupDb();
    add(&server.db[0], "loaded", "x");
    discardDbBackup(b, EMPTYDB_NO_FLAGS, nullptr);
    EXPECT_EQ(dbTotalServerKeyCount(), 1);
    EXPECT_EQ(valueOf(&server.db[0], "loaded"), "x");
}

TEST_F(Db, RandomKeySkipsExpiredKeysOnAMaster) {
    robj *none = dbRandomKey(db);
    EXPECT_EQ(none, nullptr);

    for (int i = 0; i < 20; i++) {
        add(db, "gone" + std::to_string(i), "v");
        expireAt(db, "gone" + std::to_string(i), mstime() - 10);
    }
    EXPECT_EQ(dbRandomKey(db), nullptr); /* deleted them all on the way */
    EXPECT_EQ(dictSize(db->dict), 0u);

    add(db, "a", "1");
    add(db, "b", "2");
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        robj *k = dbRandomKey(db);
        ASSERT_NE(k, nullptr);
        seen.insert(text(k));
        decrRefCount(k);
    }
    EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
}

TEST_F(Db, RandomKeyOnAReplicaGivesUpOnAllExpiredKeys) {
    add(db, "stale", "v");
    expireAt(db, "stale", mstime() - 10);
    char host[] = "127.0.0.1";
    server.masterhost = host;
    robj *k = dbRandomKey(db); /* must terminate */
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(text(k), "stale");
    decrRefCount(k);
    EXPECT_EQ(dictSize(db->dict), 1u);
    server.masterhost = nullptr;
}

/* ---- SCAN and KEYS ------------------------------------------------------- */

/* Keys present for the whole cursor loop come back at least once, while
 * other keys come and go and the table grows, then shrinks. */
TEST_F(Db, ScanReturnsEveryStableKeyWhileTheTableChanges) {
    const int stable = 3000;
    for (int i = 0; i < stable; i++) add(db, "s:" + std::to_string(i), "v");
    std::set<std::string> everAdded;
    for (int i = 0; i < 1000; i++) {
        add(db, "t:" + std::to_string(i), "v");
        everAdded.insert("t:" + std::to_string(i));
    }

    std::set<std::string> seen;
    std::mt19937 rng(1234);
    unsigned long added = 1000;
    int calls = 0;
    std::string cursor = "0";
    do {
        Reply r = run(scanCommand, {"SCAN", cursor, "COUNT", "7"});
        ASSERT_EQ(r.kind, '*');
        ASSERT_EQ(r.elems.size(), 2u);
        cursor = r.elems[0].str;
        for (const Reply &e : r.elems[1].elems) seen.insert(e.str);
        calls++;

        if (calls < 200) {
            /* Growth: many more transient keys, forcing a rehash. */
            for (int j = 0; j < 40; j++) {
                std::string k = "t:" + std::to_string(added++);
                add(db, k, "v");
                everAdded.insert(k);
            }
        } else if (calls == 200) {
            /* Shrink: drop every transient key and resize the table. */
            for (const std::string &k : everAdded) {
                robj *ko = str(k);
                dbSyncDelete(db, ko);
                decrRefCount(ko);
            }
            dictResize(db->dict);
        } else if (rng() % 4 == 0) {
            std::string k = "t:" + std::to_string(added++);
            add(db, k, "v");
            everAdded.insert(k);
        }
    } while (cursor != "0");

    for (int i = 0; i < stable; i++) ASSERT_TRUE(seen.count("s:" + std::to_string(i))) << i;
    for (const std::string &k : seen) EXPECT_TRUE(k.rfind("s:", 0) == 0 || everAdded.count(k)) << k;
}

TEST_F(Db, ScanOptions) {
    for (int i = 0; i < 50; i++) add(db, "user:" + std::to_string(i), "v");
    for (int i = 0; i < 50; i++) add(db, "item:" + std::to_string(i), "v");
    add(db, "old:1", "v");
    expireAt(db, "old:1", mstime() - 5);

    /* MATCH filters after collecting; TYPE keeps only that type. */
    std::set<std::string> matched, typed;
    std::string cursor = "0";
    do {
        Reply r = run(scanCommand, {"scan", cursor, "match", "user:1*", "COUNT", "20"});
        cursor = r.elems[0].str;
        for (const Reply &e : r.elems[1].elems) matched.insert(e.str);
    } while (cursor != "0");
    EXPECT_EQ(matched.size(), 11u); /* user:1, user:10 .. user:19 */
    do {
        Reply r = run(scanCommand, {"SCAN", cursor, "TYPE", "STRING", "COUNT", "1000"});
        cursor = r.elems[0].str;
        for (const Reply &e : r.elems[1].elems) typed.insert(e.str);
    } while (cursor != "0");
    EXPECT_EQ(typed.size(), 100u); /* the expired key is filtered and deleted */
    EXPECT_EQ(dictSize(db->dict), 100u);

    Reply none = run(scanCommand, {"SCAN", "0", "TYPE", "list", "COUNT", "1000"});
    EXPECT_TRUE(none.elems[1].elems.empty());

    struct {
        std::vector<std::string> args;
        const char *error;
    } errors[] = {
        {{"SCAN", "abc"}, "ERR invalid cursor"},
        {{"SCAN", " 1"}, "ERR invalid cursor"},
        {{"SCAN", "1x"}, "ERR invalid cursor"},
        {{"SCAN", "99999999999999999999999"}, "ERR invalid cursor"},
        {{"SCAN", "0", "COUNT", "0"}, "ERR syntax error"},
        {{"SCAN", "0", "COUNT", "x"}, "ERR value is not an integer or out of range"},
        {{"SCAN", "0", "MATCH"}, "ERR syntax error"},
        {{"SCAN", "0", "BOGUS", "1"}, "ERR syntax error"},
    };
    for (auto &e : errors) {
        Reply r = run(scanCommand, e.args);
        EXPECT_EQ(r.kind, '-') << e.args[1];
        EXPECT_EQ(r.str, e.error);
    }
    /* The empty cursor reads as 0. */
    EXPECT_EQ(run(scanCommand, {"SCAN", ""}).kind, '*');
}

TEST_F(Db, KeysMatchesGlobPatterns) {
    for (const char *k : {"hello", "hallo", "hxllo", "hllo", "heeeello", "Hello", "a*b", "axb", "key"})
        add(db, k, "v");
    add(db, "expired", "v");
    expireAt(db, "expired", mstime() - 5);

    struct {
        const char *pattern;
        std::set<std::string> keys;
    } cases[] = {
        {"h?llo", {"hello", "hallo", "hxllo"}},
        {"h*llo", {"hello", "hallo", "hxllo", "hllo", "heeeello"}},
        {"h[ae]llo", {"hello", "hallo"}},
        {"h[^e]llo", {"hallo", "hxllo"}},
        {"h[a-b]llo", {"hallo"}},
        {"a\\*b", {"a*b"}},
        {"[Hh]ello", {"hello", "Hello"}},
        {"nothing*", {}},
        {"*", {"hello", "hallo", "hxllo", "hllo", "heeeello", "Hello", "a*b", "axb", "key"}},
    };
    for (auto &tc : cases) {
        Reply r = run(keysCommand, {"KEYS", tc.pattern});
        std::set<std::string> got;
        for (const Reply &e : r.elems) got.insert(e.str);
        EXPECT_EQ(got, tc.keys) << tc.pattern;
    }
    /* KEYS only reads: the expired key is still there. */
    EXPECT_EQ(dictSize(db->dict), 10u);
}

}  // namespace
