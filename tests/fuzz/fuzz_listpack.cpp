/* Deep validation of listpack blobs from outside (a snapshot, RESTORE), both
 * as plain listpacks and as stream nodes. Checks: a blob the deep check
 * accepts walks the same entries forwards, backwards and by index, reports
 * its length, survives edits and still validates; a blob the stream check
 * accepts iterates as a node both ways with the same live entries, and
 * deleting them one by one frees the node. */
#include <string>
#include <vector>

#include "base/listpack.h"
#include "base/rax.h"
#include "base/zmalloc.h"
#include "core/object.h"
#include "core/server.h"
#include "fuzz.h"
#include "types/t_stream.h"

namespace {

std::string entryText(unsigned char *p) {
    unsigned char buf[LP_INTBUF_SIZE];
    int64_t len;
    unsigned char *s = lpGet(p, &len, buf);
    return std::string(reinterpret_cast<char *>(s), static_cast<size_t>(len));
}

std::vector<std::string> forwards(unsigned char *lp) {
    std::vector<std::string> out;
    for (unsigned char *p = lpFirst(lp); p; p = lpNext(lp, p)) out.push_back(entryText(p));
    return out;
}

std::vector<std::string> backwards(unsigned char *lp) {
    std::vector<std::string> out;
    for (unsigned char *p = lpLast(lp); p; p = lpPrev(lp, p)) out.push_back(entryText(p));
    return std::vector<std::string>(out.rbegin(), out.rend());
}

struct Entry {
    streamID id;
    std::vector<std::string> fields;
    bool operator==(const Entry &o) const {
        return id.ms == o.id.ms && id.seq == o.id.seq && fields == o.fields;
    }
};

std::vector<Entry> iterate(stream *s, int rev) {
    std::vector<Entry> out;
    streamIterator si;
    streamIteratorStart(&si, s, nullptr, nullptr, rev);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        Entry e{id, {}};
        while (numfields--) {
            unsigned char *f, *v;
            int64_t fl, vl;
            streamIteratorGetField(&si, &f, &v, &fl, &vl);
            e.fields.emplace_back(reinterpret_cast<char *>(f), static_cast<size_t>(fl));
            e.fields.emplace_back(reinterpret_cast<char *>(v), static_cast<size_t>(vl));
        }
        out.push_back(e);
    }
    streamIteratorStop(&si);
    return out;
}

/* A node accepted by the stream check, owned by a one-node stream. */
void checkStreamNode(unsigned char *lp) {
    stream *s = streamNew();
    unsigned char key[16] = {0};
    raxInsert(s->rax, key, sizeof(key), lp, nullptr);
    long long count;
    FUZZ_CHECK(lpGetIntegerValue(lpFirst(lp), &count));
    s->length = static_cast<uint64_t>(count);

    std::vector<Entry> fwd = iterate(s, 0);
    std::vector<Entry> rev = iterate(s, 1);
    FUZZ_CHECK(fwd.size() == s->length);
    FUZZ_CHECK(std::vector<Entry>(rev.rbegin(), rev.rend()) == fwd);

    /* Deleting live entries keeps the count; deleting them all frees the
     * node (a hostile node may hold IDs out of order, which a ranged delete
     * can miss). */
    uint64_t deleted = 0;
    for (const Entry &e : fwd) {
        streamID id = e.id;
        deleted += static_cast<uint64_t>(streamDeleteItem(s, &id));
    }
    FUZZ_CHECK(s->length == fwd.size() - deleted);
    if (s->length == 0) FUZZ_CHECK(raxSize(s->rax) == 0);
    FUZZ_CHECK(iterate(s, 0).size() == s->length);
    freeStream(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init = false;
    if (!init) {
        initServerConfig();
        createSharedObjects();
        init = true;
    }

    unsigned char *lp = static_cast<unsigned char *>(zmalloc(size ? size : 1));
    if (size) memcpy(lp, data, size);

    lpValidateIntegrity(lp, size, 0, nullptr, nullptr);
    if (!lpValidateIntegrity(lp, size, 1, nullptr, nullptr)) {
        FUZZ_CHECK(!streamValidateListpackIntegrity(lp, size, 1));
        zfree(lp);
        return 0;
    }
    FUZZ_CHECK(lpBytes(lp) == size);
    std::vector<std::string> model = forwards(lp);
    FUZZ_CHECK(backwards(lp) == model);
    FUZZ_CHECK(lpLength(lp) == model.size());
    for (size_t i = 0; i < model.size() && i < 64; i++) {
        FUZZ_CHECK(entryText(lpSeek(lp, static_cast<long>(i))) == model[i]);
        FUZZ_CHECK(entryText(lpSeek(lp, -1 - static_cast<long>(i))) == model[model.size() - 1 - i]);
    }

    if (streamValidateListpackIntegrity(lp, size, 1)) {
        unsigned char *node = static_cast<unsigned char *>(zmalloc(size));
        memcpy(node, lp, size);
        checkStreamNode(node); /* the stream owns and frees it */
    }

    /* Edits keep an accepted block valid, with the contents a vector predicts. */
    if (!model.empty()) {
        unsigned char *next = nullptr;
        lp = lpDelete(lp, lpFirst(lp), &next);
        model.erase(model.begin());
    }
    lp = lpAppend(lp, reinterpret_cast<const unsigned char *>("12345"), 5);
    model.push_back("12345");
    FUZZ_CHECK(lpValidateIntegrity(lp, lpBytes(lp), 1, nullptr, nullptr));
    FUZZ_CHECK(forwards(lp) == model);
    FUZZ_CHECK(backwards(lp) == model);
    lpFree(lp);
    return 0;
}
