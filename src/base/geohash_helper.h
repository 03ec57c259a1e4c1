/* geohash_helper: distances on the earth and the cells an area search scans.
 *
 * A search shape (a circle or a box around a centre) is turned into a cell
 * step and the 3x3 block of cells around the centre that covers the shape;
 * scanning those cells' score ranges and filtering by exact distance finds
 * every point of the shape. Distances use the haversine formula on a sphere.
 *
 * Guarantees:
 * - The cells of geohashCalculateAreasByShapeWGS84 cover every position of
 *   the shape, including shapes that cross the 180th meridian or reach the
 *   edge of the grid (the step falls as far as needed, down to 1).
 * - A neighbour found useless is zeroed (step 0); callers skip it. */
#pragma once

#include <cstdint>

#include "base/geohash.h"

#define GEO_SHAPE_RADIUS 1
#define GEO_SHAPE_BOX 2

/* Metres. */
#define GEO_EARTH_RADIUS 6372797.560856
#define GEO_MERCATOR_MAX 20037726.37

struct GeoShape {
    int type;          /* GEO_SHAPE_RADIUS or GEO_SHAPE_BOX */
    double xy[2];      /* centre: longitude, latitude */
    double conversion; /* metres per unit of radius, width and height */
    double radius;     /* GEO_SHAPE_RADIUS, in the unit */
    double width;      /* GEO_SHAPE_BOX, full sides in the unit */
    double height;
    double bounds[4]; /* filled in: min longitude, min latitude, max longitude, max latitude */
};

struct GeoHashRadius {
    GeoHashBits hash; /* the centre's cell */
    GeoHashArea area;
    GeoHashNeighbors neighbors;
};

/* The cell step whose cells are about as large as range_meters around
 * latitude lat: 1..26 (26 for a zero range). */
int geohashEstimateStepsByRadius(double range_meters, double lat);
/* The shape's bounding box in degrees, into bounds (min lon, min lat, max
 * lon, max lat); longitudes may pass +-180. */
void geohashBoundingBox(GeoShape *shape, double *bounds);
/* Fills shape->bounds and returns the centre cell and its useful neighbours. */
GeoHashRadius geohashCalculateAreasByShapeWGS84(GeoShape *shape);
/* The cell's first score at step 26: every position of the cell scores in
 * [align(hash), align(hash + 1)). */
uint64_t geohashAlign52Bits(GeoHashBits hash);

double geohashGetDistance(double lon1d, double lat1d, double lon2d, double lat2d);
/* 1 with *distance (metres) when (x2, y2) is within radius metres of (x1, y1). */
int geohashGetDistanceIfInRadiusWGS84(double x1, double y1, double x2, double y2, double radius, double *distance);
/* 1 with *distance (to the centre, metres) when (x2, y2) lies in the box of
 * width_m x height_m metres centred on (x1, y1). */
int geohashGetDistanceIfInRectangle(double width_m, double height_m, double x1, double y1, double x2, double y2,
                                    double *distance);
