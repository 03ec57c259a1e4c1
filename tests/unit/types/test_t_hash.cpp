/*
 * Tests the hash type through its encoding-neutral functions. A randomized model check against
 * std::map runs while the hash moves from ziplist to table encoding. Other tests cover
 * value-buffer reuse on table updates, explicit conversion, and deep ziplist validation. The
 * fixture sets up the server config and shared objects, which the hash code reads limits from.
 * valueOf and contents turn a hash into plain strings and release every temporary they make, so
 * results compare directly with the model.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "base/sds.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/object.h"
#include "core/server.h"
#include "types/t_hash.h"

namespace {

class HashType : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static flag guards initialization so it runs no more than once per process.
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            done = true;
        }
    }
};

// The returned value object is owned here, so it and its decoded copy are both released. A missing
// field maps to "<absent>" so it compares with the model's answer.
std::string valueOf(robj *h, const std::string &field) {
    sds f = sdsnewlen(field.data(), field.size());
    robj *v = hashTypeGetValueObject(h, f);
    sdsfree(f);
    if (v == nullptr) return "<absent>";
    // Decoding turns integer-encoded values into text, so ptr is an sds.
    robj *d = getDecodedObject(v);
    std::string out((const char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    decrRefCount(v);
    return out;
}

std::map<std::string, std::string> contents(robj *h) {
    std::map<std::string, std::string> out;
    hashTypeIterator *hi = hashTypeInitIterator(h);
    while (hashTypeNext(hi) != -1) {
        // Each call builds a new sds, which is freed after copying.
        sds f = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_KEY);
        sds v = hashTypeCurrentObjectNewSds(hi, OBJ_HASH_VALUE);
        // A failed emplace would mean the iterator yielded the same field twice.
        EXPECT_TRUE(out.emplace(std::string(f, sdslen(f)), std::string(v, sdslen(v))).second);
        sdsfree(f);
        sdsfree(v);
    }
    hashTypeReleaseIterator(hi);
    return out;
}

/* Random sets, updates and deletes against std::map. Small limits make the
 * hash cross from ziplist to table part way; integer-looking texts exercise
 * the ziplist's integer entries. */
TEST_F(HashType, ModelCheckAcrossEncodings) {
    // server is shared by every test, so the limits are saved here and restored at the end.
    size_t saved_entries = server.hash_max_ziplist_entries, saved_value = server.hash_max_ziplist_value;
    // With more than 16 fields, or any text over 8 bytes, the hash must switch to table encoding.
    server.hash_max_ziplist_entries = 16;
    server.hash_max_ziplist_value = 8;
    std::mt19937 rng(42);
    for (int round = 0; round < 20; round++) {
        robj *h = createHashObject();
        std::map<std::string, std::string> model;
        bool converted = false;
        auto text = [&]() {
            switch (rng() % 4) {
            case 0: return std::to_string((long long)(rng() % 200) - 100);
            case 1: return std::string("k") + std::to_string(rng() % 40);
            case 2: return std::string(rng() % 12, 'a' + rng() % 3); /* crosses the value limit */
            // Multiplying by 1000003 gives integer texts that are mostly longer than 8 digits.
            default: return std::to_string((long long)rng() * 1000003LL);
            }
        };
        for (int op = 0; op < 300; op++) {
            std::string f = text(), v = text();
            sds fs = sdsnewlen(f.data(), f.size());
            if (rng() % 3) {
                sds vs = sdsnewlen(v.data(), v.size());
                // With the TAKE flags, ownership of both strings passes to the hash. With COPY,
                // the caller still owns them and frees them below.
                int flags = rng() % 2 ? HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE : HASH_SET_COPY;
                int updated = hashTypeSet(h, fs, vs, flags);
                // hashTypeSet returns 1 when it overwrote an existing field and 0 when it added
                // one.
                EXPECT_EQ(updated, model.count(f) ? 1 : 0);
                model[f] = v;
                if (!(flags & HASH_SET_TAKE_FIELD)) sdsfree(fs);
                if (!(flags & HASH_SET_TAKE_VALUE)) sdsfree(vs);
            } else {
                // The delete result is 1 or 0, the same as the count map::erase returns.
                EXPECT_EQ(hashTypeDelete(h, fs), (int)model.erase(f));
                sdsfree(fs);
            }
            // converted stays true from then on, so any return to ziplist fails the next
            // assertion.
            if (h->encoding == OBJ_ENCODING_HT) converted = true;
            /* Conversion is one way, and the ziplist never breaks its limits. */
            ASSERT_EQ(h->encoding, converted ? OBJ_ENCODING_HT : OBJ_ENCODING_ZIPLIST);
            if (!converted) {
                ASSERT_LE(hashTypeLength(h), server.hash_max_ziplist_entries);
                for (const auto &[mf, mv] : model) ASSERT_TRUE(mf.size() <= 8 && mv.size() <= 8);
            }
            ASSERT_EQ(hashTypeLength(h), model.size());
            // The field just touched is read back, whether it was set or deleted.
            EXPECT_EQ(valueOf(h, f), model.count(f) ? model[f] : "<absent>");
            sds probe = sdsnewlen(f.data(), f.size());
            EXPECT_EQ(hashTypeGetValueLength(h, probe), model.count(f) ? model[f].size() : 0u);
            EXPECT_EQ(hashTypeExists(h, probe), (int)model.count(f));
            sdsfree(probe);
        }
        EXPECT_EQ(contents(h), model);
        robj *copy = hashTypeDup(h);
        EXPECT_EQ(copy->encoding, h->encoding);
        EXPECT_EQ(contents(copy), model);
        decrRefCount(copy);
        decrRefCount(h);
    }
    server.hash_max_ziplist_entries = saved_entries;
    server.hash_max_ziplist_value = saved_value;
}

