/* Deep validation of a ziplist blob from outside (a snapshot, RESTORE).
 * Checks: a blob the deep check accepts walks the same entries forwards and
 * backwards, reports its length and size, survives every mutation the list
 * code performs and still validates afterwards, with the contents a plain
 * vector model predicts; rebuilding it from its values gives the same
 * values. */
#include <string>
#include <vector>

#include "base/util.h"
#include "base/ziplist.h"
#include "base/zmalloc.h"
#include "fuzz.h"

namespace {

/* An entry as text: integers in decimal, the way the list commands see them. */
std::string entryText(unsigned char *p) {
    unsigned char *s;
    unsigned int len;
    long long v;
    FUZZ_CHECK(ziplistGet(p, &s, &len, &v));
    if (s) return std::string(reinterpret_cast<char *>(s), len);
    char buf[LONG_STR_SIZE];
    int n = ll2string(buf, sizeof(buf), v);
    return std::string(buf, n);
}

std::vector<std::string> forwards(unsigned char *zl) {
    std::vector<std::string> out;
    for (unsigned char *p = ziplistIndex(zl, 0); p; p = ziplistNext(zl, p)) out.push_back(entryText(p));
    return out;
}

std::vector<std::string> backwards(unsigned char *zl) {
    std::vector<std::string> out;
    for (unsigned char *p = ziplistIndex(zl, -1); p; p = ziplistPrev(zl, p)) out.push_back(entryText(p));
    return std::vector<std::string>(out.rbegin(), out.rend());
}

int countEntry(unsigned char *, void *userdata) {
    ++*static_cast<size_t *>(userdata);
    return 1;
}

/* Validates and walks zl, which must hold exactly `want`. */
void expectList(unsigned char *zl, const std::vector<std::string> &want) {
    size_t n = 0;
    FUZZ_CHECK(ziplistValidateIntegrity(zl, ziplistBlobLen(zl), 1, countEntry, &n));
    FUZZ_CHECK(n == want.size());
    FUZZ_CHECK(ziplistLen(zl) == want.size());
    FUZZ_CHECK(forwards(zl) == want);
    FUZZ_CHECK(backwards(zl) == want);
}

unsigned char *push(unsigned char *zl, const std::string &s, int where) {
    return ziplistPush(zl, reinterpret_cast<const unsigned char *>(s.data()), static_cast<unsigned>(s.size()), where);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    /* The blob in an allocation of exactly its size, as a loader makes it. */
    unsigned char *zl = static_cast<unsigned char *>(zmalloc(size ? size : 1));
    if (size) memcpy(zl, data, size);

    ziplistValidateIntegrity(zl, size, 0, nullptr, nullptr);
    size_t n = 0;
    if (!ziplistValidateIntegrity(zl, size, 1, countEntry, &n)) {
        zfree(zl);
        return 0;
    }
    FUZZ_CHECK(ziplistBlobLen(zl) == size);
    std::vector<std::string> model = forwards(zl);
    FUZZ_CHECK(model.size() == n);
    FUZZ_CHECK(ziplistLen(zl) == n);
    FUZZ_CHECK(backwards(zl) == model);

    /* Rebuilt from its values, the list holds the same values. */
    unsigned char *copy = ziplistNew();
    for (auto &v : model) copy = push(copy, v, ZIPLIST_TAIL);
    expectList(copy, model);
    for (size_t i = 0; i < model.size(); i++)
        FUZZ_CHECK(ziplistCompare(ziplistIndex(zl, static_cast<int>(i)),
                                  reinterpret_cast<const unsigned char *>(model[i].data()),
                                  static_cast<unsigned>(model[i].size())));
    zfree(copy);

    /* Mutations of the accepted blob: each keeps it valid and as predicted.
     * Lengths around 253/254 move the prevlen field between its two sizes,
     * which cascades through the following entries. */
    fuzz::Rng rng(size);
    const std::string values[] = {"", "x", std::string(253, 'a'), std::string(254, 'b'), "12345", "-1",
                                  std::string(70, 'c')};
    for (int round = 0; round < 6; round++) {
        const std::string &v = values[rng.below(sizeof(values) / sizeof(values[0]))];
        size_t at = rng.below(model.size() + 1);
        switch (rng.below(5)) {
        case 0:
            zl = push(zl, v, ZIPLIST_HEAD);
            model.insert(model.begin(), v);
            break;
        case 1: {
            unsigned char *p = ziplistIndex(zl, static_cast<int>(at));
            if (!p) p = zl + ziplistBlobLen(zl) - 1; /* the end marker: append */
            zl = ziplistInsert(zl, p, reinterpret_cast<const unsigned char *>(v.data()), static_cast<unsigned>(v.size()));
            model.insert(model.begin() + at, v);
            break;
        }
        case 2:
            if (at < model.size()) {
                unsigned char *p = ziplistIndex(zl, static_cast<int>(at));
                zl = ziplistDelete(zl, &p);
                model.erase(model.begin() + at);
            }
            break;
        case 3:
            if (at < model.size()) {
                unsigned char *p = ziplistIndex(zl, static_cast<int>(at));
                zl = ziplistReplace(zl, p, reinterpret_cast<const unsigned char *>(v.data()), static_cast<unsigned>(v.size()));
                model[at] = v;
            }
            break;
        case 4: {
            size_t num = rng.below(3);
            zl = ziplistDeleteRange(zl, static_cast<int>(at), static_cast<unsigned>(num));
            if (at < model.size()) model.erase(model.begin() + at, model.begin() + std::min(model.size(), at + num));
            break;
        }
        }
        expectList(zl, model);
    }
    zfree(zl);
    return 0;
}
