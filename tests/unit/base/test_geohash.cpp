/*
 * Checks the geohash encoder and the search-area helper against hand-worked cells, random round
 * trips and independent geometry. Encoding turns a longitude/latitude pair at a given step into
 * 2*step interleaved bits. Decoding turns those bits back into a cell rectangle or its centre, and
 * neighbour lookup moves one cell along each axis with wrap-around. The helper tests pass random
 * circles and boxes through geohashCalculateAreasByShapeWGS84 and require every point inside a
 * shape to fall in one of the nine cells it returns. Those points come from destination(), which
 * uses great-circle geometry rather than the code under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/geohash.h"
#include "base/geohash_helper.h"

namespace {

// Degrees to radians, pi/180; multiplied by the earth radius it is also the arc length of one
// degree, as the Distance test uses it.
constexpr double kDeg = 0.017453292519943295;

/* The cell of a position at step 26 (the stored score). */
uint64_t cellOf(double lon, double lat) {
    GeoHashBits h;
    EXPECT_TRUE(geohashEncodeWGS84(lon, lat, GEO_STEP_MAX, &h));
    return h.bits;
}

/* The position d metres from (lon, lat) along bearing b (radians). */
void destination(double lon, double lat, double d, double b, double *out) {
    // a is the angular distance in radians: d metres divided by the same earth radius that
    // geohashGetDistance is checked against below.
    double p1 = lat * kDeg, l1 = lon * kDeg, a = d / GEO_EARTH_RADIUS;
    double p2 = std::asin(std::sin(p1) * std::cos(a) + std::cos(p1) * std::sin(a) * std::cos(b));
    double l2 = l1 + std::atan2(std::sin(b) * std::sin(a) * std::cos(p1), std::cos(a) - std::sin(p1) * std::sin(p2));
    // std::remainder folds the longitude back into [-180, 180], so a path across the 180th
    // meridian gives, for example, -179.5 rather than 180.5.
    out[0] = std::remainder(l2 / kDeg, 360.0);
    out[1] = p2 / kDeg;
}

TEST(Geohash, InterleavePutsLatitudeOnEvenBits) {
    // x lands on bit 0 and y on bit 1, so an all-ones x fills every even bit and gives the
    // 0x5555... pattern.
    EXPECT_EQ(geohashInterleave64(1, 0), 1u);
    EXPECT_EQ(geohashInterleave64(0, 1), 2u);
    EXPECT_EQ(geohashInterleave64(0xFFFFFFFF, 0), 0x5555555555555555ULL);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; i++) {
        uint32_t x = (uint32_t)rng(), y = (uint32_t)rng();
        // Deinterleaving returns x in the low 32 bits and y in the high 32 bits, checked on 1000
        // seeded random pairs.
        uint64_t back = geohashDeinterleave64(geohashInterleave64(x, y));
        ASSERT_EQ((uint32_t)back, x);
        ASSERT_EQ((uint32_t)(back >> 32), y);
    }
}

TEST(Geohash, EncodeByHand) {
    struct Case {
        double lon, lat;
        uint8_t step;
        uint64_t bits;
    } cases[] = {
        {90, -40, 1, 0b10},         /* east half, south half */
        {-100, 60, 2, 0b0101},      /* longitude slice 0, latitude slice 3 */
        {-180, GEO_LAT_MIN, 26, 0}, /* the first cell */
        /* the upper edges fall into the last slice, never past 52 bits */
        {180, GEO_LAT_MAX, 26, (1ULL << 52) - 1},
        {180, GEO_LAT_MIN, 26, 0xAAAAAAAAAAAAAULL},
    };
    // Worked case {-100, 60} at step 2: longitude -100 lies in the first of four slices (0) and
    // latitude 60 in the top one (3, binary 11). The latitude bits go to positions 0 and 2, giving
    // 0b0101. For {180, GEO_LAT_MIN}, all 26 longitude bits are ones on the odd positions and
    // latitude is zero, which gives the 52-bit 0xAAAA... value.
    for (const Case &k : cases) {
        GeoHashBits h;
        ASSERT_TRUE(geohashEncodeWGS84(k.lon, k.lat, k.step, &h)) << k.lon << "," << k.lat;
        EXPECT_EQ(h.bits, k.bits) << k.lon << "," << k.lat;
        EXPECT_EQ(h.step, k.step);
    }
}

