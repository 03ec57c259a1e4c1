/* Bit-level commands over string values: SETBIT / GETBIT, BITCOUNT, BITPOS,
 * BITOP and BITFIELD / BITFIELD_RO. */
#include "types/bitops.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/sds.h"
#include "base/serverassert.h"
#include "base/util.h"
#include "core/db.h"
#include "core/hooks.h"
#include "core/networking.h"
#include "core/object.h"

// The single error reply for every offset failure: not an integer, a bad "#n" form, a product that
// overflows, a negative value, or a byte index at or past the limit.
static const char *BIT_OFFSET_ERR = "bit offset is not an integer or out of range";

/* ------------------------------------------------------------------------ */
/* Counting and searching                                                   */
/* ------------------------------------------------------------------------ */

long long zolvaPopcount(const void *s, long count) {
    // Bytes are read as unsigned so each __builtin_popcount gets a value from 0 to 255, never a
    // sign-extended int.
    const unsigned char *p = static_cast<const unsigned char *>(s);
    long long bits = 0;
    /* Unaligned head byte by byte, then whole 64-bit words. */
    while (count > 0 && (reinterpret_cast<uintptr_t>(p) & 7)) {
        // The head loop runs at most 7 times, until p is a multiple of 8.
        bits += __builtin_popcount(*p++);
        count--;
    }
    /* Parallel bit counting: without a popcount instruction in the target
     * baseline, the builtin becomes a call per word, three times slower. */
    auto swar = [](uint64_t x) {
        // Each 2-bit pair becomes the count of its two bits (0 to 2).
        x = x - ((x >> 1) & 0x5555555555555555ULL);
        // Adjacent pair counts are summed into 4-bit counts (0 to 4).
        x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
        // Adjacent nibbles are summed and masked, leaving each byte's own count (0 to 8); 0xff
        // gives 8.
        return (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fULL;
    };
    while (count >= 32) {
        uint64_t w[4];
        // memcpy loads the 32 bytes without assuming anything about p's alignment or type.
        memcpy(w, p, sizeof(w));
        /* Two words' per-byte counts add up to at most 128 bits in all, so
         * the multiply's top byte cannot overflow. */
        const uint64_t h = 0x0101010101010101ULL;
        // Multiplying by h adds every byte into the top byte, and >> 56 extracts it. For 32 bytes
        // of 0xff, each byte of swar(w[0]) + swar(w[1]) is 16, so the top byte is 16 * 8 = 128 per
        // pair, 256 in all.
        bits += static_cast<long long>((((swar(w[0]) + swar(w[1])) * h) >> 56) +
                                       (((swar(w[2]) + swar(w[3])) * h) >> 56));
        p += 32;
        count -= 32;
    }
    // Fewer than 32 bytes remain; they are counted one at a time. A count of 0 or less skips every
    // loop and returns 0.
    while (count > 0) {
        bits += __builtin_popcount(*p++);
        count--;
    }
    return bits;
}

long long zolvaBitpos(const void *s, unsigned long count, int bit) {
    const unsigned char *c = static_cast<const unsigned char *>(s);
    // A byte equal to skip cannot hold the sought bit. When looking for 1 that is 0x00; when
    // looking for 0 it is 0xff.
    const unsigned char skip = bit ? 0 : 0xff;
    long long pos = 0;

    /* Whole bytes that cannot hold the bit, singly up to a word boundary... */
    while ((reinterpret_cast<uintptr_t>(c) & 7) && count && *c == skip) {
        // pos counts bits already passed, 8 per skipped byte.
        c++;
        count--;
        pos += 8;
    }
    /* ...then a word at a time. */
    const uint64_t skipword = bit ? 0 : UINT64_MAX;
    // skipword has all bytes equal, so comparing the loaded word with it does not depend on the
    // machine's byte order.
    while (count >= 8) {
        uint64_t w;
        memcpy(&w, c, 8);
        // On a mismatch, c stays at the start of the word that holds the bit.
        if (w != skipword) break;
        c += 8;
        count -= 8;
        pos += 64;
    }
    /* The bit is in the next (at most 8) bytes, if anywhere: load them most
     * significant first so the first bit of the string is the word's top. */
    uint64_t word = 0;
    // n is the number of real bytes left to examine, from 0 to 8.
    unsigned long n = count < 8 ? count : 8;
    // The loop always shifts 8 times, so real bytes fill the word from the top and missing bytes
    // are zeros at the bottom. For n = 2 with bytes 0x01, 0x80, the word is 0x0180000000000000.
    for (unsigned long i = 0; i < 8; i++) {
        word <<= 8;
        if (i < n) word |= c[i];
    }
    // Skipped bytes were all zero, so a zero window means no set bit anywhere in the range. With
    // count 0 the word is 0 and the result is -1.
    if (bit == 1 && word == 0) return -1;
    // The padding is needed only when looking for 0. When looking for 1, the zero padding cannot
    // match.
    if (bit == 0 && n < 8) {
        /* Padding bytes beyond the data read as all ones, so a run of ones
         * ends exactly at the end of the range. */
        for (unsigned long i = n; i < 8; i++) word |= 0xffULL << (8 * (7 - i));
    }
    // An all-ones window means the first clear bit lies just past the data. For count 0 this
    // returns pos, and for three 0xff bytes it returns 24.
    if (bit == 0 && word == UINT64_MAX) return pos + (long long)n * 8;
    uint64_t one = 1ULL << 63;
    for (int i = 0; i < 64; i++) {
        // i counts from the window's most significant bit, which is the string's next bit in
        // order.
        if (((word & one) != 0) == (bit == 1)) return pos + i;
        one >>= 1;
    }
    // A word that reaches this loop always holds the sought bit, because of the two returns above.
    serverPanic("End of zolvaBitpos() reached.");
}

/* ------------------------------------------------------------------------ */
/* Bit fields                                                               */
/* ------------------------------------------------------------------------ */

uint64_t getUnsignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits) {
    uint64_t value = 0;
    for (uint64_t j = 0; j < bits; j++, offset++) {
        // offset >> 3 selects the byte and 7 - (offset & 7) the bit, counting from the most
        // significant. Offset 10 reads byte 1, shift 5.
        uint64_t bit = (p[offset >> 3] >> (7 - (offset & 7))) & 1;
        // The first bit read ends up as the most significant bit of the result. bits must not
        // exceed 64, or earlier bits are shifted out; bits 0 gives 0.
        value = (value << 1) | bit;
    }
    return value;
}

