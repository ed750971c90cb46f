#include "umockdev_bus.hpp"

#include <umockdev.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <linux/ioctl.h>  // before usbdevice_fs.h, which needs _IOR and friends
#include <linux/usbdevice_fs.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace sim {

namespace {

struct UrbEntry {
    UMockdevIoctlClient* client;  // owned reference
    UMockdevIoctlData* data;      // owned reference: local copy of the URB and its buffer
};

usbdevfs_urb* urbOf(UMockdevIoctlData* d) { return reinterpret_cast<usbdevfs_urb*>(d->data); }

void release(UrbEntry& e) {
    g_object_unref(e.data);
    g_object_unref(e.client);
}

}  // namespace

struct UmockdevBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    std::string refusal;  // why no device can be plugged (no folder short enough), or empty
    pid_t cleaner = -1;   // removes the root once this process ends, however it ends
    int cleanerPipe = -1; // its standard input: closed when this process ends
    std::mutex mutex;
    std::uint16_t nextAddress = 2;
    unsigned nextName = 1;
    // The (bus, address) pairs of the devices alive, as a bus hands them out: the next
    // free one after the last given, from 2 (the root hub's is 1) to 127 and round.
    std::multiset<std::pair<std::uint16_t, std::uint16_t>> inUse;

    // Under mutex. 0 when every address of the bus is taken.
    std::uint16_t freeAddress(std::uint16_t bus) {
        for (int tried = 0; tried < 126; ++tried) {
            const std::uint16_t address = nextAddress;
            nextAddress = nextAddress == 127 ? 2 : nextAddress + 1;
            if (inUse.count({bus, address}) == 0) return address;
        }
        return 0;
    }
};

struct PluggedDevice::State {
    UmockdevBus::Impl* bus = nullptr;
    std::shared_ptr<UsbFunction> function;
    UMockdevIoctlBase* handler = nullptr;
    std::string devNode;   // /dev/bus/usb/BBB/DDD as libusb sees it
    std::string nodePath;  // the same inside the emulated root
    std::string syspath;
    std::uint16_t busNumber = 0;
    std::uint16_t address = 0;

    std::mutex mutex;  // guards everything below; never held while calling the function's
                       // control or bulkOut (they may call back into the in-ready listener)
    std::deque<UrbEntry> completed;
    std::deque<UrbEntry> pendingIn;
    std::deque<UrbEntry> pendingOut;  // partly taken by a slow device
    std::deque<UrbEntry> partialIn;   // partly filled by a slow device
    std::vector<std::uint8_t> inRemainder;
    std::size_t outBytesPerTransfer = 0;
    std::size_t inBytesPerTransfer = 0;
    bool isPlugged = true;
    bool sysfsPresent = false;
    // The device node is a FIFO kept full while nothing can be reaped, so libusb's poll for
    // POLLOUT sleeps; one page is read out when a URB completes.
    int fifoFd = -1;
    bool doorbellRung = false;

    void updateDoorbellLocked() {
        if (fifoFd < 0) return;
        static char page[4096];
        const bool want = !completed.empty();
        if (want && !doorbellRung) {
            ssize_t n = ::read(fifoFd, page, sizeof page);
            (void)n;
            doorbellRung = true;
        } else if (!want && doorbellRung) {
            ssize_t n = ::write(fifoFd, page, sizeof page);
            (void)n;
            doorbellRung = false;
        }
    }

