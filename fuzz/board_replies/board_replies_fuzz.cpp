// Outside bytes the boards hand the host: FX3 boot images (first byte 0) and received
// module packets (any other first byte: a header word, then payload bytes). Parsing either
// must end in a result or a clear exception, never read past the input.
#include "fxtree/fx3_boot.hpp"
#include "plexo/modules/adc.hpp"
#include "plexo/modules/ads1119.hpp"
#include "plexo/modules/cluster.hpp"
#include "plexo/modules/dac7678.hpp"
#include "plexo/modules/i2c_reply.hpp"
#include "plexo/modules/ina226.hpp"
#include "fxtree/boot_image.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

void image(const std::uint8_t* data, std::size_t size) {
    try {
        const auto parsed = fxtree::parseFx3Image(util::checkFirmwareImage(std::vector<std::uint8_t>(data, data + size)));
        std::size_t bytes = 0;
        for (const auto& section : parsed.sections) bytes += section.data.size();
        if (bytes > size) std::abort();
    } catch (const std::invalid_argument&) {
    }
}

void packet(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    plexo::PacketBuffer p;
    std::memcpy(&p.header, data, 4);
    // As the reader-writer sets it: from the header, whatever the bytes that came.
    p.byteCount = (p.header & 0xFF) + 1;
    std::memcpy(p.payload, data + 4, std::min<std::size_t>(size - 4, plexo::maxPayloadBytes));

    if (auto reply = plexo::i2c::decodeI2cReply(p))
        if (reply->data + reply->size > p.payload + plexo::maxPayloadBytes) std::abort();
    std::vector<plexo::adc::ads1119::OutputEvent> ads;
    plexo::adc::ads1119::appendDecodedReply(p, ads);
    std::vector<plexo::dac::dac7678::RegisterValue> dac;
    plexo::dac::dac7678::appendDecodedReply(p, dac);
    std::vector<plexo::monitor::ina226::OutputEvent> ina;
    plexo::monitor::ina226::appendDecodedReply(p, 1e-3, ina);
    std::vector<plexo::modules::events::ClusterEvent> clusters;
    plexo::modules::cluster::appendDecodedMonitorEvents(p, clusters);
    std::vector<plexo::modules::events::AtisEvent> atis;
    plexo::modules::atismodule::appendDecodedMonitorEvents(p, atis);
    plexo::modules::adc::AdcSample sample;
    plexo::modules::adc::decodeAdcSample(p, sample);
    if (ads.size() + dac.size() + ina.size() > 3 || clusters.size() > 32 || atis.size() > 64) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] == 0)
        image(data + 1, size - 1);
    else
        packet(data + 1, size - 1);
    return 0;
}
