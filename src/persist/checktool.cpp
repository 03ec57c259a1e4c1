/* The snapshot and append-only file checkers. */
#include "persist/checktool.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <strings.h>

#include "base/endianconv.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/object.h"
#include "core/server.h"
#include "persist/rio.h"
#include "persist/zdb.h"

/* ------------------------------------------------------------------------ */
/* Snapshot checker                                                         */
/* ------------------------------------------------------------------------ */

namespace {

// Names the step the checker is in, for the "While doing" line of an error report. The order must
// match zdb_check_doing_string, which zdbCheckError indexes by zdbstate.doing.
enum zdbCheckDoing {
    ZDB_CHECK_DOING_START,
    ZDB_CHECK_DOING_READ_TYPE,
    ZDB_CHECK_DOING_READ_EXPIRE,
    ZDB_CHECK_DOING_READ_KEY,
    ZDB_CHECK_DOING_READ_OBJECT_VALUE,
    ZDB_CHECK_DOING_CHECK_SUM,
    ZDB_CHECK_DOING_READ_LEN,
    ZDB_CHECK_DOING_READ_AUX,
    ZDB_CHECK_DOING_READ_MODULE_AUX,
};

// Indexed by a zdbCheckDoing value, so it needs one entry per enumerator, in the same order.
const char *zdb_check_doing_string[] = {"start",    "read-type", "read-expire", "read-key",       "read-object-value",
                                        "check-sum", "read-len",  "read-aux",    "read-module-aux"};

// Indexed position by position by the object type code read from the file. zdbCheckError prints
// "unknown" for any code past the end. Two slots hold empty strings.
const char *zdb_type_string[] = {"string",      "list-linked",  "set-hashtable", "zset-v1",
                                 "hash-hashtable", "zset-v2",   "module-value",  "",
                                 "",            "hash-zipmap",  "list-ziplist",  "set-intset",
                                 "zset-ziplist", "hash-ziplist", "quicklist",    "stream"};

// Progress of the single check that runs, shared by the reading loop and the error reporters. key
// and key_type describe the record being read and are null and -1 between records. The counters
// feed zdbShowGenericInfo.
struct zdbCheckState {
    ::rio *stream;
    robj *key;
    int key_type;
    int doing;
    unsigned long keys;
    unsigned long expires;
    unsigned long already_expired;
    int error_set;
    char error[1024];
};

// Zeroed by zdbCheckWithReport before each check.
zdbCheckState zdbstate;

// Offset shown on report lines: the bytes the rio stream has consumed. It is 0 while no stream is
// attached, as for the "Checking ZDB file" line printed before zolva_check_zdb sets the stream.
unsigned long long checkOffset(void) { return zdbstate.stream ? (unsigned long long)zdbstate.stream->processed_bytes : 0; }

void zdbShowGenericInfo(void) {
    printf("[info] %lu keys read\n", zdbstate.keys);
    printf("[info] %lu expires\n", zdbstate.expires);
    printf("[info] %lu already expired\n", zdbstate.already_expired);
}

void zdbCheckInfo(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts messages longer than 1023 bytes instead of overflowing msg.
void zdbCheckInfo(const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    printf("[offset %llu] %s\n", checkOffset(), msg);
}

void zdbCheckError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Only prints the report and leaves stopping to the caller; zdbCheckLoaderError exits right after
// calling it.
void zdbCheckError(const char *fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);

    printf("--- ZDB ERROR DETECTED ---\n");
    printf("[offset %llu] %s\n", checkOffset(), msg);
    printf("[additional info] While doing: %s\n", zdb_check_doing_string[zdbstate.doing]);
    if (zdbstate.key) printf("[additional info] Reading key '%s'\n", (char *)zdbstate.key->ptr);
    // A key_type of -1 means no record is being read. 0 cannot mark that, since 0 is the string
    // type.
    if (zdbstate.key_type != -1) {
        int t = zdbstate.key_type;
        printf("[additional info] Reading type %d (%s)\n", t,
               (t >= 0 && t < (int)(sizeof(zdb_type_string) / sizeof(zdb_type_string[0]))) ? zdb_type_string[t]
                                                                                           : "unknown");
    }
    zdbShowGenericInfo();
    fflush(stdout);
}

/* The loader found corruption: report it and stop. */
void zdbCheckLoaderError(const char *msg) {
    // The message goes through "%s" so that a percent sign in the loader's text is printed as is.
    zdbCheckError("%s", msg);
    exit(1);
}

// Turns a crash inside the loader into a report that names the offset and the step where it
// happened.
void zdbCheckHandleCrash(int sig, siginfo_t *info, void *secret) {
    (void)sig, (void)info, (void)secret;
    zdbCheckError("Server crash checking the specified ZDB file!");
    exit(1);
}

void zdbCheckSetupSignals(void) {
    struct sigaction act;
    sigemptyset(&act.sa_mask);
    // SA_RESETHAND restores the default action once the handler runs, so a second fault during the
    // report ends the process instead of looping. SA_NODEFER leaves the signal unblocked inside
    // the handler.
    act.sa_flags = SA_NODEFER | SA_RESETHAND | SA_SIGINFO;
    act.sa_sigaction = zdbCheckHandleCrash;
    sigaction(SIGSEGV, &act, nullptr);
    sigaction(SIGBUS, &act, nullptr);
    sigaction(SIGFPE, &act, nullptr);
    sigaction(SIGILL, &act, nullptr);
    sigaction(SIGABRT, &act, nullptr);
}

// Writes a 9-character name plus a NUL, so name needs 10 bytes. The low 10 bits of moduleid are
// dropped. The rest is taken 6 bits at a time from the least significant end, filling positions 8
// down to 0, and each 6-bit value picks one of the 64 characters of cset.
void checkModuleTypeName(char *name, uint64_t moduleid) {
    static const char *cset = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    name[9] = '\0';
    uint64_t id = moduleid >> 10;
    for (int j = 8; j >= 0; j--) {
        name[j] = cset[id & 63];
        id >>= 6;
    }
}

/* Walks the items of a module value or aux record up to its end marker. */
bool skipModuleData(rio *r) {
    // Loops until the EOF opcode. Each other opcode is followed by one value of the type it names,
    // read only to move past it. A read failure or an unknown opcode returns false, which the
    // caller treats as an unexpected end.
    for (;;) {
        uint64_t opcode;
        if (zdbLoadLenByRef(r, nullptr, &opcode) == -1) return false;
        if (opcode == ZDB_MODULE_OPCODE_EOF) return true;
        switch (opcode) {
        case ZDB_MODULE_OPCODE_SINT:
        case ZDB_MODULE_OPCODE_UINT: {
            uint64_t v;
            if (zdbLoadLenByRef(r, nullptr, &v) == -1) return false;
            break;
        }
        case ZDB_MODULE_OPCODE_FLOAT: {
            float f;
            if (zdbLoadBinaryFloatValue(r, &f) == -1) return false;
            break;
        }
        case ZDB_MODULE_OPCODE_DOUBLE: {
            double d;
            if (zdbLoadBinaryDoubleValue(r, &d) == -1) return false;
            break;
        }
        case ZDB_MODULE_OPCODE_STRING: {
            robj *o = zdbLoadStringObject(r);
            if (!o) return false;
            decrRefCount(o);
            break;
        }
        default: zdbCheckError("Unknown module data opcode %llu", (unsigned long long)opcode); return false;
        }
    }
}

}  // namespace

