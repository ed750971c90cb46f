// Binary and JSON forms of reflected records, compiled once per family. A family lists
// its records in a header that declares their forms extern, and instances them in one
// unit of its library:
//
//   // fam/serialization.hpp                     // fam/serialization.cpp
//   #define FAMILY_RECORDS(X) X(ns::A) X(ns::B)  #include "fam/serialization.hpp"
//   FAMILY_RECORDS(TRELK_FORMS_EXTERN)           FAMILY_RECORDS(TRELK_FORMS_HERE)
//
// A unit that includes the list calls those instances: the archive code of a record is
// cut at every listed record it reaches (members, elements, alternatives), instead of
// being compiled again for the whole tree below it. Other values that units encode as a
// whole (vectors of event variants) take TRELK_VALUE_FORMS_EXTERN / _HERE.
//
// The same lists register the records' Python classes (TRELK_PYTHON_CLASS_X in
// trelk/python/bind.hpp) and give the family's round-trip test its cases
// (tests/cpp/support/record_forms.hpp): a new record takes its one line in its list.
#pragma once

#include "trelk/archive/json.hpp"
#include "trelk/archive/serialization.hpp"

#include <istream>
#include <string>

// One value encoded and decoded on its own (a payload buffer, a stream element).
#define TRELK_VALUE_FORMS_(EXTERN, ...)                                                                            \
    EXTERN template ::trelk::Buffer trelk::serializeToBuffer<const __VA_ARGS__&>(const __VA_ARGS__&);              \
    EXTERN template ::trelk::Buffer trelk::serializeToBuffer<__VA_ARGS__&>(__VA_ARGS__&);                          \
    EXTERN template __VA_ARGS__ trelk::deserializeElement<__VA_ARGS__>(std::istream&);

// A record: its members through each archive, its JSON state both ways, and its value forms.
#define TRELK_RECORD_FORMS_(EXTERN, ...)                                                                           \
    EXTERN template void cereal::serialize<cereal::ComposablePortableBinaryOutputArchive, __VA_ARGS__>(            \
        cereal::ComposablePortableBinaryOutputArchive&, __VA_ARGS__&);                                             \
    EXTERN template void cereal::serialize<cereal::ComposablePortableBinaryInputArchive, __VA_ARGS__>(             \
        cereal::ComposablePortableBinaryInputArchive&, __VA_ARGS__&);                                              \
    EXTERN template void cereal::serialize<cereal::JSONOutputArchive, __VA_ARGS__>(cereal::JSONOutputArchive&,     \
                                                                                  __VA_ARGS__&);                   \
    EXTERN template void cereal::serialize<cereal::JSONInputArchive, __VA_ARGS__>(cereal::JSONInputArchive&,       \
                                                                                 __VA_ARGS__&);                    \
    EXTERN template std::string trelk::saveStateToJSON<__VA_ARGS__>(const __VA_ARGS__&);                           \
    EXTERN template void trelk::loadStateFromJSON<__VA_ARGS__>(__VA_ARGS__&, std::string_view);                    \
    TRELK_VALUE_FORMS_(EXTERN, __VA_ARGS__)

#define TRELK_FORMS_EXTERN(...) TRELK_RECORD_FORMS_(extern, __VA_ARGS__)
#define TRELK_FORMS_HERE(...) TRELK_RECORD_FORMS_(, __VA_ARGS__)
#define TRELK_VALUE_FORMS_EXTERN(...) TRELK_VALUE_FORMS_(extern, __VA_ARGS__)
#define TRELK_VALUE_FORMS_HERE(...) TRELK_VALUE_FORMS_(, __VA_ARGS__)