int64_t getSignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits) {
    // bits must be at least 1, because the extension tests bit bits - 1. Example: 4 bits 1010 read
    // as 10, bit 3 is set, and OR-ing ~0 << 4 gives -6. A 64-bit field needs no extension.
    uint64_t value = getUnsignedBitfield(p, offset, bits);
    /* Sign-extend through unsigned arithmetic: shifting a negative value is
     * what we must not do. */
    if (bits < 64 && (value & (1ULL << (bits - 1)))) value |= UINT64_MAX << bits;
    return static_cast<int64_t>(value);
}

void setUnsignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, uint64_t value) {
    // Only the low `bits` bits of value are written, most significant first; higher bits are
    // ignored. The bytes must already exist.
    for (uint64_t j = 0; j < bits; j++, offset++) {
        // j = 0 picks the field's top bit, value bit bits - 1.
        uint64_t bitval = (value >> (bits - 1 - j)) & 1;
        // The same byte and bit mapping as getUnsignedBitfield, so a write followed by a read
        // returns the same bits.
        unsigned char mask = static_cast<unsigned char>(1 << (7 - (offset & 7)));
        if (bitval)
            p[offset >> 3] |= mask;
        else
            p[offset >> 3] &= static_cast<unsigned char>(~mask);
    }
}

void setSignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, int64_t value) {
    // The two's-complement pattern truncated to the field is what gets stored, so -1 in 4 bits
    // writes 1111.
    setUnsignedBitfield(p, offset, bits, static_cast<uint64_t>(value));
}

/* 128-bit sums: an increment can never overflow the check itself. */
int checkUnsignedBitfieldOverflow(uint64_t value, int64_t incr, uint64_t bits, int owtype, uint64_t *limit) {
    // The bits >= 64 guard avoids shifting a 64-bit 1 by 64.
    const uint64_t max = bits >= 64 ? UINT64_MAX : (1ULL << bits) - 1;
    // The exact sum cannot wrap in 128 bits. Example: bits 8, value 250, incr 10 gives sum 260,
    // above max 255, so dir is 1.
    __int128 sum = static_cast<__int128>(value) + incr;
    int dir = sum > static_cast<__int128>(max) ? 1 : (sum < 0 ? -1 : 0);
    // A fitting sum returns 0 and leaves *limit untouched.
    if (dir == 0) return 0;
    // FAIL, or any other owtype, leaves *limit unchanged. WRAP in the example above stores 260 &
    // 255 = 4, SAT stores 255; a negative sum saturates to 0.
    if (limit) {
        if (owtype == BFOVERFLOW_WRAP)
            *limit = static_cast<uint64_t>(sum) & max;
        else if (owtype == BFOVERFLOW_SAT)
            *limit = dir > 0 ? max : 0;
    }
    return dir;
}

