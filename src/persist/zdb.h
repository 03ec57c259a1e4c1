/* zdb: the binary serialisation of the data set, used by snapshots, as the
 * preamble of a rewritten append-only file, for full synchronisation of
 * replicas and (one value without its key) by DUMP and RESTORE.
 *
 * Contract:
 * - Writers return the bytes written (with a null stream: the bytes that
 *   would be written) or -1 when the stream failed.
 * - Readers return the value, or -1 / null on error. A load never trusts its
 *   input: every length is checked against what the stream can still give,
 *   every compact blob is validated (in depth when sanitize-dump-payload
 *   asks for it) before it becomes a value, and a value that fails to load
 *   is freed entirely. Errors go through zdbReportError.
 * - Adding a value type means one saver branch in zdbSaveObject (with its
 *   type byte in zdbSaveObjectType) and one loader in the table of
 *   zdbLoadObject; nothing else here knows the types.
 *
 * Byte layout: magic "ZOLVA" plus four version digits, aux records, then per
 * non-empty database SELECT, RESIZE_HINT and its keys (each optionally
 * preceded by EXPIRE_MS, IDLE or FREQ), then END and an 8-byte CRC-64 of
 * everything before it (zeros when checksums are off). Multi-byte integers
 * are little-endian, except lengths, which are big-endian. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/sds.h"
#include "core/object.h"
#include "persist/rio.h"

#define ZDB_VERSION 9

/* The top two bits of the first length byte select the form. */
#define ZDB_6BITLEN 0
#define ZDB_14BITLEN 1
#define ZDB_32BITLEN 0x80
#define ZDB_64BITLEN 0x81
#define ZDB_ENCVAL 3 /* not a length: a special string encoding follows */
#define ZDB_LENERR UINT64_MAX

/* Special string encodings (the low six bits after ZDB_ENCVAL). */
#define ZDB_ENC_INT8 0
#define ZDB_ENC_INT16 1
#define ZDB_ENC_INT32 2
#define ZDB_ENC_LZF 3

/* Value types: the byte before each key. 8 is unused. */
#define ZDB_VAL_STRING 0
#define ZDB_VAL_LIST_LEGACY 1 /* read only */
#define ZDB_VAL_SET 2
#define ZDB_VAL_ZSET_TEXT 3 /* read only */
#define ZDB_VAL_HASH 4
#define ZDB_VAL_ZSET_BINARY 5
#define ZDB_VAL_MODULE_V1 6 /* read only */
#define ZDB_VAL_MODULE_V2 7
#define ZDB_VAL_HASH_ZIPMAP 9   /* read only */
#define ZDB_VAL_LIST_ZIPLIST 10 /* read only */
#define ZDB_VAL_SET_INTSET 11
#define ZDB_VAL_ZSET_ZIPLIST 12
#define ZDB_VAL_HASH_ZIPLIST 13
#define ZDB_VAL_LIST_QUICKLIST 14
#define ZDB_VAL_STREAM 15
#define zdbIsObjectType(t) (((t) >= 0 && (t) <= 7) || ((t) >= 9 && (t) <= 15))

/* Opcodes, where a value type would stand. */
#define ZDB_OP_MODULE_AUX 247
#define ZDB_OP_IDLE 248
#define ZDB_OP_FREQ 249
#define ZDB_OP_AUX 250
#define ZDB_OP_RESIZE_HINT 251
#define ZDB_OP_EXPIRE_MS 252
#define ZDB_OP_EXPIRE_SEC 253
#define ZDB_OP_SELECT 254
#define ZDB_OP_END 255

/* Items of the module value encoding. */
#define ZDB_MODULE_OPCODE_EOF 0
#define ZDB_MODULE_OPCODE_SINT 1
#define ZDB_MODULE_OPCODE_UINT 2
#define ZDB_MODULE_OPCODE_FLOAT 3
#define ZDB_MODULE_OPCODE_DOUBLE 4
#define ZDB_MODULE_OPCODE_STRING 5

/* zdbGenericLoadStringObject: what to build. */
#define ZDB_LOAD_NONE 0
#define ZDB_LOAD_ENC (1 << 0)   /* a value object, integer-encoded where it can be */
#define ZDB_LOAD_PLAIN (1 << 1) /* a zmalloc'ed buffer */
#define ZDB_LOAD_SDS (1 << 2)   /* an sds */

/* zdbLoadObject's error out-parameter. */
#define ZDB_LOAD_ERR_EMPTY_KEY 1 /* an aggregate without elements: skip it */
#define ZDB_LOAD_ERR_OTHER 2

/* Whole-file flags. */
#define ZDBFLAGS_NONE 0
#define ZDBFLAGS_AOF_PREAMBLE (1 << 0)
#define ZDBFLAGS_REPLICATION (1 << 1)
#define ZDBFLAGS_ALLOW_DUP (1 << 2) /* a key already present is replaced */

/* Replication state written into (and read back from) the aux records. */
struct zdbSaveInfo {
    int repl_stream_db; /* -1: none */
    int repl_id_is_set;
    char repl_id[41];
    long long repl_offset;
};

#define ZDB_SAVE_INFO_INIT {-1, 0, "0000000000000000000000000000000000000000", -1}

/* --- State shared with the saving/loading side ------------------------------ */

/* The file being loaded at start-up (null otherwise, e.g. a replication
 * stream): decides how zdbReportError ends a failed load. */
