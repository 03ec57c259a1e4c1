/* zmalloc: the accounting allocator.
 *
 * Every heap block of the server goes through this family so that
 * `used_memory` always equals the sum of the usable sizes of the live blocks.
 * The counter is updated atomically because every thread allocates. A failed
 * non-try allocation calls the out-of-memory handler, which ends the process;
 * the try forms return null and leave the accounting unchanged. The global
 * operator new/delete are routed through this family too, so standard
 * containers are counted. */
#pragma once

#include <cstddef>
#include <sys/types.h>

#define ZMALLOC_LIB "libc"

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
int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident);
void set_jemalloc_bg_thread(int enable);
int jemalloc_purge(void);
size_t zmalloc_get_private_dirty(long pid);
size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid);
size_t zmalloc_get_memory_size(void);
