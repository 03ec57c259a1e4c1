/*
 * Tests a reply reader, a command formatter, blocking and event-loop client contexts and a cluster
 * redirect parser with Google Test. describe turns any reply tree into one line of text, so whole
 * trees compare with ==. feedPieces drives a reader over chosen cut points, so whole, bytewise and
 * random splits of the same bytes can be checked against each other. Network tests pair a client
 * with a Peer thread that accepts one loopback TCP or Unix connection, plays a script of expected
 * and sent bytes, and records what arrived. Async tests log every callback into a fixture-owned
 * Log and drive the loop until a callback stops it or a guard timer fires.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/zmalloc.h"
#include "net/ae.h"
#include "rivuver.h"
#include "rivuver_ae.h"
#include "rivuver_async.h"

namespace {

/* ------------------------------------------------------------------------ */
/* Reply descriptions: one line of text per reply, so that whole trees      */
/* compare with ==.                                                          */
/* ------------------------------------------------------------------------ */

std::string escape(const char *p, size_t len) {
    // Printable ASCII other than the backslash is kept as is. Every other byte, the backslash
    // included, becomes \xNN with two lowercase hex digits, so a CR LF pair reads \x0d\x0a and a
    // NUL reads \x00. Escaping the backslash itself keeps the output unambiguous.
    std::string out;
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = static_cast<unsigned char>(p[i]);
        if (ch >= 0x20 && ch < 0x7f && ch != '\\') {
            out += static_cast<char>(ch);
        } else {
            // "\xNN" is four characters plus the terminator, so eight bytes leave room to spare.
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", ch);
            out += buf;
        }
    }
    return out;
}

// Each reply kind gets its own prefix: strings are quoted, status is +, error is -, integer is :,
// booleans are #t or #f, verbatim is =type:text and doubles are ,text=value. Aggregates print
// their prefix and then their children, comma separated and recursing once per nesting level, so a
// parse difference anywhere in a tree changes the string.
std::string describe(const zolvaReply *r) {
    if (!r) return "null";
    if (r->str) {
        // The reader is expected to NUL-terminate every string it builds, one byte past len, even
        // when the payload holds NULs of its own.
        EXPECT_EQ(r->str[r->len], '\0') << "text not terminated";
    }
    // Kinds that carry no string, such as integers and nil, get empty text, which their cases
    // below ignore.
    std::string text = r->str ? escape(r->str, r->len) : "";
    const char *open = nullptr;
    switch (r->type) {
    case ZOLVA_REPLY_STRING: return "\"" + text + "\"";
    case ZOLVA_REPLY_STATUS: return "+" + text;
    case ZOLVA_REPLY_ERROR: return "-" + text;
    case ZOLVA_REPLY_INTEGER: return ":" + std::to_string(r->integer);
    case ZOLVA_REPLY_NIL: return "nil";
    case ZOLVA_REPLY_BOOL: return r->integer ? "#t" : "#f";
    // vtype is printed as a C string, so the 3-byte content type appears ahead of the colon, as in
    // "=txt:abcd".
    case ZOLVA_REPLY_VERB: return "=" + std::string(r->vtype) + ":" + text;
    case ZOLVA_REPLY_DOUBLE: {
        char buf[64];
        // %.17g prints the parsed value with enough digits to round-trip. The raw text is shown as
        // well, so ",-0.5e3\r\n" describes as ",-0.5e3=-500" and both the kept text and the
        // conversion are checked.
        snprintf(buf, sizeof(buf), "%.17g", r->dval);
        return "," + text + "=" + buf;
    }
    case ZOLVA_REPLY_ARRAY: open = "*["; break;
    case ZOLVA_REPLY_MAP: open = "%["; break;
    case ZOLVA_REPLY_SET: open = "~["; break;
    case ZOLVA_REPLY_PUSH: open = ">["; break;
    // An unknown type yields "?type" and its number, so the comparison fails visibly instead of
    // describing the reply wrongly.
    default: return "?type" + std::to_string(r->type);
    }
    std::string out = open;
    for (size_t j = 0; j < r->elements; j++) {
        if (j) out += ",";
        out += describe(r->element[j]);
    }
    return out + "]";
}

/* ------------------------------------------------------------------------ */
/* Reader                                                                     */
/* ------------------------------------------------------------------------ */

struct FeedResult {
    // Each reply's description, in the order the reader produced it.
    std::vector<std::string> replies;
    std::vector<size_t> readyAt; /* bytes fed when each reply came out */
    // The reader's err after the last piece; 0 when every byte parsed.
    int err = 0;
    std::string errstr;

    // readyAt is left out on purpose, so splits that release the same replies after different byte
    // counts still compare equal.
    bool operator==(const FeedResult &o) const {
        return replies == o.replies && err == o.err && errstr == o.errstr;
    }
};

// Google Test uses this to print both sides when an EXPECT_EQ on two FeedResults fails.
std::ostream &operator<<(std::ostream &os, const FeedResult &f) {
    for (auto &r : f.replies) os << r << " ";
    return os << "| err " << f.err << " " << f.errstr;
}

/* Feeds input in pieces ending at the given cut points, draining replies
 * after every piece. */
FeedResult feedPieces(const std::string &input, const std::vector<size_t> &cuts, zolvaReader *reader = nullptr) {
    // A caller-supplied reader is used and left alive, so its state can be inspected afterwards;
    // otherwise a fresh reader is made and freed here.
    zolvaReader *r = reader ? reader : zolvaReaderCreate();
    FeedResult res;
    size_t from = 0;
    // The loop runs once per cut plus once more for the tail. With input size 10 and cuts {3,7},
    // it feeds [0,3), [3,7) and [7,10). Cuts must be ascending and no greater than the input size.
    for (size_t i = 0; i <= cuts.size() && !res.err; i++) {
        size_t to = i < cuts.size() ? cuts[i] : input.size();
        // A refused feed ends the run; err is still read from the reader below.
        if (zolvaReaderFeed(r, input.data() + from, to - from) != ZOLVA_OK) break;
        from = to;
        for (;;) {
            void *reply;
            // Drains every reply that is complete after this piece. A null reply means the next
            // one needs more bytes.
            if (zolvaReaderGetReply(r, &reply) != ZOLVA_OK) break;
            if (!reply) break;
            res.replies.push_back(describe(static_cast<zolvaReply *>(reply)));
            // Records how many bytes had been fed when this reply became available.
            res.readyAt.push_back(to);
            freeReplyObject(reply);
        }
        // Once the reader has an error, further pieces are not fed. This keeps whole and split
        // runs comparable when an error follows good replies.
        if (r->err) break;
    }
    res.err = r->err;
    res.errstr = r->errstr;
    if (!reader) zolvaReaderFree(r);
    return res;
}

FeedResult feedWhole(const std::string &input) { return feedPieces(input, {}); }

// One-byte pieces. For "abc" the cuts are {1,2}, which forces the reader to resume at every byte
// boundary.
FeedResult feedBytewise(const std::string &input) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < input.size(); i++) cuts.push_back(i);
    return feedPieces(input, cuts);
}

// Pieces of 1 to 12 bytes. The generator is shared and advances with each call, so repeated calls
// split differently, while a fixed seed keeps a run repeatable.
FeedResult feedRandom(const std::string &input, std::mt19937 &rng) {
    std::vector<size_t> cuts;
    std::uniform_int_distribution<size_t> step(1, 12);
    for (size_t at = step(rng); at < input.size(); at += step(rng)) cuts.push_back(at);
    return feedPieces(input, cuts);
}


// depth single-element array headers ahead of the leaf. nested(2, ":7\r\n") is
// "*1\r\n*1\r\n:7\r\n".
std::string nested(int depth, const std::string &leaf) {
    std::string s;
    for (int i = 0; i < depth; i++) s += "*1\r\n";
    return s + leaf;
}

/* The description of nested(depth, ...) around a leaf described as leaf. */
std::string nestedText(int depth, const std::string &leaf) {
    // nestedText(2, ":7") gives "*[*[:7]]", which is what describe yields for nested(2, ":7\r\n").
    std::string s;
    for (int i = 0; i < depth; i++) s += "*[";
    s += leaf;
    for (int i = 0; i < depth; i++) s += "]";
    return s;
}

// Pairs of wire bytes and the expected description, one complete reply per entry. The
// function-local static builds the table once and keeps it for the whole run.
const std::vector<std::pair<std::string, std::string>> &replyTable() {
    // The binary bulk entry states its length explicitly because of its embedded NUL; its CR LF
    // inside the payload must be kept as data, not read as a terminator.
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"+OK\r\n", "+OK"},
        {"+\r\n", "+"},
        {"-ERR wrong type\r\n", "-ERR wrong type"},
        {":0\r\n", ":0"},
        {":-42\r\n", ":-42"},
        {":9223372036854775807\r\n", ":9223372036854775807"},
        {":-9223372036854775808\r\n", ":-9223372036854775808"},
        {"$3\r\nfoo\r\n", "\"foo\""},
        {"$0\r\n\r\n", "\"\""},
        {"$-1\r\n", "nil"},
        {std::string("$6\r\na\r\nb\0c\r\n", 12), "\"a\\x0d\\x0ab\\x00c\""},
        {"_\r\n", "nil"},
        {",3.25\r\n", ",3.25=3.25"},
        {",-0.5e3\r\n", ",-0.5e3=-500"},
        {",inf\r\n", ",inf=inf"},
        {",-inf\r\n", ",-inf=-inf"},
        {",10\r\n", ",10=10"},
        {"#t\r\n", "#t"},
        {"#f\r\n", "#f"},
        {"=8\r\ntxt:abcd\r\n", "=txt:abcd"},
        {"=4\r\nmkd:\r\n", "=mkd:"},
        {"*-1\r\n", "nil"},
        {"*0\r\n", "*[]"},
        {"*2\r\n$3\r\nfoo\r\n$-1\r\n", "*[\"foo\",nil]"},
        {"*3\r\n:1\r\n*2\r\n+a\r\n-b\r\n*0\r\n", "*[:1,*[+a,-b],*[]]"},
        {"%2\r\n+k1\r\n:1\r\n$2\r\nk2\r\n*1\r\n#f\r\n", "%[+k1,:1,\"k2\",*[#f]]"},
        {"%0\r\n", "%[]"},
        {"%-1\r\n", "nil"},
        {"~3\r\n:1\r\n,2.5\r\n_\r\n", "~[:1,,2.5=2.5,nil]"},
        {">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", ">[\"message\",\"ch\",\"hi\"]"},
        {nested(12, ":7\r\n"), nestedText(12, ":7")},
        {"*2\r\n*1\r\n*1\r\n%1\r\n+k\r\n~1\r\n>0\r\n=7\r\ntxt:end\r\n", "*[*[*[%[+k,~[>[]]]]],=txt:end]"},
    };
    return table;
}

