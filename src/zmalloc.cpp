/* The accounting allocator on top of the C library's malloc. The usable size
 * of a block comes from malloc_usable_size(); the process figures come from
 * /proc and sysconf(). */
#include "zmalloc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <new>
#include <unistd.h>

namespace {

// Sum of malloc_usable_size over live counted blocks; free subtracts the same measure, so each
// block's share cancels exactly.
std::atomic<size_t> used_memory{0};

// Default handler: reports the requested size and aborts, so it never returns.
void zmalloc_default_oom(size_t size) {
    fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
    fflush(stderr);
    abort();
}

// Replaced through zmalloc_set_oom_handler; every non-try allocator, operator new and the aligned
// forms included, calls it with the requested size.
void (*zmalloc_oom_handler)(size_t) = zmalloc_default_oom;

inline void statAlloc(size_t n) { used_memory.fetch_add(n); }
inline void statFree(size_t n) { used_memory.fetch_sub(n); }

/* A request of 0 bytes is served as a real block of at least 8 bytes. */
inline size_t minSize(size_t size) { return size ? size : 8; }

}  // namespace

void *ztrymalloc_usable(size_t size, size_t *usable) {
    // minSize keeps a zero-byte request from reaching malloc(0), which may return null and would
    // then look like a failure.
    void *ptr = malloc(minSize(size));
    if (!ptr) return nullptr;
    // The usable size, which can exceed the request, is counted, because zfree can only measure
    // the block, not recall the request.
    size_t sz = malloc_usable_size(ptr);
    statAlloc(sz);
    if (usable) *usable = sz;
    return ptr;
}

void *zmalloc_usable(size_t size, size_t *usable) {
    void *ptr = ztrymalloc_usable(size, usable);
    if (!ptr) zmalloc_oom_handler(size);
    return ptr;
}

void *ztrycalloc_usable(size_t size, size_t *usable) {
    // Like ztrymalloc_usable, but calloc returns the block zeroed.
    void *ptr = calloc(1, minSize(size));
    if (!ptr) return nullptr;
    size_t sz = malloc_usable_size(ptr);
    statAlloc(sz);
    if (usable) *usable = sz;
    return ptr;
}

void *zcalloc_usable(size_t size, size_t *usable) {
    void *ptr = ztrycalloc_usable(size, usable);
    if (!ptr) zmalloc_oom_handler(size);
    return ptr;
}

void *ztryrealloc_usable(void *ptr, size_t size, size_t *usable) {
    // Size 0 with a live block frees it and returns null; with a null block it goes to
    // ztrymalloc_usable instead, so a null block and size 0 yield an 8-byte block.
    if (size == 0 && ptr) {
        zfree(ptr);
        if (usable) *usable = 0;
        return nullptr;
    }
    if (!ptr) return ztrymalloc_usable(size, usable);
    // Measured before realloc, since the old pointer may not be valid afterwards.
    size_t oldsize = malloc_usable_size(ptr);
    void *newptr = realloc(ptr, size);
    // A failed realloc leaves the old block in place and still counted, so the accounting stays as
    // it was.
    if (!newptr) {
        if (usable) *usable = 0;
        return nullptr;
    }
    size_t sz = malloc_usable_size(newptr);
    // Old usable size out, new one in: growing a 24-byte block to 40 usable bytes adds 16 net.
    statFree(oldsize);
    statAlloc(sz);
    if (usable) *usable = sz;
    return newptr;
}

void *zrealloc_usable(void *ptr, size_t size, size_t *usable) {
    void *newptr = ztryrealloc_usable(ptr, size, usable);
    // A null result for size 0 is the free case, not a failure, so the handler is skipped.
    if (!newptr && size != 0) zmalloc_oom_handler(size);
    return newptr;
}

void *zmalloc(size_t size) { return zmalloc_usable(size, nullptr); }
void *zcalloc(size_t size) { return zcalloc_usable(size, nullptr); }
void *zrealloc(void *ptr, size_t size) { return zrealloc_usable(ptr, size, nullptr); }
void *ztrymalloc(size_t size) { return ztrymalloc_usable(size, nullptr); }
void *ztrycalloc(size_t size) { return ztrycalloc_usable(size, nullptr); }
void *ztryrealloc(void *ptr, size_t size) { return ztryrealloc_usable(ptr, size, nullptr); }

void zfree_usable(void *ptr, size_t *usable) {
    if (!ptr) {
        if (usable) *usable = 0;
        return;
    }
    // Measured before free, the last moment the block can be asked.
    size_t sz = malloc_usable_size(ptr);
    statFree(sz);
    if (usable) *usable = sz;
    free(ptr);
}

void zfree(void *ptr) { zfree_usable(ptr, nullptr); }

char *zstrdup(const char *s) {
    // The length includes the terminating NUL, which memcpy copies too.
    size_t l = strlen(s) + 1;
    char *p = static_cast<char *>(zmalloc(l));
    memcpy(p, s, l);
    return p;
}

// Releases without changing used_memory, so it may only receive blocks that were never counted
// here.
void zlibc_free(void *ptr) { free(ptr); }

size_t zmalloc_size(void *ptr) { return malloc_usable_size(ptr); }
size_t zmalloc_usable_size(void *ptr) { return malloc_usable_size(ptr); }

size_t zmalloc_used_memory(void) { return used_memory.load(); }

