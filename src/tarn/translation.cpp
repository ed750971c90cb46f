/*
 * Instantiates the shared CNN translation once, for the tarn types.
 */
#include "tarn/translation.hpp"

#include "cnn/translation_impl.hpp"

template struct cnn::Translation<tarn::configuration::TarnConfiguration, tarn::event::InputEvent>;
