/* geo: GEOADD, the area searches and the per-member queries. */

#include "types/geo.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/geohash.h"
#include "base/geohash_helper.h"
#include "base/serverassert.h"
#include "base/zmalloc.h"
#include "core/db.h"
#include "core/dispatch.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"
#include "types/blocked.h"
#include "types/t_zset.h"

/* georadiusGeneric flags. */
#define RADIUS_COORDS (1 << 0)
// The centre is the position stored for a member named in argv[2], decoded from its score.
#define RADIUS_MEMBER (1 << 1)
// Refuses the STORE and STOREDIST options; the read-only GEORADIUS variants set it.
#define RADIUS_NOSTORE (1 << 2)
// The centre and the shape come from FROMMEMBER or FROMLONLAT and BYRADIUS or BYBOX options, not
// from fixed positions.
#define GEOSEARCH (1 << 3)
// Set together with GEOSEARCH: argv[1] is the destination key, and STOREDIST is a bare flag there.
#define GEOSEARCHSTORE (1 << 4)

// With no sort, results keep the order in which the cells were scanned.
#define SORT_NONE 0
#define SORT_ASC 1
#define SORT_DESC 2

// dist is filled by the shape test in metres. score is the raw stored score, which WITHHASH
// replies and a plain store copies.
struct geoPoint {
    double longitude;
    double latitude;
    double dist; /* metres from the centre */
    double score;
    sds member;
};

/* The points of one search; owns their members. */
struct geoArray {
    std::vector<geoPoint> points;
    geoArray() = default;
    // Copying is deleted because the destructor frees every member, so a copy would free the same
    // strings again.
    geoArray(const geoArray &) = delete;
    geoArray &operator=(const geoArray &) = delete;
    ~geoArray() {
        for (geoPoint &p : points) sdsfree(p.member);
    }
};

/* ------------------------------------------------------------------------ */
/* Arguments                                                                */
/* ------------------------------------------------------------------------ */

static bool validLongLat(double lon, double lat) {
    // All four bounds are inclusive, so a point exactly on a limit is accepted.
    return lon >= GEO_LONG_MIN && lon <= GEO_LONG_MAX && lat >= GEO_LAT_MIN && lat <= GEO_LAT_MAX;
}

/* argv[0], argv[1]: longitude, latitude. */
static int extractLongLatOrReply(client *c, robj **argv, double *xy) {
    // Both numbers are parsed before the range check. A non-numeric value replies the parse error
    // and stops there.
    for (int i = 0; i < 2; i++)
        if (getDoubleFromObjectOrReply(c, argv[i], xy + i, nullptr) != C_OK) return C_ERR;
    if (!validLongLat(xy[0], xy[1])) {
        addReplyErrorFormat(c, "invalid longitude,latitude pair %f,%f", xy[0], xy[1]);
        return C_ERR;
    }
    return C_OK;
}

/* A stored score back to the centre of its cell; C_ERR for a score that is
 * no cell number (the member was written by a plain sorted-set command). */
static int decodeGeohash(double score, double *xy) {
    // Only a score in [0, 2^(2·GEO_STEP_MAX)) can be a cell number. Written as a negation, the
    // test also rejects NaN, since every comparison with NaN is false. A fractional score is
    // truncated by the cast.
    if (!(score >= 0 && score < (double)(1ULL << (2 * GEO_STEP_MAX)))) return C_ERR;
    // The score is taken at full precision, so decoding gives the centre of the finest cell, not
    // the position that was added.
    GeoHashBits hash{(uint64_t)score, GEO_STEP_MAX};
    return geohashDecodeToLongLatWGS84(hash, xy) ? C_OK : C_ERR;
}

static int longLatFromMember(robj *zobj, robj *member, double *xy) {
    double score = 0;
    // The member may be integer-encoded; zsetScore needs its text form.
    robj *m = getDecodedObject(member);
    int ok = zsetScore(zobj, (sds)m->ptr, &score);
    decrRefCount(m);
    // Fails both for an absent member and, through decodeGeohash, for a non-geo score.
    if (ok != C_OK) return C_ERR;
    return decodeGeohash(score, xy);
}

