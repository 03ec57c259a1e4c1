/*
 * Unit tests for the reply and request sides of client networking, run against clients created
 * without a connection. The fixture initialises config, shared objects and networking once, then
 * checks after each test that zmalloc usage is back at its starting value, so every test must free
 * every client and object it makes. output() reads replies back by joining the static buffer and
 * the reply list, and checkReplyBytes verifies the reply_bytes accounting. drain() mirrors the
 * parsing loop and collects each parsed argv instead of running it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/rax.h"
#include "base/util.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"

namespace {

class Networking : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The static flag keeps the global initialisation from running a second time should
        // SetUpTestSuite be invoked again in the same process.
        static bool done = false;
        if (!done) {
            initServerConfig();
            createSharedObjects();
            networkingInit();
            done = true;
        }
    }
    void SetUp() override {
        // Raising the threshold to warnings keeps lower-level log lines from the code under test,
        // such as protocol error notices, out of the test output.
        server.verbosity = LL_WARNING;
        before = zmalloc_used_memory();
    }
    /* Every test gives back all it allocated, clients and replies included. */
    void TearDown() override {
        // Error replies record entries in server.errors, so the table is reset before the memory
        // comparison to keep those entries from counting as a leak.
        resetErrorTableStats();
        EXPECT_EQ(zmalloc_used_memory(), before);
    }
    size_t before = 0;
};

/* A client without a socket that still collects replies. */
client *fakeClient(int toka = 2) {
    client *c = createClient(nullptr);
    // CLIENT_SCRIPT makes the reply path accept output for a client with no socket; the end of
    // RefusedClientsGetNothing shows that a plain fake client buffers nothing.
    c->flags |= CLIENT_SCRIPT;
    // toka picks the reply encoding: the tests set it to 2 or 3 and compare against the matching
    // v2 or v3 expectation.
    c->toka = toka;
    return c;
}

/* Everything the client has buffered, in the order it would be written. */
std::string output(client *c) {
    // The static buffer is written before any list block, so its bytes come first, followed by
    // each block in list order.
    std::string out(c->static_buf, c->buf_used);
    listIter li;
    listNode *ln;
    listRewind(c->reply_list, &li);
    while ((ln = listNext(&li))) {
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        // A null node value is a deferred length placeholder that was never filled in, which would
        // leave a hole in the written stream.
        EXPECT_NE(b, nullptr) << "unset deferred length";
        if (b) out.append(b->buf, b->used);
    }
    return out;
}

/* reply_bytes must always be the sum of the block capacities. */
void checkReplyBytes(client *c) {
    unsigned long long sum = 0;
    listIter li;
    listNode *ln;
    listRewind(c->reply_list, &li);
    while ((ln = listNext(&li))) {
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        // Null placeholders hold no block, so they add nothing to the sum.
        if (b) {
            EXPECT_LE(b->used, b->size);
            sum += b->size;
        }
    }
    EXPECT_EQ(c->reply_bytes, sum);
}

void setArgv(client *c, std::vector<std::string> args) {
    // The old arguments and their array are released first so that replacing argv leaks nothing
    // under the fixture's memory check.
    freeClientArgv(c);
    zfree(c->argv);
    c->argv = static_cast<robj **>(zmalloc(sizeof(robj *) * args.size()));
    c->argv_sized = nullptr; /* not the parser's array any more */
    for (auto &a : args) c->argv[c->argc++] = createStringObject(a.data(), a.size());
}

/* --- Reply encodings ----------------------------------------------------- */

struct ReplyCase {
    // name labels failures, add writes one reply to the client, and v2 and v3 hold the exact bytes
    // expected for each protocol version.
    const char *name;
    std::function<void(client *)> add;
    std::string v2, v3;
};

