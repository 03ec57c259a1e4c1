/* intset: a sorted array of distinct signed integers in one allocation, the
 * compact encoding of sets whose members are all integers.
 *
 * The byte layout is a stored format (snapshots and DUMP payloads carry it
 * as is), all fields little-endian:
 *
 *   <encoding:u32> <length:u32> <contents: length elements of `encoding` bytes>
 *
 * encoding is 2, 4 or 8: the smallest signed width that fits every element.
 * Elements are strictly ascending. The width grows (rewriting the whole array
 * once) when a wider value arrives and never shrinks.
 *
 * Every mutating call may reallocate the block and returns its new address.
 * Fields are read with memcpy, so a block may sit at any address. Bytes from
 * outside (snapshot, RESTORE) must pass intsetValidateIntegrity(deep) before
 * any other call sees them. */
#pragma once

#include <cstddef>
#include <cstdint>

struct intset;

#define INTSET_ENC_INT16 2
#define INTSET_ENC_INT32 4
#define INTSET_ENC_INT64 8

intset *intsetNew(void);
/* Inserts value; *success (when given) is 0 when it was already present. */
intset *intsetAdd(intset *is, int64_t value, uint8_t *success);
/* Deletes value; *success (when given) is 1 when it was present. */
intset *intsetRemove(intset *is, int64_t value, int *success);
uint8_t intsetFind(intset *is, int64_t value);
/* A random element; the intset must not be empty (fatal otherwise). */
int64_t intsetRandom(intset *is);
/* 1 and the element at pos, or 0 when pos is out of range. */
uint8_t intsetGet(intset *is, uint32_t pos, int64_t *value);
uint32_t intsetLen(const intset *is);
/* Total bytes of the block: 8 + encoding * length. */
size_t intsetBlobLen(intset *is);
/* 1 when `size` bytes at p form a stored intset: a known width, a size that
 * matches the length, at least one element; deep also requires strictly
 * ascending elements. Never reads outside [p, p + size). */
int intsetValidateIntegrity(const unsigned char *p, size_t size, int deep);
