/*
 * Tests the benchmark tool's helpers without a server: command-line parsing into zbOptions,
 * comma-separated test lists, random-key marks in prebuilt requests, the latency histogram, and
 * the resumable reply scanner. The parse helper adds a program name in front of the arguments and
 * keeps the argument strings inside its result, because the parsed options point into them. The
 * histogram tests compare percentiles against exact sorted samples. The scanner tests feed every
 * prefix of each reply to show that it reports incomplete until the last byte arrives.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "../../../bench/zolva-benchmark-util.h"

namespace {

/* ------------------------------------------------------------------ options */

struct ParseResult {
    int rc;
    zbOptions o;
    std::string err;
    std::vector<std::string> args; /* o points into these */
    std::vector<char *> argv;
};

ParseResult parse(const std::vector<std::string> &args) {
    ParseResult r;
    r.args = args;
    r.args.insert(r.args.begin(), "zolva-benchmark");
    // The argv entries point into the strings of r.args, so r.args must not be resized or
    // reassigned after this loop.
    for (std::string &a : r.args) r.argv.push_back(a.data());
    // err starts empty, so a successful parse leaves r.err empty; the Rejected test relies on
    // errors filling it.
    char err[256] = "";
    r.rc = zbParseOptions(static_cast<int>(r.argv.size()), r.argv.data(), &r.o, err, sizeof(err));
    r.err = err;
    return r;
}

TEST(ZbenchOptions, ValuesAndFlags) {
    // Every value option and flag in one call, including -3 for proto3; cmdargc stays 0 because no
    // command words follow.
    auto r = parse({"-h", "example", "-p", "7000", "-c", "8", "-n", "1000", "-d", "0", "-P", "16", "-r", "1000000",
                    "-3", "--threads", "2", "-t", "set,get", "-q", "--csv", "-l", "-a", "pw", "--user", "u"});
    ASSERT_EQ(r.rc, ZB_PARSE_OK) << r.err;
    EXPECT_STREQ(r.o.host, "example");
    EXPECT_EQ(r.o.port, 7000);
    EXPECT_EQ(r.o.clients, 8);
    EXPECT_EQ(r.o.requests, 1000);
    EXPECT_EQ(r.o.datasize, 0);
    EXPECT_EQ(r.o.pipeline, 16);
    EXPECT_EQ(r.o.keyspace, 1000000);
    EXPECT_TRUE(r.o.proto3 && r.o.quiet && r.o.csv && r.o.loop);
    EXPECT_EQ(r.o.threads, 2);
    EXPECT_STREQ(r.o.tests, "set,get");
    EXPECT_STREQ(r.o.password, "pw");
    EXPECT_STREQ(r.o.user, "u");
    EXPECT_EQ(r.o.cmdargc, 0);

    // With no arguments the defaults apply: 50 clients, 100000 requests, 3-byte values, no
    // pipelining and no keyspace.
    auto d = parse({});
    ASSERT_EQ(d.rc, ZB_PARSE_OK);
    EXPECT_EQ(d.o.clients, 50);
    EXPECT_EQ(d.o.requests, 100000);
    EXPECT_EQ(d.o.datasize, 3);
    EXPECT_EQ(d.o.pipeline, 1);
    EXPECT_EQ(d.o.keyspace, 0);
}

TEST(ZbenchOptions, CustomCommand) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> cmd;
        long long requests;
    } cases[] = {
        {{"-n", "5", "--", "SET", "k:__rand_int__", "v"}, {"SET", "k:__rand_int__", "v"}, 5},
        {{"-n", "5", "SET", "k", "-v"}, {"SET", "k", "-v"}, 5}, /* options end at the first word */
        {{"--", "-weird", "x"}, {"-weird", "x"}, 100000},
        {{"-q", "--"}, {}, 100000},
    };
    // "--" ends the options; so does the first non-option word, which is why "-v" lands in the
    // command. A word starting with a dash after "--" is taken literally, and a bare "--" gives an
    // empty command with the default request count.
    for (const Case &c : cases) {
        auto r = parse(c.args);
        ASSERT_EQ(r.rc, ZB_PARSE_OK) << r.err;
        std::vector<std::string> got(r.o.cmdargv, r.o.cmdargv + r.o.cmdargc);
        EXPECT_EQ(got, c.cmd);
        EXPECT_EQ(r.o.requests, c.requests);
    }
}

TEST(ZbenchOptions, Rejected) {
    // Unknown options, missing or empty values, non-numeric or suffixed numbers, and out-of-range
    // values must all return ZB_PARSE_ERR with a message.
    const std::vector<std::string> bad[] = {
        {"-x"}, {"-c"}, {"-c", "0"}, {"-c", "abc"}, {"-n", "10k"}, {"-P", "-1"}, {"-p", "65536"},
        {"-r", "1000000000001"}, {"-d", ""}, {"--threads", "0"}, {"--user", "u"}, {"--port", "1"},
    };
    for (const auto &args : bad) {
        auto r = parse(args);
        EXPECT_EQ(r.rc, ZB_PARSE_ERR) << args[0];
        EXPECT_FALSE(r.err.empty());
    }
    // --help yields ZB_PARSE_HELP even when it comes after another flag.
    EXPECT_EQ(parse({"-q", "--help"}).rc, ZB_PARSE_HELP);
}