// Each case runs on a fresh client in both versions, so its two strings show where the encodings
// differ: nulls, maps, sets, doubles, bools, big numbers and verbatim text. The status and error
// format cases expect CR and LF turned into spaces, with leading and trailing line breaks trimmed
// from errors. The raw object case expects addReply to emit the object's bytes with no framing.
TEST_F(Networking, ReplyEncodingsByProtocol) {
    // The help lines end with nullptr, which marks the end of the array for addReplyHelp.
    const char *help[] = {"ONE", "    Does one thing.", nullptr};
    std::vector<ReplyCase> cases = {
        {"status", [](client *c) { addReplyStatus(c, "OK"); }, "+OK\r\n", "+OK\r\n"},
        {"status format line breaks", [](client *c) { addReplyStatusFormat(c, "a\r\nb%d", 7); }, "+a  b7\r\n",
         "+a  b7\r\n"},
        {"error without code", [](client *c) { addReplyError(c, "oops"); }, "-ERR oops\r\n", "-ERR oops\r\n"},
        {"error with code", [](client *c) { addReplyError(c, "-WRONGTYPE bad"); }, "-WRONGTYPE bad\r\n",
         "-WRONGTYPE bad\r\n"},
        {"error empty", [](client *c) { addReplyErrorLength(c, "", 0); }, "-ERR \r\n", "-ERR \r\n"},
        {"error format trims and maps line breaks",
         [](client *c) { addReplyErrorFormat(c, "\r\nbad %s\nthing\r\n", "x"); }, "-ERR bad x thing\r\n",
         "-ERR bad x thing\r\n"},
        {"error object", [](client *c) { addReplyErrorObject(c, shared.syntaxerr); }, "-ERR syntax error\r\n",
         "-ERR syntax error\r\n"},
        {"integer 0", [](client *c) { addReplyLongLong(c, 0); }, ":0\r\n", ":0\r\n"},
        {"integer 1", [](client *c) { addReplyLongLong(c, 1); }, ":1\r\n", ":1\r\n"},
        {"integer negative", [](client *c) { addReplyLongLong(c, -42); }, ":-42\r\n", ":-42\r\n"},
        {"integer min", [](client *c) { addReplyLongLong(c, LLONG_MIN); }, ":-9223372036854775808\r\n",
         ":-9223372036854775808\r\n"},
        {"bulk", [](client *c) { addReplyBulkCBuffer(c, "hello", 5); }, "$5\r\nhello\r\n", "$5\r\nhello\r\n"},
        {"bulk binary", [](client *c) { addReplyBulkCBuffer(c, "a\r\n\0b", 5); }, std::string("$5\r\na\r\n\0b\r\n", 11),
         std::string("$5\r\na\r\n\0b\r\n", 11)},
        {"bulk empty", [](client *c) { addReplyBulkCBuffer(c, "", 0); }, "$0\r\n\r\n", "$0\r\n\r\n"},
        {"bulk long header", [](client *c) { addReplyBulkCBuffer(c, std::string(100, 'x').data(), 100); },
         "$100\r\n" + std::string(100, 'x') + "\r\n", "$100\r\n" + std::string(100, 'x') + "\r\n"},
        {"bulk c string null", [](client *c) { addReplyBulkCString(c, nullptr); }, "$-1\r\n", "_\r\n"},
        {"bulk c string", [](client *c) { addReplyBulkCString(c, "hi"); }, "$2\r\nhi\r\n", "$2\r\nhi\r\n"},
        {"bulk sds", [](client *c) { addReplyBulkSds(c, sdsnew("abc")); }, "$3\r\nabc\r\n", "$3\r\nabc\r\n"},
        {"bulk long long", [](client *c) { addReplyBulkLongLong(c, -17); }, "$3\r\n-17\r\n", "$3\r\n-17\r\n"},
        {"bulk int object",
         [](client *c) {
             // addReplyBulk must render the number as decimal text; the $6 header counts its six
             // digits.
             robj *o = createStringObjectFromLongLong(123456);
             addReplyBulk(c, o);
             // The reference is dropped as soon as the reply is added, so the reply bytes must
             // already be written; a missed release would trip the leak check.
             decrRefCount(o);
         },
         "$6\r\n123456\r\n", "$6\r\n123456\r\n"},
        {"bulk shared integer", [](client *c) { addReplyBulk(c, shared.integers[42]); }, "$2\r\n42\r\n",
         "$2\r\n42\r\n"},
        {"bulk embedded object",
         [](client *c) {
             robj *o = createStringObject("emb", 3);
             addReplyBulk(c, o);
             decrRefCount(o);
         },
         "$3\r\nemb\r\n", "$3\r\nemb\r\n"},
        {"raw object", [](client *c) { addReply(c, shared.integers[7]); }, "7", "7"},
        {"null", [](client *c) { addReplyNull(c); }, "$-1\r\n", "_\r\n"},
        {"null array", [](client *c) { addReplyNullArray(c); }, "*-1\r\n", "_\r\n"},
        {"array", [](client *c) { addReplyArrayLen(c, 3); }, "*3\r\n", "*3\r\n"},
        {"array beyond shared headers", [](client *c) { addReplyArrayLen(c, 1000); }, "*1000\r\n", "*1000\r\n"},
        {"map", [](client *c) { addReplyMapLen(c, 3); }, "*6\r\n", "%3\r\n"},
        {"map large", [](client *c) { addReplyMapLen(c, 40); }, "*80\r\n", "%40\r\n"},
        {"set", [](client *c) { addReplySetLen(c, 2); }, "*2\r\n", "~2\r\n"},
        {"set large", [](client *c) { addReplySetLen(c, 99); }, "*99\r\n", "~99\r\n"},
        {"double", [](client *c) { addReplyDouble(c, 1.5); }, "$3\r\n1.5\r\n", ",1.5\r\n"},
        {"double full precision", [](client *c) { addReplyDouble(c, 0.1); }, "$19\r\n0.10000000000000001\r\n",
         ",0.10000000000000001\r\n"},
        {"double +inf", [](client *c) { addReplyDouble(c, HUGE_VAL); }, "$3\r\ninf\r\n", ",inf\r\n"},
        {"double -inf", [](client *c) { addReplyDouble(c, -HUGE_VAL); }, "$4\r\n-inf\r\n", ",-inf\r\n"},
        {"human long double", [](client *c) { addReplyHumanLongDouble(c, 3.5L); }, "$3\r\n3.5\r\n", ",3.5\r\n"},
        {"human long double integral", [](client *c) { addReplyHumanLongDouble(c, 10.0L); }, "$2\r\n10\r\n",
         ",10\r\n"},
        {"bool true", [](client *c) { addReplyBool(c, 1); }, ":1\r\n", "#t\r\n"},
        {"bool false", [](client *c) { addReplyBool(c, 0); }, ":0\r\n", "#f\r\n"},
        {"big number", [](client *c) { addReplyBigNum(c, "12345678901234567890", 20); },
         "$20\r\n12345678901234567890\r\n", "(12345678901234567890\r\n"},
        {"verbatim", [](client *c) { addReplyVerbatim(c, "hello", 5, "txt"); }, "$5\r\nhello\r\n",
         "=9\r\ntxt:hello\r\n"},
        {"verbatim short format", [](client *c) { addReplyVerbatim(c, "# x", 3, "md"); }, "$3\r\n# x\r\n",
         "=7\r\nmd :# x\r\n"},
        {"help",
         [&help](client *c) {
             // The header line is built from argv[0] in upper case, and a HELP entry is appended.
             // The two given lines therefore become an array of 5: header, ONE, its description,
             // HELP and its description.
             setArgv(c, {"object", "help"});
             addReplyHelp(c, help);
         },
         "*5\r\n+OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:\r\n+ONE\r\n+    Does one thing.\r\n"
         "+HELP\r\n+    Prints this help.\r\n",
         "*5\r\n+OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:\r\n+ONE\r\n+    Does one thing.\r\n"
         "+HELP\r\n+    Prints this help.\r\n"},
        {"subcommand syntax error",
         [](client *c) {
             // The error quotes argv[1] and suggests argv[0] in upper case followed by HELP.
             setArgv(c, {"config", "frob"});
             addReplySubcommandSyntaxError(c);
         },
         "-ERR Unknown subcommand or wrong number of arguments for 'frob'. Try CONFIG HELP.\r\n",
         "-ERR Unknown subcommand or wrong number of arguments for 'frob'. Try CONFIG HELP.\r\n"},
        {"deferred map",
         [](client *c) {
             // The header is filled in after its elements. One pair gives %1 in version 3, and in
             // version 2 it gives *2, twice the pair count.
             void *h = addReplyDeferredLen(c);
             addReplyBulkCBuffer(c, "k", 1);
             addReplyLongLong(c, 5);
             setDeferredMapLen(c, h, 1);
         },
         "*2\r\n$1\r\nk\r\n:5\r\n", "%1\r\n$1\r\nk\r\n:5\r\n"},
        {"deferred set", [](client *c) { setDeferredSetLen(c, addReplyDeferredLen(c), 0); }, "*0\r\n", "~0\r\n"},
        {"deferred bulk",
         [](client *c) { setDeferredReplyBulkSds(c, addReplyDeferredLen(c), sdsnewlen("a\0b", 3)); },
         std::string("$3\r\na\0b\r\n", 9), std::string("$3\r\na\0b\r\n", 9)},
    };
    for (auto &tc : cases) {
        for (int toka : {2, 3}) {
            client *c = fakeClient(toka);
            tc.add(c);
            // Every case checks both versions, and the streamed label names the failing case and
            // version.
            EXPECT_EQ(output(c), toka == 2 ? tc.v2 : tc.v3) << tc.name << " in version " << toka;
            checkReplyBytes(c);
            freeClient(c);
        }
    }
}

