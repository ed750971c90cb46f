// Random values of reflected records, for property tests of their forms and translations.
//
// RandomValues fills any value the reflection can describe: numbers (edge values more often
// than their share), enumerators by their table, strings, arrays, vectors, maps, sets,
// optionals, variants, tensor arrays (row-major, a few elements per dimension) and reflected
// records member by member. What a family's checks demand beyond a member's type is declared
// as rules keyed "<record type>::<member>": a range or a set of values for a number, a range
// of lengths for a container, or `keep` to leave the member as the record was made. A number
// rule on a member that holds a record (a Vec2) holds for that record's members.
//
// same() compares two values member by member (floating point by bit pattern), and names
// the first difference. Property runs stop after a time bound: propertySeconds() is the
// default unless VELTO_PROPERTY_SECONDS names another; VELTO_PROPERTY_SEED picks the seed
// and VELTO_PROPERTY_VERBOSE=1 prints each record's cases and time.
#pragma once

#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/reflect/type_name.hpp"
#include "util/tensor.hpp"
#include "util/vec2.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace testutil {

namespace random_detail {
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <class T>
struct IsTensor : std::false_type {};
template <class T, std::size_t N>
struct IsTensor<util::tensor::Array<T, N>> : std::true_type {};
}  // namespace random_detail

// What a family's checks allow for one member.
struct Rule {
    enum class Kind { range, choices, length, keep } kind = Kind::range;
    long double low = 0, high = 0;  // range (numbers) or length (containers), inclusive
    std::vector<long double> values;  // choices
};

inline Rule inRange(long double low, long double high) { return {Rule::Kind::range, low, high, {}}; }
inline Rule oneOf(std::vector<long double> values) { return {Rule::Kind::choices, 0, 0, std::move(values)}; }
inline Rule lengthIn(std::size_t low, std::size_t high) {
    return {Rule::Kind::length, static_cast<long double>(low), static_cast<long double>(high), {}};
}
inline Rule keep() { return {Rule::Kind::keep, 0, 0, {}}; }

using Rules = std::map<std::string, Rule>;

class RandomValues {
public:
    explicit RandomValues(std::uint64_t seed, Rules rules = {}) : engine_(seed), rules_(std::move(rules)) {}

    // Longest container and tensor dimension made where no rule says otherwise.
    std::size_t maxLength = 3;
    std::size_t maxDimension = 3;

    std::mt19937_64& engine() { return engine_; }

    std::uint64_t below(std::uint64_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(engine_);
    }
    bool chance(unsigned percent) { return below(100) < percent; }

    // Fills `value` with a random value of its type, following the rules of its members.
    template <class T>
    void fill(T& value) {
        fillWith(value, nullptr);
    }

    template <class T>
    T make() {
        T value{};
        fill(value);
        return value;
    }

    // A number in [low, high]: an end of the range in one case of four.
    template <class N>
    N number(long double low, long double high) {
        if constexpr (std::is_floating_point<N>::value) {
            const auto pick = below(8);
            if (pick == 0) return static_cast<N>(low);
            if (pick == 1) return static_cast<N>(high);
            return static_cast<N>(low + (high - low) * std::uniform_real_distribution<long double>(0, 1)(engine_));
        } else {
            const auto lo = static_cast<long long>(std::ceil(low)), hi = static_cast<long long>(std::floor(high));
            const auto pick = below(8);
            if (pick == 0) return static_cast<N>(lo);
            if (pick == 1) return static_cast<N>(hi);
            const auto span = static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo);
            const auto offset = span == ~0ull ? engine_() : below(span + 1);
            return static_cast<N>(static_cast<unsigned long long>(lo) + offset);
        }
    }

