#pragma once
// The two bounded item rings of hub::ZmqQueue, each between one caller
// thread and the queue's own thread. Items change hands by swapping buffers
// with a ring entry, never by copying, and neither side takes a lock: a
// waiting side polls the ring and parks on its condition variable only when
// the other side stays idle (zmq_queue.cpp), so two busy threads never meet
// in a futex.
//
// Positions count up from 0 and never wrap in practice (64 bits); an entry
// lives at position % depth. The occupancy is tail - head. Each index has a
// cache line of its own: the two threads write one each, per item.
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quorvane::hub::detail {

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

using ItemBuffer = std::vector<std::byte>;

// Writer side: the caller commits, the send thread sends and gives back.
// The caller never adds beyond the depth (it checks has_room first), so no
// entry is overwritten; the send thread keeps the entries it works on counted
// until give_back.
class SendRing {
public:
    // Before any thread uses the ring; may throw bad_alloc.
    void init(size_t depth, size_t item_size) {
        entries_.clear();
        entries_.reserve(depth); // length_error for an impossible depth, before any entry is made
        for (size_t i = 0; i < depth; ++i) entries_.emplace_back(item_size);
        depth_ = depth;
    }

    size_t depth() const { return depth_; }
    // The head first: it never passes a tail read after it, so no wrap.
    size_t count() const {
        const uint64_t h = head_.load();
        return tail_.load() - h;
    }
    // Caller thread only. The head it saw last is kept: while that shows
    // room, the send thread's index is not read (its cache line stays put).
    bool has_room() {
        const uint64_t t = tail_.load(std::memory_order_relaxed);
        if (t - seen_head_ < depth_) return true;
        seen_head_ = head_.load();
        return t - seen_head_ < depth_;
    }

    // Caller thread, with room: `buf` becomes the tail entry and the entry's
    // old buffer (long sent) comes back in `buf`. The caller fences before it
    // reads the send thread's parked flag (see ZmqQueueImpl::wake_if_parked).
    void push(ItemBuffer &buf) {
        const uint64_t t = tail_.load(std::memory_order_relaxed);
        entries_[t % depth_].swap(buf);
        tail_.store(t + 1, std::memory_order_release);
    }

    // Send thread: whether an entry waits. The tail it saw last is kept, so
    // the caller's index is read only when that shows none (seq_cst load: a
    // parking send thread reads it after setting its flag).
    bool pending() {
        if (seen_tail_ != own_head_) return true;
        seen_tail_ = tail_.load();
        return seen_tail_ != own_head_;
    }

    // Send thread: the i-th entry from the head, i < count().
    const std::byte *peek(size_t i) const { return entries_[(own_head_ + i) % depth_].data(); }
    // Send thread: the first n entries are done; the caller may reuse them.
    // n is at most the entries pushed and not yet given back (count()): more
    // would move the head past the tail, and the occupancy tail - head would
    // wrap. The send thread fences before it reads a parked writer's flag.
    void give_back(size_t n) {
        // Coherence: this look at tail_ is no older than the one that counted the entries.
        assert(n <= tail_.load(std::memory_order_relaxed) - own_head_);
        own_head_ += n;
        // Entries counted through count() were never seen by pending(): a
        // last look behind the head would say "pending" with none left.
        if (seen_tail_ < own_head_) seen_tail_ = own_head_;
        head_.store(own_head_, std::memory_order_release);
    }

private:
    std::vector<ItemBuffer> entries_;
    size_t depth_ = 0;
    alignas(64) std::atomic<uint64_t> head_{0}; // written by the send thread only
    uint64_t own_head_ = 0;                     // the send thread's copy of head_
    uint64_t seen_tail_ = 0;                    // the send thread's last look at tail_
    alignas(64) std::atomic<uint64_t> tail_{0}; // written by the caller only
    uint64_t seen_head_ = 0;                    // the caller's last look at head_
};

// Reader side: the receive thread adds, dropping the oldest entry when the
// ring is full; the caller takes the oldest. Both may advance the head, so
// it moves by compare-and-swap, and each entry carries a sequence number
// that says whose it is (after Vyukov's bounded queue; doubled, so that a
// ring of depth 1 tells its two states apart):
//
//   seq == 2p            free for the item at position p (receive thread writes)
//   seq == 2p + 1        holds the item at position p (either side may claim it
//                        by moving the head from p to p + 1)
//   claimed by the reader: it swaps the buffer out, then seq = 2(p + depth),
//                        which frees the entry for position p + depth.
//
// The receive thread that finds its entry still holding position
// p = tail - depth claims that item itself (a drop); when the reader claimed
// it first, it waits the few instructions until the reader's swap is done.
class LatestRing {
public:
    // Before any thread uses the ring; may throw bad_alloc.
    void init(size_t depth, size_t item_size) {
        // Made in place (entries cannot move); a depth beyond what a vector can
        // hold throws length_error before anything is allocated.
        entries_ = std::vector<Entry>(depth);
        depth_ = depth;
        for (size_t i = 0; i < depth; ++i) {
            entries_[i].seq.store(2 * i, std::memory_order_relaxed);
            entries_[i].buf.resize(item_size);
        }
    }

    size_t depth() const { return depth_; }
    // The head first: it never passes a tail read after it, so no wrap.
    size_t count() const {
        const uint64_t h = head_.load();
        return tail_.load() - h;
    }

    // Receive thread: whether the entry the next push fills still holds an
    // item (the ring is full). Reads only that entry, which push reads anyway.
    bool full() const {
        return entries_[tail_slot_].seq.load(std::memory_order_acquire) != 2 * tail_.load(std::memory_order_relaxed);
    }

    // Receive thread: `buf` becomes the newest entry (the entry's old buffer
    // comes back in it). True when the oldest entry was dropped for it. The
    // receive thread fences before it reads a parked reader's flag.
    bool push(ItemBuffer &buf) {
        const uint64_t t = tail_.load(std::memory_order_relaxed);
        Entry &e = entries_[tail_slot_];
        bool dropped = false;
        if (e.seq.load(std::memory_order_acquire) != 2 * t) { // still holds position t - depth
            uint64_t oldest = t - depth_;
            if (head_.compare_exchange_strong(oldest, oldest + 1)) {
                dropped = true;
            } else {
                for (unsigned i = 1; e.seq.load(std::memory_order_acquire) != 2 * t; ++i) {
                    if (i % 64 == 0) std::this_thread::yield(); // the reader was preempted mid-swap
                    cpu_pause();
                }
            }
        }
        e.buf.swap(buf);
        e.seq.store(2 * t + 1, std::memory_order_release);
        tail_.store(t + 1, std::memory_order_release);
        if (++tail_slot_ == depth_) tail_slot_ = 0;
        return dropped;
    }

    // Caller thread: the oldest entry's buffer is swapped into `out` (the
    // caller's previous buffer goes back to the ring). False when empty, and
    // also for the instant in which the receive thread has dropped the only
    // entry of a depth-1 ring and not yet published the newer one: a caller
    // that saw count() > 0 must wait again, not give up.
    bool pop(ItemBuffer &out) {
        uint64_t h = head_.load();
        for (;;) {
            Entry &e = entries_[h % depth_];
            if (e.seq.load(std::memory_order_acquire) != 2 * h + 1) {
                // Not published yet, or the receive thread dropped it meanwhile.
                const uint64_t now = head_.load();
                if (now == h) return false;
                h = now;
                continue;
            }
            if (head_.compare_exchange_weak(h, h + 1)) {
                e.buf.swap(out);
                e.seq.store(2 * (h + depth_), std::memory_order_release);
                return true;
            }
        }
    }

private:
    struct Entry {
        std::atomic<uint64_t> seq{0};
        ItemBuffer buf;
    };
    std::vector<Entry> entries_;
    size_t depth_ = 0;
    alignas(64) std::atomic<uint64_t> head_{0}; // both sides, by compare-and-swap
    alignas(64) std::atomic<uint64_t> tail_{0}; // written by the receive thread only
    size_t tail_slot_ = 0;                      // tail_ % depth_, the receive thread's copy
};

} // namespace quorvane::hub::detail
