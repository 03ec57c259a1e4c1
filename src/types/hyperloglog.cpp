/* HyperLogLog sketches over string values: the dense and sparse register
 * forms, the estimator, and the PF commands. */
#include "types/hyperloglog.h"

#include <strings.h>

#include <cmath>
#include <cstring>

#include "base/sds.h"
#include "base/serverassert.h"
#include "base/util.h"
#include "core/db.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"

// These are the hash bits left once the low HLL_P bits have chosen a register. hllPatLen counts
// trailing zeros over them, so a register holds at most HLL_Q + 1.
#define HLL_Q (64 - HLL_P)
// Masking with HLL_REGISTERS - 1 picks the register index, which only works when HLL_REGISTERS is
// 2 to the power HLL_P.
#define HLL_P_MASK (HLL_REGISTERS - 1)
// The largest value a packed dense register of HLL_BITS bits can hold; it is also the field mask
// used by hllDenseGet and hllDenseSetRaw.
#define HLL_REGISTER_MAX ((1 << HLL_BITS) - 1)
#define HLL_ALPHA_INF 0.721347520444481703680 /* 1 / (2 ln 2) */

/* Sparse opcodes. */
#define HLL_SPARSE_XZERO_BIT 0x40
#define HLL_SPARSE_VAL_BIT 0x80
// The top two bits of an opcode byte pick its form: 00 is ZERO, a run of 1 to 64 zero registers in
// the low six bits; 01 is XZERO, two bytes carrying a 14-bit run of 1 to 16384 zeros; a set top
// bit is VAL, a 5-bit value of 1 to 32 and a 2-bit run of 1 to 4. Lengths and values are stored
// minus one: 0x0a is eleven zeros, 0x40 0xff is 256 zeros, and 0x8d is value 4 repeated twice.
#define HLL_SPARSE_IS_ZERO(p) (((*(p)) & 0xc0) == 0)
#define HLL_SPARSE_IS_XZERO(p) (((*(p)) & 0xc0) == HLL_SPARSE_XZERO_BIT)
#define HLL_SPARSE_IS_VAL(p) ((*(p)) & HLL_SPARSE_VAL_BIT)
#define HLL_SPARSE_ZERO_LEN(p) (((*(p)) & 0x3f) + 1)
#define HLL_SPARSE_XZERO_LEN(p) (((((*(p)) & 0x3f) << 8) | (*((p) + 1))) + 1)
#define HLL_SPARSE_VAL_VALUE(p) ((((*(p)) >> 2) & 0x1f) + 1)
#define HLL_SPARSE_VAL_LEN(p) (((*(p)) & 0x3) + 1)
// These limits follow from the field widths. A count above 32 cannot be written in sparse form and
// forces the dense form.
#define HLL_SPARSE_VAL_MAX_VALUE 32
#define HLL_SPARSE_VAL_MAX_LEN 4
#define HLL_SPARSE_ZERO_MAX_LEN 64
#define HLL_SPARSE_XZERO_MAX_LEN 16384

static const char *INVALID_HLL_ERR = "-INVALIDOBJ Corrupted HLL object detected";

// Sits at the start of every sketch string. The registers area holds either packed dense registers
// or the sparse opcode stream, running to the end of the string.
struct hllhdr {
    char magic[4];
    uint8_t encoding;
    uint8_t notused[3];
    // The cached estimate is stored little-endian, and its top bit (bit 7 of card[7]) marks it
    // stale. pfcountCommand reads it only while that bit is clear.
    uint8_t card[8];
    uint8_t registers[];
};

// The header is the sds buffer itself, so the pointer is valid only until the string is
// reallocated, as hllSparseSet and hllSparseToDense do.
static hllhdr *hdrOf(robj *o) { return reinterpret_cast<hllhdr *>(o->ptr); }
// Called after any register rises, so PFCOUNT recomputes instead of serving the old number.
static void hllInvalidateCache(hllhdr *h) { h->card[7] |= (1 << 7); }
static bool hllValidCache(const hllhdr *h) { return (h->card[7] & (1 << 7)) == 0; }

/* ------------------------------------------------------------------------ */
/* Hashing                                                                  */
/* ------------------------------------------------------------------------ */