/* Metres per unit, or -1 after replying the error. */
static double extractUnitOrReply(client *c, robj *unit) {
    // Matching is case sensitive. A unit that is not sds-encoded, such as an integer-encoded
    // argument, falls through to the error.
    const char *u = (const char *)unit->ptr;
    if (sdsEncodedObject(unit)) {
        // The factor multiplies a value in this unit to get metres. Every valid factor is
        // positive, so -1 can serve as the failure mark.
        if (!strcmp(u, "m")) return 1;
        if (!strcmp(u, "km")) return 1000;
        if (!strcmp(u, "ft")) return 0.3048;
        if (!strcmp(u, "mi")) return 1609.34;
    }
    addReplyError(c, "unsupported unit provided. please use m, km, ft, mi");
    return -1;
}

/* argv[0] radius, argv[1] unit. */
static int extractDistanceOrReply(client *c, robj **argv, double *conversion, double *radius) {
    double distance;
    if (getDoubleFromObjectOrReply(c, argv[0], &distance, "need numeric radius") != C_OK) return C_ERR;
    // Zero is accepted; only negative radii are refused.
    if (distance < 0) {
        addReplyError(c, "radius cannot be negative");
        return C_ERR;
    }
    double to_meters = extractUnitOrReply(c, argv[1]);
    // The outputs are written only after both arguments are valid, so a failure leaves the shape
    // as it was.
    if (to_meters < 0) return C_ERR;
    *radius = distance;
    *conversion = to_meters;
    return C_OK;
}

/* argv[0] width, argv[1] height, argv[2] unit. */
static int extractBoxOrReply(client *c, robj **argv, double *conversion, double *width, double *height) {
    double w, h;
    if (getDoubleFromObjectOrReply(c, argv[0], &w, "need numeric width") != C_OK) return C_ERR;
    if (getDoubleFromObjectOrReply(c, argv[1], &h, "need numeric height") != C_OK) return C_ERR;
    // Either dimension may be zero; only negatives are refused.
    if (w < 0 || h < 0) {
        addReplyError(c, "height or width cannot be negative");
        return C_ERR;
    }
    double to_meters = extractUnitOrReply(c, argv[2]);
    if (to_meters < 0) return C_ERR;
    *width = w;
    *height = h;
    *conversion = to_meters;
    return C_OK;
}

static void addReplyDistance(client *c, double d) {
    char buf[128];
    // Distances are replied with four decimals.
    int len = snprintf(buf, sizeof(buf), "%.4f", d);
    // snprintf returns the length it would have written, or a negative value on error. The clamp
    // keeps the reply within what buf actually holds.
    addReplyBulkCBuffer(c, buf, (size_t)std::clamp(len, 0, (int)sizeof(buf) - 1));
}

/* ------------------------------------------------------------------------ */
/* GEOADD                                                                   */
/* ------------------------------------------------------------------------ */

void geoaddCommand(client *c) {
    // Options are read from argv[2] on, until the first word that is not NX, XX or CH. For
    // example, GEOADD k NX 13.3 52.5 Berlin gives first = 3.
    int xx = 0, nx = 0, first = 2;
    for (; first < c->argc; first++) {
        const char *opt = (const char *)c->argv[first]->ptr;
        // A non-sds argument, such as an integer-encoded number, ends the options. It must be the
        // first longitude.
        if (!sdsEncodedObject(c->argv[first])) break;
        if (!strcasecmp(opt, "nx"))
            nx = 1;
        else if (!strcasecmp(opt, "xx"))
            xx = 1;
        else if (!strcasecmp(opt, "ch"))
            ;
        else
            break;
    }
    int remaining = c->argc - first;
    // The rest must be whole longitude, latitude, member triples. NX with XX is refused here,
    // before anything is written.
    if (remaining == 0 || remaining % 3 != 0 || (xx && nx)) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    int triples = remaining / 3;
    std::vector<uint64_t> scores((size_t)triples);
    // Every pair is checked before the rewrite, so one bad triple leaves the key unchanged.
    for (int i = 0; i < triples; i++) {
        double xy[2];
        if (extractLongLatOrReply(c, c->argv + first + i * 3, xy) != C_OK) return;
        GeoHashBits hash;
        geohashEncodeWGS84(xy[0], xy[1], GEO_STEP_MAX, &hash);
        // The cell number at full precision becomes the sorted-set score.
        scores[(size_t)i] = geohashAlign52Bits(hash);
    }

    /* ZADD key [options] score member ... does the rest, and is what the
     * replicas and the append-only file see. */
    int argc = 2 + (first - 2) + triples * 2;
    // The new argc is "zadd" plus the key plus the options plus two per triple. In the GEOADD
    // example: 2 + 1 + 2 = 5, giving zadd k NX <score> Berlin.
    robj **argv = (robj **)zmalloc(sizeof(robj *) * (size_t)argc);
    argv[0] = createStringObject("zadd", 4);
    // The key and the options keep their positions. Each gets a new reference because the new
    // vector holds its own.
    for (int i = 1; i < first; i++) {
        argv[i] = c->argv[i];
        incrRefCount(argv[i]);
    }
    for (int i = 0; i < triples; i++) {
        // The score is written as a decimal integer string, which ZADD parses back to the same
        // value.
        argv[first + i * 2] = createObject(OBJ_STRING, sdsfromlonglong((long long)scores[(size_t)i]));
        argv[first + i * 2 + 1] = c->argv[first + i * 3 + 2];
        incrRefCount(argv[first + i * 2 + 1]);
    }
    replaceClientCommandVector(c, argc, argv);
    // ZADD applies NX, XX and CH, writes the key and sends the reply.
    zaddCommand(c);
}