    // Drops URBs of clients (file descriptors) that were closed with transfers pending.
    void purgeDisconnectedLocked() {
        for (auto* q : {&completed, &pendingIn, &pendingOut, &partialIn}) {
            for (auto it = q->begin(); it != q->end();) {
                if (!umockdev_ioctl_client_get_connected(it->client)) {
                    release(*it);
                    it = q->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    void pumpInLocked() {
        purgeDisconnectedLocked();
        std::vector<std::uint8_t> out;
        while (!pendingIn.empty()) {
            UrbEntry e = pendingIn.front();
            usbdevfs_urb* u = urbOf(e.data);
            const std::size_t length = u->buffer_length > 0 ? std::size_t(u->buffer_length) : 0;
            UsbFunction::InResult answer;
            if (!inRemainder.empty()) {
                out.swap(inRemainder);
                inRemainder.clear();
                answer = UsbFunction::InResult::data;
            } else {
                answer = function->bulkIn(u->endpoint, length, out);
            }
            if (answer == UsbFunction::InResult::wait) break;
            pendingIn.pop_front();
            if (answer == UsbFunction::InResult::stall) {
                u->status = -EPIPE;
                u->actual_length = 0;
            } else if (inBytesPerTransfer > 0 && out.size() > inBytesPerTransfer && length > inBytesPerTransfer) {
                std::memcpy(u->buffer, out.data(), inBytesPerTransfer);
                u->actual_length = static_cast<int>(inBytesPerTransfer);
                u->status = 0;
                inRemainder.assign(out.begin() + std::ptrdiff_t(inBytesPerTransfer), out.end());
                partialIn.push_back(e);
                continue;
            } else {
                const std::size_t n = std::min(length, out.size());
                if (n > 0) std::memcpy(u->buffer, out.data(), n);
                u->actual_length = static_cast<int>(n);
                u->status = n < out.size() ? -EOVERFLOW : 0;
            }
            completed.push_back(e);
        }
        updateDoorbellLocked();
    }

    void unplugLocked() {
        isPlugged = false;
        for (auto& e : pendingIn) {
            urbOf(e.data)->status = -ENODEV;
            urbOf(e.data)->actual_length = 0;
            completed.push_back(e);
        }
        pendingIn.clear();
        for (auto* q : {&pendingOut, &partialIn}) {
            for (auto& e : *q) {
                urbOf(e.data)->status = -ENODEV;
                completed.push_back(e);
            }
            q->clear();
        }
        updateDoorbellLocked();
    }

    bool handleIoctl(UMockdevIoctlClient* client);
};

namespace {

gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    return static_cast<PluggedDevice::State*>(user)->handleIoctl(client) ? TRUE : FALSE;
}

}  // namespace

// Runs on umockdev's worker thread.
bool PluggedDevice::State::handleIoctl(UMockdevIoctlClient* client) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        if (!d) return false;
        *reinterpret_cast<guint32*>(d->data) =
            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(d);
        return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
        if (!d) return false;
        const unsigned int interface = *reinterpret_cast<unsigned int*>(d->data);
        g_object_unref(d);
        bool present;
        {
            std::lock_guard<std::mutex> lock(mutex);
            present = isPlugged;
        }
        if (!present)
            umockdev_ioctl_client_complete(client, -1, ENODEV);
        else if (interface != 0)
            umockdev_ioctl_client_complete(client, -1, ENOENT);
        else
            umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;

    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!urbData) return false;
        usbdevfs_urb* u = urbOf(urbData);
        if (u->buffer_length < 0 || u->buffer_length > (64 << 20)) {
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return true;
        }
        if (u->buffer_length > 0) {
            UMockdevIoctlData* b = umockdev_ioctl_data_resolve(urbData, G_STRUCT_OFFSET(usbdevfs_urb, buffer),
                                                               std::size_t(u->buffer_length), nullptr);
            if (b) g_object_unref(b);  // the URB copy keeps it; u->buffer now points at the copy
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!isPlugged) {
                g_object_unref(urbData);
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return true;
            }
        }
        auto* buffer = static_cast<std::uint8_t*>(u->buffer);
        const std::size_t length = std::size_t(u->buffer_length);
        u->status = 0;
        u->actual_length = 0;
        bool queueIn = false;
        bool queueOut = false;
        if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
            if (length < 8) {
                u->status = -EPIPE;
            } else {
                const SetupPacket setup = SetupPacket::parse(buffer);
                const std::size_t dataLength = std::min<std::size_t>(setup.wLength, length - 8);
                std::vector<std::uint8_t> outData;
                if (!setup.isIn()) outData.assign(buffer + 8, buffer + 8 + dataLength);
                const ControlReply reply = function->control(setup, outData);
                if (!reply) {
                    u->status = -EPIPE;  // stall
                } else if (setup.isIn()) {
                    const std::size_t n = std::min(dataLength, reply->size());
                    if (n > 0) std::memcpy(buffer + 8, reply->data(), n);
                    u->actual_length = static_cast<int>(n);
                } else {
                    u->actual_length = static_cast<int>(dataLength);
                }
            }
        } else if (u->type == USBDEVFS_URB_TYPE_BULK && !(u->endpoint & 0x80)) {
            const bool slow = outBytesPerTransfer > 0 && length > outBytesPerTransfer;
            const std::size_t taken = slow ? outBytesPerTransfer : length;
            if (function->bulkOut(u->endpoint, buffer, taken)) {
                u->actual_length = static_cast<int>(taken);
                queueOut = slow;
            } else {
                u->status = -EPIPE;
            }
        } else if (u->type == USBDEVFS_URB_TYPE_BULK) {
            queueIn = true;
        } else {
            g_object_unref(urbData);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            UrbEntry e{UMOCKDEV_IOCTL_CLIENT(g_object_ref(client)), urbData};
            if (!isPlugged) {
                u->status = -ENODEV;
                completed.push_back(e);
            } else if (queueIn) {
                pendingIn.push_back(e);
            } else if (queueOut) {
                pendingOut.push_back(e);
            } else {
                completed.push_back(e);
            }
            pumpInLocked();
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
        UMockdevIoctlData* urbData = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = std::find_if(completed.begin(), completed.end(),
                                         [client](const UrbEntry& e) { return e.client == client; });
            if (it != completed.end()) {
                urbData = it->data;
                g_object_unref(it->client);
                completed.erase(it);
            }
            updateDoorbellLocked();
        }
        if (!urbData) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return true;
        }
        UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        if (!ptr) {
            g_object_unref(urbData);
            return false;
        }
        umockdev_ioctl_data_set_ptr(ptr, 0, urbData);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(ptr);
        g_object_unref(urbData);
        return true;
    }

    case USBDEVFS_DISCARDURB: {
        const gulong address = *reinterpret_cast<gulong*>(arg->data);  // the argument is the URB pointer
        std::lock_guard<std::mutex> lock(mutex);
        auto matches = [&](const UrbEntry& e) { return e.client == client && e.data->client_addr == address; };
        UrbEntry e{};
        if (auto it = std::find_if(pendingIn.begin(), pendingIn.end(), matches); it != pendingIn.end()) {
            e = *it;
            pendingIn.erase(it);
            urbOf(e.data)->actual_length = 0;
        } else if (auto out = std::find_if(pendingOut.begin(), pendingOut.end(), matches); out != pendingOut.end()) {
            e = *out;  // keeps the bytes the device took
            pendingOut.erase(out);
        } else if (auto in = std::find_if(partialIn.begin(), partialIn.end(), matches); in != partialIn.end()) {
            e = *in;  // keeps the bytes the device gave
            partialIn.erase(in);
        } else {
            umockdev_ioctl_client_complete(client, -1, EINVAL);  // already completed
            return true;
        }
        urbOf(e.data)->status = -ENOENT;
        completed.push_back(e);
        updateDoorbellLocked();
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }

    default:
        return false;  // umockdev's default answer
    }
}

