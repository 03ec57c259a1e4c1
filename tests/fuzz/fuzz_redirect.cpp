/* The client library's reading of a cluster redirection (the text of an
 * error reply from any server). Checks: a redirection names a slot below
 * 16384, a port from 1 to 65535 and a non-empty, terminated host taken
 * from the text; anything else is "no redirection". */
#include <string>

#include "fuzz.h"
#include "rivuver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    zolvaReply r{};
    r.type = ZOLVA_REPLY_ERROR;
    r.str = text.data();
    r.len = text.size();
    zolvaRedirect to;
    int kind = zolvaParseRedirect(&r, &to);
    FUZZ_CHECK(kind == to.kind);
    if (kind == ZOLVA_REDIRECT_NONE) return 0;
    FUZZ_CHECK(kind == ZOLVA_REDIRECT_MOVED || kind == ZOLVA_REDIRECT_ASK);
    FUZZ_CHECK(to.slot >= 0 && to.slot < 16384);
    FUZZ_CHECK(to.port >= 1 && to.port <= 65535);
    size_t hostlen = strnlen(to.host, sizeof(to.host));
    FUZZ_CHECK(hostlen > 0 && hostlen < sizeof(to.host));
    FUZZ_CHECK(text.find(std::string(to.host) + ":") != std::string::npos);
    return 0;
}
