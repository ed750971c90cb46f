// Batches whose vectors go back to the pool that made them when their last holder lets
// go, to be handed out again with the capacity they had: a warm producer allocates
// nothing per batch. A vector and the block that counts its holders come and go together
// in one slot. A holder gives a slot back with one compare-and-swap, on any thread, and
// the pool's owner takes the slots given back all at once; the counts of the slots alive
// and of their bytes change only when a slot is made or freed, or its capacity changed,
// so the owner and a holder on another processor share one line per batch, not several.
// The pool keeps at most a bounded number of slots alive, and beyond the first few only
// while their capacity stays within a bound in bytes: a slot that comes back beyond the
// bounds is freed, so a backlog that drains leaves no more memory behind than that.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace graph::nodes {

namespace detail {
// Starts loading the first events of a batch (up to 2 KB), written on another thread and
// most likely still in another core's cache, all at once rather than one line after
// another as they are reached (`forWriting`: ready to be written).
template <class E>
void prefetch(const std::vector<E>& batch, bool forWriting) {
    const char* const at = reinterpret_cast<const char*>(batch.data());
    const std::size_t bytes = std::min<std::size_t>(batch.size() * sizeof(E), 2048);
    for (std::size_t offset = 0; offset < bytes; offset += 64) {
        if (forWriting)
            __builtin_prefetch(at + offset, 1);
        else
            __builtin_prefetch(at + offset, 0);
    }
}
}  // namespace detail

template <class E>
class BatchPool {
public:
    // Keeps at most `keep` slots alive; beyond the first `alwaysKept` of them, only while
    // their capacity totals at most `keepBytes`.
    explicit BatchPool(std::size_t keep = 8, std::size_t keepBytes = std::numeric_limits<std::size_t>::max())
        : shelf_(new Shelf(keep, keepBytes)) {}
    ~BatchPool() { shelf_->close(); }
    BatchPool(const BatchPool&) = delete;
    BatchPool& operator=(const BatchPool&) = delete;

    // A batch held by no one else. Its vector is one that came back, as it was left
    // (size and capacity), or a new empty one with room for `events`: the caller sets
    // what it holds.
    std::shared_ptr<std::vector<E>> take(std::size_t events = 0) { return hold(shelf_->take(events, true)); }

    // A batch as take() gives it while a slot is free or a new one stays within the
    // bounds, else empty: for producers that would rather allocate in one block than
    // make a slot the pool would not keep.
    std::shared_ptr<std::vector<E>> tryTake(std::size_t events = 0) {
        Slot* slot = shelf_->take(events, false);
        return slot != nullptr ? hold(slot) : nullptr;
    }

    // The free slots and their capacity in bytes; exact while no one takes or gives.
    std::size_t kept() const { return shelf_->kept(false); }
    std::size_t keptBytes() const { return shelf_->kept(true); }

    static constexpr std::size_t alwaysKept = 8;

private:
    // Room for the block that counts a batch's holders (the standard library's control
    // block of a pointer with a deleter and an allocator).
    static constexpr std::size_t blockRoom = 40;

    // The block and the vector fill the slot's first line: whoever holds the batch, takes
    // it or gives it back writes that line only. The block's room is the link of the list
    // of free slots while no block lies there.
    struct alignas(64) Slot {
        union {
            Slot* next = nullptr;
            unsigned char block[blockRoom];
        };
        std::vector<E> events;
        std::size_t counted = 0;  // the capacity in bytes in the shelf's count
    };

    // Outlives the pool while its slots are alive: the pool and every slot hold it, and
    // the last of them to let go frees it.
    class Shelf {
    public:
        Shelf(std::size_t keep, std::size_t keepBytes) : keep_(keep), keepBytes_(keepBytes) {}
        Shelf(const Shelf&) = delete;
        Shelf& operator=(const Shelf&) = delete;

        // A free slot, or a new one (not `fresh`: only within the bounds, else null).
        // Meant for one taker at a time; a second one at the same moment gets a new slot.
        Slot* take(std::size_t events, bool fresh) {
            if (!taking_.exchange(true, std::memory_order_acquire)) {
                Slot* slot = takeFree();
                taking_.store(false, std::memory_order_release);
                if (slot != nullptr) return slot;
            }
            if (!fresh && !roomFor(events * sizeof(E))) return nullptr;
            auto slot = std::make_unique<Slot>();
            slot->events.reserve(events);
            slot->counted = bytesOf(*slot);
            made_.fetch_add(1, std::memory_order_relaxed);
            bytes_.fetch_add(slot->counted, std::memory_order_relaxed);
            holders_.fetch_add(1, std::memory_order_relaxed);
            return slot.release();
        }

        // From the last holder of a batch, on any thread.
        void give(Slot* slot) noexcept {
            const std::size_t bytes = bytesOf(*slot);
            if (bytes != slot->counted) {
                bytes_.fetch_add(bytes - slot->counted, std::memory_order_relaxed);  // modulo: a shrink subtracts
                slot->counted = bytes;
            }
            if (!beyondBounds()) {
                Slot* head = returned_.load(std::memory_order_relaxed);
                while (head != closed()) {
                    slot->next = head;
                    if (returned_.compare_exchange_weak(head, slot, std::memory_order_release,
                                                        std::memory_order_relaxed))
                        return;
                }
            }
            drop(slot);
        }

