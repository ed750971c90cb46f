// The rules of reflected values (trelk/reflect/reflection.hpp) on the paths of the core that
// set a value whole: a remote set of a member, a set through an applied getter, binary
// and JSON loads, Member::assign.
#include "support/bytes.hpp"
#include "trelk/archive/json.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/log_throttle.hpp"
#include "trelk/node/serving_trail.hpp"
#include "trelk/node/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace rules {

// A table of exactly three finite numbers.
void threeFinite(const std::vector<double>& table) {
    if (table.size() != 3) throw std::invalid_argument("the table holds 3 values, not " + std::to_string(table.size()));
    for (double value : table)
        if (!std::isfinite(value)) throw std::invalid_argument("the table holds finite values");
}

struct Table {
    std::vector<double> values = std::vector<double>(3, 0.0);
    std::uint32_t tag = 0;
};
TRELK_REFLECT_HERE(Table) {
    static constexpr auto members() {
        return trelk::entries(trelk::member("values", &T::values).checkedBy(&threeFinite),
                              trelk::member("tag", &T::tag));
    }
};

// Whole-value rule: low never above high.
struct Span {
    std::int32_t low = 0;
    std::int32_t high = 0;
    Table table;
};
TRELK_REFLECT_HERE(Span) {
    TRELK_MEMBERS(low, high, table);
    static void check(const Span& span) {
        if (span.low > span.high) throw std::invalid_argument("low lies above high");
    }
};

// A device whose table is reached through a getter and applied by a method of its own,
// which refuses what the device would.
class Device {
public:
    const std::vector<double>& getRates() const { return rates_; }
    const Span& getSpan() const { return span_; }
    void writeRates(std::vector<double>& rates) {
        if (rates.size() != 3) throw std::invalid_argument("Rate table should be 3");
        ++writes;
        rates_ = rates;
    }
    void writeSpan(const Span& span) {
        ++writes;
        span_ = span;
    }
    const std::vector<double>& getLoose() const { return rates_; }

    int writes = 0;

private:
    std::vector<double> rates_ = std::vector<double>(3, 0.0);
    Span span_;
};
TRELK_REFLECT_HERE(Device) {
    static constexpr auto methods() {
        return trelk::entries(trelk::method("getRates", &T::getRates).appliedBy<&T::writeRates>(),
                              trelk::method("getSpan", &T::getSpan).appliedBy<&T::writeSpan>(),
                              trelk::method("getLoose", &T::getLoose));
    }
};

}  // namespace rules

TRELK_SERVE(rules::Span);
TRELK_SERVE(rules::Device);

using namespace trelk;

namespace {

Buffer concat(std::initializer_list<Buffer> parts) {
    Buffer out;
    for (const Buffer& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Buffer header(StoreCommand command, std::uint64_t index) {
    return serializeToBuffer(messages::Header{0, 0, 0, command, index});
}

struct RuleServed : ::testing::Test {
    MessageChannel channel;
    Store store{channel, 3};
    rules::Span* span = new rules::Span();
    rules::Device* device = new rules::Device();
    StoreRef spanRef = store.insert("span", std::unique_ptr<rules::Span>(span));
    StoreRef deviceRef = store.insert("device", std::unique_ptr<rules::Device>(device));

    void send(StoreRef ref, StoreCommand command, std::uint64_t index, Buffer payload) {
        if (!store.receiveMsg(messages::Header{0, ref.storeId, ref.objId, command, index}, std::move(payload)))
            throw std::logic_error("no such element");
    }
};

}  // namespace

// Each refused set leaves the object as it was; each sound one is taken.
TEST_F(RuleServed, RemoteSetsKeepTheRulesOfMembersAndOwners) {
    rules::Table shortTable;
    shortTable.values = {1.0};
    const struct {
        const char* what;
        StoreCommand command;
        std::uint64_t member;
        Buffer value;
        const char* error;  // null: taken
    } cases[] = {
        {"low above high", StoreCommand::set, 0, serializeToBuffer(std::int32_t(5)), "low lies above high"},
        {"high below low (direct)", StoreCommand::directSet, 1, serializeToBuffer(std::int32_t(-1)), "low lies above high"},
        {"a sound high", StoreCommand::set, 1, serializeToBuffer(std::int32_t(9)), nullptr},
        {"a sound low", StoreCommand::set, 0, serializeToBuffer(std::int32_t(4)), nullptr},
        {"a table too short", StoreCommand::set, 2, serializeToBuffer(shortTable), "the table holds 3 values, not 1"},
    };
    rules::Span expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.error != nullptr) {
            try {
                send(spanRef, c.command, c.member, c.value);
                ADD_FAILURE() << "taken";
            } catch (const std::invalid_argument& error) {
                EXPECT_EQ(std::string(error.what()), c.error);
            }
        } else {
            send(spanRef, c.command, c.member, c.value);
            ByteInputStream stream(c.value);
            if (c.member == 0) expected.low = deserializeElement<std::int32_t>(stream);
            if (c.member == 1) expected.high = deserializeElement<std::int32_t>(stream);
        }
        EXPECT_EQ(span->low, expected.low);
        EXPECT_EQ(span->high, expected.high);
        EXPECT_EQ(span->table.values.size(), 3u);
    }
}