// Attribute (|) and push (>) headers, written both directly and through deferred handles. The two
// handles are filled in reverse order, yet each header lands where its handle was taken.
TEST_F(Networking, Version3OnlyKinds) {
    client *c = fakeClient(3);
    addReplyAttributeLen(c, 1);
    addReplyPushLen(c, 2);
    void *a = addReplyDeferredLen(c);
    void *p = addReplyDeferredLen(c);
    setDeferredPushLen(c, p, 40);
    setDeferredAttributeLen(c, a, 3);
    EXPECT_EQ(output(c), "|1\r\n>2\r\n|3\r\n>40\r\n");
    freeClient(c);
}

TEST_F(Networking, RefusedClientsGetNothing) {
    /* Replies to closing clients, clients with replies off and our master are
     * dropped; the sds handed over is still released (the leak check). */
    for (uint64_t flag : {CLIENT_CLOSE_ASAP, CLIENT_REPLY_OFF, CLIENT_REPLY_SKIP, CLIENT_MASTER}) {
        client *c = createClient(nullptr);
        c->flags |= flag;
        addReplySds(c, sdsnew("+x\r\n"));
        addReplyBulkSds(c, sdsnew("x"));
        addReplyStatus(c, "OK");
        // Refused clients are given no deferred handle, so the paired set call receives null.
        EXPECT_EQ(addReplyDeferredLen(c), nullptr);
        setDeferredArrayLen(c, nullptr, 3); /* a null handle is ignored */
        EXPECT_EQ(output(c), "");
        c->flags &= ~CLIENT_CLOSE_ASAP;
        freeClient(c);
    }
    /* A fake client that is neither script nor module has no socket. */
    client *c = createClient(nullptr);
    addReplyStatus(c, "OK");
    EXPECT_EQ(output(c), "");
    freeClient(c);
}

// Once CLIENT_CLOSE_AFTER_REPLY is set, later replies are dropped, including a 40000-byte bulk,
// and no deferred handle is issued. Only what was written before the flag remains.
TEST_F(Networking, NothingAfterCloseAfterReply) {
    client *c = fakeClient();
    addReplyStatus(c, "bye");
    c->flags |= CLIENT_CLOSE_AFTER_REPLY;
    addReplyStatus(c, "more");
    addReplyBulkCBuffer(c, std::string(40000, 'x').data(), 40000);
    EXPECT_EQ(addReplyDeferredLen(c), nullptr);
    EXPECT_EQ(output(c), "+bye\r\n");
    freeClient(c);
}

/* --- Static buffer and blocks ------------------------------------------- */

TEST_F(Networking, StaticBufferThenList) {
    client *c = fakeClient();
    // A reply of exactly PROTO_REPLY_CHUNK_BYTES must fit the static buffer with nothing going to
    // the list.
    std::string exact(PROTO_REPLY_CHUNK_BYTES, 'a');
    addReplyProto(c, exact.data(), exact.size());
    EXPECT_EQ(c->buf_used, PROTO_REPLY_CHUNK_BYTES);
    EXPECT_EQ(listLength(c->reply_list), 0u);
    // One more byte cannot fit, so it starts the reply list.
    addReplyProto(c, "b", 1);
    EXPECT_EQ(listLength(c->reply_list), 1u);
    freeClient(c);

    /* Once the list holds something, even a byte that would fit the static
     * buffer goes to the list, or it would overtake the list's bytes. */
    c = fakeClient();
    addReplyProto(c, "x", 1);
    std::string big(PROTO_REPLY_CHUNK_BYTES, 'y');
    // The big write cannot fit beside the byte already buffered. The test expects all of it in a
    // single list block with buf_used still 1, rather than split between the static buffer and the
    // list.
    addReplyProto(c, big.data(), big.size());
    EXPECT_EQ(c->buf_used, 1);
    ASSERT_EQ(listLength(c->reply_list), 1u);
    addReplyProto(c, "z", 1);
    EXPECT_EQ(c->buf_used, 1);
    EXPECT_EQ(output(c), "x" + big + "z");
    auto *blk = static_cast<clientReplyBlock *>(listNodeValue(listFirst(c->reply_list)));
    // The block holding the big write needs at least a chunk's capacity.
    EXPECT_GE(blk->size, static_cast<size_t>(PROTO_REPLY_CHUNK_BYTES));
    checkReplyBytes(c);
    EXPECT_EQ(getClientOutputBufferMemoryUsage(c), c->reply_bytes + 48 * listLength(c->reply_list));
    freeClient(c);
}

