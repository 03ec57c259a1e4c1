/* Slicing by eight: one table per byte position of a 64-bit word, so the
 * main loop consumes eight bytes with eight independent lookups instead of a
 * chain of eight dependent ones. */
#include "base/crc64.h"

#include <array>
#include <cstring>

namespace {

/* The polynomial with its bits reversed, for the reflected form. */
constexpr uint64_t kReflectedPoly = 0x95ac9329ac4bc9b5ULL;

using Tables = std::array<std::array<uint64_t, 256>, 8>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint64_t i = 0; i < 256; i++) {
        uint64_t crc = i;
        for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ kReflectedPoly : crc >> 1;
        t[0][i] = crc;
    }
    for (int k = 1; k < 8; k++)
        for (int i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
    return t;
}

constexpr Tables kTables = makeTables();

} // namespace

uint64_t crc64(uint64_t crc, const unsigned char *s, uint64_t l) {
    const auto &t = kTables;
    while (l && (reinterpret_cast<uintptr_t>(s) & 7)) {
        crc = t[0][(crc ^ *s++) & 0xff] ^ (crc >> 8);
        l--;
    }
    while (l >= 8) {
        uint64_t w;
        memcpy(&w, s, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w = __builtin_bswap64(w);
#endif
        crc ^= w;
        crc = t[7][crc & 0xff] ^ t[6][(crc >> 8) & 0xff] ^ t[5][(crc >> 16) & 0xff] ^ t[4][(crc >> 24) & 0xff] ^
              t[3][(crc >> 32) & 0xff] ^ t[2][(crc >> 40) & 0xff] ^ t[1][(crc >> 48) & 0xff] ^ t[0][crc >> 56];
        s += 8;
        l -= 8;
    }
    while (l--) crc = t[0][(crc ^ *s++) & 0xff] ^ (crc >> 8);
    return crc;
}
