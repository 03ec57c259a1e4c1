/*
 * Checks the listpack byte format and its editing functions against exact bytes and a vector
 * model. A listpack is one block: a 4-byte total size, a 2-byte element count, the entries, and a
 * 0xFF end byte. Each entry holds an encoding byte, its data, and a trailing backlen giving the
 * entry's size so the list can be walked from the end. expectModel ties the readers together: deep
 * validation, forward and backward walks, and positive and negative seeks must all agree with the
 * model. The random-edit test runs it after mixed inserts, replaces and deletes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/listpack.h"
#include "base/zmalloc.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Views the string's bytes as unsigned without copying; the pointer is valid only as long as s is.
const unsigned char *u(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

unsigned char *append(unsigned char *lp, const std::string &s) {
    return lpAppend(lp, u(s), static_cast<uint32_t>(s.size()));
}

// lpGet returns either a pointer to a stored string or the integer written as text into buf, and
// len is the byte length in both cases.
std::string entryText(unsigned char *p) {
    unsigned char buf[LP_INTBUF_SIZE];
    int64_t len;
    unsigned char *s = lpGet(p, &len, buf);
    return std::string(reinterpret_cast<char *>(s), static_cast<size_t>(len));
}

std::vector<std::string> forward(unsigned char *lp) {
    std::vector<std::string> out;
    for (unsigned char *p = lpFirst(lp); p; p = lpNext(lp, p)) out.push_back(entryText(p));
    return out;
}

std::vector<std::string> backward(unsigned char *lp) {
    std::vector<std::string> out;
    for (unsigned char *p = lpLast(lp); p; p = lpPrev(lp, p)) out.push_back(entryText(p));
    // Reversed so that a correct backward walk compares equal to the forward order.
    std::reverse(out.begin(), out.end());
    return out;
}

bool deepValid(unsigned char *lp, size_t size) { return lpValidateIntegrity(lp, size, 1, nullptr, nullptr) == 1; }

/* The whole contract at once: the block validates deeply, reads the same
 * forwards, backwards and by index (from both ends) as the model. */
void expectModel(unsigned char *lp, const std::vector<std::string> &model) {
    ASSERT_TRUE(deepValid(lp, lpBytes(lp)));
    ASSERT_EQ(lpLength(lp), model.size());
    ASSERT_EQ(forward(lp), model);
    ASSERT_EQ(backward(lp), model);
    long n = static_cast<long>(model.size());
    for (long i = 0; i < n; i++) {
        ASSERT_EQ(entryText(lpSeek(lp, i)), model[i]) << i;
        // i - n names the same element from the end: with n = 3, index 0 is also -3.
        ASSERT_EQ(entryText(lpSeek(lp, i - n)), model[i]) << i - n;
    }
    // One past either end must find nothing.
    EXPECT_EQ(lpSeek(lp, n), nullptr);
    EXPECT_EQ(lpSeek(lp, -n - 1), nullptr);
}

} // namespace

