// Fuzz target: the C interface's decompression into a small output buffer.
// Whatever the input, vrak_decompress must not write past the room given,
// must report no more bytes than that, and must agree with the streaming
// decompression of the same input: the same result and bytes when
// everything fits, else VRAK_E_OUTPUT_FULL with the room filled with the
// start of the full output.
//
// The reader leaves errno set, as a caller's function may: only its -1 is a
// failure.
//
// The first byte b gives the room, b * b bytes (0 to 65025); the rest is the
// input. The streaming call reads it b % 7 + 1 bytes at a time.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "vrak.h"

namespace {

struct reader {
    const uint8_t* p;
    size_t left;
    size_t step;
};

ptrdiff_t read_piece(void* user, void* buf, size_t n) {
    auto* r = static_cast<reader*>(user);
    size_t k = n < r->step ? n : r->step;
    if (k > r->left) k = r->left;
    std::memcpy(buf, r->p, k);
    r->p += k;
    r->left -= k;
    errno = ENOENT;  // as left by whatever a caller's function calls: no failure
    return static_cast<ptrdiff_t>(k);
}

int append(void* user, const void* buf, size_t n) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    if (out->size() + n > (size_t{64} << 20)) return 1;  // a bomb: stop it
    auto* b = static_cast<const uint8_t*>(buf);
    out->insert(out->end(), b, b + n);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t cap = size_t{data[0]} * data[0];
    const uint8_t* input = data + 1;
    const size_t n = size - 1;

    constexpr size_t guard = 64;
    constexpr uint8_t fill = 0xa5;
    std::vector<uint8_t> small(cap + guard, fill);
    size_t written = SIZE_MAX;
    int result = vrak_decompress(input, n, small.data(), cap, &written);
    if (written > cap) vrak::fuzz::fail("more bytes reported than the room holds");
    for (size_t i = cap; i < small.size(); i++)
        if (small[i] != fill) vrak::fuzz::fail("written past the room given");
    if (vrak_error_text(result) == nullptr) vrak::fuzz::fail("no text for a result");

    std::vector<uint8_t> full;
    reader r{input, n, size_t{data[0]} % 7 + 1};
    int full_result = vrak_decompress_stream(read_piece, &r, append, &full);
    if (full_result == VRAK_E_WRITE) return 0;  // too large to compare

    if (full.size() <= cap) {
        if (result != full_result) vrak::fuzz::fail("the result depends on the room");
        if (written != full.size()) vrak::fuzz::fail("the size depends on the room");
    } else if (result != VRAK_E_OUTPUT_FULL || written != cap) {
        vrak::fuzz::fail("output that does not fit is not reported");
    }
    const size_t common = written < full.size() ? written : full.size();
    if (common != 0 && std::memcmp(small.data(), full.data(), common) != 0)
        vrak::fuzz::fail("the output depends on the room");
    return 0;
}
