/*
 * Instantiates the shared CNN validation once, for the tarn configuration.
 */
#include "tarn/validation.hpp"

#include "cnn/validation_impl.hpp"

template struct cnn::Validation<tarn::configuration::TarnConfiguration>;
