// The inner step of the extreme encoder's shortest-path parse: from each
// position, every literal and match length it may take next is weighed
// against the cheapest arrival known so far at the position it leads to.
// Two builds of the one loop: a portable one, and one that weighs eight
// lengths at once on processors with 256-bit integer vectors, chosen per
// call from the processor's features (read once at start-up by the
// compiler's run-time support). Both take the same choices, ties included.
// The module owns no state: the callers own the arrays.
#pragma once

#include <cstdint>

namespace vrak::enc {

struct Match {
    uint16_t len;
    uint16_t dist;
};

// The matches of a piece: those of position i are matches[first[i]] up to
// matches[first[i + 1]], by growing length (and distance); codes[k] is the
// distance code of matches[k].
struct MatchLists {
    const uint32_t* first = nullptr;
    const Match* matches = nullptr;
    const uint8_t* codes = nullptr;
};

// Entries past the last one relax may write that it reads and writes back
// unchanged: the cost and from arrays, and the price of each length, must
// have that many more (the length prices readable to index 258 + RELAX_PAD).
constexpr unsigned RELAX_PAD = 8;

// Prices in 1/64 bits.
struct RelaxPrices {
    const uint32_t* lit;    // by byte
    const uint32_t* len;    // by match length (3 to 258), then RELAX_PAD entries
    const uint32_t* dcode;  // by distance code
};

// Takes the steps from positions i0 to i1 - 1 (cost and from indexed by
// position, cost[i0] final; matches cut at b): for each length L a position
// i may take, cost[i + L] becomes the step's cost and from[i + L] = i when
// strictly cheaper; of the matches at i, each length is priced with the
// distance of the first match that reaches it. Entries up to
// min(b, i1 - 1 + 258) are written.
void relax(const MatchLists& ml, const uint8_t* data, uint32_t i0, uint32_t i1, uint32_t b,
           const RelaxPrices& prices, uint32_t* cost, uint32_t* from);

// The two builds, for the test that holds them to the same choices; the
// vector one only where relax_vector_usable().
void relax_portable(const MatchLists& ml, const uint8_t* data, uint32_t i0, uint32_t i1, uint32_t b,
                    const RelaxPrices& prices, uint32_t* cost, uint32_t* from);
bool relax_vector_usable();
void relax_vector(const MatchLists& ml, const uint8_t* data, uint32_t i0, uint32_t i1, uint32_t b,
                  const RelaxPrices& prices, uint32_t* cost, uint32_t* from);

}  // namespace vrak::enc
