/* listpack: a compact sequence of strings and integers in one contiguous
 * allocation, walkable in both directions.
 *
 * The byte layout is a stored format (snapshots and DUMP payloads carry it
 * as is), so it never changes:
 *
 *   <total bytes:u32le> <count:u16le> <entry> ... <0xFF>
 *   entry = <encoding + data> <backlen: 1..5 bytes>
 *
 * backlen is the size of the entry's encoding and data, in 7-bit groups read
 * from right to left, so every entry can be reached from the one after it
 * without touching its neighbours. count saturates at 65535 ("unknown": the
 * list is walked to count it, and the walk stores the count back when it fits).
 * Texts that are canonical 64-bit decimal integers are stored in the smallest
 * of six integer forms.
 *
 * Every mutating call may reallocate the block and returns its new address:
 * pointers into the old block are dead afterwards. Walking a block that is
 * inconsistent is a fatal assertion; a blob from outside (snapshot, RESTORE)
 * must pass lpValidateIntegrity(deep) before anything else touches it. */
#pragma once

#include <cstddef>
#include <cstdint>

#define LP_HDR_SIZE 6
#define LP_EOF 0xFF
/* Count value meaning "walk to count". */
#define LP_HDR_NUMELE_UNKNOWN UINT16_MAX
/* Buffer size for lpGet's decimal text of an integer, terminator included. */
#define LP_INTBUF_SIZE 21

/* lpInsert positions. */
#define LP_BEFORE 0
#define LP_AFTER 1
#define LP_REPLACE 2

/* An empty listpack in an allocation of max(capacity, 7) bytes. */
unsigned char *lpNew(size_t capacity);
void lpFree(unsigned char *lp);
/* Reallocates to exactly lpBytes when the allocation is larger. */
unsigned char *lpShrinkToFit(unsigned char *lp);

/* Inserts ele before or after the entry at p, or replaces it; a null ele
 * deletes the entry at p. *newp (when given) receives the inserted entry, or
 * after a delete the entry now at p (null at the end). Null when the result
 * would pass 4294967295 bytes or memory ran out; lp is then unchanged. */
unsigned char *lpInsert(unsigned char *lp, const unsigned char *ele, uint32_t size, unsigned char *p, int where,
                        unsigned char **newp);
unsigned char *lpAppend(unsigned char *lp, const unsigned char *ele, uint32_t size);
/* One element of lpBatchAppend: a string (s not null, slen bytes), or the
 * integer lval when s is null. */
struct lpEntryArg {
    const unsigned char *s;
    uint32_t slen;
    long long lval;
};
/* Appends n elements with one growth of the block (strings that are
 * canonical integers are stored as integers, as lpAppend does). Null when
 * the result would pass 4294967295 bytes or memory ran out; lp is then
 * unchanged. */
unsigned char *lpBatchAppend(unsigned char *lp, const lpEntryArg *args, size_t n);
/* The integer in its decimal form, stored as the smallest integer encoding. */
unsigned char *lpAppendInteger(unsigned char *lp, long long value);
unsigned char *lpReplaceInteger(unsigned char *lp, unsigned char **p, long long value);
unsigned char *lpDelete(unsigned char *lp, unsigned char *p, unsigned char **newp);

unsigned char *lpFirst(unsigned char *lp);
unsigned char *lpLast(unsigned char *lp);
unsigned char *lpNext(unsigned char *lp, unsigned char *p);
unsigned char *lpPrev(unsigned char *lp, unsigned char *p);
/* Entry at index (negative counts from the end, -1 the last) or null. */
unsigned char *lpSeek(unsigned char *lp, long index);

/* A string: its bytes, with the length in *count. An integer: with intbuf
 * (LP_INTBUF_SIZE bytes), its decimal text there and the text length in
 * *count; without, null and the integer itself in *count. */
unsigned char *lpGet(unsigned char *p, int64_t *count, unsigned char *intbuf);
/* The entry as an integer: 1 and *value when it is an integer entry, or a
 * string that is a canonical integer; else 0. */
int lpGetIntegerValue(unsigned char *p, long long *value);
unsigned long lpLength(unsigned char *lp);
size_t lpBytes(unsigned char *lp);

/* 1 when the text is a canonical 64-bit decimal integer: "0", or an optional
 * "-" then 1-9 and more digits, without overflow ("-0", "007", "+1" are not). */
int lpStringToInt64(const char *s, unsigned long slen, int64_t *value);

/* Validation of blobs from outside. lpValidateNext checks the entry at *pp
 * lies wholly inside the block and its backlen agrees, then moves *pp to the
 * next entry (null after the end byte). */
typedef int (*lpValidateEntryCB)(unsigned char *p, void *userdata);
unsigned char *lpValidateFirst(unsigned char *lp);
int lpValidateNext(unsigned char *lp, unsigned char **pp, size_t lpbytes);
/* 1 when `size` bytes at lp form a well-formed listpack. Shallow checks the
 * header and end byte; deep walks every entry without reading outside the
 * block, checks the count and calls entry_cb (when given) on each entry. */
int lpValidateIntegrity(unsigned char *lp, size_t size, int deep, lpValidateEntryCB entry_cb, void *cb_data);
