// Binary and JSON forms of the oskel2 configuration records, compiled once in serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "oskel2/chip.hpp"
#include "trelk/archive/forms.hpp"

// Each record is a Python class of its own (bindings/oskel2.cpp).
#define OSKEL2_RECORDS(X)                                                                                           \
    X(oskel2::Oskel2Parameter)                                                                                      \
    X(oskel2::Oskel2Destination)                                                                                    \
    X(oskel2::Oskel2Synapse)                                                                                        \
    X(oskel2::Oskel2Neuron)                                                                                         \
    X(oskel2::Oskel2Core::CoreSadcEnables)                                                                          \
    X(oskel2::Oskel2Core)                                                                                           \
    X(oskel2::Oskel2Bioamps)                                                                                        \
    X(oskel2::Oskel2DvsInterface)                                                                                   \
    X(oskel2::Oskel2Chip::ConfigSadcEnables)                                                                        \
    X(oskel2::Oskel2Chip)                                                                                           \
    X(oskel2::Oskel2Configuration)

OSKEL2_RECORDS(TRELK_FORMS_EXTERN)
