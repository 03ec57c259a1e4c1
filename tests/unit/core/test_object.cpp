/*
 * Unit tests for the object layer: how string objects are created and encoded, the recycling of
 * embedded strings, tryObjectEncoding, reference counting, the numeric parsers with and without
 * client replies, type checks, size estimates, the LRU/LFU field, the shared reply objects, and
 * the lock-free local time. The fixture sets up the server config, the shared objects and
 * networking, and it resets the eviction settings around each test. It records zmalloc_used_memory
 * before each test and compares it afterwards, so every test must free all it allocates. Tests
 * that check replies use a client with no socket and read its static buffer directly.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/dict.h"
#include "base/quicklist.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/localtime.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"

namespace {

class Object : public ::testing::Test {
protected:
    // GoogleTest calls this once per suite. The static guard keeps the global setup from running
    // twice in one process. The tests compare results against shared.integers and other shared
    // objects, so those objects must exist before any test runs.
    static void SetUpTestSuite() {
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            networkingInit();
            /* GoogleTest keeps its trace stack once grown: grow it now, so
             * the per-test allocation count sees only our objects. */
            { SCOPED_TRACE("warm-up"); }
            done = true;
        }
    }
    void SetUp() override {
        // With maxmemory at 0 and no eviction, integer objects may be shared.
        // NoSharedIntegersUnderLruOrLfuEviction shows that sharing stops once an LRU or LFU policy
        // is active.
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        // The baseline is taken after the settings above, so only allocations made inside the test
        // count.
        before = zmalloc_used_memory();
    }
    /* Every test gives back all it allocated: the counter is exact. */
    void TearDown() override {
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        // Cleared before the comparison, so that error statistics gathered from the error replies
        // some tests send do not count against the memory balance.
        resetErrorTableStats();
        EXPECT_EQ(zmalloc_used_memory(), before);
    }
    size_t before = 0;
};

// Reads ptr as an sds. This only fits raw and embedded strings, not INT-encoded objects, whose ptr
// holds the number itself. It uses sdslen rather than strlen, so embedded NUL bytes are kept.
std::string str(const robj *o) { return std::string((const char *)o->ptr, sdslen((sds)o->ptr)); }

/* The text a string object stands for, whatever its encoding. */
std::string text(robj *o) {
    // Whatever getDecodedObject returns holds a reference owned by this helper. The helper drops
    // it after copying the bytes, which keeps the fixture's memory count balanced for INT and sds
    // objects alike.
    robj *d = getDecodedObject(o);
    std::string t = str(d);
    decrRefCount(d);
    return t;
}

/* A client without a socket that still collects replies. */
client *fakeClient() {
    // Each test that makes one of these releases it with freeClient; otherwise the fixture's
    // memory balance would fail.
    client *c = createClient(nullptr);
    c->flags |= CLIENT_SCRIPT;
    c->toka = 2;
    return c;
}

std::string takeOutput(client *c) {
    // Only static_buf up to buf_used is read; the short replies in these tests fit there.
    // Resetting buf_used makes the next call return only what was sent after this one.
    std::string out(c->static_buf, c->buf_used);
    c->buf_used = 0;
    return out;
}

// The encoding switches between 44 and 45 bytes: up to 44 the string is embedded, from 45 it is
// raw. The try variant must keep the same boundary.
TEST_F(Object, StringEncodingByLength) {
    struct {
        size_t len;
        unsigned encoding;
    } cases[] = {{0, OBJ_ENCODING_EMBSTR}, {1, OBJ_ENCODING_EMBSTR}, {44, OBJ_ENCODING_EMBSTR},
                 {45, OBJ_ENCODING_RAW},   {1000, OBJ_ENCODING_RAW}};
    for (auto &c : cases) {
        std::string data(c.len, 'a');
        robj *o = createStringObject(data.data(), c.len);
        EXPECT_EQ(o->type, (unsigned)OBJ_STRING);
        EXPECT_EQ(o->encoding, c.encoding) << c.len;
        EXPECT_EQ(o->refcount, 1);
        EXPECT_EQ(str(o), data);
        // Both encodings must leave a NUL after the content, even when the length is 0.
        EXPECT_EQ(((char *)o->ptr)[c.len], '\0');
        decrRefCount(o);

        robj *t = tryCreateStringObject(data.data(), c.len);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->encoding, c.encoding) << c.len;
        EXPECT_EQ(str(t), data);
        decrRefCount(t);
    }
}

TEST_F(Object, EmbeddedStringLivesInOneAllocation) {
    robj *o = createEmbeddedStringObject("hello", 5);
    /* The sds header sits right after the record, the bytes right after it. */
    EXPECT_EQ((char *)o->ptr, (char *)(o + 1) + 3);
    EXPECT_EQ(sdslen((sds)o->ptr), 5u);
    // The embedded copy has no spare room: its allocation matches the length exactly.
    EXPECT_EQ(sdsavail((sds)o->ptr), 0u);
    decrRefCount(o);

    // A null source gives zero-filled content. Five bytes are compared so that the terminator is
    // checked too.
    robj *z = createEmbeddedStringObject(nullptr, 4);
    EXPECT_EQ(memcmp(z->ptr, "\0\0\0\0", 5), 0);
    decrRefCount(z);
}

