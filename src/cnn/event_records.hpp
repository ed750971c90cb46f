// The event records of the CNN chip families (tarn, mirel), one declaration list per
// record: CNN_<RECORD>_BODY is the body of the family's struct of that name and
// CNN_<RECORD>_TABLE the body of its reflection, right under it in <family>/event.hpp. The
// records stay distinct structs in each family's namespace since their compiler-spelled
// names are their wire, JSON and Python names.
//
// Input records are written to the chip, output records read from it. An output record's
// `timestamp` after its reflected members is filled by the decoder and compared by equality,
// but it is not part of the JSON or binary form.
#pragma once

// Declaration lists and their backslashes are aligned by hand.
// clang-format off

#include "trelk/reflect/reflection.hpp"

#include <cstdint>

// Every record: a constructor without arguments and its equality as "__eq__".
#define CNN_EVENT_RECORD_TABLE                                                                                        \
    using constructors = trelk::Constructors<trelk::Args<>>;                                                          \
    static constexpr auto methods() { return trelk::entries(trelk::method("__eq__", &T::operator==)); }

// The alternatives of the event variants; their order is part of the data: variant index
// on the wire, filters, codecs.
#define CNN_INPUT_EVENT_ALTERNATIVES                                                                                  \
    Spike, RouterEvent, KillSensorPixel, ResetSensorPixel, WriteNeuronValue, ReadNeuronValue, WriteWeightValue,       \
    ReadWeightValue, WriteBiasValue, ReadBiasValue, WriteRegisterValue, ReadRegisterValue, WriteMemoryValue,          \
    ReadMemoryValue, ReadProbe

// Indices run from Spike at 0 to ReadoutValue at 10. They don't line up with the input list: here
// BiasValue (4) comes before WeightValue (5), while there the weight records come before the bias
// ones. Spike is in both lists, at 0 in each. Adding an alternative at the end keeps the existing
// indices; inserting one in the middle shifts every index after it.
#define CNN_OUTPUT_EVENT_ALTERNATIVES                                                                                 \
    Spike, DvsEvent, InputInterfaceEvent, NeuronValue, BiasValue, WeightValue, RegisterValue, MemoryValue,            \
    BistValue, ProbeValue, ReadoutValue

// The body names Spike in its operators, so it compiles as intended only inside a struct of
// exactly that name. The same struct serves input and output, so an input spike carries a
// timestamp as well. Equality goes field by field because the uint8_t before the uint16_t leaves
// padding on common ABIs, which a memcmp would compare too. Two spikes that differ only in
// timestamp, say 10 and 11, are unequal. A // comment between the continued lines would swallow
// the rest of the macro.
#define CNN_SPIKE_BODY                                                                                                \
    std::uint8_t layer = 0;                                                                                           \
    std::uint16_t feature = 0;                                                                                        \
    std::uint8_t y = 0;                                                                                               \
    std::uint8_t x = 0;                                                                                               \
    std::uint32_t timestamp = 0;                                                                                      \
    bool operator==(const Spike& o) const {                                                                           \
        return layer == o.layer && feature == o.feature && y == o.y && x == o.x && timestamp == o.timestamp;          \
    }                                                                                                                 \
    bool operator!=(const Spike& o) const { return !(*this == o); }

// Here timestamp is in the member list, so unlike that of DvsEvent or NeuronValue it is part of
// the reflected form and survives a round trip. The shared part takes the address of the record's
// operator==, so the body must keep exactly one: with a second overload that address would no
// longer have a single type.
#define CNN_SPIKE_TABLE                                                                                               \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, feature, y, x, timestamp);

