// The board modules that the dev kits hand out (a method's reference result) and the
// records those modules' methods take and return: their proxy and local classes are
// compiled once, in board_modules.cpp, and only called from the units that include this.
#pragma once

#include "plexo/modules/adc.hpp"
#include "plexo/modules/cluster.hpp"
#include "plexo/modules/dac.hpp"
#include "plexo/modules/events.hpp"
#include "trelk/python/bind.hpp"

#define VELTO_BOARD_MODULE_CLASSES(X)       \
    X(plexo::modules::adc::AdcSample)       \
    X(plexo::modules::events::ClusterEvent) \
    X(plexo::modules::events::AtisEvent)

#define VELTO_BOARD_MODULE_PROXIES(X)       \
    X(plexo::modules::adc::Adc)             \
    X(plexo::modules::dac::Dac)             \
    X(plexo::modules::cluster::Cluster)     \
    X(plexo::modules::atismodule::AtisModule)

VELTO_BOARD_MODULE_CLASSES(TRELK_PYTHON_BOUND_ELSEWHERE)
VELTO_BOARD_MODULE_PROXIES(TRELK_PYTHON_REMOTE_BOUND_ELSEWHERE)
