/* sdssplitargs (inline requests, configuration lines) and the escaping of
 * sdscatrepr (log lines, CLIENT LIST, MONITOR). Checks: an accepted line's
 * arguments, each escaped with sdscatrepr and joined by spaces, split back
 * to the same arguments; escaped text is printable ASCII; sdssplitlen and
 * sdsjoinsds are inverses. */
#include <string>
#include <vector>

#include "base/sds.h"
#include "fuzz.h"

namespace {

std::vector<std::string> split(const std::string &line, bool &ok) {
    int argc = 0;
    sds *argv = sdssplitargs(line.c_str(), &argc);
    std::vector<std::string> out;
    ok = argv != nullptr;
    if (!argv) return out;
    FUZZ_CHECK(argc >= 0);
    for (int i = 0; i < argc; i++) out.emplace_back(argv[i], sdslen(argv[i]));
    sdsfreesplitres(argv, argc);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    /* The parser reads a C string, as the callers hand it. */
    std::string line = input.substr(0, input.find('\0'));
    bool ok;
    std::vector<std::string> args = split(line, ok);
    if (ok) {
        sds joined = sdsempty();
        for (size_t i = 0; i < args.size(); i++) {
            if (i) joined = sdscatlen(joined, " ", 1);
            size_t from = sdslen(joined);
            joined = sdscatrepr(joined, args[i].data(), args[i].size());
            for (size_t j = from; j < sdslen(joined); j++)
                FUZZ_CHECK(joined[j] >= 0x20 && joined[j] < 0x7f);
        }
        bool again_ok;
        std::vector<std::string> again = split(std::string(joined, sdslen(joined)), again_ok);
        FUZZ_CHECK(again_ok);
        FUZZ_CHECK(again == args);
        sdsfree(joined);
    }

    /* The whole input escaped at once: long runs of bytes that expand four
     * times must not overrun anything. */
    sds repr = sdscatrepr(sdsempty(), input.data(), input.size());
    FUZZ_CHECK(sdslen(repr) >= input.size() + 2);
    FUZZ_CHECK(repr[0] == '"' && repr[sdslen(repr) - 1] == '"');
    bool repr_ok;
    std::vector<std::string> back = split(std::string(repr, sdslen(repr)), repr_ok);
    FUZZ_CHECK(repr_ok && back.size() == 1 && back[0] == input);
    sdsfree(repr);

    /* Cut at a separator taken from the input, then glued again. */
    if (size >= 2) {
        size_t seplen = 1 + data[0] % 3;
        if (seplen < size) {
            std::string sep = input.substr(1, seplen);
            std::string text = input.substr(1 + seplen);
            int count = 0;
            sds *parts = sdssplitlen(text.data(), static_cast<ssize_t>(text.size()), sep.data(),
                                     static_cast<int>(sep.size()), &count);
            FUZZ_CHECK(parts != nullptr || count == 0);
            if (parts) {
                sds glued = sdsjoinsds(parts, count, sep.data(), sep.size());
                FUZZ_CHECK(std::string(glued, sdslen(glued)) == text);
                sdsfree(glued);
                sdsfreesplitres(parts, count);
            }
        }
    }
    return 0;
}
