/*
 * Splits a command line into words, checks that the commands have their operands, opens one dev
 * kit and runs the commands on it in turn. The word index and the mark of an unfinished step are
 * shared by the command handlers: a handler moves the index past its own words only on success,
 * and the first failure ends the run. A flash write checks the image file and the stored version
 * first, then erases, writes the info record and writes the payload, pausing after each flash
 * operation. Image files are read whole into memory, and stamping a version replaces the file
 * through a temporary one. Booting an FX3 that sits in its boot loader is a separate path that
 * uses neither the command words nor the flash.
 */
#include "flasher/flasher.hpp"

#include "device/usb_identities.hpp"
#include "fxtree/fx3_boot.hpp"
#include "fxtree/fx_tree_device.hpp"
#include "usb/libusb_device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace flasher {

namespace {

constexpr usb::VendorId cypress{device::usb_ids::fx3VendorId};
// Both products count as dev kits, and chooseDevKit numbers them in this order: with two boards of
// the first product and one of the second, the last is number 2.
constexpr usb::ProductId devKitProducts[] = {usb::ProductId{device::usb_ids::devKitProductId},
                                             usb::ProductId{device::usb_ids::motherBoardProductId}};
constexpr usb::ProductId bootLoaderProduct{device::usb_ids::fx3BootLoaderProductId};
constexpr std::uint32_t fx3PayloadRoom = fx3InfoAddress;  // the payload ends before its info
// Integer division: 0x400100 / 0x10000 is 64, and the payload starts 0x100 bytes into that sector.
constexpr std::uint32_t firstFpgaSector = fpgaPayloadAddress / sectorBytes;

// White space is the sole separator and quotes have no meaning, so a path that contains a space
// becomes several words.
std::vector<std::string> split(const std::string& command) {
    std::istringstream words(command);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    return tokens;
}

// Takes what follows the last dot, so "a.b.img" gives "img". A path without a dot comes back
// whole, and case is kept.
std::string extension(const std::string& path) {
    const auto dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// Refuses a version lower than the stored one, comparing the numbers major first.
bool versionAccepted(Console& console, const Bytes& stored, const Version& image) {
    if (versionAt(stored, 0) <= image) return true;
    console.out << "The firmware version to be programed is lower than the current one in flash\n";
    return false;
}

void usage(std::ostream& out) {
    out << "-w -t 'target' 'binfile' : program the binary file in FPGA,FX3 or FLASH\n"
        << "-r -t 'target' : read info stored in flash for a given target\n"
        << "-dh 'binfile' : display header information of a binary file\n"
        << "targets : \n"
        << "FPGA : FPGA programm  \n"
        << "FPGA_BOOT : FPGA flash \n"
        << "FX3_BOOT : FPGA flash \n";
}

// The number of operands each command takes ("-w" may take "--skip" after them).
std::size_t operandCount(const std::string& command) {
    if (command == "-dh") return 1;
    if (command == "-wv" || command == "-r") return 2;
    if (command == "-w") return 3;
    // No known command has zero operands, so 0 also marks an unknown word for incompleteCommand. A
    // new command without operands would need another mark.
    return 0;
}

// The first command from `first` whose operands run past the end of the words, if any; an
// unknown word ends the scan (the run reports it in its turn).
std::optional<std::string> incompleteCommand(const std::vector<std::string>& tokens, std::size_t first) {
    for (std::size_t i = first; i < tokens.size();) {
        const std::string& command = tokens[i];
        const std::size_t count = operandCount(command);
        if (count == 0) return std::nullopt;
        // The last operand sits at i + count, which must be a valid index: "-r -t" has two words,
        // 0 + 2 is not below 2, and the command is refused.
        if (i + count >= tokens.size())
            return "ERROR: " + command + " needs " + std::to_string(count) + " more words\n";
        i += count + 1;
        // Steps over the optional word as Run::write does. Otherwise "--skip" would be taken for
        // an unknown command, and the scan would end before it checked the commands that follow.
        if (command == "-w" && i < tokens.size() && tokens[i] == "--skip") ++i;
    }
    return std::nullopt;
}

std::optional<usb::AttachedDevice> chooseDevKit(Console& console) {
    std::vector<usb::AttachedDevice> kits;
    for (auto product : devKitProducts)
        for (auto& info : usb::getDevicesWithVidPid(cypress, product)) kits.push_back(std::move(info));
    if (kits.empty()) {
        console.out << "Error: not DevKit connected" << '\n';
        return std::nullopt;
    }
    // A single board is used without a question, so scripts need a terminal only when several are
    // attached.
    if (kits.size() == 1) return kits.front();
    console.out << "Please Select DevKit to programm" << '\n';
    for (std::size_t i = 0; i < kits.size(); ++i)
        console.out << "DevKit:" << i << '\n'
                    << "Bus number:" << kits[i].usb_bus_number << '\n'
                    << "Device address:" << kits[i].usb_device_address << '\n';
    if (!console.interactive) {
        console.out << "Error: several DevKits are connected and standard input is not a terminal to choose one on"
                    << '\n';
        return std::nullopt;
    }
    // Makes the list visible before the read below blocks.
    console.out << std::flush;
    // Signed, so that a typed "-1" is seen as negative and refused and does not wrap to a large
    // index. Text that is not a number fails the extraction and is refused the same way.
    long long choice = -1;
    if (!(console.in >> choice) || choice < 0 || choice >= static_cast<long long>(kits.size())) {
        console.out << "Error that number is not valid" << '\n';
        return std::nullopt;
    }
    return kits[std::size_t(choice)];
}

// Sleeps `time`, running the check after each `check.every` of it.
void pauseChecking(std::chrono::milliseconds time, const PauseCheck& check) {
    using Clock = std::chrono::steady_clock;
    // Without a check this is one plain sleep.
    if (check.run == nullptr) return std::this_thread::sleep_for(time);
    const auto end = Clock::now() + time;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        // The last sleep is cut to the time left: 600 ms with a check every 250 ms sleeps about
        // 250, 250 and 100, with a check after each. An exception from the check leaves through
        // the pause and so ends the write that was waiting.
        std::this_thread::sleep_for(std::min<Clock::duration>(end - now, check.every));
        check.run();
    }
}

// The commands of one run over one opened dev kit.
class Run {
public:
    // Opens the board by bus number and device address, so a Run exists only with an opened
    // device. The operands must already have passed incompleteCommand from the same `first`,
    // because the handlers index the words after a command without testing the bounds.
    Run(Console& console, const usb::AttachedDevice& chosen, std::vector<std::string> tokens, std::size_t first)
        : console(console),
          out(console.out),
          tokens(std::move(tokens)),
          i(first),
          board(std::make_unique<usb::LibUSBDevice>(std::uint16_t(chosen.usb_bus_number),
                                                     std::uint16_t(chosen.usb_device_address))) {}

