// The measurement records of the families share one body, yet each stays a record of its
// own: its name (on the wire, in JSON and in Python) and its members channel, value.
#include "mirel/event.hpp"
#include "pelmo/event.hpp"
#include "tarn2/events.hpp"

#include "trelk/archive/json.hpp"
#include "trelk/reflect/reflection.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Seen {
    std::string name, json;
};

template <class M>
Seen seen() {
    M measurement{};
    measurement.channel = 3;
    measurement.value = 0.5;
    return {trelk::RegisterImplementation<M>::registerName(), trelk::saveStateToJSON(measurement)};
}

TEST(MeasurementRecords, EachFamilyKeepsItsOwnNameAndMembers) {
    const struct {
        Seen seen;
        const char* name;
    } cases[] = {
        {seen<mirel::event::VoltageMeasurement>(), "mirel::event::VoltageMeasurement"},
        {seen<mirel::event::CurrentMeasurement>(), "mirel::event::CurrentMeasurement"},
        {seen<mirel::event::PowerMeasurement>(), "mirel::event::PowerMeasurement"},
        {seen<pelmo::event::CurrentMeasurement>(), "pelmo::event::CurrentMeasurement"},
        {seen<pelmo::event::PowerMeasurement>(), "pelmo::event::PowerMeasurement"},
        {seen<tarn2::event::CurrentMeasurement>(), "tarn2::event::CurrentMeasurement"},
        {seen<tarn2::event::PowerMeasurement>(), "tarn2::event::PowerMeasurement"},
    };
    std::set<std::string> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.seen.name, c.name);
        EXPECT_EQ(c.seen.json, "{\n    \"value0\": {\n        \"channel\": 3,\n        \"value\": 0.5\n    }\n}");
        names.insert(c.seen.name);
    }
    EXPECT_EQ(names.size(), std::size(cases));
}

}  // namespace