/* Every test gives back what it took from the accounting allocator. */
class RivuverMemory : public ::testing::Test {
protected:
    // Allocations that persist across tests, such as the capacity Google Test keeps for its trace
    // stack and the static reply table, are made before the baseline is read, so they are not
    // counted as leaks.
    void SetUp() override {
        { SCOPED_TRACE("gtest keeps the capacity of its trace stack"); }
        replyTable(); /* built once, kept for the whole run */
        // Baseline of the zmalloc accounting, compared again in TearDown.
        before_ = zmalloc_used_memory();
    }
    void TearDown() override { EXPECT_EQ(zmalloc_used_memory(), before_) << "leaked through zmalloc"; }
    size_t before_ = 0;
};

using Reader = RivuverMemory;

// Description expected for entry i of the reply table.
std::string expectedFor(size_t i) { return replyTable()[i].second; }

TEST_F(Reader, EveryReplyKindWholeBytewiseAndRandomSplits) {
    // Fixed seed, so a failing random split can be reproduced.
    std::mt19937 rng(1234);
    for (size_t i = 0; i < replyTable().size(); i++) {
        const std::string &input = replyTable()[i].first;
        // Every failure in this iteration is tagged with the case index and its escaped input.
        SCOPED_TRACE("case " + std::to_string(i) + ": " + escape(input.data(), input.size()));
        FeedResult whole = feedWhole(input);
        ASSERT_EQ(whole.err, 0) << whole.errstr;
        // A single complete reply must yield exactly one description, with no extra or missing
        // replies.
        ASSERT_EQ(whole.replies, std::vector<std::string>{expectedFor(i)});

        /* Nothing comes out before the last byte is in. */
        FeedResult bytes = feedBytewise(input);
        EXPECT_EQ(bytes, whole);
        // Exactly one reply, and it may appear only once the final byte is fed. An earlier release
        // would mean the reader accepted an incomplete reply.
        ASSERT_EQ(bytes.readyAt.size(), 1u);
        EXPECT_EQ(bytes.readyAt[0], input.size());

        // Twenty differently split runs of the same input must match the whole-buffer run.
        for (int round = 0; round < 20; round++) EXPECT_EQ(feedRandom(input, rng), whole);
    }
}

TEST_F(Reader, StreamOfAllRepliesSplitAnywhere) {
    // All table entries back to back, with their expected descriptions in the same order.
    std::string stream;
    std::vector<std::string> expected;
    for (size_t i = 0; i < replyTable().size(); i++) {
        stream += replyTable()[i].first;
        expected.push_back(expectedFor(i));
    }
    /* Long enough that the consumed part is dropped along the way. */
    std::string all;
    std::vector<std::string> allExpected;
    // Eight copies of the stream, so both the input and the expected list grow together.
    for (int k = 0; k < 8; k++) {
        all += stream;
        allExpected.insert(allExpected.end(), expected.begin(), expected.end());
    }
    std::mt19937 rng(99);
    // Replies must come out in stream order whatever the split.
    EXPECT_EQ(feedWhole(all).replies, allExpected);
    EXPECT_EQ(feedBytewise(all).replies, allExpected);
    for (int round = 0; round < 20; round++) {
        FeedResult f = feedRandom(all, rng);
        EXPECT_EQ(f.err, 0) << f.errstr;
        EXPECT_EQ(f.replies, allExpected);
    }
}

TEST_F(Reader, DeepNestingHasNoLimitAndFreesWithoutRecursion) {
    // Far deeper than any recursive parser could follow on a default stack.
    const int depth = 200000;
    zolvaReader *r = zolvaReaderCreate();
    // nested(depth, "$1\r\nx\r\n") is 200000 "*1" headers around a one-byte bulk string.
    std::string input = nested(depth, "$1\r\nx\r\n");
    ASSERT_EQ(zolvaReaderFeed(r, input.data(), input.size()), ZOLVA_OK);
    void *reply;
    ASSERT_EQ(zolvaReaderGetReply(r, &reply), ZOLVA_OK);
    ASSERT_NE(reply, nullptr);
    auto *node = static_cast<zolvaReply *>(reply);
    int levels = 0;
    // Walked with a loop rather than with describe, whose recursion depth would equal the nesting
    // depth. Every level must be an array with exactly one child.
    while (node->type == ZOLVA_REPLY_ARRAY) {
        ASSERT_EQ(node->elements, 1u);
        node = node->element[0];
        levels++;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(describe(node), "\"x\"");
    // Freeing the whole 200000-level tree is part of what this test exercises.
    freeReplyObject(reply);
    zolvaReaderFree(r);
}

TEST_F(Reader, MalformedInputGivesProtocolErrors) {
    // Each input is paired with the exact error text. Bad type bytes are echoed C-escaped inside
    // quotes, so "\x01" and "\xff" appear as hex and "\n", "\t", "\\" and "\"" appear as their
    // escape sequences.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"!", "Protocol error, got \"!\" as reply type byte"},
        {"\x01", "Protocol error, got \"\\x01\" as reply type byte"},
        {"\xff", "Protocol error, got \"\\xff\" as reply type byte"},
        {"\n", "Protocol error, got \"\\n\" as reply type byte"},
        {"\r", "Protocol error, got \"\\r\" as reply type byte"},
        {"\t", "Protocol error, got \"\\t\" as reply type byte"},
        {"\a", "Protocol error, got \"\\a\" as reply type byte"},
        {"\b", "Protocol error, got \"\\b\" as reply type byte"},
        {"\\", "Protocol error, got \"\\\\\" as reply type byte"},
        {"\"", "Protocol error, got \"\\\"\" as reply type byte"},
        {"*2\r\n:1\r\n?", "Protocol error, got \"?\" as reply type byte"},
        {":12a\r\n", "Bad integer value"},
        {":\r\n", "Bad integer value"},
        {":-\r\n", "Bad integer value"},
        {":+1\r\n", "Bad integer value"},
        {":9223372036854775808\r\n", "Bad integer value"},
        {":-9223372036854775809\r\n", "Bad integer value"},
        {",abc\r\n", "Bad double value"},
        {",nan\r\n", "Bad double value"},
        {",\r\n", "Bad double value"},
        {",1.5x\r\n", "Bad double value"},
        {"," + std::string(326, '1') + "\r\n", "Double value is too large"},
        {"$abc\r\n", "Bad bulk string length"},
        {"$\r\n", "Bad bulk string length"},
        {"$-2\r\n", "Bulk string length out of range"},
        {"=3\r\ntxt\r\n", "Verbatim string 4 bytes of content type are missing or incorrectly encoded."},
        {"=5\r\ntxtxy\r\n", "Verbatim string 4 bytes of content type are missing or incorrectly encoded."},
        {"*x\r\n", "Bad multi-bulk length"},
        {"*-2\r\n", "Multi-bulk length out of range"},
        {"*4294967296\r\n", "Multi-bulk length out of range"},
        {"%4294967296\r\n", "Multi-bulk length out of range"},
        {"~1\r\n*1\r\n%1\r\n:1\r\n$-7\r\n", "Bulk string length out of range"},
        {"#x\r\n", "Bad bool value"},
        {"#\r\n", "Bad bool value"},
        {"#tt\r\n", "Bad bool value"},
        {"#T\r\n", "Bad bool value"},
    };
    // Some inputs fail only deep inside an aggregate, as in the set-of-array-of-map case with a
    // bulk length of -7. No partial reply may escape.
    for (const auto &[input, text] : cases) {
        SCOPED_TRACE(escape(input.data(), input.size()));
        FeedResult whole = feedWhole(input);
        EXPECT_EQ(whole.err, ZOLVA_ERR_PROTOCOL);
        EXPECT_EQ(whole.errstr, text);
        // A reply that breaks halfway produces nothing, not a truncated tree.
        EXPECT_TRUE(whole.replies.empty());
        // The same error must also come out when the bytes arrive one at a time.
        EXPECT_EQ(feedBytewise(input), whole);
    }
}

TEST_F(Reader, ErrorIsStickyAndEarlierRepliesSurvive) {
    zolvaReader *r = zolvaReaderCreate();
    // "+OK" is complete, then a 3-element array gets two children before a bad type byte arrives.
    const std::string input = "+OK\r\n*3\r\n:1\r\n$2\r\nab\r\n!";
    FeedResult f = feedPieces(input, {}, r);
    // The completed reply survives, and the half-built array is dropped without being delivered.
    EXPECT_EQ(f.replies, std::vector<std::string>{"+OK"});
    EXPECT_EQ(f.err, ZOLVA_ERR_PROTOCOL);
    // After an error the reader refuses more input.
    EXPECT_EQ(zolvaReaderFeed(r, "+OK\r\n", 5), ZOLVA_ERR);
    // A non-null sentinel shows that GetReply overwrites the out-parameter with null when it
    // fails.
    void *reply = reinterpret_cast<void *>(1);
    EXPECT_EQ(zolvaReaderGetReply(r, &reply), ZOLVA_ERR);
    EXPECT_EQ(reply, nullptr);
    zolvaReaderFree(r);
}