TEST_F(HashType, TableUpdateReusesTheValueOnlyWhenItFits) {
    robj *h = createHashObject();
    // Converting first sends updates through the dict path, so dictFetchValue shows which buffer
    // holds the value.
    hashTypeConvert(h, OBJ_ENCODING_HT);
    dict *d = (dict *)h->ptr;
    sds f = sdsnew("field");
    auto set = [&](const std::string &v) {
        sds vs = sdsnewlen(v.data(), v.size());
        hashTypeSet(h, f, vs, HASH_SET_COPY);
        sdsfree(vs);
        // Returning the stored pointer lets the test compare buffer identity between updates.
        return (sds)dictFetchValue(d, f);
    };
    sds first = set(std::string(12, 'a'));
    EXPECT_EQ(set("bbbbbbbbbbbb"), first); /* same size: written over */
    EXPECT_EQ(valueOf(h, "field"), "bbbbbbbbbbbb");
    EXPECT_EQ(set("ccc"), first); /* shorter, within bounds */
    EXPECT_EQ(hashTypeGetValueLength(h, f), 3u);
    // The snapshot is taken before the large value, so the final check shows its buffer was
    // released.
    size_t before = zmalloc_used_memory();
    sds big = set(std::string(4000, 'd'));
    EXPECT_NE(big, first);
    EXPECT_EQ(valueOf(h, "field"), std::string(4000, 'd'));
    EXPECT_NE(set("e"), big); /* a big buffer is not kept for a tiny value */
    EXPECT_EQ(valueOf(h, "field"), "e");
    // Usage at or below the snapshot shows the 4000-byte buffer was freed rather than kept for
    // "e".
    EXPECT_LE(zmalloc_used_memory(), before);
    sdsfree(f);
    decrRefCount(h);
}

TEST_F(HashType, ConversionKeepsEveryPair) {
    robj *h = createHashObject();
    std::map<std::string, std::string> model;
    for (int i = 0; i < 50; i++) {
        // Odd i gives integer texts such as "1000"; even i gives "f0", "f2"… Values are runs of i
        // copies of 'v' when i%3 is 0, up to 48 bytes, and negative integers otherwise.
        std::string f = i % 2 ? std::to_string(i * 1000) : "f" + std::to_string(i);
        std::string v = i % 3 ? std::to_string(-i) : std::string(i, 'v');
        sds fs = sdsnewlen(f.data(), f.size()), vs = sdsnewlen(v.data(), v.size());
        hashTypeSet(h, fs, vs, HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
        model[f] = v;
    }
    // The assertion makes sure the explicit conversion below really starts from a ziplist.
    ASSERT_EQ(h->encoding, OBJ_ENCODING_ZIPLIST);
    hashTypeConvert(h, OBJ_ENCODING_HT);
    EXPECT_EQ(h->encoding, OBJ_ENCODING_HT);
    EXPECT_EQ(contents(h), model);
    decrRefCount(h);
}

// Every blob is well formed, so the shallow check (0) accepts them all. Only the deep check (1)
// looks at field repeats and pairing.
TEST_F(HashType, DeepValidationRejectsRepeatedFieldsAndOddCounts) {
    struct Case {
        std::vector<std::string> entries;
        int deep;
    };
    const Case cases[] = {
        {{"a", "1", "b", "2"}, 1},
        {{"a", "1", "a", "2"}, 0},
        {{"7", "x", "7", "y"}, 0},     /* integer entries compare as their text */
        {{"a", "1", "b"}, 0},          /* a field without its value */
        {{"a", "a", "1", "a"}, 1},     /* values may repeat fields' texts */
    };
    for (const auto &tc : cases) {
        unsigned char *zl = ziplistNew();
        for (const auto &e : tc.entries)
            zl = ziplistPush(zl, (const unsigned char *)e.data(), (unsigned int)e.size(), ZIPLIST_TAIL);
        size_t size = ziplistBlobLen(zl);
        EXPECT_EQ(hashZiplistValidateIntegrity(zl, size, 0), 1);
        // The entry count is printed so a failing case can be told apart.
        EXPECT_EQ(hashZiplistValidateIntegrity(zl, size, 1), tc.deep) << tc.entries.size();
        zfree(zl);
    }
}

} // namespace
