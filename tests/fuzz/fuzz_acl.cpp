/* The ACL file: its line reader and every rule a line may hold (users,
 * passwords and hashes, key and channel patterns, commands, subcommands and
 * categories, flags). The input is the file.
 * Checks: a file that is refused changes no user (the users saved before
 * and after are the same bytes); a file that loads saves to a file that
 * loads again, and saves to the same bytes, so ACL SAVE never writes what
 * ACL LOAD or the next start-up would refuse or read differently. */
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "acl/acl.h"
#include "base/adlist.h"
#include "base/sds.h"
#include "core/config.h"
#include "core/server.h"
#include "fuzz.h"

namespace {

std::string dir() {
    static std::string d = [] {
        const char *shm = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(shm) + "/zolva-fuzz-acl-" + std::to_string(getpid());
    }();
    return d;
}

void setUp() {
    static bool done = false;
    if (done) return;
    initServerConfig(); /* the command table the rules name */
    ACLInit();
    server.clients = listCreate(); /* replacing users looks for their clients */
    server.verbosity = LL_WARNING + 1;
    done = true;
}

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

/* The users as ACL SAVE writes them. */
std::string saved() {
    std::string path = dir() + ".saved";
    FUZZ_CHECK(ACLSaveToFile(path.c_str()) == C_OK);
    std::string text = readFile(path);
    unlink(path.c_str());
    return text;
}

/* Loads text as the ACL file; whether it was taken. */
bool load(const std::string &text) {
    std::string path = dir() + ".in";
    writeFile(path, text);
    sds errors = ACLLoadFromFile(path.c_str());
    unlink(path.c_str());
    if (!errors) return true;
    sdsfree(errors);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setUp();
    /* Every input starts from the users of an empty file: the default one. */
    FUZZ_CHECK(load(""));
    std::string before = saved();

    std::string text(reinterpret_cast<const char *>(data), size);
    if (!load(text)) {
        FUZZ_CHECK(saved() == before);
        return 0;
    }
    std::string first = saved();
    FUZZ_CHECK(load(first));
    FUZZ_CHECK(saved() == first);
    return 0;
}