// Has the four address fields of Spike but no timestamp, so two events to the same place compare
// equal however far apart they were made. The struct is a type of its own although its fields are
// a subset of Spike's: the variant tells the two apart by index, 1 here against 0 for Spike.
#define CNN_ROUTER_EVENT_BODY                                                                                         \
    std::uint8_t layer = 0;                                                                                           \
    std::uint16_t feature = 0;                                                                                        \
    std::uint8_t y = 0;                                                                                               \
    std::uint8_t x = 0;                                                                                               \
    bool operator==(const RouterEvent& o) const {                                                                     \
        return layer == o.layer && feature == o.feature && y == o.y && x == o.x;                                      \
    }                                                                                                                 \
    bool operator!=(const RouterEvent& o) const { return !(*this == o); }

// Lists every field of the record, so what equality compares and what reflection carries are the
// same set. A field added to the body has to be added here and in operator== by hand; nothing ties
// the three together.
#define CNN_ROUTER_EVENT_TABLE                                                                                        \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, feature, y, x);

// Field order is y, then x, as in the other pixel records. Brace initialization follows it, so
// KillSensorPixel{3, 7} sets y to 3 and x to 7. Both are 8 bits wide, so a coordinate above 255
// wraps: 256 becomes 0.
#define CNN_KILL_SENSOR_PIXEL_BODY                                                                                    \
    std::uint8_t y = 0;                                                                                               \
    std::uint8_t x = 0;                                                                                               \
    bool operator==(const KillSensorPixel& o) const { return y == o.y && x == o.x; }                                  \
    bool operator!=(const KillSensorPixel& o) const { return !(*this == o); }

// Keeps the y, x order of the body. Code that walks the reflected members by position sees y
// first, so swapping the two here would change that order without any compile error.
#define CNN_KILL_SENSOR_PIXEL_TABLE                                                                                   \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(y, x);

// No members: only its variant index travels.
#define CNN_RESET_SENSOR_PIXEL_BODY                                                                                   \
    template <class Archive>                                                                                          \
    void serialize(Archive&) {}                                                                                       \
    bool operator==(const ResetSensorPixel&) const { return true; }                                                   \
    bool operator!=(const ResetSensorPixel&) const { return false; }

// There is no member list because the struct has no fields; the empty serialize in its body stands
// in for one. If a field is ever added, it needs a TRELK_MEMBERS list here, and the empty
// serialize and the constant equality have to go, or the field would be dropped silently.
#define CNN_RESET_SENSOR_PIXEL_TABLE                                                                                  \
    CNN_EVENT_RECORD_TABLE

// The address is 32 bits wide and the state a signed 16-bit value, from -32768 to 32767. A larger
// number is narrowed on assignment: 40000 becomes -25536 in two's complement. The kill flag
// travels beside the state rather than replacing it, so records with the same state but different
// flags are unequal. Left at its defaults, the record addresses layer 0, address 0 with state 0,
// which can't be told from a deliberate write of that kind.
#define CNN_WRITE_NEURON_VALUE_BODY                                                                                   \
    std::uint8_t layer = 0;                                                                                           \
    std::uint32_t address = 0;                                                                                        \
    bool kill = false;                                                                                                \
    std::int16_t neuron_state = 0;                                                                                    \
    bool operator==(const WriteNeuronValue& o) const {                                                                \
        return layer == o.layer && address == o.address && kill == o.kill && neuron_state == o.neuron_state;          \
    }                                                                                                                 \
    bool operator!=(const WriteNeuronValue& o) const { return !(*this == o); }

// All four fields are reflected, kill included, so a stored write comes back with its flag and
// compares equal to the original.
#define CNN_WRITE_NEURON_VALUE_TABLE                                                                                  \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, kill, neuron_state);

// The matching NeuronValue has neither layer nor address, and monitor_tag is the one field the two
// records share. A caller with several reads in flight therefore has to keep its own map from tag
// to layer and address. Eight bits give 256 distinct tags, and the default of 0 is an ordinary
// tag, not a marker for an unset one.
#define CNN_READ_NEURON_VALUE_BODY                                                                                    \
    std::uint8_t layer = 0;                                                                                           \
    std::uint32_t address = 0;                                                                                        \
    std::uint8_t monitor_tag = 0;                                                                                     \
    bool operator==(const ReadNeuronValue& o) const {                                                                 \
        return layer == o.layer && address == o.address && monitor_tag == o.monitor_tag;                              \
    }                                                                                                                 \
    bool operator!=(const ReadNeuronValue& o) const { return !(*this == o); }