/* ------------------------------------------------------------------------ */
/* Searches                                                                 */
/* ------------------------------------------------------------------------ */

/* The point's position and distance from the centre when the score decodes
 * to a position inside the shape. */
static bool pointInShape(const GeoShape *shape, double score, geoPoint *p) {
    double xy[2];
    // Members whose scores are not cell numbers are skipped silently.
    if (decodeGeohash(score, xy) != C_OK) return false;
    /* Most points of the scanned cells lie outside the bounding box, which
     * holds the whole shape: they are refused without trigonometry. The
     * margin keeps rounding from refusing a point on the shape's edge. */
    const double margin = 1e-9;
    // bounds is read as min longitude, min latitude, max longitude, max latitude.
    if (xy[1] < shape->bounds[1] - margin || xy[1] > shape->bounds[3] + margin) return false;
    double half_span = (shape->bounds[2] - shape->bounds[0]) / 2;
    // remainder wraps the longitude difference into [-180, 180], so a shape crossing the
    // antimeridian still matches. For example, centre 179 and point -179 give remainder(-358, 360)
    // = 2. When the shape spans all longitudes (half_span ≥ 180), this test is skipped.
    if (half_span < 180 && std::fabs(std::remainder(xy[0] - shape->xy[0], 360.0)) > half_span + margin) return false;
    bool inside;
    // Both tests take sizes in metres, hence the multiplication by conversion, and set p->dist
    // only when the point is inside. The caller fills in the member.
    if (shape->type == GEO_SHAPE_RADIUS)
        inside = geohashGetDistanceIfInRadiusWGS84(shape->xy[0], shape->xy[1], xy[0], xy[1],
                                                   shape->radius * shape->conversion, &p->dist);
    else
        inside = geohashGetDistanceIfInRectangle(shape->width * shape->conversion, shape->height * shape->conversion,
                                                 shape->xy[0], shape->xy[1], xy[0], xy[1], &p->dist);
    if (!inside) return false;
    p->longitude = xy[0];
    p->latitude = xy[1];
    p->score = score;
    return true;
}

/* The members scoring in [min, max) that lie in the shape; stops once
 * `limit` points are held (0: no limit). */
static void geoGetPointsInRange(robj *zobj, double min, double max, const GeoShape *shape, geoArray &ga,
                                unsigned long limit) {
    // The minimum is inclusive and the maximum exclusive (minex 0, maxex 1), so adjacent cells
    // never share a score.
    zrangespec range = {min, max, 0, 1};
    if (zobj->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)zobj->ptr;
        unsigned char *eptr = zzlFirstInRange(zl, &range), *sptr;
        while (eptr) {
            sptr = ziplistNext(zl, eptr);
            double score = zzlGetScore(sptr);
            // Entries are in score order, so the first score past the maximum ends the scan.
            if (!zslValueLteMax(score, &range)) break;
            geoPoint p;
            if (pointInShape(shape, score, &p)) {
                // The member is stored in ga, whose destructor frees it with sdsfree.
                p.member = ziplistGetObject(eptr);
                ga.points.push_back(p);
            }
            // The limit counts every point gathered so far, across all cells, so ANY stops the
            // whole search, not just this range.
            if (limit && ga.points.size() >= limit) break;
            zzlNext(zl, &eptr, &sptr);
        }
    } else if (zobj->encoding == OBJ_ENCODING_SKIPLIST) {
        zskiplistNode *ln = zslFirstInRange(((zset *)zobj->ptr)->zsl, &range);
        while (ln && zslValueLteMax(ln->score, &range)) {
            geoPoint p;
            if (pointInShape(shape, ln->score, &p)) {
                // The array gets its own copy; it must not free the skiplist's string.
                p.member = sdsdup(ln->ele);
                ga.points.push_back(p);
            }
            if (limit && ga.points.size() >= limit) break;
            ln = ln->level[0].forward;
        }
    } else {
        serverPanic("Unknown sorted set encoding");
    }
}

