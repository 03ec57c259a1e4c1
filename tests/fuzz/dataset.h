/* The data set of the fuzz targets' server: its digest, and the check that
 * it saves and loads back as itself. */
#pragma once

#include <string>

#include "base/sds.h"
#include "core/db.h"
#include "core/server.h"
#include "diag/debug.h"
#include "fuzz.h"
#include "persist/rio.h"
#include "persist/zdb.h"

namespace fuzz {

inline std::string datasetDigest() {
    unsigned char d[20];
    computeDatasetDigest(d);
    return std::string(reinterpret_cast<char *>(d), sizeof(d));
}

/* Saves the data set, loads it into empty databases (with the deep checks
 * server.sanitize_dump_payload asks for), and checks it is the same data
 * set. */
inline void checkDatasetRoundTrip() {
    std::string before = datasetDigest();
    long long keys = dbTotalServerKeyCount();
    rio w;
    rioInitWithBuffer(&w, sdsempty());
    int err;
    FUZZ_CHECK(zdbSaveRio(&w, &err, ZDBFLAGS_NONE, nullptr) == C_OK);
    emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    rio r;
    rioInitWithBuffer(&r, w.io.buffer.ptr);
    zdbSkipChecksumValidation = 0;
    /* As a replica, so that a key expiring in between is kept. */
    char master[] = "fuzz";
    server.masterhost = master;
    FUZZ_CHECK(zdbLoadRio(&r, ZDBFLAGS_NONE, nullptr) == C_OK);
    server.masterhost = nullptr;
    FUZZ_CHECK(dbTotalServerKeyCount() == keys);
    FUZZ_CHECK(datasetDigest() == before);
    sdsfree(w.io.buffer.ptr);
}

}  // namespace fuzz
