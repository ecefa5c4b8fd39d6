// The parallel decoder's read-ahead: the Source the decoding context reads
// through, holding bytes of the input read before the context asks for them
// so that workers can be given pieces of it, and dropping what lies far
// behind. The first result that ended the read-ahead (end of input or a
// failure) is handed on once, in its place, as the source gave it.
//
// The bytes are held in a chain of blocks in input order. A block that a
// worker reads in place is pinned: it never moves and is never written while
// pinned, and when it is full the reading goes on in another block, which
// starts with a copy of the bytes from the keep position on (those that must
// stay contiguous with what comes next). Blocks left behind are recycled,
// their pages still mapped. Without pins there is one block, moved down in
// place as the serial position advances.
//
// Reads land at addresses aligned to READ_ALIGN wherever the source gives
// whole reads: the kernel copies into an unaligned buffer several times
// slower on some processors. Blocks are allocated so aligned, reads are of
// whole multiples, and moves and new blocks keep the end aligned.
//
// State owned: the blocks (in the chain, pinned after leaving it, or spare)
// and the position served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "io.h"

namespace vrak {

constexpr size_t READ_ALIGN = 64;

class ReadAhead final : public Source {
  public:
    struct AlignedFree {
        void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{READ_ALIGN}); }
    };
    using Bytes = std::unique_ptr<uint8_t[], AlignedFree>;
    static Bytes allocate(size_t n) {
        return Bytes(static_cast<uint8_t*>(::operator new[](n, std::align_val_t{READ_ALIGN})));
    }
    struct Block {
        Bytes data;
        size_t cap = 0;
        uint64_t base = 0;  // position of data[0]
        size_t len = 0;
        unsigned pins = 0;
        bool in_chain = false;
        uint64_t end() const { return base + len; }
    };

    explicit ReadAhead(Source& src) : src_(src) {}

    ptrdiff_t read(uint8_t* buf, size_t n) override;

    uint64_t served() const { return served_; }
    void set_served(uint64_t at) { served_ = at; }
    uint64_t end() const { return chain_.empty() ? empty_at_ : chain_.back()->end(); }
    bool ended() const { return ended_; }
    // The byte at pos, in the newest block that holds it; contiguous up to
    // run_end(pos).
    const uint8_t* at(uint64_t pos) const {
        const Block* b = find(pos);
        return b->data.get() + (pos - b->base);
    }
    uint64_t run_end(uint64_t pos) const { return find(pos)->end(); }
    // True when the blocks hold [from, to), one after the other.
    bool covers(uint64_t from, uint64_t to) const {
        return !chain_.empty() && from >= chain_.front()->base && to <= end();
    }
    // True when one block holds [from, to), with room for past bytes more
    // (readable, not read).
    bool holds(uint64_t from, uint64_t to, size_t past = 0) const {
        const Block* b = find_or_null(from);
        return b != nullptr && to <= b->end() && to - b->base + past <= b->cap;
    }
    // Copies [from, from + n), held, into dst, across blocks.
    void copy(uint64_t from, size_t n, uint8_t* dst) const;

    // Keeps the block that holds [pos, ...) from moving or being written
    // until unpin; for a worker reading it in place.
    Block* pin(uint64_t pos);
    void unpin(Block* b);

    // Where bytes must stay contiguous with those read after them: a new
    // block starts with a copy from here (or the drop position, if later).
    void set_keep(uint64_t pos) { keep_ = pos; }

    // Makes the buffer hold the context's current load, [from, from + n).
    void cover(uint64_t from, const uint8_t* load, size_t n);

    // Room for n bytes held at once in a block, allocated now, and new
    // blocks of at least n bytes (std::bad_alloc).
    void reserve(size_t n);
    // New blocks of n bytes (more where more must be held at once).
    void set_block_size(size_t n) { block_cap_ = n; }

    // Reads ahead until the buffer reaches to, or the source ends.
    void fill_to(uint64_t to) {
        while (!ended_ && end() < to) read_more(static_cast<size_t>(to - end()));
    }

    // One read of the source, of at least want bytes (and 64 KiB) if it
    // gives them, onto the end of the buffer.
    void read_more(size_t want);

    // Direct: once what is held is served, reads go straight to the source
    // into the caller's buffer and nothing more is kept (for a stretch
    // decoded without workers).
    void set_direct(bool d) { direct_ = d; }

    // Forgets the bytes before from: blocks wholly before it are recycled;
    // a lone unpinned block moves down once as many are dropped as kept (so
    // the moves cost at most a copy of what is read).
    void drop_before(uint64_t from);

    // A new block of n bytes out of the chain, pinned until the caller has
    // touched its pages (elsewhere) and unpins it: a spare whose pages are
    // mapped before this thread reads into it (std::bad_alloc).
    Block* add_spare(size_t n);

    // Hands every block over, keeping a copy of the bytes not yet served
    // in a new one: for blocks that may still be read in place by someone
    // who owns them from here on (std::bad_alloc, nothing changed).
    std::vector<std::unique_ptr<Block>> detach();

    // Gives every block back (nothing is read from here on).
    void free_blocks() {
        chain_.clear();
        blocks_.clear();
    }

  private:
    const Block* find_or_null(uint64_t pos) const;
    const Block* find(uint64_t pos) const { return find_or_null(pos); }
    Block* spare(size_t cap);  // a block out of the chain with room for cap
    void leave_chain(Block* b);
    void reset_at(uint64_t pos);              // the chain emptied, end() at pos
    void move_down(Block& b, uint64_t from);  // b's bytes from from on to its start
    // The last block with room for want more bytes after its len.
    Block& room(size_t want);

    Source& src_;
    std::vector<std::unique_ptr<Block>> blocks_;  // every block
    std::vector<Block*> chain_;                   // held bytes, in input order
    size_t block_cap_ = 0;
    uint64_t empty_at_ = 0;
    uint64_t keep_ = 0;
    uint64_t drop_ = 0;
    uint64_t served_ = 0;
    bool ended_ = false;
    bool direct_ = false;
    bool end_handed_ = false;
    ptrdiff_t end_result_ = 0;
    int end_errno_ = 0;
};

}  // namespace vrak
