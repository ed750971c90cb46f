/*
 * Answers a host's control requests and bulk reads as a camera would, with events computed from
 * their number k rather than stored. dataStart opens the stream; bulkIn() then works out how many
 * events the clock has made due and container() packs them, while the pacer thread only tells the
 * transport that a read may succeed. mutex_ guards the kept configuration, the injected containers
 * and the pattern's clock, and is released before the hooks and the transport are called. The
 * pacer starts last in the constructor and is joined in the destructor.
 */
#include "event_camera.hpp"

#include "camera/access/access.hpp"
#include "camera/access/protocol.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

namespace proto = camera::access::protocol;
using camera::access::ContainerWriter;
using camera::access::PacketType;

CameraModel CameraModel::davis240() { return {proto::davis240ProductId, "DAVIS240", 240, 180, 4, 18, true}; }
CameraModel CameraModel::davis346() { return {proto::davis346ProductId, "DAVIS346", 346, 260, 4, 18, true}; }
CameraModel CameraModel::dvXplorer() { return {proto::dvXplorerProductId, "DVXplorer", 640, 480, 6, 22, true}; }
CameraModel CameraModel::oskel1(std::int16_t logicVersion) {
    return {proto::oskel1ProductId, "OSKEL1", 0, 0, 1, logicVersion, true};
}

// Needs a model with non-zero width and height, since both divide k. On a 240 x 180 model at
// 100000 events per second, k = 200 gives y = 20, x = 1, polarity on and a time 2000 microseconds
// after the origin; k = 43200 begins the second sweep at (0, 0) with polarity off.
PatternEvent patternEvent(std::uint64_t k, const CameraModel& model, std::int64_t origin, double eventsPerSecond) {
    const std::uint64_t height = std::uint64_t(model.height), width = std::uint64_t(model.width);
    PatternEvent e;
    e.y = static_cast<std::uint16_t>(k % height);
    e.x = static_cast<std::uint16_t>((k / height) % width);
    e.polarity = (k / (height * width)) % 2 == 0;
    e.timestamp = origin + (eventsPerSecond > 0 ? std::int64_t(std::floor(double(k) * 1e6 / eventsPerSecond))
                                                : std::int64_t(k));
    return e;
}

namespace {
std::uint32_t le32(const std::vector<std::uint8_t>& data, std::size_t at) {
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
           std::uint32_t(data[at + 3]) << 24;
}
}  // namespace

