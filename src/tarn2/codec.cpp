/*
 * Turns input events into command words, turns 64-bit chip words into output events, and pairs
 * context-sensitive answers with their requests. Going in, encodeInputInterfaceEvents splits a
 * batch into runs and hands each event on with flags for the run's start and end. Coming out,
 * decodeWord picks the event type from four bits and builds it through a callback, which single
 * and batch decoding share. No state is kept here between calls: the pending queue and the
 * matching flag belong to the caller, who passes them from batch to batch.
 */
#include "tarn2/codec.hpp"
#include "util/chunked_append.hpp"

#include <stdexcept>
#include <type_traits>

namespace tarn2::event {

namespace {

constexpr std::uint64_t bit(bool flag, unsigned position) { return static_cast<std::uint64_t>(flag) << position; }
// Masks before shifting, so an oversized value loses its upper bits and cannot spill into the
// neighbouring field: field(130, 7, 7) keeps 130 & 127 = 2 and gives 256. The width has to stay
// below 64.
constexpr std::uint64_t field(std::uint64_t value, unsigned width, unsigned position) {
    return (value & ((std::uint64_t{1} << width) - 1)) << position;
}

// Kinds of the neuron, weight and bias runs (header bits 5-3).
enum AsyncKind : unsigned {
    NeuronWrite = 0,
    NeuronRead = 1,
    WeightWrite = 4,
    WeightRead = 5,
    BiasWrite = 6,
    BiasRead = 7,
};

constexpr std::uint64_t asyncHeader(std::uint8_t layer, AsyncKind kind) {
    return 0x40000 | field(layer, 4, 6) | field(kind, 3, 3);
}
// The end of the run is marked in bit 16 of the pointer, so addressWidth may not exceed 16.
// Address 5 gives 0x20005 inside a run and 0x30005 at its end.
constexpr std::uint64_t asyncPointer(std::uint32_t address, unsigned addressWidth, bool last) {
    return 0x20000 | bit(last, 16) | field(address, addressWidth, 0);
}
constexpr std::uint64_t registerCommand(std::uint8_t layer, std::uint8_t type, std::uint8_t index) {
    return 0xC0000 | field(layer, 4, 6) | field(type, 2, 4) | field(index, 4, 0);
}
constexpr std::uint64_t memoryCommand(std::uint8_t dataSel, std::uint8_t id, std::uint8_t layer, std::uint8_t type,
                                      bool read) {
    return 0xD0000 | field(dataSel, 2, 14) | field(id, 2, 11) | bit(read, 10) | field(layer, 4, 6) |
           field(type, 2, 4);
}
constexpr std::uint64_t memoryAddress(std::uint16_t address) { return 0xA0000 | field(address, 13, 0); }

// Sends pointer and data for every event but the header once per run. Since the pointer carries
// the end mark, no closing word follows the data.
template <class E>
void asyncRun(const E& e, AsyncKind kind, unsigned addressWidth, std::uint64_t data, bool first, bool last,
              WordInserter& out) {
    if (first) *out++ = asyncHeader(e.layer, kind);
    *out++ = asyncPointer(e.address, addressWidth, last);
    *out++ = data;
}

// Puts the final data word of a run between the two exit words: a run of d1 and d2 goes out as d1,
// EVENT_EXIT_CMD_1, d2, EVENT_EXIT_CMD_2.
void closedRun(std::uint64_t data, bool last, WordInserter& out) {
    if (last) *out++ = EVENT_EXIT_CMD_1;
    *out++ = data;
    if (last) *out++ = EVENT_EXIT_CMD_2;
}

// Layer of a neuron, weight or bias event (alternatives 4 to 9), -1 for other kinds.
int asyncLayer(const InputEvent& event) {
    // The case numbers are positions in the InputEvent variant, here and in
    // encodeInputInterfaceEvent, so reordering its alternatives breaks both switches.
    switch (event.index()) {
        case 4: return std::get<4>(event).layer;
        case 5: return std::get<5>(event).layer;
        case 6: return std::get<6>(event).layer;
        case 7: return std::get<7>(event).layer;
        case 8: return std::get<8>(event).layer;
        case 9: return std::get<9>(event).layer;
        default: return -1;
    }
}

// A new run starts where the kind changes, or where a neuron, weight or bias event
// names another layer than its predecessor (a run header carries one layer).
bool startsRun(const InputEvent& previous, const InputEvent& current) {
    // Weight writes to layers 2, 2, 3 make two runs, whereas router events to different layers
    // share one, as asyncLayer gives -1 for both.
    if (previous.index() != current.index()) return true;
    return asyncLayer(previous) != asyncLayer(current);
}

}  // namespace

// Relies on the caller for consistent flags. `out` is a copy, but copies of a back inserter append
// to the same vector, so the word order holds. `omitPointer` matters to router events alone, and
// `first` has no effect on register and memory events, which send their own command each time.
void encodeInputInterfaceEvent(const InputEvent& event, bool first, bool omitPointer, bool last, WordInserter out) {
    switch (event.index()) {
        case 0: {
            const auto& e = std::get<RouterEvent>(event);
            if (first) *out++ = ROUTER_EVENT_CMD;
            if (!omitPointer) *out++ = 0x20000 | field(e.layer, 4, 10) | field(e.feature, 10, 0);
            closedRun(field(e.y, 7, 7) | field(e.x, 7, 0), last, out);
            break;
        }
        case 1: {
            const auto& e = std::get<DvsEvent>(event);
            // The command has the same value as the router's; the pointer after it sets a DVS run
            // apart and is sent once for the whole run.
            if (first) {
                *out++ = DVS_EVENT_CMD;
                *out++ = EXTERNAL_DVS_LAYER_POINTER;
            }
            closedRun(bit(e.p, 16) | field(e.y, 8, 8) | field(e.x, 8, 0), last, out);
            break;
        }
        case 2: {
            const auto& e = std::get<KillSensorPixel>(event);
            if (first) *out++ = SENSOR_CONFIG_CMD;
            // Bit 14 stays clear to kill a pixel; the reset below opens with the same command and
            // sets that bit.
            closedRun(field(e.y, 7, 7) | field(e.x, 7, 0), last, out);
            break;
        }
        case 3: {
            const auto& e = std::get<ResetSensorPixel>(event);
            if (first) *out++ = SENSOR_CONFIG_CMD;
            closedRun(bit(true, 14) | field(e.y, 7, 7) | field(e.x, 7, 0), last, out);
            break;
        }
        case 4: {
            const auto& e = std::get<WriteNeuronValue>(event);
            // The state travels as its 16-bit pattern with the kill flag just above it: -2 with
            // kill set is 0x1FFFE.
            asyncRun(e, NeuronWrite, 16, bit(e.kill, 16) | field(static_cast<std::uint16_t>(e.neuron_state), 16, 0),
                     first, last, out);
            break;
        }
        case 5: {
            const auto& e = std::get<ReadNeuronValue>(event);
            asyncRun(e, NeuronRead, 16, field(e.monitor_tag, 5, 0), first, last, out);
            break;
        }
        case 6: {
            const auto& e = std::get<WriteWeightValue>(event);
            asyncRun(e, WeightWrite, 16, bit(e.kill, 8) | field(static_cast<std::uint8_t>(e.weight), 8, 0), first,
                     last, out);
            break;
        }
        case 7: {
            const auto& e = std::get<ReadWeightValue>(event);
            asyncRun(e, WeightRead, 16, field(e.monitor_tag, 8, 0), first, last, out);
            break;
        }
        case 8: {
            const auto& e = std::get<WriteBiasValue>(event);
            asyncRun(e, BiasWrite, 10, bit(e.kill, 16) | field(static_cast<std::uint16_t>(e.bias), 16, 0), first,
                     last, out);
            break;
        }
        case 9: {
            const auto& e = std::get<ReadBiasValue>(event);
            asyncRun(e, BiasRead, 10, field(e.monitor_tag, 5, 0), first, last, out);
            break;
        }
        case 10: {
            const auto& e = std::get<WriteRegisterValue>(event);
            *out++ = registerCommand(e.layer, e.type, e.index);
            *out++ = 0x80000 | field(e.data, 8, 0);
            // One exit word ends the whole run. A register read after a register write is another
            // kind, so an exit word comes between them.
            if (last) *out++ = REG_MEM_EXIT_CMD;
            break;
        }
        case 11: {
            const auto& e = std::get<ReadRegisterValue>(event);
            *out++ = registerCommand(e.layer, e.type, e.index);
            if (last) *out++ = REG_MEM_EXIT_CMD;
            break;
        }
        case 12: {
            const auto& e = std::get<WriteMemoryValue>(event);
            *out++ = memoryCommand(e.dataSel, e.id, e.layer, e.type, false);
            *out++ = memoryAddress(e.address);
            *out++ = 0x80000 | field(e.data, 9, 0);
            if (last) *out++ = REG_MEM_EXIT_CMD;
            break;
        }
        case 13: {
            const auto& e = std::get<ReadMemoryValue>(event);
            *out++ = memoryCommand(e.dataSel, e.id, e.layer, e.type, true);
            *out++ = memoryAddress(e.address);
            if (last) *out++ = REG_MEM_EXIT_CMD;
            break;
        }
        default: break;  // valueless variant: nothing to send
    }
}

bool isCurrentEventCompressible(std::vector<InputEvent>::const_iterator current,
                                std::vector<InputEvent>::const_iterator previous, bool kindChanged) {
    // Has to come first: at the start of a run `previous` may hold another kind, for which the
    // std::get below would throw.
    if (kindChanged) return false;
    const auto* now = std::get_if<RouterEvent>(&*current);
    if (now == nullptr) return false;
    const auto& before = std::get<RouterEvent>(*previous);
    return now->layer == before.layer && now->feature == before.feature;
}

Words encodeInputInterfaceEvents(const std::vector<InputEvent>& events) {
    Words words;
    words.reserve(events.size() * 3 + 4);
    auto out = std::back_inserter(words);
    for (auto it = events.begin(); it != events.end(); ++it) {
        const bool first = it == events.begin() || startsRun(*std::prev(it), *it);
        // `!first` also keeps std::prev from being evaluated at begin(). Two router events with
        // equal layer and feature go out as command, pointer, data, exit, data, exit.
        const bool compressible = !first && isCurrentEventCompressible(it, std::prev(it), first);
        const auto next = std::next(it);
        // This is the test that makes the next event `first`, so each opened run is closed exactly
        // once.
        const bool last = next == events.end() || startsRun(*it, *next);
        encodeInputInterfaceEvent(*it, first, compressible, last, out);
    }
    return words;
}

namespace {
// Empty tag that carries a type as a function argument, so the generic callbacks can recover E
// without an event being built first.
template <class E>
struct As {
    using type = E;
};
template <class E>
constexpr As<E> as{};

// Builds the event of one output word through `emit(as<E>, fields...)`,
// so batch decoding constructs each event in place.
template <class Emit>
inline void decodeWord(std::uint64_t word, Emit&& emit) {
    const auto timestamp = static_cast<std::uint32_t>(word >> 32);
    const auto w = static_cast<std::uint32_t>(word);
    const unsigned kind = (w >> 22) & 0xF;
    // Chooses between two events for kinds 12 and 15 only; for kinds 0 to 8 it is the top bit of
    // the 10-bit field.
    const bool bit21 = (w >> 21) & 1;
    // One jump per word: the spikes of the CNN layers are cases of the same table.
    switch (kind) {
        // The kind doubles as the first field: 0x8050C4 has kind 2 and gives 2, 5, 3, 4.
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
            emit(as<Spike>, static_cast<std::uint8_t>(kind), static_cast<std::uint16_t>((w >> 12) & 0x3FF),
                 static_cast<std::uint8_t>((w >> 6) & 0x3F), static_cast<std::uint8_t>(w & 0x3F), timestamp);
            return;
        case 9:
            emit(as<Spike>, std::uint8_t{9}, static_cast<std::uint16_t>((w >> 14) & 1),
                 static_cast<std::uint8_t>((w >> 7) & 0x7F), static_cast<std::uint8_t>(w & 0x7F), timestamp);
            return;
        case 10:
            emit(as<DvsEvent>, static_cast<bool>((w >> 14) & 1),
                 static_cast<std::uint8_t>((w >> 7) & 0x7F), static_cast<std::uint8_t>(w & 0x7F), timestamp);
            return;
        // The closing flag tells kind 11 (false) from kind 12 (true); the 20 bits are taken alike.
        case 11: emit(as<InputInterfaceEvent>, w & 0xFFFFF, false); return;
        case 12:
            if (bit21)
                emit(as<S2PMonitorEvent>, w & 0xFFFFF);
            else
                emit(as<InputInterfaceEvent>, w & 0xFFFFF, true);
            return;
        case 13:
            // Going through uint16_t keeps the low 16 bits, which are then read as signed: 0xFFFE
            // becomes -2.
            emit(as<NeuronValue>, static_cast<std::uint8_t>((w >> 17) & 0x1F),
                 static_cast<bool>((w >> 16) & 1), static_cast<std::int16_t>(static_cast<std::uint16_t>(w)));
            return;
        case 14:
            emit(as<BiasValue>, static_cast<std::uint8_t>((w >> 17) & 0x1F),
                 static_cast<bool>((w >> 16) & 1), static_cast<std::int16_t>(static_cast<std::uint16_t>(w)));
            return;
        default:  // 15
            // With bit 21 set, the lower 21 bits are passed on uninterpreted, since their meaning
            // depends on the request that decodeContextSensitiveEvent receives.
            if (bit21)
                emit(as<ContextSensitiveEvent>, w & 0x1FFFFF);
            else
                emit(as<WeightValue>, static_cast<std::uint8_t>((w >> 9) & 0xFF),
                     static_cast<bool>((w >> 8) & 1), static_cast<std::int8_t>(static_cast<std::uint8_t>(w)));
            return;
    }
}
}  // namespace

OutputEvent decodeOutputEvent(std::uint64_t word) {
    OutputEvent event;
    decodeWord(word, [&](auto type, auto... fields) {
        using E = typename decltype(type)::type;
        // Braces refuse narrowing, hence the exact casts in decodeWord.
        event.emplace<E>(E{fields...});
    });
    return event;
}

void decodeOutputEvents(const std::uint64_t* words, std::size_t count, std::vector<OutputEvent>& out) {
    util::appendInChunks(out, count, [words](std::size_t i, OutputEvent& slot) {
        decodeWord(words[i], [&slot](auto type, auto... fields) {
            using E = typename decltype(type)::type;
            slot.emplace<E>(E{fields...});
        });
    });
}

OutputEvent decodeContextSensitiveEvent(const ContextSensitiveEvent& event, const InputEvent& request) {
    // A register answer keeps eight bits and a memory answer nine, so a value of 0x1AB is read as
    // 0xAB or as 0x1AB. Everything else in the result is copied from the request, as the answer
    // holds just the value.
    const auto data8 = static_cast<std::uint16_t>(event.value & 0xFF);
    if (const auto* r = std::get_if<ReadRegisterValue>(&request)) return RegisterValue{r->layer, r->type, r->index, data8};
    if (const auto* r = std::get_if<WriteRegisterValue>(&request))
        return RegisterValue{r->layer, r->type, r->index, data8};
    if (const auto* r = std::get_if<ReadMemoryValue>(&request))
        return MemoryValue{r->dataSel, r->id, r->layer, r->address, static_cast<std::uint16_t>(event.value & 0x1FF)};
    throw std::runtime_error(
        "Wrong request type: it was not possible to match ContextSensitiveEvent type to the current request");
}

OutputEvent decodeContextSensitiveEventAsReadoutEvent(const ContextSensitiveEvent& event) {
    return ReadoutValue{event.value & 0x1FFFFF};
}

// Appends to the queue without clearing it, so earlier requests stay ahead. The returned flag has
// to be the `requestMatching` of the next call.
bool assembleRequestToMatchEventsImpl(std::deque<InputEvent>& pendingRequests, bool requestMatching,
                                      const std::vector<InputEvent>& events) {
    // Starting with matching off, take a write of 0x40 to layer 12 index 14, a register read, a
    // write to some other register and a write of 0 to layer 12 index 14. The queue gets the first
    // write once, the read once, the other write twice and the last write once, and false is
    // returned. Memory writes are not queued.
    for (const auto& event : events) {
        const auto* write = std::get_if<WriteRegisterValue>(&event);
        // A register write is queued for the flag before it and again for the flag after
        // it: twice while matching stays on, once when it switches matching on or off.
        if (write && requestMatching) pendingRequests.push_back(event);
        // Has to stand between the two pushes, since it changes the flag that the second one
        // tests.
        if (write && write->layer == 12 && write->index == 14) requestMatching = (write->data & 0xC0) != 0;
        if (requestMatching && (write || std::holds_alternative<ReadRegisterValue>(event) ||
                                std::holds_alternative<ReadMemoryValue>(event)))
            pendingRequests.push_back(event);
    }
    return requestMatching;
}

std::pair<bool, std::vector<InputEvent>> assembleRequestToMatchEvents(bool requestMatching,
                                                                      const std::vector<InputEvent>& events) {
    std::deque<InputEvent> queue;
    const bool flag = assembleRequestToMatchEventsImpl(queue, requestMatching, events);
    return {flag, std::vector<InputEvent>(queue.begin(), queue.end())};
}

}  // namespace tarn2::event