/* Freed embedded strings are handed out again for strings of the same size
 * step: churn every length against a model of the live strings, so a block
 * reused for a longer string than it holds, or a string read back wrong, is
 * caught (under the address sanitizer, so is any touch of a cached block). */
TEST_F(Object, RecycledEmbeddedStringsKeepTheirContents) {
    // Turns on recycling of freed embedded blocks, which this test exercises.
    embstrCacheEnable(true);
    std::vector<std::pair<robj *, std::string>> live;
    unsigned seed = 12345;
    // A fixed-seed linear congruential generator that returns 15 bits per call. The same sequence
    // of sizes and frees runs every time, so a failure can be reproduced.
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
    for (int round = 0; round < 20000; round++) {
        // Creates a string when none are live, or two times in three while fewer than 300 are
        // live; otherwise it frees a random one. This keeps up to 300 blocks in use while others
        // are freed and handed out again.
        if (live.empty() || (next() % 3 != 0 && live.size() < 300)) {
            // Lengths run from 0 to OBJ_EMBSTR_SIZE_LIMIT inclusive, so every embedded size step
            // is reused.
            size_t len = next() % (OBJ_EMBSTR_SIZE_LIMIT + 1);
            std::string text(len, '\0');
            for (auto &ch : text) ch = (char)('a' + next() % 26);
            robj *o = createEmbeddedStringObject(text.data(), len);
            ASSERT_EQ(o->encoding, (unsigned)OBJ_ENCODING_EMBSTR);
            ASSERT_EQ(o->refcount, 1);
            live.emplace_back(o, text);
        } else {
            size_t i = next() % live.size();
            auto [o, text] = live[i];
            // Contents, terminator and zero spare room are checked just before the free. A
            // recycled block that was overwritten while still in use would show up here.
            ASSERT_EQ(std::string((char *)o->ptr, sdslen((sds)o->ptr)), text);
            ASSERT_EQ(((char *)o->ptr)[text.size()], '\0');
            ASSERT_EQ(sdsavail((sds)o->ptr), 0u);
            decrRefCount(o);
            // Swap-and-pop removal in constant time; the order of the live strings does not
            // matter.
            live[i] = live.back();
            live.pop_back();
        }
    }
    for (auto &[o, text] : live) {
        EXPECT_EQ(std::string((char *)o->ptr, sdslen((sds)o->ptr)), text);
        decrRefCount(o);
    }
    embstrCacheEnable(false); /* the fixture expects every block back */
}

TEST_F(Object, TryCreateFailsCleanlyOnHugeSizes) {
    // A 2^60-byte request cannot be met, and the try variants must return null instead of
    // aborting. SDS_NOINIT asks for uninitialized content, so no source buffer of that size is
    // needed.
    EXPECT_EQ(tryCreateRawStringObject(SDS_NOINIT, (size_t)1 << 60), nullptr);
    EXPECT_EQ(tryCreateStringObject(SDS_NOINIT, (size_t)1 << 60), nullptr);
}

/* What tryObjectEncoding turns a fresh string into. `shared` means the
 * shared integer of that value comes back. */
