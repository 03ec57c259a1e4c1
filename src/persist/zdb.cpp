/*
 * Reads and writes the ZDB format: a nine-byte magic holding the version, aux records,
 * per-database SELECT and resize-hint records, key-value pairs each preceded by optional expire,
 * idle and frequency prefixes, the END opcode and an 8-byte checksum. Saving runs zdbSaveRio →
 * zdbSaveDictEntry → zdbSaveKeyValuePair → zdbSaveObject and its per-type writers, all built on
 * the length, string and number primitives; given a null stream those writers count bytes instead
 * of writing. Loading runs zdbLoadRio, which reads prefixes and records inline, hands each value
 * to zdbLoadObject for dispatch through the zdbLoaders table, and inserts finished keys in batches
 * through flushKeyBatch. The loaders check counts and lengths against what the stream can back,
 * and they validate compact blobs before keeping them. zdbCurrentLoad is shared state that lets
 * error reports give a byte offset, and zdbReportError uses server.loading and zdbFileBeingLoaded
 * to decide whether a failure ends the process.
 */
#include "persist/zdb.h"

#include <endian.h>
#include <lzf.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "base/dict.h"
#include "base/endianconv.h"
#include "base/intset.h"
#include "base/quicklist.h"
#include "base/serverassert.h"
#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/server.h"
#include "memory/evict.h"
#include "memory/expire.h"
#include "modules/module.h"
#include "persist/checktool.h"
#include "scripting/scripting.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/t_stream.h"
#include "types/t_zset.h"

// Set while a file is loaded at start-up. With it set during a load, zdbReportError and
// zdbFatalOrCorrupt end the process instead of failing one call.
const char *zdbFileBeingLoaded = nullptr;
// When nonzero, zdbLoadRio still reads the 8-byte checksum trailer but does not compare it.
int zdbSkipChecksumValidation = 0;
// Counts the blobs read while deep sanitization was on; each loader adds one per blob (or per
// stream node) it reads under deep checking.
long long zdbStatDumpPayloadSanitizations = 0;
// The used-mem aux value of the last file loaded, in bytes, as set by zdbLoadAuxField.
long long zdbLoadedUsedMem = 0;
// Optional hook. zdbSaveDictEntry calls it with the running key count and a label ("ZDB" or "AOF
// rewrite"), checking every 1024 keys and calling at most once a second.
void (*zdbSaveProgressHook)(size_t keys, const char *label) = nullptr;
// Optional hook. It is handed every message zdbReportError formats, before that function decides
// how to react.
void (*zdbCheckErrorHook)(const char *msg) = nullptr;

/* Write buffer of a whole-file save. */
#define ZDB_SAVE_BUFFER_BYTES (1024 * 1024)

/* The stream being loaded, so that an error report can say how far it got. */
static rio *zdbCurrentLoad = nullptr;

/* ------------------------------------------------------------------------ */
/* Error reporting                                                          */
/* ------------------------------------------------------------------------ */

void zdbReportError(int corruption_error, int linenum, const char *reason, ...) {
    // The message is built in two steps. First comes a prefix giving the byte offset reached in
    // zdbCurrentLoad (0 when no load stream is registered) and this source line. The caller's
    // formatted reason is then appended after it.
    char msg[1024];
    int len = snprintf(msg, sizeof(msg), "Internal error in ZDB reading offset %llu, function at zdb.cpp:%d -> ",
                       zdbCurrentLoad ? (unsigned long long)zdbCurrentLoad->processed_bytes : 0ULL, linenum);
    // snprintf returns the length it wanted, not what it wrote. A negative or oversized result is
    // clamped to the last byte so msg + len stays inside the buffer; vsnprintf then has room only
    // for the terminator.
    if (len < 0 || len >= (int)sizeof(msg)) len = (int)sizeof(msg) - 1;
    va_list ap;
    va_start(ap, reason);
    vsnprintf(msg + len, sizeof(msg) - len, reason, ap);
    va_end(ap);
    if (zdbCheckErrorHook) zdbCheckErrorHook(msg);

    // The reaction depends on two pieces of state. Outside a load the error is only logged and
    // returned to the caller. During a load it ends the process when a file is named; otherwise it
    // tells a payload that parsed wrong from a stream that broke off.
    if (!server.loading) {
        /* RESTORE: the caller replies the error. */
        serverLog(LL_VERBOSE, "%s", msg);
        return;
    }
    if (zdbFileBeingLoaded) {
        /* The checker says where and in what the file is damaged; it is
         * given the file that failed, which for a preamble is the
         * append-only file. It ends the process. */
        serverLog(LL_WARNING, "%s", msg);
        zdbCheckThenExit(zdbFileBeingLoaded);
    } else if (corruption_error) {
        /* A payload from our master that does not parse: the replica refuses
         * it and syncs again (in swapdb mode with its old data set intact). */
        serverLog(LL_WARNING, "%s. Failure loading zdb format", msg);
        return;
    } else {
        /* A replication stream that broke off: the replica tries again. */
        serverLog(LL_WARNING, "%s. Failure loading zdb format from socket, assuming connection error, resuming operation.",
                  msg);
        return;
    }
    // Reached only if zdbCheckThenExit returns, since the other two loading branches return before
    // this.
    serverLog(LL_WARNING, "Terminating server after zdb file reading failure.");
    exit(1);
}

/* Conditions that end the process when the file is loaded at start-up; any
 * other load (RESTORE, a test, a fuzzer) just fails. */
#define zdbFatalOrCorrupt(...)                         \
    do {                                               \
        if (server.loading && zdbFileBeingLoaded) {    \
            serverLog(LL_WARNING, __VA_ARGS__);        \
            exit(1);                                   \
        }                                              \
        zdbReportCorruptZDB(__VA_ARGS__);              \
    } while (0)

// Decides per call whether blobs get deep, element-by-element validation. Traced: setting YES
// gives 1. With CLIENTS, a file load gives 0, the master client gives 0 and any other client gives
// 1. Every other setting gives 0. zdbLoadObject evaluates it once per value.
int zdbDeepSanitize(void) {
    if (server.sanitize_dump_payload == SANITIZE_DUMP_YES) return 1;
    if (server.sanitize_dump_payload != SANITIZE_DUMP_CLIENTS) return 0;
    /* Files and the master are trusted; other clients are not. */
    if (server.loading) return 0;
    if (server.current_client && (server.current_client->flags & CLIENT_MASTER)) return 0;
    return 1;
}

/* Every element takes at least one byte, so on a buffer stream a count or a
 * length beyond what is left is a lie, refused before anything is sized by it. */
static bool zdbImplausible(rio *zdb, uint64_t n) { return n > rioBufferRemaining(zdb); }

/* ------------------------------------------------------------------------ */
/* Primitives                                                               */
/* ------------------------------------------------------------------------ */

static ssize_t zdbWriteRaw(rio *zdb, const void *p, size_t len) {
    // With a null stream nothing is written, yet the length is still returned, so the save
    // functions only count bytes; zdbSavedObjectLen relies on this. rioWrite returning 0 is the
    // only failure, reported as -1.
    if (zdb && rioWrite(zdb, p, len) == 0) return -1;
    return (ssize_t)len;
}

int zdbSaveType(rio *zdb, unsigned char type) { return (int)zdbWriteRaw(zdb, &type, 1); }

// Returns the byte as 0..255, so -1 is never a valid type and always means a short read.
int zdbLoadType(rio *zdb) {
    unsigned char type;
    if (rioRead(zdb, &type, 1) == 0) return -1;
    return type;
}

// Four bytes of seconds, stored little-endian and swapped on big-endian hosts. A stored -1 and a
// short read both give -1, so zdbLoadRio asks rioGetReadError to tell them apart.
time_t zdbLoadTime(rio *zdb) {
    int32_t t32;
    if (rioRead(zdb, &t32, 4) == 0) return -1;
    memrev32ifbe(&t32);
    return (time_t)t32;
}

// Eight bytes, little-endian on disk whatever the host order. zdbLoadMillisecondTime and
// loadMillisecondTime read this form back.
int zdbSaveMillisecondTime(rio *zdb, long long t) {
    int64_t t64 = (int64_t)t;
    memrev64ifbe(&t64);
    return (int)zdbWriteRaw(zdb, &t64, 8);
}

// A short read gives LLONG_MAX, which is also a legal stored value, so the caller in zdbLoadRio
// checks rioGetReadError instead of the result.
long long zdbLoadMillisecondTime(rio *zdb, int zdbver) {
    (void)zdbver; /* every version this loader accepts wrote little-endian */
    int64_t t64;
    if (rioRead(zdb, &t64, 8) == 0) return LLONG_MAX;
    memrev64ifbe(&t64);
    return (long long)t64;
}

// Picks the shortest of four forms. Example: 300 is not below 64 but is below 16384, so it takes
// two bytes: the first holds 300 >> 8 = 1 under the 14-bit tag, the second 300 & 0xFF = 44. Above
// that range the value goes big-endian after a whole tag byte: five bytes up to UINT32_MAX, nine
// beyond. Returns the bytes written, or -1.
int zdbSaveLen(rio *zdb, uint64_t len) {
    unsigned char buf[9];
    size_t n;
    if (len < (1 << 6)) {
        buf[0] = (unsigned char)((len & 0xFF) | (ZDB_6BITLEN << 6));
        n = 1;
    } else if (len < (1 << 14)) {
        buf[0] = (unsigned char)(((len >> 8) & 0xFF) | (ZDB_14BITLEN << 6));
        buf[1] = (unsigned char)(len & 0xFF);
        n = 2;
    } else if (len <= UINT32_MAX) {
        buf[0] = ZDB_32BITLEN;
        uint32_t v = htobe32((uint32_t)len);
        memcpy(buf + 1, &v, 4);
        n = 5;
    } else {
        buf[0] = ZDB_64BITLEN;
        uint64_t v = htobe64(len);
        memcpy(buf + 1, &v, 8);
        n = 9;
    }
    return (int)zdbWriteRaw(zdb, buf, n);
}

// The top two bits of the first byte choose the form, while the 32- and 64-bit forms are matched
// on the whole byte. Under the encoded tag, the low six bits are an encoding number (integer or
// LZF) rather than a length, flagged through *isencoded. Reading back the zdbSaveLen example:
// 14-bit tag, low bits 1, next byte 44 gives (1 << 8) | 44 = 300. Returns 0 or -1.
int zdbLoadLenByRef(rio *zdb, int *isencoded, uint64_t *lenptr) {
    unsigned char buf[2];
    if (isencoded) *isencoded = 0;
    if (rioRead(zdb, buf, 1) == 0) return -1;
    int type = (buf[0] & 0xC0) >> 6;
    if (type == ZDB_ENCVAL) {
        if (isencoded) *isencoded = 1;
        *lenptr = buf[0] & 0x3F;
    } else if (type == ZDB_6BITLEN) {
        *lenptr = buf[0] & 0x3F;
    } else if (type == ZDB_14BITLEN) {
        if (rioRead(zdb, buf + 1, 1) == 0) return -1;
        *lenptr = ((uint64_t)(buf[0] & 0x3F) << 8) | buf[1];
    } else if (buf[0] == ZDB_32BITLEN) {
        uint32_t len;
        if (rioRead(zdb, &len, 4) == 0) return -1;
        *lenptr = be32toh(len);
    } else if (buf[0] == ZDB_64BITLEN) {
        uint64_t len;
        if (rioRead(zdb, &len, 8) == 0) return -1;
        *lenptr = be64toh(len);
    } else {
        zdbReportCorruptZDB("Unknown length encoding %d in zdbLoadLen()", type);
        return -1;
    }
    return 0;
}

// Same reading, but failure is the ZDB_LENERR value, so callers compare against that rather than
// -1.
uint64_t zdbLoadLen(rio *zdb, int *isencoded) {
    uint64_t len;
    if (zdbLoadLenByRef(zdb, isencoded, &len) == -1) return ZDB_LENERR;
    return len;
}

/* The narrowest integer form of value, into enc: its size, or 0 when it
 * needs more than 32 bits. */
static int zdbEncodeInteger(long long value, unsigned char *enc) {
    // The bytes follow the tag least significant first. Example: 300 is outside the int8 range but
    // inside int16, so it becomes tag, 44, 1: three bytes instead of a length byte and three
    // digits.
    if (value >= INT8_MIN && value <= INT8_MAX) {
        enc[0] = (ZDB_ENCVAL << 6) | ZDB_ENC_INT8;
        enc[1] = value & 0xFF;
        return 2;
    }
    if (value >= INT16_MIN && value <= INT16_MAX) {
        enc[0] = (ZDB_ENCVAL << 6) | ZDB_ENC_INT16;
        enc[1] = value & 0xFF;
        enc[2] = (value >> 8) & 0xFF;
        return 3;
    }
    if (value >= INT32_MIN && value <= INT32_MAX) {
        enc[0] = (ZDB_ENCVAL << 6) | ZDB_ENC_INT32;
        enc[1] = value & 0xFF;
        enc[2] = (value >> 8) & 0xFF;
        enc[3] = (value >> 16) & 0xFF;
        enc[4] = (value >> 24) & 0xFF;
        return 5;
    }
    return 0;
}

/* Only the canonical spelling becomes an integer: "007" or "+1" would not
 * come back as written. */
static int zdbTryIntegerEncoding(const unsigned char *s, size_t len, unsigned char *enc) {
    long long value;
    // Eleven characters is the longest a 32-bit value can print ("-2147483648"), so longer strings
    // skip the parse. The round trip through ll2string then rejects any spelling that would not
    // reprint identically: if "007" parses at all, it reprints as "7" and the lengths differ.
    if (len > 11 || !string2ll((const char *)s, len, &value)) return 0;
    char buf[LONG_STR_SIZE];
    int blen = ll2string(buf, sizeof(buf), value);
    if ((size_t)blen != len || memcmp(buf, s, len) != 0) return 0;
    return zdbEncodeInteger(value, enc);
}

// Writes the LZF string form: the encoded marker byte, the compressed length, the original length,
// then the compressed bytes. The loader needs the original length to size its buffer before
// decompressing. Returns the total bytes or -1; zdbSaveList also uses it to write an
// already-compressed quicklist node as it lies.
ssize_t zdbSaveLzfBlob(rio *zdb, const void *data, size_t compress_len, size_t original_len) {
    ssize_t n, nwritten = 0;
    unsigned char byte = (ZDB_ENCVAL << 6) | ZDB_ENC_LZF;
    if ((n = zdbWriteRaw(zdb, &byte, 1)) == -1) return -1;
    nwritten += n;
    if ((n = zdbSaveLen(zdb, compress_len)) == -1) return -1;
    nwritten += n;
    if ((n = zdbSaveLen(zdb, original_len)) == -1) return -1;
    nwritten += n;
    if ((n = zdbWriteRaw(zdb, data, compress_len)) == -1) return -1;
    nwritten += n;
    return nwritten;
}

