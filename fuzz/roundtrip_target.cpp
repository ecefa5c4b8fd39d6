// Fuzz target: compresses one input with the library as `vrak -c` does,
// decompresses the member as `vrak -d -c` does, and compares; the member
// must also not depend on the read size, nor exceed the size bound.
//
// The first byte chooses the options, the rest is the input: the level is
// 1 + byte % 9, and when (byte / 9) is odd a name is stored in the header.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder.h"
#include "fuzz_support.h"
#include "io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned choice = data[0];
    const std::span<const uint8_t> input(data + 1, size - 1);

    vrak::EncodeOptions options;
    options.level = 1 + static_cast<int>(choice % 9);
    options.name = (choice / 9) & 1 ? "fuzzed-input" : nullptr;

    vrak::Encoder encoder;
    std::vector<uint8_t> member, again;
    {
        vrak::MemorySource src(input);
        vrak::VectorSink sink(member);
        encoder.compress(src, sink, options);
    }
    {
        vrak::MemorySource src(input, 1 + choice % 97);
        vrak::VectorSink sink(again);
        encoder.compress(src, sink, options);
    }
    if (member != again) vrak::fuzz::fail("the member depends on the read size");
    if (!options.name && member.size() > vrak::Encoder::bound(input.size()))
        vrak::fuzz::fail("the member exceeds the size bound");

    vrak::fuzz::decode_outcome back = vrak::fuzz::decode(member, {}, SIZE_MAX);
    if (back.refused || back.error != vrak::ErrorCode::ok)
        vrak::fuzz::fail("decompression of a compressed input failed");
    if (back.output != std::vector<uint8_t>(input.begin(), input.end()))
        vrak::fuzz::fail("round trip changed the data");
    return 0;
}
