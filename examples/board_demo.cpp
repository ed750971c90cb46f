// End to end against a simulated board on an emulated USB bus (run under umockdev-wrapper):
// the board is discovered through libusb, a tarn2 configuration is validated, translated
// into events and encoded into input words, the words travel to the board in board packets
// through the reader-writer thread, come back from the board's loopback module, and decode
// into the same events.
#include "device/device_info.hpp"
#include "plexo/plexo_reader_writer.hpp"
#include "sim/fx_board.hpp"
#include "sim/umockdev_bus.hpp"
#include "sim/usb_gpif_endpoint.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"
#include "trelk/archive/json.hpp"
#include "usb/libusb_device.hpp"

#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

// Sends a default configuration through the whole chain and compares what comes back with what was
// sent. run() plugs the board, finds it again through libusb, queues the encoded words as packets
// and starts the reader-writer, whose thread collects the echoed words while the main thread polls
// for them. The word list is shared between the two under a mutex until stop() is called. main()
// keeps the bus's lifetime outside run(), so that everything attached to it is gone before
// shutdown.
constexpr std::uint8_t loopbackModule = 2;
// The largest payload a header can describe: its low byte holds the length minus one, 255 for 256
// bytes.
constexpr std::size_t wordsPerPacket = 64;  // 256 payload bytes of 32-bit words

int run() {
    auto board = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "SIM-0001");
    board->addModule(loopbackModule, std::make_shared<sim::LoopbackModule>());
    board->setCreditWords(1000);
    auto plugged = sim::UmockdevBus::instance().plug(board);

    const auto found =
        usb::getDevicesWithVidPid(usb::VendorId{sim::FxBoard::vendorId}, usb::ProductId{sim::FxBoard::motherBoardProductId});
    // Also guards the front() below, which needs a non-empty list.
    if (found.size() != 1) {
        std::cerr << "expected one simulated board, found " << found.size() << "\n";
        return 1;
    }
    const usb::AttachedDevice& attached = found.front();
    const device::DeviceInfo info(attached.serial_number, attached.usb_bus_number, attached.usb_device_address, 0,
                                  "usb", 0);
    std::cout << "discovered through libusb:\n" << trelk::saveStateToJSON(info) << "\n";

    tarn2::configuration::TarnConfiguration config;
    const auto [valid, report] = tarn2::validateConfiguration(config);
    std::cout << "default tarn2 configuration " << (valid ? "is valid" : "is invalid:\n" + report) << "\n";
    const auto events = tarn2::event::tarnConfigurationToEvent(config);
    const auto words = tarn2::event::encodeInputInterfaceEvents(events);
    std::cout << "translated into " << events.size() << " events, encoded into " << words.size() << " words\n";

    // Declared outside the block because the handler refers to both by reference; they must
    // outlive the reader-writer.
    std::vector<std::uint64_t> echoed;
    std::mutex mutex;
    {
        sim::UsbGpifEndpoint endpoint(
            std::make_unique<usb::LibUSBDevice>(plugged->busNumber(), plugged->deviceAddress()));
        plexo::PacketQueue tx, rx;
        plexo::PlexoReaderWriter readerWriter(endpoint, tx, rx);
        readerWriter.getPacketDispatcher()->setDispatchEntryEv32(
            loopbackModule, [&](std::unique_ptr<plexo::PacketBuffer> packet) {
                std::lock_guard<std::mutex> lock(mutex);
                // Written as i + 4 <= byteCount to take whole words only: 10 bytes yield the words
                // at 0 and 4, and the last two bytes are ignored. Subtracting from an unsigned
                // count could wrap instead.
                for (std::size_t i = 0; i + 4 <= packet->byteCount; i += 4) {
                    std::uint32_t word;
                    std::memcpy(&word, packet->payload + i, 4);
                    echoed.push_back(word);
                }
            });
        std::size_t packets = 0;
        // The last packet takes the remainder: 130 words would make packets of 64, 64 and 2.
        for (std::size_t first = 0; first < words.size(); first += wordsPerPacket, ++packets) {
            auto packet = plexo::Plexo::getRawPacketBuffer(loopbackModule, plexo::HdrExtFmt{}, plexo::PktFmt::Ev32);
            for (std::size_t i = first; i < std::min(words.size(), first + wordsPerPacket); ++i)
                packet->push_back(static_cast<std::uint32_t>(words[i]), 4);
            packet->prepToSend();
            tx.enqueue(std::move(packet));
        }
        // Started only after the handler is registered and all packets are queued, so no echo can
        // arrive without a receiver.
        readerWriter.start();
        // Bounds the wait: if echoes go missing, the demo goes on after 20 seconds and reports a
        // mismatch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (echoed.size() >= words.size()) break;
            }
            // Sleeps outside the locked block, so the handler can append meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Stopped before the counters are read; after this block echoed is used without the mutex.
        readerWriter.stop();
        const auto stats = board->stats();
        std::cout << "sent " << packets << " packets; the board received " << stats.packetsFromHost
                  << " and sent back " << stats.packetsToHost << "\n";
    }

    const auto decoded = tarn2::event::decodeInputInterfaceEvents(tarn2::event::Words(echoed.begin(), echoed.end()));
    // Compares number, order and content of the events, so a partial echo fails too.
    const bool same = decoded == events;
    std::cout << "decoded " << decoded.size() << " events from the board's packets: "
              << (same ? "identical to the translated configuration" : "MISMATCH") << "\n";
    return same ? 0 : 1;
}

}  // namespace

int main() {
    if (!sim::UmockdevBus::available()) {
        std::cerr << "the demo needs the emulated USB bus: run it as `umockdev-wrapper board_demo`\n";
        return 2;
    }
    // Stays 1 if run() throws.
    int status = 1;
    try {
        status = run();
    } catch (const std::exception& error) {
        std::cerr << "demo failed: " << error.what() << "\n";
    }
    sim::UmockdevBus::shutdown();
    return status;
}
