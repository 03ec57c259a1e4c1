/* crc64: the 64-bit cyclic redundancy check of snapshot files and DUMP
 * payloads.
 *
 * Jones polynomial 0xad93d23594c935a9, bit-reflected input and output,
 * initial value 0, no final XOR: crc64(0, "123456789", 9) is
 * 0xe9c6d914c4b8d9ca. Feeding a buffer in pieces, each call passing the
 * previous result, gives the same value as one call over the whole.
 * The tables are built at compile time, so there is nothing to initialise. */
#pragma once

#include <cstddef>
#include <cstdint>

uint64_t crc64(uint64_t crc, const unsigned char *s, uint64_t l);
