// Binary and JSON forms of the oskel1 configuration and event records, compiled once in serialization.cpp.
// Include this where they are encoded or decoded instead of instancing them again.
#pragma once

#include "oskel1/configuration.hpp"
#include "oskel1/events.hpp"
#include "trelk/archive/forms.hpp"

#include <vector>

// Each configuration record is a Python class of its own; the events are bound as the
// alternatives of their variant.
#define OSKEL1_CONFIGURATION_RECORDS(X)                                                                             \
    X(oskel1::Oskel1Synapse)                                                                                        \
    X(oskel1::Oskel1Destination)                                                                                    \
    X(oskel1::Oskel1Neuron)                                                                                         \
    X(oskel1::Oskel1Parameter)                                                                                      \
    X(oskel1::Oskel1ParameterGroup)                                                                                 \
    X(oskel1::Oskel1Core)                                                                                           \
    X(oskel1::Oskel1Chip)                                                                                           \
    X(oskel1::Oskel1Configuration)
#define OSKEL1_EVENT_RECORDS(X)                                                                                     \
    X(oskel1::Spike)                                                                                                \
    X(oskel1::TimestampWrapEvent)
#define OSKEL1_RECORDS(X) OSKEL1_CONFIGURATION_RECORDS(X) OSKEL1_EVENT_RECORDS(X)

#define OSKEL1_EVENT_VECTORS(X)                                                                                     \
    X(std::vector<oskel1::Oskel1Event>)

OSKEL1_RECORDS(TRELK_FORMS_EXTERN)
OSKEL1_EVENT_VECTORS(TRELK_VALUE_FORMS_EXTERN)
