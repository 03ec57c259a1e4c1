/* The command reader of append-only loading (aofReadCommand), on files from
 * outside. Checks: a command that is read is exactly the bytes it took, in
 * the one form the log is written in (re-encoded, they are the same bytes);
 * a clean end comes only at the end of the input; nothing read is sized by
 * a length the input cannot back (the sanitizers see any overreach). */
#include <cstdio>
#include <string>

#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/object.h"
#include "core/server.h"
#include "fuzz.h"
#include "persist/aof.h"

namespace {

void setUp() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    createSharedObjects();
    server.verbosity = LL_WARNING + 1;
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUp();
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    FILE *fp = fmemopen(input.data(), input.size(), "r");
    if (!fp) return 0;

    for (;;) {
        off_t start = ftello(fp);
        robj **argv;
        int argc;
        int rc = aofReadCommand(fp, (off_t)size, &argv, &argc);
        if (rc == AOF_READ_EOF) {
            FUZZ_CHECK(start == (off_t)size);
            break;
        }
        if (rc != AOF_READ_OK) {
            FUZZ_CHECK(argv == nullptr && argc == 0);
            break;
        }
        FUZZ_CHECK(argc >= 1);
        off_t end = ftello(fp);
        sds enc = catAppendOnlyGenericCommand(sdsempty(), argc, argv);
        FUZZ_CHECK(end - start == (off_t)sdslen(enc));
        FUZZ_CHECK(memcmp(input.data() + start, enc, sdslen(enc)) == 0);
        sdsfree(enc);
        for (int j = 0; j < argc; j++) decrRefCount(argv[j]);
        zfree(argv);
    }
    fclose(fp);
    return 0;
}