// Reads the file record by record with the server's own loader functions and keeps no data.
// Opcodes that come before a key are consumed, and some are reported. Each key and value is
// loaded, counted and released. Returns 0 at a well-formed end marker; otherwise it prints a
// report and returns 1.
int zolva_check_zdb(const char *zdbfilename, FILE *fp) {
    uint64_t dbid;
    int type, zdbver;
    char buf[1024];
    long long expiretime, now = mstime();
    bool closefile = (fp == nullptr);
    /* Static: the final report, after the return, still reads its offset. */
    static rio zdb;

    // When the caller passes a stream, reading starts at its current position and the stream is
    // left open.
    if (fp == nullptr && (fp = fopen(zdbfilename, "r")) == nullptr) return 1;

    rioInitWithFile(&zdb, fp);
    zdbstate.stream = &zdb;
    // With checksums on, each byte read is folded into zdb.cksum, which is later compared with the
    // checksum stored after the end marker.
    if (server.zdb_checksum) zdb.checksum_fn = rioGenericUpdateChecksum;

    // The 9 header bytes hold the 5-byte signature and the version that zdbVersionFromMagic
    // derives from the header.
    if (rioRead(&zdb, buf, 9) == 0) goto eoferr;
    buf[9] = '\0';
    if (memcmp(buf, "ZOLVA", 5) != 0) {
        zdbCheckError("Wrong signature trying to load DB from file");
        goto err;
    }
    zdbver = zdbVersionFromMagic(buf);
    if (zdbver < 1 || zdbver > ZDB_VERSION) {
        zdbCheckError("Can't handle ZDB format version %d", zdbver);
        goto err;
    }

    // An expire opcode sets expiretime for the key record that follows. It is reset to -1 after
    // each key, so it never carries over to a later key.
    expiretime = -1;
    for (;;) {
        robj *key, *val;

        zdbstate.doing = ZDB_CHECK_DOING_READ_TYPE;
        if ((type = zdbLoadType(&zdb)) == -1) goto eoferr;
        if (type == ZDB_OP_EXPIRE_SEC) {
            zdbstate.doing = ZDB_CHECK_DOING_READ_EXPIRE;
            time_t t = zdbLoadTime(&zdb);
            if (t == -1 && rioGetReadError(&zdb)) goto eoferr;
            // Second-precision expires are scaled to milliseconds to be comparable with now from
            // mstime. For example, t = 1700 becomes 1700000.
            expiretime = (long long)t * 1000;
            continue;
        } else if (type == ZDB_OP_EXPIRE_MS) {
            zdbstate.doing = ZDB_CHECK_DOING_READ_EXPIRE;
            expiretime = zdbLoadMillisecondTime(&zdb, zdbver);
            if (rioGetReadError(&zdb)) goto eoferr;
            continue;
        } else if (type == ZDB_OP_FREQ) {
            unsigned char byte;
            // The frequency and idle values are read only to step over them.
            if (rioRead(&zdb, &byte, 1) == 0) goto eoferr;
            continue;
        } else if (type == ZDB_OP_IDLE) {
            if (zdbLoadLen(&zdb, nullptr) == ZDB_LENERR) goto eoferr;
            continue;
        } else if (type == ZDB_OP_SELECT) {
            zdbstate.doing = ZDB_CHECK_DOING_READ_LEN;
            if ((dbid = zdbLoadLen(&zdb, nullptr)) == ZDB_LENERR) goto eoferr;
            zdbCheckInfo("Selecting DB ID %llu", (unsigned long long)dbid);
            continue;
        } else if (type == ZDB_OP_RESIZE_HINT) {
            zdbstate.doing = ZDB_CHECK_DOING_READ_LEN;
            if (zdbLoadLen(&zdb, nullptr) == ZDB_LENERR) goto eoferr;
            // A resize hint carries two lengths, and both are skipped.
            if (zdbLoadLen(&zdb, nullptr) == ZDB_LENERR) goto eoferr;
            continue;
        } else if (type == ZDB_OP_AUX) {
            zdbstate.doing = ZDB_CHECK_DOING_READ_AUX;
            robj *auxkey, *auxval;
            if ((auxkey = zdbLoadStringObject(&zdb)) == nullptr) goto eoferr;
            if ((auxval = zdbLoadStringObject(&zdb)) == nullptr) {
                decrRefCount(auxkey);
                goto eoferr;
            }
            zdbCheckInfo("AUX FIELD %s = '%s'", (char *)auxkey->ptr, (char *)auxval->ptr);
            decrRefCount(auxkey);
            decrRefCount(auxval);
            continue;
        } else if (type == ZDB_OP_MODULE_AUX) {
            zdbstate.doing = ZDB_CHECK_DOING_READ_MODULE_AUX;
            uint64_t moduleid, when_opcode, when;
            if (zdbLoadLenByRef(&zdb, nullptr, &moduleid) == -1) goto eoferr;
            if (zdbLoadLenByRef(&zdb, nullptr, &when_opcode) == -1) goto eoferr;
            if (zdbLoadLenByRef(&zdb, nullptr, &when) == -1) goto eoferr;
            char name[10];
            checkModuleTypeName(name, moduleid);
            zdbCheckInfo("MODULE AUX for: %s", name);
            if (!skipModuleData(&zdb)) goto eoferr;
            continue;
        } else if (type == ZDB_OP_END) {
            // Only files of version 5 or later end with an 8-byte checksum, and it is checked only
            // when checksumming is enabled for this run.
            if (zdbver >= 5 && server.zdb_checksum) {
                // expected is captured before the stored bytes are read, because that read also
                // runs checksum_fn and would fold the stored value into zdb.cksum.
                uint64_t cksum, expected = zdb.cksum;
                zdbstate.doing = ZDB_CHECK_DOING_CHECK_SUM;
                if (rioRead(&zdb, &cksum, 8) == 0) goto eoferr;
                memrev64ifbe(&cksum);
                // A stored value of 0 is taken to mean the file was written without a checksum, so
                // nothing is compared.
                if (cksum == 0) {
                    zdbCheckInfo("ZDB file was saved with checksum disabled: no check performed.");
                } else if (cksum != expected) {
                    zdbCheckError("ZDB CRC error");
                    goto err;
                } else {
                    zdbCheckInfo("Checksum OK");
                }
            }
            break;
        } else if (!zdbIsObjectType(type)) {
            zdbCheckError("Invalid object type: %d", type);
            goto err;
        }

        zdbstate.key_type = type;
        zdbstate.doing = ZDB_CHECK_DOING_READ_KEY;
        if ((key = zdbLoadStringObject(&zdb)) == nullptr) goto eoferr;
        zdbstate.key = key;
        zdbstate.keys++;
        zdbstate.doing = ZDB_CHECK_DOING_READ_OBJECT_VALUE;
        int error = 0;
        // An empty value comes back as null with ZDB_LOAD_ERR_EMPTY_KEY. The key still counts and
        // the check goes on; any other null is treated as truncation.
        if ((val = zdbLoadObject(type, &zdb, (sds)key->ptr, &error)) == nullptr && error != ZDB_LOAD_ERR_EMPTY_KEY)
            goto eoferr;
        if (expiretime != -1) {
            zdbstate.expires++;
            // now is read once at the start, so keys count as already expired relative to when the
            // check began.
            if (expiretime < now) zdbstate.already_expired++;
        }
        decrRefCount(key);
        if (val) decrRefCount(val);
        zdbstate.key = nullptr;
        zdbstate.key_type = -1;
        expiretime = -1;
    }
    if (closefile) fclose(fp);
    return 0;

// Every read failure lands here. It prints the EOF message, then falls through to err to close the
// file and return 1.
eoferr:
    zdbCheckError("Unexpected EOF reading ZDB file");
err:
    if (closefile) fclose(fp);
    return 1;
}

