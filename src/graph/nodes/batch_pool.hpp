// Batches whose vectors go back to the pool that made them when their last holder lets
// go, to be handed out again with the capacity they had: a warm producer allocates
// nothing per batch. The pool keeps a bounded number of free vectors (and the blocks
// that count their holders); what comes back beyond that is freed, so a backlog that
// drains leaves no more memory behind than that bound.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace graph::nodes {

template <class E>
class BatchPool {
public:
    explicit BatchPool(std::size_t keep = 8) : shelf_(std::make_shared<Shelf>(keep)) {}

    // A batch held by no one else. Its vector is one that came back, as it was left
    // (size and capacity), or a new empty one: the caller sets what it holds.
    std::shared_ptr<std::vector<E>> take() {
        // Should the block for the count fail, the vector goes back through Return.
        return std::shared_ptr<std::vector<E>>(shelf_->takeEvents(), Return{shelf_.get()}, Blocks<char>{shelf_});
    }

    // The free vectors kept now.
    std::size_t kept() const { return shelf_->keptEvents(); }

private:
    // Outlives the pool while its batches are out: the block allocator of every batch
    // holds it, and the last batch to come back frees it.
    class Shelf {
    public:
        explicit Shelf(std::size_t keep) : keep_(keep) {
            events_.reserve(keep);
            blocks_.reserve(keep);
        }
        Shelf(const Shelf&) = delete;
        Shelf& operator=(const Shelf&) = delete;
        ~Shelf() {
            for (auto* events : events_) delete events;
            for (void* block : blocks_) ::operator delete(block);
        }

        std::vector<E>* takeEvents() {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!events_.empty()) {
                    std::vector<E>* events = events_.back();
                    events_.pop_back();
                    return events;
                }
            }
            return new std::vector<E>();
        }

        void giveEvents(std::vector<E>* events) noexcept {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (events_.size() < keep_) {
                    events_.push_back(events);  // within the reserve: no allocation
                    return;
                }
            }
            delete events;
        }

        std::size_t keptEvents() const {
            std::lock_guard<std::mutex> lock(mutex_);
            return events_.size();
        }

        // Every block asked for has one size (that of a batch's count), recorded at the first.
        void* takeBlock(std::size_t size) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (blockSize_ == 0) blockSize_ = size;
                if (size == blockSize_ && !blocks_.empty()) {
                    void* block = blocks_.back();
                    blocks_.pop_back();
                    return block;
                }
            }
            return ::operator new(size);
        }

        void giveBlock(void* block, std::size_t size) noexcept {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (size == blockSize_ && blocks_.size() < keep_) {
                    blocks_.push_back(block);
                    return;
                }
            }
            ::operator delete(block);
        }

    private:
        const std::size_t keep_;
        mutable std::mutex mutex_;
        std::vector<std::vector<E>*> events_;
        std::vector<void*> blocks_;
        std::size_t blockSize_ = 0;
    };

    struct Return {
        Shelf* shelf;
        void operator()(std::vector<E>* events) const noexcept { shelf->giveEvents(events); }
    };

    // Allocates the block that counts a batch's holders from the shelf.
    template <class T>
    struct Blocks {
        using value_type = T;
        std::shared_ptr<Shelf> shelf;

        explicit Blocks(std::shared_ptr<Shelf> s) noexcept : shelf(std::move(s)) {}
        template <class U>
        Blocks(const Blocks<U>& other) noexcept : shelf(other.shelf) {}

        T* allocate(std::size_t n) {
            static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "the block needs a stricter alignment");
            return static_cast<T*>(shelf->takeBlock(n * sizeof(T)));
        }
        void deallocate(T* block, std::size_t n) noexcept { shelf->giveBlock(block, n * sizeof(T)); }

        template <class U>
        bool operator==(const Blocks<U>& other) const noexcept {
            return shelf == other.shelf;
        }
        template <class U>
        bool operator!=(const Blocks<U>& other) const noexcept {
            return shelf != other.shelf;
        }
    };

    std::shared_ptr<Shelf> shelf_;
};

}  // namespace graph::nodes