/* Random nests of deferred lengths and bulks of every size against a plain
 * string built alongside: whichever way a header is merged (into the block
 * before, in front of the block after, or as its own block) the bytes must
 * come out the same. */
TEST_F(Networking, DeferredLengthsAgainstOracle) {
    // A fixed seed makes every round reproducible, so a failing round number can be replayed.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; round++) {
        // Rounds alternate between versions 2 and 3, exercising both header spellings.
        int toka = 2 + round % 2;
        client *c = fakeClient(toka);
        std::string oracle;
        // offset is the oracle's length when the container was opened, which is where its header
        // text is inserted at close. count is the number of elements added so far.
        struct Open {
            void *handle;
            size_t offset;
            long count;
            int kind; /* 0 array, 1 set, 2 map */
        };
        std::vector<Open> open;
        // Closing writes the real header through the handle and inserts the same text into the
        // oracle at the saved offset. The closed container then counts as one element of its
        // parent.
        auto closeTop = [&]() {
            Open o = open.back();
            open.pop_back();
            std::string hdr;
            if (o.kind == 0) {
                setDeferredArrayLen(c, o.handle, o.count);
                hdr = "*" + std::to_string(o.count);
            } else if (o.kind == 1) {
                setDeferredSetLen(c, o.handle, o.count);
                hdr = (toka == 2 ? "*" : "~") + std::to_string(o.count);
            } else {
                // Callers pad a map to an even count before closing, so count / 2 is the exact
                // number of pairs.
                long pairs = o.count / 2;
                setDeferredMapLen(c, o.handle, pairs);
                // Version 2 writes a map as a flat array of twice the pairs, while version 3
                // writes %pairs.
                hdr = (toka == 2 ? "*" + std::to_string(pairs * 2) : "%" + std::to_string(pairs));
            }
            oracle.insert(o.offset, hdr + "\r\n");
            if (!open.empty()) open.back().count++;
        };
        int steps = 1 + rng() % 60;
        for (int s = 0; s < steps; s++) {
            unsigned op = rng() % 10;
            // Ops 0 and 1 open a container unless six are already open, in which case they close
            // the top one. Ops 2 and 3 close the top one unless none is open, and then they add a
            // bulk like ops 4 to 9.
            if (op < 2 && open.size() < 6) {
                open.push_back({addReplyDeferredLen(c), oracle.size(), 0, static_cast<int>(rng() % 3)});
            } else if (op < 4 && !open.empty()) {
                // A map holding an odd number of elements gets one integer so its last pair is
                // complete.
                if (open.back().kind == 2 && open.back().count % 2) {
                    addReplyLongLong(c, 1);
                    oracle += ":1\r\n";
                    open.back().count++;
                }
                closeTop();
            } else {
                size_t len;
                // Sizes are mixed: six draws in ten are under 20 bytes, three are under 20000, and
                // one is 30000 to 69999. Headers therefore sit next to both tiny writes and
                // multi-block ones.
                unsigned sz = rng() % 10;
                if (sz < 6)
                    len = rng() % 20;
                else if (sz < 9)
                    len = rng() % 20000;
                else
                    len = 30000 + rng() % 40000;
                std::string data(len, static_cast<char>('a' + rng() % 26));
                addReplyBulkCBuffer(c, data.data(), data.size());
                oracle += "$" + std::to_string(len) + "\r\n" + data + "\r\n";
                if (!open.empty()) open.back().count++;
            }
        }
        // Whatever is still open is closed innermost first, with the same padding for maps, so
        // every handle is set before output() runs.
        while (!open.empty()) {
            if (open.back().kind == 2 && open.back().count % 2) {
                addReplyLongLong(c, 1);
                oracle += ":1\r\n";
                open.back().count++;
            }
            closeTop();
        }
        // ASSERT stops at the first bad round, so a single corrupted stream is reported once
        // rather than cascading.
        ASSERT_EQ(output(c), oracle) << "round " << round;
        checkReplyBytes(c);
        freeClient(c);
    }
}

TEST_F(Networking, TrimKeepsReplyBytesExact) {
    client *c = fakeClient();
    // One byte more than PROTO_REPLY_CHUNK_BYTES cannot fit the static buffer, so the whole write
    // goes into the first list block.
    std::string big(PROTO_REPLY_CHUNK_BYTES + 1, 'q');
    addReplyProto(c, big.data(), big.size());
    auto *first = static_cast<clientReplyBlock *>(listNodeValue(listFirst(c->reply_list)));
    // The expected string grows by the block's spare room, which the next write fills exactly.
    big.append(first->size - first->used, 'f'); /* fill the block to the brim */
    addReplyProto(c, big.data() + first->used, first->size - first->used);
    addReplyProto(c, "tail", 4); /* goes into a fresh 16 KiB block */
    ASSERT_EQ(listLength(c->reply_list), 2u);
    void *h = addReplyDeferredLen(c); /* trims that mostly empty block */
    // The last node is the new placeholder, so the block before it is the one that was trimmed.
    auto *tail = static_cast<clientReplyBlock *>(listNodeValue(listPrevNode(listLast(c->reply_list))));
    // The trimmed block's capacity drops below a chunk.
    EXPECT_LT(tail->size, static_cast<size_t>(PROTO_REPLY_CHUNK_BYTES));
    // reply_bytes must drop by the same amount the capacity shrank.
    checkReplyBytes(c);
    setDeferredArrayLen(c, h, 100);
    EXPECT_EQ(output(c), big + "tail*100\r\n");
    checkReplyBytes(c);
    freeClient(c);
}

