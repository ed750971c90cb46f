// Every record of a family's lists through each of its forms, one typed test a record and
// form: the default record and random ones (seeds VELTO_PROPERTY_SEED + k, for the family's
// share of VELTO_PROPERTY_SECONDS) come back the same through the binary form and through the
// JSON state (support/form_properties.hpp). A family's property test instances it with its
// lists (trelk/archive/forms.hpp) and what its values must hold beyond their types:
//
//   VELTO_RECORD_FORMS_TEST(Tarn2, testutil::AnyValues, TARN2_CONFIGURATION_RECORDS, TARN2_EVENT_RECORDS);
//
// where the rules are a type with `static testutil::Rules rules(double seconds)`.
#pragma once

#include "support/form_properties.hpp"

#include <gtest/gtest.h>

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

// One record through one form, its values bound by Values::rules.
template <class F, class R, class V>
struct RecordCase {
    using Form = F;
    using Record = R;
    using Values = V;
};

// The cases of a family: each record through each form, a record's forms side by side.
template <class Values, class... Records>
struct RecordCases {
    using Types = typename ConcatTypes<
        ::testing::Types<RecordCase<BinaryForm, Records, Values>, RecordCase<JsonForm, Records, Values>>...>::type;
};

// How many cases the running test's instantiation has: the suites named as its suite is,
// up to the case's index. The family's seconds are shared among them.
inline std::size_t casesOfThisInstance() {
    const auto* unit = ::testing::UnitTest::GetInstance();
    const std::string suite = unit->current_test_suite()->name();
    const std::string prefix = suite.substr(0, suite.rfind('/') + 1);
    std::size_t count = 0;
    for (int i = 0; i < unit->total_test_suite_count(); ++i)
        if (std::string(unit->GetTestSuite(i)->name()).rfind(prefix, 0) == 0) ++count;
    return count;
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
    const auto cases = testutil::runProperty(seconds / testutil::casesOfThisInstance(), 1, [&](std::uint64_t seed) {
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

// The records of one to four lists, each as `, Record`.
#define VELTO_RECORD_TYPE_(...) , __VA_ARGS__
#define VELTO_RECORD_TYPES_1_(A) A(VELTO_RECORD_TYPE_)
#define VELTO_RECORD_TYPES_2_(A, B) A(VELTO_RECORD_TYPE_) B(VELTO_RECORD_TYPE_)
#define VELTO_RECORD_TYPES_3_(A, B, C) A(VELTO_RECORD_TYPE_) B(VELTO_RECORD_TYPE_) C(VELTO_RECORD_TYPE_)
#define VELTO_RECORD_TYPES_4_(A, B, C, D) VELTO_RECORD_TYPES_3_(A, B, C) D(VELTO_RECORD_TYPE_)
#define VELTO_RECORD_TYPES_PICK_(_1, _2, _3, _4, NAME, ...) NAME
#define VELTO_RECORD_TYPES_(...)                                                                                   \
    VELTO_RECORD_TYPES_PICK_(__VA_ARGS__, VELTO_RECORD_TYPES_4_, VELTO_RECORD_TYPES_3_, VELTO_RECORD_TYPES_2_,       \
                             VELTO_RECORD_TYPES_1_, )                                                              \
    (__VA_ARGS__)

#define VELTO_RECORD_FORMS_TEST(PREFIX, VALUES, ...)                                                               \
    using PREFIX##RecordCases = ::testutil::RecordCases<VALUES VELTO_RECORD_TYPES_(__VA_ARGS__)>::Types;           \
    INSTANTIATE_TYPED_TEST_SUITE_P(PREFIX, RecordForms, PREFIX##RecordCases)