static void membersOfAllNeighbors(robj *zobj, const GeoHashRadius *n, const GeoShape *shape, geoArray &ga,
                                  unsigned long limit) {
    // The centre cell comes first, then its eight neighbours; all share the same step.
    const GeoHashBits cells[9] = {n->hash,
                                  n->neighbors.north,
                                  n->neighbors.south,
                                  n->neighbors.east,
                                  n->neighbors.west,
                                  n->neighbors.north_east,
                                  n->neighbors.north_west,
                                  n->neighbors.south_east,
                                  n->neighbors.south_west};
    for (int i = 0; i < 9; i++) {
        // A step of 0 marks a neighbour that the area calculation discarded.
        if (cells[i].step == 0) continue; /* dropped as useless */
        /* On a coarse grid neighbours coincide; a cell is scanned once, or
         * its members would be reported twice. */
        bool seen = false;
        for (int j = 0; j < i && !seen; j++)
            seen = cells[j].step == cells[i].step && cells[j].bits == cells[i].bits;
        if (seen) continue;
        // The next cell number, aligned like the cell, is the exclusive upper score. [align(cell),
        // align(cell + 1)) covers every full-precision score inside the cell.
        GeoHashBits next{cells[i].bits + 1, cells[i].step};
        geoGetPointsInRange(zobj, (double)geohashAlign52Bits(cells[i]), (double)geohashAlign52Bits(next), shape, ga,
                            limit);
        // Once ANY's limit is met, the remaining cells are not scanned.
        if (limit && ga.points.size() >= limit) break;
    }
}

/* Deletes the destination of a store that found nothing. */
static void deleteStoreDestination(client *c, robj *storekey) {
    // Dirty count and events follow only when a key was actually removed.
    if (dbDelete(c->db, storekey)) {
        signalModifiedKey(c, c->db, storekey);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", storekey, c->db->id);
        server.dirty++;
    }
}

static void storeResults(client *c, robj *storekey, const geoArray &ga, size_t n, bool storedist, double conversion,
                         bool search_form) {
    robj *zobj = createZsetObject();
    size_t maxelelen = 0, totelelen = 0;
    for (size_t i = 0; i < n; i++) {
        const geoPoint &p = ga.points[i];
        // STOREDIST stores distances in the request's unit. Otherwise the cell score is kept, so
        // the destination stays a geo set.
        double score = storedist ? p.dist / conversion : p.score;
        int out = 0;
        // Each source member occurs once, and duplicate cells are skipped during the scan, so
        // every add must create a new element.
        serverAssert(zsetAdd(zobj, score, p.member, ZADD_IN_NONE, &out, nullptr) && (out & ZADD_OUT_ADDED));
        size_t len = sdslen(p.member);
        maxelelen = std::max(maxelelen, len);
        totelelen += len;
    }
    // The size limits come from the lengths of the members, measured during the adds.
    zsetConvertToZiplistIfNeeded(zobj, maxelelen, totelelen);
    setKey(c, c->db, storekey, zobj);
    // Because setKey overwrites without signalling, the key is signalled here so clients blocked
    // on the destination can be served.
    signalKeyAsReady(c->db, storekey, OBJ_ZSET); /* an overwrite does not signal */
    decrRefCount(zobj);
    notifyKeyspaceEvent(NOTIFY_ZSET, search_form ? "geosearchstore" : "georadiusstore", storekey, c->db->id);
    // Each stored element counts as one change.
    server.dirty += (long long)n;
    addReplyLongLong(c, (long long)n);
}