TEST(Listpack, EmptyIsSevenBytes) {
    unsigned char *lp = lpNew(0);
    // The total size 7 in four little-endian bytes, the count 0 in two, then the 0xFF end byte.
    EXPECT_EQ(Bytes(lp, lp + lpBytes(lp)), (Bytes{0x07, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(lpFirst(lp), nullptr);
    EXPECT_EQ(lpLast(lp), nullptr);
    EXPECT_EQ(lpLength(lp), 0u);
    EXPECT_EQ(lpSeek(lp, -1), nullptr);
    lpFree(lp);
}

/* The stored format, byte for byte: encoding first byte, entry size without
 * the backlen, backlen size, and whether the value comes back as an integer. */
TEST(Listpack, EncodingOfEachForm) {
    struct Case {
        std::string value;
        unsigned char first;
        size_t entry, backlen;
        bool integer;
    };
    // Integers take the smallest form that fits: 0..127 in the first byte, -4096..4095 in two
    // bytes, then the 16-, 24-, 32- and 64-bit forms led by 0xF1..0xF4. Text that is not the
    // canonical form of an int64, such as "007", "+5", "-0" or a value just past INT64_MAX, stays
    // a string. Strings up to 63 bytes have a one-byte header, up to 4095 a two-byte header, and
    // longer ones a five-byte header, so 4096 bytes give an entry of 4101. A 127-byte entry still
    // fits a one-byte backlen; a 128-byte entry needs two.
    const std::vector<Case> cases = {
        {"0", 0x00, 1, 1, true},
        {"127", 0x7F, 1, 1, true},
        {"128", 0xC0, 2, 1, true},
        {"-1", 0xDF, 2, 1, true},
        {"4095", 0xCF, 2, 1, true},
        {"-4096", 0xD0, 2, 1, true},
        {"4096", 0xF1, 3, 1, true},
        {"-32768", 0xF1, 3, 1, true},
        {"32768", 0xF2, 4, 1, true},
        {"-8388608", 0xF2, 4, 1, true},
        {"8388608", 0xF3, 5, 1, true},
        {"-2147483648", 0xF3, 5, 1, true},
        {"2147483648", 0xF4, 9, 1, true},
        {"9223372036854775807", 0xF4, 9, 1, true},
        {"-9223372036854775808", 0xF4, 9, 1, true},
        {"9223372036854775808", 0x80 | 19, 20, 1, false},
        {"007", 0x83, 4, 1, false},
        {"+5", 0x82, 3, 1, false},
        {"-0", 0x82, 3, 1, false},
        {"", 0x80, 1, 1, false},
        {std::string(63, 'a'), 0xBF, 64, 1, false},
        {std::string(64, 'a'), 0xE0, 66, 1, false},
        {std::string(125, 'a'), 0xE0, 127, 1, false},
        {std::string(126, 'a'), 0xE0, 128, 2, false},
        {std::string(4095, 'a'), 0xEF, 4097, 2, false},
        {std::string(4096, 'a'), 0xF0, 4101, 2, false},
        {std::string(16378, 'a'), 0xF0, 16383, 3, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value.size() > 24 ? std::to_string(c.value.size()) + " bytes" : c.value);
        unsigned char *lp = append(lpNew(0), c.value);
        // The block size is the header plus entry, backlen and end byte; for "0" that is 6 + 1 + 1
        // + 1 = 9.
        EXPECT_EQ(lpBytes(lp), LP_HDR_SIZE + c.entry + c.backlen + 1);
        unsigned char *p = lpFirst(lp);
        EXPECT_EQ(p[0], c.first);
        int64_t v;
        // With a null buffer, lpGet returns null for an integer entry, so the result tells the two
        // kinds apart.
        unsigned char *s = lpGet(p, &v, nullptr);
        EXPECT_EQ(s == nullptr, c.integer);
        EXPECT_EQ(entryText(p), c.value);
        expectModel(lp, {c.value});
        lpFree(lp);
    }
}

TEST(Listpack, BacklenBytesReadRightToLeft) {
    /* "127": 0x7F then backlen 0x01. A 4096-byte string: 4101 = 32*128 + 5. */
    unsigned char *lp = append(lpNew(0), "127");
    EXPECT_EQ(Bytes(lp + LP_HDR_SIZE, lp + lpBytes(lp)), (Bytes{0x7F, 0x01, 0xFF}));
    lpFree(lp);
    lp = append(lpNew(0), std::string(4096, 'x'));
    size_t end = lpBytes(lp) - 1;
    // Reading leftward from the end byte, the first backlen byte, 5|128, gives the low 7 bits and
    // sets its high bit to say more follow. The next byte, 32, gives the next 7 bits: 5 + 32*128 =
    // 4101.
    EXPECT_EQ(lp[end - 2], 32);
    EXPECT_EQ(lp[end - 1], 5 | 128);
    lpFree(lp);
}

TEST(Listpack, StringToInt64IsCanonical) {
    struct Case {
        const char *s;
        bool ok;
        int64_t v;
    };
    const Case cases[] = {{"0", true, 0},      {"-1", true, -1},   {"123", true, 123}, {"-0", false, 0},
                          {"01", false, 0},    {"+1", false, 0},   {"", false, 0},     {"-", false, 0},
                          {" 1", false, 0},    {"1 ", false, 0},   {"1a", false, 0},
                          {"9223372036854775807", true, INT64_MAX},
                          {"-9223372036854775808", true, INT64_MIN},
                          {"9223372036854775808", false, 0},
                          {"-9223372036854775809", false, 0},
                          {"99999999999999999999", false, 0}};
    for (const auto &c : cases) {
        // Preset to 42; v is compared only for successful parses, so nothing depends on what a
        // refused parse leaves in it.
        int64_t v = 42;
        EXPECT_EQ(lpStringToInt64(c.s, strlen(c.s), &v) == 1, c.ok) << c.s;
        if (c.ok) {
            EXPECT_EQ(v, c.v) << c.s;
        }
    }
}

/* Random inserts before/after/replace and deletes at random positions, with
 * values of every integer width and string size class, against a vector. */
TEST(Listpack, RandomEditsMatchVectorModel) {
    std::mt19937_64 rng(20261213);
    auto randomValue = [&]() -> std::string {
        // Each bound is the top of one integer width; -v - 1 maps 0..b-1 onto -1..-b, so negative
        // values of each width appear too.
        static const long long bounds[] = {127, 4095, 32767, 8388607, 2147483647LL, INT64_MAX};
        switch (rng() % 8) {
        // Lengths 0..69 cross the 63/64 boundary between one- and two-byte string headers, and
        // case 1's 60..4259 crosses the 4095/4096 boundary.
        case 0: return std::string(rng() % 70, 'a' + static_cast<char>(rng() % 26));
        case 1: return std::string(60 + rng() % 4200, 'z');
        // A leading zero keeps the text a string, including "00" when the draw is 0.
        case 2: return "0" + std::to_string(rng() % 100); /* leading zero: a string */
        default: {
            long long b = bounds[rng() % 6];
            long long v = static_cast<long long>(rng() % static_cast<unsigned long long>(b));
            if (rng() % 2) v = -v - 1;
            return std::to_string(v);
        }
        }
    };

    for (int round = 0; round < 20; round++) {
        // A random initial capacity means the appends start from different amounts of spare room.
        unsigned char *lp = lpNew(rng() % 64);
        std::vector<std::string> model;
        for (int step = 0; step < 150; step++) {
            unsigned op = rng() % 10;
            if (model.empty() || op < 4) {
                std::string v = randomValue();
                lp = append(lp, v);
                model.push_back(v);
            } else if (op < 7) {
                size_t i = rng() % model.size();
                // The model update below treats LP_BEFORE and LP_AFTER as inserts and any other
                // mode as replacing the entry in place.
                int where = static_cast<int>(rng() % 3);
                std::string v = randomValue();
                unsigned char *newp = nullptr;
                // lpSeek runs on the current block because an earlier edit may have moved it; newp
                // comes back pointing at the written entry.
                lp = lpInsert(lp, u(v), static_cast<uint32_t>(v.size()), lpSeek(lp, static_cast<long>(i)), where, &newp);
                ASSERT_NE(lp, nullptr);
                ASSERT_EQ(entryText(newp), v);
                if (where == LP_BEFORE)
                    model.insert(model.begin() + static_cast<long>(i), v);
                else if (where == LP_AFTER)
                    model.insert(model.begin() + static_cast<long>(i) + 1, v);
                else
                    model[i] = v;
            } else {
                size_t i = rng() % model.size();
                unsigned char *next = nullptr;
                // next is set to the entry that moved into the deleted one's place, or to null
                // when the last entry was deleted.
                lp = lpDelete(lp, lpSeek(lp, static_cast<long>(i)), &next);
                model.erase(model.begin() + static_cast<long>(i));
                if (i < model.size())
                    ASSERT_EQ(entryText(next), model[i]);
                else
                    ASSERT_EQ(next, nullptr);
            }
        }
        expectModel(lp, model);
        // Shrinking must keep the content, so the model is checked again on the block, which may
        // have moved.
        lp = lpShrinkToFit(lp);
        expectModel(lp, model);
        lpFree(lp);
    }
}

TEST(Listpack, CountSaturatesAndIsRestoredByLength) {
    unsigned char *lp = lpNew(1 << 18); /* room for all: no reallocation per append */
    for (int i = 0; i < 65535; i++) lp = lpAppendInteger(lp, i % 200);
    // Bytes 4-5 hold the little-endian count, and 65535 entries fill it exactly.
    EXPECT_EQ(lp[4] | (lp[5] << 8), 65535);
    EXPECT_EQ(lpLength(lp), 65535u);
    // The last index, 65534, holds 65534 % 200 = 134.
    EXPECT_EQ(entryText(lpSeek(lp, -1)), std::to_string(65534 % 200));
    EXPECT_EQ(entryText(lpSeek(lp, 1000)), std::to_string(1000 % 200));
    lp = lpDelete(lp, lpFirst(lp), nullptr);
    // After the delete, the stored count stays at 65535, the unknown marker. lpLength then walks
    // the entries, returns 65534 and writes that back, as the next check shows.
    EXPECT_EQ(lp[4] | (lp[5] << 8), 65535);
    EXPECT_EQ(lpLength(lp), 65534u);
    EXPECT_EQ(lp[4] | (lp[5] << 8), 65534);
    EXPECT_TRUE(deepValid(lp, lpBytes(lp)));
    lpFree(lp);
}

TEST(Listpack, ReplaceIntegerKeepsCount) {
    unsigned char *lp = lpNew(0);
    lp = lpAppendInteger(lp, 5);
    lp = lpAppendInteger(lp, 6);
    unsigned char *p = lpFirst(lp);
    // p is passed by address and comes back pointing at the replaced entry in the block, which may
    // have moved; the read below relies on this.
    lp = lpReplaceInteger(lp, &p, 1LL << 40);
    expectModel(lp, {std::to_string(1LL << 40), "6"});
    long long v;
    ASSERT_TRUE(lpGetIntegerValue(p, &v));
    EXPECT_EQ(v, 1LL << 40);
    lpFree(lp);
}

/* Each corruption of a valid block is refused by the deep check (and the
 * shallow one where the header or end byte is wrong). */
TEST(Listpack, DeepValidationRefusesCorruption) {
    unsigned char *lp = lpNew(0);
    lp = append(lp, "hello");
    lp = lpAppendInteger(lp, 1000);
    lp = append(lp, std::string(200, 'q'));
    // Three entries: "hello" (one header byte plus 5), the integer 1000, and a 200-byte string.
    const Bytes good(lp, lp + lpBytes(lp));
    lpFree(lp);
    ASSERT_TRUE(deepValid(const_cast<unsigned char *>(good.data()), good.size()));

    struct Case {
        const char *what;
        std::function<void(Bytes &)> corrupt;
        bool shallow_refuses;
    };
    // "hello" takes the bytes from LP_HDR_SIZE to LP_HDR_SIZE+5, so its backlen sits at
    // LP_HDR_SIZE+6. A count of 2 is neither the real 3 nor 65535. A first byte of 0xBF claims a
    // 63-byte string that runs past the block. The shallow check is expected to catch only the
    // total-size, end-byte and length corruptions.
    const std::vector<Case> cases = {
        {"count neither real nor unknown", [](Bytes &b) { b[4] = 2; }, false},
        {"trailing bytes after the end byte",
         [](Bytes &b) {
             b.insert(b.end() - 1, 0xFF);
             // Adding a byte before the end byte and raising the total keeps the header
             // consistent, so only entry parsing can notice the extra 0xFF.
             b[0]++;
         },
         false},
        {"backlen off by one", [](Bytes &b) { b[LP_HDR_SIZE + 6]++; }, false},
        {"invalid encoding byte", [](Bytes &b) { b[LP_HDR_SIZE] = 0xF7; }, false},
        {"string length past the end", [](Bytes &b) { b[LP_HDR_SIZE] = 0xBF; }, false},
        {"total bytes wrong", [](Bytes &b) { b[0]--; }, true},
        {"no end byte", [](Bytes &b) { b.back() = 0; }, true},
        {"too short", [](Bytes &b) { b.resize(6); }, true},
    };
    for (const auto &c : cases) {
        Bytes b = good;
        c.corrupt(b);
        EXPECT_FALSE(lpValidateIntegrity(b.data(), b.size(), 1, nullptr, nullptr)) << c.what;
        if (c.shallow_refuses) {
            EXPECT_FALSE(lpValidateIntegrity(b.data(), b.size(), 0, nullptr, nullptr)) << c.what;
        }
    }

    /* Unknown count (65535) is accepted, and every truncation is refused. */
    Bytes unknown = good;
    unknown[4] = unknown[5] = 0xFF;
    EXPECT_TRUE(deepValid(unknown.data(), unknown.size()));
    // Every prefix is tried, from 0 bytes up to one byte short of the whole block.
    for (size_t n = 0; n < good.size(); n++) {
        Bytes t(good.begin(), good.begin() + static_cast<long>(n));
        if (n >= 4) {
            // Once a prefix holds the size field, its total is rewritten to n, so the size matches
            // and only the missing tail can give it away.
            t[0] = n & 0xff;
            t[1] = (n >> 8) & 0xff;
        }
        t.push_back(0); /* room so a refused header read stays in the vector */
        EXPECT_FALSE(lpValidateIntegrity(t.data(), n, 1, nullptr, nullptr)) << n;
    }
}

TEST(Listpack, EntryCallbackSeesEveryEntryAndCanRefuse) {
    unsigned char *lp = lpNew(0);
    for (int i = 0; i < 10; i++) lp = lpAppendInteger(lp, i);
    int seen = 0;
    // The callback counts entries and keeps accepting while the count is under 100, so all 10
    // entries are visited.
    auto count = [](unsigned char *, void *d) -> int { return ++*static_cast<int *>(d) < 100; };
    EXPECT_TRUE(lpValidateIntegrity(lp, lpBytes(lp), 1, count, &seen));
    EXPECT_EQ(seen, 10);
    auto refuse = [](unsigned char *, void *) -> int { return 0; };
    // A callback that returns 0 makes the whole validation fail.
    EXPECT_FALSE(lpValidateIntegrity(lp, lpBytes(lp), 1, refuse, nullptr));
    lpFree(lp);
}