        // From the pool as it goes: frees the free slots; those out are freed as they
        // come back.
        void close() noexcept {
            dropAll(std::exchange(own_, nullptr));
            dropAll(returned_.exchange(closed(), std::memory_order_acquire));
            letGo();
        }

        std::size_t kept(bool inBytes) const {
            std::size_t total = 0;
            for (const Slot* list : {own_, returned_.load(std::memory_order_acquire)})
                for (const Slot* slot = list == closed() ? nullptr : list; slot != nullptr; slot = slot->next)
                    total += inBytes ? slot->counted : 1;
            return total;
        }

    private:
        // Under taking_.
        Slot* takeFree() noexcept {
            if (own_ == nullptr) {
                if (returned_.load(std::memory_order_relaxed) == nullptr) return nullptr;
                own_ = returned_.exchange(nullptr, std::memory_order_acquire);
            }
            Slot* slot = own_;
            if (slot != nullptr) {
                own_ = slot->next;
                if (own_ != nullptr) warm(*own_);
            }
            return slot;
        }

        // Slots come back written by other processors: the next one's vector (as large as
        // it was left) starts on its way for writing, and the one after it its slot, a
        // take ahead of their use.
        static void warm(const Slot& next) noexcept {
            __builtin_prefetch(next.next, 1);
            detail::prefetch(next.events, true);
        }

        // Whether one more slot of `bytes` stays within the bounds.
        bool roomFor(std::size_t bytes) const noexcept {
            const std::size_t made = made_.load(std::memory_order_relaxed);
            return made < keep_ && (made < alwaysKept || bytes_.load(std::memory_order_relaxed) + bytes <= keepBytes_);
        }

        bool beyondBounds() const noexcept {
            const std::size_t made = made_.load(std::memory_order_relaxed);
            return made > keep_ || (made > alwaysKept && bytes_.load(std::memory_order_relaxed) > keepBytes_);
        }

        void drop(Slot* slot) noexcept {
            made_.fetch_sub(1, std::memory_order_relaxed);
            bytes_.fetch_sub(slot->counted, std::memory_order_relaxed);
            delete slot;
            letGo();
        }

        void dropAll(Slot* slot) noexcept {
            while (slot != nullptr) drop(std::exchange(slot, slot->next));
        }

        void letGo() noexcept {
            if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
        }

        static std::size_t bytesOf(const Slot& slot) noexcept { return slot.events.capacity() * sizeof(E); }

        // The list's end once the pool is gone: slots given back after are freed.
        static Slot* closed() noexcept {
            static char mark;
            return reinterpret_cast<Slot*>(&mark);
        }

        const std::size_t keep_;
        const std::size_t keepBytes_;
        std::atomic<std::size_t> made_{0};   // slots alive
        std::atomic<std::size_t> bytes_{0};  // their capacity, as last counted
        std::atomic<std::size_t> holders_{1};  // the pool and the slots alive
        // Slots given back, pushed by any thread and taken all at once by the taker.
        std::atomic<Slot*> returned_{nullptr};
        // The taker's own line: taking does not take away the one the givers write.
        alignas(64) std::atomic<bool> taking_{false};
        Slot* own_ = nullptr;  // under taking_
    };

    std::shared_ptr<std::vector<E>> hold(Slot* slot) {
        // The count's block lies in the slot; nothing here allocates or throws.
        return std::shared_ptr<std::vector<E>>(&slot->events, Keep{}, Blocks<char>{shelf_, slot});
    }

    // The vector stays in its slot when its last holder lets go; the slot goes back
    // once the count's block is done with too.
    struct Keep {
        void operator()(std::vector<E>*) const noexcept {}
    };

    // Places the count's block in the slot and gives the slot back when the block goes.
    template <class T>
    struct Blocks {
        using value_type = T;
        Shelf* shelf;  // held by the slot while it is alive
        Slot* slot;

        Blocks(Shelf* s, Slot* at) noexcept : shelf(s), slot(at) {}
        template <class U>
        Blocks(const Blocks<U>& other) noexcept : shelf(other.shelf), slot(other.slot) {}

        T* allocate(std::size_t n) {
            static_assert(alignof(T) <= alignof(Slot*), "the block needs a stricter alignment");
            if constexpr (!std::is_same<T, char>::value)
                static_assert(sizeof(T) <= blockRoom, "the count's block does not fit its room in the slot");
            if (n * sizeof(T) > blockRoom) throw std::bad_alloc();
            return reinterpret_cast<T*>(slot->block);
        }
        void deallocate(T*, std::size_t) noexcept { shelf->give(slot); }

        template <class U>
        bool operator==(const Blocks<U>& other) const noexcept {
            return slot == other.slot;
        }
        template <class U>
        bool operator!=(const Blocks<U>& other) const noexcept {
            return slot != other.slot;
        }
    };

    Shelf* shelf_;
};

}  // namespace graph::nodes
