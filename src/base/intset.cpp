/* intset: see intset.h for the layout and the guarantees. */
#include "base/intset.h"

#include <cstdlib>
#include <cstring>

#include "base/endianconv.h"
#include "base/serverassert.h"
#include "base/zmalloc.h"

namespace {

// Keeps a sorted set of distinct integers in one reallocated block: an 8-byte header holding the
// encoding and the count, followed by ascending little-endian elements that all share one width.
// The encoding doubles as the element width in bytes, so element i sits at HEADER + i * encoding.
// search serves find, add and remove; an add whose value needs a wider encoding goes through
// upgradeAndAdd instead. Add and remove may move the block, so callers must keep the returned
// pointer.
constexpr size_t HEADER = 8;

/* The header and elements are little-endian whatever the host is, and the
 * block may be unaligned (a payload inside a larger buffer), so every field
 * goes through memcpy. */
inline unsigned char *bytes(intset *is) { return reinterpret_cast<unsigned char *>(is); }
inline const unsigned char *bytes(const intset *is) { return reinterpret_cast<const unsigned char *>(is); }

uint32_t getU32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ZOLVA_BIG_ENDIAN ? intrev32(v) : v;
}

void setU32(unsigned char *p, uint32_t v) {
    if (ZOLVA_BIG_ENDIAN) v = intrev32(v);
    memcpy(p, &v, 4);
}

// Header layout: the encoding at byte 0 and the element count at byte 4.
inline uint32_t encodingOf(const intset *is) { return getU32(bytes(is)); }
inline uint32_t lengthOf(const intset *is) { return getU32(bytes(is) + 4); }
inline void setEncoding(intset *is, uint32_t enc) { setU32(bytes(is), enc); }
inline void setLength(intset *is, uint32_t len) { setU32(bytes(is) + 4, len); }

uint8_t valueEncoding(int64_t v) {
    // Picks the narrowest width that holds v; e.g. 40000 needs INTSET_ENC_INT32, and -5 fits
    // INTSET_ENC_INT16.
    if (v < INT32_MIN || v > INT32_MAX) return INTSET_ENC_INT64;
    if (v < INT16_MIN || v > INT16_MAX) return INTSET_ENC_INT32;
    return INTSET_ENC_INT16;
}

int64_t getEncoded(const unsigned char *contents, uint32_t pos, uint32_t enc) {
    const unsigned char *p = contents + (size_t)pos * enc;
    if (enc == INTSET_ENC_INT64) {
        uint64_t v;
        memcpy(&v, p, 8);
        if (ZOLVA_BIG_ENDIAN) v = intrev64(v);
        return (int64_t)v;
    } else if (enc == INTSET_ENC_INT32) {
        uint32_t v;
        memcpy(&v, p, 4);
        if (ZOLVA_BIG_ENDIAN) v = intrev32(v);
        // Casting through the signed type of the same width restores the sign; a 16-bit field
        // holding 0xFFFF reads as -1.
        return (int32_t)v;
    }
    uint16_t v;
    memcpy(&v, p, 2);
    if (ZOLVA_BIG_ENDIAN) v = intrev16(v);
    return (int16_t)v;
}

inline int64_t getAt(const intset *is, uint32_t pos) { return getEncoded(bytes(is) + HEADER, pos, encodingOf(is)); }

void setAt(intset *is, uint32_t pos, int64_t value) {
    uint32_t enc = encodingOf(is);
    unsigned char *p = bytes(is) + HEADER + (size_t)pos * enc;
    if (enc == INTSET_ENC_INT64) {
        uint64_t v = (uint64_t)value;
        if (ZOLVA_BIG_ENDIAN) v = intrev64(v);
        memcpy(p, &v, 8);
    } else if (enc == INTSET_ENC_INT32) {
        uint32_t v = (uint32_t)(int32_t)value;
        if (ZOLVA_BIG_ENDIAN) v = intrev32(v);
        memcpy(p, &v, 4);
    } else {
        uint16_t v = (uint16_t)(int16_t)value;
        if (ZOLVA_BIG_ENDIAN) v = intrev16(v);
        memcpy(p, &v, 2);
    }
}

intset *resize(intset *is, uint32_t len) {
    // The size follows the encoding currently in the header, so a widening must set the new
    // encoding before calling this.
    size_t size = HEADER + (size_t)len * encodingOf(is);
    return static_cast<intset *>(zrealloc(is, size));
}

