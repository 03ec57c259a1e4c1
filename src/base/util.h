/* util: numeric conversions, glob matching and small process helpers.
 *
 * The parsing rules here are visible to clients (which texts are integers or
 * floats, how numbers print, what a KEYS/PSUBSCRIBE pattern matches), so they
 * are strict and exact:
 *   - string2ll/string2l accept only the canonical decimal form: "0", or an
 *     optional "-" then a digit 1-9 and more digits, within the type's range.
 *     Texts produced by ll2string always parse back to the same value.
 *   - The float parsers reject leading white space, trailing bytes, NaN and
 *     results that overflowed to infinity or underflowed to zero.
 *   - The printers never write past `size` and return 0 when the text plus
 *     its terminator does not fit.
 *   - stringmatchlen runs in polynomial time on any pattern and bounded stack
 *     depth; patterns nesting more than STRINGMATCH_MAX_NESTING stars give no
 *     match. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/sds.h"

/* Bytes needed by ll2string for any 64-bit value, terminator included. */
#define LONG_STR_SIZE 21
/* Longest text string2ld accepts is one less than this. */
#define MAX_LONG_DOUBLE_CHARS (5 * 1024)
/* Buffer size that holds any d2string result. */
#define MAX_D2STRING_CHARS 128
/* Stars deeper than this in one pattern make stringmatchlen give up. */
#define STRINGMATCH_MAX_NESTING 1000

enum ld2string_mode {
    LD_STR_AUTO,   // "%.17Lg"
    LD_STR_HUMAN,  // "%.17Lf" without trailing zeros
    LD_STR_HEX,    // "%La"
};

/* --- Glob matching (1 on match, else 0) ------------------------------------ */

int stringmatchlen(const char *pattern, int patternLen, const char *string, int stringLen, int nocase);
int stringmatch(const char *pattern, const char *string, int nocase);

/* --- Integers ------------------------------------------------------------- */

/* Memory size with an optional unit (b, k, kb, m, mb, g, gb; any case).
 * On a bad text sets *err (when given) and returns 0. */
long long memtoll(const char *p, int *err);
uint32_t digits10(uint64_t v);
uint32_t sdigits10(int64_t v);
/* Decimal text into dst; the length, or 0 (nothing written) when it does not fit. */
int ll2string(char *dst, size_t dstlen, long long value);
int ull2string(char *dst, size_t dstlen, unsigned long long value);
/* 1 when s[0..slen) is a canonical integer in range (stored in *value when
 * given), else 0. */
int string2ll(const char *s, size_t slen, long long *value);
int string2l(const char *s, size_t slen, long *value);
/* NUL-terminated text to unsigned 64 bits; see util.cpp for the accepted forms. */
int string2ull(const char *s, unsigned long long *value);

/* --- Floating point ------------------------------------------------------- */

int string2ld(const char *s, size_t slen, long double *dp);
int string2d(const char *s, size_t slen, double *dp);
int d2string(char *buf, size_t len, double value);
int ld2string(char *buf, size_t len, long double value, ld2string_mode mode);

/* --- Bytes ---------------------------------------------------------------- */

/* First byte of s that occurs in chars, or null. */
const char *mempbrk(const char *s, size_t len, const char *chars, size_t clen);
/* Replaces every byte equal to from[i] (first match wins) by to[i]; returns s. */
char *memmapchars(char *s, size_t len, const char *from, const char *to, size_t setlen);

/* --- Randomness, time, paths ---------------------------------------------- */

/* Cryptographically strong bytes: HMAC-SHA256 of a counter keyed by a seed
 * read once from /dev/urandom. Safe to call from any thread. */
void getRandomBytes(unsigned char *p, size_t len);
/* len random characters from "0123456789abcdef" (not NUL-terminated). */
void getRandomHexChars(char *p, size_t len);
/* Absolute form of a path relative to the current directory, leading "../"
 * folded into it; null when the current directory cannot be read. */
sds getAbsolutePath(const char *filename);
/* Seconds west of UTC of the local time zone. */
long getTimeZone(void);
/* 1 when path has no directory part (neither "/" nor "\\"). */
int pathIsBaseName(const char *path);

/* --- Durable file replacement ---------------------------------------------- */

enum replaceFileResult {
    REPLACE_FILE_OK,
    REPLACE_FILE_WRITE_ERR,  /* flush, fsync, close or the directory's fsync */
    REPLACE_FILE_RENAME_ERR, /* tmpfile is still there, filename untouched */
};
/* fsyncs the directory that holds `filename`, so that a rename into it
 * survives a power loss. 0 or -1 with errno. */
int fsyncParentDir(const char *filename);
/* Puts a fully written temporary file in place of `filename` so that a crash
 * at any point leaves either the old file or the whole new one: flushes,
 * fsyncs and closes fp (closed whatever the result), renames tmpfile over
 * filename and fsyncs the directory that holds the new name. On failure
 * errno says why; tmpfile is left to the caller. */
replaceFileResult replaceFileWithTemp(FILE *fp, const char *tmpfile, const char *filename);
