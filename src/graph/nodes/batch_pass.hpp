// One pass of a rewriting node: take the waiting batches, rewrite their events, forward
// one batch. Batches held by no one else are rewritten in place; the output buffer is
// kept and reused once every destination has let go of it, and an empty pass forwards
// one shared empty batch, so a warm node allocates nothing per pass.
#pragma once

#include "graph/nodes/source_sink.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace graph::nodes {

// Events taken in one pass beyond its first batch: a backlog is worked off over several
// passes in output batches of about this size, not merged into one vector of it all.
inline constexpr std::size_t maxEventsPerPass = std::size_t{1} << 16;

namespace detail {
// True when `batch` is the only reference to its vector, so that it may be written.
// The fence pairs with the release of the references dropped by other threads, which
// may have read the vector. The thread sanitizer does not see fences, so under it
// every batch counts as shared (and is copied).
template <class T>
bool soleOwner(const std::shared_ptr<T>& batch) {
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    if (batch.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}
}  // namespace detail

template <class E>
class BatchPass {
public:
    BatchPass() : empty_(std::make_shared<std::vector<E>>()) {}

    // Takes the waiting batches (up to maxEventsPerPass events, at least one batch) and
    // returns one batch of their events, in order, each copied and handed to
    // keep(E&): kept when it returns true. With `identity` every event is kept as it is
    // and `keep` is not called.
    template <class Keep>
    Batch<E> run(wendle::Channel<Batch<E>>& channel, bool identity, Keep&& keep) {
        std::size_t total = 0;
        Batch<E> batch;
        while (total < maxEventsPerPass && channel.try_dequeue(batch)) {
            if (!batch || batch->empty()) continue;
            total += batch->size();
            taken_.push_back(std::move(batch));
        }
        if (taken_.empty()) return empty_;
        Batch<E> out;
        if (taken_.size() == 1 && (identity || detail::soleOwner(taken_.front()))) {
            out = std::move(taken_.front());
            if (!identity) out->resize(rewrite(*out, *out, 0, keep));
        } else {
            out = spareBuffer();
            out->resize(total);
            std::size_t size = 0;
            for (const auto& in : taken_) size = identity ? copy(*in, *out, size) : rewrite(*in, *out, size, keep);
            out->resize(size);
        }
        taken_.clear();
        return out;
    }

private:
    // Rewrites `in` into `out` from position `at` (`in` may be `out` itself, at 0);
    // returns the end of what was written.
    template <class Keep>
    static std::size_t rewrite(const std::vector<E>& in, std::vector<E>& out, std::size_t at, Keep& keep) {
        const E* from = in.data();
        const E* const end = from + in.size();
        E* to = out.data() + at;
        for (; from != end; ++from) {
            E event = *from;
            if (keep(event)) *to++ = event;
        }
        return static_cast<std::size_t>(to - out.data());
    }

    static std::size_t copy(const std::vector<E>& in, std::vector<E>& out, std::size_t at) {
        std::copy(in.begin(), in.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        return at + in.size();
    }

    // The last output buffer when every destination has let go of it, else a new one.
    Batch<E> spareBuffer() {
        if (!spare_ || !detail::soleOwner(spare_)) spare_ = std::make_shared<std::vector<E>>();
        return spare_;
    }

    const Batch<E> empty_;
    Batch<E> spare_;
    std::vector<Batch<E>> taken_;
};

}  // namespace graph::nodes
