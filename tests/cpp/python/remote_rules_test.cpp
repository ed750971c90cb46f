// The table of remote binding rules: one rule per registered type name, the first one
// filed kept, and a type without a registered name refused. Filing never calls into the
// interpreter, so none is started.
#include "trelk/python/remote_binding.hpp"

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace rulestest {
// Records 1 and 2 are registered under one name, record 0 under none.
template <int N>
struct Record {
    int value = 0;
};
}  // namespace rulestest

template <int N>
struct trelk::Reflect<rulestest::Record<N>> {
    using T = rulestest::Record<N>;
    TRELK_MEMBERS(value);
    static std::string name() { return N == 0 ? "" : "rulestest::Shared"; }
};

namespace {

using trelk::python::Remote;
using RuleFunction = void (*)(pybind11::module&, const trelk::remote::ChannelRef&, trelk::ElementDescription);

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

}  // namespace
