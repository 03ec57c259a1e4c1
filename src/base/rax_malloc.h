/* rax_malloc: the radix tree's allocator.
 *
 * The tree reports out-of-memory to its caller instead of ending the process,
 * so it uses the try forms of the accounting allocator. `raxAllocFailHook`
 * lets tests make chosen allocations fail; it is null in the server. */
#pragma once

#include <cstddef>

#include "base/zmalloc.h"

/* When set, an allocation or reallocation of `size` bytes fails whenever the
 * hook returns true. */
extern bool (*raxAllocFailHook)(size_t size);

inline void *rax_malloc(size_t size) {
    if (raxAllocFailHook && raxAllocFailHook(size)) return nullptr;
    return ztrymalloc(size);
}

inline void *rax_realloc(void *ptr, size_t size) {
    if (raxAllocFailHook && raxAllocFailHook(size)) return nullptr;
    return ztryrealloc(ptr, size);
}

inline void rax_free(void *ptr) { zfree(ptr); }
