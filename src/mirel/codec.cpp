/*
 * Compiles the shared word codec once for the mirel input and output events.
 */
#include "mirel/event.hpp"

#include "cnn/codec_impl.hpp"

template struct cnn::WordCodec<mirel::event::InputEvent, mirel::event::OutputEvent>;
