/* The request parser (inline and multi-bulk), fed through a client without a
 * socket in pieces cut at input-chosen places. Checks: the commands and the
 * error reply do not depend on the cuts, they agree with a plain one-pass
 * model of the request format, and every parsed command encoded again as a
 * multi-bulk request parses back to itself. */
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/sds.h"
#include "base/zmalloc.h"
#include "core/config.h"
#include "core/db.h"
#include "core/networking.h"
#include "core/object.h"
#include "core/server.h"
#include "fuzz.h"

namespace {

using Command = std::vector<std::string>;

struct Outcome {
    std::vector<Command> commands;
    std::string error; /* the error reply's text, empty when none */
    std::string reply; /* what the client would be sent */
    bool operator==(const Outcome &o) const { return commands == o.commands && reply == o.reply; }
};

std::string clientOutput(client *c) {
    std::string out(c->static_buf, c->buf_used);
    listIter li;
    listNode *ln;
    listRewind(c->reply_list, &li);
    while ((ln = listNext(&li))) {
        auto *b = static_cast<clientReplyBlock *>(listNodeValue(ln));
        if (b) out.append(b->buf, b->used);
    }
    return out;
}

/* processInputBuffer without running anything: each command is taken out.
 * After each parsed command the look-ahead runs as there, so the requests it
 * finds plain go through the parser's unchecked path. */
void drain(client *c, Outcome &out) {
    size_t prefetched_to = 0;
    while (c->qb_pos < sdslen(c->querybuf)) {
        if (c->flags & CLIENT_CLOSE_AFTER_REPLY) break;
        if (!c->request_kind)
            c->request_kind = c->querybuf[c->qb_pos] == '*' ? PROTO_REQ_MULTIBULK : PROTO_REQ_INLINE;
        int r = c->request_kind == PROTO_REQ_INLINE ? processInlineBuffer(c) : processMultibulkRequest(c);
        if (r != C_OK) break;
        if (c->argc && c->qb_pos >= prefetched_to && c->qb_pos < sdslen(c->querybuf))
            prefetched_to = prefetchPipelinedKeys(c);
        if (c->argc) {
            Command cmd;
            size_t bytes = 0;
            for (int j = 0; j < c->argc; j++) {
                sds s = static_cast<sds>(c->argv[j]->ptr);
                cmd.emplace_back(s, sdslen(s));
                bytes += sdslen(s);
            }
            FUZZ_CHECK(c->argv_bytes == bytes);
            out.commands.push_back(std::move(cmd));
        }
        resetClient(c);
    }
    if (c->qb_pos) {
        sdsrange(c->querybuf, c->qb_pos, -1);
        c->qb_pos = c->qb_plain_end = 0;
    }
}

Outcome parse(const std::string &in, const std::vector<size_t> &cuts, bool master) {
    client *c = createClient(nullptr);
    c->flags |= CLIENT_SCRIPT; /* collects replies without a connection */
    if (master) c->flags |= CLIENT_MASTER;
    Outcome out;
    size_t from = 0;
    for (size_t to : cuts) {
        c->querybuf = sdscatlen(c->querybuf, in.data() + from, to - from);
        from = to;
        drain(c, out);
    }
    c->querybuf = sdscatlen(c->querybuf, in.data() + from, in.size() - from);
    drain(c, out);
    out.reply = clientOutput(c);
    if (c->flags & CLIENT_PROTOCOL_ERROR) FUZZ_CHECK(c->flags & CLIENT_CLOSE_AFTER_REPLY);
    c->flags &= ~CLIENT_MASTER;
    freeClient(c);
    return out;
}

/* --- The model: the request format read in one pass over the whole input. */

constexpr size_t kInlineMax = 64 * 1024;

/* Strict decimal: "0", or an optional "-" then 1-9 then digits; in range. */
bool strictNumber(const std::string &s, long long &v) {
    size_t i = 0;
    bool neg = false;
    if (s.empty()) return false;
    if (s == "0") {
        v = 0;
        return true;
    }
    if (s[0] == '-') {
        neg = true;
        i = 1;
    }
    if (i >= s.size() || s[i] < '1' || s[i] > '9') return false;
    __int128 acc = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        acc = acc * 10 + (s[i] - '0');
        if (acc > (static_cast<__int128>(1) << 63)) return false;
    }
    if (neg) acc = -acc;
    if (acc > INT64_MAX || acc < INT64_MIN) return false;
    v = static_cast<long long>(acc);
    return true;
}

