#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "base/geohash.h"
#include "base/zmalloc.h"
#include "core/commands.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "../command_client.h"

namespace {

/* Handlers run as call() would, minus the bookkeeping: what a command leaves
 * in its argument vector is what replicas and the append-only file get. */
class GeoPropagation : public CommandClientTest {};

std::string score(double lon, double lat) {
    GeoHashBits h;
    EXPECT_TRUE(geohashEncodeWGS84(lon, lat, GEO_STEP_MAX, &h));
    return std::to_string(h.bits);
}

TEST_F(GeoPropagation, GeoaddIsPropagatedAsZadd) {
    struct {
        std::initializer_list<const char *> cmd;
        std::string propagated;
    } cases[] = {
        {{"geoadd", "k", "13.361389", "38.115556", "a"}, "zadd k " + score(13.361389, 38.115556) + " a"},
        {{"geoadd", "k", "nx", "CH", "-180", "-85.05112878", "a", "180", "85.05112878", "b"},
         "zadd k nx CH 0 a " + std::to_string((1ULL << 52) - 1) + " b"},
        /* refused: nothing ran, nothing to propagate */
        {{"geoadd", "k", "1", "1", "a", "181", "0", "b"}, "geoadd k 1 1 a 181 0 b"},
        {{"geoadd", "k", "NX", "XX", "1", "1", "a"}, "geoadd k NX XX 1 1 a"},
    };
    for (auto &tc : cases) {
        run(tc.cmd);
        EXPECT_EQ(argvText(), tc.propagated);
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }
}

}  // namespace
