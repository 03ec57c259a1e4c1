/*
 * Checks that the zmalloc wrappers keep zmalloc_used_memory exact. Each test reads the counter
 * first, then asserts it moved by exactly the usable sizes the allocator reported, and that it
 * returns to that starting value once everything is freed. The cases cover usable-size reporting,
 * zero-size and failing requests, standard containers and over-aligned objects (so global operator
 * new and delete feed the same counter), process memory figures, counting across many threads, and
 * the allocator hooks, whose expected results differ between jemalloc and libc builds. Each test
 * takes its own baseline, so no test depends on another having run first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/zmalloc.h"

#if defined(ZOLVA_JEMALLOC)
#include <jemalloc/jemalloc.h>
#endif

TEST(Zmalloc, UsedMemoryCountsUsableSizes) {
    size_t before = zmalloc_used_memory();
    size_t usable = 0;
    // The counter is charged the real block size written to usable, which may exceed the 100 bytes
    // asked for, and both size queries must agree with it.
    void *p = zmalloc_usable(100, &usable);
    EXPECT_GE(usable, 100u);
    EXPECT_EQ(usable, zmalloc_size(p));
    EXPECT_EQ(usable, zmalloc_usable_size(p));
    EXPECT_EQ(zmalloc_used_memory(), before + usable);
    // After growing to 5000 bytes, the counter holds only the new block's usable size, so the old
    // block's charge was removed in the same call.
    p = zrealloc_usable(p, 5000, &usable);
    EXPECT_EQ(zmalloc_used_memory(), before + usable);
    size_t freed = 0;
    zfree_usable(p, &freed);
    EXPECT_EQ(freed, usable);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, EdgeSizes) {
    size_t before = zmalloc_used_memory();
    void *p = zmalloc(0);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(zmalloc_size(p), 8u);
    // A zero-size realloc releases the block and returns null, which is why the counter is back at
    // its baseline on the next line.
    EXPECT_EQ(zrealloc(p, 0), nullptr);          // frees
    EXPECT_EQ(zmalloc_used_memory(), before);
    zfree(nullptr);
    // SIZE_MAX / 2 cannot be satisfied; the try variant returns null instead of aborting and
    // charges nothing.
    EXPECT_EQ(ztrymalloc(SIZE_MAX / 2), nullptr);  // try form fails softly
    EXPECT_EQ(zmalloc_used_memory(), before);
    char *s = zstrdup("hello");
    EXPECT_STREQ(s, "hello");
    zfree(s);
    unsigned char *z = static_cast<unsigned char *>(zcalloc(64));
    for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
    zfree(z);
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, StandardContainersAreCounted) {
    size_t before = zmalloc_used_memory();
    {
        // The vector's buffer comes from global operator new, so the counter growing by at least 1
        // MiB shows that operator new is routed through the counted allocator.
        std::vector<char> v(1 << 20);
        EXPECT_GE(zmalloc_used_memory(), before + (1 << 20));
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, OverAlignedObjectsAreCounted) {
    struct alignas(128) Line {
        char bytes[200];
    };
    size_t before = zmalloc_used_memory();
    // alignas(128) makes both the vector and new use the aligned forms of operator new, which must
    // keep the alignment and still be counted.
    std::vector<Line> v(10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 128, 0u);
    EXPECT_GE(zmalloc_used_memory(), before + sizeof(Line) * 10);
    Line *one = new Line;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 128, 0u);
    delete one;
    // Assigning an empty vector releases the old buffer, and one was already deleted, so nothing
    // of this test remains counted.
    v = std::vector<Line>();
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, ProcessFigures) {
    EXPECT_GT(zmalloc_get_rss(), 0u);
    EXPECT_GT(zmalloc_get_memory_size(), 0u);
    EXPECT_GT(zmalloc_get_smap_bytes_by_field("Rss:", -1), 0u);
    // Expecting no Swap assumes the test process has not been swapped out.
    EXPECT_EQ(zmalloc_get_smap_bytes_by_field("Swap:", -1), 0u);
}

/* Blocks allocated in one thread and freed in another leave the counting
 * slots of both threads off by the same amount; only the sum must be exact.
 * More threads than counting slots, so some of them share one, and two
 * rounds, so the second takes over the slots of exited threads. Threads of
 * the second phase free their neighbour's blocks while they allocate. */
