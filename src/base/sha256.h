/* sha256: the SHA-256 message digest (FIPS 180-4), incremental.
 *
 * Used for password hashes, where only the digest may be kept, and as the
 * keyed generator of getRandomBytes. Any input
 * length; the context may be reused after sha256_init. */
#pragma once

#include <cstddef>
#include <cstdint>

#define SHA256_BLOCK_SIZE 32 /* digest bytes */

struct SHA256_CTX {
    uint32_t state[8];
    uint64_t count; /* bytes hashed so far */
    unsigned char buffer[64];
};

void sha256_init(SHA256_CTX *ctx);
void sha256_update(SHA256_CTX *ctx, const unsigned char *data, size_t len);
void sha256_final(SHA256_CTX *ctx, unsigned char digest[SHA256_BLOCK_SIZE]);
/* The 64 lower-case hex characters of the digest of data, NUL-terminated. */
void sha256_hex(const void *data, size_t len, char out[2 * SHA256_BLOCK_SIZE + 1]);
