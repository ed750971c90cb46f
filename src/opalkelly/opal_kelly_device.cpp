#include "opalkelly/opal_kelly_device.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace opalkelly {

namespace {

void putLittleEndian(std::uint8_t* at, std::uint32_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::array<std::uint8_t, pipeSetupBytes> makePipeSetupTemplate() {
    std::array<std::uint8_t, pipeSetupBytes> t{};
    t[6] = 0x0C;
    t[10] = 0x01;
    t[19] = 0x01;
    t[24] = 0x01;
    return t;
}

}  // namespace

const std::array<std::uint8_t, pipeSetupBytes> pipeSetupTemplate = makePipeSetupTemplate();

std::array<std::uint8_t, pipeSetupBytes> pipeSetupBlock(std::size_t chunkLength, int blockSize, std::uint8_t pipe) {
    auto block = pipeSetupTemplate;
    putLittleEndian(&block[0], static_cast<std::uint32_t>(chunkLength), 2);
    putLittleEndian(&block[4], static_cast<std::uint32_t>(blockSize), 2);
    block[14] = pipe;
    return block;
}

OpalKellyDevice::OpalKellyDevice(std::unique_ptr<usb::LibUSBDevice> usbDevice, const std::string& bitFile)
    : device(std::move(usbDevice)) {
    if (!device) throw std::invalid_argument("An Opal Kelly module needs an opened USB device.");
    if (!bitFile.empty()) configure(bitFile);
}

bool OpalKellyDevice::configure(const std::string& bitFile) {
    const auto stream = readConfigBytesFromBitFile(bitFile);
    // A file that gives nothing to load has not configured the FPGA.
    if (stream.empty()) return false;
    return opkFlashDevice(*device, stream);
}

void OpalKellyDevice::wireInWrite(int index, std::uint32_t value) {
    if (index >= 0 && index < wireCount) wireIns[static_cast<std::size_t>(index)] = value;
}

bool OpalKellyDevice::updateWireIns() const {
    std::vector<std::uint8_t> bytes(wireBytes);
    for (std::size_t i = 0; i < wireIns.size(); ++i) putLittleEndian(&bytes[4 * i], wireIns[i], 4);
    return device->controlWrite(wireWriteSetupPacket, bytes.cbegin(), bytes.cend(), transferTimeoutMs) > 0;
}

bool OpalKellyDevice::updateWireOuts() {
    std::vector<std::uint8_t> bytes(wireBytes, 0);
    const int r = device->controlRead(wireReadSetupPacket, bytes.begin(), bytes.end(), transferTimeoutMs);
    if (r <= 0) return false;
    for (std::size_t i = 0; i < wireOuts.size(); ++i)
        wireOuts[i] = std::uint32_t(bytes[4 * i]) | std::uint32_t(bytes[4 * i + 1]) << 8 |
                      std::uint32_t(bytes[4 * i + 2]) << 16 | std::uint32_t(bytes[4 * i + 3]) << 24;
    return true;
}

std::uint32_t OpalKellyDevice::wireOutRead(int address) const {
    if (address < 0x20 || address > 0x3F) return 0;
    return wireOuts[static_cast<std::size_t>(address - 0x20)];
}

bool OpalKellyDevice::writeToBlockPipeIn(std::uint8_t pipe, int blockSize, const std::vector<std::uint8_t>& data) const {
    if (pipe < 0x80 || pipe > 0x9F || blockSize < 1 || blockSize > 1024) return false;
    if (data.size() % static_cast<std::size_t>(blockSize) != 0) return false;
    for (std::size_t offset = 0; offset < data.size(); offset += pipeInChunkBytes) {
        const std::size_t length = std::min(pipeInChunkBytes, data.size() - offset);
        const auto setup = pipeSetupBlock(length, blockSize, pipe);
        const std::vector<std::uint8_t> setupBytes(setup.begin(), setup.end());
        if (device->controlWrite(blockPipeWriteSetup, setupBytes.cbegin(), setupBytes.cend(), transferTimeoutMs) !=
            static_cast<int>(pipeSetupBytes))
            return false;
        const auto first = data.cbegin() + static_cast<std::ptrdiff_t>(offset);
        if (device->bulkWrite(pipeInEndpoint, first, first + static_cast<std::ptrdiff_t>(length), transferTimeoutMs) !=
            static_cast<int>(length))
            return false;
    }
    return true;
}

std::vector<std::uint8_t> OpalKellyDevice::readFromBlockPipeOut(int pipe, int blockSize, int size) const {
    if (pipe < 0xA0 || pipe > 0xBF || blockSize < 1 || blockSize > 16384 || size % blockSize != 0) return {};
    if (size < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    if (static_cast<std::size_t>(size) > maxPipeOutBytes)
        throw std::length_error("Pipe-out read of " + std::to_string(size) + " bytes is above the limit of " +
                                std::to_string(maxPipeOutBytes) + " bytes.");
    std::vector<std::uint8_t> result(static_cast<std::size_t>(size), 0);
    for (std::size_t offset = 0; offset < result.size(); offset += pipeOutChunkBytes) {
        const std::size_t length = std::min(pipeOutChunkBytes, result.size() - offset);
        const auto setup = pipeSetupBlock(length, blockSize, static_cast<std::uint8_t>(pipe));
        const std::vector<std::uint8_t> setupBytes(setup.begin(), setup.end());
        if (device->controlWrite(blockPipeReadSetup, setupBytes.cbegin(), setupBytes.cend(), transferTimeoutMs) !=
            static_cast<int>(pipeSetupBytes))
            return {};
        const auto first = result.begin() + static_cast<std::ptrdiff_t>(offset);
        if (device->bulkRead(pipeOutEndpoint, first, first + static_cast<std::ptrdiff_t>(length), transferTimeoutMs) !=
            static_cast<int>(length))
            return {};
    }
    return result;
}

std::vector<std::uint8_t> readConfigBytesFromBitFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return {};
    const auto end = file.tellg();
    if (end < 0) return {};
    if (static_cast<std::uint64_t>(end) > maxBitFileBytes) {
        std::fprintf(stderr, "opalkelly: bit file %s is larger than %zu bytes: not loaded\n", path.c_str(),
                     maxBitFileBytes);
        return {};
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(end));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) return {};
    const auto start = std::find(bytes.begin(), bytes.end(), 0xFF);
    std::vector<std::uint8_t> stream;
    stream.reserve(static_cast<std::size_t>(bytes.end() - start) * 4);
    for (auto it = start; it != bytes.end(); ++it) stream.insert(stream.end(), {0x00, *it, 0x00, 0x00});
    return stream;
}

