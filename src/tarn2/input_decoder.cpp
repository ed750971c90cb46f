// Input-interface words back to input events. Every step checks the end of the words
// before it reads, so a truncated or malformed stream ends in std::runtime_error.
#include "tarn2/codec.hpp"

#include <stdexcept>
#include <string>

namespace tarn2::event {

namespace {

// The class sits in bits 19 to 17 and tells what a word is. In the asynchronous runs 2 is a
// header, 1 a pointer, 0 data and 7 an end word; in the synchronous sequences 6 starts a command,
// 5 is an address and 4 is a value. For example, 0xE3000 has class 7 with bits 13 and 12 set.
constexpr unsigned wordClass(std::uint64_t word) { return (word >> 17) & 0x7; }
constexpr bool hasBit(std::uint64_t word, unsigned position) { return (word >> position) & 1; }
// Both bounds are inclusive and the result is shifted down to bit 0: bits(0xC0, 9, 6) is 3. The
// width has to stay below 64, since shifting a 64-bit one by 64 is undefined.
constexpr std::uint64_t bits(std::uint64_t word, unsigned high, unsigned low) {
    return (word >> low) & ((std::uint64_t{1} << (high - low + 1)) - 1);
}
// Class 7 with both lock-clearing bits (13 and 12) set: the first end word of a run.
constexpr bool isClearBothLocks(std::uint64_t word) {
    return wordClass(word) == 7 && hasBit(word, 13) && hasBit(word, 12);
}
// Used on the closing word of a run, which has to leave both locks alone, unlike the end word
// before the last data word.
constexpr bool clearsAnyLock(std::uint64_t word) {
    return wordClass(word) == 7 && (hasBit(word, 13) || hasBit(word, 12));
}

// Marked noreturn so that the checks can stand as plain statements, with the code after them
// relying on the condition.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Moves past the current word; landing on the end is an error unless the run may end there.
void advance(WordIterator& position, WordIterator end, const std::string& endMessage) {
    // The comparison comes before anyone reads the new position, so after a normal return the
    // iterator can be dereferenced. The caller has to pass a position that is not yet the end.
    ++position;
    if (position == end) fail(endMessage);
}

// The three messages of one run kind. Each decoder keeps its set in a function-local static, so
// the strings are built on the first call and then reused.
struct AsyncTexts {
    std::string end, pointer, data;
};

// The argument is put into each text: "bias read" gives "Expected pointer word when parsing bias
// read event\n".
AsyncTexts asyncTexts(const char* what) {
    const std::string suffix = std::string(" when parsing ") + what + " event\n";
    return {std::string("Unexpected end of events stream when parsing ") + what + " event\n",
            "Expected pointer word" + suffix, "Expected data word" + suffix};
}

// The shared steps of the neuron, weight and bias runs: header, then pointer and data
// pairs until a pointer carries the last-pair flag.
template <class Make>
void decodeAsyncRun(WordIterator& position, WordIterator end, EventInserter out, const AsyncTexts& texts,
                    Make make) {
    // The layer appears only in the header, so it is read before stepping on and then applied to
    // every pair of the run.
    const auto layer = static_cast<std::uint8_t>(bits(*position, 9, 6));
    advance(position, end, texts.end);
    while (true) {
        const auto pointer = *position;
        // Only data words are refused here; any other class is taken as a pointer.
        if (wordClass(pointer) == 0) fail(texts.pointer);
        advance(position, end, texts.end);
        const auto data = *position;
        if (wordClass(data) != 0) fail(texts.data);
        *out++ = make(layer, pointer, data);
        ++position;
        // The last-pair flag sits in the pointer but is tested after its data word has been
        // stored, so the flagged pair is still delivered. The position is then one past that data
        // word and may equal the end, which is why the step above is a plain increment.
        if (hasBit(pointer, 16)) return;
        // Without the flag another pair has to follow, so running out of words here is an error.
        if (position == end) fail(texts.end);
    }
}

// The data word holds two 7-bit coordinates and the target comes from the last pointer. With data
// 0x185, bits 13 to 7 give 3 and bits 6 to 0 give 5.
RouterEvent routerEvent(std::uint8_t layer, std::uint16_t feature, std::uint64_t data) {
    return RouterEvent{layer, feature, static_cast<std::uint8_t>(bits(data, 13, 7)),
                       static_cast<std::uint8_t>(bits(data, 6, 0))};
}

// Coordinates are 8 bits wide here, against 7 in router and sensor words, and bit 16 is the
// polarity. The word has no time, so the time stamp is set to 0.
DvsEvent dvsEvent(std::uint64_t data) {
    return DvsEvent{hasBit(data, 16), static_cast<std::uint8_t>(bits(data, 15, 8)),
                    static_cast<std::uint8_t>(bits(data, 7, 0)), 0};
}

// Bit 14 decides the kind of event: set means reset, clear means kill. Both kinds share the same
// coordinate layout.
InputEvent sensorEvent(std::uint64_t data) {
    const auto y = static_cast<std::uint8_t>(bits(data, 13, 7));
    const auto x = static_cast<std::uint8_t>(bits(data, 6, 0));
    if (hasBit(data, 14)) return ResetSensorPixel{y, x};
    return KillSensorPixel{y, x};
}

}  // namespace

void decodeAsyncNeuronWriteEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const auto texts = asyncTexts("neuron write");
    decodeAsyncRun(position, end, out, texts, [](std::uint8_t layer, std::uint64_t pointer, std::uint64_t data) {
        // The value goes through the unsigned type of the same width first, so the 16 bits are
        // read as two's complement: 0xFFFF becomes -1.
        return WriteNeuronValue{layer, static_cast<std::uint32_t>(bits(pointer, 15, 0)), hasBit(data, 16),
                                static_cast<std::int16_t>(static_cast<std::uint16_t>(bits(data, 15, 0)))};
    });
}

void decodeAsyncNeuronReadEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const auto texts = asyncTexts("neuron read");
    decodeAsyncRun(position, end, out, texts, [](std::uint8_t layer, std::uint64_t pointer, std::uint64_t data) {
        // In a read request the low five bits of the data word fill the last field; there is no
        // value to decode.
        return ReadNeuronValue{layer, static_cast<std::uint32_t>(bits(pointer, 15, 0)),
                               static_cast<std::uint8_t>(bits(data, 4, 0))};
    });
}

void decodeAsyncWeightWriteEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const auto texts = asyncTexts("weight write");
    decodeAsyncRun(position, end, out, texts, [](std::uint8_t layer, std::uint64_t pointer, std::uint64_t data) {
        // Weights are 8 bits wide, so the flag sits in bit 8, right above the value, and not in
        // bit 16 as for neurons. 0xFF becomes -1.
        return WriteWeightValue{layer, static_cast<std::uint32_t>(bits(pointer, 15, 0)), hasBit(data, 8),
                                static_cast<std::int8_t>(static_cast<std::uint8_t>(bits(data, 7, 0)))};
    });
}

void decodeAsyncWeightReadEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const auto texts = asyncTexts("weight read");
    decodeAsyncRun(position, end, out, texts, [](std::uint8_t layer, std::uint64_t pointer, std::uint64_t data) {
        // Takes eight low bits from the data word, where the neuron read takes five.
        return ReadWeightValue{layer, static_cast<std::uint32_t>(bits(pointer, 15, 0)),
                               static_cast<std::uint8_t>(bits(data, 7, 0))};
    });
}

void decodeAsyncBiasWriteEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const auto texts = asyncTexts("bias write");
    decodeAsyncRun(position, end, out, texts, [](std::uint8_t layer, std::uint64_t pointer, std::uint64_t data) {
        return WriteBiasValue{layer, static_cast<std::uint32_t>(bits(pointer, 9, 0)), hasBit(data, 16),
                              static_cast<std::int16_t>(static_cast<std::uint16_t>(bits(data, 15, 0)))};
    });
}

void decodeAsyncBiasReadEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const auto texts = asyncTexts("bias read");
    decodeAsyncRun(position, end, out, texts, [](std::uint8_t layer, std::uint64_t pointer, std::uint64_t data) {
        return ReadBiasValue{layer, static_cast<std::uint32_t>(bits(pointer, 15, 0)),
                             static_cast<std::uint8_t>(bits(data, 4, 0))};
    });
}

// Starts at the word after the header.
void decodeAsyncRouterEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const std::string endText = "Unexpected end of events stream when parsing router event\n";
    static const std::string lockText =
        "Expected clear pointer lock and clear command lock both = 1 word when parsing RouterEvent\n";
    // These hold the latest pointer's target across loop passes, so several data words can share
    // one pointer. After a pointer for layer 2, feature 5, the words data, end, data, closing give
    // two events, both for that target.
    std::uint8_t layer = 0;
    std::uint16_t feature = 0;
    const auto takePointer = [&](std::uint64_t word) {
        layer = static_cast<std::uint8_t>(bits(word, 13, 10));
        feature = static_cast<std::uint16_t>(bits(word, 9, 0));
    };
    if (position == end) fail(endText);
    if (wordClass(*position) != 7) {
        if (wordClass(*position) == 0) fail("Expected pointer word when parsing RouterEvent\n");
        takePointer(*position);
        advance(position, end, endText);
        while (true) {
            const auto word = *position;
            const auto c = wordClass(word);
            // A pointer in mid-run redirects the data words that follow; events already stored
            // keep their old target.
            if (c == 1) {
                takePointer(word);
            } else if (c == 7) {
                // The end word announces that exactly one more data word belongs to the run. It
                // has to clear both locks, and the loop leaves without stepping past it, so the
                // advance after the loop does that.
                if (!isClearBothLocks(word)) fail(lockText);
                break;
            } else if (c != 0) {
                fail("Expected data word\n");
            } else {
                *out++ = routerEvent(layer, feature, word);
            }
            advance(position, end, endText);
        }
    }
    // last event: end word, data word, closing word
    advance(position, end, endText);
    const auto data = *position;
    if (wordClass(data) != 0) fail("Expected data word when parsing RouterEvent\n");
    // The last event is stored only once its closing word has been found and checked, so a run cut
    // off right after the data word throws.
    advance(position, end, endText);
    if (clearsAnyLock(*position)) fail(lockText);
    *out++ = routerEvent(layer, feature, data);
    ++position;  // the run may end with the words
}