/* Whatever the bytes, splitting them differently changes nothing: the same
 * replies, then the same error (or none). Run under the sanitizers, this
 * also shows that bad input never reads or frees out of place. */
TEST_F(Reader, MangledStreamsBehaveTheSameHoweverSplit) {
    // Every table entry back to back, as the base that each round edits.
    std::string stream;
    for (const auto &[input, expected] : replyTable()) stream += input;
    std::mt19937 rng(7);
    // Mostly protocol bytes, so random edits tend to land on type bytes, lengths and terminators
    // and reach many parser branches.
    const char alphabet[] = "*$%~>:+-,_#=\r\n0123456789-1tx!";
    for (int round = 0; round < 300; round++) {
        std::string s = stream;
        // One to four edits per round.
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; e++) {
            // Each edit overwrites one byte with an alphabet character, erases one to three bytes,
            // or inserts one arbitrary byte.
            size_t at = rng() % s.size();
            switch (rng() % 3) {
            case 0: s[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: s.erase(at, 1 + rng() % 3); break;
            default: s.insert(at, 1, static_cast<char>(rng() & 0xff)); break;
            }
            // Erasing can empty the string. A single byte is put back so the next rng() % s.size()
            // never divides by zero.
            if (s.empty()) s = "x";
        }
        SCOPED_TRACE("round " + std::to_string(round));
        FeedResult whole = feedWhole(s);
        EXPECT_EQ(feedRandom(s, rng), whole);
        // The bytewise run is the slowest, so it is done only every tenth round.
        if (round % 10 == 0) {
            EXPECT_EQ(feedBytewise(s), whole);
        }
    }
}

TEST_F(Reader, AggregateLimitIsConfigurable) {
    zolvaReader *r = zolvaReaderCreate();
    // Caps any aggregate's declared count at 2.
    r->maxelements = 2;
    // "*2" fits and "%2" fits, since it declares two pairs even though it carries four children.
    // "*3" is over the limit.
    FeedResult f = feedPieces("*2\r\n:1\r\n:2\r\n%2\r\n:1\r\n:2\r\n:3\r\n:4\r\n*3\r\n", {}, r);
    /* A map's limit applies to its pairs. */
    EXPECT_EQ(f.replies, (std::vector<std::string>{"*[:1,:2]", "%[:1,:2,:3,:4]"}));
    // The over-limit header produces the error after the two good replies.
    EXPECT_EQ(f.errstr, "Multi-bulk length out of range");
    zolvaReaderFree(r);

    r = zolvaReaderCreate();
    // 0 removes the count limit.
    r->maxelements = 0;
    // A declared count of five billion, with no children following.
    std::string big = "*5000000000\r\n";
    ASSERT_EQ(zolvaReaderFeed(r, big.data(), big.size()), ZOLVA_OK);
    void *reply;
    /* No count limit: the array itself may then not fit in memory. */
    int rc = zolvaReaderGetReply(r, &reply);
    if (rc == ZOLVA_ERR) {
        EXPECT_TRUE(r->err == ZOLVA_ERR_OOM || r->err == ZOLVA_ERR_PROTOCOL) << r->errstr;
    } else {
        EXPECT_EQ(reply, nullptr);
    }
    zolvaReaderFree(r);
}

/* A count is only the peer's word: the largest one reserves a bounded
 * number of slots, which grow as the children really arrive. */
TEST_F(Reader, AggregateSlotsGrowAsChildrenArrive) {
    zolvaReader *r = zolvaReaderCreate();
    // Measured after the reader exists, so only what the feed allocates is counted.
    size_t before = zmalloc_used_memory();
    // Two nested arrays each claim 2147483647 children and then deliver only one.
    std::string head = "*2147483647\r\n:1\r\n*2147483647\r\n:2\r\n";
    ASSERT_EQ(zolvaReaderFeed(r, head.data(), head.size()), ZOLVA_OK);
    void *reply = nullptr;
    // Both arrays are still incomplete, so no reply comes out.
    ASSERT_EQ(zolvaReaderGetReply(r, &reply), ZOLVA_OK);
    EXPECT_EQ(reply, nullptr);
    // The huge declared counts must cost less than 1 MiB, so slots are not reserved up front for
    // the full count.
    EXPECT_LT(zmalloc_used_memory() - before, 1u << 20);
    zolvaReaderFree(r); /* frees the half-built arrays */

    /* Counts across the growth steps, complete and in order. */
    for (size_t n : {1023, 1024, 1025, 2048, 5000}) {
        std::string in = "*" + std::to_string(n) + "\r\n", want = "*[";
        for (size_t j = 0; j < n; j++) {
            in += ":" + std::to_string(j) + "\r\n";
            want += (j ? ",:" : ":") + std::to_string(j);
        }
        // The single cut at a third of the input makes the array grow across two feeds.
        FeedResult f = feedPieces(in, {in.size() / 3});
        ASSERT_EQ(f.replies, std::vector<std::string>{want + "]"}) << n;
    }
}

TEST_F(Reader, IdleBufferGivesBackLargeRoom) {
    zolvaReader *r = zolvaReaderCreate();
    // 200000 bytes, enough to grow the buffer far past maxbuf.
    std::string payload(200000, 'v');
    std::string input = "$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
    FeedResult f = feedPieces(input, {}, r);
    ASSERT_EQ(f.replies.size(), 1u);
    // The whole input was consumed.
    EXPECT_EQ(r->len, 0u);
    // Right after the reply, the grown buffer is still held.
    EXPECT_GT(sdsavail(r->buf), r->maxbuf);
    ASSERT_EQ(zolvaReaderFeed(r, "+OK\r\n", 5), ZOLVA_OK);
    // The next feed, arriving into an empty buffer, gives the extra room back and leaves at most
    // maxbuf allocated.
    EXPECT_LE(sdsalloc(r->buf), r->maxbuf);
    void *reply;
    ASSERT_EQ(zolvaReaderGetReply(r, &reply), ZOLVA_OK);
    EXPECT_EQ(describe(static_cast<zolvaReply *>(reply)), "+OK");
    freeReplyObject(reply);
    zolvaReaderFree(r);
}

/* An allocation table that counts, and fails from the n-th call on. */
struct CountingAlloc {
    // Blocks handed out and not yet freed; 0 after a run means nothing leaked.
    static inline long live = 0;
    // Incremented only while failFrom is armed, because fail() short-circuits when failFrom is
    // negative.
    static inline long calls = 0;
    // -1 disables failures. A value n lets calls 0 to n-1 succeed and fails every call from n on.
    static inline long failFrom = -1;
    // With failFrom 2, calls 0 and 1 succeed and every later call fails, so the reader must cope
    // with allocations that keep failing, not just a single one.
    static bool fail() { return failFrom >= 0 && calls++ >= failFrom; }
    static void *m(size_t n) {
        if (fail()) return nullptr;
        live++;
        return malloc(n);
    }
    static void *c(size_t a, size_t b) {
        if (fail()) return nullptr;
        live++;
        return calloc(a, b);
    }
    // Only a realloc of null is a new block. A failed realloc returns null before touching p, so
    // live is left unchanged.
    static void *r(void *p, size_t n) {
        if (fail()) return nullptr;
        if (!p) live++;
        return realloc(p, n);
    }
    static char *s(const char *p) {
        if (fail()) return nullptr;
        live++;
        return strdup(p);
    }
    // Freeing null is not counted, matching free, which ignores it.
    static void f(void *p) {
        if (p) live--;
        free(p);
    }
    static constexpr rivuverAllocFuncs table = {m, c, r, s, f};
};

TEST_F(Reader, ReplaceableAllocatorsAndOutOfMemory) {
    // The previous table is saved so the reset at the end can be checked against it.
    rivuverAllocFuncs old = rivuverSetAllocators(&CountingAlloc::table);
    CountingAlloc::live = 0;
    CountingAlloc::failFrom = -1;
    const std::string input = "*3\r\n%1\r\n$1\r\nk\r\n,1.5\r\n=7\r\ntxt:abc\r\n*2\r\n+s\r\n-e\r\n";
    // The unfailed run is the reference that a run which survives every injected failure point
    // must match.
    FeedResult ok = feedWhole(input);
    ASSERT_EQ(ok.err, 0);
    EXPECT_EQ(CountingAlloc::live, 0);

    /* Fail each allocation in turn: an "Out of memory" error, no leak. */
    bool sawSuccess = false;
    int failures = 0;
    // Runs fail allocation 0, then 1, and so on, until a run needs fewer allocations than the
    // failure point and succeeds.
    for (long n = 0; !sawSuccess; n++) {
        // The reader is created before failures are armed, so only allocations made while parsing
        // fail.
        zolvaReader *r = zolvaReaderCreate();
        ASSERT_NE(r, nullptr);
        CountingAlloc::calls = 0;
        CountingAlloc::failFrom = n;
        FeedResult f = feedPieces(input, {}, r);
        // Disarmed before freeing the reader, so cleanup itself can never be refused.
        CountingAlloc::failFrom = -1;
        if (f.err == 0) {
            EXPECT_EQ(f, ok);
            sawSuccess = true;
        } else {
            // A run with a failed allocation must end in the out-of-memory error, never in a
            // protocol error or a crash.
            EXPECT_EQ(f.err, ZOLVA_ERR_OOM);
            EXPECT_EQ(f.errstr, "Out of memory");
            failures++;
        }
        zolvaReaderFree(r);
        // Every partially built reply must be released, whichever allocation failed.
        EXPECT_EQ(CountingAlloc::live, 0) << "after failing allocation " << n;
    }
    /* One failure point per object and text of the reply. */
    EXPECT_GE(failures, 12);
    // Restores the default table after this test's swap.
    rivuverResetAllocators();
    EXPECT_EQ(rivuverAllocFns.mallocFn, old.mallocFn);
}

