// The read-ahead buffer of the parallel decoder.
#include "read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context.h"

namespace vrak {

// Bytes read before the one served that are kept at least before the buffer
// moves down: small enough to stay in the processor's cache.
constexpr uint64_t KEEP_BEHIND = 256 << 10;
// The least that read_more asks of the source, and the least free space in a block that may not
// grow for which that block is still filled.
constexpr size_t MIN_READ = 64 << 10;
constexpr size_t MAX_SPARES = 6;  // blocks kept out of the chain, pages mapped

// Serves held bytes first, then the recorded end result once, then whatever the source returns. A
// call stops at the end of one block, so it may give fewer than n bytes with more still held.
ptrdiff_t ReadAhead::read(uint8_t* buf, size_t n) {
    if (direct_ && served_ >= end() && !ended_) {
        const ptrdiff_t got = src_.read(buf, n);
        if (got > 0) served_ += static_cast<uint64_t>(got);
        // With the chain emptied at served_, end() equals served_ again, so the next direct call
        // takes this branch too.
        reset_at(served_);
        return got;
    }
    if (served_ >= end() && !ended_) {
        read_more(n);
        if (!chain_.empty() && served_ - chain_.front()->base > KEEP_BEHIND)
            drop_before(served_ - 2 * INBUFSIZ);
    }
    if (served_ < end()) {
        const Block* b = find_or_null(served_);
        if (b == nullptr) return src_.read(buf, n);
        const size_t m = static_cast<size_t>(std::min<uint64_t>(n, b->end() - served_));
        std::memcpy(buf, b->data.get() + (served_ - b->base), m);
        served_ += m;
        return static_cast<ptrdiff_t>(m);
    }
    if (!end_handed_) {
        end_handed_ = true;
        // Other calls may have changed errno since the source failed, so the saved value is put
        // back along with the result.
        errno = end_errno_;
        return end_result_;
    }
    return src_.read(buf, n);
}

// Goes from the newest block back because neighbours can overlap: a block made by room starts with
// a copy of its predecessor's tail, and the newer copy has the longer contiguous run. Null when
// pos lies outside the chain.
const ReadAhead::Block* ReadAhead::find_or_null(uint64_t pos) const {
    for (size_t i = chain_.size(); i-- > 0;) {
        const Block* b = chain_[i];
        if (b->base <= pos && pos < b->end()) return b;
    }
    // The end position belongs to no block's range, yet it can be looked up or pinned as the place
    // where the next bytes land.
    if (!chain_.empty() && pos == end()) return chain_.back();
    return nullptr;
}

// The whole range must be held, since find's result is used unchecked.
void ReadAhead::copy(uint64_t from, size_t n, uint8_t* dst) const {
    while (n != 0) {
        const Block* b = find(from);
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, b->end() - from));
        std::memcpy(dst, b->data.get() + (from - b->base), k);
        dst += k;
        from += k;
        n -= k;
    }
}

// pins is a plain counter, so pin and unpin must not run concurrently in different threads.
ReadAhead::Block* ReadAhead::pin(uint64_t pos) {
    Block* b = const_cast<Block*>(find(pos));
    b->pins++;
    return b;
}

void ReadAhead::unpin(Block* b) {
    // A block that left the chain while pinned was passed over by leave_chain then; the last unpin
    // makes it a spare or frees it.
    if (--b->pins == 0 && !b->in_chain) leave_chain(b);
}

// Takes b out of the chain's reckoning: a spare once nothing pins it, freed
// when there are spares enough. The caller removes it from chain_.
void ReadAhead::leave_chain(Block* b) {
    b->in_chain = false;
    if (b->pins != 0) return;
    size_t spares = 0;
    for (const auto& p : blocks_)
        if (!p->in_chain && p->pins == 0) spares++;
    // The count includes b itself, so b is freed when six other spares exist. Callers must not
    // touch b afterwards.
    if (spares <= MAX_SPARES) return;
    for (size_t i = 0; i < blocks_.size(); i++) {
        if (blocks_[i].get() == b) {
            blocks_.erase(blocks_.begin() + static_cast<ptrdiff_t>(i));
            return;
        }
    }
}

