/*
 * Checks the SHA-1 routines against fixed digests. Each input is hashed in slices of several
 * sizes, so the way the incremental update carries partial blocks across calls is exercised.
 * Digests are rendered as lowercase hex before comparison.
 */
#include "base/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

// Feeds the input to SHA1Update in pieces of at most chunk bytes, the last piece being whatever
// remains; e.g. 10 bytes at chunk 3 go in as 3, 3, 3, 1. Empty input makes no update call at all.
std::string hex(const std::string &input, size_t chunk) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    for (size_t pos = 0; pos < input.size(); pos += chunk)
        SHA1Update(&ctx, reinterpret_cast<const unsigned char *>(input.data()) + pos,
                   std::min(chunk, input.size() - pos));
    unsigned char d[SHA1_DIGEST_LEN];
    SHA1Final(d, &ctx);
    std::string out;
    char buf[3];
    for (unsigned char b : d) {
        snprintf(buf, sizeof(buf), "%02x", b);
        out += buf;
    }
    return out;
}

TEST(Sha1, KnownVectorsInAnyChunking) {
    struct {
        std::string input, digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (auto &tc : cases) {
        for (size_t chunk : {1, 3, 63, 64, 65, 1000}) {
            // The million-byte input skips chunk sizes under 63, which keeps it from a million
            // tiny updates.
            if (tc.input.size() > 100000 && chunk < 63) continue;
            EXPECT_EQ(hex(tc.input, chunk), tc.digest) << "chunk " << chunk;
        }
        // A chunk one byte longer than the input hashes it in a single call.
        EXPECT_EQ(hex(tc.input, tc.input.size() + 1), tc.digest);
    }
}

}  // namespace