TEST_F(Object, TryObjectEncodingTable) {
    struct Case {
        std::string in;
        unsigned encoding;
        bool shared;
    };
    // Only the canonical decimal form of a 64-bit value becomes INT. Values 0 to 9999 give the
    // shared object; 10000 and negatives get their own. Leading zeros, signs, spaces, an empty
    // string, decimals, an embedded NUL, or too many digits keep the string encoding.
    const Case cases[] = {
        {"0", OBJ_ENCODING_INT, true},
        {"123", OBJ_ENCODING_INT, true},
        {"9999", OBJ_ENCODING_INT, true},
        {"10000", OBJ_ENCODING_INT, false},
        {"-1", OBJ_ENCODING_INT, false},
        {"9223372036854775807", OBJ_ENCODING_INT, false},
        {"-9223372036854775808", OBJ_ENCODING_INT, false},
        {"9223372036854775808", OBJ_ENCODING_EMBSTR, false}, /* overflows */
        {"-9223372036854775809", OBJ_ENCODING_EMBSTR, false},
        {"0123", OBJ_ENCODING_EMBSTR, false}, /* leading zero */
        {"-0", OBJ_ENCODING_EMBSTR, false},
        {"+1", OBJ_ENCODING_EMBSTR, false},
        {" 1", OBJ_ENCODING_EMBSTR, false},
        {"1 ", OBJ_ENCODING_EMBSTR, false},
        {"", OBJ_ENCODING_EMBSTR, false},
        {"1.5", OBJ_ENCODING_EMBSTR, false},
        {std::string("12\0", 3), OBJ_ENCODING_EMBSTR, false},
        {std::string(44, 'x'), OBJ_ENCODING_EMBSTR, false},
        {std::string(45, 'x'), OBJ_ENCODING_RAW, false},
        {std::string(44, '1'), OBJ_ENCODING_EMBSTR, false}, /* digits, but too long */
    };
    for (const Case &c : cases) {
        /* From both starting encodings: the parser hands over raw strings,
         * other code embedded ones. */
        for (bool raw : {true, false}) {
            // Embedded objects can only be made up to the size limit, so the 45-byte case runs
            // from raw only.
            if (!raw && c.in.size() > OBJ_EMBSTR_SIZE_LIMIT) continue;
            robj *o = raw ? createRawStringObject(c.in.data(), c.in.size())
                          : createEmbeddedStringObject(c.in.data(), c.in.size());
            // When a short non-numeric string starts out raw, the expected result is EMBSTR, so a
            // different object may come back. Only e is released below, never o.
            robj *e = tryObjectEncoding(o);
            SCOPED_TRACE(c.in + (raw ? " from raw" : " from embstr"));
            EXPECT_EQ(e->type, (unsigned)OBJ_STRING);
            EXPECT_EQ(e->encoding, c.encoding);
            EXPECT_EQ(text(e), c.in);
            // A shared result is recognised by its refcount being OBJ_SHARED_REFCOUNT.
            EXPECT_EQ(e->refcount == OBJ_SHARED_REFCOUNT, c.shared);
            if (c.shared) {
                long long v;
                ASSERT_EQ(getLongLongFromObject(e, &v), C_OK);
                // The object returned must be the exact table entry for its value: for example,
                // "123" must give shared.integers[123].
                EXPECT_EQ(e, shared.integers[v]);
            }
            /* A raw number outside the shared range is converted in place. */
            if (raw && c.encoding == OBJ_ENCODING_INT && !c.shared) {
                // The same robj comes back, with ptr now holding the number instead of the string.
                EXPECT_EQ(e, o);
            }
            // A long string stays the same raw object; its bytes may still be trimmed, as the
            // slack test shows.
            if (c.encoding == OBJ_ENCODING_RAW) {
                EXPECT_EQ(e, o);
            }
            // One release works for every case, because a decrement leaves a shared object
            // untouched.
            decrRefCount(e);
        }
    }
}

TEST_F(Object, TryObjectEncodingLeavesHeldObjectsAlone) {
    robj *o = createRawStringObject("123", 3);
    // With a refcount of 2 the object is left as it is: same pointer, still raw, even though "123"
    // would otherwise become an INT.
    incrRefCount(o); /* e.g. still in a request's argument vector */
    EXPECT_EQ(tryObjectEncoding(o), o);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_RAW);
    decrRefCount(o);
    // The two decrements balance the create and the increment, so the object is freed here.
    decrRefCount(o);

    // Shared objects come back unchanged as well.
    EXPECT_EQ(tryObjectEncoding(shared.ok), shared.ok);
    EXPECT_EQ(tryObjectEncoding(shared.integers[5]), shared.integers[5]);
}

TEST_F(Object, TryObjectEncodingTrimsOnlyLargeSlack) {
    std::string data(100, 'v');
    struct {
        size_t extra;
        bool trimmed;
    } cases[] = {{0, false}, {10, false}, {11, true}, {4096, true}};
    for (auto &c : cases) {
        robj *o = createRawStringObject(data.data(), data.size());
        // sdsMakeRoomFor may reserve more than asked. sdsResize then sets the allocation to
        // exactly the length plus the extra, so the ASSERT can check the spare room exactly.
        o->ptr = sdsMakeRoomFor((sds)o->ptr, c.extra);
        o->ptr = sdsResize((sds)o->ptr, data.size() + c.extra, 0);
        ASSERT_EQ(sdsavail((sds)o->ptr), c.extra);
        robj *e = tryObjectEncoding(o);
        ASSERT_EQ(e, o);
        // For the 100-byte string the trim point lies between 10 and 11 spare bytes. With extra 0
        // there is nothing to trim, so the spare room is 0 either way.
        EXPECT_EQ(sdsavail((sds)e->ptr) == 0, c.trimmed || c.extra == 0) << c.extra;
        EXPECT_EQ(str(e), data);
        decrRefCount(e);
    }
}

TEST_F(Object, NoSharedIntegersUnderLruOrLfuEviction) {
    // With maxmemory set and an LRU or LFU policy, each object needs its own access field. Both
    // the long long constructor and tryObjectEncoding then return a private object with refcount
    // 1, even for 7.
    for (int policy : {MAXMEMORY_ALLKEYS_LRU, MAXMEMORY_VOLATILE_LFU}) {
        server.maxmemory = 1 << 20;
        server.maxmemory_policy = policy;
        robj *o = createStringObjectFromLongLong(7);
        EXPECT_NE(o, shared.integers[7]);
        EXPECT_EQ(o->refcount, 1);
        decrRefCount(o);

        robj *e = tryObjectEncoding(createRawStringObject("7", 1));
        EXPECT_NE(e, shared.integers[7]);
        EXPECT_EQ(e->encoding, (unsigned)OBJ_ENCODING_INT);
        EXPECT_EQ(e->refcount, 1);
        decrRefCount(e);
    }
    /* A policy that never looks at the access field keeps sharing. */
    server.maxmemory = 1 << 20;
    // A random policy never reads the access field, so the shared object for 7 comes back.
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_RANDOM;
    robj *o = createStringObjectFromLongLong(7);
    EXPECT_EQ(o, shared.integers[7]);
    decrRefCount(o);
}

