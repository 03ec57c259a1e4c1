/* Glob matching (KEYS, SCAN MATCH, PSUBSCRIBE, CONFIG GET): stringmatchlen
 * against a dynamic-programming model of the same grammar, which has no
 * backtracking to get wrong. Input: a flags byte, then the pattern and the
 * string separated by the first NUL. */
#include <bitset>
#include <string>
#include <vector>

#include "base/util.h"
#include "fuzz.h"

namespace {

unsigned char fold(unsigned char c, bool nocase) { return nocase && c >= 'A' && c <= 'Z' ? c + 32 : c; }

struct Token {
    enum { STAR, ANY, SET } kind;
    std::bitset<256> set; /* bytes matched, already case-folded */
};

/* The grammar: "*", "?", "[...]" ("^" negates, "\" quotes, "a-z" ranges in
 * either order, an unclosed class ends with the pattern), "\x" and plain
 * bytes. A literal is a one-byte set. */
std::vector<Token> tokenize(const std::string &p, bool nocase) {
    std::vector<Token> out;
    size_t i = 0, n = p.size();
    auto lit = [&](unsigned char c) {
        Token t{Token::SET, {}};
        t.set.set(fold(c, nocase));
        out.push_back(t);
    };
    while (i < n) {
        unsigned char c = p[i];
        if (c == '*') {
            if (out.empty() || out.back().kind != Token::STAR) out.push_back({Token::STAR, {}});
            i++;
        } else if (c == '?') {
            out.push_back({Token::ANY, {}});
            i++;
        } else if (c == '\\') {
            lit(i + 1 < n ? p[i + 1] : '\\');
            i += i + 1 < n ? 2 : 1;
        } else if (c == '[') {
            i++;
            bool neg = i < n && p[i] == '^';
            if (neg) i++;
            std::bitset<256> set;
            while (i < n) {
                if (p[i] == '\\' && i + 1 < n) {
                    set.set(fold(p[i + 1], nocase));
                    i += 2;
                } else if (p[i] == ']') {
                    i++;
                    break;
                } else if (i + 2 < n && p[i + 1] == '-') {
                    unsigned char lo = fold(p[i], nocase), hi = fold(p[i + 2], nocase);
                    if (lo > hi) std::swap(lo, hi);
                    for (unsigned b = lo; b <= hi; b++) set.set(b);
                    i += 3;
                } else {
                    set.set(fold(p[i], nocase));
                    i++;
                }
            }
            if (neg) set.flip();
            out.push_back({Token::SET, set});
        } else {
            lit(c);
            i++;
        }
    }
    return out;
}

bool model(const std::vector<Token> &t, const std::string &s, bool nocase) {
    /* m[j]: the tokens so far match s[0..j). Positions before `lo` are all
     * false, so each step starts there, and a step that leaves no position
     * true ends the walk: most patterns fail within a few tokens, and a
     * pattern of thousands of tokens then costs no more than those. */
    std::vector<char> m(s.size() + 1, 0), next(s.size() + 1);
    m[0] = 1;
    size_t lo = 0;
    for (auto &tok : t) {
        std::fill(next.begin() + lo, next.end(), 0);
        size_t first = s.size() + 1;
        for (size_t j = lo; j <= s.size(); j++) {
            if (tok.kind == Token::STAR) {
                next[j] = m[j] || (j > lo && next[j - 1]);
            } else if (j > lo && m[j - 1]) {
                unsigned char c = fold(s[j - 1], nocase);
                next[j] = tok.kind == Token::ANY || tok.set.test(c);
            }
            if (next[j] && first > s.size()) first = j;
        }
        m.swap(next);
        if (first > s.size()) return false;
        lo = first;
    }
    return m[s.size()];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    bool nocase = in.byte() & 1;
    std::string rest = in.rest();
    size_t sep = rest.find('\0');
    std::string pattern = rest.substr(0, sep);
    std::string str = sep == std::string::npos ? "" : rest.substr(sep + 1);

    int got = stringmatchlen(pattern.data(), static_cast<int>(pattern.size()), str.data(),
                             static_cast<int>(str.size()), nocase);
    FUZZ_CHECK(got == 0 || got == 1);

    std::vector<Token> tokens = tokenize(pattern, nocase);
    size_t stars = 0;
    for (auto &t : tokens) stars += t.kind == Token::STAR;
    /* Deeper patterns are refused by design (no match); the model is
     * quadratic, so huge pairs only check that matching ends. */
    if (stars <= STRINGMATCH_MAX_NESTING && pattern.size() * str.size() < (1 << 20)) FUZZ_CHECK(got == model(tokens, str, nocase));

    /* A pattern matches itself once every special byte is quoted. */
    std::string quoted;
    for (char c : str) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') quoted += '\\';
        quoted += c;
    }
    FUZZ_CHECK(stringmatchlen(quoted.data(), static_cast<int>(quoted.size()), str.data(),
                              static_cast<int>(str.size()), 0));
    return 0;
}