// The member list is the same as for the weight and bias read requests. Only the struct name and
// the variant index (5 here, 7 and 9 there) tell the three apart, so a decoder can't guess the
// kind from the fields.
#define CNN_READ_NEURON_VALUE_TABLE                                                                                   \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, monitor_tag);

// Same shape as WriteNeuronValue except for the value, which is a signed 8-bit number from -128 to
// 127. The narrowing is silent: assigning 200 stores -56 in two's complement. Weights have to be
// scaled or clamped into that range before they reach this record, as nothing in it checks them.
#define CNN_WRITE_WEIGHT_VALUE_BODY                                                                                   \
    std::uint8_t layer = 0;                                                                                           \
    std::uint32_t address = 0;                                                                                        \
    bool kill = false;                                                                                                \
    std::int8_t weight = 0;                                                                                           \
    bool operator==(const WriteWeightValue& o) const {                                                                \
        return layer == o.layer && address == o.address && kill == o.kill && weight == o.weight;                      \
    }                                                                                                                 \
    bool operator!=(const WriteWeightValue& o) const { return !(*this == o); }

// The last member is named weight here and in WeightValue, while the neuron and bias records use
// neuron_state and bias. Generic code that looks up the value by member name therefore needs the
// name for each kind.
#define CNN_WRITE_WEIGHT_VALUE_TABLE                                                                                  \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, kill, weight);

// Holds the same three fields as ReadNeuronValue, but the types don't convert to each other, so a
// weight address can't be sent as a neuron read by mistake. The tag is what the caller has to
// recognise the WeightValue by, since that record gives no layer or address.
#define CNN_READ_WEIGHT_VALUE_BODY                                                                                    \
    std::uint8_t layer = 0;                                                                                           \
    std::uint32_t address = 0;                                                                                        \
    std::uint8_t monitor_tag = 0;                                                                                     \
    bool operator==(const ReadWeightValue& o) const {                                                                 \
        return layer == o.layer && address == o.address && monitor_tag == o.monitor_tag;                              \
    }                                                                                                                 \
    bool operator!=(const ReadWeightValue& o) const { return !(*this == o); }

// The tag is part of the reflected form, so requests that differ only in monitor_tag stay distinct
// after a round trip, as they do under operator==.
#define CNN_READ_WEIGHT_VALUE_TABLE                                                                                   \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, monitor_tag);

// Biases are signed 16-bit like neuron states, not 8-bit like weights. A bias of 300 fits here but
// would be cut to 44 in a weight field. The address is 32 bits wide in all three kinds of write.
#define CNN_WRITE_BIAS_VALUE_BODY                                                                                     \
    std::uint8_t layer = 0;                                                                                           \
    std::uint32_t address = 0;                                                                                        \
    bool kill = false;                                                                                                \
    std::int16_t bias = 0;                                                                                            \
    bool operator==(const WriteBiasValue& o) const {                                                                  \
        return layer == o.layer && address == o.address && kill == o.kill && bias == o.bias;                          \
    }                                                                                                                 \
    bool operator!=(const WriteBiasValue& o) const { return !(*this == o); }

// The order layer, address, kill, value is shared by the neuron, weight and bias writes. Keeping
// it the same lets code that handles the three by position treat them alike.
#define CNN_WRITE_BIAS_VALUE_TABLE                                                                                    \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, kill, bias);