int checkSignedBitfieldOverflow(int64_t value, int64_t incr, uint64_t bits, int owtype, int64_t *limit) {
    // bits runs from 1 to 64; in 128 bits, 1 << 63 does not overflow. For bits 4, max is 7 and min
    // is -8.
    const __int128 max = (static_cast<__int128>(1) << (bits - 1)) - 1;
    const __int128 min = -max - 1;
    // Example: value 7, incr 1, bits 4 gives sum 8, above max, so dir is 1.
    __int128 sum = static_cast<__int128>(value) + incr;
    int dir = sum > max ? 1 : (sum < min ? -1 : 0);
    if (dir == 0) return 0;
    if (limit) {
        // WRAP keeps the sum's low bits as a two's-complement field. 8 masked to 4 bits is 1000;
        // its top bit is set, so it extends to -8.
        if (owtype == BFOVERFLOW_WRAP) {
            uint64_t low = static_cast<uint64_t>(sum);
            // For 64 bits, converting the 128-bit sum to uint64_t already reduces it modulo 2^64.
            if (bits < 64) {
                low &= (1ULL << bits) - 1;
                if (low & (1ULL << (bits - 1))) low |= UINT64_MAX << bits;
            }
            *limit = static_cast<int64_t>(low);
        } else if (owtype == BFOVERFLOW_SAT) {
            *limit = static_cast<int64_t>(dir > 0 ? max : min);
        }
    }
    // SAT returns max or min by direction, so 8 in 4 bits becomes 7.
    return dir;
}

/* ------------------------------------------------------------------------ */
/* Argument parsing and string access                                       */
/* ------------------------------------------------------------------------ */

/* A bit offset: a plain integer, or with hash allowed "#n" meaning n fields
 * of `bits` bits. Its byte index stays below proto-max-bulk-len, which keeps
 * every string a writer grows within the protocol's limit. */
static int getBitOffsetFromArgument(client *c, robj *o, uint64_t *offset, int hash, uint64_t bits) {
    // The parsed offset is in bits, before or after the "#n" multiplication.
    long long loffset;
    bool ok;
    // The encoding is checked before ptr is read as text. An integer-encoded argument always takes
    // the plain path below.
    if (hash && sdsEncodedObject(o) && static_cast<const char *>(o->ptr)[0] == '#') {
        sds s = static_cast<sds>(o->ptr);
        // "#3" with 8-bit fields gives 24. A product that overflows long long fails, as does a
        // non-numeric suffix.
        ok = string2ll(s + 1, sdslen(s) - 1, &loffset) &&
             !__builtin_mul_overflow(loffset, static_cast<long long>(bits), &loffset);
    } else {
        ok = getLongLongFromObject(o, &loffset) == C_OK;
    }
    // The limit is on the byte index: offset 7 is byte 0, offset 8 is byte 1. Negative offsets are
    // refused before the shift.
    if (!ok || loffset < 0 || (loffset >> 3) >= server.proto_max_bulk_len) {
        addReplyError(c, BIT_OFFSET_ERR);
        return C_ERR;
    }
    *offset = static_cast<uint64_t>(loffset);
    return C_OK;
}

static int getBitfieldTypeFromArgument(client *c, robj *o, int *sign, int *bits) {
    long long llbits = 0;
    // An integer-encoded argument is treated as empty text, so it fails the length test and is
    // refused.
    const char *p = sdsEncodedObject(o) ? static_cast<const char *>(o->ptr) : "";
    size_t len = sdsEncodedObject(o) ? sdslen(static_cast<sds>(o->ptr)) : 0;
    // "i16" passes with sign 1 and 16; "x8", "i" and "u" fail.
    bool ok = len >= 2 && (p[0] == 'i' || p[0] == 'u') && string2ll(p + 1, len - 1, &llbits);
    if (ok) {
        *sign = p[0] == 'i';
        // Signed fields allow 1 to 64 bits, unsigned fields 1 to 63, so u64 and i0 are refused.
        ok = llbits >= 1 && ((*sign && llbits <= 64) || (!*sign && llbits <= 63));
    }
    if (!ok) {
        addReplyError(c, "Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.");
        return C_ERR;
    }
    *bits = static_cast<int>(llbits);
    return C_OK;
}

