// The table of remote binding rules: one rule per registered type name, the first one
// filed kept, and a type without a registered name refused; and the binary form proxies
// give their arguments. Neither calls into the interpreter, so none is started.
#include "trelk/python/remote_binding.hpp"

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace rulestest {
// Records 1 and 2 are registered under one name, record 0 under none.
template <int N>
struct Record {
    int value = 0;
};

// Events of every kind of member a record has, and a bare number among the alternatives.
enum class Kind : std::uint16_t { off = 0, on = 0x1234 };
struct Spike {
    std::int32_t x = 0;
    std::uint8_t y = 0;
};
struct Flagged {
    Kind kind = Kind::off;
    bool on = false;
    double value = 0;
    std::vector<std::int16_t> list;
};
struct Nested {
    Spike spike;
    std::string name;
};
using Event = std::variant<Spike, Flagged, Nested, std::int64_t>;
}  // namespace rulestest

TRELK_REFLECT(rulestest::Spike) { TRELK_MEMBERS(x, y); };
TRELK_REFLECT(rulestest::Flagged) { TRELK_MEMBERS(kind, on, value, list); };
TRELK_REFLECT(rulestest::Nested) { TRELK_MEMBERS(spike, name); };

template <int N>
struct trelk::Reflect<rulestest::Record<N>> {
    using T = rulestest::Record<N>;
    TRELK_MEMBERS(value);
    static std::string name() { return N == 0 ? "" : "rulestest::Shared"; }
};

namespace {

using trelk::python::Remote;
using RuleFunction = pybind11::object (*)(pybind11::module&, const trelk::remote::ChannelRef&,
                                          const trelk::ElementDescription&);

RuleFunction filedRule(const std::string& name) {
    const auto found = Remote::rules().find(name);
    if (found == Remote::rules().end()) return nullptr;
    const RuleFunction* rule = found->second.target<RuleFunction>();
    return rule == nullptr ? nullptr : *rule;
}

TEST(RemoteRules, TheFirstRuleFiledUnderANameIsKept) {
    Remote::addType<rulestest::Record<1>>();
    const RuleFunction first = filedRule("rulestest::Shared");
    ASSERT_NE(first, nullptr);
    Remote::addType<rulestest::Record<1>>();
    Remote::addType<rulestest::Record<2>>();
    EXPECT_EQ(Remote::rules().count("rulestest::Shared"), 1u);
    EXPECT_EQ(filedRule("rulestest::Shared"), first);
}

TEST(RemoteRules, ATypeWithoutRegisteredNameIsRefused) {
    const auto before = Remote::rules().size();
    EXPECT_THROW_TEXT(Remote::addType<rulestest::Record<0>>(), std::runtime_error,
                      "Type = rulestest::Record<0> registered with empty name!");
    EXPECT_EQ(Remote::rules().size(), before);
    EXPECT_EQ(Remote::rules().count(""), 0u);
}

// A proxy writes a list of events itself, without the archive's serializer search: the
// bytes must be those the archive writes (and the node reads).
TEST(ProxyArguments, ListsOfEventsEncodeAsTheArchiveWritesThem) {
    using rulestest::Event;
    const rulestest::Spike spike{-7, 200};
    const rulestest::Flagged flagged{rulestest::Kind::on, true, -0.5, {1, -2, 3}};
    const rulestest::Nested nested{{std::numeric_limits<std::int32_t>::min(), 1}, "text"};
    const std::vector<std::vector<Event>> lists{
        {},
        {spike},
        {flagged},
        {nested},
        {std::int64_t{-1}},
        {spike, flagged, nested, std::int64_t{1} << 40, spike, rulestest::Flagged{}, rulestest::Nested{}},
    };
    for (const auto& events : lists) {
        trelk::Buffer expected, written;
        {
            trelk::BufferWriter writer(expected);
            writer.archive()(events);
        }
        {
            trelk::BufferWriter writer(written);
            trelk::detail::writeValue(writer.archive(), events);
        }
        EXPECT_EQ(testutil::hex(written), testutil::hex(expected)) << events.size() << " events";
        EXPECT_EQ(trelk::deserializeBuffer<std::vector<Event>>(written).size(), events.size());
    }
}

}  // namespace
