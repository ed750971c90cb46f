/*
 * Compiles the tarn CNN model once and forwards its traits' validation and event conversion to the
 * tarn functions.
 */
#include "tarn/model.hpp"

#include "cnn/model_impl.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

bool tarn::CnnTraits::validate(const Configuration& c, std::ostream& report) {
    return configuration::validate(c, report);
}

void tarn::CnnTraits::toEvents(const Configuration& c, std::vector<InputEvent>& events) {
    event::tarnConfigurationToEvent(c, events);
}

template class cnn::Model<tarn::CnnTraits>;