/* The whole check with its report: 0 when the file is sound, else 1. */
static int zdbCheckWithReport(const char *filename, FILE *fp) {
    // Prepares the global state the loader reads: the shared objects, a zero loading event
    // interval and full payload sanitizing. It also sets zdbCheckErrorHook so that any corruption
    // the loader finds is reported and ends the process.
    if (shared.ok == nullptr) createSharedObjects();
    server.loading_process_events_interval_bytes = 0;
    server.sanitize_dump_payload = SANITIZE_DUMP_YES;
    zdbCheckErrorHook = zdbCheckLoaderError;
    memset(&zdbstate, 0, sizeof(zdbstate));
    zdbstate.key_type = -1;

    zdbCheckInfo("Checking ZDB file %s", filename);
    zdbCheckSetupSignals();
    int retval = zolva_check_zdb(filename, fp);
    if (retval == 0) {
        zdbCheckInfo("\\o/ ZDB looks OK! \\o/");
        zdbShowGenericInfo();
    }
    // Detaches the stream and the hook. Later messages then show offset 0, and later loader errors
    // no longer go through the checker.
    zdbstate.stream = nullptr;
    zdbCheckErrorHook = nullptr;
    fflush(stdout);
    return retval;
}

// Without fp, argv must be exactly the program name and one file name. With fp, the last argument
// only names the file in the report, since zolva_check_aof_main passes its own argv, whose last
// entry is the file.
int zolva_check_zdb_main(int argc, char **argv, FILE *fp) {
    const char *filename;
    if (fp == nullptr) {
        if (argc != 2) {
            fprintf(stderr, "Usage: %s <zdb-file-name>\n", argv[0]);
            exit(1);
        }
        filename = argv[1];
    } else {
        filename = argv[argc - 1];
    }
    int retval = zdbCheckWithReport(filename, fp);
    // Only the embedded path returns, because its caller goes on to check the command tail.
    if (fp) return retval == 0 ? 0 : -1;
    exit(retval);
}

