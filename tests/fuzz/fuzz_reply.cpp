/* The client library's reply reader (protocol versions 2 and 3), fed in
 * input-chosen pieces. Checks: the replies and the error do not depend on
 * the cuts; every reply encoded again parses back to the same tree. */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "fuzz.h"
#include "rivuver.h"
#include "rivuver_read.h"

namespace {

/* A canonical text of a reply tree; equal texts mean equal trees. */
void describe(const zolvaReply *r, std::string &out) {
    out += std::to_string(r->type) + "(";
    switch (r->type) {
    case ZOLVA_REPLY_INTEGER:
    case ZOLVA_REPLY_BOOL: out += std::to_string(r->integer); break;
    case ZOLVA_REPLY_DOUBLE:
        out += std::isnan(r->dval) ? std::string("nan") : std::to_string(r->dval);
        out.append(r->str, r->len);
        break;
    case ZOLVA_REPLY_NIL: break;
    case ZOLVA_REPLY_VERB: out.append(r->vtype, 3); [[fallthrough]];
    case ZOLVA_REPLY_STRING:
    case ZOLVA_REPLY_STATUS:
    case ZOLVA_REPLY_ERROR:
        FUZZ_CHECK(r->str != nullptr && r->str[r->len] == '\0');
        out += std::to_string(r->len) + ":";
        out.append(r->str, r->len);
        break;
    default:
        FUZZ_CHECK(r->type == ZOLVA_REPLY_ARRAY || r->type == ZOLVA_REPLY_MAP || r->type == ZOLVA_REPLY_SET ||
                   r->type == ZOLVA_REPLY_PUSH);
        if (r->type == ZOLVA_REPLY_MAP) FUZZ_CHECK(r->elements % 2 == 0);
        for (size_t i = 0; i < r->elements; i++) {
            FUZZ_CHECK(r->element[i] != nullptr);
            describe(r->element[i], out);
        }
    }
    out += ")";
}

/* The reply in the wire format (a line item keeps its own text). */
void encode(const zolvaReply *r, std::string &out) {
    auto line = [&](char type, const std::string &s) { out += type + s + "\r\n"; };
    switch (r->type) {
    case ZOLVA_REPLY_INTEGER: line(':', std::to_string(r->integer)); break;
    case ZOLVA_REPLY_BOOL: line('#', r->integer ? "t" : "f"); break;
    case ZOLVA_REPLY_DOUBLE: line(',', std::string(r->str, r->len)); break;
    case ZOLVA_REPLY_NIL: line('_', ""); break;
    case ZOLVA_REPLY_STATUS: line('+', std::string(r->str, r->len)); break;
    case ZOLVA_REPLY_ERROR: line('-', std::string(r->str, r->len)); break;
    case ZOLVA_REPLY_STRING: line('$', std::to_string(r->len) + "\r\n" + std::string(r->str, r->len)); break;
    case ZOLVA_REPLY_VERB:
        line('=', std::to_string(r->len + 4) + "\r\n" + std::string(r->vtype, 3) + ":" + std::string(r->str, r->len));
        break;
    default: {
        char type = r->type == ZOLVA_REPLY_ARRAY ? '*' : r->type == ZOLVA_REPLY_MAP ? '%' : r->type == ZOLVA_REPLY_SET ? '~' : '>';
        line(type, std::to_string(r->type == ZOLVA_REPLY_MAP ? r->elements / 2 : r->elements));
        for (size_t i = 0; i < r->elements; i++) encode(r->element[i], out);
    }
    }
}

struct Outcome {
    std::vector<std::string> replies;
    std::string encoded;
    int err = 0;
    bool operator==(const Outcome &o) const { return replies == o.replies && err == o.err; }
};

/* Reads every complete reply after each piece. */
Outcome read(const std::string &in, const std::vector<size_t> &cuts, bool keep_buffer) {
    Outcome out;
    zolvaReader *rd = zolvaReaderCreate();
    FUZZ_CHECK(rd != nullptr);
    if (keep_buffer) rd->maxbuf = 0;
    /* The element array of an aggregate is allocated at its announced size:
     * a few bytes from the server can ask for gigabytes under the default
     * limit. A lower one keeps the fuzzer within its memory. */
    rd->maxelements = 1 << 16;
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    size_t from = 0;
    for (size_t to : ends) {
        if (zolvaReaderFeed(rd, in.data() + from, to - from) != ZOLVA_OK) break;
        from = to;
        void *reply;
        int rc;
        while ((rc = zolvaReaderGetReply(rd, &reply)) == ZOLVA_OK && reply) {
            std::string d;
            describe(static_cast<zolvaReply *>(reply), d);
            out.replies.push_back(d);
            encode(static_cast<zolvaReply *>(reply), out.encoded);
            freeReplyObject(reply);
        }
        if (rc != ZOLVA_OK) break;
    }
    out.err = rd->err;
    if (rd->err) {
        FUZZ_CHECK(strlen(rd->errstr) > 0 && strlen(rd->errstr) < sizeof(rd->errstr));
        /* An error sticks. */
        void *reply = nullptr;
        FUZZ_CHECK(zolvaReaderFeed(rd, "+OK\r\n", 5) == ZOLVA_ERR);
        FUZZ_CHECK(zolvaReaderGetReply(rd, &reply) == ZOLVA_ERR && reply == nullptr);
    }
    zolvaReaderFree(rd);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    fuzz::Rng rng(in.u16());
    std::string stream = in.rest();

    std::vector<size_t> cuts;
    size_t ncuts = rng.below(10);
    for (size_t i = 0; i < ncuts && !stream.empty(); i++) cuts.push_back(rng.below(stream.size() + 1));
    std::sort(cuts.begin(), cuts.end());

    Outcome whole = read(stream, {}, false);
    Outcome split = read(stream, cuts, rng.below(2));
    FUZZ_CHECK(split == whole);
    if (stream.size() < 256) {
        std::vector<size_t> bytewise;
        for (size_t k = 1; k < stream.size(); k++) bytewise.push_back(k);
        FUZZ_CHECK(read(stream, bytewise, false) == whole);
    }

    /* What was read, written out again, reads back the same. */
    Outcome again = read(whole.encoded, {}, false);
    FUZZ_CHECK(again.err == 0);
    FUZZ_CHECK(again.replies == whole.replies);
    return 0;
}
