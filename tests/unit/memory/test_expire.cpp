/* The expiry table and the active expire cycle, driven directly on the
 * databases (no event loop, no clients). */
#include <gtest/gtest.h>

#include <string>

#include "base/dict.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "memory/expire.h"

namespace {

class Expire : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            networkingInit();
            initDatabases();
            done = true;
        }
    }
    void SetUp() override {
        server.hz = 10;
        server.active_expire_effort = 1;
        server.masterhost = nullptr;
        server.loading = 0;
        server.lazyfree_lazy_expire = 0;
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        db = &server.db[0];
    }
    void TearDown() override { emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr); }

    /* Adds key=value with an expiry at `when` (Unix ms). */
    void addVolatile(zolvaDb *d, const std::string &name, long long when) {
        robj *key = createStringObject(name.data(), name.size());
        dbAdd(d, key, createStringObject("v", 1));
        setExpire(nullptr, d, key, when);
        decrRefCount(key);
    }
    /* Runs slow cycles until the database's volatile keys stop shrinking. */
    void runSlowCyclesUntilStable(zolvaDb *d) {
        unsigned long prev;
        do {
            prev = dictSize(d->expires);
            for (int i = 0; i < 32; i++) activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
        } while (dictSize(d->expires) != prev);
    }

    zolvaDb *db = nullptr;
};

TEST_F(Expire, TableAccessors) {
    robj *key = createStringObject("k", 1);
    EXPECT_EQ(getExpire(db, key), -1);
    EXPECT_EQ(removeExpire(db, key), 0);
    dbAdd(db, key, createStringObject("v", 1));
    setExpire(nullptr, db, key, 1234);
    EXPECT_EQ(getExpire(db, key), 1234);
    /* The expires entry shares the keyspace's key, not the caller's. */
    dictEntry *kde = dictFind(db->dict, key->ptr);
    dictEntry *ede = dictFind(db->expires, key->ptr);
    ASSERT_NE(ede, nullptr);
    EXPECT_EQ(dictGetKey(kde), dictGetKey(ede));
    setExpire(nullptr, db, key, 99);
    EXPECT_EQ(getExpire(db, key), 99);
    EXPECT_EQ(dictSize(db->expires), 1u);
    EXPECT_EQ(removeExpire(db, key), 1);
    EXPECT_EQ(removeExpire(db, key), 0);
    EXPECT_EQ(getExpire(db, key), -1);
    decrRefCount(key);
}

TEST_F(Expire, KeyIsExpiredRules) {
    addVolatile(db, "past", mstime() - 10);
    addVolatile(db, "future", mstime() + 100000);
    robj *past = createStringObject("past", 4), *future = createStringObject("future", 6);
    EXPECT_EQ(keyIsExpired(db, past), 1);
    EXPECT_EQ(keyIsExpired(db, future), 0);

    server.loading = 1;
    EXPECT_EQ(keyIsExpired(db, past), 0);
    server.loading = 0;

    /* A script sees time stand still at its start. */
    expireFreezeScriptTime(mstime() - 1000);
    EXPECT_EQ(keyIsExpired(db, past), 0);
    expireUnfreezeScriptTime();

    /* A replica reports the key expired but leaves it to its master. */
    char host[] = "127.0.0.1";
    server.masterhost = host;
    EXPECT_EQ(expireIfNeeded(db, past), 1);
    EXPECT_EQ(dictSize(db->dict), 2u);
    EXPECT_EQ(checkAlreadyExpired(0), 0);
    server.masterhost = nullptr;

    long long expired_before = server.stat_expiredkeys;
    EXPECT_EQ(expireIfNeeded(db, future), 0);
    EXPECT_EQ(expireIfNeeded(db, past), 1);
    EXPECT_EQ(dictSize(db->dict), 1u);
    EXPECT_EQ(dictSize(db->expires), 1u);
    EXPECT_EQ(server.stat_expiredkeys, expired_before + 1);
    EXPECT_EQ(checkAlreadyExpired(mstime()), 1);
    EXPECT_EQ(checkAlreadyExpired(mstime() + 100000), 0);
    decrRefCount(past);
    decrRefCount(future);
}

