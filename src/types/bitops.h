/* bitops: strings used as bit arrays (SETBIT, GETBIT, BITCOUNT, BITPOS,
 * BITOP, BITFIELD, BITFIELD_RO).
 *
 * Bit 0 is the most significant bit of byte 0; multi-bit fields read and
 * write most significant bit first. Writers grow the string with zero bytes
 * to cover the highest bit they touch, and every argument is checked before
 * anything is created or changed. A bit offset whose byte index reaches
 * proto-max-bulk-len is refused, which bounds the string's growth. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/server.h"

/* Set bits in the first count bytes of s. */
long long zolvaPopcount(const void *s, long count);
/* Position of the first bit equal to bit in the first count bytes, or -1
 * when looking for 1 and none is set; looking for 0 in all-ones bytes gives
 * count * 8. */
long long zolvaBitpos(const void *s, unsigned long count, int bit);

uint64_t getUnsignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits);
int64_t getSignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits);
void setUnsignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, uint64_t value);
void setSignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, int64_t value);

/* Overflow behaviours of BITFIELD. */
#define BFOVERFLOW_WRAP 0
#define BFOVERFLOW_SAT 1
#define BFOVERFLOW_FAIL 2

/* 0 when value + incr fits the field; otherwise 1 (overflow) or -1
 * (underflow) with *limit set to the value WRAP or SAT would store. */
int checkUnsignedBitfieldOverflow(uint64_t value, int64_t incr, uint64_t bits, int owtype, uint64_t *limit);
int checkSignedBitfieldOverflow(int64_t value, int64_t incr, uint64_t bits, int owtype, int64_t *limit);

void setbitCommand(client *c);
void getbitCommand(client *c);
void bitcountCommand(client *c);
void bitposCommand(client *c);
void bitopCommand(client *c);
void bitfieldCommand(client *c);
void bitfieldroCommand(client *c);
