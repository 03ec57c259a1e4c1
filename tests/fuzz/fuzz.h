/* Shared helpers of the fuzz targets.
 *
 * Every target defines LLVMFuzzerTestOneInput. Under clang it links with
 * libFuzzer; in the ordinary test trees it links with replay_main.cpp, which
 * runs each file of the target's corpus through it once, so a corpus input
 * that once found a fault keeps guarding against it in `make test`.
 *
 * A target checks more than "no crash": FUZZ_CHECK states what must hold
 * (round trips, agreement with a simple model) and aborts with the failed
 * condition, which both drivers report as a finding. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz {

/* Takes bytes off the front of an input; past the end it hands out zeros,
 * so every input means something. */
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    size_t left() const { return left_; }
    uint8_t byte() {
        if (!left_) return 0;
        left_--;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint64_t u64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }
    /* Up to n bytes (fewer at the end). */
    std::string bytes(size_t n) {
        if (n > left_) n = left_;
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        left_ -= n;
        return s;
    }
    std::string rest() { return bytes(left_); }

private:
    const uint8_t *p_;
    size_t left_;
};

/* A small deterministic generator for choices derived from the input, such
 * as where to cut a stream: the same input always takes the same path. */
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed ^ 0x9e3779b97f4a7c15ULL) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }

private:
    uint64_t s_;
};

} // namespace fuzz