TEST(Zmalloc, UsedMemoryExactAcrossThreads) {
    constexpr int kThreads = 20, kBlocks = 5000;
    std::vector<std::vector<void *>> first(kThreads, std::vector<void *>(kBlocks));
    std::vector<std::vector<void *>> second(kThreads, std::vector<void *>(kBlocks));
    std::vector<size_t> bytes(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    auto runAll = [&](auto fn) {
        /* All at once, so that updates overlap; none exits (giving its slot
         * back) before all are done, so that some must share a slot. */
        std::latch start(kThreads), done(kThreads);
        // The done latch keeps every thread alive until all twenty finish, so none gives back its
        // counting slot early.
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                fn(t);
                done.arrive_and_wait();
            });
        for (auto &th : threads) th.join();
        threads.clear();
    };
    auto total = [&] {
        size_t sum = 0;
        for (size_t b : bytes) sum += b;
        return sum;
    };

    size_t before = zmalloc_used_memory();
    for (int round = 0; round < 2; round++) {
        runAll([&](int t) {
            bytes[t] = 0;
            for (int i = 0; i < kBlocks; i++) {
                size_t usable;
                // The size formula spreads requests over 1..700 bytes, e.g. t = 0, i = 1 gives 38;
                // bytes[t] sums what was actually charged.
                first[t][i] = zmalloc_usable(1 + (i * 37 + t) % 700, &usable);
                bytes[t] += usable;
            }
        });
        EXPECT_EQ(zmalloc_used_memory(), before + total());

        runAll([&](int t) {
            bytes[t] = 0;
            for (int i = 0; i < kBlocks; i++) {
                // Thread t frees thread t+1's first-phase blocks (thread 19 frees thread 0's), so
                // each free lands on a different thread's slot than its allocation did.
                zfree(first[(t + 1) % kThreads][i]);
                size_t usable;
                second[t][i] = zmalloc_usable(1 + (i * 11 + t) % 1200, &usable);
                bytes[t] += usable;
            }
        });
        // All first-phase blocks are gone by now, so the expected total is only the second phase's
        // bytes.
        EXPECT_EQ(zmalloc_used_memory(), before + total());

        for (auto &blocks : second)
            for (void *p : blocks) zfree(p);
        EXPECT_EQ(zmalloc_used_memory(), before) << "round " << round;
    }
}

/* The allocator's own figures, report, purge and background thread. */
TEST(Zmalloc, AllocatorHooks) {
    std::vector<void *> blocks(1000);
    size_t held = 0;
    for (void *&p : blocks) {
        size_t usable;
        p = zmalloc_usable(1000, &usable);
        held += usable;
    }
    // Starting at 1 lets the libc branch prove that the call writes zeros.
    size_t allocated = 1, active = 1, resident = 1;
    EXPECT_EQ(zmalloc_get_allocator_info(&allocated, &active, &resident), 1);
    std::string report;
    int has_report = zmalloc_stats_print(
        [](void *arg, const char *text) { static_cast<std::string *>(arg)->append(text); }, &report);
#if defined(ZOLVA_JEMALLOC)
    EXPECT_EQ(strncmp(ZMALLOC_LIB, "jemalloc-", 9), 0);
    EXPECT_GE(allocated, held);
    EXPECT_GE(active, allocated);
    EXPECT_GT(resident, 0u);
    EXPECT_EQ(has_report, 1);
    EXPECT_NE(report.find("jemalloc statistics"), std::string::npos);
    // Turns the background thread on and then off; state starts opposite to the wanted value, so
    // the check fails if mallctl does not write it.
    for (int on : {1, 0}) {
        set_jemalloc_bg_thread(on);
        bool state = !on;
        size_t sz = sizeof(state);
        ASSERT_EQ(mallctl("background_thread", &state, &sz, nullptr, 0), 0);
        EXPECT_EQ(state, on != 0);
    }
#else
    EXPECT_STREQ(ZMALLOC_LIB, "libc");
    EXPECT_EQ(allocated + active + resident, 0u);
    EXPECT_EQ(has_report, 0);
    EXPECT_TRUE(report.empty());
    set_jemalloc_bg_thread(1); /* no effect */
#endif
    for (void *p : blocks) zfree(p);
    // The purge call returns 0 in both builds, after all 1000 blocks have been freed.
    EXPECT_EQ(jemalloc_purge(), 0);
}
