/*
 * Compiles the shared translation once for the mirel configuration and input events.
 */
#include "mirel/translation.hpp"

#include "cnn/translation_impl.hpp"

template struct cnn::Translation<mirel::configuration::MirelConfiguration, mirel::event::InputEvent>;
