/* endianconv: byte-order helpers for the stored formats.
 *
 * The compact encodings and the snapshot format are little-endian on every
 * host. The *ifbe helpers swap only on big-endian hosts (so they cost nothing
 * here), and the load/store helpers read and write unaligned fields through
 * memcpy, which is the only well-defined way to touch a field inside a byte
 * blob. */
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define ZOLVA_BIG_ENDIAN 1
#else
#define ZOLVA_BIG_ENDIAN 0
#endif

/* In-place reversal of 2, 4 or 8 bytes. */
inline void memrev16(void *p) {
    unsigned char *x = static_cast<unsigned char *>(p), t = x[0];
    x[0] = x[1];
    x[1] = t;
}
inline void memrev32(void *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}
inline void memrev64(void *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

inline uint16_t intrev16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t intrev32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t intrev64(uint64_t v) { return __builtin_bswap64(v); }

#if ZOLVA_BIG_ENDIAN
inline void memrev16ifbe(void *p) { memrev16(p); }
inline void memrev32ifbe(void *p) { memrev32(p); }
inline void memrev64ifbe(void *p) { memrev64(p); }
inline uint16_t intrev16ifbe(uint16_t v) { return intrev16(v); }
inline uint32_t intrev32ifbe(uint32_t v) { return intrev32(v); }
inline uint64_t intrev64ifbe(uint64_t v) { return intrev64(v); }
#else
inline void memrev16ifbe(void *) {}
inline void memrev32ifbe(void *) {}
inline void memrev64ifbe(void *) {}
inline uint16_t intrev16ifbe(uint16_t v) { return v; }
inline uint32_t intrev32ifbe(uint32_t v) { return v; }
inline uint64_t intrev64ifbe(uint64_t v) { return v; }
#endif

/* Unaligned little-endian loads and stores. */
inline uint16_t loadLE16(const unsigned char *p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return intrev16ifbe(v);
}
inline uint32_t loadLE32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return intrev32ifbe(v);
}
inline uint64_t loadLE64(const unsigned char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return intrev64ifbe(v);
}
inline void storeLE16(unsigned char *p, uint16_t v) {
    v = intrev16ifbe(v);
    memcpy(p, &v, 2);
}
inline void storeLE32(unsigned char *p, uint32_t v) {
    v = intrev32ifbe(v);
    memcpy(p, &v, 4);
}
inline void storeLE64(unsigned char *p, uint64_t v) {
    v = intrev64ifbe(v);
    memcpy(p, &v, 8);
}
