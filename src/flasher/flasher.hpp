// The flasher of the FX-tree dev kits: keeps the FX3 firmware and the FPGA bitstream in the
// board's SPI flash, programs the FPGA directly, shows and stamps image headers, and boots an
// FX3 that has no firmware.
//
// Flash layout (64 KiB sectors):
//   0x000000  FX3 payload, sectors 0 upward
//   0x300000  FX3 info: the 8 version bytes, u32 payload size
//   0x3FFFFB  FPGA info: the 8 version bytes, 0x01, u32 payload size (runs into sector 64)
//   0x400100  FPGA payload, sectors 64 upward
#pragma once

#include "flasher/firmware_image.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace flasher {

inline constexpr std::uint32_t sectorBytes = 0x10000;
inline constexpr std::uint32_t flashBytes = 16u << 20;  // the dev kits' SPI flash
inline constexpr std::uint32_t fx3InfoAddress = 0x300000;
inline constexpr std::uint32_t fpgaInfoAddress = 0x3FFFFB;
inline constexpr std::uint32_t fpgaPayloadAddress = 0x400100;
// Exit status of a run whose image file could not be read.
inline constexpr int unreadableFileStatus = 22;

// Runs the commands of one command line (words separated by white space) on the one dev
// kit attached, or on the one chosen on standard input when several are and it is a
// terminal. 0 when every command ran; -1 after an error message: an empty command line or
// one whose operands are cut short (with the usage, before any board is looked for), an
// image whose header does not match its payload (before anything is erased), a request the
// board did not complete (the step it ended names it); 22 when an image file could not be
// read. A board that cannot be opened throws.
int flashFirmware(const std::string& command);

// What runs while a run pauses for the board: `run` at least every `every` of a pause. A
// check that throws ends the run with its exception (the step it ended says " interrupted").
struct PauseCheck {
    std::chrono::milliseconds every{0};
    void (*run)() = nullptr;
};
int flashFirmware(const std::string& command, const PauseCheck& check);

// Boots the one FX3 waiting in its boot loader (0x04B4:0x00F3) from a boot image file: 0
// when it was booted, -1 when not exactly one such device is attached or the boot failed.
int flashEmptyDevKit(const std::string& imagePath);

// What a run talks to: flashFirmware gives the process's streams and real pauses.
struct Console {
    std::ostream& out;
    std::istream& in;
    bool interactive;  // `in` is a terminal, so a dev kit may be chosen on it
    std::function<void(std::chrono::milliseconds)> pause;
};
int flashFirmware(const std::string& command, Console& console);

// An image file that cannot be opened.
struct UnreadableFile : std::runtime_error {
    explicit UnreadableFile(const std::string& path);
    std::string path;
};

// The whole file; UnreadableFile when it cannot be opened, std::invalid_argument when it is
// larger than the flash.
Bytes read_firmware_image(const std::string& path);
// The header fields of an image file; a file too short for a field stops the printing with
// std::out_of_range.
void printHeaderInfo(std::ostream& out, const std::string& path);
void printVersionNumbers(std::ostream& out, const Bytes& bytes);
// Writes or replaces the header of an image file (its payload is the whole file when it has
// none) through a temporary file renamed over it, then prints the new header. Throws
// std::out_of_range for fewer than four version numbers, leaving the file as it was.
void write_firmware_image_version(std::ostream& out, const std::string& path, std::uint8_t type,
                                  const std::vector<std::uint16_t>& version);

}  // namespace flasher
