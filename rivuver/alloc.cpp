/*
 * Keeps a global, replaceable table of allocation functions, which defaults to the non-aborting
 * ztry* allocators. rivuverSetAllocators installs a caller's table and returns the previous one,
 * and rivuverResetAllocators restores the defaults.
 */
#include "rivuver_alloc.h"

#include <cstring>

#include "base/zmalloc.h"

namespace {

void *defaultCalloc(size_t nmemb, size_t size) { return ztrycalloc(nmemb * size); }

char *defaultStrdup(const char *s) {
    // The extra byte copies the terminating NUL.
    size_t len = strlen(s) + 1;
    char *copy = static_cast<char *>(ztrymalloc(len));
    if (copy) memcpy(copy, s, len);
    return copy;
}

constexpr rivuverAllocFuncs defaultAllocFns = {ztrymalloc, defaultCalloc, ztryrealloc, defaultStrdup, zfree};

}  // namespace

rivuverAllocFuncs rivuverAllocFns = defaultAllocFns;

rivuverAllocFuncs rivuverSetAllocators(const rivuverAllocFuncs *fns) {
    rivuverAllocFuncs old = rivuverAllocFns;
    rivuverAllocFns = *fns;
    return old;
}

void rivuverResetAllocators(void) { rivuverAllocFns = defaultAllocFns; }
