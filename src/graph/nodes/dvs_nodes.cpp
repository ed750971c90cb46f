#include "graph/nodes/dvs_nodes.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace graph::nodes {

namespace detail {
void validateROIVertices(int xtl, int ytl, int xbr, int ybr) {
    if (xtl >= xbr) {
        std::ostringstream text;
        text << "Left column (xtl = " << xtl << ") is greater (or equal) than right column (xbr = " << xbr << ")\n";
        throw std::runtime_error(text.str());
    }
    if (ytl >= ybr) {
        std::ostringstream text;
        text << "First row (ytl = " << ytl << ") is greater (or equal) than last row (ybr = " << ybr << ")\n";
        throw std::runtime_error(text.str());
    }
}
}  // namespace detail

std::pair<double, double> rescalingCoefficient(double a, double b, double c, double d) { return {a / c, b / d}; }

namespace {
template <class E>
auto acceptAll() {
    return std::function<bool(const E&)>([](const E&) { return true; });
}
}  // namespace

// ---- crop ----

template <class E>
EventCropNode<E>::EventCropNode() : eventsInROI_(acceptAll<E>()) {}

template <class E>
EventCropNode<E>::~EventCropNode() = default;

template <class E>
void EventCropNode<E>::setROI(int xtl, int ytl, int xbr, int ybr) {
    detail::validateROIVertices(xtl, ytl, xbr, ybr);
    auto test = detail::eventCropPredicate<E>(xtl, ytl, xbr, ybr);
    std::lock_guard<std::mutex> lock(mutex_);
    eventsInROI_ = std::move(test);
    columnOffset_ = xtl;
    rowOffset_ = ytl;
}

template <class E>
void EventCropNode<E>::reset() {
    auto test = acceptAll<E>();
    std::lock_guard<std::mutex> lock(mutex_);
    eventsInROI_ = std::move(test);
    columnOffset_ = 0;
    rowOffset_ = 0;
}

template <class E>
void EventCropNode<E>::apply() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = std::make_shared<std::vector<E>>();
    Batch<E> batch;
    while (this->inputChannel->try_dequeue(batch)) {
        if (!batch) continue;
        for (const E& e : *batch)
            if (eventsInROI_(e)) out->push_back(e);
    }
    for (E& e : *out) {
        e.x = static_cast<std::uint16_t>(e.x - columnOffset_);
        e.y = static_cast<std::uint16_t>(e.y - rowOffset_);
    }
    this->forwardResult(out);
}

// ---- decimate ----

template <class E>
EventDecimateNode<E>::~EventDecimateNode() = default;

template <class E>
void EventDecimateNode<E>::setDecimationFraction(unsigned long M, unsigned long L) {
    if (M == 0 || L == 0) throw std::runtime_error("Neither values in setDecimationFunction can be zero!");
    if (M < L) {
        std::ostringstream text;
        text << "The number of points where the decimation is performed " << "(M = " << M << ")"
             << " is smaller than the number of points that are being selected!" << "(L = " << L << ")." << "\n";
        throw std::runtime_error(text.str());
    }
    counter_.store(0);
    ratio_.store(M / L);
}

template <class E>
void EventDecimateNode<E>::reset() {
    counter_.store(0);
    ratio_.store(1);
}

template <class E>
void EventDecimateNode<E>::apply() {
    auto out = std::make_shared<std::vector<E>>();
    Batch<E> batch;
    while (this->inputChannel->try_dequeue(batch)) {
        if (!batch) continue;
        for (const E& e : *batch) {
            const std::uint64_t seen = counter_.fetch_add(1);
            const std::uint64_t ratio = ratio_.load();
            if (seen % (ratio == 0 ? 1 : ratio) == 0) out->push_back(e);
        }
    }
    this->forwardResult(out);
}

// ---- rescale ----

template <class E>
EventRescaleNode<E>::~EventRescaleNode() = default;

template <class E>
void EventRescaleNode<E>::setRescalingCoefficients(double first, double second) {
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = first;
    second_ = second;
}

template <class E>
void EventRescaleNode<E>::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    first_ = 1.0;
    second_ = 1.0;
}

namespace {
// Truncates toward zero; false when the quotient is not finite or does not fit 32 bits.
bool toInt32(double quotient, std::int32_t& out) {
    if (!std::isfinite(quotient)) return false;
    const double truncated = std::trunc(quotient);
    if (truncated < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
        truncated > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return false;
    out = static_cast<std::int32_t>(truncated);
    return true;
}
}  // namespace

template <class E>
void EventRescaleNode<E>::apply() {
    std::lock_guard<std::mutex> lock(mutex_);
    auto out = std::make_shared<std::vector<E>>();
    Batch<E> batch;
    while (this->inputChannel->try_dequeue(batch)) {
        if (!batch) continue;
        out->reserve(out->size() + batch->size());
        for (const E& e : *batch) {
            std::int32_t x = 0, y = 0;
            if (!toInt32(static_cast<double>(e.x) / second_, x) || !toInt32(static_cast<double>(e.y) / first_, y))
                continue;
            E scaled = e;
            scaled.x = static_cast<std::uint16_t>(x);
            scaled.y = static_cast<std::uint16_t>(y);
            out->push_back(scaled);
        }
    }
    this->forwardResult(out);
}

template class EventCropNode<camera::event::DvsEvent>;
template class EventDecimateNode<camera::event::DvsEvent>;
template class EventRescaleNode<camera::event::DvsEvent>;

}  // namespace graph::nodes
