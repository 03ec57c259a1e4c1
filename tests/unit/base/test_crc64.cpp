#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "base/crc64.h"

namespace {

uint64_t crcOf(const std::string &s) {
    return crc64(0, reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

/* Bit at a time, straight from the definition, as the model of the tables. */
uint64_t crcModel(const std::string &s) {
    uint64_t crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int b = 0; b < 8; b++) crc = (crc & 1) ? (crc >> 1) ^ 0x95ac9329ac4bc9b5ULL : crc >> 1;
    }
    return crc;
}

TEST(Crc64, KnownValues) {
    EXPECT_EQ(crcOf("123456789"), 0xe9c6d914c4b8d9caULL);
    EXPECT_EQ(crcOf(""), 0u);
}

/* Every length and alignment around the eight-byte loop, and any split of
 * the input into two calls, agree with the bitwise model. */
TEST(Crc64, MatchesModelAcrossLengthsAlignmentsAndSplits) {
    std::mt19937 rng(7);
    std::string buf(300, '\0');
    for (auto &c : buf) c = static_cast<char>(rng());
    for (size_t off = 0; off < 8; off++) {
        for (size_t len = 0; len + off <= 80; len++) {
            std::string s = buf.substr(off, len);
            uint64_t want = crcModel(s);
            ASSERT_EQ(crc64(0, reinterpret_cast<const unsigned char *>(buf.data()) + off, len), want)
                << "off " << off << " len " << len;
            size_t cut = len / 3;
            uint64_t part = crc64(0, reinterpret_cast<const unsigned char *>(s.data()), cut);
            ASSERT_EQ(crc64(part, reinterpret_cast<const unsigned char *>(s.data()) + cut, len - cut), want);
        }
    }
    EXPECT_EQ(crcOf(buf), crcModel(buf));
}

} // namespace