TEST(Geohash, RefusesWhatIsOffTheGrid) {
    // Preset to {123, 4} so the loop can show that a refused encode leaves the output untouched.
    GeoHashBits h{123, 4};
    const double bad[][2] = {{180.0001, 0}, {-180.0001, 0}, {0, 85.06}, {0, -85.06}, {NAN, 0}, {0, NAN}, {INFINITY, 0}};
    for (const auto &p : bad) {
        EXPECT_EQ(geohashEncodeWGS84(p[0], p[1], 26, &h), 0) << p[0] << "," << p[1];
        EXPECT_EQ(h.bits, 123u); /* nothing written */
    }
    // Step 0 and step 33 are refused, just as off-grid coordinates are.
    EXPECT_EQ(geohashEncodeWGS84(0, 0, 0, &h), 0);
    EXPECT_EQ(geohashEncodeWGS84(0, 0, 33, &h), 0);
    GeoHashArea area;
    // 2^52 needs 53 bits, one more than the 52 bits a step-26 hash holds.
    EXPECT_EQ(geohashDecodeWGS84(GeoHashBits{1ULL << 52, 26}, &area), 0); /* more bits than the step holds */
}

TEST(Geohash, RoundTripStaysInsideTheCell) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> lon(-180, 180), lat(GEO_LAT_MIN, GEO_LAT_MAX);
    // The four grid corners, the origin and one fixed point are checked, followed by 2000 seeded
    // random points.
    std::vector<std::pair<double, double>> points = {
        {-180, GEO_LAT_MIN}, {180, GEO_LAT_MAX}, {-180, GEO_LAT_MAX}, {180, GEO_LAT_MIN}, {0, 0}, {13.361389, 38.115556}};
    for (int i = 0; i < 2000; i++) points.emplace_back(lon(rng), lat(rng));
    /* Half a cell at step 26: 180/2^26 degrees of longitude, less of latitude. */
    const double half_lon = 180.0 / (1 << 26), half_lat = GEO_LAT_MAX / (1 << 26);
    for (auto [x, y] : points) {
        GeoHashBits h;
        ASSERT_TRUE(geohashEncodeWGS84(x, y, GEO_STEP_MAX, &h));
        ASSERT_LT(h.bits, 1ULL << 52);
        GeoHashArea area;
        ASSERT_TRUE(geohashDecodeWGS84(h, &area));
        EXPECT_LE(area.longitude.min, x);
        EXPECT_GE(area.longitude.max, x);
        EXPECT_LE(area.latitude.min, y);
        EXPECT_GE(area.latitude.max, y);
        double xy[2];
        ASSERT_TRUE(geohashDecodeToLongLatWGS84(h, xy));
        // The 1.0001 factor leaves room for rounding when a point sits exactly on a cell edge.
        EXPECT_NEAR(xy[0], x, half_lon * 1.0001);
        EXPECT_NEAR(xy[1], y, half_lat * 1.0001);
        // Half a cell of longitude is about 0.3 m at the equator and half a cell of latitude is
        // less, so the decoded centre stays well within a metre.
        EXPECT_LT(geohashGetDistance(x, y, xy[0], xy[1]), 1.0); /* under a metre */
        /* Re-encoding the centre gives the same cell: scores are stable. */
        EXPECT_EQ(cellOf(xy[0], xy[1]), h.bits);
    }
}

