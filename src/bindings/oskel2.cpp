// Python surface of the oskel2 family: its enums, configuration records, board and model
// proxies, SADC look-up functions and the DVS filter set class.
#include "bindings/shared_classes.hpp"
#include "trelk/python/bind.hpp"

#include "oskel2/boards.hpp"
#include "oskel2/chip.hpp"
#include "oskel2/sadc_lookup.hpp"
#include "oskel2/serialization.hpp"

#include <sstream>
#include <vector>

// The filter set reaches Python as its own class, handed out as a view like a record.
TRELK_PYTHON_HAND_BOUND_VIEW(oskel2::DvsFilterSet);

namespace oskel2 {

// Writes the elements in the set's own iteration order, with a separator before each one except
// the first: an empty set gives "{}", and two elements a and b give "{a, b}".
std::string Oskel2DvsFilterPyStr(const DvsFilterSet& set) {
    std::ostringstream text;
    text << '{';
    bool first = true;
    for (const auto& v : set) {
        if (!first) text << ", ";
        first = false;
        text << v.toString();
    }
    text << '}';
    return text.str();
}

// Removes and returns the element at begin(), so the set's order decides which one goes. The empty
// case is refused first with KeyError, as Python's own set does, because begin() of an empty set
// must not be dereferenced.
util::Vec2<unsigned int> Oskel2DvsFilterPyPop(DvsFilterSet& set) {
    if (set.empty()) throw pybind11::key_error("pop from an empty set");
    // Copied by value before the erase, which destroys the element in the set.
    const auto v = *set.begin();
    set.erase(set.begin());
    return v;
}

// erase by value returns how many elements it removed, so 0 means v was absent and becomes a
// KeyError carrying its text. The discard method ignores that count and accepts an absent value
// silently.
void Oskel2DvsFilterPyRemove(DvsFilterSet& set, const util::Vec2<unsigned int>& v) {
    if (set.erase(v) == 0) throw pybind11::key_error(v.toString());
}

void Oskel2DvsFilterPyClass(pybind11::module& module) {
    namespace py = pybind11;
    using V = util::Vec2<unsigned int>;
    // The vector class is bound before the methods that take or return it, so that their
    // signatures can name it.
    trelk::python::Local::ensureBound<V>(module);
    // No constructor is defined, so Python cannot create an Oskel2DvsFilter itself and works on
    // sets it is handed from C++.
    py::class_<DvsFilterSet>(module, "Oskel2DvsFilter")
        .def("__contains__", [](const DvsFilterSet& s, const V& v) { return s.count(v) != 0; })
        // Iterates a snapshot of copies, so that changing the set while iterating is safe.
        .def("__iter__", [](const DvsFilterSet& s) { return py::iter(py::cast(std::vector<V>(s.begin(), s.end()))); })
        .def("__len__", [](const DvsFilterSet& s) { return s.size(); })
        .def("__str__", &Oskel2DvsFilterPyStr)
        .def("add", [](DvsFilterSet& s, const V& v) { s.insert(v); })
        .def("clear", [](DvsFilterSet& s) { s.clear(); })
        .def("discard", [](DvsFilterSet& s, const V& v) { s.erase(v); })
        .def("pop", &Oskel2DvsFilterPyPop)
        .def("remove", &Oskel2DvsFilterPyRemove);
}

}  // namespace oskel2

// Each enum here takes a pair of lines, one for the Python enum and one for its remote rule.
TRELK_PYTHON_ENUM(oskel2::BusId);
TRELK_PYTHON_REMOTE(oskel2::BusId);
TRELK_PYTHON_ENUM(oskel2::Dendrite);
TRELK_PYTHON_REMOTE(oskel2::Dendrite);
TRELK_PYTHON_ENUM(oskel2::DvsMode);
TRELK_PYTHON_REMOTE(oskel2::DvsMode);
TRELK_PYTHON_ENUM(oskel2::Oskel2ModuleConfigGroup);
TRELK_PYTHON_REMOTE(oskel2::Oskel2ModuleConfigGroup);
TRELK_PYTHON_ENUM(oskel2::Oskel2ModuleConfigName);
TRELK_PYTHON_REMOTE(oskel2::Oskel2ModuleConfigName);
TRELK_PYTHON_ENUM(oskel2::ParamGen);
TRELK_PYTHON_REMOTE(oskel2::ParamGen);
TRELK_PYTHON_ENUM(oskel2::ResetType);
TRELK_PYTHON_REMOTE(oskel2::ResetType);
OSKEL2_RECORDS(TRELK_PYTHON_CLASS_X)
TRELK_PYTHON_REMOTE(oskel2::Oskel2Model);
TRELK_PYTHON_REMOTE(oskel2::Oskel2DevBoard);
TRELK_PYTHON_REMOTE(oskel2::Oskel2Stack);
TRELK_PYTHON_FUNCTION_AS("oskel2::getSadcDescription", oskel2::getSadcDescription);
TRELK_PYTHON_FUNCTION_AS("oskel2::sadcLookupAerAddress", oskel2::sadcLookupAerAddress);
TRELK_PYTHON_FUNCTION_AS("oskel2::sadcLookupAerAddressNccf", oskel2::sadcLookupAerAddressNccf);
// Registers a function rather than a type, since this class is put together by hand above.
TRELK_PYTHON_HAND_WRITTEN(oskel2::Oskel2DvsFilterPyClass);
