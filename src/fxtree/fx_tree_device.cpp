/*
 * Carries out the board operations as USB transfers with a fixed timeout over one owned device.
 * Flash reads and writes and FPGA programming open with a command stage of two packed words;
 * payloads then follow in bounded chunks, out through sendInChunks or in through the loop of
 * readSpiFlash. Arguments are range-checked before the first transfer, and a checked step that
 * moves the wrong number of bytes ends the operation with TransferError. The GPIF calls stand
 * apart: they use the bulk endpoints and report the outcome of a transfer through their return
 * values.
 */
#include "fxtree/fx_tree_device.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace fxtree {

namespace {

constexpr std::uint8_t flashErase = 0xB0;
constexpr std::uint8_t flashWrite = 0xB1;
// Used in both directions: an out transfer carries length and address, then in transfers under the
// same code fetch the data.
constexpr std::uint8_t flashRead = 0xB2;
constexpr std::uint8_t fpgaProgram = 0xC0;
constexpr std::uint8_t fpgaFromFlash = 0xC1;
constexpr std::uint8_t fpgaStatus = 0xC2;
constexpr std::uint8_t fpgaReset = 0xC3;
// The RAM write of the boot loader in fx3_boot.hpp has the same request number; here it is a
// vendor read of one byte.
constexpr std::uint8_t chipSetId = 0xA0;

// Two little-endian u32 words: the command stage of the multi-step requests.
std::vector<std::uint8_t> twoWords(std::uint32_t a, std::uint32_t b) {
    std::vector<std::uint8_t> bytes(8);
    for (int i = 0; i < 4; ++i) {
        // Shifting instead of copying memory keeps the byte order independent of the host:
        // twoWords(4096, 65536) gives 00 10 00 00 00 00 01 00.
        bytes[std::size_t(i)] = static_cast<std::uint8_t>(a >> (8 * i));
        bytes[std::size_t(4 + i)] = static_cast<std::uint8_t>(b >> (8 * i));
    }
    return bytes;
}

// A request step succeeds only when its transfer moved all its bytes: a negative result (a
// transfer that failed, or could not even be submitted because the board is gone) or a
// short count is the step's failure.
void check(int result, std::size_t expected, const char* text) {
    // The sign is tested first because a negative result cast to size_t would become a huge count.
    // Where expected is 0, as for requests without a payload, a result of 0 is the success.
    if (result < 0 || std::size_t(result) != expected) throw TransferError(text, result, expected);
}

void requireNonNegative(int value, const char* what) {
    if (value < 0) throw std::out_of_range(std::string(what) + " " + std::to_string(value) + " is negative.");
}

}  // namespace

std::string TransferError::reason() const {
    if (result < 0) return usb::transferErrorText(result);
    return "moved " + std::to_string(result) + " of " + std::to_string(expected) + " bytes";
}

FxTreeDevice::FxTreeDevice(std::unique_ptr<usb::LibUSBDevice> device) : device(std::move(device)) {
    // The parameter hides the member of the same name and is null after the move, so the test has
    // to go through this->.
    if (!this->device) throw std::invalid_argument("FxTreeDevice needs an opened USB device.");
}

bool FxTreeDevice::writeGpif(const std::vector<std::uint8_t>& data) {
    return device->bulkWrite(gpifOut, data.begin(), data.end(), timeoutMs) != 0;
}

std::vector<std::uint8_t> FxTreeDevice::readGpif(int size) {
    std::vector<std::uint8_t> data;
    readGpif(size, data);
    return data;
}

std::size_t FxTreeDevice::readGpif(int size, std::vector<std::uint8_t>& data) {
    if (size < 0) throw std::length_error("cannot create std::vector larger than max_size()");
    // Zeroing before the transfer gives the bytes the board did not send their value of 0 and
    // removes what a reused vector held.
    data.assign(std::size_t(size), 0);
    if (size == 0) return 0;
    const int r = device->bulkRead(gpifIn, data.begin(), data.end(), timeoutMs);
    // A failed read and one that brought nothing both return 0. The cap keeps the count within
    // data.
    return r > 0 ? std::min<std::size_t>(std::size_t(r), data.size()) : 0;
}

void FxTreeDevice::sendInChunks(std::uint8_t request, const std::vector<std::uint8_t>& command,
                                const std::vector<std::uint8_t>& data, const char* commandError,
                                const char* chunkError) {
    // The third field of the request is 1 for the command stage and 0 for the data chunks that
    // follow it; the command has to go first and complete before any data is sent.
    check(device->controlWrite({usb::vendorOut, request, 1, 0}, command.begin(), command.end(), timeoutMs),
          command.size(), commandError);
    // 5000 bytes go out as chunks of 2048, 2048 and 904; empty data sends the command alone. A
    // chunk that fails throws at once, with the earlier chunks already delivered.
    for (std::size_t offset = 0; offset < data.size(); offset += chunkBytes) {
        const auto first = data.begin() + std::ptrdiff_t(offset);
        const auto last = first + std::ptrdiff_t(std::min(chunkBytes, data.size() - offset));
        check(device->controlWrite({usb::vendorOut, request, 0, 0}, first, last, timeoutMs),
              std::size_t(last - first), chunkError);
    }
}