/* The string of argv[1] made private and grown to hold bit maxbit, created
 * when missing; null after a wrong-type error. */
static robj *lookupStringForBitCommand(client *c, uint64_t maxbit) {
    // Covering bit maxbit needs byte + 1 bytes; maxbit 17 is byte 2, so 3 bytes.
    size_t byte = maxbit >> 3;
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (o == nullptr) {
        // A missing key is created already long enough, and it is added to the database before any
        // bit is written.
        o = createObject(OBJ_STRING, sdsnewlen(nullptr, byte + 1));
        dbAdd(c->db, c->argv[1], o);
    } else {
        // checkType sends the wrong-type reply itself, so callers only return.
        if (checkType(c, o, OBJ_STRING)) return nullptr;
        o = dbUnshareStringValue(c->db, c->argv[1], o);
        // sdsgrowzero only lengthens the string; a string already longer keeps its length and
        // content.
        o->ptr = sdsgrowzero(static_cast<sds>(o->ptr), byte + 1);
    }
    return o;
}

/* The bytes of a string value; integers are formatted into buf. */
static std::string_view getObjectReadOnlyString(robj *o, char (&buf)[LONG_STR_SIZE]) {
    // Callers must check the type first; a non-string here stops the server.
    serverAssert(o->type == OBJ_STRING);
    // The view points into the object's own buffer and lasts only while that value is unchanged.
    if (sdsEncodedObject(o)) return {static_cast<const char *>(o->ptr), sdslen(static_cast<sds>(o->ptr))};
    // An integer-encoded object holds the number in ptr, so its text is written into the caller's
    // buf and the view lasts as long as buf.
    int n = ll2string(buf, sizeof(buf), (long)o->ptr);
    return {buf, static_cast<size_t>(n)};
}

/* Byte range normalisation of BITCOUNT and BITPOS; false for an empty range. */
static bool normaliseRange(long long &start, long long &end, long long len) {
    // Negative indices count from the end. With len 10, start -3 and end -1 become 7 and 9.
    if (start < 0) start += len;
    if (end < 0) end += len;
    if (start < 0) start = 0;
    if (end < 0) end = 0;
    // With len 0, end becomes -1, so any range is empty. A start past the end also gives false:
    // start 20, end 9.
    if (end >= len) end = len - 1;
    return start <= end;
}

/* ------------------------------------------------------------------------ */
/* SETBIT / GETBIT                                                          */
/* ------------------------------------------------------------------------ */

void setbitCommand(client *c) {
    uint64_t offset;
    long on;
    // hash is 0, so SETBIT and GETBIT take no "#n" form.
    if (getBitOffsetFromArgument(c, c->argv[2], &offset, 0, 0) != C_OK) return;
    if (getLongFromObjectOrReply(c, c->argv[3], &on, "bit is not an integer or out of range") != C_OK) return;
    // Both arguments are validated before the key is looked up, so a bad request creates no key.
    if (on != 0 && on != 1) {
        addReplyError(c, "bit is not an integer or out of range");
        return;
    }
    // The string is grown to cover offset before p is indexed.
    robj *o = lookupStringForBitCommand(c, offset);
    if (o == nullptr) return;

    unsigned char *p = reinterpret_cast<unsigned char *>(o->ptr);
    size_t byte = offset >> 3;
    // The same most-significant-first bit order as the bitfield helpers.
    unsigned char mask = static_cast<unsigned char>(1 << (7 - (offset & 7)));
    // The reply is the bit's value before this write.
    int old = (p[byte] & mask) != 0;
    if (on)
        p[byte] |= mask;
    else
        p[byte] &= static_cast<unsigned char>(~mask);
    // The change is signalled and counted even when the bit already had the requested value.
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "setbit", c->argv[1], c->db->id);
    server.dirty++;
    addReply(c, old ? shared.cone : shared.czero);
}

void getbitCommand(client *c) {
    uint64_t offset;
    if (getBitOffsetFromArgument(c, c->argv[2], &offset, 0, 0) != C_OK) return;
    // A missing key replies 0 here, and the function returns on a null result.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;
    char buf[LONG_STR_SIZE];
    std::string_view s = getObjectReadOnlyString(o, buf);
    size_t byte = offset >> 3;
    // Offsets past the string read 0 without growing it, and the size test comes before the byte
    // is read.
    int bit = byte < s.size() && (static_cast<unsigned char>(s[byte]) & (1 << (7 - (offset & 7))));
    addReply(c, bit ? shared.cone : shared.czero);
}

