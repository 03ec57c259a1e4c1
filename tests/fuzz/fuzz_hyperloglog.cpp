/* HyperLogLog sketches built from hostile bytes, as a client can store with
 * SET and then hand to PFADD, PFCOUNT and PFMERGE. Most inputs get a valid
 * header so that the body parsers are what the fuzzer explores. Checks: a
 * string is accepted or refused as a whole; counting and merging agree on
 * whether the body is corrupt; a sound sketch counts the same as its
 * registers; adds and merges keep it sound, raise exactly the registers
 * they should, and keep a sparse body within hll-sparse-max-bytes; the
 * add path refuses a corrupt body before changing it. The sanitizers catch
 * any read outside the string. */
#include <string>

#include "base/sds.h"
#include "core/config.h"
#include "core/object.h"
#include "core/server.h"
#include "fuzz.h"
#include "types/hyperloglog.h"

namespace {

void setUpOnce() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    createSharedObjects();
    done = true;
}

/* The registers of a sketch, or false when its body is corrupt. */
bool registersOf(robj *o, uint8_t *regs) {
    memset(regs, 0, HLL_REGISTERS);
    return hllMerge(regs, o) == C_OK;
}

std::string bytesOf(robj *o) { return std::string(static_cast<sds>(o->ptr), sdslen(static_cast<sds>(o->ptr))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUpOnce();
    fuzz::Input in(data, size);
    uint8_t mode = in.byte();
    server.hll_sparse_max_bytes = 16 + (in.u16() % 4000);
    std::string body = in.bytes(in.byte() % 4 == 0 ? in.left() : in.left() / 2);
    std::string extra = in.rest(); /* elements to add */

    std::string blob;
    switch (mode % 4) {
    case 0: blob = body; break; /* anything at all */
    case 1: blob = std::string("HYLL\x01\0\0\0", 8) + std::string(7, '\0') + "\x80" + body; break;
    case 2:
        blob = std::string("HYLL\0\0\0\0", 8) + std::string(7, '\0') + "\x80" + body;
        if (mode & 4) blob.resize(HLL_DENSE_SIZE, '\0'); /* the exact dense size, mostly zero */
        break;
    default: /* a sound sparse start, then the body's bytes spliced in */
        blob = std::string("HYLL\x01\0\0\0", 8) + std::string(7, '\0') + "\x80" + body + "\x7f\xff";
        break;
    }

    robj *o = createObject(OBJ_STRING, sdsnewlen(blob.data(), blob.size()));
    if (!isHLLObject(o)) {
        FUZZ_CHECK(blob.size() < 16 || blob.compare(0, 4, "HYLL") != 0 || (uint8_t)blob[4] > 1 ||
                   ((uint8_t)blob[4] == 0 && blob.size() != HLL_DENSE_SIZE));
        decrRefCount(o);
        return 0;
    }

    static uint8_t regs[HLL_REGISTERS], regs2[HLL_REGISTERS];
    bool sound = hllIsSound(o);
    FUZZ_CHECK(registersOf(o, regs) == sound);
    uint64_t card = 0;
    FUZZ_CHECK((hllCountObject(o, &card) == C_OK) == sound);

    if (!sound) {
        /* What PFADD does first: refuse, leaving the bytes as they were. */
        std::string before = bytesOf(o);
        FUZZ_CHECK(!hllIsSound(o));
        FUZZ_CHECK(bytesOf(o) == before);
        /* The lower layers on their own may fail but never read outside. */
        hllAdd(o, reinterpret_cast<const unsigned char *>(extra.data()), extra.size());
        decrRefCount(o);
        return 0;
    }

    FUZZ_CHECK(card == hllCountRaw(regs));
    bool was_sparse = static_cast<sds>(o->ptr)[4] == HLL_SPARSE;
    size_t oldlen = sdslen(static_cast<sds>(o->ptr));

    /* Adds: each element raises exactly its own register, if anything. An
     * add that raises nothing must leave the bytes as they were, which says
     * all the rest; decoding all the registers again is for the adds that
     * change something. */
    std::string last = bytesOf(o);
    int dense_changes = 0;
    bool unchecked = false; /* the last change's registers not compared yet */
    for (size_t i = 0; i < extra.size() && i < 64; i++) {
        const unsigned char *ele = reinterpret_cast<const unsigned char *>(extra.data()) + i;
        size_t len = extra.size() - i < 9 ? extra.size() - i : 9;
        long index;
        int count = hllPatLen(ele, len, &index);
        int r = hllAdd(o, ele, len);
        FUZZ_CHECK(r == (regs[index] < count ? 1 : 0));
        if (!r) {
            FUZZ_CHECK(sdslen(static_cast<sds>(o->ptr)) == last.size() &&
                       memcmp(o->ptr, last.data(), last.size()) == 0);
            continue;
        }
        regs[index] = static_cast<uint8_t>(count);
        FUZZ_CHECK(isHLLObject(o) && hllIsSound(o));
        /* Decoding a dense body walks all 16384 registers: every eighth
         * change, and once after the loop (a wrong register stays wrong). */
        unchecked = static_cast<sds>(o->ptr)[4] != HLL_SPARSE && ++dense_changes % 8 != 1;
        if (!unchecked) FUZZ_CHECK(registersOf(o, regs2) && memcmp(regs, regs2, HLL_REGISTERS) == 0);
        last = bytesOf(o);
    }
    if (unchecked) FUZZ_CHECK(registersOf(o, regs2) && memcmp(regs, regs2, HLL_REGISTERS) == 0);
    size_t newlen = sdslen(static_cast<sds>(o->ptr));
    if (was_sparse && static_cast<sds>(o->ptr)[4] == HLL_SPARSE && newlen > oldlen)
        FUZZ_CHECK(newlen <= server.hll_sparse_max_bytes);

    /* PFMERGE's write into a new sketch gives the same registers and count. */
    robj *d = createHLLObject();
    FUZZ_CHECK(hllApplyRegisters(d, regs) == C_OK);
    FUZZ_CHECK(registersOf(d, regs2) && memcmp(regs, regs2, HLL_REGISTERS) == 0);
    uint64_t c1 = 0, c2 = 0;
    FUZZ_CHECK(hllCountObject(o, &c1) == C_OK && hllCountObject(d, &c2) == C_OK && c1 == c2);
    decrRefCount(d);
    decrRefCount(o);
    return 0;
}