/* --------------------------------------------------------------- test lists */

TEST(ZbenchLists, MatchAndUnknown) {
    // Matching ignores case and the spaces around entries, and compares whole entries only, so
    // "SE" and "lrange_1000" do not match; an empty list matches nothing.
    EXPECT_TRUE(zbListHas("set,get", "GET"));
    EXPECT_TRUE(zbListHas("Set , lrange_100", "LRANGE_100"));
    EXPECT_FALSE(zbListHas("lrange_1000", "LRANGE_100"));
    EXPECT_FALSE(zbListHas("set,get", "SE"));
    EXPECT_FALSE(zbListHas("", "SET"));

    const char *names[] = {"SET", "GET", "LRANGE_100"};
    char bad[32];
    // Empty entries between commas are skipped; on an unknown entry its text is copied into bad.
    EXPECT_FALSE(zbListUnknown("set, GET,,lrange_100", names, 3, bad, sizeof(bad)));
    EXPECT_TRUE(zbListUnknown("set,gets,get", names, 3, bad, sizeof(bad)));
    EXPECT_STREQ(bad, "gets");
}

/* -------------------------------------------------------------- random keys */

TEST(ZbenchRandom, MarksArePatchedInPlace) {
    std::string cmd = "*3\r\n$3\r\nSET\r\n$16\r\nkey:__rand_int__\r\n$24\r\n__rand_int____rand_int__\r\n";
    size_t pos[4];
    // Three marks: one inside the key and two back to back in the value. With a null array and a
    // capacity of 0 the function still returns the count.
    ASSERT_EQ(zbFindRandMarks(cmd.data(), cmd.size(), pos, 4), 3u);
    EXPECT_EQ(zbFindRandMarks(cmd.data(), cmd.size(), nullptr, 0), 3u);
    const uint64_t values[] = {0, 42, 999999999999ULL};
    // Each mark is overwritten with a 12-digit zero-padded decimal, e.g. 42 becomes 000000000042,
    // so lengths and the RESP $ headers stay valid.
    for (int i = 0; i < 3; i++) zbWriteRandKey(&cmd[pos[i]], values[i]);
    EXPECT_EQ(cmd, "*3\r\n$3\r\nSET\r\n$16\r\nkey:000000000000\r\n$24\r\n000000000042999999999999\r\n");

    uint64_t state = 12345;
    // A fixed seed makes the run repeatable; with n = 7, 10000 draws must reach 6.
    for (uint64_t n : {1ULL, 7ULL, 1000000ULL, 999999999999ULL}) {
        uint64_t seenMax = 0;
        for (int i = 0; i < 10000; i++) {
            uint64_t v = zbRandBelow(&state, n);
            ASSERT_LT(v, n);
            seenMax = std::max(seenMax, v);
        }
        if (n == 7) {
            EXPECT_EQ(seenMax, 6u);
        }
    }
}

TEST(ZbenchRandom, FirstKeyOfARequest) {
    struct Case {
        std::string req;
        bool found;
        std::string key;
    } cases[] = {
        {"*3\r\n$3\r\nSET\r\n$16\r\nkey:__rand_int__\r\n$1\r\nx\r\n", true, "key:__rand_int__"},
        {"*2\r\n$3\r\nGET\r\n$0\r\n\r\n", true, ""},
        {"*1\r\n$4\r\nPING\r\n", false, ""},
        {"PING\r\n", false, ""},
        {"*2\r\n$3\r\nGET\r\n$9\r\nshort\r\n", false, ""},  /* length past the end */
        {"*2\r\n$-1\r\n$1\r\nk\r\n", false, ""},
    };
    // Only the first argument after the command counts as the key; an empty bulk string is still a
    // key, while inline requests, bad lengths and a null bulk yield none.
    for (const Case &t : cases) {
        size_t off = 0, len = 0;
        EXPECT_EQ(zbFirstKeySpan(t.req.data(), t.req.size(), &off, &len), t.found) << t.req;
        if (t.found) {
            EXPECT_EQ(t.req.substr(off, len), t.key);
        }
    }
    char err[128];
    zbOptions o;
    const char *argv[] = {"zolva-benchmark", "--cluster", "-s", "/tmp/x.sock"};
    // --cluster together with a -s socket path is rejected by the parser.
    EXPECT_EQ(zbParseOptions(4, const_cast<char **>(argv), &o, err, sizeof(err)), ZB_PARSE_ERR);
}

/* ---------------------------------------------------------------- histogram */

