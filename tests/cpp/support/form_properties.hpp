// The round-trip property of a family's records: random values of every listed record
// come back the same through the binary form and the JSON state, the JSON state loaded
// into a fresh record and into one that held other values.
//
//   testutil::FormProperty property(rules);
//   FAMILY_RECORDS(VELTO_FORM_PROPERTY_ADD)   // property.add<Record>() per listed record
//   property.run(testutil::propertySeconds(2));
#pragma once

#include "support/random_records.hpp"
#include "trelk/archive/json.hpp"
#include "trelk/archive/serialization.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// Why `value` does not come back through its forms; empty when it does.
template <class T>
std::string formDifference(const T& value, RandomValues& random) {
    std::string difference;
    const auto bytes = trelk::serializeToBuffer(value);
    trelk::ByteInputStream stream(bytes);
    const auto decoded = trelk::deserializeElement<T>(stream);
    if (stream.position() != bytes.size())
        return "binary form: read " + std::to_string(stream.position()) + " of " + std::to_string(bytes.size()) +
               " bytes";
    if (!same(value, decoded, difference)) return "binary form: " + difference;

    const auto json = trelk::saveStateToJSON(value);
    T fresh{};
    trelk::loadStateFromJSON(fresh, json);
    if (!same(value, fresh, difference)) return "JSON state into a new record: " + difference;
    T other{};
    random.fill(other);
    trelk::loadStateFromJSON(other, json);
    if (!same(value, other, difference)) return "JSON state into a record with other values: " + difference;
    return {};
}

inline std::string shortened(const std::string& text, std::size_t limit = 4000) {
    return text.size() <= limit ? text : text.substr(0, limit) + " ... (" + std::to_string(text.size()) + " characters)";
}

class FormProperty {
public:
    explicit FormProperty(Rules rules = {}) : rules_(std::move(rules)) {}

    // Records whose binary form is larger than this from the start (whole oskel chips) take
    // seconds a case under the sanitizers; they take part in runs of `largeSeconds` or more.
    static constexpr std::size_t largeBytes = 256 * 1024;
    static constexpr double largeSeconds = 60;

    template <class T>
    void add() {
        const bool large = trelk::serializeToBuffer(T{}).size() > largeBytes;
        checks_.push_back({std::string(::typeName<T>()), large, [](RandomValues& random, std::string& failure) {
                               T value{};
                               random.fill(value);
                               try {
                                   failure = formDifference(value, random);
                               } catch (const std::exception& error) {
                                   failure = std::string("threw: ") + error.what();
                               }
                               if (!failure.empty()) failure += "\nvalue: " + shortened(trelk::saveStateToJSON(value));
                               return failure.empty();
                           }});
    }

    // Runs each record's check for its share of `seconds` (at least `minimum` cases each);
    // returns the fewest cases a record had. Case k of every record has seed `seed + k`.
    std::uint64_t run(double seconds, std::uint64_t minimum = 1) {
        std::uint64_t fewest = ~std::uint64_t{0}, total = 0;
        std::string skipped;
        for (const auto& check : checks_) {
            if (check.large && seconds < largeSeconds) {
                skipped += (skipped.empty() ? "" : ", ") + check.name;
                continue;
            }
            const auto start = std::chrono::steady_clock::now();
            const auto cases = runProperty(seconds / checks_.size(), minimum, [&](std::uint64_t seed) {
                RandomValues random(seed, rules_);
                std::string failure;
                if (check.run(random, failure)) return true;
                ADD_FAILURE() << check.name << ", seed " << seed << ": " << failure;
                return false;
            });
            fewest = std::min(fewest, cases);
            total += cases;
            if (std::getenv("VELTO_PROPERTY_VERBOSE"))
                std::cout << "[ property ] " << check.name << ": " << cases << " cases in "
                          << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s"
                          << std::endl;
        }
        std::cout << "[ property ] " << checks_.size() << " records, " << total << " cases, at least " << fewest
                  << " of each" << (skipped.empty() ? "" : "; large records left to longer runs: " + skipped)
                  << std::endl;
        return fewest;
    }

private:
    Rules rules_;
    struct Check {
        std::string name;
        bool large;
        std::function<bool(RandomValues&, std::string&)> run;
    };
    std::vector<Check> checks_;
};

}  // namespace testutil

#define VELTO_FORM_PROPERTY_ADD(...) property.add<__VA_ARGS__>();
