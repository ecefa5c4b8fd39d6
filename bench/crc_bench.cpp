// Micro-benchmark of the CRC-32: updcrc as the codecs call it, and each of the
// two implementations behind it, over buffers of the sizes the codecs hand it
// (a 32 KiB input read or window flush) and smaller ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "util.h"

namespace {

std::vector<uint8_t> make_data(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t seed = 1;
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 23);
    }
    return v;
}

void BM_updcrc(benchmark::State& state) {
    auto data = make_data(static_cast<size_t>(state.range(0)));
    vrak::updcrc(nullptr, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(vrak::updcrc(data.data(), static_cast<unsigned>(data.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

template <uint32_t (*F)(uint32_t, const uint8_t*, size_t)>
void BM_impl(benchmark::State& state) {
    if ((F == vrak::crc32_clmul && !vrak::crc32_clmul_usable()) ||
        (F == vrak::crc32_vclmul && !vrak::crc32_vclmul_usable())) {
        state.SkipWithError("no carry-less multiplication on this processor");
        return;
    }
    auto data = make_data(static_cast<size_t>(state.range(0)));
    uint32_t reg = 0xffffffffu;
    for (auto _ : state) {
        reg = F(reg, data.data(), data.size());
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_updcrc)->Arg(256)->Arg(4096)->Arg(32768)->Arg(1 << 20);
BENCHMARK(BM_impl<vrak::crc32_vclmul>)
    ->Name("crc32_vclmul")
    ->Arg(256)
    ->Arg(4096)
    ->Arg(32768)
    ->Arg(1 << 20);
BENCHMARK(BM_impl<vrak::crc32_clmul>)
    ->Name("crc32_clmul")
    ->Arg(256)
    ->Arg(4096)
    ->Arg(32768)
    ->Arg(1 << 20);
BENCHMARK(BM_impl<vrak::crc32_slice8>)
    ->Name("crc32_slice8")
    ->Arg(256)
    ->Arg(4096)
    ->Arg(32768)
    ->Arg(1 << 20);