    // Every word starts a command or is an operand of one; the operands are all there.
    int commands() {
        while (i < tokens.size()) {
            out << tokens[i] << '\n';
            const std::string& command = tokens[i];
            int result;
            try {
                if (command == "-dh") {
                    printHeaderInfo(out, tokens[i + 1]);
                    // Printing a header has no result code, so the index moves here and the result
                    // test below is skipped. A file that is too short leaves by exception.
                    i += 2;
                    continue;
                }
                if (command == "-wv")
                    result = writeVersion();
                else if (command == "-r")
                    result = read();
                else if (command == "-w")
                    result = write();
                else {
                    out << "Insert Valid Command\n";
                    result = -1;
                }
            } catch (const fxtree::TransferError& e) {
                // The board failed a request (or is gone): the step in progress did not complete.
                out << (step ? " failed\n" : "") << "ERROR: " << e.what() << " (" << e.reason() << ")\n";
                return -1;
            } catch (...) {
                if (step) out << " interrupted\n";  // by a check of the pauses
                throw;
            }
            // The handler has moved the index if the result is 0. A new handler that returned 0
            // without moving it would run the same command forever.
            if (result != 0) return result;
        }
        return 0;
    }

private:
    // A step of a write, its text printed before it runs and " done" after it.
    void begin(const char* text) {
        // The text has no line end, so " done", " failed" or " interrupted" lands on the same
        // line. Each begin needs its end, or a later error would be blamed on a step that is over.
        out << text;
        step = true;
    }
    void end(const char* text = " done\n") {
        out << text;
        step = false;
    }