TEST_F(Networking, AddReplyFromClientMovesEverything) {
    client *dst = fakeClient();
    // A module client accepts replies without a socket, like a script client, but holds back its
    // error statistics.
    client *src = createClient(nullptr);
    src->flags |= CLIENT_MODULE;
    long long errors = server.stat_total_error_replies;
    addReplyStatus(dst, "first");
    addReplyError(src, "-NOPE module said no");
    std::string big(50000, 'm');
    addReplyBulkCBuffer(src, big.data(), big.size());
    std::string expect = "+first\r\n" + output(src);
    EXPECT_EQ(server.stat_total_error_replies, errors); /* a module's errors wait */
    // The source's bytes are appended after dst's own. The source is then left empty, and the
    // held-back error is counted exactly once.
    AddReplyFromClient(dst, src);
    EXPECT_EQ(output(dst), expect);
    EXPECT_EQ(output(src), "");
    EXPECT_EQ(src->reply_bytes, 0u);
    checkReplyBytes(dst);
    EXPECT_EQ(server.stat_total_error_replies, errors + 1);
    // The code recorded is the text after the dash up to the first space.
    auto *e = static_cast<errorStat *>(raxFind(server.errors, (unsigned char *)"NOPE", 4));
    ASSERT_NE((void *)e, raxNotFound);
    EXPECT_EQ(e->count, 1);

    client *copy = fakeClient();
    addReplyStatus(copy, "overwritten");
    // The destination's existing output is replaced by a copy of dst's, not appended to.
    copyClientOutputBuffer(copy, dst);
    EXPECT_EQ(output(copy), expect);
    checkReplyBytes(copy);
    freeClient(copy);
    freeClient(src);
    freeClient(dst);
}

/* --- Error statistics ----------------------------------------------------- */

TEST_F(Networking, ErrorCodesCounted) {
    // The counted code is the text after a leading dash up to the first space. A message without a
    // dash counts as ERR. So does a dashed message with no space at all, and one whose first space
    // comes only after a 34-letter code.
    struct {
        std::function<void(client *)> add;
        const char *code;
    } cases[] = {
        {[](client *c) { addReplyError(c, "plain text"); }, "ERR"},
        {[](client *c) { addReplyError(c, "-MYCODE with text"); }, "MYCODE"},
        {[](client *c) { addReplyErrorObject(c, shared.wrongtypeerr); }, "WRONGTYPE"},
        {[](client *c) { addReplyError(c, "-NOSPACEANYWHERE"); }, "ERR"},
        {[](client *c) { addReplyError(c, "-ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH late space"); }, "ERR"},
        {[](client *c) { addReplyErrorFormat(c, "-FMT %d", 1); }, "FMT"},
        {[](client *c) { addReplyErrorSds(c, sdsnew("-SDS x")); }, "SDS"},
    };
    for (auto &tc : cases) {
        // The table is cleared for each case, so exactly one entry, the expected code, must exist
        // afterwards.
        resetErrorTableStats();
        client *c = fakeClient();
        long long before_total = server.stat_total_error_replies;
        tc.add(c);
        EXPECT_EQ(server.stat_total_error_replies, before_total + 1) << tc.code;
        EXPECT_EQ(raxSize(server.errors), 1u) << tc.code;
        void *e = raxFind(server.errors, (unsigned char *)tc.code, strlen(tc.code));
        ASSERT_NE(e, raxNotFound) << tc.code;
        EXPECT_EQ(static_cast<errorStat *>(e)->count, 1) << tc.code;
        freeClient(c);
    }
    /* addReplyErrorLength is the raw form: not counted. */
    client *c = fakeClient();
    long long before_total = server.stat_total_error_replies;
    addReplyErrorLength(c, "raw", 3);
    EXPECT_EQ(server.stat_total_error_replies, before_total);
    freeClient(c);
}

/* --- Output limits ---------------------------------------------------------- */

TEST_F(Networking, OutputLimitsHardAndSoft) {
    client *c = fakeClient();
    c->flags |= CLIENT_PUBSUB; /* defaults: hard 32 MiB, soft 8 MiB for 60 s */
    const unsigned long long MB = 1024 * 1024;
    time_t t0 = 1000000;
    // Soft-limit trace with 8 MiB for 60 s: 9 MiB at t0 starts the timer, and at +60 the limit is
    // not yet reached, but at +61 it is. Dropping to 1 MiB at +62 clears the timer, so 9 MiB at
    // +63 starts it again. 32 MiB reaches the hard limit at once. 31 MiB at +124 is 61 s past the
    // restart, so the soft limit is reached.
    struct {
        unsigned long long used;
        time_t now;
        int reached;
    } steps[] = {
        {1 * MB, t0, 0},       {9 * MB, t0, 0},       {9 * MB, t0 + 60, 0}, {9 * MB, t0 + 61, 1},
        {1 * MB, t0 + 62, 0},  {9 * MB, t0 + 63, 0},  {32 * MB, t0 + 63, 1}, {31 * MB, t0 + 124, 1},
    };
    // server.unixtime is global, so it is restored after the loop to keep other tests independent
    // of it.
    time_t saved = server.unixtime;
    for (auto &s : steps) {
        server.unixtime = s.now;
        c->reply_bytes = s.used;
        EXPECT_EQ(checkClientOutputBufferLimits(c), s.reached) << s.used << " at +" << s.now - t0;
    }
    /* The master uses the normal class, which has no limits by default. */
    c->flags = CLIENT_MASTER;
    c->reply_bytes = 1000 * MB;
    EXPECT_EQ(checkClientOutputBufferLimits(c), 0);
    // reply_bytes was set by hand with no blocks behind it, so it goes back to 0 to match the
    // empty reply list before the client is freed.
    c->reply_bytes = 0;
    server.unixtime = saved;
    freeClient(c);
}