void zmalloc_set_oom_handler(void (*oom_handler)(size_t)) { zmalloc_oom_handler = oom_handler; }

/* Resident set size from /proc/self/stat (field 24, in pages). Done with raw
 * read(2) so that it allocates nothing and is safe from any context. */
size_t zmalloc_get_rss(void) {
    char buf[4096];
    int fd = open("/proc/self/stat", O_RDONLY);
    if (fd == -1) return 0;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return 0;
    // Terminated so that strrchr and strtol stop at the end of what was read.
    buf[n] = '\0';
    /* The command name may hold spaces: count fields after its closing ')'. */
    char *p = strrchr(buf, ')');
    if (!p) return 0;
    // The ')' ends field 2 and each later space starts the next field, so stopping at 24 leaves p
    // at the RSS page count; in "1 (a b) S 7", the space after ')' makes S field 3.
    int field = 2;
    while (*p && field < 24) {
        if (*p == ' ') field++;
        p++;
    }
    // Text that ends before field 24 gives 0 rather than a wrong field.
    if (field != 24) return 0;
    long pages = strtol(p, nullptr, 10);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * page : 0;
}

int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident) {
    *allocated = *active = *resident = 0;
    return 1;
}

// With the C library's allocator there is no background thread or purge, so both do nothing.
void set_jemalloc_bg_thread(int) {}
int jemalloc_purge(void) { return 0; }

/* Sum of one field (in kB) over every mapping of /proc/<pid>/smaps. */
size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid) {
    // Only these two fields are summed; any other name returns 0 without opening the file.
    if (strcmp(field, "Rss:") != 0 && strcmp(field, "Private_Dirty:") != 0) return 0;
    char path[64];
    // A pid of -1 reads the calling process.
    if (pid == -1)
        snprintf(path, sizeof(path), "/proc/self/smaps");
    else
        snprintf(path, sizeof(path), "/proc/%ld/smaps", pid);
    FILE *fp = fopen(path, "r");
    if (!fp) return 0;
    size_t bytes = 0, flen = strlen(field);
    char line[1024];
    while (fgets(line, sizeof(line), fp)) {
        if (strncmp(line, field, flen) == 0) {
            // A line reads like "Rss:   124 kB": cutting at the 'k' leaves the number, which
            // strtoll reads past the spaces, 124 giving 126976 bytes.
            char *p = strchr(line, 'k');
            if (p) {
                *p = '\0';
                bytes += strtoll(line + flen, nullptr, 10) * 1024;
            }
        }
    }
    fclose(fp);
    return bytes;
}

size_t zmalloc_get_private_dirty(long pid) { return zmalloc_get_smap_bytes_by_field("Private_Dirty:", pid); }

size_t zmalloc_get_memory_size(void) {
    // Physical memory as page count times page size, 0 when sysconf cannot tell.
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * page : 0;
}

/* Standard containers allocate through the same accounting. Built without
 * exceptions: a failed allocation goes to the out-of-memory handler, and the
 * nothrow forms return null. */
void *operator new(size_t n) { return zmalloc(n); }
void *operator new[](size_t n) { return zmalloc(n); }
// The nothrow forms use the try allocators, returning null without calling the handler.
void *operator new(size_t n, const std::nothrow_t &) noexcept { return ztrymalloc(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return ztrymalloc(n); }
void operator delete(void *p) noexcept { zfree(p); }
void operator delete[](void *p) noexcept { zfree(p); }
// The size argument is not needed: zfree measures the block itself.
void operator delete(void *p, size_t) noexcept { zfree(p); }
void operator delete[](void *p, size_t) noexcept { zfree(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { zfree(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { zfree(p); }

/* Over-aligned types (cache-line aligned counters, for instance) must be
 * counted too; the blocks are freed by zfree like any other. */
namespace {
void *ztrymallocAligned(size_t n, std::align_val_t al) {
    size_t align = static_cast<size_t>(al);
    // posix_memalign requires a multiple of sizeof(void *), so smaller alignments are raised to
    // it.
    if (align < sizeof(void *)) align = sizeof(void *);
    void *ptr = nullptr;
    if (posix_memalign(&ptr, align, minSize(n)) != 0) return nullptr;
    // Counted by usable size like every other block, so the zfree in the aligned delete forms
    // subtracts the same amount.
    statAlloc(malloc_usable_size(ptr));
    return ptr;
}
void *zmallocAligned(size_t n, std::align_val_t al) {
    void *ptr = ztrymallocAligned(n, al);
    // As for zmalloc, the handler receives the requested size.
    if (!ptr) zmalloc_oom_handler(n);
    return ptr;
}
}  // namespace

void *operator new(size_t n, std::align_val_t al) { return zmallocAligned(n, al); }
void *operator new[](size_t n, std::align_val_t al) { return zmallocAligned(n, al); }
void *operator new(size_t n, std::align_val_t al, const std::nothrow_t &) noexcept { return ztrymallocAligned(n, al); }
void *operator new[](size_t n, std::align_val_t al, const std::nothrow_t &) noexcept {
    return ztrymallocAligned(n, al);
}
void operator delete(void *p, std::align_val_t) noexcept { zfree(p); }
void operator delete[](void *p, std::align_val_t) noexcept { zfree(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { zfree(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { zfree(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { zfree(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { zfree(p); }