/* ------------------------------------------------------------------------ */
/* BITCOUNT / BITPOS                                                        */
/* ------------------------------------------------------------------------ */

void bitcountCommand(client *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == nullptr || checkType(c, o, OBJ_STRING)) return;
    char buf[LONG_STR_SIZE];
    std::string_view s = getObjectReadOnlyString(o, buf);
    long long len = static_cast<long long>(s.size());
    // With no range the whole string is counted; for an empty string end is -1 and the reply is 0.
    long long start = 0, end = len - 1;

    if (c->argc == 4) {
        if (getLongLongFromObjectOrReply(c, c->argv[2], &start, nullptr) != C_OK) return;
        if (getLongLongFromObjectOrReply(c, c->argv[3], &end, nullptr) != C_OK) return;
        // This case must be answered here. With len 10, start -20 and end -30 would both clamp to
        // 0 below and count byte 0.
        if (start < 0 && end < 0 && start > end) {
            addReply(c, shared.czero);
            return;
        }
    } else if (c->argc != 2) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (!normaliseRange(start, end, len)) {
        addReply(c, shared.czero);
        return;
    }
    // The range is inclusive, so start 2 and end 5 count 4 bytes.
    addReplyLongLong(c, zolvaPopcount(s.data() + start, static_cast<long>(end - start + 1)));
}

void bitposCommand(client *c) {
    long bit;
    // The bit argument is validated before the key is read.
    if (getLongFromObjectOrReply(c, c->argv[2], &bit, nullptr) != C_OK) return;
    if (bit != 0 && bit != 1) {
        addReplyError(c, "The bit argument must be 1 or 0.");
        return;
    }
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o == nullptr) {
        // A missing key reads as an empty string of zeros: no set bit (-1), and a clear bit at 0.
        addReplyLongLong(c, bit ? -1 : 0);
        return;
    }
    if (checkType(c, o, OBJ_STRING)) return;
    char buf[LONG_STR_SIZE];
    std::string_view s = getObjectReadOnlyString(o, buf);
    long long len = static_cast<long long>(s.size());
    long long start = 0, end = len - 1;
    bool end_given = false;

    // Four arguments give only a start; five add an end.
    if (c->argc == 4 || c->argc == 5) {
        if (getLongLongFromObjectOrReply(c, c->argv[3], &start, nullptr) != C_OK) return;
        if (c->argc == 5) {
            if (getLongLongFromObjectOrReply(c, c->argv[4], &end, nullptr) != C_OK) return;
            end_given = true;
        }
    } else if (c->argc != 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // An empty range has no bit of either kind, so the reply is -1.
    if (!normaliseRange(start, end, len)) {
        addReplyLongLong(c, -1);
        return;
    }
    long long bytes = end - start + 1;
    long long pos = zolvaBitpos(s.data() + start, static_cast<unsigned long>(bytes), static_cast<int>(bit));
    /* With an explicit end, a clear bit past the range was not asked about. */
    if (end_given && bit == 0 && pos == bytes * 8) {
        addReplyLongLong(c, -1);
        return;
    }
    // The result is turned from range-relative to string-relative: start 2 and pos 3 give 19.
    if (pos != -1) pos += start * 8;
    addReplyLongLong(c, pos);
}

/* ------------------------------------------------------------------------ */
/* BITOP                                                                    */
/* ------------------------------------------------------------------------ */

enum { BITOP_AND, BITOP_OR, BITOP_XOR, BITOP_NOT };