namespace {
std::mutex instanceMutex;
UmockdevBus* busInstance = nullptr;
int availability = -1;  // -1 unknown, 0 no, 1 yes
}  // namespace

namespace {

// umockdev binds a unix socket for each device node, and its preload connects to it as
// <root>/ioctl//dev/bus/usb/BBB/DDD; the root is <folder>/umockdev.XXXXXX. A socket's
// path holds at most sizeof(sun_path) - 1 bytes.
constexpr std::size_t socketPathMax = sizeof(sockaddr_un::sun_path) - 1;
constexpr std::size_t longestSocket = sizeof("/ioctl//dev/bus/usb/001/002") - 1;
constexpr std::size_t folderMax = socketPathMax - longestSocket - (sizeof("/umockdev.XXXXXX") - 1);

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The folder GLib makes temporary folders in: TMPDIR, or /tmp.
std::string temporaryFolder() {
    const std::string tmp = environment("TMPDIR");
    return tmp.empty() ? "/tmp" : tmp;
}

bool writableFolder(const std::string& folder) {
    struct stat st{};
    return !folder.empty() && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The first of TMPDIR, XDG_RUNTIME_DIR and /tmp short enough for the sockets, or empty.
std::string socketFolder() {
    for (const std::string& folder : {temporaryFolder(), environment("XDG_RUNTIME_DIR"), std::string("/tmp")})
        if (folder.size() <= folderMax && writableFolder(folder)) return folder;
    return {};
}

// A test bed whose root is made in `folder`. GLib reads TMPDIR once, at its first use of
// its temporary folder (umockdev's first root), and keeps it; the process's TMPDIR is
// given back at once.
UMockdevTestbed* testbedIn(const std::string& folder) {
    const char* tmp = std::getenv("TMPDIR");
    const std::optional<std::string> before = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    if (folder != temporaryFolder()) ::setenv("TMPDIR", folder.c_str(), 1);
    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (before)
        ::setenv("TMPDIR", before->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    return testbed;
}

// Why the device files cannot be written in `root` (a full TMPDIR), or empty. umockdev
// aborts the process when it cannot write them (a GLib error, SIGTRAP), so room for them
// is asked for first: 1 MB, several times what a camera and a kit take (136 KB).
std::string roomRefusal(const std::string& root) {
    const std::string probe = root + "/.room";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        const std::vector<char> block(64 * 1024, 0);
        for (int written = 0; written < 16 && error == 0; ++written) {
            const ssize_t count = ::write(fd, block.data(), block.size());
            if (count != static_cast<ssize_t>(block.size())) error = count < 0 ? errno : ENOSPC;
        }
        ::close(fd);
        ::unlink(probe.c_str());
    }
    if (error == 0) return {};
    const std::string folder = root.substr(0, root.rfind('/'));
    return "The emulated USB bus cannot write its files in " + folder + " (" + std::strerror(error) +
           "): make room there, or set TMPDIR to another folder.";
}

// A process of its own (in a session of its own, out of reach of the terminal's signals)
// that removes `root` once the pipe it reads is closed: when this process ends, whether
// it returns, calls _exit or is killed. Returns its pid and the pipe's write end.
//
// A terminal's signal sent to this process group while the cleaner is spawned, before it
// is in its own session, stays pending in it: the cleaner starts with those signals
// blocked and ignores them (bash keeps the mask it inherits, where dash clears it).
std::pair<pid_t, int> startCleaner(const std::string& root) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t terminal;
    sigemptyset(&terminal);
    for (const int number : {SIGINT, SIGQUIT, SIGTSTP, SIGHUP}) sigaddset(&terminal, number);
    posix_spawnattr_setsigmask(&attributes, &terminal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    const std::string script = "trap '' INT QUIT TSTP HUP; read -r _; exec rm -rf -- \"$1\"";
    char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()),
                    const_cast<char*>("velto-sim-cleanup"), const_cast<char*>(root.c_str()), nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};  // no preloads
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, "/bin/bash", &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[0]);
    if (failed) {
        ::close(pipeFds[1]);
        return {-1, -1};
    }
    return {pid, pipeFds[1]};
}

}  // namespace