// Picks the smallest spare that fits. The result is still marked as spare, so the caller must set
// its base and in_chain before asking for another.
ReadAhead::Block* ReadAhead::spare(size_t cap) {
    Block* best = nullptr;
    for (const auto& p : blocks_)
        if (!p->in_chain && p->pins == 0 && p->cap >= cap &&
            (best == nullptr || p->cap < best->cap))
            best = p.get();
    if (best == nullptr) {
        auto b = std::make_unique<Block>();
        b->data = allocate(cap);
        b->cap = cap;
        best = b.get();
        blocks_.push_back(std::move(b));
    }
    best->len = 0;
    return best;
}

ReadAhead::Block* ReadAhead::add_spare(size_t n) {
    auto b = std::make_unique<Block>();
    b->data = allocate(n);
    b->cap = n;
    // The pin stops spare from handing the block out before the caller unpins it.
    b->pins = 1;
    blocks_.push_back(std::move(b));
    return blocks_.back().get();
}

void ReadAhead::reset_at(uint64_t pos) {
    std::vector<Block*> gone;
    gone.swap(chain_);
    for (Block* b : gone) leave_chain(b);
    empty_at_ = pos;
}

// When the load is not wholly held, it replaces everything in the chain instead of extending it.
void ReadAhead::cover(uint64_t from, const uint8_t* load, size_t n) {
    if (covers(from, from + n)) return;
    if (chain_.size() == 1 && chain_[0]->pins == 0 && chain_[0]->cap >= n) {
        Block* b = chain_[0];
        std::memcpy(b->data.get(), load, n);
        b->base = from;
        b->len = n;
        return;
    }
    reset_at(from);
    Block* b = spare(std::max(block_cap_, n));
    std::memcpy(b->data.get(), load, n);
    b->base = from;
    b->len = n;
    b->in_chain = true;
    chain_.push_back(b);
}

void ReadAhead::reserve(size_t n) {
    block_cap_ = std::max(block_cap_, n);
    if (chain_.empty()) {
        Block* b = spare(n);
        // An empty block at empty_at_ leaves end() unchanged.
        b->base = empty_at_;
        b->in_chain = true;
        chain_.push_back(b);
        return;
    }
    Block* last = chain_.back();
    if (chain_.size() == 1 && last->pins == 0 && last->len < n) room(n - last->len);
}

// Tries the last block as it is, then moves or grows a lone unpinned one, and otherwise chains a
// new block. Pinned bytes stay put in every case.
ReadAhead::Block& ReadAhead::room(size_t want) {
    const uint64_t e = end();
    if (chain_.empty()) {
        Block* b = spare(std::max(block_cap_, want));
        b->base = e;
        b->in_chain = true;
        chain_.push_back(b);
        return *b;
    }
    Block* last = chain_.back();
    if (last->cap - last->len >= want) return *last;
    if (chain_.size() == 1 && last->pins == 0) {
        // Nobody reads it in place: it moves down over the bytes dropped,
        // or where that leaves too little room, grows where it is.
        if (drop_ > last->base) move_down(*last, drop_);
        if (last->cap - last->len >= want) return *last;
        // At least doubling keeps the total copying in proportion to the bytes held.
        const size_t cap = std::max(2 * last->cap, last->len + want);
        Bytes d = allocate(cap);
        if (last->len != 0) std::memcpy(d.get(), last->data.get(), last->len);
        last->data = std::move(d);
        last->cap = cap;
        return *last;
    }
    // A new block with the bytes from the keep position on (a few more
    // where held, for an aligned end).
    uint64_t keep = std::min(std::max(keep_, drop_), e);
    keep = std::max(keep, chain_.front()->base);
    // With 100 bytes to keep, odd is 28: starting 28 bytes earlier keeps 128, a multiple of 64.
    const uint64_t odd = (READ_ALIGN - (e - keep) % READ_ALIGN) % READ_ALIGN;
    if (keep - chain_.front()->base >= odd) keep -= odd;
    const size_t kept = static_cast<size_t>(e - keep);
    // Taken while the old blocks are still in the chain, so spare cannot return one that copy is
    // about to read.
    Block* b = spare(std::max(block_cap_, kept + want));
    copy(keep, kept, b->data.get());
    b->base = keep;
    b->len = kept;
    b->in_chain = true;
    // Blocks that the new one holds all of leave the chain.
    while (!chain_.empty() && chain_.back()->base >= keep) {
        leave_chain(chain_.back());
        chain_.pop_back();
    }
    chain_.push_back(b);
    return *b;
}

