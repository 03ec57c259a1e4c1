/* siphash: the keyed hash of every hash table in the server.
 *
 * SipHash with one compression round and two finalisation rounds (1-2): a
 * short-input PRF that keeps a client who does not know the 16-byte key from
 * choosing keys that collide in a table, while costing little more than a
 * plain multiplicative hash. Message words are read little-endian whatever
 * the host, so a given key and input always give the same 64-bit result.
 * The case-insensitive variant hashes as if every ASCII letter "A" to "Z"
 * were lower case, so texts that differ only in case hash alike. */
#pragma once

#include <cstddef>
#include <cstdint>

/* ASCII-only lower-casing used by the case-insensitive hash; locale-free. */
int siptlw(int c);

uint64_t siphash(const uint8_t *in, size_t inlen, const uint8_t *k);
uint64_t siphash_nocase(const uint8_t *in, size_t inlen, const uint8_t *k);
