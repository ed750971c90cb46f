/*
 * Compiles the tarn chip module once, matching the header's extern declaration.
 */
#include "tarn/plexo_module.hpp"

#include "cnn/chip_module_impl.hpp"

template class cnn::ChipModule<tarn::CnnTraits>;
