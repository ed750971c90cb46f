// A small daughter board for tests and benchmarks of the mother board (the simulated
// firmware that answers it: test_kit_firmware.hpp): an I2C master (module 1) with a DAC7678 at 0x48, an ADS1119 at
// 0x4E and an INA226 at 0x40, the board ADC (module 2), the board DAC (module 3) and a
// cluster module (module 4). Test infrastructure, never a product device type.
#pragma once

#include "plexo/plexo_reader_writer.hpp"
#include "plexo/modules/adc.hpp"
#include "plexo/modules/ads1119.hpp"
#include "plexo/modules/cluster.hpp"
#include "plexo/modules/dac.hpp"
#include "plexo/modules/dac7678.hpp"
#include "plexo/modules/i2c_master.hpp"
#include "plexo/modules/ina226.hpp"
#include "plexo/routes.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

struct TestBoardIds {
    static constexpr std::uint8_t i2cMaster = 1, adc = 2, dac = 3, cluster = 4;
    static constexpr std::uint32_t dac7678 = 0x48, ads1119 = 0x4E, ina226 = 0x40;
    static constexpr std::uint8_t chipSetId = 0x7E;
};

class TestDaughterBoard {
public:
    TestDaughterBoard(std::uint8_t index, plexo::PlexoReaderWriter& readerWriter, plexo::PacketQueue& txQueue)
        : index(index), i2cMaster(TestBoardIds::i2cMaster, txQueue),
          dac7678(int(TestBoardIds::dac7678), i2cMaster), ads1119(int(TestBoardIds::ads1119), i2cMaster),
          ina226(TestBoardIds::ina226, i2cMaster), adc(TestBoardIds::adc, txQueue, adcQueue),
          dac(std::vector<plexo::modules::dac::DacLinearChannelSpec>(8, {0.0f, 3.3f}), txQueue, TestBoardIds::dac),
          cluster(TestBoardIds::cluster, txQueue, clusterQueue), routes(readerWriter.getPacketDispatcher()) {
        auto& links = i2cMaster.getLinkDispatcher();
        links.setDispatchEntry(TestBoardIds::dac7678, plexo::enqueueInto(dac7678.getRxQueue()));
        links.setDispatchEntry(TestBoardIds::ads1119, plexo::enqueueInto(ads1119.getRxQueue()));
        links.setDispatchEntry(TestBoardIds::ina226, plexo::enqueueInto(ina226.getRxQueue()));
        routes.raw(TestBoardIds::i2cMaster, plexo::routeThroughI2c(links))
            .raw(TestBoardIds::adc, plexo::enqueueInto(adcQueue))
            .ev32(TestBoardIds::cluster, plexo::enqueueInto(clusterQueue));
        dac7678.setInternalReferenceEnable(true);
    }

    TestDaughterBoard(const TestDaughterBoard&) = delete;
    TestDaughterBoard& operator=(const TestDaughterBoard&) = delete;

    std::uint8_t getIndex() const { return index; }
    plexo::dac::dac7678::Dac7678& getDac7678() { return dac7678; }
    plexo::adc::ads1119::Ads1119& getAds1119() { return ads1119; }
    plexo::monitor::ina226::Ina226& getIna226() { return ina226; }
    plexo::modules::adc::Adc& getAdc() { return adc; }
    plexo::modules::dac::Dac& getDac() { return dac; }
    plexo::modules::cluster::Cluster& getCluster() { return cluster; }

private:
    std::uint8_t index;
    plexo::PacketQueue adcQueue, clusterQueue;
    plexo::modules::i2c::I2cMaster i2cMaster;
    plexo::dac::dac7678::Dac7678 dac7678;
    plexo::adc::ads1119::Ads1119 ads1119;
    plexo::monitor::ina226::Ina226 ina226;
    plexo::modules::adc::Adc adc;
    plexo::modules::dac::Dac dac;
    plexo::modules::cluster::Cluster cluster;
    plexo::ScopedRoutes routes;  // last: its entries go back to the default before the queues they lead to go
};
TRELK_REFLECT_HERE(TestDaughterBoard) {
    TRELK_METHODS(getIndex, getDac7678, getAds1119, getIna226, getAdc, getDac, getCluster);
};

}  // namespace sim
