/* Snapshot files and DUMP payloads from outside, loaded by the same code
 * the server uses. The first byte picks the mode:
 *   bit 0: a DUMP payload (else a whole file);
 *   bit 1: deep sanitization on (else only the shallow checks);
 *   bit 2: checksums not checked, so that damaged bytes reach the decoders.
 * Checks: a load either fails or leaves a data set whose every value can be
 * walked (with deep sanitization); saved again and reloaded, the data set
 * comes back identical; a payload that loads dumps to a payload that loads
 * to the same value (type, encoding, content) again. */
#include <string>

#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/object.h"
#include "core/server.h"
#include "diag/debug.h"
#include "dataset.h"
#include "fuzz.h"
#include "persist/dump.h"
#include "persist/rio.h"
#include "persist/zdb.h"

namespace {

void setUp() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    createSharedObjects();
    initDatabases();
    server.verbosity = LL_WARNING + 1; /* quiet: every refusal would log */
    done = true;
}

/* Content only: tables iterate in no fixed order, so bytes may differ. */
std::string valueDigest(robj *o) {
    unsigned char d[20] = {0};
    xorObjectDigest(nullptr, nullptr, d, o);
    return std::string((char *)d, sizeof(d));
}

void checkPayload(const std::string &data) {
    if (verifyDumpPayload((const unsigned char *)data.data(), data.size(), nullptr) != C_OK) return;
    sds body = sdsnewlen(data.data(), data.size() - 10);
    rio r;
    rioInitWithBuffer(&r, body);
    int type = zdbLoadObjectType(&r);
    robj *o = type == -1 ? nullptr : zdbLoadObject(type, &r, nullptr, nullptr);
    sdsfree(body);
    if (o == nullptr) return;
    if (server.sanitize_dump_payload == SANITIZE_DUMP_YES) {
        /* Dump, load, dump: the two dumps agree. */
        sds first = createDumpPayload(o, nullptr);
        FUZZ_CHECK(verifyDumpPayload((unsigned char *)first, sdslen(first), nullptr) == C_OK);
        sds firstbody = sdsnewlen(first, sdslen(first) - 10);
        rio r2;
        rioInitWithBuffer(&r2, firstbody);
        int type2 = zdbLoadObjectType(&r2);
        FUZZ_CHECK(type2 != -1);
        robj *again = zdbLoadObject(type2, &r2, nullptr, nullptr);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(rioBufferRemaining(&r2) == 0);
        FUZZ_CHECK(again->type == o->type && again->encoding == o->encoding);
        FUZZ_CHECK(valueDigest(again) == valueDigest(o));
        sdsfree(firstbody);
        sdsfree(first);
        decrRefCount(again);
    }
    decrRefCount(o);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUp();
    if (size < 1) return 0;
    int mode = data[0];
    std::string input((const char *)data + 1, size - 1);
    server.sanitize_dump_payload = (mode & 2) ? SANITIZE_DUMP_YES : SANITIZE_DUMP_NO;
    zdbSkipChecksumValidation = (mode & 4) != 0;
    server.loading = 0;
    server.masterhost = nullptr;

    if (mode & 1) {
        checkPayload(input);
    } else {
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
        sds file = sdsnewlen(input.data(), input.size());
        rio r;
        rioInitWithBuffer(&r, file);
        int loaded = zdbLoadRio(&r, ZDBFLAGS_NONE, nullptr) == C_OK;
        sdsfree(file);
        /* Without deep checks a loaded blob is trusted, not walked. */
        if (loaded && server.sanitize_dump_payload == SANITIZE_DUMP_YES) fuzz::checkDatasetRoundTrip();
        emptyDb(-1, EMPTYDB_NO_FLAGS, nullptr);
    }
    zdbSkipChecksumValidation = 0;
    return 0;
}