uint64_t MurmurHash64A(const void *key, int len, unsigned int seed) {
    // Each block is assembled byte by byte, so the result does not depend on host byte order and
    // no unaligned 64-bit load happens.
    const uint64_t m = 0xc6a4a7935bd1e995ULL;
    const int r = 47;
    uint64_t h = seed ^ (static_cast<uint64_t>(len) * m);
    const uint8_t *data = static_cast<const uint8_t *>(key);
    const uint8_t *end = data + (len - (len & 7));

    while (data != end) {
        uint64_t k = 0;
        for (int i = 7; i >= 0; i--) k = (k << 8) | data[i]; /* little-endian on any host */
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
        data += 8;
    }
    // The one to seven trailing bytes are folded in through fallthrough cases, highest first, then
    // mixed once.
    switch (len & 7) {
    case 7: h ^= static_cast<uint64_t>(data[6]) << 48; [[fallthrough]];
    case 6: h ^= static_cast<uint64_t>(data[5]) << 40; [[fallthrough]];
    case 5: h ^= static_cast<uint64_t>(data[4]) << 32; [[fallthrough]];
    case 4: h ^= static_cast<uint64_t>(data[3]) << 24; [[fallthrough]];
    case 3: h ^= static_cast<uint64_t>(data[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint64_t>(data[1]) << 8; [[fallthrough]];
    case 1:
        h ^= static_cast<uint64_t>(data[0]);
        h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

int hllPatLen(const unsigned char *ele, size_t elesize, long *regp) {
    uint64_t hash = MurmurHash64A(ele, static_cast<int>(elesize), 0xadc83b19ULL);
    *regp = static_cast<long>(hash & HLL_P_MASK);
    hash >>= HLL_P;
    // Setting bit HLL_Q keeps the value nonzero for __builtin_ctzll and caps the result: an
    // all-zero tail yields HLL_Q + 1. For a shifted hash ending in binary 1000 the count is 4.
    hash |= 1ULL << HLL_Q; /* bounds the run at Q + 1 */
    return __builtin_ctzll(hash) + 1;
}

/* ------------------------------------------------------------------------ */
/* Dense form                                                               */
/* ------------------------------------------------------------------------ */

/* Registers are packed least significant bits first. A register that fits
 * in its first byte never touches the next one, so the last register reads
 * nothing past the area. */
static inline uint8_t hllDenseGet(const uint8_t *regs, long i) {
    // Register i starts at bit i * HLL_BITS. b is its byte and s its offset inside that byte.
    unsigned long bit = static_cast<unsigned long>(i) * HLL_BITS;
    unsigned long b = bit >> 3, s = bit & 7;
    unsigned v = regs[b] >> s;
    // When s + HLL_BITS passes 8, the register straddles two bytes, and its high part comes from
    // regs[b + 1] shifted up by 8 - s.
    if (s > 8 - HLL_BITS) v |= static_cast<unsigned>(regs[b + 1]) << (8 - s);
    return static_cast<uint8_t>(v & HLL_REGISTER_MAX);
}

static inline void hllDenseSetRaw(uint8_t *regs, long i, uint8_t val) {
    unsigned long bit = static_cast<unsigned long>(i) * HLL_BITS;
    unsigned long b = bit >> 3, s = bit & 7;
    // Only this register's bits in the low byte are cleared before val is or-ed in, so neighbours
    // keep their values. val must not exceed HLL_REGISTER_MAX.
    regs[b] = static_cast<uint8_t>((regs[b] & ~(HLL_REGISTER_MAX << s)) | (val << s));
    if (s > 8 - HLL_BITS) {
        unsigned long hi = 8 - s;
        // The spilled high bits of val land in the low bits of the next byte, leaving the rest of
        // that byte as it was.
        regs[b + 1] = static_cast<uint8_t>((regs[b + 1] & ~(HLL_REGISTER_MAX >> hi)) | (val >> hi));
    }
}

// Registers only ever rise. Returns 1 when count exceeded the stored value and was written, 0
// otherwise. The cache flag is not touched here; callers clear it.
static int hllDenseSet(uint8_t *regs, long index, uint8_t count) {
    if (hllDenseGet(regs, index) >= count) return 0;
    hllDenseSetRaw(regs, index, count);
    return 1;
}

static void hllDenseRegHisto(const uint8_t *regs, int *reghisto) {
    // reghisto is indexed by register value, so it needs HLL_REGISTER_MAX + 1 slots; callers pass
    // 64.
    for (long j = 0; j < HLL_REGISTERS; j++) reghisto[hllDenseGet(regs, j)]++;
}

/* ------------------------------------------------------------------------ */
/* Sparse form                                                              */
/* ------------------------------------------------------------------------ */

/* Walks the opcodes of a sparse body, calling f(value, first, runlen) per
 * run. False when an opcode is cut short or the runs do not cover exactly
 * the registers: nothing past the body is read, and f never sees a run
 * reaching past the last register. */
template <typename F>
static bool hllSparseWalk(const uint8_t *p, const uint8_t *end, F &&f) {
    // idx is the first register of the current run. The runs must tile 0 to HLL_REGISTERS - 1 with
    // no gap or overlap.
    long idx = 0;
    while (p < end) {
        long runlen;
        int value = 0;
        if (HLL_SPARSE_IS_ZERO(p)) {
            runlen = HLL_SPARSE_ZERO_LEN(p);
            p++;
        } else if (HLL_SPARSE_IS_XZERO(p)) {
            // An XZERO opcode needs a second byte, so a body that ends right after its first byte
            // is rejected.
            if (p + 1 >= end) return false;
            runlen = HLL_SPARSE_XZERO_LEN(p);
            p += 2;
        } else {
            runlen = HLL_SPARSE_VAL_LEN(p);
            value = HLL_SPARSE_VAL_VALUE(p);
            p++;
        }
        // This is checked before f is called, so no run can reach beyond the register range.
        if (idx + runlen > HLL_REGISTERS) return false;
        f(value, idx, runlen);
        idx += runlen;
    }
    // A body that ends early, covering fewer than HLL_REGISTERS registers, is refused too, but the
    // runs already handed to f stay applied.
    return idx == HLL_REGISTERS;
}

// Dense sketches were size-checked by isHLLObject, so only the sparse stream needs a dry walk with
// a do-nothing callback.
bool hllIsSound(robj *o) {
    if (hdrOf(o)->encoding == HLL_DENSE) return true;
    sds s = static_cast<sds>(o->ptr);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s) + HLL_HDR_SIZE;
    return hllSparseWalk(p, reinterpret_cast<const uint8_t *>(s) + sdslen(s), [](int, long, long) {});
}

static int hllSparseRegHisto(const uint8_t *p, const uint8_t *end, int *reghisto) {
    // Each run adds its length to the slot for its value; a ZERO run of 11 adds 11 to reghisto[0].
    return hllSparseWalk(p, end, [&](int value, long, long runlen) { reghisto[value] += static_cast<int>(runlen); })
               ? C_OK
               : C_ERR;
}

/* Converts o to the dense form; C_ERR (and o unchanged) when corrupt. */
static int hllSparseToDense(robj *o) {
    sds sparse = static_cast<sds>(o->ptr);
    hllhdr *oldhdr = reinterpret_cast<hllhdr *>(sparse);
    if (oldhdr->encoding == HLL_DENSE) return C_OK;

    sds dense = sdsnewlen(nullptr, HLL_DENSE_SIZE);
    hllhdr *hdr = reinterpret_cast<hllhdr *>(dense);
    memcpy(hdr, oldhdr, HLL_HDR_SIZE);
    hdr->encoding = HLL_DENSE;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(sparse) + HLL_HDR_SIZE;
    const uint8_t *end = reinterpret_cast<const uint8_t *>(sparse) + sdslen(sparse);
    // Only nonzero runs are written; zero runs are skipped.
    bool ok = hllSparseWalk(p, end, [&](int value, long first, long runlen) {
        if (value)
            for (long j = 0; j < runlen; j++) hllDenseSetRaw(hdr->registers, first + j, static_cast<uint8_t>(value));
    });
    // The old string is freed only after the walk succeeds. On corruption o keeps its sparse body,
    // and the caller reports the error.
    if (!ok) {
        sdsfree(dense);
        return C_ERR;
    }
    sdsfree(sparse);
    o->ptr = dense;
    return C_OK;
}

static int hllSparseSet(robj *o, long index, uint8_t count);

/* Sets a register of o (either form) to at least count: 1 when it rose,
 * 0 when not, -1 when the sketch is corrupt. */
static int hllSetRegister(robj *o, long index, uint8_t count) {
    hllhdr *hdr = hdrOf(o);
    // Both paths only raise the register. The sparse path may replace o->ptr, so a header pointer
    // taken before this call must be fetched again.
    if (hdr->encoding == HLL_DENSE) return hllDenseSet(hdr->registers, index, count);
    if (hdr->encoding == HLL_SPARSE) return hllSparseSet(o, index, count);
    // Any other encoding byte counts as corruption.
    return -1;
}

static int hllPromoteAndSet(robj *o, long index, uint8_t count) {
    // Used when the sparse form cannot hold the new value; after promotion this is a plain dense
    // set.
    if (hllSparseToDense(o) == C_ERR) return -1;
    return hllDenseSet(hdrOf(o)->registers, index, count);
}

/* Appends a zero run of len registers (len >= 1) to seq. */
static uint8_t *hllEmitZeros(uint8_t *n, long len) {
    // Runs up to 64 fit one ZERO byte; longer ones take XZERO. For len 100 the bytes are 0x40 and
    // 0x63, which decode back to 100.
    if (len <= HLL_SPARSE_ZERO_MAX_LEN) {
        *n++ = static_cast<uint8_t>(len - 1);
    } else {
        *n++ = static_cast<uint8_t>(((len - 1) >> 8) | HLL_SPARSE_XZERO_BIT);
        *n++ = static_cast<uint8_t>((len - 1) & 0xff);
    }
    return n;
}

static uint8_t hllValOp(int value, long len) {
    // Packs value and run length, both minus one, under the VAL bit: hllValOp(4, 1) gives 0x8c.
    return static_cast<uint8_t>(((value - 1) << 2) | (len - 1) | HLL_SPARSE_VAL_BIT);
}

static int hllSparseSet(robj *o, long index, uint8_t count) {
    // A VAL opcode stores at most 32, so a larger count goes straight to the dense form.
    if (count > HLL_SPARSE_VAL_MAX_VALUE) return hllPromoteAndSet(o, index, count);

    /* The split below grows the body by at most 3 bytes. */
    o->ptr = sdsMakeRoomFor(static_cast<sds>(o->ptr), 3);
    sds s = static_cast<sds>(o->ptr);
    uint8_t *sparse = reinterpret_cast<uint8_t *>(s) + HLL_HDR_SIZE;
    uint8_t *end = reinterpret_cast<uint8_t *>(s) + sdslen(s);
    uint8_t *p = sparse, *prev = nullptr;
    long first = 0, span = 0;
    int oplen = 0;

    // Finds the opcode whose run covers index. first is that run's first register, and prev is the
    // opcode before it, kept for the merge pass.
    while (p < end) {
        if (HLL_SPARSE_IS_ZERO(p)) {
            span = HLL_SPARSE_ZERO_LEN(p);
            oplen = 1;
        } else if (HLL_SPARSE_IS_XZERO(p)) {
            // A truncated XZERO makes the sketch corrupt.
            if (p + 1 >= end) return -1;
            span = HLL_SPARSE_XZERO_LEN(p);
            oplen = 2;
        } else {
            span = HLL_SPARSE_VAL_LEN(p);
            oplen = 1;
        }
        if (index <= first + span - 1) break;
        prev = p;
        p += oplen;
        first += span;
    }
    // Running off the end means the opcodes cover fewer registers than index needs.
    if (p >= end) return -1;

    uint8_t *next = p + oplen;
    long last = first + span - 1;
    bool isval = HLL_SPARSE_IS_VAL(p);

    if (isval) {
        int oldcount = HLL_SPARSE_VAL_VALUE(p);
        // If the existing value is at least as high, the sketch and its cache are left untouched.
        if (oldcount >= count) return 0;
        // A VAL run of one register is rewritten in place, with no change in size.
        if (span == 1) {
            *p = hllValOp(count, 1);
            goto updated;
        }
    }
    // A ZERO run of one register is rewritten in place the same way.
    if (HLL_SPARSE_IS_ZERO(p) && span == 1) {
        *p = hllValOp(count, 1);
        goto updated;
    }

    {
        /* Split the covering run into before / the register / after. */
        uint8_t seq[5], *n = seq;
        // The run keeps its old value on each side of index, giving at most one byte before, one
        // for index and one after.
        if (isval) {
            int curval = HLL_SPARSE_VAL_VALUE(p);
            if (index != first) *n++ = hllValOp(curval, index - first);
            *n++ = hllValOp(count, 1);
            if (index != last) *n++ = hllValOp(curval, last - index);
        } else {
            // For zero runs either side may need XZERO, so seq can reach five bytes, three more
            // than a two-byte XZERO, which is the room reserved above. Example: a ZERO run
            // covering registers 20 to 30, with index 25 and count 4, becomes 0x04 0x8c 0x04 and
            // grows the body by 2.
            if (index != first) n = hllEmitZeros(n, index - first);
            *n++ = hllValOp(count, 1);
            if (index != last) n = hllEmitZeros(n, last - index);
        }
        long seqlen = n - seq;
        long oldlen = next - p;
        long delta = seqlen - oldlen;
        // A body that would grow past server.hll_sparse_max_bytes is converted to dense instead.
        // Edits that shrink the body or keep its size are done in place.
        if (delta > 0 && sdslen(s) + static_cast<size_t>(delta) > server.hll_sparse_max_bytes)
            return hllPromoteAndSet(o, index, count);
        // Shifts the tail to open or close the gap before seq is copied over the old opcode.
        if (delta != 0) memmove(next + delta, next, static_cast<size_t>(end - next));
        memcpy(p, seq, static_cast<size_t>(seqlen));
        sdsIncrLen(s, delta);
        end += delta;
    }

updated:
    /* Adjacent runs of the same value that fit one opcode become one. */
    p = prev ? prev : sparse;
    // At most five opcodes are visited, and the counter also drops on iterations that merge.
    for (int scanlen = 5; p < end && scanlen--;) {
        if (HLL_SPARSE_IS_XZERO(p)) {
            p += 2;
            continue;
        }
        if (HLL_SPARSE_IS_ZERO(p)) {
            p++;
            continue;
        }
        // After a merge p is not advanced, so the merged opcode can also join the next one while
        // the total run stays within four.
        if (p + 1 < end && HLL_SPARSE_IS_VAL(p + 1)) {
            int v1 = HLL_SPARSE_VAL_VALUE(p), v2 = HLL_SPARSE_VAL_VALUE(p + 1);
            int len = HLL_SPARSE_VAL_LEN(p) + HLL_SPARSE_VAL_LEN(p + 1);
            if (v1 == v2 && len <= HLL_SPARSE_VAL_MAX_LEN) {
                *p = hllValOp(v1, len);
                memmove(p + 1, p + 2, static_cast<size_t>(end - (p + 2)));
                sdsIncrLen(s, -1);
                end--;
                continue;
            }
        }
        p++;
    }
    // Every path reaching here has raised a register.
    hllInvalidateCache(hdrOf(o));
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Estimation and merging                                                   */
/* ------------------------------------------------------------------------ */

static double hllSigma(double x) {
    // x is the fraction of zero registers. When every register is zero the sum is infinite, which
    // makes hllEstimate return 0.
    if (x == 1.) return INFINITY;
    double zPrime, y = 1, z = x;
    // Terms are added until one no longer changes z in double precision.
    do {
        x *= x;
        zPrime = z;
        z += x * y;
        y += y;
    } while (zPrime != z);
    return z;
}

static double hllTau(double x) {
    // x is the fraction of registers below the top value; at 0 or 1 this term vanishes.
    if (x == 0. || x == 1.) return 0.;
    double zPrime, y = 1.0, z = 1 - x;
    do {
        x = sqrt(x);
        zPrime = z;
        y *= 0.5;
        z -= pow(1 - x, 2) * y;
    } while (zPrime != z);
    return z / 3;
}

static uint64_t hllEstimate(const int *reghisto) {
    const double m = HLL_REGISTERS;
    // Starts with the term for registers at the top value HLL_Q + 1, then halves once per lower
    // value. After the loop, the count for value j carries a weight of 2 to the power -j.
    double z = m * hllTau((m - reghisto[HLL_Q + 1]) / m);
    for (int j = HLL_Q; j >= 1; --j) {
        z += reghisto[j];
        z *= 0.5;
    }
    // The zero-register term is added last, so the loop does not scale it.
    z += m * hllSigma(reghisto[0] / m);
    // For an empty sketch z is infinite and the estimate rounds to 0.
    return static_cast<uint64_t>(llroundl(HLL_ALPHA_INF * m * m / z));
}

// Takes one byte per register, as hllMerge fills them. Masking with 63 keeps each value inside the
// 64-slot histogram.
uint64_t hllCountRaw(const uint8_t *registers) {
    int reghisto[64] = {0};
    for (long j = 0; j < HLL_REGISTERS; j++) reghisto[registers[j] & 63]++;
    return hllEstimate(reghisto);
}

/* Estimate of a sketch already accepted by isHLLObjectOrReply; *invalid is
 * set for a sparse body that does not cover the registers. */
static uint64_t hllCount(robj *o, int *invalid) {
    int reghisto[64] = {0};
    hllhdr *hdr = hdrOf(o);
    if (hdr->encoding == HLL_DENSE) {
        hllDenseRegHisto(hdr->registers, reghisto);
    } else if (hdr->encoding == HLL_SPARSE) {
        sds s = static_cast<sds>(o->ptr);
        if (hllSparseRegHisto(hdr->registers, reinterpret_cast<uint8_t *>(s) + sdslen(s), reghisto) == C_ERR) {
            *invalid = 1;
            return 0;
        }
    } else {
        // isHLLObject admits only encodings up to HLL_SPARSE, so no other value is expected here.
        serverPanic("Unknown HyperLogLog encoding in hllCount()");
    }
    return hllEstimate(reghisto);
}

// max holds HLL_REGISTERS bytes, one per register, and each is raised to the matching register of
// o. On C_ERR part of a sparse body may already be merged in, so callers discard max.
int hllMerge(uint8_t *max, robj *o) {
    hllhdr *hdr = hdrOf(o);
    if (hdr->encoding == HLL_DENSE) {
        for (long i = 0; i < HLL_REGISTERS; i++) {
            uint8_t val = hllDenseGet(hdr->registers, i);
            if (val > max[i]) max[i] = val;
        }
        return C_OK;
    }
    sds s = static_cast<sds>(o->ptr);
    bool ok = hllSparseWalk(hdr->registers, reinterpret_cast<uint8_t *>(s) + sdslen(s),
                            [&](int value, long first, long runlen) {
                                for (long j = 0; j < runlen; j++)
                                    if (value > max[first + j]) max[first + j] = static_cast<uint8_t>(value);
                            });
    return ok ? C_OK : C_ERR;
}

/* ------------------------------------------------------------------------ */
/* Sketch objects                                                           */
/* ------------------------------------------------------------------------ */

robj *createHLLObject(void) {
    // A fresh sketch is sparse: the header plus one XZERO opcode covering all HLL_REGISTERS zero
    // registers.
    sds s = sdsnewlen(nullptr, HLL_HDR_SIZE + 2);
    hllhdr *hdr = reinterpret_cast<hllhdr *>(s);
    memcpy(hdr->magic, "HYLL", 4);
    hdr->encoding = HLL_SPARSE;
    hdr->registers[0] = static_cast<uint8_t>(((HLL_REGISTERS - 1) >> 8) | HLL_SPARSE_XZERO_BIT);
    hdr->registers[1] = static_cast<uint8_t>((HLL_REGISTERS - 1) & 0xff);
    return createObject(OBJ_STRING, s);
}

/* Accepts only strings whose header and size make every later access safe. */
bool isHLLObject(robj *o) {
    if (o->type != OBJ_STRING || !sdsEncodedObject(o)) return false;
    sds s = static_cast<sds>(o->ptr);
    size_t len = sdslen(s);
    const hllhdr *hdr = reinterpret_cast<const hllhdr *>(s);
    // A dense body must be exactly HLL_DENSE_SIZE so hllDenseGet never reads past it. A sparse
    // body's length is checked later by hllSparseWalk.
    return len >= HLL_HDR_SIZE && memcmp(hdr->magic, "HYLL", 4) == 0 && hdr->encoding <= HLL_SPARSE &&
           (hdr->encoding != HLL_DENSE || len == HLL_DENSE_SIZE);
}

int hllAdd(robj *o, const unsigned char *ele, size_t elesize) {
    long index;
    // index and count depend only on the element's hash, so adding the same element again never
    // raises anything.
    int count = hllPatLen(ele, elesize, &index);
    // Returns 1 when a register rose, 0 when not, and -1 on corruption.
    return hllSetRegister(o, index, static_cast<uint8_t>(count));
}

int hllCountObject(robj *o, uint64_t *card) {
    int invalid = 0;
    *card = hllCount(o, &invalid);
    return invalid ? C_ERR : C_OK;
}

int hllApplyRegisters(robj *o, const uint8_t *max) {
    for (long j = 0; j < HLL_REGISTERS; j++) {
        // A zero entry can never raise a register, so it is skipped. Each call may promote a
        // sparse o to dense part way through the loop.
        if (max[j] == 0) continue;
        if (hllSetRegister(o, j, max[j]) == -1) return C_ERR;
    }
    return C_OK;
}

static int isHLLObjectOrReply(client *c, robj *o) {
    // checkType replies for a value that is not a string; a string without a valid header gets the
    // WRONGTYPE reply below.
    if (checkType(c, o, OBJ_STRING)) return C_ERR;
    if (isHLLObject(o)) return C_OK;
    addReplyError(c, "-WRONGTYPE Key is not a valid HyperLogLog string value.");
    return C_ERR;
}

static void replyInvalid(client *c) { addReplyError(c, INVALID_HLL_ERR); }

/* ------------------------------------------------------------------------ */
/* Commands                                                                 */
/* ------------------------------------------------------------------------ */

void pfaddCommand(client *c) {
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    int updated = 0;
    // Creating the key counts as a change, so PFADD on a new key replies 1 even with no elements.
    if (o == nullptr) {
        o = createHLLObject();
        dbAdd(c->db, c->argv[1], o);
        updated++;
    } else {
        if (isHLLObjectOrReply(c, o) != C_OK) return;
        /* A corrupt body is refused before the first element touches it. */
        if (!hllIsSound(o)) {
            replyInvalid(c);
            return;
        }
        // Registers are edited in place below, so the value must not be shared with other
        // references.
        o = dbUnshareStringValue(c->db, c->argv[1], o);
    }
    for (int j = 2; j < c->argc; j++) {
        int r;
        if (sdsEncodedObject(c->argv[j])) {
            sds ele = static_cast<sds>(c->argv[j]->ptr);
            r = hllAdd(o, reinterpret_cast<unsigned char *>(ele), sdslen(ele));
        } else {
            // An integer-encoded argument is turned back into its decimal text so it hashes the
            // same as the string form.
            char buf[LONG_STR_SIZE];
            int n = ll2string(buf, sizeof(buf), (long)c->argv[j]->ptr);
            r = hllAdd(o, reinterpret_cast<unsigned char *>(buf), static_cast<size_t>(n));
        }
        if (r == -1) {
            replyInvalid(c);
            return;
        }
        updated += r;
    }
    // hllDenseSet leaves the cache flag alone, so it is cleared here for every update. dirty grows
    // by the number of elements that raised a register, plus one for a created key.
    if (updated) {
        hllInvalidateCache(hdrOf(o));
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_STRING, "pfadd", c->argv[1], c->db->id);
        server.dirty += updated;
    }
    addReply(c, updated ? shared.cone : shared.czero);
}

void pfcountCommand(client *c) {
    // With several keys, the sketches are merged into a temporary byte-per-register array and
    // counted. Missing keys are skipped, no key is written, and no cache is read or stored.
    if (c->argc > 2) {
        uint8_t max[HLL_REGISTERS] = {0};
        for (int j = 1; j < c->argc; j++) {
            robj *o = lookupKeyRead(c->db, c->argv[j]);
            if (o == nullptr) continue;
            if (isHLLObjectOrReply(c, o) != C_OK) return;
            if (hllMerge(max, o) == C_ERR) {
                replyInvalid(c);
                return;
            }
        }
        addReplyLongLong(c, static_cast<long long>(hllCountRaw(max)));
        return;
    }

    // Looked up for writing because the cached estimate may be stored back into the value.
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == nullptr) {
        addReply(c, shared.czero);
        return;
    }
    if (isHLLObjectOrReply(c, o) != C_OK) return;
    o = dbUnshareStringValue(c->db, c->argv[1], o);
    hllhdr *hdr = hdrOf(o);
    uint64_t card = 0;
    if (hllValidCache(hdr)) {
        // The cache bytes are little-endian. The stale bit is clear on this path, so it does not
        // enter the value.
        for (int i = 7; i >= 0; i--) card = (card << 8) | hdr->card[i];
    } else {
        int invalid = 0;
        card = hllCount(o, &invalid);
        if (invalid) {
            replyInvalid(c);
            return;
        }
        // Stores the estimate byte by byte, which also leaves the stale bit clear for any estimate
        // below 2 to the 63.
        for (int i = 0; i < 8; i++) hdr->card[i] = static_cast<uint8_t>(card >> (8 * i));
        /* The cached value is part of the string: replicas and the log
         * must see it too. */
        signalModifiedKey(c, c->db, c->argv[1]);
        server.dirty++;
    }
    addReplyLongLong(c, static_cast<long long>(card));
}

void pfmergeCommand(client *c) {
    uint8_t max[HLL_REGISTERS] = {0};
    // Set when any source is dense, so the result is written dense too.
    bool use_dense = false;
    for (int j = 1; j < c->argc; j++) {
        robj *o = lookupKeyRead(c->db, c->argv[j]);
        if (o == nullptr) continue;
        if (isHLLObjectOrReply(c, o) != C_OK) return;
        if (hdrOf(o)->encoding == HLL_DENSE) use_dense = true;
        if (hllMerge(max, o) == C_ERR) {
            replyInvalid(c);
            return;
        }
    }

    // The destination is argv[1], which the loop above already read as a source if it existed.
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == nullptr) {
        o = createHLLObject();
        dbAdd(c->db, c->argv[1], o);
    } else {
        o = dbUnshareStringValue(c->db, c->argv[1], o);
    }
    /* The destination was merged above, so it is known to be sound. */
    if (use_dense) serverAssert(hllSparseToDense(o) == C_OK);
    // Because the destination's own registers were merged into max, raising it from max gives the
    // union of all sources.
    serverAssert(hllApplyRegisters(o, max) == C_OK);
    hllInvalidateCache(hdrOf(o));
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "pfadd", c->argv[1], c->db->id);
    server.dirty++;
    addReply(c, shared.ok);
}

