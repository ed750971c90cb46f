// Filters over polarity events (members x, y): crop to a region of interest, keep one
// event in N, divide the coordinates. Each apply takes the waiting batches (a backlog over
// several passes, see BatchPass) and forwards exactly one batch, possibly empty; in a run
// of such filters within a graph, the last one forwards it (see RewritingFilter).
#pragma once

#include "graph/nodes/rewriting_filter.hpp"
#include "graph/nodes/settings.hpp"
#include "graph/nodes/source_sink.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace graph::nodes {

namespace detail {
// Throws std::runtime_error unless xtl < xbr and ytl < ybr.
void validateROIVertices(int xtl, int ytl, int xbr, int ybr);
}  // namespace detail

// (a / c, b / d).
std::pair<double, double> rescalingCoefficient(double a, double b, double c, double d);

template <class E>
class EventCropNode : public RewritingFilter<E> {
public:
    ~EventCropNode() override;
    // Columns xtl..xbr and rows ytl..ybr, bounds included; kept events move so that
    // (xtl, ytl) becomes (0, 0).
    void setROI(int xtl, int ytl, int xbr, int ybr);
    void reset();
    void apply() override;

private:
    struct Region {
        bool set = false;  // false: every event passes unchanged
        int xtl = 0, ytl = 0, xbr = 0, ybr = 0;
    };
    Settings<Region> region_;
    friend RewritingFilter<E>;
    using Stage = typename RewritingFilter<E>::Stage;
    void lendRewrite(const void* use, void (*call)(const void* use, Stage stage)) override;
    // Calls use(identity, rewrite) with this pass's rewrite.
    template <class Use>
    void withRewrite(Use&& use);
};

template <class E>
class EventDecimateNode : public RewritingFilter<E> {
public:
    ~EventDecimateNode() override;
    // Keeps one event in every M div L.
    void setDecimationFraction(unsigned long M, unsigned long L);
    void reset();
    void apply() override;

private:
    std::atomic<std::uint64_t> counter_{0};
    std::atomic<std::uint64_t> ratio_{1};
    friend RewritingFilter<E>;
    using Stage = typename RewritingFilter<E>::Stage;
    void lendRewrite(const void* use, void (*call)(const void* use, Stage stage)) override;
    // Calls use(identity, rewrite) with this pass's rewrite.
    template <class Use>
    void withRewrite(Use&& use);
};

template <class E>
class EventRescaleNode : public RewritingFilter<E> {
public:
    ~EventRescaleNode() override;
    // first divides y, second divides x. An event whose quotient is not finite or does
    // not fit a 32-bit integer is dropped.
    void setRescalingCoefficients(double first, double second);
    void reset();
    void apply() override;

private:
    struct Coefficients {
        double first = 1.0;
        double second = 1.0;
    };
    Settings<Coefficients> coefficients_;
    friend RewritingFilter<E>;
    using Stage = typename RewritingFilter<E>::Stage;
    void lendRewrite(const void* use, void (*call)(const void* use, Stage stage)) override;
    // Calls use(identity, rewrite) with this pass's rewrite.
    template <class Use>
    void withRewrite(Use&& use);
};

}  // namespace graph::nodes