// Starts at the word after the header; pointer words carry nothing for DVS runs.
void decodeAsyncDvsEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const std::string endText = "Unexpected end of events stream when parsing DVS event\n";
    if (position == end) fail(endText);
    // A run that opens with its end word holds a single event and goes straight to the final
    // steps. Otherwise the first word has to be something other than data, and it is stepped over.
    if (wordClass(*position) != 7) {
        if (wordClass(*position) == 0) fail("Expected pointer word when parsing DVS event\n");
        advance(position, end, endText);
        while (true) {
            const auto word = *position;
            const auto c = wordClass(word);
            if (c == 7) {
                if (!isClearBothLocks(word))
                    fail("Expected clear pointer lock and clear command lock both = 1 word when parsing DVS event\n");
                break;
            }
            // Data words become events, class 1 words are passed over, and the remaining classes
            // throw. Class 7 has already left the loop above.
            if (c == 0)
                *out++ = dvsEvent(word);
            else if (c != 1)
                fail("Expected data word when parsing DVS event\n");
            advance(position, end, endText);
        }
    }
    advance(position, end, endText);
    const auto data = *position;
    if (wordClass(data) != 0) fail("Expected data word when parsing DvsEvent\n");
    advance(position, end, endText);
    // Same closing rule as in the router run: the word is required, and it may not be a class 7
    // word that clears a lock.
    if (clearsAnyLock(*position))
        fail("Expected clear pointer lock and clear command lock both = 1 word when parsing DvsEvent\n");
    *out++ = dvsEvent(data);
    ++position;
}

// Starts at the header.
void decodeAsyncSensorConfigEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const std::string endText = "Unexpected end of events stream when parsing sensor config event\n";
    static const std::string dataText = "Expected data word when parsing sensor config event\n";
    static const std::string lockText =
        "Expected clear pointer lock and clear command lock both = 1 word when parsing sensor config event\n";
    // Steps over the header itself, as the dispatcher has not moved past it, unlike for router and
    // DVS runs.
    advance(position, end, endText);
    while (true) {
        const auto word = *position;
        const auto c = wordClass(word);
        // Sensor runs have no pointer words, so the loop accepts only data and the end word. The
        // shortest run is header, end, data, closing and gives one event.
        if (c == 7) {
            if (!isClearBothLocks(word)) fail(lockText);
            break;
        }
        if (c != 0) fail(dataText);
        *out++ = sensorEvent(word);
        advance(position, end, endText);
    }
    advance(position, end, endText);
    if (wordClass(*position) != 0) fail(dataText);
    *out++ = sensorEvent(*position);
    advance(position, end, endText);
    if (clearsAnyLock(*position)) fail(lockText);
    ++position;
}

