// The parse's relaxation step in its two builds. Each position keeps only
// where its cheapest arrival came from, so the work is a minimum over
// consecutive entries. The portable build leaves the loop over each match's
// lengths to the compiler. The vector one weighs eight lengths per step: a
// position whose matches all end within the first eight lengths in a single
// step, each length priced with the distance of the first match reaching
// it; any other match by match. The lanes past the end are masked off: they
// are read and written back unchanged, hence the arrays' padding.
#include "relax.h"

#include <algorithm>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VRAK_RELAX_VECTOR 1
#endif

namespace vrak::enc {

namespace {

constexpr unsigned SHORTEST = 3;  // the shortest match

// The literal at i, from the cost c0 of arriving there.
[[gnu::always_inline]] inline void relax_literal(const uint8_t* data, uint32_t i, uint32_t c0,
                                                 const RelaxPrices& prices, uint32_t* cost,
                                                 uint32_t* from) {
    const uint32_t c = c0 + prices.lit[data[i]];
    if (c < cost[i + 1]) {
        cost[i + 1] = c;
        from[i + 1] = i;
    }
}

}  // namespace

void relax_portable(const MatchLists& ml, const uint8_t* data, uint32_t i0, uint32_t i1, uint32_t b,
                    const RelaxPrices& prices, uint32_t* cost, uint32_t* from) {
    const uint32_t* const first = ml.first;
    const Match* const matches = ml.matches;
    const uint8_t* const codes = ml.codes;
    const uint32_t* const len_cost = prices.len;
    for (uint32_t i = i0; i < i1; i++) {
        const uint32_t c0 = cost[i];
        relax_literal(data, i, c0, prices, cost, from);
        unsigned l = SHORTEST;
        for (uint32_t k = first[i]; k < first[i + 1]; k++) {
            const unsigned mlen = std::min<uint32_t>(matches[k].len, b - i);
            if (mlen < l) continue;
            const uint32_t base = c0 + prices.dcode[codes[k]];
            uint32_t* const to_cost = cost + i;
            uint32_t* const to_from = from + i;
            for (; l <= mlen; l++) {
                const uint32_t cm = base + len_cost[l];
                const bool better = cm < to_cost[l];
                to_cost[l] = better ? cm : to_cost[l];
                to_from[l] = better ? i : to_from[l];
            }
        }
    }
}

#ifdef VRAK_RELAX_VECTOR

bool relax_vector_usable() { return __builtin_cpu_supports("avx2"); }

namespace {

[[gnu::target("avx2")]] inline __m256i load(const uint32_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

[[gnu::target("avx2")]] inline void store(uint32_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Eight arrivals at once: where inside and base plus the length's price is
// strictly below the cost, the cost becomes that and the source here.
[[gnu::target("avx2")]] inline void weigh(__m256i base, __m256i inside, const uint32_t* len_cost,
                                          uint32_t* cost, uint32_t* from, __m256i here) {
    const __m256i cm = _mm256_add_epi32(base, load(len_cost));
    const __m256i old = load(cost);
    // cm < old, unsigned, exactly when the minimum is not old.
    const __m256i kept = _mm256_cmpeq_epi32(_mm256_min_epu32(cm, old), old);
    const __m256i better = _mm256_andnot_si256(kept, inside);
    store(cost, _mm256_blendv_epi8(old, cm, better));
    store(from, _mm256_blendv_epi8(load(from), here, better));
}

}  // namespace

[[gnu::target("avx2")]] void relax_vector(const MatchLists& ml, const uint8_t* data, uint32_t i0,
                                          uint32_t i1, uint32_t b, const RelaxPrices& prices,
                                          uint32_t* cost, uint32_t* from) {
    const uint32_t* const first = ml.first;
    const Match* const matches = ml.matches;
    const uint8_t* const codes = ml.codes;
    const uint32_t* const len_cost = prices.len;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i eight = _mm256_set1_epi32(8);
    for (uint32_t i = i0; i < i1; i++) {
        const uint32_t c0 = cost[i];
        relax_literal(data, i, c0, prices, cost, from);
        const uint32_t k_first = first[i];
        const uint32_t k_last = first[i + 1];
        if (k_first == k_last) continue;
        // The lists grow in length, so the last match reaches farthest and
        // the matches that reach a length are the last ones of the list.
        const uint32_t room = b - i;
        const unsigned longest = std::min<uint32_t>(matches[k_last - 1].len, room);
        if (longest < SHORTEST) continue;
        const __m256i here = _mm256_set1_epi32(static_cast<int>(i));
        const __m256i past = _mm256_set1_epi32(static_cast<int>(longest + 1));
        if (longest <= SHORTEST + 7) {
            // Short matches only: their lengths fit in one vector, each
            // priced with the distance of the first match that reaches it
            // (the matches taken from the longer to the shorter, each
            // overwriting the lengths it reaches).
            const __m256i at = _mm256_add_epi32(_mm256_set1_epi32(SHORTEST), lanes);
            __m256i base =
                _mm256_set1_epi32(static_cast<int>(c0 + prices.dcode[codes[k_last - 1]]));
            for (uint32_t k = k_last - 1; k > k_first;) {
                k--;
                const unsigned mlen = std::min<uint32_t>(matches[k].len, room);
                if (mlen < SHORTEST) break;
                const __m256i reaches =
                    _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(mlen + 1)), at);
                base = _mm256_blendv_epi8(
                    base, _mm256_set1_epi32(static_cast<int>(c0 + prices.dcode[codes[k]])),
                    reaches);
            }
            weigh(base, _mm256_cmpgt_epi32(past, at), len_cost + SHORTEST, cost + i + SHORTEST,
                  from + i + SHORTEST, here);
            continue;
        }
        // Match by match, each taking the lengths past those before it,
        // eight at a time.
        unsigned l = SHORTEST;
        for (uint32_t k = k_first; k < k_last; k++) {
            const unsigned mlen = std::min<uint32_t>(matches[k].len, room);
            if (mlen < l) continue;
            const __m256i base = _mm256_set1_epi32(static_cast<int>(c0 + prices.dcode[codes[k]]));
            const __m256i end = _mm256_set1_epi32(static_cast<int>(mlen + 1));
            __m256i at = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(l)), lanes);
            const uint32_t* len_at = len_cost + l;
            uint32_t* cost_at = cost + i + l;
            uint32_t* from_at = from + i + l;
            for (unsigned steps = (mlen - l) / 8 + 1; steps != 0; steps--) {
                weigh(base, _mm256_cmpgt_epi32(end, at), len_at, cost_at, from_at, here);
                at = _mm256_add_epi32(at, eight);
                len_at += 8;
                cost_at += 8;
                from_at += 8;
            }
            l = mlen + 1;
        }
    }
}

void relax(const MatchLists& ml, const uint8_t* data, uint32_t i0, uint32_t i1, uint32_t b,
           const RelaxPrices& prices, uint32_t* cost, uint32_t* from) {
    if (relax_vector_usable()) {
        relax_vector(ml, data, i0, i1, b, prices, cost, from);
    } else {
        relax_portable(ml, data, i0, i1, b, prices, cost, from);
    }
}

#else

bool relax_vector_usable() { return false; }

void relax_vector(const MatchLists& ml, const uint8_t* data, uint32_t i0, uint32_t i1, uint32_t b,
                  const RelaxPrices& prices, uint32_t* cost, uint32_t* from) {
    relax_portable(ml, data, i0, i1, b, prices, cost, from);
}

void relax(const MatchLists& ml, const uint8_t* data, uint32_t i0, uint32_t i1, uint32_t b,
           const RelaxPrices& prices, uint32_t* cost, uint32_t* from) {
    relax_portable(ml, data, i0, i1, b, prices, cost, from);
}

#endif

}  // namespace vrak::enc