TEST_F(Object, IntegerObjects) {
    robj *o = createStringObjectFromLongLong(42);
    EXPECT_EQ(o, shared.integers[42]);
    decrRefCount(o);

    // The ForValue variant never returns a shared object, even inside the shared range. Its ptr
    // holds the value directly.
    robj *v = createStringObjectFromLongLongForValue(42);
    EXPECT_NE(v, shared.integers[42]);
    EXPECT_EQ(v->encoding, (unsigned)OBJ_ENCODING_INT);
    EXPECT_EQ((long long)(intptr_t)v->ptr, 42);
    decrRefCount(v);

    // Values outside the shared range, including both 64-bit extremes, are stored in ptr. Their
    // text and length match the decimal form: for example, INT64_MIN gives 20 characters.
    for (long long big : {-1LL, 10000LL, (long long)INT64_MAX, (long long)INT64_MIN}) {
        robj *b = createStringObjectFromLongLong(big);
        EXPECT_EQ((long long)(intptr_t)b->ptr, big);
        EXPECT_EQ(b->refcount, 1);
        EXPECT_EQ(text(b), std::to_string(big));
        EXPECT_EQ(stringObjectLen(b), std::to_string(big).size());
        decrRefCount(b);
    }
}

TEST_F(Object, LongDoubleFormatting) {
    // The human flag selects the format. With 1, -0 prints as "0" and infinity as "inf". With 0,
    // 1e20 keeps its exponent form "1e+20", and 10.5 prints plainly.
    struct {
        long double v;
        int human;
        const char *out;
    } cases[] = {
        {3.0L, 1, "3"},         {-0.0L, 1, "0"},        {1.5L, 1, "1.5"},
        {0.1L, 1, "0.1"},       {INFINITY, 1, "inf"},   {-INFINITY, 0, "-inf"},
        {1e20L, 0, "1e+20"},    {10.5L, 0, "10.5"},
    };
    for (auto &c : cases) {
        robj *o = createStringObjectFromLongDouble(c.v, c.human);
        EXPECT_EQ(str(o), c.out);
        decrRefCount(o);
    }
}

TEST_F(Object, DupStringObjectIsPrivate) {
    // Three sources: raw, embedded, and the shared integer 77. Each copy must be a new object with
    // refcount 1 and the same encoding.
    robj *srcs[] = {createRawStringObject(std::string(50, 'r').data(), 50),
                    createEmbeddedStringObject("emb", 3), createStringObjectFromLongLong(77)};
    for (robj *s : srcs) {
        robj *d = dupStringObject(s);
        EXPECT_NE(d, s);
        EXPECT_EQ(d->encoding, s->encoding);
        EXPECT_EQ(d->refcount, 1);
        EXPECT_EQ(text(d), text(s));
        // Only sds-encoded objects have a buffer that could be shared; an INT object carries its
        // value in ptr.
        if (sdsEncodedObject(s)) {
            EXPECT_NE(d->ptr, s->ptr);
        }
        decrRefCount(d);
        // For the shared integer this decrement has no effect, which keeps one cleanup path for
        // all three sources.
        decrRefCount(s);
    }
}

TEST_F(Object, ReferenceCounting) {
    robj *o = createStringObject("value", 5);
    incrRefCount(o);
    EXPECT_EQ(o->refcount, 2);
    decrRefCount(o);
    EXPECT_EQ(o->refcount, 1);
    decrRefCount(o); /* freed: the fixture checks the counter */

    /* Each container type gives its representation back. */
    robj *ql = createQuicklistObject();
    quicklistPushTail((quicklist *)ql->ptr, "a", 1);
    decrRefCount(ql);
    decrRefCount(createHashObject());
    decrRefCount(createZsetZiplistObject());
}

TEST_F(Object, SharedObjectsSurviveDecrements) {
    robj *one = shared.integers[1];
    EXPECT_EQ(one->refcount, OBJ_SHARED_REFCOUNT);
    // Neither the increment nor the two decrements change a shared object's count, so it is never
    // freed.
    incrRefCount(one);
    decrRefCount(one);
    decrRefCount(one);
    EXPECT_EQ(one->refcount, OBJ_SHARED_REFCOUNT);
    EXPECT_EQ(shared.redacted->refcount, OBJ_SHARED_REFCOUNT);
}