EventCamera::EventCamera(CameraModel model, std::string serialNumber, CameraOptions options)
    : model_(std::move(model)), serial_(std::move(serialNumber)), options_(options) {
    // Nine bytes of fixed fields, the 16-bit ones low byte first, come before the name, which runs
    // to the end of the reply without a terminator.
    addControlRequest(proto::requestIn, proto::getInfo, [this](const SetupPacket&, const std::vector<std::uint8_t>&) {
        auto put16 = [](std::vector<std::uint8_t>& v, std::int16_t x) {
            v.push_back(std::uint8_t(x));
            v.push_back(std::uint8_t(std::uint16_t(x) >> 8));
        };
        std::vector<std::uint8_t> info;
        put16(info, model_.firmwareVersion);
        put16(info, model_.logicVersion);
        info.push_back(model_.master ? 1 : 0);
        put16(info, model_.width);
        put16(info, model_.height);
        info.insert(info.end(), model_.name.begin(), model_.name.end());
        return ControlReply(info);
    });
    // Gives the bias parameters 0 to 21 one common word and leaves other kept addresses as they
    // were. configured() is not called for it.
    addControlRequest(proto::requestOut, proto::defaultConfig, [this](const SetupPacket&, const std::vector<std::uint8_t>&) {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back({-1, 0, 0});
        const auto word = camera::access::biasCoarseFineGenerate({4, 100, true, false, true, true});
        for (std::uint8_t p = 0; p < 22; ++p) config_[proto::configAddress(camera::access::moduleBias, p)] = word;
        return ControlReply(std::vector<std::uint8_t>{});
    });
    addControlRequest(proto::requestOut, proto::configSet, [this](const SetupPacket& s, const std::vector<std::uint8_t>& data) {
        // An empty ControlReply refuses the request, while one holding an empty vector accepts it
        // with no data to return.
        if (data.size() != 4) return ControlReply();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            config_[s.wValue] = le32(data, 0);
            writes_.push_back({std::int8_t(s.wValue >> 8), std::uint8_t(s.wValue), le32(data, 0)});
        }
        // Called after the lock is released, so an override can use configValue() or
        // configWrites(), which lock mutex_ themselves.
        configured(std::int8_t(s.wValue >> 8), std::uint8_t(s.wValue), le32(data, 0));
        return ControlReply(std::vector<std::uint8_t>{});
    });
    addControlRequest(proto::requestIn, proto::configGet, [this](const SetupPacket& s, const std::vector<std::uint8_t>&) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto kept = config_.find(s.wValue);
        if (kept == config_.end()) return ControlReply();
        const std::uint32_t v = kept->second;
        return ControlReply(std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16),
                                                      std::uint8_t(v >> 24)});
    });
    // Appends to the words kept for the address. They go neither into config_ nor into writes_, so
    // configGet and configWrites() do not show them.
    addControlRequest(proto::requestOut, proto::configWords, [this](const SetupPacket& s, const std::vector<std::uint8_t>& data) {
        if (data.size() % 4 != 0) return ControlReply();
        std::vector<std::uint32_t> words;
        for (std::size_t at = 0; at < data.size(); at += 4) words.push_back(le32(data, at));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& kept = words_[s.wValue];
            kept.insert(kept.end(), words.begin(), words.end());
        }
        wordsWritten(std::int8_t(s.wValue >> 8), std::uint8_t(s.wValue), words);
        return ControlReply(std::vector<std::uint8_t>{});
    });
    addControlRequest(proto::requestOut, proto::dataStart, [this](const SetupPacket&, const std::vector<std::uint8_t>&) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Restarts the clock from the events already sent, so that time spent stopped makes
            // none due: after 5000 events and a ten second pause the stream goes on at 5000
            // without a burst. This comes before streaming_ is set, which lets bulkIn() use the
            // clock.
            started_ = std::chrono::steady_clock::now();
            first_ = produced_.load();
        }
        streaming_.store(true);
        wake_.notify_all();
        return ControlReply(std::vector<std::uint8_t>{});
    });
    addControlRequest(proto::requestOut, proto::dataStop, [this](const SetupPacket&, const std::vector<std::uint8_t>&) {
        streaming_.store(false);
        return ControlReply(std::vector<std::uint8_t>{});
    });
    pacer_ = std::thread([this] { pace(); });
}

EventCamera::~EventCamera() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    pacer_.join();
}

void EventCamera::inject(std::vector<std::uint8_t> container) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        injected_.push_back(std::move(container));
    }
    wake_.notify_all();  // the pacer tells the transport
}

// Number, base and clock change under one lock, so bulkIn() cannot pair the new number with the
// old clock.
void EventCamera::restartPattern(std::uint64_t first) {
    std::lock_guard<std::mutex> lock(mutex_);
    produced_.store(first);
    first_ = first;
    started_ = std::chrono::steady_clock::now();
}

// Tells the transport, about once per container at the set rate, that data may be due.
void EventCamera::pace() {
    const double rate = options_.eventsPerSecond;
    // 512 events at 100000 per second give 5120 microseconds. The clamp keeps slow rates from
    // delaying a notification beyond about 20 ms and fast ones from waking the thread more than
    // once per ms by timeout.
    const auto period = rate > 0 ? std::chrono::microseconds(std::clamp<std::int64_t>(
                                       std::int64_t(double(options_.eventsPerContainer) * 1e6 / rate), 1000, 20000))
                                 : std::chrono::microseconds(1000);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, period);
        if (stopping_ || !streaming_.load()) continue;
        // bulkIn() takes mutex_, so a transport that reads from within the notification would
        // deadlock if it were still held.
        lock.unlock();
        notifyInReady();
        lock.lock();
    }
}

std::vector<std::uint8_t> EventCamera::container(std::uint64_t first, std::size_t count) const {
    ContainerWriter writer;
    std::int32_t overflow = -1;
    for (std::uint64_t k = first; k < first + count; ++k) {
        const PatternEvent e = patternEvent(k, model_, options_.timestampOrigin, options_.eventsPerSecond);
        // Splits the time into 31 low bits and a wrap count that belongs to the packet, so a
        // change of count opens a new packet: 2147483647 has count 0, and the next microsecond has
        // count 1 and time 0. Starting overflow at -1 makes the first event open a packet for any
        // origin from 0 up.
        const auto wraps = std::int32_t(e.timestamp >> 31);
        if (wraps != overflow) {
            writer.beginPacket(PacketType::polarity, 8, 4, wraps);
            overflow = wraps;
        }
        writer.addPolarity(camera::access::PolarityEvent::word(e.x, e.y, e.polarity),
                           std::int32_t(e.timestamp & 0x7FFFFFFF));
    }
    if (options_.otherPackets) {
        writer.beginPacket(PacketType::imu6, 36, 32, overflow);
        std::uint8_t imu[36] = {1};
        writer.addEvent(imu);
        writer.emptySlot();
    }
    return writer.finish();
}