// Master outranks pubsub, and a replica that is also a monitor counts as normal. Name lookup
// ignores case, and replica and slave map to the same type. monitor is not a type, so it yields
// -1, and the slave type's name is "slave".
TEST_F(Networking, ClientTypes) {
    client *c = createClient(nullptr);
    struct {
        uint64_t flags;
        int type;
    } cases[] = {{0, CLIENT_TYPE_NORMAL},
                 {CLIENT_MASTER, CLIENT_TYPE_MASTER},
                 {CLIENT_REPLICA, CLIENT_TYPE_SLAVE},
                 {CLIENT_REPLICA | CLIENT_MONITOR, CLIENT_TYPE_NORMAL},
                 {CLIENT_PUBSUB, CLIENT_TYPE_PUBSUB},
                 {CLIENT_MASTER | CLIENT_PUBSUB, CLIENT_TYPE_MASTER}};
    for (auto &tc : cases) {
        c->flags = tc.flags;
        EXPECT_EQ(getClientType(c), tc.type);
    }
    c->flags = 0;
    EXPECT_EQ(getClientTypeByName("NORMAL"), CLIENT_TYPE_NORMAL);
    EXPECT_EQ(getClientTypeByName("replica"), CLIENT_TYPE_SLAVE);
    EXPECT_EQ(getClientTypeByName("Slave"), CLIENT_TYPE_SLAVE);
    EXPECT_EQ(getClientTypeByName("pubsub"), CLIENT_TYPE_PUBSUB);
    EXPECT_EQ(getClientTypeByName("master"), CLIENT_TYPE_MASTER);
    EXPECT_EQ(getClientTypeByName("monitor"), -1);
    EXPECT_STREQ(getClientTypeName(CLIENT_TYPE_SLAVE), "slave");
    freeClient(c);
}

/* --- Request parsing -------------------------------------------------------- */

using Commands = std::vector<std::vector<std::string>>;

/* The parsing half of processInputBuffer: every complete command is taken
 * out of argv instead of being run. */
