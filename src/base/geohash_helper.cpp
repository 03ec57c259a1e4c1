/* geohash_helper: search areas and distances. */

#include "base/geohash_helper.h"

#include <algorithm>
#include <cmath>

static constexpr double D_R = 0.017453292519943295; /* radians per degree */
static constexpr double R_D = 57.29577951308232;    /* degrees per radian */

static double deg2rad(double d) { return d * D_R; }
static double rad2deg(double r) { return r * R_D; }

int geohashEstimateStepsByRadius(double range_meters, double lat) {
    if (range_meters == 0) return GEO_STEP_MAX;
    int step = 1;
    while (range_meters < GEO_MERCATOR_MAX) {
        range_meters *= 2;
        step++;
    }
    step -= 2; /* the 3x3 block must hold the whole area */
    /* Cells narrow towards the poles. */
    if (lat > 66 || lat < -66) {
        step--;
        if (lat > 80 || lat < -80) step--;
    }
    return std::clamp(step, 1, GEO_STEP_MAX);
}

/* The largest longitude offset (radians) of a point of the shape from the
 * centre, or a negative value when the shape may span every longitude. */
static double exactLongitudeReach(const GeoShape *shape, double lat_edge_r) {
    double cos_edge = std::cos(lat_edge_r);
    if (shape->type == GEO_SHAPE_RADIUS) {
        double d = shape->radius * shape->conversion / GEO_EARTH_RADIUS;
        double cos_centre = std::cos(deg2rad(shape->xy[1]));
        if (d >= M_PI / 2 || std::sin(d) >= cos_centre) return -1; /* reaches a pole */
        return std::asin(std::sin(d) / cos_centre);
    }
    double a = shape->width / 2 * shape->conversion / GEO_EARTH_RADIUS;
    if (a >= M_PI || cos_edge <= 0) return -1;
    double s = std::sin(a / 2) / cos_edge;
    if (s >= 1) return -1;
    return 2 * std::asin(s);
}

void geohashBoundingBox(GeoShape *shape, double *bounds) {
    double lon = shape->xy[0], lat = shape->xy[1];
    double half_h = (shape->type == GEO_SHAPE_RADIUS ? shape->radius : shape->height / 2) * shape->conversion;
    double half_w = (shape->type == GEO_SHAPE_RADIUS ? shape->radius : shape->width / 2) * shape->conversion;

    double lat_delta = rad2deg(half_h / GEO_EARTH_RADIUS);
    /* The shape is widest (in degrees) at its edge farther from the equator. */
    double lat_edge = lat < 0 ? lat - lat_delta : lat + lat_delta;
    double cos_edge = std::cos(deg2rad(lat_edge));
    double reach = exactLongitudeReach(shape, deg2rad(lat_edge));
    double long_delta;
    if (std::fabs(lat_edge) >= 90 || cos_edge <= 0 || reach < 0) {
        long_delta = 360;
    } else {
        /* The flat estimate is kept where it is the wider, the exact reach
         * where the sphere bends more than the estimate allows. */
        long_delta = std::max(rad2deg(half_w / GEO_EARTH_RADIUS / cos_edge), rad2deg(reach));
        if (!(long_delta < 360)) long_delta = 360;
    }
    if (!(lat_delta < 180)) lat_delta = 180;
    bounds[0] = lon - long_delta;
    bounds[1] = lat - lat_delta;
    bounds[2] = lon + long_delta;
    bounds[3] = lat + lat_delta;
}

static void cellsAround(double lon, double lat, int step, GeoHashRadius *r) {
    geohashEncodeWGS84(lon, lat, (uint8_t)step, &r->hash);
    geohashNeighbors(&r->hash, &r->neighbors);
    geohashDecodeWGS84(r->hash, &r->area);
}

GeoHashRadius geohashCalculateAreasByShapeWGS84(GeoShape *shape) {
    GeoHashRadius r{};
    double *b = shape->bounds;
    geohashBoundingBox(shape, b);
    double lon = shape->xy[0], lat = shape->xy[1];
    double radius_m = shape->type == GEO_SHAPE_RADIUS
                          ? shape->radius * shape->conversion
                          : std::sqrt(std::pow(shape->width / 2, 2) + std::pow(shape->height / 2, 2)) * shape->conversion;
    int step = geohashEstimateStepsByRadius(radius_m, lat);

    /* No position lies beyond the grid, so the box need only be covered
     * within it. Longitudes are compared unwrapped: the neighbours wrap
     * round the 180th meridian, and a box passing it is covered by them. */
    double min_lat = std::max(b[1], GEO_LAT_MIN), max_lat = std::min(b[3], GEO_LAT_MAX);
    for (;;) {
        cellsAround(lon, lat, step, &r);
        if (step == 1) break;
        double cell_w = r.area.longitude.max - r.area.longitude.min;
        double cell_h = r.area.latitude.max - r.area.latitude.min;
        bool covered = r.area.longitude.min - cell_w <= b[0] && r.area.longitude.max + cell_w >= b[2] &&
                       r.area.latitude.min - cell_h <= min_lat && r.area.latitude.max + cell_h >= max_lat;
        if (covered) break;
        step--;
    }

    if (step >= 2) {
        GeoHashNeighbors *n = &r.neighbors;
        GeoHashBits zero{0, 0};
        if (r.area.latitude.min < min_lat) n->south = n->south_east = n->south_west = zero;
        if (r.area.latitude.max > max_lat) n->north = n->north_east = n->north_west = zero;
        if (r.area.longitude.min < b[0]) n->west = n->south_west = n->north_west = zero;
        if (r.area.longitude.max > b[2]) n->east = n->south_east = n->north_east = zero;
    }
    return r;
}

uint64_t geohashAlign52Bits(GeoHashBits hash) { return hash.bits << (52 - hash.step * 2); }

double geohashGetDistance(double lon1d, double lat1d, double lon2d, double lat2d) {
    double lat1r = deg2rad(lat1d), lat2r = deg2rad(lat2d);
    double u = std::sin((lat2r - lat1r) / 2);
    double v = std::sin(deg2rad(lon2d - lon1d) / 2);
    double a = u * u + std::cos(lat1r) * std::cos(lat2r) * v * v;
    return 2.0 * GEO_EARTH_RADIUS * std::asin(std::sqrt(std::min(a, 1.0)));
}

int geohashGetDistanceIfInRadiusWGS84(double x1, double y1, double x2, double y2, double radius, double *distance) {
    *distance = geohashGetDistance(x1, y1, x2, y2);
    return *distance <= radius;
}

int geohashGetDistanceIfInRectangle(double width_m, double height_m, double x1, double y1, double x2, double y2,
                                    double *distance) {
    double north_south = geohashGetDistance(x2, y2, x2, y1);
    if (north_south > height_m / 2) return 0;
    double east_west = geohashGetDistance(x2, y2, x1, y2);
    if (east_west > width_m / 2) return 0;
    *distance = geohashGetDistance(x1, y1, x2, y2);
    return 1;
}
