/* Corpus replay: runs every file named on the command line (or found in a
 * directory named there) through the target once. This is how the ordinary
 * test trees, built without libFuzzer, keep the corpora as regression tests. */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

static bool readFile(const std::string &path, std::string &out) {
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
    bool ok = !ferror(fp);
    fclose(fp);
    return ok;
}

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        if (std::filesystem::is_directory(argv[i], ec)) {
            for (auto &e : std::filesystem::directory_iterator(argv[i], ec))
                if (e.is_regular_file(ec)) files.push_back(e.path().string());
        } else {
            files.push_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "replay: no input found\n");
        return 1;
    }
    std::string data;
    for (auto &f : files) {
        if (!readFile(f, data)) {
            fprintf(stderr, "replay: cannot read %s\n", f.c_str());
            return 1;
        }
        /* Named before it runs, so a crash report says which input it was. */
        fprintf(stderr, "replay: %s\n", f.c_str());
        /* A private copy of exactly its size, so reads past it are caught. */
        std::vector<uint8_t> copy(data.begin(), data.end());
        LLVMFuzzerTestOneInput(copy.data(), copy.size());
    }
    printf("replay: %zu inputs passed\n", files.size());
    return 0;
}