// Starts at a class 6 word; ends after REG_MEM_EXIT_CMD.
void decodeSyncMemoryRegisterInputEvent(WordIterator& position, WordIterator end, EventInserter out) {
    static const std::string registerEnd = "Unexpected end of events stream when parsing sync register event\n";
    static const std::string memoryEnd = "Unexpected end of events stream when parsing sync memory event\n";
    // Each pass handles one command with the words that belong to it. Only the exit command
    // returns, so words that run out before it throw.
    while (true) {
        if (position == end) fail(registerEnd);
        const auto command = *position;
        // 0 selects a register access, 1 is the exit, and 2 and 3 both mean memory. The layer and
        // type fields sit at the same place for registers and memory.
        const auto selector = bits(command, 16, 15);
        const auto layer = static_cast<std::uint8_t>(bits(command, 9, 6));
        const auto type = static_cast<std::uint8_t>(bits(command, 5, 4));
        if (selector == 1) {  // REG_MEM_EXIT_CMD
            ++position;
            return;
        }
        if (selector == 0) {
            const auto index = static_cast<std::uint8_t>(bits(command, 3, 0));
            advance(position, end, registerEnd);
            // The word after the command tells write from read. A class 4 word is the value to
            // write and is consumed; anything else makes this a read, and the word stays in place
            // to be handled as the next command.
            if (wordClass(*position) == 4) {
                *out++ = WriteRegisterValue{layer, type, index, static_cast<std::uint16_t>(bits(*position, 7, 0))};
                advance(position, end, registerEnd);
            } else {
                *out++ = ReadRegisterValue{layer, type, index};
            }
            continue;
        }
        // Shares bit 15 with the selector, so selector 2 gives 0 or 1 here and selector 3 gives 2
        // or 3.
        const auto dataSel = static_cast<std::uint8_t>(bits(command, 15, 14));
        const auto id = static_cast<std::uint8_t>(bits(command, 12, 11));
        advance(position, end, memoryEnd);
        const auto addressWord = *position;
        // Bit 10 set means a read, made of command and address. A write has a data word as well,
        // of which nine bits are used. Addresses are 13 bits, 0 to 8191.
        if (hasBit(command, 10)) {
            if (wordClass(addressWord) != 5)
                fail("Expected memory read address event when parsing synchronous memory read sequence\n");
            *out++ = ReadMemoryValue{dataSel, id, layer, type, static_cast<std::uint16_t>(bits(addressWord, 12, 0))};
            advance(position, end, memoryEnd);
        } else {
            if (wordClass(addressWord) != 5)
                fail("Expected memory write address event when parsing synchronous memory write sequence\n");
            advance(position, end, memoryEnd);
            const auto data = *position;
            if (wordClass(data) != 4)
                fail("Expected memory write data event when parsing synchronous memory write sequence\n");
            *out++ = WriteMemoryValue{dataSel, id, layer, type, static_cast<std::uint16_t>(bits(addressWord, 12, 0)),
                                      static_cast<std::uint16_t>(bits(data, 8, 0))};
            // Uses the checked step even after a complete write, because at least the exit command
            // still has to follow.
            advance(position, end, memoryEnd);
        }
    }
}

// Looks at the word at the start of each run and hands over to the matching decoder, which moves
// the shared position past its run so the loop resumes at the next one. All decoders append to the
// same vector, keeping stream order. An empty input gives an empty result; an error throws, and
// the events decoded so far are lost with the local vector.
std::vector<InputEvent> decodeInputInterfaceEvents(const Words& words) {
    std::vector<InputEvent> events;
    auto out = std::back_inserter(events);
    auto position = words.cbegin();
    const auto end = words.cend();
    while (position != end) {
        const auto word = *position;
        switch (wordClass(word)) {
            case 2: {
                const auto kind = bits(word, 9, 7);
                if (kind == 6) {
                    // Router and DVS runs have the same header kind, so the choice needs the
                    // following word. Both decoders therefore begin after the header.
                    advance(position, end, "Unexpected end of events stream after router or DVS event header\n");
                    const auto next = *position;
                    // In a router pointer, bits 13 to 10 are the layer. Bits 13, 12 and 10
                    // together make that 13, or 15 with bit 11, so such values mark DVS and cannot
                    // be used as router layers.
                    if (hasBit(next, 13) && hasBit(next, 12) && hasBit(next, 10))
                        decodeAsyncDvsEvent(position, end, out);
                    else
                        decodeAsyncRouterEvent(position, end, out);
                } else if (kind == 7) {
                    decodeAsyncSensorConfigEvent(position, end, out);
                } else if (hasBit(word, 5)) {
                    // Bit 5 is already known to be set, so the value is 4 to 7 and the default
                    // case stands for 7 alone.
                    switch (bits(word, 5, 3)) {
                        case 4: decodeAsyncWeightWriteEvent(position, end, out); break;
                        case 5: decodeAsyncWeightReadEvent(position, end, out); break;
                        case 6: decodeAsyncBiasWriteEvent(position, end, out); break;
                        default: decodeAsyncBiasReadEvent(position, end, out); break;
                    }
                } else if (hasBit(word, 3)) {
                    decodeAsyncNeuronReadEvent(position, end, out);
                } else {
                    decodeAsyncNeuronWriteEvent(position, end, out);
                }
                break;
            }
            case 3:
            // Words of class 3 and 7 found between runs carry no event and are skipped.
            case 7: ++position; break;
            case 6: decodeSyncMemoryRegisterInputEvent(position, end, out); break;
            // Classes 0, 1, 4 and 5 have meaning only inside a run, so meeting one here is an
            // error.
            default: fail("Expected top level command in raw event stream\n");
        }
    }
    return events;
}

}  // namespace tarn2::event
