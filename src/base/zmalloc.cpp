/* The accounting allocator. Blocks come from jemalloc or from the C library's
 * malloc (see zmalloc.h); the usable size of a block is the allocator's own
 * figure for it; the process figures come from /proc and sysconf().
 *
 * used_memory is kept in per-thread slots: the hot path of a thread that owns
 * a slot is a plain load and store, with no locked instruction and no cache
 * line shared with another allocating thread. A block freed by another thread
 * than the one that allocated it leaves one slot high and another low by the
 * same amount, hence signed slots: only their sum means anything. */
#include "base/zmalloc.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#if defined(ZOLVA_JEMALLOC)
#include <jemalloc/jemalloc.h>
#include <string_view>
#if defined(JEMALLOC_VERSION_MAJOR)
#define ZM_STR2(x) #x
#define ZM_STR(x) ZM_STR2(x)
static_assert(std::string_view(ZOLVA_JEMALLOC_LIB) == "jemalloc-" ZM_STR(JEMALLOC_VERSION_MAJOR) "." ZM_STR(
                  JEMALLOC_VERSION_MINOR) "." ZM_STR(JEMALLOC_VERSION_BUGFIX),
              "the build named another jemalloc than the header in use");
#endif
#else
#include <malloc.h>
#endif

#if defined(ZOLVA_JEMALLOC)
/* Read by jemalloc when it starts; MALLOC_CONF in the environment still
 * overrides it. Freed pages go back to the system after about a second
 * instead of ten: the arrays a growing hash table leaves behind (about 5
 * bytes a key of resident size at 1M keys) no longer linger, and the speed
 * of small- and big-value workloads did not change measurably. The
 * background purging thread is started by the server itself
 * (jemalloc-bg-thread), after it has daemonised. */
const char *malloc_conf = "dirty_decay_ms:1000";
#endif

namespace {

/* ---- The allocator underneath ------------------------------------------ */

/* jemalloc's malloc/free and malloc_usable_size() are its fastest paths here:
 * sallocx()/sdallocx() (handing the size back on free) and nallocx() (the
 * size class from the request) measured no faster, sdallocx() slower above
 * the smallest classes (bench/bench_zmalloc.cpp). */
inline size_t blockSize(void *ptr) { return malloc_usable_size(ptr); }

/* ---- used_memory ------------------------------------------------------- */

constexpr int kCountSlots = 16;
constexpr int kSharedSlot = kCountSlots - 1; /* for the threads beyond the others */
constexpr uint32_t kOwnedSlots = (1u << kSharedSlot) - 1;

struct alignas(64) CountSlot {
    std::atomic<int64_t> bytes{0};
};
CountSlot count_slots[kCountSlots];
/* Bit i set: slot i has an owner. Returned when the owner thread exits, so a
 * server that starts and ends threads does not run out of slots. */
std::atomic<uint32_t> slots_owned{0};
/* Slots below this index have been owned at some time; the others are still
 * 0, and a reader (once per command) need not look at them. */
std::atomic<int> slots_in_use{0};
/* Constant-initialised and trivially destructible: reached in one
 * thread-pointer-relative load, with no initialisation guard. */
thread_local CountSlot *my_slot = nullptr;

void releaseSlot(void) {
    CountSlot *s = my_slot;
    /* A block freed later in this thread's exit is still counted. */
    my_slot = &count_slots[kSharedSlot];
    if (s && s != &count_slots[kSharedSlot]) {
        /* release: the next owner starts from this thread's last store */
        slots_owned.fetch_and(~(1u << (s - count_slots)), std::memory_order_release);
    }
}

struct SlotOwner {
    ~SlotOwner() { releaseSlot(); }
};

[[gnu::noinline]] CountSlot *claimSlot(void) {
    /* Registers the release at this thread's exit (first use only). */
    static thread_local SlotOwner owner;
    (void)owner;
    uint32_t owned = slots_owned.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t free_slots = ~owned & kOwnedSlots;
        if (!free_slots) return my_slot = &count_slots[kSharedSlot];
        int i = __builtin_ctz(free_slots);
        if (slots_owned.compare_exchange_weak(owned, owned | (1u << i), std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            int in_use = slots_in_use.load(std::memory_order_relaxed);
            while (in_use <= i && !slots_in_use.compare_exchange_weak(in_use, i + 1, std::memory_order_relaxed)) {
            }
            return my_slot = &count_slots[i];
        }
    }
}

inline void statAdd(int64_t delta) {
    CountSlot *s = my_slot;
    if (__builtin_expect(s == nullptr, 0)) s = claimSlot();
    if (__builtin_expect(s == &count_slots[kSharedSlot], 0)) {
        s->bytes.fetch_add(delta, std::memory_order_relaxed);
    } else {
        /* Only this thread writes the slot: no read-modify-write needed. */
        s->bytes.store(s->bytes.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
    }
}

inline void statAlloc(size_t n) { statAdd(static_cast<int64_t>(n)); }
inline void statFree(size_t n) { statAdd(-static_cast<int64_t>(n)); }

/* ---- Out of memory ----------------------------------------------------- */

void zmalloc_default_oom(size_t size) {
    fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
    fflush(stderr);
    abort();
}

void (*zmalloc_oom_handler)(size_t) = zmalloc_default_oom;

/* A request of 0 bytes is served as a real block of at least 8 bytes. */
inline size_t minSize(size_t size) { return size ? size : 8; }

}  // namespace

void *ztrymalloc_usable(size_t size, size_t *usable) {
    void *ptr = malloc(minSize(size));
    if (!ptr) return nullptr;
    size_t sz = blockSize(ptr);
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
    void *ptr = calloc(1, minSize(size));
    if (!ptr) return nullptr;
    size_t sz = blockSize(ptr);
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
    if (size == 0 && ptr) {
        zfree(ptr);
        if (usable) *usable = 0;
        return nullptr;
    }
    if (!ptr) return ztrymalloc_usable(size, usable);
    size_t oldsize = blockSize(ptr);
    void *newptr = realloc(ptr, size);
    if (!newptr) {
        if (usable) *usable = 0;
        return nullptr;
    }
    size_t sz = blockSize(newptr);
    statFree(oldsize);
    statAlloc(sz);
    if (usable) *usable = sz;
    return newptr;
}

void *zrealloc_usable(void *ptr, size_t size, size_t *usable) {
    void *newptr = ztryrealloc_usable(ptr, size, usable);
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
    size_t sz = blockSize(ptr);
    statFree(sz);
    if (usable) *usable = sz;
    free(ptr);
}

void zfree(void *ptr) { zfree_usable(ptr, nullptr); }

char *zstrdup(const char *s) {
    size_t l = strlen(s) + 1;
    char *p = static_cast<char *>(zmalloc(l));
    memcpy(p, s, l);
    return p;
}

void zlibc_free(void *ptr) { free(ptr); }

size_t zmalloc_size(void *ptr) { return blockSize(ptr); }
size_t zmalloc_usable_size(void *ptr) { return blockSize(ptr); }

size_t zmalloc_used_memory(void) {
    int64_t total = count_slots[kSharedSlot].bytes.load(std::memory_order_relaxed);
    for (int i = 0, n = slots_in_use.load(std::memory_order_relaxed); i < n; i++)
        total += count_slots[i].bytes.load(std::memory_order_relaxed);
    /* Read while other threads count, a free may be seen before the
     * allocation it undoes. */
    return total > 0 ? static_cast<size_t>(total) : 0;
}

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
    buf[n] = '\0';
    /* The command name may hold spaces: count fields after its closing ')'. */
    char *p = strrchr(buf, ')');
    if (!p) return 0;
    int field = 2;
    while (*p && field < 24) {
        if (*p == ' ') field++;
        p++;
    }
    if (field != 24) return 0;
    long pages = strtol(p, nullptr, 10);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * page : 0;
}