std::vector<std::uint8_t> generateFlashSetupBytes(int size) {
    std::vector<std::uint8_t> block(flashSetupBytes, 0);
    putLittleEndian(&block[0], flashSetupMagic, 4);
    putLittleEndian(&block[8], static_cast<std::uint32_t>(size), 4);
    return block;
}

bool opkFlashDevice(usb::LibUSBDevice& device, const std::vector<std::uint8_t>& stream) {
    if (stream.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    const auto setup = generateFlashSetupBytes(static_cast<int>(stream.size()));
    // sleep_for continues after a signal until the whole time has passed.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    device.controlWrite(flashSetupPacket, setup.cbegin(), setup.cend(), transferTimeoutMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return usbBlockWrite(device, configurationEndpoint, stream.cbegin(), stream.cend(),
                         static_cast<int>(configurationChunkBytes));
}

bool usbBlockWrite(usb::LibUSBDevice& device, std::uint8_t endpoint, usb::ConstByteIterator first,
                   usb::ConstByteIterator last, int blockSize) {
    if (blockSize < 1) return false;
    while (first != last) {
        const auto length = std::min<std::ptrdiff_t>(blockSize, last - first);
        // A chunk counts only when it went out whole: a failed or cut-short write is no success.
        if (device.bulkWrite(endpoint, first, first + length, transferTimeoutMs) != length) return false;
        first += length;
    }
    return true;
}

}  // namespace opalkelly