// Reading a bias is its own alternative, at index 9, and its reply is BiasValue. The tag is
// compared by operator==, so two requests for the same address with tags 1 and 2 are different
// requests.
#define CNN_READ_BIAS_VALUE_BODY                                                                                      \
    std::uint8_t layer = 0;                                                                                           \
    std::uint32_t address = 0;                                                                                        \
    std::uint8_t monitor_tag = 0;                                                                                     \
    bool operator==(const ReadBiasValue& o) const {                                                                   \
        return layer == o.layer && address == o.address && monitor_tag == o.monitor_tag;                              \
    }                                                                                                                 \
    bool operator!=(const ReadBiasValue& o) const { return !(*this == o); }

// Nothing of the expected reply is listed here: kill and bias exist only in BiasValue, and the tag
// is the common field.
#define CNN_READ_BIAS_VALUE_TABLE                                                                                     \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, monitor_tag);

// A register is selected by layer and an 8-bit index, and the whole 16-bit data word is given. The
// record has no mask, so a caller who wants to change some bits of a register has to work out the
// complete word first. Wider input loses its upper bits: 0x12345 is stored as 0x2345.
#define CNN_WRITE_REGISTER_VALUE_BODY                                                                                 \
    std::uint8_t layer = 0;                                                                                           \
    std::uint8_t index = 0;                                                                                           \
    std::uint16_t data = 0;                                                                                           \
    bool operator==(const WriteRegisterValue& o) const {                                                              \
        return layer == o.layer && index == o.index && data == o.data;                                                \
    }                                                                                                                 \
    bool operator!=(const WriteRegisterValue& o) const { return !(*this == o); }

// The same three names, in the same order, open the list of RegisterValue, so a write can be
// compared with a later readback field by field. The structs themselves have no common operator==.
#define CNN_WRITE_REGISTER_VALUE_TABLE                                                                                \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, index, data);

// No monitor_tag is needed here, as RegisterValue carries layer and index itself and so says which
// register it is about. Two reads of the same register do give replies that only their data and
// timestamp can tell apart.
#define CNN_READ_REGISTER_VALUE_BODY                                                                                  \
    std::uint8_t layer = 0;                                                                                           \
    std::uint8_t index = 0;                                                                                           \
    bool operator==(const ReadRegisterValue& o) const { return layer == o.layer && index == o.index; }                \
    bool operator!=(const ReadRegisterValue& o) const { return !(*this == o); }

// These two members are also the key by which a RegisterValue can be paired with its request.
#define CNN_READ_REGISTER_VALUE_TABLE                                                                                 \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, index);

// The address has 16 bits here, against 32 in the neuron, weight and bias records. An address
// taken from one of those may not fit: 70000 is cut to 4464, which names another word without any
// error. The data word is 16 bits of unsigned value, so negative numbers have to be converted by
// the caller.
#define CNN_WRITE_MEMORY_VALUE_BODY                                                                                   \
    std::uint8_t layer = 0;                                                                                           \
    std::uint16_t address = 0;                                                                                        \
    std::uint16_t data = 0;                                                                                           \
    bool operator==(const WriteMemoryValue& o) const {                                                                \
        return layer == o.layer && address == o.address && data == o.data;                                            \
    }                                                                                                                 \
    bool operator!=(const WriteMemoryValue& o) const { return !(*this == o); }

// Member names match those of MemoryValue, which adds only a timestamp. The kill flag of the
// neuron, weight and bias writes has no counterpart in this list.
#define CNN_WRITE_MEMORY_VALUE_TABLE                                                                                  \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, data);

// Like the register read, it relies on the reply repeating layer and address, so it has no tag.
// One record stands for one 16-bit word; a range has to be read with one request for each address.
#define CNN_READ_MEMORY_VALUE_BODY                                                                                    \
    std::uint8_t layer = 0;                                                                                           \
    std::uint16_t address = 0;                                                                                        \
    bool operator==(const ReadMemoryValue& o) const { return layer == o.layer && address == o.address; }              \
    bool operator!=(const ReadMemoryValue& o) const { return !(*this == o); }

