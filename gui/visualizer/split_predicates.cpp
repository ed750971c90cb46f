/*
 * Builds the table of named event tests; both column comparisons are strict, so column 100 passes
 * only "passthrough".
 */
#include "visualizer/split_predicates.hpp"

#include "vor/imgui/activity_plot.hpp"

namespace visualizer {

SplitPredicates splitPredicates() {
    return SplitPredicates{
        {"passthrough", [](vor::Event) { return true; }},
        {"col_greater_100", [](vor::Event event) { return vor::eventColumn(event) > 100; }},
        {"col_lower_100", [](vor::Event event) { return vor::eventColumn(event) < 100; }},
    };
}

}  // namespace visualizer