/* ------------------------------------------------------------------------ */
/* Formatting                                                                  */
/* ------------------------------------------------------------------------ */

std::string format(const char *fmt, ...) {
    // The variadic arguments are handed to zolvavFormatCommand through a va_list.
    va_list ap;
    va_start(ap, fmt);
    char *cmd = nullptr;
    int len = zolvavFormatCommand(&cmd, fmt, ap);
    va_end(ap);
    // A negative result becomes text such as "<-2>", so errors compare in the same table as
    // successful formats.
    if (len < 0) return "<" + std::to_string(len) + ">";
    std::string s(cmd, static_cast<size_t>(len));
    zolvaFreeCommand(cmd);
    return s;
}

/* The expected request array, spelled out independently of the library. */
std::string request(const std::vector<std::string> &args) {
    // request({"GET","k"}) is "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n": a count header, then each argument
    // as a length-prefixed bulk string.
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto &a : args) s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

using Format = RivuverMemory;

TEST_F(Format, TableOfFormats) {
    // Runs of spaces separate arguments, and leading or trailing ones are dropped. Text
    // substituted by %s stays inside one argument even when it holds spaces, so "k%s" with "a b"
    // gives "ka b". %b takes a pointer and a size_t, so a NUL may be embedded. Length modifiers
    // narrow the value the way printf does, so %hhd of 300 gives 44 and %hd of 70000 gives 4464.
    // Unsupported conversions and a trailing % make the result -2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {format("SET %s %s", "k", ""), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n"},
        {format("GET  key"), "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n"},
        {format("   GET key   "), "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n"},
        {format(""), "*0\r\n"},
        {format("%s", ""), "*1\r\n$0\r\n\r\n"},
        {format("SET %b %b", "a\0b", static_cast<size_t>(3), "x y", static_cast<size_t>(3)),
         request({"SET", std::string("a\0b", 3), "x y"})},
        {format("SET %b", "ignored", static_cast<size_t>(0)), request({"SET", ""})},
        {format("SET k%s v", "a b"), request({"SET", "ka b", "v"})},
        {format("%d %i %u %x %X %o", -5, 7, 4294967295u, 255, 255, 8),
         request({"-5", "7", "4294967295", "ff", "FF", "10"})},
        {format("%lld %llu", LLONG_MIN, ULLONG_MAX), request({"-9223372036854775808", "18446744073709551615"})},
        {format("%hhd %hd %ld %lu", 300, 70000, -1L, ULONG_MAX),
         request({"44", "4464", "-1", "18446744073709551615"})},
        {format("%5d|%-5d|%05d|%+d|% d|%#x|%.3d", 42, 42, 42, 42, 42, 255, 7),
         request({"   42|42   |00042|+42| 42|0xff|007"})},
        {format("%.2f %e %g %a %5.1f", 3.14159, 1.5, 0.0001, 1.0, 2.25),
         request({"3.14", "1.500000e+00", "0.0001", "0x1p+0", "  2.2"})},
        {format("%%"), request({"%"})},
        {format("100%% %s", "x"), request({"100%", "x"})},
        {format("%00000000005d", 7), request({"00007"})},
        /* Too long to format, but the argument is still consumed. */
        {format("A%000000000005d %s", 7, "next"), request({"A", "next"})},
        {format("INCRBYFLOAT k %.17g", 0.1), request({"INCRBYFLOAT", "k", "0.10000000000000001"})},
        {format("%q"), "<-2>"},
        {format("SET %s %q", "k"), "<-2>"},
        {format("%Lf", 1.0L), "<-2>"},
        {format("%zd", static_cast<size_t>(1)), "<-2>"},
        {format("GET %"), "<-2>"},
    };
    // The index in the trace tells which table row failed.
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(cases[i].first, cases[i].second);
    }
}

TEST_F(Format, ArgvForms) {
    // The second argument holds an embedded NUL, so only the explicit lengths keep all three
    // bytes.
    const char *argv[] = {"SET", "k\0v", ""};
    const size_t lens[] = {3, 3, 0};
    const std::string expected = request({"SET", std::string("k\0v", 3), ""});

    char *cmd;
    // The length is returned as long long.
    long long len = zolvaFormatCommandArgv(&cmd, 3, argv, lens);
    ASSERT_GT(len, 0);
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(len)), expected);
    zolvaFreeCommand(cmd);

    sds scmd;
    len = zolvaFormatSdsCommandArgv(&scmd, 3, argv, lens);
    EXPECT_EQ(std::string(scmd, sdslen(scmd)), expected);
    // The returned length equals the sds length of the built command.
    EXPECT_EQ(len, static_cast<long long>(sdslen(scmd)));
    zolvaFreeSdsCommand(scmd);

    /* Without lengths every argument is a C string. */
    len = zolvaFormatCommandArgv(&cmd, 3, argv, nullptr);
    // With no lengths, "k\0v" stops at its NUL and becomes "k".
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(len)), request({"SET", "k", ""}));
    zolvaFreeCommand(cmd);

    // Zero arguments still yield a valid empty request header.
    len = zolvaFormatCommandArgv(&cmd, 0, argv, nullptr);
    EXPECT_EQ(std::string(cmd, static_cast<size_t>(len)), "*0\r\n");
    zolvaFreeCommand(cmd);
}

/* ------------------------------------------------------------------------ */
/* A scripted peer: accepts one connection and plays a script, recording    */
/* every byte the client sends.                                              */
/* ------------------------------------------------------------------------ */

struct Step {
    // Expect reads exactly bytes.size() bytes and compares them; Send writes bytes; Close closes
    // the connection and ends the script.
    enum Kind { Expect, Send, Close } kind;
    std::string bytes;
};

Step expect(const std::string &b) { return {Step::Expect, b}; }
Step send(const std::string &b) { return {Step::Send, b}; }
Step closeConn() { return {Step::Close, ""}; }

// Binds port 0 on loopback so the kernel picks a free port, then reads the chosen port back
// through getsockname. Returns -1 if bind or listen fails.
int listenTcp(int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets a port recently used by an earlier test be bound again.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

int listenUnix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path too long for sun_path is truncated by snprintf.
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    // Removes a stale socket file, which would otherwise make bind fail.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Peer {
public:
    // The Peer does not own the listening descriptor; its creator closes it.
    explicit Peer(int listenFd) : lfd_(listenFd) {}
    // Joining here means a Peer never outlives its thread, even when a test returns early.
    ~Peer() { join(); }

    // Call at most once per Peer: assigning to a std::thread that is still joinable terminates the
    // process.
    void play(std::vector<Step> steps) {
        thread_ = std::thread([this, steps = std::move(steps)] { serve(steps); });
    }
    // received, faults and peerAddress are written by the serving thread, so read them only after
    // join.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::string received;           // every byte the client sent
    std::vector<std::string> faults; // script mismatches
    std::string peerAddress;         // the client's address, for TCP

private:
    // Accepts one connection, plays the steps in order, then reads until the client closes. Any
    // mismatch is recorded in faults instead of failing the test directly from this thread.
    void serve(const std::vector<Step> &steps) {
        pollfd p = {lfd_, POLLIN, 0};
        // Gives up after ten seconds if no client connects.
        if (poll(&p, 1, 10000) != 1) {
            faults.push_back("no connection");
            return;
        }
        sockaddr_storage ss{};
        socklen_t sslen = sizeof(ss);
        int fd = accept(lfd_, reinterpret_cast<sockaddr *>(&ss), &sslen);
        if (fd < 0) {
            faults.push_back("accept failed");
            return;
        }
        // Only IPv4 peers have their address recorded, which is what the source-address test
        // reads.
        if (ss.ss_family == AF_INET) {
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&ss)->sin_addr, buf, sizeof(buf));
            peerAddress = buf;
        }
        timeval tv = {10, 0};
        // A ten-second receive timeout makes a stalled read return an error, so the thread cannot
        // hang forever.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        for (const Step &s : steps) {
            // Closing ends the script; any later steps are ignored.
            if (s.kind == Step::Close) {
                close(fd);
                return;
            }
            if (s.kind == Step::Send) {
                // A short write is recorded but does not end the script.
                if (write(fd, s.bytes.data(), s.bytes.size()) != static_cast<ssize_t>(s.bytes.size()))
                    faults.push_back("short write");
                continue;
            }
            std::string got;
            while (got.size() < s.bytes.size()) {
                char buf[4096];
                // Reads no more than the step still needs, so bytes meant for a later step stay in
                // the socket.
                ssize_t n = read(fd, buf, std::min(sizeof(buf), s.bytes.size() - got.size()));
                // EOF, an error or the receive timeout stops reading, and the comparison below
                // then reports the shortfall.
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            // Bytes are recorded even on a mismatch, so the fault message and received agree.
            received += got;
            // A mismatch closes the connection, which the client sees as EOF.
            if (got != s.bytes) {
                faults.push_back("expected " + escape(s.bytes.data(), s.bytes.size()) + " got " +
                                 escape(got.data(), got.size()));
                close(fd);
                return;
            }
        }
        /* Keep the connection until the client closes it. */
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) received.append(buf, static_cast<size_t>(n));
        close(fd);
    }

    // Listening descriptor shared with the test, which keeps it open until the Peer is done.
    int lfd_;
    std::thread thread_;
};