// srcKeyIndex is 2 only for GEOSEARCHSTORE, whose argv[1] is the destination.
static void georadiusGeneric(client *c, int srcKeyIndex, int flags) {
    robj *storekey = nullptr;
    bool storedist = false;

    // A missing source does not stop the parsing. Syntax errors are still reported before the
    // empty result.
    robj *zobj = lookupKeyRead(c->db, c->argv[srcKeyIndex]);
    if (checkType(c, zobj, OBJ_ZSET)) return;

    GeoShape shape{};
    int base_args;
    // GEORADIUS key lon lat radius unit: the options start at argv[6].
    if (flags & RADIUS_COORDS) {
        if (extractLongLatOrReply(c, c->argv + 2, shape.xy) != C_OK) return;
        if (extractDistanceOrReply(c, c->argv + 4, &shape.conversion, &shape.radius) != C_OK) return;
        shape.type = GEO_SHAPE_RADIUS;
        base_args = 6;
    } else if ((flags & RADIUS_MEMBER) && !(flags & GEOSEARCH)) {
        // With no key, the centre stays zero. The reply is empty anyway once the arguments are
        // checked.
        if (zobj && longLatFromMember(zobj, c->argv[2], shape.xy) != C_OK) {
            addReplyError(c, "could not decode requested zset member");
            return;
        }
        if (extractDistanceOrReply(c, c->argv + 3, &shape.conversion, &shape.radius) != C_OK) return;
        shape.type = GEO_SHAPE_RADIUS;
        base_args = 5;
    } else if (flags & GEOSEARCH) {
        // GEOSEARCHSTORE dest src or GEOSEARCH src: everything else comes from the options.
        if (flags & GEOSEARCHSTORE) {
            base_args = 3;
            storekey = c->argv[1];
        } else {
            base_args = 2;
        }
    } else {
        addReplyError(c, "Unknown georadius search type");
        return;
    }

    int withdist = 0, withhash = 0, withcoords = 0, any = 0, sort = SORT_NONE;
    int frommember = 0, fromloc = 0, byradius = 0, bybox = 0;
    long long count = 0;
    // Later flags override earlier ones; for example, ASC then DESC sorts descending. A keyword
    // missing its argument falls through to the syntax error.
    for (int i = base_args; i < c->argc; i++) {
        const char *arg = (const char *)c->argv[i]->ptr;
        int remaining = c->argc - i - 1;
        if (!sdsEncodedObject(c->argv[i])) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (!strcasecmp(arg, "withdist")) {
            withdist = 1;
        } else if (!strcasecmp(arg, "withhash")) {
            withhash = 1;
        } else if (!strcasecmp(arg, "withcoord")) {
            withcoords = 1;
        } else if (!strcasecmp(arg, "any")) {
            any = 1;
        } else if (!strcasecmp(arg, "asc")) {
            sort = SORT_ASC;
        } else if (!strcasecmp(arg, "desc")) {
            sort = SORT_DESC;
        } else if (!strcasecmp(arg, "count") && remaining >= 1) {
            if (getLongLongFromObjectOrReply(c, c->argv[i + 1], &count, nullptr) != C_OK) return;
            if (count <= 0) {
                addReplyError(c, "COUNT must be > 0");
                return;
            }
            i++;
        } else if (!strcasecmp(arg, "store") && remaining >= 1 && !(flags & RADIUS_NOSTORE) && !(flags & GEOSEARCH)) {
            storekey = c->argv[i + 1];
            storedist = false;
            i++;
        } else if (!strcasecmp(arg, "storedist") && remaining >= 1 && !(flags & RADIUS_NOSTORE) &&
                   !(flags & GEOSEARCH)) {
            storekey = c->argv[i + 1];
            storedist = true;
            i++;
        } else if (!strcasecmp(arg, "storedist") && (flags & GEOSEARCH) && (flags & GEOSEARCHSTORE)) {
            storedist = true;
        } else if (!strcasecmp(arg, "frommember") && remaining >= 1 && (flags & GEOSEARCH) && !fromloc &&
                   !frommember) {
            if (zobj && longLatFromMember(zobj, c->argv[i + 1], shape.xy) != C_OK) {
                addReplyError(c, "could not decode requested zset member");
                return;
            }
            frommember = 1;
            i++;
        } else if (!strcasecmp(arg, "fromlonlat") && remaining >= 2 && (flags & GEOSEARCH) && !fromloc &&
                   !frommember) {
            if (extractLongLatOrReply(c, c->argv + i + 1, shape.xy) != C_OK) return;
            fromloc = 1;
            i += 2;
        } else if (!strcasecmp(arg, "byradius") && remaining >= 2 && (flags & GEOSEARCH) && !byradius && !bybox) {
            if (extractDistanceOrReply(c, c->argv + i + 1, &shape.conversion, &shape.radius) != C_OK) return;
            shape.type = GEO_SHAPE_RADIUS;
            byradius = 1;
            i += 2;
        } else if (!strcasecmp(arg, "bybox") && remaining >= 3 && (flags & GEOSEARCH) && !byradius && !bybox) {
            if (extractBoxOrReply(c, c->argv + i + 1, &shape.conversion, &shape.width, &shape.height) != C_OK) return;
            shape.type = GEO_SHAPE_BOX;
            bybox = 1;
            i += 3;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    if (storekey && (withdist || withhash || withcoords)) {
        addReplyError(c, "STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORDS options");
        return;
    }
    if ((flags & GEOSEARCH) && !(frommember || fromloc)) {
        addReplyErrorFormat(c, "exactly one of FROMMEMBER or FROMLONLAT can be specified for %s",
                            (const char *)c->argv[0]->ptr);
        return;
    }
    if ((flags & GEOSEARCH) && !(byradius || bybox)) {
        addReplyErrorFormat(c, "exactly one of BYRADIUS and BYBOX can be specified for %s",
                            (const char *)c->argv[0]->ptr);
        return;
    }
    // ANY needs COUNT to know when to stop scanning.
    if (any && !count) {
        addReplyError(c, "the ANY argument requires COUNT argument");
        return;
    }

    // A missing source is handled only after every argument check. A store deletes the destination
    // and replies 0.
    if (zobj == nullptr) {
        if (storekey) {
            deleteStoreDestination(c, storekey);
            addReply(c, shared.czero);
        } else {
            addReply(c, shared.emptyarray);
        }
        return;
    }

    /* COUNT without ANY wants the nearest ones. */
    if (count != 0 && sort == SORT_NONE && !any) sort = SORT_ASC;

    GeoHashRadius areas = geohashCalculateAreasByShapeWGS84(&shape);
    geoArray ga;
    // Only ANY limits the scan. For example, COUNT 3 ANY keeps the first three matches in cell
    // order, while COUNT 3 gathers all matches and keeps the three nearest.
    membersOfAllNeighbors(zobj, &areas, &shape, ga, any ? (unsigned long)count : 0);

    // An empty store does not stop here; it reaches the delete below.
    if (ga.points.empty() && !storekey) {
        addReply(c, shared.emptyarray);
        return;
    }

    size_t found = ga.points.size();
    // count 0 means all. For example, found 10 with COUNT 3 gives 3, and COUNT 20 gives 10.
    size_t returned = (count == 0 || (unsigned long long)count >= found) ? found : (size_t)count;
    auto asc = [](const geoPoint &a, const geoPoint &b) { return a.dist < b.dist; };
    auto desc = [](const geoPoint &a, const geoPoint &b) { return a.dist > b.dist; };
    if (sort == SORT_ASC) {
        // A partial sort orders only the first returned points, the only ones used.
        if (returned == found) std::sort(ga.points.begin(), ga.points.end(), asc);
        else std::partial_sort(ga.points.begin(), ga.points.begin() + (long)returned, ga.points.end(), asc);
    } else if (sort == SORT_DESC) {
        if (returned == found) std::sort(ga.points.begin(), ga.points.end(), desc);
        else std::partial_sort(ga.points.begin(), ga.points.begin() + (long)returned, ga.points.end(), desc);
    }

    if (storekey) {
        // This happens only when nothing matched, since count is never 0 while a COUNT is set.
        if (returned == 0) {
            deleteStoreDestination(c, storekey);
            addReply(c, shared.czero);
        } else {
            // The GEOSEARCH flag chooses the event name.
            storeResults(c, storekey, ga, returned, storedist, shape.conversion, (flags & GEOSEARCH) != 0);
        }
        return;
    }

    // With any WITH option, each result becomes a nested array with the member first. Otherwise it
    // is the bare member.
    int option_length = withdist + withhash + withcoords;
    addReplyArrayLen(c, (long)returned);
    for (size_t i = 0; i < returned; i++) {
        const geoPoint &p = ga.points[i];
        if (option_length) addReplyArrayLen(c, option_length + 1);
        addReplyBulkCBuffer(c, p.member, sdslen(p.member));
        // The distance is given in the request's unit.
        if (withdist) addReplyDistance(c, p.dist / shape.conversion);
        if (withhash) addReplyLongLong(c, (long long)p.score);
        if (withcoords) {
            addReplyArrayLen(c, 2);
            // Coordinates are the decoded cell centre, not the values that were added.
            addReplyHumanLongDouble(c, p.longitude);
            addReplyHumanLongDouble(c, p.latitude);
        }
    }
}

void georadiusCommand(client *c) { georadiusGeneric(c, 1, RADIUS_COORDS); }
void georadiusbymemberCommand(client *c) { georadiusGeneric(c, 1, RADIUS_MEMBER); }
void georadiusroCommand(client *c) { georadiusGeneric(c, 1, RADIUS_COORDS | RADIUS_NOSTORE); }
void georadiusbymemberroCommand(client *c) { georadiusGeneric(c, 1, RADIUS_MEMBER | RADIUS_NOSTORE); }
void geosearchCommand(client *c) { georadiusGeneric(c, 1, GEOSEARCH); }
// The source key is argv[2], after the destination.
void geosearchstoreCommand(client *c) { georadiusGeneric(c, 2, GEOSEARCH | GEOSEARCHSTORE); }

/* ------------------------------------------------------------------------ */
/* Per-member queries                                                       */
/* ------------------------------------------------------------------------ */

void geohashCommand(client *c) {
    // The standard geohash base32 alphabet.
    static const char alphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
    robj *zobj = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, zobj, OBJ_ZSET)) return;

    // There is one entry per requested member, with null for an absent member or a missing key.
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        double xy[2];
        if (!zobj || longLatFromMember(zobj, c->argv[j], xy) != C_OK) {
            addReplyNull(c);
            continue;
        }
        /* The usual text form is over the full latitude range, not the
         * index's Mercator range: re-encode the decoded position. */
        static const GeoHashRange lon_range = {-180, 180}, lat_range = {-90, 90};
        GeoHashBits hash;
        // A position outside the standard ranges gives null.
        if (!geohashEncode(&lon_range, &lat_range, xy[0], xy[1], GEO_STEP_MAX, &hash)) {
            addReplyNull(c);
            continue;
        }
        char buf[12];
        for (int i = 0; i < 11; i++) {
            // The characters take 5 bits each, from bit 52 downward: i=0 reads bits 47–51 and i=9
            // reads bits 2–6. Only 52 bits exist, so the eleventh character is always alphabet[0].
            int idx = i == 10 ? 0 : (int)((hash.bits >> (52 - (i + 1) * 5)) & 0x1f);
            buf[i] = alphabet[idx];
        }
        buf[11] = '\0';
        addReplyBulkCBuffer(c, buf, 11);
    }
}

