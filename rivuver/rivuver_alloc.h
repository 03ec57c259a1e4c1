/* rivuver_alloc: the replaceable allocation table of the protocol client.
 *
 * Every block the library hands out or keeps (reply objects, readers,
 * contexts, callback records, formatted commands) comes from the functions
 * in `rivuverAllocFns`, so an embedding program can route them elsewhere.
 * The default table uses the accounting allocator in its non-fatal form:
 * a failed allocation returns null and the library reports "Out of memory"
 * instead of ending the process. Strings and hash tables come from the
 * server's own `sds` and `dict`, which always use the accounting allocator.
 *
 * Replace the table only while no block of the old one is alive. */
#pragma once

#include <cstddef>
#include <cstdint>

struct rivuverAllocFuncs {
    void *(*mallocFn)(size_t);
    void *(*callocFn)(size_t, size_t);
    void *(*reallocFn)(void *, size_t);
    char *(*strdupFn)(const char *);
    void (*freeFn)(void *);
};

extern rivuverAllocFuncs rivuverAllocFns;

/* Installs fns and returns the table it replaced. */
rivuverAllocFuncs rivuverSetAllocators(const rivuverAllocFuncs *fns);
/* Back to the default table. */
void rivuverResetAllocators(void);

inline void *rv_malloc(size_t size) { return rivuverAllocFns.mallocFn(size); }
inline void *rv_calloc(size_t nmemb, size_t size) {
    /* The product must not wrap before the table's calloc sees it. */
    if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
    return rivuverAllocFns.callocFn(nmemb, size);
}
inline void *rv_realloc(void *ptr, size_t size) { return rivuverAllocFns.reallocFn(ptr, size); }
inline char *rv_strdup(const char *s) { return rivuverAllocFns.strdupFn(s); }
inline void rv_free(void *ptr) { rivuverAllocFns.freeFn(ptr); }