/* 0 when compression does not pay (the caller writes the plain form). */
static ssize_t zdbSaveLzfStringObject(rio *zdb, const unsigned char *s, size_t len) {
    // Strings of four bytes or fewer cannot save anything once the blob's marker and two lengths
    // are added.
    if (len <= 4) return 0;
    // The output buffer is four bytes smaller than the input, so lzf_compress returns 0 unless it
    // saves at least four bytes; a 100-byte string must compress to 96 bytes or fewer. A failed
    // allocation and a zero result both return 0, and the caller then writes the plain form.
    size_t outlen = len - 4;
    void *out = ztrymalloc(outlen + 1);
    if (out == nullptr) return 0;
    size_t comprlen = lzf_compress(s, (unsigned int)len, out, (unsigned int)outlen);
    if (comprlen == 0) {
        zfree(out);
        return 0;
    }
    ssize_t n = zdbSaveLzfBlob(zdb, out, comprlen, len);
    zfree(out);
    return n;
}

// Tries three forms in order: the integer form for short canonical numbers, LZF when compression
// is on and the string is longer than 20 bytes, and otherwise a length followed by the raw bytes.
// Example: "12345" becomes a 3-byte int16 form instead of 6 bytes. Returns bytes written or -1.
ssize_t zdbSaveRawString(rio *zdb, const unsigned char *s, size_t len) {
    unsigned char buf[5];
    if (len <= 11) {
        int enclen = zdbTryIntegerEncoding(s, len, buf);
        if (enclen > 0) return zdbWriteRaw(zdb, buf, enclen);
    }
    /* lzf_compress takes 32-bit lengths; larger strings go out plain. */
    if (server.zdb_compression && len > 20 && len <= UINT32_MAX) {
        // -1 is a write failure and ends the save. 0 means compression did not pay and falls
        // through to the plain form.
        ssize_t n = zdbSaveLzfStringObject(zdb, s, len);
        if (n == -1) return -1;
        if (n > 0) return n;
    }
    ssize_t n = zdbSaveLen(zdb, len);
    if (n == -1) return -1;
    // An empty string is written as its length byte alone.
    if (len > 0 && zdbWriteRaw(zdb, s, len) == -1) return -1;
    return n + (ssize_t)len;
}

// Values that fit in 32 bits use the integer form; others are written as decimal text. Example:
// 5000000000 needs more than 32 bits, so it goes out as a length byte of 10 and ten digits, 11
// bytes in all.
ssize_t zdbSaveLongLongAsStringObject(rio *zdb, long long value) {
    unsigned char buf[32];
    int enclen = zdbEncodeInteger(value, buf);
    if (enclen > 0) return zdbWriteRaw(zdb, buf, enclen);
    enclen = ll2string((char *)buf, sizeof(buf), value);
    ssize_t n = zdbSaveLen(zdb, enclen);
    if (n == -1) return -1;
    if (zdbWriteRaw(zdb, buf, enclen) == -1) return -1;
    return n + enclen;
}

ssize_t zdbSaveStringObject(rio *zdb, robj *obj) {
    // An INT-encoded string object keeps its value in the pointer itself, so the pointer is cast
    // back to a number rather than read as an sds.
    if (obj->encoding == OBJ_ENCODING_INT) return zdbSaveLongLongAsStringObject(zdb, (long)obj->ptr);
    serverAssert(sdsEncodedObject(obj));
    return zdbSaveRawString(zdb, (const unsigned char *)obj->ptr, sdslen((sds)obj->ptr));
}

/* Buffers of the three result kinds of zdbGenericLoadStringObject. */
static void *zdbAllocString(int flags, size_t len, char **data) {
    // ZDB_LOAD_PLAIN gives a zmalloc buffer the caller frees with zfree; a zero length still
    // allocates one byte, so success is never a null pointer. ZDB_LOAD_SDS gives an sds, and any
    // other flags give a string object. *data points where the bytes go, and each result must be
    // released with zdbFreeString under the same flags.
    if (flags & ZDB_LOAD_PLAIN) {
        void *p = ztrymalloc(len ? len : 1);
        *data = (char *)p;
        return p;
    }
    if (flags & ZDB_LOAD_SDS) {
        sds s = sdstrynewlen(SDS_NOINIT, len);
        *data = s;
        return s;
    }
    // ZDB_LOAD_ENC lets tryCreateStringObject choose the object's encoding. Without it the object
    // is always raw.
    robj *o = (flags & ZDB_LOAD_ENC) ? tryCreateStringObject(SDS_NOINIT, len) : tryCreateRawStringObject(SDS_NOINIT, len);
    *data = o ? (char *)o->ptr : nullptr;
    return o;
}

static void zdbFreeString(int flags, void *p) {
    if (p == nullptr) return;
    if (flags & ZDB_LOAD_PLAIN) zfree(p);
    else if (flags & ZDB_LOAD_SDS) sdsfree((sds)p);
    else decrRefCount((robj *)p);
}

static bool zdbLoadEncodedInteger(rio *zdb, int enctype, long long *val) {
    unsigned char enc[4];
    // Reads the little-endian bytes written by zdbEncodeInteger and sign-extends them through the
    // signed casts. An int8 byte of 0xFF gives -1, and the int16 pair 44, 1 gives 300. Any other
    // encoding number is reported as corruption and returns false.
    if (enctype == ZDB_ENC_INT8) {
        if (rioRead(zdb, enc, 1) == 0) return false;
        *val = (signed char)enc[0];
    } else if (enctype == ZDB_ENC_INT16) {
        if (rioRead(zdb, enc, 2) == 0) return false;
        *val = (int16_t)(enc[0] | (enc[1] << 8));
    } else if (enctype == ZDB_ENC_INT32) {
        if (rioRead(zdb, enc, 4) == 0) return false;
        *val = (int32_t)((uint32_t)enc[0] | ((uint32_t)enc[1] << 8) | ((uint32_t)enc[2] << 16) |
                         ((uint32_t)enc[3] << 24));
    } else {
        zdbReportCorruptZDB("Unknown ZDB integer encoding type %d", enctype);
        return false;
    }
    return true;
}

static void *zdbLoadIntegerObject(rio *zdb, int enctype, int flags, size_t *lenptr) {
    long long val;
    if (!zdbLoadEncodedInteger(zdb, enctype, &val)) return nullptr;
    // An encoded object can hold the number directly. The only caller here passing ZDB_LOAD_ENC,
    // zdbLoadEncodedStringObject, does not ask for the length.
    if (flags & ZDB_LOAD_ENC) return createStringObjectFromLongLongForValue(val);
    {
        char buf[LONG_STR_SIZE];
        // The other result kinds want text, so the number is printed and copied into a buffer of
        // exactly that length: 300 becomes the 3-byte string "300".
        int len = ll2string(buf, sizeof(buf), val);
        if (lenptr) *lenptr = len;
        char *data;
        void *p = zdbAllocString(flags, len, &data);
        if (p == nullptr) return nullptr;
        memcpy(data, buf, len);
        return p;
    }
}

// Decodes an LZF stream, checking every read against in_len and every write against out_len. Any
// bound failure returns 0 instead of the byte count. Callers compare the result with the expected
// length, so short output, truncated input and overruns are all rejected the same way.
size_t zdbLzfDecompress(const void *in_data, size_t in_len, void *out_data, size_t out_len) {
    const unsigned char *ip = static_cast<const unsigned char *>(in_data), *in_end = ip + in_len;
    unsigned char *out = static_cast<unsigned char *>(out_data), *op = out, *out_end = out + out_len;
    while (ip < in_end) {
        unsigned ctrl = *ip++;
        if (ctrl < 32) { /* a run of ctrl + 1 literal bytes */
            size_t n = ctrl + 1;
            if ((size_t)(out_end - op) < n || (size_t)(in_end - ip) < n) return 0;
            memcpy(op, ip, n);
            op += n;
            ip += n;
            continue;
        }
        /* A back reference: length in the top 3 bits (7: one more byte
         * adds to it), distance - 1 in the low 5 bits and the next byte. */
        size_t len = ctrl >> 5, dist = ((size_t)(ctrl & 0x1f) << 8) + 1;
        // The distance byte must exist before it is read. With length 7 an extra length byte comes
        // first and is checked the same way.
        if (ip >= in_end) return 0;
        if (len == 7) {
            len += *ip++;
            if (ip >= in_end) return 0;
        }
        dist += *ip++;
        // Worked example: ctrl 0x45 gives length bits 2 and distance high bits 5, so dist starts
        // at (5 << 8) + 1 = 1281. A next byte of 16 makes it 1297, and len becomes 2 + 2 = 4, so
        // four bytes are copied from 1297 bytes back. The stored length is always two short of the
        // run, so the shortest back reference copies 3 bytes.
        len += 2;
        // A run must fit the remaining output and may not reach before the start of the output. A
        // dist larger than what has been produced so far would read outside out_data.
        if ((size_t)(out_end - op) < len || (size_t)(op - out) < dist) return 0;
        const unsigned char *ref = op - dist;
        // The copy is chosen by how source and destination overlap. A distance of 1 repeats one
        // byte, a distance at least the length does not overlap, and shorter distances use the
        // staged copies below.
        if (dist == 1) {
            memset(op, *ref, len); /* a repeated byte: the commonest long run */
        } else if (dist >= len) {
            memcpy(op, ref, len);
        } else if (dist >= 8) {
            /* Overlapping, but each 8-byte piece only reads bytes already
             * written. */
            unsigned char *o = op;
            size_t n = len;
            for (; n >= 8; n -= 8, o += 8, ref += 8) memcpy(o, ref, 8);
            while (n--) *o++ = *ref++;
        } else {
            // Distances 2 to 7 overlap within 8 bytes, so bytes are copied one at a time. Each
            // read is of a byte already written, which repeats the last dist bytes: with dist 3
            // and len 7 after "abc", the output gains "abcabca".
            for (unsigned char *o = op; o < op + len;) *o++ = *ref++;
        }
        op += len;
    }
    return (size_t)(op - out);
}

/* LZF cannot expand data by more than this factor (a three-byte back
 * reference yields at most 264 bytes); a larger claimed size is a lie. */
#define ZDB_LZF_MAX_RATIO 100

