/*
 * Incremental SHA-256: sha256_update fills 64-byte blocks and hashes each full one with
 * sha256Transform, sha256_final pads in one update call and writes the eight state words
 * big-endian, and sha256_hex runs init, update and final over one buffer. count is the total byte
 * count; modulo 64 it is the number of bytes waiting in buffer.
 */
#include "base/sha256.h"

#include <cstring>

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Shift counts range from 2 to 25, so no shift reaches 32.
inline uint32_t ror(uint32_t v, int bits) { return (v >> bits) | (v << (32 - bits)); }

void sha256Transform(uint32_t state[8], const unsigned char block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)block[i * 4] << 24 | (uint32_t)block[i * 4 + 1] << 16 | (uint32_t)block[i * 4 + 2] << 8 |
               (uint32_t)block[i * 4 + 3];
    // Expands the 16 big-endian block words into 64, each built from four earlier ones.
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
        uint32_t S1 = ror(e, 6) ^ ror(e, 11) ^ ror(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = h + S1 + ch + K[i] + w[i];
        uint32_t S0 = ror(a, 2) ^ ror(a, 13) ^ ror(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = S0 + maj;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Feed-forward: the block's result is added to the incoming state, not stored over it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

} // namespace

void sha256_init(SHA256_CTX *ctx) {
    static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->state, init, sizeof(init));
    ctx->count = 0;
}

void sha256_update(SHA256_CTX *ctx, const unsigned char *data, size_t len) {
    // Taken before count grows: the bytes earlier calls left in buffer.
    size_t used = ctx->count % 64;
    ctx->count += len;
    if (used) {
        size_t take = 64 - used < len ? 64 - used : len;
        memcpy(ctx->buffer + used, data, take);
        data += take;
        len -= take;
        // A buffer still short of 64 bytes waits for more input; a filled one is hashed before
        // whole blocks are read straight from data.
        if (used + take < 64) return;
        sha256Transform(ctx->state, ctx->buffer);
    }
    for (; len >= 64; data += 64, len -= 64) sha256Transform(ctx->state, data);
    if (len) memcpy(ctx->buffer, data, len);
}

void sha256_final(SHA256_CTX *ctx, unsigned char digest[SHA256_BLOCK_SIZE]) {
    // The bit length is captured before the padding update raises count.
    uint64_t bits = ctx->count * 8;
    unsigned char pad[72] = {0x80};
    size_t used = ctx->count % 64;
    // Pads to offset 56 of a block, spilling into the next one when fewer than 8 bytes remain:
    // count 10 gives padlen 46, ending one block at 64; count 60 gives padlen 60, so 68 bytes
    // finish two blocks. 72 bytes of pad cover the largest case.
    size_t padlen = (used < 56 ? 56 : 120) - used;
    for (int i = 0; i < 8; i++) pad[padlen + i] = (unsigned char)(bits >> (56 - 8 * i));
    sha256_update(ctx, pad, padlen + 8);
    for (int i = 0; i < 8; i++) {
        digest[i * 4] = (unsigned char)(ctx->state[i] >> 24);
        digest[i * 4 + 1] = (unsigned char)(ctx->state[i] >> 16);
        digest[i * 4 + 2] = (unsigned char)(ctx->state[i] >> 8);
        digest[i * 4 + 3] = (unsigned char)ctx->state[i];
    }
}

void sha256_hex(const void *data, size_t len, char out[2 * SHA256_BLOCK_SIZE + 1]) {
    static const char hex[] = "0123456789abcdef";
    SHA256_CTX ctx;
    unsigned char digest[SHA256_BLOCK_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, static_cast<const unsigned char *>(data), len);
    sha256_final(&ctx, digest);
    // High nibble first, giving 64 hex digits before the terminator.
    for (int i = 0; i < SHA256_BLOCK_SIZE; i++) {
        out[i * 2] = hex[digest[i] >> 4];
        out[i * 2 + 1] = hex[digest[i] & 15];
    }
    out[2 * SHA256_BLOCK_SIZE] = '\0';
    memset(&ctx, 0, sizeof(ctx));
}
