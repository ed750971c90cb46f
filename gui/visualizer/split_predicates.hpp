// The splitter's named predicates, on the event's column (bytes 16 to 23 of the record).
#pragma once

#include "vor/event.hpp"

#include <functional>
#include <map>
#include <string>

namespace visualizer {

using SplitPredicates = std::map<std::string, std::function<bool(vor::Event)>>;

// "passthrough" passes every event, "col_greater_100" those with column > 100 and
// "col_lower_100" those with column < 100.
SplitPredicates splitPredicates();

}  // namespace visualizer
