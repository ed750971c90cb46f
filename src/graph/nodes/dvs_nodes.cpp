/*
 * Rejects unordered crop corners and computes a pair of rescaling quotients, independent of event
 * type.
 */
#include "graph/nodes/dvs_nodes.hpp"

#include <sstream>
#include <stdexcept>

namespace graph::nodes {

namespace detail {
void validateROIVertices(int xtl, int ytl, int xbr, int ybr) {
    // Equal columns throw although bounds are inclusive: 5..5 fails, 5..6 keeps two columns.
    if (xtl >= xbr) {
        std::ostringstream text;
        text << "Left column (xtl = " << xtl << ") is greater (or equal) than right column (xbr = " << xbr << ")\n";
        throw std::runtime_error(text.str());
    }
    if (ytl >= ybr) {
        std::ostringstream text;
        text << "First row (ytl = " << ytl << ") is greater (or equal) than last row (ybr = " << ybr << ")\n";
        throw std::runtime_error(text.str());
    }
}
}  // namespace detail

// A zero c or d yields infinity or NaN, which setRescalingCoefficients rejects.
std::pair<double, double> rescalingCoefficient(double a, double b, double c, double d) { return {a / c, b / d}; }

}  // namespace graph::nodes
