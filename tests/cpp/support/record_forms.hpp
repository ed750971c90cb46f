// Every record of a family's lists through each of its forms, one typed test a record and
// form: the default record and random ones (seeds VELTO_PROPERTY_SEED + k, for the family's
// share of VELTO_PROPERTY_SECONDS) come back the same through the binary form and through the
// JSON state (support/form_properties.hpp). A family's property test instances it with its
// lists (trelk/archive/forms.hpp) and what its values must hold beyond their types:
//
//   VELTO_RECORD_FORMS_TEST(Tarn2, testutil::AnyValues, TARN2_CONFIGURATION_RECORDS, TARN2_EVENT_RECORDS);
//
// where the rules are a type with `static testutil::Rules rules(double seconds)`. The
// tests are named after the listed texts: Tarn2/RecordForms/tarn2_configuration_IOShape_Json.
#pragma once

#include "support/form_properties.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

namespace testutil {

struct BinaryForm {
    static constexpr const char* name = "Binary";
    template <class T>
    static std::string difference(const T& value, RandomValues&) {
        return binaryFormDifference(value);
    }
};

struct JsonForm {
    static constexpr const char* name = "Json";
    template <class T>
    static std::string difference(const T& value, RandomValues& random) {
        return jsonStateDifference(value, random);
    }
};

// Values bound by their types alone.
struct AnyValues {
    static Rules rules(double) { return {}; }
};

template <class... Lists>
struct ConcatTypes;
template <class... A>
struct ConcatTypes<::testing::Types<A...>> {
    using type = ::testing::Types<A...>;
};
template <class... A, class... B, class... Rest>
struct ConcatTypes<::testing::Types<A...>, ::testing::Types<B...>, Rest...>
    : ConcatTypes<::testing::Types<A..., B...>, Rest...> {};

// The cases of a family: each record through each form, a record's forms side by side.
template <class Family, class... Records>
struct RecordCases {
    template <class R, class F>
    struct Case {
        using Values = Family;
        using Record = R;
        using Form = F;
        static constexpr std::size_t count = 2 * sizeof...(Records);
    };
    using Types = typename ConcatTypes<::testing::Types<Case<Records, BinaryForm>, Case<Records, JsonForm>>...>::type;
};

// A listed text as a test name: each run of other characters than letters and digits one '_'.
inline std::string testName(const char* text) {
    std::string name;
    for (const char* c = text; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    if (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

// Why `value` does not come back through Form, or what it threw; empty when it does.
template <class Form, class T>
std::string formFailure(const T& value, RandomValues& random) {
    try {
        return Form::difference(value, random);
    } catch (const std::exception& error) {
        return std::string("threw: ") + error.what();
    }
}

}  // namespace testutil

template <class Case>
class RecordForms : public ::testing::Test {};
TYPED_TEST_SUITE_P(RecordForms);

TYPED_TEST_P(RecordForms, ComeBackTheSame) {
    using Record = typename TypeParam::Record;
    using Form = typename TypeParam::Form;
    const double seconds = testutil::propertySeconds(2);
    if (testutil::isLargeRecord<Record>() && seconds < testutil::largeSeconds)
        GTEST_SKIP() << "a large record, left to runs of " << testutil::largeSeconds << " s or more";
    const auto rules = TypeParam::Values::rules(seconds);
    {
        testutil::RandomValues random(testutil::propertySeed(), rules);
        EXPECT_EQ(testutil::formFailure<Form>(Record{}, random), "") << "the default record";
    }
    const auto start = std::chrono::steady_clock::now();
    const auto cases = testutil::runProperty(seconds / TypeParam::count, 1, [&](std::uint64_t seed) {
        testutil::RandomValues random(seed, rules);
        Record value{};
        random.fill(value);
        const auto failure = testutil::formFailure<Form>(value, random);
        if (failure.empty()) return true;
        ADD_FAILURE() << "seed " << seed << ": " << failure
                      << "\nvalue: " << testutil::shortened(trelk::saveStateToJSON(value));
        return false;
    });
    if (std::getenv("VELTO_PROPERTY_VERBOSE"))
        std::cout << "[ property ] " << cases << " cases in "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s"
                  << std::endl;
}

REGISTER_TYPED_TEST_SUITE_P(RecordForms, ComeBackTheSame);

// The types and names of the lists' records, one to four lists.
#define VELTO_RECORD_TYPE_(...) , __VA_ARGS__
#define VELTO_RECORD_NAME_(...) #__VA_ARGS__,
#define VELTO_RECORD_EACH_1_(X, A) A(X)
#define VELTO_RECORD_EACH_2_(X, A, B) A(X) B(X)
#define VELTO_RECORD_EACH_3_(X, A, B, C) A(X) B(X) C(X)
#define VELTO_RECORD_EACH_4_(X, A, B, C, D) A(X) B(X) C(X) D(X)
#define VELTO_RECORD_EACH_PICK_(_1, _2, _3, _4, NAME, ...) NAME
#define VELTO_RECORD_EACH_(X, ...)                                                                                 \
    VELTO_RECORD_EACH_PICK_(__VA_ARGS__, VELTO_RECORD_EACH_4_, VELTO_RECORD_EACH_3_, VELTO_RECORD_EACH_2_,           \
                            VELTO_RECORD_EACH_1_, )                                                                \
    (X, __VA_ARGS__)

#define VELTO_RECORD_FORMS_TEST(PREFIX, RULES, ...)                                                                \
    using PREFIX##RecordCases =                                                                                    \
        ::testutil::RecordCases<RULES VELTO_RECORD_EACH_(VELTO_RECORD_TYPE_, __VA_ARGS__)>::Types;                 \
    struct PREFIX##RecordCaseName {                                                                                \
        template <class Case>                                                                                      \
        static std::string GetName(int index) {                                                                    \
            static const char* const names[] = {VELTO_RECORD_EACH_(VELTO_RECORD_NAME_, __VA_ARGS__)};              \
            return ::testutil::testName(names[index / 2]) + "_" + Case::Form::name;                                \
        }                                                                                                          \
    };                                                                                                             \
    INSTANTIATE_TYPED_TEST_SUITE_P(PREFIX, RecordForms, PREFIX##RecordCases, PREFIX##RecordCaseName)
