// The parse's relaxation step: the vector build takes exactly the portable
// build's choices (costs and sources, ties going to the earlier candidate)
// over random match lists under several price models, and leaves the
// padding past the last entry as it was.
#include "relax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "block_coder.h"

namespace vrak::enc {
namespace {

constexpr uint32_t UNREACHED = UINT32_MAX;

struct Lists {
    std::vector<uint32_t> first;
    std::vector<Match> matches;
    std::vector<uint8_t> codes;
};

// Up to max_count matches per position, by growing length and distance;
// long_share of the lists reach far, so that many are cut at the end.
Lists random_lists(std::mt19937& rng, uint32_t n, unsigned max_count, double long_share) {
    Lists l;
    std::uniform_int_distribution<unsigned> count(0, max_count);
    std::bernoulli_distribution far(long_share);
    for (uint32_t i = 0; i < n; i++) {
        l.first.push_back(static_cast<uint32_t>(l.matches.size()));
        unsigned len = 2;
        unsigned dist = 0;
        const unsigned k = count(rng);
        for (unsigned j = 0; j < k && len < 258 && dist < 32768; j++) {
            const unsigned step = far(rng) ? 40 + rng() % 200 : 1 + rng() % 6;
            len = std::min(258u, len + step);
            dist = std::min(32768u, dist + 1 + static_cast<unsigned>(rng() % 3000));
            l.matches.push_back({static_cast<uint16_t>(len), static_cast<uint16_t>(dist)});
            l.codes.push_back(static_cast<uint8_t>(dist_code_of(dist - 1)));
        }
    }
    l.first.push_back(static_cast<uint32_t>(l.matches.size()));
    return l;
}

struct Prices {
    std::vector<uint32_t> lit, len, dcode;
    RelaxPrices view() const { return {lit.data(), len.data(), dcode.data()}; }
};

// Each price drawn from [low, low + spread]; spread 0 makes every step of
// one kind cost the same, so that arrivals tie all the time.
Prices random_prices(std::mt19937& rng, uint32_t low, uint32_t spread) {
    std::uniform_int_distribution<uint32_t> price(low, low + spread);
    Prices p;
    for (int k = 0; k < 256; k++) p.lit.push_back(price(rng));
    p.len.assign(259 + RELAX_PAD, 0);
    for (int k = 3; k <= 258; k++) p.len[k] = price(rng);
    for (int k = 0; k < 30; k++) p.dcode.push_back(price(rng));
    return p;
}

TEST(Relax, VectorBuildTakesThePortableChoices) {
    if (!relax_vector_usable()) GTEST_SKIP() << "no vector build on this processor";
    struct Case {
        const char* what;
        unsigned max_count;
        double long_share;
        uint32_t low, spread;
        uint32_t i0, i1, b;  // relax from i0 to i1, matches cut at b
        uint32_t start = 0;  // cost[i0]
    };
    const Case cases[] = {
        {"short matches, varied prices", 4, 0.05, 64, 1000, 0, 3000, 3000},
        {"long matches cut at the end", 3, 0.8, 64, 1000, 0, 3000, 3000},
        {"equal prices: ties everywhere", 5, 0.3, 64, 0, 0, 3000, 3000},
        {"two price levels: many ties", 5, 0.3, 64, 1, 0, 3000, 3000},
        {"a chunk, the rest of the path later", 4, 0.5, 64, 500, 100, 1100, 3000},
        {"costs crossing 2^31", 4, 0.3, 64, 1000, 0, 3000, 3000, 0x7fffe000u},
        {"one position", 5, 0.9, 64, 300, 700, 701, 3000},
    };
    std::mt19937 rng(20270102);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 4; round++) {
            const Lists lists = random_lists(rng, c.b, c.max_count, c.long_share);
            const Prices prices = random_prices(rng, c.low, c.spread);
            std::vector<uint8_t> data(c.b);
            for (uint8_t& byte : data) byte = static_cast<uint8_t>(rng());
            const MatchLists ml{lists.first.data(), lists.matches.data(), lists.codes.data()};
            // Padded past b as the callers do; from starts with values that
            // show any entry written that should not be.
            std::vector<uint32_t> cost(c.b + 1 + RELAX_PAD, UNREACHED);
            std::vector<uint32_t> from(c.b + 1 + RELAX_PAD);
            for (size_t k = 0; k < from.size(); k++)
                from[k] = 0xdead0000u + static_cast<uint32_t>(k);
            cost[c.i0] = c.start;
            std::vector<uint32_t> cost_v = cost, from_v = from;
            relax_portable(ml, data.data(), c.i0, c.i1, c.b, prices.view(), cost.data(),
                           from.data());
            relax_vector(ml, data.data(), c.i0, c.i1, c.b, prices.view(), cost_v.data(),
                         from_v.data());
            ASSERT_EQ(cost, cost_v);
            ASSERT_EQ(from, from_v);
        }
    }
}

}  // namespace
}  // namespace vrak::enc
