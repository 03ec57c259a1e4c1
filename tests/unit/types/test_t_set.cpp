/*
 * Checks the set type against a std::set of strings as a model. Random adds, removes and
 * membership queries must agree with the model on return values, size and contents while the set
 * starts as an intset and later switches to a hash table. contents and randomMember read a set
 * back as text whichever encoding holds it. The suite setup initialises server config and shared
 * objects once, and the model test changes set_max_intset_entries only for its own run.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/object.h"
#include "core/server.h"
#include "types/t_set.h"

namespace {

class SetType : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static flag means config and shared objects are set up at most once, however often
        // this suite setup is entered.
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            done = true;
        }
    }
};

// The emplace check fails if the iterator yields one member twice. Each sds the iterator returns
// is freed here after being copied into the result.
std::set<std::string> contents(robj *s) {
    std::set<std::string> out;
    setTypeIterator *si = setTypeInitIterator(s);
    while (sds m = setTypeNextObject(si)) {
        EXPECT_TRUE(out.emplace(m, sdslen(m)).second);
        sdsfree(m);
    }
    setTypeReleaseIterator(si);
    return out;
}

std::string randomMember(robj *s) {
    sds str;
    int64_t ll;
    // The returned encoding says which out-parameter holds the member: ll for an intset, str
    // otherwise.
    int enc = setTypeRandomElement(s, &str, &ll);
    return enc == OBJ_ENCODING_INTSET ? std::to_string(ll) : std::string(str, sdslen(str));
}

/* Random adds and removes against std::set. Mostly integers, so sets stay
 * intsets for a while; a small limit and an occasional text member make
 * them convert at different points. */
TEST_F(SetType, ModelCheckAcrossEncodings) {
    size_t saved = server.set_max_intset_entries;
    // With a limit of 32, a run of integer adds overflows the intset within a few dozen members,
    // so some rounds convert by size and others by a text member.
    server.set_max_intset_entries = 32;
    std::mt19937 rng(7);
    for (int round = 0; round < 30; round++) {
        std::set<std::string> model;
        // Seven draws in ten give a small integer in [-40, 39]. The other three give a text
        // member, a leading-zero string, or a multiple of -4294967296 that needs 64 bits, for
        // example 3 gives -12884901888.
        auto text = [&]() -> std::string {
            switch (rng() % 10) {
            case 0: return "m" + std::to_string(rng() % 20);
            case 1: return "0" + std::to_string(rng() % 5); /* not a strict integer */
            case 2: return std::to_string((long long)(rng() % 2000000) * -4294967296LL); /* 64-bit */
            default: return std::to_string((long long)(rng() % 80) - 40);
            }
        };
        // A one-digit first member makes setTypeCreate choose the intset form, which the next line
        // asserts.
        std::string first = std::to_string(rng() % 10);
        sds fs = sdsnew(first.c_str());
        robj *s = setTypeCreate(fs);
        ASSERT_EQ(s->encoding, OBJ_ENCODING_INTSET);
        bool converted = false;
        for (int op = 0; op < 400; op++) {
            std::string m = op == 0 ? first : text();
            sds ms = sdsnewlen(m.data(), m.size());
            // The first op always adds the first member; after that about two ops in three add and
            // the rest remove.
            if (op == 0 || rng() % 3) {
                EXPECT_EQ(setTypeAdd(s, ms), model.insert(m).second ? 1 : 0) << m;
            } else {
                EXPECT_EQ(setTypeRemove(s, ms), (int)model.erase(m)) << m;
            }
            EXPECT_EQ(setTypeIsMember(s, ms), (int)model.count(m));
            sdsfree(ms);
            // converted latches, so the assertion below fails if a set ever goes back from the
            // table to the intset.
            if (s->encoding == OBJ_ENCODING_HT) converted = true;
            ASSERT_EQ(s->encoding, converted ? OBJ_ENCODING_HT : OBJ_ENCODING_INTSET);
            if (!converted) {
                ASSERT_LE(setTypeSize(s), server.set_max_intset_entries);
            }
            ASSERT_EQ(setTypeSize(s), model.size());
            if (!model.empty()) {
                EXPECT_EQ(model.count(randomMember(s)), 1u);
            }
        }
        EXPECT_EQ(contents(s), model);
        robj *copy = setTypeDup(s);
        EXPECT_EQ(copy->encoding, s->encoding);
        EXPECT_EQ(contents(copy), model);
        decrRefCount(copy);
        decrRefCount(s);
        sdsfree(fs);
    }
    server.set_max_intset_entries = saved;
}

TEST_F(SetType, ConversionKeepsEveryMember) {
    sds one = sdsnew("1");
    robj *s = setTypeCreate(one);
    std::set<std::string> model;
    // INT64_MIN is written as -9223372036854775807 - 1 because 9223372036854775808 does not fit a
    // signed 64-bit literal.
    for (long long v : {1LL, -2LL, 70000LL, -9223372036854775807LL - 1, 9223372036854775807LL}) {
        sds m = sdsfromlonglong(v);
        setTypeAdd(s, m);
        model.insert(std::string(m, sdslen(m)));
        sdsfree(m);
    }
    // The members are converted by hand; none of them is text, so only this call moves the set to
    // the table form.
    setTypeConvert(s, OBJ_ENCODING_HT);
    EXPECT_EQ(s->encoding, OBJ_ENCODING_HT);
    EXPECT_EQ(contents(s), model);
    /* Integers are found through their text in the table form too. */
    EXPECT_TRUE(setTypeIsMember(s, one));
    decrRefCount(s);
    sdsfree(one);
}

} // namespace