// Both members have to be listed for the request to keep its target: a layer or address left out
// would be missing from the reflected form, while operator== would still compare it.
#define CNN_READ_MEMORY_VALUE_TABLE                                                                                   \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address);

// Addressed by core, unlike the other read requests, which begin with a layer. The field is an
// 8-bit number and has no special value for every core; a caller who wants several sends a request
// for each. ProbeValue holds the same core field to pair the two.
#define CNN_READ_PROBE_BODY                                                                                           \
    std::uint8_t core = 0;                                                                                            \
    bool operator==(const ReadProbe& o) const { return core == o.core; }                                              \
    bool operator!=(const ReadProbe& o) const { return !(*this == o); }

// With a single member this list still needs the shared part before it, which supplies the
// constructor and the equality.
#define CNN_READ_PROBE_TABLE                                                                                          \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(core);

// The layer defaults to 1, the only nonzero or non-false default among these records, so a
// zero-filled DvsEvent isn't equal to a default-made one. Brace initialization starts with p:
// DvsEvent{true, 3, 7} gives y 3, x 7, layer 1 and timestamp 0. Because layer comes after the
// coordinates here but before them in Spike, positional code can't be shared between the two.
#define CNN_DVS_EVENT_BODY                                                                                            \
    bool p = false;                                                                                                   \
    std::uint8_t y = 0;                                                                                               \
    std::uint8_t x = 0;                                                                                               \
    std::uint8_t layer = 1;                                                                                           \
    std::uint32_t timestamp = 0;                                                                                      \
    bool operator==(const DvsEvent& o) const {                                                                        \
        return p == o.p && y == o.y && x == o.x && layer == o.layer && timestamp == o.timestamp;                      \
    }                                                                                                                 \
    bool operator!=(const DvsEvent& o) const { return !(*this == o); }

// The timestamp is left out, so it is lost in a round trip although operator== looks at it. An
// event with timestamp 500 comes back with 0 and is then unequal to the original, so a test of
// such a round trip has to compare the listed members or use timestamp 0.
#define CNN_DVS_EVENT_TABLE                                                                                           \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(p, y, x, layer);

// The value is a raw 32-bit word with msp kept beside it as a separate flag, so no bit of value is
// given up for it. Equality takes both and the timestamp, so the same word arriving at two
// different times gives two unequal events.
#define CNN_INPUT_INTERFACE_EVENT_BODY                                                                                \
    std::uint32_t value = 0;                                                                                          \
    bool msp = false;                                                                                                 \
    std::uint32_t timestamp = 0;                                                                                      \
    bool operator==(const InputInterfaceEvent& o) const {                                                             \
        return value == o.value && msp == o.msp && timestamp == o.timestamp;                                          \
    }                                                                                                                 \
    bool operator!=(const InputInterfaceEvent& o) const { return !(*this == o); }

// Only the word and its flag are reflected. After a round trip the timestamp is back at its
// default of 0, so arrival times have to be kept elsewhere if they matter.
#define CNN_INPUT_INTERFACE_EVENT_TABLE                                                                               \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(value, msp);

// The result of a neuron read names no layer or address; monitor_tag is all that links it to a
// request. Reusing a tag while an earlier read is still open makes the two replies ambiguous. Code
// that compares a readback with an expected state should look at kill and neuron_state, not the
// whole record, as the timestamp also counts in operator==.
#define CNN_NEURON_VALUE_BODY                                                                                         \
    std::uint8_t monitor_tag = 0;                                                                                     \
    bool kill = false;                                                                                                \
    std::int16_t neuron_state = 0;                                                                                    \
    std::uint32_t timestamp = 0;                                                                                      \
    bool operator==(const NeuronValue& o) const {                                                                     \
        return monitor_tag == o.monitor_tag && kill == o.kill && neuron_state == o.neuron_state &&                    \
               timestamp == o.timestamp;                                                                              \
    }                                                                                                                 \
    bool operator!=(const NeuronValue& o) const { return !(*this == o); }

