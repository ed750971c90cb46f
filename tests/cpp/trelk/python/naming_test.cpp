/*
 * Checks the text rules that turn C++ names into Python names and registration keys, and the check
 * of the interpreter's version. Most checks run over tables of input and expected result, and a
 * failed row prints its input and lets the rest go on. The last part works on one quoted function
 * name, first as a key and then as the name to bind.
 */
#include "trelk/reflect/naming.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SnakeCase, CamelCaseNamesBecomeSnakeCase) {
    // A run of capitals stays one word, but its last capital starts the next word when a
    // lower-case letter follows: ZMQStreamingNode splits before the S. Digits stay with the word
    // before them, and existing underscores are neither doubled nor dropped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"applyConfiguration", "apply_configuration"},
        {"getSourceNode", "get_source_node"},
        {"isValid", "is_valid"},
        {"flipYAxis", "flip_y_axis"},
        {"setFpgaOskel2ModuleConfig", "set_fpga_oskel2_module_config"},
        {"getSadcSamplePeriodMs", "get_sadc_sample_period_ms"},
        {"NccfCalRefbiasVGroup1Pg0", "nccf_cal_refbias_v_group1_pg0"},
        {"SyW21", "sy_w21"},
        {"ZMQStreamingNode", "zmq_streaming_node"},
        {"readADC12Value", "read_adc12_value"},
        {"getinputNode", "getinput_node"},
        {"get_atisModule", "get_atis_module"},
        {"set_fx3_led", "set_fx3_led"},
        {"_initialType", "_initial_type"},
        {"__str__", "__str__"},
        {"__eq__", "__eq__"},
        {"trailing_", "trailing_"},
        {"x__y", "x__y"},
        {"viz::Event", "viz_event"},
        {"unsigned int", "unsigned_int"},
        {"", ""},
        {"ZMQ", "zmq"},
        {"X", "x"},
        {"coarseValue", "coarse_value"},
        {"_address", "_address"},
        {"open_dev_kit", "open_dev_kit"},
        {"poolingShift", "pooling_shift"},
        {"getInputChannel", "get_input_channel"},
    };
    for (const auto& [identifier, expected] : cases) EXPECT_EQ(trelk::snakeCase(identifier), expected) << identifier;
}

TEST(SplitNamespaceString, SplitsAtEveryDoubleColon) {
    using Parts = std::vector<std::string>;
    // A separator at the start or a doubled one yields an empty part, but one at the end does not:
    // "::a" has two parts and "a::" has one. Angle brackets become underscores.
    const std::vector<std::pair<std::string, Parts>> cases = {
        {"a<b>::c", {"a_b_", "c"}},
        {"VeltoNode", {"VeltoNode"}},
        {"", {""}},
        {"::a", {"", "a"}},
        {"a::::b", {"a", "", "b"}},
        {"a::", {"a"}},
        {"tarn2::configuration::X", {"tarn2", "configuration", "X"}},
        {"ZMQStreamingNode_vor::Event", {"ZMQStreamingNode_vor", "Event"}},
        {"util::tensor::Array2Int8", {"util", "tensor", "Array2Int8"}},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(trelk::splitNamespaceString(name), expected) << name;
}

TEST(VersionGate, AcceptsOnlyTheBuiltForVersion) {
    struct Case {
        const char* interpreter;
        const char* builtFor;
        bool accepted;
    };
    // Matching the leading characters is not enough: 3.51 starts with 3.5 and is refused, because
    // a digit follows. A dot, a space-separated build text after the patch number, or the end is
    // accepted.
    const Case cases[] = {
        {"3.5", "3.5", true},
        {"3.5.2 (default, Nov 12 2018)", "3.5", true},
        {"3.51", "3.5", false},
        {"3.6.1", "3.5", false},
        {"3.11.2 (main, Mar 13 2023, 12:18:29) [GCC 12.2.0]", "3.11", true},
        {"3.1", "3.11", false},
        {"3.110", "3.11", false},
        {"3.12.0", "3.11", false},
        {"", "3.11", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trelk::python::versionAccepted(c.interpreter, c.builtFor), c.accepted) << c.interpreter;
}

}  // namespace

TEST(FunctionKeys, QuotedNamesSortFirstAndBindWithoutQuotes) {
    // As the preprocessor writes "a::f" and a::f.
    const std::string quoted = "\"tarn::event::decodeInputEvent\"";
    const std::string key = trelk::python::functionKeyText(quoted);
    EXPECT_EQ(key, " \"\\\"tarn::event::decodeInputEvent\\\"\"");
    // The prefix has 25 characters and the key 36: a space, two outer quotes, two escaped quotes
    // of two characters each, and the 29 of the name.
    EXPECT_EQ(("trelk_bind_free_function_" + key).size(), 61u);
    EXPECT_EQ(trelk::python::functionKeyText("tarn::event::tarnConfigToEvent"), "tarn::event::tarnConfigToEvent");
    // The leading space sorts before letters, which puts quoted names ahead of unquoted ones.
    EXPECT_LT(key, std::string("a"));
    EXPECT_EQ(trelk::python::functionName(quoted), "tarn::event::decodeInputEvent");
    EXPECT_EQ(trelk::python::functionName("tarnEncodeInputInterfaceEvent"), "tarnEncodeInputInterfaceEvent");
    EXPECT_EQ(trelk::python::functionKeyText(""), "");
}