    // Prints what is wrong with an image file (one that starts with the magic), if anything.
    bool sound(const Bytes& file) {
        // imageFault expects a file that starts with the magic, so callers test hasMagic first.
        const std::string fault = imageFault(file);
        if (fault.empty()) return true;
        out << "ERROR: " << fault << '\n';
        return false;
    }

    int writeVersion() {
        out << tokens[i + 1];
        // A file that has a header keeps its payload: restamping must not bless a damaged one.
        const Bytes file = read_firmware_image(tokens[i + 1]);
        // A file without the magic passes, and its whole content becomes the payload of the new
        // image.
        if (hasMagic(file) && !sound(file)) return -1;
        // Parsed before the file is touched: a version such as "1.2" throws here and the file
        // stays as it was.
        const Version v = parseVersion(tokens[i + 2]);
        write_firmware_image_version(out, tokens[i + 1], headerType, {v.begin(), v.end()});
        i += 3;
        return 0;
    }

    int read() {
        if (tokens[i + 1] != "-t") {
            out << "ERROR No target specified \n";
            return -1;
        }
        const std::string& target = tokens[i + 2];
        if (target == "FX3_BOOT") {
            // The fields used are the version in bytes 0 to 7 and the size in bytes 8 to 11.
            const Bytes info = kit().readSpiFlash(13, fx3InfoAddress);
            out << "Fx3 version: \n";
            printVersionNumbers(out, info);
            out << "Fx3 firmware size: " << u32At(info, 8) << '\n';
        } else if (target == "FPGA_BOOT") {
            // Here the size starts at byte 9, because writeFpgaBoot puts a 0x01 byte between it
            // and the version.
            const Bytes info = kit().readSpiFlash(14, fpgaInfoAddress);
            out << "FPGA version: " << '\n';
            printVersionNumbers(out, info);
            out << "FPGA_Firmware size: " << u32At(info, 9) << '\n';
        } else {
            out << "ERROR No device specified \n";
            return -1;
        }
        i += 3;
        return 0;
    }

    int write() {
        if (tokens[i + 1] != "-t") {
            out << "ERROR: No target specified \n";
            return -1;
        }
        const std::string& target = tokens[i + 2];
        const std::string& file = tokens[i + 3];
        // This word is optional and not covered by the operand check, so its index is tested here.
        // For the target FPGA it is accepted but has no effect, as no version is compared there.
        const bool skip = i + 4 < tokens.size() && tokens[i + 4] == "--skip";
        int result;
        if (target == "FX3_BOOT")
            result = writeFx3(file, skip);
        else if (target == "FPGA_BOOT")
            result = writeFpgaBoot(file, skip);
        else if (target == "FPGA")
            result = programFpga(file);
        else {
            out << "No device specified \n";
            result = -1;
        }
        // Passes the command, "-t", the target and the file, and "--skip" if it was given.
        if (result == 0) i += skip ? 5 : 4;
        return result;
    }

    // The image of a flash target: its extension and magic checked, its payload in room.
    std::optional<Bytes> image(const std::string& file, const char* wanted, std::uint64_t room) {
        if (extension(file) != wanted) {
            out << "ERROR: The file has not a valid extension\n";
            return std::nullopt;
        }
        Bytes bytes = read_firmware_image(file);
        if (!hasMagic(bytes)) {
            out << "ERROR: Insert a valid file\n";
            return std::nullopt;
        }
        if (!sound(bytes)) return std::nullopt;
        // Comes after the soundness check, so the payload size is known to match the header. An
        // image that is too large throws before anything is erased; flashFirmware does not catch
        // this exception, so it reaches the caller.
        if (imagePayload(bytes).size() > room)
            throw std::invalid_argument("Error: the payload of " + file + " (" + std::to_string(bytes.size() - headerBytes) +
                                        " bytes) does not fit the " + std::to_string(room) + " bytes of its flash region");
        return bytes;
    }