/* A TCP listener on a free loopback port, with as many peers as needed. */
struct TcpServer {
    // fd stays -1 if listening fails; tests check it before use.
    TcpServer() { fd = listenTcp(&port); }
    ~TcpServer() {
        // Tests that close fd themselves set it to -1 so it is not closed twice.
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    int port = 0;
};

// describe for the void pointers the client API hands back.
std::string replyText(void *reply) { return describe(static_cast<zolvaReply *>(reply)); }

/* ------------------------------------------------------------------------ */
/* Blocking context                                                            */
/* ------------------------------------------------------------------------ */

TEST(RivuverBlocking, CommandsPipelineAndPushReplies) {
    // Each test has its own listener and peer, so scripts never interleave.
    TcpServer server;
    ASSERT_GE(server.fd, 0);
    Peer peer(server.fd);
    // The request bytes the peer must see for SET k v.
    const std::string set = request({"SET", "k", "v"});
    const std::string pipeline = request({"INCR", "n"}) + request({"GET", "k"}) + request({"MGET", "a", "b"});
    const std::string push = ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n";
    // The MGET reply is split across two writes in the middle of the array. The final GET is
    // answered with a push frame ahead of its reply.
    peer.play({expect(set), send("+OK\r\n"), expect(pipeline), send(":1\r\n$1\r\nv\r\n*2\r\n$1\r\na\r\n"),
               send("$-1\r\n"), expect(request({"GET", "k"})), send(push + "$1\r\nv\r\n")});

    // Connects by host name, so name resolution is part of the path.
    zolvaContext *c = zolvaConnect("localhost", server.port);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->err, 0) << c->errstr;
    // A context made by zolvaConnect is blocking and already connected.
    EXPECT_TRUE(c->flags & ZOLVA_BLOCK);
    EXPECT_TRUE(c->flags & ZOLVA_CONNECTED);

    void *reply = zolvaCommand(c, "SET %s %s", "k", "v");
    EXPECT_EQ(replyText(reply), "+OK");
    freeReplyObject(reply);

    // Three ways of queuing a command. All three requests go out together and the peer expects
    // them as one block.
    ASSERT_EQ(zolvaAppendCommand(c, "INCR %s", "n"), ZOLVA_OK);
    const char *argv[] = {"GET", "k"};
    ASSERT_EQ(zolvaAppendCommandArgv(c, 2, argv, nullptr), ZOLVA_OK);
    ASSERT_EQ(zolvaAppendFormattedCommand(c, request({"MGET", "a", "b"}).data(), request({"MGET", "a", "b"}).size()),
              ZOLVA_OK);
    std::vector<std::string> got;
    // Replies come back in the order the commands were queued.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(zolvaGetReply(c, &reply), ZOLVA_OK) << c->errstr;
        got.push_back(replyText(reply));
        freeReplyObject(reply);
    }
    EXPECT_EQ(got, (std::vector<std::string>{":1", "\"v\"", "*[\"a\",nil]"}));

    /* A push before the reply goes to the push callback, not to the caller. */
    static std::vector<std::string> pushes;
    pushes.clear();
    // The callback frees each push itself, so push replies belong to it.
    zolvaSetPushCallback(c, [](void *, void *r) {
        pushes.push_back(replyText(r));
        freeReplyObject(r);
    });
    // The push that precedes the reply is routed away, and the caller gets only the GET reply.
    reply = zolvaCommandArgv(c, 2, argv, nullptr);
    EXPECT_EQ(replyText(reply), "\"v\"");
    freeReplyObject(reply);
    EXPECT_EQ(pushes, std::vector<std::string>{">[\"invalidate\",*[\"k\"]]"});

    // Freeing the context closes the socket, which ends the peer's final read loop and lets join
    // return.
    zolvaFree(c);
    peer.join();
    EXPECT_TRUE(peer.faults.empty()) << peer.faults[0];
    // Exactly the four requests were sent, with nothing extra.
    EXPECT_EQ(peer.received, set + pipeline + request({"GET", "k"}));
}

TEST(RivuverBlocking, ConnectionErrors) {
    TcpServer server;
    // Takes a free port and then closes its listener, so connecting to it is refused.
    int port = server.port;
    close(server.fd);
    // Set to -1 so the destructor does not close it a second time.
    server.fd = -1;

    zolvaContext *c = zolvaConnect("127.0.0.1", port);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->err, ZOLVA_ERR_IO);
    EXPECT_STREQ(c->errstr, "Connection refused");
    zolvaFree(c);

    // The parent directory does not exist, so the connect fails with ENOENT.
    c = zolvaConnectUnix("/nonexistent-dir/zolva.sock");
    EXPECT_EQ(c->err, ZOLVA_ERR_IO);
    EXPECT_STREQ(c->errstr, "No such file or directory");
    zolvaFree(c);

    /* A documentation-range source address is not ours: the bind fails
     * before anything is sent. */
    zolvaOptions o{};
    o.type = ZOLVA_CONN_TCP;
    o.tcp.ip = "127.0.0.1";
    o.tcp.port = port;
    o.tcp.source_addr = "192.0.2.1";
    c = zolvaConnectWithOptions(&o);
    // A bind failure is a different error class from a refused connect.
    EXPECT_EQ(c->err, ZOLVA_ERR_OTHER);
    EXPECT_STREQ(c->errstr, "Can't bind socket: Cannot assign requested address");
    zolvaFree(c);
}

TEST(RivuverBlocking, SourceAddressIsBound) {
    TcpServer server;
    Peer peer(server.fd);
    peer.play({expect(request({"PING"})), send("+PONG\r\n")});
    zolvaOptions o{};
    o.type = ZOLVA_CONN_TCP;
    o.tcp.ip = "127.0.0.1";
    o.tcp.port = server.port;
    o.tcp.source_addr = "127.0.0.2";
    o.options = ZOLVA_OPT_REUSEADDR;
    zolvaContext *c = zolvaConnectWithOptions(&o);
    ASSERT_EQ(c->err, 0) << c->errstr;
    void *reply = zolvaCommand(c, "PING");
    EXPECT_EQ(replyText(reply), "+PONG");
    freeReplyObject(reply);
    zolvaFree(c);
    peer.join();
    // The peer saw the bound source, not the default 127.0.0.1.
    EXPECT_EQ(peer.peerAddress, "127.0.0.2");
}

