/* A list value loaded from outside: ziplist blobs deep-validated one by one
 * and taken over as nodes (the way a stored list is loaded), then worked on
 * by a stream of list operations. Checks: after every step the quicklist
 * holds what a deque model holds, in both directions, and its node records
 * (counts, sizes, links, compression) are consistent. */
#include <deque>
#include <string>

#include "base/quicklist.h"
#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "fuzz.h"

namespace {

using Model = std::deque<std::string>;

std::string entryText(const quicklistEntry &e) {
    if (e.value) return std::string(reinterpret_cast<char *>(e.value), e.sz);
    char buf[LONG_STR_SIZE];
    return std::string(buf, ll2string(buf, sizeof(buf), e.longval));
}

int countEntry(unsigned char *, void *userdata) {
    ++*static_cast<size_t *>(userdata);
    return 1;
}

/* The node records after every step (cheap: no node is decompressed or
 * walked); with `contents`, each raw node's entries too, and the contents in
 * both directions. */
void check(quicklist *ql, const Model &model, bool contents = true) {
    FUZZ_CHECK(quicklistCount(ql) == model.size());
    unsigned long count = 0, len = 0;
    quicklistNode *prev = nullptr;
    for (quicklistNode *n = ql->head; n; prev = n, n = n->next) {
        FUZZ_CHECK(n->prev == prev);
        FUZZ_CHECK(n->count > 0);
        FUZZ_CHECK(n->encoding == QUICKLIST_NODE_ENCODING_RAW || n->encoding == QUICKLIST_NODE_ENCODING_LZF);
        if (n->encoding == QUICKLIST_NODE_ENCODING_RAW) {
            FUZZ_CHECK(n->sz == ziplistBlobLen(n->zl));
            size_t entries = 0;
            if (contents) {
                FUZZ_CHECK(ziplistValidateIntegrity(n->zl, n->sz, 1, countEntry, &entries));
                FUZZ_CHECK(entries == n->count);
            }
        }
        count += n->count;
        len++;
    }
    FUZZ_CHECK(ql->tail == prev);
    FUZZ_CHECK(count == ql->count && len == ql->len);
    if (!contents) return;

    for (int dir : {AL_START_HEAD, AL_START_TAIL}) {
        quicklistIter *it = quicklistGetIterator(ql, dir);
        quicklistEntry e;
        size_t i = 0;
        while (quicklistNext(it, &e)) {
            FUZZ_CHECK(i < model.size());
            FUZZ_CHECK(entryText(e) == model[dir == AL_START_HEAD ? i : model.size() - 1 - i]);
            i++;
        }
        quicklistReleaseIterator(it);
        FUZZ_CHECK(i == model.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    static const int fills[] = {-5, -4, -3, -2, -1, 1, 2, 3, 4, 8, 128};
    int fill = fills[in.byte() % (sizeof(fills) / sizeof(fills[0]))];
    int depth = in.byte() % 4;
    quicklist *ql = quicklistNew(fill, depth);
    Model model;

    int steps = 0;
    size_t bytes = 0; /* of the model's values, as of the last step */
    while (in.left() && steps++ < 200) {
        uint8_t op = in.byte();
        switch (op % 10) {
        case 0: { /* a stored node: validated, then taken over */
            std::string blob = in.bytes(in.u16());
            size_t n = 0;
            unsigned char *zl = static_cast<unsigned char *>(zmalloc(blob.size() ? blob.size() : 1));
            memcpy(zl, blob.data(), blob.size());
            if (!ziplistValidateIntegrity(zl, blob.size(), 1, countEntry, &n)) {
                zfree(zl);
                break;
            }
            for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) {
                unsigned char *s;
                unsigned int len;
                long long v;
                ziplistGet(p, &s, &len, &v);
                char buf[LONG_STR_SIZE];
                model.push_back(s ? std::string(reinterpret_cast<char *>(s), len)
                                  : std::string(buf, ll2string(buf, sizeof(buf), v)));
            }
            quicklistAppendZiplist(ql, zl);
            break;
        }
        case 1:
        case 2: { /* push; a length byte past 200 makes a long value, while
                   * the list is under 64 KB: every walk of a compressed
                   * list decompresses all of it */
            uint8_t l = in.byte();
            std::string v = l > 200 && bytes < 65536 ? std::string(static_cast<size_t>(l) * 40, static_cast<char>(l))
                                                     : in.bytes(l);
            if (op % 10 == 1) {
                quicklistPushHead(ql, v.data(), v.size());
                model.push_front(v);
            } else {
                quicklistPushTail(ql, v.data(), v.size());
                model.push_back(v);
            }
            break;
        }
        case 3:
        case 4: {
            unsigned char *s = nullptr;
            unsigned int len = 0;
            long long v = 0;
            int where = op % 10 == 3 ? QUICKLIST_HEAD : QUICKLIST_TAIL;
            int got = quicklistPop(ql, where, &s, &len, &v);
            FUZZ_CHECK(got == !model.empty());
            if (got) {
                char buf[LONG_STR_SIZE];
                std::string text = s ? std::string(reinterpret_cast<char *>(s), len) : std::string(buf, ll2string(buf, sizeof(buf), v));
                zfree(s);
                FUZZ_CHECK(text == (where == QUICKLIST_HEAD ? model.front() : model.back()));
                if (where == QUICKLIST_HEAD) model.pop_front();
                else model.pop_back();
            }
            break;
        }
        case 5: { /* delete a range, from either end */
            long start = static_cast<int8_t>(in.byte());
            long count = in.byte() % 8;
            long n = static_cast<long>(model.size());
            long from = start < 0 ? n + start : start;
            int done = quicklistDelRange(ql, start, count);
            if (count > 0 && from >= 0 && from < n) {
                FUZZ_CHECK(done == 1);
                model.erase(model.begin() + from, model.begin() + std::min(n, from + count));
            }
            break;
        }
        case 6: { /* replace by index */
            long idx = static_cast<int8_t>(in.byte());
            std::string v = in.bytes(in.byte() % 32);
            long n = static_cast<long>(model.size());
            long at = idx < 0 ? n + idx : idx;
            int found = quicklistReplaceAtIndex(ql, idx, v.data(), v.size());
            FUZZ_CHECK(found == (at >= 0 && at < n));
            if (found) model[at] = v;
            break;
        }
        case 7:
            quicklistRotate(ql);
            if (model.size() > 1) {
                model.push_front(model.back());
                model.pop_back();
            }
            break;
        case 8: { /* insert next to the element at an index */
            long idx = static_cast<int8_t>(in.byte());
            bool after = idx & 1;
            std::string v = in.bytes(in.byte() % 32);
            long n = static_cast<long>(model.size());
            long at = idx < 0 ? n + idx : idx;
            quicklistEntry e;
            if (quicklistIndex(ql, idx, &e)) {
                FUZZ_CHECK(at >= 0 && at < n);
                FUZZ_CHECK(entryText(e) == model[at]);
                if (after) quicklistInsertAfter(ql, &e, v.data(), v.size());
                else quicklistInsertBefore(ql, &e, v.data(), v.size());
                model.insert(model.begin() + at + (after ? 1 : 0), v);
            } else {
                FUZZ_CHECK(at < 0 || at >= n);
            }
            break;
        }
        case 9: { /* delete while iterating: every element equal to a value */
            std::string v = in.bytes(in.byte() % 4);
            quicklistIter *it = quicklistGetIterator(ql, (op & 16) ? AL_START_TAIL : AL_START_HEAD);
            quicklistEntry e;
            while (quicklistNext(it, &e))
                if (quicklistCompare(e.zi, reinterpret_cast<const unsigned char *>(v.data()), static_cast<int>(v.size())))
                    quicklistDelEntry(it, &e);
            quicklistReleaseIterator(it);
            /* The value encoded once as a stored entry; equality either way
             * round is the same (an integer entry only equals a string that
             * encodes as that integer, a string entry only the same bytes). */
            unsigned char *zl = ziplistPush(ziplistNew(), reinterpret_cast<const unsigned char *>(v.data()),
                                            static_cast<unsigned>(v.size()), ZIPLIST_TAIL);
            unsigned char *probe = ziplistIndex(zl, 0);
            for (auto i = model.begin(); i != model.end();) {
                bool eq = ziplistCompare(probe, reinterpret_cast<const unsigned char *>(i->data()),
                                         static_cast<unsigned>(i->size()));
                i = eq ? model.erase(i) : i + 1;
            }
            zfree(zl);
            break;
        }
        }
        /* Walking the whole list costs its size (and decompresses every
         * compressed node): the contents after every step while the list
         * is small, else every eighth step; the records are checked every
         * time, and the contents again at the end. */
        bytes = 0;
        for (auto &v : model) bytes += v.size();
        check(ql, model, bytes <= 4096 || steps % 8 == 0);
    }
    check(ql, model);

    quicklist *dup = quicklistDup(ql);
    check(dup, model);
    quicklistRelease(dup);
    quicklistRelease(ql);
    return 0;
}
