/*
 * Checks the conversion between keyspace-event class letters and flag masks.
 * keyspaceEventsStringToFlags parses a letter string into bits, or -1 on an unknown letter.
 * keyspaceEventsFlagsToString prints bits back in a fixed letter order, so any accepted input must
 * print in that canonical form.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/sds.h"
#include "messaging/notify.h"

namespace {

// Copies the sds result into a std::string and frees it, so assertions compare plain strings and
// nothing leaks.
std::string print(int flags) {
    sds s = keyspaceEventsFlagsToString(flags);
    std::string out(s, sdslen(s));
    sdsfree(s);
    return out;
}

// Duplicate letters collapse and order is normalized. Spelling out g$lshzxetd gives the same bits
// as A, so it prints as A, and x next to A adds nothing.
TEST(KeyspaceEventClasses, ParseThenPrintIsCanonical) {
    const struct {
        const char *in;
        int bits;
        const char *out;
    } cases[] = {
        {"", 0, ""},
        {"g$K", 4 + 8 + 1, "g$K"},
        {"$g", 4 + 8, "g$"},
        {"A", 10236, "A"},
        {"AKEm", 10236 | 1 | 2 | 2048, "AKEm"},
        {"g$lshzxetd", 10236, "A"},
        {"mEK", 2048 | 2 | 1, "KEm"},
        {"gg", 4, "g"},
        {"Ax", 10236, "A"},
        {"d", 8192, "d"},
    };
    for (const auto &t : cases) {
        int bits = keyspaceEventsStringToFlags(t.in);
        EXPECT_EQ(bits, t.bits) << t.in;
        EXPECT_EQ(print(bits), t.out) << t.in;
    }
}

TEST(KeyspaceEventClasses, UnknownLettersAreRefused) {
    for (const char *bad : {"q", "gq", "a", "k", "G", " ", "n", "*"})
        EXPECT_EQ(keyspaceEventsStringToFlags(bad), -1) << bad;
}

// NOTIFY_LOADED and NOTIFY_KEY_MISS lie outside NOTIFY_ALL, and the printer emits no letter for
// NOTIFY_LOADED.
TEST(KeyspaceEventClasses, LoadedIsNeverPrinted) {
    EXPECT_EQ(print(NOTIFY_LOADED), "");
    EXPECT_EQ(NOTIFY_ALL & NOTIFY_LOADED, 0);
    EXPECT_EQ(NOTIFY_ALL & NOTIFY_KEY_MISS, 0);
}

} // namespace
