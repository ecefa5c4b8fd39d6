// piece_decode: the workers' share of parallel decompression on fixed work,
// for instruction counts and paired timings that do not depend on which
// pieces a run happens to take.
//
//   piece_decode MEMBER [INPUT_BYTES]
//
// Decodes pieces of the compressed file MEMBER with decode_piece, as a
// worker would: one every MiB from the second MiB on, each INPUT_BYTES long
// (1 MiB by default), its block start searched for in its first 64 KiB, no
// stop before the output caps. Prints the pieces, their output, the part of
// it held as cells, and the time. Built by hand against a release build:
//
//   c++ -O2 -std=c++20 -Iinclude -Ibuild/release/include -Ilib/common
//       -Ilib/decompress bench/piece_decode.cpp build/release/lib/libvrak.a
//       -lpthread -o build/piece_decode
//
// (one command line).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "block_search.h"

int main(int argc, char** argv) {
    using namespace vrak;
    if (argc < 2) {
        std::fprintf(stderr, "usage: piece_decode MEMBER [INPUT_BYTES]\n");
        return 2;
    }
    FILE* f = std::fopen(argv[1], "rb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    constexpr size_t most = size_t{256} << 20;
    std::unique_ptr<uint8_t[]> all(new uint8_t[most]);
    const size_t got = std::fread(all.get(), 1, most, f);
    std::fclose(f);
    const size_t in_size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : size_t{1} << 20;

    Piece pc;
    size_t total = 0, cells = 0, pieces = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t base = size_t{1} << 20; base + in_size + PIECE_IN_MARGIN <= got;
         base += size_t{1} << 20) {
        const size_t size = in_size + PIECE_IN_MARGIN;
        if (pc.data_room < size) {
            pc.data.reset(new uint8_t[size]);
            pc.data_room = size;
        }
        std::memcpy(pc.data.get(), all.get() + base, size);
        pc.base = base;
        pc.size = size;
        pc.search_from = uint64_t{8} * base;
        pc.search_to = uint64_t{8} * (base + 65536);
        pc.stop_at = ~uint64_t{0};
        decode_piece(pc);
        total += pc.length;
        cells += pc.prefix;
        pieces++;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("pieces %zu output %zu cells %zu  %.3f s  %.0f MB/s\n", pieces, total, cells, s,
                total / s / 1e6);
    return 0;
}
