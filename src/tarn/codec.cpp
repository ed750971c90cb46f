#include "tarn/event.hpp"

#include "cnn/codec_impl.hpp"

template struct cnn::WordCodec<tarn::event::InputEvent, tarn::event::OutputEvent>;