void bitopCommand(client *c) {
    const char *opname = static_cast<const char *>(c->argv[1]->ptr);
    int op;
    // An integer-encoded operation name has no text to compare, so it is a syntax error.
    if (!sdsEncodedObject(c->argv[1])) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (!strcasecmp(opname, "and"))
        op = BITOP_AND;
    else if (!strcasecmp(opname, "or"))
        op = BITOP_OR;
    else if (!strcasecmp(opname, "xor"))
        op = BITOP_XOR;
    else if (!strcasecmp(opname, "not"))
        op = BITOP_NOT;
    else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // argc 4 is BITOP NOT destkey srckey.
    if (op == BITOP_NOT && c->argc != 4) {
        addReplyError(c, "BITOP NOT must be called with a single source key.");
        return;
    }

    /* Every source is read before anything is written: a wrong type among
     * them leaves the destination as it was. Integer values are copied as
     * text, since their objects hold no bytes to point at. */
    int numkeys = c->argc - 3;
    // A missing key keeps an empty view, which acts as a string of zero bytes.
    std::vector<std::string_view> src(numkeys);
    std::vector<std::string> ints;
    // Reserving numkeys places makes each emplace_back free of reallocation. A reallocation would
    // move the strings and leave earlier views in src dangling.
    ints.reserve(numkeys);
    size_t maxlen = 0, minlen = SIZE_MAX;
    for (int j = 0; j < numkeys; j++) {
        robj *o = lookupKeyRead(c->db, c->argv[j + 3]);
        if (o != nullptr) {
            // Returning here leaves the destination as it was, since nothing has been written yet.
            if (checkType(c, o, OBJ_STRING)) return;
            char buf[LONG_STR_SIZE];
            std::string_view s = getObjectReadOnlyString(o, buf);
            // An integer view points into buf, which ends with this iteration, so the text is
            // copied into ints first.
            if (!sdsEncodedObject(o)) {
                ints.emplace_back(s);
                s = ints.back();
            }
            src[j] = s;
        }
        // A missing or empty source pulls minlen to 0, which disables the word loop.
        maxlen = std::max(maxlen, src[j].size());
        minlen = std::min(minlen, src[j].size());
    }

    // res stays null when every source is missing or empty.
    sds res = nullptr;
    if (maxlen) {
        // The result is as long as the longest source.
        res = sdsnewlen(nullptr, maxlen);
        unsigned char *out = reinterpret_cast<unsigned char *>(res);
        size_t j = 0;
        /* Four words a step over the part every source covers. */
        if (minlen >= 32 && numkeys <= 16) {
            // Only bytes that every source has go through this loop; the byte loop continues from
            // j.
            for (; j + 32 <= minlen; j += 32) {
                uint64_t acc[4], w[4];
                // The first source seeds the accumulator, and NOT inverts it; since NOT has one
                // source, the loop below does nothing.
                memcpy(acc, src[0].data() + j, 32);
                if (op == BITOP_NOT) {
                    for (auto &a : acc) a = ~a;
                }
                for (int k = 1; k < numkeys; k++) {
                    memcpy(w, src[k].data() + j, 32);
                    for (int i = 0; i < 4; i++) {
                        if (op == BITOP_AND)
                            acc[i] &= w[i];
                        else if (op == BITOP_OR)
                            acc[i] |= w[i];
                        else
                            acc[i] ^= w[i];
                    }
                }
                memcpy(out + j, acc, 32);
            }
        }
        // Bytes past a shorter source read as 0. AND of "ab" and "a" gives byte 1 = 'b' & 0 = 0,
        // while OR keeps 'b'.
        for (; j < maxlen; j++) {
            auto byteOf = [&](int k) -> unsigned char {
                return j < src[k].size() ? static_cast<unsigned char>(src[k][j]) : 0;
            };
            unsigned char acc = byteOf(0);
            if (op == BITOP_NOT) acc = static_cast<unsigned char>(~acc);
            for (int k = 1; k < numkeys; k++) {
                if (op == BITOP_AND)
                    acc &= byteOf(k);
                else if (op == BITOP_OR)
                    acc |= byteOf(k);
                else
                    acc ^= byteOf(k);
            }
            out[j] = acc;
        }
    }

    robj *target = c->argv[2];
    // A non-empty result replaces the destination, whatever its previous type.
    if (res) {
        robj *o = createObject(OBJ_STRING, res);
        setKey(c, c->db, target, o);
        decrRefCount(o);
        notifyKeyspaceEvent(NOTIFY_STRING, "set", target, c->db->id);
        server.dirty++;
    } else if (dbDelete(c->db, target)) {
        signalModifiedKey(c, c->db, target);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", target, c->db->id);
        server.dirty++;
    }
    // The reply is the result's length in bytes, which is 0 when no key was deleted or stored.
    addReplyLongLong(c, static_cast<long long>(maxlen));
}

/* ------------------------------------------------------------------------ */
/* BITFIELD / BITFIELD_RO                                                   */
/* ------------------------------------------------------------------------ */

enum { BITFIELDOP_GET, BITFIELDOP_SET, BITFIELDOP_INCRBY };