// A set through an applied getter goes to its applier, which may refuse it; a get reads the
// object itself; a getter without an applier is changed in place.
TEST_F(RuleServed, SetsThroughAppliedGettersGoToTheirApplier) {
    auto through = [&](std::uint64_t getter, StoreCommand command, std::uint64_t member, Buffer value) {
        send(deviceRef, StoreCommand::internal, getter, concat({header(command, member), value}));
    };
    const std::vector<double> three{1.0, 2.0, 3.0};
    through(0, StoreCommand::set, ~std::uint64_t{0}, serializeToBuffer(three));
    EXPECT_EQ(device->getRates(), three);
    EXPECT_EQ(device->writes, 1);

    for (const std::vector<double>& refused : {std::vector<double>{}, std::vector<double>(2, 7.0), std::vector<double>(2000, 7.0)}) {
        SCOPED_TRACE(refused.size());
        EXPECT_THROW(through(0, StoreCommand::set, ~std::uint64_t{0}, serializeToBuffer(refused)), std::invalid_argument);
        through(0, StoreCommand::directSet, 0, serializeToBuffer(refused));  // a whole value ignores it
        EXPECT_EQ(device->getRates(), three);
        EXPECT_EQ(device->writes, 1);
    }

    // A member of a reached record: the copy keeps the record's rules, then goes to the applier.
    through(1, StoreCommand::set, 1, serializeToBuffer(std::int32_t(8)));
    EXPECT_EQ(device->getSpan().high, 8);
    EXPECT_EQ(device->writes, 2);
    EXPECT_THROW(through(1, StoreCommand::set, 0, serializeToBuffer(std::int32_t(9))), std::invalid_argument);
    EXPECT_EQ(device->getSpan().low, 0);
    EXPECT_EQ(device->writes, 2);

    // A get is answered from the object itself, without the applier.
    send(deviceRef, StoreCommand::internal, 0,
         concat({header(StoreCommand::get, 0), serializeToBuffer(std::uint64_t(5), std::string(36, '0'))}));
    Message reply;
    ASSERT_TRUE(channel.try_dequeue(reply));
    ByteInputStream stream(std::get<messages::Response>(reply).payload);
    deserializeElement<std::string>(stream);
    EXPECT_EQ(deserializeElement<std::vector<double>>(stream), three);
    EXPECT_EQ(device->writes, 2);

    // Without an applier the object is changed where it lives.
    through(2, StoreCommand::set, 0, serializeToBuffer(std::vector<double>{4.0}));
    EXPECT_EQ(device->getRates(), std::vector<double>{4.0});
    EXPECT_EQ(device->writes, 2);
}

// A refusal that nobody is answered names where it came from: the element, the getters it
// walked and the member it set; a message that went through names nothing.
TEST_F(RuleServed, ARefusalNamesItsElementAndMember) {
    {
        const ServingTrail trail;
        EXPECT_THROW(send(deviceRef, StoreCommand::internal, 1,
                          concat({header(StoreCommand::set, 0), serializeToBuffer(std::int32_t(9))})),
                     std::invalid_argument);
        EXPECT_EQ(trail.text(), "set of getSpan.low of element \"device\" (rules::Device)");
    }
    {
        const ServingTrail trail;
        EXPECT_THROW(send(deviceRef, StoreCommand::internal, 0,
                          concat({header(StoreCommand::set, ~std::uint64_t{0}), serializeToBuffer(std::vector<double>{})})),
                     std::invalid_argument);
        EXPECT_EQ(trail.text(), "set of getRates of element \"device\" (rules::Device)");
    }
    {
        const ServingTrail trail;
        EXPECT_THROW(send(spanRef, StoreCommand::set, 0, serializeToBuffer(std::int32_t(5))), std::invalid_argument);
        EXPECT_EQ(trail.text(), "set of low of element \"span\" (rules::Span)");
    }
    const ServingTrail trail;
    send(spanRef, StoreCommand::set, 1, serializeToBuffer(std::int32_t(7)));
    EXPECT_EQ(trail.text(), "");
}

