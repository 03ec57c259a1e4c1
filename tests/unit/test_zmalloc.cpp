/*
 * Unit tests for the allocator wrapper's bookkeeping. Each test first reads zmalloc_used_memory(),
 * then allocates, reallocates and frees, and expects the counter to move by the usable size the
 * allocator reports and to end where it started. The container tests expect standard-library
 * allocations to be counted as well, including over-aligned ones. The last test checks only that
 * the process-level figures are positive, except swap, which must be zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zmalloc.h"

TEST(Zmalloc, UsedMemoryCountsUsableSizes) {
    size_t before = zmalloc_used_memory();
    size_t usable = 0;
    void *p = zmalloc_usable(100, &usable);
    EXPECT_GE(usable, 100u);
    EXPECT_EQ(usable, zmalloc_size(p));
    // The counter grows by the usable size, which may be larger than the 100 bytes requested,
    // rather than by the request.
    EXPECT_EQ(zmalloc_used_memory(), before + usable);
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
    // Because a zero-size reallocation releases the block, the counter is back at the snapshot
    // without a separate zfree.
    EXPECT_EQ(zrealloc(p, 0), nullptr);          // frees
    EXPECT_EQ(zmalloc_used_memory(), before);
    zfree(nullptr);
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
        std::vector<char> v(1 << 20);
        // The check is GE rather than EQ because the usable size may round the 1 MiB request up.
        EXPECT_GE(zmalloc_used_memory(), before + (1 << 20));
    }
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, OverAlignedObjectsAreCounted) {
    struct alignas(128) Line {
        char bytes[200];
    };
    size_t before = zmalloc_used_memory();
    std::vector<Line> v(10);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 128, 0u);
    // alignas(128) pads the 200-byte struct to sizeof 256, so ten of them count for at least 2560
    // bytes.
    EXPECT_GE(zmalloc_used_memory(), before + sizeof(Line) * 10);
    Line *one = new Line;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 128, 0u);
    delete one;
    // Assigning an empty vector releases the old buffer, so the counter can be compared while v is
    // still in scope.
    v = std::vector<Line>();
    EXPECT_EQ(zmalloc_used_memory(), before);
}

TEST(Zmalloc, ProcessFigures) {
    EXPECT_GT(zmalloc_get_rss(), 0u);
    EXPECT_GT(zmalloc_get_memory_size(), 0u);
    EXPECT_GT(zmalloc_get_smap_bytes_by_field("Rss:", -1), 0u);
    EXPECT_EQ(zmalloc_get_smap_bytes_by_field("Swap:", -1), 0u);
}