TEST(RivuverBlocking, ReplyErrorsAreRecorded) {
    struct Case {
        std::string serverSends;
        bool closeAfter;
        int err;
        std::string errstr;
    };
    // Two cases end at EOF: nothing sent, or a bulk string cut short. The other two are protocol
    // errors, one at the top level and one inside an array.
    const std::vector<Case> cases = {
        {"", true, ZOLVA_ERR_EOF, "Server closed the connection"},
        {"$5\r\nab", true, ZOLVA_ERR_EOF, "Server closed the connection"},
        {"!oops\r\n", false, ZOLVA_ERR_PROTOCOL, "Protocol error, got \"!\" as reply type byte"},
        {"*1\r\n:x\r\n", false, ZOLVA_ERR_PROTOCOL, "Bad integer value"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(escape(k.serverSends.data(), k.serverSends.size()));
        TcpServer server;
        Peer peer(server.fd);
        std::vector<Step> steps = {expect(request({"GET", "k"}))};
        // An empty send is left out of the script, so the peer closes without writing anything.
        if (!k.serverSends.empty()) steps.push_back(send(k.serverSends));
        if (k.closeAfter) steps.push_back(closeConn());
        peer.play(steps);
        zolvaContext *c = zolvaConnect("127.0.0.1", server.port);
        ASSERT_EQ(c->err, 0) << c->errstr;
        // Any failure returns null, and the detail is in c->err and c->errstr.
        EXPECT_EQ(zolvaCommand(c, "GET k"), nullptr);
        EXPECT_EQ(c->err, k.err);
        EXPECT_EQ(std::string(c->errstr), k.errstr);
        /* The error sticks. */
        EXPECT_EQ(zolvaCommand(c, "GET k"), nullptr);
        EXPECT_EQ(c->err, k.err);
        zolvaFree(c);
        peer.join();
        EXPECT_TRUE(peer.faults.empty());
    }
}

TEST(RivuverBlocking, InvalidFormatSendsNothing) {
    TcpServer server;
    Peer peer(server.fd);
    // An empty script, so the peer only records whatever arrives until the client closes.
    peer.play({});
    zolvaContext *c = zolvaConnect("127.0.0.1", server.port);
    ASSERT_EQ(c->err, 0) << c->errstr;
    EXPECT_EQ(zolvaCommand(c, "SET %s %q", "k"), nullptr);
    EXPECT_EQ(c->err, ZOLVA_ERR_OTHER);
    EXPECT_STREQ(c->errstr, "Invalid format string");
    zolvaFree(c);
    peer.join();
    // A bad format must fail before any byte is written.
    EXPECT_EQ(peer.received, "");
}

TEST(RivuverBlocking, ReadTimeout) {
    TcpServer server;
    Peer peer(server.fd);
    // The peer reads the request and never answers.
    peer.play({expect(request({"BLPOP", "q", "0"}))});
    zolvaOptions o{};
    o.type = ZOLVA_CONN_TCP;
    o.tcp.ip = "127.0.0.1";
    o.tcp.port = server.port;
    // 50 ms command timeout.
    timeval tv = {0, 50000};
    o.command_timeout = &tv;
    zolvaContext *c = zolvaConnectWithOptions(&o);
    ASSERT_EQ(c->err, 0) << c->errstr;
    // The blocking read gives up after the command timeout.
    EXPECT_EQ(zolvaCommand(c, "BLPOP q 0"), nullptr);
    EXPECT_EQ(c->err, ZOLVA_ERR_TIMEOUT);
    EXPECT_STREQ(c->errstr, "Timeout");
    zolvaFree(c);
    peer.join();
}

TEST(RivuverBlocking, ConnectTimeout) {
    /* A listener whose queue is full and never accepted from leaves new
     * connects hanging in the handshake. */
    TcpServer server;
    // Listening again with a backlog of 0 shrinks the accept queue.
    ASSERT_EQ(listen(server.fd, 0), 0);
    std::vector<int> fillers;
    timeval tv = {0, 100000};
    bool timedOut = false;
    // At most eight attempts. Connects that succeed fill the queue and are kept open until one
    // attempt times out.
    for (int i = 0; i < 8 && !timedOut; i++) {
        zolvaContext *c = zolvaConnectWithTimeout("127.0.0.1", server.port, tv);
        if (c->err == 0) {
            // Keeps the connected socket as a filler and frees the rest of the context.
            fillers.push_back(zolvaFreeKeepFd(c));
            continue;
        }
        EXPECT_EQ(c->err, ZOLVA_ERR_TIMEOUT);
        EXPECT_STREQ(c->errstr, "Connection timed out");
        timedOut = true;
        zolvaFree(c);
    }
    for (int fd : fillers) close(fd);
    // Some kernels accept every handshake regardless of backlog, so the test skips when no attempt
    // timed out.
    if (!timedOut) GTEST_SKIP() << "the kernel accepted every handshake";
}

TEST(RivuverBlocking, UnixSocketAndReconnect) {
    // mkdtemp needs a writable array ending in XXXXXX, which it replaces in place.
    char dir[] = "/tmp/rivuver-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s.sock";
    int lfd = listenUnix(path);
    ASSERT_GE(lfd, 0);

    Peer first(lfd);
    // The first peer answers once and then closes.
    first.play({expect(request({"PING"})), send("+PONG\r\n"), closeConn()});
    timeval tv = {1, 0};
    zolvaContext *c = zolvaConnectUnixWithTimeout(path.c_str(), tv);
    ASSERT_EQ(c->err, 0) << c->errstr;
    EXPECT_EQ(c->connection_type, ZOLVA_CONN_UNIX);
    void *reply = zolvaCommand(c, "PING");
    EXPECT_EQ(replyText(reply), "+PONG");
    freeReplyObject(reply);
    /* Nothing queued: the blocking read sees the peer close. */
    EXPECT_EQ(zolvaGetReply(c, &reply), ZOLVA_ERR);
    // The close is reported as EOF, which Reconnect must clear.
    EXPECT_EQ(c->err, ZOLVA_ERR_EOF);
    first.join();

    // The second peer accepts the reconnect on the same listener.
    Peer second(lfd);
    second.play({expect(request({"ECHO", "again"})), send("$5\r\nagain\r\n")});
    // Reconnect opens a new socket to the same path and resets err to 0.
    ASSERT_EQ(zolvaReconnect(c), ZOLVA_OK) << c->errstr;
    EXPECT_EQ(c->err, 0);
    reply = zolvaCommand(c, "ECHO %s", "again");
    EXPECT_EQ(replyText(reply), "\"again\"");
    freeReplyObject(reply);
    zolvaFree(c);
    second.join();
    EXPECT_TRUE(first.faults.empty() && second.faults.empty());

    // Removes the listener, the socket file and the temporary directory, in that order.
    close(lfd);
    unlink(path.c_str());
    rmdir(dir);
}

TEST(RivuverBlocking, NonBlockingContextIsDrivenByItsOwner) {
    TcpServer server;
    Peer peer(server.fd);
    // "+PONG\r\n" arrives in two writes, so the reply may need more than one read.
    peer.play({expect(request({"PING"})), send("+PO"), send("NG\r\n")});
    zolvaContext *c = zolvaConnectNonBlock("127.0.0.1", server.port);
    ASSERT_EQ(c->err, 0) << c->errstr;
    EXPECT_FALSE(c->flags & ZOLVA_BLOCK);
    /* Non-blocking commands only queue. */
    EXPECT_EQ(zolvaCommand(c, "PING"), nullptr);
    EXPECT_EQ(c->err, 0);
    // Sentinel, to show that GetReply sets the out-parameter to null when no reply is ready.
    void *reply = reinterpret_cast<void *>(1);
    ASSERT_EQ(zolvaGetReply(c, &reply), ZOLVA_OK);
    EXPECT_EQ(reply, nullptr);

    int done = 0;
    // zolvaBufferWrite sets done once the output buffer is fully written; until then it waits for
    // writability again.
    while (!done) {
        ASSERT_GT(aeWait(c->fd, AE_WRITABLE, 10000), 0);
        ASSERT_EQ(zolvaBufferWrite(c, &done), ZOLVA_OK) << c->errstr;
    }
    // Reads whenever the socket is readable, until the second half of the reply completes it.
    while (!reply) {
        ASSERT_GT(aeWait(c->fd, AE_READABLE, 10000), 0);
        ASSERT_EQ(zolvaBufferRead(c), ZOLVA_OK) << c->errstr;
        ASSERT_EQ(zolvaGetReply(c, &reply), ZOLVA_OK);
    }
    EXPECT_EQ(replyText(reply), "+PONG");
    freeReplyObject(reply);
    zolvaFree(c);
    peer.join();
}

/* ------------------------------------------------------------------------ */
/* Async context on the event loop                                           */
/* ------------------------------------------------------------------------ */

/* What the callbacks of one test saw, in order. */
struct Log {
    // Each callback appends one line, so the whole sequence of events is compared at once.
    std::vector<std::string> lines;
    // Loop to stop from onConnect on failure and from onDisconnect.
    aeEventLoop *el = nullptr;
    // Optional per-test hook, run after the reply line is logged.
    std::function<void(zolvaAsyncContext *, const std::string &tag, void *reply)> onReply;
};

// ac->data is set to the fixture's Log in attach.
Log *logOf(const zolvaAsyncContext *ac) { return static_cast<Log *>(ac->data); }

// Status is logged. On failure the error is logged too and the loop is stopped here, since the
// refused-connect test expects no disconnect line after it.
void onConnect(const zolvaAsyncContext *ac, int status) {
    logOf(ac)->lines.push_back("connect:" + std::to_string(status));
    if (status != ZOLVA_OK) {
        logOf(ac)->lines.push_back("err:" + std::to_string(ac->err) + ":" + ac->errstr);
        aeStop(logOf(ac)->el);
    }
}

// Every disconnect stops the loop, which ends run().
void onDisconnect(const zolvaAsyncContext *ac, int status) {
    Log *log = logOf(ac);
    log->lines.push_back("disconnect:" + std::to_string(status));
    if (status != ZOLVA_OK) log->lines.push_back("err:" + std::to_string(ac->err) + ":" + ac->errstr);
    aeStop(log->el);
}

/* privdata is the tag to log under. */
void onReply(zolvaAsyncContext *ac, void *reply, void *privdata) {
    Log *log = logOf(ac);
    std::string tag = static_cast<const char *>(privdata);
    log->lines.push_back(tag + ":" + replyText(reply));
    if (log->onReply) log->onReply(ac, tag, reply);
}

class RivuverAsync : public ::testing::Test {
protected:
    void SetUp() override {
        // Room for 1024 descriptors.
        el = aeCreateEventLoop(1024);
        log.el = el;
    }
    void TearDown() override { aeDeleteEventLoop(el); }

    /* A context attached to the loop, with the logging callbacks. */
    zolvaAsyncContext *connect(int port) {
        // The context is attached to the loop before it is returned, so queued commands are sent
        // once the loop runs.
        zolvaAsyncContext *ac = zolvaAsyncConnect("127.0.0.1", port);
        return attach(ac);
    }
    zolvaAsyncContext *attach(zolvaAsyncContext *ac) {
        EXPECT_NE(ac, nullptr);
        // Set before any callback can fire, because every callback reads its Log through ac->data.
        ac->data = &log;
        EXPECT_EQ(zolvaAeAttach(el, ac), ZOLVA_OK);
        // Attaching twice and setting each callback twice are expected to be refused; each may be
        // set only once per context.
        EXPECT_EQ(zolvaAeAttach(el, ac), ZOLVA_ERR);
        EXPECT_EQ(zolvaAsyncSetConnectCallback(ac, onConnect), ZOLVA_OK);
        EXPECT_EQ(zolvaAsyncSetConnectCallback(ac, onConnect), ZOLVA_ERR);
        EXPECT_EQ(zolvaAsyncSetDisconnectCallback(ac, onDisconnect), ZOLVA_OK);
        EXPECT_EQ(zolvaAsyncSetDisconnectCallback(ac, onDisconnect), ZOLVA_ERR);
        return ac;
    }

    /* Runs until a callback stops the loop; a guard timer ends a hung test. */
    void run() {
        // The guard gives each run() ten seconds. Its flag tells a hung test apart from one that a
        // callback stopped.
        guardFired = false;
        long long id = aeCreateTimeEvent(
            el, 10000,
            [](aeEventLoop *loop, long long, void *flag) {
                *static_cast<bool *>(flag) = true;
                aeStop(loop);
                return AE_TIMER_NOMORE;
            },
            &guardFired, nullptr);
        aeMain(el);
        // A timer that fired returned AE_TIMER_NOMORE and is already gone, so only an unfired one
        // is deleted.
        if (!guardFired) aeDeleteTimeEvent(el, id);
        ASSERT_FALSE(guardFired) << "the loop never stopped";
    }

    aeEventLoop *el = nullptr;
    Log log;
    bool guardFired = false;
};

// Non-const arrays with static storage, so they pass as void * privdata and stay valid for as long
// as callbacks may run.
char tagA[] = "a", tagB[] = "b", tagC[] = "c", tagSub[] = "sub", tagPing[] = "ping";

TEST_F(RivuverAsync, RepliesInOrderThenOrderlyDisconnect) {
    TcpServer server;
    Peer peer(server.fd);
    const std::string sent = request({"SET", "a", "1"}) + request({"GET", "a"}) + request({"HGETALL", "h"});
    // The HGETALL reply is split across two writes in the middle of its map.
    peer.play({expect(sent), send("+OK\r\n$1\r\n1\r\n%1\r\n$1"), send("\r\nf\r\n$1\r\nv\r\n")});

    zolvaAsyncContext *ac = connect(server.port);
    ASSERT_EQ(ac->err, 0) << ac->errstr;
    // The async connect finishes only once the loop runs.
    EXPECT_FALSE(ac->c.flags & ZOLVA_CONNECTED);
    /* Refused without queuing anything. */
    EXPECT_EQ(zolvaAsyncCommand(ac, onReply, tagA, "GET %q"), ZOLVA_ERR);
    EXPECT_EQ(zolvaAsyncCommand(ac, onReply, tagA, "UNSUBSCRIBE ch"), ZOLVA_ERR);
    /* Queued before the connect completes. */
    EXPECT_EQ(zolvaAsyncCommand(ac, onReply, tagA, "SET %s %d", "a", 1), ZOLVA_OK);
    EXPECT_EQ(zolvaAsyncCommand(ac, onReply, tagB, "GET a"), ZOLVA_OK);
    const char *argv[] = {"HGETALL", "h"};
    EXPECT_EQ(zolvaAsyncCommandArgv(ac, onReply, tagC, 2, argv, nullptr), ZOLVA_OK);
    // On b's reply, disconnect is requested. c's reply, still pending, must arrive before the
    // disconnect callback does.
    log.onReply = [](zolvaAsyncContext *ctx, const std::string &tag, void *) {
        if (tag != "b") return;
        /* Disconnecting waits for the reply still pending, and closes
         * the door to new commands. */
        zolvaAsyncDisconnect(ctx);
        EXPECT_EQ(zolvaAsyncCommand(ctx, onReply, tagA, "PING"), ZOLVA_ERR);
    };
    run();
    peer.join();
    // Every reply is delivered in order, and the disconnect is clean, with status 0.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"connect:0", "a:+OK", "b:\"1\"", "c:%[\"f\",\"v\"]",
                                                   "disconnect:0"}));
    EXPECT_TRUE(peer.faults.empty()) << peer.faults[0];
    EXPECT_EQ(peer.received, sent);
}

