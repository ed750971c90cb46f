// Definitions of the polarity-event filters; included only where they are instanced.
#pragma once

#include "graph/nodes/dvs_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace graph::nodes {

namespace detail {
// The quotient truncated toward zero, when that is a value of C; false when it is not
// (or the quotient is not finite). The quotient lies strictly between C's least value
// less one and its largest plus one exactly when its truncation is a value of C, so the
// check comes before the truncation and takes no rounding call.
template <class C>
bool toCoordinate(double quotient, C& out) {
    static_assert(std::is_integral_v<C> && sizeof(C) <= 4, "the bounds beyond C must be exact doubles");
    constexpr double below = static_cast<double>(std::numeric_limits<C>::lowest()) - 1.0;
    constexpr double above = static_cast<double>(std::numeric_limits<C>::max()) + 1.0;
    if (!(quotient > below && quotient < above)) return false;  // NaN too
    out = static_cast<C>(static_cast<std::int64_t>(quotient));
    return true;
}

// True when 1 / divisor is exact (the divisor is a power of two), so that multiplying
// by it gives every quotient bit for bit.
inline bool exactReciprocal(double divisor) {
    int exponent = 0;
    const double reciprocal = 1.0 / divisor;
    return std::isnormal(divisor) && std::isnormal(reciprocal) && std::fabs(std::frexp(divisor, &exponent)) == 0.5;
}

// Division of unsigned coordinates C by a power of two 2^e, as the quotient truncated
// toward zero: x >> e for e >= 0; for e < 0, x << -e, which is a value of C exactly when
// x is at most C's largest value >> -e. Bit for bit what toCoordinate gives for the
// quotient, with no conversion.
template <class C>
class PowerOfTwoScale {
    // Wide enough for every shift of a C that is still a value of C.
    using Wide = std::conditional_t<(sizeof(C) < 4), std::uint32_t, std::uint64_t>;
    static constexpr int widest = std::numeric_limits<Wide>::digits - 1;
    static constexpr int digits = std::numeric_limits<C>::digits;
    // Coordinates this narrow scale as one product and a fixed shift: (x * 2^(digits - e))
    // >> digits, in 64 bits, is x >> e and x << -e alike (0 once e reaches digits), so
    // the x and y of an event take no shift by a count held in a register each.
    static constexpr bool byProduct = 2 * digits + widest <= 64;

public:
    explicit PowerOfTwoScale(double divisor) {
        int exponent = 0;
        std::frexp(divisor, &exponent);  // divisor = 0.5 * 2^exponent
        const int e = exponent - 1;
        right_ = e >= 0 ? std::min(e, widest) : 0;
        left_ = e < 0 ? std::min(-e, widest) : 0;
        most_ = left_ >= digits ? 0 : static_cast<Wide>(std::numeric_limits<C>::max()) >> left_;
        factor_ = right_ >= digits ? 0 : std::uint64_t{1} << (digits - right_ + left_);
    }
    bool fits(C v) const { return static_cast<Wide>(v) <= most_; }
    // v's quotient; any value for v that does not fit.
    C scale(C v) const {
        if constexpr (byProduct)
            return static_cast<C>((static_cast<std::uint64_t>(v) * factor_) >> digits);
        else
            return static_cast<C>((static_cast<Wide>(v) >> right_) << left_);
    }

