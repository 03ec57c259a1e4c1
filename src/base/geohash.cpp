/* geohash: cell numbers, their bounds and their neighbours. */

#include "base/geohash.h"

#include <algorithm>
#include <cmath>

// Maps positions to interleaved cell numbers and back. sliceOf turns each coordinate into a slice
// index, spreadBits and gatherBits interleave those indexes and split them apart, and decoding
// scales the indexes back into a cell's bounds. moveCell uses the same split, shift and interleave
// steps to find neighbours. The WGS84 wrappers pass the two range constants below; the other
// functions accept any ranges whose max exceeds min.
static constexpr GeoHashRange WGS84_LONG = {GEO_LONG_MIN, GEO_LONG_MAX};
static constexpr GeoHashRange WGS84_LAT = {GEO_LAT_MIN, GEO_LAT_MAX};

/* Spreads the 32 bits of v over the even positions of 64 bits. */
static uint64_t spreadBits(uint32_t v) {
    uint64_t x = v;
    // Each step halves the block that moves: 16-bit halves, then bytes, nibbles, pairs and single
    // bits, so bit i ends at position 2i; e.g. 0b11 becomes 0b0101.
    x = (x | (x << 16)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x << 8)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x << 4)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x << 2)) & 0x3333333333333333ULL;
    x = (x | (x << 1)) & 0x5555555555555555ULL;
    return x;
}

/* Gathers the even bits of v into 32 bits. */
static uint32_t gatherBits(uint64_t v) {
    // Keeps only the even bits, then undoes the spreading steps in reverse order, so bit 2i lands
    // at position i.
    uint64_t x = v & 0x5555555555555555ULL;
    x = (x | (x >> 1)) & 0x3333333333333333ULL;
    x = (x | (x >> 2)) & 0x0F0F0F0F0F0F0F0FULL;
    x = (x | (x >> 4)) & 0x00FF00FF00FF00FFULL;
    x = (x | (x >> 8)) & 0x0000FFFF0000FFFFULL;
    x = (x | (x >> 16)) & 0x00000000FFFFFFFFULL;
    return (uint32_t)x;
}

// x takes the even bits and y the odd ones; e.g. x = 1, y = 1 gives 0b11 = 3.
uint64_t geohashInterleave64(uint32_t xlo, uint32_t ylo) { return spreadBits(xlo) | (spreadBits(ylo) << 1); }

uint64_t geohashDeinterleave64(uint64_t interleaved) {
    return (uint64_t)gatherBits(interleaved) | ((uint64_t)gatherBits(interleaved >> 1) << 32);
}

static bool rangeIsValid(const GeoHashRange *r) { return r->max > r->min; }

/* The slice of [min, max] cut into 2^step that v falls in; the upper edge
 * belongs to the last slice, so the result always fits in step bits. */
static uint32_t sliceOf(const GeoHashRange *r, double v, uint8_t step) {
    // Scales v onto [0, cells); e.g. longitude 0 at step 1 gives (0 + 180) / 360 * 2 = 1, the
    // eastern half.
    double cells = (double)(1ULL << step);
    double offset = (v - r->min) / (r->max - r->min) * cells;
    // Written as a negation so that NaN goes to slice 0, like any negative offset.
    if (!(offset >= 0)) offset = 0;
    // Only v at or past max gets here: the top latitude at step 1 gives offset 2, which maps to
    // slice 1.
    if (offset >= cells) return (uint32_t)((1ULL << step) - 1);
    return (uint32_t)offset;
}

int geohashEncode(const GeoHashRange *long_range, const GeoHashRange *lat_range, double longitude, double latitude,
                  uint8_t step, GeoHashBits *hash) {
    if (hash == nullptr || step < 1 || step > 32) return 0;
    if (!rangeIsValid(long_range) || !rangeIsValid(lat_range)) return 0;
    /* Written so that NaN fails too. */
    if (!(longitude >= long_range->min && longitude <= long_range->max)) return 0;
    if (!(latitude >= lat_range->min && latitude <= lat_range->max)) return 0;
    hash->bits = geohashInterleave64(sliceOf(lat_range, latitude, step), sliceOf(long_range, longitude, step));
    hash->step = step;
    return 1;
}