TEST_F(RivuverAsync, FreeFromCallbackFailsTheRestInOrder) {
    TcpServer server;
    Peer peer(server.fd);
    const std::string sent = request({"GET", "a"}) + request({"GET", "b"}) + request({"GET", "c"});
    // Only the first GET is answered.
    peer.play({expect(sent), send("$1\r\nA\r\n")});
    zolvaAsyncContext *ac = connect(server.port);
    zolvaAsyncCommand(ac, onReply, tagA, "GET a");
    zolvaAsyncCommand(ac, onReply, tagB, "GET b");
    zolvaAsyncCommand(ac, onReply, tagC, "GET c");
    log.onReply = [](zolvaAsyncContext *ctx, const std::string &tag, void *) {
        // The free takes effect only after this callback returns. b and c then get null, and the
        // disconnect reports status 0.
        if (tag == "a") zolvaAsyncFree(ctx); /* deferred until this returns */
    };
    run();
    peer.join();
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"connect:0", "a:\"A\"", "b:null", "c:null", "disconnect:0"}));
}

TEST_F(RivuverAsync, ServerClosingFailsPendingCallbacks) {
    TcpServer server;
    Peer peer(server.fd);
    // The peer answers the first PING and then closes.
    peer.play({expect(request({"PING"}) + request({"PING"})), send("+PONG\r\n"), closeConn()});
    zolvaAsyncContext *ac = connect(server.port);
    zolvaAsyncCommand(ac, onReply, tagA, "PING");
    zolvaAsyncCommand(ac, onReply, tagB, "PING");
    run();
    peer.join();
    // b is failed with a null reply before the disconnect callback, which logs a non-zero status
    // and the EOF text.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"connect:0", "a:+PONG", "b:null", "disconnect:-1",
                                                   "err:3:Server closed the connection"}));
}

/* Bytes nobody asked for end the connection, never the process. */
TEST_F(RivuverAsync, UnsolicitedRepliesEndTheConnection) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        /* The server refusing a new connection. */
        {"-ERR max number of clients reached\r\n", "err:2:ERR max number of clients reached"},
        {"+OK\r\n", "err:4:Unexpected reply with no command pending"},
        {"!x", "err:4:Protocol error, got \"!\" as reply type byte"},
    };
    // Each case gets a fresh server, and the peer sends its bytes before any command is queued.
    for (const auto &[bytes, err] : cases) {
        SCOPED_TRACE(bytes);
        log.lines.clear();
        TcpServer server;
        Peer peer(server.fd);
        peer.play({send(bytes)});
        // The context is not kept; the test relies on the disconnect callback stopping the loop.
        connect(server.port);
        run();
        peer.join();
        // Each case logs a successful connect, then a failed disconnect with the expected error.
        EXPECT_EQ(log.lines, (std::vector<std::string>{"connect:0", "disconnect:-1", err}));
    }
}

TEST_F(RivuverAsync, RefusedConnectReportsThroughOnConnectOnly) {
    TcpServer server;
    int port = server.port;
    close(server.fd);
    server.fd = -1;
    // Connects to a port whose listener is already closed.
    zolvaAsyncContext *ac = connect(port);
    // Queued before the failure is known, this command is then failed with a null reply.
    zolvaAsyncCommand(ac, onReply, tagA, "PING");
    run();
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"connect:-1", "err:1:Connection refused", "a:null"}));
}

/* A preformatted request is the caller's bytes: a length that wraps around
 * when the terminator is added must not become a channel name to copy. */
TEST_F(RivuverAsync, FormattedRequestWithImpossibleLength) {
    TcpServer server;
    zolvaAsyncContext *ac = connect(server.port);
    // The count and the first argument are well formed; the second length is close to 2^64.
    const std::string cmd = "*2\r\n$9\r\nsubscribe\r\n$18446744073709551614\r\n";
    // Accepted as bytes to send. Freeing the context before the loop runs discards it.
    EXPECT_EQ(zolvaAsyncFormattedCommand(ac, onReply, tagSub, cmd.data(), cmd.size()), ZOLVA_OK);
    zolvaAsyncFree(ac);
}

TEST_F(RivuverAsync, SubscriptionLifecycle) {
    TcpServer server;
    Peer peer(server.fd);
    // Confirmation of the subscription to ch, followed by two messages delivered to the same
    // subscribe callback.
    const std::string subscribeConfirm = "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n";
    const std::string message = "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\nhello\r\n";
    const std::string message2 = "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$3\r\nbye\r\n";
    /* PING while subscribed answers with an array that is not a pub/sub
     * frame: it belongs to the PING. */
    peer.play({expect(request({"SUBSCRIBE", "ch"})), send(subscribeConfirm + message + message2),
               expect(request({"PING"}) + request({"UNSUBSCRIBE", "ch"})),
               send("*2\r\n$4\r\npong\r\n$0\r\n\r\n*3\r\n$11\r\nunsubscribe\r\n$2\r\nch\r\n:0\r\n"),
               expect(request({"PING"})), send("+PONG\r\n")});
    zolvaAsyncContext *ac = connect(server.port);
    ASSERT_EQ(zolvaAsyncCommand(ac, onReply, tagSub, "SUBSCRIBE %s", "ch"), ZOLVA_OK);
    // The subscribed flag is set as soon as SUBSCRIBE is queued.
    EXPECT_TRUE(ac->c.flags & ZOLVA_SUBSCRIBED);
    // A counter for the captureless hook, reset at the start of the test.
    static int subCalls;
    subCalls = 0;
    log.onReply = [](zolvaAsyncContext *ctx, const std::string &tag, void *) {
        // The second sub callback is the first message; a PING is sent from inside it.
        if (tag == "sub" && ++subCalls == 2) {
            EXPECT_EQ(zolvaAsyncCommand(ctx, onReply, tagB, "PING"), ZOLVA_OK);
        } else if (tag == "sub" && subCalls == 3) {
            EXPECT_EQ(zolvaAsyncCommand(ctx, onReply, tagSub, "UNSUBSCRIBE ch"), ZOLVA_OK);
        } else if (tag == "sub" && subCalls == 4) {
            /* Out of subscribed mode: commands have replies again. */
            EXPECT_FALSE(ctx->c.flags & ZOLVA_SUBSCRIBED);
            EXPECT_EQ(zolvaAsyncCommand(ctx, onReply, tagPing, "PING"), ZOLVA_OK);
        } else if (tag == "ping") {
            // UNSUBSCRIBE is refused once nothing is subscribed. The test then disconnects.
            EXPECT_EQ(zolvaAsyncCommand(ctx, onReply, tagSub, "UNSUBSCRIBE ch"), ZOLVA_ERR);
            zolvaAsyncDisconnect(ctx);
        }
    };
    run();
    peer.join();
    EXPECT_TRUE(peer.faults.empty()) << peer.faults[0];
    // The PING's array reply goes to b, not to the subscription callback, even though it looks
    // like an array.
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "connect:0", "sub:*[\"subscribe\",\"ch\",:1]", "sub:*[\"message\",\"ch\",\"hello\"]",
                             "sub:*[\"message\",\"ch\",\"bye\"]", "b:*[\"pong\",\"\"]",
                             "sub:*[\"unsubscribe\",\"ch\",:0]",
                             "ping:+PONG", "disconnect:0"}));
}

