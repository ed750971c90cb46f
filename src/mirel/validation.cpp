/*
 * Compiles the shared validation once for the mirel configuration type.
 */
#include "mirel/validation.hpp"

#include "cnn/validation_impl.hpp"

template struct cnn::Validation<mirel::configuration::MirelConfiguration>;