// The events a throttled log held back are told once its interval has passed, without
// waiting for another event.
TEST(Rules, AThrottledLogTellsWhatItHeldBack) {
    LogThrottle throttle(std::chrono::milliseconds(50));
    std::uint64_t skipped = 0;
    EXPECT_TRUE(throttle.admit(skipped));
    EXPECT_FALSE(throttle.overdue(skipped));
    EXPECT_FALSE(throttle.admit(skipped));
    EXPECT_FALSE(throttle.admit(skipped));
    EXPECT_FALSE(throttle.overdue(skipped));  // within the interval
    const auto start = std::chrono::steady_clock::now();
    while (!throttle.overdue(skipped)) ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(skipped, 2u);
    EXPECT_FALSE(throttle.overdue(skipped));  // told once
}

// Loads refuse what the rules refuse and leave the object as it was.
TEST(Rules, LoadsKeepTheRules) {
    rules::Table longer;
    longer.values = {1.0, 2.0, 3.0, 4.0};
    rules::Table nan;
    nan.values = {1.0, std::nan(""), 3.0};
    rules::Span inverted;
    inverted.low = 3;
    for (const rules::Table& table : {longer, nan}) {
        const Buffer bytes = serializeToBuffer(table);
        ByteInputStream stream(bytes);
        EXPECT_THROW(deserializeElement<rules::Table>(stream), std::invalid_argument);
    }
    {
        const Buffer bytes = serializeToBuffer(inverted);
        ByteInputStream stream(bytes);
        EXPECT_THROW(deserializeElement<rules::Span>(stream), std::invalid_argument);
    }

    rules::Table kept;
    kept.values = {7.0, 8.0, 9.0};
    const std::vector<std::string> refusedTexts = {
        R"({"value0": {"values": [1.0], "tag": 4}})",
        R"({"value0": {"values": [], "tag": 4}})",
        R"({"value0": {"values": [1.0, 2.0, 3.0, 4.0], "tag": 4}})",
    };
    for (const std::string& text : refusedTexts) {
        SCOPED_TRACE(text);
        EXPECT_THROW(loadStateFromJSON(kept, text), std::invalid_argument);
        EXPECT_EQ(kept.values, (std::vector<double>{7.0, 8.0, 9.0}));
    }
    loadStateFromJSON(kept, R"({"value0": {"values": [1.0, 2.0, 3.0], "tag": 4}})");
    EXPECT_EQ(kept.values, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(kept.tag, 4u);

    // The owner's rule puts the whole object back, members read before the refusal too.
    rules::Span span;
    span.high = 5;
    EXPECT_THROW(loadStateFromJSON(span, R"({"value0": {"low": 9, "high": 6, "table": {"values": [0.0, 0.0, 0.0], "tag": 0}}})"),
                 std::invalid_argument);
    EXPECT_EQ(span.low, 0);
    EXPECT_EQ(span.high, 5);
}

TEST(Rules, AssignAndSetMemberKeepTheRules) {
    rules::Table table;
    const auto& values = entry<0>(MetaHolder<rules::Table>::members);
    EXPECT_THROW(values.assign(table, {}), std::invalid_argument);
    EXPECT_EQ(table.values.size(), 3u);
    values.assign(table, {1.0, 2.0, 3.0});
    EXPECT_EQ(table.values[2], 3.0);

    rules::Span span;
    EXPECT_THROW(setMember(entry<0>(MetaHolder<rules::Span>::members), span, 1), std::invalid_argument);
    EXPECT_EQ(span.low, 0);
    EXPECT_THROW(checkMembersAndRules(rules::Span{1, 0, {}}), std::invalid_argument);
    rules::Span badTable;
    badTable.table.values.clear();
    EXPECT_THROW(checkMembersAndRules(badTable.table), std::invalid_argument);
}