    // For 16-bit coordinates: the largest that fits, and the factors whose 16-bit
    // products give the quotient: its low half (a left shift, or none) or its high half
    // (a right shift); the other factor is 0.
    std::uint16_t most() const { return static_cast<std::uint16_t>(most_); }
    std::uint16_t lowFactor() const { return static_cast<std::uint16_t>(factor_ >> digits); }
    std::uint16_t highFactor() const { return factor_ >> digits == 0 ? static_cast<std::uint16_t>(factor_) : 0; }

private:
    int right_ = 0, left_ = 0;
    Wide most_ = 0;
    std::uint64_t factor_ = 0;
};

// Events whose x and y are adjacent 16-bit coordinates, x first: the two read and written
// as one 32-bit word.
template <class E>
constexpr bool packedPoint() {
    if constexpr (std::is_standard_layout_v<E> && std::is_trivially_copyable_v<E> &&
                  std::is_same_v<std::remove_cv_t<decltype(E::x)>, std::uint16_t> &&
                  std::is_same_v<std::remove_cv_t<decltype(E::y)>, std::uint16_t>)
        return offsetof(E, y) == offsetof(E, x) + sizeof(std::uint16_t);
    else
        return false;
}

#if defined(__SSE2__)
// The power-of-two rescaling of such events as BatchPass::run takes it, four events at a
// time: their four (x, y) words in one register, checked against the bounds and scaled by
// two 16-bit products at once. Four events that all fit are copied (unless in place) and
// given their words; four with any dropped take the event-by-event way of eachPoint.
template <class E>
auto packedPowerOfTwoScale(const PowerOfTwoScale<std::uint16_t>& x, const PowerOfTwoScale<std::uint16_t>& y) {
    const auto pair = [](std::uint16_t forX, std::uint16_t forY) {
        return _mm_set1_epi32(static_cast<int>(std::uint32_t{forX} | std::uint32_t{forY} << 16));
    };
    const __m128i most = pair(x.most(), y.most()), low = pair(x.lowFactor(), y.lowFactor()),
                  high = pair(x.highFactor(), y.highFactor());
    return [=](const E* from, const E* end, E* to) {
        const auto word = [](const E& e) {
            std::uint32_t w;
            std::memcpy(&w, &e.x, sizeof w);
            return static_cast<int>(w);
        };
        const auto one = [&](const E& in) {
            E event = in;  // read before the write below, which may overwrite it
            const bool kept = x.fits(event.x) && y.fits(event.y);
            event.x = x.scale(event.x);
            event.y = y.scale(event.y);
            detail::put(to, event);
            to += kept;
        };
        for (; end - from >= 4; from += 4) {
            const __m128i words = _mm_setr_epi32(word(from[0]), word(from[1]), word(from[2]), word(from[3]));
            const __m128i over = _mm_subs_epu16(words, most);
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, _mm_setzero_si128())) != 0xFFFF) {
                for (int i = 0; i < 4; ++i) one(from[i]);
                continue;
            }
            __m128i scaled = _mm_or_si128(_mm_mullo_epi16(words, low), _mm_mulhi_epu16(words, high));
            for (int i = 0; i < 4; ++i, ++to) {
                if (to != from + i) detail::put(to, from[i]);
                const auto w = static_cast<std::uint32_t>(_mm_cvtsi128_si32(scaled));
                std::memcpy(&to->x, &w, sizeof w);
                scaled = _mm_srli_si128(scaled, 4);
            }
        }
        for (; from != end; ++from) one(*from);
        return to;
    };
}
#endif

// True when every coordinate up to `most` divided by `divisor` is a coordinate too: the
// divisor is at least 1 (coefficients are finite and positive).
inline bool quotientsFit(double divisor) { return divisor >= 1.0; }
}  // namespace detail

// ---- crop ----

template <class E>
EventCropNode<E>::~EventCropNode() = default;

template <class E>
void EventCropNode<E>::setROI(int xtl, int ytl, int xbr, int ybr) {
    detail::validateROIVertices(xtl, ytl, xbr, ybr);
    region_.store(Region{true, xtl, ytl, xbr, ybr});
}

template <class E>
void EventCropNode<E>::reset() {
    region_.store(Region{});
}

template <class E>
void EventCropNode<E>::apply() { RewritingFilter<E>::applyOf(*this); }
template <class E>
void EventCropNode<E>::lendRewrite(const void* use, void (*call)(const void* use, Stage stage)) {
    RewritingFilter<E>::lendOf(*this, use, call);
}