void pfdebugCommand(client *c) {
    // A subcommand that is not sds-encoded becomes the empty string, so it gets the
    // unknown-subcommand reply.
    const char *cmd = sdsEncodedObject(c->argv[1]) ? static_cast<const char *>(c->argv[1]->ptr) : "";
    robj *o = lookupKeyWrite(c->db, c->argv[2]);
    if (o == nullptr) {
        addReplyError(c, "The specified key does not exist");
        return;
    }
    if (isHLLObjectOrReply(c, o) != C_OK) return;
    // getreg and todense may rewrite the value, so it is unshared first.
    o = dbUnshareStringValue(c->db, c->argv[2], o);

    bool getreg = !strcasecmp(cmd, "getreg"), decode = !strcasecmp(cmd, "decode");
    bool encoding = !strcasecmp(cmd, "encoding"), todense = !strcasecmp(cmd, "todense");
    if (!getreg && !decode && !encoding && !todense) {
        addReplyErrorFormat(c, "Unknown PFDEBUG subcommand '%s'", cmd);
        return;
    }
    if (c->argc != 3) {
        addReplyErrorFormat(c, "Wrong number of arguments for the '%s' subcommand", cmd);
        return;
    }

    hllhdr *hdr = hdrOf(o);
    if (getreg || todense) {
        bool converted = false;
        // getreg converts a sparse sketch to dense as a side effect and leaves it that way, so
        // dirty is bumped for both subcommands.
        if (hdr->encoding == HLL_SPARSE) {
            if (hllSparseToDense(o) == C_ERR) {
                replyInvalid(c);
                return;
            }
            converted = true;
            server.dirty++;
            // The conversion replaced o->ptr, so the header is fetched again.
            hdr = hdrOf(o);
        }
        if (todense) {
            addReply(c, converted ? shared.cone : shared.czero);
            return;
        }
        addReplyArrayLen(c, HLL_REGISTERS);
        for (long j = 0; j < HLL_REGISTERS; j++) addReplyLongLong(c, hllDenseGet(hdr->registers, j));
    } else if (decode) {
        if (hdr->encoding != HLL_SPARSE) {
            addReplyError(c, "HLL encoding is not sparse");
            return;
        }
        sds s = static_cast<sds>(o->ptr);
        const uint8_t *p = hdr->registers, *end = reinterpret_cast<const uint8_t *>(s) + sdslen(s);
        sds out = sdsempty();
        while (p < end) {
            if (HLL_SPARSE_IS_ZERO(p)) {
                out = sdscatprintf(out, "z:%d ", HLL_SPARSE_ZERO_LEN(p));
                p++;
            } else if (HLL_SPARSE_IS_XZERO(p)) {
                if (p + 1 >= end) break; /* a cut opcode is not shown */
                out = sdscatprintf(out, "Z:%d ", HLL_SPARSE_XZERO_LEN(p));
                p += 2;
            } else {
                out = sdscatprintf(out, "v:%d,%d ", HLL_SPARSE_VAL_VALUE(p), HLL_SPARSE_VAL_LEN(p));
                p++;
            }
        }
        // Removes the trailing space after the last token, giving output such as "z:11 v:4,2
        // Z:256".
        sdsrange(out, 0, -2);
        addReplyBulkSds(c, out);
    } else {
        addReplyStatus(c, hdr->encoding == HLL_DENSE ? "dense" : "sparse");
    }
}