void geoposCommand(client *c) {
    robj *zobj = lookupKeyRead(c->db, c->argv[1]);
    if (checkType(c, zobj, OBJ_ZSET)) return;

    // A missing member or key gives a null array in its slot.
    addReplyArrayLen(c, c->argc - 2);
    for (int j = 2; j < c->argc; j++) {
        double xy[2];
        if (!zobj || longLatFromMember(zobj, c->argv[j], xy) != C_OK) {
            addReplyNullArray(c);
            continue;
        }
        addReplyArrayLen(c, 2);
        addReplyHumanLongDouble(c, xy[0]);
        addReplyHumanLongDouble(c, xy[1]);
    }
}

void geodistCommand(client *c) {
    double to_meter = 1;
    // Without a unit, distances are in metres. The unit is checked before the key lookup, so a bad
    // unit fails even on a missing key.
    if (c->argc == 5) {
        to_meter = extractUnitOrReply(c, c->argv[4]);
        if (to_meter < 0) return;
    } else if (c->argc > 5) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    robj *zobj = lookupKeyRead(c->db, c->argv[1]);
    // A missing key gives null before the type check runs.
    if (zobj == nullptr) {
        addReplyNull(c);
        return;
    }
    if (checkType(c, zobj, OBJ_ZSET)) return;

    double xy[2][2];
    // If either member is absent or not geo-encoded, the reply is null.
    if (longLatFromMember(zobj, c->argv[2], xy[0]) != C_OK || longLatFromMember(zobj, c->argv[3], xy[1]) != C_OK) {
        addReplyNull(c);
        return;
    }
    // The distance in metres is converted to the unit and replied with four decimals.
    addReplyDistance(c, geohashGetDistance(xy[0][0], xy[0][1], xy[1][0], xy[1][1]) / to_meter);
}
