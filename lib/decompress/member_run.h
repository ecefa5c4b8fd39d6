// A worker's share of decoding a file of many members in parallel: a run of
// whole members found in a piece of the input. A member's stream starts with
// an empty window, so from a member header on a worker decodes it with an
// Inflater of its own, exactly as the serial decoder will, and then goes on
// to the member whose header follows the trailer, as long as that header
// starts in the run's range. Each stream decoded whole (its output, CRC-32
// and end) is published as a segment as soon as it is done; the owner takes
// segments one by one as the serial position reaches each segment's stream
// start exactly. A stream the Inflater refuses ends the run before it: the
// serial decoder then meets the fault itself.
//
// State owned: a MemberRun holds the range to search, the segments found and
// the context and Inflater it decodes with (reports go nowhere); the output
// buffer is that of the Piece it is decoded with (block_search.h), where the
// Inflater makes it in place (no copy out of a window), the input
// the owner's (read in place) or the piece's copy.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "block_search.h"
#include "context.h"
#include "inflate.h"

namespace vrak {

constexpr size_t RUN_SEGMENTS = 256;             // streams in one run at most
constexpr size_t RUN_OUT_CAP = size_t{2} << 20;  // output of one run at most

// One member's stream, decoded whole.
struct MemberSegment {
    uint64_t start = 0;  // byte position of the stream's first bit
    uint64_t end = 0;    // bit position after its final block
    size_t offset = 0;   // of its output in the piece's output
    size_t length = 0;
    uint32_t crc = 0;  // CRC-32 of its output
};

struct MemberRun {
    MemberRun();  // allocates the context (std::bad_alloc)
    ~MemberRun();
    // Gives the context back: the run is never decoded again.
    void free_context();

    // Set by the owner: runs start at member headers in [from, to), byte
    // positions of the whole input.
    uint64_t from = 0;
    uint64_t to = 0;
    // The input: size bytes from byte position base, which must not change
    // until the run is finished.
    const uint8_t* data = nullptr;
    uint64_t base = 0;
    size_t size = 0;

    // segments[0, ready) are final once ready says so (acquire).
    std::array<MemberSegment, RUN_SEGMENTS> segments;
    std::atomic<size_t> ready{0};
    // Once decoded: where the run stopped for want of room or input, at a
    // header in its range (a run from there, given more, may go on), else
    // NO_START.
    uint64_t rest = NO_START;
    // Set (release) once decode_member_run has returned: nothing more comes.
    std::atomic<bool> finished{false};

    struct Decoding;
    std::unique_ptr<Decoding> decoding;
};

// Output of segment s of a run decoded with pc.
inline const uint8_t* segment_output(const Piece& pc, const MemberSegment& s) {
    return pc.bytes.get() + PIECE_HIST + s.offset;
}

// Finds the first member header in [run.from, run.to) whose stream decodes
// whole, and decodes it and the members that follow it one after the other,
// publishing each, until a header starts at run.to or later, a stream fails,
// a trailer disagrees with its stream (the serial decoder stops there), the
// input or the room for output or segments ends (run.rest), or pc.cancel
// is set.
void decode_member_run(Piece& pc, MemberRun& run);

enum class LoneEnd : uint8_t { whole, refused, short_of_room, gave_way };

// Decodes the one stream that starts at in[0], byte position start of the
// whole input, into out with the context and Inflater of own, as a run
// decodes each of its streams (s set when whole), in place: out must be
// preceded by 32 KiB of the same buffer (never touched); gives way, between two
// windows of output, once rival has published more than seen segments or
// has finished. For the owner, racing a run that a worker may finish first.
LoneEnd decode_lone_stream(MemberRun& own, std::span<const uint8_t> in, uint64_t start,
                           std::span<uint8_t> out, const MemberRun& rival, size_t seen,
                           MemberSegment& s);

}  // namespace vrak
