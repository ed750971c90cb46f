// Decodes an oskel2 record from arbitrary bytes (first byte: which record), validates
// it, and builds the words of every record that validates: a valid record must never
// make a word builder throw.
#include "oskel2/chip.hpp"
#include "oskel2/event_generators.hpp"
#include "oskel2/serialization.hpp"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <streambuf>

namespace {

using namespace oskel2;
using G = EventGenerators;

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

const util::ValidationContext label = [] { return std::string("Chip 0"); };

void checkNeuron(const Oskel2Neuron& neuron, std::ostream& out) {
    if (!neuron.validate(label, out)) return;
    for (std::uint32_t s = 0; s < SynapsesPerNeuron; ++s)
        G::genProgramCamEvent(1, 2, s, neuron.synapses[s].tag, neuron.synapses[s].getConf());
    for (std::uint32_t k = 0; k < TagsPerNeuron; ++k) G::genProgramR1LutEvent(3, 255, k, neuron.destinations[k]);
}

void checkParameters(const ParameterMap& map, std::ostream& out) {
    if (!validateParameters(map, label, out)) return;
    for (const auto& entry : map) G::genParamGenEvent(entry.second);
}

void checkDvs(const Oskel2DvsInterface& dvs, std::ostream& out) {
    if (!dvs.validate(label, out)) return;
    for (std::uint32_t r = 0; r < DvsLutRows; ++r) G::genProgramDvsLutEvent(r, dvs.pixelDestinations[r]);
    std::uint32_t row = 0;
    for (const auto& pixel : dvs.filter) G::genProgramDvsFilterEvent(row++, pixel.x, pixel.y);
    for (auto reg : {AercRegister::DvsControl, AercRegister::DvsOrigin, AercRegister::DvsMax})
        G::genAerControlEvent(reg, dvs.getAercRegisterContent(reg));
}

void checkBioamps(const Oskel2Bioamps& bioamps, std::ostream& out) {
    if (!bioamps.validate(label, out)) return;
    for (auto reg : {AercRegister::BioampControl, AercRegister::BioampRoutes})
        G::genAerControlEvent(reg, bioamps.getAercRegisterContent(reg));
    checkParameters(bioamps.commonParameters, out);
}

// The record the bytes hold, or none where the decoder refuses them: malformed bytes, or a
// value its record's rules refuse. A word builder's exception is not caught: it is a finding.
template <class Record>
std::optional<Record> decode(trelk::ByteInputStream& stream) {
    try {
        return trelk::deserializeElement<Record>(stream);
    } catch (const cereal::Exception&) {
    } catch (const std::invalid_argument&) {
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    NullBuffer sink;
    std::ostream out(&sink);
    trelk::ByteInputStream stream(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            if (const auto neuron = decode<Oskel2Neuron>(stream)) checkNeuron(*neuron, out);
            break;
        case 1:
            if (const auto map = decode<ParameterMap>(stream)) checkParameters(*map, out);
            break;
        case 2:
            if (const auto dvs = decode<Oskel2DvsInterface>(stream)) checkDvs(*dvs, out);
            break;
        case 3:
            if (const auto bioamps = decode<Oskel2Bioamps>(stream)) checkBioamps(*bioamps, out);
            break;
        case 4:
            if (const auto destination = decode<Oskel2Destination>(stream))
                if (destination->validate(label, out, TagWidthBits)) G::genInputSpikeEvent(*destination);
            break;
        default:
            // A configuration: its chip count is never trusted.
            if (const auto configuration = decode<Oskel2Configuration>(stream)) configuration->validate(out);
            break;
    }
    return 0;
}