TEST(Geohash, NeighboursAdjoinAndWrap) {
    // Decodes a hash to its rectangle and records a non-fatal failure if decoding is refused.
    auto area = [](GeoHashBits b) {
        GeoHashArea a;
        EXPECT_TRUE(geohashDecodeWGS84(b, &a));
        return a;
    };
    for (uint8_t step : {1, 2, 5, 26}) {
        // The points at ±179.9 and ±85 sit in corner cells at every step, so their neighbours must
        // wrap in both longitude and latitude.
        for (auto [x, y] : std::vector<std::pair<double, double>>{{10, 20}, {179.9, 85}, {-179.9, -85}}) {
            GeoHashBits h;
            ASSERT_TRUE(geohashEncodeWGS84(x, y, step, &h));
            GeoHashNeighbors n;
            geohashNeighbors(&h, &n);
            GeoHashArea c = area(h);
            double w = c.longitude.max - c.longitude.min, ht = c.latitude.max - c.latitude.min;
            /* Each neighbour is one cell away on each axis, modulo the grid. */
            struct {
                GeoHashBits b;
                int dx, dy;
            } all[] = {{n.north, 0, 1},      {n.south, 0, -1},     {n.east, 1, 0},       {n.west, -1, 0},
                       {n.north_east, 1, 1}, {n.north_west, -1, 1}, {n.south_east, 1, -1}, {n.south_west, -1, -1}};
            for (auto &k : all) {
                GeoHashArea a = area(k.b);
                EXPECT_EQ(k.b.step, step);
                // The neighbour's min corner minus the centre's min corner should equal dx cell
                // widths. The remainder modulo 360 makes a wrap from the east edge to the west
                // edge count as zero. For example, at step 1 the width is 180, and the east
                // neighbour of the eastern half starts at -180: -180 - 0 - 180 = -360, which folds
                // to 0.
                double dlon = std::remainder(a.longitude.min - c.longitude.min - k.dx * w, 360.0);
                // The same check in latitude, modulo the full span 2*GEO_LAT_MAX, so the north
                // neighbour of the top row wraps to the bottom row.
                double dlat = std::remainder(a.latitude.min - c.latitude.min - k.dy * ht, GEO_LAT_MAX * 2);
                EXPECT_NEAR(dlon, 0, 1e-9) << (int)step << " " << x << "," << y;
                EXPECT_NEAR(dlat, 0, 1e-9) << (int)step << " " << x << "," << y;
            }
        }
    }
}

TEST(GeohashHelper, Distance) {
    /* One degree along the equator or a meridian is R * pi / 180. */
    const double one = GEO_EARTH_RADIUS * kDeg;
    EXPECT_NEAR(geohashGetDistance(0, 0, 1, 0), one, 1e-6);
    EXPECT_NEAR(geohashGetDistance(0, 0, 0, 1), one, 1e-6);
    // The distance from 179.5 to -179.5 is one degree across the meridian, not 359 degrees.
    EXPECT_NEAR(geohashGetDistance(179.5, 0, -179.5, 0), one, 1e-6); /* across the 180th meridian */
    // Half the equator is R*pi; the tolerance is looser for the larger value.
    EXPECT_NEAR(geohashGetDistance(0, 0, 180, 0), GEO_EARTH_RADIUS * M_PI, 1e-3);
    EXPECT_EQ(geohashGetDistance(12.5, 41.9, 12.5, 41.9), 0);
}

TEST(GeohashHelper, StepsByRadius) {
    // A radius of 0, or a tiny one, gets the finest step, 26; a huge radius bottoms out at 1.
    EXPECT_EQ(geohashEstimateStepsByRadius(0, 0), 26);
    EXPECT_EQ(geohashEstimateStepsByRadius(1e9, 0), 1);
    EXPECT_EQ(geohashEstimateStepsByRadius(0.001, 0), 26);
    int mid = geohashEstimateStepsByRadius(1000, 0);
    // Away from the equator the estimate gets coarser: one step coarser at latitude 70 and two at
    // -85.
    EXPECT_EQ(geohashEstimateStepsByRadius(1000, 70), mid - 1);
    EXPECT_EQ(geohashEstimateStepsByRadius(1000, -85), mid - 2);
    EXPECT_EQ(geohashEstimateStepsByRadius(2000, 0), mid - 1); /* twice the radius, one step coarser */
}

/* The cells a search scans cover its whole shape: random shapes (near the
 * poles and across the 180th meridian too) and random points inside them. */
