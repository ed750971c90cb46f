#include "tarn/model.hpp"

#include "cnn/model_impl.hpp"

template class cnn::Model<tarn::CnnTraits>;