    int writeFx3(const std::string& file, bool skip) {
        const auto bytes = image(file, "img", fx3PayloadRoom);
        if (!bytes) return -1;
        const Version version = versionAt(*bytes, versionOffset);
        const Bytes payload = imagePayload(*bytes);
        // The last test before flash is changed. With --skip the stored version is not even read.
        if (!skip && !versionAccepted(console, kit().readSpiFlash(8, fx3InfoAddress), version)) return -1;

        begin("Erasing flash....");
        // Sector 0x300000 / 0x10000 = 48 holds the info record. It goes first, so the old version
        // is no longer recorded once the old payload starts to disappear.
        kit().eraseSpiFlash(fx3InfoAddress / sectorBytes);
        console.pause(std::chrono::milliseconds(600));
        // The bound is inclusive to cover a last sector that is partly filled: 100000 bytes give
        // 100000 / 65536 = 1, so sectors 0 and 1 are erased. A payload of the full 0x300000 bytes
        // reaches sector 48, the info sector, so this loop must end before the info is written.
        for (std::uint32_t sector = 0; sector <= payload.size() / sectorBytes; ++sector) {
            kit().eraseSpiFlash(int(sector));
            console.pause(std::chrono::milliseconds(600));
        }
        end();
        begin("Writing info....");
        // Twelve bytes, with the size at offset 8, where read() looks for it.
        Bytes info;
        putVersion(info, version);
        putU32(info, std::uint32_t(payload.size()));
        kit().writeSpiFlash(info, fx3InfoAddress);
        console.pause(std::chrono::milliseconds(600));
        end();
        begin("Writing bin file....");
        kit().writeSpiFlash(payload, 0);
        console.pause(std::chrono::milliseconds(500));
        end();
        return 0;
    }

    int writeFpgaBoot(const std::string& file, bool skip) {
        // Sectors 64 to 64 + 8 x size / 64 KiB are erased: they must lie in the flash.
        const std::uint64_t lastSector = flashBytes / sectorBytes - 1;
        // The first bound keeps the erase loop inside the flash, the second the payload itself.
        // With 16 MiB they are (192 x 65536 - 1) / 8 = 1572863 and 12582656 bytes, so the first
        // decides: 1572863 bytes erase up to sector 255, and one byte more would ask for sector
        // 256.
        const std::uint64_t room = std::min<std::uint64_t>(
            ((lastSector - firstFpgaSector + 1) * sectorBytes - 1) / 8, flashBytes - fpgaPayloadAddress);
        const auto bytes = image(file, "bin", room);
        if (!bytes) return -1;
        const Version version = versionAt(*bytes, versionOffset);
        const Bytes payload = imagePayload(*bytes);
        if (!skip && !versionAccepted(console, kit().readSpiFlash(8, fpgaInfoAddress), version)) return -1;

        begin("Erasing flash....");
        console.pause(std::chrono::milliseconds(600));
        // This is sector 63, which holds the first five bytes of the info record. The other eight
        // lie in sector 64, which the loop below erases even for an empty payload.
        kit().eraseSpiFlash(fpgaInfoAddress / sectorBytes);
        console.pause(std::chrono::milliseconds(300));
        // For a payload of 1000000 bytes, 8000000 / 65536 is 122, so sectors 64 to 186 are erased.
        const std::uint64_t last = firstFpgaSector + 8 * std::uint64_t(payload.size()) / sectorBytes;
        for (std::uint64_t sector = firstFpgaSector; sector <= last; ++sector) {
            kit().eraseSpiFlash(int(sector));
            console.pause(std::chrono::milliseconds(300));
        }
        end();
        begin("Writing info....");
        Bytes info;
        putVersion(info, version);
        info.push_back(0x01);
        putU32(info, std::uint32_t(payload.size()));
        // Covers 0x3FFFFB to 0x400007 and ends before the payload at 0x400100. Both sectors must
        // be erased by now, since erasing sector 64 later would wipe the size.
        kit().writeSpiFlash(info, fpgaInfoAddress);
        console.pause(std::chrono::milliseconds(100));
        end();
        begin("Writing bin file....");
        kit().writeSpiFlash(payload, fpgaPayloadAddress);
        end(" done \n");
        // The step has ended, so a check that throws during this pause ends the run without "
        // interrupted".
        console.pause(std::chrono::milliseconds(500));
        return 0;
    }

