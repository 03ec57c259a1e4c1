/* geohash: positions as interleaved cell numbers on a longitude/latitude grid.
 *
 * At step s the longitude range and the latitude range are each cut into 2^s
 * equal slices; a cell is the pair of slice numbers, interleaved into 2s
 * bits: latitude bits at the even positions (0, 2, ...), longitude bits at
 * the odd ones, so the top bit is a longitude bit. Cells sharing a prefix
 * are nested, which is what lets a sorted set of 52-bit cell numbers (step
 * 26) answer area searches with a few score ranges.
 *
 * Guarantees:
 * - Encoding a position inside the ranges always yields a cell of exactly
 *   2*step bits (a position on the upper edge falls into the last slice).
 * - Decoding gives the cell's bounds; the centre is clamped to the ranges.
 * - Neighbours wrap around the grid on both axes. */
#pragma once

#include <cstdint>

/* The latitude range a Mercator projection can show; geo indexes use it. */
#define GEO_LAT_MIN (-85.05112878)
#define GEO_LAT_MAX 85.05112878
#define GEO_LONG_MIN (-180.0)
#define GEO_LONG_MAX 180.0
#define GEO_STEP_MAX 26 /* 52 bits: exact in a double */

struct GeoHashBits {
    uint64_t bits;
    uint8_t step;
};

struct GeoHashRange {
    double min;
    double max;
};

struct GeoHashArea {
    GeoHashBits hash;
    GeoHashRange longitude;
    GeoHashRange latitude;
};

struct GeoHashNeighbors {
    GeoHashBits north;
    GeoHashBits east;
    GeoHashBits west;
    GeoHashBits south;
    GeoHashBits north_east;
    GeoHashBits south_east;
    GeoHashBits north_west;
    GeoHashBits south_west;
};

/* All return 1 on success, 0 for a bad step, empty range or position outside
 * the ranges (nothing written then). */
int geohashEncode(const GeoHashRange *long_range, const GeoHashRange *lat_range, double longitude, double latitude,
                  uint8_t step, GeoHashBits *hash);
int geohashEncodeWGS84(double longitude, double latitude, uint8_t step, GeoHashBits *hash);
int geohashDecode(const GeoHashRange *long_range, const GeoHashRange *lat_range, GeoHashBits hash,
                  GeoHashArea *area);
int geohashDecodeWGS84(GeoHashBits hash, GeoHashArea *area);
/* xy[0] longitude, xy[1] latitude: the centre of the area, clamped. */
int geohashDecodeAreaToLongLat(const GeoHashArea *area, double *xy);
int geohashDecodeToLongLatWGS84(GeoHashBits hash, double *xy);

/* The eight cells around hash, at its step. */
void geohashNeighbors(const GeoHashBits *hash, GeoHashNeighbors *neighbors);

/* 32-bit x and y into 64 bits: x on the even bits, y on the odd bits. */
uint64_t geohashInterleave64(uint32_t xlo, uint32_t ylo);
/* The inverse: x in the low 32 bits of the result, y in the high 32. */
uint64_t geohashDeinterleave64(uint64_t interleaved);