TEST_F(Object, MisuseIsFatal) {
    // The threadsafe style runs each death test in a fresh run of the test binary, so the child
    // does not depend on state left in the parent's threads. Each second argument is a regular
    // expression matched against the child's output.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    robj st;
    // An object set up this way lives on the stack and must never gain a reference.
    initStaticStringObject(st, (void *)"x");
    EXPECT_DEATH(incrRefCount(&st), "You tried to retain an object allocated in the stack");
    EXPECT_DEATH(
        {
            robj *o = createStringObject("x", 1);
            o->refcount = 0;
            decrRefCount(o);
        },
        "decrRefCount against refcount <= 0");
    EXPECT_DEATH(
        {
            robj *o = createObject(13, nullptr) /* no such type */;
            decrRefCount(o);
        },
        "Unknown object type");
    EXPECT_DEATH(
        {
            robj *o = createQuicklistObject();
            long long v;
            getLongLongFromObject(o, &v);
        },
        "o->type == OBJ_STRING");
    // makeObjectShared requires sole ownership; a refcount of 2 must abort.
    EXPECT_DEATH(
        {
            robj *o = createStringObject("x", 1);
            o->refcount = 2;
            makeObjectShared(o);
        },
        "o->refcount == 1");
    /* The statements ran in children; what the parent allocated here is
     * GoogleTest's own bookkeeping. */
    before = zmalloc_used_memory();
}

TEST_F(Object, CompareStringObjects) {
    struct {
        robj *a, *b;
        int sign;
    } cases[] = {
        {createStringObject("abc", 3), createStringObject("abd", 3), -1},
        {createStringObject("abc", 3), createStringObject("abc", 3), 0},
        {createStringObject("abc", 3), createStringObject("ab", 2), 1},
        {createStringObject("", 0), createStringObject("a", 1), -1},
        {createStringObject("a\0b", 3), createStringObject("a\0c", 3), -1}, /* bytes after NUL count */
        {createStringObject("10", 2), createStringObjectFromLongLong(9), -1}, /* as text, not numbers */
        {createStringObjectFromLongLong(-5), createStringObject("-5", 2), 0},
        {createStringObjectFromLongLongForValue(12345), createStringObjectFromLongLongForValue(12345), 0},
        {createStringObjectFromLongLongForValue(12345), createStringObjectFromLongLongForValue(12346), -1},
        {createStringObject("\xff", 1), createStringObject("a", 1), 1}, /* unsigned bytes */
    };
    for (auto &c : cases) {
        int cmp = compareStringObjects(c.a, c.b);
        // compareStringObjects may return any magnitude, so the result is reduced to -1, 0 or 1
        // before comparing.
        int sign = (cmp > 0) - (cmp < 0);
        EXPECT_EQ(sign, c.sign) << text(c.a) << " vs " << text(c.b);
        // Swapping the arguments must flip the sign, and equalStringObjects must agree with a zero
        // result.
        int back = compareStringObjects(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign);
        EXPECT_EQ(equalStringObjects(c.a, c.b), c.sign == 0);
        decrRefCount(c.a);
        decrRefCount(c.b);
    }
    robj *s = createStringObject("same", 4);
    EXPECT_EQ(compareStringObjects(s, s), 0);
    // An object compared with itself gives 0 under both byte and collation comparison.
    EXPECT_EQ(collateStringObjects(s, s), 0);
    robj *t = createStringObject("samf", 4);
    EXPECT_LT(collateStringObjects(s, t), 0);
    decrRefCount(s);
    decrRefCount(t);
}

TEST_F(Object, RepresentableAsLongLong) {
    long long v = 0;
    robj *i = createStringObjectFromLongLongForValue(-42);
    EXPECT_EQ(isObjectRepresentableAsLongLong(i, &v), C_OK);
    EXPECT_EQ(v, -42);
    robj *s = createStringObject("00", 2);
    v = 7;
    // "00" is not a canonical integer. On failure the output is left at 7, and a null output
    // pointer is accepted.
    EXPECT_EQ(isObjectRepresentableAsLongLong(s, &v), C_ERR);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(isObjectRepresentableAsLongLong(s, nullptr), C_ERR);
    decrRefCount(i);
    decrRefCount(s);
}