int geohashEncodeWGS84(double longitude, double latitude, uint8_t step, GeoHashBits *hash) {
    return geohashEncode(&WGS84_LONG, &WGS84_LAT, longitude, latitude, step, hash);
}

int geohashDecode(const GeoHashRange *long_range, const GeoHashRange *lat_range, GeoHashBits hash,
                  GeoHashArea *area) {
    if (area == nullptr || hash.step < 1 || hash.step > 32) return 0;
    if (!rangeIsValid(long_range) || !rangeIsValid(lat_range)) return 0;
    // Rejects bits above the 2*step the cell may use; at step 32 all 64 bits are in use, and a
    // shift by 64 would be undefined, so the check is skipped.
    if (hash.step < 32 && (hash.bits >> (2 * hash.step)) != 0) return 0;

    uint64_t xy = geohashDeinterleave64(hash.bits);
    // The low half comes from the even bits (the latitude slice), the high half from the odd bits
    // (the longitude slice).
    uint32_t ilat = (uint32_t)xy, ilon = (uint32_t)(xy >> 32);
    double cells = (double)(1ULL << hash.step);
    double lat_span = lat_range->max - lat_range->min;
    double long_span = long_range->max - long_range->min;

    area->hash = hash;
    // Slice i spans [i / cells, (i + 1) / cells] of the range; e.g. longitude slice 1 at step 1
    // spans 0 to 180.
    area->latitude.min = lat_range->min + (ilat / cells) * lat_span;
    area->latitude.max = lat_range->min + ((ilat + 1.0) / cells) * lat_span;
    area->longitude.min = long_range->min + (ilon / cells) * long_span;
    area->longitude.max = long_range->min + ((ilon + 1.0) / cells) * long_span;
    return 1;
}

int geohashDecodeWGS84(GeoHashBits hash, GeoHashArea *area) { return geohashDecode(&WGS84_LONG, &WGS84_LAT, hash, area); }

int geohashDecodeAreaToLongLat(const GeoHashArea *area, double *xy) {
    if (area == nullptr || xy == nullptr) return 0;
    // The clamp uses the WGS84 constants, whatever ranges the area was decoded with.
    xy[0] = std::clamp((area->longitude.min + area->longitude.max) / 2, GEO_LONG_MIN, GEO_LONG_MAX);
    xy[1] = std::clamp((area->latitude.min + area->latitude.max) / 2, GEO_LAT_MIN, GEO_LAT_MAX);
    return 1;
}

int geohashDecodeToLongLatWGS84(GeoHashBits hash, double *xy) {
    GeoHashArea area;
    if (xy == nullptr || !geohashDecodeWGS84(hash, &area)) return 0;
    return geohashDecodeAreaToLongLat(&area, xy);
}

/* The cell dx slices east and dy slices north of hash, wrapping around. */
static GeoHashBits moveCell(const GeoHashBits *hash, int dx, int dy) {
    // Keeps step bits of each slice number; any step of 32 or more keeps all 32.
    uint64_t mask = hash->step >= 32 ? 0xFFFFFFFFULL : ((1ULL << hash->step) - 1);
    uint64_t xy = geohashDeinterleave64(hash->bits);
    // A negative delta becomes a very large unsigned addend, and the mask wraps the sum modulo
    // 2^step; e.g. at step 2, slice 0 moved by -1 gives 3, the top slice.
    uint64_t ilat = ((uint32_t)xy + (uint64_t)(int64_t)dy) & mask;
    uint64_t ilon = ((xy >> 32) + (uint64_t)(int64_t)dx) & mask;
    return GeoHashBits{geohashInterleave64((uint32_t)ilat, (uint32_t)ilon), hash->step};
}

void geohashNeighbors(const GeoHashBits *hash, GeoHashNeighbors *neighbors) {
    // Both pointers must be valid; every neighbour keeps hash's step.
    neighbors->east = moveCell(hash, 1, 0);
    neighbors->west = moveCell(hash, -1, 0);
    neighbors->north = moveCell(hash, 0, 1);
    neighbors->south = moveCell(hash, 0, -1);
    neighbors->north_east = moveCell(hash, 1, 1);
    neighbors->south_east = moveCell(hash, 1, -1);
    neighbors->north_west = moveCell(hash, -1, 1);
    neighbors->south_west = moveCell(hash, -1, -1);
}