/* The compressed and original lengths of an LZF string, checked. */
static bool zdbLoadLzfHeader(rio *zdb, uint64_t *clen, uint64_t *len) {
    // Both lengths are read before either is trusted. The compressed length must fit what the
    // stream still holds, neither length may be zero or above 32 bits, and the claimed output is
    // capped at clen * 100 + 64. Example: clen 10 allows at most 1064 bytes of output, so a small
    // blob cannot demand a huge allocation.
    if ((*clen = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) return false;
    if ((*len = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) return false;
    if (zdbImplausible(zdb, *clen)) return false;
    if (*len == 0 || *clen == 0 || *len > UINT32_MAX || *clen > UINT32_MAX ||
        *len > *clen * ZDB_LZF_MAX_RATIO + 64) {
        zdbReportCorruptZDB("Invalid LZF compressed string");
        return false;
    }
    return true;
}

/* Decompresses clen stored bytes into data, which holds len: from the read
 * window when the bytes are all there, so they are never copied. */
static bool zdbLoadLzfBody(rio *zdb, uint64_t clen, char *data, uint64_t len) {
    // rioReadInPlace returns a pointer into the stream's current window when all clen bytes are
    // there, or null. Only in the null case is a temporary copy made and filled by rioRead.
    const char *c = rioReadInPlace(zdb, clen);
    unsigned char *copy = nullptr;
    if (c == nullptr) {
        copy = (unsigned char *)ztrymalloc(clen);
        if (copy == nullptr) {
            serverLog(server.loading ? LL_WARNING : LL_VERBOSE, "zdbLoadLzfStringObject failed allocating %llu bytes",
                      (unsigned long long)clen);
            return false;
        }
        if (rioRead(zdb, copy, clen) == 0) {
            zfree(copy);
            return false;
        }
        c = (const char *)copy;
    }
    // On the in-place path copy is null, and zfree does nothing with it. The decompressed size
    // must equal the stated length exactly; a shorter result is corruption even though LZF decoded
    // it.
    bool ok = zdbLzfDecompress(c, clen, data, len) == len;
    zfree(copy);
    if (!ok) zdbReportCorruptZDB("Invalid LZF compressed string");
    return ok;
}

static void *zdbLoadLzfStringObject(rio *zdb, int flags, size_t *lenptr) {
    uint64_t clen, len;
    // The header comes first, so the buffer is sized by a length already checked. The body then
    // decompresses straight into the result's bytes, and on failure the buffer is released with
    // the matching free.
    if (!zdbLoadLzfHeader(zdb, &clen, &len)) return nullptr;
    char *data = nullptr;
    void *val = zdbAllocString(flags, len, &data);
    if (val == nullptr) {
        serverLog(server.loading ? LL_WARNING : LL_VERBOSE, "zdbLoadLzfStringObject failed allocating %llu bytes",
                  (unsigned long long)len);
        return nullptr;
    }
    if (!zdbLoadLzfBody(zdb, clen, data, len)) {
        zdbFreeString(flags, val);
        return nullptr;
    }
    if (lenptr) *lenptr = len;
    return val;
}

// Reads any string form and returns it as the kind the flags ask for (see zdbAllocString), setting
// *lenptr to its length when given. Encoded forms branch to the integer or LZF readers, and a
// plain length is checked against the stream before anything is allocated. Returns null on a short
// read, corruption or a failed allocation.
void *zdbGenericLoadStringObject(rio *zdb, int flags, size_t *lenptr) {
    int isencoded;
    uint64_t len;
    if (zdbLoadLenByRef(zdb, &isencoded, &len) == -1) return nullptr;
    // Here len is an encoding number taken from the low six bits, not a size.
    if (isencoded) {
        switch (len) {
        case ZDB_ENC_INT8:
        case ZDB_ENC_INT16:
        case ZDB_ENC_INT32: return zdbLoadIntegerObject(zdb, (int)len, flags, lenptr);
        case ZDB_ENC_LZF: return zdbLoadLzfStringObject(zdb, flags, lenptr);
        default: zdbReportCorruptZDB("Unknown ZDB string encoding type %llu", (unsigned long long)len); return nullptr;
        }
    }
    if (zdbImplausible(zdb, len)) return nullptr;
    char *data;
    void *val = zdbAllocString(flags, len, &data);
    if (val == nullptr) {
        serverLog(server.loading ? LL_WARNING : LL_VERBOSE, "zdbGenericLoadStringObject failed allocating %llu bytes",
                  (unsigned long long)len);
        return nullptr;
    }
    if (len && rioRead(zdb, data, len) == 0) {
        zdbFreeString(flags, val);
        return nullptr;
    }
    if (lenptr) *lenptr = len;
    return val;
}

/* Makes *buf able to hold len bytes, keeping it when it already can: a
 * length from the input is only trusted as far as the allocator agrees. */
static bool zdbScratchReserve(sds *buf, size_t len) {
    // When the buffer's allocation can already hold len, only its length and terminator change, so
    // a loop over many elements allocates only when an element outgrows the buffer. A larger need
    // replaces the buffer; a failed allocation leaves the old one in place and returns false.
    if (*buf && sdsalloc(*buf) >= len) {
        sdssetlen(*buf, len);
        (*buf)[len] = '\0';
        return true;
    }
    sds fresh = sdstrynewlen(SDS_NOINIT, len);
    if (fresh == nullptr) {
        serverLog(server.loading ? LL_WARNING : LL_VERBOSE, "zdbGenericLoadStringObject failed allocating %llu bytes",
                  (unsigned long long)len);
        return false;
    }
    sdsfree(*buf);
    *buf = fresh;
    return true;
}

/* Reads a string in any of its stored forms into *buf, reusing its memory. */
static bool zdbLoadStringInto(rio *zdb, sds *buf) {
    int isencoded;
    uint64_t len;
    if (zdbLoadLenByRef(zdb, &isencoded, &len) == -1) return false;
    if (isencoded) {
        switch (len) {
        case ZDB_ENC_INT8:
        case ZDB_ENC_INT16:
        case ZDB_ENC_INT32: {
            long long val;
            if (!zdbLoadEncodedInteger(zdb, (int)len, &val)) return false;
            char tmp[LONG_STR_SIZE];
            // Integer forms come back as their decimal text, the same text zdbLoadIntegerObject
            // produces for results that are not encoded objects.
            int n = ll2string(tmp, sizeof(tmp), val);
            if (!zdbScratchReserve(buf, n)) return false;
            memcpy(*buf, tmp, n);
            return true;
        }
        case ZDB_ENC_LZF: {
            uint64_t clen, ulen;
            if (!zdbLoadLzfHeader(zdb, &clen, &ulen)) return false;
            // The buffer is sized to the checked uncompressed length, and the body decompresses
            // directly into it.
            if (!zdbScratchReserve(buf, ulen)) return false;
            return zdbLoadLzfBody(zdb, clen, *buf, ulen);
        }
        default: zdbReportCorruptZDB("Unknown ZDB string encoding type %llu", (unsigned long long)len); return false;
        }
    }
    if (zdbImplausible(zdb, len)) return false;
    if (!zdbScratchReserve(buf, len)) return false;
    // An empty string reads no bytes; the buffer has already been set to length 0.
    return len == 0 || rioRead(zdb, *buf, len) != 0;
}

// Always a raw string object. zdbLoadRio uses it for aux keys and values.
robj *zdbLoadStringObject(rio *zdb) { return (robj *)zdbGenericLoadStringObject(zdb, ZDB_LOAD_NONE, nullptr); }
// May return an integer-encoded or embedded object. loadString then lets tryObjectEncoding pick
// the final encoding.
robj *zdbLoadEncodedStringObject(rio *zdb) { return (robj *)zdbGenericLoadStringObject(zdb, ZDB_LOAD_ENC, nullptr); }

// Text form: one length byte, then the %.17g digits, which give back the same double when parsed.
// Example: 1.5 prints as "1.5" and is written as 3, '1', '.', '5'. NaN and the infinities take one
// byte each, using length values above any this 128-byte buffer can produce.
int zdbSaveDoubleValue(rio *zdb, double val) {
    unsigned char buf[128];
    int len;
    if (std::isnan(val)) {
        buf[0] = 253;
        len = 1;
    } else if (!std::isfinite(val)) {
        buf[0] = val < 0 ? 255 : 254;
        len = 1;
    } else {
        len = snprintf((char *)buf + 1, sizeof(buf) - 1, "%.17g", val);
        buf[0] = (unsigned char)len;
        len++;
    }
    return (int)zdbWriteRaw(zdb, buf, len);
}

// Reads the length byte first. The three reserved values yield NaN or an infinity with no digits,
// and any other value is the count of characters to read. buf holds up to 252 of them plus the
// terminator sscanf needs.
int zdbLoadDoubleValue(rio *zdb, double *val) {
    char buf[256];
    unsigned char len;
    if (rioRead(zdb, &len, 1) == 0) return -1;
    switch (len) {
    case 255: *val = -INFINITY; return 0;
    case 254: *val = INFINITY; return 0;
    case 253: *val = NAN; return 0;
    default:
        if (rioRead(zdb, buf, len) == 0) return -1;
        buf[len] = '\0';
        if (sscanf(buf, "%lg", val) != 1) return -1;
        return 0;
    }
}

// Eight raw bytes, little-endian on disk; the swap acts on the parameter copy. Used for the scores
// of skip-list sorted sets, which loadZset reads back for ZDB_VAL_ZSET_BINARY.
int zdbSaveBinaryDoubleValue(rio *zdb, double val) {
    memrev64ifbe(&val);
    return (int)zdbWriteRaw(zdb, &val, sizeof(val));
}

int zdbLoadBinaryDoubleValue(rio *zdb, double *val) {
    if (rioRead(zdb, val, sizeof(*val)) == 0) return -1;
    memrev64ifbe(val);
    return 0;
}

// Four raw bytes, little-endian on disk: the float counterpart of the binary double form.
int zdbSaveBinaryFloatValue(rio *zdb, float val) {
    memrev32ifbe(&val);
    return (int)zdbWriteRaw(zdb, &val, sizeof(val));
}

int zdbLoadBinaryFloatValue(rio *zdb, float *val) {
    if (rioRead(zdb, val, sizeof(*val)) == 0) return -1;
    memrev32ifbe(val);
    return 0;
}

/* ------------------------------------------------------------------------ */
/* Saving values                                                            */
/* ------------------------------------------------------------------------ */

int zdbSaveObjectType(rio *zdb, robj *o) {
    // The type byte selects the loader in zdbLoaders when the value is read back, so it must
    // reflect the in-memory encoding. A skip-list sorted set is saved as ZDB_VAL_ZSET_BINARY with
    // binary scores, and a compact one as its ziplist blob. An unknown encoding stops the server.
    switch (o->type) {
    case OBJ_STRING: return zdbSaveType(zdb, ZDB_VAL_STRING);
    case OBJ_LIST:
        if (o->encoding == OBJ_ENCODING_QUICKLIST) return zdbSaveType(zdb, ZDB_VAL_LIST_QUICKLIST);
        serverPanic("Unknown list encoding");
    case OBJ_SET:
        if (o->encoding == OBJ_ENCODING_INTSET) return zdbSaveType(zdb, ZDB_VAL_SET_INTSET);
        if (o->encoding == OBJ_ENCODING_HT) return zdbSaveType(zdb, ZDB_VAL_SET);
        serverPanic("Unknown set encoding");
    case OBJ_ZSET:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) return zdbSaveType(zdb, ZDB_VAL_ZSET_ZIPLIST);
        if (o->encoding == OBJ_ENCODING_SKIPLIST) return zdbSaveType(zdb, ZDB_VAL_ZSET_BINARY);
        serverPanic("Unknown sorted set encoding");
    case OBJ_HASH:
        if (o->encoding == OBJ_ENCODING_ZIPLIST) return zdbSaveType(zdb, ZDB_VAL_HASH_ZIPLIST);
        if (o->encoding == OBJ_ENCODING_HT) return zdbSaveType(zdb, ZDB_VAL_HASH);
        serverPanic("Unknown hash encoding");
    case OBJ_STREAM: return zdbSaveType(zdb, ZDB_VAL_STREAM);
    case OBJ_MODULE: return zdbSaveType(zdb, ZDB_VAL_MODULE_V2);
    default: serverPanic("Unknown object type");
    }
    return -1;
}

// A short read and a byte that is not a value type both give -1.
int zdbLoadObjectType(rio *zdb) {
    int type = zdbLoadType(zdb);
    if (type == -1) return -1;
    if (!zdbIsObjectType(type)) return -1;
    return type;
}

/* Sums the pieces of a multi-part write, failing on the first -1. */
struct SaveSum {
    // Collects the byte counts of the pieces. After the first -1 it stays failed and add returns
    // false, so each writer stops at once and result reports -1.
    ssize_t total = 0;
    bool ok = true;
    bool add(ssize_t n) {
        if (n == -1) ok = false;
        else total += n;
        return ok;
    }
    ssize_t result() const { return ok ? total : -1; }
};

// Written as the node count, then one string per node: the node's ziplist blob, either compressed
// as stored or passed through zdbSaveRawString. loadQuicklist reads it back node by node.
static ssize_t zdbSaveList(rio *zdb, robj *o) {
    if (o->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    quicklist *ql = (quicklist *)o->ptr;
    SaveSum s;
    if (!s.add(zdbSaveLen(zdb, ql->len))) return -1;
    for (quicklistNode *node = ql->head; node; node = node->next) {
        if (quicklistNodeIsCompressed(node)) {
            /* Already compressed in memory: written as it lies. */
            void *data;
            // node->sz is the uncompressed size. It is stored as the original length so the loader
            // can decompress the node into a buffer of the right size.
            size_t compress_len = quicklistGetLzf(node, &data);
            if (!s.add(zdbSaveLzfBlob(zdb, data, compress_len, node->sz))) return -1;
        } else {
            if (!s.add(zdbSaveRawString(zdb, node->zl, node->sz))) return -1;
        }
    }
    return s.result();
}

static ssize_t zdbSaveSet(rio *zdb, robj *o) {
    // A compact set is written as its raw intset blob, read back by loadSetIntset. A table set is
    // written as a count and its members.
    if (o->encoding == OBJ_ENCODING_INTSET)
        return zdbSaveRawString(zdb, (unsigned char *)o->ptr, intsetBlobLen((intset *)o->ptr));
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown set encoding");
    dict *set = (dict *)o->ptr;
    SaveSum s;
    if (!s.add(zdbSaveLen(zdb, dictSize(set)))) return -1;
    dictIter di(set, false);
    while (dictEntry *de = di.next()) {
        sds ele = (sds)dictGetKey(de);
        if (!s.add(zdbSaveRawString(zdb, (unsigned char *)ele, sdslen(ele)))) return -1;
    }
    return s.result();
}

static ssize_t zdbSaveZset(rio *zdb, robj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST)
        return zdbSaveRawString(zdb, (unsigned char *)o->ptr, ziplistBlobLen((unsigned char *)o->ptr));
    if (o->encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown sorted set encoding");
    zskiplist *zsl = ((zset *)o->ptr)->zsl;
    SaveSum s;
    if (!s.add(zdbSaveLen(zdb, zsl->length))) return -1;
    /* Highest score first: loading then inserts each member at the head of
     * the skip list, which is the cheapest insertion. */
    for (zskiplistNode *zn = zsl->tail; zn; zn = zn->backward) {
        if (!s.add(zdbSaveRawString(zdb, (unsigned char *)zn->ele, sdslen(zn->ele)))) return -1;
        if (!s.add(zdbSaveBinaryDoubleValue(zdb, zn->score))) return -1;
    }
    return s.result();
}

static ssize_t zdbSaveHash(rio *zdb, robj *o) {
    if (o->encoding == OBJ_ENCODING_ZIPLIST)
        return zdbSaveRawString(zdb, (unsigned char *)o->ptr, ziplistBlobLen((unsigned char *)o->ptr));
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");
    dict *h = (dict *)o->ptr;
    SaveSum s;
    if (!s.add(zdbSaveLen(zdb, dictSize(h)))) return -1;
    dictIter di(h, false);
    while (dictEntry *de = di.next()) {
        sds field = (sds)dictGetKey(de), value = (sds)dictGetVal(de);
        if (!s.add(zdbSaveRawString(zdb, (unsigned char *)field, sdslen(field)))) return -1;
        if (!s.add(zdbSaveRawString(zdb, (unsigned char *)value, sdslen(value)))) return -1;
    }
    return s.result();
}

/* Walks a radix tree in key order, stopping the iterator however the walk ends. */
struct RaxWalk {
    raxIterator ri;
    explicit RaxWalk(rax *r) {
        raxStart(&ri, r);
        raxSeek(&ri, "^", nullptr, 0);
    }
    ~RaxWalk() { raxStop(&ri); }
    bool next() { return raxNext(&ri); }
};

// Adds the ID's two length-encoded parts to s. Returns 0 or -1, because the bytes are counted in
// s.
static ssize_t zdbSaveStreamID(rio *zdb, const streamID *id, SaveSum &s) {
    if (!s.add(zdbSaveLen(zdb, id->ms))) return -1;
    return s.add(zdbSaveLen(zdb, id->seq)) ? 0 : -1;
}

/* Nodes go out as they lie in memory; pending entries carry their delivery
 * data once, in the group's list, and consumers name them by ID only. */
static ssize_t zdbSaveStream(rio *zdb, robj *o) {
    // Layout: the node count, then each node's key and listpack; the entry count and last ID; then
    // the group count and, per group, its name, last ID, pending entries (raw ID, delivery time,
    // delivery count) and consumers (name, seen time, pending IDs). loadStream reads the same
    // order.
    stream *st = (stream *)o->ptr;
    SaveSum s;
    if (!s.add(zdbSaveLen(zdb, raxSize(st->rax)))) return -1;
    for (RaxWalk w(st->rax); w.next();) {
        unsigned char *lp = (unsigned char *)w.ri.data;
        if (!s.add(zdbSaveRawString(zdb, w.ri.key, w.ri.key_len))) return -1;
        if (!s.add(zdbSaveRawString(zdb, lp, lpBytes(lp)))) return -1;
    }
    if (!s.add(zdbSaveLen(zdb, st->length))) return -1;
    if (zdbSaveStreamID(zdb, &st->last_id, s) == -1) return -1;

    // The group count is written even when the stream has no group table, as 0, so the loader
    // always finds it.
    if (!s.add(zdbSaveLen(zdb, st->cgroups ? raxSize(st->cgroups) : 0))) return -1;
    if (st->cgroups == nullptr) return s.result();
    for (RaxWalk g(st->cgroups); g.next();) {
        streamCG *cg = (streamCG *)g.ri.data;
        if (!s.add(zdbSaveRawString(zdb, g.ri.key, g.ri.key_len))) return -1;
        if (zdbSaveStreamID(zdb, &cg->last_id, s) == -1) return -1;
        if (!s.add(zdbSaveLen(zdb, raxSize(cg->pel)))) return -1;
        for (RaxWalk p(cg->pel); p.next();) {
            streamNACK *nack = (streamNACK *)p.ri.data;
            // The raw key bytes of the pending table, exactly sizeof(streamID) of them, with no
            // length prefix. loadStream reads the same fixed size.
            if (!s.add(zdbWriteRaw(zdb, p.ri.key, sizeof(streamID)))) return -1;
            if (!s.add(zdbSaveMillisecondTime(zdb, nack->delivery_time))) return -1;
            if (!s.add(zdbSaveLen(zdb, nack->delivery_count))) return -1;
        }
        if (!s.add(zdbSaveLen(zdb, raxSize(cg->consumers)))) return -1;
        for (RaxWalk c(cg->consumers); c.next();) {
            streamConsumer *consumer = (streamConsumer *)c.ri.data;
            if (!s.add(zdbSaveRawString(zdb, c.ri.key, c.ri.key_len))) return -1;
            if (!s.add(zdbSaveMillisecondTime(zdb, consumer->seen_time))) return -1;
            if (!s.add(zdbSaveLen(zdb, raxSize(consumer->pel)))) return -1;
            for (RaxWalk e(consumer->pel); e.next();)
                if (!s.add(zdbWriteRaw(zdb, e.ri.key, sizeof(streamID)))) return -1;
        }
    }
    return s.result();
}

// Dispatches on the object type; with a null stream every built-in writer only counts bytes. A
// module value with no save hook gives -1.
ssize_t zdbSaveObject(rio *zdb, robj *o, robj *key) {
    switch (o->type) {
    case OBJ_MODULE: return moduleTypeSaveValue ? moduleTypeSaveValue(zdb, o, key) : -1;
    case OBJ_STRING: return zdbSaveStringObject(zdb, o);
    case OBJ_LIST: return zdbSaveList(zdb, o);
    case OBJ_SET: return zdbSaveSet(zdb, o);
    case OBJ_ZSET: return zdbSaveZset(zdb, o);
    case OBJ_HASH: return zdbSaveHash(zdb, o);
    case OBJ_STREAM: return zdbSaveStream(zdb, o);
    default: serverPanic("Unknown object type");
    }
    return -1;
}

// Measures the serialized size with a counting pass through zdbSaveObject on a null stream. No
// write can fail there, so -1 is asserted never to happen.
size_t zdbSavedObjectLen(robj *o, robj *key) {
    ssize_t len = zdbSaveObject(nullptr, o, key);
    serverAssert(len != -1);
    return (size_t)len;
}

// Writes the optional prefixes before the value: the expire, then the idle time or frequency
// depending on the eviction policy, then the type byte, key and value. zdbLoadRio accepts the
// prefixes and applies them to the next key. Returns 1 on success, not a byte count.
int zdbSaveKeyValuePair(rio *zdb, robj *key, robj *val, long long expiretime) {
    int savelru = server.maxmemory_policy & MAXMEMORY_FLAG_LRU;
    int savelfu = server.maxmemory_policy & MAXMEMORY_FLAG_LFU;
    if (expiretime != -1) {
        if (zdbSaveType(zdb, ZDB_OP_EXPIRE_MS) == -1) return -1;
        if (zdbSaveMillisecondTime(zdb, expiretime) == -1) return -1;
    }
    if (savelru) {
        // The idle estimate is divided by 1000 before saving, and flushKeyBatch passes 1000 to
        // objectSetLRUOrLFU when restoring it.
        uint64_t idletime = estimateObjectIdleTime(val) / 1000;
        if (zdbSaveType(zdb, ZDB_OP_IDLE) == -1) return -1;
        if (zdbSaveLen(zdb, idletime) == -1) return -1;
    }
    if (savelfu) {
        // The LFU counter is written as a single raw byte after its opcode, matching the one-byte
        // read in zdbLoadRio.
        unsigned char counter = (unsigned char)LFUDecrAndReturn(val);
        if (zdbSaveType(zdb, ZDB_OP_FREQ) == -1) return -1;
        if (zdbWriteRaw(zdb, &counter, 1) == -1) return -1;
    }
    if (zdbSaveObjectType(zdb, val) == -1) return -1;
    if (zdbSaveStringObject(zdb, key) == -1) return -1;
    if (zdbSaveObject(zdb, val, key) == -1) return -1;
    return 1;
}

/* ------------------------------------------------------------------------ */
/* Loading values                                                           */
/* ------------------------------------------------------------------------ */

namespace {

/* Field names seen in a small hash; copied into their entries. */
dictType zdbDupSearchDictType = {
    dictSdsHash, nullptr, nullptr, dictSdsKeyCompare, nullptr, nullptr, nullptr, dictSdsEmbedSize, dictSdsEmbed,
};

/* Loader of one value type: the value, or null with *error set. */
using zdbTypeLoader = robj *(*)(rio *zdb, int zdbtype, int deep, int *error);

/* A reusable read buffer, freed however the loader ends. */
struct Scratch {
    // Starts empty. zdbLoadStringInto allocates it on first use and reuses it for later elements,
    // and the destructor frees it on every return path.
    sds s = nullptr;
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { sdsfree(s); }
};

/* A table that grew during the load is rehashed at once: the load would
 * otherwise pay for lookups in two tables and a rehash step per insert.
 * Unless the resize policy holds rehashing back (a child shares our pages):
 * then it stays incremental. */
void finishRehash(dict *d) {
    // dictRehash returns nonzero while buckets remain to move, so the loop ends when the table is
    // fully rehashed or rehashing cannot step.
    while (dictRehash(d, 1000)) {
    }
}

/* dictAdd of a key the caller keeps: only for tables that copy keys into
 * their entries. */
int dictAddCopy(dict *d, sds key, void *val) {
    // Callers pass a scratch buffer they will overwrite. Only a type with embedKey set copies the
    // key into the entry, so the assertion stops a table that would keep the pointer.
    serverAssert(d->type->embedKey != nullptr);
    return dictAdd(d, key, val);
}

// A string read as a fresh sds the caller owns, or null.
sds loadSds(rio *zdb) { return (sds)zdbGenericLoadStringObject(zdb, ZDB_LOAD_SDS, nullptr); }

/* Reads an aggregate's element count: false on a read error. */
bool loadCount(rio *zdb, uint64_t *len) {
    // Besides read errors, a count larger than the bytes left in the stream is refused, since each
    // element takes at least one byte.
    if ((*len = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) return false;
    return !zdbImplausible(zdb, *len);
}

// Strings take the encoded load, then tryObjectEncoding, which may turn them into integer or
// embedded form.
robj *loadString(rio *zdb, int, int, int *) {
    robj *o = zdbLoadEncodedStringObject(zdb);
    return o ? tryObjectEncoding(o) : nullptr;
}

// List stored as a count followed by plain strings; each string is pushed onto a new quicklist and
// freed after the push.
robj *loadListLegacy(rio *zdb, int, int, int *error) {
    uint64_t len;
    if (!loadCount(zdb, &len)) return nullptr;
    if (len == 0) {
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    // Node size and compression follow the current config, not what was saved.
    robj *o = createQuicklistObject();
    quicklistSetOptions((quicklist *)o->ptr, server.list_max_ziplist_size, server.list_compress_depth);
    while (len--) {
        size_t elen;
        void *ele = zdbGenericLoadStringObject(zdb, ZDB_LOAD_PLAIN, &elen);
        if (ele == nullptr) {
            decrRefCount(o);
            return nullptr;
        }
        quicklistPushTail((quicklist *)o->ptr, ele, elen);
        zfree(ele);
    }
    return o;
}

robj *loadSet(rio *zdb, int, int, int *error) {
    uint64_t len;
    if (!loadCount(zdb, &len)) return nullptr;
    if (len == 0) {
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    // The intset path is capped at 2^30 members whatever the config. Example: with a limit of 512,
    // a set of 600 members starts as a table and one of 100 starts as an intset.
    uint64_t intset_max = server.set_max_intset_entries < (1ULL << 30) ? server.set_max_intset_entries : (1ULL << 30);
    robj *o;
    if (len > intset_max) {
        o = createSetObject();
        // Sets of four or fewer members are not pre-sized. For larger ones an allocation failure
        // is reported as corruption, since the count came from the input.
        if (len > 4 && dictTryExpand((dict *)o->ptr, len) != DICT_OK) {
            zdbReportCorruptZDB("OOM in dictTryExpand %llu", (unsigned long long)len);
            decrRefCount(o);
            return nullptr;
        }
    } else {
        o = createIntsetObject();
    }
    Scratch ele;
    for (uint64_t i = 0; i < len; i++) {
        if (!zdbLoadStringInto(zdb, &ele.s)) {
            decrRefCount(o);
            return nullptr;
        }
        // While the set is an intset, each integer member goes into it. intsetAdd reports a member
        // already present, which counts as corruption.
        if (o->encoding == OBJ_ENCODING_INTSET) {
            long long llval;
            if (isSdsRepresentableAsLongLong(ele.s, &llval) == C_OK) {
                uint8_t success;
                o->ptr = intsetAdd((intset *)o->ptr, llval, &success);
                if (!success) {
                    zdbReportCorruptZDB("Duplicate set members detected");
                    decrRefCount(o);
                    return nullptr;
                }
                continue;
            }
            // The first member that is not an integer converts the set to a table, which is then
            // sized for the full count and fully rehashed. This member and all later ones go into
            // the table.
            setTypeConvert(o, OBJ_ENCODING_HT);
            if (len > 4 && dictTryExpand((dict *)o->ptr, len) != DICT_OK) {
                zdbReportCorruptZDB("OOM in dictTryExpand %llu", (unsigned long long)len);
                decrRefCount(o);
                return nullptr;
            }
            finishRehash((dict *)o->ptr);
        }
        // The table copies the scratch member into its entry. The add fails only for a member
        // already present.
        if (dictAddCopy((dict *)o->ptr, ele.s, nullptr) != DICT_OK) {
            zdbReportCorruptZDB("Duplicate set members detected");
            decrRefCount(o);
            return nullptr;
        }
    }
    return o;
}

robj *loadZset(rio *zdb, int zdbtype, int, int *error) {
    uint64_t len;
    if (!loadCount(zdb, &len)) return nullptr;
    if (len == 0) {
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    robj *o = createZsetObject();
    zset *zs = (zset *)o->ptr;
    if (len > 4 && dictTryExpand(zs->dict, len) != DICT_OK) {
        zdbReportCorruptZDB("OOM in dictTryExpand %llu", (unsigned long long)len);
        decrRefCount(o);
        return nullptr;
    }
    // The longest member and the total member bytes, used at the end to decide whether the set
    // fits the compact form.
    size_t maxelelen = 0, totelelen = 0;
    /* The node keeps its own copy of each member: one buffer serves them all. */
    Scratch ele;
    while (len--) {
        if (!zdbLoadStringInto(zdb, &ele.s)) {
            decrRefCount(o);
            return nullptr;
        }
        double score;
        // ZDB_VAL_ZSET_BINARY scores are 8 raw bytes; any other sorted-set type byte reads the
        // length-prefixed text form.
        int r = zdbtype == ZDB_VAL_ZSET_BINARY ? zdbLoadBinaryDoubleValue(zdb, &score) : zdbLoadDoubleValue(zdb, &score);
        if (r == -1) {
            decrRefCount(o);
            return nullptr;
        }
        /* A NaN would break the ordering every skip-list walk relies on. */
        if (std::isnan(score)) {
            zdbReportCorruptZDB("Zset with NAN score detected");
            decrRefCount(o);
            return nullptr;
        }
        size_t elelen = sdslen(ele.s);
        if (elelen > maxelelen) maxelelen = elelen;
        totelelen += elelen;
        /* The entry holds the buffer only until the node exists. */
        dictEntry *de = dictAddRaw(zs->dict, ele.s, nullptr);
        if (de == nullptr) {
            zdbReportCorruptZDB("Duplicate zset fields detected");
            decrRefCount(o);
            return nullptr;
        }
        // The node copies the member. The entry's key is then switched from the scratch buffer to
        // that copy, and its value to the node's score, so no entry points at the buffer once this
        // iteration ends.
        zskiplistNode *znode = zslInsert(zs->zsl, score, ele.s, elelen);
        dictSetKey(zs->dict, de, znode->ele);
        dictSetVal(zs->dict, de, &znode->score);
    }
    // A set loaded as a skip list goes to the compact form if it is within the entry and
    // member-size limits and its total bytes fit a ziplist.
    if (zsetLength(o) <= server.zset_max_ziplist_entries && maxelelen <= server.zset_max_ziplist_value &&
        ziplistSafeToAdd(nullptr, totelelen))
        zsetConvert(o, OBJ_ENCODING_ZIPLIST);
    return o;
}

robj *loadHash(rio *zdb, int, int, int *error) {
    uint64_t len;
    if (!loadCount(zdb, &len)) return nullptr;
    if (len == 0) {
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    robj *o = createHashObject();
    // Duplicate detection for the compact phase. A hash that starts as a table relies on the table
    // itself to refuse duplicates.
    dict *dupSearch = nullptr;
    Scratch field, small;
    // One exit for every failure: it frees a value the hash does not yet own, the duplicate table
    // and the object.
    auto fail = [&](sds value) -> robj * {
        sdsfree(value);
        if (dupSearch) dictRelease(dupSearch);
        decrRefCount(o);
        return nullptr;
    };
    // A count above the compact limit goes straight to a table sized for it; otherwise the hash
    // starts compact.
    if (len > server.hash_max_ziplist_entries) {
        hashTypeConvert(o, OBJ_ENCODING_HT);
        if (len > 4 && dictTryExpand((dict *)o->ptr, len) != DICT_OK) {
            zdbReportCorruptZDB("OOM in dictTryExpand %llu", (unsigned long long)len);
            return fail(nullptr);
        }
    } else {
        /* Not only when sanitizing: a repeated field would later stop the
         * server when the hash converts to a table. */
        dupSearch = dictCreate(&zdbDupSearchDictType, nullptr);
    }

    // Compact phase: field and value pairs are read into scratch buffers and appended to the
    // ziplist until the count runs out or a pair forces conversion.
    while (o->encoding == OBJ_ENCODING_ZIPLIST && len > 0) {
        len--;
        if (!zdbLoadStringInto(zdb, &field.s)) return fail(nullptr);
        if (!zdbLoadStringInto(zdb, &small.s)) return fail(nullptr);
        if (dupSearch && dictAddCopy(dupSearch, field.s, nullptr) != DICT_OK) {
            zdbReportCorruptZDB("Hash with dup elements");
            return fail(nullptr);
        }
        // A field or value longer than hash_max_ziplist_value, or a pair the ziplist cannot take,
        // converts the hash. The pair that caused it goes into the new table and the loop ends.
        // Example: with a value limit of 64, a 100-byte value converts at that pair.
        if (sdslen(field.s) > server.hash_max_ziplist_value || sdslen(small.s) > server.hash_max_ziplist_value ||
            !ziplistSafeToAdd((unsigned char *)o->ptr, sdslen(field.s) + sdslen(small.s))) {
            hashTypeConvert(o, OBJ_ENCODING_HT);
            // The value is copied out of the scratch buffer, because the table keeps it.
            sds value = sdsnewlen(small.s, sdslen(small.s));
            if (dictAddCopy((dict *)o->ptr, field.s, value) != DICT_OK) {
                zdbReportCorruptZDB("Duplicate hash fields detected");
                return fail(value);
            }
            // The remaining len pairs are read by the table loop below.
            break;
        }
        o->ptr = ziplistPush((unsigned char *)o->ptr, (unsigned char *)field.s, sdslen(field.s), ZIPLIST_TAIL);
        o->ptr = ziplistPush((unsigned char *)o->ptr, (unsigned char *)small.s, sdslen(small.s), ZIPLIST_TAIL);
    }
    // The duplicate table is no longer needed once the ziplist phase ends. From here on,
    // dictAddCopy on the hash table catches repeats.
    if (dupSearch) {
        dictRelease(dupSearch);
        dupSearch = nullptr;
    }
    /* Converted part way: size the table for what is still to come. */
    if (o->encoding == OBJ_ENCODING_HT && len > 4 && dictSize((dict *)o->ptr) + len > dictSlots((dict *)o->ptr) &&
        dictTryExpand((dict *)o->ptr, dictSize((dict *)o->ptr) + len) != DICT_OK) {
        zdbReportCorruptZDB("OOM in dictTryExpand %llu", (unsigned long long)len);
        return fail(nullptr);
    }
    // A hash that converted part way has just been sized for the pairs still to come, but only
    // when its slots fall short. It is fully rehashed before the table loop.
    if (o->encoding == OBJ_ENCODING_HT) finishRehash((dict *)o->ptr);
    /* Each field is read into the scratch buffer and copied once, into its
     * entry; each value is read straight into the string the hash keeps. */
    while (o->encoding == OBJ_ENCODING_HT && len > 0) {
        len--;
        if (!zdbLoadStringInto(zdb, &field.s)) return fail(nullptr);
        // The value needs no copy, so it is read as its own sds. On a duplicate field, fail frees
        // it, since the table did not take it.
        sds value = loadSds(zdb);
        if (value == nullptr) return fail(nullptr);
        if (dictAddCopy((dict *)o->ptr, field.s, value) != DICT_OK) {
            zdbReportCorruptZDB("Duplicate hash fields detected");
            return fail(value);
        }
    }
    return o;
}

// Counts entries during the deep walk of ziplistValidateIntegrity; returning 1 keeps the walk
// going.
int countEntry(unsigned char *, void *userdata) {
    ++*static_cast<size_t *>(userdata);
    return 1;
}

/* The element count a stored ziplist claims, trusted only once validated:
 * with a shallow check, a header that says "count by walking" is refused
 * rather than walked. -1 when unusable. */
long validatedZiplistLen(unsigned char *zl, size_t size, int deep) {
    // Deep check: the count is the number of entries the validator actually walked.
    if (deep) {
        size_t count = 0;
        if (!ziplistValidateIntegrity(zl, size, 1, countEntry, &count)) return -1;
        return (long)count;
    }
    if (!ziplistValidateIntegrity(zl, size, 0, nullptr, nullptr)) return -1;
    uint16_t hdr;
    // Shallow check: the count comes from the header's 16-bit length field, after the two 32-bit
    // size and tail fields, read as little-endian.
    memcpy(&hdr, zl + 8, 2);
    hdr = intrev16ifbe(hdr);
    if (hdr == UINT16_MAX) return -1;
    return hdr;
}

robj *loadQuicklist(rio *zdb, int, int deep, int *error) {
    uint64_t len;
    if (!loadCount(zdb, &len)) return nullptr;
    if (len == 0) {
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    robj *o = createQuicklistObject();
    quicklist *ql = (quicklist *)o->ptr;
    // Each saved node is one ziplist blob. A node written compressed comes back decompressed
    // through the LZF string form.
    quicklistSetOptions(ql, server.list_max_ziplist_size, server.list_compress_depth);
    while (len--) {
        size_t encoded_len;
        unsigned char *zl = (unsigned char *)zdbGenericLoadStringObject(zdb, ZDB_LOAD_PLAIN, &encoded_len);
        if (zl == nullptr) {
            decrRefCount(o);
            return nullptr;
        }
        if (deep) zdbStatDumpPayloadSanitizations++;
        long count = validatedZiplistLen(zl, encoded_len, deep);
        // A failed validation, or a count above 65535, is rejected, and the blob is freed along
        // with the whole list.
        if (count < 0 || count > UINT16_MAX) {
            zdbReportCorruptZDB("Ziplist integrity check failed.");
            zfree(zl);
            decrRefCount(o);
            return nullptr;
        }
        // An empty node is dropped, and the loop goes on to the next one.
        if (count == 0) {
            zfree(zl);
            continue;
        }
        quicklistAppendZiplist(ql, zl);
    }
    // When every node was empty, the key is reported as empty rather than corrupt.
    if (quicklistCount(ql) == 0) {
        decrRefCount(o);
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    return o;
}

/* --- The older map blob, only ever read ---------------------------------- */

/* Reads one length field of the blob at *p, staying before end. */
bool zipmapReadLen(const unsigned char **p, const unsigned char *end, uint32_t *len) {
    // A byte below 254 is the length itself, and 254 is followed by a 4-byte length. Any other
    // value is malformed here, and every read stays before end.
    if (*p >= end) return false;
    if (**p < 254) {
        *len = **p;
        (*p)++;
        return true;
    }
    if (**p != 254 || end - *p < 5) return false;
    memcpy(len, *p + 1, 4);
    *len = intrev32ifbe(*len);
    *p += 5;
    return true;
}

/* Walks every pair without reading outside [zm, zm + size), calling fn(field,
 * flen, value, vlen) on each; false when the blob is malformed or fn refuses. */
template <typename Fn>
bool zipmapWalk(const unsigned char *zm, size_t size, Fn fn, size_t *pairs) {
    // The blob is a count byte, the pairs, then an end byte that must be 0xFF. end points at that
    // byte, so no pair may reach it.
    if (size < 2 || zm[size - 1] != 0xFF) return false;
    const unsigned char *p = zm + 1, *end = zm + size - 1; /* end: the end byte */
    size_t count = 0;
    while (p < end) {
        uint32_t flen, vlen;
        if (!zipmapReadLen(&p, end, &flen) || (size_t)(end - p) < flen) return false;
        const unsigned char *field = p;
        p += flen;
        // After the value length there must be at least one more byte: the count of spare bytes
        // that follow the value.
        if (!zipmapReadLen(&p, end, &vlen) || p >= end) return false;
        unsigned int spare = *p++;
        // The value and its spare bytes must both fit before the end byte. The spare bytes are
        // skipped, not passed to fn.
        if ((size_t)(end - p) < (size_t)vlen + spare) return false;
        const unsigned char *value = p;
        p += vlen + spare;
        if (!fn(field, flen, value, vlen)) return false;
        count++;
    }
    *pairs = count;
    return true;
}

robj *loadHashZipmap(rio *zdb, int, int deep, int *error) {
    size_t encoded_len;
    unsigned char *zm = (unsigned char *)zdbGenericLoadStringObject(zdb, ZDB_LOAD_PLAIN, &encoded_len);
    if (zm == nullptr) return nullptr;
    if (deep) zdbStatDumpPayloadSanitizations++;
    size_t pairs = 0;
    // First pass: it only validates the layout and counts the pairs.
    bool walked = zipmapWalk(zm, encoded_len, [](auto, auto, auto, auto) { return true; }, &pairs);
    /* The count byte is only a hint (254: count by walking), but a deep
     * check holds the blob to it. */
    if (!walked || (deep && (pairs == 0 || (zm[0] != 254 && zm[0] != pairs)))) {
        zdbReportCorruptZDB("Zipmap integrity check failed.");
        zfree(zm);
        return nullptr;
    }
    if (pairs == 0) {
        zfree(zm);
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    // Second pass: builds a ziplist of the pairs, refusing a repeated field or a pair the ziplist
    // cannot take. badlen records that field's length for the report.
    unsigned char *zl = ziplistNew();
    dict *dupSearch = dictCreate(&zdbDupSearchDictType, nullptr);
    size_t maxlen = 0;
    uint32_t badlen = 0;
    bool ok = zipmapWalk(
        zm, encoded_len,
        [&](const unsigned char *f, uint32_t flen, const unsigned char *v, uint32_t vlen) {
            if (flen > maxlen) maxlen = flen;
            if (vlen > maxlen) maxlen = vlen;
            // dictAddCopy wants an sds key, and the table copies it into the entry, so the
            // temporary is freed at once.
            sds field = sdsnewlen(f, flen);
            int added = dictAddCopy(dupSearch, field, nullptr);
            sdsfree(field);
            if (added != DICT_OK) {
                badlen = flen;
                return false;
            }
            if (!ziplistSafeToAdd(zl, (size_t)flen + vlen)) {
                badlen = flen;
                return false;
            }
            zl = ziplistPush(zl, f, flen, ZIPLIST_TAIL);
            zl = ziplistPush(zl, v, vlen, ZIPLIST_TAIL);
            return true;
        },
        &pairs);
    dictRelease(dupSearch);
    zfree(zm);
    if (!ok) {
        zdbReportCorruptZDB("Hash zipmap with dup elements, or big length (%u)", badlen);
        zfree(zl);
        return nullptr;
    }
    robj *o = createObject(OBJ_HASH, zl);
    o->encoding = OBJ_ENCODING_ZIPLIST;
    // Converted to a table when the pair count, or the longest field or value, exceeds the compact
    // limits.
    if (hashTypeLength(o) > server.hash_max_ziplist_entries || maxlen > server.hash_max_ziplist_value)
        hashTypeConvert(o, OBJ_ENCODING_HT);
    return o;
}

/* --- Compact blobs stored as they lie in memory ------------------------------ */

robj *loadListZiplist(rio *zdb, int, int deep, int *error) {
    size_t encoded_len;
    unsigned char *zl = (unsigned char *)zdbGenericLoadStringObject(zdb, ZDB_LOAD_PLAIN, &encoded_len);
    if (zl == nullptr) return nullptr;
    if (deep) zdbStatDumpPayloadSanitizations++;
    /* Its elements are copied out one by one: walked, so checked in depth. */
    long count = validatedZiplistLen(zl, encoded_len, 1);
    if (count < 0) {
        zdbReportCorruptZDB("List ziplist integrity check failed.");
        zfree(zl);
        return nullptr;
    }
    if (count == 0) {
        zfree(zl);
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    robj *o = createQuicklistObject();
    quicklistSetOptions((quicklist *)o->ptr, server.list_max_ziplist_size, server.list_compress_depth);
    quicklistAppendValuesFromZiplist((quicklist *)o->ptr, zl); /* frees zl */
    return o;
}

robj *loadSetIntset(rio *zdb, int, int deep, int *error) {
    size_t encoded_len;
    unsigned char *blob = (unsigned char *)zdbGenericLoadStringObject(zdb, ZDB_LOAD_PLAIN, &encoded_len);
    if (blob == nullptr) return nullptr;
    if (deep) zdbStatDumpPayloadSanitizations++;
    /* An intset of no elements is an empty key, not a broken one. */
    if (encoded_len == 8 && intsetLen((intset *)blob) == 0) {
        zfree(blob);
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    // A blob that is not a valid intset of encoded_len bytes is reported as corrupt and freed.
    if (!intsetValidateIntegrity(blob, encoded_len, deep)) {
        zdbReportCorruptZDB("Intset integrity check failed.");
        zfree(blob);
        return nullptr;
    }
    robj *o = createObject(OBJ_SET, blob);
    o->encoding = OBJ_ENCODING_INTSET;
    // An intset with more members than the configured limit becomes a table.
    if (intsetLen((intset *)blob) > server.set_max_intset_entries) setTypeConvert(o, OBJ_ENCODING_HT);
    return o;
}

/* A NaN score would break the ordering that removals rely on once the set
 * is a skip list; the validator checks the layout, not the numbers. */
bool zsetZiplistScoresAreNumbers(unsigned char *zl) {
    // Entries alternate member and score, so index 1 is the first score and each step skips two
    // entries.
    unsigned char *p = ziplistIndex(zl, 1);
    while (p) {
        if (std::isnan(zzlGetScore(p))) return false;
        // Skips the member to land on the next score; the loop ends when either step runs off the
        // end.
        p = ziplistNext(zl, p);
        if (p) p = ziplistNext(zl, p);
    }
    return true;
}

/* The pair layouts (sorted sets, hashes) have their own deep validators,
 * which also check what the pairs must satisfy. */
robj *loadPairZiplist(rio *zdb, int zdbtype, int deep, int *error) {
    size_t encoded_len;
    unsigned char *zl = (unsigned char *)zdbGenericLoadStringObject(zdb, ZDB_LOAD_PLAIN, &encoded_len);
    if (zl == nullptr) return nullptr;
    bool is_zset = zdbtype == ZDB_VAL_ZSET_ZIPLIST;
    if (deep) zdbStatDumpPayloadSanitizations++;
    /* Converting walks every entry, so a blob that will be converted is
     * checked in depth whatever the switch says. */
    if (!deep) {
        // Without deep checking, the header count decides. A header that cannot be trusted (-1),
        // or a pair count above the compact limit, forces a deep check, since the object will be
        // converted. Example: with a limit of 128, a claimed 300 entries means 150 pairs and turns
        // deep on.
        long claimed = validatedZiplistLen(zl, encoded_len, 0);
        size_t limit = is_zset ? server.zset_max_ziplist_entries : server.hash_max_ziplist_entries;
        if (claimed < 0 || (size_t)claimed / 2 > limit) deep = 1;
    }
    int valid = is_zset ? zsetZiplistValidateIntegrity(zl, encoded_len, deep)
                        : hashZiplistValidateIntegrity(zl, encoded_len, deep);
    long count = valid ? validatedZiplistLen(zl, encoded_len, deep) : -1;
    // Entries come in member-value or member-score pairs, so an odd count is corrupt.
    if (count < 0 || (count & 1)) {
        zdbReportCorruptZDB(is_zset ? "Zset ziplist integrity check failed." : "Hash ziplist integrity check failed.");
        zfree(zl);
        return nullptr;
    }
    if (count == 0) {
        zfree(zl);
        *error = ZDB_LOAD_ERR_EMPTY_KEY;
        return nullptr;
    }
    // Scores are checked for NaN only when validation ran deep.
    if (is_zset && deep && !zsetZiplistScoresAreNumbers(zl)) {
        zdbReportCorruptZDB("Zset ziplist integrity check failed.");
        zfree(zl);
        return nullptr;
    }
    robj *o = createObject(is_zset ? OBJ_ZSET : OBJ_HASH, zl);
    o->encoding = OBJ_ENCODING_ZIPLIST;
    // A compact blob beyond the entry limit is converted on load.
    if (is_zset) {
        if (zsetLength(o) > server.zset_max_ziplist_entries) zsetConvert(o, OBJ_ENCODING_SKIPLIST);
    } else {
        if (hashTypeLength(o) > server.hash_max_ziplist_entries) hashTypeConvert(o, OBJ_ENCODING_HT);
    }
    return o;
}

/* --- Streams ---------------------------------------------------------------- */

/* The node's live count, once the node is known to be well formed; -1 when
 * the node has no entry, or its first entry is not the one its key names
 * (every walk of a node takes its master ID from the key). */
int64_t streamNodeLiveCount(unsigned char *lp) {
    // Reads the master entry's live count, deleted count and field count. A node with no entries
    // at all, live or deleted, is refused.
    long long count, deleted, fields, diff;
    unsigned char *p = lpFirst(lp);
    lpGetIntegerValue(p, &count);
    p = lpNext(lp, p);
    lpGetIntegerValue(p, &deleted);
    p = lpNext(lp, p);
    lpGetIntegerValue(p, &fields);
    if (count + deleted == 0) return -1;
    // Skips the master field names and the terminator after them: three steps when fields = 2. The
    // next step passes the first entry's flags, and the two after it are that entry's ID
    // differences from the master, which must be zero.
    for (long long j = 0; j <= fields; j++) p = lpNext(lp, p); /* fields, then the terminator */
    p = lpNext(lp, p);                                           /* flags */
    for (int j = 0; j < 2; j++) {                                /* ms and seq differences */
        p = lpNext(lp, p);
        if (!lpGetIntegerValue(p, &diff) || diff != 0) return -1;
    }
    return count;
}

// Both parts are length-encoded, as zdbSaveStreamID writes them.
bool loadStreamID(rio *zdb, streamID *id) {
    if ((id->ms = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) return false;
    return (id->seq = zdbLoadLen(zdb, nullptr)) != ZDB_LENERR;
}

// Like zdbLoadMillisecondTime, but a short read is reported as false rather than through a
// sentinel value.
bool loadMillisecondTime(rio *zdb, long long *t) {
    int64_t t64;
    if (rioRead(zdb, &t64, 8) == 0) return false;
    memrev64ifbe(&t64);
    *t = t64;
    return true;
}

/* Every check runs whatever sanitize-dump-payload says, except that the
 * statistic counts only the loads it asked to check: a node is walked
 * before it is trusted (stream code stops the server on a malformed one),
 * and the group records must keep the ownership the stream code relies on. */
robj *loadStream(rio *zdb, int, int deep, int *) {
    robj *o = createStreamObject();
    stream *s = (stream *)o->ptr;
    // fail frees the stream together with every node, group and consumer already attached.
    auto fail = [&]() -> robj * {
        decrRefCount(o);
        return nullptr;
    };

    uint64_t nodes;
    if ((nodes = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) {
        zdbReportReadError("Stream listpacks len loading failed.");
        return fail();
    }
    uint64_t live = 0;
    while (nodes--) {
        sds nodekey = loadSds(zdb);
        if (nodekey == nullptr) {
            zdbReportReadError("Stream master ID loading failed: invalid encoding or I/O error.");
            return fail();
        }
        // The node key is the master ID, so it must be exactly one stream ID wide.
        if (sdslen(nodekey) != sizeof(streamID)) {
            zdbReportCorruptZDB("Stream node key entry is not the size of a stream ID");
            sdsfree(nodekey);
            return fail();
        }
        size_t lpsize;
        unsigned char *lp = (unsigned char *)zdbGenericLoadStringObject(zdb, ZDB_LOAD_PLAIN, &lpsize);
        if (lp == nullptr) {
            zdbReportReadError("Stream listpacks loading failed.");
            sdsfree(nodekey);
            return fail();
        }
        if (deep) zdbStatDumpPayloadSanitizations++;
        const char *corrupt = nullptr;
        int64_t count = -1;
        // The first failing check names the error: the listpack structure, a node with no first
        // entry, the stream layout or a master ID that does not match the key, and finally a key
        // already in the tree. Only a successful insert gives the tree ownership of lp.
        if (!lpValidateIntegrity(lp, lpsize, 0, nullptr, nullptr)) corrupt = "Stream listpack integrity check failed.";
        else if (lpValidateFirst(lp) == nullptr) corrupt = "Empty listpack inside stream";
        else if (!streamValidateListpackIntegrity(lp, lpsize, 1) || (count = streamNodeLiveCount(lp)) < 0)
            corrupt = "Stream listpack integrity check failed.";
        else if (!raxTryInsert(s->rax, (unsigned char *)nodekey, sizeof(streamID), lp, nullptr))
            corrupt = "Listpack re-added with existing key";
        // The sds is freed on every path, because the tree keeps its own copy of the key bytes.
        sdsfree(nodekey);
        if (corrupt) {
            zdbReportCorruptZDB("%s", corrupt);
            zfree(lp);
            return fail();
        }
        // Sums the live entries of all nodes, to compare with the stored length.
        live += (uint64_t)count;
    }

    uint64_t length;
    streamID last_id;
    if ((length = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR || !loadStreamID(zdb, &last_id)) {
        zdbReportReadError("Stream object metadata loading failed.");
        return fail();
    }
    s->length = length;
    s->last_id = last_id;
    /* A length the nodes do not back, or a last ID below a live entry, would
     * stop the server at the next read or hand out an ID already taken. */
    streamID maxid = {0, 0};
    // The highest live ID is looked up only when the counts agree and the stream is not empty. For
    // an empty stream it stays 0-0, and no last ID is below that.
    if (length == live && length) streamLastValidID(s, &maxid);
    if (length != live || streamCompareID(&maxid, &last_id) > 0) {
        zdbReportCorruptZDB("Stream length or last ID does not match its entries");
        return fail();
    }

    uint64_t groups;
    if ((groups = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) {
        zdbReportReadError("Stream cgroup count loading failed.");
        return fail();
    }
    while (groups--) {
        sds cgname = loadSds(zdb);
        if (cgname == nullptr) {
            zdbReportReadError("Error reading the consumer group name from Stream");
            return fail();
        }
        streamID cg_id;
        if (!loadStreamID(zdb, &cg_id)) {
            zdbReportReadError("Stream cgroup ID loading failed.");
            sdsfree(cgname);
            return fail();
        }
        // A null group is reported as a duplicate name. The name is freed either way after the
        // call.
        streamCG *cg = streamCreateCG(s, cgname, sdslen(cgname), &cg_id);
        if (cg == nullptr) {
            zdbReportCorruptZDB("Duplicated consumer group name %s", cgname);
            sdsfree(cgname);
            return fail();
        }
        sdsfree(cgname);

        uint64_t pel_size;
        if ((pel_size = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) {
            zdbReportReadError("Stream PEL size loading failed.");
            return fail();
        }
        while (pel_size--) {
            unsigned char rawid[sizeof(streamID)];
            if (rioRead(zdb, rawid, sizeof(rawid)) == 0) {
                zdbReportReadError("Stream PEL ID loading failed.");
                return fail();
            }
            // The pending entry starts with no owner; the consumer records below assign one.
            streamNACK *nack = streamCreateNACK(nullptr);
            uint64_t delivery_count;
            if (!loadMillisecondTime(zdb, &nack->delivery_time) ||
                (delivery_count = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) {
                zdbReportReadError("Stream PEL NACK loading failed.");
                streamFreeNACK(nack);
                return fail();
            }
            nack->delivery_count = delivery_count;
            // Each ID may appear only once in the group's pending table; a repeat is corrupt.
            if (!raxTryInsert(cg->pel, rawid, sizeof(rawid), nack, nullptr)) {
                zdbReportCorruptZDB("Duplicated global PEL entry loading stream consumer group");
                streamFreeNACK(nack);
                return fail();
            }
        }

        uint64_t consumers;
        if ((consumers = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) {
            zdbReportReadError("Stream consumers num loading failed.");
            return fail();
        }
        uint64_t owned = 0;
        while (consumers--) {
            sds cname = loadSds(zdb);
            if (cname == nullptr) {
                zdbReportReadError("Error reading the consumer name from Stream group.");
                return fail();
            }
            int created;
            streamConsumer *consumer = streamLookupConsumer(cg, cname, SLC_NO_REFRESH, &created);
            if (!created) {
                /* A second record under one name would leave the first
                 * one's entries pointing at a freed owner. */
                zdbReportCorruptZDB("Duplicated consumer name %s loading a stream consumer group", cname);
                sdsfree(cname);
                return fail();
            }
            sdsfree(cname);
            if (!loadMillisecondTime(zdb, &consumer->seen_time)) {
                zdbReportReadError("Stream short read reading seen time.");
                return fail();
            }
            uint64_t cpel_size;
            if ((cpel_size = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) {
                zdbReportReadError("Stream consumer PEL num loading failed.");
                return fail();
            }
            while (cpel_size--) {
                unsigned char rawid[sizeof(streamID)];
                if (rioRead(zdb, rawid, sizeof(rawid)) == 0) {
                    zdbReportReadError("Stream short read reading PEL streamID.");
                    return fail();
                }
                // Every ID a consumer lists must already be in the group's pending table, which is
                // read before the consumers.
                void *found = raxFind(cg->pel, rawid, sizeof(rawid));
                if (found == raxNotFound) {
                    zdbReportCorruptZDB("Consumer entry not found in group global PEL");
                    return fail();
                }
                /* Listed twice, by this consumer or another: one entry has one owner. */
                streamNACK *nack = (streamNACK *)found;
                // An entry with an owner was already claimed by an earlier record. The consumer's
                // own table refusing the insert catches a repeat within one consumer.
                if (nack->consumer != nullptr || !raxTryInsert(consumer->pel, rawid, sizeof(rawid), nack, nullptr)) {
                    zdbReportCorruptZDB("Duplicated consumer PEL entry  loading a stream consumer group");
                    return fail();
                }
                // owned counts each assignment, and is compared below with the group's pending
                // count.
                nack->consumer = consumer;
                owned++;
            }
        }
        /* Each owned entry was counted once, so this is "every entry has an owner". */
        if (owned != raxSize(cg->pel)) {
            zdbReportCorruptZDB("Stream CG PEL entry without consumer");
            return fail();
        }
    }
    return o;
}

/* Module type ids carry a nine-character name in their upper 54 bits. */
void moduleTypeNameByID(char *name, uint64_t moduleid) {
    // 64 characters, so each 6-bit group of the id picks one.
    static const char *cset = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    name[9] = '\0';
    // The low 10 bits are not part of the name. The remaining nine 6-bit groups are taken starting
    // from the lowest, which becomes the last character.
    uint64_t id = moduleid >> 10;
    for (int j = 8; j >= 0; j--) {
        name[j] = cset[id & 63];
        id >>= 6;
    }
}

/* Module values go through their type's loader; a type nobody owns, or a
 * loader that fails, refuses the value. */
robj *loadModuleValue(rio *zdb, int zdbtype, int, int *) {
    uint64_t moduleid;
    // The id is read in the raw length form; the encoding flag is not asked for.
    if (zdbLoadLenByRef(zdb, nullptr, &moduleid) == -1) {
        zdbReportReadError("Short read module id");
        return nullptr;
    }
    char name[10];
    moduleTypeNameByID(name, moduleid);
    moduleType *mt = moduleTypeLookupModuleByID ? moduleTypeLookupModuleByID(moduleid) : nullptr;
    if (mt == nullptr) {
        zdbReportCorruptZDB("The ZDB file contains module data I can't load: no matching module type '%s'", name);
        return nullptr;
    }
    // ZDB_VAL_MODULE_V2 values are read in the second module form, selected by the last argument,
    // and must be followed by an EOF opcode.
    void *value = moduleTypeLoadValue(zdb, mt, moduleid, zdbtype == ZDB_VAL_MODULE_V2);
    if (value == nullptr) {
        zdbReportCorruptZDB("The ZDB file contains module data for the module type '%s', that the responsible "
                            "module is not able to load. Check for modules log above for additional clues.",
                            name);
        return nullptr;
    }
    // A value missing its EOF marker is freed through its type and refused.
    if (zdbtype == ZDB_VAL_MODULE_V2 && zdbLoadLen(zdb, nullptr) != ZDB_MODULE_OPCODE_EOF) {
        moduleTypeFreeValueOf(mt, value);
        zdbReportCorruptZDB("The ZDB file contains module data for the module '%s' that is not terminated by the "
                            "proper module value EOF marker",
                            name);
        return nullptr;
    }
    return createModuleObject(mt, value);
}

/* Indexed by type byte. */
constexpr zdbTypeLoader zdbLoaders[16] = {
    loadString,        /* ZDB_VAL_STRING */
    loadListLegacy,    /* ZDB_VAL_LIST_LEGACY */
    loadSet,           /* ZDB_VAL_SET */
    loadZset,          /* ZDB_VAL_ZSET_TEXT */
    loadHash,          /* ZDB_VAL_HASH */
    loadZset,          /* ZDB_VAL_ZSET_BINARY */
    loadModuleValue,   /* ZDB_VAL_MODULE_V1 */
    loadModuleValue,   /* ZDB_VAL_MODULE_V2 */
    nullptr,           /* 8: never used */
    loadHashZipmap,    /* ZDB_VAL_HASH_ZIPMAP */
    loadListZiplist,   /* ZDB_VAL_LIST_ZIPLIST */
    loadSetIntset,     /* ZDB_VAL_SET_INTSET */
    loadPairZiplist,   /* ZDB_VAL_ZSET_ZIPLIST */
    loadPairZiplist,   /* ZDB_VAL_HASH_ZIPLIST */
    loadQuicklist,     /* ZDB_VAL_LIST_QUICKLIST */
    loadStream,        /* ZDB_VAL_STREAM */
};

} // namespace

robj *zdbLoadObject(int zdbtype, rio *zdb, sds key, int *error) {
    (void)key; /* module loaders will want it */
    int dummy;
    // *error always ends as 0, ZDB_LOAD_ERR_EMPTY_KEY or another reason, even for callers that
    // pass no pointer.
    if (error == nullptr) error = &dummy;
    *error = 0;
    // Inside zdbLoadRio the file's stream stays registered. A standalone call registers its own
    // stream for the length of this call, so error reports can give an offset.
    rio *saved = zdbCurrentLoad;
    if (zdbCurrentLoad == nullptr) zdbCurrentLoad = zdb;
    robj *o = nullptr;
    // Type 8, values of 16 or more and negative values all count as unknown.
    if (zdbtype >= 0 && zdbtype < 16 && zdbLoaders[zdbtype]) {
        o = zdbLoaders[zdbtype](zdb, zdbtype, zdbDeepSanitize(), error);
    } else {
        zdbReportReadError("Unknown ZDB encoding type %d", zdbtype);
    }
    // A loader that fails without naming a reason gets ZDB_LOAD_ERR_OTHER, so only an explicit
    // empty key is treated as skippable.
    if (o == nullptr && *error == 0) *error = ZDB_LOAD_ERR_OTHER;
    zdbCurrentLoad = saved;
    return o;
}

/* ------------------------------------------------------------------------ */
/* Aux records and whole files                                              */
/* ------------------------------------------------------------------------ */

ssize_t zdbSaveAuxField(rio *zdb, const void *key, size_t keylen, const void *val, size_t vallen) {
    // An aux record is the AUX opcode followed by two strings. Returns the total bytes or -1.
    SaveSum s;
    if (!s.add(zdbSaveType(zdb, ZDB_OP_AUX))) return -1;
    if (!s.add(zdbSaveRawString(zdb, (const unsigned char *)key, keylen))) return -1;
    if (!s.add(zdbSaveRawString(zdb, (const unsigned char *)val, vallen))) return -1;
    return s.result();
}

ssize_t zdbSaveAuxFieldStrStr(rio *zdb, const char *key, const char *val) {
    return zdbSaveAuxField(zdb, key, strlen(key), val, strlen(val));
}

// The number goes out as decimal text, and zdbLoadAuxField parses it back with strtol or strtoll.
ssize_t zdbSaveAuxFieldStrInt(rio *zdb, const char *key, long long val) {
    char buf[LONG_STR_SIZE];
    int vlen = ll2string(buf, sizeof(buf), val);
    return zdbSaveAuxField(zdb, key, strlen(key), buf, vlen);
}

// Version, pointer width, creation time and memory use are always written. The replication fields
// and script aux records are written only when rsi is given, and aof-preamble comes last. Returns
// 1 or -1.
int zdbSaveInfoAuxFields(rio *zdb, int zdbflags, zdbSaveInfo *rsi) {
    int aof_preamble = (zdbflags & ZDBFLAGS_AOF_PREAMBLE) != 0;
    if (zdbSaveAuxFieldStrStr(zdb, "zolva-ver", ZOLVA_VERSION) == -1) return -1;
    // Pointer width: 64 on 64-bit builds, else 32.
    if (zdbSaveAuxFieldStrInt(zdb, "zolva-bits", sizeof(void *) == 8 ? 64 : 32) == -1) return -1;
    if (zdbSaveAuxFieldStrInt(zdb, "ctime", time(nullptr)) == -1) return -1;
    if (zdbSaveAuxFieldStrInt(zdb, "used-mem", (long long)zmalloc_used_memory()) == -1) return -1;
    if (rsi) {
        if (zdbSaveAuxFieldStrInt(zdb, "repl-stream-db", rsi->repl_stream_db) == -1) return -1;
        if (zdbSaveAuxFieldStrStr(zdb, "repl-id", server.replid) == -1) return -1;
        if (zdbSaveAuxFieldStrInt(zdb, "repl-offset", rsi->repl_offset) == -1) return -1;
        if (scriptingSaveAuxFields(zdb) == -1) return -1;
    }
    if (zdbSaveAuxFieldStrInt(zdb, "aof-preamble", aof_preamble) == -1) return -1;
    return 1;
}

namespace {

// State passed to zdbSaveDictEntry: the target, the database for expire lookups, the progress
// label, and the running key count and last report time, shared across databases.
struct SaveWalk {
    rio *zdb;
    zolvaDb *db;
    const char *label;
    size_t *keys;
    long long *last_report;
};

/* One key of the walk in zdbSaveRio; 0 on a write error (errno set). */
int zdbSaveDictEntry(void *privdata, dictEntry *de) {
    SaveWalk *w = static_cast<SaveWalk *>(privdata);
    sds keystr = (sds)dictGetKey(de);
    robj key, *o = dbEntryValue(de);
    // A static object wrapping the key's sds without a copy, for the calls that take a robj.
    initStaticStringObject(key, keystr);
    if (zdbSaveKeyValuePair(w->zdb, &key, o, getExpire(w->db, &key)) == -1) return 0;
    size_t keys = ++*w->keys;
    // Checks the clock every 1024 keys and reports at most once a second. Example: at 2048 keys,
    // 1500 ms after the last report, the hook fires and the time is recorded.
    if (zdbSaveProgressHook && (keys & 1023) == 0) {
        long long now = mstime();
        if (now - *w->last_report >= 1000) {
            zdbSaveProgressHook(keys, w->label);
            *w->last_report = now;
        }
    }
    // A configured delay per key, in microseconds, slows the save.
    if (server.zdb_key_save_delay > 0) usleep(server.zdb_key_save_delay);
    return 1;
}

} // namespace

// Writes the whole data set in this order: magic, aux fields, module aux records before the
// keyspace, and each non-empty database with its SELECT, resize hint and keys. Then come module
// aux records after the keyspace, the END opcode and the 8-byte checksum. On failure it returns
// C_ERR and puts errno in *error.
int zdbSaveRio(rio *zdb, int *error, int zdbflags, zdbSaveInfo *rsi) {
    char magic[16];
    const char *label = (zdbflags & ZDBFLAGS_AOF_PREAMBLE) ? "AOF rewrite" : "ZDB";
    size_t keys = 0;
    long long last_report = 0;
    /* Most pieces are a few bytes: gathered, they cost one copy each rather
     * than a call into the target and the checksum. */
    bool own_buffer = zdb->wbuf == nullptr;
    // A buffer is installed only when the caller has none, and it is released before returning on
    // success and failure alike.
    if (own_buffer) rioSetWriteBuffer(zdb, ZDB_SAVE_BUFFER_BYTES);

    // The checksum hook is installed here unless the caller set one. With checksums off none is
    // installed, and zero is written as the trailer.
    if (server.zdb_checksum && zdb->checksum_fn == nullptr) zdb->checksum_fn = rioGenericUpdateChecksum;
    // The magic is five letters plus the version as four digits, so version 9 would give
    // ZOLVA0009. Only those nine characters are written, not the terminator.
    snprintf(magic, sizeof(magic), "ZOLVA%04d", ZDB_VERSION);
    if (zdbWriteRaw(zdb, magic, 9) == -1) goto werr;
    if (zdbSaveInfoAuxFields(zdb, zdbflags, rsi) == -1) goto werr;
    if (moduleSaveAuxRecords && moduleSaveAuxRecords(zdb, MODULE_AUX_BEFORE_KEYSPACE) == C_ERR) goto werr;

    for (int j = 0; j < server.dbnum; j++) {
        zolvaDb *db = server.db + j;
        dict *d = db->dict;
        // Empty databases get no SELECT record at all.
        if (dictSize(d) == 0) continue;
        if (zdbSaveType(zdb, ZDB_OP_SELECT) == -1) goto werr;
        if (zdbSaveLen(zdb, j) == -1) goto werr;
        // The hint carries the key count and the expire count, so the loader can size both tables
        // before inserting.
        if (zdbSaveType(zdb, ZDB_OP_RESIZE_HINT) == -1) goto werr;
        if (zdbSaveLen(zdb, dictSize(d)) == -1) goto werr;
        if (zdbSaveLen(zdb, dictSize(db->expires)) == -1) goto werr;

        SaveWalk w = {zdb, db, label, &keys, &last_report};
        // dictWalkAhead stops and reports failure when zdbSaveDictEntry returns 0. The lambda
        // tells it where each entry's value lives.
        if (!dictWalkAhead(d, zdbSaveDictEntry, &w, [](const dictEntry *de) -> const void * { return dbEntryValue(de); }))
            goto werr;
    }

    if (moduleSaveAuxRecords && moduleSaveAuxRecords(zdb, MODULE_AUX_AFTER_KEYSPACE) == C_ERR) goto werr;
    if (zdbSaveType(zdb, ZDB_OP_END) == -1) goto werr;
    {
        /* The checksum covers everything up to here; the trailer itself is
         * written with the hook still on, which is harmless. */
        if (!rioFlushWriteBuffer(zdb)) goto werr;
        uint64_t cksum = server.zdb_checksum ? zdb->cksum : 0;
        memrev64ifbe(&cksum);
        if (zdbWriteRaw(zdb, &cksum, 8) == -1) goto werr;
    }
    // Releasing the buffer can fail, and that counts as a write error.
    if (own_buffer && !rioSetWriteBuffer(zdb, 0)) goto werr;
    return C_OK;

werr:
    // errno from the failing write is captured before any cleanup.
    if (error) *error = errno;
    if (own_buffer) {
        // errno is saved around the buffer release, so the caller still sees the original failure.
        int saved_errno = errno;
        rioSetWriteBuffer(zdb, 0);
        errno = saved_errno;
    }
    return C_ERR;
}

// Frames a save for a stream of unknown length: "$EOF:", 40 random hex characters and CRLF, then
// the data, then the same 40 characters again, so the reader can stop at the mark.
int zdbSaveRioWithEOFMark(int zdbflags, rio *zdb, int *error, zdbSaveInfo *rsi) {
    char eofmark[40];
    getRandomHexChars(eofmark, sizeof(eofmark));
    if (error) *error = 0;
    if (zdbWriteRaw(zdb, "$EOF:", 5) == -1) goto werr;
    if (zdbWriteRaw(zdb, eofmark, sizeof(eofmark)) == -1) goto werr;
    if (zdbWriteRaw(zdb, "\r\n", 2) == -1) goto werr;
    // The framed form is never an AOF preamble, so that flag is cleared.
    if (zdbSaveRio(zdb, error, zdbflags & ~ZDBFLAGS_AOF_PREAMBLE, rsi) == C_ERR) goto werr;
    if (zdbWriteRaw(zdb, eofmark, sizeof(eofmark)) == -1) goto werr;
    return C_OK;
werr:
    // An error code already set by zdbSaveRio is kept; errno is used only when none was set.
    if (error && *error == 0) *error = errno;
    return C_ERR;
}

/* Handles one aux record while loading. */
static int zdbLoadAuxField(robj *auxkey, robj *auxval, zdbSaveInfo *rsi) {
    const char *k = (const char *)auxkey->ptr, *v = (const char *)auxval->ptr;
    // Keys starting with '%' are logged as they are and have no effect on loading.
    if (k[0] == '%') {
        serverLog(LL_NOTICE, "ZDB '%s': %s", k, v);
    } else if (!strcasecmp(k, "repl-stream-db")) {
        if (rsi) rsi->repl_stream_db = atoi(v);
    } else if (!strcasecmp(k, "repl-id")) {
        // repl-id is taken only when it is exactly CONFIG_RUN_ID_SIZE characters long; the copy
        // includes the sds terminator.
        if (rsi && sdslen((sds)auxval->ptr) == CONFIG_RUN_ID_SIZE) {
            memcpy(rsi->repl_id, v, CONFIG_RUN_ID_SIZE + 1);
            rsi->repl_id_is_set = 1;
        }
    } else if (!strcasecmp(k, "repl-offset")) {
        if (rsi) rsi->repl_offset = strtoll(v, nullptr, 10);
    } else if (!strcasecmp(k, "lua")) {
        /* Without an interpreter (the check tool, a fuzzer) there is
         * nothing to compile the body into. */
        if (server.lua && luaCreateFunction(nullptr, auxval) == nullptr) {
            zdbReportCorruptZDB("Can't load Lua script from ZDB file! BODY: %s", v);
            return -1;
        }
    } else if (!strcasecmp(k, "zolva-ver")) {
        serverLog(LL_NOTICE, "Loading ZDB produced by version %s", v);
    } else if (!strcasecmp(k, "ctime")) {
        // A creation time in the future is clamped to an age of 0.
        time_t age = time(nullptr) - strtol(v, nullptr, 10);
        if (age < 0) age = 0;
        serverLog(LL_NOTICE, "ZDB age %ld seconds", (long)age);
    } else if (!strcasecmp(k, "used-mem")) {
        long long usedmem = strtoll(v, nullptr, 10);
        serverLog(LL_NOTICE, "ZDB memory usage when created %.2f Mb", (double)usedmem / (1024 * 1024));
        zdbLoadedUsedMem = usedmem;
    } else if (!strcasecmp(k, "aof-preamble")) {
        if (strtoll(v, nullptr, 10)) serverLog(LL_NOTICE, "ZDB has an AOF tail");
    } else if (!strcasecmp(k, "zolva-bits")) {
        /* nothing depends on it */
    } else {
        serverLog(LL_DEBUG, "Unrecognized ZDB AUX field: '%s'", k);
    }
    return C_OK;
}

// Reads the four digits after the five-letter signature, so "ZOLVA0009" gives 9. Any non-digit
// gives -1, which zdbLoadRio rejects.
int zdbVersionFromMagic(const char *magic) {
    int version = 0;
    for (int i = 5; i < 9; i++) {
        if (magic[i] < '0' || magic[i] > '9') return -1;
        version = version * 10 + (magic[i] - '0');
    }
    return version;
}

namespace {

/* Keys read from the file wait in a small batch before they go into the
 * keyspace: their bucket slots are announced as they are read and their
 * chains just before the inserts, so the cache misses of a batch overlap
 * instead of coming one after another (they are most of a load's time). */
constexpr int ZDB_LOAD_BATCH = 16;

// One key waiting to be inserted: its value, its hash, and the prefixes read before it.
struct PendingKey {
    sds key = nullptr; /* a reusable buffer: the keyspace copies it */
    uint64_t hash = 0;
    robj *val = nullptr;
    long long expiretime = -1, lru_idle = -1, lfu_freq = -1;
};

// Fixed slots: the first n hold values, and every slot keeps its key buffer between batches.
struct KeyBatch {
    PendingKey k[ZDB_LOAD_BATCH];
    int n = 0;
    KeyBatch() = default;
    KeyBatch(const KeyBatch &) = delete;
    KeyBatch &operator=(const KeyBatch &) = delete;
    // Only the first n slots own values, but every key buffer, used or not, is freed.
    ~KeyBatch() {
        for (int i = 0; i < n; i++) decrRefCount(k[i].val);
        for (auto &p : k) sdsfree(p.key);
    }
};

/* Moves the batch into db. C_ERR on a key the database already holds (a
 * file that repeats a key is corrupt, unless duplicates are allowed). */
int flushKeyBatch(KeyBatch &b, zolvaDb *db, int zdbflags, long long lru_clock, long long *keys_loaded) {
    // All chains are prefetched before any insert, so their cache misses overlap.
    for (int i = 0; i < b.n; i++) dictPrefetchChain(db->dict, b.k[i].hash);
    for (int i = 0; i < b.n; i++) {
        PendingKey &p = b.k[i];
        robj keyobj;
        initStaticStringObject(keyobj, p.key);
        // The idle time or frequency read before the key is applied before the value enters the
        // keyspace. The 1000 matches the division applied to the idle time when saving.
        objectSetLRUOrLFU(p.val, p.lfu_freq, p.lru_idle, lru_clock, 1000);
        // A null result means the key already exists, from an earlier batch or an earlier slot of
        // this one.
        if (dbAddZDBLoadHashed(db, p.key, p.hash, p.val) == nullptr) {
            if (zdbflags & ZDBFLAGS_ALLOW_DUP) {
                // With duplicates allowed, the existing key is deleted, and the insert must then
                // succeed.
                dbSyncDelete(db, &keyobj);
                serverAssert(dbAddZDBLoadHashed(db, p.key, p.hash, p.val) != nullptr);
            } else {
                serverLog(LL_WARNING, "ZDB has duplicated key '%s' in DB %d", p.key, db->id);
                zdbReportCorruptZDB("Duplicated key found in ZDB file");
                // Values from this slot on were never inserted, so they are released here. n is
                // set to 0 so the destructor does not release them again.
                for (int j = i; j < b.n; j++) decrRefCount(b.k[j].val);
                b.n = 0;
                return C_ERR;
            }
        }
        if (p.expiretime != -1) setExpire(nullptr, db, &keyobj, p.expiretime);
        // The keyspace owns the value now; the slot's key buffer stays for reuse.
        p.val = nullptr;
        ++*keys_loaded;
    }
    b.n = 0;
    // Growth from this batch is rehashed at once, as finishRehash describes.
    finishRehash(db->dict);
    finishRehash(db->expires);
    return C_OK;
}

} // namespace

// Reads a whole data set from the stream into server.db. Non-key records are handled inline, while
// key records are read into the batch and inserted by flushKeyBatch. Returns C_OK after the END
// opcode and the checksum check. Returns C_ERR on a bad signature or version (errno EINVAL), a
// short read or corruption.
int zdbLoadRio(rio *zdb, int zdbflags, zdbSaveInfo *rsi) {
    char buf[1024];
    int type, zdbver;
    zolvaDb *db = server.db;
    uint64_t dbid;
    long long lru_idle = -1, lfu_freq = -1, expiretime = -1;
    long long keys_loaded = 0, expired_keys_skipped = 0, empty_keys_skipped = 0;
    KeyBatch batch;
    // The loading stream is registered for error offsets, and the previous one is restored on
    // every return.
    rio *saved_current = zdbCurrentLoad;
    zdbCurrentLoad = zdb;

    if (server.zdb_checksum && zdb->checksum_fn == nullptr) zdb->checksum_fn = rioGenericUpdateChecksum;
    if (rioRead(zdb, buf, 9) == 0) goto eoferr;
    buf[9] = '\0';
    if (memcmp(buf, "ZOLVA", 5) != 0) {
        serverLog(LL_WARNING, "Wrong signature trying to load DB from file");
        errno = EINVAL;
        zdbCurrentLoad = saved_current;
        return C_ERR;
    }
    zdbver = zdbVersionFromMagic(buf);
    // Versions from 1 up to the version this code writes are accepted. The -1 from a malformed
    // magic fails here too.
    if (zdbver < 1 || zdbver > ZDB_VERSION) {
        serverLog(LL_WARNING, "Can't handle ZDB format version %d", zdbver);
        errno = EINVAL;
        zdbCurrentLoad = saved_current;
        return C_ERR;
    }

    {
        long long now = mstime();
        // Both are read once: now decides expiry for every key, and the LRU clock is shared by all
        // restored idle times.
        long long lru_clock = LRU_CLOCK();
        for (;;) {
            sds key;
            robj *val;

            if ((type = zdbLoadType(zdb)) == -1) goto eoferr;
            if (type == ZDB_OP_EXPIRE_SEC) {
                // The seconds form of the expire prefix, scaled to milliseconds.
                time_t t = zdbLoadTime(zdb);
                if (t == -1 && rioGetReadError(zdb)) goto eoferr;
                expiretime = (long long)t * 1000;
                continue;
            } else if (type == ZDB_OP_EXPIRE_MS) {
                expiretime = zdbLoadMillisecondTime(zdb, zdbver);
                if (rioGetReadError(zdb)) goto eoferr;
                continue;
            } else if (type == ZDB_OP_FREQ) {
                unsigned char byte;
                if (rioRead(zdb, &byte, 1) == 0) goto eoferr;
                // A prefix only sets state. It applies to the next key read and is reset after it.
                lfu_freq = byte;
                continue;
            } else if (type == ZDB_OP_IDLE) {
                uint64_t qword;
                if ((qword = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) goto eoferr;
                /* Clamped so that converting it to clock units cannot overflow. */
                lru_idle = qword > (uint64_t)(LLONG_MAX / 1000) ? LLONG_MAX / 1000 : (long long)qword;
                continue;
            }
            /* Anything but a key and its prefixes ends the batch: it may
             * switch databases or end the file. */
            if (batch.n && !zdbIsObjectType(type) &&
                flushKeyBatch(batch, db, zdbflags, lru_clock, &keys_loaded) == C_ERR)
                goto failed;
            // END ends the key loop; the checksum trailer follows.
            if (type == ZDB_OP_END) {
                break;
            } else if (type == ZDB_OP_SELECT) {
                if ((dbid = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) goto eoferr;
                // A database index beyond this server's count ends the process during a start-up
                // file load, and otherwise fails the load.
                if (dbid >= (uint64_t)server.dbnum) {
                    zdbFatalOrCorrupt("FATAL: Data file was created with a Zolva server configured to handle "
                                      "more than %d databases. Exiting\n",
                                      server.dbnum);
                    goto failed;
                }
                // The batch was flushed above, so its keys went into the previous database.
                db = server.db + dbid;
                continue;
            } else if (type == ZDB_OP_RESIZE_HINT) {
                uint64_t db_size, expires_size;
                if ((db_size = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) goto eoferr;
                if ((expires_size = zdbLoadLen(zdb, nullptr)) == ZDB_LENERR) goto eoferr;
                /* Only a hint: a size the stream cannot back is ignored. */
                if (!zdbImplausible(zdb, db_size)) dictTryExpand(db->dict, db_size);
                // An expire count larger than the key count is ignored.
                if (!zdbImplausible(zdb, expires_size) && expires_size <= db_size)
                    dictTryExpand(db->expires, expires_size);
                finishRehash(db->dict);
                finishRehash(db->expires);
                continue;
            } else if (type == ZDB_OP_AUX) {
                robj *auxkey, *auxval;
                // Both halves are string objects, freed after zdbLoadAuxField whatever it returns.
                if ((auxkey = zdbLoadStringObject(zdb)) == nullptr) goto eoferr;
                if ((auxval = zdbLoadStringObject(zdb)) == nullptr) {
                    decrRefCount(auxkey);
                    goto eoferr;
                }
                int aux_ok = zdbLoadAuxField(auxkey, auxval, rsi);
                decrRefCount(auxkey);
                decrRefCount(auxval);
                if (aux_ok == -1) goto failed;
                continue;
            } else if (type == ZDB_OP_MODULE_AUX) {
                uint64_t moduleid, when_opcode, when;
                if (zdbLoadLenByRef(zdb, nullptr, &moduleid) == -1) goto eoferr;
                if (zdbLoadLenByRef(zdb, nullptr, &when_opcode) == -1) goto eoferr;
                if (zdbLoadLenByRef(zdb, nullptr, &when) == -1) goto eoferr;
                // The when value must be stored with the unsigned-integer module opcode.
                if (when_opcode != ZDB_MODULE_OPCODE_UINT) {
                    zdbReportReadError("bad when_opcode");
                    goto failed;
                }
                char name[10];
                moduleTypeNameByID(name, moduleid);
                moduleType *mt = moduleTypeLookupModuleByID ? moduleTypeLookupModuleByID(moduleid) : nullptr;
                if (!mt) {
                    zdbFatalOrCorrupt("The ZDB file contains AUX module data I can't load: no matching module '%s'",
                                      name);
                    goto failed;
                }
                // The aux data goes through the module's loader. A missing loader or a failed load
                // ends the process on a start-up file load, and otherwise fails the load.
                moduleAuxLoad loaded = moduleLoadAuxData(zdb, mt, moduleid, (int)when);
                if (loaded == MODULE_AUX_NO_LOADER) {
                    zdbFatalOrCorrupt("The ZDB file contains module AUX data, but the module '%s' doesn't seem to "
                                      "support it.",
                                      name);
                    goto failed;
                }
                if (loaded == MODULE_AUX_FAILED) {
                    zdbFatalOrCorrupt("The ZDB file contains module AUX data for the module type '%s', that the "
                                      "responsible module is not able to load. Check for modules log above for "
                                      "additional clues.",
                                      name);
                    goto failed;
                }
                // Module aux data must end with the module EOF opcode.
                if (zdbLoadLen(zdb, nullptr) != ZDB_MODULE_OPCODE_EOF) {
                    zdbFatalOrCorrupt("The ZDB file contains module AUX data for the module '%s' that is not "
                                      "terminated by the proper module value EOF marker",
                                      name);
                    goto failed;
                }
                continue;
            }

            /* A key-value pair. */
            if (!zdbIsObjectType(type)) {
                zdbReportReadError("Unknown ZDB encoding type %d", type);
                goto failed;
            }
            // The key is read into the next free slot's buffer; the slot counts as used only once
            // its value is stored.
            PendingKey &p = batch.k[batch.n];
            if (!zdbLoadStringInto(zdb, &p.key)) goto eoferr;
            key = p.key;
            int error;
            if ((val = zdbLoadObject(type, zdb, key, &error)) == nullptr) {
                // An empty value is skipped without taking the slot, so its key buffer is reused
                // by the next key; only the first ten are logged.
                if (error == ZDB_LOAD_ERR_EMPTY_KEY) {
                    if (empty_keys_skipped++ < 10)
                        serverLog(LL_WARNING, "zdbLoadObject skipping empty key: %s", key);
                    lru_idle = lfu_freq = expiretime = -1;
                    continue;
                }
                goto eoferr;
            }

            // Keys already expired are dropped only on a server with no master, and only when this
            // is not an AOF preamble.
            if (server.masterhost == nullptr && !(zdbflags & ZDBFLAGS_AOF_PREAMBLE) && expiretime != -1 &&
                expiretime < now) {
                decrRefCount(val);
                expired_keys_skipped++;
            } else {
                p.val = val;
                // The hash is computed now, so the bucket can be prefetched while more keys are
                // read.
                p.hash = dictGetHash(db->dict, key);
                p.expiretime = expiretime;
                p.lru_idle = lru_idle;
                p.lfu_freq = lfu_freq;
                dictPrefetchBucket(db->dict, p.hash);
                // A full batch is inserted at once, and a duplicate key fails the load.
                if (++batch.n == ZDB_LOAD_BATCH &&
                    flushKeyBatch(batch, db, zdbflags, lru_clock, &keys_loaded) == C_ERR)
                    goto failed;
            }
            if (server.key_load_delay > 0) usleep(server.key_load_delay);
            // The prefixes are reset so they never carry over to the next key.
            lru_idle = lfu_freq = expiretime = -1;
        }
    }

    // Files of version 5 and later end with an 8-byte checksum.
    if (zdbver >= 5) {
        rioFoldChecksum(zdb);
        // The expected value is taken before the trailer is read, so the trailer's own bytes are
        // not part of it.
        uint64_t cksum, expected = zdb->cksum;
        if (rioRead(zdb, &cksum, 8) == 0) goto eoferr;
        if (server.zdb_checksum && !zdbSkipChecksumValidation) {
            memrev64ifbe(&cksum);
            // A stored zero means the file was saved with checksums off; zdbSaveRio writes zero in
            // that case.
            if (cksum == 0) {
                serverLog(LL_NOTICE, "ZDB file was saved with checksum disabled: no check performed.");
            } else if (cksum != expected) {
                serverLog(LL_WARNING, "Wrong ZDB checksum expected: (%llx) but got (%llx). Aborting now.",
                          (unsigned long long)expected, (unsigned long long)cksum);
                zdbReportCorruptZDB("ZDB CRC error");
                goto failed;
            }
        }
    }
    if (empty_keys_skipped)
        serverLog(LL_NOTICE, "Done loading ZDB, keys loaded: %lld, keys expired: %lld, empty keys skipped: %lld.",
                  keys_loaded, expired_keys_skipped, empty_keys_skipped);
    else
        serverLog(LL_NOTICE, "Done loading ZDB, keys loaded: %lld, keys expired: %lld.", keys_loaded,
                  expired_keys_skipped);
    zdbCurrentLoad = saved_current;
    return C_OK;

// Logs and reports, then falls through into failed.
eoferr:
    serverLog(LL_WARNING, "Short read or OOM loading DB. Unrecoverable error, aborting now.");
    zdbReportReadError("Unexpected EOF reading ZDB file");
failed:
    zdbCurrentLoad = saved_current;
    return C_ERR;
}