    // Does not go through image(): the extension is free, no flash region limits the size and no
    // version is compared.
    int programFpga(const std::string& file) {
        const Bytes bytes = read_firmware_image(file);
        if (!hasMagic(bytes)) {
            out << "ERROR :Not valid file\n";
            return -1;
        }
        if (!sound(bytes)) return -1;
        const Bytes payload = imagePayload(bytes);
        begin("Programming FPGA....");
        kit().programFpgaPc(payload);
        // The pause is inside the step, so " done" appears only after the board has had its
        // second.
        console.pause(std::chrono::seconds(1));
        end(" done");
        return 0;
    }

    fxtree::FxTreeDevice& kit() { return board; }

    Console& console;
    std::ostream& out;
    // Not changed after construction, because the handlers hold references to its words while they
    // run.
    std::vector<std::string> tokens;
    // Index of the word that starts the current command.
    std::size_t i;
    bool step = false;  // a step's text is printed and its " done" is not
    fxtree::FxTreeDevice board;
};

}  // namespace

UnreadableFile::UnreadableFile(const std::string& path)
    : std::runtime_error("Not a valid file read:" + path), path(path) {}

Bytes read_firmware_image(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UnreadableFile(path);
    Bytes file;
    char buffer[65536];
    // The last read usually comes up short and sets the fail bit, but gcount still gives its
    // bytes. Testing the stream instead of gcount would lose the end of the file.
    while (in.read(buffer, sizeof buffer).gcount() > 0) {
        // Tested before the bytes are added, so the vector stays within 16 MiB however large the
        // file is. A file of exactly that size is accepted.
        if (file.size() + std::size_t(in.gcount()) > flashBytes)
            throw std::invalid_argument("Error: " + path + " is larger than the " + std::to_string(flashBytes) +
                                        "-byte flash of the dev kits");
        file.insert(file.end(), buffer, buffer + in.gcount());
    }
    // A read error ends the loop just as the end of the file does. The bad bit tells them apart,
    // so a partial file is not returned as a whole one.
    if (in.bad()) throw UnreadableFile(path);
    return file;
}

void printVersionNumbers(std::ostream& out, const Bytes& bytes) {
    static const char* const names[] = {"Major Version:", "Minor Version:", "Patch Version:", "Last number Version:"};
    for (std::size_t k = 0; k < 4; ++k) {
        // Read before its label is printed, so bytes that end early throw without leaving a label
        // that has no number. Bytes after the eighth are ignored.
        const unsigned number = u16At(bytes, 2 * k);
        out << names[k] << number << '\n';
    }
}

// Prints the fields as they stand, without testing the magic or the digest. Each field is checked
// against the file size as it is reached, so a short file shows its leading fields before the
// exception.
void printHeaderInfo(std::ostream& out, const std::string& path) {
    const Bytes file = read_firmware_image(path);
    auto text = [&](std::size_t offset, std::size_t size) {
        if (file.size() < offset + size)
            throw std::out_of_range("Error: " + path + " ends before its header field at byte " + std::to_string(offset));
        out.write(reinterpret_cast<const char*>(file.data() + offset), std::streamsize(size));
        out << '\n';
    };
    auto byte = [&](std::size_t offset) {
        if (file.size() <= offset)
            throw std::out_of_range("Error: " + path + " ends before its header field at byte " + std::to_string(offset));
        return unsigned(file[offset]);
    };
    text(0, magicBytes);
    const unsigned type = byte(8);
    out << "Header Type:" << type << '\n';
    const unsigned size = byte(9);
    out << "Header Size:" << size << '\n';
    // A file of exactly 10 bytes gets this far but has no version bytes, so it passes an empty
    // vector and u16At throws.
    printVersionNumbers(out, file.size() > versionOffset ? Bytes(file.begin() + versionOffset, file.end()) : Bytes{});
    const std::uint32_t payloadSize = u32At(file, payloadSizeOffset);
    out << "Bitfile Size:" << payloadSize << '\n';
    text(digestOffset, 32);
}

