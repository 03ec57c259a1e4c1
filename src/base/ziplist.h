/* ziplist: a compact, doubly traversable list of small strings and integers
 * in one contiguous allocation.
 *
 * The byte layout is a stored format (snapshots and DUMP payloads carry it
 * as is), so it never changes:
 *
 *   <zlbytes:u32le> <zltail:u32le> <zllen:u16le> <entry> ... <0xFF>
 *   entry = <prevlen: 1 byte, or 0xFE + u32le> <encoding> <payload>
 *
 * zllen saturates at 65535 (then the list is walked to count it); every entry
 * records the previous entry's length so the list can be walked backwards.
 * Values that are canonical decimal integers (1..31 bytes) are stored in the
 * smallest of six integer forms, 0..12 with no payload at all.
 *
 * Every mutating call may reallocate the block and returns its new address:
 * pointers into the old block are dead afterwards, so callers keep offsets.
 * Walking a block that is inconsistent is a fatal assertion; a blob from
 * outside (snapshot, RESTORE) must pass ziplistValidateIntegrity(deep) first. */
#pragma once

#include <cstddef>
#include <cstdint>

#define ZIPLIST_HEAD 0
#define ZIPLIST_TAIL 1

/* One entry handed out by the random-pair functions: a string (sval not
 * null, slen bytes) or an integer (sval null, lval). */
struct ziplistEntry {
    unsigned char *sval;
    unsigned int slen;
    long long lval;
};

unsigned char *ziplistNew(void);
/* Concatenates *first and *second into one block (the longer one is grown in
 * place; first on a tie), frees the other and stores null in its pointer and
 * the result in the surviving pointer. Null when either is missing or both
 * are the same block. */
unsigned char *ziplistMerge(unsigned char **first, unsigned char **second);
unsigned char *ziplistPush(unsigned char *zl, const unsigned char *s, unsigned int slen, int where);
/* Entry at index (negative counts from the tail, -1 the last) or null. */
unsigned char *ziplistIndex(unsigned char *zl, int index);
unsigned char *ziplistNext(unsigned char *zl, unsigned char *p);
unsigned char *ziplistPrev(unsigned char *zl, unsigned char *p);
/* 0 when p is null or the end; else 1 with either the string (sval, slen)
 * or the integer (lval, and sval set to null). */
unsigned int ziplistGet(unsigned char *p, unsigned char **sval, unsigned int *slen, long long *lval);
/* Inserts before the entry at p (p may be the end marker: append). */
unsigned char *ziplistInsert(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen);
/* Deletes the entry at *p; *p then points at the entry now at that offset. */
unsigned char *ziplistDelete(unsigned char *zl, unsigned char **p);
unsigned char *ziplistDeleteRange(unsigned char *zl, int index, unsigned int num);
unsigned char *ziplistReplace(unsigned char *zl, unsigned char *p, const unsigned char *s, unsigned int slen);
/* 1 when the entry equals s (integer entries compare numerically with a
 * canonical integer text; any other text never equals an integer entry). */
unsigned int ziplistCompare(unsigned char *p, const unsigned char *s, unsigned int slen);
/* First entry from p on equal to vstr, checking one entry then skipping
 * `skip` entries (skip 1 visits only the keys of a key/value layout). */
unsigned char *ziplistFind(unsigned char *zl, unsigned char *p, const unsigned char *vstr, unsigned int vlen,
                           unsigned int skip);
unsigned int ziplistLen(unsigned char *zl);
size_t ziplistBlobLen(const unsigned char *zl);
/* Human-readable dump of the header and every entry on standard output. */
void ziplistRepr(unsigned char *zl);

/* Called once per entry by the deep check; returning 0 fails the check. */
typedef int (*ziplistValidateEntryCB)(unsigned char *p, void *userdata);
/* 1 when `size` bytes at zl form a well-formed ziplist. Shallow checks the
 * header and end byte only; deep walks every entry without reading outside
 * the block. */
int ziplistValidateIntegrity(unsigned char *zl, size_t size, int deep, ziplistValidateEntryCB entry_cb,
                             void *cb_userdata);

/* Random pairs of a key/value layout; total_count is the number of pairs. */
void ziplistRandomPair(unsigned char *zl, unsigned long total_count, ziplistEntry *key, ziplistEntry *val);
void ziplistRandomPairs(unsigned char *zl, unsigned int count, ziplistEntry *keys, ziplistEntry *vals);
unsigned int ziplistRandomPairsUnique(unsigned char *zl, unsigned int count, ziplistEntry *keys,
                                      ziplistEntry *vals);

/* 1 when adding `add` bytes keeps the block (zl may be null) within 1 GiB. */
int ziplistSafeToAdd(unsigned char *zl, size_t add);
