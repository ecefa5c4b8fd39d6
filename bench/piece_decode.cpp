// piece_decode: the workers' share of parallel decompression on fixed work,
// for instruction counts and paired timings that do not depend on which
// pieces a run happens to take.
//
//   piece_decode MEMBER [INPUT_BYTES]
//   piece_decode MEMBER --chunk CHUNK_BYTES
//
// The first form decodes pieces of the compressed file MEMBER with
// decode_piece, as a worker would: one every MiB from the second MiB on,
// each INPUT_BYTES long (1 MiB by default), its block start searched for in
// its first 64 KiB, no stop before the output caps. The second does a
// worker's whole share as the parallel decoder hands it out: a piece at
// every CHUNK_BYTES of input from the second chunk on, given the chunk and
// half a chunk (at least 64 KiB) more, searched for in its chunk and ended
// at the first block boundary past it; then resolving its stand-ins into
// bytes and the CRC-32 of its output, as the job for a taken piece does.
// Prints the pieces, their output, the part of it held as cells, and the
// time. Built by hand against a release build:
//
//   c++ -O2 -std=c++20 -Iinclude -Ibuild/release/include -Ilib/common
//       -Ilib/decompress bench/piece_decode.cpp build/release/lib/libvrak.a
//       -lpthread -o build/piece_decode
//
// (one command line).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "block_search.h"
#include "crc32.h"

int main(int argc, char** argv) {
    using namespace vrak;
    if (argc < 2) {
        std::fprintf(stderr, "usage: piece_decode MEMBER [INPUT_BYTES | --chunk BYTES]\n");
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
    const bool whole = argc > 3 && std::strcmp(argv[2], "--chunk") == 0;
    const size_t arg = argc > 2 ? std::strtoul(argv[whole ? 3 : 2], nullptr, 10) : 0;
    const size_t step = whole ? arg : size_t{1} << 20;
    const size_t in_size =
        whole ? arg + std::max<size_t>(arg / 2, 64 << 10) : (arg != 0 ? arg : size_t{1} << 20);

    // A history of stand-ins' bytes as a taken piece's resolving has it.
    std::unique_ptr<uint8_t[]> byte_of(new uint8_t[256 + PIECE_HIST]);
    for (size_t i = 0; i < 256 + PIECE_HIST; i++)
        byte_of[i] = static_cast<uint8_t>(i < 256 ? i : i * 7);
    uint32_t check = 0;

    Piece pc;
    size_t total = 0, cells = 0, pieces = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t base = step; base + in_size + PIECE_IN_MARGIN <= got; base += step) {
        const size_t size = in_size + PIECE_IN_MARGIN;
        if (pc.data_room < size) {
            pc.data.reset(new uint8_t[size]);
            pc.data_room = size;
        }
        std::memcpy(pc.data.get(), all.get() + base, size);
        pc.in = pc.data.get();
        pc.base = base;
        pc.size = size;
        pc.search_from = uint64_t{8} * base;
        pc.search_to = uint64_t{8} * (base + (whole ? step : 65536));
        pc.stop_at = whole ? uint64_t{8} * (base + step) : ~uint64_t{0};
        decode_piece(pc);
        total += pc.length;
        cells += pc.prefix;
        pieces++;
        if (whole) {
            uint8_t* out = reinterpret_cast<uint8_t*>(pc.cells.get() + PIECE_HIST);
            cells_to_bytes(pc.cells.get() + PIECE_HIST, pc.prefix, byte_of.get(), out);
            uint32_t crc = crc32_update(0xffffffffu, out, pc.prefix);
            crc = crc32_update(crc, pc.bytes.get(), pc.length - pc.prefix);
            check ^= crc;
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("pieces %zu output %zu cells %zu  %.3f s  %.0f MB/s  (%08x)\n", pieces, total,
                cells, s, total / s / 1e6, static_cast<unsigned>(check));
    return 0;
}