TEST(GeohashHelper, SearchCellsCoverTheShape) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> u(0, 1);
    for (int round = 0; round < 3000; round++) {
        GeoShape s{};
        // Every fifth round centres the shape within 0.02 degrees west of 179.99, so it reaches
        // across the 180th meridian. Every seventh round puts it at latitude ±84.9, near the top
        // or bottom of the grid.
        s.xy[0] = round % 5 == 0 ? 179.99 - u(rng) * 0.02 : -180 + 360 * u(rng);
        s.xy[1] = round % 7 == 0 ? 84.9 * (u(rng) < 0.5 ? -1 : 1) : GEO_LAT_MIN + 2 * GEO_LAT_MAX * u(rng);
        s.conversion = 1;
        // 10^(1..7) metres, then scaled again by a uniform factor, so sizes spread over six orders
        // of magnitude.
        double scale = std::pow(10.0, 1 + 6 * u(rng)); /* 10 m .. 10 000 km */
        if (round % 2) {
            s.type = GEO_SHAPE_RADIUS;
            s.radius = scale * u(rng);
        } else {
            s.type = GEO_SHAPE_BOX;
            s.width = scale * u(rng);
            s.height = scale * u(rng);
        }
        GeoHashRadius r = geohashCalculateAreasByShapeWGS84(&s);
        std::vector<GeoHashBits> cells = {r.hash,
                                          r.neighbors.north,
                                          r.neighbors.south,
                                          r.neighbors.east,
                                          r.neighbors.west,
                                          r.neighbors.north_east,
                                          r.neighbors.north_west,
                                          r.neighbors.south_east,
                                          r.neighbors.south_west};
        int step = r.hash.step;
        ASSERT_GE(step, 1);
        for (int k = 0; k < 30; k++) {
            double p[2];
            // Half the box diagonal reaches every corner of the box, so sampling within that
            // distance can hit any point of it; points outside the shape are filtered out below.
            double reach = s.type == GEO_SHAPE_RADIUS ? s.radius : std::hypot(s.width, s.height) / 2;
            // Taking the square root of a uniform draw spreads distances evenly over the disc's
            // area instead of crowding them at the centre.
            destination(s.xy[0], s.xy[1], reach * std::sqrt(u(rng)), 2 * M_PI * u(rng), p);
            double dist;
            bool inside = s.type == GEO_SHAPE_RADIUS
                              ? geohashGetDistanceIfInRadiusWGS84(s.xy[0], s.xy[1], p[0], p[1], s.radius, &dist)
                              : geohashGetDistanceIfInRectangle(s.width, s.height, s.xy[0], s.xy[1], p[0], p[1], &dist);
            // Only points that the shape's own distance check accepts, and that lie on the grid,
            // must be covered.
            if (!inside || p[1] < GEO_LAT_MIN || p[1] > GEO_LAT_MAX) continue;
            GeoHashBits h;
            // The point is encoded at the search's step, so its cell can be compared directly with
            // the nine cells.
            ASSERT_TRUE(geohashEncodeWGS84(p[0], p[1], (uint8_t)step, &h));
            bool found = false;
            // A match needs both step and bits, because equal bits at different steps name
            // different cells.
            for (const GeoHashBits &c : cells) found |= c.step == h.step && c.bits == h.bits;
            ASSERT_TRUE(found) << "shape " << s.type << " at " << s.xy[0] << "," << s.xy[1] << " r " << s.radius
                               << " w " << s.width << " h " << s.height << " misses " << p[0] << "," << p[1]
                               << " (step " << step << ")";
        }
    }
}

/* A circle near the top of the grid whose flat longitude estimate breaks
 * down (its far edge passes the pole): the cells must still hold a member
 * 615 km away on the other side. */
TEST(GeohashHelper, CircleNearThePoleKeepsItsFarSide) {
    GeoShape s{};
    s.type = GEO_SHAPE_RADIUS;
    s.xy[0] = 70.193742427836838;
    s.xy[1] = 84.9;
    s.conversion = 1;
    s.radius = 614911.22114439786;
    const double p[2] = {90.582120810619372, 83.842707234124205};
    double dist;
    // The point is first confirmed inside the circle by the radius check, so a miss below can only
    // come from the choice of cells.
    ASSERT_TRUE(geohashGetDistanceIfInRadiusWGS84(s.xy[0], s.xy[1], p[0], p[1], s.radius, &dist));
    GeoHashRadius r = geohashCalculateAreasByShapeWGS84(&s);
    GeoHashBits h;
    ASSERT_TRUE(geohashEncodeWGS84(p[0], p[1], r.hash.step, &h));
    const GeoHashBits cells[] = {r.hash,
                                 r.neighbors.north,
                                 r.neighbors.south,
                                 r.neighbors.east,
                                 r.neighbors.west,
                                 r.neighbors.north_east,
                                 r.neighbors.north_west,
                                 r.neighbors.south_east,
                                 r.neighbors.south_west};
    bool found = false;
    for (const GeoHashBits &c : cells) found |= c.step == h.step && c.bits == h.bits;
    EXPECT_TRUE(found);
}

}  // namespace
