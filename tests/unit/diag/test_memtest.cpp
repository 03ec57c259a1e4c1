#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "diag/memtest.h"

namespace {

constexpr size_t STREAMS = 512;

uint64_t xorshift64star(uint64_t &s) {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545f4914f6cdd1dULL;
}

/* Sizes: whole pages, including ones where a half is smaller than the 512
 * interleaved streams (4096) or not a whole number of rounds (12288). */
const size_t kSizes[] = {4096, 8192, 12288, 65536, 1 << 20};

/* Gives the two halves different contents, as the addressing step does. */
void scribble(std::vector<uint64_t> &m) {
    for (size_t i = 0; i < m.size(); i++) m[i] = 0x1234567800000000ULL + i;
}

TEST(Memtest, SoundMemoryPassesEveryStep) {
    for (size_t bytes : kSizes) {
        std::vector<uint64_t> m(bytes / 8);
        EXPECT_EQ(memtest_addressing(m.data(), bytes, 0), 0) << bytes;
        for (size_t i = 0; i < m.size(); i++) ASSERT_EQ(m[i], reinterpret_cast<uintptr_t>(&m[i]));

        scribble(m);
        memtest_fill_random(m.data(), bytes, 0);
        EXPECT_EQ(memtest_compare(m.data(), bytes, 0), 0) << "random fill must cover every word, " << bytes;
        scribble(m);
        memtest_fill_value(m.data(), bytes, 0, ~0ULL, 'S', 0);
        EXPECT_EQ(memtest_compare(m.data(), bytes, 0), 0) << bytes;
        scribble(m);
        memtest_fill_value(m.data(), bytes, 0xaaaaaaaaaaaaaaaaULL, 0x5555555555555555ULL, 'C', 0);
        EXPECT_EQ(memtest_compare_times(m.data(), bytes, 1, 4, 0), 0) << bytes;

        EXPECT_EQ(memtest_test(m.data(), bytes, 2, 0), 0) << bytes;
    }
}

TEST(Memtest, FillsFollowTheInterleavedOrder) {
    const size_t bytes = 4 * 8192;  // four rounds per stream
    const size_t half = bytes / 16, rounds = half / STREAMS;
    std::vector<uint64_t> m(bytes / 8);
    memtest_fill_random(m.data(), bytes, 0);
    uint64_t state = 0xd13133de9afdb566ULL;
    for (size_t i = 0; i < STREAMS; i++) {
        for (size_t j = 0; j < rounds; j++) {
            uint64_t want = xorshift64star(state);
            ASSERT_EQ(m[i + STREAMS * j], want) << i << "," << j;
            ASSERT_EQ(m[half + i + STREAMS * j], want) << i << "," << j;
        }
    }
    /* Every pass writes the same sequence. */
    std::vector<uint64_t> again(m.size());
    memtest_fill_random(again.data(), bytes, 0);
    EXPECT_EQ(again, m);

    memtest_fill_value(m.data(), bytes, 11, 22, 'S', 0);
    for (size_t k = 0; k < m.size(); k++) ASSERT_EQ(m[k], (k % STREAMS) % 2 ? 22u : 11u) << k;
}

TEST(Memtest, InjectedCorruptionIsDetected) {
    const size_t bytes = 65536;
    std::vector<uint64_t> m(bytes / 8);
    for (size_t at : {size_t(0), m.size() / 2 - 1, m.size() / 2, m.size() - 1}) {
        memtest_fill_random(m.data(), bytes, 0);
        m[at] ^= 1ULL << 17;  // one flipped bit, in either half
        EXPECT_EQ(memtest_compare(m.data(), bytes, 0), 1) << at;
        EXPECT_EQ(memtest_compare_times(m.data(), bytes, 1, 4, 0), 4) << at;
    }
}

/* The interactive entry points end the process; stdout is not a terminal
 * here, so the screen falls back to 80 x 20. */
TEST(MemtestDeathTest, WholeRunExitsZeroOnSoundMemory) {
    EXPECT_EXIT(
        {
            if (!freopen("/dev/null", "w", stdout)) abort();
            memtest(1, 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(MemtestDeathTest, AllocationFailureExitsOne) {
    EXPECT_EXIT(memtest_alloc_and_test(SIZE_MAX / 2, 1), testing::ExitedWithCode(1), "Unable to allocate");
}

TEST(MemtestDeathTest, InteractiveErrorExitsOne) {
    const size_t bytes = 8192;
    std::vector<uint64_t> m(bytes / 8);
    memtest_fill_random(m.data(), bytes, 0);
    m[3] ^= 1;
    EXPECT_EXIT(
        {
            /* The report goes to stdout; route it where the death test reads. */
            if (dup2(2, 1) < 0) abort();
            memtest_compare(m.data(), bytes, 1);
        },
        testing::ExitedWithCode(1), "MEMORY ERROR DETECTED: 0x[0-9a-f]+ != 0x[0-9a-f]+ \\([0-9]+ vs [0-9]+\\)");
}

}  // namespace