TEST_F(Expire, SlowCycleDeletesExpiredKeysInEveryDatabase) {
    long long now = mstime();
    for (int d = 0; d < server.dbnum; d += 5)
        for (int i = 0; i < 500; i++) {
            addVolatile(&server.db[d], "old:" + std::to_string(i), now - 1 - i);
            if (i % 5 == 0) addVolatile(&server.db[d], "new:" + std::to_string(i), now + 3600000 + i);
        }
    for (int d = 0; d < server.dbnum; d += 5) runSlowCyclesUntilStable(&server.db[d]);
    for (int d = 0; d < server.dbnum; d += 5) {
        EXPECT_EQ(dictSize(server.db[d].dict), 100u) << "db " << d;
        EXPECT_EQ(dictSize(server.db[d].expires), 100u) << "db " << d;
        /* Only keys still to expire feed the estimate: about an hour. */
        EXPECT_GT(server.db[d].avg_ttl, 3000000) << "db " << d;
        EXPECT_LT(server.db[d].avg_ttl, 3700000) << "db " << d;
    }
    /* Persistent keys are never sampled. */
    robj *k = createStringObject("plain", 5);
    dbAdd(db, k, createStringObject("v", 1));
    runSlowCyclesUntilStable(db);
    EXPECT_NE(dictFind(db->dict, k->ptr), nullptr);
    decrRefCount(k);
}

TEST_F(Expire, SparseTableIsSkipped) {
    /* 1000 volatile keys in a table of 262144 buckets: under 1% fill. */
    long long now = mstime();
    ASSERT_EQ(dictExpand(db->expires, 200000), DICT_OK);
    while (dictIsRehashing(db->expires)) dictRehash(db->expires, 1000);
    for (int i = 0; i < 1000; i++) addVolatile(db, "k" + std::to_string(i), now - 1);
    ASSERT_GT(dictSlots(db->expires), 100000u);
    for (int i = 0; i < 20; i++) activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
    EXPECT_EQ(dictSize(db->expires), 1000u);
    EXPECT_EQ(dictSize(db->dict), 1000u);
}

TEST_F(Expire, EmptyDatabaseResetsAverageTtl) {
    db->avg_ttl = 12345;
    for (int i = 0; i < server.dbnum; i++) activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
    EXPECT_EQ(db->avg_ttl, 0);
}

TEST_F(Expire, FastCycleRunsOnlyWhenKeysAreStale) {
    long long now = mstime();
    /* After many cycles that found nothing stale, the estimate is low and
     * the fast cycle does nothing. */
    for (int i = 0; i < 20; i++) addVolatile(db, "live" + std::to_string(i), now + 3600000);
    for (int i = 0; i < 400; i++) activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
    ASSERT_LT(expire_cycle_stats.stale_perc * 100, ACTIVE_EXPIRE_CYCLE_ACCEPTABLE_STALE);
    addVolatile(db, "dead", now - 1);
    activeExpireCycle(ACTIVE_EXPIRE_CYCLE_FAST);
    EXPECT_EQ(dictSize(db->expires), 21u);

    /* A high estimate lets it run, at most once per two fast durations. */
    expire_cycle_stats.stale_perc = 0.5;
    long long deadline = ustime() + 5000000;
    while (dictSize(db->expires) == 21 && ustime() < deadline) activeExpireCycle(ACTIVE_EXPIRE_CYCLE_FAST);
    EXPECT_EQ(dictSize(db->expires), 20u);
}

TEST_F(Expire, ReplicaTracksLocallySetTtls) {
    char host[] = "127.0.0.1";
    server.masterhost = host;
    server.repl_slave_ro = 0;
    client *c = createClient(nullptr);
    long long now = mstime();

    robj *k = createStringObject("k", 1);
    dbAdd(&server.db[0], k, createStringObject("v", 1));
    dbAdd(&server.db[3], k, createStringObject("v", 1));
    setExpire(c, &server.db[0], k, now - 1);
    setExpire(c, &server.db[3], k, now + 3600000);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 1u);

    /* Only the expired copy goes; the name stays for database 3. */
    expireSlaveKeys();
    EXPECT_EQ(dictFind(server.db[0].dict, k->ptr), nullptr);
    EXPECT_NE(dictFind(server.db[3].dict, k->ptr), nullptr);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 1u);

    /* Once no database holds an expiry for it, the name is dropped. */
    removeExpire(&server.db[3], k);
    expireSlaveKeys();
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 0u);

    /* Commands from the master link are the master's business. */
    c->flags |= CLIENT_MASTER;
    setExpire(c, &server.db[3], k, now + 1000);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 0u);
    c->flags &= ~CLIENT_MASTER;
    setExpire(c, &server.db[3], k, now + 1000);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 1u);
    flushSlaveKeysWithExpireList();
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 0u);

    decrRefCount(k);
    freeClient(c);
    server.masterhost = nullptr;
    server.repl_slave_ro = 1;
}

} // namespace
