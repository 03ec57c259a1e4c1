/* zmalloc: the accounting allocator.
 *
 * Every heap block of the server goes through this family so that
 * `used_memory` always equals the sum of the usable sizes of the live blocks.
 * Every thread allocates, so each thread counts into a slot of its own and
 * zmalloc_used_memory() adds the slots up: exact whenever the threads that
 * allocated or freed have synchronised with the reader (joined, handed over a
 * job), never negative in between. A failed non-try allocation calls the
 * out-of-memory handler, which ends the process; the try forms return null
 * and leave the accounting unchanged. The global operator new/delete are
 * routed through this family too, so standard containers are counted.
 *
 * The blocks come from jemalloc when the build defines ZOLVA_JEMALLOC (the
 * default outside sanitizer builds), else from the C library's malloc. */
#pragma once

#include <cstddef>
#include <sys/types.h>

/* Marks memory a cache of ours holds as unusable for the address sanitizer
 * (and usable again when the cache hands it out), so that a use after free
 * of a recycled block is still reported. No-ops in other builds. */
#if defined(__SANITIZE_ADDRESS__)
#define ZOLVA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZOLVA_ASAN 1
#endif
#endif
#if defined(ZOLVA_ASAN)
#include <sanitizer/asan_interface.h>
#define ZOLVA_ASAN_POISON(addr, size) ASAN_POISON_MEMORY_REGION((addr), (size))
#define ZOLVA_ASAN_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION((addr), (size))
#else
#define ZOLVA_ASAN_POISON(addr, size) ((void)(addr), (void)(size))
#define ZOLVA_ASAN_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

#if defined(ZOLVA_JEMALLOC)
#define ZMALLOC_LIB ZOLVA_JEMALLOC_LIB /* "jemalloc-<version>", from the installed header */
#else
#define ZMALLOC_LIB "libc"
#endif

void *zmalloc(size_t size);
void *zcalloc(size_t size);
void *zrealloc(void *ptr, size_t size);
void *ztrymalloc(size_t size);
void *ztrycalloc(size_t size);
void *ztryrealloc(void *ptr, size_t size);
void *zmalloc_usable(size_t size, size_t *usable);
void *zcalloc_usable(size_t size, size_t *usable);
void *zrealloc_usable(void *ptr, size_t size, size_t *usable);
void *ztrymalloc_usable(size_t size, size_t *usable);
void *ztrycalloc_usable(size_t size, size_t *usable);
void *ztryrealloc_usable(void *ptr, size_t size, size_t *usable);
void zfree(void *ptr);
void zfree_usable(void *ptr, size_t *usable);
char *zstrdup(const char *s);
void zlibc_free(void *ptr);

/* Usable size of a block obtained through this family. */
size_t zmalloc_size(void *ptr);
size_t zmalloc_usable_size(void *ptr);

size_t zmalloc_used_memory(void);
void zmalloc_set_oom_handler(void (*oom_handler)(size_t));
size_t zmalloc_get_rss(void);
/* The allocator's own figures (jemalloc: stats.allocated/active/resident,
 * refreshed on each call; the C library: all 0). Always returns 1. */
int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident);
/* Starts or stops jemalloc's background purging thread; no-op under libc. */
void set_jemalloc_bg_thread(int enable);
/* Returns the dirty pages of every arena to the system: 0 on success. */
int jemalloc_purge(void);
/* Writes the allocator's statistics report through write_cb, in pieces, and
 * returns 1; returns 0 (and writes nothing) when the allocator has none. */
int zmalloc_stats_print(void (*write_cb)(void *arg, const char *text), void *arg);
size_t zmalloc_get_private_dirty(long pid);
size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid);
size_t zmalloc_get_memory_size(void);
