/*
 * Reports the version, source revision and modified flag fixed at compile time, each falling back
 * to a constant text when the build leaves it undefined. It derives a 64-bit build id by hashing
 * those texts together with the compilation time. The hex form is formatted once into a static
 * buffer that every later call returns.
 */
#include "core/release.h"

#include <cstdio>
#include <cstring>

#ifndef ZOLVA_GIT_SHA1
#define ZOLVA_GIT_SHA1 "00000000"
#endif
#ifndef ZOLVA_GIT_DIRTY
#define ZOLVA_GIT_DIRTY "0"
#endif
#ifndef ZOLVA_BUILD_ID
#define ZOLVA_BUILD_ID __DATE__ " " __TIME__
#endif

const char *zolvaVersion(void) { return ZOLVA_VERSION; }
const char *zolvaGitSHA1(void) { return ZOLVA_GIT_SHA1; }
const char *zolvaGitDirty(void) { return ZOLVA_GIT_DIRTY; }

/* FNV-1a: the id only has to differ between builds, not resist anyone. */
uint64_t zolvaBuildId(void) {
    static const char *parts[] = {ZOLVA_VERSION, ZOLVA_BUILD_ID, ZOLVA_GIT_SHA1, ZOLVA_GIT_DIRTY};
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char *p : parts) {
        for (size_t i = 0, n = strlen(p); i < n; i++) {
            h ^= (unsigned char)p[i];
            h *= 0x100000001b3ULL;
        }
        h ^= 0xff; /* separator, so "ab"+"c" differs from "a"+"bc" */
        h *= 0x100000001b3ULL;
    }
    return h;
}

const char *zolvaBuildIdString(void) {
    static char buf[32];
    // The buffer is formatted on the first call only; later calls return the same text without
    // hashing again.
    if (!buf[0]) snprintf(buf, sizeof(buf), "%016llx", (unsigned long long)zolvaBuildId());
    return buf;
}
