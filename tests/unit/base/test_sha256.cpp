/*
 * Checks the SHA-256 routines against fixed digests, hashing each input in slices of varied sizes
 * so block boundaries fall at different offsets. The one-shot sha256_hex helper is checked as
 * well. Init, update and final run in that order on a single context.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// Splits the input into pieces of chunk bytes, e.g. 10 bytes at chunk 3 as 3, 3, 3, 1. Each digest
// byte becomes two hex digits, high nibble first, so byte 0xba is written as "b" then "a".
std::string hexChunked(const std::string &input, size_t chunk) {
    SHA256_CTX ctx;
    sha256_init(&ctx);
    for (size_t pos = 0; pos < input.size(); pos += chunk)
        sha256_update(&ctx, reinterpret_cast<const unsigned char *>(input.data()) + pos,
                      std::min(chunk, input.size() - pos));
    unsigned char d[SHA256_BLOCK_SIZE];
    sha256_final(&ctx, d);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

TEST(Sha256, KnownVectorsInAnyChunking) {
    struct {
        std::string input, digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (auto &tc : cases)
        for (size_t chunk : {1, 3, 63, 64, 65, 1 << 20}) {
            // Inputs over 1000 bytes skip chunk sizes below 64, which keeps the million-byte case
            // from making a million tiny updates.
            if (tc.input.size() > 1000 && chunk < 64) continue;
            EXPECT_EQ(hexChunked(tc.input, chunk), tc.digest) << tc.input.size() << " chunk " << chunk;
        }
    // 65 bytes hold the 64 hex characters plus the terminating NUL that EXPECT_STREQ relies on.
    char out[65];
    sha256_hex("abc", 3, out);
    EXPECT_STREQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