TEST_F(RivuverAsync, PushFramesPatternsAndCommandsWhileSubscribed) {
    TcpServer server;
    Peer peer(server.fd);
    // All three push frames come in one write: the psubscribe confirmation, a pattern message, and
    // an invalidate push that belongs to no subscription.
    peer.play({expect(request({"PSUBSCRIBE", "h*"})),
               send(">3\r\n$10\r\npsubscribe\r\n$2\r\nh*\r\n:1\r\n"
                    ">4\r\n$8\r\npmessage\r\n$2\r\nh*\r\n$5\r\nhello\r\n$1\r\nx\r\n"
                    ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n"),
               expect(request({"PING"})), send("+PONG\r\n"), expect(request({"PUNSUBSCRIBE", "h*"})),
               send(">3\r\n$12\r\npunsubscribe\r\n$2\r\nh*\r\n:0\r\n")});
    zolvaAsyncContext *ac = connect(server.port);
    // Logs pushes that match no subscription.
    zolvaAsyncSetPushCallback(ac, [](zolvaAsyncContext *ctx, void *reply) {
        logOf(ctx)->lines.push_back("push:" + replyText(reply));
    });
    ASSERT_EQ(zolvaAsyncCommand(ac, onReply, tagSub, "PSUBSCRIBE h*"), ZOLVA_OK);
    log.onReply = [](zolvaAsyncContext *ctx, const std::string &tag, void *reply) {
        std::string text = replyText(reply);
        // On the pattern message, a PING is sent while still subscribed.
        if (tag == "sub" && text.find("pmessage") != std::string::npos) {
            /* Sent while subscribed: answered in its own FIFO. */
            EXPECT_EQ(zolvaAsyncCommand(ctx, onReply, tagPing, "PING"), ZOLVA_OK);
        } else if (tag == "ping") {
            EXPECT_EQ(zolvaAsyncCommand(ctx, onReply, tagSub, "PUNSUBSCRIBE h*"), ZOLVA_OK);
        } else if (text.find("punsubscribe") != std::string::npos) {
            EXPECT_FALSE(ctx->c.flags & ZOLVA_SUBSCRIBED);
            zolvaAsyncDisconnect(ctx);
        }
    };
    run();
    peer.join();
    EXPECT_TRUE(peer.faults.empty()) << peer.faults[0];
    // The invalidate push reaches the push callback, while the subscription frames reach the sub
    // callback.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"connect:0", "sub:>[\"psubscribe\",\"h*\",:1]",
                                        "sub:>[\"pmessage\",\"h*\",\"hello\",\"x\"]",
                                        "push:>[\"invalidate\",*[\"k\"]]", "ping:+PONG",
                                        "sub:>[\"punsubscribe\",\"h*\",:0]", "disconnect:0"}));
}

TEST_F(RivuverAsync, FreeingCallsSubscriptionCallbacks) {
    TcpServer server;
    Peer peer(server.fd);
    peer.play({expect(request({"SUBSCRIBE", "x", "y"})),
               send("*3\r\n$9\r\nsubscribe\r\n$1\r\nx\r\n:1\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\ny\r\n:2\r\n")});
    zolvaAsyncContext *ac = connect(server.port);
    // One command subscribes to two channels, and each confirmation calls the same callback.
    zolvaAsyncCommand(ac, onReply, tagSub, "SUBSCRIBE x y");
    static int confirmations;
    confirmations = 0;
    // Replies that are not null are counted. Freeing after the second confirmation fails both
    // channel callbacks.
    log.onReply = [](zolvaAsyncContext *ctx, const std::string &, void *reply) {
        if (reply && ++confirmations == 2) zolvaAsyncFree(ctx);
    };
    run();
    peer.join();
    // The log holds connect, two confirmations, two null calls (one per channel) and the
    // disconnect.
    ASSERT_EQ(log.lines.size(), 6u);
    EXPECT_EQ(log.lines[3], "sub:null");
    EXPECT_EQ(log.lines[4], "sub:null");
    EXPECT_EQ(log.lines[5], "disconnect:0");
}

TEST_F(RivuverAsync, TimeoutFailsPendingCallbacksButNotAnIdleLink) {
    TcpServer server;
    Peer peer(server.fd);
    peer.play({expect(request({"BLPOP", "q", "0"}))});
    zolvaAsyncContext *ac = connect(server.port);
    // Static so the captureless timer lambdas can reach the context.
    static zolvaAsyncContext *ctx;
    ctx = ac;
    // No hook; only the logged lines matter here.
    log.onReply = nullptr;
    /* After the connect: one timeout while idle, then one with a command
     * pending. */
    aeCreateTimeEvent(
        el, 1,
        [](aeEventLoop *loop, long long, void *) {
            // Returning 1 re-arms the timer after 1 ms, so it polls until the connect completes.
            if (!(ctx->c.flags & ZOLVA_CONNECTED)) return 1;
            // A timeout with nothing pending must leave the link up and err at 0.
            zolvaAsyncHandleTimeout(ctx);
            EXPECT_EQ(ctx->err, 0);
            // Queues a BLPOP that the peer never answers, then handles a timeout 1 ms later with
            // that command pending.
            zolvaAsyncCommand(ctx, onReply, tagA, "BLPOP q 0");
            aeCreateTimeEvent(
                loop, 1,
                [](aeEventLoop *, long long, void *) {
                    zolvaAsyncHandleTimeout(ctx);
                    return AE_TIMER_NOMORE;
                },
                nullptr, nullptr);
            return AE_TIMER_NOMORE;
        },
        nullptr, nullptr);
    run();
    peer.join();
    // The pending command is failed with null, and the link is closed with a timeout error.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"connect:0", "a:null", "disconnect:-1", "err:6:Timeout"}));
}

TEST_F(RivuverAsync, UnixSocket) {
    char dir[] = "/tmp/rivuver-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/s.sock";
    int lfd = listenUnix(path);
    ASSERT_GE(lfd, 0);
    Peer peer(lfd);
    peer.play({expect(request({"PING"})), send("+PONG\r\n")});
    // Same logging setup as TCP, attached to a Unix-socket context.
    zolvaAsyncContext *ac = attach(zolvaAsyncConnectUnix(path.c_str()));
    ASSERT_EQ(ac->err, 0) << ac->errstr;
    zolvaAsyncCommand(ac, onReply, tagA, "PING");
    // Disconnects after the first reply, so run() ends through onDisconnect.
    log.onReply = [](zolvaAsyncContext *c, const std::string &, void *) { zolvaAsyncDisconnect(c); };
    run();
    peer.join();
    EXPECT_EQ(log.lines, (std::vector<std::string>{"connect:0", "a:+PONG", "disconnect:0"}));
    close(lfd);
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace

/* ---- Cluster redirections ------------------------------------------------ */

TEST(ClusterRedirect, ParsesMovedAndAskAndRejectsEverythingElse) {
    // Reply type and text in, with the expected kind, slot, host and port out.
    struct Case {
        int type;
        const char *text;
        int kind, slot;
        const char *host;
        int port;
    } cases[] = {
        {ZOLVA_REPLY_ERROR, "MOVED 3999 127.0.0.1:6381", ZOLVA_REDIRECT_MOVED, 3999, "127.0.0.1", 6381},
        {ZOLVA_REPLY_ERROR, "ASK 0 10.0.0.2:7000", ZOLVA_REDIRECT_ASK, 0, "10.0.0.2", 7000},
        {ZOLVA_REPLY_ERROR, "MOVED 16383 ::1:30001", ZOLVA_REDIRECT_MOVED, 16383, "::1", 30001},
        {ZOLVA_REPLY_STATUS, "MOVED 1 h:1", ZOLVA_REDIRECT_NONE, 0, "", 0},  /* not an error */
        {ZOLVA_REPLY_ERROR, "ERR MOVED 1 h:1", ZOLVA_REDIRECT_NONE, 0, "", 0},
        {ZOLVA_REPLY_ERROR, "MOVED 16384 h:1", ZOLVA_REDIRECT_NONE, 0, "", 0},  /* no such slot */
        {ZOLVA_REPLY_ERROR, "MOVED 12 h", ZOLVA_REDIRECT_NONE, 0, "", 0},
        {ZOLVA_REPLY_ERROR, "MOVED 12 :80", ZOLVA_REDIRECT_NONE, 0, "", 0},
        {ZOLVA_REPLY_ERROR, "MOVED 12 h:0", ZOLVA_REDIRECT_NONE, 0, "", 0},
        {ZOLVA_REPLY_ERROR, "MOVED 12 h:65536", ZOLVA_REDIRECT_NONE, 0, "", 0},
        {ZOLVA_REPLY_ERROR, "MOVED 12 h:99999999999", ZOLVA_REDIRECT_NONE, 0, "", 0},
        {ZOLVA_REPLY_ERROR, "MOVED x h:1", ZOLVA_REDIRECT_NONE, 0, "", 0},
        {ZOLVA_REPLY_ERROR, "ASK 5 h:12x", ZOLVA_REDIRECT_NONE, 0, "", 0},
    };
    for (const Case &t : cases) {
        // A reply built on the stack whose str borrows the case text; nothing here is freed.
        zolvaReply r{};
        r.type = t.type;
        r.str = const_cast<char *>(t.text);
        r.len = strlen(t.text);
        // Left uninitialised, so the check below shows that the parser writes kind even when it
        // rejects the text.
        zolvaRedirect to;
        EXPECT_EQ(zolvaParseRedirect(&r, &to), t.kind) << t.text;
        EXPECT_EQ(to.kind, t.kind) << t.text;
        // Slot, host and port are only checked for accepted redirects.
        if (t.kind == ZOLVA_REDIRECT_NONE) continue;
        EXPECT_EQ(to.slot, t.slot) << t.text;
        EXPECT_STREQ(to.host, t.host) << t.text;
        EXPECT_EQ(to.port, t.port) << t.text;
    }
    /* A host longer than the buffer is refused, never truncated. */
    std::string longhost = "MOVED 1 " + std::string(300, 'h') + ":80";
    zolvaReply r{};
    r.type = ZOLVA_REPLY_ERROR;
    r.str = longhost.data();
    r.len = longhost.size();
    zolvaRedirect to;
    EXPECT_EQ(zolvaParseRedirect(&r, &to), ZOLVA_REDIRECT_NONE);
    // Only the text inside the first braces is hashed, so "{user1}:a" maps to the same slot as
    // "user1".
    EXPECT_EQ(zolvaKeyHashSlot("{user1}:a", 9), zolvaKeyHashSlot("user1", 5));
}