/* 1 and the value's position, or 0 and the position it would be inserted at. */
uint8_t search(const intset *is, int64_t value, uint32_t *pos) {
    uint32_t len = lengthOf(is);
    if (len == 0) {
        if (pos) *pos = 0;
        return 0;
    }
    /* Appends and prepends are common (ascending inserts): skip the search. */
    if (value > getAt(is, len - 1)) {
        if (pos) *pos = len;
        return 0;
    }
    if (value < getAt(is, 0)) {
        if (pos) *pos = 0;
        return 0;
    }
    uint32_t lo = 0, hi = len; /* answer within [lo, hi] */
    // Every element before lo is smaller than value, and every element from hi on is larger; e.g.
    // searching 4 in {1, 3, 5} moves lo to 2, then hi to 2, giving position 2.
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int64_t cur = getAt(is, mid);
        if (cur == value) {
            if (pos) *pos = mid;
            return 1;
        }
        if (cur < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (pos) *pos = lo;
    return 0;
}

/* Widens every element to value's encoding and adds value, which lies
 * outside the current range: first when negative, last otherwise. */
intset *upgradeAndAdd(intset *is, int64_t value) {
    uint32_t curenc = encodingOf(is);
    uint32_t newenc = valueEncoding(value);
    uint32_t length = lengthOf(is);
    // A value too wide for the current encoding lies below every element when negative and above
    // every element otherwise, so it always goes at one end.
    int prepend = value < 0 ? 1 : 0;

    // Set before resize because resize sizes the block by the header; the old elements are still
    // read with curenc.
    setEncoding(is, newenc);
    is = resize(is, length + 1);
    /* Back to front, so the wider copies never overwrite unread elements. */
    const unsigned char *contents = bytes(is) + HEADER;
    while (length--) setAt(is, length + prepend, getEncoded(contents, length, curenc));
    // lengthOf still returns the old count here, which is the last slot; e.g. adding 70000 to {1,
    // 2} widens both to 4 bytes and writes 70000 at position 2.
    setAt(is, prepend ? 0 : lengthOf(is), value);
    setLength(is, lengthOf(is) + 1);
    return is;
}

/* Shifts the elements from `from` to the end so they start at `to`. */
void moveTail(intset *is, uint32_t from, uint32_t to) {
    uint32_t enc = encodingOf(is);
    // Counts the bytes from `from` to the end; memmove is used because the source and target
    // overlap.
    size_t n = (size_t)(lengthOf(is) - from) * enc;
    unsigned char *contents = bytes(is) + HEADER;
    memmove(contents + (size_t)to * enc, contents + (size_t)from * enc, n);
}

} // namespace

intset *intsetNew(void) {
    intset *is = static_cast<intset *>(zmalloc(HEADER));
    setEncoding(is, INTSET_ENC_INT16);
    setLength(is, 0);
    return is;
}

intset *intsetAdd(intset *is, int64_t value, uint8_t *success) {
    if (success) *success = 1;
    // A value wider than the encoding cannot already be present, so the search is skipped.
    if (valueEncoding(value) > encodingOf(is)) return upgradeAndAdd(is, value);

    uint32_t pos;
    if (search(is, value, &pos)) {
        if (success) *success = 0;
        return is;
    }
    uint32_t len = lengthOf(is);
    // The count field is 32 bits, so one more element must still fit in it.
    serverAssert(len < UINT32_MAX);
    is = resize(is, len + 1);
    // The block was grown above, so the shifted tail has room for one more element.
    if (pos < len) moveTail(is, pos, pos + 1);
    setAt(is, pos, value);
    setLength(is, len + 1);
    return is;
}

intset *intsetRemove(intset *is, int64_t value, int *success) {
    if (success) *success = 0;
    uint32_t pos;
    // A value wider than the encoding cannot be stored here, so the search is skipped.
    if (valueEncoding(value) <= encodingOf(is) && search(is, value, &pos)) {
        uint32_t len = lengthOf(is);
        if (success) *success = 1;
        // Closes the gap before shrinking, while the tail is still inside the block.
        if (pos < len - 1) moveTail(is, pos + 1, pos);
        is = resize(is, len - 1);
        setLength(is, len - 1);
    }
    return is;
}

uint8_t intsetFind(intset *is, int64_t value) {
    return valueEncoding(value) <= encodingOf(is) && search(is, value, nullptr);
}

int64_t intsetRandom(intset *is) {
    uint32_t len = lengthOf(is);
    serverAssert(len != 0);
    // The set must be non-empty; the position is rand() % len.
    return getAt(is, (uint32_t)rand() % len);
}

uint8_t intsetGet(intset *is, uint32_t pos, int64_t *value) {
    // An out-of-range pos leaves *value untouched.
    if (pos >= lengthOf(is)) return 0;
    *value = getAt(is, pos);
    return 1;
}

uint32_t intsetLen(const intset *is) { return lengthOf(is); }

size_t intsetBlobLen(intset *is) { return HEADER + (size_t)lengthOf(is) * encodingOf(is); }

int intsetValidateIntegrity(const unsigned char *p, size_t size, int deep) {
    if (p == nullptr || size < HEADER) return 0;
    const intset *is = reinterpret_cast<const intset *>(p);
    uint32_t enc = encodingOf(is);
    if (enc != INTSET_ENC_INT16 && enc != INTSET_ENC_INT32 && enc != INTSET_ENC_INT64) return 0;
    // The check below needs size to match exactly; e.g. three INT32 elements need 8 + 3 * 4 = 20
    // bytes.
    uint32_t count = lengthOf(is);
    /* 64-bit arithmetic: 8 * UINT32_MAX cannot wrap. */
    if (HEADER + (uint64_t)count * enc != size) return 0;
    if (count == 0) return 0; /* an empty set is never stored */
    if (!deep) return 1;

    const unsigned char *contents = p + HEADER;
    int64_t prev = getEncoded(contents, 0, enc);
    // Strictly ascending means sorted with no duplicates, which search depends on.
    for (uint32_t i = 1; i < count; i++) {
        int64_t cur = getEncoded(contents, i, enc);
        if (cur <= prev) return 0;
        prev = cur;
    }
    return 1;
}