/* Every parser over one table of texts. */
TEST_F(Object, NumericParsersTable) {
    struct Case {
        std::string in;
        bool ll;      /* integer rule */
        long long llv;
        bool dbl;     /* double rule */
        double dv;
        bool ldbl;    /* extended-precision rule */
    };
    // The integer rule takes only canonical decimal 64-bit values. The double rule accepts what
    // strtod parses, except spaces, nan, out-of-range values and embedded NULs. The extended rule
    // also accepts 1e400 and 1e-400, which do not fit a double.
    const Case cases[] = {
        {"0", true, 0, true, 0, true},
        {"-1", true, -1, true, -1, true},
        {"123", true, 123, true, 123, true},
        {"9223372036854775807", true, INT64_MAX, true, 9223372036854775807.0, true},
        {"-9223372036854775808", true, INT64_MIN, true, -9223372036854775808.0, true},
        {"9223372036854775808", false, 0, true, 9223372036854775808.0, true},
        {"-0", false, 0, true, -0.0, true},
        {"007", false, 0, true, 7, true},
        {"+1", false, 0, true, 1, true},
        {" 1", false, 0, false, 0, false},
        {"1 ", false, 0, false, 0, false},
        {"", false, 0, false, 0, false},
        {"1e3", false, 0, true, 1000, true},
        {"1.5", false, 0, true, 1.5, true},
        {"-.5", false, 0, true, -0.5, true},
        {"inf", false, 0, true, INFINITY, true},
        {"-inf", false, 0, true, -INFINITY, true},
        {"nan", false, 0, false, 0, false},
        {"1e400", false, 0, false, 0, true},   /* double overflow; fits a long double */
        {"1e5000", false, 0, false, 0, false}, /* overflows both */
        {"1e-400", false, 0, false, 0, true},  /* double underflow; fits a long double */
        {"abc", false, 0, false, 0, false},
        {"0x10", false, 0, true, 16, true},    /* whatever strtod accepts */
        {std::string("1\0", 2), false, 0, false, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("input '" + c.in + "'");
        robj *o = createStringObject(c.in.data(), c.in.size());
        long long ll = -99;
        EXPECT_EQ(getLongLongFromObject(o, &ll) == C_OK, c.ll);
        // -99 is a sentinel: each parser must leave its output untouched when it fails.
        EXPECT_EQ(ll, c.ll ? c.llv : -99); /* untouched on failure */
        double d = -99;
        EXPECT_EQ(getDoubleFromObject(o, &d) == C_OK, c.dbl);
        if (c.dbl) {
            // For "-0" the result is -0.0, which compares equal to 0.
            EXPECT_EQ(d, c.dv);
        } else {
            EXPECT_EQ(d, -99);
        }
        long double ld = -99;
        EXPECT_EQ(getLongDoubleFromObject(o, &ld) == C_OK, c.ldbl);
        // On success the extended-precision value is not compared; only the failure case is
        // checked, for the untouched sentinel.
        if (!c.ldbl) {
            EXPECT_EQ(ld, -99);
        }
        decrRefCount(o);
    }

    /* Null objects read as zero; INT objects convert. */
    long long ll = 5;
    double d = 5;
    long double ld = 5;
    // A null object counts as zero and succeeds for all three parsers.
    EXPECT_EQ(getLongLongFromObject(nullptr, &ll), C_OK);
    EXPECT_EQ(getDoubleFromObject(nullptr, &d), C_OK);
    EXPECT_EQ(getLongDoubleFromObject(nullptr, &ld), C_OK);
    EXPECT_EQ(ll, 0);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(ld, 0);
    robj *i = createStringObjectFromLongLongForValue(-12);
    EXPECT_EQ(getDoubleFromObject(i, &d), C_OK);
    EXPECT_EQ(getLongDoubleFromObject(i, &ld), C_OK);
    EXPECT_EQ(d, -12);
    EXPECT_EQ(ld, -12);
    decrRefCount(i);

    /* The extended-precision copy has a size limit. */
    std::string longtext = "1." + std::string(6000, '0');
    robj *l = createStringObject(longtext.data(), longtext.size());
    EXPECT_EQ(getLongDoubleFromObject(l, &ld), C_ERR);
    EXPECT_EQ(getDoubleFromObject(l, &d), C_OK);
    decrRefCount(l);
}

/* The reply variants: what each sends for which input. */
TEST_F(Object, OrReplyErrorTexts) {
    const std::string notint = "-ERR value is not an integer or out of range\r\n";
    const std::string notfloat = "-ERR value is not a valid float\r\n";
    const std::string positive = "-ERR value is out of range, must be positive\r\n";
    enum Fn { LL, L, RANGE, POS, INT, DBL, LDBL };
    struct Case {
        Fn fn;
        const char *in;
        const char *msg;
        std::string reply; /* empty: success */
    };
    // An empty reply means success. With a null message the default text for each function is
    // sent; any message given replaces it as "-ERR " plus the message. POS reports the positive
    // error even for text that is not a number. RANGE names its bounds of 0 and 10. INT names the
    // 32-bit limits.
    const Case cases[] = {
        {LL, "12", nullptr, ""},
        {LL, "x", nullptr, notint},
        {LL, "x", "custom", "-ERR custom\r\n"},
        {L, "-7", nullptr, ""},
        {L, "1.0", nullptr, notint},
        {RANGE, "5", nullptr, ""},
        {RANGE, "11", nullptr, "-ERR value is out of range, value must between 0 and 10\r\n"},
        {RANGE, "-1", "bad range", "-ERR bad range\r\n"},
        {RANGE, "y", nullptr, notint},
        {POS, "0", nullptr, ""},
        {POS, "-1", nullptr, positive},
        {POS, "abc", nullptr, positive},
        {POS, "abc", "mine", "-ERR mine\r\n"},
        {INT, "2147483647", nullptr, ""},
        {INT, "-2147483648", nullptr, ""},
        {INT, "2147483648", nullptr,
         "-ERR value is out of range, value must between -2147483648 and 2147483647\r\n"},
        {INT, "z", nullptr, notint},
        {DBL, "1e3", nullptr, ""},
        {DBL, "nan", nullptr, notfloat},
        {DBL, "nan", "no float", "-ERR no float\r\n"},
        {LDBL, "0.5", nullptr, ""},
        {LDBL, " 1", nullptr, notfloat},
    };
    client *c = fakeClient();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.in);
        robj *o = createStringObject(k.in, strlen(k.in));
        // Starts as failure, so an unhandled enum value could not read as success.
        int rc = C_ERR;
        long long ll;
        long l;
        int i;
        double d;
        long double ld;
        switch (k.fn) {
        case LL: rc = getLongLongFromObjectOrReply(c, o, &ll, k.msg); break;
        case L: rc = getLongFromObjectOrReply(c, o, &l, k.msg); break;
        case RANGE: rc = getRangeLongFromObjectOrReply(c, o, 0, 10, &l, k.msg); break;
        case POS: rc = getPositiveLongFromObjectOrReply(c, o, &l, k.msg); break;
        case INT: rc = getIntFromObjectOrReply(c, o, &i, k.msg); break;
        case DBL: rc = getDoubleFromObjectOrReply(c, o, &d, k.msg); break;
        case LDBL: rc = getLongDoubleFromObjectOrReply(c, o, &ld, k.msg); break;
        }
        // Success and an empty output must go together: a failing call must always send its error,
        // and a successful one must send nothing.
        EXPECT_EQ(rc == C_OK, k.reply.empty());
        EXPECT_EQ(takeOutput(c), k.reply);
        decrRefCount(o);
    }

    /* The range variants store the parsed value even when out of range. */
    long l = 0;
    robj *o = createStringObject("42", 2);
    EXPECT_EQ(getRangeLongFromObjectOrReply(c, o, 0, 10, &l, nullptr), C_ERR);
    EXPECT_EQ(l, 42);
    takeOutput(c);
    decrRefCount(o);
    freeClient(c);
}