void zdbCheckThenExit(const char *filename) {
    int retval = zdbCheckWithReport(filename, nullptr);
    /* Some failures are no damage of the file (a duplicate key, a module
     * type nobody loaded): the load failed all the same, and a server that
     * could not load its data must not end as if all went well. */
    if (retval == 0) serverLog(LL_WARNING, "Terminating server after zdb file reading failure.");
    exit(retval == 0 ? 1 : retval);
}

/* ------------------------------------------------------------------------ */
/* Append-only checker                                                      */
/* ------------------------------------------------------------------------ */

namespace {

// Start offset of the element being read, printed in hex at the head of each error. readLong and
// readBytes set it before every read.
off_t aof_epos;
// Counts the CR LF pairs consumed, starting from 1, so it gives the line reached.
long long aof_line = 1;
// Holds the error message. process prints it, and checks that it is empty before writing the
// end-of-file error, so an earlier error is kept.
char aof_error[1024];

// Writes the offset prefix first and appends the message only when the prefix fit, so a long
// message is cut instead of overflowing aof_error.
#define AOF_CHECK_ERROR(...)                                                                      \
    do {                                                                                          \
        int _n = snprintf(aof_error, sizeof(aof_error), "0x%16llx: ", (unsigned long long)aof_epos); \
        if (_n > 0 && _n < (int)sizeof(aof_error))                                                 \
            snprintf(aof_error + _n, sizeof(aof_error) - _n, __VA_ARGS__);                        \
    } while (0)

// Compares two bytes. On a mismatch it records an error that shows both bytes in hex.
int consumeNewline(const char *buf) {
    if (strncmp(buf, "\r\n", 2) != 0) {
        AOF_CHECK_ERROR("Expected \\r\\n, got: %02x%02x", (unsigned char)buf[0], (unsigned char)buf[1]);
        return 0;
    }
    aof_line++;
    return 1;
}

// Reads one header line such as "*3\r\n" or "$5\r\n". The prefix must match, strtol takes the
// digits, and eptr must then point at CR LF. For "*3\r\n", *target becomes 3.
int readLong(FILE *fp, char prefix, long *target) {
    char buf[128], *eptr;
    aof_epos = ftello(fp);
    // Zeroing buf means a short line leaves NUL bytes, not stale data, for consumeNewline to
    // compare.
    memset(buf, 0, sizeof(buf));
    if (fgets(buf, sizeof(buf), fp) == nullptr) return 0;
    if (buf[0] != prefix) {
        AOF_CHECK_ERROR("Expected prefix '%c', got: '%c'", prefix, buf[0]);
        return 0;
    }
    errno = 0;
    *target = strtol(buf + 1, &eptr, 10);
    return consumeNewline(eptr);
}

/* Reads (and drops) the n bytes of an argument plus its CR LF, keeping its
 * first bytes in head (NUL-terminated), without trusting n for any
 * allocation. */
int readBytes(FILE *fp, long length, char *head, size_t headsize) {
    // Reads in chunks of at most 16384 bytes, so a huge declared length never sizes a buffer. A
    // short fread ends the loop, and the count mismatch is reported.
    aof_epos = ftello(fp);
    char chunk[16384];
    char last[2] = {0, 0};
    long real = 0;
    size_t kept = 0;
    while (real < length) {
        size_t want = (size_t)(length - real) < sizeof(chunk) ? (size_t)(length - real) : sizeof(chunk);
        size_t got = fread(chunk, 1, want, fp);
        // Copies at most headsize - 1 bytes from the start of the argument into head, which leaves
        // room for the NUL.
        if (kept + 1 < headsize) {
            size_t k = got < headsize - 1 - kept ? got : headsize - 1 - kept;
            memcpy(head + kept, chunk, k);
            kept += k;
        }
        // last keeps the final two bytes seen so far across chunks; a 1-byte chunk shifts the
        // previous last byte down. For "foo\r\n" read in one chunk, last is CR LF.
        if (got >= 2) {
            last[0] = chunk[got - 2];
            last[1] = chunk[got - 1];
        } else if (got == 1) {
            last[0] = last[1];
            last[1] = chunk[0];
        }
        real += (long)got;
        if (got < want) break;
    }
    head[kept] = '\0';
    if (real != length) {
        AOF_CHECK_ERROR("Expected to read %ld bytes, got %ld bytes", length, real);
        return 0;
    }
    // The length passed in includes the trailing CR LF, so the last two bytes read must be that
    // pair.
    return consumeNewline(last);
}

/* *len is the argument's length (without its CR LF). */
int readString(FILE *fp, char *head, size_t headsize, long *len) {
    if (!readLong(fp, '$', len)) return 0;
    // Rejects negative lengths and any length where adding 2 for the CR LF would overflow long.
    // For "$3\r\nfoo\r\n", len is 3 and 5 bytes are read.
    if (*len < 0 || *len > LONG_MAX - 2) {
        AOF_CHECK_ERROR("Invalid argument length: %ld", *len);
        return 0;
    }
    return readBytes(fp, *len + 2, head, headsize);
}

// Walks commands from the current position and returns the offset up to which the file is whole.
// pos moves to each new command start only outside a transaction. So commands ending at 100,
// followed by MULTI, a SET and a cut, give 100.
off_t process(FILE *fp) {
    long argc;
    off_t pos = ftello(fp);
    int multi = 0;
    // Only the first 15 bytes of each argument are kept, which is enough to compare the command
    // name with MULTI and EXEC.
    char head[16];

    for (;;) {
        if (!multi) pos = ftello(fp);
        if (!readLong(fp, '*', &argc)) break;
        long i;
        for (i = 0; i < argc; i++) {
            long len;
            if (!readString(fp, head, sizeof(head), &len)) break;
            if (i == 0) {
                if (len == 5 && !strncasecmp(head, "multi", 5)) {
                    // multi counts open transactions. A second MULTI before EXEC is an error. An
                    // EXEC without MULTI takes multi to -1, which is nonzero and also an error.
                    if (multi++) {
                        AOF_CHECK_ERROR("Unexpected MULTI");
                        break;
                    }
                } else if (len == 4 && !strncasecmp(head, "exec", 4)) {
                    if (--multi) {
                        AOF_CHECK_ERROR("Unexpected EXEC");
                        break;
                    }
                }
            }
        }
        // A failed argument stops the whole walk and leaves pos at the last command start.
        if (i < argc) break;
    }

    // Reaching EOF inside an open transaction records no error by itself, so one is set to explain
    // why pos stopped before MULTI.
    if (feof(fp) && multi && strlen(aof_error) == 0) AOF_CHECK_ERROR("Reached EOF before reading EXEC for MULTI");
    if (strlen(aof_error) > 0) printf("%s\n", aof_error);
    return pos;
}

}  // namespace

