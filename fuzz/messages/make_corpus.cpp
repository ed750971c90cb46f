// Writes the seed corpus of the messages fuzz target: valid frames addressed to the
// served fixture (object 0 the board, 1 the model, 2 the controller).
#include "trelk/node/messages.hpp"

#include <cstdio>
#include <fstream>
#include <string>

using namespace trelk;

namespace {

// Trailer joined after a call's arguments: 5, the node the fuzz target registers as an observer,
// then a correlation id.
Buffer reply() { return serializeToBuffer(std::uint64_t(5), correlationId(1)); }

// Takes a by value, so a named buffer such as walk is copied and can be extended twice from the
// same start.
Buffer join(Buffer a, const Buffer& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The directory must already exist, because ofstream creates files but no directories.
void write(const std::string& dir, const std::string& name, const Message& message) {
    const Buffer frame = encodeMessage(message);
    std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// The 3 equals the number the fuzz target constructs its Store with.
messages::Call call(std::uint64_t obj, StoreCommand command, std::uint64_t index, Buffer payload) {
    messages::Call c;
    c.header = {0, 3, obj, command, index};
    c.payload = std::move(payload);
    return c;
}

Buffer head(StoreCommand command, std::uint64_t index) {
    return serializeToBuffer(messages::Header{0, 0, 0, command, index});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    write(dir, "echo", call(2, StoreCommand::call, 2, join(serializeToBuffer(std::uint64_t(4)), reply())));
    write(dir, "open_device", call(2, StoreCommand::call, 0, join(serializeToBuffer(std::string("b")), reply())));
    write(dir, "sadc_value", call(1, StoreCommand::call, 3, join(serializeToBuffer(std::uint32_t(2), std::uint32_t(7)), reply())));
    write(dir, "read_flash", call(0, StoreCommand::call, 3, join(serializeToBuffer(0, 16), reply())));
    // Shared start of both walks: a zero byte, then a header for internal index 0. walk_get goes
    // on through internal 1 to get 2 and ends with the reply trailer; walk_rates goes through
    // internal 2 to set 0 and ends with two doubles.
    Buffer walk = join(serializeToBuffer(std::uint8_t(0)), head(StoreCommand::internal, 0));
    write(dir, "walk_get", call(0, StoreCommand::internal, 11,
                                join(join(walk, head(StoreCommand::internal, 1)), join(head(StoreCommand::get, 2), reply()))));
    write(dir, "walk_rates", call(0, StoreCommand::internal, 11,
                                  join(join(walk, head(StoreCommand::internal, 2)),
                                       join(head(StoreCommand::set, 0), serializeToBuffer(std::vector<double>{1.0, 2.0})))));
    write(dir, "set", messages::Set{{0, 3, 0, StoreCommand::set, 0}, serializeToBuffer(true)});
    // Same payload as echo, so the two calls differ just in the incarnation.
    messages::Call stamped = call(2, StoreCommand::call, 2, join(serializeToBuffer(std::uint64_t(4)), reply()));
    stamped.incarnation = 0x0123456789ABCDEFull;
    write(dir, "echo_incarnation", stamped);
    // The fuzz target reads a response's payload as a string, so an encoded string goes in here.
    write(dir, "content_update", messages::Response{5, StoreCommand::contentUpdate, serializeToBuffer(std::string())});
    write(dir, "error", ErrorMessage(5, correlationId(1), "failed"));
    return 0;
}