extern const char *zdbFileBeingLoaded;
/* DEBUG SET-SKIP-CHECKSUM-VALIDATION: neither files nor payloads are checked. */
extern int zdbSkipChecksumValidation;
/* Blobs validated in depth (INFO dump_payload_sanitizations). */
extern long long zdbStatDumpPayloadSanitizations;
/* "used-mem" of the last file loaded, for INFO. */
extern long long zdbLoadedUsedMem;
/* Called by zdbSaveRio every 1024 keys with the keys written so far and the
 * label ("ZDB" or "AOF rewrite"); the snapshot child reports to its parent. */
extern void (*zdbSaveProgressHook)(size_t keys, const char *label);
/* Set by the file checker: every loader error goes to it (and it ends the
 * process) instead of the server's log. */
extern void (*zdbCheckErrorHook)(const char *msg);

/* --- Primitives --------------------------------------------------------------- */

int zdbSaveType(rio *zdb, unsigned char type);
int zdbLoadType(rio *zdb);
int zdbSaveLen(rio *zdb, uint64_t len);
/* C_OK with *lenptr set (and *isencoded when the byte was a special
 * string marker), or C_ERR. */
int zdbLoadLenByRef(rio *zdb, int *isencoded, uint64_t *lenptr);
uint64_t zdbLoadLen(rio *zdb, int *isencoded); /* ZDB_LENERR on error */
int zdbSaveMillisecondTime(rio *zdb, long long t);
long long zdbLoadMillisecondTime(rio *zdb, int zdbver);
time_t zdbLoadTime(rio *zdb);

ssize_t zdbSaveRawString(rio *zdb, const unsigned char *s, size_t len);
ssize_t zdbSaveStringObject(rio *zdb, robj *obj);
ssize_t zdbSaveLongLongAsStringObject(rio *zdb, long long value);
/* LZF decompression, byte for byte liblzf's lzf_decompress (the bytes
 * written, or 0 when the input is corrupt or out_len too small), but with
 * long back references copied in blocks instead of byte by byte: most of a
 * load of compressed values. Never reads or writes out of its buffers. */
size_t zdbLzfDecompress(const void *in_data, size_t in_len, void *out_data, size_t out_len);

/* Writes an already LZF-compressed blob in the LZF string form. */
ssize_t zdbSaveLzfBlob(rio *zdb, const void *data, size_t compress_len, size_t original_len);
void *zdbGenericLoadStringObject(rio *zdb, int flags, size_t *lenptr);
robj *zdbLoadStringObject(rio *zdb);
robj *zdbLoadEncodedStringObject(rio *zdb);

int zdbSaveDoubleValue(rio *zdb, double val);
int zdbLoadDoubleValue(rio *zdb, double *val);
int zdbSaveBinaryDoubleValue(rio *zdb, double val);
int zdbLoadBinaryDoubleValue(rio *zdb, double *val);
int zdbSaveBinaryFloatValue(rio *zdb, float val);
int zdbLoadBinaryFloatValue(rio *zdb, float *val);

/* --- Values --------------------------------------------------------------------- */

int zdbSaveObjectType(rio *zdb, robj *o);
/* The value type byte, or -1 (also for a byte that names no type). */
int zdbLoadObjectType(rio *zdb);
ssize_t zdbSaveObject(rio *zdb, robj *o, robj *key);
size_t zdbSavedObjectLen(robj *o, robj *key);
/* The value of type `zdbtype`, or null with *error set (ZDB_LOAD_ERR_*). */
robj *zdbLoadObject(int zdbtype, rio *zdb, sds key, int *error);
/* One keyspace entry with its expiry and access prefixes: 1, or -1. */
int zdbSaveKeyValuePair(rio *zdb, robj *key, robj *val, long long expiretime);

/* --- Aux records and whole files ----------------------------------------------------- */

ssize_t zdbSaveAuxField(rio *zdb, const void *key, size_t keylen, const void *val, size_t vallen);
ssize_t zdbSaveAuxFieldStrStr(rio *zdb, const char *key, const char *val);
ssize_t zdbSaveAuxFieldStrInt(rio *zdb, const char *key, long long val);
int zdbSaveInfoAuxFields(rio *zdb, int zdbflags, zdbSaveInfo *rsi);

/* C_OK, or C_ERR with *error (when given) holding errno. */
int zdbSaveRio(rio *zdb, int *error, int zdbflags, zdbSaveInfo *rsi);
/* Framed as "$EOF:<40 hex>\r\n", the file, the same 40 characters. */
int zdbSaveRioWithEOFMark(int zdbflags, rio *zdb, int *error, zdbSaveInfo *rsi);
/* Loads into server.db; C_OK or C_ERR (errno EINVAL for a foreign file). */
/* The version in the 9-byte magic "ZOLVA" + four decimal digits, or -1 when
 * the digits are not digits. */
int zdbVersionFromMagic(const char *magic);
int zdbLoadRio(rio *zdb, int zdbflags, zdbSaveInfo *rsi);

/* Whether blobs read now are validated in depth (sanitize-dump-payload). */
int zdbDeepSanitize(void);

/* Builds the error text and, depending on who is loading, logs it, ends the
 * process or lets the caller fail. */
void zdbReportError(int corruption_error, int linenum, const char *reason, ...)
    __attribute__((format(printf, 3, 4)));
#define zdbReportCorruptZDB(...) zdbReportError(1, __LINE__, __VA_ARGS__)
#define zdbReportReadError(...) zdbReportError(0, __LINE__, __VA_ARGS__)
