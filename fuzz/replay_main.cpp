// Replays files through a fuzz target without libFuzzer, for the regular
// test suite: each argument is a file or a directory (walked recursively, in
// name order). "--prefix=N" makes the files named after it run N times, each
// time behind one more leading byte 0, 1, ..., N-1, so that raw test fixtures
// go through every option the target's first byte chooses; "--prefix=0"
// returns to feeding files as they are. A missing path is skipped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t runs = 0;

void replay(const fs::path& p, unsigned prefix) {
    std::vector<uint8_t> bytes = read_file(p);
    if (prefix == 0) {
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        runs++;
        return;
    }
    std::vector<uint8_t> input(bytes.size() + 1);
    std::copy(bytes.begin(), bytes.end(), input.begin() + 1);
    for (unsigned b = 0; b < prefix; b++) {
        input[0] = static_cast<uint8_t>(b);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        runs++;
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned prefix = 0;
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--prefix=", 9) == 0) {
            prefix = static_cast<unsigned>(std::atoi(argv[i] + 9));
            continue;
        }
        fs::path p = argv[i];
        std::error_code ec;
        if (fs::is_regular_file(p, ec)) {
            replay(p, prefix);
        } else if (fs::is_directory(p, ec)) {
            std::vector<fs::path> files;
            for (const auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) replay(f, prefix);
        } else {
            fprintf(stderr, "replay: %s: missing, skipped\n", argv[i]);
        }
    }
    fprintf(stderr, "replay: %zu runs\n", runs);
    return 0;
}
