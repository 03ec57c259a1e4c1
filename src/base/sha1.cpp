/*
 * Incremental SHA-1: SHA1Update gathers input into 64-byte blocks and runs SHA1Transform on each
 * full one; SHA1Final pads, appends the bit length and writes the state big-endian as the digest.
 * count is both the running total and, modulo 64, the number of buffered bytes, so the order is
 * SHA1Init, then SHA1Update calls, then SHA1Final.
 */
#include "base/sha1.h"

#include <cstring>

namespace {

// Only called with 1, 5 or 30, so neither shift reaches 32.
inline uint32_t rol(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

void SHA1Transform(uint32_t state[5], const unsigned char block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[i * 4] << 24 | (uint32_t)block[i * 4 + 1] << 16 | (uint32_t)block[i * 4 + 2] << 8 |
               (uint32_t)block[i * 4 + 3];
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

}  // namespace

void SHA1Init(SHA1_CTX *ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xEFCDAB89;
    ctx->state[2] = 0x98BADCFE;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xC3D2E1F0;
    ctx->count = 0;
}

void SHA1Update(SHA1_CTX *ctx, const unsigned char *data, size_t len) {
    // used is the number of bytes already waiting in buffer; with used 60 and len 10, 4 bytes
    // complete a block and 6 are kept.
    size_t used = ctx->count % 64;
    ctx->count += len;
    if (used) {
        size_t take = 64 - used < len ? 64 - used : len;
        memcpy(ctx->buffer + used, data, take);
        data += take;
        len -= take;
        if (used + take < 64) return;
        SHA1Transform(ctx->state, ctx->buffer);
    }
    while (len >= 64) {
        SHA1Transform(ctx->state, data);
        data += 64;
        len -= 64;
    }
    if (len) memcpy(ctx->buffer, data, len);
}

void SHA1Final(unsigned char digest[SHA1_DIGEST_LEN], SHA1_CTX *ctx) {
    // Taken before padding, since each SHA1Update below raises count.
    uint64_t bits = ctx->count * 8;
    unsigned char pad = 0x80;
    SHA1Update(ctx, &pad, 1);
    // Zeros go in one byte at a time until 8 bytes remain in the block; with count 55 the 0x80
    // alone reaches 56, so no zero is added.
    unsigned char zero = 0;
    while (ctx->count % 64 != 56) SHA1Update(ctx, &zero, 1);
    unsigned char len[8];
    for (int i = 0; i < 8; i++) len[i] = (unsigned char)(bits >> (56 - 8 * i));
    SHA1Update(ctx, len, 8);
    for (int i = 0; i < 5; i++) {
        digest[i * 4] = (unsigned char)(ctx->state[i] >> 24);
        digest[i * 4 + 1] = (unsigned char)(ctx->state[i] >> 16);
        digest[i * 4 + 2] = (unsigned char)(ctx->state[i] >> 8);
        digest[i * 4 + 3] = (unsigned char)ctx->state[i];
    }
    // Also wipes the context, so it must be re-initialised before reuse.
    memset(ctx, 0, sizeof(*ctx));
}
