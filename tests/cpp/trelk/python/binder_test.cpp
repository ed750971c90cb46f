/*
 * Registers functions under text keys and then runs them against a module, recording a label for
 * each function that runs. All registration has to come before bindModule, which decides the order
 * from the keys alone.
 */
#include "trelk/python/binder.hpp"

#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using trelk::python::Binder;
using trelk::python::BindingFunction;

TEST(Binder, RunsInKeyOrderAndRefusesASecondRegistration) {
    std::vector<std::string> ran;
    auto record = [&ran](const std::string& what) { return BindingFunction([&ran, what](pybind11::module&) { ran.push_back(what); }); };
    // Registered out of order: remote, free, local.
    EXPECT_TRUE(trelk::python::operator+("trelk_bind_remote_type_test::A", record("remote A")));
    EXPECT_TRUE(trelk::python::operator+("trelk_bind_free_function_ \"test::f\"", record("free f")));
    EXPECT_TRUE(trelk::python::operator+("trelk_bind_local_type_test::A", record("local A")));
    EXPECT_TRUE(trelk::python::operator+("trelk_bind_local_type_VeltoNode", record("local VeltoNode")));
    EXPECT_THROW_TEXT(trelk::python::operator+("trelk_bind_local_type_test::A", record("again")), std::runtime_error,
                      "Binding function for \"trelk_bind_local_type_test::A\" was already registered!\n");

    pybind11::module none;
    Binder::getInstance().bindModule(none);
    // Keys compare byte by byte: free before local before remote, and among the local types
    // VeltoNode before test::A, because capitals sort before lower-case letters. The refused
    // "again" never ran.
    EXPECT_EQ(ran, (std::vector<std::string>{"free f", "local VeltoNode", "local A", "remote A"}));
}

}  // namespace