// The two fields after the tag, kill and neuron_state, have the same names and types as in
// WriteNeuronValue, so a value read back can be copied into a write once the caller has supplied
// layer and address.
#define CNN_NEURON_VALUE_TABLE                                                                                        \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(monitor_tag, kill, neuron_state);

// Differs from NeuronValue only in the name of its 16-bit value, bias in place of neuron_state.
// The separate type matters when tags overlap: a bias read and a neuron read that both use tag 5
// can still be told apart by which alternative the reply holds.
#define CNN_BIAS_VALUE_BODY                                                                                           \
    std::uint8_t monitor_tag = 0;                                                                                     \
    bool kill = false;                                                                                                \
    std::int16_t bias = 0;                                                                                            \
    std::uint32_t timestamp = 0;                                                                                      \
    bool operator==(const BiasValue& o) const {                                                                       \
        return monitor_tag == o.monitor_tag && kill == o.kill && bias == o.bias && timestamp == o.timestamp;          \
    }                                                                                                                 \
    bool operator!=(const BiasValue& o) const { return !(*this == o); }

// With timestamp left out, two replies with the same tag, flag and bias have the same reflected
// form even when operator== says they differ.
#define CNN_BIAS_VALUE_TABLE                                                                                          \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(monitor_tag, kill, bias);

// The weight is signed 8-bit, matching WriteWeightValue, so a value read back can be written again
// without narrowing. Printing it through an iostream needs a cast to int first: std::int8_t is
// normally a char type, so a weight of 65 would come out as the letter A.
#define CNN_WEIGHT_VALUE_BODY                                                                                         \
    std::uint8_t monitor_tag = 0;                                                                                     \
    bool kill = false;                                                                                                \
    std::int8_t weight = 0;                                                                                           \
    std::uint32_t timestamp = 0;                                                                                      \
    bool operator==(const WeightValue& o) const {                                                                     \
        return monitor_tag == o.monitor_tag && kill == o.kill && weight == o.weight && timestamp == o.timestamp;      \
    }                                                                                                                 \
    bool operator!=(const WeightValue& o) const { return !(*this == o); }

// Follows the tag, kill, value order of the neuron and bias replies. The variant index, 5 for this
// record, is what says that the value is an 8-bit weight.
#define CNN_WEIGHT_VALUE_TABLE                                                                                        \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(monitor_tag, kill, weight);

// Repeats the layer and index of the request, so replies can be matched in whatever order they are
// handled. Timestamp takes part in equality: reading an unchanged register twice gives equal data
// but, at different times, unequal records. To detect a change, compare data.
#define CNN_REGISTER_VALUE_BODY                                                                                       \
    std::uint8_t layer = 0;                                                                                           \
    std::uint8_t index = 0;                                                                                           \
    std::uint16_t data = 0;                                                                                           \
    std::uint32_t timestamp = 0;                                                                                      \
    bool operator==(const RegisterValue& o) const {                                                                   \
        return layer == o.layer && index == o.index && data == o.data && timestamp == o.timestamp;                    \
    }                                                                                                                 \
    bool operator!=(const RegisterValue& o) const { return !(*this == o); }

// The timestamp is listed, as it is for Spike and MemoryValue, so it stays with the value in the
// reflected form. Taking it out would change the form of stored and sent records, not just tidy
// the list.
#define CNN_REGISTER_VALUE_TABLE                                                                                      \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, index, data, timestamp);

