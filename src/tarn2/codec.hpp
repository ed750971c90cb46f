// Word codec of the tarn2 chip: input events to 20-bit input-interface words and
// back, 64-bit output words to output events, and the matching of context-sensitive
// answers to the register and memory requests that caused them.
#pragma once

#include "tarn2/events.hpp"

#include <cstdint>
#include <deque>
#include <iterator>
#include <utility>
#include <vector>

namespace tarn2::event {

inline constexpr std::uint64_t ROUTER_EVENT_CMD = 0x40300;
inline constexpr std::uint64_t DVS_EVENT_CMD = 0x40300;
inline constexpr std::uint64_t EXTERNAL_DVS_LAYER_POINTER = 0x23400;
inline constexpr std::uint64_t SENSOR_CONFIG_CMD = 0x40380;
inline constexpr std::uint64_t EVENT_EXIT_CMD_1 = 0xff000;
inline constexpr std::uint64_t EVENT_EXIT_CMD_2 = 0xfc000;
inline constexpr std::uint64_t REG_MEM_EXIT_CMD = 0xc8000;

using Words = std::vector<std::uint64_t>;
using WordInserter = std::back_insert_iterator<Words>;
using EventInserter = std::back_insert_iterator<std::vector<InputEvent>>;
using WordIterator = Words::const_iterator;

// ---- encoding ----

// Encodes the events in order. A run is a maximal sequence of events of one kind; a
// neuron, weight or bias run also ends where the layer changes, since its header
// carries a single layer.
Words encodeInputInterfaceEvents(const std::vector<InputEvent>& events);

// Appends the words of one event: `first` opens a run (header), `omitPointer` drops a
// router pointer equal to the previous one, `last` closes the run.
void encodeInputInterfaceEvent(const InputEvent& event, bool first, bool omitPointer, bool last, WordInserter out);

// True for a router event whose layer and feature equal those of the previous (router)
// event of the same run; false when `kindChanged` or for every other kind.
bool isCurrentEventCompressible(std::vector<InputEvent>::const_iterator current,
                                std::vector<InputEvent>::const_iterator previous, bool kindChanged);

// ---- output words ----

// Every 64-bit value decodes to some event (bits 31-0 the event, 63-32 the time stamp).
OutputEvent decodeOutputEvent(std::uint64_t word);

// Appends the events of `count` output words to `out`, in order.
void decodeOutputEvents(const std::uint64_t* words, std::size_t count, std::vector<OutputEvent>& out);

// Throws std::runtime_error when `request` is not a register or memory read request
// or a register write.
OutputEvent decodeContextSensitiveEvent(const ContextSensitiveEvent& event, const InputEvent& request);

OutputEvent decodeContextSensitiveEventAsReadoutEvent(const ContextSensitiveEvent& event);

// Queues the requests of a batch whose answers come back as context-sensitive events
// and returns the new matching flag. Writing the readout configuration register
// (layer 12, index 14) switches matching on or off by bits 6-7 of its data.
bool assembleRequestToMatchEventsImpl(std::deque<InputEvent>& pendingRequests, bool requestMatching,
                                      const std::vector<InputEvent>& events);

std::pair<bool, std::vector<InputEvent>> assembleRequestToMatchEvents(bool requestMatching,
                                                                      const std::vector<InputEvent>& events);

// ---- input words back to events ----

// Inverse of encodeInputInterfaceEvents; throws std::runtime_error on a malformed stream.
std::vector<InputEvent> decodeInputInterfaceEvents(const Words& words);

// Run decoders: `position` is advanced past what they consume.
void decodeAsyncNeuronWriteEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeAsyncNeuronReadEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeAsyncWeightWriteEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeAsyncWeightReadEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeAsyncBiasWriteEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeAsyncBiasReadEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeAsyncRouterEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeAsyncDvsEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeAsyncSensorConfigEvent(WordIterator& position, WordIterator end, EventInserter out);
void decodeSyncMemoryRegisterInputEvent(WordIterator& position, WordIterator end, EventInserter out);

}  // namespace tarn2::event