UmockdevBus::UmockdevBus() : impl(std::make_unique<Impl>()) {
    const std::string folder = socketFolder();
    if (folder.empty()) {
        impl->refusal = "The emulated USB bus binds unix sockets in a folder of at most " + std::to_string(folderMax) +
                        " characters that can be written: TMPDIR (" + temporaryFolder() +
                        ") is longer, and neither XDG_RUNTIME_DIR nor /tmp will do; set TMPDIR to a shorter folder.";
        return;
    }
    impl->testbed = testbedIn(folder);
    gchar* root = umockdev_testbed_get_root_dir(impl->testbed);
    impl->root = root;
    g_free(root);
    if (impl->root.size() + longestSocket > socketPathMax)  // GLib had read a longer TMPDIR before
        impl->refusal = "The emulated USB bus's folder " + impl->root + " is too long for its unix sockets (at most " +
                        std::to_string(socketPathMax - longestSocket) + " characters); set TMPDIR to a shorter folder.";
    else
        impl->refusal = roomRefusal(impl->root);
    std::tie(impl->cleaner, impl->cleanerPipe) = startCleaner(impl->root);
}

UmockdevBus::~UmockdevBus() {
    if (impl->testbed) g_object_unref(impl->testbed);  // removes the emulated root
    if (impl->cleanerPipe >= 0) {
        ::close(impl->cleanerPipe);  // the cleaner finds the root gone and ends
        ::waitpid(impl->cleaner, nullptr, 0);
    }
}

