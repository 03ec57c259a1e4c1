/* The snapshot loader's LZF decoder (`zdbLzfDecompress`) on compressed bytes
 * from a file: the same result as the library's decoder on every input,
 * whatever the output room, and never a byte read or written outside its
 * buffers (both buffers have the exact size, so the sanitizers see any
 * stray access). Input: a mode byte, two bytes of output room, then either
 * the compressed stream (mode even) or plain data that is first compressed
 * by the library and then decoded back to itself (mode odd). */
#include <lzf.h>

#include <string>
#include <vector>

#include "fuzz.h"
#include "persist/zdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    const uint8_t mode = in.byte();
    const size_t room = in.u16();
    std::string body = in.rest();

    if (mode & 1) {
        if (body.empty()) return 0;
        std::vector<unsigned char> comp(body.size() + body.size() / 16 + 64);
        size_t clen = lzf_compress(body.data(), (unsigned)body.size(), comp.data(), (unsigned)comp.size());
        if (clen == 0) return 0;
        std::vector<unsigned char> out(body.size());
        FUZZ_CHECK(zdbLzfDecompress(comp.data(), clen, out.data(), out.size()) == body.size());
        FUZZ_CHECK(memcmp(out.data(), body.data(), body.size()) == 0);
        body.assign(reinterpret_cast<char *>(comp.data()), clen);
    }

    /* Exact-size heap copies: a read past the input is a sanitizer report. */
    std::vector<unsigned char> src(body.begin(), body.end());
    std::vector<unsigned char> ours(room), theirs(room);
    const unsigned char *ip = src.empty() ? nullptr : src.data();
    size_t got = zdbLzfDecompress(ip, src.size(), ours.data(), room);
    size_t want = src.empty() ? 0 : lzf_decompress(ip, (unsigned)src.size(), theirs.data(), (unsigned)room);
    FUZZ_CHECK(got == want);
    if (got) FUZZ_CHECK(memcmp(ours.data(), theirs.data(), got) == 0);
    return 0;
}