TEST_F(Object, CheckType) {
    client *c = fakeClient();
    robj *o = createStringObject("v", 1);
    // A missing key passes the check and sends nothing. So does a matching type. Only a mismatch
    // returns 1 and sends WRONGTYPE.
    EXPECT_EQ(checkType(c, nullptr, OBJ_LIST), 0);
    EXPECT_EQ(checkType(c, o, OBJ_STRING), 0);
    EXPECT_EQ(takeOutput(c), "");
    EXPECT_EQ(checkType(c, o, OBJ_LIST), 1);
    EXPECT_EQ(takeOutput(c), "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    decrRefCount(o);
    freeClient(c);
}

TEST_F(Object, EncodingNames) {
    // The index is the encoding number. Indices 3, 4 and 11, and 15 past the table, have no name
    // and give "unknown".
    const char *names[] = {"raw",   "int",      "hashtable", "unknown",   "unknown", "ziplist",
                           "intset", "skiplist", "embstr",    "quicklist", "stream",  "unknown"};
    for (int e = 0; e < 12; e++) EXPECT_STREQ(strEncoding(e), names[e]) << e;
    EXPECT_STREQ(strEncoding(15), "unknown");
}

TEST_F(Object, ComputeSize) {
    // The INT object counts only the robj. The embedded string is expected to give an exact total,
    // and the raw one a lower bound, because its allocation may be larger than asked.
    robj *i = createStringObjectFromLongLongForValue(1 << 20);
    EXPECT_EQ(objectComputeSize(i, 5), sizeof(robj));
    robj *e = createStringObject("hello", 5);
    EXPECT_EQ(objectComputeSize(e, 5), sizeof(robj) + 5 + 2);
    std::string big(100, 'b');
    robj *r = createStringObject(big.data(), big.size());
    EXPECT_GE(objectComputeSize(r, 5), sizeof(robj) + 100 + 3);
    decrRefCount(i);
    decrRefCount(e);
    decrRefCount(r);

    /* A list of identical nodes: sampling one node or all gives the same. */
    robj *l = createQuicklistObject();
    quicklist *ql = (quicklist *)l->ptr;
    // A fill of 4 puts four entries in each node, so 400 pushes make 100 identical nodes. The
    // average over any sample then equals the full total: robj + quicklist + 100 × (node struct +
    // node bytes sz).
    quicklistSetOptions(ql, 4, 0); /* 4 entries per node */
    for (int j = 0; j < 400; j++) quicklistPushTail(ql, "0123456789", 10);
    ASSERT_EQ(ql->len, 100u);
    size_t one = objectComputeSize(l, 1), all = objectComputeSize(l, ~(size_t)0);
    EXPECT_EQ(one, all);
    EXPECT_EQ(all, sizeof(robj) + sizeof(quicklist) + 100 * (sizeof(quicklistNode) + ql->head->sz));
    EXPECT_EQ(objectComputeSize(l, 0), one); /* 0 samples still looks at one node */
    decrRefCount(l);

    robj *h = createHashObject();
    EXPECT_GT(objectComputeSize(h, 5), sizeof(robj));
    decrRefCount(h);
}

TEST_F(Object, LruIdleTimeAndRestore) {
    robj *o = createStringObject("v", 1);
    // An lru equal to the current clock means no idle time.
    unsigned now = LRU_CLOCK();
    o->lru = now;
    EXPECT_EQ(estimateObjectIdleTime(o), 0u);
    /* Stored ahead of the clock: the clock wrapped since. */
    if (now < LRU_CLOCK_MAX - 100) {
        o->lru = now + 100 > LRU_CLOCK_MAX ? LRU_CLOCK_MAX : now + 100;
        EXPECT_EQ(estimateObjectIdleTime(o), (unsigned long long)(now + LRU_CLOCK_MAX - o->lru) * 1000);
    }

    /* LRU mode: idle time scaled by the multiplier. */
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, 10, 1000, 1000), 1);
    EXPECT_EQ(o->lru, 990u);
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, 5000, 1000, 1), 1); /* 5000 ms = 5 s */
    EXPECT_EQ(o->lru, 995u);
    // 2000 × 1000 ms is 2000 s, more than the clock value of 1000. The test expects (1000 +
    // LRU_CLOCK_MAX / 2) % LRU_CLOCK_MAX, and the same for LLONG_MAX.
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, 2000, 1000, 1000), 1); /* before the clock's start */
    EXPECT_EQ(o->lru, (unsigned)((1000 + LRU_CLOCK_MAX / 2) % LRU_CLOCK_MAX));
    o->lru = 0;
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, LLONG_MAX, 1000, 1000), 1); /* a client's number: no overflow */
    EXPECT_EQ(o->lru, (unsigned)((1000 + LRU_CLOCK_MAX / 2) % LRU_CLOCK_MAX));
    // Under an LRU policy a frequency is ignored: the call returns 0 and leaves lru unchanged.
    EXPECT_EQ(objectSetLRUOrLFU(o, 7, -1, 1000, 1000), 0); /* a frequency means nothing here */
    EXPECT_EQ(o->lru, (unsigned)((1000 + LRU_CLOCK_MAX / 2) % LRU_CLOCK_MAX));

    // Under LFU the low 8 bits hold the counter and the bits above hold the current minute, masked
    // to 16 bits. An idle time alone is now ignored and the call returns 0.
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LFU;
    EXPECT_EQ(objectSetLRUOrLFU(o, 200, -1, 1000, 1000), 1);
    EXPECT_EQ(o->lru & 255, 200u);
    EXPECT_EQ(o->lru >> 8, (unsigned)((server.unixtime / 60) & 65535));
    EXPECT_EQ(objectSetLRUOrLFU(o, -1, 10, 1000, 1000), 0);
    decrRefCount(o);

    /* New objects under LFU start with counter 5 and the current minute. */
    robj *n = createStringObject("n", 1);
    EXPECT_EQ(n->lru & 255, 5u);
    decrRefCount(n);
}