TEST(ZbenchHistogram, BucketsCoverEveryValueInOrder) {
    uint64_t prevLow = 0;
    // Bucket 0 is skipped. For each later bucket, low rises strictly, both ends map back to the
    // bucket, and the width is at most low/127 + 1, e.g. low 12700 allows a width of up to 101.
    for (int i = 1; i < ZB_HIST_BUCKETS; i++) {
        uint64_t width, low = zbHistLow(i, &width);
        ASSERT_GT(low, prevLow);
        ASSERT_EQ(zbHistIndex(low), i);
        ASSERT_EQ(zbHistIndex(low + width - 1), i);
        ASSERT_LE(static_cast<double>(width), static_cast<double>(low) / 127.0 + 1);
        prevLow = low;
    }
    // Values past the last bucket are clamped into it.
    EXPECT_EQ(zbHistIndex(UINT64_MAX), ZB_HIST_BUCKETS - 1);
}

TEST(ZbenchHistogram, PercentilesAgainstSortedSamples) {
    std::mt19937_64 rng(7);
    std::lognormal_distribution<double> dist(11.0, 1.5); /* ~60 us median, long tail */
    zbHistogram *a = new zbHistogram, *b = new zbHistogram;
    zbHistReset(a);
    zbHistReset(b);
    std::vector<uint64_t> all;
    for (int i = 0; i < 200000; i++) {
        uint64_t v = static_cast<uint64_t>(dist(rng));
        // Samples go to a and b in a 2:1 ratio, so the merge must add counts and combine min and
        // max.
        zbHistRecord(i % 3 ? a : b, v);
        all.push_back(v);
    }
    zbHistMerge(a, b);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(a->count, all.size());
    EXPECT_EQ(a->min, all.front());
    EXPECT_EQ(a->max, all.back());
    for (double q : {0.0, 1.0, 50.0, 95.0, 99.0, 99.9, 100.0}) {
        // Nearest rank: with 200000 samples, q = 50 gives rank 100000; q = 0 is clamped to rank 1.
        size_t rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(q / 100 * all.size())));
        double want = static_cast<double>(all[rank - 1]);
        // The 0.8% tolerance plus 1 follows from the bucket width bound checked above.
        EXPECT_NEAR(static_cast<double>(zbHistPercentile(a, q)), want, want * 0.008 + 1) << q;
    }
    zbHistogram *e = b;
    // b is reused after the merge: an empty histogram reports 0, and a single sample is reported
    // exactly.
    zbHistReset(e);
    EXPECT_EQ(zbHistPercentile(e, 50), 0u);
    zbHistRecord(e, 5);
    EXPECT_EQ(zbHistPercentile(e, 99), 5u);
    delete a;
    delete b;
}

/* ----------------------------------------------------------- reply scanning */

TEST(ZbenchScan, CompleteRepliesAtEveryPrefix) {
    const std::string replies[] = {
        "+OK\r\n",
        "-ERR unknown command 'X'\r\n",
        ":-12\r\n",
        "$3\r\nxyz\r\n",
        "$0\r\n\r\n",
        "$-1\r\n",
        "$4\r\na\r\nb\r\n", /* bulk data may hold CR LF */
        "*-1\r\n",
        "*0\r\n",
        "*3\r\n$1\r\na\r\n*2\r\n:1\r\n$-1\r\n+x\r\n",
        "%2\r\n+a\r\n:1\r\n+b\r\n*1\r\n_\r\n",
        "~2\r\n,1.5\r\n#t\r\n",
        ">3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$2\r\nhi\r\n",
        "=7\r\ntxt:abc\r\n",
        "!5\r\nERR x\r\n",
        "(123456789012345678901234567890\r\n",
        "|1\r\n+key\r\n+val\r\n:7\r\n",
    };
    for (const std::string &r : replies) {
        /* Every strict prefix is incomplete, fed at once or resumed byte by byte. */
        for (size_t cut = 0; cut < r.size(); cut++) {
            zbScanState st{};
            ASSERT_EQ(zbScanReply(r.data(), cut, &st), 0) << r << " cut " << cut;
        }
        zbScanState st{};
        int rc = 0;
        // The same state is resumed as the buffer grows one byte at a time; it may report complete
        // only at the full length.
        for (size_t have = 1; have <= r.size(); have++) {
            rc = zbScanReply(r.data(), have, &st);
            ASSERT_GE(rc, 0) << r;
            if (rc) {
                ASSERT_EQ(have, r.size()) << r;
                break;
            }
        }
        ASSERT_EQ(rc, 1) << r;
        EXPECT_EQ(st.pos, r.size()) << r;
        /* Followed by more replies: only the first is consumed. */
        std::string two = r + "+NEXT\r\n";
        zbScanState st2{};
        ASSERT_EQ(zbScanReply(two.data(), two.size(), &st2), 1);
        EXPECT_EQ(st2.pos, r.size()) << r;
    }
}

TEST(ZbenchScan, Malformed) {
    // Each of these must return -1 rather than 0, so the caller does not wait for bytes that would
    // never make the reply valid.
    const std::string bad[] = {
        "?x\r\n", "+OK\rX", "$x\r\n", "$-2\r\n", "$3\r\nabcd\r\n", "*-5\r\n", "*\r\n", "$99999999999999\r\n",
        "|-1\r\n", "!-1\r\n", /* the caller would take the text of a null error */
    };
    for (const std::string &r : bad) {
        zbScanState st{};
        EXPECT_EQ(zbScanReply(r.data(), r.size(), &st), -1) << r;
    }
}

} // namespace