UsbFunction::InResult EventCamera::bulkIn(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& out) {
    if (endpoint != proto::dataEndpoint) return InResult::stall;
    if (!streaming_.load()) return InResult::wait;
    if (garbage_.exchange(false)) {
        out = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
        return InResult::data;
    }
    std::uint64_t first;
    std::size_t count = options_.eventsPerContainer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A container larger than the request stays at the front, holding back those behind it,
        // and the pattern is sent meanwhile.
        if (!injected_.empty() && injected_.front().size() <= maxLength) {
            out = std::move(injected_.front());
            injected_.pop_front();
            return InResult::data;
        }
        if (!options_.pattern) return InResult::wait;
        first = produced_.load();
        if (options_.eventsPerSecond > 0) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
            // The total the clock has reached, not the amount since the last read, so a late
            // reader catches up over several containers: 20 ms at 100000 per second makes 2000
            // events due, sent at most 512 at a time by default.
            const auto due = first_ + std::uint64_t(elapsed * options_.eventsPerSecond);
            count = due > first ? std::size_t(std::min<std::uint64_t>(due - first, count)) : 0;
        }
        // Events of 8 bytes, packet headers and a spare packet: keep within the request.
        const std::size_t fits = maxLength > 256 ? (maxLength - 256) / 8 : 0;
        // A request of 4096 bytes has room for (4096 - 256) / 8 = 480 events; one below 264 bytes
        // gets no pattern events at all.
        count = std::min(count, fits);
        if (count == 0) return InResult::wait;
        // Claims the numbers under the lock; container() reads only constant members and can run
        // after it.
        produced_.store(first + count);
    }
    out = container(first, count);
    return InResult::data;
}

bool EventCamera::bulkOut(std::uint8_t, const std::uint8_t*, std::size_t) { return false; }

std::vector<std::uint8_t> EventCamera::deviceDescriptor() const {
    const std::uint16_t vendor = proto::vendorId, product = model_.productId;
    return {18, 0x01, 0x00, 0x02, 0xFF, 0x00, 0x00, 64,
            std::uint8_t(vendor & 0xFF), std::uint8_t(vendor >> 8), std::uint8_t(product & 0xFF), std::uint8_t(product >> 8),
            0x00, 0x01, 1, 2, 3, 1};
}

// The total counts all three descriptors, 9 + 9 + 7 = 25, and has to change with them.
std::vector<std::uint8_t> EventCamera::configDescriptor() const {
    return {9, 0x02, 25, 0, 1, 1, 0, 0x80, 50,                 // CONFIGURATION, total 25 bytes
            9, 0x04, 0,  0, 1, 0xFF, 0x00, 0x00, 0,            // INTERFACE 0, one endpoint
            7, 0x05, proto::dataEndpoint, 0x02, 0x00, 0x02, 0};  // EP 0x82 IN bulk 512
}

std::optional<std::string> EventCamera::stringDescriptor(std::uint8_t index) const {
    switch (index) {
        case 1: return std::string("Simulated camera maker");
        case 2: return model_.name;
        case 3: return serial_;
        default: return std::nullopt;
    }
}

std::vector<EventCamera::ConfigWrite> EventCamera::configWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

// Returns false and leaves value untouched for an address that holds nothing.
bool EventCamera::configValue(std::int8_t module, std::uint8_t parameter, std::uint32_t& value) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = config_.find(proto::configAddress(module, parameter));
    if (kept == config_.end()) return false;
    value = kept->second;
    return true;
}

std::vector<std::uint32_t> EventCamera::configWords(std::int8_t module, std::uint8_t parameter) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = words_.find(proto::configAddress(module, parameter));
    return kept == words_.end() ? std::vector<std::uint32_t>{} : kept->second;
}

}  // namespace sim