// One parsed GET, SET or INCRBY, with everything needed to run it after parsing ends.
struct bitfieldOp {
    // The offset is in bits, already multiplied for the "#n" form.
    uint64_t offset;
    // For SET this is the new value, for INCRBY the increment; GET leaves it 0.
    int64_t i64;
    int opcode;
    // This is the OVERFLOW mode in force when the operation was parsed, so OVERFLOW affects only
    // the operations after it.
    int owtype;
    // bits is 1 to 64 for signed fields and 1 to 63 for unsigned ones.
    int bits;
    int sign;
};

/* A field read from bytes that may end before it: missing bytes read as 0. */
static uint64_t readFieldBounded(std::string_view s, uint64_t offset, int bits, int sign) {
    // Nine bytes are needed because a 64-bit field starting at bit 7 of a byte spans 71 bits.
    unsigned char window[9] = {0};
    uint64_t first = offset >> 3;
    // Bytes past the end of the string stay 0.
    for (uint64_t i = 0; i < 9; i++)
        if (first + i < s.size()) window[i] = static_cast<unsigned char>(s[first + i]);
    // rel is under 8, so the field always fits in the window.
    uint64_t rel = offset & 7;
    // The signed value travels as its bit pattern; the caller casts it back to long long.
    if (sign) return static_cast<uint64_t>(getSignedBitfield(window, rel, bits));
    return getUnsignedBitfield(window, rel, bits);
}

