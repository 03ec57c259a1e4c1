/* shortbytes: copies and compares of at most 16 bytes, the usual size of
 * keys, command names and small values, done with whole-word loads and
 * stores (two overlapping ones where the length is not a power of two)
 * instead of a library call whose set-up costs more than the bytes.
 *
 * Guarantees: only the len bytes at each pointer are read or written;
 * len must be at most SHORT_BYTES_MAX. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline constexpr size_t SHORT_BYTES_MAX = 16;

namespace shortbytes_detail {
template <typename W>
inline W load(const char *p) {
    W w;
    memcpy(&w, p, sizeof(w));
    return w;
}
template <typename W>
inline void store(char *p, W w) {
    memcpy(p, &w, sizeof(w));
}
/* The first and the last sizeof(W) bytes of [p, p + len), len in
 * [sizeof(W), 2 * sizeof(W)]. */
template <typename W>
inline void copyEnds(char *dst, const char *src, size_t len) {
    W head = load<W>(src), tail = load<W>(src + len - sizeof(W));
    store<W>(dst, head);
    store<W>(dst + len - sizeof(W), tail);
}
template <typename W>
inline bool equalEnds(const char *a, const char *b, size_t len) {
    return ((load<W>(a) ^ load<W>(b)) | (load<W>(a + len - sizeof(W)) ^ load<W>(b + len - sizeof(W)))) == 0;
}
}  // namespace shortbytes_detail

inline void copyShortBytes(char *dst, const char *src, size_t len) {
    using namespace shortbytes_detail;
    if (len >= 8)
        copyEnds<uint64_t>(dst, src, len);
    else if (len >= 4)
        copyEnds<uint32_t>(dst, src, len);
    else if (len >= 2)
        copyEnds<uint16_t>(dst, src, len);
    else if (len)
        *dst = *src;
}

inline bool equalShortBytes(const char *a, const char *b, size_t len) {
    using namespace shortbytes_detail;
    if (len >= 8) return equalEnds<uint64_t>(a, b, len);
    if (len >= 4) return equalEnds<uint32_t>(a, b, len);
    if (len >= 2) return equalEnds<uint16_t>(a, b, len);
    return len == 0 || *a == *b;
}
