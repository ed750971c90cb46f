// A filter whose pass rewrites one stream of events into one batch (crop, decimate,
// rescale). A run of such filters, each the one destination of the one before and all
// in one graph, runs as one pass of the first of them: every block of events goes
// through each filter's rewrite while it is in the processor's first-level cache, and
// the last filter forwards the batch. The events, their order and what each filter
// counts are those of the filters passing batches on one by one.
#pragma once

#include "graph/nodes/batch_pass.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

namespace graph::nodes {

template <class E>
class RewritingFilter : public wendle::FilterInterface<Batch<E>, Batch<E>> {
public:
    RewritingFilter() { this->inputChannel->setInlineReader(this); }
    ~RewritingFilter() override { this->inputChannel->setInlineReader(nullptr); }

protected:
    // One filter's rewrite for one pass, as BatchPass::run takes it; null: the events
    // pass unchanged.
    struct Stage {
        const void* rewrite = nullptr;
        E* (*call)(const void* rewrite, const E* from, const E* end, E* to) = nullptr;

        // `rewrite` outlives the stage.
        template <class Rewrite>
        static Stage of(Rewrite& rewrite) {
            return {&rewrite, [](const void* r, const E* from, const E* end, E* to) {
                        return (*static_cast<Rewrite*>(const_cast<void*>(r)))(from, end, to);
                    }};
        }
    };

    // Takes what waits in the input and forwards one batch, through `rewrite` (see
    // BatchPass::run) and the rewrites of the filters that follow in a run. Called by
    // apply with this pass's rewrite.
    template <class Rewrite>
    void runPass(bool identity, Rewrite&& rewrite) {
        Run run;
        for (RewritingFilter* at = this; run.size < maxRun;) {
            run.locks[run.size] = std::unique_lock<wendle::detail::DestinationLock>(at->destinationsMutex);
            RewritingFilter* next = at->followedBy();
            run.filters[run.size++] = at;
            if (next == nullptr || run.holds(next)) break;
            at = next;
        }
        RewritingFilter* const last = run.filters[run.size - 1];
        if (run.size == 1) {
            last->forwardLocked(pass_.run(*this->inputChannel, identity, rewrite));
            return;
        }
        lend(run, 1, [&] {
            bool unchanged = identity;
            for (std::size_t i = 1; i < run.size; ++i) unchanged = unchanged && run.stages[i].call == nullptr;
            last->forwardLocked(pass_.run(
                *this->inputChannel, unchanged,
                [&](const E* from, const E* end, E* to) {
                    while (from != end) {
                        const E* const stop = end - from > block ? from + block : end;
                        const auto count = static_cast<std::size_t>(stop - from);
                        E* kept = !identity     ? rewrite(from, stop, to)
                                  : from == to ? to + count
                                               : detail::copyEvents(from, count, to);
                        for (std::size_t i = 1; i < run.size; ++i)
                            if (const Stage& s = run.stages[i]; s.call != nullptr) kept = s.call(s.rewrite, to, kept, to);
                        from = stop;
                        to = kept;
                    }
                    return to;
                }));
        });
    }

    // Calls use(stage) with this pass's rewrite; what the filter counts of a pass is
    // counted when use returns.
    virtual void lendRewrite(const void* use, void (*call)(const void* use, Stage stage)) = 0;

    // apply and lendRewrite of a filter whose withRewrite(use) calls use(identity, rewrite)
    // with its pass's rewrite. A filter that has taken its part in this pass within the
    // pass of the one before forwards nothing more for an input left empty.
    template <class Filter>
    static void applyOf(Filter& filter) {
        const std::uint64_t lent = filter.lentIn_.load(std::memory_order_relaxed);
        if (lent != 0 && lent == wendle::PassScope::number() && filter.inputChannel->size_approx() == 0) return;
        filter.withRewrite([&filter](bool identity, auto& rewrite) { filter.runPass(identity, rewrite); });
    }
    template <class Filter>
    static void lendOf(Filter& filter, const void* use, void (*call)(const void* use, Stage stage)) {
        filter.withRewrite([&](bool identity, auto& rewrite) { call(use, identity ? Stage{} : Stage::of(rewrite)); });
    }

    BatchPass<E> pass_{*this->inputChannel};

private:
    // Events per block taken through every rewrite of a run in turn.
    static constexpr std::ptrdiff_t block = 256;
    static constexpr std::size_t maxRun = 8;

    // The pass of this thread in which this filter last ran within the pass of the one before.
    std::atomic<std::uint64_t> lentIn_{0};

    struct Run {
        std::array<RewritingFilter*, maxRun> filters{};
        std::array<std::unique_lock<wendle::detail::DestinationLock>, maxRun> locks;
        std::array<Stage, maxRun> stages{};
        std::size_t size = 0;
        bool holds(const RewritingFilter* f) const {
            for (std::size_t i = 0; i < size; ++i)
                if (filters[i] == f) return true;
            return false;
        }
    };

    // The filter whose pass may run within this one's: the reader of its one destination,
    // when that is a filter of this kind read in the pass running on this thread (its
    // graph's) and nothing waits there. Under the destination lock.
    RewritingFilter* followedBy() const {
        if (this->destinations.size() != 1) return nullptr;
        auto& channel = *this->destinations.front();
        // Batches from elsewhere waiting there go first, as they would.
        if (channel.closed() || !channel.readInThisPass() || channel.size_approx() != 0) return nullptr;
        return static_cast<RewritingFilter*>(channel.inlineReader());
    }

    // Opens the rewrites of run.filters[i..] in turn, then calls body.
    template <class Body>
    static void lend(Run& run, std::size_t i, Body&& body) {
        if (i == run.size) return body();
        struct Next {
            Run& run;
            std::size_t i;
            Body& body;
        } next{run, i, body};
        run.filters[i]->lentIn_.store(wendle::PassScope::number(), std::memory_order_relaxed);
        run.filters[i]->lendRewrite(&next, [](const void* n, Stage stage) {
            const Next& at = *static_cast<const Next*>(n);
            at.run.stages[at.i] = stage;
            lend(at.run, at.i + 1, at.body);
        });
    }
};

}  // namespace graph::nodes
