/* release: what this build is.
 *
 * The version comes from the build system (ZOLVA_VERSION); the source revision
 * and its modified flag come from ZOLVA_GIT_SHA1 / ZOLVA_GIT_DIRTY when the
 * build defines them, else they read "00000000" and "0". The build id is a
 * 64-bit digest of all of these plus the compilation time, so two different
 * builds of the same revision still tell themselves apart. */
#pragma once

#include <cstdint>

#ifndef ZOLVA_VERSION
#define ZOLVA_VERSION "0.0.0"
#endif

const char *zolvaVersion(void);
const char *zolvaGitSHA1(void);
const char *zolvaGitDirty(void);
uint64_t zolvaBuildId(void);
/* The build id as 16 lower-case hex digits. */
const char *zolvaBuildIdString(void);