bool UmockdevBus::available() {
    std::lock_guard<std::mutex> lock(instanceMutex);
    if (availability < 0) {
        // The check caches its answer at its first call, which must come after a test bed
        // exists. Without one (no folder for its sockets), umockdev-wrapper's preload tells.
        auto* bus = new UmockdevBus();
        availability = (bus->impl->testbed ? umockdev_in_mock_environment()
                                           : environment("LD_PRELOAD").find("libumockdev-preload") != std::string::npos)
                           ? 1
                           : 0;
        if (availability == 1)
            busInstance = bus;
        else
            delete bus;
    } else if (availability == 1 && !busInstance) {
        busInstance = new UmockdevBus();
    }
    return availability == 1;
}

UmockdevBus& UmockdevBus::instance() {
    if (!available()) throw std::runtime_error("USB emulation needs the umockdev preload: run under umockdev-wrapper.");
    std::lock_guard<std::mutex> lock(instanceMutex);
    return *busInstance;
}

void UmockdevBus::shutdown() {
    std::lock_guard<std::mutex> lock(instanceMutex);
    delete busInstance;
    busInstance = nullptr;
}

std::shared_ptr<PluggedDevice> UmockdevBus::plug(std::shared_ptr<UsbFunction> function, PlugOptions options) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    if (!impl->refusal.empty()) throw std::runtime_error(impl->refusal);
    auto state = std::make_shared<PluggedDevice::State>();
    state->bus = impl.get();
    state->function = function;
    state->busNumber = options.busNumber;
    state->outBytesPerTransfer = options.outBytesPerTransfer;
    state->inBytesPerTransfer = options.inBytesPerTransfer;
    if (options.busNumber == 0 || options.busNumber > 255 || options.deviceAddress > 127)
        throw std::invalid_argument("USB bus numbers are 1 to 255 and device addresses 1 to 127.");
    state->address = options.deviceAddress ? options.deviceAddress : impl->freeAddress(state->busNumber);
    if (state->address == 0)
        throw std::runtime_error("Every device address of USB bus " + std::to_string(state->busNumber) +
                                 " is taken.");
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", state->busNumber, state->address);
    state->devNode = node;
    state->nodePath = impl->root + node;

    // The handler must be attached before anything can open the node.
    state->handler = umockdev_ioctl_base_new();
    g_signal_connect_after(state->handler, "handle-ioctl", G_CALLBACK(onHandleIoctl), state.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(impl->testbed, node, state->handler, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        g_object_unref(state->handler);
        state->handler = nullptr;
        throw std::runtime_error("Cannot attach the USB emulation to " + state->devNode + ": " + text);
    }

    const std::string name = "usb" + std::to_string(impl->nextName++);
    const std::string busnum = std::to_string(state->busNumber) + "\n";
    const std::string devnum = std::to_string(state->address) + "\n";
    const auto descriptor = function->deviceDescriptor();
    char vid[16], pid[16], busText[8], devText[8];
    std::snprintf(vid, sizeof vid, "%02x%02x\n", descriptor.size() > 9 ? descriptor[9] : 0,
                  descriptor.size() > 8 ? descriptor[8] : 0);
    std::snprintf(pid, sizeof pid, "%02x%02x\n", descriptor.size() > 11 ? descriptor[11] : 0,
                  descriptor.size() > 10 ? descriptor[10] : 0);
    std::snprintf(busText, sizeof busText, "%03u", state->busNumber);
    std::snprintf(devText, sizeof devText, "%03u", state->address);
    gchar* syspath = umockdev_testbed_add_device(
        impl->testbed, "usb", name.c_str(), nullptr,
        "busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed", "480\n", "bConfigurationValue", "1\n",
        "idVendor", vid, "idProduct", pid, nullptr,
        "DEVNAME", node, "DEVTYPE", "usb_device", "DRIVER", "usb", "BUSNUM", busText, "DEVNUM", devText, nullptr);
    if (!syspath) {
        umockdev_testbed_detach_ioctl(impl->testbed, node, nullptr);
        g_object_unref(state->handler);
        state->handler = nullptr;
        throw std::runtime_error("Cannot add the emulated USB device " + state->devNode);
    }
    state->syspath = syspath;
    g_free(syspath);
    state->sysfsPresent = true;
    std::vector<std::uint8_t> blob = descriptor;
    const auto config = function->configDescriptor();
    blob.insert(blob.end(), config.begin(), config.end());
    umockdev_testbed_set_attribute_binary(impl->testbed, state->syspath.c_str(), "descriptors", blob.data(),
                                          static_cast<gssize>(blob.size()));

    // Without the node, libusb lists the device but cannot open it.
    if (options.openable) {
        gchar* dir = g_path_get_dirname(state->nodePath.c_str());
        g_mkdir_with_parents(dir, 0755);
        g_free(dir);
        g_unlink(state->nodePath.c_str());
        if (mkfifo(state->nodePath.c_str(), 0644) == 0) {
            state->fifoFd = ::open(state->nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            static char page[4096];
            if (state->fifoFd >= 0)
                while (::write(state->fifoFd, page, sizeof page) > 0) {
                }
        } else {
            g_file_set_contents(state->nodePath.c_str(), "", 0, nullptr);  // plain node: libusb polls busily
        }
    }

    impl->inUse.emplace(state->busNumber, state->address);
    std::weak_ptr<PluggedDevice::State> weak = state;
    function->setInReadyListener([weak] {
        if (auto s = weak.lock()) {
            std::lock_guard<std::mutex> l(s->mutex);
            if (s->isPlugged) s->pumpInLocked();
        }
    });
    return std::make_shared<PluggedDevice>(state);
}

PluggedDevice::PluggedDevice(std::shared_ptr<State> s) : state(std::move(s)) {}

PluggedDevice::~PluggedDevice() {
    unplug();
    state->function->setInReadyListener(nullptr);
    auto* bus = state->bus;
    std::lock_guard<std::mutex> lock(bus->mutex);
    umockdev_testbed_detach_ioctl(bus->testbed, state->devNode.c_str(), nullptr);
    g_object_unref(state->handler);
    bus->inUse.erase(bus->inUse.find({state->busNumber, state->address}));
    std::lock_guard<std::mutex> l(state->mutex);
    for (auto* q : {&state->completed, &state->pendingIn, &state->pendingOut, &state->partialIn}) {
        for (auto& e : *q) release(e);
        q->clear();
    }
    if (state->fifoFd >= 0) ::close(state->fifoFd);
    state->fifoFd = -1;
}

std::uint16_t PluggedDevice::busNumber() const { return state->busNumber; }
std::uint16_t PluggedDevice::deviceAddress() const { return state->address; }
UsbFunction& PluggedDevice::function() { return *state->function; }

bool PluggedDevice::plugged() const {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->isPlugged;
}

void PluggedDevice::unplug() {
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->isPlugged) return;
        state->unplugLocked();
    }
    auto* bus = state->bus;
    std::lock_guard<std::mutex> lock(bus->mutex);
    if (state->sysfsPresent) {
        umockdev_testbed_uevent(bus->testbed, state->syspath.c_str(), "remove");
        umockdev_testbed_remove_device(bus->testbed, state->syspath.c_str());
        state->sysfsPresent = false;
    }
    g_unlink(state->nodePath.c_str());
}

}  // namespace sim
