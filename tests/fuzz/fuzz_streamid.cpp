/* Stream entry ids as clients write them (XADD, XRANGE, XREAD, XCLAIM, ...):
 * every parsing mode of streamGenericParseIDOrReply against a model of the
 * accepted forms, and the printed form of any parsed id read back to the
 * same id. Input: a mode byte, then the id text. */
#include <string>

#include "base/util.h"
#include "core/object.h"
#include "core/server.h"
#include "fuzz.h"
#include "types/t_stream.h"

namespace {

/* What string2ull takes for each half: the strict decimal form the other
 * numeric parsers share (checked by the numeric target), so here only the
 * split matters: "ms" or "ms-seq", each half non-empty and no NUL. */
bool parseHalf(const std::string &s, unsigned long long &v) { return !s.empty() && string2ull(s.c_str(), &v); }

bool model(const std::string &text, bool strict, uint64_t missing_seq, streamID &id) {
    if (text.size() > 127 || text.find('\0') != std::string::npos) return false;
    if (!strict && (text == "-" || text == "+")) {
        id = text == "-" ? streamID{0, 0} : streamID{UINT64_MAX, UINT64_MAX};
        return true;
    }
    size_t dash = text.find('-');
    unsigned long long ms, seq = missing_seq;
    if (!parseHalf(text.substr(0, dash), ms)) return false;
    if (dash != std::string::npos && !parseHalf(text.substr(dash + 1), seq)) return false;
    id = {ms, seq};
    return true;
}

/* String objects carry an access clock, which reads the configuration. */
void setUp() {
    static bool done = false;
    if (done) return;
    initServerConfig();
    done = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUp();
    fuzz::Input in(data, size);
    uint8_t mode = in.byte();
    const bool strict = mode & 1;
    const uint64_t missing_seq = (mode & 2) ? UINT64_MAX : 0;
    std::string text = in.rest();

    robj *o = createStringObject(text.data(), text.size());
    streamID got{}, want{};
    int rc = strict ? streamParseStrictIDOrReply(nullptr, o, &got, missing_seq)
                    : streamParseIDOrReply(nullptr, o, &got, missing_seq);
    bool ok = model(text, strict, missing_seq, want);
    FUZZ_CHECK((rc == C_OK) == ok);
    if (ok) FUZZ_CHECK(got.ms == want.ms && got.seq == want.seq);
    decrRefCount(o);

    /* The interval form: a leading "(" excludes the id and forbids "-"/"+". */
    robj *iv = createStringObject(text.data(), text.size());
    int exclude = -1;
    rc = streamParseIntervalIDOrReply(nullptr, iv, &got, &exclude, missing_seq);
    bool paren = text.size() > 1 && text[0] == '(';
    ok = paren ? model(text.substr(1), true, missing_seq, want) : model(text, false, missing_seq, want);
    FUZZ_CHECK((rc == C_OK) == ok);
    if (ok) FUZZ_CHECK(got.ms == want.ms && got.seq == want.seq && exclude == (paren ? 1 : 0));
    decrRefCount(iv);

    /* Any id prints as "ms-seq" and reads back as itself, strictly. */
    if (ok) {
        robj *printed = createObjectFromStreamID(&got);
        streamID back{};
        FUZZ_CHECK(streamParseStrictIDOrReply(nullptr, printed, &back, 0) == C_OK);
        FUZZ_CHECK(back.ms == got.ms && back.seq == got.seq);
        decrRefCount(printed);
    }
    return 0;
}