#if defined(ZOLVA_JEMALLOC)

int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident) {
    *allocated = *active = *resident = 0;
    /* The statistics are a snapshot taken when the epoch advances. */
    uint64_t epoch = 1;
    size_t sz = sizeof(epoch);
    mallctl("epoch", &epoch, &sz, &epoch, sz);
    sz = sizeof(size_t);
    mallctl("stats.allocated", allocated, &sz, nullptr, 0);
    mallctl("stats.active", active, &sz, nullptr, 0);
    mallctl("stats.resident", resident, &sz, nullptr, 0);
    return 1;
}

void set_jemalloc_bg_thread(int enable) {
    bool on = enable != 0;
    mallctl("background_thread", nullptr, nullptr, &on, sizeof(on));
}

int jemalloc_purge(void) {
    char name[64];
    snprintf(name, sizeof(name), "arena.%u.purge", static_cast<unsigned>(MALLCTL_ARENAS_ALL));
    return mallctl(name, nullptr, nullptr, nullptr, 0) == 0 ? 0 : -1;
}

int zmalloc_stats_print(void (*write_cb)(void *, const char *), void *arg) {
    malloc_stats_print(write_cb, arg, nullptr);
    return 1;
}

#else

int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident) {
    *allocated = *active = *resident = 0;
    return 1;
}

void set_jemalloc_bg_thread(int) {}
int jemalloc_purge(void) { return 0; }
int zmalloc_stats_print(void (*)(void *, const char *), void *) { return 0; }

#endif

/* Sum of one field (in kB) over every mapping of /proc/<pid>/smaps. */
size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid) {
    if (strcmp(field, "Rss:") != 0 && strcmp(field, "Private_Dirty:") != 0) return 0;
    char path[64];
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
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<size_t>(pages) * page : 0;
}

/* Standard containers allocate through the same accounting. Built without
 * exceptions: a failed allocation goes to the out-of-memory handler, and the
 * nothrow forms return null. */
void *operator new(size_t n) { return zmalloc(n); }
void *operator new[](size_t n) { return zmalloc(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept { return ztrymalloc(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return ztrymalloc(n); }
void operator delete(void *p) noexcept { zfree(p); }
void operator delete[](void *p) noexcept { zfree(p); }
void operator delete(void *p, size_t) noexcept { zfree(p); }
void operator delete[](void *p, size_t) noexcept { zfree(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { zfree(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { zfree(p); }

/* Over-aligned types (cache-line aligned counters, for instance) must be
 * counted too; the blocks are freed by zfree like any other. */
namespace {
void *ztrymallocAligned(size_t n, std::align_val_t al) {
    size_t align = static_cast<size_t>(al);
    if (align < sizeof(void *)) align = sizeof(void *);
    void *ptr = nullptr;
    if (posix_memalign(&ptr, align, minSize(n)) != 0) return nullptr;
    statAlloc(blockSize(ptr));
    return ptr;
}
void *zmallocAligned(size_t n, std::align_val_t al) {
    void *ptr = ztrymallocAligned(n, al);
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
