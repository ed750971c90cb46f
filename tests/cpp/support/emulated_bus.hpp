// Tests on the emulated USB bus: the bus is shut down once, after the last test, and a
// test that needs it is skipped when the process does not run under umockdev-wrapper.
#pragma once

#include "sim/umockdev_bus.hpp"

#include <gtest/gtest.h>

namespace testutil {

class EmulatedBusEnvironment : public ::testing::Environment {
public:
    void TearDown() override { sim::UmockdevBus::shutdown(); }
};

inline const auto* const emulatedBusEnvironment =
    ::testing::AddGlobalTestEnvironment(new EmulatedBusEnvironment);

}  // namespace testutil

#define REQUIRE_EMULATED_BUS()                                                            \
    do {                                                                                  \
        if (!sim::UmockdevBus::available()) GTEST_SKIP() << "run under umockdev-wrapper"; \
    } while (0)