void drain(client *c, Commands &out) {
    while (c->qb_pos < sdslen(c->querybuf)) {
        // A protocol error sets close-after-reply, and nothing after it may be parsed.
        if (c->flags & CLIENT_CLOSE_AFTER_REPLY) break;
        // The kind is chosen from the first byte of each new request and stays fixed until
        // resetClient clears it. This lets a request that arrives in pieces keep the same parser.
        if (!c->request_kind)
            c->request_kind = c->querybuf[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;
        int r = c->request_kind == PROTO_REQ_INLINE ? processInlineBuffer(c) : processMultibulkBuffer(c);
        // C_ERR means either the request is incomplete and needs more input, or a protocol error
        // was raised; in both cases parsing stops for this piece.
        if (r != C_OK) break;
        // Requests that carry no arguments, such as *0 or a blank inline line, leave argc at 0 and
        // produce no command.
        if (c->argc) {
            std::vector<std::string> cmd;
            size_t bytes = 0;
            for (int j = 0; j < c->argc; j++) {
                sds s = static_cast<sds>(c->argv[j]->ptr);
                cmd.emplace_back(s, sdslen(s));
                bytes += sdslen(s);
            }
            // argv_bytes must equal the total length of the arguments just parsed.
            EXPECT_EQ(c->argv_bytes, bytes);
            out.push_back(cmd);
        }
        // Argument state is cleared before the next request, as it would be after a command ran.
        resetClient(c);
    }
    // The consumed prefix is cut off and qb_pos restarted at 0, so a later piece is appended to
    // unparsed bytes only.
    if (c->qb_pos) {
        sdsrange(c->querybuf, c->qb_pos, -1);
        c->qb_pos = 0;
    }
}

struct ParseResult {
    Commands commands;
    std::string reply;
    bool protocol_error;
};

/* Feeds the input in pieces cut at the given positions. */
ParseResult parseInPieces(const std::string &in, const std::vector<size_t> &cuts, uint64_t flags = 0) {
    client *c = fakeClient();
    c->flags |= flags;
    ParseResult r;
    size_t from = 0;
    // Cuts must be ascending and no larger than the input. The input's end is added as a final
    // cut, and a cut at 0 or at the end gives an empty piece that drain must tolerate.
    std::vector<size_t> all = cuts;
    all.push_back(in.size());
    for (size_t to : all) {
        c->querybuf = sdscatlen(c->querybuf, in.data() + from, to - from);
        from = to;
        drain(c, r.commands);
    }
    r.reply = output(c);
    r.protocol_error = (c->flags & CLIENT_PROTOCOL_ERROR) != 0;
    // Every protocol error must also mark the client to close once its reply is written.
    if (r.protocol_error) {
        EXPECT_TRUE(c->flags & CLIENT_CLOSE_AFTER_REPLY);
    }
    freeClient(c);
    return r;
}

TEST_F(Networking, ParsesRequestsSplitAtEveryByte) {
    struct {
        std::string in;
        Commands want;
    } cases[] = {
        {"*2\r\n$4\r\nECHO\r\n$5\r\nhello\r\n", {{"ECHO", "hello"}}},
        {"*2\r\n$4\r\nECHO\r\n$12\r\nhello world!\r\n*2\r\n$4\r\nECHO\r\n$100\r\n" + std::string(100, 'x') + "\r\n",
         {{"ECHO", "hello world!"}, {"ECHO", std::string(100, 'x')}}},
        {"*0\r\n*-1\r\n*1\r\n$4\r\nPING\r\n", {{"PING"}}},
        {"*1\r\n$0\r\n\r\n", {{""}}},
        {std::string("*1\r\n$6\r\na\r\n\0bc\r\n", 16), {{std::string("a\r\n\0bc", 6)}}},
        {"PING\r\n", {{"PING"}}},
        {"PING\n", {{"PING"}}},
        {"\r\n\n  \r\nECHO \"a b\" 'c d' \"\\x41\"\n", {{"ECHO", "a b", "c d", "A"}}},
        {"SET k v\r\n*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nw\r\nGET k\r\n",
         {{"SET", "k", "v"}, {"SET", "k", "w"}, {"GET", "k"}}},
    };
    for (auto &tc : cases) {
        // Every two-piece split, including the empty first piece at 0 and the empty second piece
        // at the end, must yield the same commands and no reply.
        for (size_t k = 0; k <= tc.in.size(); k++) {
            ParseResult r = parseInPieces(tc.in, {k});
            EXPECT_EQ(r.commands, tc.want) << "split at " << k << " of " << tc.in;
            EXPECT_EQ(r.reply, "");
        }
        std::vector<size_t> bytewise;
        // Finally, the whole input is fed one byte at a time.
        for (size_t k = 1; k < tc.in.size(); k++) bytewise.push_back(k);
        EXPECT_EQ(parseInPieces(tc.in, bytewise).commands, tc.want) << "byte by byte: " << tc.in;
    }
}

// Counts and lengths with a leading zero, a sign on zero, a space or a letter are rejected. The
// largest accepted array count is 1048576 and the largest bulk length 536870912, and those cases
// simply wait for data. An inline request without a line ending errors past 65536 bytes, and a
// count line without one errors once too long.
TEST_F(Networking, ProtocolErrors) {
    struct {
        std::string in;
        const char *reply; /* null: no error, waits for more input */
    } cases[] = {
        {"*abc\r\n", "Protocol error: invalid multibulk length"},
        {"*\r\n", "Protocol error: invalid multibulk length"},
        {"*01\r\n", "Protocol error: invalid multibulk length"},
        {"* 1\r\n", "Protocol error: invalid multibulk length"},
        {"*-0\r\n", "Protocol error: invalid multibulk length"},
        {"*1048577\r\n", "Protocol error: invalid multibulk length"},
        {"*1048576\r\n", nullptr},
        {"*1\r\nx\r\n", "Protocol error: expected '$', got 'x'"},
        {"*1\r\n$-1\r\n", "Protocol error: invalid bulk length"},
        {"*1\r\n$\r\n", "Protocol error: invalid bulk length"},
        {"*1\r\n$01\r\n", "Protocol error: invalid bulk length"},
        {"*1\r\n$1\r", nullptr},
        {"*1\r\n$1a\r\n", "Protocol error: invalid bulk length"},
        {"*1\r\n$536870913\r\n", "Protocol error: invalid bulk length"},
        {"*1\r\n$536870912\r\n", nullptr},
        {"ECHO \"abc\r\n", "Protocol error: unbalanced quotes in request"},
        {"ECHO \"abc\"def\r\n", "Protocol error: unbalanced quotes in request"},
        {std::string(65536, 'a'), nullptr},
        {std::string(65537, 'a'), "Protocol error: too big inline request"},
        {"*" + std::string(65536, '1'), "Protocol error: too big mbulk count string"},
        {"*1\r\n$" + std::string(65536, '1'), "Protocol error: too big bulk count string"},
        {"*1\r\n$" + std::string(65534, '1'), nullptr},
    };
    for (auto &tc : cases) {
        ParseResult r = parseInPieces(tc.in, {});
        std::string label = tc.in.substr(0, 40);
        if (tc.reply) {
            EXPECT_EQ(r.reply, std::string("-ERR ") + tc.reply + "\r\n") << label;
            EXPECT_TRUE(r.protocol_error) << label;
        } else {
            EXPECT_EQ(r.reply, "") << label;
            EXPECT_FALSE(r.protocol_error) << label;
        }
        // No case, valid or not, may yield a command, because each input is cut off or invalid.
        EXPECT_TRUE(r.commands.empty()) << label;
    }
}

TEST_F(Networking, CommandsBeforeAnErrorStillParse) {
    // The first PING completes before the bad bulk length is read, so it is kept. The PING after
    // the error is never parsed.
    ParseResult r = parseInPieces("PING\r\n*1\r\n$x\r\nPING\r\n", {});
    EXPECT_EQ(r.commands, Commands({{"PING"}}));
    EXPECT_EQ(r.reply, "-ERR Protocol error: invalid bulk length\r\n");
    EXPECT_TRUE(r.protocol_error);
}

TEST_F(Networking, UnauthenticatedLimits) {
    // With a password set, a fake client counts as unauthenticated and gets tighter limits: at
    // most 10 arguments and bulks of at most 16384 bytes.
    server.requirepass = sdsnew("secret");
    struct {
        std::string in;
        const char *reply;
    } cases[] = {
        {"*11\r\n", "Protocol error: unauthenticated multibulk length"},
        {"*10\r\n", nullptr},
        {"*1\r\n$16385\r\n", "Protocol error: unauthenticated bulk length"},
        {"*1\r\n$16384\r\n", nullptr},
    };
    for (auto &tc : cases) {
        ParseResult r = parseInPieces(tc.in, {});
        EXPECT_EQ(r.reply, tc.reply ? std::string("-ERR ") + tc.reply + "\r\n" : "") << tc.in;
    }
    // requirepass is global, so it is freed and cleared for the tests that follow.
    sdsfree(server.requirepass);
    server.requirepass = nullptr;
}

TEST_F(Networking, MasterStream) {
    /* Our master may send any bulk length, but never inline requests. */
    ParseResult r = parseInPieces("*1\r\n$536870913\r\n", {}, CLIENT_MASTER);
    EXPECT_FALSE(r.protocol_error);
    r = parseInPieces("PING\r\n", {}, CLIENT_MASTER);
    // The inline request is a protocol error, but no reply is seen, since replies to the master
    // are dropped (see RefusedClientsGetNothing).
    EXPECT_TRUE(r.protocol_error);
    EXPECT_EQ(r.reply, "");
}

TEST_F(Networking, BigArgumentBecomesTheBufferItself) {
    const size_t len = 40000;
    std::string data(len, 'z');
    client *c = fakeClient();
    c->querybuf = sdscatlen(c->querybuf, "*1\r\n$40000\r\n", 12);
    c->request_kind = PROTO_REQ_MULTIBULK;
    // Only the header is present, so the parser returns C_ERR and leaves qb_pos at the start of
    // the pending data.
    ASSERT_EQ(processMultibulkBuffer(c), C_ERR); /* waits for the data */
    EXPECT_EQ(c->qb_pos, 0u);
    EXPECT_LT(sdsavail(c->querybuf), len + 2); /* nothing reserved on the header's word */
    c->querybuf = sdscatlen(c->querybuf, data.data(), len);
    c->querybuf = sdscatlen(c->querybuf, "\r\n", 2);
    // The buffer pointer is kept so the test can show it became the argument.
    sds buffer = c->querybuf;
    ASSERT_EQ(processMultibulkBuffer(c), C_OK);
    ASSERT_EQ(c->argc, 1);
    // An argument that fills the whole query buffer is taken over as the argument's sds instead of
    // being copied. A new empty querybuf is then set up with room for the next argument of that
    // size.
    EXPECT_EQ(c->argv[0]->ptr, (void *)buffer); /* no copy */
    EXPECT_EQ(std::string((sds)c->argv[0]->ptr, sdslen((sds)c->argv[0]->ptr)), data);
    EXPECT_EQ(sdslen(c->querybuf), 0u);
    EXPECT_GE(sdsavail(c->querybuf), len + 2); /* ready for the next one */
    // resetClient releases the argument, which now owns the old buffer, before the client is
    // freed.
    resetClient(c);
    freeClient(c);
}

// SKIP_NEXT turns into SKIP when the command that set it ends, and SKIP clears when the following
// command ends, so exactly one command's reply is suppressed.
TEST_F(Networking, ResetClientReplySkip) {
    client *c = fakeClient();
    c->flags |= CLIENT_REPLY_SKIP_NEXT;
    resetClient(c); /* the CLIENT REPLY SKIP command itself ends */
    EXPECT_TRUE(c->flags & CLIENT_REPLY_SKIP);
    EXPECT_FALSE(c->flags & CLIENT_REPLY_SKIP_NEXT);
    resetClient(c); /* the skipped command ends */
    EXPECT_FALSE(c->flags & (CLIENT_REPLY_SKIP | CLIENT_REPLY_SKIP_NEXT));
    freeClient(c);
}

TEST_F(Networking, LookupByIdFollowsLinking) {
    client *a = createClient(nullptr);
    client *b = createClient(nullptr);
    // A client created without a connection is not in the id index until linkClient adds it.
    EXPECT_EQ(lookupClientByID(a->id), nullptr); /* fake clients are not linked */
    linkClient(a);
    linkClient(b);
    EXPECT_EQ(lookupClientByID(a->id), a);
    EXPECT_EQ(lookupClientByID(b->id), b);
    // An id that no client holds yields nullptr.
    EXPECT_EQ(lookupClientByID(b->id + 1000), nullptr);
    EXPECT_EQ(listLength(server.clients), 2u);
    uint64_t gone = a->id;
    // Freeing a linked client removes it from both server.clients and the id index.
    freeClient(a);
    EXPECT_EQ(lookupClientByID(gone), nullptr);
    EXPECT_EQ(lookupClientByID(b->id), b);
    EXPECT_EQ(listLength(server.clients), 1u);
    freeClient(b);
    EXPECT_EQ(listLength(server.clients), 0u);
}

TEST_F(Networking, FreeAsyncWaitsForProtection) {
    client *c = createClient(nullptr);
    protectClient(c);
    // A protected client cannot be freed at once, so it is flagged and queued for an asynchronous
    // free instead.
    freeClient(c); /* turns into an asynchronous free */
    EXPECT_TRUE(c->flags & CLIENT_CLOSE_ASAP);
    // The queue skips protected clients, so nothing is freed yet.
    EXPECT_EQ(freeClientsInAsyncFreeQueue(), 0);
    unprotectClient(c);
    // Once unprotected, the client is freed by the queue; c must not be used after this.
    EXPECT_EQ(freeClientsInAsyncFreeQueue(), 1);
    EXPECT_EQ(listLength(server.clients_to_close), 0u);
}

TEST_F(Networking, ClientInfoString) {
    client *c = createClient(nullptr);
    c->flags |= CLIENT_MULTI | CLIENT_CLOSE_AFTER_REPLY;
    sds s = catClientInfoString(sdsempty(), c);
    std::string info(s, sdslen(s));
    sdsfree(s);
    EXPECT_EQ(info.rfind("id=" + std::to_string(c->id) + " addr=?:0 laddr=?:0 fd=-1 name= age=", 0), 0u) << info;
    // MULTI and close-after-reply show as the flag letters xc. A client with no connection shows
    // ?:0 as both addresses and fd -1.
    EXPECT_NE(info.find(" flags=xc db=0 "), std::string::npos) << info;
    EXPECT_NE(info.find(" events= cmd=NULL user=(superuser) redir=-1"), std::string::npos) << info;
    freeClient(c);
}

}  // namespace

