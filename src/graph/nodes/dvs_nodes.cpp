#include "graph/nodes/dvs_nodes.hpp"

#include <algorithm>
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

// ---- crop ----

template <class E>
EventCropNode<E>::~EventCropNode() = default;

template <class E>
void EventCropNode<E>::setROI(int xtl, int ytl, int xbr, int ybr) {
    detail::validateROIVertices(xtl, ytl, xbr, ybr);
    std::lock_guard<std::mutex> lock(mutex_);
    region_ = true;
    xtl_ = xtl, ytl_ = ytl, xbr_ = xbr, ybr_ = ybr;
}

template <class E>
void EventCropNode<E>::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    region_ = false;
    xtl_ = ytl_ = xbr_ = ybr_ = 0;
}

template <class E>
void EventCropNode<E>::apply() {
    std::lock_guard<std::mutex> lock(mutex_);
    const int xtl = xtl_, ytl = ytl_, xbr = xbr_, ybr = ybr_;
    this->forwardResult(pass_.run(*this->inputChannel, !region_, [=](E& e) {
        const int x = e.x, y = e.y;
        if (x < xtl || x > xbr || y < ytl || y > ybr) return false;
        e.x = static_cast<std::uint16_t>(x - xtl);
        e.y = static_cast<std::uint16_t>(y - ytl);
        return true;
    }));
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
    const std::uint64_t ratio = std::max<std::uint64_t>(ratio_.load(), 1);
    // Counts every event: the one that makes the count a multiple of the ratio is kept.
    const std::uint64_t start = counter_.load();
    std::uint64_t phase = start % ratio, counted = 0;
    this->forwardResult(pass_.run(*this->inputChannel, ratio == 1, [&](E&) {
        const bool keep = phase == 0;
        phase = phase + 1 == ratio ? 0 : phase + 1;
        ++counted;
        return keep;
    }));
    counter_.fetch_add(counted);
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
    const double first = first_, second = second_;
    const bool unscaled = first == 1.0 && second == 1.0;  // every quotient is the value itself
    this->forwardResult(pass_.run(*this->inputChannel, unscaled, [=](E& e) {
        std::int32_t x = 0, y = 0;
        if (!toInt32(static_cast<double>(e.x) / second, x) || !toInt32(static_cast<double>(e.y) / first, y))
            return false;
        e.x = static_cast<std::uint16_t>(x);
        e.y = static_cast<std::uint16_t>(y);
        return true;
    }));
}

template class EventCropNode<camera::event::DvsEvent>;
template class EventDecimateNode<camera::event::DvsEvent>;
template class EventRescaleNode<camera::event::DvsEvent>;

}  // namespace graph::nodes