template <class E>
template <class Use>
void EventCropNode<E>::withRewrite(Use&& use) {
    const Region region = region_.load();
    // x lies in [xtl, xbr] when x - xtl is at most xbr - xtl, both taken modulo 2^32.
    const auto xtl = static_cast<std::uint32_t>(region.xtl), ytl = static_cast<std::uint32_t>(region.ytl);
    const std::uint32_t width = static_cast<std::uint32_t>(region.xbr) - xtl;
    const std::uint32_t height = static_cast<std::uint32_t>(region.ybr) - ytl;
    using Coordinate = std::remove_cv_t<decltype(E::x)>;
    const auto fits = [=](Coordinate x, Coordinate y) {
        return (static_cast<std::uint32_t>(x - xtl) <= width) & (static_cast<std::uint32_t>(y - ytl) <= height);
    };
    // A region whose corner is (0, 0) modulo the coordinates' range moves no event.
    if (static_cast<Coordinate>(xtl) == 0 && static_cast<Coordinate>(ytl) == 0) {
        auto rewrite = eachPoint<false>(fits, [](Coordinate&, Coordinate&) {});
        use(!region.set, rewrite);
        return;
    }
    auto rewrite = eachPoint<true>(fits, [=](Coordinate& x, Coordinate& y) {
        x = static_cast<Coordinate>(x - xtl);
        y = static_cast<Coordinate>(y - ytl);
    });
    use(!region.set, rewrite);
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
void EventDecimateNode<E>::apply() { RewritingFilter<E>::applyOf(*this); }
template <class E>
void EventDecimateNode<E>::lendRewrite(const void* use, void (*call)(const void* use, Stage stage)) {
    RewritingFilter<E>::lendOf(*this, use, call);
}

template <class E>
template <class Use>
void EventDecimateNode<E>::withRewrite(Use&& use) {
    const std::uint64_t ratio = std::max<std::uint64_t>(ratio_.load(), 1);
    // Counts every event: the one that makes the count a multiple of the ratio is kept,
    // so the kept events of a batch are every ratio-th one from the first such.
    std::uint64_t phase = counter_.load() % ratio, counted = 0;
    auto rewrite = [&](const E* from, const E* end, E* to) {
        const auto n = static_cast<std::uint64_t>(end - from);
        const std::uint64_t first = phase == 0 ? 0 : ratio - phase;
        const std::uint64_t kept = first < n ? (n - 1 - first) / ratio + 1 : 0;
        for (std::uint64_t k = 0; k < kept; ++k) detail::put(to++, from[first + k * ratio]);
        const std::uint64_t step = n % ratio;  // phase + step without overflow, modulo ratio
        phase = step >= ratio - phase ? step - (ratio - phase) : phase + step;
        counted += n;
        return to;
    };
    use(ratio == 1, rewrite);
    counter_.fetch_add(counted);
}

// ---- rescale ----

template <class E>
EventRescaleNode<E>::~EventRescaleNode() = default;

template <class E>
void EventRescaleNode<E>::setRescalingCoefficients(double first, double second) {
    for (const double coefficient : {first, second})
        if (!std::isfinite(coefficient) || coefficient <= 0.0) {
            std::ostringstream text;
            text << "Rescaling coefficient " << coefficient << " is not a finite positive number";
            throw std::invalid_argument(text.str());
        }
    coefficients_.store(Coefficients{first, second});
}

template <class E>
void EventRescaleNode<E>::reset() {
    coefficients_.store(Coefficients{});
}

template <class E>
void EventRescaleNode<E>::apply() { RewritingFilter<E>::applyOf(*this); }
template <class E>
void EventRescaleNode<E>::lendRewrite(const void* use, void (*call)(const void* use, Stage stage)) {
    RewritingFilter<E>::lendOf(*this, use, call);
}

template <class E>
template <class Use>
void EventRescaleNode<E>::withRewrite(Use&& use) {
    const Coefficients coefficients = coefficients_.load();
    const double first = coefficients.first, second = coefficients.second;
    const bool unscaled = first == 1.0 && second == 1.0;  // every quotient is the value itself
    using Coordinate = std::remove_cv_t<decltype(E::x)>;
    // A power of two divides as a product by its reciprocal, bit for bit. Divisors no
    // event can fail (at least 1) drop no event.
    const auto scale = [](auto factor, auto op) {
        return [=](const E* from, const E* end, E* to) {
            E* const last = to + (end - from);
            if (from != to) detail::copyEvents(from, static_cast<std::size_t>(end - from), to);
            for (E* e = to; e != last; ++e) {
                e->x = static_cast<Coordinate>(static_cast<std::int32_t>(op(static_cast<double>(e->x), factor.second)));
                e->y = static_cast<Coordinate>(static_cast<std::int32_t>(op(static_cast<double>(e->y), factor.first)));
            }
            return last;
        };
    };
    // Other divisors drop the events whose coordinates do not fit.
    const auto checked = [=](auto factor, auto op) {
        return eachEvent([=](E& e) {
            Coordinate x = 0, y = 0;
            if (!detail::toCoordinate(op(static_cast<double>(e.x), factor.second), x) ||
                !detail::toCoordinate(op(static_cast<double>(e.y), factor.first), y))
                return false;  // a coordinate the event's type cannot hold: the event is dropped
            e.x = x;
            e.y = y;
            return true;
        });
    };
    const auto times = [](double v, double f) { return v * f; };
    const auto over = [](double v, double d) { return v / d; };
    const bool exact = detail::exactReciprocal(first) && detail::exactReciprocal(second);
    const auto reciprocals = std::make_pair(1.0 / first, 1.0 / second);
    const auto divisors = std::make_pair(first, second);
    if (unscaled) {
        auto rewrite = checked(divisors, over);
        use(true, rewrite);
        return;
    }
    if constexpr (std::is_unsigned_v<Coordinate> && !std::is_same_v<Coordinate, bool>) {
        if (exact) {  // shifts, and a bound per coordinate
            const detail::PowerOfTwoScale<Coordinate> x(second), y(first);
#if defined(__SSE2__)
            if constexpr (detail::packedPoint<E>()) {
                auto rewrite = detail::packedPowerOfTwoScale<E>(x, y);
                use(false, rewrite);
                return;
            }
#endif
            const auto fits = [=](Coordinate cx, Coordinate cy) { return (int{x.fits(cx)} & int{y.fits(cy)}) != 0; };
            auto rewrite = eachPoint<true>(fits, [=](Coordinate& cx, Coordinate& cy) {
                cx = x.scale(cx);
                cy = y.scale(cy);
            });
            use(false, rewrite);
            return;
        }
    }
    const auto run = [&](auto rewrite) { use(false, rewrite); };
    if (detail::quotientsFit(first) && detail::quotientsFit(second))
        exact ? run(scale(reciprocals, times)) : run(scale(divisors, over));
    else
        exact ? run(checked(reciprocals, times)) : run(checked(divisors, over));
}

}  // namespace graph::nodes