// Checks an append-only file and, with --fix, truncates it. An optional zdb preamble is checked
// first. Then process walks the commands, and everything past the offset it returns is the damaged
// tail.
void zolva_check_aof_main(int argc, char **argv) {
    const char *filename;
    int fix = 0;

    if (argc < 2) {
        printf("Usage: %s [--fix] <file.aof>\n", argv[0]);
        exit(1);
    } else if (argc == 2) {
        filename = argv[1];
    } else if (argc == 3) {
        if (strcmp(argv[1], "--fix") != 0) {
            printf("Invalid argument: %s\n", argv[1]);
            exit(1);
        }
        filename = argv[2];
        fix = 1;
    } else {
        printf("Invalid arguments\n");
        exit(1);
    }

    // Opened for reading and writing, because --fix truncates through this same descriptor.
    FILE *fp = fopen(filename, "r+");
    if (fp == nullptr) {
        printf("Cannot open file: %s\n", filename);
        exit(1);
    }
    struct stat sb;
    if (fstat(fileno(fp), &sb) == -1) {
        printf("Cannot stat file: %s\n", filename);
        exit(1);
    }
    off_t size = sb.st_size;
    if (size == 0) {
        printf("Empty file: %s\n", filename);
        exit(1);
    }

    int has_preamble = 0;
    char sig[5];
    // Only the first 5 bytes are compared with the signature, and the file must have at least 8
    // bytes. The stream is rewound either way, so the checks start at offset 0.
    if (size >= 8 && fread(sig, sizeof(sig), 1, fp) == 1 && memcmp(sig, "ZOLVA", sizeof(sig)) == 0)
        has_preamble = 1;
    rewind(fp);
    if (has_preamble) {
        printf("The AOF appears to start with an ZDB preamble.\nChecking the ZDB preamble to start:\n");
        // The zdb checker reads from the same stream and leaves it just after the preamble, where
        // process continues.
        if (zolva_check_zdb_main(argc, argv, fp) != 0) {
            printf("ZDB preamble of AOF file is not sane, aborting.\n");
            exit(1);
        }
        printf("ZDB preamble is OK, proceeding with AOF tail...\n");
    }

    off_t pos = process(fp);
    // diff is the number of bytes past the last whole command; 0 means the file ends exactly on a
    // command boundary.
    off_t diff = size - pos;
    printf("AOF analyzed: size=%lld, ok_up_to=%lld, ok_up_to_line=%lld, diff=%lld\n", (long long)size,
           (long long)pos, aof_line, (long long)diff);
    if (diff <= 0) {
        printf("AOF is valid\n");
        exit(0);
    }
    if (!fix) {
        printf("AOF is not valid. Use the --fix option to try fixing it.\n");
        exit(1);
    }
    printf("This will shrink the AOF from %lld bytes, with %lld bytes, to %lld bytes\n", (long long)size,
           (long long)diff, (long long)pos);
    printf("Continue? [y/N]: ");
    fflush(stdout);
    char buf[2];
    // Only an answer that starts with y or Y goes on. buf has room for one character plus its NUL.
    if (fgets(buf, sizeof(buf), stdin) == nullptr || (buf[0] != 'y' && buf[0] != 'Y')) {
        printf("Aborting...\n");
        exit(1);
    }
    // Cuts the file at pos, dropping everything from the first incomplete or invalid command
    // onward.
    if (ftruncate(fileno(fp), pos) == -1) {
        printf("Failed to truncate AOF\n");
        exit(1);
    }
    printf("Successfully truncated AOF\n");
    exit(0);
}
