// Fuzz target: buffer streams against the one-shot calls with a context.
// Whatever the input and however it and the room are cut into pieces, a
// push stream must give the bytes and the result of the one-shot call, and
// a member compressed by pieces must come back whole.
//
// The first byte chooses: bit 0 compress (the rest of the input is data) or
// decompress (the rest is compressed input); bits 1-2 how pieces are cut
// (single bytes, up to 16, up to 4 KiB of input with up to 64 of room, or
// the whole input with up to 7 of room); bit 3 two threads; bit 4 trailing
// data ignored; bit 5 every format (else members alone); bits 6-7 the level
// (1, 4, 6, 9). The piece sizes come from a generator seeded by the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz_support.h"
#include "vrak.h"

namespace {

constexpr size_t max_output = size_t{4} << 20;  // more is cut short in both runs

struct Outcome {
    int result;
    std::vector<uint8_t> bytes;
};

struct Cutter {
    std::minstd_rand rng;
    size_t in_max, out_max;
    size_t in() { return 1 + rng() % in_max; }
    size_t out() { return 1 + rng() % out_max; }
};

template <typename Ctx>
Outcome push_pieces(int (*push)(Ctx*, vrak_out_buffer*, vrak_in_buffer*, int), Ctx* ctx,
                    const uint8_t* input, size_t n, Cutter& cut) {
    Outcome o{1, {}};
    std::vector<uint8_t> room(cut.out_max);
    size_t fed = 0;
    for (;;) {
        const size_t piece = std::min(cut.in(), n - fed);
        vrak_in_buffer in{input + fed, piece, 0};
        const bool end = fed + piece == n;
        for (;;) {
            vrak_out_buffer out{room.data(), cut.out(), 0};
            o.result = push(ctx, &out, &in, end);
            o.bytes.insert(o.bytes.end(), room.begin(), room.begin() + out.pos);
            if (o.result < 0 || (end && o.result == 0)) return o;
            if (o.result != 1) vrak::fuzz::fail("a push returned neither an error, 0 nor 1");
            if (o.bytes.size() > max_output) return o;
            if (!end && in.pos == in.size) break;
            if (in.pos < in.size && out.pos < out.size)
                vrak::fuzz::fail("a push stopped with input and room left");
        }
        fed += piece;
    }
}

void expect_same(const Outcome& one_shot, const Outcome& pushed, const char* what) {
    if (pushed.bytes.size() > max_output) {
        // Cut short: compare what both have.
        if (one_shot.result != VRAK_E_OUTPUT_FULL ||
            std::memcmp(one_shot.bytes.data(), pushed.bytes.data(), one_shot.bytes.size()) != 0)
            vrak::fuzz::fail(what);
        return;
    }
    if (one_shot.result != pushed.result || one_shot.bytes != pushed.bytes) vrak::fuzz::fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t opt = data[0];
    const uint8_t* input = data + 1;
    const size_t n = size - 1;
    const bool compressing = opt & 1;
    static constexpr size_t in_max[] = {1, 16, 4096, SIZE_MAX};
    static constexpr size_t out_max[] = {1, 16, 64, 7};
    const unsigned style = (opt >> 1) & 3;
    Cutter cut{std::minstd_rand(static_cast<uint32_t>(size * 2654435761u + opt)),
               style == 3 ? n + 1 : in_max[style], out_max[style]};
    const int threads = opt & 8 ? 2 : 1;
    static constexpr int levels[] = {1, 4, 6, 9};

    vrak_dctx* d = vrak_dctx_create();
    if (d == nullptr) return 0;
    vrak_dctx_set_parameter(d, VRAK_D_THREADS, threads);
    vrak_dctx_set_parameter(d, VRAK_D_TRAILING, opt & 16 ? 1 : 0);
    vrak_dctx_set_parameter(d, VRAK_D_FORMATS, opt & 32 ? VRAK_FORMAT_ALL : VRAK_FORMAT_MEMBER);

    std::vector<uint8_t> room;
    size_t written = 0;
    if (compressing) {
        vrak_cctx* c = vrak_cctx_create();
        if (c == nullptr) {
            vrak_dctx_free(d);
            return 0;
        }
        vrak_cctx_set_parameter(c, VRAK_C_LEVEL, levels[opt >> 6]);
        vrak_cctx_set_parameter(c, VRAK_C_THREADS, threads);
        vrak_cctx_set_parameter(c, VRAK_C_MTIME, static_cast<long long>(n));
        vrak_cctx_set_name(c, opt & 16 ? "piece" : nullptr);
        room.resize(vrak_compress_bound(n) + 6);
        Outcome one_shot{vrak_compress_cctx(c, room.data(), room.size(), &written, input, n), {}};
        one_shot.bytes.assign(room.begin(), room.begin() + written);
        if (one_shot.result != VRAK_OK) vrak::fuzz::fail("compression failed");
        Outcome pushed = push_pieces(vrak_compress_push, c, input, n, cut);
        expect_same(one_shot, pushed, "the pushed member differs");
        vrak_cctx_free(c);
        // And back, by pieces too.
        vrak_dctx_set_parameter(d, VRAK_D_FORMATS, VRAK_FORMAT_MEMBER);
        Outcome back =
            push_pieces(vrak_decompress_push, d, pushed.bytes.data(), pushed.bytes.size(), cut);
        if (back.result != VRAK_OK || back.bytes.size() != n ||
            (n != 0 && std::memcmp(back.bytes.data(), input, n) != 0))
            vrak::fuzz::fail("the data did not come back");
    } else {
        room.resize(max_output);
        Outcome one_shot{vrak_decompress_dctx(d, room.data(), room.size(), &written, input, n), {}};
        one_shot.bytes.assign(room.begin(), room.begin() + written);
        Outcome pushed = push_pieces(vrak_decompress_push, d, input, n, cut);
        expect_same(one_shot, pushed, "the pushed decompression differs");
    }
    vrak_dctx_free(d);
    return 0;
}
