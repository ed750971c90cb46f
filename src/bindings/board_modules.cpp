// Python classes of the board-module value types and the remote rules of the board modules
// and I2C chip drivers. The drivers live only on the node that holds their board: they have
// remote rules alone. A board's reader/writer has no rule: it is reached only as the
// sub-object of its dev kit, whose proxy class binds its proxy class.
#include "bindings/board_module_classes.hpp"
#include "plexo/modules/adc.hpp"
#include "plexo/modules/ads1119.hpp"
#include "plexo/modules/cluster.hpp"
#include "plexo/modules/dac.hpp"
#include "plexo/modules/dac7678.hpp"
#include "plexo/modules/ina226.hpp"
#include "trelk/python/bind.hpp"

VELTO_BOARD_MODULE_CLASSES(TRELK_PYTHON_BOUND_HERE)
VELTO_BOARD_MODULE_PROXIES(TRELK_PYTHON_REMOTE_BOUND_HERE)

TRELK_PYTHON_CLASS(plexo::modules::adc::AdcSample);
TRELK_PYTHON_CLASS(plexo::modules::dac::DacLinearChannelSpec);
TRELK_PYTHON_REMOTE(plexo::modules::adc::Adc);
TRELK_PYTHON_REMOTE(plexo::modules::dac::Dac);
TRELK_PYTHON_REMOTE(plexo::modules::cluster::Cluster);
TRELK_PYTHON_REMOTE(plexo::modules::atismodule::AtisModule);
TRELK_PYTHON_CLASS(plexo::modules::events::ClusterEvent);
TRELK_PYTHON_NONE_IS_NO_VALUE(plexo::modules::events::ClusterEvent);
TRELK_PYTHON_CLASS(plexo::adc::ads1119::ChannelPair);
TRELK_PYTHON_CLASS(plexo::adc::ads1119::Configuration);
TRELK_PYTHON_VARIANT("plexo::adc::ads1119::OutputEvent", plexo::adc::ads1119::OutputEvent);
TRELK_PYTHON_REMOTE(plexo::adc::ads1119::OutputEvent);
TRELK_PYTHON_REMOTE(plexo::adc::ads1119::Ads1119);
TRELK_PYTHON_REMOTE(plexo::dac::dac7678::Dac7678);
TRELK_PYTHON_CLASS(plexo::monitor::ina226::Configuration);
TRELK_PYTHON_VARIANT("plexo::monitor::ina226::OutputEvent", plexo::monitor::ina226::OutputEvent);
TRELK_PYTHON_REMOTE(plexo::monitor::ina226::OutputEvent);
TRELK_PYTHON_REMOTE(plexo::monitor::ina226::Ina226);
