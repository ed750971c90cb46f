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
// Takes every waiting batch and makes one output vector with room for all their events;
// each input batch is then handed to process(batch, out) in order. A node that keeps
// every event unchanged (identity) passes a single taken batch on as it is: batches are
// never changed once forwarded, so sharing it is the same as copying it.
template <class E, class F>
Batch<E> drainAll(wendle::Channel<Batch<E>>& channel, bool identity, F&& process) {
    std::vector<Batch<E>> taken;
    std::size_t total = 0;
    Batch<E> batch;
    while (channel.try_dequeue(batch)) {
        if (!batch) continue;
        total += batch->size();
        taken.push_back(std::move(batch));
    }
    if (identity && taken.size() == 1) return std::move(taken.front());
    auto out = std::make_shared<std::vector<E>>();
    out->reserve(total);
    for (const auto& b : taken) process(*b, *out);
    return out;
}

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
    region_ = true;
    columnOffset_ = xtl;
    rowOffset_ = ytl;
}

template <class E>
void EventCropNode<E>::reset() {
    auto test = acceptAll<E>();
    std::lock_guard<std::mutex> lock(mutex_);
    eventsInROI_ = std::move(test);
    region_ = false;
    columnOffset_ = 0;
    rowOffset_ = 0;
}

template <class E>
void EventCropNode<E>::apply() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto columnOffset = columnOffset_, rowOffset = rowOffset_;
    const bool whole = !region_;
    auto out = drainAll<E>(*this->inputChannel, whole, [&](const std::vector<E>& in, std::vector<E>& kept) {
        if (whole) {
            kept.insert(kept.end(), in.begin(), in.end());
            return;
        }
        for (const E& e : in) {
            if (!eventsInROI_(e)) continue;
            kept.push_back(e);
            kept.back().x = static_cast<std::uint16_t>(e.x - columnOffset);
            kept.back().y = static_cast<std::uint16_t>(e.y - rowOffset);
        }
    });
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
    const bool everyEvent = ratio_.load() <= 1;
    auto out = drainAll<E>(*this->inputChannel, everyEvent, [&](const std::vector<E>& in, std::vector<E>& kept) {
        // One counter step per event, taken for the whole batch at once.
        const std::uint64_t first = counter_.fetch_add(in.size());
        std::uint64_t ratio = ratio_.load();
        if (ratio == 0) ratio = 1;
        if (ratio == 1) {
            kept.insert(kept.end(), in.begin(), in.end());
            return;
        }
        for (std::uint64_t i = (ratio - first % ratio) % ratio; i < in.size(); i += ratio) kept.push_back(in[i]);
    });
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
    const double first = first_, second = second_;
    const bool unscaled = first == 1.0 && second == 1.0;
    auto out = drainAll<E>(*this->inputChannel, unscaled, [&](const std::vector<E>& in, std::vector<E>& kept) {
        if (unscaled) {  // every quotient is the value itself
            kept.insert(kept.end(), in.begin(), in.end());
            return;
        }
        for (const E& e : in) {
            std::int32_t x = 0, y = 0;
            if (!toInt32(static_cast<double>(e.x) / second, x) || !toInt32(static_cast<double>(e.y) / first, y))
                continue;
            kept.push_back(e);
            kept.back().x = static_cast<std::uint16_t>(x);
            kept.back().y = static_cast<std::uint16_t>(y);
        }
    });
    this->forwardResult(out);
}

template class EventCropNode<camera::event::DvsEvent>;
template class EventDecimateNode<camera::event::DvsEvent>;
template class EventRescaleNode<camera::event::DvsEvent>;

}  // namespace graph::nodes