private:
    template <class T>
    void fillWith(T& value, const Rule* rule) {
        using namespace random_detail;
        if (rule && rule->kind == Rule::Kind::keep) return;
        if constexpr (std::is_same<T, bool>::value) {
            value = chance(50);
        } else if constexpr (std::is_enum<T>::value) {
            static_assert(trelk::hasEnumTable<T>(), "random enumerations need their table");
            const auto& entries = trelk::enumEntries<T>();
            if (rule && rule->kind == Rule::Kind::choices)
                value = static_cast<T>(static_cast<std::underlying_type_t<T>>(rule->values[below(rule->values.size())]));
            else
                value = entries[below(entries.size())].value;
        } else if constexpr (std::is_arithmetic<T>::value) {
            value = arithmetic<T>(rule);
        } else if constexpr (std::is_same<T, std::string>::value) {
            value = text(rule);
        } else if constexpr (IsStdArray<T>::value) {
            for (auto& element : value) fillWith(element, elementRule(rule));
        } else if constexpr (IsVector<T>::value) {
            value.resize(length(rule));
            for (std::size_t i = 0; i < value.size(); ++i) {
                typename T::value_type element{};
                fillWith(element, elementRule(rule));
                value[i] = std::move(element);
            }
        } else if constexpr (IsMap<T>::value) {
            value.clear();
            const auto count = length(rule);
            for (std::size_t i = 0; i < count; ++i) {
                typename T::key_type key{};
                typename T::mapped_type mapped{};
                fillWith(key, nullptr);
                fillWith(mapped, nullptr);
                value[std::move(key)] = std::move(mapped);
            }
        } else if constexpr (IsSet<T>::value) {
            value.clear();
            const auto count = length(rule);
            for (std::size_t i = 0; i < count; ++i) {
                typename T::value_type key{};
                fillWith(key, elementRule(rule));
                value.insert(std::move(key));
            }
        } else if constexpr (IsOptional<T>::value) {
            if (chance(30)) {
                value.reset();
            } else {
                typename T::value_type inner{};
                fillWith(inner, rule);
                value = std::move(inner);
            }
        } else if constexpr (IsVariant<T>::value) {
            fillVariant(value, below(std::variant_size<T>::value), std::make_index_sequence<std::variant_size<T>::value>{});
        } else if constexpr (IsTensor<T>::value) {
            std::array<std::uint64_t, T::rank> shape{};
            for (auto& d : shape) d = length(rule, maxDimension);
            value = T(shape);
            for (std::size_t i = 0; i < value.values.size(); ++i) {
                typename T::value_type element{};
                fillWith(element, nullptr);
                value.values[i] = element;
            }
        } else {
            static_assert(trelk::isReflected<T>() || std::is_empty<T>::value, "no random values of this type");
            // A number rule given to a record's member (a Vec2) holds for the record's members,
            // before the rules of the record's own type.
            const Rule* inherited = rule && rule->kind != Rule::Kind::length ? rule : nullptr;
            trelk::forEachMember<T>([&](const auto& member) {
                fillWith(member.of(value), inherited ? inherited : ruleFor<T>(member.name));
            });
        }
    }

    template <class T, std::size_t... I>
    void fillVariant(T& value, std::size_t index, std::index_sequence<I...>) {
        ((index == I ? (void)fillAlternative<T, I>(value) : (void)0), ...);
    }
    template <class T, std::size_t I>
    void fillAlternative(T& value) {
        std::variant_alternative_t<I, T> alternative{};
        fillWith(alternative, nullptr);
        value = std::move(alternative);
    }

    // A length rule applies to the container's length, any other rule to its elements.
    static const Rule* elementRule(const Rule* rule) {
        return rule && rule->kind != Rule::Kind::length ? rule : nullptr;
    }

    std::size_t length(const Rule* rule, std::size_t fallback = 0) {
        if (rule && rule->kind == Rule::Kind::length) return number<std::size_t>(rule->low, rule->high);
        return static_cast<std::size_t>(below((fallback ? fallback : maxLength) + 1));
    }

    template <class N>
    N arithmetic(const Rule* rule) {
        if (rule && rule->kind == Rule::Kind::range) return number<N>(rule->low, rule->high);
        if (rule && rule->kind == Rule::Kind::choices) return static_cast<N>(rule->values[below(rule->values.size())]);
        if constexpr (std::is_floating_point<N>::value) {
            // Edge values, short decimals and arbitrary finite bit patterns.
            switch (below(6)) {
            case 0: {
                const N edges[] = {N(0), -N(0), N(1), N(-1), std::numeric_limits<N>::max(), std::numeric_limits<N>::lowest(),
                                   std::numeric_limits<N>::min(), std::numeric_limits<N>::denorm_min(),
                                   std::numeric_limits<N>::epsilon()};
                return edges[below(std::size(edges))];
            }
            case 1:
                return static_cast<N>(static_cast<long long>(below(20001)) - 10000) / N(100);
            default: {
                while (true) {
                    using Bits = std::conditional_t<sizeof(N) == 4, std::uint32_t, std::uint64_t>;
                    const Bits bits = static_cast<Bits>(engine_());
                    N result;
                    std::memcpy(&result, &bits, sizeof result);
                    if (std::isfinite(result)) return result;
                }
            }
            }
        } else {
            // The ends of the type, 0 and 1 more often than their share.
            using Wide = std::conditional_t<std::is_signed<N>::value, long long, unsigned long long>;
            switch (below(8)) {
            case 0: return std::numeric_limits<N>::lowest();
            case 1: return std::numeric_limits<N>::max();
            case 2: return N(0);
            case 3: return N(1);
            default:
                return static_cast<N>(std::uniform_int_distribution<Wide>(std::numeric_limits<N>::lowest(),
                                                                          std::numeric_limits<N>::max())(engine_));
            }
        }
    }

    // Text as Python hands it over: UTF-8, control characters included. No NUL: the JSON
    // state takes a string up to its first NUL, by design.
    std::string text(const Rule* rule) {
        static const char* const pieces[] = {"a", "Z", "_", " ", "\"", "\\", "/", "\n", "\t", "{", "0",
                                             "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x99\x82", "\x01", "\x7f"};
        std::string result;
        const auto count = length(rule, 12);
        for (std::size_t i = 0; i < count; ++i) result += pieces[below(std::size(pieces))];
        return result;
    }

    template <class T>
    const Rule* ruleFor(const char* member) {
        if (rules_.empty()) return nullptr;
        const auto found = rules_.find(std::string(::typeName<T>()) + "::" + member);
        return found == rules_.end() ? nullptr : &found->second;
    }

    std::mt19937_64 engine_;
    Rules rules_;
};

