// Deterministic test inputs shared by the unit tests: random bytes, text-like
// words with matches at every distance, and a random unit repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace vrak::test {

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Words from a small vocabulary: text-like, with matches at all distances.
inline std::vector<uint8_t> text(size_t n, uint32_t seed) {
    static const char* const words[] = {
        "the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ",   "dog ",     "and ",
        "a ",   "of ",    "zebra ", "\n",   "wander", "ing ",  "hollow ", "lantern ", "42 "};
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    while (v.size() < n) {
        const char* w = words[rng() % std::size(words)];
        v.insert(v.end(), w, w + std::char_traits<char>::length(w));
    }
    v.resize(n);
    return v;
}

// A random unit of period bytes, repeated to n bytes.
inline std::vector<uint8_t> periodic(size_t n, size_t period, uint32_t seed) {
    const std::vector<uint8_t> unit = random_bytes(period, seed);
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = unit[i % period];
    return v;
}

}  // namespace vrak::test