void write_firmware_image_version(std::ostream& out, const std::string& path, std::uint8_t type,
                                  const std::vector<std::uint16_t>& version) {
    const Bytes file = read_firmware_image(path);
    const Bytes payload = hasMagic(file) ? imagePayload(file) : file;
    // Tested before the temporary file is created, so a refusal leaves nothing to remove.
    if (version.size() < 4) throw std::out_of_range("Error: an image version needs four numbers, major first");
    Bytes image = makeImage({version[0], version[1], version[2], version[3]}, payload);
    // The type is the byte after the magic. The digest covers the payload alone, so it still holds
    // after this change.
    image[magicBytes] = type;

    // Written beside the file and renamed over it: an interruption leaves the old file whole.
    std::string temporary = path + ".XXXXXX";
    // The same directory means the same file system, which rename needs to replace the file in one
    // step. mkstemp fills in the X characters and creates the file.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw std::runtime_error("Error: cannot create a file beside " + path + ": " + std::strerror(errno));
    struct stat original {};
    // mkstemp gives access to the owner alone, so the permission bits of the old file are copied
    // to keep it readable for the same users.
    if (::stat(path.c_str(), &original) == 0) ::fchmod(fd, original.st_mode & 07777);
    std::size_t written = 0;
    while (written < image.size()) {
        const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
        // A write cut off by a signal before it moved any bytes is repeated. A short write goes
        // round the loop with the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += std::size_t(n);
    }
    // The data must be on disk before the rename, or a power loss could leave the name pointing at
    // an incomplete file.
    const bool complete = written == image.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // Copied before unlink, which may change errno.
        const std::string reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        throw std::runtime_error("Error: cannot write " + path + ": " + reason);
    }
    // Reads the file again from disk, so the output shows what was stored.
    printHeaderInfo(out, path);
}

int flashFirmware(const std::string& command, Console& console) {
    std::vector<std::string> tokens = split(command);
    std::size_t first = 0;
    if (!tokens.empty() && (tokens[0] == "-h" || tokens[0] == "--help")) {
        usage(console.out);
        // Help ends the run unless at least three words follow it: "-h -r -t FX3_BOOT" prints the
        // usage and then runs from word 1.
        if (tokens.size() < 4) return 0;
        first = 1;
    }
    // A command line that is empty or cut short is refused before any board is looked for.
    std::optional<std::string> refusal;
    if (tokens.empty())
        refusal = "ERROR: No command given\n";
    else
        refusal = incompleteCommand(tokens, first);
    if (refusal) {
        console.out << *refusal;
        usage(console.out);
        return -1;
    }
    // A board is needed for every command line, even for -dh and -wv, which work on files alone.
    const auto chosen = chooseDevKit(console);
    if (!chosen) return -1;
    try {
        Run run(console, *chosen, std::move(tokens), first);
        // Only an unreadable file becomes a status here. Other exceptions, such as a bad version
        // text or one thrown by a pause check, go on to the caller after the Run has been
        // destroyed.
        return run.commands();
    } catch (const UnreadableFile& e) {
        console.out << e.what() << '\n';
        return unreadableFileStatus;
    }
}

int flashFirmware(const std::string& command) { return flashFirmware(command, PauseCheck{}); }

int flashFirmware(const std::string& command, const PauseCheck& check) {
    Console console{std::cout, std::cin, ::isatty(STDIN_FILENO) == 1,
                    [&check](std::chrono::milliseconds time) { pauseChecking(time, check); }};
    struct Flush {
        // As a destructor it also flushes when the run ends by exception, so the text of the
        // interrupted step is not held back.
        ~Flush() { std::cout << std::flush; }
    } flush;
    return flashFirmware(command, console);
}

int flashEmptyDevKit(const std::string& imagePath) {
    const auto found = usb::getDevicesWithVidPid(cypress, bootLoaderProduct);
    // The boot loader devices are not offered for choice, so two of them are refused just as none
    // is.
    if (found.size() != 1) {
        std::cout << "Either no FX3 found or too many found\n" << std::flush;
        return -1;
    }
    // The inner block destroys the boot object, and with it the device it owns, before the result
    // is reported. A malformed image file leaves configure as an exception, not as a return value.
    int booted;
    {
        fxtree::Fx3Boot boot(std::make_unique<usb::LibUSBDevice>(std::uint16_t(found[0].usb_bus_number),
                                                                  std::uint16_t(found[0].usb_device_address)));
        booted = boot.configure(imagePath);
    }
    std::cout << std::flush;
    return booted == 0 ? 0 : -1;
}

}  // namespace flasher