TEST_F(Object, SharedReplyTexts) {
    struct {
        robj *o;
        const char *text;
    } cases[] = {
        {shared.ok, "+OK\r\n"},
        {shared.emptyscan, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {shared.null[2], "$-1\r\n"},
        {shared.null[3], "_\r\n"},
        {shared.emptymap[3], "%0\r\n"},
        {shared.emptyset[3], "~0\r\n"},
        {shared.select[0], "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"},
        {shared.select[9], "*2\r\n$6\r\nSELECT\r\n$1\r\n9\r\n"},
        {shared.mbulkhdr[31], "*31\r\n"},
        {shared.bulkhdr[0], "$0\r\n"},
        {shared.maphdr[3], "%3\r\n"},
        {shared.sethdr[12], "~12\r\n"},
        {shared.punsubscribebulk, "$12\r\npunsubscribe\r\n"},
        {shared.wrongtypeerr, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
    };
    for (auto &c : cases) EXPECT_EQ(str(c.o), c.text);
    // The two bound strings must be separate objects.
    EXPECT_NE(shared.minstring, shared.maxstring);
}

/* The lock-free local time agrees with the C library's UTC breakdown for
 * any instant, including leap days and times before the epoch. */
TEST(LocalTime, MatchesGmtimeWithOffsets) {
    // A plain TEST, so the fixture's memory check and setup do not apply here.
    const time_t instants[] = {0,          -1,         951782400 /* 2000-02-29 */,
                               4107542400 /* 2100-03-01 */, 1700000000, -86400 * 366,
                               2147483647, 1234567890};
    const time_t zones[] = {0, 3600, -3600, 5 * 3600 + 1800};
    for (time_t t : instants) {
        for (time_t tz : zones) {
            for (int dst : {0, 1}) {
                struct tm mine, ref;
                // The expected breakdown is gmtime of t - tz + 3600 × dst. So tz counts seconds
                // west of UTC, and dst adds one hour. For example, t = 0, tz = -3600 and dst = 0
                // give hour 1.
                nolocks_localtime(&mine, t, tz, dst);
                time_t shifted = t - tz + 3600 * dst;
                gmtime_r(&shifted, &ref);
                EXPECT_EQ(mine.tm_year, ref.tm_year) << t;
                EXPECT_EQ(mine.tm_mon, ref.tm_mon) << t;
                EXPECT_EQ(mine.tm_mday, ref.tm_mday) << t;
                EXPECT_EQ(mine.tm_hour, ref.tm_hour) << t;
                EXPECT_EQ(mine.tm_min, ref.tm_min) << t;
                EXPECT_EQ(mine.tm_sec, ref.tm_sec) << t;
                EXPECT_EQ(mine.tm_wday, ref.tm_wday) << t;
                EXPECT_EQ(mine.tm_yday, ref.tm_yday) << t;
            }
        }
    }
}

}  // namespace
