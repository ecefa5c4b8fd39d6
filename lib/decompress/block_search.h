// A worker's share of parallel decoding: finding where a DEFLATE block
// starts in a piece of compressed data taken from the middle of a stream,
// by trial, and decoding from there without the 32 KiB of output before the
// piece. The unknown bytes are stood in for by 16-bit cells (256 + their
// distance from the piece's start into the window before it); once the last
// 32 KiB of output hold no stand-in, none can come again and the output
// goes on as plain bytes.
//
// State owned: a Piece holds a copy of its input (or reads the owner's
// bytes in place), its output buffers and its own decoding tables; the
// owner sets the input fields before the piece is decoded and reads the
// results once decode_piece has returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "context.h"
#include "inflate.h"

namespace vrak {

constexpr uint64_t NO_START = ~uint64_t{0};
constexpr size_t PIECE_HIST = WSIZE;                // stand-ins before a piece's output
constexpr size_t PIECE_SLACK = 512;                 // room past the caps for a last copy
constexpr size_t PIECE_CELL_CAP = size_t{2} << 20;  // output held as cells at most
constexpr size_t PIECE_OUT_SOFT = size_t{2} << 20;  // a piece ends at the first block end past this
constexpr size_t PIECE_OUT_CAP = size_t{6} << 20;   // and never holds more
constexpr size_t PIECE_MARKS = 256;                 // block boundaries recorded at most

// A block boundary a piece has decoded past: its bit position, the piece's
// output before it, how much of that is held as cells (the rest is in
// bytes from there on) and whether the block before it was the last.
struct PieceMark {
    uint64_t pos = 0;
    size_t out = 0;
    size_t prefix = 0;
    bool last = false;
};

struct Piece {
    Piece();  // allocates the buffers (std::bad_alloc)

    // Set by the owner before the piece is decoded; positions count bytes
    // of the whole input, in bits where a bit matters.
    // The input: data, or bytes the owner holds elsewhere for as long as
    // the piece is decoded; readable 16 bytes past size.
    const uint8_t* in = nullptr;
    uint64_t base = 0;  // position of in[0]
    size_t size = 0;
    uint64_t search_from = 0;  // candidate block starts
    uint64_t search_to = 0;
    uint64_t stop_at = 0;  // the piece ends at the first block boundary here or after
    std::atomic<bool> cancel{false};

    // Published as soon as a start is vouched for (a whole block and the next
    // header decoded from it), before the rest of the piece is decoded; taken
    // back (NO_START again) if that next block then proves undecodable.
    std::atomic<uint64_t> start{NO_START};
    // Then the block boundaries after it, each published once the output
    // before it is written for good (its cells, and the bytes once they are
    // held as bytes), so that the owner can take the piece up to one while
    // it is still being decoded. Reset for each candidate start.
    std::unique_ptr<PieceMark[]> marks;
    std::atomic<size_t> marked{0};

    // Results once decode_piece has returned; length 0: nothing to take.
    uint64_t end = 0;
    bool final_block = false;  // the piece ends with the stream's last block
    size_t length = 0;         // output bytes from start to end
    size_t prefix = 0;         // the first ones, held as cells
    uint32_t head_crc = 0;
    size_t head_len = 0;  // CRC-32 of the bytes from prefix on, this many

    // Buffers, kept for the next piece decoded here.
    std::unique_ptr<uint8_t[]> data;  // a copy of the input, where one is made
    size_t data_room = 0;
    std::unique_ptr<uint16_t[]> cells;  // PIECE_HIST stand-ins, then output
    std::unique_ptr<uint8_t[]> bytes;   // 32 KiB of history, then output from prefix on
    TableArena arena;
    fast_tables dyn;
};

// Quick tests that most bit positions fail before a block header is read in
// full: not a final block, stored with a consistent length, or dynamic with
// counts in range and a code-length code the Inflater would take. data must
// be readable 16 bytes past pos.
bool plausible_block_start(const uint8_t* data, uint64_t pos);

// plausible_block_start for the CANDIDATE_SPAN bit positions from at on (a
// whole byte), as bit i for at + i, tested side by side. data must be
// readable 16 bytes past byte at / 8.
constexpr unsigned CANDIDATE_SPAN = 48;
uint64_t block_start_candidates(const uint8_t* data, uint64_t at);

// The bytes of n cells into dst: a cell below 256 is its byte, a stand-in
// the byte byte_of[cell] (byte_of holds 256 + PIECE_HIST entries). dst may be
// the cells' own storage, so that the bytes land on cells already read.
void cells_to_bytes(const uint16_t* cells, size_t n, const uint8_t* byte_of, uint8_t* dst);

// Decodes the piece from the first candidate start in [search_from,
// search_to) whose decoding gets through a whole block and the next block's
// header, on to the first block boundary at or after stop_at (or a final
// block, a refusal or the caps). Gives up early once cancel is set.
void decode_piece(Piece& pc);

}  // namespace vrak