void FxTreeDevice::writeSpiFlash(const std::vector<std::uint8_t>& data, int address) {
    requireNonNegative(address, "Flash address");
    // A size of exactly maxFlashBytes passes. No erase request is sent from here; that is the
    // separate call eraseSpiFlash.
    if (data.size() > std::size_t(maxFlashBytes))
        throw std::length_error("Flash write of " + std::to_string(data.size()) + " bytes exceeds the flash.");
    sendInChunks(flashWrite, twoWords(std::uint32_t(data.size()), std::uint32_t(address)), data,
                 "Program Flash failed 1 : impossibile to send write control transfer",
                 "Program Flash failed 2: impossibile to send write control transfer");
}

std::vector<std::uint8_t> FxTreeDevice::readSpiFlash(int size, int address) {
    // A negative length would reach the board as a read of nearly 4 GB.
    requireNonNegative(size, "Flash read length");
    requireNonNegative(address, "Flash address");
    if (size > maxFlashBytes)
        throw std::length_error("Flash read of " + std::to_string(size) + " bytes exceeds the flash.");
    const auto command = twoWords(std::uint32_t(size), std::uint32_t(address));
    check(device->controlWrite({usb::vendorOut, flashRead, 1, 0}, command.begin(), command.end(), timeoutMs),
          command.size(), "Read Flash failed: impossibile to send write control transfer");
    std::vector<std::uint8_t> result;
    // For a length of 0 the command has still been sent and checked, but no data stage follows.
    if (size == 0) return result;
    result.reserve(std::size_t(size));
    std::vector<std::uint8_t> chunk(chunkBytes, 0);
    // The same buffer serves every chunk, and only the n bytes just read are appended. The check
    // throws before the append, so a short chunk never reaches the result, and the bytes gathered
    // so far are dropped with it.
    for (std::size_t remaining = std::size_t(size); remaining > 0;) {
        const std::size_t n = std::min(remaining, chunkBytes);
        check(device->controlRead({usb::vendorIn, flashRead, 0, 0}, chunk.begin(), chunk.begin() + std::ptrdiff_t(n),
                                  timeoutMs),
              n, "Program Flash failed: impossibile to send read control transfer");
        result.insert(result.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
        remaining -= n;
    }
    return result;
}

void FxTreeDevice::eraseSpiFlash(int sector) {
    // The sector travels in a 16-bit field of the request, not in a payload. Without this check
    // 65536 would be cut to 0 and a different sector named.
    if (sector < 0 || sector > 0xFFFF)
        throw std::out_of_range("Flash sector " + std::to_string(sector) + " is outside 0..65535.");
    const std::vector<std::uint8_t> none;
    check(device->controlWrite({usb::vendorOut, flashErase, 1, std::uint16_t(sector)}, none.begin(), none.end(),
                               timeoutMs),
          0, "Erase Flash failed: impossible to send write control transfer");
}

void FxTreeDevice::programFpgaPc(const std::vector<std::uint8_t>& bitstream) {
    const auto length = std::uint32_t(bitstream.size());
    // Both command words carry the bitstream length; there is no address as in the flash write.
    sendInChunks(fpgaProgram, twoWords(length, length), bitstream,
                 "FPGA PROGRAM: impossible to send write control transfer",
                 "Program FPGA failed: impossible to send write control transfer");
}

void FxTreeDevice::configFpgaFromFlash(int first, int second) {
    // Negative ones would reach the board as addresses near 4 GB.
    requireNonNegative(first, "Flash address");
    requireNonNegative(second, "Flash address");
    // The 5 is added after the conversion to unsigned, so even the largest int cannot overflow:
    // second = 1000 is sent as 1005, and 0x7FFFFFFF as 0x80000004.
    const auto command = twoWords(std::uint32_t(first), std::uint32_t(second) + 5u);
    check(device->controlWrite({usb::vendorOut, fpgaFromFlash, 1, 0}, command.begin(), command.end(), timeoutMs),
          command.size(), "FPGA FLASH: impossible to send write control transfer");
    std::vector<std::uint8_t> status(8, 0);
    device->controlRead({usb::vendorIn, fpgaStatus, 1, 0}, status.begin(), status.end(), timeoutMs);
}

void FxTreeDevice::resetFpgaFromPc() {
    const std::vector<std::uint8_t> none;
    check(device->controlWrite({usb::vendorOut, fpgaReset, 1, 0}, none.begin(), none.end(), timeoutMs), 0,
          "Reset FPGA failed: impossible to send write control transfer");
}

int FxTreeDevice::getDaughterBoardChipSetId() {
    std::vector<std::uint8_t> id(1, 0);
    // A read that brings no byte throws here, so a returned 0 is an id the board sent and not the
    // initial value of the buffer. Results lie in 0..255.
    check(device->controlRead({usb::vendorIn, chipSetId, 1, 0}, id.begin(), id.end(), timeoutMs), id.size(),
          "Get daughter board chip set ID failed: impossible to send read control transfer");
    return id[0];
}

}  // namespace fxtree