static void bitfieldGeneric(client *c, bool readonly) {
    std::vector<bitfieldOp> ops;
    // WRAP is the mode until an OVERFLOW argument changes it.
    int owtype = BFOVERFLOW_WRAP;
    bool writes = false;
    // highest is the last bit touched by any SET or INCRBY, so the string is grown once for all of
    // them.
    uint64_t highest = 0;

    // argv[0] is the command and argv[1] the key; subcommands start at 2.
    for (int j = 2; j < c->argc; j++) {
        // remargs is the number of arguments after the current subcommand word. A subcommand
        // without enough of them falls through to the syntax error.
        int remargs = c->argc - j - 1;
        const char *sub = sdsEncodedObject(c->argv[j]) ? static_cast<const char *>(c->argv[j]->ptr) : "";
        int opcode;
        if (!strcasecmp(sub, "get") && remargs >= 2)
            opcode = BITFIELDOP_GET;
        else if (!strcasecmp(sub, "set") && remargs >= 3)
            opcode = BITFIELDOP_SET;
        else if (!strcasecmp(sub, "incrby") && remargs >= 3)
            opcode = BITFIELDOP_INCRBY;
        else if (!strcasecmp(sub, "overflow") && remargs >= 1) {
            // The mode word is consumed here; the loop's j++ then moves past it.
            robj *kind = c->argv[++j];
            const char *k = sdsEncodedObject(kind) ? static_cast<const char *>(kind->ptr) : "";
            if (!strcasecmp(k, "wrap"))
                owtype = BFOVERFLOW_WRAP;
            else if (!strcasecmp(k, "sat"))
                owtype = BFOVERFLOW_SAT;
            else if (!strcasecmp(k, "fail"))
                owtype = BFOVERFLOW_FAIL;
            else {
                addReplyError(c, "Invalid OVERFLOW type specified");
                return;
            }
            continue;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }

        // The operation is zeroed, so GET's i64 is 0.
        bitfieldOp op{};
        op.opcode = opcode;
        op.owtype = owtype;
        // The type is parsed first, because a "#n" offset is multiplied by its width: "#2" with u8
        // gives offset 16.
        if (getBitfieldTypeFromArgument(c, c->argv[j + 1], &op.sign, &op.bits) != C_OK) return;
        if (getBitOffsetFromArgument(c, c->argv[j + 2], &op.offset, 1, op.bits) != C_OK) return;
        if (opcode != BITFIELDOP_GET) {
            long long v;
            if (getLongLongFromObjectOrReply(c, c->argv[j + 3], &v, nullptr) != C_OK) return;
            op.i64 = v;
            writes = true;
            // offset 16 with u8 gives 23, so the string is grown to 3 bytes.
            highest = std::max(highest, op.offset + op.bits - 1);
        }
        ops.push_back(op);
        // The arguments are skipped here, and the loop's j++ covers the subcommand word itself.
        j += opcode == BITFIELDOP_GET ? 2 : 3;
    }

    robj *o = nullptr;
    if (writes) {
        // The read-only check comes after the whole parse, and before any key is created.
        if (readonly) {
            addReplyError(c, "BITFIELD_RO only supports the GET subcommand");
            return;
        }
        // The string is created or grown once, before any reply, to cover every write.
        o = lookupStringForBitCommand(c, highest);
        if (o == nullptr) return;
    } else {
        // On the read-only path a missing key is accepted, and every GET then reads 0.
        o = lookupKeyRead(c->db, c->argv[1]);
        if (o != nullptr && checkType(c, o, OBJ_STRING)) return;
    }

    char buf[LONG_STR_SIZE];
    std::string_view rs;
    // The read view is fixed only when nothing writes. With writes, each GET below views the live
    // buffer and sees earlier SETs in this call.
    if (o != nullptr && !writes) rs = getObjectReadOnlyString(o, buf);

    long long changes = 0;
    // Every operation adds exactly one element: a number, or null when FAIL refuses it.
    addReplyArrayLen(c, static_cast<long>(ops.size()));
    for (const bitfieldOp &op : ops) {
        if (op.opcode == BITFIELDOP_GET) {
            std::string_view s = rs;
            if (writes) s = {static_cast<const char *>(o->ptr), sdslen(static_cast<sds>(o->ptr))};
            uint64_t v = readFieldBounded(s, op.offset, op.bits, op.sign);
            addReplyLongLong(c, static_cast<long long>(v));
            continue;
        }
        // Every SET and INCRBY is counted here, before the FAIL check below.
        changes++;
        unsigned char *p = reinterpret_cast<unsigned char *>(o->ptr);
        if (op.sign) {
            int64_t oldval = getSignedBitfield(p, op.offset, op.bits);
            int64_t newval, limit = 0;
            int overflow;
            if (op.opcode == BITFIELDOP_INCRBY) {
                overflow = checkSignedBitfieldOverflow(oldval, op.i64, op.bits, op.owtype, &limit);
                // Adding as unsigned avoids signed overflow; the result is used only when the
                // check finds the sum fits.
                newval = static_cast<int64_t>(static_cast<uint64_t>(oldval) + static_cast<uint64_t>(op.i64));
            } else {
                // SET checks whether the value itself fits: i4 SET 9 overflows, and WRAP stores 9
                // as 1001, which reads back as -7.
                overflow = checkSignedBitfieldOverflow(op.i64, 0, op.bits, op.owtype, &limit);
                newval = op.i64;
            }
            if (overflow) newval = limit;
            // FAIL replies null and leaves the field unchanged.
            if (overflow && op.owtype == BFOVERFLOW_FAIL) {
                addReplyNull(c);
                continue;
            }
            setSignedBitfield(p, op.offset, op.bits, newval);
            // SET replies with the old value, INCRBY with the new one.
            addReplyLongLong(c, op.opcode == BITFIELDOP_SET ? oldval : newval);
        } else {
            uint64_t oldval = getUnsignedBitfield(p, op.offset, op.bits);
            uint64_t newval, limit = 0;
            int overflow;
            if (op.opcode == BITFIELDOP_INCRBY) {
                overflow = checkUnsignedBitfieldOverflow(oldval, op.i64, op.bits, op.owtype, &limit);
                // The sum wraps modulo 2^64 and is kept only when it fits the field.
                newval = oldval + static_cast<uint64_t>(op.i64);
            } else {
                /* The value is a signed argument: a negative one is below
                 * the field's range, not a huge unsigned number. */
                overflow = checkUnsignedBitfieldOverflow(0, op.i64, op.bits, op.owtype, &limit);
                // u8 SET -1 underflows: WRAP stores 255, SAT stores 0.
                newval = static_cast<uint64_t>(op.i64);
            }
            if (overflow) newval = limit;
            if (overflow && op.owtype == BFOVERFLOW_FAIL) {
                addReplyNull(c);
                continue;
            }
            setUnsignedBitfield(p, op.offset, op.bits, newval);
            addReplyLongLong(c, static_cast<long long>(op.opcode == BITFIELDOP_SET ? oldval : newval));
        }
    }
    // Notification happens once per call, while dirty rises by one for each write operation.
    if (changes) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_STRING, "setbit", c->argv[1], c->db->id);
        server.dirty += changes;
    }
}

// BITFIELD accepts every subcommand.
void bitfieldCommand(client *c) { bitfieldGeneric(c, false); }
// BITFIELD_RO goes through the same parse, but any SET or INCRBY is refused before the key is
// touched.
void bitfieldroCommand(client *c) { bitfieldGeneric(c, true); }
