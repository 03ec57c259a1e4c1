/*
 * SipHash 1-2: SipState keeps four lanes seeded from the 16-byte key, absorb mixes in one
 * little-endian word with one round, and finish runs two more. sipGeneric absorbs whole 8-byte
 * words, then a final word of tail bytes plus length; NoCase lower-cases every byte first.
 */
#include "base/siphash.h"

#include <cstring>

namespace {

// b is 13, 16, 17, 21 or 32, so no shift reaches 64.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline uint64_t load64le(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

/* Lower-cased load: used only by the case-insensitive variant. */
inline uint64_t load64le_nocase(const uint8_t *p) {
    uint64_t v = 0;
    // Builds the word with byte i in bits 8i, matching load64le on any host.
    for (int i = 0; i < 8; i++) v |= (uint64_t)siptlw(p[i]) << (8 * i);
    return v;
}

struct SipState {
    uint64_t v0, v1, v2, v3;

    explicit SipState(const uint8_t *k) {
        uint64_t k0 = load64le(k), k1 = load64le(k + 8);
        v0 = 0x736f6d6570736575ULL ^ k0;
        v1 = 0x646f72616e646f6dULL ^ k1;
        v2 = 0x6c7967656e657261ULL ^ k0;
        v3 = 0x7465646279746573ULL ^ k1;
    }

    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }

    /* One compression round per word: the "1" of 1-2. */
    void absorb(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }

    /* Two finalisation rounds: the "2" of 1-2. */
    uint64_t finish() {
        v2 ^= 0xff;
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

template <bool NoCase>
uint64_t sipGeneric(const uint8_t *in, size_t inlen, const uint8_t *k) {
    SipState s(k);
    const uint8_t *end = in + (inlen & ~(size_t)7);
    for (; in != end; in += 8) s.absorb(NoCase ? load64le_nocase(in) : load64le(in));

    /* The last word carries the length's low byte on top of the tail bytes. */
    uint64_t b = (uint64_t)inlen << 56;
    // With inlen 11 this loop places the 3 tail bytes in bits 0 to 23, below 11 in the top byte; a
    // length over 255 keeps only its low byte.
    for (size_t i = 0; i < (inlen & 7); i++) {
        uint8_t c = NoCase ? (uint8_t)siptlw(in[i]) : in[i];
        b |= (uint64_t)c << (8 * i);
    }
    s.absorb(b);
    return s.finish();
}

}  // namespace

// Bytes outside A to Z, including those above 127, pass through unchanged.
int siptlw(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

uint64_t siphash(const uint8_t *in, size_t inlen, const uint8_t *k) { return sipGeneric<false>(in, inlen, k); }

uint64_t siphash_nocase(const uint8_t *in, size_t inlen, const uint8_t *k) {
    return sipGeneric<true>(in, inlen, k);
}