/* The request form of argv, against the format written out by hand: no
 * arguments, integer-encoded ones, lengths of one, two and three digits,
 * and more arguments than one slice of the encoder takes. */
TEST_F(Networking, RequestFormOfArgv) {
    // The oracle encodes argv as a request array of bulk strings, which is what catRequestArgv
    // must reproduce.
    auto expected = [](const std::vector<std::string> &args) {
        std::string out = "*" + std::to_string(args.size()) + "\r\n";
        for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        return out;
    };
    // The cases cover an empty argv, which must give *0, an integer argument, lengths of three
    // digits and of zero, and below a set of 40 arguments.
    std::vector<std::vector<std::string>> cases = {{}, {"SET", "k", "-42"}, {"x", std::string(150, 'v'), ""}};
    std::vector<std::string> many;
    // Lengths run 0, 3, 6 up to 117, with the letter cycling through the alphabet.
    for (int i = 0; i < 40; i++) many.push_back(std::string(static_cast<size_t>(i * 3), static_cast<char>('a' + i % 26)));
    cases.push_back(many);
    for (const auto &args : cases) {
        std::vector<robj *> argv;
        for (const std::string &a : args) {
            long long v;
            /* Numbers go in integer-encoded, as tryObjectEncoding leaves them. */
            bool number = !a.empty() && string2ll(a.data(), a.size(), &v);
            argv.push_back(number ? createStringObjectFromLongLong(v) : createStringObject(a.data(), a.size()));
        }
        sds prefix = sdsnew("prefix");
        // The request is appended to the prefix, and the returned sds replaces it. Only out is
        // freed, and the leak check confirms that this covers the prefix too.
        sds out = catRequestArgv(prefix, argv.data(), static_cast<int>(argv.size()));
        EXPECT_EQ(std::string(out, sdslen(out)), "prefix" + expected(args));
        sdsfree(out);
        // Each argument object was created here, so each reference is dropped after use.
        for (robj *o : argv) decrRefCount(o);
    }
}