namespace random_detail {
template <class T>
void describe(std::ostream& out, const T& value) {
    if constexpr (std::is_same<T, bool>::value)
        out << (value ? "true" : "false");
    else if constexpr (std::is_enum<T>::value)
        out << +static_cast<std::underlying_type_t<T>>(value);
    else if constexpr (std::is_floating_point<T>::value)
        out << std::hexfloat << value << std::defaultfloat;
    else if constexpr (std::is_arithmetic<T>::value)
        out << +value;
    else if constexpr (std::is_same<T, std::string>::value)
        out << '"' << value << '"';
    else
        out << "(value)";
}
}  // namespace random_detail

// True when a and b hold the same values everywhere; else `difference` names the first
// place they differ ("cnn_layers[3].weights.values[7]: 1 != 2").
template <class T>
bool same(const T& a, const T& b, std::string& difference, const std::string& path = "") {
    using namespace random_detail;
    const auto differ = [&](const std::string& what) {
        difference = (path.empty() ? std::string("value") : path) + ": " + what;
        return false;
    };
    const auto values = [&](const auto& x, const auto& y) {
        std::ostringstream out;
        describe(out, x);
        out << " != ";
        describe(out, y);
        return out.str();
    };
    if constexpr (std::is_floating_point<T>::value) {
        if (std::memcmp(&a, &b, sizeof a) != 0) return differ(values(a, b));
        return true;
    } else if constexpr (std::is_arithmetic<T>::value || std::is_enum<T>::value || std::is_same<T, std::string>::value) {
        if (!(a == b)) return differ(values(a, b));
        return true;
    } else if constexpr (IsStdArray<T>::value || IsVector<T>::value) {
        if (a.size() != b.size()) return differ("length " + std::to_string(a.size()) + " != " + std::to_string(b.size()));
        for (std::size_t i = 0; i < a.size(); ++i) {
            if constexpr (std::is_same<typename T::value_type, bool>::value) {
                if (bool(a[i]) != bool(b[i])) return same(bool(a[i]), bool(b[i]), difference, path + "[" + std::to_string(i) + "]");
            } else if (!same(a[i], b[i], difference, path + "[" + std::to_string(i) + "]")) {
                return false;
            }
        }
        return true;
    } else if constexpr (IsMap<T>::value) {
        if (a.size() != b.size()) return differ("size " + std::to_string(a.size()) + " != " + std::to_string(b.size()));
        for (const auto& [key, mapped] : a) {
            std::ostringstream name;
            describe(name, key);
            const auto other = b.find(key);
            if (other == b.end()) return differ("key " + name.str() + " missing");
            if (!same(mapped, other->second, difference, path + "[" + name.str() + "]")) return false;
        }
        return true;
    } else if constexpr (IsSet<T>::value) {
        if (a.size() != b.size()) return differ("size " + std::to_string(a.size()) + " != " + std::to_string(b.size()));
        auto x = a.begin();
        auto y = b.begin();
        for (std::size_t i = 0; x != a.end(); ++x, ++y, ++i)
            if (!same(*x, *y, difference, path + "{" + std::to_string(i) + "}")) return false;
        return true;
    } else if constexpr (IsOptional<T>::value) {
        if (a.has_value() != b.has_value()) return differ("one optional is empty");
        return !a || same(*a, *b, difference, path);
    } else if constexpr (IsVariant<T>::value) {
        if (a.index() != b.index())
            return differ("alternative " + std::to_string(a.index()) + " != " + std::to_string(b.index()));
        return std::visit(
            [&](const auto& x) {
                using X = std::decay_t<decltype(x)>;
                return same(x, std::get<X>(b), difference, path + "<" + std::string(::typeName<X>()) + ">");
            },
            a);
    } else {
        static_assert(trelk::isReflected<T>() || std::is_empty<T>::value, "no comparison of this type");
        bool equal = true;
        trelk::forEachMember<T>([&](const auto& member) {
            if (equal)
                equal = same(member.of(a), member.of(b), difference, path.empty() ? member.name : path + "." + member.name);
        });
        return equal;
    }
}

// The seconds a property runs: VELTO_PROPERTY_SECONDS, or `fallback`.
inline double propertySeconds(double fallback) {
    const char* text = std::getenv("VELTO_PROPERTY_SECONDS");
    return text && *text ? std::strtod(text, nullptr) : fallback;
}

// The first seed of a property run: VELTO_PROPERTY_SEED, or a fixed one.
inline std::uint64_t propertySeed() {
    const char* text = std::getenv("VELTO_PROPERTY_SEED");
    return text && *text ? std::strtoull(text, nullptr, 0) : 20261219;
}

// Runs `check(caseSeed)` for seeds seed, seed + 1, ... until `seconds` have passed (at
// least `minimum` cases) or a check fails (returns false); returns the cases run.
template <class Check>
std::uint64_t runProperty(double seconds, std::uint64_t minimum, Check&& check) {
    const auto start = std::chrono::steady_clock::now();
    const auto seed = propertySeed();
    std::uint64_t cases = 0;
    while (cases < minimum ||
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
        if (!check(seed + cases)) return cases + 1;
        ++cases;
    }
    return cases;
}

}  // namespace testutil
