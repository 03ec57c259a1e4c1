/* sha1: the SHA-1 message digest (FIPS 180-4), incremental.
 *
 * Used where a fixed-size fingerprint of content is needed (the data set
 * digest); not for security. Any input length; the context may be reused
 * after SHA1Init. */
#pragma once

#include <cstddef>
#include <cstdint>

#define SHA1_DIGEST_LEN 20

struct SHA1_CTX {
    uint32_t state[5];
    uint64_t count; /* bytes hashed so far */
    unsigned char buffer[64];
};

void SHA1Init(SHA1_CTX *ctx);
void SHA1Update(SHA1_CTX *ctx, const unsigned char *data, size_t len);
void SHA1Final(unsigned char digest[SHA1_DIGEST_LEN], SHA1_CTX *ctx);