void ReadAhead::read_more(size_t want) {
    // Rounds up to whole multiples of READ_ALIGN: 100000 becomes 100032.
    want = (std::max(want, MIN_READ) + READ_ALIGN - 1) / READ_ALIGN * READ_ALIGN;
    if (!chain_.empty()) {
        // Fill what is left of a block that may not grow before taking another.
        const Block* last = chain_.back();
        const size_t left = last->cap - last->len;
        if ((last->pins != 0 || chain_.size() > 1) && left >= MIN_READ)
            want = std::min(want, left / READ_ALIGN * READ_ALIGN);
    }
    Block& b = room(want);
    // Cleared so that a plain end of input does not record an error left by some earlier call.
    errno = 0;
    const ptrdiff_t got = src_.read(b.data.get() + b.len, want);
    if (got > 0) b.len += static_cast<size_t>(got);
    if (got <= 0) {
        ended_ = true;
        end_result_ = got;
        end_errno_ = errno;
    }
}

// Everything that can throw comes before the swaps. Old blocks keep their addresses, so pointers
// into them stay valid while the returned vector lives.
std::vector<std::unique_ptr<ReadAhead::Block>> ReadAhead::detach() {
    const uint64_t e = end();
    const uint64_t from = std::min(served_, e);
    const size_t n = static_cast<size_t>(e - from);
    auto fresh = std::make_unique<Block>();
    fresh->cap = std::max(n, block_cap_);
    fresh->data = allocate(fresh->cap);
    if (n != 0) copy(from, n, fresh->data.get());
    fresh->base = from;
    fresh->len = n;
    fresh->in_chain = true;
    std::vector<std::unique_ptr<Block>> now;
    now.push_back(std::move(fresh));
    std::vector<Block*> chain{now.back().get()};
    std::swap(blocks_, now);
    chain_.swap(chain);
    return now;
}

void ReadAhead::drop_before(uint64_t from) {
    // Remembered even if nothing moves now, because room uses it later to decide what to carry
    // over.
    drop_ = std::max(drop_, from);
    // The front block goes only if the next one already starts at or before from, so from itself
    // stays held.
    while (chain_.size() >= 2 && chain_[1]->base <= from) {
        leave_chain(chain_.front());
        chain_.erase(chain_.begin());
    }
    if (chain_.size() != 1 || chain_[0]->pins != 0) return;
    Block* b = chain_[0];
    // For a block holding 1 MiB from position 0, from at 400 KiB moves nothing, as 624 KiB would
    // be copied; at 512 KiB it moves.
    if (from <= b->base || from - b->base < std::max<uint64_t>(KEEP_BEHIND, b->end() - from))
        return;
    move_down(*b, from);
}

// The block must be unpinned and from not below its base.
void ReadAhead::move_down(Block& b, uint64_t from) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(from - b.base, b.len));
    // Fewer dropped, so that the end (where the next read lands) is aligned.
    const size_t odd = (READ_ALIGN - (b.len - k) % READ_ALIGN) % READ_ALIGN;
    if (k < odd) return;
    k -= odd;
    std::memmove(b.data.get(), b.data.get() + k, b.len - k);
    b.len -= k;
    b.base += k;
}

}  // namespace vrak
