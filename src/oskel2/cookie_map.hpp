// Tables of random 64-bit cookies that tie configuration objects to the process
// that made them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <random>
#include <stdexcept>
#include <string>

namespace util {

template <std::size_t N>
class CookieMap {
public:
    // Seeded with the calendar time in whole seconds: cookies differ between runs.
    CookieMap() : CookieMap(static_cast<std::uint64_t>(std::time(nullptr))) {}

    explicit CookieMap(std::uint64_t seed) {
        std::mt19937_64 engine(seed);
        std::uniform_int_distribution<std::uint64_t> draw(0, 0x7FFFFFFFFFFFFFFFull);
        for (auto& cookie : cookies_) cookie = draw(engine);
    }

    std::uint64_t at(std::size_t index) const {
        if (index >= N)
            throw std::out_of_range("array::at: __n (which is " + std::to_string(index) + ") >= _Nm (which is " +
                                    std::to_string(N) + ")");
        return cookies_[index];
    }
    std::uint64_t operator[](std::size_t index) const { return at(index); }

    static constexpr std::size_t size() { return N; }

private:
    std::array<std::uint64_t, N> cookies_{};
};

}  // namespace util
