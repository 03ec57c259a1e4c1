/* What a replica reads from its master before the stream: the reply to
 * PSYNC, the line announcing the payload ("$<count>" or "$EOF:<mark>"), and
 * the window that finds the end mark of a streamed payload (replica.h).
 * The first byte picks the parser, the rest is the master's bytes.
 * Checks: each parser against a model written from the format; an accepted
 * id, offset or length prints back as the line it came from; the end mark is
 * found exactly when the stream so far ends with it, whatever the cuts. */
#include <climits>
#include <string>

#include "fuzz.h"
#include "replication/replica.h"

namespace {

bool startsWith(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }

/* The canonical decimal form of a value in [0, LLONG_MAX]. */
bool isOffset(const std::string &s) {
    if (s.empty() || s.size() > 19) return false;
    if (s == "0") return true;
    if (s[0] < '1' || s[0] > '9') return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return s.size() < 19 || s <= "9223372036854775807";
}

void checkPsyncReply(const std::string &line) {
    replicaPsyncReply r;
    replicaParsePsyncReply(line.data(), line.size(), &r);
    FUZZ_CHECK(r.replid[REPLICA_RUN_ID_SIZE] == '\0');

    if (line.empty()) {
        FUZZ_CHECK(r.kind == PSYNC_REPLY_EMPTY);
    } else if (startsWith(line, "+FULLRESYNC")) {
        const size_t idpos = 12, offpos = idpos + REPLICA_RUN_ID_SIZE + 1;
        bool valid = line.size() > offpos && line[11] == ' ' && line[offpos - 1] == ' ' &&
                     line.find(' ', idpos) == offpos - 1 && isOffset(line.substr(offpos));
        FUZZ_CHECK(r.kind == (valid ? PSYNC_REPLY_FULLRESYNC : PSYNC_REPLY_FULLRESYNC_BAD));
        if (valid) {
            FUZZ_CHECK(r.has_replid && r.offset >= 0);
            FUZZ_CHECK(std::string("+FULLRESYNC ") + std::string(r.replid, REPLICA_RUN_ID_SIZE) + " " +
                           std::to_string(r.offset) ==
                       line);
        }
    } else if (startsWith(line, "+CONTINUE")) {
        FUZZ_CHECK(r.kind == PSYNC_REPLY_CONTINUE);
        bool with_id = line.size() == 10 + REPLICA_RUN_ID_SIZE && line[9] == ' ';
        FUZZ_CHECK(r.has_replid == with_id);
        if (with_id) FUZZ_CHECK(std::string(r.replid, REPLICA_RUN_ID_SIZE) == line.substr(10));
    } else if (startsWith(line, "-NOMASTERLINK") || startsWith(line, "-LOADING")) {
        FUZZ_CHECK(r.kind == PSYNC_REPLY_TRY_LATER);
    } else {
        FUZZ_CHECK(r.kind == (startsWith(line, "-ERR") ? PSYNC_REPLY_ERR : PSYNC_REPLY_UNEXPECTED));
    }
    if (r.kind != PSYNC_REPLY_FULLRESYNC && r.kind != PSYNC_REPLY_CONTINUE) FUZZ_CHECK(!r.has_replid);
}

void checkBulkLine(const std::string &line) {
    replicaBulkLine b;
    replicaParseBulkLine(line.data(), line.size(), &b);
    if (line.empty()) {
        FUZZ_CHECK(b.kind == BULK_LINE_KEEPALIVE);
    } else if (line[0] == '-') {
        FUZZ_CHECK(b.kind == BULK_LINE_ERROR);
    } else if (line[0] != '$') {
        FUZZ_CHECK(b.kind == BULK_LINE_NOT_BULK);
    } else if (startsWith(line, "$EOF:") && line.size() >= 5 + REPLICA_RUN_ID_SIZE) {
        FUZZ_CHECK(b.kind == BULK_LINE_EOF_MARK);
        FUZZ_CHECK(std::string(b.eofmark, REPLICA_RUN_ID_SIZE) == line.substr(5, REPLICA_RUN_ID_SIZE));
    } else if (isOffset(line.substr(1))) {
        FUZZ_CHECK(b.kind == BULK_LINE_SIZE);
        FUZZ_CHECK("$" + std::to_string(b.size) == line);
    } else {
        FUZZ_CHECK(b.kind == BULK_LINE_BAD_COUNT);
    }
}

/* A mark, then a stream fed in input-chosen pieces. */
void checkEofWindow(const std::string &data, uint64_t seed) {
    std::string mark = data.substr(0, REPLICA_RUN_ID_SIZE);
    mark.resize(REPLICA_RUN_ID_SIZE, 'x');
    const std::string stream = data.size() > REPLICA_RUN_ID_SIZE ? data.substr(REPLICA_RUN_ID_SIZE) : "";

    replicaEofWindow w;
    replicaEofWindowReset(&w);
    FUZZ_CHECK(!replicaEofWindowMatches(&w, mark.data()));
    fuzz::Rng rng(seed);
    size_t pos = 0;
    while (pos < stream.size()) {
        size_t n = 1 + rng.below(rng.below(4) == 0 ? stream.size() - pos : 64);
        if (n > stream.size() - pos) n = stream.size() - pos;
        replicaEofWindowFeed(&w, stream.data() + pos, n);
        pos += n;
        bool ends = pos >= REPLICA_RUN_ID_SIZE &&
                    stream.compare(pos - REPLICA_RUN_ID_SIZE, REPLICA_RUN_ID_SIZE, mark) == 0;
        FUZZ_CHECK(w.seen == pos);
        FUZZ_CHECK(replicaEofWindowMatches(&w, mark.data()) == ends);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0: checkPsyncReply(rest); break;
    case 1: checkBulkLine(rest); break;
    case 2: checkEofWindow(rest, size * 31 + data[0]); break;
    }
    return 0;
}
