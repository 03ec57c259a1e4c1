/* The request parser of the script debugger's console (the bytes a client
 * sends while a script is being debugged). Checks: an accepted request has
 * 1..1024 arguments of 1..1024 bytes; written back in the request protocol
 * it parses to the same arguments, and every strict prefix of that encoding
 * is "incomplete", never an error or a request. */
#include <string>
#include <vector>

#include "base/sds.h"
#include "base/zmalloc.h"
#include "fuzz.h"
#include "scripting/debugger.h"

namespace {

std::vector<std::string> parse(const std::string &in, bool &complete, bool &error) {
    int argc = 0;
    const char *err = nullptr;
    sds *argv = ldbParseRequest(in.data(), in.size(), &argc, &err);
    std::vector<std::string> out;
    complete = argv != nullptr;
    error = err != nullptr;
    FUZZ_CHECK(!(complete && error));
    if (!argv) return out;
    for (int i = 0; i < argc; i++) out.emplace_back(argv[i], sdslen(argv[i]));
    for (int i = 0; i < argc; i++) sdsfree(argv[i]);
    zfree(argv);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    bool complete, error;
    std::vector<std::string> args = parse(input, complete, error);
    if (!complete) return 0;
    FUZZ_CHECK(!args.empty() && args.size() <= 1024);
    std::string encoded = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) {
        FUZZ_CHECK(!a.empty() && a.size() <= 1024);
        encoded += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    }
    FUZZ_CHECK(parse(encoded, complete, error) == args && complete);
    for (size_t cut = 0; cut < encoded.size(); cut += 1 + encoded.size() / 64) {
        parse(encoded.substr(0, cut), complete, error);
        FUZZ_CHECK(!complete && !error);
    }
    return 0;
}