// Layer and 16-bit address identify the word, so no tag is needed and a dump can be put together
// from the replies alone. The timestamp separates two reads of one word, and a map of memory
// contents should therefore use layer and address as its key, not the whole record.
#define CNN_MEMORY_VALUE_BODY                                                                                         \
    std::uint8_t layer = 0;                                                                                           \
    std::uint16_t address = 0;                                                                                        \
    std::uint16_t data = 0;                                                                                           \
    std::uint32_t timestamp = 0;                                                                                      \
    bool operator==(const MemoryValue& o) const {                                                                     \
        return layer == o.layer && address == o.address && data == o.data && timestamp == o.timestamp;                \
    }                                                                                                                 \
    bool operator!=(const MemoryValue& o) const { return !(*this == o); }

// Lists the timestamp too, so a MemoryValue equals its original after a round trip that keeps all
// the members. BiasValue, NeuronValue and WeightValue don't have that property when their
// timestamp is nonzero.
#define CNN_MEMORY_VALUE_TABLE                                                                                        \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, data, timestamp);

// Has no timestamp, so repeated reports of the same result compare equal and can't be ordered by
// their contents. The observed data and the expected word are both kept: data 0x00F1 against
// expected 0x00F0 gives 0x0001 when XORed, which shows the differing bit. The record doesn't check
// errorCode against that comparison; operator== treats them as independent fields.
#define CNN_BIST_VALUE_BODY                                                                                           \
    std::uint8_t layer = 0;                                                                                           \
    std::uint16_t address = 0;                                                                                        \
    std::uint8_t block = 0;                                                                                           \
    std::uint8_t wordPart = 0;                                                                                        \
    std::uint8_t type = 0;                                                                                            \
    std::uint16_t data = 0;                                                                                           \
    std::uint16_t expected = 0;                                                                                       \
    std::uint8_t errorCode = 0;                                                                                       \
    bool operator==(const BistValue& o) const {                                                                       \
        return layer == o.layer && address == o.address && block == o.block && wordPart == o.wordPart &&              \
               type == o.type && data == o.data && expected == o.expected && errorCode == o.errorCode;                \
    }                                                                                                                 \
    bool operator!=(const BistValue& o) const { return !(*this == o); }

// All eight fields are listed, so nothing that equality looks at is lost. wordPart and errorCode
// are spelled in camel case, unlike the other records' members, and the list has to use the same
// spelling as the body to compile.
#define CNN_BIST_VALUE_TABLE                                                                                          \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(layer, address, block, wordPart, type, data, expected, errorCode);

// The core says which ReadProbe the value belongs to, but there is no tag or timestamp, so
// repeated reads of one core can be told apart only by arrival order. The value is 8 bits wide,
// and a running total of several should be kept in a wider type, as 200 plus 100 stored back into
// it gives 44.
#define CNN_PROBE_VALUE_BODY                                                                                          \
    std::uint8_t core = 0;                                                                                            \
    std::uint8_t value = 0;                                                                                           \
    bool operator==(const ProbeValue& o) const { return core == o.core && value == o.value; }                         \
    bool operator!=(const ProbeValue& o) const { return !(*this == o); }

// Both fields are 8-bit and convert to each other silently, so swapping them in positional code
// would compile. The order is core first, then value.
#define CNN_PROBE_VALUE_TABLE                                                                                         \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(core, value);

// Carries one 32-bit word and nothing about its source or time. Two readouts with the same value
// are equal, so code that removes duplicates by operator== would also drop genuine repeats;
// arrival order is what separates them.
#define CNN_READOUT_VALUE_BODY                                                                                        \
    std::uint32_t value = 0;                                                                                          \
    bool operator==(const ReadoutValue& o) const { return value == o.value; }                                         \
    bool operator!=(const ReadoutValue& o) const { return !(*this == o); }

// The one listed member is the whole record. InputInterfaceEvent also has a 32-bit member called
// value, so code that selects by member name has to check the alternative as well.
#define CNN_READOUT_VALUE_TABLE                                                                                       \
    CNN_EVENT_RECORD_TABLE                                                                                            \
    TRELK_MEMBERS(value);
// clang-format on
