// One pass of a rewriting node: take the waiting batches, rewrite their events, forward
// one batch. Batches held by no one else are rewritten in place; batches merged or
// copied go into vectors that come back to the node once every destination has let go
// of them, and an empty pass forwards one shared empty batch, so a warm node allocates
// nothing per pass.
#pragma once

#include "graph/nodes/batch_pool.hpp"
#include "graph/nodes/source_sink.hpp"
#include "trelk/node/sanitizers.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace graph::nodes {

// Events taken in one pass beyond its first batch: a backlog is worked off over several
// passes in output batches of about this size, not merged into one vector of it all.
inline constexpr std::size_t maxEventsPerPass = std::size_t{1} << 12;
static_assert(openBatchRoom <= maxEventsPerPass, "a pass takes a batch its source filled whole, without merging");

// How much of the waiting input one pass takes: batches up to maxEventsPerPass events, or
// every batch that waits when the pass begins (merged into one, however many events
// they hold; batches that come while the pass runs are left to the next one, so a pass
// ends while producers keep filling).
enum class PassTakes { bounded, allWaiting };

namespace detail {
// True when `batch` is the only reference to its vector, so that it may be written.
// The fence pairs with the release of the references dropped by other threads, which
// may have read the vector. The thread sanitizer does not see fences, so under it
// every batch counts as shared (and is copied).
template <class T>
bool soleOwner(const std::shared_ptr<T>& batch) {
#if defined(VELTO_TSAN)
    return false;
#endif
    if (batch.use_count() != 1) return false;
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

// *to = event, as one block where the event is plain bytes (its padding included).
template <class E>
void put(E* to, const E& event) {
    if constexpr (std::is_trivially_copyable_v<E>)
        std::memcpy(static_cast<void*>(to), &event, sizeof(E));
    else
        *to = event;
}
}  // namespace detail

// Adapts keep(E&) -> bool, which may rewrite the event it is given and returns whether
// it is kept, to the range form BatchPass::run takes. In place, the events are
// rewritten where they lie up to the first one dropped; from there on every event is
// written and only the kept ones advance the output, so the selection costs no branch.
template <class Keep>
auto eachEvent(Keep keep) {
    return [keep](const auto* from, const auto* end, auto* to) mutable {
        if (from == to) {
            while (from != end && keep(*to)) ++from, ++to;
            if (from != end) ++from;  // dropped
        }
        for (; from != end; ++from) {
            auto event = *from;
            const bool kept = keep(event);
            detail::put(to, event);
            to += kept;
        }
        return to;
    };
}

// Adapts fits(x, y) -> bool, whether an event at (x, y) is kept, and move(x&, y&), which
// rewrites the coordinates of a kept event, to the range form BatchPass::run takes, for
// events with members x and y; `Moves` is false when move leaves them as they are. A
// block of events at a time: a block whose events are all kept is copied (unless in
// place) and rewritten in loops without a branch, which the compiler may vectorise; a
// block with events dropped is compacted without a branch: every event is written and
// only the kept ones advance the output.
template <bool Moves, class Fits, class Move>
auto eachPoint(Fits fits, Move move) {
    return [fits, move](const auto* from, const auto* end, auto* to) {
        constexpr std::ptrdiff_t block = 16;
        const auto compact = [&](const auto* stop) {
            for (; from != stop; ++from) {
                auto event = *from;  // read before the write below, which may overwrite it
                const bool kept = fits(event.x, event.y);
                move(event.x, event.y);
                detail::put(to, event);
                to += kept;
            }
        };
        while (end - from >= block) {
            unsigned dropped = 0;
            for (std::ptrdiff_t i = 0; i < block; ++i) dropped |= !fits(from[i].x, from[i].y);
            if (dropped != 0) {
                compact(from + block);
                continue;
            }
            if (from != to) std::copy(from, from + block, to);
            if constexpr (Moves)
                for (std::ptrdiff_t i = 0; i < block; ++i) move(to[i].x, to[i].y);
            from += block;
            to += block;
        }
        compact(end);
        return to;
    };
}

template <class E>
class BatchPass {
public:
    // A node's pass over its input: the node takes what the batches hold as one stream of
    // events, whatever their boundaries, so its input lets sources add to a batch it has
    // not taken yet.
    explicit BatchPass(wendle::Channel<Batch<E>>& input) : empty_(std::make_shared<std::vector<E>>()) {
        input.acceptOpenItems();
    }

    // Takes the waiting batches (at least one, and more only while fewer than
    // maxEventsPerPass events are taken) and returns one batch of their events, in order,
    // through rewrite(const E* from, const E* end, E* to): it writes what it keeps of
    // [from, end) from `to` on and returns the end of what it wrote. `to` may be `from`
    // (in place), and it is called on each batch in turn. With `identity` the events
    // are passed as they are and `rewrite` is not called.
    template <class Rewrite>
    Batch<E> run(wendle::Channel<Batch<E>>& channel, bool identity, Rewrite&& rewrite,
                 PassTakes takes = PassTakes::bounded) {
        std::size_t total = 0;
        const auto take = [&](Batch<E>&& batch) {
            if (!batch || batch->empty()) return;
            // Each batch's first lines start on their way while the next is taken.
            if (!identity) detail::prefetch(*batch, taken_.empty());
            total += batch->size();
            taken_.push_back(std::move(batch));
        };
        if (takes == PassTakes::allWaiting) {
            channel.takeQueued(take);
        } else {
            Batch<E> batch;
            while (total < maxEventsPerPass && channel.try_dequeue(batch)) take(std::move(batch));
        }
        if (taken_.empty()) return empty_;
        Batch<E> out;
        if (taken_.size() == 1 && (identity || detail::soleOwner(taken_.front()))) {
            out = std::move(taken_.front());
            E* const at = out->data();
            if (!identity) out->resize(static_cast<std::size_t>(rewrite(at, at + out->size(), at) - at));
        } else {
            out = spares_.take(total);
            out->resize(total);
            E* to = out->data();
            for (std::size_t i = 0; i < taken_.size(); ++i) {
                if (i + 1 < taken_.size()) detail::prefetch(*taken_[i + 1], false);
                const auto& in = taken_[i];
                const E* const from = in->data();
                to = identity ? detail::copyEvents(from, in->size(), to) : rewrite(from, from + in->size(), to);
            }
            out->resize(static_cast<std::size_t>(to - out->data()));
        }
        taken_.clear();
        return out;
    }

private:
    const Batch<E> empty_;
    // Output vectors come back here when every destination has let go of them, so the
    // node holds no reference to what it forwarded and the next node may rewrite it.
    BatchPool<E> spares_{4};
    std::vector<Batch<E>> taken_;
};

}  // namespace graph::nodes