Outcome model(const std::string &in, bool auth_required, long long max_bulk, bool master) {
    Outcome out;
    size_t pos = 0, len = in.size();
    auto fail = [&](const std::string &msg) { out.error = msg; };
    while (pos < len && out.error.empty()) {
        if (in[pos] != '*') {
            size_t nl = in.find('\n', pos);
            if (nl == std::string::npos) {
                if (len - pos > kInlineMax) fail("Protocol error: too big inline request");
                break;
            }
            size_t end = nl;
            if (end > pos && in[end - 1] == '\r') end--;
            std::string line = in.substr(pos, end - pos);
            int argc;
            sds *argv = sdssplitargs(line.c_str(), &argc);
            if (!argv) {
                fail("Protocol error: unbalanced quotes in request");
                break;
            }
            if (master && end > pos) {
                sdsfreesplitres(argv, argc);
                out.error = "master";
                break;
            }
            Command cmd;
            for (int j = 0; j < argc; j++) cmd.emplace_back(argv[j], sdslen(argv[j]));
            sdsfreesplitres(argv, argc);
            if (!cmd.empty()) out.commands.push_back(cmd);
            pos = nl + 1;
            continue;
        }
        /* Returns false when the header line is not complete yet. */
        auto header = [&](const char *toobig, std::string &text) {
            size_t cr = in.find('\r', pos);
            if (cr == std::string::npos) {
                if (len - pos > kInlineMax) fail(toobig);
                return false;
            }
            if (cr + 2 > len) return false;
            text = in.substr(pos, cr - pos);
            pos = cr + 2; /* the byte after the CR is taken as the LF */
            return true;
        };
        std::string text;
        if (!header("Protocol error: too big mbulk count string", text)) break;
        long long count;
        if (!strictNumber(text.substr(1), count) || count > 1024 * 1024) {
            fail("Protocol error: invalid multibulk length");
            break;
        }
        if (count > 10 && auth_required) {
            fail("Protocol error: unauthenticated multibulk length");
            break;
        }
        if (count <= 0) continue;
        Command cmd;
        bool complete = true;
        for (long long i = 0; i < count; i++) {
            if (!header("Protocol error: too big bulk count string", text)) {
                complete = false;
                break;
            }
            if (text[0] != '$') {
                /* A control byte in the echo may be replaced or cut. */
                if (isprint(static_cast<unsigned char>(text[0])))
                    fail(std::string("Protocol error: expected '$', got '") + text[0] + "'");
                else
                    fail("expected?");
                break;
            }
            long long n;
            if (!strictNumber(text.substr(1), n) || n < 0 || (!master && n > max_bulk)) {
                fail("Protocol error: invalid bulk length");
                break;
            }
            if (n > 16384 && auth_required) {
                fail("Protocol error: unauthenticated bulk length");
                break;
            }
            if (len - pos < static_cast<size_t>(n) + 2) {
                complete = false;
                break;
            }
            cmd.push_back(in.substr(pos, n));
            pos += n + 2;
        }
        if (!out.error.empty() || !complete) break;
        out.commands.push_back(cmd);
    }
    return out;
}

std::string multibulk(const Command &cmd) {
    std::string s = "*" + std::to_string(cmd.size()) + "\r\n";
    for (auto &a : cmd) s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool init = false;
    if (!init) {
        initServerConfig();
        createSharedObjects();
        networkingInit();
        initDatabases(); /* the look-ahead prefetches keys of database 0 */
        server.verbosity = LL_WARNING;
        init = true;
    }
    fuzz::Input in(data, size);
    uint8_t flags = in.byte();
    fuzz::Rng rng(in.u16());
    std::string stream = in.rest();
    bool auth = flags & 1, master = flags & 2;
    /* A small limit brings the length checks within reach of short inputs. */
    long long max_bulk = (flags & 4) ? 16 : 512LL * 1024 * 1024;

    sdsfree(server.requirepass);
    server.requirepass = auth ? sdsnew("secret") : nullptr;
    long long saved_max_bulk = server.proto_max_bulk_len;
    server.proto_max_bulk_len = max_bulk;

    std::vector<size_t> cuts;
    size_t ncuts = rng.below(8);
    for (size_t i = 0; i < ncuts && !stream.empty(); i++) cuts.push_back(rng.below(stream.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    std::vector<size_t> bytewise;
    if (stream.size() < 512)
        for (size_t k = 1; k < stream.size(); k++) bytewise.push_back(k);

    Outcome whole = parse(stream, {}, master);
    Outcome split = parse(stream, cuts, master);
    FUZZ_CHECK(split == whole);
    if (!bytewise.empty()) FUZZ_CHECK(parse(stream, bytewise, master) == whole);

    Outcome want = model(stream, auth, max_bulk, master);
    FUZZ_CHECK(whole.commands == want.commands);
    if (want.error.empty() || want.error == "master") {
        FUZZ_CHECK(whole.reply.empty());
    } else if (want.error == "expected?") {
        FUZZ_CHECK(whole.reply.rfind("-ERR Protocol error: expected '$', got '", 0) == 0);
    } else {
        FUZZ_CHECK(whole.reply == "-ERR " + want.error + "\r\n");
    }

    /* Every command, encoded as a multi-bulk request, parses back to itself. */
    std::string again;
    for (auto &cmd : whole.commands) again += multibulk(cmd);
    server.proto_max_bulk_len = 512LL * 1024 * 1024;
    sdsfree(server.requirepass);
    server.requirepass = nullptr;
    Outcome back = parse(again, {}, false);
    FUZZ_CHECK(back.commands == whole.commands);
    FUZZ_CHECK(back.reply.empty());

    server.proto_max_bulk_len = saved_max_bulk;
    return 0;
}
