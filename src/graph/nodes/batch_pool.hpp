// Batches whose vectors go back to the pool that made them when their last holder lets
// go, to be handed out again with the capacity they had: a warm producer allocates
// nothing per batch. A vector and the block that counts its holders come and go together
// in one slot; a slot comes back without a lock (the last holder may be on any thread)
// and is taken without one by the pool's owner. The pool keeps a bounded number of free
// slots, and beyond the first few only while their vectors' capacity stays within a
// bound in bytes; what comes back beyond that is freed, so a backlog that drains leaves
// no more memory behind than those bounds.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace graph::nodes {

template <class E>
class BatchPool {
public:
    // Keeps at most `keep` free slots; beyond the first `alwaysKept` of them, only while
    // their capacity totals at most `keepBytes`.
    explicit BatchPool(std::size_t keep = 8, std::size_t keepBytes = std::numeric_limits<std::size_t>::max())
        : shelf_(new Shelf(keep, keepBytes)) {}
    ~BatchPool() { shelf_->letGo(); }
    BatchPool(const BatchPool&) = delete;
    BatchPool& operator=(const BatchPool&) = delete;

    // A batch held by no one else. Its vector is one that came back, as it was left
    // (size and capacity), or a new empty one: the caller sets what it holds.
    std::shared_ptr<std::vector<E>> take() {
        Slot* slot = shelf_->take();
        // The count's block lies in the slot; nothing here allocates or throws.
        return std::shared_ptr<std::vector<E>>(&slot->events, Keep{}, Blocks<char>{shelf_, slot});
    }

    // A batch as take() gives it while the pool's slots are fewer than its bound or one
    // is free, else empty: for producers that would rather allocate in one block than
    // fill a new slot while every slot is out.
    std::shared_ptr<std::vector<E>> tryTake() {
        Slot* slot = shelf_->take(false);
        if (slot == nullptr) return nullptr;
        return std::shared_ptr<std::vector<E>>(&slot->events, Keep{}, Blocks<char>{shelf_, slot});
    }

    // The free slots kept now, and their vectors' capacity in bytes.
    std::size_t kept() const { return shelf_->kept(); }
    std::size_t keptBytes() const { return shelf_->keptBytes(); }

    static constexpr std::size_t alwaysKept = 8;

private:
    // Room for the block that counts a batch's holders (the standard library's control
    // block of a pointer with a deleter and an allocator).
    static constexpr std::size_t blockRoom = 64;

    struct Slot {
        std::vector<E> events;
        Slot* next = nullptr;
        alignas(std::max_align_t) unsigned char block[blockRoom];
    };

    // Outlives the pool while its batches are out: the pool and every batch out hold it,
    // and the last of them to let go frees it.
    class Shelf {
    public:
        Shelf(std::size_t keep, std::size_t keepBytes) : keep_(keep), keepBytes_(keepBytes) {}
        Shelf(const Shelf&) = delete;
        Shelf& operator=(const Shelf&) = delete;
        ~Shelf() {
            free(own_);
            free(returned_.load(std::memory_order_acquire));
        }

        void letGo() noexcept {
            if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
        }

        // A free slot, or a new one (not `fresh`: only while the slots are fewer than the
        // bound, else null), held for the batch it goes into. Meant for one taker at a
        // time; a second one at the same moment gets a new slot.
        Slot* take(bool fresh = true) {
            Slot* slot = takeSlot(fresh);
            if (slot != nullptr) holders_.fetch_add(1, std::memory_order_relaxed);
            return slot;
        }

        // From the last holder of a batch, on any thread.
        void give(Slot* slot) noexcept {
            keepOrFree(slot);
            letGo();
        }

        std::size_t kept() const { return count_.load(std::memory_order_relaxed); }
        std::size_t keptBytes() const { return bytes_.load(std::memory_order_relaxed); }

    private:
        Slot* takeSlot(bool fresh) {
            if (!taking_.exchange(true, std::memory_order_acquire)) {
                if (own_ == nullptr) own_ = returned_.exchange(nullptr, std::memory_order_acquire);
                Slot* slot = own_;
                if (slot != nullptr) own_ = slot->next;
                taking_.store(false, std::memory_order_release);
                if (slot != nullptr) {
                    count_.fetch_sub(1, std::memory_order_relaxed);
                    bytes_.fetch_sub(bytesOf(*slot), std::memory_order_relaxed);
                    return slot;
                }
            }
            if (!fresh && made_.load(std::memory_order_relaxed) >= keep_) return nullptr;
            made_.fetch_add(1, std::memory_order_relaxed);
            return new Slot();
        }

        void keepOrFree(Slot* slot) noexcept {
            const std::size_t bytes = bytesOf(*slot);
            const std::size_t count = count_.fetch_add(1, std::memory_order_relaxed);
            const std::size_t total = bytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
            if (count >= keep_ || (count >= alwaysKept && total > keepBytes_)) {
                count_.fetch_sub(1, std::memory_order_relaxed);
                bytes_.fetch_sub(bytes, std::memory_order_relaxed);
                made_.fetch_sub(1, std::memory_order_relaxed);
                delete slot;
                return;
            }
            Slot* head = returned_.load(std::memory_order_relaxed);
            do {
                slot->next = head;
            } while (!returned_.compare_exchange_weak(head, slot, std::memory_order_release, std::memory_order_relaxed));
        }

        // What a slot's vector holds while the slot is free: nothing writes it then.
        static std::size_t bytesOf(const Slot& slot) noexcept { return slot.events.capacity() * sizeof(E); }

        static void free(Slot* slot) noexcept {
            while (slot != nullptr) delete std::exchange(slot, slot->next);
        }

        const std::size_t keep_;
        const std::size_t keepBytes_;
        std::atomic<std::size_t> count_{0};  // free slots
        std::atomic<std::size_t> bytes_{0};  // their capacity
        std::atomic<std::size_t> made_{0};   // slots alive
        // Slots given back, pushed by any thread and taken all at once by the taker.
        std::atomic<Slot*> returned_{nullptr};
        std::atomic<bool> taking_{false};
        Slot* own_ = nullptr;  // the taker's, under taking_
        std::atomic<std::size_t> holders_{1};  // the pool and the batches out
    };

    // The vector stays in its slot when its last holder lets go; the slot goes back
    // once the count's block is done with too.
    struct Keep {
        void operator()(std::vector<E>*) const noexcept {}
    };

    // Places the count's block in the slot and gives the slot back when the block goes.
    template <class T>
    struct Blocks {
        using value_type = T;
        Shelf* shelf;  // held by the batch until its block goes
        Slot* slot;

        Blocks(Shelf* s, Slot* at) noexcept : shelf(s), slot(at) {}
        template <class U>
        Blocks(const Blocks<U>& other) noexcept : shelf(other.shelf), slot(other.slot) {}

        T* allocate(std::size_t n) {
            static_assert(alignof(T) <= alignof(std::max_align_t), "the block needs a stricter alignment");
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