/* ------------------------------------------------------------------------ */
/* Self test                                                                */
/* ------------------------------------------------------------------------ */

void pfselftestCommand(client *c) {
    // A xorshift generator seeded from the clock, so each run tests a different sequence.
    uint64_t seed = 0x2545f4914f6cdd1dULL ^ static_cast<uint64_t>(mstime());
    auto rnd = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };

    /* Register packing: every register must read back what was written,
     * whatever its neighbours hold. */
    static uint8_t bitcounters[HLL_DENSE_SIZE];
    // Static storage keeps these register-sized arrays off the stack.
    static uint8_t want[HLL_REGISTERS];
    for (int round = 0; round < 1000; round++) {
        memset(bitcounters, 0, sizeof(bitcounters));
        for (long i = 0; i < HLL_REGISTERS; i++) {
            want[i] = static_cast<uint8_t>(rnd() & HLL_REGISTER_MAX);
            // Registers start at HLL_HDR_SIZE, matching their offset inside a real dense string of
            // HLL_DENSE_SIZE bytes.
            hllDenseSetRaw(bitcounters + HLL_HDR_SIZE, i, want[i]);
        }
        for (long i = 0; i < HLL_REGISTERS; i++) {
            uint8_t got = hllDenseGet(bitcounters + HLL_HDR_SIZE, i);
            if (got != want[i]) {
                addReplyErrorFormat(c, "-TESTFAILED Register %ld should be %d but is %d", i, want[i], got);
                return;
            }
        }
    }

    /* Estimation: the sparse and dense forms must agree, the sparse one
     * must stay sparse while small, and the error stay in bounds. */
    robj *o = createHLLObject();
    // o stays sparse until it promotes itself, while o2 is forced dense. Both receive identical
    // register updates.
    robj *o2 = createHLLObject();
    serverAssert(hllSparseToDense(o2) == C_OK);
    double relerr = 1.04 / sqrt(HLL_REGISTERS);
    uint64_t checkpoint = 1;
    const char *failure = nullptr;
    sds msg = nullptr;
    // Checkpoints fall at 1, 10, 100 and so on, up to ten million.
    for (uint64_t j = 1; j <= 10000000; j++) {
        uint64_t ele = rnd();
        unsigned char bytes[8];
        for (int b = 0; b < 8; b++) bytes[b] = static_cast<unsigned char>(ele >> (8 * b));
        long index;
        int count = hllPatLen(bytes, sizeof(bytes), &index);
        hllSetRegister(o, index, static_cast<uint8_t>(count));
        hllSetRegister(o2, index, static_cast<uint8_t>(count));
        if (j != checkpoint) continue;

        // While few elements have been added, the sparse form must not have been promoted.
        if (j < server.hll_sparse_max_bytes / 2 && hdrOf(o)->encoding != HLL_SPARSE) {
            failure = "-TESTFAILED sparse encoding not used";
            break;
        }
        int invalid = 0;
        // This is an unsigned difference; the cast to int64_t below turns it back into a signed
        // error before its magnitude is taken.
        uint64_t abserr = checkpoint - hllCount(o, &invalid);
        uint64_t abserr2 = checkpoint - hllCount(o2, &invalid);
        if (abserr != abserr2 || invalid) {
            failure = "-TESTFAILED dense/sparse disagree";
            break;
        }
        int64_t err = static_cast<int64_t>(abserr);
        if (err < 0) err = -err;
        // The allowed error is six times relerr times the cardinality, rounded up; at cardinality
        // 10 it is tightened to 1.
        uint64_t maxerr = static_cast<uint64_t>(ceil(relerr * 6 * static_cast<double>(checkpoint)));
        if (checkpoint == 10) maxerr = 1;
        if (static_cast<uint64_t>(err) > maxerr) {
            msg = sdscatprintf(sdsempty(), "-TESTFAILED Too big error. card:%llu abserr:%llu",
                               (unsigned long long)checkpoint, (unsigned long long)err);
            break;
        }
        checkpoint *= 10;
    }
    // Both test sketches are released before replying, on every path.
    decrRefCount(o);
    decrRefCount(o2);
    if (msg) {
        addReplyError(c, msg);
        sdsfree(msg);
    } else if (failure) {
        addReplyError(c, failure);
    } else {
        addReply(c, shared.ok);
    }
}
