/* An integer set loaded from outside (a snapshot or DUMP payload carries the
 * block as is): validated the way a load validates it, then worked on by a
 * stream of adds and removes. Checks: a block that passes deep validation
 * reads back as strictly ascending elements of its width; after every step
 * the set holds what a std::set model holds, its width fits every element,
 * and its own block passes deep validation. */
#include <cstring>
#include <set>

#include "base/intset.h"
#include "base/zmalloc.h"
#include "fuzz.h"

namespace {

using Model = std::set<int64_t>;

/* The narrowest stored width that holds v. */
int widthOf(int64_t v) {
    if (v >= INT16_MIN && v <= INT16_MAX) return INTSET_ENC_INT16;
    if (v >= INT32_MIN && v <= INT32_MAX) return INTSET_ENC_INT32;
    return INTSET_ENC_INT64;
}

uint32_t encodingOf(const intset *is) {
    uint32_t enc;
    memcpy(&enc, is, sizeof(enc));
    return enc;
}

/* Elements in order equal to the model's; `full` also walks every element
 * with find and checks the block with the loader's own validation. */
void check(intset *is, const Model &model, bool full) {
    FUZZ_CHECK(intsetLen(is) == model.size());
    uint32_t enc = encodingOf(is);
    FUZZ_CHECK(enc == INTSET_ENC_INT16 || enc == INTSET_ENC_INT32 || enc == INTSET_ENC_INT64);
    FUZZ_CHECK(intsetBlobLen(is) == 8 + static_cast<size_t>(enc) * model.size());
    if (!full) return;
    uint32_t pos = 0;
    for (int64_t want : model) {
        int64_t got;
        FUZZ_CHECK(intsetGet(is, pos++, &got));
        FUZZ_CHECK(got == want);
        FUZZ_CHECK(widthOf(got) <= static_cast<int>(enc));
        FUZZ_CHECK(intsetFind(is, want));
    }
    int64_t unused;
    FUZZ_CHECK(!intsetGet(is, pos, &unused));
    if (!model.empty())
        FUZZ_CHECK(intsetValidateIntegrity(reinterpret_cast<const unsigned char *>(is), intsetBlobLen(is), 1));
}

/* A value of an input-chosen width, so that adds widen the set. */
int64_t valueFrom(fuzz::Input &in) {
    uint8_t kind = in.byte();
    uint64_t raw = in.u64();
    switch (kind % 4) {
    case 0: return static_cast<int8_t>(raw);
    case 1: return static_cast<int16_t>(raw);
    case 2: return static_cast<int32_t>(raw);
    default: return static_cast<int64_t>(raw);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    intset *is = nullptr;
    Model model;

    /* A stored block first, when the input starts with one. */
    if (in.byte() & 1) {
        std::string blob = in.bytes(in.u16());
        auto *p = reinterpret_cast<const unsigned char *>(blob.data());
        int deep = intsetValidateIntegrity(p, blob.size(), 1);
        int shallow = intsetValidateIntegrity(p, blob.size(), 0);
        FUZZ_CHECK(!deep || shallow);
        if (!deep) return 0;
        is = static_cast<intset *>(zmalloc(blob.size()));
        memcpy(is, blob.data(), blob.size());
        uint32_t enc = encodingOf(is);
        FUZZ_CHECK(intsetLen(is) > 0 && intsetBlobLen(is) == blob.size());
        int64_t prev = 0;
        for (uint32_t i = 0; i < intsetLen(is); i++) {
            int64_t v;
            FUZZ_CHECK(intsetGet(is, i, &v));
            FUZZ_CHECK(i == 0 || v > prev);
            FUZZ_CHECK(widthOf(v) <= static_cast<int>(enc));
            model.insert(v);
            prev = v;
        }
    } else {
        is = intsetNew();
    }
    check(is, model, true);

    int steps = 0;
    while (in.left() && steps++ < 500) {
        uint8_t op = in.byte();
        int64_t v = valueFrom(in);
        switch (op % 3) {
        case 0: {
            uint8_t added;
            is = intsetAdd(is, v, &added);
            FUZZ_CHECK(added == (model.insert(v).second ? 1 : 0));
            break;
        }
        case 1: {
            int removed;
            is = intsetRemove(is, v, &removed);
            FUZZ_CHECK(removed == static_cast<int>(model.erase(v)));
            break;
        }
        default:
            FUZZ_CHECK(intsetFind(is, v) == (model.count(v) ? 1 : 0));
            if (!model.empty()) FUZZ_CHECK(model.count(intsetRandom(is)) == 1);
            break;
        }
        /* Walking every element costs the set's size: every step while it
         * is small, every 16th otherwise, and at the end. */
        check(is, model, model.size() <= 64 || steps % 16 == 0);
    }
    check(is, model, true);
    zfree(is);
    return 0;
}
